"""Name servers that hold a lookup for as long as they like: every line
still gets its result within the lookup deadline, in order, and the run
ends. The project's responder on 127.0.0.1:53 makes the stalls: a
truncated UDP answer, then a TCP connection that is accepted and never
answered, an answer sent a byte a second, or a TCP port that never
completes a connection."""

import os
import subprocess
import time
import unittest

import support
from support import RevnameTestCase

SLACK = 6.0  # seconds, for slow builds (sanitizers, Wine)

STALLS = [("accepted, never answered", "tcp-silent", True),
          ("answered a byte a second", "tcp-trickle:a-name-that-takes-a-minute-to-come.test", True),
          ("connection never completes", "truncate:never.test", False)]


class Stalls(RevnameTestCase):
    def setUp(self):
        super().setUp()
        support.set_resolver_options("timeout:1 attempts:1")

    def timed(self, *args):
        started = time.monotonic()
        got = self.run_revname(*args)
        return got, time.monotonic() - started

    def test_each_stall_ends_at_the_deadline(self):
        deadline = self.platform.lookup_deadline(1, 1)
        for kind, action, tcp_accept in STALLS:
            with self.subTest(stall=kind):
                server = self.serve(["10.20.0.1 " + action], tcp_accept=tcp_accept)
                # A single address: printed at the deadline, and the
                # process ends then, whatever the lookup left behind does.
                got, elapsed = self.timed("10.20.0.1")
                self.assert_outcome(got, 1, b"10.20.0.1")
                self.assertGreater(elapsed, deadline - 0.5)
                self.assertLess(elapsed, deadline + SLACK)
                server.stop()

    def test_deadline_follows_the_resolver_configuration(self):
        if self.platform.name != "posix":
            self.skipTest("Winsock's time-outs are the system's own")
        support.set_resolver_options("timeout:2 attempts:2")
        self.serve(["10.21.0.1 tcp-silent"])
        got, elapsed = self.timed("10.21.0.1")
        self.assert_outcome(got, 1, b"10.21.0.1")
        self.assertGreater(elapsed, 4.5)
        self.assertLess(elapsed, 5 + SLACK)

    def test_many_stalls_among_normal_lines(self):
        if self.platform.name != "posix":
            self.skipTest("one deadline of 15 s is shown by the test above")
        deadline = self.platform.lookup_deadline(1, 1)
        stalled = [b"10.22.1.%d" % i for i in range(30)]
        rows = ["%s %s" % (a.decode(), STALLS[i % 2][1]) for i, a in enumerate(stalled)]
        self.serve(rows, default="synth")
        addresses = [b"10.22.%d.%d" % (2 + i // 200, i % 200) for i in range(270)]
        for i, address in enumerate(stalled):
            addresses.insert(i * 10, address)
        path = self.files.write("lines", b"".join(a + b"\n" for a in addresses))
        got, elapsed = self.timed("@" + path)
        expected = b"".join((a if a in stalled else support.synth_name(a)) + b"\n" for a in addresses)
        self.assert_outcome(got, 0, expected)
        # Stalled lines wait together, not one deadline after another.
        self.assertLess(elapsed, 3 * deadline + SLACK)


class LogStalls(RevnameTestCase):
    """revname-log on each engine: a stalled lookup holds back its own line
    and those after it for one time-out at most, and nothing is lost."""

    def setUp(self):
        super().setUp()
        support.set_resolver_options("timeout:1 attempts:1")

    def test_each_stall_ends_in_bounded_time_on_every_engine(self):
        if isinstance(self.platform, support.WinePlatform):
            exe = os.environ.get("REVNAME_LOG_WINDOWS_BINARY")
            if not exe:
                self.skipTest("no revname-log.exe to test")
            engines = [("system", ["wine", exe])]
        else:
            binary = os.environ["REVNAME_LOG_BINARY"]
            engines = [("default", [binary]), ("system", [binary, "--system-resolver"])]
        lines = b"10.20.0.1 stalled\n10.20.0.2 after\n"
        expected = b"10.20.0.1 stalled\n" + support.synth_name(b"10.20.0.2") + b" after\n"
        for kind, action, tcp_accept in STALLS:
            server = self.serve(["10.20.0.1 " + action], default="synth", tcp_accept=tcp_accept)
            for engine, command in engines:
                with self.subTest(stall=kind, engine=engine):
                    started = time.monotonic()
                    done = subprocess.run(command, input=lines, stdout=subprocess.PIPE,
                                          stderr=subprocess.PIPE, timeout=120)
                    elapsed = time.monotonic() - started
                    self.assertEqual((0, expected), (done.returncode, done.stdout.replace(b"\r\n", b"\n")))
                    self.assertLess(elapsed, self.platform.lookup_deadline(1, 1) + SLACK)
            server.stop()


support.for_each_platform(globals())

if __name__ == "__main__":
    unittest.main()
