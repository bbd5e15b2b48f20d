"""G-code parsing throughput and memory, side by side in one run.

Inputs: the largest file of the real corpus, and a file of about 50 MB made by stacking the
layers of the corpus's PrusaSlicer plant sign (each copy raised above the one before; made here,
kept in a temporary directory). Measured on each, best of --repeat runs:

  Program.from_gcode          the handle built from G-code: parse on every core of this process
  Program.from_gcode, 1 core  the same in a subprocess pinned to one CPU (os.sched_setaffinity):
                              the work pool sizes itself from the affinity, so the text is read in
                              one piece; the ratio of the two is the parallel speed-up
  parse_gcode                 the module function: parse, program and diagnostics JSON, str
  tolm parse (core)           the parser alone, a C++ program built on demand under build/bench
  bytes.count(b"\\n")          a floor: counting the lines of the same bytes
  printrun gcoder.GCode       printrun's parser with its Cython line splitter (gcoder_line)
  gcode-lib from_text         gcode-lib's text parser
  gcodeparser                 GcodeParser(text, include_comments=True)

A timing is the parse alone, for every parser: what it returns is freed after the clock stops.
Every parser reads the whole text unless --peer-mb caps what the peers read (then they are timed
on a slice at a line end and the output says so). The ratios are tolm's Program.from_gcode on
all cores over each row. Peak memory: a subprocess parses the stacked text and reports its peak
RSS beside the estimated size of the parsed program records.

Install the peers with `pip install -e .[bench]` (printrun builds gcoder_line from source; the
script says when it fell back to pure Python).

Usage: PYTHONPATH=build:src python bench/bench_parse.py [--mb 50] [--repeat 3] [--peer-mb N]
"""

import argparse
import os
import pathlib
import re
import subprocess
import sys
import tempfile

import _bench
import _tolm

SIGN = _bench.CORPUS / "prusaslicer-plant-sign.gcode"
CORE_BENCH = _bench.cpp_program("bench_parse")

try:
    from printrun import gcoder
except ImportError:  # pragma: no cover - optional comparison
    gcoder = None
try:
    from printrun import gcoder_line
except ImportError:  # pragma: no cover - printrun without its Cython extension
    gcoder_line = None
try:
    import gcode_lib
except ImportError:  # pragma: no cover - optional comparison
    gcode_lib = None
try:
    import gcodeparser
except ImportError:  # pragma: no cover - optional comparison
    gcodeparser = None

LAYER = ";LAYER_CHANGE\n"
# Heights a stacked copy raises: ";Z:" comments and the Z words of moves.
Z_TEXT = re.compile(r"^(;Z:|G[01] (?:[^;\n]* )?Z)(-?[\d.]+)", re.M)


def stack_layers(text, target_mb):
    """The text's layers repeated until about `target_mb` MB, each copy above the one before."""
    first, last = text.index(LAYER), text.rindex(LAYER)
    head, layers, tail = text[:first], text[first:last], text[last:]
    top = max(float(z) for z in re.findall(r"^;Z:([\d.]+)", layers, re.M))
    parts, size, copy = [head], len(head), 0
    while size < target_mb * 1e6:
        raise_mm = copy * top
        part = Z_TEXT.sub(lambda m: f"{m.group(1)}{float(m.group(2)) + raise_mm:.3f}", layers) if copy else layers
        parts.append(part)
        size += len(part)
        copy += 1
    parts.append(tail)
    return "".join(parts)


def best_time(fn, repeat):
    return _bench.best_of(repeat, fn)[0]


def slice_lines(text, nbytes):
    cut = text.find("\n", nbytes)
    return text if cut < 0 else text[: cut + 1]


# Each returns what it parsed, so that freeing it is not timed (for tolm's handles neither).
def run_printrun(text):
    return gcoder.GCode(text.split("\n"))


def run_gcode_lib(text):
    return gcode_lib.from_text(text)


def run_gcodeparser(text):
    return gcodeparser.GcodeParser(text, include_comments=True)


ONE_CORE_CHILD = r"""
import os, sys, time
cpu = min(os.sched_getaffinity(0))
os.sched_setaffinity(0, {cpu})  # before the pool's first use: it sizes itself from the affinity
import _tolm
text = open(sys.argv[1], encoding="utf-8").read()
best = float("inf")
for _ in range(int(sys.argv[2])):
    start = time.perf_counter()
    plan = _tolm.Program.from_gcode(text)
    best = min(best, time.perf_counter() - start)
    del plan
print(len(text.encode()) / 1e6 / best)
"""


def child_env():
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([p for p in sys.path if p] + [env.get("PYTHONPATH", "")])
    return env


def one_core_speed(path, repeat):
    out = subprocess.run([sys.executable, "-c", ONE_CORE_CHILD, str(path), str(repeat)],
                         capture_output=True, text=True, env=child_env(), check=True)
    return float(out.stdout)


def core_parse(path, repeat):
    """(MB/s wall, MB/s of process CPU time, layers, toolpaths, points, peak KiB, KiB before)."""
    if not CORE_BENCH.exists():
        return None
    out = subprocess.run([str(CORE_BENCH), str(path), str(repeat)], capture_output=True, text=True, check=True)
    wall, cpu, _, layers, toolpaths, points, peak, before = out.stdout.split()
    return float(wall), float(cpu), int(layers), int(toolpaths), int(points), int(peak), int(before)


def measure(label, text, path, repeat, peer_mb):
    mb = len(text.encode()) / 1e6
    load_before = os.getloadavg()[0]
    rows = []
    t = best_time(lambda: _tolm.Program.from_gcode(text), repeat)
    rows.append(("Program.from_gcode", mb / t, f"{len(os.sched_getaffinity(0))} CPUs"))
    rows.append(("Program.from_gcode, 1 core", one_core_speed(path, repeat), "subprocess pinned to one CPU"))
    t = best_time(lambda: _tolm.parse_gcode(text), repeat)
    rows.append(("parse_gcode", mb / t, "parse + program/diagnostics JSON + str"))
    core = core_parse(path, repeat)
    if core:
        rows.append(("tolm parse (core)", core[0], f"wall time; {core[1]:.1f} MB/s of process CPU time"))
    data = text.encode()
    t = best_time(lambda: data.count(b"\n"), repeat)
    rows.append(('bytes.count(b"\\n")', mb / t, ""))
    printrun_note = "Cython gcoder_line" if gcoder_line else "pure Python: gcoder_line did not build"
    for name, module, runner, note in [
        ("printrun gcoder.GCode", gcoder, run_printrun, printrun_note),
        ("gcode-lib from_text", gcode_lib, run_gcode_lib, ""),
        ("gcodeparser", gcodeparser, run_gcodeparser, "include_comments=True"),
    ]:
        if module is None:
            rows.append((name, None, "not installed (pip install -e .[bench])"))
            continue
        part = slice_lines(text, int(peer_mb * 1e6)) if peer_mb and mb > peer_mb else text
        part_mb = len(part.encode()) / 1e6
        t = best_time(lambda: runner(part), 1)
        if part is not text:
            note = f"{note}; timed on {part_mb:.2f} MB, per MB".lstrip("; ")
        rows.append((name, part_mb / t, note))

    tolm = rows[0][1]
    print(f"\n{label}: {mb:.1f} MB, {text.count(chr(10)) + 1} lines "
          f"(load average {load_before:.1f} before; after: {_bench.machine_load()})")
    print(f"  {'parser':<28}{'MB/s':>10}{'from_gcode / this':>20}  note")
    for name, speed, note in rows:
        if speed is None:
            print(f"  {name:<28}{'-':>10}{'-':>20}  {note}")
        else:
            print(f"  {name:<28}{speed:>10.1f}{tolm / speed:>19.2f}x  {note}")
    return core


def memory(path, core):
    before_kib, peak_kib, json_bytes = _bench.peak_memory(
        "import _tolm; text = open(args[0], encoding='utf-8').read()",
        "program_json, diagnostics_json = _tolm.parse_gcode(text); result = len(program_json)",
        path)
    text_mb = path.stat().st_size / 1e6
    print(f"\nPeak memory parsing the {text_mb:.0f} MB file:")
    if core:
        _, _, layers, toolpaths, points, peak, before = core
        # Records: 16 bytes per point, a Toolpath record (64 bytes) per toolpath, a Layer (32) per layer.
        program_mb = (points * 16 + toolpaths * 64 + layers * 32) / 1e6
        print(f"  program records (estimate): {program_mb:8.1f} MB  ({points} points, {toolpaths} toolpaths, {layers} layers)")
        print(f"  core parse, peak RSS above the loaded text: {(peak - before) / 1024:8.1f} MB  "
              f"({(peak - before) / 1024 / program_mb:.2f}x the program records)")
    grown = (peak_kib - before_kib) / 1024
    print(f"  parse_gcode, peak RSS above the loaded str: {grown:8.1f} MB  "
          f"(program JSON alone is {json_bytes / 1e6:.1f} MB, held as C++ text and then as str)")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--mb", type=float, default=50.0, help="size of the stacked file in MB")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--peer-mb", type=float, default=0.0, help="cap on what the peers read (0: all)")
    args = parser.parse_args()

    missing = [name for name, module in [("printrun", gcoder), ("gcode-lib", gcode_lib), ("gcodeparser", gcodeparser)]
               if module is None]
    if missing:
        print(f"hint: for the comparison run `pip install {' '.join(missing)}`")

    largest = _bench.largest_corpus_file()
    if largest is None:
        sys.exit(f"corpus not found at {_bench.CORPUS}")
    measure(f"corpus {largest.name}", largest.read_bytes().decode("utf-8"), largest, args.repeat, args.peer_mb)

    with tempfile.TemporaryDirectory() as tmp:
        text = stack_layers(SIGN.read_bytes().decode("utf-8"), args.mb)
        path = pathlib.Path(tmp) / "stacked-plant-sign.gcode"
        path.write_text(text, encoding="utf-8")
        core = measure("plant sign's layers stacked", text, path, args.repeat, args.peer_mb)
        del text
        memory(path, core)


if __name__ == "__main__":
    main()
