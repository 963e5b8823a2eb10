"""What pcxtool does to the files it writes: links, FIFOs and pipes, modes, owners and hard
links, read-only targets, signals, clashing and wrong names, concurrent edits.

Run with Debian's /usr/bin/python3:  outputs.py PCXTOOL [TestClass ...]
"""
import json
import os
import signal
import stat
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import interop  # noqa: E402
from images import card, grey_ramp, read_pnm, text_page, write_pnm  # noqa: E402
from interop import Scratch, contents  # noqa: E402

NOBODY = 65534


def tool(*args, **kwargs):
    return subprocess.run([interop.TOOL, *args], capture_output=True, **kwargs)


def ok(*args, **kwargs):
    result = tool(*args, **kwargs)
    if result.returncode != 0:
        raise AssertionError("pcxtool %s: %s" % (" ".join(args), result.stderr.decode()))
    return result


def nobody_can_run_pcxtool():
    """Whether pcxtool runs as nobody: a checkout in a private folder (a home of mode 0700,
    say) keeps other users out, and then what they may do cannot be tried."""
    try:
        return tool("--version", user=NOBODY, group=NOBODY, extra_groups=[]).returncode == 0
    except PermissionError:
        return False


def pages(path):
    return json.loads(ok("info", "--json", path).stdout)[0]["pages"]


def decoded(path):
    return read_pnm(ok("decode", path, "--page", "all", "-o", "-").stdout)


class Outputs(Scratch):
    def setUp(self):
        super().setUp()
        self.sources = []
        for i, image in enumerate((card(11, 7), grey_ramp(9, 5), text_page(13, 6))):
            path = self.path("source%d.ppm" % i)
            write_pnm(path, image)
            self.sources.append(path)

    def leftovers(self, folder=None):
        folder = folder or self.folder
        return [n for n in os.listdir(folder) if ".pcxtool-" in n]

    def dcx(self, name, count=2):
        out = self.path(name)
        ok("encode", *self.sources[:count], "-o", out)
        return out


class Links(Outputs):
    def test_edits_go_through_symbolic_links_to_the_file(self):
        os.mkdir(self.path("real"))
        real = self.dcx(os.path.join("real", "file.dcx"))
        link = self.path("link.dcx")
        os.symlink(os.path.join("real", "file.dcx"), link)
        for args, want in ((["encode", self.sources[2], "--append", "-o", link], 3),
                           (["delete", link, "1"], 2),
                           (["encode", self.sources[0], "-o", link], 1)):
            with self.subTest(args=args[0:2]):
                ok(*args)
                self.assertTrue(os.path.islink(link))
                self.assertEqual(pages(real), want)
                self.assertEqual(self.leftovers(), [])
                self.assertEqual(self.leftovers(self.path("real")), [])

    def test_a_dangling_link_creates_its_target(self):
        link = self.path("new.pcx")
        os.symlink("made.pcx", link)
        ok("encode", self.sources[0], "-o", link)
        self.assertTrue(os.path.islink(link))
        self.assertEqual(decoded(self.path("made.pcx")), [card(11, 7)])

    def test_a_fifo_is_written_directly(self):
        fifo = self.path("out.pcx")
        os.mkfifo(fifo)
        got = []
        reader = threading.Thread(target=lambda: got.append(contents(fifo)))
        reader.start()
        ok("encode", self.sources[1], "--bits", "8", "-o", fifo, timeout=30)
        reader.join(30)
        self.assertTrue(stat.S_ISFIFO(os.stat(fifo).st_mode))
        plain = self.path("plain.pcx")
        ok("encode", self.sources[1], "--bits", "8", "-o", plain)
        self.assertEqual(got, [contents(plain)])
        self.assertEqual(self.leftovers(), [])
        # Edits need a file to read back: refused at once, not left waiting for a writer.
        for args in (["delete", fifo, "1"], ["encode", self.sources[0], "--append", "-o", fifo]):
            with self.subTest(args=args[0]):
                result = tool(*args, timeout=30)
                self.assertEqual(result.returncode, 1)
                self.assertIn(b"is not a regular file", result.stderr)

    def test_a_link_like_dev_stdout_in_a_pipeline_leads_to_the_pipe(self):
        plain = self.path("plain.dcx")
        ok("encode", *self.sources, "-o", plain)
        # A link of our own made as /dev/stdout is: a fault must not replace the real one.
        stdout = self.path("stdout")
        os.symlink("/proc/self/fd/1", stdout)
        piped = ok("encode", *self.sources, "-o", stdout).stdout
        self.assertTrue(os.path.islink(stdout))
        self.assertEqual(piped, contents(plain))
        # Decoded into a FIFO named like an image, one writer straight to the reader.
        fifo = self.path("page.ppm")
        os.mkfifo(fifo)
        got = []
        reader = threading.Thread(target=lambda: got.append(contents(fifo)))
        reader.start()
        ok("decode", plain, "--page", "2", "-o", fifo, timeout=30)
        reader.join(30)
        self.assertEqual(read_pnm(got[0]), [grey_ramp(9, 5)])

    def test_a_device_is_written_directly(self):
        if os.geteuid() != 0:
            self.skipTest("making a device node needs root")
        device = self.path("null.pcx")
        os.mknod(device, stat.S_IFCHR | 0o666, os.makedev(1, 3))
        try:
            open(device, "wb").close()
        except OSError:
            self.skipTest("devices cannot be opened on this file system")
        ok("encode", self.sources[0], "-o", device)
        self.assertTrue(stat.S_ISCHR(os.stat(device).st_mode))


class Modes(Outputs):
    def test_a_replaced_file_keeps_its_mode_and_owner(self):
        out = self.dcx("kept.dcx")
        os.chmod(out, 0o640)
        owner = (os.stat(out).st_uid, os.stat(out).st_gid)
        if os.geteuid() == 0:
            os.chown(out, NOBODY, NOBODY)
            owner = (NOBODY, NOBODY)
        for args in (["encode", self.sources[2], "--append", "-o", out], ["delete", out, "1"],
                     ["encode", self.sources[0], "-o", out]):
            with self.subTest(args=args[0:2]):
                ok(*args)
                info = os.stat(out)
                self.assertEqual(stat.S_IMODE(info.st_mode), 0o640)
                self.assertEqual((info.st_uid, info.st_gid), owner)
        png = self.path("page.png")
        open(png, "wb").close()
        os.chmod(png, 0o600)
        ok("decode", out, "-o", png)
        self.assertEqual(stat.S_IMODE(os.stat(png).st_mode), 0o600)

    def test_an_owner_the_user_cannot_give_is_kept_by_writing_in_place(self):
        if os.geteuid() != 0:
            self.skipTest("needs a file of another user that this user may write")
        if not nobody_can_run_pcxtool():
            self.skipTest("pcxtool's folder is closed to other users, so nobody cannot run it")
        out = self.dcx("shared.dcx")
        os.chmod(self.folder, 0o777)
        for source in self.sources:
            os.chmod(source, 0o644)
        os.chown(out, 0, NOBODY)
        os.chmod(out, 0o664)
        inode = os.stat(out).st_ino
        result = tool("encode", self.sources[2], "--append", "-o", out, user=NOBODY,
                      group=NOBODY, extra_groups=[])
        self.assertEqual(result.returncode, 0, result.stderr)
        info = os.stat(out)
        self.assertEqual((info.st_uid, info.st_gid, stat.S_IMODE(info.st_mode), info.st_ino),
                         (0, NOBODY, 0o664, inode))
        self.assertEqual(pages(out), 3)
        self.assertEqual(self.leftovers(), [])

    def test_hard_links_keep_seeing_one_file(self):
        out = self.dcx("one.dcx")
        other = self.path("other.dcx")
        os.link(out, other)
        ok("encode", self.sources[2], "--append", "-o", out)
        ok("delete", other, "1")
        self.assertTrue(os.path.samefile(out, other))
        self.assertEqual(os.stat(out).st_nlink, 2)
        self.assertEqual(decoded(other), [grey_ramp(9, 5), text_page(13, 6)])
        # A refused edit leaves both names on the old content.
        before = contents(out)
        self.assertEqual(tool("encode", self.sources[0], "--replace", "9", "-o", out).returncode,
                         1)
        self.assertEqual(contents(other), before)
        self.assertEqual(self.leftovers(), [])

    def test_a_target_the_user_may_not_write_is_refused(self):
        out = self.dcx("locked.dcx")
        os.chmod(out, 0o444)
        before = contents(out)
        as_user = {}
        if os.geteuid() == 0:
            if not nobody_can_run_pcxtool():
                self.skipTest("pcxtool's folder is closed to other users, so nobody cannot run "
                              "it")
            os.chmod(self.folder, 0o777)
            for source in self.sources:
                os.chmod(source, 0o644)
            as_user = {"user": NOBODY, "group": NOBODY, "extra_groups": []}
        for args in (["encode", self.sources[0], "-o", out],
                     ["encode", self.sources[0], "--append", "-o", out], ["delete", out, "1"]):
            with self.subTest(args=args[0:2]):
                result = tool(*args, **as_user)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertIn(b"no permission to write it", result.stderr)
                self.assertEqual(contents(out), before)
        self.assertEqual(self.leftovers(), [])
        if os.geteuid() == 0:
            # Root writes anything, as cp does.
            ok("encode", self.sources[2], "--append", "-o", out)
            self.assertEqual(pages(out), 3)


class Signals(Outputs):
    def big_page(self):
        """A 1-bit page 30000 pixels square: a good half second to decode to PNG."""
        width = height = 30000
        line = (width + 7) // 8 + 1 & ~1
        header = bytearray(128)
        header[0:4] = bytes((10, 5, 1, 1))
        header[8:12] = (width - 1).to_bytes(2, "little") + (height - 1).to_bytes(2, "little")
        header[65], header[66:68], header[68] = 1, line.to_bytes(2, "little"), 1
        row = bytearray()
        left = line
        while left:
            run = min(63, left)
            row += bytes((0xC0 | run, 0x55))
            left -= run
        path = self.path("big.pcx")
        with open(path, "wb") as out:
            out.write(bytes(header) + bytes(row) * height)
        return path

    def interrupt(self, args, number):
        """Runs pcxtool, sends the signal the moment a temporary file shows, and waits."""
        process = subprocess.Popen([interop.TOOL, *args], stdout=subprocess.DEVNULL,
                                   stderr=subprocess.PIPE)
        deadline = time.monotonic() + 60
        while process.poll() is None and not self.leftovers() and time.monotonic() < deadline:
            pass
        self.assertIsNone(process.poll(), "pcxtool ended before it could be interrupted")
        process.send_signal(number)
        process.communicate(timeout=60)
        return process.returncode

    def test_temporaries_are_removed_and_the_signal_ends_the_process(self):
        big = self.big_page()
        noisy = self.path("noisy.ppm")
        with open(noisy, "wb") as out:
            out.write(b"P6\n700 700\n255\n" + os.urandom(700 * 700 * 3))
        edited = self.dcx("edited.dcx")
        before = contents(edited)
        for args, number in (
                # The page is above the default pixel limit, which is not what is tried here.
                (["--max-pixels", "0", "decode", big, "-o", self.path("out.png")],
                 signal.SIGINT),
                (["--max-pixels", "0", "split", big, "-o", self.path("part-%d.png")],
                 signal.SIGTERM),
                (["encode", noisy, "--bits", "4", "--dither", "--append", "-o", edited],
                 signal.SIGHUP),
                (["encode", noisy, "--bits", "4", "--dither", "-o", self.path("new.pcx")],
                 signal.SIGTERM)):
            with self.subTest(command=args[0], signal=number):
                self.assertEqual(self.interrupt(args, number), -number)
                self.assertEqual(self.leftovers(), [])
        self.assertFalse(os.path.exists(self.path("out.png")))
        self.assertEqual(contents(edited), before)


    def test_a_spooled_input_is_removed_by_a_signal_too(self):
        spool = self.path("spool")
        os.mkdir(spool)
        process = subprocess.Popen([interop.TOOL, "encode", "-", "-o", self.path("in.pcx")],
                                   stdin=subprocess.PIPE, stderr=subprocess.PIPE,
                                   env=dict(os.environ, TMPDIR=spool))
        process.stdin.write(b"P5\n4 4\n255\n")  # and the rest never comes
        process.stdin.flush()
        deadline = time.monotonic() + 60
        while not os.listdir(spool) and time.monotonic() < deadline:
            time.sleep(0.01)
        self.assertEqual([n.startswith("pcxtool-") for n in os.listdir(spool)], [True])
        process.send_signal(signal.SIGTERM)
        process.communicate(timeout=60)
        self.assertEqual(process.returncode, -signal.SIGTERM)
        self.assertEqual(os.listdir(spool), [])


class Names(Outputs):
    def test_two_outputs_of_one_name_are_refused_before_anything_is_written(self):
        for folder in ("d1", "d2", "d3"):
            os.mkdir(self.path(folder))
        first = self.path("d1/a.pcx")
        ok("encode", self.sources[0], "-o", first)
        ok("encode", self.sources[1], "-o", self.path("d2/a.pcx"))
        ok("encode", self.sources[2], "-o", self.path("d3/a.PCX"))
        ok("encode", *self.sources[:2], "-o", self.path("d3/a.dcx"))
        for inputs, page in (([first, self.path("d2/a.pcx")], "1"),
                             ([self.path("d3/a.PCX"), self.path("d3/a.dcx")], "1"),
                             ([first, self.path("d3/a.dcx")], "all")):
            with self.subTest(inputs=inputs, page=page):
                pattern = self.path("o-%s.png" if page == "1" else "o-%s-%d.png")
                result = tool("decode", *inputs, "--page", page, "-o", pattern)
                self.assertEqual(result.returncode, 1)
                self.assertIn(b"would be written to it", result.stderr)
                self.assertEqual([n for n in os.listdir(self.folder) if n.startswith("o-")], [])

    def test_wrong_targets_are_refused(self):
        same = self.path("same.png")
        from PIL import Image
        Image.new("RGB", (3, 2), (10, 20, 30)).save(same)
        os.symlink("same.png", self.path("alias.pcx"))
        page = self.path("page.pcx")
        ok("encode", self.sources[0], "-o", page)
        os.symlink("page.pcx", self.path("page-link.png"))
        # What the command line alone gets wrong is a usage error: exit 2 with the usage line.
        cases = (
            (["encode", same, "-o", same], "is the input", 1),
            (["encode", same, "-o", self.path("alias.pcx")], "is the input", 1),
            (["decode", page, "-o", self.path("page-link.png")], "is the input", 1),
            (["encode", same, "-o", self.path("r.bmp")], "named .pcx or .dcx", 2),
            (["encode", same, "-o", self.path("r")], "named .pcx or .dcx", 2),
            (["encode", same, same, "-o", self.path("two.pcx")], "name the output .dcx", 2),
            (["encode", same, "--append", "-o", page], "name the output .dcx", 1),
            # Page 1 of page1.pcx would land on page1.pcx itself.
            (["split", self.path("page1.pcx"), "-o", self.path("page%d.pcx")], "is the input", 1),
        )
        ok("encode", self.sources[1], "-o", self.path("page1.pcx"))
        for args, words, status in cases:
            with self.subTest(args=args):
                before = {n: contents(self.path(n)) for n in os.listdir(self.folder)
                          if os.path.isfile(self.path(n))}
                result = tool(*args)
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertIn(words.encode(), result.stderr)
                self.assertEqual(b"\nusage: pcxtool " in result.stderr, status == 2, result.stderr)
                after = {n: contents(self.path(n)) for n in os.listdir(self.folder)
                         if os.path.isfile(self.path(n))}
                self.assertEqual(after, before)
        # A .pcx name may still take a single page appended to nothing yet, as a PCX page.
        fresh = self.path("fresh.pcx")
        ok("encode", self.sources[0], "--append", "-o", fresh)
        self.assertEqual(contents(fresh)[0], 10)

    def test_names_that_are_right_still_work(self):
        for name in ("upper.PCX", "upper.DCX"):
            with self.subTest(name=name):
                ok("encode", self.sources[0], "-o", self.path(name))


class Locks(Outputs):
    def test_concurrent_appends_all_land(self):
        out = self.path("race.dcx")
        sources = []
        for i in range(10):
            path = self.path("level%d.pgm" % i)
            with open(path, "wb") as f:
                f.write(b"P5\n5 3\n255\n" + bytes([20 * i + 10]) * 15)
            sources.append(path)
        processes = [subprocess.Popen([interop.TOOL, "encode", s, "--append", "-o", out],
                                      stderr=subprocess.PIPE) for s in sources]
        for process in processes:
            _, error = process.communicate(timeout=60)
            self.assertEqual(process.returncode, 0, error)
        self.assertEqual(pages(out), 10)
        levels = sorted(image[2][0] for image in decoded(out))
        self.assertEqual(levels, [20 * i + 10 for i in range(10)])
        self.assertEqual(self.leftovers(), [])


if __name__ == "__main__":
    interop.TOOL = os.path.abspath(sys.argv[1])
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:], verbosity=1)
