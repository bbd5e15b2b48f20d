"""The `tolm` command line, driven as a user would: in a subprocess."""

import gzip
import json
import os
import pathlib
import re
import struct
import subprocess
import sys

import pytest

import _tolm
from conftest import CORPUS_DIR, corpus_params, require_corpus

BGCODE_DIR = CORPUS_DIR.parent / "bgcode"
TWIN = "prusaslicer-2.8.1_mk4s_minicube"


def run(*args, extra_code=None):
    """Runs `tolm ARGS` with this interpreter; returns the completed process."""
    if extra_code:
        command = [sys.executable, "-c",
                   f"{extra_code}\nimport sys\nfrom tolm.cli import main\nsys.exit(main(sys.argv[1:]))",
                   *args]
    else:
        command = [sys.executable, "-m", "tolm", *args]
    return subprocess.run(command, capture_output=True, text=True, timeout=600,
                          env={**os.environ, "NO_COLOR": "1"})


def corpus_path(name):
    require_corpus()
    return str(CORPUS_DIR / name)


def twin_path(suffix):
    require_corpus()
    path = BGCODE_DIR / f"{TWIN}.{suffix}"
    if not path.exists():
        pytest.skip(f"{path} not found")
    return str(path)


def check_json(*args):
    result = run("check", "--json", *args)
    assert "Traceback" not in result.stderr, result.stderr
    return result, json.loads(result.stdout)


def one_line_error(result, text):
    assert result.returncode == 2
    lines = result.stderr.strip().splitlines()
    assert len(lines) == 1 and lines[0].startswith("tolm: ") and text in lines[0], result.stderr


# --- check: what a user sees -----------------------------------------------------------------


def test_no_arguments_checks_the_bundled_sample():
    result = run()
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("sample print (sample.gcode)  OK")
    assert "10, cut at the slicer's layer markers" in result.stdout
    assert "Traceback" not in result.stderr


def run_on_a_terminal(*args, no_color):
    """Runs `tolm ARGS` with its output on a pseudo-terminal; returns what it wrote."""
    import pty

    env = {key: value for key, value in os.environ.items() if key != "NO_COLOR"}
    if no_color:
        env["NO_COLOR"] = "1"
    pid, fd = pty.fork()
    if pid == 0:
        os.execve(sys.executable, [sys.executable, "-m", "tolm", *args], env)
    out = b""
    while True:
        try:
            data = os.read(fd, 4096)
        except OSError:
            break
        if not data:
            break
        out += data
    os.waitpid(pid, 0)
    return out.decode(errors="replace")


@pytest.mark.parametrize("no_color", [False, True])
def test_colour_only_on_a_terminal_without_no_color(no_color):
    out = run_on_a_terminal(no_color=no_color)
    assert "sample print (sample.gcode)" in out
    # NO_COLOR takes away colours (SGR 30 to 37); bold and dim may stay.
    assert bool(re.search(r"\x1b\[[0-9;]*3[0-7]m", out)) == (not no_color)
    assert "\x1b[" not in run().stdout  # a pipe gets plain text


def test_a_file_name_alone_means_check():
    path = corpus_path("cura-xyz-calibration-cube.gcode")
    assert run(path).stdout == run("check", path).stdout
    assert "cura-xyz-calibration-cube.gcode  WARNING" in run(path).stdout


# Every corpus file prints something; only the file whose extruder is an A axis has nothing to
# print, so only it fails.
@pytest.mark.parametrize("corpus_file", corpus_params(), indirect=True)
def test_every_corpus_file_exits_by_its_errors(corpus_file):
    result, (report,) = check_json(str(corpus_file))
    nothing = corpus_file.name == "miraclegrue-20mm-box.gcode"
    assert result.returncode == (1 if nothing else 0)
    assert [error["code"] for error in report["errors"]] == (["nothing_to_print"] if nothing else [])
    assert report["verdict"] == ("error" if nothing else "warning")
    assert report["file"] == str(corpus_file)


def test_the_a_axis_file_says_why_nothing_prints():
    result = run(corpus_path("miraclegrue-20mm-box.gcode"))
    assert result.returncode == 1
    assert "error: nothing to print" in result.stdout
    assert "the extruder is driven as axis A" in result.stdout


@pytest.mark.parametrize("layers, count, cut", [(None, 240, "z"), ("markers", 1, "markers")])
def test_a_file_without_markers_is_cut_by_height(layers, count, cut):
    args = [corpus_path("slic3r-prusa-arcwelder-benchy.gcode")]
    if layers:
        args += ["--layers", layers]
    _, (report,) = check_json(*args)
    assert (report["layers"], report["layers_from"]) == (count, cut)


def test_layers_by_height_on_a_file_with_markers():
    path = corpus_path("prusaslicer-plant-sign.gcode")
    _, (by_markers,) = check_json(path)
    _, (by_z,) = check_json(path, "--layers", "z")
    assert by_markers["layers_from"] == "markers" and by_z["layers_from"] == "z"
    assert by_markers["purge_layer"] is True and by_z["purge_layer"] is False


def test_json_reports_parse_back_one_per_file():
    paths = [corpus_path("prusaslicer-plant-sign.gcode"), corpus_path("kisslicer-thinbox.gcode")]
    result, reports = check_json(*paths)
    assert result.returncode == 0
    assert [report["file"] for report in reports] == paths
    for report in reports:
        assert {"verdict", "errors", "warnings", "notes", "layers", "layers_from",
                "printability"} <= report.keys()


def test_strict_fails_on_the_printability_verdict(tmp_path):
    path = corpus_path("prusaslicer-plant-sign.gcode")
    _, (report,) = check_json(path)
    assert report["printability"]["printable"] is False  # its travels cross material
    assert run(path).returncode == 0
    assert run("--strict", path).returncode == 1
    assert run("check", "--strict").returncode == 0  # the sample is printable


def test_a_partial_profile_bed_bounds_the_points(tmp_path):
    small = tmp_path / "small.json"
    small.write_text(json.dumps({"bed_min_x_mm": 0, "bed_min_y_mm": 0, "bed_max_x_mm": 100,
                                 "bed_max_y_mm": 100}))
    path = corpus_path("prusaslicer-plant-sign.gcode")
    result, (report,) = check_json("--profile", str(small), path)
    assert result.returncode == 1
    assert report["machine"]["bed_from"] == "profile"
    # Values the profile leaves out come from the file's own configuration.
    assert report["estimate"]["machine"]["fields"]["max_z_mm"]["source"] == "slicer_config"
    assert report["errors"][0]["code"] == "out_of_bounds"
    assert run("--profile", str(small), path).stdout.count("error: ") == 1


def test_bad_profile_is_a_usage_error(tmp_path):
    profile = tmp_path / "profile.json"
    profile.write_text('{"max_z_mm": "high"}')
    result = run("check", "--profile", str(profile))
    one_line_error(result, "invalid machine JSON; ")


def test_printers_are_listed_and_named_by_check():
    result = run("printers", "--json")
    assert result.returncode == 0
    keys = [preset["key"] for preset in json.loads(result.stdout)]
    assert "prusa_mk4" in keys and keys[0] in run("printers").stdout
    path = corpus_path("cura-xyz-calibration-cube.gcode")
    _, (report,) = check_json(path)
    assert report["machine"]["bed"] is None  # Cura states no bed
    _, (report,) = check_json("--printer", "prusa_mk4", path)
    assert report["machine"]["bed_from"] == "preset"
    assert report["bounds"]["known"] is True
    one_line_error(run("check", "--printer", "no_such_printer", path),
                   "unknown printer `no_such_printer`")


# --- input of other kinds --------------------------------------------------------------------


def without_input(report):
    """The report without what tells the kinds of input apart: the input record and the line
    counts (the binary file's G-code block is laid out in other lines)."""
    report = {key: value for key, value in report.items() if key not in ("file", "input")}
    report["parse"] = {**report["parse"], "lines": None,
                       "diagnostics": {**report["parse"]["diagnostics"], "lines": None}}
    report["estimate"] = {**report["estimate"],
                          "counts": {**report["estimate"]["counts"], "lines": None}}
    return report


def test_binary_gcode_checks_like_its_text_twin():
    _, (text,) = check_json(twin_path("gcode"))
    result, (binary,) = check_json(twin_path("bgcode"))
    assert result.returncode == 0
    assert (text["input"]["kind"], binary["input"]["kind"]) == ("text", "bgcode")
    assert without_input(binary) == without_input(text)


def test_gzip_checks_like_the_text(tmp_path):
    packed = tmp_path / "twin.gcode.gz"
    packed.write_bytes(gzip.compress(pathlib.Path(twin_path("gcode")).read_bytes()))
    _, (text,) = check_json(twin_path("gcode"))
    _, (unpacked,) = check_json(str(packed))
    assert unpacked["input"]["kind"] == "gzip"
    assert without_input(unpacked) == without_input(text)


def run_with_stdin(data, *args):
    """Runs `tolm ARGS` with `data` on standard input; returns (status, stdout, stderr)."""
    result = subprocess.run([sys.executable, "-m", "tolm", *args], input=data,
                            capture_output=True, timeout=600, env={**os.environ, "NO_COLOR": "1"})
    return result.returncode, result.stdout.decode(), result.stderr.decode()


def test_a_dash_reads_standard_input(tmp_path):
    binary = pathlib.Path(twin_path("bgcode")).read_bytes()
    text = pathlib.Path(twin_path("gcode")).read_bytes()
    # check: a binary file on standard input reads as it does from its path.
    status, out, err = run_with_stdin(binary, "check", "--json", "-")
    assert status == 0, err
    (piped,) = json.loads(out)
    _, (from_path,) = check_json(twin_path("bgcode"))
    assert piped["file"] == "-" and piped["input"]["kind"] == "bgcode"
    assert without_input(piped) == without_input(from_path)
    # diff: G-code on standard input against the same plan as program JSON, and the other way
    # round; `- -` reads standard input once and compares it with itself.
    program_json = tmp_path / "program.json"
    program_json.write_text(_tolm.parse_gcode(text.decode())[0])
    for data, a, b in [(text, "-", str(program_json)),
                       (program_json.read_bytes(), twin_path("gcode"), "-"),
                       (text, "-", "-")]:
        status, out, err = run_with_stdin(data, "diff", a, b)
        assert (status, "identical material" in out) == (0, True), (a, b, err)


@pytest.mark.parametrize("make_content, message", [
    (lambda: b"\x7fELF\x02\x01\x01\x00" + bytes(120), "binary file, not G-code (ELF"),
    (lambda: bytes(range(256)) * 8, "binary file, not G-code"),
    (lambda: pathlib.Path(twin_path("bgcode")).read_bytes()[:4000], "bgcode"),
], ids=["elf", "bytes", "truncated-bgcode"])
def test_input_that_is_not_gcode_is_an_error(tmp_path, make_content, message):
    path = tmp_path / "input.bgcode" if "bgcode" in message else tmp_path / "input.gcode"
    path.write_bytes(make_content())
    result, (report,) = check_json(str(path))
    assert result.returncode == 1
    assert [error["code"] for error in report["errors"]] == ["not_gcode"]
    assert message in report["errors"][0]["message"]
    assert "error: " + report["errors"][0]["message"] in run(str(path)).stdout


def test_invalid_utf8_is_a_warning_with_the_line(tmp_path):
    path = tmp_path / "latin1.gcode"
    lines = pathlib.Path(corpus_path("prusaslicer-plant-sign.gcode")).read_bytes().splitlines(True)
    lines[41] = b"; caf\xe9 " + lines[41]
    path.write_bytes(b"".join(lines))
    result, (report,) = check_json(str(path))
    assert result.returncode == 0
    assert report["input"]["invalid_utf8"]["line"] == 42
    assert "warning: invalid UTF-8 at line 42" in run(str(path)).stdout


# --- usage errors: one line, exit 2 ----------------------------------------------------------


@pytest.mark.parametrize("args, text", [
    (["check", "--resolution-um", "0"], "--resolution-um must be at least 1"),
    (["check", "--resolution-um", "-5", "x.gcode"], "--resolution-um must be at least 1"),
    (["check", "/nonexistent/missing.gcode"], "/nonexistent/missing.gcode: no such file"),
    (["diff", "--resolution-um", "0", "a", "b"], "--resolution-um must be at least 1"),
    (["diff", "/nonexistent/a.gcode", "b"], "/nonexistent/a.gcode: no such file"),
])
def test_usage_errors_are_one_line(args, text):
    one_line_error(run(*args), text)


@pytest.mark.parametrize("command", [
    ["check", "{}"],
    ["diff", "{}", "{}"],
    ["render", "{}", "--layer", "0", "-o", "{}/x.png"],
])
def test_a_directory_is_a_usage_error(tmp_path, command):
    one_line_error(run(*(part.format(tmp_path) for part in command)), "is a directory")


def test_diff_of_a_file_that_is_not_gcode_is_a_usage_error(tmp_path):
    path = tmp_path / "program.gcode"
    path.write_bytes(b"\x7fELF\x02\x01\x01" + bytes(range(256)) * 8)
    one_line_error(run("diff", str(path), str(path)), "not G-code")


@pytest.mark.parametrize(
    "args",
    [["check", "--resolution-um", "fine"], ["--frobnicate"], ["render", "x.gcode"],
     ["diff", "only-one"], ["check", "--layers", "slices"]],
)
def test_malformed_command_lines_show_usage(args):
    result = run(*args)
    assert result.returncode == 2
    assert "usage:" in result.stderr


# --- diff ------------------------------------------------------------------------------------


class TestDiff:
    def test_a_file_against_its_own_program_json(self, tmp_path):
        path = corpus_path("cura-xyz-calibration-cube.gcode")
        program_json = _tolm.parse_gcode(pathlib.Path(path).read_text())[0]
        json_path = tmp_path / "program.json"
        json_path.write_text(program_json)
        result = run("diff", "--json", path, str(json_path))
        assert result.returncode == 0, result.stderr
        report = json.loads(result.stdout)
        assert report["iou"]["identical"] is True and report["iou"]["iou"] == 1.0
        assert report["graded"]["max_um"] == 0.0
        assert report["worst_layers"] == []
        assert "identical material" in run("diff", path, str(json_path)).stdout

    def test_different_material_exits_1_and_lists_the_worst_layers(self):
        a = corpus_path("cura-xyz-calibration-cube.gcode")
        b = corpus_path("simplify3d-xyz-calibration-cube.gcode")
        result = run("diff", a, b, "--worst", "3")
        assert result.returncode == 1, result.stderr
        assert "material differs" in result.stdout
        rows = result.stdout.split("worst layers")[1].strip().splitlines()[1:]
        assert len(rows) == 3
        assert run("diff", "--json", a, b).returncode == 1

    def test_binary_gcode_against_its_text_twin(self):
        result = run("diff", "--json", twin_path("bgcode"), twin_path("gcode"))
        assert result.returncode == 0, result.stderr
        report = json.loads(result.stdout)
        assert report["iou"]["identical"] is True
        assert report["layers_from"] == {"a": "markers", "b": "markers"}

    # A print without layer markers is compared layer by layer as `tolm check` cuts it, where
    # the extrusion height changes; as one layer, every height would be drawn into one.
    @pytest.mark.parametrize("layers, layers_from, count", [
        ([], "z", 37), (["--layers", "z"], "z", 37), (["--layers", "markers"], "markers", 1)])
    def test_a_print_without_layer_markers_by_its_heights(self, layers, layers_from, count):
        path = corpus_path("skeinforge-20mm-box.gcode")
        result = run("diff", "--json", *layers, path, path)
        assert result.returncode == 0, result.stderr
        report = json.loads(result.stdout)
        assert report["layers_from"] == {"a": layers_from, "b": layers_from}
        assert len(report["iou"]["layers"]) == count
        shown = run("diff", *layers, path, path).stdout
        assert f"layers    A {count} (cut " in shown

    def test_a_markerless_print_against_its_program_as_one_layer_differs(self, tmp_path):
        path = corpus_path("skeinforge-20mm-box.gcode")
        one_layer = tmp_path / "one-layer.json"
        one_layer.write_text(_tolm.parse_gcode(pathlib.Path(path).read_text())[0])
        result = run("diff", "--json", path, str(one_layer))
        assert result.returncode == 1, result.stderr
        assert json.loads(result.stdout)["layers_from"] == {"a": "z", "b": None}
        assert "B as the program JSON gives them" in run("diff", path, str(one_layer)).stdout


# --- render ----------------------------------------------------------------------------------


def png_size(path):
    data = pathlib.Path(path).read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    return struct.unpack(">II", data[16:24])


class TestRender:
    def test_from_standard_input(self, tmp_path):
        pytest.importorskip("matplotlib")
        png = tmp_path / "layer.png"
        text = pathlib.Path(corpus_path("prusaslicer-plant-sign.gcode")).read_bytes()
        status, _, err = run_with_stdin(text, "render", "-", "--layer", "3", "-o", str(png))
        assert status == 0, err
        assert png_size(png) == (800, 800)

    def test_png_of_the_requested_size(self, tmp_path):
        pytest.importorskip("matplotlib")
        out = tmp_path / "layer.png"
        result = run("render", corpus_path("prusaslicer-plant-sign.gcode"), "--layer", "3",
                     "-o", str(out), "--size", "640x480")
        assert result.returncode == 0, result.stderr
        assert png_size(out) == (640, 480)

    def test_the_legend_is_outside_the_print(self, tmp_path):
        pytest.importorskip("matplotlib")
        # Draw through the command, then ask matplotlib where the legend and the axes ended up.
        code = (
            "import matplotlib.figure\n"
            "saved = matplotlib.figure.Figure.savefig\n"
            "def savefig(self, *args, **kwargs):\n"
            "    saved(self, *args, **kwargs)\n"
            "    axes = self.axes[0]\n"
            "    renderer = self.canvas.get_renderer()\n"
            "    legend = axes.get_legend().get_window_extent(renderer)\n"
            "    print('OVERLAP', legend.overlaps(axes.get_window_extent(renderer)))\n"
            "matplotlib.figure.Figure.savefig = savefig\n"
        )
        result = run("render", corpus_path("prusaslicer-plant-sign.gcode"), "--layer", "3",
                     "-o", str(tmp_path / "x.png"), extra_code=code)
        assert result.returncode == 0, result.stderr
        assert "OVERLAP False" in result.stdout

    def test_layer_out_of_range(self, tmp_path):
        pytest.importorskip("matplotlib")
        result = run("render", corpus_path("prusaslicer-plant-sign.gcode"), "--layer", "999",
                     "-o", str(tmp_path / "x.png"))
        one_line_error(result, "out of range")

    @pytest.mark.parametrize("output", ["/nonexistent/x.png", "{tmp}"])
    def test_unwritable_output_is_a_usage_error(self, tmp_path, output):
        result = run("render", corpus_path("prusaslicer-plant-sign.gcode"), "--layer", "3",
                     "-o", output.format(tmp=tmp_path))
        one_line_error(result, "cannot write")

    def test_clear_message_without_matplotlib(self, tmp_path):
        result = run("render", "whatever.gcode", "--layer", "0", "-o", str(tmp_path / "x.png"),
                     extra_code="import sys; sys.modules['matplotlib'] = None")
        one_line_error(result, "pip install 'tolm[plot]'")
