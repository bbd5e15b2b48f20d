"""What every benchmark shares: timing, side-by-side ratios, peak memory of a child process, the
G-code corpus, and building the C++ benchmark programs under bench/ (Release, in build/bench).

The scripts import it as `import _bench` (run them from anywhere: each puts bench/ on its path).
"""

import json
import math
import os
import pathlib
import subprocess
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
CORPUS = ROOT.parent / "shared" / "corpus" / "gcode"
CPP_BUILD = ROOT / "build" / "bench"


# --- timing -----------------------------------------------------------------------------------


def best_of(repeat, fn, clock=time.perf_counter, before=None):
    """(the shortest of `repeat` timings of `fn()` in seconds, the result of the last call).
    A call's time is the call's alone: freeing its result is not timed.

    `clock=time.process_time` times on-CPU work only, for figures that other programs on a
    shared machine should not disturb; `before()`, when given, runs untimed before each call."""
    best, result = math.inf, None
    for _ in range(max(1, repeat)):
        # The previous call's result is freed before this call is timed, not during it.
        result = None
        if before is not None:
            before()
        start = clock()
        result = fn()
        best = min(best, clock() - start)
    return best, result


def timed_ns(fn):
    """(nanoseconds that one call of `fn()` took, its result)."""
    start = time.perf_counter_ns()
    result = fn()
    return time.perf_counter_ns() - start, result


# --- printing ---------------------------------------------------------------------------------


def ratio(numerator, denominator):
    """numerator / denominator as text, "12.34x" ("-" when the denominator is 0)."""
    return f"{numerator / denominator:.2f}x" if denominator else "-"


def print_ratio(label, numerator, denominator, width=40):
    """One aligned line "label: 12.34x"."""
    print(f"{label:<{width}}: {ratio(numerator, denominator):>9}")


def machine_load():
    """The one-minute load average and the CPU count, to print beside the figures."""
    return f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} CPUs"


# --- inputs -----------------------------------------------------------------------------------


def corpus_files():
    """The corpus's G-code files, smallest first ([] when the corpus is absent)."""
    return sorted(CORPUS.glob("*.gcode"), key=lambda p: p.stat().st_size)


def largest_corpus_file():
    """The largest G-code file of the corpus, or None."""
    files = corpus_files()
    return files[-1] if files else None


# --- peak memory ------------------------------------------------------------------------------

# ru_maxrss of a child starts at the parent's RSS, so the child resets its peak and reads it.
_PEAK_CHILD = r"""
import json, resource, sys

def status_kib(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field):
                return int(line.split()[1])
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss

args = sys.argv[3:]
exec(sys.argv[1])
before = status_kib("VmRSS:")
try:
    with open("/proc/self/clear_refs", "w") as refs:
        refs.write("5")
except OSError:
    pass
exec(sys.argv[2])
print(json.dumps({"before_kib": before, "peak_kib": status_kib("VmHWM:"), "result": result}))
"""


def peak_memory(setup, measured, *args):
    """Runs `setup`, then `measured`, in a fresh Python with the build tree on its path; the
    code sees the strings `args` and leaves a JSON-able `result`. Returns (RSS in KiB before
    `measured`, peak RSS in KiB during it, result)."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(
        [str(ROOT / "build"), str(ROOT / "src"), env.get("PYTHONPATH", "")])
    out = subprocess.run([sys.executable, "-c", _PEAK_CHILD, setup, measured, *map(str, args)],
                         capture_output=True, text=True, env=env, check=True)
    child = json.loads(out.stdout)
    return child["before_kib"], child["peak_kib"], child["result"]


# --- C++ benchmark programs -------------------------------------------------------------------


def cpp_program(name):
    """Configures build/bench (Release, with the bench programs) and builds `name`; its path."""
    subprocess.run(
        ["cmake", "-S", str(ROOT), "-B", str(CPP_BUILD), "-G", "Ninja",
         "-DCMAKE_BUILD_TYPE=Release", "-DTOLM_BUILD_BENCH=ON"],
        check=True, stdout=subprocess.DEVNULL,
    )
    subprocess.run(["cmake", "--build", str(CPP_BUILD), "--target", name], check=True,
                   stdout=subprocess.DEVNULL)
    return CPP_BUILD / name
