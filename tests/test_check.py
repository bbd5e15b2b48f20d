"""The native check (`tolm._native.check`): its report on small hand-written G-code, and its
layer-by-layer figures against the whole-plan module functions on the corpus."""

import array
import json
import pathlib
import re
import time

import pytest
from hypothesis import given, settings, strategies as st

import _tolm
from conftest import corpus_params
from tolm import _native

HEADER = "G21\nG90\nM83\n"


def check(text, **options):
    data = text.encode() if isinstance(text, str) else text
    return json.loads(_native.check(data, **options))


def square(x0, y0, side, e=0.5):
    """A closed square perimeter starting at (x0, y0), extruding `e` per side."""
    corners = [(x0 + side, y0), (x0 + side, y0 + side), (x0, y0 + side), (x0, y0)]
    return f"G0 X{x0} Y{y0}\n" + "".join(f"G1 X{x} Y{y} E{e}\n" for x, y in corners)


def layer(z, body, marker=True):
    return (";LAYER_CHANGE\n" if marker else "") + f";Z:{z}\nG0 Z{z}\n;TYPE:Perimeter\n" + body


def codes(report, kind):
    return [finding["code"] for finding in report[kind]]


# --- travels over material, split by retraction and lift -------------------------------------

# A square filled by one serpentine extrusion, then one travel across it made in each way; the
# only travel starts and ends outside the square, so all the cells it crosses are inside.
FILL = square(10, 10, 10) + "".join(
    f"G1 X{11 if row % 2 else 19} Y{11 + row} E0.3\nG1 X{19 if row % 2 else 11} Y{11 + row} E0.3\n"
    for row in range(9))
TRAVELS = {
    "neither": "G0 X5 Y15\nG0 X25 Y15\n",
    "retracted": "G1 E-0.8\nG0 X5 Y15\nG0 X25 Y15\n",
    "firmware retraction": "G10\nG0 X5 Y15\nG0 X25 Y15\n",
    "lifted": "G0 Z0.6\nG0 X5 Y15\nG0 X25 Y15\n",
    "wipe that retracts": "G1 X5 Y15 E-0.8\nG0 X25 Y15\n",
}


@pytest.mark.parametrize("travel", TRAVELS)
def test_travels_over_material_are_split_by_retraction_and_lift(travel):
    report = check(HEADER + layer(0.2, FILL + "G1 X21 Y21 E0.1\n" + TRAVELS[travel]))
    groups = report["travels_over_material"]
    cleared, bare = groups["retracted_or_lifted"], groups["neither"]
    crossing, clear = (bare, cleared) if travel == "neither" else (cleared, bare)
    assert crossing["travels"] == 1 and crossing["crossed_cells"] > 0
    assert clear["travels"] == 0
    assert crossing["worst_layers"][0]["index"] == 0
    assert "travels_over_material" in codes(report, "warnings")
    assert report["verdict"] == "warning"


def test_extruding_again_ends_the_retraction():
    text = HEADER + layer(0.2, FILL + "G1 E-0.8\nG1 E0.8\nG0 X5 Y15\nG0 X25 Y15\n")
    groups = check(text)["travels_over_material"]
    assert groups["neither"]["travels"] == 1 and groups["retracted_or_lifted"]["travels"] == 0


def test_crossed_cells_are_the_printability_travel_count():
    program_json = _tolm.parse_gcode(HEADER + layer(0.2, FILL + TRAVELS["lifted"]))[0]
    report = check(HEADER + layer(0.2, FILL + TRAVELS["lifted"]))
    groups = report["travels_over_material"]
    total = groups["neither"]["crossed_cells"] + groups["retracted_or_lifted"]["crossed_cells"]
    assert total == json.loads(_tolm.travel_collisions(program_json))["total"] > 0


# --- bounds -----------------------------------------------------------------------------------


def centre_origin_profile(**changes):
    profile = json.loads(_tolm.default_machine_profile())
    profile.update(bed_min_um=[-100000, -100000], bed_max_um=[100000, 100000], **changes)
    return json.dumps(profile)


@pytest.mark.parametrize("x0, outside", [(-50, 0), (95, 4), (-5, 0), (90, 0)])
def test_bounds_on_a_centre_origin_bed(x0, outside):
    # The squares' right sides run at x0 + 10; past 100 mm two corners of each are out (the
    # bounds themselves are in).
    text = HEADER + layer(0.2, square(x0, -5, 10)) + layer(0.4, square(x0, -5, 10))
    report = check(text, profile_json=centre_origin_profile())
    assert report["machine"]["bed_from"] == "profile"
    assert report["bounds"] == {"known": True, "out_of_bounds_points": outside,
                                "travel_points_off_the_bed": 0}
    assert ("out_of_bounds" in codes(report, "errors")) == bool(outside)
    assert report["verdict"] == ("error" if outside else "ok")


@pytest.mark.parametrize("given, known, outside", [
    ({"bed_min_x_mm": 0, "bed_min_y_mm": 0, "bed_max_x_mm": 30, "bed_max_y_mm": 30}, True, 6),
    ({"bed_max_x_mm": 30, "bed_max_y_mm": 30}, True, 6),  # the origin at the near corner
    ({"bed_max_x_mm": 30, "bed_max_y_mm": 30, "max_z_mm": 0.3}, True, 2 + 5 + 5),
    ({"bed_max_x_mm": 30}, False, None),
    ({"print_acceleration_mm_s2": 100}, False, None),
])
def test_a_partial_profile_takes_the_rest_from_the_file_or_the_defaults(given, known, outside):
    # Three layers of a square reaching x = 40 mm: two of its five points a layer beyond a 30 mm
    # bed; all five of the layers above a 0.3 mm height.
    text = HEADER + "".join(layer(z, square(20, 10, 20)) for z in (0.2, 0.4, 0.6))
    report = check(text, profile_json=json.dumps(given))
    assert report["bounds"]["known"] == known
    assert report["bounds"]["out_of_bounds_points"] == outside
    fields = report["estimate"]["machine"]["fields"]
    for name, value in given.items():
        assert (fields[name]["value"], fields[name]["source"]) == (value, "profile")
    assert fields["jerk_x_mm_s"]["source"] == "default"
    slow = report["print_time"]["total_s"] > check(text)["print_time"]["total_s"]
    assert slow == ("print_acceleration_mm_s2" in given)
    # A profile that is not a whole machine profile leaves the printability record's default.
    assert report["machine"]["profile"] == json.loads(_tolm.default_machine_profile())


@pytest.mark.parametrize("printer, known", [("prusa_mk4", True), ("no_such_printer", None)])
def test_a_bundled_printer_gives_the_bed(printer, known):
    text = HEADER + layer(0.2, square(240, 10, 20)) + layer(0.4, square(240, 10, 20))
    if known is None:
        with pytest.raises(ValueError, match="^unknown printer `no_such_printer`"):
            _native.check(text.encode(), printer=printer)
        return
    report = check(text, printer=printer)
    assert report["machine"]["bed_from"] == "preset"
    assert report["machine"]["bed"]["max_um"] == [250000, 210000]
    assert report["bounds"]["out_of_bounds_points"] == 4  # x = 260 mm, twice a layer


@pytest.mark.parametrize("profile_json, message", [
    ('{"max_z_mm": "high"}', "invalid machine JSON; "),
    ('{"bed_size": 200}', "invalid machine JSON; "),
    ("[1, 2]", "invalid machine JSON; "),
    ("{", "invalid machine JSON; "),
])
def test_a_profile_that_does_not_read(profile_json, message):
    with pytest.raises(ValueError, match="^" + re.escape(message)):
        _native.check(b"", profile_json=profile_json)


def test_without_a_bed_bounds_are_unknown_not_an_error():
    report = check(HEADER + layer(0.2, square(-50, -50, 10)) + layer(0.4, square(-50, -50, 10)))
    assert report["bounds"] == {"known": False, "out_of_bounds_points": None,
                                "travel_points_off_the_bed": None}
    assert "bed_unknown" in codes(report, "notes")
    assert report["errors"] == []
    # The printability record still holds the points against the default profile's bed.
    assert report["printability"]["out_of_bounds_points"] == 10  # five points a layer


# --- layers -----------------------------------------------------------------------------------

MARKERLESS = HEADER + "".join(layer(z, square(10, 10, 10), marker=False) for z in (0.2, 0.4, 0.6))


@pytest.mark.parametrize("layers, count, cut", [("auto", 3, "z"), ("z", 3, "z"),
                                                 ("markers", 1, "markers"), (None, 3, "z")])
def test_layers_of_a_file_without_markers(layers, count, cut):
    report = check(MARKERLESS, layers=layers)
    assert (report["layers"], report["layers_from"]) == (count, cut)
    assert ("one_layer" in codes(report, "warnings")) == (count == 1)


def test_the_purge_line_before_the_first_marker_is_its_own_layer():
    purge = "G0 Z0.3\nG0 X0 Y0\nG1 X60 Y0 E5\n"
    body = "".join(layer(z, square(10, 10, 10 + 10 * k)) for k, z in enumerate((0.2, 0.4, 0.6)))
    report = check(HEADER + purge + body)
    assert report["purge_layer"] is True
    assert "purge_layer" in codes(report, "warnings")
    shown = report["print_time"]["slowest_layers"] + [report["print_time"]["fastest_layer"]]
    assert 0 not in {entry["index"] for entry in shown}
    assert report["print_time"]["slowest_layers"][0]["index"] == 3
    assert check(HEADER + body)["purge_layer"] is False


def test_extrusion_on_an_a_axis_is_explained():
    text = HEADER + ";LAYER_CHANGE\n" + "".join(f"G1 X{x} Y10 A{x / 10}\n" for x in range(1, 9))
    report = check(text)
    assert codes(report, "errors") == ["nothing_to_print"]
    assert "axis A in 8 moves without E" in report["errors"][0]["message"]


@pytest.mark.parametrize("text", ["", "; nothing here\n", HEADER + "G0 X10 Y10\nG0 X20 Y20\n"])
def test_nothing_to_print_is_an_error(text):
    report = check(text)
    assert report["verdict"] == "error" and codes(report, "errors") == ["nothing_to_print"]


# --- the minimum layer time a file states --------------------------------------------------


@pytest.mark.parametrize("comment, seconds, setting", [
    ("; slowdown_below_layer_time = 10\n", 10.0, "slowdown_below_layer_time"),
    ("; slow_down_layer_time = 4,4,4\n", 4.0, "slow_down_layer_time"),
    ("; min_layer_time_s = 7.5\n", 7.5, "min_layer_time_s"),
    ("(<setting> cool Minimum_Layer_Time_(seconds): 5.0 </setting>)\n", 5.0,
     "Minimum_Layer_Time_(seconds)"),
    (";SETTING_3 {\"global_quality\": \"[general]\\\\nversion = 4\\\\ncool\n"
     ";SETTING_3 _min_layer_time = 12\\\\nmaterial = pla\"}\n", 12.0, "cool_min_layer_time"),
    ("; my_min_layer_time = 3\n", None, None),
])
def test_the_minimum_layer_time_the_file_states(comment, seconds, setting):
    report = check(HEADER + layer(0.2, square(10, 10, 10)) + comment)
    stated = report["min_layer_time"]
    if seconds is None:
        assert stated is None
    else:
        assert (stated["seconds"], stated["from"]) == (seconds, setting)
        assert stated["layers_below"] == 1  # one small square is quick


def test_the_profiles_minimum_layer_time_warns():
    text = HEADER + layer(0.2, square(10, 10, 10)) + "; slowdown_below_layer_time = 10\n"
    report = check(text, profile_json=centre_origin_profile(min_layer_time_s=30.0))
    assert report["min_layer_time"]["from"] == "profile"
    assert "layers_below_min_time" in codes(report, "warnings")
    assert report["printability"]["layers_below_min_time"] == 1


# --- input ------------------------------------------------------------------------------------


def test_invalid_utf8_is_a_warning_with_its_line():
    text = (HEADER + layer(0.2, square(10, 10, 10))).encode() + b"; caf\xe9\n"
    report = check(text)
    assert report["input"]["invalid_utf8"]["line"] == 13  # the line after the square
    assert [f["message"] for f in report["warnings"] if f["code"] == "invalid_utf8"] == [
        "invalid UTF-8 at line 13 (byte %d)" % report["input"]["invalid_utf8"]["byte_offset"]]


def test_binary_input_is_an_error_naming_what_it_is():
    report = check(b"\x7fELF\x02\x01\x01" + bytes(200))
    assert report["verdict"] == "error"
    assert codes(report, "errors") == ["not_gcode"]
    assert "ELF" in report["errors"][0]["message"]


@pytest.mark.parametrize("make_path, error", [
    (lambda tmp: tmp / "missing.gcode", FileNotFoundError),
    (lambda tmp: tmp, IsADirectoryError),
])
def test_unreadable_files_raise_os_errors(tmp_path, make_path, error):
    with pytest.raises(error):
        _native.check(make_path(tmp_path))


@pytest.mark.parametrize("options, message", [
    ({"resolution_um": 0}, "resolution_um must be at least 1"),
    ({"layers": "slices"}, 'layers must be "auto", "markers" or "z"'),
    ({"progress": bytearray(8)}, "progress must be a writable, aligned buffer"),
])
def test_bad_options_raise_value_errors(options, message):
    with pytest.raises(ValueError, match="^" + message.replace("(", r"\(")):
        _native.check(b"G1 X1 E1\n", **options)


# The first bad argument is the one raised: the types of the options (the printer's before the
# progress buffer's), the progress buffer, the layer cut, the resolution, the machine, the
# printer, and the input last.
@pytest.mark.parametrize("source, options, error, message", [
    (b"", {"resolution_um": "fine", "layers": 5}, TypeError,
     "check() argument 'resolution_um' must be int, not str"),
    (b"", {"layers": 5, "progress": bytearray(8)}, TypeError,
     "check() argument 'layers' must be str or None, not int"),
    (b"", {"printer": 5, "progress": bytes(24)}, TypeError,
     "check() argument 'printer' must be str or None, not int"),
    (b"", {"progress": bytearray(8), "layers": "slices"}, ValueError,
     "progress must be a writable, aligned buffer"),
    (b"", {"layers": "slices", "resolution_um": 0}, ValueError, "layers must be"),
    (b"", {"resolution_um": 0, "profile_json": "{"}, ValueError, "resolution_um must be"),
    (b"", {"profile_json": "{", "printer": "nope"}, ValueError, "invalid machine JSON; "),
    (123, {"printer": "nope"}, ValueError, "unknown printer `nope`"),
    (123, {}, TypeError, "expected str, bytes or os.PathLike object, not int"),
])
def test_the_first_bad_argument_is_raised(source, options, error, message):
    with pytest.raises(error, match="^" + re.escape(message)):
        _native.check(source, **options)


def test_progress_words_end_at_the_last_layer():
    words = array.array("Q", [0, 0, 0])
    check(MARKERLESS, progress=words)
    assert list(words) == [3, 3, 3]  # done, after three layers


# --- the layer-by-layer figures equal the whole-plan functions ---------------------------------


@pytest.mark.parametrize("corpus_file", corpus_params(), indirect=True)
def test_figures_equal_the_whole_plan_functions(corpus_file):
    report = json.loads(_native.check(corpus_file, layers="markers"))
    text = pathlib.Path(corpus_file).read_text(encoding="utf-8", errors="replace")
    program_json, diagnostics_json = _tolm.parse_gcode(text)
    assert report["parse"]["diagnostics"] == json.loads(diagnostics_json)
    assert report["printability"] == json.loads(_tolm.is_printable(program_json))
    deposit = json.loads(_tolm.deposit_stats(program_json))
    assert report["deposit"] == deposit
    gcode = json.loads(_tolm.verify_gcode(text))
    roundtrip = json.loads(_tolm.verify_roundtrip(program_json))
    rewrite = report["rewrite"]
    assert rewrite["travel_order_keeps_occupancy"] == gcode["pass_preserves_denotation"]
    assert rewrite["travel_order_keeps_deposit"] == gcode["pass_preserves_deposit"]
    assert rewrite["emit_and_parse_keeps_occupancy"] == roundtrip["occupancy_preserved"]
    assert rewrite["emit_and_parse_keeps_deposit"] == roundtrip["deposit_preserved"]
    assert report["estimate"] == json.loads(_native.estimate(pathlib.Path(corpus_file).read_bytes()))
    stats = json.loads(_tolm.program_stats(program_json))
    assert rewrite["travel_before_mm"] * 1000 == pytest.approx(stats["travel_distance_um"],
                                                               rel=1e-12, abs=1e-9)


@pytest.mark.parametrize("corpus_file", corpus_params(), indirect=True)
def test_a_check_on_the_calling_thread_alone_gives_the_same_report(corpus_file):
    together = _native.check(corpus_file, identities=True)
    before = time.process_time(), time.thread_time()
    alone = _native.check(corpus_file, identities=True, parallel=False)
    process_s, thread_s = (now - then for now, then in zip((time.process_time(),
                                                             time.thread_time()), before))
    assert alone == together
    # Every CPU-second of the check was this thread's: no other thread worked for it.
    assert process_s - thread_s <= 0.05 * thread_s + 0.002


# A megabyte of text is read by the parser and the estimator side by side, and the estimator
# times its moves on a thread of its own; the bed (the estimator's) is held against the plan (the
# parser's) as on the calling thread alone, the purge line's points off the bed counted as travel.
@pytest.mark.parametrize("padding", [0, 1 << 20])
def test_the_bed_is_held_against_a_large_plan_as_against_a_small_one(padding):
    purge = "G0 Z0.3\nG0 X-120 Y-5\nG1 X-60 Y-5 E5\nG0 X-130 Y-5\nG1 X-50 Y-5 E5\n"
    body = "".join(layer(z, square(95, -5, 10)) for z in (0.2, 0.4, 0.6))
    text = HEADER + purge + body + "; padding\n" * (padding // 10)
    together = check(text, profile_json=centre_origin_profile())
    alone = check(text, profile_json=centre_origin_profile(), parallel=False)
    assert together == alone
    assert together["purge_layer"] is True
    # Two corners of each square lie past 100 mm; the purge line's two starts lie off the bed,
    # and so does the end of the travel between them.
    assert together["bounds"] == {"known": True, "out_of_bounds_points": 6,
                                  "travel_points_off_the_bed": 3}


def test_travel_after_is_the_pass_output():
    # Five short fills out of order: the travel-order demonstration's layer.
    fills = "".join(f"G0 X{x} Y0\nG1 X{x + 0.1} Y0 E0.01\n" for x in (0, 8, 2, 6, 4))
    report = check(HEADER + layer(0.2, fills))
    _, before_mm, after_mm = _tolm.demo_travel_order()
    assert report["rewrite"]["travel_after_mm"] == pytest.approx(after_mm)


def test_a_rewrite_that_merges_toolpaths_changes_the_deposit():
    # Two extrusions joined by a travel away and back: the emitter writes no travel between
    # them, so the parser reads one toolpath where there were two.
    body = "G0 X10 Y10\nG1 X20 Y10 E1\nG0 X30 Y30\nG0 X20 Y10\nG1 X20 Y20 E1\n"
    text = HEADER + layer(0.2, body)
    rewrite = check(text)["rewrite"]
    roundtrip = json.loads(_tolm.verify_roundtrip(_tolm.parse_gcode(text)[0]))
    assert (rewrite["emit_and_parse_keeps_occupancy"], rewrite["emit_and_parse_keeps_deposit"]) == (
        roundtrip["occupancy_preserved"], roundtrip["deposit_preserved"]) == (True, False)
    assert rewrite["safe"] is False


# Random layers of extrusions and travels: the check counts crossings against its deposit grid
# (clipped to the deposit's box) and gathers the deposit statistics while drawing; the whole-plan
# functions list the cells. Travels of several points may pass a cell twice, and travels may
# start inside material or run far outside it; layers follow one another on one grid.
coordinate = st.integers(0, 400).map(lambda tenths: tenths / 10)
polyline = st.lists(st.tuples(coordinate, coordinate), min_size=1, max_size=5)


@st.composite
def random_layers(draw):
    text = HEADER
    for index in range(draw(st.integers(1, 3))):
        body = ""
        for kind, points in draw(st.lists(st.tuples(st.sampled_from("ET"), polyline), max_size=6)):
            if kind == "E":
                body += f"G0 X{points[0][0]} Y{points[0][1]}\n"
                body += "".join(f"G1 X{x} Y{y} E0.2\n" for x, y in points)
            else:
                body += "".join(f"G0 X{x} Y{y}\n" for x, y in points)
        text += layer(round(0.2 * (index + 1), 1), body)
    return text, draw(st.sampled_from([100, 200, 333, 1000]))


@settings(max_examples=60, deadline=None)
@given(random_layers())
def test_random_layers_match_the_whole_plan_functions(case):
    text, res = case
    report = check(text, resolution_um=res, identities=True)
    program_json = _tolm.parse_gcode(text)[0]
    groups = report["travels_over_material"]
    crossed = groups["neither"]["crossed_cells"] + groups["retracted_or_lifted"]["crossed_cells"]
    assert crossed == json.loads(_tolm.travel_collisions(program_json, res))["total"]
    assert report["deposit"] == json.loads(_tolm.deposit_stats(program_json, res))
    assert report["identities"]["material_fingerprint"] == _tolm.material_fingerprint(
        program_json, res)
