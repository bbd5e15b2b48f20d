"""The `tolm` command line: check G-code files, compare two plans, render a layer."""

from __future__ import annotations

import argparse
import array
import json
import os
import sys
import threading
from importlib import resources

from rich.console import Console
from rich.progress import BarColumn, Progress, TextColumn, TimeElapsedColumn
from rich.text import Text

import _tolm
from tolm import _native
from tolm.check_view import LAYERS_FROM, show

SAMPLE_NAME = "sample.gcode"
LARGE_FILE_BYTES = 4 * 1024 * 1024
# The file name that stands for standard input.
STDIN = "-"


class UsageError(Exception):
    """A problem with the command line or its files: one line, exit status 2."""


def stdout_console() -> Console:
    # Colour only on a terminal (rich also honours NO_COLOR); a pipe gets plain, unwrapped text.
    console = Console(highlight=False)
    if not console.is_terminal:
        console = Console(highlight=False, width=200, no_color=True)
    return console


def read_text(path: str) -> str:
    """The file's text; any problem is a UsageError with a one-line message."""
    if os.path.isdir(path):
        raise UsageError(f"{path}: is a directory")
    try:
        with open(path, "rb") as handle:
            data = handle.read()
    except FileNotFoundError:
        raise UsageError(f"{path}: no such file") from None
    except OSError as error:
        raise UsageError(f"{path}: cannot read ({error.strerror})") from None
    return data.decode("utf-8", errors="replace")


_stdin_bytes: bytes | None = None


def stdin_bytes() -> bytes:
    """Standard input, read once: every `-` on the command line reads the same bytes."""
    global _stdin_bytes
    if _stdin_bytes is None:
        _stdin_bytes = sys.stdin.buffer.read()
    return _stdin_bytes


def os_error_text(path: str, error: OSError) -> str:
    if isinstance(error, FileNotFoundError):
        return f"{path}: no such file"
    if isinstance(error, IsADirectoryError):
        return f"{path}: is a directory"
    return f"{path}: cannot read ({error.strerror})"


def resolution_argument(args) -> int:
    if args.resolution_um < 1:
        raise UsageError(f"--resolution-um must be at least 1 (got {args.resolution_um})")
    return args.resolution_um


# ------------------------------------------------------------------------------------ check

STAGES = {0: "reading", 1: "parsing and timing", 2: "checking layers", 3: "writing the report"}


def run_check(source, options: dict, label: str, size: int) -> str:
    """The native check's JSON; with a progress bar on a terminal for files over a few MB."""
    err = Console(stderr=True)
    if not err.is_terminal or size <= LARGE_FILE_BYTES:
        return _native.check(source, **options)
    words = array.array("Q", [0, 0, 0])
    result = {}

    def work():
        try:
            result["report"] = _native.check(source, progress=words, **options)
        except BaseException as error:  # handed to the main thread
            result["error"] = error

    thread = threading.Thread(target=work, daemon=True)
    with Progress(TextColumn("{task.description}"), BarColumn(), TextColumn("{task.fields[stage]}"),
                  TimeElapsedColumn(), console=err, transient=True) as progress:
        task = progress.add_task(label, total=None, stage="reading")
        thread.start()
        while thread.is_alive():
            stage, done, total = words
            progress.update(task, stage=STAGES.get(stage, ""), completed=done,
                            total=total if stage == 2 and total else None)
            thread.join(0.1)
    if "error" in result:
        raise result["error"]
    return result["report"]


def command_check(args) -> int:
    resolution_um = resolution_argument(args)
    profile_json = read_text(args.profile) if args.profile else None
    options = {"resolution_um": resolution_um, "profile_json": profile_json,
               "layers": args.layers, "printer": args.printer}
    inputs = []
    if not args.files:
        data = resources.files("tolm").joinpath("data", SAMPLE_NAME).read_bytes()
        inputs.append((f"sample print ({SAMPLE_NAME})", data, len(data)))
    problems = []
    for path in args.files:
        if path == STDIN:
            data = stdin_bytes()
            inputs.append((path, data, len(data)))
            continue
        try:
            inputs.append((path, path, os.stat(path).st_size))
        except OSError as error:
            problems.append(os_error_text(path, error))
    reports = []
    for name, source, size in inputs:
        try:
            report = json.loads(run_check(source, options, name, size))
        except OSError as error:
            problems.append(os_error_text(name, error))
            continue
        except ValueError as error:  # a profile that does not read, an unknown printer
            raise UsageError(str(error)) from None
        reports.append({"file": name, **report})
    if args.json:
        print(json.dumps(reports, indent=2))
    else:
        console = stdout_console()
        for k, report in enumerate(reports):
            if k:
                console.print()
            show(console, report["file"], report)
    for problem in problems:
        print(f"tolm: {problem}", file=sys.stderr)
    if problems:
        return 2
    return 1 if any(failed(report, args.strict) for report in reports) else 0


def failed(report: dict, strict: bool) -> bool:
    """Errors fail a file; with --strict, so does the printability verdict."""
    if report["errors"]:
        return True
    return strict and not report["printability"]["printable"]


def command_printers(args) -> int:
    presets = json.loads(_native.printers())
    if args.json:
        print(json.dumps(presets, indent=2))
        return 0
    console = stdout_console()
    width = max(len(preset["key"]) for preset in presets)
    for preset in presets:
        fields = preset["fields"]
        line = Text()
        line.append(f"  {preset['key']:<{width}}", style="bold")
        line.append(f"  {preset['name']} ({preset['firmware']}), bed "
                    f"{fields.get('bed_max_x_mm', 0):g} x {fields.get('bed_max_y_mm', 0):g} mm")
        console.print(line, soft_wrap=True)
    return 0


# ------------------------------------------------------------------------------------- diff


def load_plan(path: str, layers: str = "auto") -> _native.Plan:
    """A plan read natively: G-code (text, gzip or Prusa binary) with its layers cut as `tolm
    check` cuts them, or low-level program JSON as it is; `-` reads standard input."""
    if os.path.isdir(path):
        raise UsageError(f"{path}: is a directory")
    try:
        return _native.Plan.read(stdin_bytes() if path == STDIN else path, layers=layers)
    except OSError as error:
        raise UsageError(os_error_text(path, error)) from None
    except ValueError as error:  # content that is neither G-code nor program JSON
        raise UsageError(f"{path}: {error}") from None


def layers_text(plan: _native.Plan) -> str:
    cut = plan.layers_from()
    if cut is None:
        return "as the program JSON gives them"
    return f"{plan.layer_count()} ({LAYERS_FROM[cut]})"


def command_diff(args) -> int:
    resolution_um = resolution_argument(args)
    plan_a, plan_b = (load_plan(path, args.layers) for path in (args.a, args.b))
    report = json.loads(plan_a.diff(plan_b, resolution_um))
    iou, graded = report["iou"], report["graded"]
    worst = sorted(
        zip(iou["layers"], graded["per_layer"]),
        key=lambda rows: (rows[0]["only_in_a"] + rows[0]["only_in_b"], rows[1]["max_um"]),
        reverse=True,
    )[: args.worst]
    worst = [{**row_iou, **{k: v for k, v in row_graded.items() if k != "z_um"}}
             for row_iou, row_graded in worst if row_iou["only_in_a"] + row_iou["only_in_b"]]
    # Like diff(1): 0 when the material is the same, 1 when it differs.
    status = 0 if iou["identical"] else 1
    if args.json:
        print(json.dumps({"iou": iou, "graded": graded, "worst_layers": worst,
                          "layers_from": {"a": plan_a.layers_from(),
                                          "b": plan_b.layers_from()}}, indent=2))
        return status
    console = stdout_console()
    header = Text()
    header.append(f"{args.a}  vs  {args.b}  ", style="bold")
    if iou["identical"]:
        header.append("identical material", style="bold green")
    else:
        header.append("material differs", style="bold red")
    console.print(header, soft_wrap=True)
    iou_text = "n/a (both empty)" if iou["iou"] is None else f"{iou['iou']:.4f}"
    unmatched = f" ({graded['unmatched_cells']} unmatched)" if graded["unmatched_cells"] else ""
    for label, text in (
        ("layers", f"A {layers_text(plan_a)}, B {layers_text(plan_b)}"),
        ("IoU", f"{iou_text} at {resolution_um} µm (shared {iou['total_shared']:,}, "
                f"only in A {iou['total_only_in_a']:,}, only in B {iou['total_only_in_b']:,} "
                "cells)"),
        ("distance", f"mean {graded['mean_um']:.1f} µm, p95 {graded['p95_um']:.1f} µm, "
                     f"max {graded['max_um']:.1f} µm over {graded['differing_cells']:,} "
                     f"differing cells{unmatched}"),
    ):
        line = Text()
        line.append(f"  {label:<10}", style="dim")
        line.append(text)
        console.print(line, soft_wrap=True)
    if worst:
        console.print("  worst layers", style="dim")
        console.print(f"    {'z (mm)':>8}  {'only A':>8}  {'only B':>8}  {'shared':>8}  "
                      f"{'max (µm)':>9}", style="bold")
        for row in worst:
            console.print(f"    {row['z_um'] / 1000:>8.3f}  {row['only_in_a']:>8}  "
                          f"{row['only_in_b']:>8}  {row['shared']:>8}  {row['max_um']:>9.1f}")
    return status


# ----------------------------------------------------------------------------------- render

ROLE_COLOURS = {
    "Perimeter": "#d62728",
    "Infill": "#1f77b4",
    "Skin": "#2ca02c",
    "Support": "#9467bd",
}


def writable_output(path: str) -> str:
    """The output path, refused with one line when it cannot be written."""
    folder = os.path.dirname(os.path.abspath(path))
    if os.path.isdir(path):
        raise UsageError(f"{path}: cannot write (is a directory)")
    if not os.path.isdir(folder):
        raise UsageError(f"{path}: cannot write (no such directory {folder})")
    if not os.access(folder, os.W_OK):
        raise UsageError(f"{path}: cannot write (permission denied)")
    return path


def command_render(args) -> int:
    resolution_um = resolution_argument(args)
    output = writable_output(args.output)
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        raise UsageError(
            "render needs matplotlib: install the plot extra with pip install 'tolm[plot]'"
        ) from None
    plan = load_plan(args.file, args.layers)
    count = plan.layer_count()
    if not 0 <= args.layer < count:
        raise UsageError(f"{args.file}: layer {args.layer} out of range (it has {count} layers)")
    # The layer alone: layers are drawn independently, so its cells are those of the whole plan.
    layer_json = plan.layer_json(args.layer)
    rows, cols, min_i, min_j, raster = _tolm.occupancy_grid(layer_json, 0, resolution_um)
    res_mm = resolution_um / 1000.0
    width_px, height_px = args.size
    dpi = 100
    figure = plt.figure(figsize=(width_px / dpi, height_px / dpi), dpi=dpi)
    # The legend gets the strip on the right, outside the print.
    axes = figure.add_axes((0.09, 0.09, 0.70, 0.84))
    if rows and cols:
        cells = [[raster[r * cols + c] for c in range(cols)] for r in range(rows)]
        axes.imshow(
            cells, origin="lower", cmap="Greys", alpha=0.35, interpolation="nearest",
            extent=(min_i * res_mm, (min_i + cols) * res_mm, min_j * res_mm,
                    (min_j + rows) * res_mm),
        )
    layer = json.loads(layer_json)["layers"][0]
    seen = set()
    for toolpath in layer["toolpaths"]:
        points = toolpath["path"]["points"]
        if not points:
            continue
        xs = [p["x"] / 1000.0 for p in points]
        ys = [p["y"] / 1000.0 for p in points]
        if toolpath["kind"] == "Travel":
            label = "Travel" if "Travel" not in seen else None
            axes.plot(xs, ys, linestyle="--", linewidth=0.6, color="#7f7f7f", label=label)
            seen.add("Travel")
        else:
            role = toolpath["kind"]["Extrude"]
            label = role if role not in seen else None
            axes.plot(xs, ys, linewidth=0.9, color=ROLE_COLOURS.get(role, "black"), label=label)
            seen.add(role)
    axes.set_aspect("equal", adjustable="datalim")
    axes.set_xlabel("x (mm)")
    axes.set_ylabel("y (mm)")
    axes.set_title(f"{os.path.basename(args.file)}: layer {args.layer} "
                   f"(z {layer['z_um'] / 1000:.3f} mm)")
    if seen:
        axes.legend(loc="upper left", bbox_to_anchor=(1.02, 1.0), borderaxespad=0.0,
                    fontsize="small")
    try:
        figure.savefig(output, dpi=dpi)
    except OSError as error:
        raise UsageError(f"{output}: cannot write ({error.strerror})") from None
    finally:
        plt.close(figure)
    print(f"wrote {output} ({width_px}x{height_px})")
    return 0


# ------------------------------------------------------------------------------------- main


def size_argument(text: str) -> tuple[int, int]:
    try:
        width, height = (int(part) for part in text.lower().split("x"))
    except ValueError:
        raise argparse.ArgumentTypeError("expected WIDTHxHEIGHT in pixels, e.g. 800x800") from None
    if width < 16 or height < 16:
        raise argparse.ArgumentTypeError("the picture must be at least 16x16 pixels")
    return width, height


def add_layers_argument(command: argparse.ArgumentParser) -> None:
    command.add_argument("--layers", choices=("auto", "markers", "z"), default="auto",
                         help="cut a G-code file's layers at the slicer's markers, where the "
                         "extrusion height changes, or at markers when the file has any "
                         "(default auto)")


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="tolm",
        description="Check, compare and draw 3D-printer move plans by the material they "
        "deposit. `tolm FILE ...` is short for `tolm check FILE ...`; with no arguments it checks "
        "a small sample print bundled with tolm.",
    )
    parser.add_argument("--version", action="version", version=f"tolm {_tolm.version()}")
    commands = parser.add_subparsers(dest="command")

    check = commands.add_parser(
        "check", help="check G-code files: what was understood, time, problems to fix",
        description="For each G-code file (text, gzip or Prusa binary G-code): what the parser "
        "understood, the print time, travels over deposited material, the layers, whether tolm "
        "can rewrite the file without changing its material, and a verdict. Exit status 1 when "
        "a file has errors (nothing to print, points outside the machine's known volume, input "
        "that is not G-code), 0 otherwise (warnings included), 2 on usage errors.",
    )
    check.add_argument("files", nargs="*", metavar="FILE",
                       help="G-code files, - for standard input (default: the bundled sample "
                       "print)")
    check.add_argument("--printer", metavar="NAME",
                       help="a bundled printer (tolm printers lists them) for what the file "
                       "does not say about the machine")
    check.add_argument("--profile", metavar="FILE.json",
                       help="the machine as JSON: any of the fields tolm printers --json shows "
                       "(the rest from the file, the printer or the defaults), or a whole "
                       "_tolm.default_machine_profile()")
    add_layers_argument(check)
    check.add_argument("--strict", action="store_true",
                       help="fail also when _tolm.is_printable says not printable (travels "
                       "crossing material, the profile's bed and minimum layer time)")
    check.add_argument("--resolution-um", type=int, default=200, help="cell size (default 200)")
    check.add_argument("--json", action="store_true", help="machine-readable output")
    check.set_defaults(run=command_check)

    printers = commands.add_parser("printers", help="list the bundled printers")
    printers.add_argument("--json", action="store_true", help="machine-readable output")
    printers.set_defaults(run=command_printers)

    diff = commands.add_parser(
        "diff", help="compare the material of two plans (G-code or low-level program JSON)",
        description="Compares two plans layer by layer: G-code files (text, gzip or Prusa "
        "binary G-code, their layers cut as tolm check cuts them) or low-level program JSON. "
        "Exit status 0 when both plans deposit the same material, 1 when it differs, 2 on usage "
        "errors.",
    )
    diff.add_argument("a", metavar="A", help="the first plan, - for standard input")
    diff.add_argument("b", metavar="B", help="the second plan, - for standard input")
    diff.add_argument("--resolution-um", type=int, default=200, help="cell size (default 200)")
    add_layers_argument(diff)
    diff.add_argument("--worst", type=int, default=5, help="worst layers to list (default 5)")
    diff.add_argument("--json", action="store_true", help="machine-readable output")
    diff.set_defaults(run=command_diff)

    render = commands.add_parser("render", help="draw one layer as a PNG (needs matplotlib)")
    render.add_argument("file", metavar="FILE", help="a G-code or program JSON file, - for "
                        "standard input")
    render.add_argument("--layer", type=int, required=True, help="layer index, from 0")
    render.add_argument("-o", "--output", required=True, metavar="OUT.png")
    render.add_argument("--size", type=size_argument, default=(800, 800),
                        help="picture size in pixels (default 800x800)")
    render.add_argument("--resolution-um", type=int, default=200, help="cell size (default 200)")
    add_layers_argument(render)
    render.set_defaults(run=command_render)

    # `tolm corpus`: its own module, which imports Dask only when a run starts.
    from tolm.corpus.cli import add_command as add_corpus_command

    add_corpus_command(commands)
    return parser


COMMANDS = {"check", "diff", "render", "printers", "corpus"}


def main(argv: list[str] | None = None) -> int:
    parser = build_parser()
    argv = sys.argv[1:] if argv is None else list(argv)
    # `tolm FILE ...` and plain `tolm` mean `tolm check ...`.
    if not argv or (argv[0] not in COMMANDS and argv[0] not in ("-h", "--help", "--version")):
        argv = ["check", *argv]
    args = parser.parse_args(argv)
    try:
        return args.run(args)
    except UsageError as error:
        print(f"tolm: {error}", file=sys.stderr)
        return 2
    except KeyboardInterrupt:
        return 130
    except BrokenPipeError:
        return 0


if __name__ == "__main__":
    raise SystemExit(main())
