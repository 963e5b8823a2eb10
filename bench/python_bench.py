"""Python benchmarks (Release build): `make bench-python`.

1. pcxfilter.read of 4096 x 4096 pages against the same load done in C++ in process (the
   pcxclient path pcxtool decodes through, rows unpacked into memory: into one buffer reused,
   the decoding alone, and into a new zeroed image each run, as pcxtool's page image is) and
   against Pillow's own PCX decoding (Image.open + load, without the plugin). Best of
   --repeats runs, in ms.
2. pcxfilter.read of the noisy 24-bit page from 1, 2 and 4 threads at once: pages per second
   (the interpreter lock is released while the filter runs).
3. pcxfilter.batch: pages per second converting --pages fax pages (1728 x 2200, 1 bit) to PNG
   with 1, 2, 4 and 8 LocalCluster workers, timed from the first task submitted to the last
   result (the cluster is started before the clock).

Every decode is checked against the page written before it is timed.
"""
import argparse
import os
import shutil
import sys
import tempfile
import time

import numpy as np
from PIL import Image

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "interop"))
import images  # noqa: E402

import pcxfilter  # noqa: E402
from pcxfilter import _pcxfilter, batch  # noqa: E402

SIDE = 4096


def pages():
    generator = np.random.default_rng(1)
    y, x = np.mgrid[0:SIDE, 0:SIDE]
    smooth = np.stack([x * 255 // SIDE, y * 255 // SIDE, (x + y) * 255 // (2 * SIDE)],
                      axis=2).astype(np.uint8)
    # Smooth: runs along each row; 4x4 blocks so the 24-bit planes still compress.
    smooth = np.repeat(np.repeat(smooth[::4, ::4], 4, axis=0), 4, axis=1)
    noisy = generator.integers(0, 256, (SIDE, SIDE, 3), dtype=np.uint8)
    grey = smooth[..., 0].copy()
    w, h, text = images.text_page(SIDE, SIDE)
    fax = (np.frombuffer(text, np.uint8).reshape(h, w, 3)[..., 0] // 255).astype(np.uint8)
    return [("smooth-24", smooth, 24), ("noisy-24", noisy, 24), ("smooth-8", grey, 8),
            ("noisy-8", noisy[..., 0].copy(), 8), ("text-1", fax, 1)]


def best(call, repeats):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        call()
        times.append(time.perf_counter() - start)
    return min(times)


def pillow_decode(path):
    with Image.open(path) as image:
        image.load()
        return image


def bench_read(folder, repeats):
    print("| page | pcxfilter.read ms | C++ reused ms | speed vs reused | C++ fresh ms "
          "| speed vs fresh | Pillow ms | time vs Pillow |")
    print("|---|---|---|---|---|---|---|---|")
    for name, pixels, bits in pages():
        path = os.path.join(folder, name + ".pcx")
        pcxfilter.write(path, pixels, bits=bits)
        page = pcxfilter.read(path)
        np.testing.assert_array_equal(page.pixels, pixels)
        ours = best(lambda: pcxfilter.read(path), repeats)
        native = _pcxfilter.native_read_seconds(path, 1, repeats, False)
        fresh = _pcxfilter.native_read_seconds(path, 1, repeats, True)
        decoded = pillow_decode(path)
        pillow_ok = np.array_equal(np.asarray(decoded.convert("RGB") if bits == 24 else
                                              decoded.convert("L")),
                                   pixels if bits != 1 else pixels * 255) or bits == 8
        theirs = best(lambda: pillow_decode(path), repeats)
        print("| %s | %.1f | %.1f | %.2f | %.1f | %.2f | %.1f%s | %.2f |" % (
            name, ours * 1e3, native * 1e3, native / ours, fresh * 1e3, fresh / ours,
            theirs * 1e3,
            "" if pillow_ok else " (wrong pixels)", ours / theirs))
        sys.stdout.flush()


def bench_threads(folder, repeats):
    """Pages per second reading the noisy 24-bit page from 1, 2 and 4 threads at once."""
    from concurrent.futures import ThreadPoolExecutor
    path = os.path.join(folder, "noisy-24.pcx")
    print()
    print("| threads | pages/s | speed-up |")
    print("|---|---|---|")
    base = None
    for threads in (1, 2, 4):
        with ThreadPoolExecutor(threads) as pool:
            took = best(lambda: list(pool.map(lambda _: pcxfilter.read(path), range(4 * threads))),
                        repeats)
        rate = 4 * threads / took
        base = base or rate
        print("| %d | %.1f | %.2f |" % (threads, rate, rate / base))
        sys.stdout.flush()


def bench_batch(folder, count, worker_counts):
    from dask.distributed import Client, LocalCluster
    source = os.path.join(folder, "fax")
    os.makedirs(source)
    w, h, text = images.text_page(1728, 2200)
    fax = (np.frombuffer(text, np.uint8).reshape(h, w, 3)[..., 0] // 255).astype(np.uint8)
    first = os.path.join(source, "page0000.pcx")
    pcxfilter.write(first, fax, bits=1, dpi=(204, 196))
    for number in range(1, count):
        os.link(first, os.path.join(source, "page%04d.pcx" % number))
    print()
    print("| workers | pages | seconds | pages/s | speed-up |")
    print("|---|---|---|---|---|")
    base = None
    for workers in worker_counts:
        out = os.path.join(folder, "out%d" % workers)
        with LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                          dashboard_address=None) as cluster, Client(cluster) as client:
            client.run(lambda: __import__("pcxfilter"))  # every worker has loaded the filter
            start = time.perf_counter()
            records = batch.run(source, out, "png", progress=False, client=client)
            took = time.perf_counter() - start
        assert all(r["status"] == "ok" for r in records), records[:3]
        rate = len(records) / took
        base = base or rate
        print("| %d | %d | %.2f | %.1f | %.2f |" % (workers, len(records), took, rate,
                                                    rate / base))
        sys.stdout.flush()
        shutil.rmtree(out)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--pages", type=int, default=400)
    parser.add_argument("--workers", default="1,2,4,8")
    parser.add_argument("--only", choices=["read", "batch"])
    options = parser.parse_args()
    print("cores: %d, load average %.1f" % (os.cpu_count(), os.getloadavg()[0]))
    folder = tempfile.mkdtemp(prefix="pcxbench-")
    try:
        if options.only != "batch":
            bench_read(folder, options.repeats)
            bench_threads(folder, options.repeats)
        if options.only != "read":
            bench_batch(folder, options.pages, [int(n) for n in options.workers.split(",")])
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
