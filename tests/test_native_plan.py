"""The plan functions of `tolm._native`: the travel-order pass as `check` measures it, parsing with
a layer cut, and the occupancy raster and feature rows as buffers NumPy wraps without copying."""

import gc
import gzip
import json
import math
import os
import subprocess
import sys

import pytest

import _tolm
from conftest import CORPUS_DIR, require_corpus
from plans import extrude, layer, program, travel
from tolm import _native

numpy = pytest.importorskip("numpy")
import tolm.arrays  # noqa: E402

HEADER = "G21\nG90\nM83\n"
BENCHY = "slic3r-prusa-arcwelder-benchy.gcode"  # no layer markers
PLANT_SIGN = "prusaslicer-plant-sign.gcode"  # layer markers
THINBOX = "kisslicer-thinbox.gcode"
TWIN = "prusaslicer-2.8.1_mk4s_minicube"  # the same print as text and as binary G-code
BGCODE_DIR = CORPUS_DIR.parent / "bgcode"


def corpus_path(name):
    require_corpus()
    return CORPUS_DIR / name


def stroke(x, y=0, length=100):
    return extrude([(x, y), (x + length, y)])


def with_travels(z_um, *extrusions):
    """A layer printing `extrusions` in the order given, with a travel between each two."""
    toolpaths = [extrusions[0]]
    for before, after in zip(extrusions, extrusions[1:]):
        end = before["path"]["points"][-1]
        start = after["path"]["points"][0]
        toolpaths += [travel([(end["x"], end["y"]), (start["x"], start["y"])]), after]
    return layer(z_um, *toolpaths)


# --- the travel-order pass --------------------------------------------------------------------

# Travel before and after, worked by hand: strokes of 100 µm at x = 0, 8000, 2000, 6000, 4000 are
# 7900 + 6100 + 3900 + 2100 µm apart in that order, and 4 * 1900 µm apart from left to right.
# A path whose far end is nearer is printed backwards: from (1000, 0) the reversed second path
# begins 100 µm away instead of 4000 µm.
TRAVEL_CASES = {
    "scattered strokes": (
        program(with_travels(200, *(stroke(x) for x in (0, 8000, 2000, 6000, 4000)))),
        20000.0,
        7600.0,
    ),
    "reversed path": (
        program(with_travels(200, extrude([(0, 0), (1000, 0)]), extrude([(5000, 0), (1100, 0)]))),
        4000.0,
        100.0,
    ),
    "layers reordered alike": (
        program(
            *(with_travels(z, *(stroke(x) for x in (0, 8000, 2000, 6000, 4000))) for z in (200, 400))
        ),
        2 * 20000.0,
        2 * 7600.0,
    ),
    "one extrusion": (program(layer(200, stroke(0))), 0.0, 0.0),
    "no layers": (program(), 0.0, 0.0),
    "travels only": (program(layer(200, travel([(0, 0), (500, 0)]))), 500.0, 0.0),
}


@pytest.mark.parametrize("plan, before_um, after_um", TRAVEL_CASES.values(), ids=TRAVEL_CASES)
def test_travel_order_reorders_without_changing_the_material(plan, before_um, after_um):
    result = _native.travel_order(plan)
    assert result["travel_before_um"] == pytest.approx(before_um)
    assert result["travel_after_um"] == pytest.approx(after_um)
    assert result["keeps_material"] is True
    reordered = result["program"]
    assert _tolm.material_fingerprint(reordered) == _tolm.material_fingerprint(plan)
    # Two plans without material have no IoU.
    has_material = any(lay["cells"] for lay in json.loads(_tolm.occupancy(plan))["layers"])
    iou = json.loads(_tolm.diff_programs(plan, reordered))["iou"]
    assert iou == (1.0 if has_material else None)
    # The reordered plan is a plan: the same layers, read back as it was written.
    assert [lay["z_um"] for lay in json.loads(reordered)["layers"]] == [
        lay["z_um"] for lay in json.loads(plan)["layers"]
    ]


def test_travel_order_keeps_the_material_of_a_plan_too_large_to_draw():
    # A bead 1e15 µm wide would cover more cells than memory holds, yet the pass only reorders
    # and reverses its paths: the answer needs no drawing.
    plan = program(layer(200, extrude([(0, 0), (1000, 0)], 10**15), extrude([(5000, 0), (2000, 0)])))
    with pytest.raises(MemoryError):
        _tolm.material_fingerprint(plan)
    result = _native.travel_order(plan)
    assert result["keeps_material"] is True
    assert result["travel_after_um"] == pytest.approx(1000.0)


def test_travel_order_of_a_plan_without_travels_reports_positive_zero():
    result = _native.travel_order(program(layer(200, stroke(0))))
    assert math.copysign(1.0, result["travel_before_um"]) == 1.0
    assert math.copysign(1.0, result["travel_after_um"]) == 1.0


@pytest.mark.parametrize(
    "arguments, error, message",
    [
        (("{}",), ValueError, "expected a LOW-LEVEL program JSON"),
        (("not json",), ValueError, "expected a LOW-LEVEL program JSON"),
        ((program(), 0), ValueError, "resolution_um must be at least 1"),
        ((b"{}",), TypeError, "must be str"),
    ],
)
def test_travel_order_refuses_bad_arguments(arguments, error, message):
    with pytest.raises(error, match=message):
        _native.travel_order(*arguments)


@pytest.mark.parametrize("name", [THINBOX, PLANT_SIGN])
def test_travel_order_agrees_with_the_check(name):
    path = corpus_path(name)
    parsed = _native.parse(path)
    rewrite = json.loads(_native.check(path))["rewrite"]
    result = _native.travel_order(parsed["program"])
    # The check adds the travel layer by layer, the pass over the whole plan: the sums agree to
    # rounding.
    for when in ("before", "after"):
        travel_mm = result[f"travel_{when}_um"] / 1000
        assert travel_mm == pytest.approx(rewrite[f"travel_{when}_mm"], rel=1e-12)
    saved_mm = (result["travel_before_um"] - result["travel_after_um"]) / 1000
    assert saved_mm == pytest.approx(rewrite["saved_mm"], rel=1e-9)
    assert result["keeps_material"] is rewrite["travel_order_keeps_occupancy"] is True
    reordered = result["program"]
    assert _tolm.material_fingerprint(reordered) == _tolm.material_fingerprint(parsed["program"])
    assert json.loads(_tolm.diff_programs(parsed["program"], reordered))["iou"] == 1.0


# --- parsing with a layer cut -----------------------------------------------------------------

MARKERLESS = HEADER + "".join(
    f"G0 Z{z}\nG0 X10 Y10\nG1 X20 Y10 E0.5\nG1 X20 Y20 E0.5\n" for z in (0.2, 0.4, 0.6)
)
MARKED = HEADER + "".join(
    f";LAYER_CHANGE\n;Z:{z}\nG0 Z{z}\nG0 X10 Y10\nG1 X20 Y10 E0.5\n" for z in (0.2, 0.4)
)


@pytest.mark.parametrize(
    "text, layers, count, used",
    [
        (MARKERLESS, "markers", 1, "markers"),
        (MARKERLESS, "z", 3, "z"),
        (MARKERLESS, "auto", 3, "z"),
        (MARKED, "markers", 2, "markers"),
        (MARKED, "auto", 2, "markers"),
        ("", "auto", 0, "z"),
    ],
)
def test_parse_cuts_layers_as_asked(text, layers, count, used):
    parsed = _native.parse(text.encode(), layers=layers)
    assert parsed["layers_from"] == used
    assert len(json.loads(parsed["program"])["layers"]) == count
    assert json.loads(parsed["diagnostics"])["layers"] == count


def test_parse_by_z_gives_the_layers_the_check_counts():
    path = corpus_path(BENCHY)
    for layers in ("z", "auto"):
        parsed = _native.parse(path, layers=layers)
        report = json.loads(_native.check(path, layers=layers))
        assert parsed["layers_from"] == report["layers_from"] == "z"
        assert len(json.loads(parsed["program"])["layers"]) == report["layers"] > 1


def test_parse_at_markers_is_the_modules_parse():
    path = corpus_path(PLANT_SIGN)
    program_json, diagnostics = _tolm.parse_gcode(path.read_text())
    for layers in ("markers", "auto"):
        parsed = _native.parse(path, layers=layers)
        assert parsed["layers_from"] == "markers"
        assert _tolm.canonical_hash(parsed["program"]) == _tolm.canonical_hash(program_json)
        assert json.loads(parsed["diagnostics"]) == json.loads(diagnostics)


INPUTS = {
    "str path": lambda path: str(path),
    "pathlib path": lambda path: path,
    "bytes": lambda path: path.read_bytes(),
    "bytearray": lambda path: bytearray(path.read_bytes()),
    "gzip bytes": lambda path: gzip.compress(path.read_bytes()),
    "binary G-code": lambda path: BGCODE_DIR / f"{TWIN}.bgcode",
}


@pytest.mark.parametrize("given", INPUTS.values(), ids=INPUTS)
def test_parse_reads_every_kind_of_input_alike(given):
    require_corpus()
    text = BGCODE_DIR / f"{TWIN}.gcode"
    expected = _tolm.canonical_hash(_tolm.parse_gcode(text.read_text())[0])
    parsed = _native.parse(given(text), layers="markers")
    assert _tolm.canonical_hash(parsed["program"]) == expected


@pytest.mark.parametrize(
    "arguments, error, message",
    [
        ((b"G1 X1 E1\n", "height"), ValueError, 'layers must be "auto", "markers" or "z"'),
        # The cut's name is refused before the input is looked at.
        (("/no/such/file.gcode", "height"), ValueError, "layers must be"),
        (("/no/such/file.gcode",), FileNotFoundError, "file.gcode"),
        ((b"\x7fELF\x02\x01\x01\x00" + bytes(64),), ValueError, "not G-code"),
        ((b"G1 X1 E1\n", 3), TypeError, "str or None"),
    ],
)
def test_parse_refuses_bad_input(arguments, error, message):
    with pytest.raises(error, match=message):
        _native.parse(*arguments)


def test_parse_refuses_a_directory(tmp_path):
    with pytest.raises(IsADirectoryError):
        _native.parse(tmp_path)


# The parser reads a pipe in a thread of its own while the main thread writes into it: were the
# interpreter lock held through the read, the writer could never run. A child process holds the
# two threads, so that a held lock fails the test by its timeout instead of hanging the session.
PIPE_READER = """
import os, sys, threading
from tolm import _native

fifo, text = sys.argv[1], sys.argv[2].encode()
parsed = {}
def read(path):
    %s
reader = threading.Thread(target=lambda: parsed.update(read(fifo)))
reader.start()
with open(fifo, "wb") as pipe:
    pipe.write(text)
reader.join()
print(parsed["layers_from"], parsed["program"].count("z_um"))
"""

READERS = {
    "parse": 'return _native.parse(path, layers="z")',
    "Plan.read": 'plan = _native.Plan.read(path, layers="z")\n'
                 '    layers = [plan.layer_json(k) for k in range(plan.layer_count())]\n'
                 '    return {"layers_from": plan.layers_from(), "program": "".join(layers)}',
}


@pytest.mark.parametrize("reader", READERS.values(), ids=READERS)
def test_reading_releases_the_lock(tmp_path, reader):
    fifo = tmp_path / "pipe.gcode"
    os.mkfifo(fifo)
    done = subprocess.run(
        [sys.executable, "-c", PIPE_READER % reader, str(fifo), MARKERLESS],
        capture_output=True,
        text=True,
        timeout=120,
        env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)},
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["z", "3"]


# --- plans held natively ----------------------------------------------------------------------


def plan_layers(plan):
    return [json.loads(plan.layer_json(k))["layers"][0] for k in range(plan.layer_count())]


@pytest.mark.parametrize("given", INPUTS.values(), ids=INPUTS)
def test_a_plan_reads_what_parse_reads(given):
    require_corpus()
    text = BGCODE_DIR / f"{TWIN}.gcode"
    parsed = _native.parse(given(text), layers="markers")
    plan = _native.Plan.read(given(text), layers="markers")
    assert plan.layers_from() == parsed["layers_from"] == "markers"
    assert plan_layers(plan) == json.loads(parsed["program"])["layers"]


def test_a_plan_cuts_a_markerless_file_by_height():
    plan = _native.Plan.read(corpus_path(BENCHY))
    report = json.loads(_native.check(corpus_path(BENCHY)))
    assert (plan.layers_from(), plan.layer_count()) == ("z", report["layers"])


def test_a_plan_reads_program_json_as_it_is(tmp_path):
    program_json = _native.parse(corpus_path(THINBOX), layers="z")["program"]
    path = tmp_path / "program.json"
    path.write_text(program_json)
    for given in (path, ("\n  " + program_json).encode(), gzip.compress(program_json.encode()),
                  b"\xef\xbb\xbf" + program_json.encode()):
        plan = _native.Plan.read(given, layers="markers")  # the cut is for G-code only
        assert plan.layers_from() is None
        assert plan_layers(plan) == json.loads(program_json)["layers"]


DIFF_PAIRS = {
    "two slicers' cubes": ("cura-xyz-calibration-cube.gcode",
                           "simplify3d-xyz-calibration-cube.gcode"),
    "a print and itself": (THINBOX, THINBOX),
    "different layer counts": (PLANT_SIGN, THINBOX),
}


@pytest.mark.parametrize("resolution_um", [200, 500])
@pytest.mark.parametrize("a, b", DIFF_PAIRS.values(), ids=DIFF_PAIRS)
def test_a_plans_diff_is_the_modules_diff(a, b, resolution_um):
    a_json, b_json = (_native.parse(corpus_path(name))["program"] for name in (a, b))
    report = json.loads(_native.Plan.read(corpus_path(a)).diff(_native.Plan.read(corpus_path(b)),
                                                                resolution_um))
    assert report["iou"] == json.loads(_tolm.diff_programs(a_json, b_json, resolution_um))
    assert report["graded"] == json.loads(_tolm.graded_diff(a_json, b_json, resolution_um))


def test_a_plan_refuses_what_it_cannot_do(tmp_path):
    plan = _native.Plan.read(MARKERLESS.encode())
    cases = [
        # The cut's name is refused before the input is looked at.
        (lambda: _native.Plan.read("/no/such/file.gcode", layers="height"), ValueError,
         "layers must be"),
        (lambda: _native.Plan.read("/no/such/file.gcode"), FileNotFoundError, "file.gcode"),
        (lambda: _native.Plan.read(tmp_path), IsADirectoryError, None),
        (lambda: _native.Plan.read(b"\x7fELF\x02\x01\x01\x00" + bytes(64)), ValueError,
         "not G-code"),
        (lambda: _native.Plan.read(b'{"layers": 3}'), ValueError,
         "^invalid low-level program JSON: "),
        (lambda: plan.layer_json(plan.layer_count()), ValueError, "layer index out of range"),
        (lambda: plan.layer_json(-1), ValueError, "layer index out of range"),
        (lambda: plan.diff(plan, 0), ValueError, "at least 1"),
        (lambda: plan.diff(MARKERLESS), TypeError, "must be Plan"),
        (lambda: _native.Plan(), TypeError, "No constructor"),
    ]
    for call, error, message in cases:
        with pytest.raises(error, match=message):
            call()


# --- the occupancy raster ---------------------------------------------------------------------


def raster_cells(program_json, index, resolution_um):
    """The occupied cells of the raster of one layer, as (i, j) pairs."""
    array, (x_um, y_um) = tolm.arrays.occupancy_raster(program_json, index, resolution_um)
    assert x_um % resolution_um == 0 and y_um % resolution_um == 0
    rows, columns = numpy.nonzero(array)
    i0, j0 = x_um // resolution_um, y_um // resolution_um
    return {(i0 + int(c), j0 + int(r)) for r, c in zip(rows, columns)}


def module_cells(program_json, index, resolution_um):
    layers = json.loads(_tolm.occupancy(program_json, resolution_um))["layers"]
    return {tuple(cell) for cell in layers[index]["cells"]}


SMALL_PLANS = {
    "square": program(layer(200, extrude([(0, 0), (5000, 0), (5000, 5000), (0, 5000), (0, 0)]))),
    "negative coordinates": program(layer(200, extrude([(-3150, -770), (-120, 2410)], width=250))),
    "single point": program(layer(200, extrude([(1234, 5678)], width=800))),
    "two layers, one empty": program(layer(200, stroke(0)), layer(400, travel([(0, 0), (900, 0)]))),
}


@pytest.mark.parametrize("resolution_um", [50, 200, 1000])
@pytest.mark.parametrize("plan", SMALL_PLANS.values(), ids=SMALL_PLANS)
def test_raster_holds_exactly_the_occupied_cells(plan, resolution_um):
    for index in range(len(json.loads(plan)["layers"])):
        assert raster_cells(plan, index, resolution_um) == module_cells(plan, index, resolution_um)


def test_raster_is_the_modules_grid_on_a_corpus_file():
    plan = _native.parse(corpus_path(THINBOX))["program"]
    count = len(json.loads(plan)["layers"])
    for index in sorted({0, 1, count // 2, count - 1}):
        matrix, shape, (x_um, y_um) = _native.occupancy_raster(plan, index)
        rows, columns, min_i, min_j, grid = _tolm.occupancy_grid(plan, index)
        assert shape == (rows, columns) and (x_um, y_um) == (min_i * 200, min_j * 200)
        assert bytes(matrix) == grid
        assert raster_cells(plan, index, 200) == module_cells(plan, index, 200)


def test_empty_layer_is_an_empty_raster():
    plan = SMALL_PLANS["two layers, one empty"]
    matrix, shape, origin = _native.occupancy_raster(plan, 1)
    assert shape == (0, 0) and origin == (0, 0) and len(bytes(matrix)) == 0
    array, _ = tolm.arrays.occupancy_raster(plan, 1)
    assert array.shape == (0, 0) and array.dtype == numpy.uint8


@pytest.mark.parametrize(
    "plan, index, error, message",
    [
        (SMALL_PLANS["square"], 1, ValueError, "layer index out of range"),
        (SMALL_PLANS["square"], -1, ValueError, "layer index out of range"),
        (program(), 0, ValueError, "layer index out of range"),
        (SMALL_PLANS["square"], 2**70, OverflowError, "too big"),
        (SMALL_PLANS["square"], "0", TypeError, "layer"),
    ],
    ids=["past the last", "negative", "no layers", "beyond int64", "not an int"],
)
def test_raster_refuses_a_layer_outside_the_plan(plan, index, error, message):
    with pytest.raises(error, match=message):
        _native.occupancy_raster(plan, index)


def test_raster_refuses_a_resolution_below_one():
    with pytest.raises(ValueError, match="resolution_um must be at least 1"):
        _native.occupancy_raster(SMALL_PLANS["square"], 0, resolution_um=0)


# --- the feature rows -------------------------------------------------------------------------

FEATURE_PLANS = {
    **SMALL_PLANS,
    "no layers": program(),
    "with and without flow": program(
        layer(
            200,
            extrude([(0, 0), (900, 0)], flow=0.25),
            travel([(900, 0), (0, 500)]),
            stroke(0, 500),
        )
    ),
}


@pytest.mark.parametrize("plan", FEATURE_PLANS.values(), ids=FEATURE_PLANS)
def test_feature_rows_are_the_modules_feature_matrix(plan):
    expected_rows, expected_columns, flat = _tolm.feature_matrix(plan)
    matrix, rows, columns = _native.feature_rows(plan)
    assert (rows, columns) == (expected_rows, expected_columns)
    assert columns == len(_tolm.feature_columns())
    array = tolm.arrays.feature_rows(plan)
    assert array.shape == (rows, columns) and array.dtype == numpy.float64
    # NaN (a missing flow) equals NaN here: the values must be the same bits.
    assert array.tobytes() == numpy.array(flat, dtype=numpy.float64).tobytes()


def test_feature_rows_on_a_corpus_file():
    plan = _native.parse(corpus_path(THINBOX))["program"]
    rows, columns, flat = _tolm.feature_matrix(plan)
    array = tolm.arrays.feature_rows(plan)
    assert array.shape == (rows, columns) and rows > 0
    assert numpy.array_equal(array, numpy.array(flat).reshape(rows, columns), equal_nan=True)


# --- the buffers ------------------------------------------------------------------------------

MATRICES = {
    "raster": (lambda: _native.occupancy_raster(SMALL_PLANS["square"], 0)[0], "B", 1),
    "features": (lambda: _native.feature_rows(FEATURE_PLANS["with and without flow"])[0], "d", 8),
}


@pytest.mark.parametrize("make, format, itemsize", MATRICES.values(), ids=MATRICES)
def test_matrix_exports_its_shape_and_format(make, format, itemsize):
    matrix = make()
    view = memoryview(matrix)
    assert view.format == format and view.itemsize == itemsize and view.ndim == 2
    assert view.c_contiguous and not view.readonly
    assert view.nbytes == view.shape[0] * view.shape[1] * itemsize
    assert numpy.asarray(matrix).shape == view.shape


@pytest.mark.parametrize("make", [entry[0] for entry in MATRICES.values()], ids=MATRICES)
def test_arrays_wrap_the_matrix_without_copying(make):
    matrix = make()
    first = numpy.frombuffer(matrix, dtype=numpy.uint8)
    second = numpy.asarray(matrix)
    assert numpy.shares_memory(first, second)
    first[0] = 0xA5
    assert memoryview(matrix).cast("B")[0] == 0xA5


def test_array_keeps_its_matrix_alive():
    array = tolm.arrays.feature_rows(FEATURE_PLANS["with and without flow"])
    expected = array.copy()
    gc.collect()
    # Only the array holds the matrix now; fresh allocations must not reuse its memory.
    _ = [bytes(len(expected.tobytes())) for _ in range(100)]
    assert numpy.array_equal(array, expected, equal_nan=True)
    owner = array
    while isinstance(owner, numpy.ndarray):
        owner = owner.base
    assert isinstance(owner, _native.Matrix)


def test_matrix_has_no_constructor():
    with pytest.raises(TypeError, match="No constructor defined for Matrix"):
        _native.Matrix()


def test_arrays_import_without_numpy_and_say_they_need_it(monkeypatch):
    monkeypatch.setitem(sys.modules, "numpy", None)
    monkeypatch.delitem(sys.modules, "tolm.arrays")
    import tolm.arrays as fresh  # the module itself imports without NumPy

    with pytest.raises(ImportError, match="tolm.arrays needs NumPy"):
        fresh.feature_rows(program())
    with pytest.raises(ImportError, match="tolm.arrays needs NumPy"):
        fresh.occupancy_raster(SMALL_PLANS["square"], 0)
