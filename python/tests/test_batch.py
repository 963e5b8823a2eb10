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
