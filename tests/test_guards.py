"""Work too large for the machine's memory is refused before it starts: a MemoryError at once,
whose message names the layer, the resolution and what makes the layer so large, instead of an
allocation that grows until the allocator or the kernel stops the process (under the sanitizers,
an abort of the whole process)."""

import json
import re

import pytest

import _tolm
import tolm._native
from plans import DEMO_SQUARE, extrude, layer, program, travel


def wide_square(width_um, z_um=200):
    """One layer of the demo square with a bead this wide (µm)."""
    return program(layer(z_um, extrude(DEMO_SQUARE, width=width_um)))


# A first point, then one move two million kilometres along Y.
FAR_MOVE_GCODE = ";LAYER_CHANGE\n;Z:0.2\nG1 X0 Y0 Z0.2 F1200\nG1 X0 Y2e9 E1\n"

HUGE_BEAD = wide_square(10**18)


@pytest.mark.parametrize("width_um, cells, width", [
    (10**7, "2.5e9", "1e7"),
    (10**9, "2.5e13", "1e9"),
    (10**18, "1.3e30", "1e18"),  # the box of every cell the int64 range allows
])
def test_a_bead_wider_than_memory_allows_is_refused_at_once(width_um, cells, width):
    with pytest.raises(MemoryError) as error:
        _tolm.material_fingerprint(wide_square(width_um))
    assert str(error.value) == (f"layer 0 (z 200 µm) at 200 µm would cover about {cells} "
                                f"cells: a bead of width {width} µm")


def test_a_bead_that_fits_is_rasterized():
    """The bound is a bound on cells, not on widths: a 10 cm bead (about 10^6 cells) is drawn."""
    fingerprint = _tolm.material_fingerprint(wide_square(100_000))
    assert re.fullmatch(r"[0-9a-f]{32}", fingerprint)
    assert fingerprint != _tolm.material_fingerprint(wide_square(400))


def test_a_path_back_and_forth_over_the_same_cells_is_not_refused():
    """Overlapping capsules cover no more cells than their common box: a path that runs over one
    square again and again costs time, not memory, and must not be refused."""
    there_and_back = [(0, 0), (20000, 0)] * 500
    occupancy = json.loads(_tolm.occupancy(program(layer(200, extrude(there_and_back,
                                                                       width=20000)))))
    assert len(occupancy["layers"][0]["cells"]) > 0


def test_a_long_slanted_move_is_drawn_without_a_grid_over_its_box():
    """One move 10 km long at 45°, in 1 cm cells: about 2.1 million cells, in a box of 4.9e11.
    Its window is its whole bounding box, so a bound on the work taken from the windows would
    choose a grid over the box (tens of gigabytes) where the capsule's own cells are few."""
    far = 7 * 10**9
    plan = program(layer(200, extrude([(0, 0), (far, far)])))
    gcode = f"G1 X{far // 1000} Y{far // 1000} E9\n".encode()
    res = 10_000
    cells = len(json.loads(_tolm.occupancy(plan, res))["layers"][0]["cells"])
    assert 2 * 10**6 < cells < 3 * 10**6
    assert json.loads(_tolm.deposit_stats(plan, res))["total_cells"] == cells
    assert json.loads(_tolm.volume_stats(plan, res))["total_volume_mm3"] > 0
    report = json.loads(tolm._native.check(gcode, resolution_um=res))
    assert report["deposit"]["total_cells"] == cells
    assert report["rewrite"]["safe"]


@pytest.mark.parametrize("call", [
    lambda: _tolm.material_fingerprint(_tolm.parse_gcode(FAR_MOVE_GCODE)[0]),
    lambda: _tolm.verify_gcode(FAR_MOVE_GCODE),
    lambda: _tolm.diff_gcode(FAR_MOVE_GCODE, FAR_MOVE_GCODE),
    lambda: _tolm.Program.from_gcode(FAR_MOVE_GCODE).fingerprint(),
    lambda: tolm._native.check(FAR_MOVE_GCODE.encode()),
], ids=["material_fingerprint", "verify_gcode", "diff_gcode", "handle", "check"])
def test_a_far_move_in_gcode_is_refused_naming_the_extent(call):
    with pytest.raises(MemoryError, match=r"^layer 0 \(z 200 µm\) at 200 µm would cover about "
                                          r"\S+ cells: coordinates spanning 0 by 2e12 µm$"):
        call()


def test_the_index_names_the_layer_that_is_too_large():
    plan = program(layer(200, extrude(DEMO_SQUARE)), layer(400, extrude(DEMO_SQUARE)),
                   layer(600, extrude(DEMO_SQUARE, width=10**12)))
    with pytest.raises(MemoryError, match=r"^layer 2 \(z 600 µm\) at 200 µm .*a bead of width "
                                          r"1e12 µm$"):
        _tolm.occupancy(plan)


def test_a_finer_resolution_raises_the_count():
    """The same bead fits at 1 mm cells and not at 1 µm cells."""
    plan = wide_square(1_000_000)
    assert json.loads(_tolm.occupancy(plan, 1000))["layers"][0]["cells"]
    with pytest.raises(MemoryError, match=r"^layer 0 \(z 200 µm\) at 1 µm would cover"):
        _tolm.occupancy(plan, 1)


# Every rasterizing entry point of the module and the handle, on the same plan.
@pytest.mark.parametrize("call", [
    lambda: _tolm.occupancy(HUGE_BEAD),
    lambda: _tolm.occupancy_grid(HUGE_BEAD, 0),
    lambda: _tolm.voxelize(HUGE_BEAD),
    lambda: _tolm.deposit_stats(HUGE_BEAD),
    lambda: _tolm.volume_stats(HUGE_BEAD),
    lambda: _tolm.denote_flow(program(layer(200, extrude(DEMO_SQUARE, width=10**18,
                                                          flow=1.0)))),
    lambda: _tolm.diff_programs(HUGE_BEAD, wide_square(400)),
    lambda: _tolm.graded_diff(HUGE_BEAD, wide_square(400)),
    lambda: _tolm.preserves_within(HUGE_BEAD, wide_square(400), 10),
    lambda: _tolm.verify_roundtrip(HUGE_BEAD),
    lambda: _tolm.verify_batch([HUGE_BEAD], wide_square(400)),
    lambda: _tolm.is_printable(HUGE_BEAD),
    lambda: _tolm.Program.from_json(HUGE_BEAD).fingerprint(),
    lambda: _tolm.Program.from_json(HUGE_BEAD).occupancy(),
], ids=["occupancy", "occupancy_grid", "voxelize", "deposit_stats", "volume_stats",
        "denote_flow", "diff_programs", "graded_diff", "preserves_within", "verify_roundtrip",
        "verify_batch", "is_printable", "handle-fingerprint", "handle-occupancy"])
def test_every_rasterizing_call_refuses_the_huge_bead(call):
    with pytest.raises(MemoryError, match=r"would cover about \S+ cells: a bead of width 1e18 µm"):
        call()


def test_a_travel_crossing_the_world_is_refused_by_the_travel_check():
    plan = program(layer(200, extrude(DEMO_SQUARE), travel([(0, 0), (0, 2 * 10**15)])))
    with pytest.raises(MemoryError, match=r"^a path at 200 µm would cover about \S+ cells: "
                                          r"coordinates spanning 0 by 2e15 µm$"):
        _tolm.travel_collisions(plan)


def test_the_self_lowering_demo_of_a_huge_square_is_refused():
    with pytest.raises(MemoryError, match=r"^layer 0 \(z 200 µm\) at 200 µm would cover about "
                                          r"\S+ cells: coordinates spanning 1e15 by 1e15 µm$"):
        _tolm.demo_self_lowering_sound(1e12)


def test_voxels_of_a_layer_taller_than_memory_allows_are_refused():
    """Few cells, but a layer 1e15 µm tall: the voxels, not the cells, are too many."""
    plan = program(layer(10**15, extrude(DEMO_SQUARE)))
    with pytest.raises(MemoryError, match=r"^voxelizing at 200 µm would cover about \S+ voxels: "
                                          r"a layer 1e15 µm tall$"):
        _tolm.voxelize(plan)


def test_a_dense_raster_larger_than_memory_is_refused():
    """Two dots far apart are two cells, but their dense matrix spans the whole box."""
    plan = program(layer(200, extrude([(0, 0)], width=0), extrude([(10**12, 10**12)], width=0)))
    assert len(json.loads(_tolm.occupancy(plan))["layers"][0]["cells"]) == 8
    with pytest.raises(MemoryError, match=r"^the dense raster of the layer at z 200 µm at 200 µm "
                                          r"would cover about 2.5e19 bytes"):
        _tolm.occupancy_grid(plan, 0)


def test_a_handle_stays_usable_after_a_refused_layer():
    handle = _tolm.Program.from_json(HUGE_BEAD)
    before = handle.to_json()
    with pytest.raises(MemoryError, match=r"^layer 0 \(z 200 µm\) at 200 µm would cover"):
        handle.fingerprint()
    assert handle.to_json() == before
    handle.set_resolution(10**15)  # cells a million kilometres wide: the same bead now fits
    assert re.fullmatch(r"[0-9a-f]{32}", handle.fingerprint())
