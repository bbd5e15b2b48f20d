"""Corpus runs on Dask: throughput on every CPU against one, against a plain Python loop over
`_tolm.parse_gcode` + `material_fingerprint` + `print_time`, local workers as processes against
threads, and the client's peak memory at two corpus sizes, measured in one run.

The corpus is generated into a temporary folder: every print of the shared corpus, its
re-emitted form and edits of its toolpath order (the same material), each copied many times
with a comment that makes its bytes its own. Every configuration runs in a fresh process, so
its peak memory is its own (with threads, the workers' memory is the client's too).

"One worker" is a worker on one CPU (its process pinned to that CPU), against which the
throughput on every CPU is the scaling; one thread on every CPU, whose checks share the work
pool, is printed beside it. The two runs of the scaling alternate for --rounds rounds, and each
keeps its fastest, because this machine's speed drifts over minutes.

Run:  PYTHONPATH=build/dev:src python bench/bench_corpus.py [--files 2000]
"""

from __future__ import annotations

import argparse
import json
import os
import pathlib
import resource
import shutil
import subprocess
import sys
import tempfile
import time

CORPUS = pathlib.Path(__file__).resolve().parents[1].parent / "shared" / "corpus"
EDITS_PER_PRINT = 4


def generate(folder: pathlib.Path, count: int) -> None:
    """`count` files: the corpus prints, their re-emitted forms and reordered edits, in turn."""
    import _tolm

    from tolm import _native

    forms = []
    for path in sorted(CORPUS.glob("*/*.*code")):
        forms.append((path.name, path.read_bytes()))
        plan = _tolm.Program.from_gcode(_native.read_source(str(path))["gcode"].decode())
        forms.append(("reemitted-" + path.stem + ".gcode", plan.to_gcode().encode()))
        for edit in range(EDITS_PER_PRINT):
            edited = plan.copy()
            for seed in range(edit * 10, edit * 10 + 10):
                edited.apply_sampled(seed)
            forms.append((f"edit{edit}-{path.stem}.gcode", edited.to_gcode().encode()))
    for k in range(count):
        name, data = forms[k % len(forms)]
        target = folder / f"{k // 100:03d}" / f"{k:05d}-{name}"
        target.parent.mkdir(exist_ok=True)
        # Binary G-code keeps its bytes; a text gets a comment of its own.
        target.write_bytes(data if name.endswith(".bgcode") else data + f"; copy {k}\n".encode())


def plain_loop(folder: str) -> dict:
    """The peer: one file after another, parse, fingerprint and print time, in this process."""
    import _tolm

    files = 0
    for root, _, names in os.walk(folder):
        for name in names:
            if name.endswith(".bgcode"):  # the plain loop reads text only
                continue
            with open(os.path.join(root, name), encoding="utf-8", errors="replace") as handle:
                program_json, _ = _tolm.parse_gcode(handle.read())
            _tolm.material_fingerprint(program_json)
            _tolm.print_time(program_json)
            files += 1
    return {"files": files}


def corpus_run(folder: str, workers: int, processes: bool) -> dict:
    from tolm.corpus import check_corpus

    out = os.path.join(tempfile.mkdtemp(), "rows.parquet")
    summary = check_corpus([folder], out, workers=workers, processes=processes, progress=False)
    import pyarrow.parquet as pq

    table = pq.read_table(out, columns=["seconds", "size_bytes", "error"])
    shutil.rmtree(os.path.dirname(out))
    return {"files": summary.files, "failures": summary.failures,
            "task_seconds": sum(table.column("seconds").to_pylist()),
            "bytes": sum(table.column("size_bytes").to_pylist())}


def run_child(arguments: list[str]) -> dict:
    """One configuration in a fresh process: its result, wall time, peak RSS, load average."""
    load = os.getloadavg()[0]
    output = subprocess.run([sys.executable, __file__, "--child", *arguments], check=True,
                            capture_output=True, text=True).stdout
    result = json.loads(output.strip().splitlines()[-1])
    result["load"] = (load + os.getloadavg()[0]) / 2
    return result


def child(arguments: list[str]) -> None:
    kind, folder = arguments[0], arguments[1]
    if kind == "pinned":  # before anything sizes itself to the CPUs
        os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
        kind = "threads"
    started = time.perf_counter()
    if kind == "loop":
        result = plain_loop(folder)
    else:
        result = corpus_run(folder, int(arguments[2]), kind == "processes")
    result["wall_s"] = time.perf_counter() - started
    usage = resource.getrusage(resource.RUSAGE_SELF)
    result["cpu_s"] = usage.ru_utime + usage.ru_stime
    result["peak_rss_mb"] = usage.ru_maxrss / 1024
    print(json.dumps(result))


def main() -> None:
    if sys.argv[1:2] == ["--child"]:
        child(sys.argv[2:])
        return
    parser = argparse.ArgumentParser()
    parser.add_argument("--files", type=int, default=2000)
    parser.add_argument("--rounds", type=int, default=3,
                        help="rounds of the two runs the scaling compares, taken in turn; each "
                             "configuration's fastest round is its figure")
    options = parser.parse_args()
    workers = len(os.sched_getaffinity(0))
    print(f"{workers} usable CPUs, load average {os.getloadavg()[0]:.1f} at the start")
    root = pathlib.Path(tempfile.mkdtemp(prefix="tolm-bench-corpus-"))
    try:
        small, large = root / "small", root / "large"
        small.mkdir()
        large.mkdir()
        generate(large, options.files)
        generate(small, options.files // 4)
        size_mb = sum(path.stat().st_size for path in large.rglob("*") if path.is_file()) / 1e6
        print(f"generated {options.files} files, {size_mb:.0f} MB, and {options.files // 4} files")

        # Threads are the local default: one thread, all threads, and processes beside them.
        both = f"{workers} threads"
        # The machine's speed drifts over minutes: the two runs the scaling compares alternate,
        # and each keeps its fastest round (noise only slows a run down).
        rounds: dict[str, list[dict]] = {"1 worker, 1 CPU": [], both: []}
        for _ in range(options.rounds):
            rounds["1 worker, 1 CPU"].append(run_child(["pinned", str(large), "1"]))
            rounds[both].append(run_child(["threads", str(large), str(workers)]))
        fastest = {name: min(runs, key=lambda run: run["wall_s"]) for name, runs in rounds.items()}
        runs = {
            "loop": run_child(["loop", str(large)]),
            "1 worker, 1 CPU": fastest["1 worker, 1 CPU"],
            "1 thread": run_child(["threads", str(large), "1"]),
            both: fastest[both],
            f"{workers} processes": run_child(["processes", str(large), str(workers)]),
            f"{both}, small": run_child(["threads", str(small), str(workers)]),
        }
        print(f"\n{'configuration':<22}{'files':>7}{'wall s':>9}{'files/s':>9}{'peak MB':>9}"
              f"{'load':>7}")
        for name, run in runs.items():
            print(f"{name:<22}{run['files']:>7}{run['wall_s']:>9.1f}"
                  f"{run['files'] / run['wall_s']:>9.2f}{run['peak_rss_mb']:>9.0f}"
                  f"{run['load']:>7.1f}")

        def rate(name):
            return runs[name]["files"] / runs[name]["wall_s"]

        print(f"\n{both} / 1 worker on 1 CPU (files/s): "
              f"{rate(both) / rate('1 worker, 1 CPU'):.2f}x (target >= 1.7; fastest of "
              f"{options.rounds} rounds each)")
        print(f"  rounds in turn (files/s), 1 worker on 1 CPU / {both}: " + ", ".join(
            f"{one['files'] / one['wall_s']:.1f} / {two['files'] / two['wall_s']:.1f}"
            for one, two in zip(rounds["1 worker, 1 CPU"], rounds[both])))
        print(f"{both} / 1 thread on {workers} CPUs (files/s): "
              f"{rate(both) / rate('1 thread'):.2f}x")
        print(f"{both} / plain loop (files/s):           "
              f"{rate(both) / rate('loop'):.2f}x (target >= 10)")
        print(f"{workers} processes / {both} (files/s):     "
              f"{rate(f'{workers} processes') / rate(both):.2f}x")
        print(f"peak memory, {options.files} / {options.files // 4} files:        "
              f"{runs[both]['peak_rss_mb'] / runs[f'{both}, small']['peak_rss_mb']:.2f}x "
              f"({runs[both]['peak_rss_mb']:.0f} MB / "
              f"{runs[f'{both}, small']['peak_rss_mb']:.0f} MB)")

        # The cost of a file in CPU time (threads: the checks run in the measured process), per
        # MB, carried to a large corpus; CPU time depends less on the machine's load than wall
        # time does.
        one = runs["1 worker, 1 CPU"]
        cpu_s_per_mb = one["cpu_s"] / (one["bytes"] / 1e6)
        cores, files, file_mb = 32, 100_000, 18
        hours = cpu_s_per_mb * files * file_mb / cores / 3600
        print(f"\nmeasured cost {cpu_s_per_mb:.3f} CPU-s per MB (wall time of the checks "
              f"{one['task_seconds'] / (one['bytes'] / 1e6):.3f} s per MB); {files} files of "
              f"{file_mb} MB on {cores} cores: {hours:.1f} h, if the cost grows with size as "
              "measured here")
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
