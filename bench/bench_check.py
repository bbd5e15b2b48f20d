"""`tolm check` on large files: wall time and peak memory against `Program.from_gcode`.

The inputs are made by stacking the layers of a corpus print (PrusaSlicer, relative E) until the
file reaches each size; every Z is raised by the print's height per copy. Each case runs in its
own process, whose peak resident memory (ru_maxrss from wait4) and CPU time (user and system, the
whole process) are reported beside its wall time:

- `from_gcode`: read the file into a str and build `_tolm.Program.from_gcode` (timed: the call,
  not the freeing of the plan it returns, which the caller keeps);
- `check`: `tolm._native.check(path)` (timed: the call);
- `cli`: `python -m tolm check --json FILE` (timed: the whole process).

Targets: the check's peak memory at most 3x the file, its time at most 4x `from_gcode`.

On a loaded machine, `--repeat N` runs the cases N times interleaved (from_gcode, check, cli, then
again) and reports each case's median time and largest peak, so that a burst of load on one run
moves one sample rather than the ratio.

    PYTHONPATH=build/dev:src python bench/bench_check.py [--sizes-mb 100 500] [--repeat N] [--keep DIR]
"""

import argparse
import contextlib
import json
import os
import pathlib
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

CORPUS = pathlib.Path(__file__).resolve().parents[1].parent / "shared" / "corpus" / "gcode"
SOURCE = CORPUS / "prusaslicer-plant-sign.gcode"

CHILD = {
    "from_gcode": (
        "import sys, time, json, _tolm\n"
        "text = open(sys.argv[1], encoding='utf-8').read()\n"
        "start = time.perf_counter(); program = _tolm.Program.from_gcode(text)\n"
        "seconds = time.perf_counter() - start\n"
        "print(json.dumps({'seconds': seconds}))\n"
    ),
    "check": (
        "import sys, time, json\n"
        "from tolm import _native\n"
        "start = time.perf_counter(); _native.check(sys.argv[1])\n"
        "print(json.dumps({'seconds': time.perf_counter() - start}))\n"
    ),
}

Z_WORD = re.compile(r"(?<= )Z(-?[0-9.]+)")


def stacked_file(path, size_bytes):
    """Writes the source print with its layers repeated, each copy raised, to `size_bytes`."""
    lines = SOURCE.read_text(encoding="utf-8").splitlines(keepends=True)
    first = next(k for k, line in enumerate(lines) if line.startswith(";LAYER_CHANGE"))
    last_role = max(k for k, line in enumerate(lines) if line.startswith(";TYPE:"))
    end = next(k for k in range(last_role, len(lines))
               if lines[k].startswith(("M107", ";LAYER_CHANGE")))
    head, body, tail = "".join(lines[:first]), lines[first:end], "".join(lines[end:])
    height = max(float(line[3:]) for line in body if line.startswith(";Z:"))

    def copy(k):
        offset = k * height
        out = []
        for line in body:
            if line.startswith(";Z:"):
                line = f";Z:{float(line[3:]) + offset:.3f}\n"
            elif line.startswith("G") and " Z" in line:
                code, sep, comment = line.partition(";")
                code = Z_WORD.sub(lambda m: f"Z{float(m.group(1)) + offset:.3f}", code)
                line = code + sep + comment
            out.append(line)
        return "".join(out)

    with open(path, "w", encoding="utf-8") as out:
        out.write(head)
        written, k = len(head), 0
        while written < size_bytes:
            text = copy(k)
            out.write(text)
            written += len(text)
            k += 1
        out.write(tail)
    return k


@contextlib.contextmanager
def input_folder(keep, prefix):
    """The folder for the generated inputs: `keep` if given (and kept), else a temporary folder
    removed with its inputs afterwards. Prints the machine's load before and after."""
    if not SOURCE.is_file():
        raise SystemExit(f"the corpus print {SOURCE} is needed to build the inputs")
    folder = pathlib.Path(keep or tempfile.mkdtemp(prefix=prefix))
    folder.mkdir(parents=True, exist_ok=True)
    print(f"machine: {os.cpu_count()} CPUs, load average {os.getloadavg()[0]:.1f} at start")
    try:
        yield folder
    finally:
        if not keep:
            shutil.rmtree(folder)
    print(f"load average {os.getloadavg()[0]:.1f} at the end")


def run_child(argv):
    """Runs a process; returns (wall seconds, peak RSS in bytes, CPU seconds, its stdout)."""
    start = time.perf_counter()
    process = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    stdout = process.stdout.read()
    stderr = process.stderr.read()
    _, status, usage = os.wait4(process.pid, 0)
    wall = time.perf_counter() - start
    process.returncode = os.waitstatus_to_exitcode(status)
    if process.returncode not in (0, 1):
        raise SystemExit(f"{argv}: exit {process.returncode}\n{stderr.decode()}")
    return wall, usage.ru_maxrss * 1024, usage.ru_utime + usage.ru_stime, stdout


def measure(case, path):
    if case == "cli":
        wall, peak, cpu, _ = run_child([sys.executable, "-m", "tolm", "check", "--json", str(path)])
        return wall, peak, cpu
    _, peak, cpu, stdout = run_child([sys.executable, "-c", CHILD[case], str(path)])
    return json.loads(stdout)["seconds"], peak, cpu


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes-mb", type=int, nargs="+", default=[100, 500])
    parser.add_argument("--repeat", type=int, default=1, metavar="N",
                        help="run the cases N times interleaved; report median times")
    parser.add_argument("--keep", metavar="DIR", help="write (and keep) the stacked files here")
    args = parser.parse_args()
    with input_folder(args.keep, "tolm-bench-check-") as folder:
        print(f"{'file':>10} {'case':>11} {'seconds':>9} {'peak MB':>9} {'x file':>7} "
              f"{'x from_gcode':>13} {'cpu s':>7}")
        for size_mb in args.sizes_mb:
            path = folder / f"stacked-{size_mb}mb.gcode"
            if not path.exists():
                stacked_file(path, size_mb * 1_000_000)
            file_bytes = path.stat().st_size
            samples = {case: [] for case in ("from_gcode", "check", "cli")}
            for _ in range(max(args.repeat, 1)):
                for case, runs in samples.items():
                    runs.append(measure(case, path))
            results = {case: (statistics.median(seconds for seconds, _, _ in runs),
                              max(peak for _, peak, _ in runs),
                              statistics.median(cpu for _, _, cpu in runs))
                       for case, runs in samples.items()}
            base_seconds = results["from_gcode"][0]
            for case, (seconds, peak, cpu) in results.items():
                print(f"{file_bytes / 1e6:>8.0f}MB {case:>11} {seconds:>9.2f} {peak / 1e6:>9.0f} "
                      f"{peak / file_bytes:>7.2f} {seconds / base_seconds:>13.2f} {cpu:>7.2f}")


if __name__ == "__main__":
    main()
