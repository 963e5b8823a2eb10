"""Runs one of the browser tests: makes its files, serves the site, and starts node on it.

Run with Debian's /usr/bin/python3:  run.py BUILD_DIR SITE_DIR TEST.mjs
The site is served on 127.0.0.1 at a free port for as long as the test runs. Exits 77 (the
test's skip code) with the reason when the site, node, Chromium or puppeteer-core is missing.
Chromium is $PCX_CHROMIUM, else the first of chromium-headless-shell, chromium,
chromium-browser, google-chrome on PATH; node is $PCX_NODE, else node on PATH.
"""
import functools
import http.server
import os
import shutil
import subprocess
import sys
import tempfile
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
SKIP = 77
BROWSERS = ("chromium-headless-shell", "chromium", "chromium-browser", "google-chrome")


def skip(reason):
    print("SKIP: " + reason)
    sys.exit(SKIP)


def chromium():
    given = os.environ.get("PCX_CHROMIUM")
    if given:
        return given if os.access(given, os.X_OK) else None
    for name in BROWSERS:
        found = shutil.which(name)
        if found:
            return found
    return None


class Handler(http.server.SimpleHTTPRequestHandler):
    """The site at /, the tests' own pages at /test/ and their scratch folder at /scratch/;
    no caching, no log lines."""
    scratch = None

    def translate_path(self, path):
        name = os.path.basename(path.split("?")[0])
        if path.startswith("/test/"):
            return os.path.join(HERE, "pages", name)
        if path.startswith("/scratch/"):
            return os.path.join(self.scratch, name)
        return super().translate_path(path)

    def end_headers(self):
        self.send_header("Cache-Control", "no-store")
        super().end_headers()

    def log_message(self, *args):
        pass


def main():
    build, site, test = sys.argv[1:4]
    if not os.path.exists(os.path.join(site, "index.html")) or \
            not os.path.exists(os.path.join(site, "js", "codec.js")):
        skip("no web site in %s (emcc not found, or the build has PCX_WEB off)" % site)
    node = os.environ.get("PCX_NODE") or shutil.which("node")
    if not node:
        skip("node not found (set PCX_NODE)")
    browser = chromium()
    if not browser:
        skip("Chromium not found (set PCX_CHROMIUM to a Chromium or Chrome)")
    if not os.path.isdir(os.path.join(HERE, "node_modules", "puppeteer-core")):
        skip("puppeteer-core not installed (scripts/install-deps runs npm ci --prefix tests/web)")

    sys.path.insert(0, HERE)
    import fixtures  # noqa: E402  (after the checks: it needs the interop peers)

    folder = tempfile.mkdtemp(prefix="pcxweb-")
    try:
        manifest = fixtures.make(build, folder)
        Handler.scratch = folder
        server = http.server.ThreadingHTTPServer(
            ("127.0.0.1", 0), functools.partial(Handler, directory=site))
        threading.Thread(target=server.serve_forever, daemon=True).start()
        env = dict(os.environ, PCX_SITE_URL="http://127.0.0.1:%d/" % server.server_port,
                   PCX_MANIFEST=manifest, PCX_CHROMIUM=browser, PCX_SCRATCH=folder)
        result = subprocess.run([node, os.path.join(HERE, test)] + sys.argv[4:], env=env)
        server.shutdown()
        return result.returncode
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
