"""Runs every benchmark and prints one table of the ratios they print.

Each benchmark runs in its own process with the arguments below (sizes chosen so that the whole
set finishes in a few minutes on two cores; run a script by itself for its full sizes). Every
line of its output that states a ratio ("12.34x") becomes a row: the benchmark, the line's label
and its ratios. With `--baseline PATH`, each benchmark also runs against another build (PATH is
put first on that run's PYTHONPATH, e.g. a build of an older commit: `build/old:src`), right
after the current one, and the table puts the two side by side: rows are matched by their label
with the numbers taken out.

    PYTHONPATH=build/dev:src python bench/run_all.py [--only parse json ...] [--baseline PATH]
"""

from __future__ import annotations

import argparse
import os
import pathlib
import re
import subprocess
import sys
import time

BENCH = pathlib.Path(__file__).resolve().parent

# name: arguments for a run of a few tens of seconds. Benchmarks that train or build large
# corpora (bench_env --train, bench_corpus) take their own time and are left to be run alone.
QUICK_ARGS = {
    "parse": ["--mb", "50"],
    "json": ["--mb", "4", "100", "--repeat", "2"],
    "graded_diff": ["--repeat", "2"],
    "verify_batch": [],
    "print_time": [],
    "occupancy": [],
    "emit": ["--segments", "300000", "--repeat", "2"],
    "agent_loop": ["--steps", "1000", "--scratch-reps", "3"],
    "voxel": [],
    "estimate": ["--repeat", "3", "--long-mb", "50"],
    "check": ["--sizes-mb", "100"],
    "diff": ["--sizes-mb", "20"],
    "interrupt": ["--signals", "10"],
    "env": ["--steps", "4000"],
    "native_plan": ["--repeat", "3"],
}

RATIO = re.compile(r"(?<![\w.])(\d+(?:\.\d+)?)x\b")
NUMBER = re.compile(r"[-+]?\d+(?:[.,]\d+)*(?:e[-+]?\d+)?")


def ratio_rows(output: str) -> list[tuple[str, str, list[str]]]:
    """(key, label, ratios) of every line that states a ratio; the key is the label without its
    numbers, so that two runs' lines pair up."""
    rows = []
    for line in output.splitlines():
        ratios = RATIO.findall(line)
        if not ratios:
            continue
        label = RATIO.sub("", line).strip().rstrip(":").strip()
        key = " ".join(NUMBER.sub("#", label).split())
        rows.append((key, " ".join(label.split()), [r + "x" for r in ratios]))
    return rows


def run(name: str, extra_path: str | None) -> tuple[str, float, int]:
    """One benchmark's output, its wall time and exit status."""
    env = dict(os.environ)
    if extra_path:
        env["PYTHONPATH"] = os.pathsep.join(filter(None, [extra_path, env.get("PYTHONPATH")]))
    script = BENCH / f"bench_{name}.py"
    start = time.perf_counter()
    done = subprocess.run([sys.executable, str(script), *QUICK_ARGS[name]], env=env,
                          capture_output=True, text=True)
    return done.stdout + done.stderr, time.perf_counter() - start, done.returncode


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--only", nargs="+", choices=sorted(QUICK_ARGS), help="these benchmarks only")
    parser.add_argument("--baseline", metavar="PATH", help="also run against this build (PYTHONPATH entry)")
    parser.add_argument("--log", metavar="DIR", help="keep every benchmark's whole output here")
    args = parser.parse_args()
    names = args.only or list(QUICK_ARGS)
    log = pathlib.Path(args.log) if args.log else None
    if log:
        log.mkdir(parents=True, exist_ok=True)

    print(f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} CPUs at the start")
    failures = 0
    for name in names:
        output, seconds, status = run(name, None)
        before = run(name, args.baseline) if args.baseline else None
        if log:
            (log / f"{name}.txt").write_text(output)
            if before:
                (log / f"{name}.baseline.txt").write_text(before[0])
        print(f"\n== bench_{name} ({seconds:.0f} s{'' if status == 0 else f', exit {status}'})")
        if status != 0:
            failures += 1
            print("   " + "\n   ".join(output.strip().splitlines()[-5:]))
            continue
        # A label may repeat (one line per size or case): the n-th line of a key pairs with the
        # n-th line of that key in the baseline's output.
        baseline: dict[str, list[list[str]]] = {}
        for key, _, ratios in ratio_rows(before[0]) if before else []:
            baseline.setdefault(key, []).append(ratios)
        seen: dict[str, int] = {}
        for key, label, ratios in ratio_rows(output):
            shown = " ".join(ratios)
            if before:
                earlier = baseline.get(key, [])
                nth = seen[key] = seen.get(key, -1) + 1
                shown = f"{' '.join(earlier[nth] if nth < len(earlier) else ['-']):>16}  ->  {shown}"
            print(f"   {label[:90]:<90} {shown}")
    print(f"\nload average {os.getloadavg()[0]:.1f} at the end")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
