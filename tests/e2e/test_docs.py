"""The examples of the README and of the man page, run as they are written:
each "$ COMMAND" line runs in a shell, in a fresh folder, with the built
revname first on the PATH and the names the examples show served by the
responder, and must print the lines that follow it. A "$ cat FILE" line
writes the lines that follow it to FILE first, so the examples' own files
are what they show."""

import os
import re
import subprocess
import unittest

import support
from support import RevnameTestCase

ROOT = os.path.dirname(os.path.dirname(support.HERE))


def readme_examples():
    """Code blocks of the README made of "$ " commands, but for those that
    run the sandbox script (the tests run inside it already)."""
    with open(os.path.join(ROOT, "README.md")) as f:
        text = f.read()
    blocks = re.findall(r"^```\n(.*?)^```", text, re.S | re.M)
    return [b.splitlines() for b in blocks if b.startswith("$ ") and "sandbox.sh" not in b]


FIRST_RUN = "$ build/revname-log samples/access.log"


def man_examples(page):
    """The .EX blocks of a man page's EXAMPLES section that are made of
    "$ " commands, unescaped."""
    with open(os.path.join(ROOT, "doc", page)) as f:
        text = f.read()
    section = text.split(".SH EXAMPLES", 1)[1].split("\n.SH ", 1)[0]
    blocks = re.findall(r"^\.EX\n(.*?)^\.EE", section, re.S | re.M)
    unescape = lambda line: line.replace("\\-", "-").replace("\\e", "\\").replace("\\(aq", "'")
    return [[unescape(line) for line in b.splitlines()] for b in blocks if b.startswith("$ ")]


def steps(lines):
    """(command, output lines) for each "$ " line of a block."""
    out = []
    for line in lines:
        if line.startswith("$ "):
            out.append((line[2:], []))
        else:
            out[-1][1].append(line)
    return out


class DocumentedExamples(RevnameTestCase):
    def setUp(self):
        super().setUp()
        support.set_resolver_options("timeout:1 attempts:1")
        server = support.responder(os.path.join(support.HERE, "doc-names"))
        server.__enter__()
        self.addCleanup(server.stop)

    def run_block(self, lines):
        folder = self.files.dir.name
        # Both programs, revname and revname-log, are in the build folder:
        # the examples call them there (build/revname-log), or on the PATH.
        built = os.path.dirname(os.path.abspath(self.platform.binary))
        if not os.path.exists(os.path.join(folder, "build")):
            os.symlink(built, os.path.join(folder, "build"))
        env = dict(os.environ, PATH=built + os.pathsep + os.environ["PATH"])
        for command, expected in steps(lines):
            with self.subTest(command=command):
                shown = re.match(r"cat (\S+)$", command)
                if shown:
                    with open(os.path.join(folder, shown.group(1)), "w") as f:
                        f.write("".join(line + "\n" for line in expected))
                done = subprocess.run(["sh", "-c", command], cwd=folder, env=env, timeout=60,
                                      stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE)
                self.assertEqual("".join(line + "\n" for line in expected),
                                 done.stdout.decode("latin-1"), done.stderr)

    def test_the_first_commands_run_on_the_sample_log(self):
        """The run step of the README's first command, in the source
        folder, with the build under test."""
        block = [b for b in readme_examples() if b[0] == FIRST_RUN]
        self.assertEqual(1, len(block))
        log_binary = os.environ["REVNAME_LOG_BINARY"]
        with open(os.path.join(ROOT, "quickstart.sh")) as f:
            self.assertIn("build/revname-log samples/access.log", f.read())
        done = subprocess.run([log_binary, "samples/access.log"], cwd=ROOT, timeout=60,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.assertEqual((0, "".join(line + "\n" for line in block[0][1:]), b""),
                         (done.returncode, done.stdout.decode(), done.stderr))

    def test_readme_examples(self):
        blocks = [b for b in readme_examples() if b[0] != FIRST_RUN]
        self.assertGreaterEqual(len(blocks), 2)
        for block in blocks:
            self.run_block(block)

    def test_man_page_examples(self):
        for page, least in (("revname.1", 3), ("revname-log.1", 2)):
            blocks = man_examples(page)
            self.assertGreaterEqual(len(blocks), least, page)
            for block in blocks:
                self.run_block(block)


if __name__ == "__main__":
    unittest.main()
