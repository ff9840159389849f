"""The built revname through glibc's real DNS path: Debian's dnsmasq for
real answers, the project's responder for delays, lost answers and faults.
Every server listens on 127.0.0.1:53 inside the sandbox."""

import os
import pty
import random
import select
import subprocess
import time
import unittest

import support
from support import RevnameTestCase

DNSMASQ_NAMES = {b"10.3.0.1": b"one.dns.test", b"10.3.0.2": b"two.dns.test",
                 b"10.3.0.3": b"three.dns.test", b"10.3.0.4": b"under_score.dns.test"}


class DnsTestCase(RevnameTestCase):
    def setUp(self):
        super().setUp()
        # A lost answer costs one second, not the resolver's default ten.
        support.set_resolver_options("timeout:1 attempts:1")

    def lines_of(self, addresses):
        return b"".join(a + b"\n" for a in addresses)


class WithDnsmasq(DnsTestCase):
    def setUp(self):
        super().setUp()
        server = support.dnsmasq(os.path.join(support.HERE, "dnsmasq-records.conf"))
        server.__enter__()
        self.addCleanup(server.stop)

    def test_single_addresses(self):
        cases = [(b"10.3.0.1", b"one.dns.test", 0), (b"10.3.0.4", b"under_score.dns.test", 0),
                 (b"10.3.0.9", b"10.3.0.9", 1), (b"192.0.2.7", b"192.0.2.7", 1)]
        self.assert_single_addresses(cases)

    def test_file_of_mixed_answers_in_order(self):
        addresses = [b"10.3.%d.%d" % (i % 2, 1 + i % 7) for i in range(300)]
        path = self.files.write("mixed", self.lines_of(addresses))
        expected = self.lines_of([DNSMASQ_NAMES.get(a, a) for a in addresses])
        self.assert_outcome(self.run_revname("@" + path), 0, expected)


class WithResponder(DnsTestCase):
    def test_first_line_is_not_held_back_by_a_slow_second(self):
        # Long enough a time-out for the slow answer to count.
        support.set_resolver_options("timeout:3 attempts:1")
        self.serve(["10.4.0.1 name:first.test", "10.4.0.2 name:slow.test 1500",
                    "10.4.0.3 name:third.test"])
        path = self.files.write("three", b"10.4.0.1\n10.4.0.2\n10.4.0.3\n")
        # On a terminal the standard output is line-buffered.
        master, slave = pty.openpty()
        started = time.monotonic()
        process = subprocess.Popen(self.platform.command(["@" + path]), stdin=subprocess.DEVNULL,
                                   stdout=slave, stderr=subprocess.DEVNULL)
        os.close(slave)
        arrivals, data = [], b""
        while time.monotonic() - started < 20:
            ready, _, _ = select.select([master], [], [], 0.05)
            if not ready:
                if process.poll() is not None:
                    break
                continue
            try:
                chunk = os.read(master, 4096)
            except OSError:
                break
            if not chunk:
                break
            data += chunk
            while data.count(b"\n") > len(arrivals):
                arrivals.append(time.monotonic() - started)
        process.wait(timeout=20)
        os.close(master)
        # The terminal turns each line feed it gets into CR LF.
        written = self.platform.text(b"first.test\nslow.test\nthird.test\n")
        self.assertEqual(written.replace(b"\n", b"\r\n"), self.platform.terminal_text(data))
        # Before the late answer is even sent.
        self.assertLess(arrivals[0], 1.4, arrivals)
        self.assertGreaterEqual(arrivals[1], 1.5, arrivals)

    def test_lost_answers_cost_one_time_out_and_are_echoed(self):
        addresses = [b"10.5.%d.%d" % (i // 200, i % 200) for i in range(1000)]
        lost = set(addresses[::10])
        server = self.serve(["%s lost" % a.decode() for a in sorted(lost)], default="synth")
        path = self.files.write("lossy", self.lines_of(addresses))
        started = time.monotonic()
        got = self.run_revname("@" + path)
        elapsed = time.monotonic() - started
        expected = self.lines_of([a if a in lost else support.synth_name(a) for a in addresses])
        self.assert_outcome(got, 0, expected)
        # One time-out of one second for all of them, as they wait together
        # (sequential lookups would take 100 s); slack for slow builds.
        self.assertLess(elapsed, 20.0)
        server.stop()
        self.assertEqual(1000, server.queries("ptr"))

    def test_256_lookups_in_flight_as_the_server_sees_them(self):
        addresses = [b"10.6.%d.%d" % (i // 200, i % 200) for i in range(600)]
        # Late enough that all 256 have asked before the first answer comes,
        # even in the slow builds.
        support.set_resolver_options("timeout:3 attempts:1")
        server = self.serve(default="synth", delay_ms=1000)
        got = self.run_revname("@" + self.files.write("slow", self.lines_of(addresses)))
        self.assert_outcome(got, 0, self.lines_of([support.synth_name(a) for a in addresses]))
        server.stop()
        self.assertEqual(256, server.queries("most-pending"))

    def test_log_like_file_asks_each_address_once(self):
        # 20 client addresses over 600 lines, the first the most frequent,
        # one of them never answered.
        distinct = [b"10.9.0.%d" % i for i in range(1, 21)]
        lost = distinct[3]
        rng = random.Random(5)
        addresses = rng.choices(distinct, [1.0 / rank for rank in range(1, 21)], k=600)
        server = self.serve(["%s lost" % lost.decode()], default="synth", delay_ms=20)
        # Each address alone, one process each, gives the reference.
        alone = {}
        for address in distinct:
            got = self.run_revname(address.decode())
            alone[address] = got.out
        server.stop()
        server = self.serve(["%s lost" % lost.decode()], default="synth", delay_ms=20)
        path = self.files.write("log", self.lines_of(addresses))
        started = time.monotonic()
        got = self.run_revname("@" + path)
        elapsed = time.monotonic() - started
        expected = b"".join(alone[a] + self.platform.line_end for a in addresses)
        self.assertEqual(expected, got.out)
        self.assertEqual(self.platform.text(lost), alone[lost])
        server.stop()
        self.assertEqual(len(set(addresses)), server.queries("ptr"))
        # Every line of the lost address waits for one time-out together.
        self.assertLess(elapsed, 6.0)

    def test_faults_echo_the_address_and_truncation_goes_to_tcp(self):
        self.serve(["10.6.0.1 servfail", "10.6.0.2 nxdomain", "10.6.0.3 truncate:long.test",
                    "10.6.0.4 name:plain.test"])
        cases = [(b"10.6.0.1", b"10.6.0.1", 1), (b"10.6.0.2", b"10.6.0.2", 1),
                 (b"10.6.0.3", b"long.test", 0), (b"10.6.0.4", b"plain.test", 0)]
        self.assert_single_addresses(cases)

    def test_names_glibc_judges_invalid_are_echoed(self):
        # glibc hands back only names made of letters, digits, '-' and '_':
        # for anything else the lookup fails and the address is echoed.
        rows = [("10.7.0.1", r"name:ctl\x01.test"), ("10.7.0.2", r"name:caf\xe9.test"),
                ("10.7.0.3", r"name:cr\x0d.test"), ("10.7.0.4", r"name:lf\x0a.test"),
                ("10.7.0.5", r"name:esc\x1b.test"), ("10.7.0.6", r"name:sp\x20ace.test"),
                ("10.7.0.7", r"name:del\x7f.test"), ("10.7.0.8", r"name:end.test\x0d\x0a")]
        self.serve(["%s %s" % row for row in rows])
        self.assert_single_addresses([(a.encode(), a.encode(), 1) for a, _ in rows])

    def test_no_query_for_zero_and_all_ones(self):
        server = self.serve(default="synth")
        path = self.files.write("special", b"0.0.0.0\n255.255.255.255\n")
        self.assert_outcome(self.run_revname("@" + path), 0, b"0.0.0.0\n255.255.255.255\n")
        self.assert_outcome(self.run_revname("0.0.0.0"), 1, b"0.0.0.0")
        server.stop()
        self.assertEqual(0, server.queries("ptr"))


class WithoutServer(DnsTestCase):
    def test_every_address_echoed_at_once(self):
        # A long time-out, so that waiting for one would show.
        support.set_resolver_options("timeout:10 attempts:1")
        addresses = [b"10.8.0.%d" % i for i in range(1, 201)]
        path = self.files.write("absent", self.lines_of(addresses))
        started = time.monotonic()
        self.assert_outcome(self.run_revname("@" + path), 0, self.lines_of(addresses))
        self.assertLess(time.monotonic() - started, 8.0)


support.for_each_platform(globals())

if __name__ == "__main__":
    unittest.main()
