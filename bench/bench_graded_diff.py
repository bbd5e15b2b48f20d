"""graded_diff, the whole call from program JSON, against the same report computed from rasters
prepared beforehand by the `edt` package (one thread) and by SciPy.

Pairs, side by side in one run:
  - each corpus print against itself rotated about Z by 0.002 rad (`rotate_z`): cells differ
    all over the print, mostly by a cell or two;
  - each corpus print against itself with one toolpath moved by 1 mm: a sparse difference;
  - two synthetic square plans of different infill (the differing cells are everywhere and far).

A print is read as `tolm diff` reads it (`tolm._native.parse`): its layers cut at the slicer's
markers, or where the extrusion height changes when it has none. The prints without markers are
then also diffed as `_tolm.parse_gcode` reads them, as one layer that holds every height, and
printed apart: tolm draws every capsule of the print into one raster there, while the peers get
that small raster prepared, so those rows measure the reading rather than the distances.

For the peers every Z's two cell sets are laid out beforehand as boolean rasters over their
bounding rectangle (the occupancy comes from tolm, untimed). Timed for a peer: the squared
distance transform of both rasters, the distances at the cells in exactly one of them, and the
statistics: exactly the figures of tolm's report (mean to rounding: NumPy sums pairwise).

Ratio = peer time / tolm time: above 1.0 tolm is faster, although its time includes reading the
JSON, rasterizing and writing the report. A last column times tolm on the pair read beforehand
into Program handles (`graded_to`: rasterizing, distances and the report, no JSON reading), for
the pairs where reading two large programs outweighs the peers' whole work.

With --calibrate it measures the cost model of the graded diff instead (bench_graded_diff.cpp,
built on demand): per corpus print, nanoseconds per column looked at by nearest-cell queries and
per cell of the rows the transform works on, and their ratio, the constant
kProbesPerTransformCell in core/diff/graded.cpp.

Run:  PYTHONPATH=build/dev:src python bench/bench_graded_diff.py [--repeat R] [--res 200]
        [--files a.gcode ...] [--clock cpu] [--calibrate]
"""

import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")  # its idle threads spin and steal a core

import argparse  # noqa: E402
import json  # noqa: E402
import math  # noqa: E402
import pathlib  # noqa: E402
import statistics  # noqa: E402
import subprocess  # noqa: E402
import tempfile  # noqa: E402
import time  # noqa: E402

import edt  # noqa: E402
import numpy as np  # noqa: E402
from scipy.ndimage import distance_transform_edt  # noqa: E402

import _bench  # noqa: E402
import _tolm  # noqa: E402
from tolm import _native  # noqa: E402

CORPUS = _bench.CORPUS
DEFAULT_FILES = sorted(path.name for path in CORPUS.glob("*.gcode"))


def square_plan(layers, side_um, spacing_um, angle_shift_um, offset_um):
    """Square perimeters with back-and-forth infill; every other layer the infill runs in Y."""
    out = []
    for k in range(layers):
        o = offset_um
        square = [(o, o), (o + side_um, o), (o + side_um, o + side_um), (o, o + side_um), (o, o)]
        points = []
        for n, c in enumerate(range(o + 400, o + side_um - 400, spacing_um)):
            a, b = (o + 400, c), (o + side_um - 400, c + angle_shift_um)
            if k % 2:
                a, b = (a[1], a[0]), (b[1], b[0])
            points += [a, b] if n % 2 == 0 else [b, a]
        out.append({"z_um": 200 * (k + 1), "toolpaths": [
            {"kind": {"Extrude": "Infill"},
             "path": {"points": [{"x": x, "y": y} for x, y in path]}, "width_um": 450}
            for path in (square, points)]})
    return json.dumps({"layers": out})


def one_toolpath_moved(program_json, shift_um=1000):
    """The program with its longest extrusion of the middle layer moved by shift_um in X and Y, or
    None for a program without extrusions."""
    program = json.loads(program_json)
    layers = [layer for layer in program["layers"]
              if any(t["kind"] != "Travel" and t["path"]["points"] for t in layer["toolpaths"])]
    if not layers:
        return None
    layer = layers[len(layers) // 2]
    extrusions = [t for t in layer["toolpaths"] if t["kind"] != "Travel"]
    longest = max(extrusions, key=lambda t: len(t["path"]["points"]))
    for point in longest["path"]["points"]:
        point["x"] += shift_um
        point["y"] += shift_um
    return json.dumps(program)


def cells_by_z(text, res):
    """The module's occupancy as one (n, 2) cell array per Z (layers at one Z united)."""
    out = {}
    for entry in json.loads(_tolm.occupancy(text, res))["layers"]:
        cells = np.asarray(entry["cells"], dtype=np.int64).reshape(-1, 2)
        out.setdefault(entry["z_um"], []).append(cells)
    return {z: np.unique(np.concatenate(parts), axis=0) for z, parts in out.items()}


def prepared_rasters(a_json, b_json, res):
    """Per Z: (cells of a, cells of b, raster of a, raster of b), rasters over the bounding
    rectangle of both, or None where one side has no cells."""
    za, zb = cells_by_z(a_json, res), cells_by_z(b_json, res)
    out = []
    for z in sorted(set(za) | set(zb)):
        a = za.get(z, np.empty((0, 2), np.int64))
        b = zb.get(z, np.empty((0, 2), np.int64))
        if len(a) == 0 or len(b) == 0:
            out.append((z, a, b, None, None))
            continue
        both = np.concatenate([a, b])
        lo, hi = both.min(axis=0), both.max(axis=0)
        ga = np.zeros(tuple(hi - lo + 1), bool)
        gb = np.zeros(tuple(hi - lo + 1), bool)
        ga[tuple((a - lo).T)] = True
        gb[tuple((b - lo).T)] = True
        out.append((z, a, b, ga, gb))
    return out


def stats(d):
    if d.size == 0:
        return 0.0, 0.0, 0.0
    index = min(max(math.ceil(0.95 * d.size) - 1, 0), d.size - 1)
    return float(d.mean()), float(np.partition(d, index)[index]), float(d.max())


def report_from_rasters(rasters, res, squared_transform):
    """Overall (mean, p95, max), per-Z differing counts; squared_transform(mask) gives the squared
    distance from every True cell to the nearest False cell."""
    pooled, counts = [], []
    for z, a, b, ga, gb in rasters:
        if ga is None:
            counts.append(0)
            continue
        only_a, only_b = ga & ~gb, gb & ~ga
        d2 = np.concatenate([squared_transform(~gb)[only_a], squared_transform(~ga)[only_b]])
        d = np.sqrt(d2.astype(np.float64)) * res
        counts.append(d.size)
        pooled.append(d)
    return stats(np.concatenate(pooled) if pooled else np.empty(0)), counts


def edt_squared(mask):
    return edt.edtsq(mask, parallel=1)


def scipy_squared(mask):
    return np.square(distance_transform_edt(mask))


CLOCKS = {"wall": time.perf_counter, "cpu": time.process_time}


def best_of(repeat, clock, fn):
    return _bench.best_of(repeat, fn, clock=clock)


def compare(name, a_json, b_json, res, repeat, clock):
    ours_t, ours = best_of(repeat, clock, lambda: json.loads(_tolm.graded_diff(a_json, b_json, res)))
    # Reading and rasterizing without distances (diff_programs rasterizes a Z with the same paths
    # in both plans once, where graded_diff skips it): about what tolm's call costs before them.
    floor_t, _ = best_of(repeat, clock, lambda: _tolm.diff_programs(a_json, b_json, res))
    # The same report from plans read beforehand (Program handles): tolm without reading JSON.
    handle_a, handle_b = _tolm.Program.from_json(a_json), _tolm.Program.from_json(b_json)
    handles_t, from_handles = best_of(repeat, clock,
                                      lambda: json.loads(handle_a.graded_to(handle_b, res)))
    assert from_handles == ours, name
    rasters = prepared_rasters(a_json, b_json, res)
    area = sum(ga.size for _, _, _, ga, _ in rasters if ga is not None)
    row = [name, ours["differing_cells"], area, ours_t, floor_t]
    for transform in (edt_squared, scipy_squared):
        t, (overall, counts) = best_of(repeat, clock,
                                       lambda: report_from_rasters(rasters, res, transform))
        # The same report: counts, p95 and max exactly, the mean to rounding.
        assert counts == [r["differing_cells"] for r in ours["per_layer"]], name
        assert (ours["p95_um"], ours["max_um"]) == overall[1:], name
        assert math.isclose(ours["mean_um"], overall[0], rel_tol=1e-9, abs_tol=1e-9), name
        row.append(t)
    name, differing, area, ours_t, floor_t, edt_t, scipy_t = row
    print(f"{name:<34}{differing:>10}{area / 1e6:>9.1f}{ours_t * 1e3:>10.1f}{floor_t * 1e3:>9.1f}"
          f"{edt_t * 1e3:>10.1f}{edt_t / ours_t:>8.2f}{scipy_t * 1e3:>10.1f}{scipy_t / ours_t:>8.2f}"
          f"{handles_t * 1e3:>11.1f}{edt_t / handles_t:>8.2f}", flush=True)
    return edt_t / ours_t


def calibrate(files, res):
    """Prints the cost of a query column and of a transformed cell on each print's layers."""
    program = _bench.cpp_program("bench_graded_diff")
    print(f"{'print':<36}{'ns/column':>10}{'ns/cell':>9}{'cell/column':>12}")
    ratios = []
    for file in files:
        program_json = _tolm.parse_gcode((CORPUS / file).read_text(errors="replace"))[0]
        with tempfile.NamedTemporaryFile("w", suffix=".json") as handle:
            handle.write(program_json)
            handle.flush()
            # Every second column of every second row: many queries, most of the rows.
            out = subprocess.run([str(program), handle.name, str(res), "2", "5"], check=True,
                                 capture_output=True, text=True).stdout.split()
        probes, queries_s, cells, transform_s = int(out[0]), float(out[1]), int(out[2]), float(out[3])
        if not probes or not cells:
            continue
        ratio = (transform_s / cells) / (queries_s / probes)
        ratios.append(ratio)
        print(f"{pathlib.Path(file).stem:<36}{queries_s / probes * 1e9:>10.2f}"
              f"{transform_s / cells * 1e9:>9.2f}{ratio:>12.3f}")
    print(f"median columns per transformed cell: {statistics.median(ratios):.3f} "
          f"({_bench.machine_load()})")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--res", type=int, default=200)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--files", nargs="*", default=DEFAULT_FILES)
    parser.add_argument("--calibrate", action="store_true")
    parser.add_argument("--clock", choices=sorted(CLOCKS), default="wall",
                        help="cpu: this process's CPU time (tolm's rasterizing runs on a pool of "
                             "threads, so this counts all of its threads)")
    args = parser.parse_args()
    clock = CLOCKS[args.clock]
    if args.calibrate:
        calibrate(args.files, args.res)
        return

    def pairs_of(stem, program_json):
        moved = one_toolpath_moved(program_json)
        if moved is None:
            return []
        return [(f"{stem[:22]} rotated", program_json, _tolm.rotate_z(program_json, 0.002)),
                (f"{stem[:22]} moved", program_json, moved)]

    pairs, one_layer_pairs = [], []
    for file in args.files:
        stem = pathlib.Path(file).stem
        parsed = _native.parse(str(CORPUS / file))
        file_pairs = pairs_of(stem, parsed["program"])
        if not file_pairs:
            print(f"{file}: no extrusions, left out")
            continue
        pairs += file_pairs
        if parsed["layers_from"] == "z":
            one_layer = _tolm.parse_gcode((CORPUS / file).read_text(errors="replace"))[0]
            one_layer_pairs += pairs_of(stem, one_layer)
    pairs.append(("squares 60 mm, other infill", square_plan(12, 60000, 1000, 0, 0),
                  square_plan(12, 60000, 1100, 300, 250)))

    print(f"{args.res} um cells, clock {args.clock}, best of {args.repeat}, "
          f"load average {os.getloadavg()[0]:.1f}")
    print(f"{'pair':<34}{'differing':>10}{'Mcells':>9}{'tolm ms':>10}{'IoU ms':>9}{'edt ms':>10}"
          f"{'ratio':>8}{'scipy ms':>10}{'ratio':>8}{'handles ms':>11}{'ratio':>8}")
    ratios = [compare(name, a, b, args.res, args.repeat, clock) for name, a, b in pairs]
    print(f"smallest ratio against edt: {min(ratios):.2f}, geometric mean "
          f"{math.exp(sum(map(math.log, ratios)) / len(ratios)):.2f} (load average "
          f"{os.getloadavg()[0]:.1f})")
    if one_layer_pairs:
        print("prints without layer markers, as parse_gcode reads them (one layer of every "
              "height):")
        one_layer = [compare(name, a, b, args.res, args.repeat, clock)
                     for name, a, b in one_layer_pairs]
        print(f"smallest ratio against edt as one layer: {min(one_layer):.2f}")
    print("Mcells: area of the rasters the peers transform (twice each); IoU ms: diff_programs of "
          "the pair (reading and rasterizing, no distances); handles ms: graded_to of the pair "
          "read beforehand into Program handles (rasterizing and distances, no JSON reading), its "
          "ratio edt / handles; ratio = peer / tolm")


if __name__ == "__main__":
    main()
