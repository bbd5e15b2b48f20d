"""The travel-order pass (through a small native driver) and `demo_travel_order`."""

import json
import math

import pytest

import _tolm
from plans import extrude, layer, program, travel


def run_pass(driver, layers, start=(0, 0), allow_reverse=True):
    out = driver("travel_order", start[0], start[1], int(allow_reverse), program_json=program(*layers))
    return out["layers"]


def link(a, b):
    return travel([a, b])


def as_text(layers):
    return json.loads(program(*layers))["layers"]


@pytest.mark.parametrize(
    "incoming, expected",
    [
        pytest.param([travel([(0, 0), (5, 5)], 400), travel([(5, 5), (9, 9)])], [], id="only-travels"),
        pytest.param([extrude([(5000, 0), (0, 0)])], [extrude([(0, 0), (5000, 0)])], id="reversed-single"),
        pytest.param(
            [extrude([(1000, 0), (2000, 0)]), extrude([(0, 1000), (0, 3000)])],
            [extrude([(1000, 0), (2000, 0)]), link((2000, 0), (0, 1000)), extrude([(0, 1000), (0, 3000)])],
            id="tie-on-first-points-earlier-wins",
        ),
        pytest.param(
            [extrude([(0, 1000), (0, 3000)]), extrude([(1000, 0), (2000, 0)])],
            [extrude([(0, 1000), (0, 3000)]), link((0, 3000), (1000, 0)), extrude([(1000, 0), (2000, 0)])],
            id="tie-on-first-points-swapped",
        ),
        pytest.param([extrude([(1000, 0), (0, 1000)])], [extrude([(1000, 0), (0, 1000)])],
                     id="tie-first-over-last-point"),
        pytest.param(
            [extrude([(9000, 0), (0, 700)]), extrude([(700, 0), (800, 0)])],
            [extrude([(0, 700), (9000, 0)]), link((9000, 0), (800, 0)), extrude([(800, 0), (700, 0)])],
            id="tie-reversed-earlier-beats-later-first",
        ),
        pytest.param(
            [extrude([(0, 0), (1000, 0)]), extrude([(1000, 0), (1000, 1000)]), extrude([(1000, 1000), (0, 0)])],
            [extrude([(0, 0), (1000, 0)]), extrude([(1000, 0), (1000, 1000)]), extrude([(1000, 1000), (0, 0)])],
            id="chain-from-origin-unchanged",
        ),
        pytest.param(
            [extrude([], 400, "Skin"), extrude([(3000, 0)], 300), travel([(1, 1), (2, 2)]),
             extrude([(1000, 0), (2000, 0)]), extrude([], 500)],
            [extrude([(1000, 0), (2000, 0)]), link((2000, 0), (3000, 0)), extrude([(3000, 0)], 300),
             extrude([], 400, "Skin"), extrude([], 500)],
            id="single-point-candidate-empty-paths-last",
        ),
        pytest.param(
            [extrude([(8000, 0), (100, 0)], 350, "Infill", flow=0.25)],
            [extrude([(100, 0), (8000, 0)], 350, "Infill", flow=0.25)],
            id="reversal-keeps-role-width-flow",
        ),
        pytest.param(
            [extrude([(0, 0), (100, 0)]), extrude([(100, 0), (200, 0)], 999, flow=1.0)],
            [extrude([(0, 0), (100, 0)]), extrude([(100, 0), (200, 0)], 999, flow=1.0)],
            id="meeting-paths-get-no-travel",
        ),
    ],
)
def test_one_layer(core_driver, incoming, expected):
    assert run_pass(core_driver, [layer(200, *incoming)]) == as_text([layer(200, *expected)])


def test_every_layer_starts_from_the_start_point(core_driver):
    near_end = extrude([(9000, 0), (10, 0)])
    out = run_pass(core_driver, [layer(200, near_end), layer(400, near_end), layer(100)])
    reversed_path = extrude([(10, 0), (9000, 0)])
    assert out == as_text([layer(200, reversed_path), layer(400, reversed_path), layer(100)])


def test_without_reversal_paths_keep_their_direction(core_driver):
    paths = [extrude([(5000, 0), (0, 0)]), extrude([(6000, 0), (7000, 0)])]
    out = run_pass(core_driver, [layer(0, *paths)], allow_reverse=False)
    assert out == as_text([layer(0, paths[0], link((0, 0), (6000, 0)), paths[1])])


def test_other_start_point(core_driver):
    paths = [extrude([(0, 0), (100, 0)]), extrude([(5000, 0), (5100, 0)])]
    out = run_pass(core_driver, [layer(0, *paths)], start=(5200, 0))
    assert out == as_text([layer(0, extrude([(5100, 0), (5000, 0)]), link((5000, 0), (100, 0)),
                                 extrude([(100, 0), (0, 0)]))])


def test_greedy_order_on_scattered_strokes(core_driver):
    strokes = [extrude([(x, 0), (x + 100, 0)]) for x in (0, 8000, 2000, 6000, 4000)]
    out = run_pass(core_driver, [layer(200, *strokes)])
    extrusions = [t["path"]["points"][0]["x"] for t in out[0]["toolpaths"] if t["kind"] != "Travel"]
    assert extrusions == [0, 2000, 4000, 6000, 8000]
    links = [t for t in out[0]["toolpaths"] if t["kind"] == "Travel"]
    assert [(t["width_um"], "flow_e" in t, len(t["path"]["points"])) for t in links] == [(0, False, 2)] * 4


def test_material_is_unchanged(core_driver):
    incoming = [layer(200, extrude([(5000, 5000), (0, 0), (0, 4000)], 300), travel([(0, 0), (1, 1)]),
                      extrude([(2500, 100), (100, 2500)], 500, "Infill"), extrude([(2500, 2500)], 400)),
                layer(200, extrude([(7000, 0), (9000, 2000)]))]
    before = program(*incoming)
    after = json.dumps({"layers": run_pass(core_driver, incoming)})
    assert _tolm.occupancy(before) == _tolm.occupancy(after)
    assert core_driver("deposit", 200, program_json=before) == core_driver("deposit", 200, program_json=after)


def test_demo_travel_order():
    result = _tolm.demo_travel_order()
    assert result == (True, 20.0, 7.6)
    assert [type(v) for v in result] == [bool, float, float]


@pytest.mark.parametrize("res", [1, 0, -4, 50, 100000])
def test_demo_travel_order_is_sound_at_any_resolution(res):
    assert _tolm.demo_travel_order(resolution_um=res) == (True, 20.0, 7.6)


@pytest.mark.parametrize(
    "args, kwargs, error",
    [((), {"resolution_um": "200"}, TypeError), ((200, 1), {}, TypeError), ((2**64,), {}, OverflowError)],
)
def test_demo_travel_order_argument_errors(args, kwargs, error):
    with pytest.raises(error):
        _tolm.demo_travel_order(*args, **kwargs)


# ---------------------------------------------------------------------------------------------
# Laws over random plans

from hypothesis import HealthCheck, given, settings, strategies as st  # noqa: E402

coordinate = st.integers(-3000, 3000)
random_toolpath = st.one_of(
    st.builds(lambda pts, w, flow: extrude(pts, w, flow=flow), st.lists(st.tuples(coordinate, coordinate), max_size=4),
              st.sampled_from([0, 250, 400]), st.sampled_from([None, 0.5])),
    st.builds(lambda pts: travel(pts, 300), st.lists(st.tuples(coordinate, coordinate), max_size=3)),
)
random_layers = st.lists(
    st.builds(lambda z, tps: layer(z, *tps), st.sampled_from([200, 400]), st.lists(random_toolpath, max_size=5)),
    max_size=3,
)


@settings(max_examples=30, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(layers=random_layers, reverse=st.booleans())
def test_pass_keeps_material_and_extrusions(core_driver, layers, reverse):
    before = program(*layers)
    out = run_pass(core_driver, layers, allow_reverse=reverse)
    after = json.dumps({"layers": out})
    assert _tolm.occupancy(before) == _tolm.occupancy(after)
    assert core_driver("deposit", 200, program_json=before) == core_driver("deposit", 200, program_json=after)

    def direction_free(toolpath):
        points = [(p["x"], p["y"]) for p in toolpath["path"]["points"]]
        return (toolpath["width_um"], repr(toolpath.get("flow_e")), json.dumps(toolpath["kind"]), min(points, points[::-1]))

    for old, new in zip(json.loads(before)["layers"], out):
        assert new["z_um"] == old["z_um"]
        extrusions = [t for t in new["toolpaths"] if t["kind"] != "Travel"]
        old_extrusions = [t for t in old["toolpaths"] if t["kind"] != "Travel"]
        assert sorted(map(direction_free, extrusions)) == sorted(map(direction_free, old_extrusions))
        if not reverse:
            assert sorted(json.dumps(t, sort_keys=True) for t in extrusions) == sorted(
                json.dumps(t, sort_keys=True) for t in old_extrusions)
        # No travel leads a layer; every travel joins the end of one path to the start of the next.
        for k, t in enumerate(new["toolpaths"]):
            if t["kind"] == "Travel":
                assert 0 < k < len(new["toolpaths"]) - 1
                prev, nxt = new["toolpaths"][k - 1], new["toolpaths"][k + 1]
                assert t["path"]["points"] == [prev["path"]["points"][-1], nxt["path"]["points"][0]]
                assert t["path"]["points"][0] != t["path"]["points"][1]
                assert t["width_um"] == 0 and "flow_e" not in t


def greedy_reference(paths, start, allow_reverse):
    """The pass's choice by a scan of every candidate: nearest first (or last) point, ties to the
    earlier candidate and then to the first point. Returns the paths in order, as printed."""
    left = list(paths)
    position, out = start, []
    while left:
        best, choice, reversed_ = math.inf, 0, False
        for index, points in enumerate(left):
            for last in (False, True) if allow_reverse else (False,):
                x, y = points[-1] if last else points[0]
                d = (float(position[0]) - float(x)) ** 2 + (float(position[1]) - float(y)) ** 2
                if d < best:
                    best, choice, reversed_ = d, index, last
        points = left.pop(choice)
        points = points[::-1] if reversed_ and len(points) >= 2 else points
        out.append(points)
        position = points[-1]
    return out


# Points on a coarse lattice tie often, in distance and in position; a few far points and points
# near the int64 limits leave most of the grid empty or make its coordinates round.
lattice_point = st.tuples(st.integers(0, 6).map(lambda v: v * 500), st.integers(0, 6).map(lambda v: v * 500))
far_point = st.tuples(st.sampled_from([-(10**7), 10**9, 2**62]), st.integers(-(2**62), 2**62))
order_path = st.lists(st.one_of(lattice_point, lattice_point, lattice_point, far_point), min_size=1, max_size=3)


@settings(max_examples=40, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(paths=st.lists(order_path, max_size=150), start=st.one_of(lattice_point, far_point),
       reverse=st.booleans())
def test_order_matches_a_scan_of_every_candidate(core_driver, paths, start, reverse):
    out = run_pass(core_driver, [layer(200, *[extrude(points) for points in paths])], start=start,
                   allow_reverse=reverse)
    printed = [[(p["x"], p["y"]) for p in t["path"]["points"]] for t in out[0]["toolpaths"] if t["kind"] != "Travel"]
    assert printed == greedy_reference(paths, start, reverse)


# ---------------------------------------------------------------------------------------------
# Where each reordered extrusion came from


@settings(max_examples=30, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(layers=random_layers)
def test_origins_name_the_paths_each_extrusion_came_from(core_driver, layers):
    out = core_driver("travel_origins", program_json=program(*layers))
    assert out["program"]["layers"] == run_pass(core_driver, layers)
    assert out["follow"] == [True] * len(layers)
    for old, new, origins in zip(layers, out["program"]["layers"], out["origins"]):
        with_points = [t for t in new["toolpaths"] if t["kind"] != "Travel" and t["path"]["points"]]
        assert len(with_points) == len(origins)
        assert sorted(index for index, _ in origins) == [
            k for k, t in enumerate(old["toolpaths"]) if t["kind"] != "Travel" and t["path"]["points"]]
        for toolpath, (index, reversed_) in zip(with_points, origins):
            points = old["toolpaths"][index]["path"]["points"]
            assert toolpath["path"]["points"] == (points[::-1] if reversed_ else points)


ORIGINAL = layer(200, extrude([(0, 0), (1000, 0)]), travel([(1000, 0), (0, 500)]),
                 extrude([(0, 500), (0, 900), (300, 900)], 450), extrude([], 400), extrude([(5, 5)]))
REORDERED = layer(200, extrude([(300, 900), (0, 900), (0, 500)], 450), extrude([(5, 5)]),
                  travel([(5, 5), (1000, 0)]), extrude([(1000, 0), (0, 0)]))


@pytest.mark.parametrize(
    "after, origins, follows",
    [
        pytest.param(REORDERED, "2r,4,0r", True, id="permuted-and-reversed"),
        pytest.param(REORDERED, "2,4,0r", False, id="direction-not-as-said"),
        pytest.param(REORDERED, "2r,4,2r", False, id="one-path-twice"),
        pytest.param(REORDERED, "2r,4", False, id="fewer-origins-than-paths"),
        pytest.param(REORDERED, "2r,4,0r,3", False, id="more-origins-than-paths"),
        pytest.param(REORDERED, "2r,4,1r", False, id="a-travel-named"),
        pytest.param(REORDERED, "2r,4,9r", False, id="no-such-toolpath"),
        pytest.param(layer(200, extrude([(300, 900), (0, 900), (0, 500)], 450), extrude([(1000, 0), (0, 0)])),
                     "2r,0r", False, id="a-path-left-out"),
        pytest.param(layer(200, extrude([(300, 900), (0, 900), (0, 500)], 400), extrude([(5, 5)]),
                           extrude([(1000, 0), (0, 0)])), "2r,4,0r", False, id="width-changed"),
        pytest.param(layer(400, *REORDERED["toolpaths"]), "2r,4,0r", False, id="z-changed"),
        pytest.param(layer(200, extrude([(300, 900), (0, 900), (0, 501)], 450), extrude([(5, 5)]),
                           extrude([(1000, 0), (0, 0)])), "2r,4,0r", False, id="a-point-moved"),
    ],
)
def test_follows_origins(core_driver, tmp_path, after, origins, follows):
    after_file = tmp_path / "after.json"
    after_file.write_text(program(after))
    assert core_driver("follows_origins", after_file, origins, program_json=program(ORIGINAL)) is follows
