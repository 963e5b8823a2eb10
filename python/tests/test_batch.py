"""pcxfilter.batch on a LocalCluster: outputs as pcxtool decodes them, failures in the manifest,
a lost worker's tasks done again, reruns that resume."""
import json
import os
import signal
import subprocess
import sys
import time

import numpy as np
import pytest
from conftest import PCXTOOL, drawing

import pcxfilter
from pcxfilter import batch

FILES = 500


@pytest.fixture(scope="module")
def archive(tmp_path_factory):
    """FILES sources in a tree: fax pages, grey and colour pages, DCX files of three pages,
    every 25th cut short and every 50th not a picture at all."""
    root = tmp_path_factory.mktemp("archive")
    fax = (drawing("text_page", 1728, 400)[..., 0] // 255).astype(np.uint8)
    grey = drawing("grey_ramp", 300, 200)[..., 0].copy()
    card = drawing("card", 301, 203)
    for number in range(FILES):
        folder = root / ("box%d" % (number % 7))
        folder.mkdir(exist_ok=True)
        kind = number % 4
        name = str(folder / ("f%03d.%s" % (number, "dcx" if kind == 3 else "pcx")))
        if number % 50 == 49:
            with open(name, "wb") as file:
                file.write(b"%PDF-1.4 not a PCX file\n" * (number % 3))
            continue
        if kind == 0:
            pcxfilter.write(name, np.roll(fax, number, axis=1), bits=1, dpi=(204, 196))
        elif kind == 1:
            pcxfilter.write(name, np.roll(grey, number, axis=1))
        elif kind == 2:
            pcxfilter.write(name, np.roll(card, number, axis=0))
        else:
            for page, pixels in enumerate((fax, card, grey)):
                pcxfilter.write(name, pixels, bits=1 if page == 0 else None, append=page > 0)
        if number % 25 == 12:
            data = open(name, "rb").read()
            with open(name, "wb") as file:
                file.write(data[:len(data) * 2 // 3])
    return root


def references(archive, folder):
    """pcxtool's decode (--salvage) of every page: {(relative source, page): PNG bytes}, and
    the sources it failed on, in whole or in part."""
    sources = sorted(str(path) for path in archive.rglob("*") if path.is_file())
    folder.mkdir()
    wanted, refused = {}, set()
    for source in sources:
        relative = os.path.relpath(source, archive)
        stem = os.path.splitext(os.path.basename(source))[0]
        result = subprocess.run([PCXTOOL, "decode", source, "--page", "all", "--salvage", "-o",
                                 str(folder / (stem + "-%d.png"))], capture_output=True)
        made = sorted(folder.glob(stem + "-*.png"))
        if result.returncode != 0:
            refused.add(relative)
        for path in made:
            wanted[(relative, int(path.stem.rsplit("-", 1)[1]))] = path.read_bytes()
    return wanted, refused


def worker_pids(parent):
    """The worker processes the batch's LocalCluster spawned."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as stat:
                ppid = int(stat.read().rsplit(")", 1)[1].split()[1])
            with open("/proc/%s/cmdline" % entry, "rb") as cmdline:
                command = cmdline.read()
        except (OSError, IndexError, ValueError):
            continue
        if ppid == parent and b"spawn_main" in command:
            found.append(int(entry))
    return found


def outputs(folder):
    return [name for _, _, names in os.walk(folder) for name in names if name.endswith(".png")]


def test_batch_survives_a_killed_worker_and_matches_pcxtool(archive, tmp_path):
    destination = tmp_path / "out"
    process = subprocess.Popen([sys.executable, "-m", "pcxfilter.batch", str(archive),
                                str(destination), "--to", "png", "--workers", "4",
                                "--salvage"],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    killed = None
    deadline = time.monotonic() + 120
    while process.poll() is None and time.monotonic() < deadline:
        workers = worker_pids(process.pid)
        if len(workers) == 4 and destination.exists() and len(outputs(destination)) >= 20:
            killed = workers[0]
            os.kill(killed, signal.SIGKILL)
            break
        time.sleep(0.005)
    _, err = process.communicate(timeout=180)
    assert killed is not None, "the batch ended before a worker could be killed"
    assert process.returncode == 1, err  # the refused sources fail the run, nothing else
    assert killed not in worker_pids(process.pid)
    assert b"files" in err and b"pages" in err  # progress on stderr

    records = [json.loads(line) for line in open(destination / "manifest.jsonl")]
    wanted, refused = references(archive, tmp_path / "reference")
    failed = {os.path.relpath(r["source"], archive) for r in records if r["status"] == "failed"}
    assert failed == refused and refused
    assert all(r["message"] for r in records if r["status"] == "failed")
    # A DCX file cut short in its last page keeps its first pages.
    assert any(r["page"] > 0 for r in records if r["status"] == "failed")
    # Pages a lost task completed before its worker died are "skipped" when it runs again.
    done = {(os.path.relpath(r["source"], archive), r["page"]): r for r in records
            if r["status"] in ("ok", "damaged", "skipped")}
    assert set(done) == set(wanted)
    # Files cut short inside their data: written, and said to be damaged.
    assert any(r["status"] == "damaged" and r["message"] for r in records)
    for key, entry in done.items():
        with open(entry["output"], "rb") as file:
            data = file.read()
        assert data == wanted[key], key
        assert entry["bytes"] == len(data) and entry["seconds"] >= 0
    # Nothing half-written is left behind, and no output is missing.
    assert len(outputs(destination)) == len(wanted)
    assert not [n for _, _, names in os.walk(destination) for n in names if n.endswith(".part")]


def test_rerun_skips_complete_outputs_and_redoes_the_rest(archive, tmp_path):
    small = tmp_path / "small"
    for number, source in enumerate(sorted(archive.rglob("f00*"))):
        target = small / source.relative_to(archive)
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_bytes(source.read_bytes())
    destination = tmp_path / "out"
    first = batch.run(str(small), str(destination), "pnm", workers=2, progress=False)
    assert {r["status"] for r in first} <= {"ok", "damaged", "failed"}
    redo = [r for r in first if r["status"] == "ok"][:3]
    for entry in redo:
        os.unlink(entry["output"])
    # A leftover temporary of a lost task is not an output.
    junk = os.path.join(os.path.dirname(redo[0]["output"]),
                        "." + os.path.basename(redo[0]["output"]) + ".999.part")
    open(junk, "wb").close()
    second = batch.run(str(small), str(destination), "pnm", workers=2, progress=False)
    status = {(r["source"], r["page"]): r["status"] for r in second}
    for entry in first:
        key = (entry["source"], entry["page"])
        if entry in redo:
            assert status[key] == "ok"
        elif entry["status"] != "failed":
            assert status[key] == "skipped"
    assert not os.path.exists(junk)
    for entry in second:
        if entry["output"]:
            with open(entry["output"], "rb") as file:
                assert file.read(2) == b"P6"


def test_targets_the_build_cannot_write_fail_before_any_work(archive, tmp_path):
    for target in ("tif", "pdf"):
        why = batch.missing_writer(target)
        if why is None:
            continue
        result = subprocess.run([sys.executable, "-m", "pcxfilter.batch", str(archive),
                                 str(tmp_path / target), "--to", target],
                                capture_output=True, text=True)
        assert result.returncode != 0 and "no %s writer" % target.upper()[:3] in \
            result.stderr.replace("TIFF", "TIF")
        assert not os.path.exists(tmp_path / target / "manifest.jsonl")


def test_pcx_outputs_keep_each_page(archive, tmp_path):
    source = sorted(archive.rglob("f003.dcx"))[0]
    records = batch.run(str(source), str(tmp_path), "pcx", workers=1, progress=False)
    assert [r["page"] for r in records] == [1, 2, 3]
    for entry in records:
        original = pcxfilter.read(str(source), entry["page"])
        copy = pcxfilter.read(entry["output"])
        np.testing.assert_array_equal(copy.pixels, original.pixels)
        assert copy.dpi == original.dpi


def test_damaged_pages_fail_unless_salvaged(archive, tmp_path):
    cut = [str(path) for path in sorted(archive.rglob("f*2.*"))
           if int(path.stem[1:]) % 25 == 12 and path.suffix == ".pcx"]
    listing = tmp_path / "cut.txt"
    listing.write_text("\n".join(cut) + "\n")
    refused = batch.run(str(listing), str(tmp_path / "strict"), "png", workers=1,
                        progress=False)
    assert refused and all(r["status"] == "failed" and "damaged" in r["message"]
                           for r in refused if r["page"] > 0)
    assert not list((tmp_path / "strict").rglob("*.png"))
    salvaged = batch.run(str(listing), str(tmp_path / "salvaged"), "png", workers=1,
                         progress=False, salvage=True)
    assert [r["page"] for r in salvaged] == [r["page"] for r in refused]
    for entry in salvaged:
        assert entry["status"] == "damaged" and "ends at row" in entry["message"]
        assert os.path.getsize(entry["output"]) == entry["bytes"] > 0


@pytest.mark.parametrize("target", ["tif", "pdf"])
def test_many_page_writers_take_every_page_of_a_file(archive, tmp_path, target):
    if batch.missing_writer(target):
        pytest.skip(batch.missing_writer(target))
    source = sorted(archive.rglob("f003.dcx"))[0]
    records = batch.run(str(source), str(tmp_path / "out"), target, workers=1, progress=False)
    assert [(r["page"], r["status"]) for r in records] == [(1, "ok"), (2, "ok"), (3, "ok")]
    assert len({r["output"] for r in records}) == 1
    reference = str(tmp_path / ("reference." + target))
    subprocess.run([PCXTOOL, "decode", str(source), "--page", "all", "-o", reference],
                   check=True)
    with open(records[0]["output"], "rb") as ours, open(reference, "rb") as theirs:
        ours, theirs = ours.read(), theirs.read()
    if target == "pdf":
        # Each PDF gets a document ID of its own in its trailer; all before it is the same.
        ours, theirs = ours.split(b"trailer")[0], theirs.split(b"trailer")[0]
    assert ours == theirs


@pytest.fixture(scope="module")
def client():
    """A LocalCluster of two worker processes for the tests of small trees."""
    from dask.distributed import Client, LocalCluster
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                      dashboard_address=None) as cluster, Client(cluster) as connected:
        yield connected


def small_page(path, pages=1):
    """A PCX file (pages=1 and a .pcx name) or a DCX file of pages small pages."""
    pixels = np.arange(12, dtype=np.uint8).reshape(3, 4) % 2
    for page in range(pages):
        pcxfilter.write(path, pixels, bits=1, append=page > 0 or path.endswith(".dcx"))


def by_source(records):
    return {os.fsencode(r["source"]): r for r in records}


@pytest.mark.parametrize("files, clashing", [
    ({"a.pcx": 1, "a.dcx": 1}, {"a.pcx": "a.dcx", "a.dcx": "a.pcx"}),
    ({"two-1.pcx": 1, "two.dcx": 2}, {"two-1.pcx": "two.dcx", "two.dcx": "two-1.pcx"}),
    ({"sub/x.pcx": 1, "sub/x.DCX": 1, "y.pcx": 1}, {"sub/x.pcx": "sub/x.DCX",
                                                   "sub/x.DCX": "sub/x.pcx"}),
    # Names that cannot meet: a DCX file of one page makes two.png, not two-1.png.
    ({"two-1.pcx": 1, "two.dcx": 1}, {}),
    ({"a.pcx": 1, "a.dcx": 3}, {}),
    ({"two-01.pcx": 1, "two.dcx": 2}, {}),
])
@pytest.mark.parametrize("files_per_task", [1, 8])
def test_sources_that_would_share_an_output_are_both_refused(tmp_path, client, files, clashing,
                                                             files_per_task):
    source = tmp_path / "src"
    for name, pages in files.items():
        (source / name).parent.mkdir(parents=True, exist_ok=True)
        small_page(str(source / name), pages)
    folds = batch.folds_case(str(tmp_path))
    records = batch.run(str(source), str(tmp_path / "out"), "png", client=client,
                        progress=False, files_per_task=files_per_task)
    found = {os.path.relpath(r["source"], source): r for r in records}
    assert set(found) == set(files)
    for name, entry in found.items():
        if name in clashing and not (folds and name.lower() != name):
            assert entry["status"] == "failed" and entry["page"] == 0 and not entry["output"]
            assert str(source / clashing[name]) in entry["message"], entry
        elif not folds:
            assert entry["status"] == "ok", entry
    made = [r["output"] for r in records if r["status"] == "ok"]
    assert len(set(made)) == len(made) == len(outputs(tmp_path / "out"))


def test_what_is_not_a_regular_file_fails_unopened(tmp_path):
    import socket
    source = tmp_path / "src"
    (source / "sub").mkdir(parents=True)
    small_page(str(source / "good.pcx"))
    os.mkfifo(source / "fifo.pcx")
    os.mkfifo(tmp_path / "listed.dcx")
    os.symlink(source / "fifo.pcx", source / "sub" / "link.pcx")
    server = socket.socket(socket.AF_UNIX)
    server.bind(str(source / "sub" / "socket.dcx"))
    listing = tmp_path / "list.txt"
    listing.write_text("src/good.pcx\nlisted.dcx\n")
    try:
        for given, destination in ((source, tmp_path / "tree"), (listing, tmp_path / "list")):
            result = subprocess.run([sys.executable, "-m", "pcxfilter.batch", str(given),
                                     str(destination), "--to", "png", "--workers", "1",
                                     "--quiet"], capture_output=True, text=True, timeout=120)
            assert result.returncode == 1, result.stderr
            records = [json.loads(line) for line in open(destination / "manifest.jsonl")]
            status = {os.path.basename(r["source"]): (r["status"], r["message"])
                      for r in records}
            assert status.pop("good.pcx") == ("ok", "")
            assert set(status.values()) == {("failed", "is not a regular file")}
            assert len(status) == (3 if given == source else 1)
    finally:
        server.close()


def test_a_folder_that_cannot_be_listed_is_a_failed_line(tmp_path, client, monkeypatch):
    source = tmp_path / "src"
    (source / "locked").mkdir(parents=True)
    small_page(str(source / "locked" / "hidden.pcx"))
    small_page(str(source / "seen.pcx"))
    locked = str(source / "locked")
    listing = os.scandir

    def scandir(path="."):
        if os.fspath(path) == locked:
            raise PermissionError(13, "Permission denied", locked)
        return listing(path)

    monkeypatch.setattr(os, "scandir", scandir)
    records = batch.run(str(source), str(tmp_path / "out"), "png", client=client,
                        progress=False)
    monkeypatch.undo()
    assert [(os.path.relpath(r["source"], source), r["status"]) for r in records] == [
        ("seen.pcx", "ok"), ("locked", "failed")]
    assert "Permission denied" in records[1]["message"]


def test_a_destination_inside_the_source_is_not_converted_again(tmp_path, client):
    source = tmp_path / "src"
    source.mkdir()
    small_page(str(source / "a.pcx"))
    for run in range(3):
        records = batch.run(str(source), str(source / "out"), "pcx", client=client,
                            progress=False)
        assert [(r["source"], r["status"]) for r in records] == [
            (str(source / "a.pcx"), "skipped" if run else "ok")]
    assert not (source / "out" / "out").exists()


@pytest.mark.parametrize("target", ["png", "pcx"])
def test_names_that_are_not_utf8_are_converted(tmp_path, client, target):
    source = os.path.join(os.fsencode(tmp_path), b"src\xff")
    os.makedirs(os.path.join(source, b"d\xe9"))
    good = os.path.join(source, b"d\xe9", b"caf\xe9.dcx")
    bad = os.path.join(source, b"bad\xe9.pcx")
    small_page(str(tmp_path / "page.dcx"), 2)
    os.rename(tmp_path / "page.dcx", good)
    with open(bad, "wb") as file:
        file.write(b"not a picture")
    destination = os.path.join(os.fsencode(tmp_path), b"out\xfe")
    records = batch.run(os.fsdecode(source), os.fsdecode(destination), target, client=client,
                        progress=False)
    # The manifest as a reader gets it: names back as bytes through os.fsencode.
    with open(os.path.join(destination, b"manifest.jsonl"), encoding="utf-8") as manifest:
        read = [json.loads(line) for line in manifest]
    assert read == records
    assert [(os.fsencode(r["source"]), r["page"], r["status"]) for r in read] == [
        (bad, 0, "failed"), (good, 1, "ok"), (good, 2, "ok")]
    assert read[0]["message"] == "not a readable PCX page (ERR_BAD_FORMAT)"
    ext = batch.TARGETS[target].encode()
    for page, entry in enumerate(read[1:], 1):
        assert os.fsencode(entry["output"]) == os.path.join(destination, b"d\xe9",
                                                            b"caf\xe9-%d." % page + ext)
        assert os.path.getsize(entry["output"]) == entry["bytes"] > 0
        with open(entry["output"], "rb") as file:
            assert file.read(4) == {"png": b"\x89PNG", "pcx": b"\x0a\x05\x01\x01"}[target]


def test_a_task_past_its_time_limit_fails_and_the_manifest_is_written(tmp_path, monkeypatch):
    import threading
    from dask.distributed import Client, LocalCluster
    source = tmp_path / "src"
    source.mkdir()
    for name in ("a.pcx", "stuck.pcx", "z.pcx"):
        small_page(str(source / name))
    release = threading.Event()
    convert = batch.convert_file

    def stalling(path, *args):
        if path.endswith("stuck.pcx"):
            release.wait(60)
        return convert(path, *args)

    monkeypatch.setattr(batch, "convert_file", stalling)
    try:
        # Workers in this process, so that they see the stalling conversion.
        with LocalCluster(n_workers=1, threads_per_worker=2, processes=False,
                          dashboard_address=None) as cluster, Client(cluster) as local:
            records = batch.run(str(source), str(tmp_path / "out"), "png", client=local,
                                progress=False, files_per_task=1, task_timeout=0.5)
    finally:
        release.set()
    assert [(os.path.basename(r["source"]), r["status"]) for r in records] == [
        ("a.pcx", "ok"), ("stuck.pcx", "failed"), ("z.pcx", "ok")]
    assert "time limit" in records[1]["message"]
    assert len(open(tmp_path / "out" / "manifest.jsonl").readlines()) == 3


def test_a_source_that_cannot_be_read_is_one_line_and_makes_nothing(tmp_path):
    os.mkfifo(tmp_path / "fifo")
    for given, words in (("nosuch", "nosuch: cannot open: No such file or directory"),
                         ("nosuch.dcx", "nosuch.dcx: cannot open: No such file or directory"),
                         ("fifo", "fifo: is not a regular file")):
        result = subprocess.run([sys.executable, "-m", "pcxfilter.batch", given, "out", "--to",
                                 "png"], capture_output=True, text=True, cwd=tmp_path,
                                timeout=60)
        assert (result.returncode, result.stderr) == (2, "pcxfilter.batch: %s\n" % words)
        assert not (tmp_path / "out").exists()


def test_each_failure_names_its_file_once(tmp_path):
    source = tmp_path / "src"
    source.mkdir()
    (source / "junk.pcx").write_bytes(b"not a picture")
    result = subprocess.run([sys.executable, "-m", "pcxfilter.batch", str(source),
                             str(tmp_path / "out"), "--to", "png", "--workers", "1", "--quiet"],
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 1
    lines = [line for line in result.stderr.splitlines() if line.startswith("pcxfilter")]
    assert lines == ["pcxfilter.batch: %s: not a readable PCX page (ERR_BAD_FORMAT)"
                     % (source / "junk.pcx")]
