"""pcxtool(1) as man shows it: an entry for every option and argument of every command that
--help lists, under its command, and each command's usage line, rendered without a warning.

Run with Debian's /usr/bin/python3:  manpage.py PCXTOOL PAGE
"""
import os
import re
import subprocess
import sys
import unittest

PCXTOOL = None
PAGE = None


def run_help(*args):
    return subprocess.run([PCXTOOL, *args, "--help"], capture_output=True, text=True,
                          check=True).stdout


def listed(help_text, heading):
    """The options and arguments a section of --help lists: ["-o", "--output", "IN"]."""
    names = []
    inside = False
    for line in help_text.splitlines():
        if not line.startswith(" "):
            inside = line == heading
            continue
        if inside and not line.startswith("   "):
            words = re.split(r"\s{2,}", line.strip())[0].split()
            # "-o, --output OUT": the names, not the value; "IN...": the argument.
            names += ([word.rstrip(",") for word in words if word.startswith("-")]
                      if words[0].startswith("-") else [words[0].rstrip(".")])
    return names


def flat(text):
    return " ".join(text.split())


class ManualPage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C", "MANWIDTH": "80"}
        shown = subprocess.run(["man", "--warnings", "-l", PAGE], capture_output=True, text=True,
                               env=env, check=True)
        cls.warnings = shown.stderr
        # Bold and underlining as overstrikes, should man leave them in.
        cls.text = re.sub(r".\x08", "", shown.stdout)

    def section(self, start, end):
        match = re.search(r"^" + re.escape(start) + r"$(.*?)^" + end, self.text,
                          re.MULTILINE | re.DOTALL)
        self.assertIsNotNone(match, start)
        return match.group(1)

    def test_renders_without_warnings(self):
        self.assertEqual(self.warnings, "")
        self.assertIn("pcxtool - inspect, convert and edit PCX and DCX files", self.text)

    def test_every_option_of_every_command(self):
        general = run_help()
        commands = [line.split()[0] for line in
                    general.split("\ncommands:\n")[1].splitlines() if line.startswith("  ")
                    and not line.startswith("   ")]
        self.assertIn("decode", commands)
        options = self.section("OPTIONS", r"COMMANDS$")
        for name in listed(general, "options:"):
            self.assertRegex(options, r"(?m)^ {7}(-\w, )?" + re.escape(name) + r"\b", name)
        for index, command in enumerate(commands):
            with self.subTest(command=command):
                end = (r"   " + re.escape(commands[index + 1]) + "$" if index + 1 < len(commands)
                       else r"EXIT STATUS$")
                text = self.section("   " + command, end)
                own = run_help(command)
                names = listed(own, "arguments:") + listed(own, "options:")
                self.assertTrue(names)
                for name in names:
                    if name not in ("-h", "--help"):
                        # An entry of its own: the option first on its line.
                        self.assertRegex(text, r"(?m)^ {7}(-\w, )?" + re.escape(name) + r"\b",
                                         name)
                usage = next(line for line in own.splitlines() if line.startswith("usage: "))
                self.assertIn(flat(usage[len("usage: "):]), flat(text))
                self.assertIn(flat(usage[len("usage: "):]), flat(self.section("SYNOPSIS",
                                                                              "DESCRIPTION")))


if __name__ == "__main__":
    PCXTOOL, PAGE = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1] + sys.argv[3:])
