"""One file of a corpus checked into one flat row of typed columns.

This module is what a worker runs: it needs only tolm itself (no Dask, no pyarrow). The work is
one native check of the file, which releases the interpreter lock, so threads check files in
parallel; a file that cannot be read or checked becomes a row with its error instead of an
exception.
"""

from __future__ import annotations

import hashlib
import json
import os
import re
import time
from typing import Any

import _tolm

from tolm import _native

DEFAULT_RESOLUTION_UM = 200

# The columns of a row, in order, with their types: "string", "int64", "float64" or "bool".
# Every row has every column; a value the file does not give, or a file that failed, is None.
COLUMNS: tuple[tuple[str, str], ...] = (
    ("path", "string"),
    ("size_bytes", "int64"),
    ("sha256", "string"),  # of the file's bytes as stored (compressed or binary included)
    ("kind", "string"),  # "text", "gzip" or "bgcode"
    ("slicer", "string"),
    ("slicer_version", "string"),
    ("printer_model", "string"),
    ("lines", "int64"),
    ("layers", "int64"),
    ("layers_from", "string"),  # "markers" or "z": how the text was cut into layers
    ("extrusions", "int64"),  # extruding toolpaths
    ("travels", "int64"),  # travel toolpaths
    ("arcs_flattened", "int64"),
    ("estimate_s", "float64"),  # the firmware-faithful print time
    ("slicer_estimate_s", "float64"),  # what the slicer wrote in the file
    ("slicer_model_s", "float64"),  # the model time a slicer states beside its total (Bambu)
    # (tolm - slicer) / slicer, of the model time where the file states one (its total adds a
    # start-sequence allowance the file does not command), else of the totals.
    ("estimate_difference", "float64"),
    ("verdict", "string"),  # "ok", "warning" or "error"
    ("error_count", "int64"),
    ("warning_count", "int64"),
    ("errors", "string"),  # the verdict's error codes, comma-separated
    ("warnings", "string"),  # the verdict's warning codes, comma-separated
    ("deposited_cells", "int64"),  # the deposit statistics at `resolution_um`
    ("over_deposited_cells", "int64"),
    ("redeposited_cells", "int64"),
    ("max_multiplicity", "int64"),
    ("resolution_um", "int64"),
    # Of the plan as the check cuts it into layers (`layers_from`), at `resolution_um`.
    ("material_fingerprint", "string"),  # same value: same deposited material, layer by layer
    ("canonical_hash", "string"),  # same value: the same program
    ("seconds", "float64"),  # time taken to check the file
    ("error", "string"),  # why the file could not be read or checked; None when it was
)
COLUMN_NAMES: tuple[str, ...] = tuple(name for name, _ in COLUMNS)

# "PrusaSlicer 2.7.4+MacOS-x64", "Simplify3D(R) Version 4.0.0", "Cura_SteamEngine 4.8.0-beta".
_SLICER_VERSION = re.compile(r"^(?P<name>.*?)\s+(?:version\s+)?v?(?P<version>\d\S*)$", re.I)


def split_slicer(producer: str) -> tuple[str | None, str | None]:
    """The slicer's name and version from the producer text a file names, None where absent."""
    producer = producer.strip()
    match = _SLICER_VERSION.match(producer)
    if match:
        return match["name"], match["version"]
    return producer or None, None


def sha256_of_file(path: str) -> str:
    with open(path, "rb") as handle:
        return hashlib.file_digest(handle, "sha256").hexdigest()


def error_text(error: BaseException) -> str:
    """What the `error` column says: the exception's type and message."""
    return f"{type(error).__name__}: {error}"


def _codes(findings: list[dict[str, str]]) -> str | None:
    return ",".join(finding["code"] for finding in findings) or None


def _relative_difference(print_time: dict[str, Any]) -> float | None:
    reference = {"model": print_time["slicer_model_s"],
                 "total": print_time["slicer_s"]}.get(print_time["compared_to"])
    return print_time["difference_s"] / reference if reference else None


class NotGcode(ValueError):
    """Content that is not G-code: binary, damaged or truncated."""


def _analysis(path: str, resolution_um: int, parallel: bool) -> dict[str, Any]:
    """The columns of the native check's report (one pass over the file, without the
    interpreter lock)."""
    report = json.loads(_native.check(path, resolution_um, identities=True, parallel=parallel))
    if "parse" not in report:  # what the file was instead of G-code
        raise NotGcode(report["errors"][0]["message"])
    parse = report["parse"]
    slicer_text = report["estimate"]["slicer"]
    slicer, slicer_version = split_slicer(slicer_text["name"])
    deposit = report["deposit"]
    return {
        "kind": report["input"]["kind"],
        "slicer": slicer,
        "slicer_version": slicer_version,
        "printer_model": slicer_text["printer_model"] or None,
        "lines": parse["lines"],
        "layers": report["layers"],
        "layers_from": report["layers_from"],
        "extrusions": parse["extruding_toolpaths"],
        "travels": parse["travel_toolpaths"],
        "arcs_flattened": parse["diagnostics"]["arcs_flattened"],
        "estimate_s": report["print_time"]["total_s"],
        "slicer_estimate_s": report["print_time"]["slicer_s"],
        "slicer_model_s": report["print_time"]["slicer_model_s"],
        "estimate_difference": _relative_difference(report["print_time"]),
        "verdict": report["verdict"],
        "error_count": len(report["errors"]),
        "warning_count": len(report["warnings"]),
        "errors": _codes(report["errors"]),
        "warnings": _codes(report["warnings"]),
        "deposited_cells": deposit["total_cells"],
        "over_deposited_cells": deposit["over_deposited_cells"],
        "redeposited_cells": deposit["redeposited_cells"],
        "max_multiplicity": deposit["max_multiplicity"],
        "material_fingerprint": report["identities"]["material_fingerprint"],
        "canonical_hash": report["identities"]["canonical_hash"],
    }


def check_file(path: str | os.PathLike[str], resolution_um: int = DEFAULT_RESOLUTION_UM, *,
               parallel: bool = True) -> dict[str, Any]:
    """Checks one G-code file (plain, gzip or Prusa binary) into a row: a dict with every column
    of `COLUMNS`. A file that cannot be read or checked gives a row whose `error` says why; this
    function does not raise for a bad file. Without `parallel` the check runs on the calling
    thread alone, for callers that keep every CPU busy with files of their own; the row is the
    same either way."""
    started = time.perf_counter()
    row: dict[str, Any] = dict.fromkeys(COLUMN_NAMES)
    row["path"] = os.fspath(path)
    row["resolution_um"] = resolution_um
    try:
        row["size_bytes"] = os.stat(row["path"]).st_size
        row["sha256"] = sha256_of_file(row["path"])
        row.update(_analysis(row["path"], resolution_um, parallel))  # all of it, or none
    # A broken invariant of the core (`InternalError`) is this file's failure, not the run's.
    except (Exception, _tolm.InternalError) as error:  # noqa: BLE001
        row["error"] = error_text(error)
    row["seconds"] = time.perf_counter() - started
    return row
