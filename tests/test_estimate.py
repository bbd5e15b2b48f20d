"""Print time read straight from G-code: worked cases computed by hand, the machine's
resolution, the report's sums, and input that must never break the estimator."""

import json
import math
import random

import pytest
from hypothesis import example, given, settings
from hypothesis import strategies as st

import _tolm
import tolm
from conftest import CORPUS_DIR, corpus_params
from tolm import _native

# A machine whose limits never bind, so that a case's figures come from the few values it sets.
# RepRapFirmware's rule with zero instantaneous speed change starts and ends every move at rest.
FREE = {
    "firmware": "reprapfirmware",
    "cornering": "instant_speed_change",
    "max_feedrate_x_mm_s": 1e4,
    "max_feedrate_y_mm_s": 1e4,
    "max_feedrate_z_mm_s": 1e4,
    "max_feedrate_e_mm_s": 1e4,
    "max_acceleration_x_mm_s2": 1e7,
    "max_acceleration_y_mm_s2": 1e7,
    "max_acceleration_z_mm_s2": 1e7,
    "max_acceleration_e_mm_s2": 1e7,
    "jerk_x_mm_s": 0,
    "jerk_y_mm_s": 0,
    "jerk_z_mm_s": 0,
    "jerk_e_mm_s": 0,
}
CORPUS_BGCODE = CORPUS_DIR.parent / "bgcode"
MARLIN_MIN_SPEED = 0.05  # Marlin 2's MINIMUM_PLANNER_SPEED, where moves start and stop


def machine(**values):
    out = dict(FREE)
    out.update(values)
    return out


def run(gcode, **values):
    return tolm.estimate(gcode, machine=machine(**values))


def trapezoid(length, v, a, v_in=0.0, v_out=0.0):
    """Time of one move that reaches cruise speed v (mm, mm/s, mm/s²)."""
    up = (v * v - v_in * v_in) / (2 * a)
    down = (v * v - v_out * v_out) / (2 * a)
    assert up + down <= length
    return (v - v_in) / a + (v - v_out) / a + (length - up - down) / v


# ----------------------------------------------------------------------------- worked cases


def test_long_move_is_a_trapezoid():
    # 100 mm at 100 mm/s with 1000 mm/s²: 5 mm to speed up, 5 mm to stop, 90 mm cruising.
    report = run("G1 X100 F6000\n", travel_acceleration_mm_s2=1000)
    assert report["total_s"] == pytest.approx(0.1 + 0.9 + 0.1, rel=1e-12)
    assert report["activities_s"]["travel"] == pytest.approx(1.1, rel=1e-12)
    assert report["moves"] == 1


def test_short_move_never_reaches_speed():
    # 4 mm cannot reach 100 mm/s at 1000 mm/s²: a triangle peaking at sqrt(a * L).
    report = run("G1 X4 F6000\n", travel_acceleration_mm_s2=1000)
    assert report["total_s"] == pytest.approx(2 * math.sqrt(1000 * 4) / 1000, rel=1e-12)


SQUARE_CORNER = "G1 X100 F6000\nG1 Y100\n"


def test_corner_under_junction_deviation():
    # Marlin 2: v² = a · δ · sin(θ/2) / (1 − sin(θ/2)) at a 90° corner; moves start and end at
    # MINIMUM_PLANNER_SPEED.
    a, deviation = 1000.0, 0.05
    sin_half = math.sqrt(0.5)
    corner = math.sqrt(a * deviation * sin_half / (1 - sin_half))
    report = run(
        SQUARE_CORNER,
        firmware="marlin2",
        cornering="junction_deviation",
        junction_deviation_mm=deviation,
        travel_acceleration_mm_s2=a,
    )
    expected = trapezoid(100, 100, a, MARLIN_MIN_SPEED, corner) + trapezoid(
        100, 100, a, corner, MARLIN_MIN_SPEED
    )
    assert report["total_s"] == pytest.approx(expected, rel=1e-9)


def test_corner_under_classic_jerk():
    # Marlin 2 classic jerk 10 mm/s: X stops and Y starts at the corner, so the corner speed is
    # the jerk itself, and so is each move's safe speed from and to a halt.
    report = run(
        SQUARE_CORNER,
        firmware="marlin2",
        cornering="jerk",
        jerk_x_mm_s=10,
        jerk_y_mm_s=10,
        travel_acceleration_mm_s2=1000,
    )
    expected = trapezoid(100, 100, 1000, 10, 10) + trapezoid(100, 100, 1000, 10, MARLIN_MIN_SPEED)
    assert report["total_s"] == pytest.approx(expected, rel=1e-9)


def test_corner_under_square_corner_velocity():
    # Klipper: a 90° corner is taken at the square corner velocity; moves start and end at rest.
    report = run(
        SQUARE_CORNER,
        firmware="klipper",
        cornering="square_corner_velocity",
        square_corner_velocity_mm_s=5,
        print_acceleration_mm_s2=1000,
    )
    expected = trapezoid(100, 100, 1000, 0, 5) + trapezoid(100, 100, 1000, 5, 0)
    assert report["total_s"] == pytest.approx(expected, rel=1e-9)


@pytest.mark.parametrize(
    "rule",
    [
        {"firmware": "marlin2", "cornering": "junction_deviation", "junction_deviation_mm": 0.05},
        {"firmware": "marlin2", "cornering": "jerk", "jerk_x_mm_s": 10, "jerk_y_mm_s": 10},
        {"firmware": "marlin", "cornering": "jerk", "jerk_x_mm_s": 10, "jerk_y_mm_s": 10},
        {"firmware": "klipper", "cornering": "square_corner_velocity"},
        {},
    ],
    ids=["junction_deviation", "jerk", "legacy_jerk", "square_corner_velocity", "reprap"],
)
def test_collinear_moves_are_not_slowed(rule):
    # Ten 10 mm moves along one line take the time of one 100 mm move.
    accel = {"travel_acceleration_mm_s2": 1000, "print_acceleration_mm_s2": 1000}
    one = run("G1 X100 F6000\n", **accel, **rule)["total_s"]
    pieces = run("G1 F6000\n" + "".join(f"G1 X{10 * k}\n" for k in range(1, 11)), **accel, **rule)
    assert pieces["total_s"] == pytest.approx(one, rel=1e-9)
    assert pieces["moves"] == 10


def test_acceleration_changes_from_its_line_on():
    # M204 P before each move; the dwell between them brings the head to rest.
    report = tolm.estimate(
        "M83\nM204 P1000\nG1 X100 E1 F6000\nG4 P0\nM204 P500\nG1 X200 E1\n",
        machine=machine(),
    )
    assert report["total_s"] == pytest.approx(trapezoid(100, 100, 1000) + trapezoid(100, 100, 500))
    field = report["machine"]["fields"]["print_acceleration_mm_s2"]
    assert (field["value"], field["source"], field["changes"]) == (1000.0, "file", 1)


@pytest.mark.parametrize(
    "rule", [{"cornering": "jerk"}, {}, {"firmware": "reprapfirmware"}, {"firmware": "klipper"}]
)
@pytest.mark.parametrize("moves", [3, 64, 100, 200])
def test_moves_before_a_limit_change_keep_the_old_limits(rule, moves):
    # Moves are planned in batches; the ones pushed before M204 keep its earlier value however
    # many came before them (the dwell after M204 brings the head to rest before any later move).
    zigzag = "".join(f"G1 X{10 * (k % 2)} Y{k} E0.1\n" for k in range(moves))
    before = tolm.estimate(f"M83\nG1 F6000\n{zigzag}G4 P0\n", machine=rule)
    changed = tolm.estimate(f"M83\nG1 F6000\n{zigzag}M204 P100000\nG4 P0\n", machine=rule)
    assert changed["total_s"] == before["total_s"]
    assert changed["moves"] == before["moves"] == moves


@pytest.mark.parametrize(
    "firmware, cornering, command",
    [  # mm/min on RepRapFirmware, mm/s on Marlin
        ("reprapfirmware", "instant_speed_change", "M203 X3000"),
        ("marlin2", "junction_deviation", "M203 X50"),
    ],
)
def test_feedrate_cap_below_f(firmware, cornering, command):
    values = machine(firmware=firmware, cornering=cornering, travel_acceleration_mm_s2=1000)
    del values["max_feedrate_x_mm_s"]
    report = tolm.estimate(command + "\nG1 X100 F6000\n", machine=values)
    v_in = MARLIN_MIN_SPEED if firmware == "marlin2" else 0.0
    assert report["total_s"] == pytest.approx(trapezoid(100, 50, 1000, v_in, v_in), rel=1e-9)
    assert report["machine"]["fields"]["max_feedrate_x_mm_s"]["source"] == "file"


def test_retract_and_prime_at_their_own_feedrate():
    # Marlin 1.x with zero E jerk: each 2 mm E move at 40 mm/s and 1000 mm/s² starts and stops.
    report = tolm.estimate(
        "M83\nM204 R1000\nG1 E-2 F2400\nG1 E2\n",
        machine=machine(firmware="marlin", cornering="jerk"),
    )
    assert report["total_s"] == pytest.approx(2 * trapezoid(2, 40, 1000), rel=1e-9)
    assert report["activities_s"]["retract_prime"] == pytest.approx(report["total_s"])


@pytest.mark.parametrize("command, seconds", [("G4 P500", 0.5), ("G4 S2", 2.0), ("G4", 0.0)])
def test_dwell(command, seconds):
    report = run(command + "\n")
    assert report["total_s"] == pytest.approx(seconds)
    assert report["activities_s"]["dwell"] == pytest.approx(seconds)


def test_z_hop_is_a_z_move():
    # Up 0.2 mm, a travel, down 0.2 mm at most 200 mm/s²: triangles peaking at sqrt(a * L).
    report = run("G1 Z0.2 F600\nG1 X10\nG1 Z0\n", max_acceleration_z_mm_s2=200)
    assert report["activities_s"]["z_moves"] == pytest.approx(
        2 * 2 * math.sqrt(200 * 0.2) / 200, rel=1e-9
    )
    assert report["moves"] == 3


def test_arc_at_its_commanded_speed():
    # A half circle of radius 10 at 10 mm/s through chords, corners within the jerk allowance.
    report = run(
        "G2 X20 Y0 I10 J0 F600\n", jerk_x_mm_s=20, jerk_y_mm_s=20, travel_acceleration_mm_s2=1e6
    )
    assert report["total_s"] == pytest.approx(math.pi * 10 / 10, rel=2e-3)
    assert report["counts"]["arcs"] == 1
    assert report["moves"] == 1


@pytest.mark.parametrize("centre", ["I1e15 J0", "I-9e15 J9e15", "R1e16", "I1e300"])
def test_arc_about_a_far_centre_is_timed(centre):
    # The chords of an arc about a centre far outside the machine are timed without overflow.
    report = run(f"G1 X1 Y1 F600\nG2 X20 Y0 {centre} F600\n")
    assert math.isfinite(report["total_s"]) and report["total_s"] > 0
    assert_sums(report)


def test_spiral_vase_move_prints():
    # XY, Z and E in one move is printing, timed on its XYZ length.
    report = run("M83\nG1 X30 Y40 Z0.5 E1 F6000\n", print_acceleration_mm_s2=1e6)
    length = math.sqrt(30**2 + 40**2 + 0.5**2)
    assert report["activities_s"]["printing"] == pytest.approx(trapezoid(length, 100, 1e6))


@pytest.mark.parametrize(
    "prefix, expected",
    [
        ("G91\nG1 X10 F600\nG1 X10\n", 2.0),  # relative: 20 mm in all
        ("G20\nG1 X1 F60\n", 25.4 / 25.4),  # inches, F in inches per minute
        ("M220 S50\nG1 X10 F600\n", 2.0),  # half speed
        ("G92 X100\nG1 X110 F600\n", 1.0),  # G92 sets the position
        ("G1 X10 F600\nG1 F0 X20\n", 2.0),  # F0 is ignored: the modal speed stays
    ],
)
def test_modal_state(prefix, expected):
    report = run(prefix, travel_acceleration_mm_s2=1e8)
    assert report["total_s"] == pytest.approx(expected, rel=1e-5)


def test_extrusion_modes():
    # M82: absolute E; G92 E0 resets it; a move whose E does not rise is a travel.
    report = run(
        "M82\nG1 X10 E1 F600\nG1 X20 E1\nG92 E0\nG1 X30 E0.5\n", print_acceleration_mm_s2=1e8,
        travel_acceleration_mm_s2=1e8,
    )
    assert report["activities_s"]["printing"] == pytest.approx(2.0, rel=1e-5)
    assert report["activities_s"]["travel"] == pytest.approx(1.0, rel=1e-5)


def test_firmware_retraction_uses_its_settings():
    # M207: 1.5 mm at 25 mm/s; M208: recover at 25 mm/s; zero jerk starts and stops each.
    report = tolm.estimate(
        "M207 S1.5 F1500\nM208 F1500\nM204 R1000\nG10\nG10\nG11\n",
        machine=machine(firmware="marlin", cornering="jerk"),
    )
    assert report["total_s"] == pytest.approx(2 * trapezoid(1.5, 25, 1000), rel=1e-9)
    assert report["moves"] == 2  # the repeated G10 does nothing


@pytest.mark.parametrize(
    "command",
    ["M109 S200", "M190 S60", "M191 S40", "TEMPERATURE_WAIT SENSOR=extruder MINIMUM=200",
     "M600"],
)
def test_waits_are_counted_not_timed(command):
    report = run("G1 X10 F600\n" + command + "\nG1 X20\n", travel_acceleration_mm_s2=1e8)
    assert report["waits_not_timed"] == 1
    assert report["total_s"] == pytest.approx(2.0, rel=1e-5)
    assert sum(report["untimed_commands"].values()) == 1


def test_klipper_velocity_limit_command():
    report = tolm.estimate(
        "SET_VELOCITY_LIMIT ACCEL=1000 SQUARE_CORNER_VELOCITY=5\n" + SQUARE_CORNER
    )
    assert report["machine"]["firmware"] == "klipper"
    assert report["machine"]["cornering"] == "square_corner_velocity"
    expected = trapezoid(100, 100, 1000, 0, 5) + trapezoid(100, 100, 1000, 5, 0)
    assert report["total_s"] == pytest.approx(expected, rel=1e-9)


def test_firmware_retraction_from_the_slicer_configuration():
    # PrusaSlicer set to use firmware retraction: its retract length and speeds drive G10/G11.
    config = (
        "; use_firmware_retraction = 1\n; retract_length = 1.5\n; retract_speed = 25\n"
        "; deretract_speed = 0\n"
    )
    report = tolm.estimate(
        "M204 R1000\nG10\nG11\n" + config,
        machine=machine(firmware="marlin", cornering="jerk"),
    )
    assert report["total_s"] == pytest.approx(2 * trapezoid(1.5, 25, 1000), rel=1e-9)
    field = report["machine"]["fields"]["unretract_speed_mm_s"]
    assert (field["value"], field["source"]) == (25.0, "slicer_config")


def test_first_cornering_command_decides_the_rule():
    report = tolm.estimate("M205 X8 Y8\nG1 X10 F600\n")
    assert report["machine"]["cornering"] == "jerk"
    assert report["machine"]["cornering_source"] == "file"
    assert tolm.estimate("M205 J0.02\nG1 X10\n")["machine"]["cornering"] == "junction_deviation"
    assert tolm.estimate("M566 X600 Y600\nG1 X10\n")["machine"]["firmware"] == "reprapfirmware"


# ------------------------------------------------------------------------------- the machine


def test_file_limits_win_over_a_preset():
    report = tolm.estimate("M203 X50\nG1 X100 F6000\n", preset="prusa_mk3s")
    fields = report["machine"]["fields"]
    assert (fields["max_feedrate_x_mm_s"]["value"], fields["max_feedrate_x_mm_s"]["source"]) == (
        50.0,
        "file",
    )
    assert (fields["max_feedrate_y_mm_s"]["value"], fields["max_feedrate_y_mm_s"]["source"]) == (
        200.0,
        "preset",
    )
    assert report["machine"]["name"] == "Original Prusa i3 MK3S"


def test_profile_wins_over_the_file():
    report = tolm.estimate("M203 X50\nG1 X100 F6000\n", machine={"max_feedrate_x_mm_s": 20})
    field = report["machine"]["fields"]["max_feedrate_x_mm_s"]
    assert (field["value"], field["source"]) == (20.0, "profile")
    assert report["counts"]["overridden_by_profile"] == 1


def test_slicer_configuration_at_the_end_of_the_file():
    gcode = (
        "M201 X700\nG1 X10 F600\n"
        "; estimated printing time (normal mode) = 1m 5s\n"
        "; bed_shape = 5x0,215x0,215x220,5x220\n; max_print_height = 250\n"
        "; machine_max_acceleration_x = 500,400\n; machine_max_feedrate_y = 300,100\n"
        "; machine_limits_usage = emit_to_gcode\n; gcode_flavor = marlin2\n"
        "; printer_model = MK4S\n"
    )
    report = tolm.estimate(gcode)
    fields = report["machine"]["fields"]
    assert (fields["bed_min_x_mm"]["value"], fields["bed_max_y_mm"]["value"]) == (5.0, 220.0)
    assert report["machine"]["origin_mm"] == [-5.0, 0.0]
    assert fields["max_z_mm"]["source"] == "slicer_config"
    assert (fields["max_feedrate_y_mm_s"]["value"], fields["max_feedrate_y_mm_s"]["source"]) == (
        300.0,
        "slicer_config",
    )
    assert fields["max_acceleration_x_mm_s2"]["source"] == "file"  # M201 comes first
    # The file names an MK4S: the preset fills what the configuration does not give.
    assert fields["jerk_e_mm_s"]["source"] == "file_printer"
    assert report["slicer"]["estimate_s"] == 65.0
    assert report["slicer"]["difference"] == pytest.approx(report["total_s"] / 65.0 - 1)


def test_ignored_machine_limits_stay_out():
    report = tolm.estimate("G1 X1\n; machine_max_feedrate_x = 77\n; machine_limits_usage = ignore\n")
    assert report["machine"]["fields"]["max_feedrate_x_mm_s"]["source"] == "default"


@pytest.mark.parametrize(
    "line, seconds",
    [
        (";TIME:525", 525),
        (";Print time:     0:06", 360),
        (";PRINT.TIME:100", 100),
        (";   Build time: 3 hours 16 minutes", 3 * 3600 + 16 * 60),
        ("; Estimated Build Time:   16.18 minutes", 16.18 * 60),
        ("; model printing time: 8m 57s; total estimated time: 15m 42s", 942),
        ("; estimated printing time (normal mode) = 1d 1h 6m 40s", 86400 + 4000),
    ],
)
def test_slicer_estimates(line, seconds):
    assert tolm.estimate(line + "\nG1 X1\n")["slicer"]["estimate_s"] == pytest.approx(seconds)


def test_bambu_model_estimate():
    report = tolm.estimate("; model printing time: 8m 57s; total estimated time: 15m 42s\n")
    assert report["slicer"]["model_estimate_s"] == 537


MACHINE_CODE_THEN_MODEL = "; FEATURE: Custom\nG1 X50 F600\n; FEATURE: Outer wall\nG1 X100 E2\n"


@pytest.mark.parametrize(
    "header, compared_to, slicer_s, outside_machine_code",
    [
        # BambuStudio's total adds a start allowance the file does not command: its model time
        # is set against tolm's time outside the machine's start and end code.
        ("; model printing time: 5s; total estimated time: 2m 0s", "model", 5.0, True),
        # Without a model time the total is compared, machine code included.
        ("; estimated printing time (normal mode) = 11s", "total", 11.0, False),
    ],
)
def test_slicer_comparison_like_for_like(header, compared_to, slicer_s, outside_machine_code):
    report = tolm.estimate(header + "\n" + MACHINE_CODE_THEN_MODEL)
    machine_code_s = next(f["total_s"] for f in report["features"] if f["name"] == "Custom")
    assert machine_code_s > 0
    compared_s = report["total_s"] - (machine_code_s if outside_machine_code else 0.0)
    slicer = report["slicer"]
    assert slicer["compared_to"] == compared_to
    assert slicer["difference"] == pytest.approx(compared_s / slicer_s - 1)
    # The total against the slicer's total stays visible.
    assert slicer["total_difference"] == pytest.approx(report["total_s"] / slicer["estimate_s"] - 1)


def test_no_slicer_estimate_compares_nothing():
    slicer = tolm.estimate(MACHINE_CODE_THEN_MODEL)["slicer"]
    assert (slicer["compared_to"], slicer["difference"], slicer["total_difference"]) == (None,) * 3


def test_bambu_corpus_file_compared_with_its_model_time(corpus):
    path = CORPUS_DIR / "bambustudio-cube.gcode"
    report = tolm.estimate(path)
    slicer = report["slicer"]
    machine_code_s = sum(f["total_s"] for f in report["features"] if f["name"] == "Custom")
    compared_s = report["total_s"] - machine_code_s
    assert (slicer["estimate_s"], slicer["model_estimate_s"], slicer["compared_to"]) == (
        942.0,
        537.0,
        "model",
    )
    assert slicer["difference"] == pytest.approx(compared_s / 537.0 - 1)
    # A planning slicer agrees like for like; its total holds time the file does not command.
    assert abs(slicer["difference"]) < 0.05
    assert slicer["total_difference"] < -0.2
    # The check report compares the same figures and shows both of the slicer's.
    time = json.loads(_native.check(path.read_bytes()))["print_time"]
    assert (time["slicer_s"], time["slicer_model_s"], time["compared_to"]) == (942.0, 537.0, "model")
    assert time["compared_s"] == pytest.approx(compared_s)
    assert time["difference_s"] == pytest.approx(compared_s - 537.0)


def test_machine_profile_converts():
    profile = json.loads(_tolm.default_machine_profile())
    report = tolm.estimate("M83\nG1 X100 E1 F6000\n", machine=profile)
    fields = report["machine"]["fields"]
    assert fields["max_print_speed_mm_s"]["value"] == profile["max_print_speed_mm_s"]
    assert fields["print_acceleration_mm_s2"]["value"] == profile["acceleration_mm_s2"]
    assert report["machine"]["cornering"] == "junction_deviation"
    # The print speed cap (60 mm/s) holds the move below F6000.
    assert report["total_s"] > 100 / 60


def test_presets_are_listed_with_their_values():
    presets = tolm.printers()
    keys = [p["key"] for p in presets]
    assert len(set(keys)) == len(keys) >= 10
    for preset in presets:
        report = tolm.estimate("G1 X1 F600\n", preset=preset["key"])
        assert report["machine"]["name"] == preset["name"]
        for field, value in preset["fields"].items():
            assert report["machine"]["fields"][field] == {
                "value": value,
                "source": "preset",
                "changes": 0,
            }


@pytest.mark.parametrize(
    "machine_json, message",
    [
        ("{", "invalid machine JSON; EOF while parsing an object at line 1 column 2"),
        ('{"jerk_x_mm_s": -1}', "invalid value for `jerk_x_mm_s`: expected a number from 0.0 to"),
        ('{"firmware": "grbl"}', "unknown firmware `grbl`, expected `marlin`, `marlin2`"),
        ('{"bogus": 1}', "unknown field `bogus`, expected `max_feedrate_x_mm_s`"),
        ('{"jerk_x_mm_s": "fast"}', 'invalid type: string "fast", expected a number'),
        ('{"name": "a", "name": "b"}', "duplicate field `name`"),
        ("[]", "invalid machine JSON; "),
    ],
)
def test_machine_json_that_does_not_read(machine_json, message):
    with pytest.raises(ValueError) as error:
        tolm.estimate("G1 X1\n", machine=machine_json)
    assert message in str(error.value)
    assert str(error.value).startswith("invalid machine JSON; ")


def test_unknown_preset():
    with pytest.raises(ValueError, match="unknown printer preset `nope`; expected one of"):
        tolm.estimate("G1 X1\n", preset="nope")


# -------------------------------------------------------------------------------- the report


def assert_sums(report):
    for rows in (report["layers"], report["features"]):
        assert sum(row["total_s"] for row in rows) == pytest.approx(report["total_s"], rel=1e-9)
        assert sum(row["moves"] for row in rows) == report["moves"]
        for activity, seconds in report["activities_s"].items():
            assert sum(row["activities_s"][activity] for row in rows) == pytest.approx(
                seconds, rel=1e-9, abs=1e-9
            )


def test_layers_and_features_by_markers():
    gcode = (
        "G1 Z5 F600\n;LAYER_CHANGE\n;Z:0.2\nG1 Z0.2\n;TYPE:Skirt/Brim\nG1 X10 E1 F600\n"
        ";TYPE:WALL-OUTER\nG1 X20 E2\nG1 X30\n;LAYER_CHANGE\n;Z:0.4\nG1 Z0.4\n"
        ";TYPE:Internal bridge infill\nG1 X40 E3\nG4 S1\n"
    )
    report = run(gcode, travel_acceleration_mm_s2=1e8, print_acceleration_mm_s2=1e8)
    assert report["layers_by"] == "markers"
    assert [layer["z_mm"] for layer in report["layers"]] == [0.2, 0.4]
    names = [feature["name"] for feature in report["features"]]
    assert names == [None, "Skirt/Brim", "WALL-OUTER", "Internal bridge infill"]
    # The travel before the first layer and the Z move after a marker belong to its layer.
    assert report["layers"][0]["activities_s"]["z_moves"] == pytest.approx((5 + 4.8) / 10, rel=1e-5)
    assert report["layers"][1]["activities_s"]["dwell"] == 1.0
    assert_sums(report)


def test_layers_by_z_without_markers():
    gcode = (
        "G1 Z0.2 F600\nG1 X10 E1\nG1 X20 E2\nG1 Z1.2\nG1 X30\nG1 Z0.4\nG1 X40 E3\n"
        "G1 X50 Z0.6 E4\n"
    )
    report = run(gcode, travel_acceleration_mm_s2=1e8, print_acceleration_mm_s2=1e8)
    assert report["layers_by"] == "z"
    # The hop to 1.2 does not cut a layer; the rising extrusion begins a rising layer, as the
    # parser cuts layers by Z.
    assert [layer["z_mm"] for layer in report["layers"]] == [0.2, 0.4, 0.6]
    assert_sums(report)


@pytest.mark.parametrize("corpus_file", corpus_params(), indirect=True)
def test_corpus_report_sums(corpus_file):
    report = tolm.estimate(corpus_file)
    assert report["total_s"] > 0
    assert report["layers"]
    assert_sums(report)


@pytest.mark.parametrize("corpus_file", corpus_params(), indirect=True)
def test_corpus_agrees_with_planning_slicers(corpus_file):
    report = tolm.estimate(corpus_file)
    if not report["slicer"]["name"].startswith("PrusaSlicer"):
        pytest.skip("the slicer does not plan its estimate with the firmware's limits")
    assert abs(report["slicer"]["difference"]) < 0.05


def test_binary_gcode_times_as_its_text_twin():
    twin = CORPUS_BGCODE / "prusaslicer-2.8.1_mk4s_minicube.gcode"
    binary = CORPUS_BGCODE / "prusaslicer-2.8.1_mk4s_minicube.bgcode"
    if not binary.exists():
        pytest.skip("binary G-code corpus not found")
    text, packed = tolm.estimate(twin), tolm.estimate(binary)
    assert packed["total_s"] == pytest.approx(text["total_s"], rel=1e-9)
    assert packed["slicer"]["estimate_s"] == text["slicer"]["estimate_s"] == 221.0
    assert packed["machine"]["fields"] == text["machine"]["fields"]


def test_gzip_file(tmp_path):
    import gzip

    gcode = "G1 X10 F600\nG4 S1\n"
    (tmp_path / "part.gcode.gz").write_bytes(gzip.compress(gcode.encode()))
    packed, text = tolm.estimate(tmp_path / "part.gcode.gz"), tolm.estimate(gcode)
    assert (packed["total_s"], packed["activities_s"]) == (text["total_s"], text["activities_s"])


def test_role_names_cannot_grow_the_table_without_bound():
    report = tolm.estimate("".join(f";TYPE:role {k}\nG1 X{k % 7} F600\n" for k in range(3000)))
    names = [feature["name"] for feature in report["features"]]
    assert len(names) < 1100
    assert names[-1] == "(other roles)"
    assert_sums(report)


def test_text_bytes_and_path_agree(tmp_path):
    gcode = "M83\nG1 X10 Y5 E1 F1200\nG2 X20 Y5 I5 J0 E1\nG4 P100\n"
    path = tmp_path / "part.gcode"
    path.write_text(gcode)
    reports = [
        tolm.estimate(gcode),
        tolm.estimate(gcode.encode()),
        tolm.estimate(path),
        tolm.estimate(str(path)),
    ]
    assert all(report == reports[0] for report in reports)
    (tmp_path / "empty.gcode").write_bytes(b"")
    assert tolm.estimate(tmp_path / "empty.gcode")["total_s"] == 0.0


# ------------------------------------------------------------------------------- bad input


@pytest.mark.parametrize(
    "gcode",
    [
        "G1 X10 F-5\n",
        "G1 X10 F0\n",
        "G1 X1e12\n",
        "M204 P-100 T0\n",
        "M201 X-5\n",
        "M220 S-10\n",
        "G4 P-1\n",
        "G4 S1e300\n",
        "M205 J-1\n",
    ],
)
def test_bad_values_are_ignored_and_counted(gcode):
    report = tolm.estimate(gcode)
    assert report["counts"]["ignored_values"] >= 1
    assert math.isfinite(report["total_s"])


def test_huge_feedrate_is_capped_by_the_machine():
    report = run("G1 X100 F1e300\n", max_feedrate_x_mm_s=50, travel_acceleration_mm_s2=1e8)
    assert report["total_s"] == pytest.approx(2.0, rel=1e-5)


# Numbers in the word rule: a sign, digit runs either side of a point (long ones too, past what
# a double holds exactly) and a lower-case exponent.
NUMBER_TEXTS = st.builds(
    lambda sign, whole, point, fraction, exponent: sign + whole + point + fraction + exponent,
    st.sampled_from(["", "+"]),
    st.text("0123456789", max_size=25),
    st.sampled_from(["", "."]),
    st.text("0123456789", max_size=25),
    st.one_of(st.just(""), st.from_regex(r"e[+-]?[0-9]{1,3}", fullmatch=True)),
).filter(lambda text: any(c.isdigit() for c in text.split("e")[0]))


@settings(max_examples=400)
@given(NUMBER_TEXTS)
# 17 to 19 digits: rounding the digits to a double before scaling rounds these wrongly.
@example("923939.5385945212840")
@example("41.529671359590973")
@example("1247.75948028053977")
@example("00000000000000000000123.25")
@example(".5")
@example("5.")
@example("+1e400")
@example("1e-400")
def test_numbers_read_correctly_rounded(text):
    # M203 X takes the number as written; Python's float is the correctly rounded reading.
    field = tolm.estimate(f"M203 X{text}\n")["machine"]["fields"]["max_feedrate_x_mm_s"]
    expected = float(text)
    if 1e-3 <= expected <= 1e6:
        assert (field["value"], field["source"]) == (expected, "file")
    else:
        assert field["source"] == "default"


@pytest.mark.parametrize(
    "feed, same_as",
    [
        ("F6e2", "F600"),  # a lower-case exponent belongs to the number
        ("f600", "F600"),
        ("F300 F600", "F600"),  # the last F wins
        ("F600 F", "F600"),  # ... among those whose number reads
        ("F600 F-5", "F-5"),  # the last one is refused: the feed stays at 1200
        ("F6E2", "E2 F6"),  # an upper-case E starts its own word
        ("F600*12", "F600"),  # the checksum is no part of the number
    ],
)
def test_feed_word_forms(feed, same_as):
    def timed(words):
        report = tolm.estimate(f"G1 X5 F1200\nG1 X15 {words}\n")
        return report["total_s"], report["counts"]["ignored_values"]

    assert timed(feed) == timed(same_as)
    assert timed(feed) != timed("")


@pytest.mark.parametrize("marker", [";note X99", "*71 X99", "(X99)", "(X99", ")X99;", "\r"])
def test_line_end_markers_at_every_offset(marker):
    # The reader finds a line's comment, checksum or parenthesis sixteen bytes at a time: one at
    # any offset, either side of the first sixteen, must end the plain code there.
    plain = tolm.estimate("G1 X5 F600\nG1 X15 Y3\nG1 X2\n")["total_s"]
    reads = {
        pad: tolm.estimate(f"G1 X5 F600\nG1 X15 Y3{' ' * pad}{marker}\nG1 X2\n")["total_s"]
        for pad in range(40)
    }
    if marker == ")X99;":  # a stray ')' is dropped and the code goes on to the comment
        plain = tolm.estimate("G1 X5 F600\nG1 X15 Y3 X99\nG1 X2\n")["total_s"]
    assert reads == {pad: plain for pad in range(40)}


@settings(max_examples=200)
@given(st.binary(max_size=400))
def test_never_raises_on_bytes(data):
    report = json.loads(_native.estimate(data))
    assert report["total_s"] >= 0


WORDS = ["G0", "G1", "G2", "G3", "G4", "G10", "G11", "G20", "G21", "G28", "G90", "G91", "G92",
         "M82", "M83", "M109", "M201", "M203", "M204", "M205", "M220", "M400", "M566",
         "SET_VELOCITY_LIMIT", ";LAYER_CHANGE", ";TYPE:X", "; layer 2, Z = 0.4"]


@pytest.mark.parametrize("text", [
    # Found by the property test below: a move shorter than the planner's smallest displacement,
    # without E, timed as 0/0 under Klipper's rules.
    "SET_VELOCITY_LIMIT\nG0 X5.960464477539063e-08\n",
    "M205 J0.02\nG1 X5e-08 F100\n",
    "G1 X1e-07 Y-1e-07 Z1e-07\n",
])
def test_moves_below_the_planners_threshold_take_no_time(text):
    report = tolm.estimate(text)
    assert report["total_s"] == 0.0
    assert_sums(report)


@settings(max_examples=200)
@given(
    st.lists(
        st.tuples(
            st.sampled_from(WORDS),
            st.lists(
                st.tuples(
                    st.sampled_from("XYZEFIJRPSTJ"),
                    st.one_of(
                        st.floats(allow_nan=True, allow_infinity=True),
                        st.floats(-500, 500),
                    ),
                ),
                max_size=5,
            ),
        ),
        max_size=40,
    )
)
def test_never_raises_on_gcode_like_text(lines):
    text = "\n".join(
        command + "".join(f" {letter}{value!r}" for letter, value in words)
        for command, words in lines
    )
    report = tolm.estimate(text)
    assert report["total_s"] >= 0
    assert_sums(report)


def test_random_corpus_mutations_never_raise(corpus):
    rng = random.Random(5)
    data = bytearray(corpus[0].read_bytes()[:20000])
    for _ in range(200):
        data[rng.randrange(len(data))] = rng.randrange(256)
    report = json.loads(_native.estimate(bytes(data)))
    assert report["total_s"] >= 0


# ----------------------------------------------------------------------------- the timing thread


def long_program(moves, every):
    """Moves on a circle with, every `every` moves, what ends a batch of the planner or changes
    its rules: limits, a cornering rule (RepRapFirmware's, then Marlin's junction deviation),
    dwells, waits, firmware retraction, arcs and layer changes."""
    breaks = [
        "M204 P{n} T{m}",
        "M205 J0.0{d}",
        "G4 P{d}0",
        "M566 X600 Y600",
        "M205 X8 Y8",
        "G10\nG11",
        "M109 S200",
        "G2 X{x} Y{y} I1 J1 E{e}",
        ";LAYER_CHANGE\n;Z:{z}\nG1 Z{z}",
        "M220 S{n:.0f}",
    ]
    lines = ["G21", "G90", "M82", "G28", ";TYPE:Perimeter"]
    e = 0.0
    for k in range(moves):
        angle = k * 0.37
        x, y = 100 + 40 * math.cos(angle), 100 + 40 * math.sin(angle)
        e += 0.05
        lines.append(f"G1 X{x:.3f} Y{y:.3f} E{e:.5f} F{1200 + (k % 7) * 600}")
        if k % every == every - 1:
            step = k // every
            lines.append(breaks[step % len(breaks)].format(
                n=500 + 100 * (step % 20), m=1000 + 50 * (step % 9), d=1 + step % 9,
                x=f"{x + 2:.3f}", y=f"{y:.3f}", e=f"{e + 0.1:.5f}", z=f"{0.2 * (1 + step):.2f}"))
            e += 0.1
    return "\n".join(lines) + "\n"


@pytest.mark.parametrize("command", ["M204 T500", "M204 S500", "M204 P100 T500"])
@pytest.mark.parametrize("later", [0, 1, 70])
def test_limits_apply_from_the_move_after_the_command(command, later):
    """Moves read before a limit changes keep the old limit, however many moves follow before
    the planner times them. (On the FREE machine a move that reverses starts at rest.)"""
    before = run("G1 X10 F1200\n")
    accel = before["machine"]["fields"]["travel_acceleration_mm_s2"]["value"]
    assert accel != 500
    back_and_forth = "".join(f"G1 X{10 * ((k + 1) % 2)}\n" for k in range(later))
    report = run(f"G1 X10 F1200\n{command}\nG1 X0\n{back_and_forth}")
    expected = trapezoid(10, 20, accel) + (1 + later) * trapezoid(10, 20, 500)
    assert report["total_s"] == pytest.approx(expected, rel=1e-12)


@pytest.mark.parametrize(
    "text",
    [
        pytest.param("G1 X10 E1 F600\n", id="one move"),
        pytest.param("", id="empty"),
        pytest.param("M109 S200\nG4 S1\n", id="no moves"),
        # Many chunks: the queue between the threads fills and drains several times.
        pytest.param(long_program(30000, 997), id="long, rare breaks"),
        pytest.param(long_program(6000, 3), id="a break every few moves"),
        pytest.param(long_program(3000, 1), id="a break after every move"),
        pytest.param("SET_VELOCITY_LIMIT ACCEL=2000 SQUARE_CORNER_VELOCITY=4\n"
                     + long_program(8000, 50), id="klipper"),
    ],
)
def test_timing_thread_gives_the_same_report(core_driver, text):
    """Moves planned on a second thread are planned in the same order under the same limits."""
    alone = core_driver("estimate", 0, stdin=text)
    assert core_driver("estimate", 1, stdin=text) == alone
    # tolm.estimate chooses by itself (a long text is timed on the second thread).
    assert tolm.estimate(text.encode()) == alone


@pytest.mark.parametrize("corpus_file", corpus_params(), indirect=True)
def test_corpus_timing_thread_gives_the_same_report(core_driver, corpus_file):
    text = corpus_file.read_text(errors="replace")
    assert core_driver("estimate", 1, stdin=text) == core_driver("estimate", 0, stdin=text)


@pytest.mark.parametrize(
    "ending",
    ["", "\n", "\r\n", "\r", ";c\n", " ;c", "*71\n", "(c)\n", "(c", " \n", "\t\n", "\n\n"],
)
@pytest.mark.parametrize("number", ["10", "10.", "10.0", "10.25", "-.5", "1234567.8901234"])
def test_number_at_the_end_of_the_code_reads_whatever_ends_it(number, ending):
    """The last number of a line is read up to the byte that ends the code: the line feed,
    a comment, a checksum, a parenthesis, or the end of the text."""
    expected = run(f"G1 F600 X{number} \n")["total_s"]
    assert expected > 0
    assert run(f"G1 F600 X{number}{ending}")["total_s"] == expected
    # The same line followed by more lines.
    assert run(f"G1 F600 X{number}{ending}\nM400\n")["total_s"] == expected
