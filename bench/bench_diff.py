"""`tolm diff` on large files: plans held natively against plans passed as program JSON.

Two files of the same size are compared: a corpus print's layers stacked until the file reaches
the size (as `bench_check` builds it), and the same file with every hundredth extrusion moved by
0.3 mm in X, so that the graded diff measures distances. Each case runs in its own process,
whose peak resident memory (ru_maxrss from wait4) is reported beside its time:

- `program JSON`: both files parsed into program JSON (`_native.parse`), then
  `_tolm.diff_programs` and `_tolm.graded_diff` on the two texts: how `tolm diff` worked before;
- `native plans`: `_native.Plan.read` of both files, then `Plan.diff`: how it works now (timed:
  the calls, in both cases);
- `cli`: `python -m tolm diff --json A B` (timed: the whole process).

Then full plates: prints whose every layer is a solid fill over 200 by 200 mm (a million cells
of 200 µm), against the same with one line per layer moved by 0.3 mm, at two layer counts. Their
peak memory should not grow with the number of layers: the diff holds a bounded range of layers
at a time.

    PYTHONPATH=build/dev:src python bench/bench_diff.py [--sizes-mb 20 100] [--plate-layers 50 200]
                                                        [--keep DIR]
"""

import argparse
import json
import re
import sys

from bench_check import input_folder, run_child, stacked_file

CHILD = {
    "program JSON": (
        "import sys, time, json, _tolm\n"
        "from tolm import _native\n"
        "start = time.perf_counter()\n"
        "a, b = (_native.parse(path)['program'] for path in sys.argv[1:3])\n"
        "iou = json.loads(_tolm.diff_programs(a, b, 200))\n"
        "graded = json.loads(_tolm.graded_diff(a, b, 200))\n"
        "seconds = time.perf_counter() - start\n"
        "print(json.dumps({'seconds': seconds, 'iou': iou['iou'], 'max_um': graded['max_um']}))\n"
    ),
    "native plans": (
        "import sys, time, json\n"
        "from tolm import _native\n"
        "start = time.perf_counter()\n"
        "a, b = (_native.Plan.read(path) for path in sys.argv[1:3])\n"
        "report = json.loads(a.diff(b, 200))\n"
        "seconds = time.perf_counter() - start\n"
        "print(json.dumps({'seconds': seconds, 'iou': report['iou']['iou'],\n"
        "                  'max_um': report['graded']['max_um']}))\n"
    ),
}

X_WORD = re.compile(r"^(G1 X)(-?[0-9.]+)(.* E)", re.M)


def edited_file(source, path):
    """`source` with every hundredth extrusion's X moved by 0.3 mm."""
    count = 0

    def move(match):
        nonlocal count
        count += 1
        if count % 100:
            return match.group(0)
        return f"{match.group(1)}{float(match.group(2)) + 0.3:.3f}{match.group(3)}"

    path.write_text(X_WORD.sub(move, source.read_text(encoding="utf-8")), encoding="utf-8")


def plate_file(path, layers, moved_mm=0.0):
    """A print of `layers` solid layers over 200 by 200 mm (lines 0.45 mm apart, alternating in
    direction); the eleventh line of every layer moved by `moved_mm` in Y."""
    lines = ["G21", "G90", "M83"]
    for k in range(layers):
        z = 0.2 * (k + 1)
        lines += [";LAYER_CHANGE", f";Z:{z:.2f}", f"G1 Z{z:.2f} F600", ";TYPE:Solid infill"]
        for n in range(445):
            y = 5.0 + 0.45 * n + (moved_mm if n == 10 else 0.0)
            x0, x1 = (5.0, 205.0) if n % 2 == 0 else (205.0, 5.0)
            lines += [f"G0 X{x0:.3f} Y{y:.3f} F9000", f"G1 X{x1:.3f} Y{y:.3f} E6.65 F1800"]
    path.write_text("\n".join(lines) + "\n", encoding="utf-8")


def measure(case, a, b):
    if case == "cli":
        wall, peak, _, stdout = run_child([sys.executable, "-m", "tolm", "diff", "--json", str(a),
                                           str(b)])
        report = json.loads(stdout)
        return wall, peak, report["iou"]["iou"], report["graded"]["max_um"]
    _, peak, _, stdout = run_child([sys.executable, "-c", CHILD[case], str(a), str(b)])
    result = json.loads(stdout)
    return result["seconds"], peak, result["iou"], result["max_um"]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes-mb", type=int, nargs="*", default=[20, 100])
    parser.add_argument("--plate-layers", type=int, nargs="*", default=[50, 200])
    parser.add_argument("--keep", metavar="DIR", help="write (and keep) the files here")
    args = parser.parse_args()
    with input_folder(args.keep, "tolm-bench-diff-") as folder:
        print(f"{'input':>10} {'case':>13} {'seconds':>9} {'peak MB':>9} {'x input':>8}  "
              f"{'IoU':>8} {'max um':>8}")
        for size_mb in args.sizes_mb:
            a = folder / f"stacked-{size_mb}mb.gcode"
            b = folder / f"stacked-{size_mb}mb-edited.gcode"
            if not a.exists():
                stacked_file(a, size_mb * 1_000_000)
            if not b.exists():
                edited_file(a, b)
            input_bytes = a.stat().st_size + b.stat().st_size
            cases = ("program JSON", "native plans", "cli")
            results = {case: measure(case, a, b) for case in cases}
            # The same figures whichever way they are computed.
            assert len({(iou, max_um) for _, _, iou, max_um in results.values()}) == 1, results
            for case, (seconds, peak, iou, max_um) in results.items():
                print(f"{input_bytes / 1e6:>8.0f}MB {case:>13} {seconds:>9.2f} "
                      f"{peak / 1e6:>9.0f} {peak / input_bytes:>8.2f}  {iou:>8.5f} {max_um:>8.1f}")
            json_seconds, json_peak = results["program JSON"][:2]
            native_seconds, native_peak = results["native plans"][:2]
            print(f"{size_mb} MB files: native plans {json_seconds / native_seconds:.2f}x faster "
                  f"than program JSON, peak memory {json_peak / native_peak:.2f}x smaller")
        peaks = {}
        for layers in args.plate_layers:
            a = folder / f"plate-{layers}.gcode"
            b = folder / f"plate-{layers}-edited.gcode"
            if not a.exists():
                plate_file(a, layers)
            if not b.exists():
                plate_file(b, layers, moved_mm=0.3)
            results = {case: measure(case, a, b) for case in ("native plans", "cli")}
            assert len({(iou, max_um) for _, _, iou, max_um in results.values()}) == 1, results
            for case, (seconds, peak, iou, max_um) in results.items():
                print(f"{layers:>4} plate {case:>13} {seconds:>9.2f} {peak / 1e6:>9.0f} "
                      f"{'':>8}  {iou:>8.5f} {max_um:>8.1f}")
            peaks[layers] = results["native plans"][1]
        if len(peaks) >= 2:
            fewest, most = min(peaks), max(peaks)
            print(f"full plates: {most} layers take {peaks[most] / peaks[fewest]:.2f}x the peak "
                  f"memory of {fewest} ({most / fewest:.0f}x the layers)")


if __name__ == "__main__":
    main()
