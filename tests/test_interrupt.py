"""Ctrl-C during a long call: the call stops soon and leaves its arguments and handles as they
were. Each case runs in a child process that starts a call which would run for ages (a path over
the same square millions of times, distances over a hundred large layers, G-code of hundreds of
thousands of circles); the test sends SIGINT a second later and waits for the exception."""

import json
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from interrupt_child import PRELUDE

# Generous for a loaded CI machine and the sanitizer build; the real latency is a few ms.
DEADLINE_S = 5.0

CHILD_PRELUDE = PRELUDE + "checks = {}\n"

CHILD_CALL = """
print("ready", flush=True)
try:
    {call}
    outcome = "returned"
except BaseException as error:
    outcome = type(error).__name__ + ": " + str(error)
stopped_at = time.monotonic()
{after}
print(json.dumps({{"outcome": outcome, "stopped_at": stopped_at, "checks": checks}}), flush=True)
"""


def interrupt_call(call, setup="", after="", delay_s=1.0):
    """Runs `call` in a child, sends SIGINT `delay_s` after it started (well before it would
    end), returns the child's report and the seconds from the signal to the end of the call."""
    code = CHILD_PRELUDE + textwrap.dedent(setup) + CHILD_CALL.format(
        call=call, after=textwrap.dedent(after))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    child = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, env=env)
    try:
        assert child.stdout.readline().strip() == "ready", child.stderr.read()
        time.sleep(delay_s)
        sent_at = time.monotonic()
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=DEADLINE_S + 30)
    finally:
        child.kill()
        child.wait()
    assert child.returncode == 0, err
    report = json.loads(out)
    return report, report["stopped_at"] - sent_at


# Each call runs several times longer than its delay on this machine: one that ends before the
# signal would be reported as not stopped.
@pytest.mark.parametrize("call, delay_s", [
    pytest.param("_tolm.material_fingerprint(HUGE)", 1.0, id="fingerprint"),
    pytest.param("_tolm.voxelize(HUGE)", 1.0, id="voxelize"),
    pytest.param("_tolm.occupancy(HUGE_TWO_LAYERS)", 1.0, id="pool"),  # both layers at once
    pytest.param("_tolm.verify_batch([HUGE, HUGE_TWO_LAYERS], HUGE)", 1.0,
                 id="lock-released"),  # runs without the interpreter lock
    pytest.param("_tolm.Program.from_json(HUGE_TWO_LAYERS).fingerprint()", 1.0, id="handle"),
    pytest.param("_tolm.graded_diff(DIAGONALS, CORNERS)", 1.0,
                 id="graded-diff"),  # the distance transform, layer after layer
    pytest.param("_tolm.parse_gcode(CIRCLES * 3)", 1.0, id="parse"),  # chunks parsed on the pool
    # The estimator reads and times on two threads, about a second per copy of the circles.
    pytest.param("tolm._native.estimate(CIRCLES * 5)", 1.0, id="estimate"),
    pytest.param("tolm._native.check(CIRCLES[:2_000_000].encode())", 1.0,
                 id="check"),  # one spot: a few seconds
    # Reading keeps every point (about a GB here), so it is interrupted sooner instead of longer.
    pytest.param("tolm._native.Plan.read((CIRCLES * 3).encode())", 0.3, id="plan-read"),
    pytest.param("tolm._native.Plan.read(DIAGONALS.encode())"
                 ".diff(tolm._native.Plan.read(CORNERS.encode()))", 1.0, id="plan-diff"),
])
def test_ctrl_c_stops_a_long_call(call, delay_s):
    report, latency_s = interrupt_call(call, delay_s=delay_s)
    assert report["outcome"] == "KeyboardInterrupt: "
    assert latency_s < DEADLINE_S


def test_handle_is_unchanged_and_usable_after_an_interrupted_call():
    setup = """
    program = _tolm.Program.from_json(HUGE_TWO_LAYERS, resolution_um=500)
    before = program.to_json()
    """
    after = """
    checks["same_plan"] = program.to_json() == before
    checks["resolution_um"] = program.resolution_um
    # The call's access to the handle ended with it: an exclusive one is granted again.
    program.set_resolution(400)
    checks["resolution_after_set"] = program.resolution_um
    """
    report, latency_s = interrupt_call("program.fingerprint()", setup, after)
    assert report["outcome"] == "KeyboardInterrupt: "
    assert report["checks"] == {"same_plan": True, "resolution_um": 500,
                                "resolution_after_set": 400}
    assert latency_s < DEADLINE_S


def test_the_handlers_own_exception_is_raised():
    """A SIGINT handler of the program's own decides what the call raises."""
    setup = """
    def stop(signum, frame):
        raise RuntimeError("stopped by the handler")
    signal.signal(signal.SIGINT, stop)
    """
    report, latency_s = interrupt_call("_tolm.material_fingerprint(HUGE)", setup)
    assert report["outcome"] == "RuntimeError: stopped by the handler"
    assert latency_s < DEADLINE_S


def test_a_handler_that_does_not_raise_lets_the_call_go_on():
    """The call stops only when the handler raises: one that just takes note lets it run, and the
    next signal, whose handler raises, stops it."""
    setup = """
    import os, subprocess
    notes = []
    second = []
    def note(signum, frame):
        notes.append(signum)
        if len(notes) == 1:
            # The second signal is sent only once the first has been handled: two pending
            # SIGINTs would count as one.
            second.append(subprocess.Popen(['sh', '-c', 'sleep 0.5; kill -INT %d' % os.getpid()]))
        if len(notes) == 2:
            raise KeyboardInterrupt
    signal.signal(signal.SIGINT, note)
    """
    # The second signal comes from a subprocess: the child's own threads cannot run while the
    # call holds the interpreter lock.
    call = "_tolm.material_fingerprint(HUGE)"
    after = """
    checks["notes"] = len(notes)
    second[0].wait()
    """
    report, latency_s = interrupt_call(call, setup, after)
    assert report["outcome"] == "KeyboardInterrupt: "
    assert report["checks"] == {"notes": 2}
    # Stopped by the second signal, about half a second after the first.
    assert 0.3 < latency_s < 0.5 + DEADLINE_S
