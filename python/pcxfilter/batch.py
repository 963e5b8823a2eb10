"""Convert a tree of PCX/DCX files on a Dask cluster.

    python3 -m pcxfilter.batch SRC DST --to png|pnm|pcx|tif|pdf [--scheduler tcp://HOST:PORT]
                               [--workers N] [--manifest FILE] [--salvage] [--files-per-task N]
                               [--task-timeout SECONDS]

SRC is a folder (every *.pcx and *.dcx under it), one PCX/DCX file, or a text file listing
files one a line. Each page becomes DST/<path of the source>.<ext> for a one-page file and
DST/<path of the source>-<page>.<ext> otherwise (pnm writes PPM, which every PNM reader reads);
a writer that takes many pages (TIFF, PDF) makes one DST/<path of the source>.<ext> of them all.

Work is by file: a task converts every page of --files-per-task whole files (8 by default),
never part of one. A file's page table is read once and its pages converted in order; a fax
archive's millions of small files give the cluster far more tasks than it has workers anyway,
while tasks of single pages (or single one-page files) would add the scheduler's cost of a few
milliseconds a task to every page. Only a window of tasks is in the scheduler at a time. A
task lost with its worker is run again elsewhere and skips the pages it had finished. A task
still running after --task-timeout seconds (600 by default) is given up: its files not yet done
are recorded as failed and the batch goes on.

Outputs are written under a temporary name and renamed when complete, so a rerun skips what is
there and does the rest. A file or page that fails is recorded and the batch goes on; a
damaged page (cut short, or a header whose lines are too short) fails as in pcxtool decode,
unless --salvage writes what it holds and marks it damaged. The manifest (JSON lines,
DST/manifest.jsonl by default) has one line a page (page 0: the file as a whole): source, page,
output, status (ok, damaged, skipped, failed), message, bytes, seconds. Progress goes to stderr.

What is refused, and how:
- Sources whose outputs would have the same name (a.pcx beside a.dcx; two-1.pcx beside a
  two.dcx of one page or more) are both refused before any work: each gets a failed line naming
  the other, and neither is converted, so no output stands for the wrong source. Names are
  compared as the destination's file system compares them (exactly, unless it ignores case).
- Only regular files are opened: a FIFO, device or socket gets a failed line "is not a regular
  file"; a folder that cannot be listed gets a failed line with the system's words.
- The destination folder is never walked as part of the source tree.
- A SRC that cannot be read, or a DST that cannot be made, is one line on stderr and exit
  status 2, with nothing created.
- Names are the file system's bytes, as Python's open() takes them: a name that is not UTF-8 is
  converted like any other. The manifest holds names as os.fsdecode gives them (undecodable
  bytes as lone surrogates, written "\\udcXX" in the JSON); os.fsencode(entry["source"]) gives
  the bytes back.
- A failure's message is the filter's words alone; the batch's line on stderr names the file.

Without --scheduler a LocalCluster of worker processes (--workers, one per core by default)
runs on this machine; with it, the workers of that cluster must be able to import pcxfilter.
"""

import argparse
import json
import os
import re
import stat
import sys
import tempfile
import threading
import time

import pcxfilter
from pcxfilter import _pcxfilter

# --to: the extension of the outputs and the formats table's writer that makes them.
TARGETS = {"png": "png", "pnm": "ppm", "pcx": "pcx", "tif": "tif", "pdf": "pdf"}
WRITER_NAMES = {"tif": "TIFF", "pdf": "PDF"}
SOURCE_EXTENSIONS = (".pcx", ".dcx")
TEMP_SUFFIX = ".part"
TASK_TIMEOUT = 600.0
NOT_REGULAR = "is not a regular file"
# The page suffix output_name gives: "-1", "-2", ... (no leading zeros).
PAGE_SUFFIX = re.compile(r"^(.*)-([1-9][0-9]*)$", re.DOTALL)


class Refused(Exception):
    """A run refused before anything is made; its text is one line for stderr."""


def writers():
    """{extension: whether one output file takes every page} of the formats table."""
    return dict(_pcxfilter.output_extensions())


def missing_writer(target):
    """Why --to target cannot be served by this build, or None when it can."""
    extension = TARGETS[target]
    if extension == "pcx" or extension in writers():
        return None
    name = WRITER_NAMES.get(target, target.upper())
    return ("--to %s: this build's formats table has no %s writer (it writes %s); %s output "
            "needs pcxtool's %s writer in the table" % (
                target, name, ", ".join(writers()), target, name))


def words(error):
    """A failure's words without the file and page the manifest line gives anyway."""
    if isinstance(error, pcxfilter.Error) and error.words:
        return error.words + (" (%s)" % error.name if error.name else "")
    if isinstance(error, OSError) and error.strerror:
        return error.strerror
    return str(error)


def output_name(destination, relative, page, pages, extension):
    stem = os.path.splitext(relative)[0]
    name = stem + ("" if pages == 1 else "-%d" % page) + "." + extension
    return os.path.join(destination, name)


def temp_name(output):
    folder, name = os.path.split(output)
    return os.path.join(folder, ".%s.%d%s" % (name, os.getpid(), TEMP_SUFFIX))


def regular_file(path):
    """None for a regular file (after symbolic links), else why it is not converted. Asked
    before anything opens it: opening a FIFO waits for a writer for ever."""
    try:
        mode = os.stat(path).st_mode
    except OSError as error:
        return "cannot open: %s" % words(error)
    return None if stat.S_ISREG(mode) else NOT_REGULAR


def write_page(source, page, output, extension, salvage):
    """Convert one page into output through a temporary; what damage the page has, if any
    (a damaged page fails unless salvage is set)."""
    temp = temp_name(output)
    try:
        if extension == "pcx":
            decoded = pcxfilter.read(source, page)
            if decoded.damaged and not salvage:
                damage = "the page is damaged (--salvage writes what it holds)"
                raise pcxfilter.Error("pcxfilter: %s: page %d: %s" % (source, page, damage),
                                      source, page, damage)
            bits = _pcxfilter.saved_depth(decoded.bits)
            palette = decoded.palette if decoded.pixels.ndim == 2 else None
            if palette is not None and len(palette) > 1 << bits:
                palette = palette[:1 << bits]
            pcxfilter.write(temp, decoded.pixels, bits=bits, palette=palette,
                            dpi=decoded.dpi)
            damaged = DAMAGED if decoded.damaged else ""
        else:
            damaged = _pcxfilter.convert(source, [page], temp, extension, salvage)[0]
        os.replace(temp, output)
    except BaseException:
        try:
            os.unlink(temp)
        except OSError:
            pass
        raise
    return damaged


def record(source, page, output, status, message="", size=0, seconds=0.0):
    return {"source": source, "page": page, "output": output, "status": status,
            "message": message, "bytes": size, "seconds": round(seconds, 6)}


DAMAGED = "the page is damaged: what it holds is written, the rest is blank"


def convert_document(source, relative, destination, extension, pages, salvage):
    """Every page of a file into one output (TIFF, PDF): all of them, or none."""
    output = os.path.join(destination, os.path.splitext(relative)[0] + "." + extension)
    numbers = list(range(1, pages + 1))
    if os.path.exists(output):
        size = os.path.getsize(output)
        return [record(source, page, output, "skipped", "already complete",
                       size if page == 1 else 0) for page in numbers]
    began = time.perf_counter()
    temp = temp_name(output)
    try:
        os.makedirs(os.path.dirname(output), exist_ok=True)
        damages = _pcxfilter.convert(source, numbers, temp, extension, salvage)
        os.replace(temp, output)
    except Exception as error:  # noqa: BLE001 - a failure is a result here
        try:
            os.unlink(temp)
        except OSError:
            pass
        return [record(source, 0, output, "failed", words(error), 0,
                       time.perf_counter() - began)]
    seconds = time.perf_counter() - began
    size = os.path.getsize(output)
    # The output's size and time on its first page's line.
    return [record(source, page, output, "damaged" if damage else "ok", damage,
                   size if page == 1 else 0, seconds if page == 1 else 0.0)
            for page, damage in zip(numbers, damages)]


def page_count(source):
    return _pcxfilter.page_count(source)


def convert_file(source, relative, destination, extension, salvage=False):
    """The task: every page of one file. A list of manifest records; never raises."""
    started = time.perf_counter()
    why = regular_file(source)
    if why:
        return [record(source, 0, "", "failed", why)]
    try:
        pages = page_count(source)
    except Exception as error:  # noqa: BLE001 - a failure is a result here
        return [record(source, 0, "", "failed", words(error), 0, time.perf_counter() - started)]
    if writers().get(extension):
        return convert_document(source, relative, destination, extension, pages, salvage)
    results = []
    # Page by page: a page that fails (a cut-short DCX file, say) leaves the others.
    for page in range(1, pages + 1):
        output = output_name(destination, relative, page, pages, extension)
        began = time.perf_counter()
        if os.path.exists(output):
            results.append(record(source, page, output, "skipped", "already complete",
                                  os.path.getsize(output)))
            continue
        try:
            os.makedirs(os.path.dirname(output), exist_ok=True)
            damage = write_page(source, page, output, extension, salvage)
            status, message = ("damaged", damage) if damage else ("ok", "")
            results.append(record(source, page, output, status, message,
                                  os.path.getsize(output), time.perf_counter() - began))
        except Exception as error:  # noqa: BLE001
            results.append(record(source, page, output, "failed", words(error), 0,
                                  time.perf_counter() - began))
    return results


def walk(root, skip):
    """(path, path relative to root, None) for every *.pcx and *.dcx file under root, in the
    order of os.walk with sorted names, and (path, relative, why) for what cannot be converted:
    a folder that cannot be listed, a source that is not a regular file. skip: the stat of a
    folder left out with all it holds (the destination), or None. Symbolic links to folders
    are not followed."""
    found = []
    folders = [root]
    while folders:
        folder = folders.pop()
        try:
            with os.scandir(folder) as listing:
                entries = sorted(listing, key=lambda entry: entry.name)
        except OSError as error:
            found.append((folder, os.path.relpath(folder, root),
                          "cannot list the folder: %s" % words(error)))
            continue
        below = []
        for entry in entries:
            try:
                is_folder = entry.is_dir()
            except OSError:
                is_folder = False
            if is_folder:
                if not entry.is_symlink() and not (skip and os.path.samestat(
                        skip, entry.stat(follow_symlinks=False))):
                    below.append(entry.path)
                continue
            if entry.name.lower().endswith(SOURCE_EXTENSIONS):
                why = None if entry.is_file() else regular_file(entry.path)
                found.append((entry.path, os.path.relpath(entry.path, root), why))
        folders.extend(reversed(below))
    return found


def read_listing(source):
    """The paths a list file names, one a line, taken as the file system's bytes."""
    with open(source, "rb") as listing:
        lines = [os.fsdecode(line.strip()) for line in listing.read().splitlines()]
    return [line for line in lines if line]


def find_sources(source, destination=None):
    """(path, path relative to the tree, why it is not converted or None) for every file."""
    if os.path.isdir(source):
        try:
            skip = os.stat(destination) if destination else None
        except OSError:
            skip = None
        return walk(source, skip)
    if source.lower().endswith(SOURCE_EXTENSIONS):
        return [(source, os.path.basename(source), regular_file(source))]
    base = os.path.dirname(os.path.abspath(source))
    paths, seen = [], set()
    for path in read_listing(source):
        path = path if os.path.isabs(path) else os.path.join(base, path)
        if os.path.abspath(path) not in seen:  # a file listed twice is converted once
            seen.add(os.path.abspath(path))
            paths.append(path)
    if not paths:
        return []
    root = os.path.commonpath([os.path.dirname(os.path.abspath(p)) for p in paths])
    return [(path, os.path.relpath(os.path.abspath(path), root), regular_file(path))
            for path in paths]


def folds_case(folder):
    """Whether the file system of folder takes names that differ in case as one."""
    handle, probe = tempfile.mkstemp(prefix=".pcxfilter-case-", dir=folder)
    os.close(handle)
    try:
        head, name = os.path.split(probe)
        return os.path.exists(os.path.join(head, name.upper()))
    finally:
        os.unlink(probe)


def clashes(sources, destination, extension, fold):
    """{index: why} for the sources an output name of which another source would also take:
    a.pcx and a.dcx of one page each, two-1.pcx and a two.dcx of two pages or more. fold: the
    destination takes names that differ in case as one. Only sources whose stems could meet
    have their pages counted."""
    multi = writers().get(extension)
    stems = {}
    for index, (_, relative, why) in enumerate(sources):
        if why is None:
            stem = os.path.splitext(relative)[0]
            stems.setdefault(stem.casefold() if fold else stem, []).append(index)
    candidates = set()
    for key, indices in stems.items():
        if len(indices) > 1:
            candidates.update(indices)
        match = None if multi else PAGE_SUFFIX.match(key)
        if match and match.group(1) in stems:
            candidates.update(indices + stems[match.group(1)])
    takers = {}
    for index in sorted(candidates):
        stem = os.path.splitext(sources[index][1])[0]
        try:
            pages = 1 if multi else page_count(sources[index][0])
        except Exception:  # noqa: BLE001 - it fails in its own task, making nothing
            pages = 0
        names = [stem] if pages == 1 else ["%s-%d" % (stem, page) for page in range(1, pages + 1)]
        for name in names:
            takers.setdefault(name.casefold() if fold else name, (name, []))[1].append(index)
    found = {}
    for name, indices in takers.values():
        output = os.path.join(destination, name + "." + extension)
        for index in indices:
            for other in indices:
                if other != index:
                    found.setdefault(index, {}).setdefault(os.path.abspath(sources[other][0]),
                                                      output)
    return {index: "clashes with %s: both would be written to %s; neither is converted" % (
        " and ".join(sorted(others)), list(others.values())[0])
        for index, others in found.items()}


class Progress:
    """One line on stderr, redrawn: files and pages done, failures."""

    def __init__(self, files, stream=sys.stderr):
        self.files = files
        self.done = self.pages = self.failed = 0
        self.stream = stream
        self.started = time.perf_counter()
        self.drawn = 0.0

    def step(self, results):
        self.done += 1
        self.pages += sum(1 for r in results if r["page"] > 0 and r["status"] != "failed")
        self.failed += sum(1 for r in results if r["status"] == "failed")
        now = time.perf_counter()
        if now - self.drawn > 0.2 or self.done == self.files:
            self.drawn = now
            width = 30
            filled = width * self.done // max(self.files, 1)
            rate = self.pages / max(now - self.started, 1e-9)
            self.stream.write("\rbatch [%s%s] %d/%d files, %d pages (%.0f pages/s), %d failed" % (
                "#" * filled, "." * (width - filled), self.done, self.files, self.pages, rate,
                self.failed))
            if self.done == self.files:
                self.stream.write("\n")
            self.stream.flush()


def remove_leftovers(records):
    """Temporaries of tasks whose worker died before renaming them."""
    folders = {}
    for entry in records:
        if entry["output"]:
            folder, name = os.path.split(entry["output"])
            folders.setdefault(folder, set()).add(name)
    for folder, names in folders.items():
        try:
            listing = os.listdir(folder)
        except OSError:
            continue
        for name in listing:
            if name.startswith(".") and name.endswith(TEMP_SUFFIX) and \
                    name[1:].rsplit(".", 2)[0] in names:
                try:
                    os.unlink(os.path.join(folder, name))
                except OSError:
                    pass


def convert_files(items, destination, extension, salvage, timeout=None):
    """The task: convert_file for each (path, relative path) of a group. Past timeout seconds
    the files not yet done are failed and the task returns; the call that is stuck stays in its
    thread (a file that never answers must not hold back the manifest)."""
    results = []
    failure = []

    def work():
        try:
            for path, relative in items:
                results.append(convert_file(path, relative, destination, extension, salvage))
        except BaseException as error:  # noqa: BLE001 - reported for the files left
            failure.append(words(error))

    if not timeout:
        work()
    else:
        thread = threading.Thread(target=work, name="pcxfilter-batch-task", daemon=True)
        thread.start()
        thread.join(timeout)
        if thread.is_alive():
            failure.append("no result within the task time limit of %g s (--task-timeout)"
                           % timeout)
    done = list(results)
    return done + [[record(path, 0, "", "failed", failure[0] if failure else "not converted")]
                   for path, _ in items[len(done):]]


def convert_all(client, sources, destination, extension, salvage, files_per_task, meter,
                timeout=TASK_TIMEOUT):
    """Every source through the cluster; a list of record lists in the order of the sources.

    Only a window of tasks is handed to the scheduler at a time, topped up as they finish, so
    an archive of millions of files never sits in the scheduler's memory at once."""
    from dask.distributed import as_completed

    groups = [sources[at:at + files_per_task] for at in range(0, len(sources), files_per_task)]
    window = max(64, 8 * sum(client.nthreads().values()))
    results = [None] * len(sources)
    pending = {}
    waiting = as_completed()
    next_group = 0

    def submit():
        nonlocal next_group
        items = [(os.path.abspath(path), relative) for path, relative in groups[next_group]]
        future = client.submit(convert_files, items, destination, extension, salvage, timeout,
                               key="pcxfilter-%d" % next_group, pure=False)
        pending[future] = next_group
        waiting.add(future)
        next_group += 1

    while next_group < len(groups) and len(pending) < window:
        submit()
    for future in waiting:
        group = pending.pop(future)
        first = group * files_per_task
        try:
            done = future.result()
        except Exception as error:  # noqa: BLE001 - the engine gave up on the task
            done = [[record(path, 0, "", "failed", "task lost: %s" % error)]
                    for path, _ in groups[group]]
        for offset, entries in enumerate(done):
            results[first + offset] = entries
            if meter:
                meter.step(entries)
        if next_group < len(groups):
            submit()
    return results


def check_source(source):
    """Refused unless source is a folder that lists, or a regular file that opens."""
    try:
        mode = os.stat(source).st_mode
        if stat.S_ISDIR(mode):
            os.scandir(source).close()
            return
        if not stat.S_ISREG(mode):
            raise Refused("pcxfilter.batch: %s: %s" % (source, NOT_REGULAR))
        open(source, "rb").close()
    except OSError as error:
        step = "list" if os.path.isdir(source) else "open"
        raise Refused("pcxfilter.batch: %s: cannot %s: %s" % (source, step, words(error))) \
            from None


def make_destination(source, destination):
    if os.path.isdir(source) and os.path.isdir(destination) and \
            os.path.samefile(source, destination):
        raise Refused("pcxfilter.batch: %s: the destination is the source folder" % destination)
    try:
        os.makedirs(destination, exist_ok=True)
    except OSError as error:
        raise Refused("pcxfilter.batch: %s: cannot make the folder: %s" % (
            destination, words(error))) from None


def run(source, destination, target, scheduler=None, workers=None, manifest=None,
        progress=True, client=None, files_per_task=8, salvage=False, task_timeout=TASK_TIMEOUT):
    """Convert; the manifest's records, in the order of the sources. client: a Dask client to
    use instead of connecting to scheduler or starting a LocalCluster. Raises Refused, with
    nothing made, when target cannot be written, source cannot be read or destination made."""
    from dask.distributed import Client, LocalCluster

    why = missing_writer(target)
    if why:
        raise Refused("pcxfilter.batch: " + why)
    extension = TARGETS[target]
    check_source(source)
    destination = os.path.abspath(destination)
    try:
        found = find_sources(source, destination)
    except OSError as error:
        raise Refused("pcxfilter.batch: %s: cannot read: %s" % (source, words(error))) from None
    make_destination(source, destination)
    refused = clashes(found, destination, extension, folds_case(destination))
    refused.update({index: item[2] for index, item in enumerate(found) if item[2]})
    sources = [(path, relative) for index, (path, relative, _) in enumerate(found)
               if index not in refused]
    cluster = None
    own_client = client is None
    if own_client and scheduler:
        client = Client(scheduler)
    elif own_client:
        cluster = LocalCluster(n_workers=workers or os.cpu_count(), threads_per_worker=1,
                               processes=True, dashboard_address=None)
        client = Client(cluster)
    try:
        results = convert_all(client, sources, destination, extension, salvage, files_per_task,
                              Progress(len(sources)) if progress else None, task_timeout)
    finally:
        if own_client:
            client.close()
        if cluster is not None:
            cluster.close()
    converted = iter(results)
    records = []
    for index, (path, _, _) in enumerate(found):
        records += [record(os.path.abspath(path), 0, "", "failed", refused[index])] \
            if index in refused else next(converted)
    remove_leftovers(records)
    manifest = manifest or os.path.join(destination, "manifest.jsonl")
    with open(manifest + TEMP_SUFFIX, "w", encoding="utf-8") as out:
        for entry in records:
            out.write(json.dumps(entry) + "\n")
    os.replace(manifest + TEMP_SUFFIX, manifest)
    return records


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python3 -m pcxfilter.batch",
                                     description="Convert PCX/DCX files on a Dask cluster.")
    parser.add_argument("source", metavar="SRC",
                        help="a folder of PCX/DCX files, one such file, or a list of files")
    parser.add_argument("destination", metavar="DST", help="the folder the outputs go to")
    parser.add_argument("--to", required=True, choices=sorted(TARGETS), help="output format")
    parser.add_argument("--scheduler", metavar="tcp://HOST:PORT",
                        help="an existing Dask scheduler (default: a LocalCluster here)")
    parser.add_argument("--workers", type=int, help="LocalCluster worker processes")
    parser.add_argument("--manifest", help="the manifest (default DST/manifest.jsonl)")
    parser.add_argument("--salvage", action="store_true",
                        help="write what damaged pages hold (marked damaged) instead of failing")
    parser.add_argument("--files-per-task", type=int, default=8, metavar="N",
                        help="files converted by one task (default 8)")
    parser.add_argument("--task-timeout", type=float, default=TASK_TIMEOUT, metavar="SECONDS",
                        help="a task still running after this is given up (default %g)"
                        % TASK_TIMEOUT)
    parser.add_argument("--quiet", action="store_true", help="no progress on stderr")
    options = parser.parse_args(argv)
    if options.files_per_task < 1:
        parser.error("--files-per-task is at least 1")
    if not options.task_timeout > 0:
        parser.error("--task-timeout is more than 0")
    try:
        records = run(options.source, options.destination, options.to, options.scheduler,
                      options.workers, options.manifest, not options.quiet,
                      files_per_task=options.files_per_task, salvage=options.salvage,
                      task_timeout=options.task_timeout)
    except Refused as refusal:
        sys.stderr.write("%s\n" % refusal)
        return 2
    failed = [entry for entry in records if entry["status"] == "failed"]
    for entry in failed:
        where = "" if entry["page"] == 0 else " page %d" % entry["page"]
        sys.stderr.write("pcxfilter.batch: %s%s: %s\n" % (entry["source"], where,
                                                           entry["message"]))
    return 1 if failed else 0


if __name__ == "__main__":
    # Through the package's name, so workers unpickle the task as pcxfilter.batch.convert_file.
    from pcxfilter.batch import main as batch_main
    sys.exit(batch_main())
