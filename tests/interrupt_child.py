"""The start of a child program that runs a call long enough to be interrupted: `HUGE` is a
one-layer plan whose path runs back and forth two million times over the same 2 cm square (its
raster visits the same cells again and again, so it takes long without taking memory),
`HUGE_TWO_LAYERS` two such layers (rasterized side by side on the work pool). `DIAGONALS` and
`CORNERS` are plans of a hundred layers whose graded diff spends its time in the distances (a
diagonal against a far corner: every row of a 3000 by 3000 cell rectangle is wanted), and
`CIRCLES` G-code of full circles, slow to flatten and to time."""

PRELUDE = """
import json, signal, sys, time
import _tolm
import tolm._native

# Ctrl-C is KeyboardInterrupt also in a child started with SIGINT ignored, as a shell without job
# control starts a command run in the background (nohup ... &).
signal.signal(signal.SIGINT, signal.default_int_handler)

def bead_layer(z_um):
    there_and_back = '{"x": 0, "y": 0}, {"x": 20000, "y": 0}'
    points = '[' + ', '.join([there_and_back] * 1_000_000) + ']'
    return ('{"z_um": %d, "toolpaths": [{"kind": {"Extrude": "Perimeter"}, '
            '"path": {"points": %s}, "width_um": 20000}]}' % (z_um, points))

HUGE = '{"layers": [%s]}' % bead_layer(200)
HUGE_TWO_LAYERS = '{"layers": [%s, %s]}' % (bead_layer(200), bead_layer(400))

def plan_of(points):
    layer = ('{"z_um": %d, "toolpaths": [{"kind": {"Extrude": "Perimeter"}, '
             '"path": {"points": [' + points + ']}, "width_um": 0}]}')
    return '{"layers": [%s]}' % ', '.join(layer % (200 * (k + 1)) for k in range(100))

DIAGONALS = plan_of('{"x": 0, "y": 0}, {"x": 590000, "y": 590000}')
CORNERS = plan_of('{"x": 590000, "y": 0}')

CIRCLES = ";LAYER_CHANGE\\n;Z:0.2\\nG1 Z0.2\\n" + (
    "G1 X10 Y10 E1\\nG1 X20 Y10 E2\\nG2 X20 Y10 I5 J0 E3\\n" * 400_000)
"""
