"""Print time from G-code: agreement with the slicers' own estimates, speed against the PyPI
estimators a user would pick today, and memory on a long file. Every figure comes from this one
run.

Agreement: for each corpus file that states an estimate, tolm's total over the slicer's.
Slicers that plan their estimate with the machine's limits (PrusaSlicer, SuperSlicer,
OrcaSlicer, BambuStudio) are summarised (median and largest |ratio - 1|); the others are
listed. BambuStudio's "total estimated time" adds its own allowance for the start sequence's
homing, levelling and heating, which no planner can time: the report compares its "model
printing time" with tolm's time outside the file's machine start and end code, and the total is
shown beside it.

Speed: MB/s of G-code, `tolm.estimate(path)` end to end (mmap, planning, JSON report parsed
into a dict), against gcode-lib's `load` + `estimate_print` and printrun's
`gcoder.GCode(lines).estimate_duration()` on the same file, best of N runs each. On a text of
128 KB or more tolm plans the moves on a second thread while it reads the text, so its wall time
is below its CPU time when a second CPU is free; the peers run on one thread.

Memory: peak resident memory of a fresh process timing a long file (a corpus file repeated),
less the same process's before the call and less the file's size.

    pip install gcode-lib; pip install --no-deps printrun
    PYTHONPATH=build/dev:src python bench/bench_estimate.py [--repeat N] [--long-mb M]
"""

import argparse
import json
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

import tolm

ROOT = pathlib.Path(__file__).resolve().parents[1].parent / "shared" / "corpus"
PLANNING_SLICERS = ("PrusaSlicer", "SuperSlicer", "OrcaSlicer", "BambuStudio")


def corpus_files():
    files = sorted((ROOT / "gcode").glob("*.gcode"))
    twin = ROOT / "bgcode" / "prusaslicer-2.8.1_mk4s_minicube.gcode"
    return files + ([twin] if twin.exists() else [])


def agreement(files):
    print("Agreement with the slicer's own estimate (tolm / slicer)")
    print(f"{'file':46s} {'slicer':28s} {'tolm s':>9s} {'slicer s':>9s} {'ratio':>7s}")
    planned = []
    for path in files:
        report = tolm.estimate(path)
        slicer = report["slicer"]
        if slicer["estimate_s"] is None:
            continue
        name = slicer["name"] or "?"
        ratio = 1 + slicer["difference"]
        note = ""
        if slicer["compared_to"] == "model":
            note = f"  total {1 + slicer['total_difference']:.3f}; model {ratio:.3f} (compared)"
        print(
            f"{path.name:46s} {name[:28]:28s} {report['total_s']:9.1f} "
            f"{slicer['estimate_s']:9.1f} {ratio:7.3f}{note}"
        )
        if name.startswith(PLANNING_SLICERS):
            planned.append(abs(ratio - 1))
    if planned:
        print(
            f"planning slicers: {len(planned)} files, median |ratio - 1| = "
            f"{statistics.median(planned):.2%}, largest = {max(planned):.2%}"
        )
    print()


def best_time(fn, repeat):
    """Best wall time and best CPU time of the process (the CPU time is what one core spends,
    whatever else the machine runs)."""
    wall = cpu = float("inf")
    for _ in range(repeat):
        start, start_cpu = time.perf_counter(), time.process_time()
        fn()
        wall = min(wall, time.perf_counter() - start)
        cpu = min(cpu, time.process_time() - start_cpu)
    return wall, cpu


def peers():
    out = {}
    try:
        import gcode_lib

        out["gcode-lib estimate_print"] = lambda path: gcode_lib.estimate_print(
            gcode_lib.load(str(path)).lines
        )
    except ImportError:
        print("gcode-lib is not installed: pip install gcode-lib")
    try:
        from printrun import gcoder

        def printrun_estimate(path):
            with open(path, errors="replace") as handle:
                return gcoder.GCode(handle.readlines()).estimate_duration()

        out["printrun gcoder estimate_duration"] = printrun_estimate
    except ImportError:
        print("printrun is not installed: pip install --no-deps printrun")
    return out


def speed(files, repeat):
    path = max(files, key=lambda p: p.stat().st_size)
    size_mb = path.stat().st_size / 1e6
    print(f"Speed on {path.name} ({size_mb:.2f} MB), best of {repeat}: wall time and CPU time")
    wall, cpu = best_time(lambda: tolm.estimate(path), repeat)
    print(f"{'tolm.estimate':36s} {size_mb / wall:8.1f} MB/s wall {size_mb / cpu:8.1f} MB/s CPU")
    for name, fn in peers().items():
        their_wall, their_cpu = best_time(lambda: fn(path), max(1, repeat // 4))
        print(f"{name:36s} {size_mb / their_wall:8.1f} MB/s wall {size_mb / their_cpu:8.1f} MB/s CPU"
              f"  tolm {their_wall / wall:.0f}x (wall) {their_cpu / cpu:.0f}x (CPU)")
    print()


MEMORY_PROBE = """
import resource, sys, tolm
def anon_kb():
    for line in open("/proc/self/status"):
        if line.startswith("RssAnon:"):
            return int(line.split()[1])
before, anon_before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss, anon_kb()
report = tolm.estimate(sys.argv[1])
after, anon_after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss, anon_kb()
print(before, after, anon_before, anon_after, len(report["layers"]))
"""


def memory(files, long_mb):
    source = next(p for p in files if p.name.startswith("prusaslicer-plant-sign"))
    body = source.read_bytes()
    copies = max(1, int(long_mb * 1e6 / len(body)))
    with tempfile.NamedTemporaryFile(suffix=".gcode") as handle:
        for _ in range(copies):
            handle.write(body)
        handle.flush()
        size_mb = handle.tell() / 1e6
        out = subprocess.run(
            [sys.executable, "-c", MEMORY_PROBE, handle.name],
            capture_output=True, text=True, check=True,
        ).stdout.split()
    before_kb, after_kb, anon_before_kb, anon_after_kb = (int(v) for v in out[:4])
    growth_mb = (after_kb - before_kb) / 1024
    anon_mb = (anon_after_kb - anon_before_kb) / 1024
    print(f"Memory on {source.name} x {copies} ({size_mb:.0f} MB, {out[4]} layers)")
    print(f"peak resident growth {growth_mb:.1f} MB for {size_mb:.0f} MB of text (mapped, "
          f"its pages counted): {growth_mb - size_mb:+.1f} MB above the text; "
          f"anonymous memory kept after the call (the report): {anon_mb:.1f} MB")
    print()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=8)
    parser.add_argument("--long-mb", type=float, default=300.0)
    args = parser.parse_args()
    files = corpus_files()
    if not files:
        sys.exit(f"no corpus at {ROOT}")
    agreement(files)
    speed(files, args.repeat)
    memory(files, args.long_mb)


if __name__ == "__main__":
    main()
