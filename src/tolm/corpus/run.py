"""Checking a corpus on Dask: one task per file, a bounded window of tasks in flight, rows
streamed to Parquet in batches.

The client's memory is bounded by the window and the batch, not by the corpus: paths are found
as they are submitted, and every batch of rows is written to its own part file beside the
output (`OUT.parts/`) as soon as it is full, so a run that is stopped loses at most one batch.
When the run ends, the parts (after the rows of an earlier run when resuming) are joined into
OUT, one row group at a time.
"""

from __future__ import annotations

import contextlib
import logging
import os
import shutil
import sys
import time
from collections import Counter
from collections.abc import Callable, Iterable, Iterator
from dataclasses import dataclass, field
from typing import Any

from tolm.corpus.paths import iter_paths
from tolm.corpus.row import (COLUMN_NAMES, COLUMNS, DEFAULT_RESOLUTION_UM, check_file,
                             error_text)

MISSING_EXTRA = "tolm corpus needs Dask and pyarrow: pip install 'tolm[corpus]'"

# Rows written to one part file, and the longest time rows wait before they are written.
BATCH_ROWS = 1000
BATCH_SECONDS = 30.0
# Tasks in flight per worker thread: enough to keep every thread busy while results travel.
TASKS_PER_THREAD = 4
PARTS_SUFFIX = ".parts"
DUPLICATES_SUFFIX = ".duplicates.parquet"

# Local workers are threads of one process: the check releases the interpreter lock, and
# bench/bench_corpus.py measures threads faster than processes.
LOCAL_PROCESSES = False


class MissingExtra(ImportError):
    """Dask or pyarrow is not installed."""


def _pyarrow():
    try:
        import pyarrow
        import pyarrow.parquet
    except ImportError:
        raise MissingExtra(MISSING_EXTRA) from None
    return pyarrow


def _distributed():
    try:
        import distributed
    except ImportError:
        raise MissingExtra(MISSING_EXTRA) from None
    return distributed


def arrow_schema(columns: tuple[tuple[str, str], ...]):
    """A pyarrow schema from (name, type) pairs: "string", "int64", "float64" or "bool"."""
    pa = _pyarrow()
    types = {"string": pa.string(), "int64": pa.int64(), "float64": pa.float64(),
             "bool": pa.bool_()}
    return pa.schema([(name, types[kind]) for name, kind in columns])


def schema():
    """The Parquet schema of the rows."""
    return arrow_schema(COLUMNS)


def duplicates_path(out: str) -> str:
    """Where the duplicate groups of OUT are written: `corpus.parquet` gives
    `corpus.duplicates.parquet`."""
    stem = out[: -len(".parquet")] if out.endswith(".parquet") else out
    return stem + DUPLICATES_SUFFIX


def failed_row(path: str, error: BaseException, resolution_um: int) -> dict[str, Any]:
    """The row of a file whose task failed outside `check_file` (its worker died, say)."""
    row: dict[str, Any] = dict.fromkeys(COLUMN_NAMES)
    row.update(path=path, resolution_um=resolution_um, error=error_text(error))
    return row


# ------------------------------------------------------------------------------ Parquet output


class RowSink:
    """Rows written to part files in batches, joined into one Parquet file at the end."""

    def __init__(self, out: str, resume: bool, batch_rows: int = BATCH_ROWS,
                 batch_seconds: float = BATCH_SECONDS):
        self.pa = _pyarrow()
        self.schema = schema()
        self.out = out
        self.parts = out + PARTS_SUFFIX
        self.batch_rows = batch_rows
        self.batch_seconds = batch_seconds
        self.rows: list[dict[str, Any]] = []
        self.last_write = time.monotonic()
        if not resume:
            shutil.rmtree(self.parts, ignore_errors=True)
        os.makedirs(self.parts, exist_ok=True)
        self.next_part = len(self._part_files())

    def _part_files(self) -> list[str]:
        return sorted(os.path.join(self.parts, name) for name in os.listdir(self.parts)
                      if name.endswith(".parquet"))

    def _earlier_files(self) -> list[str]:
        """What earlier runs wrote: OUT, then the parts a stopped run left."""
        return ([self.out] if os.path.exists(self.out) else []) + self._part_files()

    def done_paths(self) -> set[str]:
        """Paths that already have a row in OUT or in the parts of a stopped run."""
        pq = self.pa.parquet
        done: set[str] = set()
        for path in self._earlier_files():
            existing = pq.read_schema(path)
            if existing.names != self.schema.names:
                raise ValueError(f"{path} has other columns than this version of tolm writes; "
                                 "run without --resume")
            done.update(pq.read_table(path, columns=["path"]).column("path").to_pylist())
        return done

    def add(self, row: dict[str, Any]) -> None:
        self.rows.append(row)
        if (len(self.rows) >= self.batch_rows
                or time.monotonic() - self.last_write >= self.batch_seconds):
            self.flush()

    def flush(self) -> None:
        if not self.rows:
            return
        table = self.pa.Table.from_pylist(self.rows, schema=self.schema)
        name = os.path.join(self.parts, f"part-{self.next_part:06d}.parquet")
        # Written under another name first: a part file is either whole or absent.
        self.pa.parquet.write_table(table, name + ".tmp")
        os.replace(name + ".tmp", name)
        self.next_part += 1
        self.rows = []
        self.last_write = time.monotonic()

    def finish(self, keep_earlier: bool) -> None:
        """Joins OUT's earlier rows (when `keep_earlier`) and every part into OUT."""
        self.flush()
        pq = self.pa.parquet
        sources = self._earlier_files() if keep_earlier else self._part_files()
        joined = self.out + ".tmp"
        with pq.ParquetWriter(joined, self.schema) as writer:
            for source in sources:
                reader = pq.ParquetFile(source)
                for group in range(reader.num_row_groups):
                    writer.write_table(reader.read_row_group(group))
        os.replace(joined, self.out)
        shutil.rmtree(self.parts, ignore_errors=True)


# ----------------------------------------------------------------------------------- running


@dataclass
class Summary:
    """What a corpus run did."""

    out: str
    files: int = 0
    failures: int = 0
    skipped: int = 0
    bytes: int = 0
    seconds: float = 0.0
    verdicts: Counter = field(default_factory=Counter)
    where: str = ""
    duplicates_out: str | None = None
    duplicate_groups: int | None = None
    files_in_duplicate_groups: int | None = None

    @property
    def files_per_second(self) -> float:
        return self.files / self.seconds if self.seconds > 0 else 0.0

    @property
    def megabytes_per_second(self) -> float:
        return self.bytes / 1e6 / self.seconds if self.seconds > 0 else 0.0


def check_on_worker(path: str, resolution_um: int) -> dict[str, Any]:
    """`check_file` as a Dask worker runs it. Each check stays on its worker thread when the
    worker has a thread for each of its CPUs (every thread checks a file of its own, and threads
    handing each other a check's layers would only take CPUs from the other files), and in a
    worker process that Dask's nanny started, which asks native code for one thread each
    (`OMP_NUM_THREADS=1`, its `distributed.nanny.pre-spawn-environ`) because its sibling
    processes use the other CPUs. Otherwise a check also uses the CPUs no thread works on."""
    distributed = _distributed()
    try:
        threads = distributed.get_worker().state.nthreads
    except ValueError:  # not on a worker
        threads = 1
    alone = threads >= len(os.sched_getaffinity(0)) or os.environ.get("OMP_NUM_THREADS") == "1"
    return check_file(path, resolution_um, parallel=not alone)


def _rows_here(paths: Iterable[str], check: Callable, resolution_um: int
               ) -> Iterator[dict[str, Any]]:
    for path in paths:
        try:
            row = check(path, resolution_um)
        except Exception as error:  # a check of one's own that raised
            row = failed_row(path, error, resolution_um)
        yield row


def _rows_on_dask(client, paths: Iterable[str], check: Callable, resolution_um: int,
                  window: int) -> Iterator[dict[str, Any]]:
    """Rows as their tasks finish, with at most `window` tasks submitted and not yet read."""
    distributed = _distributed()
    pending = iter(paths)
    in_flight: dict[str, str] = {}  # task key -> path
    # Results come with their futures, fetched on the client's event loop, which saves asking
    # that loop for each result from this thread.
    finished = distributed.as_completed(with_results=True, raise_errors=False)

    def submit_next() -> None:
        path = next(pending, None)
        if path is not None:
            future = client.submit(check, path, resolution_um, pure=False)
            in_flight[future.key] = path
            finished.add(future)

    for _ in range(window):
        submit_next()
    for future, result in finished:
        path = in_flight.pop(future.key)
        if future.status == "finished":
            row = result
        # A check that raised, or a file whose task was on too many workers that died
        # (KilledWorker: the scheduler's `allowed-failures`, 3 unless configured, decides): the
        # result is the exception's (type, value, traceback).
        else:
            error = result[1] if isinstance(result, tuple) else result  # or a cancellation
            row = failed_row(path, error, resolution_um)
        future.release()
        yield row
        submit_next()


class _Bar:
    """A progress bar on stderr: rich's when it is installed, else one line of text."""

    def __init__(self, total: int):
        self.total = total
        self.done = 0
        self.rich = None
        try:
            from rich.console import Console
            from rich.progress import (BarColumn, MofNCompleteColumn, Progress,
                                       TimeRemainingColumn)
        except ImportError:
            return
        self.rich = Progress("checking", BarColumn(), MofNCompleteColumn(),
                             TimeRemainingColumn(), console=Console(stderr=True),
                             transient=True)
        self.task = self.rich.add_task("files", total=total)
        self.rich.start()

    def step(self) -> None:
        self.done += 1
        if self.rich is not None:
            self.rich.advance(self.task)
        else:
            sys.stderr.write(f"\rchecked {self.done}/{self.total}")
            sys.stderr.flush()

    def close(self) -> None:
        if self.rich is not None:
            self.rich.stop()
        else:
            sys.stderr.write("\r" + " " * 40 + "\r")


def local_cluster(workers: int | None = None, processes: bool | None = None):
    """A Dask cluster on this machine: `workers` processes of one thread each, or one process
    with `workers` threads (default: every usable CPU)."""
    distributed = _distributed()
    import dask

    count = workers or len(os.sched_getaffinity(0))
    processes = LOCAL_PROCESSES if processes is None else processes
    # Without a dashboard nobody reads the workers' statistical profile, whose sampling (every
    # 10 ms, on the worker's event loop, holding the interpreter lock) costs files per second.
    # A worker reads the setting when it is made; a nanny passes it to its worker's process.
    with dask.config.set({"distributed.worker.profile.enabled": False}):
        return distributed.LocalCluster(
            n_workers=count if processes else 1,
            threads_per_worker=1 if processes else count,
            processes=processes,
            dashboard_address=None,
            # The scheduler serves its health routes over HTTP even without a dashboard, on
            # Dask's fixed port unless told otherwise: a free port, so that two runs at once do
            # not collide (and warn).
            scheduler_kwargs={"dashboard_address": ":0"},
            silence_logs=logging.ERROR,
        )


def scheduler_address(scheduler: str | None) -> str | None:
    """The scheduler given, else the one Dask is configured with (DASK_SCHEDULER_ADDRESS)."""
    if scheduler:
        return scheduler
    try:
        import dask
    except ImportError:
        return None
    return dask.config.get("scheduler-address", None)


def check_corpus(
    specs: Iterable[str | os.PathLike[str]],
    out: str | os.PathLike[str],
    *,
    resolution_um: int = DEFAULT_RESOLUTION_UM,
    client=None,
    scheduler: str | None = None,
    workers: int | None = None,
    processes: bool | None = None,
    sequential: bool = False,
    resume: bool = False,
    duplicates: bool = False,
    batch_rows: int = BATCH_ROWS,
    window: int | None = None,
    progress: bool | None = None,
    check: Callable[[str, int], dict[str, Any]] | None = None,
) -> Summary:
    """Checks every file that `specs` name (folders, globs, files, lists of paths; see
    `iter_paths`) into one row each of the Parquet file `out`, and returns a summary.

    Where it runs: on `client`; else on the scheduler at `scheduler` (or DASK_SCHEDULER_ADDRESS),
    whose workers must see the same paths; else on a local cluster of `workers`; or, with
    `sequential`, in this process without Dask. `resume` skips files that already have a row in
    `out`. `duplicates` also writes the duplicate groups beside `out` (`duplicates_path`).
    `check` is the per-file function (default: `check_file`, run on Dask by `check_on_worker`);
    the progress bar shows on a terminal unless `progress` is False.
    """
    out = os.fspath(out)
    specs = [os.fspath(spec) for spec in specs]
    sink = RowSink(out, resume, batch_rows=batch_rows)
    done = sink.done_paths() if resume else set()
    summary = Summary(out=out)

    def todo() -> Iterator[str]:
        for path in iter_paths(specs):
            if path in done:
                summary.skipped += 1
            else:
                yield path

    show = sys.stderr.isatty() if progress is None else progress
    bar = _Bar(sum(1 for path in iter_paths(specs) if path not in done)) if show else None
    started = time.perf_counter()
    with contextlib.ExitStack() as stack:
        if bar is not None:
            stack.callback(bar.close)
        # Rows read so far reach a part file however the loop ends.
        stack.callback(sink.flush)
        if sequential:
            summary.where = "this process"
            rows = _rows_here(todo(), check or check_file, resolution_um)
        else:
            distributed = _distributed()
            address = scheduler_address(scheduler)
            if client is None and address is not None:
                client = stack.enter_context(distributed.Client(address))
            elif client is None:
                cluster = stack.enter_context(local_cluster(workers, processes))
                client = stack.enter_context(distributed.Client(cluster))
            threads = sum(client.nthreads().values())
            workers_count = len(client.nthreads())
            summary.where = (f"{workers_count} worker{'s' if workers_count != 1 else ''}, "
                             f"{threads} thread{'s' if threads != 1 else ''}")
            if address is not None:
                summary.where += f" at {address}"
            rows = _rows_on_dask(client, todo(), check or check_on_worker, resolution_um,
                                 window or max(8, TASKS_PER_THREAD * threads))
        for row in rows:
            sink.add(row)
            summary.files += 1
            summary.bytes += row["size_bytes"] or 0
            if row["error"] is not None:
                summary.failures += 1
            else:
                summary.verdicts[row["verdict"]] += 1
            if bar is not None:
                bar.step()
    sink.finish(keep_earlier=resume)
    summary.seconds = time.perf_counter() - started
    if duplicates:
        from tolm.corpus.duplicates import duplicate_groups, write_duplicates

        groups = duplicate_groups(out)
        summary.duplicates_out = duplicates_path(out)
        write_duplicates(groups, summary.duplicates_out)
        summary.duplicate_groups = len(groups)
        summary.files_in_duplicate_groups = sum(group.files for group in groups)
    return summary
