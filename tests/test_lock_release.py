"""Long module functions run without the interpreter lock: another Python thread goes on while
they work. The other thread notes the time every millisecond; while a call holds the lock it
notes nothing, so notes from well inside the call show that the call let it run."""

import json
import threading
import time

import pytest

import _tolm
from plans import extrude, layer, program

# A path over the same 2 cm square again and again: a long raster that takes no memory.
BACK_AND_FORTH = program(layer(200, extrude([(0, 0), (20000, 0)] * 30_000, width=20000)))

# Full circles, slow to flatten.
CIRCLES = ";LAYER_CHANGE\n;Z:0.2\nG1 Z0.2\n" + (
    "G1 X10 Y10 E1\nG1 X20 Y10 E2\nG2 X20 Y10 I5 J0 E3\n" * 400_000)


def diagonal_layers(count):
    """A diagonal against a far corner, layer after layer: the graded diff's distances."""
    diagonal = program(*[layer(200 * (k + 1), extrude([(0, 0), (590000, 590000)], width=0))
                         for k in range(count)])
    corner = program(*[layer(200 * (k + 1), extrude([(590000, 0)], width=0))
                       for k in range(count)])
    return diagonal, corner


DIAGONALS, CORNERS = diagonal_layers(24)


def notes_during(call):
    """Runs `call` on this thread while another notes the time every millisecond; returns the
    notes taken inside the call, away from its first and last 50 ms, and the call's duration."""
    notes, stop = [], threading.Event()

    def note():
        while not stop.is_set():
            notes.append(time.monotonic())
            time.sleep(0.001)

    other = threading.Thread(target=note)
    other.start()
    try:
        time.sleep(0.02)
        started = time.monotonic()
        call()
        ended = time.monotonic()
    finally:
        stop.set()
        other.join()
    inside = [t for t in notes if started + 0.05 < t < ended - 0.05]
    return inside, ended - started


@pytest.mark.parametrize("call", [
    lambda: _tolm.material_fingerprint(BACK_AND_FORTH),
    lambda: _tolm.occupancy(BACK_AND_FORTH),
    lambda: _tolm.parse_gcode(CIRCLES),
    lambda: _tolm.graded_diff(DIAGONALS, CORNERS),
], ids=["material_fingerprint", "occupancy", "parse_gcode", "graded_diff"])
def test_another_thread_runs_while_a_long_call_works(call):
    inside, duration_s = notes_during(call)
    # The calls take about a second here (the parse and the graded diff on two cores); a machine
    # where one is much faster cannot tell a held lock from a released one.
    assert duration_s > 0.2, "the call ended too soon to tell"
    assert len(inside) >= 10


def test_a_handle_method_keeps_the_lock():
    """Methods keep it: two threads calling one handle wait for each other instead of finding
    it borrowed. So the other thread notes nothing during a long method call."""
    handle = _tolm.Program.from_json(BACK_AND_FORTH)
    inside, duration_s = notes_during(handle.fingerprint)
    assert duration_s > 0.2, "the call ended too soon to tell"
    assert inside == []


def test_concurrent_calls_without_the_lock_give_the_same_results():
    results = {}

    def run(key):
        results[key] = json.loads(_tolm.graded_diff(DIAGONALS, CORNERS))

    threads = [threading.Thread(target=run, args=(k,)) for k in range(3)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert results[0] == results[1] == results[2] == json.loads(
        _tolm.graded_diff(DIAGONALS, CORNERS))
