"""The built revname under faults and odd input: every line printed, in
order, whatever happens to the server or the bytes of the file."""

import os
import random
import shutil
import subprocess
import time
import unittest

import support
from support import RevnameTestCase


def file_records(data):
    """The records of an address file, by the file rules: each CR goes and
    protects the byte after it; pieces end after LF or at 62 characters; a
    Ctrl-Z ends its piece, and the file when it starts one; NUL cuts."""
    text = bytearray()
    i = 0
    while i < len(data):
        if data[i] == 13:
            i += 1
            if i == len(data):
                break
        text.append(data[i])
        i += 1
    records, piece = [], bytearray()
    for byte in text:
        if byte == 26:
            if not piece:
                return records
            records.append(bytes(piece).split(b"\0")[0])
            piece = bytearray()
            continue
        piece.append(byte)
        if byte == 10 or len(piece) == 62:
            records.append(bytes(piece).split(b"\0")[0])
            piece = bytearray()
    if piece:
        records.append(bytes(piece).split(b"\0")[0])
    return records


def cleaned(record):
    """What revname prints for a record that has no name."""
    text = record.rstrip(b"\r\n")
    text = bytes(63 if b < 31 or b > 127 else b for b in text)
    return text or b"error"


class ServerFaults(RevnameTestCase):
    def setUp(self):
        super().setUp()
        support.set_resolver_options("timeout:1 attempts:1")

    def test_server_killed_mid_run(self):
        addresses = [b"10.11.%d.%d" % (i // 250, i % 250) for i in range(2000)]
        path = self.files.write("killed", b"".join(a + b"\n" for a in addresses))
        # (each answer 200 ms after its query: the 256 lookups at once take
        # over a second to ask the 1,700 or so left once the first lines
        # come, so that a loaded machine's late kill still finds most of
        # them unasked)
        with support.responder(default="synth", delay_ms=200) as server:
            process = subprocess.Popen(self.platform.command(["@" + path]),
                                       stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                       stderr=subprocess.DEVNULL)
            # Killed once answers are coming in (the first lines of output
            # come in one block, a pipe's buffer of them).
            first = process.stdout.readline()
            server.process.kill()
            out = first + process.stdout.read()
            process.stdout.close()
            process.wait(timeout=120)
        lines = out.split(self.platform.line_end)
        self.assertEqual(b"", lines.pop())
        self.assertEqual(len(addresses), len(lines))
        wrong = [(a, line) for a, line in zip(addresses, lines)
                 if line not in (a, support.synth_name(a))]
        self.assertEqual([], wrong[:5])
        self.assertEqual(support.synth_name(addresses[0]), lines[0])  # answered before the kill
        self.assertEqual(addresses[-1], lines[-1])  # and echoed after it
        self.assertEqual(0, process.returncode)

    def test_every_answer_lost(self):
        addresses = [b"10.12.%d.%d" % (i // 250, i % 250) for i in range(600)]
        path = self.files.write("lost", b"".join(a + b"\n" for a in addresses))
        with support.responder(default="lost"):
            started = time.monotonic()
            got = self.run_revname("@" + path)
            elapsed = time.monotonic() - started
        self.assert_outcome(got, 0, b"".join(a + b"\n" for a in addresses))
        # Three waves of 256 lookups, each waiting out one 1-second time-out
        # (one after the other they would take 600 s); slack for slow builds.
        self.assertLess(elapsed, 3 * 1 + 15)


class OddFiles(RevnameTestCase):
    def test_ten_megabytes_without_line_feed(self):
        # A thread start costs about a millisecond under Wine, so the
        # Windows build gets a tenth of it.
        size = 10 * 1000 * 1000 if self.platform.name == "posix" else 1000 * 1000
        data = (b"abcdefghij" * (size // 10 + 1))[:size]
        path = self.files.write("one-line", data)
        got = self.run_revname("@" + path, timeout=600)
        lines = got.out.split(self.platform.line_end)
        self.assertEqual(b"", lines.pop())
        self.assertEqual((len(data) + 61) // 62, len(lines))
        self.assertEqual(data, b"".join(lines))
        self.assertEqual(0, got.code)

    def test_binary_garbage(self):
        generator = random.Random(11)
        data = bytes(generator.randrange(256) for _ in range(200000))
        # Every byte that the file rules treat apart is in it, many times.
        self.assertTrue(all(data.count(byte) > 100 for byte in (0, 10, 13, 26)))
        path = self.files.write("garbage", data)
        records = file_records(data)
        got = self.run_revname("@" + path, timeout=600)
        expected = b"".join(cleaned(r) + b"\n" for r in records)
        empties = sum(1 for r in records if not r.rstrip(b"\r\n"))
        self.assert_outcome(got, 0, expected, b"\a" * empties)

    def test_a_limit_on_threads_leaves_no_line_out(self):
        """Under a limit on the user's processes (a container's, ulimit -u),
        thread starts fail: lookups are then made where they were asked,
        and every line still comes out, in order."""
        if self.platform.name != "posix":
            self.skipTest("a limit on processes is set here through POSIX tools")
        addresses = [b"10.31.%d.%d" % (i // 200, i % 200) for i in range(600)]
        self.serve(default="synth", delay_ms=20)
        path = self.files.write("limited", b"".join(a + b"\n" for a in addresses))
        folder = os.path.dirname(path)
        os.chmod(folder, 0o755)
        os.chmod(path, 0o644)
        # The limit counts every process of a user, so the programs run as
        # a user of their own, which nothing else on the machine is (other
        # suites may run this test at the same moment), from copies it can
        # reach wherever the clone is (a home folder of mode 700 among
        # them), with copies of the sanitizers' suppressions.
        user = str(200000 + os.getpid() % 100000)
        programs = {}
        for key in ("REVNAME_BINARY", "REVNAME_LOG_BINARY"):
            programs[key] = os.path.join(folder, os.path.basename(os.environ[key]))
            shutil.copy(os.environ[key], programs[key])
        env = dict(os.environ)
        for variable in ("LSAN_OPTIONS", "TSAN_OPTIONS"):
            for option in env.get(variable, "").split(":"):
                if option.startswith("suppressions="):
                    copy = os.path.join(folder, variable + ".supp")
                    shutil.copy(option.split("=", 1)[1], copy)
                    env[variable] = env[variable].replace(option, "suppressions=" + copy)
        for copy in os.listdir(folder):
            os.chmod(os.path.join(folder, copy), 0o755)
        # LeakSanitizer needs a thread of its own at the end, which the
        # limit refuses it too.
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
        expected = b"".join(support.synth_name(a) + b"\n" for a in addresses)
        limited = ["setpriv", "--reuid=" + user, "--regid=" + user, "--clear-groups",
                   "prlimit", "--nproc=40:40", "--"]
        for name, command in (("revname", [programs["REVNAME_BINARY"], "@" + path]),
                              ("revname-log on the system's resolver",
                               [programs["REVNAME_LOG_BINARY"], "--system-resolver", path])):
            with self.subTest(program=name):
                done = subprocess.run(limited + command, stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE, timeout=120, env=env)
                self.assertEqual((0, expected), (done.returncode, done.stdout), done.stderr)

    def test_output_to_a_closed_pipe(self):
        addresses = [b"10.13.%d.%d" % (i // 250, i % 250) for i in range(20000)]
        path = self.files.write("many", b"".join(a + b"\n" for a in addresses))
        process = subprocess.Popen(self.platform.command(["@" + path]), stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        process.stdout.readline()
        process.stdout.close()
        # Like `revname @f | head -1`: it ends instead of hanging.
        process.wait(timeout=60)


support.for_each_platform(globals())

if __name__ == "__main__":
    unittest.main()
