"""A virtual X screen for the tests that start a real viewer and look at what it shows."""
import os
import shutil
import signal
import subprocess


class Screen:
    """A unittest.TestCase mixin: start() runs a program in a session of its own, stopped at
    the test's end; screen() starts Xvfb and gives its display, or skips the test."""

    WIDTH, HEIGHT = 800, 600

    def start(self, args, **kwargs):
        process = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                   start_new_session=True, **kwargs)
        self.addCleanup(self.stop, process)
        return process

    @staticmethod
    def stop(process):
        if process.poll() is None:
            os.killpg(process.pid, signal.SIGTERM)
            try:
                process.wait(5)
            except subprocess.TimeoutExpired:
                os.killpg(process.pid, signal.SIGKILL)
                process.wait()

    def screen(self, *programs):
        """The display of a new Xvfb screen; the test skipped where Xvfb or one of the
        programs is not installed."""
        for program in ("Xvfb",) + programs:
            if not shutil.which(program):
                self.skipTest("no %s here (scripts/install-deps installs it)" % program)
        read, write = os.pipe()
        server = self.start(["Xvfb", "-displayfd", str(write), "-nolisten", "tcp", "-screen",
                             "0", "%dx%dx24" % (self.WIDTH, self.HEIGHT)], pass_fds=(write,))
        os.close(write)
        with os.fdopen(read) as numbers:
            number = numbers.readline().strip()
        if not number or server.poll() is not None:
            self.skipTest("no X server could be started here (Xvfb failed)")
        return ":" + number
