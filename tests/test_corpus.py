"""Corpus runs: one row per file on a real Dask cluster, duplicate groups, error rows, resuming
and a worker that dies mid-run."""

import gzip
import json
import os
import re
import shutil
import warnings

import pytest

import _tolm

distributed = pytest.importorskip(
    "distributed", reason="the corpus extra is not installed: pip install 'tolm[corpus]'")
pq = pytest.importorskip(
    "pyarrow.parquet", reason="the corpus extra is not installed: pip install 'tolm[corpus]'")

import dask  # noqa: E402

from conftest import CORPUS_DIR, corpus_params, require_corpus  # noqa: E402
import tolm  # noqa: E402
from tolm import cli  # noqa: E402
from tolm.corpus import (COLUMN_NAMES, check_corpus, check_file, duplicate_groups,  # noqa: E402
                         duplicates_path, iter_paths, local_cluster)
from tolm.corpus.run import _rows_on_dask  # noqa: E402

BGCODE_DIR = CORPUS_DIR.parent / "bgcode"
# The print every variant is made from: small, several layers, a known slicer.
BASE = "kisslicer-thinbox.gcode"


def pad_numbers(text):
    """The same moves with every decimal of a G0/G1 line written with one more trailing zero."""
    return "".join(
        re.sub(r"([XYZEF]-?\d+\.\d+)", r"\g<1>0", line) if line.startswith(("G0", "G1")) else line
        for line in text.splitlines(True))


def variants(data):
    """Files that deposit the same material as the G-code `data`: name -> (bytes, whether they
    are the same program)."""
    text = data.decode()
    plan = _tolm.Program.from_gcode(text)
    edited = plan.copy()
    for seed in range(40):  # reversals and reorders of toolpaths keep the material
        edited.apply_sampled(seed)
    lines = text.splitlines(True)
    texts = {
        "comments.gcode": ("".join(line + ("; a note\n" if k % 7 == 0 else "")
                                   for k, line in enumerate(lines)), True),
        "padded.gcode": (pad_numbers(text), True),
        "reemitted.gcode": (plan.to_gcode(), False),
        "reordered.gcode": (edited.to_gcode(), False),
    }
    return {"copy.gcode": (data, True)} | {
        name: (content.encode(), same) for name, (content, same) in texts.items()}


# Files that cannot be read or checked, and the start of their error.
BAD_FILES = {
    "truncated.gcode.gz": "NotGcode: gzip: truncated",
    "truncated.bgcode": "NotGcode: bgcode: truncated",
    "binary.gcode": "NotGcode: binary file, not G-code",
    "unreadable.gcode": "FileNotFoundError:",
}


def write_bad_files(folder):
    """The files of BAD_FILES."""
    text = (CORPUS_DIR / BASE).read_bytes()
    packed = gzip.compress(text)
    (folder / "truncated.gcode.gz").write_bytes(packed[: len(packed) // 2])
    bgcode = next(BGCODE_DIR.glob("*.bgcode")).read_bytes()
    (folder / "truncated.bgcode").write_bytes(bgcode[: len(bgcode) // 2])
    (folder / "binary.gcode").write_bytes(bytes(range(256)) * 16)
    os.symlink(folder / "no-such-target.gcode", folder / "unreadable.gcode")


@pytest.fixture(scope="module")
def corpus_folder(tmp_path_factory):
    """The shared corpus, variants of one print in a subfolder, and files that fail."""
    require_corpus()
    folder = tmp_path_factory.mktemp("corpus")
    for source in (CORPUS_DIR, BGCODE_DIR):
        (folder / source.name).mkdir()
        for path in source.glob("*.*code"):
            shutil.copyfile(path, folder / source.name / path.name)
    (folder / "variants").mkdir()
    for name, (content, _) in variants((CORPUS_DIR / BASE).read_bytes()).items():
        (folder / "variants" / name).write_bytes(content)
    (folder / "bad").mkdir()
    write_bad_files(folder / "bad")
    return folder


@pytest.fixture(scope="module")
def sequential(corpus_folder, tmp_path_factory):
    """The rows of the corpus folder checked one after another in this process."""
    out = tmp_path_factory.mktemp("sequential") / "rows.parquet"
    summary = check_corpus([corpus_folder], out, sequential=True, duplicates=True)
    return summary, rows_by_path(out)


@pytest.fixture(scope="module")
def cluster():
    """A local cluster of two worker processes; a task whose worker dies is tried once more."""
    with dask.config.set({"distributed.scheduler.allowed-failures": 1}):
        with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                      dashboard_address=None, silence_logs=50) as local:
            with distributed.Client(local) as client:
                yield client


def rows_by_path(out):
    rows = pq.read_table(out).to_pylist()
    by_path = {row["path"]: row for row in rows}
    assert len(by_path) == len(rows), "a file has more than one row"
    return by_path


def without_time(row):
    return {name: value for name, value in row.items() if name != "seconds"}


# ------------------------------------------------------------------------------ finding files


def test_folders_are_searched_for_gcode_names_globs_and_lists(tmp_path):
    names = ["a.gcode", "b.GCO", "c.g", "d.bgcode", "e.gcode.gz", "deep/f.gcode",
             "deep/er/g.gco.gz", "h.txt", "i.gz", "j.stl", "k.gcode.txt"]
    for name in names:
        (tmp_path / name).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / name).write_text("G1 X1\n")
    found = [os.path.relpath(path, tmp_path) for path in iter_paths([tmp_path])]
    assert found == ["a.gcode", "b.GCO", "c.g", "d.bgcode", "e.gcode.gz", "deep/f.gcode",
                     "deep/er/g.gco.gz"]

    assert list(iter_paths([str(tmp_path / "deep" / "**" / "*.gc*")])) == [
        str(tmp_path / "deep" / "f.gcode"), str(tmp_path / "deep" / "er" / "g.gco.gz")]

    listing = tmp_path / "deep" / "list.txt"
    listing.write_text("# chosen files\nf.gcode\n\n../a.gcode\n" + str(tmp_path / "c.g") + "\n")
    assert list(iter_paths([listing])) == [
        str(tmp_path / "deep" / "f.gcode"), str(tmp_path / "a.gcode"), str(tmp_path / "c.g")]


def test_a_path_that_names_nothing_is_refused(tmp_path):
    from tolm.corpus import PathError

    with pytest.raises(PathError, match="no-such-folder: no such file or folder"):
        list(iter_paths([tmp_path / "no-such-folder"]))
    # A G-code file that is missing is still checked: its row says why.
    assert list(iter_paths([tmp_path / "gone.gcode"])) == [str(tmp_path / "gone.gcode")]


# ------------------------------------------------------------------------------------- rows


def test_a_row_has_every_column_and_the_figures_of_the_whole_plan_functions():
    require_corpus()
    path = CORPUS_DIR / BASE
    row = check_file(path)
    assert list(row) == list(COLUMN_NAMES)
    assert row["error"] is None
    program_json, diagnostics = _tolm.parse_gcode(path.read_text())
    deposit = json.loads(_tolm.deposit_stats(program_json))
    assert row["deposited_cells"] == deposit["total_cells"] > 0
    assert row["max_multiplicity"] == deposit["max_multiplicity"]
    assert row["extrusions"] == json.loads(diagnostics)["extruding_toolpaths"] > 0
    assert row["estimate_s"] == tolm.estimate(path)["total_s"]
    assert (row["slicer"], row["slicer_version"]) == ("KISSlicer - FREE", None)
    assert row["slicer_estimate_s"] == 150.0 and row["slicer_model_s"] is None
    assert row["estimate_difference"] == pytest.approx(row["estimate_s"] / 150.0 - 1)
    assert row["size_bytes"] == path.stat().st_size and len(row["sha256"]) == 64
    assert row["verdict"] in ("ok", "warning")
    # Another resolution: another fingerprint, the same program.
    finer = check_file(path, resolution_um=100)
    assert finer["material_fingerprint"] != row["material_fingerprint"]
    assert finer["canonical_hash"] == row["canonical_hash"]


def test_a_bambu_row_compares_the_estimate_with_the_model_time():
    """BambuStudio's total adds a start-sequence allowance the file does not command: the
    difference is taken against the model time the file states beside it."""
    require_corpus()
    row = check_file(CORPUS_DIR / "bambustudio-cube.gcode")
    slicer = tolm.estimate(CORPUS_DIR / "bambustudio-cube.gcode")["slicer"]
    assert slicer["compared_to"] == "model"
    assert row["slicer_model_s"] == slicer["model_estimate_s"] < row["slicer_estimate_s"]
    assert row["estimate_difference"] == pytest.approx(slicer["difference"])


@pytest.mark.parametrize("corpus_file", corpus_params(), indirect=True)
def test_identities_are_those_of_the_plan_functions(corpus_file):
    """Where layers come from markers, the check's plan is the parser's: the same fingerprint
    and content hash as the whole-plan functions."""
    row = check_file(corpus_file)
    if row["layers_from"] != "markers":
        pytest.skip("layers cut by Z: the whole-plan functions cut at markers only")
    program_json, _ = _tolm.parse_gcode(corpus_file.read_text(errors="replace"))
    assert row["material_fingerprint"] == _tolm.material_fingerprint(program_json)
    assert row["canonical_hash"] == _tolm.canonical_hash(program_json)


@pytest.mark.parametrize("producer, slicer, version", [
    ("PrusaSlicer 2.7.4+MacOS-x64", "PrusaSlicer", "2.7.4+MacOS-x64"),
    ("Simplify3D(R) Version 4.0.0", "Simplify3D(R)", "4.0.0"),
    ("Cura_SteamEngine 4.8.0-beta", "Cura_SteamEngine", "4.8.0-beta"),
    ("BambuStudio 01.07.06.92", "BambuStudio", "01.07.06.92"),
    ("KISSlicer - FREE", "KISSlicer - FREE", None),
    ("", None, None),
])
def test_slicer_and_version_are_split(producer, slicer, version):
    from tolm.corpus.row import split_slicer

    assert split_slicer(producer) == (slicer, version)


def test_a_file_that_cannot_be_read_or_checked_gets_an_error_row(sequential, corpus_folder):
    _, rows = sequential
    for name, start in BAD_FILES.items():
        row = rows[str(corpus_folder / "bad" / name)]
        assert row["error"].startswith(start), row["error"]
        assert row["verdict"] is None and row["material_fingerprint"] is None
    assert rows[str(corpus_folder / "bad" / "binary.gcode")]["size_bytes"] == 4096
    # Every other file was checked.
    assert [path for path, row in rows.items()
            if row["error"] is not None and "/bad/" not in path] == []


# ------------------------------------------------------------------------------- duplicates


def test_duplicates_group_same_material_and_split_same_program(sequential, corpus_folder):
    summary, rows = sequential
    base = str(corpus_folder / "gcode" / BASE)
    group = next(group for group in duplicate_groups(summary.out)
                 if base in [path for program in group.programs for path in program.paths])
    programs = {os.path.basename(path): program.canonical_hash
                for program in group.programs for path in program.paths}
    same_program = {BASE} | {name for name, (_, same) in variants(
        (CORPUS_DIR / BASE).read_bytes()).items() if same}
    assert set(programs) == same_program | {"reemitted.gcode", "reordered.gcode"}
    assert {programs[name] for name in same_program} == {rows[base]["canonical_hash"]}
    assert len(set(programs.values())) == 3
    assert group.programs[0].canonical_hash == rows[base]["canonical_hash"]
    # Byte copies have the same bytes; the other copies of the program do not.
    sha256 = {os.path.basename(path): digest for program in group.programs
              for path, digest in program.files}
    assert sha256["copy.gcode"] == sha256[BASE] != sha256["comments.gcode"]

    # The binary file and its text twin, and nothing else in the corpus, deposit the same.
    groups = duplicate_groups(summary.out)
    assert sorted(group.files for group in groups) == [2, len(programs)]
    table = pq.read_table(duplicates_path(summary.out)).to_pylist()
    assert len(table) == sum(group.files for group in groups) == summary.files_in_duplicate_groups
    assert {row["material_group"] for row in table} == {0, 1}
    assert all(row["files_in_group"] == len(programs) and row["programs_in_group"] == 3
               for row in table if row["material_group"] == 0)


def test_files_that_deposit_nothing_or_failed_are_not_duplicates(tmp_path):
    empty = [tmp_path / "empty-1.gcode", tmp_path / "empty-2.gcode"]
    for path in empty:
        path.write_text("G28\n")
    rows = [check_file(path) for path in empty] + [check_file(tmp_path / "gone.gcode")] * 2
    assert rows[0]["material_fingerprint"] == rows[1]["material_fingerprint"]
    assert duplicate_groups(rows) == []


# --------------------------------------------------------------------------------- clusters


def test_a_cluster_gives_the_rows_of_the_sequential_run(sequential, corpus_folder, cluster,
                                                        tmp_path):
    _, expected = sequential
    out = tmp_path / "rows.parquet"
    summary = check_corpus([corpus_folder], out, client=cluster, batch_rows=7)
    rows = rows_by_path(out)
    assert {path: without_time(row) for path, row in rows.items()} == {
        path: without_time(row) for path, row in expected.items()}
    assert summary.files == len(rows) and summary.failures == 4
    assert summary.where == "2 workers, 2 threads"
    assert not os.path.exists(str(out) + ".parts")


@pytest.mark.parametrize("given", ["argument", "environment"])
def test_a_scheduler_is_named_or_found_in_the_environment(given, corpus_folder, cluster,
                                                          tmp_path, monkeypatch):
    address = cluster.scheduler_info()["address"]
    out = tmp_path / "rows.parquet"
    if given == "environment":
        monkeypatch.setenv("DASK_SCHEDULER_ADDRESS", address)
        dask.config.refresh()
        summary = check_corpus([corpus_folder / "bad"], out)
        monkeypatch.delenv("DASK_SCHEDULER_ADDRESS")
        dask.config.refresh()
    else:
        summary = check_corpus([corpus_folder / "bad"], out, scheduler=address)
    assert summary.where.endswith(f" at {address}") and summary.files == len(BAD_FILES)
    assert len(rows_by_path(out)) == len(BAD_FILES)


def test_tasks_in_flight_never_exceed_the_window(corpus_folder, cluster):
    paths = list(iter_paths([corpus_folder / "variants"])) * 3
    submitted = []

    class Counting:
        def submit(self, *args, **kwargs):
            submitted.append(args[1])
            return cluster.submit(*args, **kwargs)

    rows = []
    for row in _rows_on_dask(Counting(), paths, check_file, 200, window=3):
        assert len(submitted) - len(rows) <= 3
        rows.append(row)
    assert sorted(row["path"] for row in rows) == sorted(paths) == sorted(submitted)


def dies_on(name, marker_folder, times):
    """A check that kills its worker the first `times` times it meets the file `name`."""

    def check(path, resolution_um):
        if os.path.basename(path) == name:
            deaths = len(os.listdir(marker_folder))
            if deaths < times:
                open(os.path.join(marker_folder, str(deaths)), "w").close()
                os._exit(1)
        return check_file(path, resolution_um)

    return check


def test_a_worker_killed_mid_run_loses_no_row(corpus_folder, cluster, tmp_path):
    (tmp_path / "deaths").mkdir()
    out = tmp_path / "rows.parquet"
    folder = corpus_folder / "variants"
    # The task is tried again on a restarted worker and succeeds.
    summary = check_corpus([folder], out, client=cluster,
                           check=dies_on("padded.gcode", tmp_path / "deaths", 1))
    rows = rows_by_path(out)
    assert len(os.listdir(tmp_path / "deaths")) == 1
    assert sorted(rows) == sorted(iter_paths([folder])) and summary.failures == 0
    assert all(row["error"] is None for row in rows.values())


def test_a_file_that_keeps_killing_workers_gets_an_error_row(corpus_folder, cluster, tmp_path):
    (tmp_path / "deaths").mkdir()
    out = tmp_path / "rows.parquet"
    folder = corpus_folder / "variants"
    # One task at a time: a worker that dies takes no other file's task with it.
    summary = check_corpus([folder], out, client=cluster, window=1,
                           check=dies_on("copy.gcode", tmp_path / "deaths", 10))
    rows = rows_by_path(out)
    assert len(rows) == len(list(iter_paths([folder]))) and summary.failures == 1
    assert rows[str(folder / "copy.gcode")]["error"].startswith("KilledWorker")
    assert len(os.listdir(tmp_path / "deaths")) == 2  # the first try and the one allowed again


# ----------------------------------------------------------------------------------- resume


def stops_after(count):
    """A check that stops the run (as Ctrl-C does) when it reaches file number `count`."""
    seen = []

    def check(path, resolution_um):
        if len(seen) == count:
            raise KeyboardInterrupt
        seen.append(path)
        return check_file(path, resolution_um)

    return check


def test_resume_checks_only_the_files_without_a_row(corpus_folder, tmp_path):
    folder = corpus_folder / "variants"
    paths = list(iter_paths([folder]))
    out = tmp_path / "rows.parquet"
    # A run stopped after two files leaves their rows in part files, and no OUT.
    with pytest.raises(KeyboardInterrupt):
        check_corpus([folder], out, sequential=True, batch_rows=1, check=stops_after(2))
    assert not out.exists() and len(os.listdir(str(out) + ".parts")) == 2

    summary = check_corpus([folder], out, sequential=True, resume=True)
    assert (summary.skipped, summary.files) == (2, len(paths) - 2)
    first = rows_by_path(out)
    assert sorted(first) == sorted(paths)

    # Everything is done: nothing is checked, and the rows stay as they were.
    summary = check_corpus([folder, corpus_folder / "bad"], out, sequential=True, resume=True)
    assert (summary.skipped, summary.files) == (len(paths), 4)
    again = rows_by_path(out)
    assert {path: again[path] for path in paths} == first

    # Without --resume the table starts again.
    summary = check_corpus([corpus_folder / "bad"], out, sequential=True)
    assert sorted(rows_by_path(out)) == sorted(iter_paths([corpus_folder / "bad"]))


def test_resume_refuses_a_table_of_other_columns(corpus_folder, tmp_path):
    import pyarrow

    out = tmp_path / "rows.parquet"
    pq.write_table(pyarrow.table({"path": ["a.gcode"]}), out)
    with pytest.raises(ValueError, match="other columns .* run without --resume"):
        check_corpus([corpus_folder / "bad"], out, sequential=True, resume=True)


@pytest.mark.parametrize("processes", [False, True], ids=["threads", "processes"])
def test_the_local_cluster_has_its_workers_sized_and_without_the_profiler(processes):
    with local_cluster(2, processes) as cluster, distributed.Client(cluster) as client:
        assert sorted(client.nthreads().values()) == ([1, 1] if processes else [2])
        profiling = client.run(lambda dask_worker: "profile" in dask_worker.periodic_callbacks)
        assert list(profiling.values()) == [False] * len(client.nthreads())
    # The setting is the cluster's: a worker made afterwards profiles as Dask's default says.
    assert dask.config.get("distributed.worker.profile.enabled") is True


def test_two_local_clusters_at_once_share_no_port():
    # The scheduler's HTTP routes took Dask's fixed port, so a second run at once warned.
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with local_cluster(1, False) as first, local_cluster(1, False) as second:
            ports = {cluster.scheduler.http_server.port for cluster in (first, second)}
    assert len(ports) == 2
    assert not [w for w in caught if "already in use" in str(w.message)]


# ------------------------------------------------------------------------------ command line


def test_the_command_line_checks_a_folder_and_writes_both_tables(corpus_folder, tmp_path,
                                                                 capsys):
    out = tmp_path / "rows.parquet"
    status = cli.main(["corpus", str(corpus_folder / "variants"), str(corpus_folder / "bad"),
                       "-o", str(out), "--duplicates", "--sequential"])
    printed = capsys.readouterr().out
    assert status == 0, printed
    assert re.search(r"^checked 9 files \(.* MB\) in .* s on this process: ", printed, re.M)
    assert "failed        4 files could not be read or checked" in printed
    assert f"duplicates    1 group of 5 files: {tmp_path / 'rows.duplicates.parquet'}" in printed
    assert len(rows_by_path(out)) == 9
    assert pq.read_table(tmp_path / "rows.duplicates.parquet").num_rows == 5


@pytest.mark.parametrize("arguments, message", [
    (["no-such-folder", "-o", "out.parquet"], "no-such-folder: no such file or folder"),
    (["x.gcode", "-o", "out.parquet", "--resolution-um", "0"], "at least 1"),
    (["x.gcode", "-o", "out.duplicates.parquet"], "must not be a duplicates table"),
])
def test_command_line_usage_errors_are_one_line(arguments, message, tmp_path, capsys,
                                                monkeypatch):
    monkeypatch.chdir(tmp_path)
    assert cli.main(["corpus", *arguments, "--sequential"]) == 2
    error = capsys.readouterr().err
    assert message in error and error.count("\n") == 1


def test_a_missing_extra_is_named_in_one_line(tmp_path, capsys, monkeypatch):
    monkeypatch.setitem(__import__("sys").modules, "pyarrow", None)
    (tmp_path / "a.gcode").write_text("G1 X1\n")
    assert cli.main(["corpus", str(tmp_path), "-o", str(tmp_path / "out.parquet")]) == 2
    assert capsys.readouterr().err == (
        "tolm: tolm corpus needs Dask and pyarrow: pip install 'tolm[corpus]'\n")
