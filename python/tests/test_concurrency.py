"""Edits of one DCX file at once, from threads and processes of Python and from pcxtool, all
come through: every page due is there, once, and the file checks.

Each page carries a marker in its first pixels: a class (stable or doomed) and a number.
The file starts with DOOMED doomed pages in front of STABLE stable ones. Deletes and replaces
take page 1, which is always a doomed page (fewer deletes than doomed pages); replacing adds
a doomed page in its place. Appends go at the end and inserts at DOOMED + 1, which is always
behind every doomed page and within the file (no more deletes than stable pages), and both
add stable pages. So whatever order the edits run in, the stable pages are exactly known
and the count of doomed ones is too.
"""
import os
import subprocess
import sys
import threading

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
from conftest import PCXTOOL  # noqa: E402

import pcxfilter  # noqa: E402

STABLE, DOOMED = 0, 1
DOOMED_PAGES = 60
STABLE_PAGES = 60
WIDTH, HEIGHT = 8, 2
TIMEOUT = 240  # seconds for the whole run: a deadlock fails instead of hanging

# Each actor's edits, in turn: ("append" | "insert" | "delete" | "replace", ...).
PATTERN = ["append", "delete", "insert", "append", "replace", "append"]


def marked(kind, number):
    """An 8-bit grey page whose first pixels say kind and number."""
    pixels = np.full((HEIGHT, WIDTH), 7, np.uint8)
    pixels[0, :3] = (kind, number >> 8, number & 0xFF)
    return pixels


def marker(page):
    """(kind, number) of a page read back."""
    grey = page.palette[page.pixels][0, :3, 0] if page.pixels.ndim == 2 else page.pixels[0, :3, 0]
    return int(grey[0]), int(grey[1]) << 8 | int(grey[2])


def python_edits(path, actor, count):
    """count edits by actor, in PATTERN's turn; the numbers of its pages start at actor * 1000."""
    for i in range(count):
        number = actor * 1000 + i
        edit = PATTERN[i % len(PATTERN)]
        if edit == "append":
            pcxfilter.write(path, marked(STABLE, number), bits=8, append=True)
        elif edit == "insert":
            pcxfilter.write(path, marked(STABLE, number), bits=8, insert=DOOMED_PAGES + 1)
        elif edit == "replace":
            pcxfilter.write(path, marked(DOOMED, number), bits=8, replace=1)
        else:
            pcxfilter.delete(path, 1)


def pcxtool_edits(path, actor, count, folder):
    """count edits by pcxtool: appends and deletes in turn."""
    for i in range(count):
        if i % 2 == 0:
            number = actor * 1000 + i
            source = os.path.join(folder, "page-%d.pgm" % number)
            with open(source, "wb") as file:
                file.write(b"P5 %d %d 255\n" % (WIDTH, HEIGHT) + marked(STABLE, number).tobytes())
            subprocess.run([PCXTOOL, "encode", source, "--bits", "8", "--append", "-o", path],
                           check=True, capture_output=True, timeout=TIMEOUT)
        else:
            subprocess.run([PCXTOOL, "delete", path, "1"], check=True, capture_output=True,
                           timeout=TIMEOUT)


def expected(actor, count, edits):
    """The stable numbers actor adds, the doomed ones it may add, and its deletes."""
    stable, doomed, deletes = set(), set(), 0
    for i in range(count):
        edit = edits(i)
        if edit in ("append", "insert"):
            stable.add(actor * 1000 + i)
        elif edit == "replace":
            doomed.add(actor * 1000 + i)
        else:
            deletes += 1
    return stable, doomed, deletes


def test_python_and_pcxtool_edits_at_once_lose_and_damage_nothing(tmp_path):
    path = str(tmp_path / "shared.dcx")
    for number in range(DOOMED_PAGES):
        pcxfilter.write(path, marked(DOOMED, number), bits=8, append=True)
    for number in range(STABLE_PAGES):
        pcxfilter.write(path, marked(STABLE, number), bits=8, append=True)

    threads = {1: 24, 2: 24, 3: 24, 4: 24}   # actor: edits, threads of this process
    processes = {5: 24, 6: 24}                # separate Python processes
    tools = {7: 24, 8: 24}                    # pcxtool, appending and deleting in turn
    stable, doomed = set(range(STABLE_PAGES)), set(range(DOOMED_PAGES))
    deletes = 0
    for actor, count in list(threads.items()) + list(processes.items()):
        more = expected(actor, count, lambda i: PATTERN[i % len(PATTERN)])
        stable |= more[0]
        doomed |= more[1]
        deletes += more[2]
    for actor, count in tools.items():
        more = expected(actor, count, lambda i: "append" if i % 2 == 0 else "delete")
        stable |= more[0]
        deletes += more[2]
    assert deletes < DOOMED_PAGES and deletes <= STABLE_PAGES

    failures = []

    def guarded(work, *args):
        try:
            work(*args)
        except BaseException as error:  # noqa: B036  every failure is the test's
            failures.append(error)

    workers = [threading.Thread(target=guarded, args=(python_edits, path, actor, count))
               for actor, count in threads.items()]
    workers += [threading.Thread(target=guarded,
                                 args=(pcxtool_edits, path, actor, count, str(tmp_path)))
                for actor, count in tools.items()]
    script = ("import sys; sys.path.insert(0, %r); import test_concurrency as t; "
              "t.python_edits(sys.argv[1], int(sys.argv[2]), int(sys.argv[3]))"
              % os.path.dirname(__file__))
    children = [subprocess.Popen([sys.executable, "-c", script, path, str(actor), str(count)],
                                 stderr=subprocess.PIPE)
                for actor, count in processes.items()]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join(TIMEOUT)
    for child in children:
        _, errors = child.communicate(timeout=TIMEOUT)
        if child.returncode != 0:
            failures.append(errors.decode(errors="replace"))
    assert not any(worker.is_alive() for worker in workers), "an edit never finished"
    assert failures == []

    subprocess.run([PCXTOOL, "check", path], check=True, capture_output=True, timeout=TIMEOUT)
    found = [marker(pcxfilter.read(path, entry.page)) for entry in pcxfilter.info(path)]
    left = DOOMED_PAGES - deletes
    assert len(found) == len(stable) + left
    # The doomed pages all in front, each from the doomed numbers and none twice.
    assert [kind for kind, _ in found[:left]] == [DOOMED] * left
    front = [number for _, number in found[:left]]
    assert len(set(front)) == left and set(front) <= doomed
    assert sorted(number for kind, number in found[left:] if kind == STABLE) == sorted(stable)
