"""Convert a tree of PCX/DCX files on a Dask cluster.

    python3 -m pcxfilter.batch SRC DST --to png|pnm|pcx|tif|pdf [--scheduler tcp://HOST:PORT]
                               [--workers N] [--manifest FILE] [--salvage] [--files-per-task N]

SRC is a folder (every *.pcx and *.dcx under it), one PCX/DCX file, or a text file listing
files one a line. Each page becomes DST/<path of the source>.<ext> for a one-page file and
DST/<path of the source>-<page>.<ext> otherwise (pnm writes PPM, which every PNM reader reads);
a writer that takes many pages (TIFF, PDF) makes one DST/<path of the source>.<ext> of them all.

Work is by file: a task converts every page of --files-per-task whole files (8 by default),
never part of one. A file's page table is read once and its pages converted in order; a fax
archive's millions of small files give the cluster far more tasks than it has workers anyway,
while tasks of single pages (or single one-page files) would add the scheduler's cost of a few
milliseconds a task to every page. Only a window of tasks is in the scheduler at a time. A
task lost with its worker is run again elsewhere and skips the pages it had finished.

Outputs are written under a temporary name and renamed when complete, so a rerun skips what is
there and does the rest. A file or page that fails is recorded and the batch goes on; a
damaged page (cut short, or a header whose lines are too short) fails as in pcxtool decode,
unless --salvage writes what it holds and marks it damaged. The manifest (JSON lines,
DST/manifest.jsonl by default) has one line a page (page 0: the file as a whole): source, page,
output, status (ok, damaged, skipped, failed), message, bytes, seconds. Progress goes to stderr.

Without --scheduler a LocalCluster of worker processes (--workers, one per core by default)
runs on this machine; with it, the workers of that cluster must be able to import pcxfilter.
"""

import argparse
import json
import os
import sys
import time

import pcxfilter
from pcxfilter import _pcxfilter

# --to: the extension of the outputs and the formats table's writer that makes them.
TARGETS = {"png": "png", "pnm": "ppm", "pcx": "pcx", "tif": "tif", "pdf": "pdf"}
WRITER_NAMES = {"tif": "TIFF", "pdf": "PDF"}
SOURCE_EXTENSIONS = (".pcx", ".dcx")
TEMP_SUFFIX = ".part"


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


def output_name(destination, relative, page, pages, extension):
    stem = os.path.splitext(relative)[0]
    name = stem + ("" if pages == 1 else "-%d" % page) + "." + extension
    return os.path.join(destination, name)


def temp_name(output):
    folder, name = os.path.split(output)
    return os.path.join(folder, ".%s.%d%s" % (name, os.getpid(), TEMP_SUFFIX))


def write_page(source, page, output, extension, salvage):
    """Convert one page into output through a temporary; what damage the page has, if any
    (a damaged page fails unless salvage is set)."""
    temp = temp_name(output)
    try:
        if extension == "pcx":
            decoded = pcxfilter.read(source, page)
            if decoded.damaged and not salvage:
                raise pcxfilter.Error("pcxfilter: %s: page %d: the page is damaged (--salvage "
                                      "writes what it holds)" % (source, page), source, page)
            bits = {2: 4, 32: 24}.get(decoded.bits, decoded.bits)
            palette = decoded.palette if decoded.pixels.ndim == 2 else None
            if palette is not None and len(palette) > 1 << bits:
                palette = palette[:1 << bits]
            pcxfilter.write(temp, decoded.pixels, bits=bits, palette=palette, dpi=decoded.dpi)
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
        return [record(source, 0, output, "failed", str(error), 0, time.perf_counter() - began)]
    seconds = time.perf_counter() - began
    size = os.path.getsize(output)
    # The output's size and time on its first page's line.
    return [record(source, page, output, "damaged" if damage else "ok", damage,
                   size if page == 1 else 0, seconds if page == 1 else 0.0)
            for page, damage in zip(numbers, damages)]


def convert_file(source, relative, destination, extension, salvage=False):
    """The task: every page of one file. A list of manifest records; never raises."""
    started = time.perf_counter()
    try:
        pages = _pcxfilter.page_count(source)
    except Exception as error:  # noqa: BLE001 - a failure is a result here
        return [record(source, 0, "", "failed", str(error), 0, time.perf_counter() - started)]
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
            results.append(record(source, page, output, "failed", str(error), 0,
                                  time.perf_counter() - began))
    return results


def find_sources(source):
    """(path, path relative to the tree) for every file to convert."""
    if os.path.isdir(source):
        found = []
        for folder, folders, files in os.walk(source):
            folders.sort()
            for name in sorted(files):
                if name.lower().endswith(SOURCE_EXTENSIONS):
                    path = os.path.join(folder, name)
                    found.append((path, os.path.relpath(path, source)))
        return found
    if source.lower().endswith(SOURCE_EXTENSIONS):
        return [(source, os.path.basename(source))]
    base = os.path.dirname(os.path.abspath(source))
    with open(source, encoding="utf-8") as listing:
        paths = [line.strip() for line in listing if line.strip()]
    paths = [path if os.path.isabs(path) else os.path.join(base, path) for path in paths]
    if not paths:
        return []
    root = os.path.commonpath([os.path.dirname(os.path.abspath(p)) for p in paths])
    return [(path, os.path.relpath(os.path.abspath(path), root)) for path in paths]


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


def convert_files(items, destination, extension, salvage):
    """The task: convert_file for each (path, relative path) of a group."""
    return [convert_file(path, relative, destination, extension, salvage)
            for path, relative in items]


def convert_all(client, sources, destination, extension, salvage, files_per_task, meter):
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
        future = client.submit(convert_files, items, destination, extension, salvage,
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


def run(source, destination, target, scheduler=None, workers=None, manifest=None,
        progress=True, client=None, files_per_task=8, salvage=False):
    """Convert; the manifest's records, in the order of the sources. client: a Dask client to
    use instead of connecting to scheduler or starting a LocalCluster."""
    from dask.distributed import Client, LocalCluster

    why = missing_writer(target)
    if why:
        raise SystemExit("pcxfilter.batch: " + why)
    extension = TARGETS[target]
    destination = os.path.abspath(destination)
    os.makedirs(destination, exist_ok=True)
    sources = find_sources(source)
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
                              Progress(len(sources)) if progress else None)
    finally:
        if own_client:
            client.close()
        if cluster is not None:
            cluster.close()
    records = [entry for entries in results for entry in entries]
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
    parser.add_argument("--quiet", action="store_true", help="no progress on stderr")
    options = parser.parse_args(argv)
    if options.files_per_task < 1:
        parser.error("--files-per-task is at least 1")
    records = run(options.source, options.destination, options.to, options.scheduler,
                  options.workers, options.manifest, not options.quiet,
                  files_per_task=options.files_per_task, salvage=options.salvage)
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
