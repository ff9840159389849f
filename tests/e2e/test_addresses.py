"""revname-log on addresses as real logs write them (IPv4-mapped IPv6,
ADDRESS:PORT:, zone ids), several addresses a line (fields, JSON paths),
ranges left alone, failures told apart from no name, and the options that
point it at a server, set its time-outs and give it names: run on both
engines, on four lookup threads and under Wine, in the sandbox."""

import os
import re
import select
import signal
import subprocess
import time
import unittest

import support
from test_log import LogTestCase, for_each_engine

WWW = b"www.example.net"
MAIL = b"mail.example.org"


class AddressForms(LogTestCase):
    def test_mapped_addresses_are_looked_up_as_ipv4_in_every_mode(self):
        cases = [
            ([], b"::ffff:192.0.2.10 pop3-login\n", WWW + b" pop3-login\n"),
            ([], b"::FFFF:c000:20a hex groups\n", WWW + b" hex groups\n"),
            (["--anywhere"], b"dovecot: rip=::ffff:192.0.2.10, lip=[::ffff:198.51.100.7]:993\n",
             b"dovecot: rip=" + WWW + b", lip=[" + MAIL + b"]:993\n"),
            (["--json", ".client"], b'{"client":"::ffff:192.0.2.10"}\n',
             b'{"client":"' + WWW + b'"}\n'),
            (["--json", ".ip", "--name-field", ".host"], b'{"ip":"[::ffff:192.0.2.10]:443"}\n',
             b'{"ip":"[::ffff:192.0.2.10]:443","host":"' + WWW + b'"}\n'),
            # (an address only IPv4-compatible, not mapped, is IPv6: no name)
            ([], b"::192.0.2.10 compatible\n", b"::192.0.2.10 compatible\n"),
        ]
        for args, line, expected in cases:
            with self.subTest(args=args, line=line):
                got = self.run_log(*args, stdin=line)
                self.assertEqual((0, expected, b""), (got.code, got.out, got.err))

    def test_a_port_and_a_colon_and_zone_ids(self):
        cases = [
            # murmur and perdition write ADDRESS:PORT: before a message
            (["--anywhere"], b"Rejected connection from 192.0.2.10:29530: Invalid server password\n",
             b"Rejected connection from " + WWW + b":29530: Invalid server password\n"),
            (["--anywhere"], b"from 192.0.2.10:80:: and 192.0.2.10:99999:\n",
             b"from 192.0.2.10:80:: and 192.0.2.10:99999:\n"),
            # A zone id stays after the name in every mode.
            ([], b"2001:db8::1%eth0 x\n", b"v6.example.net%eth0 x\n"),
            (["--anywhere"], b"from 2001:db8::1%eth0 port 22\n", b"from v6.example.net%eth0 port 22\n"),
            (["--json", ".ip"], b'{"ip":"2001:db8::1%eth0"}\n', b'{"ip":"v6.example.net%eth0"}\n'),
            (["--keep-address"], b"2001:db8::1%3 x\n", b"v6.example.net[2001:db8::1]%3 x\n"),
            # (a zone id on IPv4, or an empty one, is no address)
            ([], b"192.0.2.10%eth0 x\n2001:db8::1% y\n", b"192.0.2.10%eth0 x\n2001:db8::1% y\n"),
        ]
        for args, line, expected in cases:
            with self.subTest(args=args, line=line):
                got = self.run_log(*args, stdin=line)
                self.assertEqual((0, expected, b""), (got.code, got.out, got.err))


class SeveralPlaces(LogTestCase):
    def test_several_fields(self):
        log = b"192.0.2.10 - 198.51.100.7 x\n192.0.2.10 only-one\n- - 198.51.100.7\n"
        expected = WWW + b" - " + MAIL + b" x\n" + WWW + b" only-one\n- - " + MAIL + b"\n"
        for args in (["--field", "1,3"], ["--field=3,1"], ["-f1,3"], ["-f", "3,1,3"]):
            with self.subTest(args=args):
                got = self.run_log(*args, stdin=log)
                self.assertEqual((0, expected, b""), (got.code, got.out, got.err))

    def test_several_json_paths_each_with_its_name_field(self):
        flow = (b'{"source":{"ip":"192.0.2.10"},"destination":{"ip":"198.51.100.7"},'
                b'"port":22}\n')
        cases = [
            (["--json", ".source.ip", "--name-field", ".source.domain",
              "--json", ".destination.ip", "--name-field", ".destination.domain"], flow,
             b'{"source":{"ip":"192.0.2.10","domain":"' + WWW + b'"},"destination":'
             b'{"ip":"198.51.100.7","domain":"' + MAIL + b'"},"port":22}\n'),
            # Two members added to one object: in the order of the paths.
            (["--json", ".src", "--name-field", ".src_host", "--json", ".dst",
              "--name-field", ".dst_host"], b'{"src":"192.0.2.10","dst":"198.51.100.7"}\n',
             b'{"src":"192.0.2.10","dst":"198.51.100.7","src_host":"' + WWW +
             b'","dst_host":"' + MAIL + b'"}\n'),
            (["--json", ".dst", "--name-field", ".dst_host", "--json", ".src",
              "--name-field", ".src_host"], b'{"src":"192.0.2.10","dst":"198.51.100.7"}\n',
             b'{"src":"192.0.2.10","dst":"198.51.100.7","dst_host":"' + MAIL +
             b'","src_host":"' + WWW + b'"}\n'),
            # One in place, one beside; a path with no address leaves the other.
            (["--json", ".a", "--json", ".b", "--name-field", ".b_host"],
             b'{"a":"192.0.2.10","b":"198.51.100.7"}\n{"a":"x","b":"198.51.100.7"}\n',
             b'{"a":"' + WWW + b'","b":"198.51.100.7","b_host":"' + MAIL + b'"}\n'
             b'{"a":"x","b":"198.51.100.7","b_host":"' + MAIL + b'"}\n'),
            # Into an empty object: the second member after the first.
            (["--json", ".a", "--name-field", ".n.x", "--json", ".b", "--name-field", ".n.y"],
             b'{"a":"192.0.2.10","b":"198.51.100.7","n":{}}\n',
             b'{"a":"192.0.2.10","b":"198.51.100.7","n":{"x":"' + WWW + b'","y":"' + MAIL +
             b'"}}\n'),
        ]
        for args, line, expected in cases:
            with self.subTest(args=args):
                got = self.run_log(*args, stdin=line)
                self.assertEqual((0, expected, b""), (got.code, got.out, got.err))

    def test_an_address_at_several_places_is_asked_once(self):
        got = self.run_log("--stats", "--no-verify", "--field", "1,2",
                           stdin=b"192.0.2.10 192.0.2.10\n192.0.2.10 x\n")
        self.assertEqual(WWW + b" " + WWW + b"\n" + WWW + b" x\n", got.out)
        self.assertRegex(got.err, rb"3 addresses, 2 names, 1 lookups made \(1 reverse, 0 forward\)")


class RangesLeftAlone(LogTestCase):
    LOG = (b"10.1.2.3 a\n192.168.1.1 b\nfd00::1 c\n127.0.0.2 d\n169.254.0.9 e\n"
           b"::ffff:10.9.9.9 f\n192.0.2.10 g\n198.51.100.7 h\n")

    def run_counted(self, *args):
        """Runs on LOG with --no-verify and --stats: the result and the
        responder's count of queries."""
        self.server.stop()
        server = self.serve(["192.0.2.10 name:www.example.net", "198.51.100.7 name:mail.example.org"])
        got = self.run_log("--no-verify", "--stats", *args, stdin=self.LOG)
        server.stop()
        got.err = got.err.replace(b"\r\n", b"\n")  # (the Windows build's error stream)
        return got, server.queries()

    def test_skipped_addresses_pass_unasked(self):
        cases = [
            # (options, queries at the server, lines named, left alone)
            (["--skip", "private"], 2, 2, 6),  # the mapped one too
            (["--skip", "private", "--skip", "198.51.100.0/24"], 1, 1, 7),
            (["--only", "192.0.2.0/24"], 1, 1, 7),
            (["--only", "192.0.2.0/24", "--only", "198.51.100.7"], 2, 2, 6),
            (["--only", "192.0.2.0/23", "--skip", "192.0.2.10/32"], 0, 0, 8),
            (["--skip", "special"], 0, 0, 8),  # the documentation ranges are special too
            (["--skip", "fd00::/8"], 7, 2, 1),
            (["--skip", "::/0"], 7, 2, 1),  # an IPv6 range holds no IPv4 address
        ]
        for args, queries, named, alone in cases:
            with self.subTest(args=args):
                got, counted = self.run_counted(*args)
                self.assertEqual(0, got.code, got.err)
                self.assertIn(b"revname-log: %d addresses left alone by --skip or --only\n" % alone,
                              got.err)
                self.assertEqual(queries, counted, got.err)
                lines = got.out.splitlines()
                # Every line, each with its address or its name.
                self.assertEqual([line.split()[1] for line in self.LOG.splitlines()],
                                 [line.split()[1] for line in lines])
                self.assertEqual(named, sum(1 for line in lines if line.split()[0] in (WWW, MAIL)))


class Failures(LogTestCase):
    def test_a_failure_is_told_apart_from_no_name(self):
        log = (b'{"ip":"10.9.0.6"}\n'        # SERVFAIL
               b'{"ip":"203.0.113.9"}\n'     # NXDOMAIN
               b'{"ip":"192.0.2.30"}\n'      # never answered
               b'{"ip":"192.0.2.10"}\n')
        got = self.run_log("--json", ".ip", "--name-field", ".host", "--no-name-value", "-",
                           "--failure-value", "FAILED", stdin=log)
        self.assertEqual((0, b'{"ip":"10.9.0.6","host":"FAILED"}\n{"ip":"203.0.113.9","host":"-"}\n'
                             b'{"ip":"192.0.2.30","host":"FAILED"}\n'
                             b'{"ip":"192.0.2.10","host":"' + WWW + b'"}\n'),
                         (got.code, got.out))
        # Without --failure-value a failure is written as no name.
        got = self.run_log("--json", ".ip", "--name-field", ".host", "--no-name-value", "-",
                           stdin=log[:18])
        self.assertEqual(b'{"ip":"10.9.0.6","host":"-"}\n', got.out)


class Options(LogTestCase):
    def test_gnu_forms_and_short_options(self):
        line = b"x 192.0.2.10 y\n"
        named = b"x " + WWW + b" y\n"
        for args in (["--field", "2"], ["--field=2"], ["-f2"], ["-f", "2"], ["-a"], ["-as"],
                     ["-sa"], ["-k", "-a"], ["-ak"]):
            with self.subTest(args=args):
                got = self.run_log(*args, stdin=line)
                expected = (b"x " + WWW + b"[192.0.2.10] y\n") if "k" in "".join(args) else named
                self.assertEqual((0, expected), (got.code, got.out))
                self.assertEqual(b"s" in "".join(args).encode(), b"revname-log: 1 lines" in got.err)
        # "--" ends the options: what follows is a path.
        path = self.files.write("-a", line)
        got = self.run_log("-f", "2", "--", path)
        self.assertEqual((0, named), (got.code, got.out))
        self.assertEqual(self.run_log("--help").out, self.run_log("-h").out)
        self.assertEqual(self.run_log("--version").out, self.run_log("-V").out)

    def test_bad_usage_says_what_is_wrong(self):
        cases = [
            (["--field", "0"], b"--field needs field numbers"),
            (["--field", "1,,2"], b"--field needs field numbers"),
            (["--field", "1,x"], b"--field needs field numbers"),
            (["--field", "1000001"], b"--field needs field numbers"),
            (["-f"], b"--field needs a value"),
            (["-x"], b"unknown option '-x'"),
            (["-ax"], b"unknown option '-x'"),
            (["--anywhere=yes"], b"takes no value"),
            (["--skip", "10.0.0.1/33"], b"--skip needs ADDRESS/BITS"),
            (["--skip", "10.0.0.1/8"], b"--skip needs ADDRESS/BITS"),  # bits past the prefix
            (["--only", "2001:db8::/129"], b"--only needs ADDRESS/BITS"),
            (["--skip", "privat"], b"--skip needs ADDRESS/BITS"),
            (["--name-field", ".h"], b"--name-field follows the --json"),
            (["--json", ".a", "--name-field", ".h", "--name-field", ".i"],
             b"--name-field follows the --json"),
            (["--failure-value", "x"], b"--failure-value goes with --name-field"),
            (["--json", ".a", "--failure-value", "x"], b"--failure-value goes with --name-field"),
            (["--server", "192.0.2.1:0"], b"--server needs an address"),
            (["--server", "192.0.2.1:65536"], b"--server needs an address"),
            (["--server", "example.net"], b"--server needs an address"),
            (["--server", "[2001:db8::1]x"], b"--server needs an address"),
            (["--timeout", "0"], b"--timeout needs a number of milliseconds from 1 to 600000"),
            (["--tries", "9"], b"--tries needs a number of tries from 1 to 8"),
            (["--hosts", ""], b"--hosts needs a value"),
        ]
        for args, said in cases:
            with self.subTest(args=args):
                got = self.run_log(*args)
                self.assertEqual((2, b""), (got.code, got.out))
                self.assertIn(said, got.err)
                self.assertRegex(got.err, rb"Try 'revname-log --help'\.\r?\n$")

    def test_option_text_written_into_json_must_be_utf8(self):
        if isinstance(self.platform, support.WinePlatform):
            self.skipTest("Windows' command line is UTF-16: no byte of it is left bare")
        bad = os.fsdecode(b"\xff")
        for args in (["--no-name-value", bad], ["--failure-value", bad], ["--no-name-value", "-"]):
            with self.subTest(args=args):
                got = self.run_log("--json", ".a", "--name-field", ".h", *args,
                                   stdin=b'{"a":"203.0.113.9"}\n')
                if args[1] == "-":
                    self.assertEqual((0, b'{"a":"203.0.113.9","h":"-"}\n'), (got.code, got.out))
                else:
                    self.assertEqual((2, b""), (got.code, got.out))
                    self.assertIn(b"needs UTF-8 text", got.err)
        got = self.run_log("--json", ".a", "--name-field", os.fsdecode(b'.["\xff"]'))
        self.assertEqual(2, got.code)

    def test_server_asks_the_server_given(self):
        if "--system-resolver" in self.engine_args:
            got = self.run_log("--server", "127.0.0.2:5353")
            self.assertEqual(2, got.code)
            self.assertIn(b"the system's resolver asks the system's servers", got.err)
            return
        table = self.files.write("other", b"192.0.2.10 name:other.example\n")
        other = support.responder(table, listen="127.0.0.2", port=5353)
        with other:
            for args, name in ((["--server", "127.0.0.2:5353"], b"other.example"),
                               (["-r", "127.0.0.2:5353"], b"other.example"),
                               ([], WWW)):
                with self.subTest(args=args):
                    got = self.run_log("--no-verify", *args, stdin=b"192.0.2.10 x\n")
                    self.assertEqual((0, name + b" x\n"), (got.code, got.out))

    def test_a_server_where_nothing_listens_is_said_once(self):
        if "--system-resolver" in self.engine_args or isinstance(self.platform, support.WinePlatform):
            self.skipTest("c-ares on Linux: the host's refusal reaches the engine")
        log = b"".join(b"10.5.%d.%d x\n" % (i // 250, i % 250) for i in range(2000))
        got = self.run_log("--stats", "--server", "127.0.0.9", stdin=log)
        self.assertEqual((0, log), (got.code, got.out))
        self.assertEqual(1, got.err.count(b"nothing answers at 127.0.0.9 (its host refused the "
                                          b"queries); lines go on without names"), got.err)
        # (a window of lookups found it out; the rest were not made)
        made = int(re.search(rb"(\d+) lookups made", got.err).group(1))
        self.assertLess(made, 1000, got.err)

    def test_timeout_and_tries_bound_a_lookup_that_gets_no_answer(self):
        if "--system-resolver" in self.engine_args and isinstance(self.platform, support.WinePlatform):
            self.skipTest("Windows' resolver keeps its own time-outs")
        self.server.stop()
        server = self.serve(default="lost")
        # (the sandbox's resolver waits a second, once)
        started = time.monotonic()
        got = self.run_log("--no-verify", "--timeout", "2500", "--tries", "1", stdin=b"192.0.2.77 x\n")
        elapsed = time.monotonic() - started
        self.assertEqual((0, b"192.0.2.77 x\n"), (got.code, got.out))
        self.assertGreater(elapsed, 2.3, got.err)
        self.assertLess(elapsed, 8, got.err)
        server.stop()
        # Tried once, and sent again within that try at most a few times.
        self.assertLessEqual(server.queries(), 5)

    def test_hosts_gives_names_before_any_lookup(self):
        hosts = self.files.write("names", b"192.0.2.99 static.example alias\n# a comment\n\n"
                                 b"not-an-address name\n10.0.0.1\n2001:db8::99 six.example\n")
        self.server.stop()
        server = self.serve(log=True)
        got = self.run_log("--hosts", hosts, "--stats", stdin=b"192.0.2.99 x\n2001:db8::99 y\n")
        server.stop()
        got.err = got.err.replace(b"\r\n", b"\n")
        self.assertEqual((0, b"static.example x\nsix.example y\n"), (got.code, got.out))
        self.assertIn(hosts.encode() + b":4: not a hosts line (ADDRESS NAME [ALIAS...]); 2 such lines "
                      b"passed over\n", got.err)
        self.assertIn(b"2 names from " + hosts.encode(), got.err)
        self.assertEqual([], server.logged_queries())
        missing = os.path.join(self.files.dir.name, "missing")
        for path in (missing, self.files.dir.name):  # (a folder opens, and cannot be read)
            with self.subTest(path=path):
                got = self.run_log("--hosts", path, stdin=b"192.0.2.99 x\n")
                self.assertEqual((4, b""), (got.code, got.out))
                self.assertIn(b"cannot read " + path.encode(), got.err)

    def test_hosts_names_are_held_to_the_form_of_a_host_name_and_mapped_addresses_are_ipv4(self):
        # (a hosts file written from DHCP leases holds the names clients chose)
        cases = [
            (b"evil\x1b[2J\x07.example", False),
            (b'a","admin":"true', False),
            (b"{}.example", False),
            (b"caf\xc3\xa9.example", False),
            (b"bad..name", False),
            (b"a" * 64 + b".example", False),
            (b"good-host.example.", True),  # written without its final dot
        ]
        hosts = b"".join(b"10.21.0.%d %s\n" % (i + 1, name) for i, (name, _) in enumerate(cases))
        hosts += b"::ffff:10.21.1.1 mapped.example\n"
        path = self.files.write("names", hosts)
        log = b"".join(b"10.21.0.%d x\n" % (i + 1) for i in range(len(cases))) + b"10.21.1.1 y\n"
        got = self.run_log("--hosts", path, "--stats", stdin=log)
        want = b"".join((name.rstrip(b".") if good else b"10.21.0.%d" % (i + 1)) + b" x\n"
                        for i, (name, good) in enumerate(cases)) + b"mapped.example y\n"
        self.assertEqual((0, want), (got.code, got.out))
        self.assertIn(b" 6 refused as not host names", got.err)
        self.assertNotIn(b"not a hosts line", got.err)


class CountsSoFar(LogTestCase):
    """The counts of a run that goes on: on SIGUSR1 and every N seconds,
    while a line waits for a slow answer and the input stays open."""

    def start_stalled(self, *args):
        support.set_resolver_options("timeout:10 attempts:1")  # (the slow answer is waited for)
        self.server.stop()
        self.serve(["192.0.2.10 name:www.example.net", "192.0.2.99 synth 6000"])
        process = subprocess.Popen(self.log_command(["--no-verify"] + list(args)),
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE)
        self.addCleanup(process.kill)
        process.stdin.write(b"192.0.2.10 a\n192.0.2.99 b\n")
        process.stdin.flush()
        return process

    def read_err_until(self, process, pattern, seconds):
        """The error stream read until pattern shows (or seconds pass)."""
        err = b""
        deadline = time.monotonic() + seconds
        while not re.search(pattern, err) and time.monotonic() < deadline:
            ready, _, _ = select.select([process.stderr], [], [], 0.2)
            if ready:
                err += os.read(process.stderr.fileno(), 4096)
        return err.replace(b"\r\n", b"\n")

    def end(self, process):
        process.stdin.close()
        out = process.stdout.read()
        process.wait(timeout=30)
        return process.returncode, out

    def test_sigusr1_writes_the_counts_so_far(self):
        if self.platform.name != "posix":
            self.skipTest("Windows has no SIGUSR1")
        process = self.start_stalled()
        time.sleep(1)
        process.send_signal(signal.SIGUSR1)
        err = self.read_err_until(process, rb"in flight allowed", 10)
        # (the first line written, the second waiting for its answer)
        self.assertRegex(err, rb"^revname-log: 2 lines, 2 addresses, 1 names, 2 lookups made "
                              rb"\(2 reverse, 0 forward\).*\nrevname-log: so far 1 lines written, "
                              rb"1 lookups in flight; 0 lookups unanswered.* allowed \d+ to \d+, "
                              rb"\d+ now\n")
        self.assertIsNone(process.poll())  # and it goes on
        self.assertEqual((0, b"www.example.net a\n" + support.synth_name(b"192.0.2.99") + b" b\n"),
                         self.end(process))

    def test_stats_every_writes_them_at_that_pace(self):
        process = self.start_stalled("--stats-every", "1")
        err = self.read_err_until(process, rb"(in flight allowed.*){2}", 10)
        self.assertGreaterEqual(err.count(b"revname-log: 2 lines, 2 addresses"), 2, err)
        code, out = self.end(process)
        self.assertEqual(0, code)
        self.assertEqual(2, out.count(b"\n"))


support.for_each_platform(globals())
for_each_engine(globals())

if __name__ == "__main__":
    unittest.main()
