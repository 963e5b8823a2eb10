"""Runs every example of README.md and docs/*.md against a build folder.

Run with Debian's /usr/bin/python3:  run_examples.py SOURCE_DIR BUILD_DIR

Fenced blocks are examples by their info string:
  sh        a shell script, run whole with bash -e -o pipefail; it must exit 0.
  console   `$ command` lines, each run on its own; the lines after one, up to the next `$`,
            are what it must print (stdout and stderr together; none given: nothing is
            checked). It must exit 0, or N when the command ends in `# exit N`.
  python    run by /usr/bin/python3; it must exit 0.
  sh no-run shown, not run (what needs root or a display); counted and named in the summary.
  text, json  not examples (output or data formats shown on their own).
Any other fence fails the test, so an example cannot slip out of it by its info string.

Each document gets a scratch folder of its own that stands for the source tree: its top-level
entries linked in, `build` linking the build folder, `python/` copied (pip builds in it), HOME
inside it, and the sample files the examples name, made by our own code (the PNM writer in
tests/interop/images.py, then pcxtool). Its blocks run there in order, so a block may use what
an earlier one made. PATH has build/bin first and a `make` that stands for the build already
made: `make`, `make build` and `make python` check that it is there, and
`make install PREFIX=P` runs `cmake --install` of it into P, as make install does after
building. A block that fails names its file and line.
"""
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile

SOURCE, BUILD = (os.path.abspath(path) for path in sys.argv[1:3])
sys.path.insert(0, os.path.join(SOURCE, "tests", "interop"))
import images  # noqa: E402

RUN = {"sh", "console", "python"}
SHOWN = {"text", "json"}
NO_RUN = "sh no-run"
FENCE = re.compile(r"^(```+)\s*(.*?)\s*$")
EXIT = re.compile(r"#\s*exit\s+(\d+)\s*$")

MAKE = """#!/bin/sh
# Stands for the top-level Makefile over a build folder the test suite has already made.
build='%s'
case "$1" in
  ""|build|python|JOBS=*)
    test -x "$build/bin/pcxtool" || { echo "make: no build in $build" >&2; exit 1; } ;;
  install)
    shift
    prefix=/usr/local
    for arg in "$@"; do
      case "$arg" in
        PREFIX=*) prefix=${arg#PREFIX=} ;;
        DESTDIR=*) export DESTDIR="${arg#DESTDIR=}" ;;
        JOBS=*) ;;
        *) echo "make install: $arg is not known to the examples test" >&2; exit 2 ;;
      esac
    done
    exec cmake --install "$build" --prefix "$prefix" > /dev/null ;;
  *) echo "make $*: not run by the examples test (mark the block sh no-run)" >&2; exit 2 ;;
esac
""" % BUILD


def blocks(path):
    """(line, info, text) of every fenced block of a Markdown file."""
    found, opening, info, start, lines = [], None, None, 0, []
    with open(path, encoding="utf-8") as source:
        for number, line in enumerate(source, 1):
            match = FENCE.match(line.rstrip("\n"))
            if opening is None:
                if match:
                    opening, info, start, lines = match.group(1), match.group(2), number, []
            elif match and match.group(1) == opening and not match.group(2):
                found.append((start, info, "".join(lines)))
                opening = None
            else:
                lines.append(line)
    if opening is not None:
        found.append((start, "unclosed", ""))
    return found


def pcxtool(folder, env, *args):
    subprocess.run([os.path.join(BUILD, "bin", "pcxtool"), *args], cwd=folder, env=env,
                   check=True, stdout=subprocess.DEVNULL)


def write_pam_with_alpha(path, width, height):
    """A round logo on transparency: RGB_ALPHA PAM, alpha 0 outside the disc."""
    pixels = bytearray()
    for y in range(height):
        for x in range(width):
            inside = (2 * x - width) ** 2 + (2 * y - height) ** 2 < width * height
            pixels += bytes((200, 40 + x * 3 % 200, 30, 255 if inside else 0))
    with open(path, "wb") as out:
        out.write(b"P7\nWIDTH %d\nHEIGHT %d\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n"
                  % (width, height) + bytes(pixels))


def make_samples(folder, env):
    """The files the examples name, all written by our own code."""
    def path(name):
        return os.path.join(folder, name)

    images.write_pnm(path("card.ppm"), images.card(64, 48))
    images.write_pnm(path("grey.pgm"), images.grey_ramp(64, 48))
    for page in (1, 2, 3):
        images.write_pnm(path("page%d.pbm" % page), images.text_page(96 + 8 * page, 64))
    write_pam_with_alpha(path("logo.pam"), 48, 48)
    pcxtool(folder, env, "encode", "card.ppm", "-o", "card.pcx")
    pcxtool(folder, env, "decode", "card.pcx", "-o", "card.png")
    pcxtool(folder, env, "encode", "grey.pgm", "-o", "photo.pcx")
    pcxtool(folder, env, "encode", "page1.pbm", "card.ppm", "-o", "scan.dcx")
    pcxtool(folder, env, "encode", "page1.pbm", "page2.pbm", "page3.pbm", "-o", "fax.dcx")
    with open(path("scan.dcx"), "rb") as whole, open(path("cut.dcx"), "wb") as cut:
        data = whole.read()
        cut.write(data[:len(data) - 2000])
    os.makedirs(path("archive/box1"))
    shutil.copy(path("fax.dcx"), path("archive/box1/f007.dcx"))
    shutil.copy(path("card.pcx"), path("archive/box1/f008.pcx"))


def scratch(document):
    folder = tempfile.mkdtemp(prefix="pcx-docs-%s-" % os.path.basename(document))
    for name in os.listdir(SOURCE):
        if name in (".git", "python") or name.startswith("build"):
            continue
        os.symlink(os.path.join(SOURCE, name), os.path.join(folder, name))
    os.symlink(BUILD, os.path.join(folder, "build"))
    shutil.copytree(os.path.join(SOURCE, "python"), os.path.join(folder, "python"),
                    ignore=shutil.ignore_patterns("__pycache__", "*.egg-info", "build"))
    tools = os.path.join(folder, ".examples-bin")
    os.makedirs(tools)
    with open(os.path.join(tools, "make"), "w") as out:
        out.write(MAKE)
    os.chmod(os.path.join(tools, "make"), stat.S_IRWXU)
    os.makedirs(os.path.join(folder, "home"))
    env = {key: value for key, value in os.environ.items()
           if not key.startswith(("PCXTOOL_", "PCXFILTER_", "GDK_PIXBUF_", "XDG_"))}
    env.update(HOME=os.path.join(folder, "home"), PYTHONPATH=os.path.join(BUILD, "python"),
               PATH=os.pathsep.join([os.path.join(BUILD, "bin"), tools, env.get("PATH", "")]),
               LC_ALL="C.UTF-8", PYTHONDONTWRITEBYTECODE="1")
    make_samples(folder, env)
    return folder, env


def run_console(text, folder, env):
    """None when every command exits and prints as shown, else what went wrong."""
    commands = []
    for line in text.splitlines():
        if line.startswith("$ "):
            commands.append((line[2:], []))
        elif commands:
            commands[-1][1].append(line.rstrip())
        elif line.strip():
            return "output before the first $ command: %r" % line
    for command, expected in commands:
        match = EXIT.search(command)
        status = int(match.group(1)) if match else 0
        result = subprocess.run(["bash", "-o", "pipefail", "-c", command], cwd=folder, env=env,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=240)
        output = result.stdout.decode("utf-8", "replace")
        got = [line.rstrip() for line in output.splitlines()]
        while expected and not expected[-1]:
            expected.pop()
        if result.returncode != status:
            return "$ %s\nexited %d, not %d:\n%s" % (command, result.returncode, status, output)
        if expected and got != expected:
            return "$ %s\nprinted:\n%s\nnot:\n%s" % (command, "\n".join(got), "\n".join(expected))
    return None


def run_block(info, text, folder, env):
    if info == "console":
        return run_console(text, folder, env)
    command = ["bash", "-e", "-o", "pipefail", "-c", text] if info == "sh" \
        else ["/usr/bin/python3", "-c", text]
    result = subprocess.run(command, cwd=folder, env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, timeout=240)
    if result.returncode != 0:
        return "exited %d:\n%s" % (result.returncode, result.stdout.decode("utf-8", "replace"))
    return None


def main():
    documents = [os.path.join(SOURCE, "README.md")]
    docs = os.path.join(SOURCE, "docs")
    documents += sorted(os.path.join(docs, name) for name in os.listdir(docs)
                        if name.endswith(".md"))
    failures, ran, not_run = [], 0, []
    for document in documents:
        name = os.path.relpath(document, SOURCE)
        found = blocks(document)
        examples = [block for block in found if block[1] in RUN]
        for line, info, _ in found:
            if info == NO_RUN:
                not_run.append("%s:%d" % (name, line))
            elif info not in RUN and info not in SHOWN:
                failures.append("%s:%d: fence %r is neither an example (sh, console, python), "
                                "%r, nor shown text (text, json)" % (name, line, info, NO_RUN))
        if not examples:
            continue
        folder, env = scratch(document)
        try:
            for line, info, text in examples:
                ran += 1
                problem = run_block(info, text, folder, env)
                if problem:
                    failures.append("%s:%d: %s block failed: %s" % (name, line, info, problem))
        finally:
            shutil.rmtree(folder, ignore_errors=True)
    print("%d examples run, %d shown but not run (sh no-run: %s)"
          % (ran, len(not_run), ", ".join(not_run) or "none"))
    for failure in failures:
        print(failure, file=sys.stderr)
    return 1 if failures or ran == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
