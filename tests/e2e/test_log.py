"""revname-log, the built binary in the sandbox: log lines in, the same
lines out with one field's address replaced by its name, byte for byte,
in order, streaming. Names come from the responder (log-names) and, for
names that are not host names, from the hosts file and tables of hostile
names."""

import os
import pty
import random
import re
import resource
import select
import signal
import subprocess
import time
import unittest

import support
from support import RevnameTestCase

WWW = b"www.example.net"

# (input line, output line) with field 1; every other byte must pass.
LINES = [
    # Apache common log format
    (b'192.0.2.10 - frank [10/Oct/2000:13:55:36 -0700] "GET /a.gif HTTP/1.0" 200 2326\n',
     b'www.example.net - frank [10/Oct/2000:13:55:36 -0700] "GET /a.gif HTTP/1.0" 200 2326\n'),
    # Apache combined
    (b'198.51.100.7 - - [22/Dec/2026:06:00:00 +0000] "GET / HTTP/1.1" 200 512 "http://example.com/" '
     b'"Mozilla/5.0 (X11)"\n',
     b'mail.example.org - - [22/Dec/2026:06:00:00 +0000] "GET / HTTP/1.1" 200 512 '
     b'"http://example.com/" "Mozilla/5.0 (X11)"\n'),
    # nginx's default, with a tab-separated extra
    (b'192.0.2.10 - - [22/Dec/2026:06:00:01 +0000] "GET /x HTTP/2.0" 404 153 "-" "curl/8.0"\t0.001\n',
     b'www.example.net - - [22/Dec/2026:06:00:01 +0000] "GET /x HTTP/2.0" 404 153 "-" "curl/8.0"\t0.001\n'),
    (b"2001:db8::1 compressed\n", b"v6.example.net compressed\n"),
    (b"2001:0db8:0000:0000:0000:0000:0000:0001 full\n", b"v6.example.net full\n"),
    (b"64:ff9b::192.0.2.10 embedded IPv4 tail\n", b"nat64.example.net embedded IPv4 tail\n"),
    (b"010.000.000.001 leading zeros stay\n", b"010.000.000.001 leading zeros stay\n"),
    (b"192.0.2.10 crlf\r\n", b"www.example.net crlf\r\n"),
    (b"  \t192.0.2.10  blanks first\n", b"  \twww.example.net  blanks first\n"),
    (b"192.0.2.10 nul\0inside\n", b"www.example.net nul\0inside\n"),
    (b"203.0.113.9 no name\n", b"203.0.113.9 no name\n"),
    (b"10.1.1.2 a name with a byte above 127\n", b"10.1.1.2 a name with a byte above 127\n"),
    (b"10.77.1.4 a name with an empty label\n", b"10.77.1.4 a name with an empty label\n"),
    # (a label of 64 bytes cannot be sent in a DNS answer)
    (b"10.77.1.5 a name with a label of 64 bytes\n", b"10.77.1.5 a name with a label of 64 bytes\n"),
    (b"not-an-address 192.0.2.10\n", b"not-an-address 192.0.2.10\n"),
    (b"\n", b"\n"),
    (b"192.0.2.10 " + b"x" * 100000 + b"\n", WWW + b" " + b"x" * 100000 + b"\n"),
    (b"192.0.2.10 last line without a line end", WWW + b" last line without a line end"),
]


# (input line, output line) with --anywhere: every address that stands as
# a word is replaced, every other byte passes.
ANYWHERE_LINES = [
    (b"Dec 22 06:00:00 host sshd[411]: Failed password for root from 192.0.2.10 port 52113 ssh2\n",
     b"Dec 22 06:00:00 host sshd[411]: Failed password for root from www.example.net port 52113 ssh2\n"),
    (b"kernel: [UFW BLOCK] IN=eth0 OUT= SRC=198.51.100.7 DST=192.0.2.10 LEN=60 DPT=22\n",
     b"kernel: [UFW BLOCK] IN=eth0 OUT= SRC=mail.example.org DST=www.example.net LEN=60 DPT=22\n"),
    (b"postfix/smtpd[9]: connect from unknown[198.51.100.7]\r\n",
     b"postfix/smtpd[9]: connect from unknown[mail.example.org]\r\n"),
    (b"squid: 192.0.2.10:8080 -> [2001:db8::1]:443 (64:ff9b::192.0.2.10)\n",
     b"squid: www.example.net:8080 -> [v6.example.net]:443 (nat64.example.net)\n"),
    (b"fail2ban: Ban 192.0.2.10.\n", b"fail2ban: Ban www.example.net.\n"),
    (b'"192.0.2.10","198.51.100.7",203.0.113.9\n', b'"www.example.net","mail.example.org",203.0.113.9\n'),
    # Not addresses: more parts, letters or '_' next to them, leading
    # zeros, a time, a MAC address, a version, a date.
    (b"10.1.2.3.4 v192.0.2.10 192.0.2.10x _192.0.2.10 010.1.2.3 at 10:00:00 mac 00:1a:2b:3c:4d:5e "
     b"v1.2.3 2026.12.23\n",
     b"10.1.2.3.4 v192.0.2.10 192.0.2.10x _192.0.2.10 010.1.2.3 at 10:00:00 mac 00:1a:2b:3c:4d:5e "
     b"v1.2.3 2026.12.23\n"),
    (b"a line with no address at all\n", b"a line with no address at all\n"),
    (b"\x00192.0.2.10\x00 last line without a line end", b"\x00www.example.net\x00 last line without a line end"),
]


class LogTestCase(RevnameTestCase):
    # Options that choose the lookup engine; the default engine unless a
    # copy of the class says otherwise (see for_each_engine).
    engine_args = ()

    def setUp(self):
        super().setUp()
        support.set_resolver_options("timeout:1 attempts:1")
        self.server = support.responder(os.path.join(support.HERE, "log-names"))
        self.server.__enter__()
        self.addCleanup(self.server.stop)

    def log_command(self, args):
        if isinstance(self.platform, support.WinePlatform):
            exe = os.environ.get("REVNAME_LOG_WINDOWS_BINARY")
            if not exe:
                self.skipTest("no revname-log.exe to test")
            return ["wine", exe] + list(self.engine_args) + list(args)
        return [os.environ["REVNAME_LOG_BINARY"]] + list(self.engine_args) + list(args)

    def run_log(self, *args, stdin=b"", timeout=120):
        return support.run_command(self.log_command(args), stdin, timeout)

    def assert_lines(self, table, *args):
        """Runs revname-log with args on the input lines of a table of
        (input line, output line): status 0, nothing on the error stream,
        and each output line in its place, nothing after them."""
        got = self.run_log(*args, stdin=b"".join(line for line, _ in table))
        self.assertEqual((0, b""), (got.code, got.err))
        out = got.out
        for line, expected in table:
            with self.subTest(line=line[:60]):
                self.assertEqual(expected, out[:len(expected)])
            out = out[len(expected):]
        self.assertEqual(b"", out)


class Lines(LogTestCase):
    def test_every_kind_of_line(self):
        self.assert_lines(LINES)

    def test_another_field_files_and_an_empty_file(self):
        first = self.files.write("first", b"host 192.0.2.10 x\n")
        empty = self.files.write("empty", b"")
        second = self.files.write("second", b"host\t198.51.100.7\r\n")
        got = self.run_log("--field", "2", first, empty, "-", second, stdin=b"- 2001:db8::1\n")
        self.assertEqual((0, b"host www.example.net x\n- v6.example.net\nhost\tmail.example.org\r\n",
                          b""), (got.code, got.out, got.err))
        self.assertEqual((0, b"", b""), tuple(vars(self.run_log(empty)).values()))

    def test_each_file_of_several_has_its_own_last_line(self):
        # As grep and awk read several files: a file's last line without a
        # line end ends where the file does; the last file's stays as it is.
        a = self.files.write("a", b"192.0.2.10 first\n198.51.100.7 last")
        crlf = self.files.write("crlf", b"203.0.113.9 x\r")
        b = self.files.write("b", b"192.0.2.10 b")
        got = self.run_log(a, crlf, a, b)
        self.assertEqual((0, b"www.example.net first\nmail.example.org last\n203.0.113.9 x\r\n"
                          b"www.example.net first\nmail.example.org last\nwww.example.net b", b""),
                         (got.code, got.out, got.err))

    def test_options(self):
        help_text = self.run_log("--help")
        self.assertEqual(0, help_text.code)
        # The default field that the usage states is the one taken.
        field = int(re.search(rb"--field N\[,N\.\.\.\] +the fields that hold an address "
                              rb"\(default (\d+)\)", help_text.out).group(1))
        self.assertLessEqual(max(len(line) for line in help_text.out.splitlines()), 79)
        line = b" ".join(b"192.0.2.10" if i + 1 == field else b"x" for i in range(3)) + b"\n"
        self.assertEqual(self.run_log("--field", str(field), stdin=line).out, self.run_log(stdin=line).out)
        self.assertIn(b"www.example.net", self.run_log(stdin=line).out)
        # (the output is binary on Windows too: no CR)
        self.assertEqual((
            b"revname-log 1.0.0\n"
            b"engine: c-ares (--system-resolver: the system's resolver)\n"
            b"cache file: SQLite (--cache FILE)\n"), self.run_log("--version").out)
        for args in (["--bogus"], ["--field", "0"], ["--field"], ["--field=x"], ["--cache"],
                     ["--cache-days", "0"], ["--cache-days=36501"], ["--threads", "0"],
                     ["--threads=65"], ["--system-resolver", "--threads", "2"]):
            with self.subTest(args=args):
                got = self.run_log(*args)
                self.assertEqual(2, got.code)
                self.assertEqual(b"", got.out)
                self.assertIn(b"revname-log: ", got.err)

    def test_the_largest_values_of_the_number_options(self):
        # Days a name stands, in milliseconds, past what an int holds: the
        # name is still used for the line that asked, and asked once.
        started = time.monotonic()
        threads = () if "--system-resolver" in self.engine_args else ("--threads", "64")
        got = self.run_log("--stats", "--cache-days", "36500", "--memory-cache", "100000000",
                           "--field", "1000000", "--concurrency", "100000", *threads,
                           stdin=b"192.0.2.10 a\n",
                           timeout=30)
        self.assertLess(time.monotonic() - started, 10)
        self.assertEqual((0, b"192.0.2.10 a\n"), (got.code, got.out))
        got = self.run_log("--stats", "--cache-days", "36500", stdin=b"192.0.2.10 a\n", timeout=30)
        self.assertEqual((0, b"www.example.net a\n"), (got.code, got.out))
        self.assertIn(b" 2 lookups made (1 reverse, 1 forward)", got.err)

    def test_stats(self):
        got = self.run_log("--stats", stdin=b"192.0.2.10 a\n192.0.2.10 b\n203.0.113.9 c\nx\n")
        self.assertRegex(got.err.decode(), r"^revname-log: 4 lines, 3 addresses, 2 names, 3 lookups made "
                         r"\(2 reverse, 1 forward\), 1 answered from the cache, 0 from the cache file, "
                         r"1 names checked, "
                         r"0 refused by the check, 0 refused as not host names, 0 lookups failed, "
                         r"0 answers let go, [0-9.]+ s\r?\n"
                         r"revname-log: 0 lookups unanswered, 0 not made while the server answered nothing, "
                         r"0 queries sent again \(0 needlessly: the first answer came\), lookups in flight "
                         r"allowed \d+ to \d+, \d+ at the end\r?\n$")


class Anywhere(LogTestCase):
    def test_every_kind_of_line(self):
        self.assert_lines(ANYWHERE_LINES, "--anywhere")

    def test_with_field_it_is_bad_usage(self):
        got = self.run_log("--anywhere", "--field", "2")
        self.assertEqual((2, b""), (got.code, got.out))
        self.assertIn(b"--anywhere", got.err)


# (input line, output line) with --json .remote_addr, and with
# --name-field .remote_host --no-name-value - as well: only the one value
# changes, or the one member is added; every other byte stays.
JSON_LINES = [
    (b'{"remote_addr":"192.0.2.10","status":200,"bytes":5e3}\n',
     b'{"remote_addr":"www.example.net","status":200,"bytes":5e3}\n',
     b'{"remote_addr":"192.0.2.10","status":200,"bytes":5e3,"remote_host":"www.example.net"}\n'),
    (b'{ "time" : "06:00" , "remote_addr" : "198.51.100.7:443" }\r\n',
     b'{ "time" : "06:00" , "remote_addr" : "mail.example.org:443" }\r\n',
     b'{ "time" : "06:00" , "remote_addr" : "198.51.100.7:443","remote_host":"mail.example.org" }\r\n'),
    (b'{"remote_addr":"[2001:db8::1]:8080","remote_host":null}\n',
     b'{"remote_addr":"[v6.example.net]:8080","remote_host":null}\n',
     b'{"remote_addr":"[2001:db8::1]:8080","remote_host":"v6.example.net"}\n'),
    # No name: the address stays; the member says so.
    (b'{"remote_addr":"203.0.113.9"}\n', b'{"remote_addr":"203.0.113.9"}\n',
     b'{"remote_addr":"203.0.113.9","remote_host":"-"}\n'),
    # The first of a key that appears twice; escapes, UTF-8 and \u in
    # other fields; text after the object.
    (b'{"ua":"caf\xc3\xa9 \\"\\u00e9\\"","remote_addr":"192.0.2.10","remote_addr":"x"} tail\n',
     b'{"ua":"caf\xc3\xa9 \\"\\u00e9\\"","remote_addr":"www.example.net","remote_addr":"x"} tail\n',
     b'{"ua":"caf\xc3\xa9 \\"\\u00e9\\"","remote_addr":"192.0.2.10","remote_addr":"x","remote_host":'
     b'"www.example.net"} tail\n'),
    # Lines that pass as they are: cut short, not an object, no such
    # field, not a string, not an address, an address written with
    # escapes, NUL bytes, nested too deep, an array.
    (b'{"remote_addr":"192.0.2.10"\n',) * 3,
    (b'plain text 192.0.2.10\n',) * 3,
    (b'{"client":"192.0.2.10"}\n',) * 3,
    (b'{"remote_addr":3221225994}\n',) * 3,
    (b'{"remote_addr":"192.0.2.10.1"}\n',) * 3,
    (b'{"remote_addr":"\\u0031\\u0039\\u0032.0.2.10"}\n',) * 3,
    (b'{"remote_addr":"192.0.2.10","x":"\0"}\n',) * 3,
    (b'{"x":' + b"[" * 300 + b"]" * 300 + b',"remote_addr":"192.0.2.10"}\n',) * 3,
    (b'[{"remote_addr":"192.0.2.10"}]\n',) * 3,
    (b'{"remote_addr":"192.0.2.10"}', b'{"remote_addr":"www.example.net"}',
     b'{"remote_addr":"192.0.2.10","remote_host":"www.example.net"}'),
]


class JsonLines(LogTestCase):
    def test_the_value_at_a_path_becomes_the_name(self):
        self.assert_lines([(line, named) for line, named, _ in JSON_LINES], "--json", ".remote_addr")

    def test_the_name_goes_into_a_member_beside_the_address(self):
        self.assert_lines([(line, member) for line, _, member in JSON_LINES], "--json", ".remote_addr",
                          "--name-field", ".remote_host", "--no-name-value", "-")

    def test_nested_and_dotted_keys(self):
        lines = (b'{"request":{"remote_ip":"192.0.2.10"},"source.ip":"198.51.100.7"}\n'
                 b'{"source":{"ip":"198.51.100.7"}}\n')
        got = self.run_log("--json", ".request.remote_ip", stdin=lines)
        self.assertEqual(b'{"request":{"remote_ip":"www.example.net"},"source.ip":"198.51.100.7"}\n'
                         b'{"source":{"ip":"198.51.100.7"}}\n', got.out)
        got = self.run_log("--json", '.["source.ip"]', stdin=lines)
        self.assertEqual(b'{"request":{"remote_ip":"192.0.2.10"},"source.ip":"mail.example.org"}\n'
                         b'{"source":{"ip":"198.51.100.7"}}\n', got.out)
        got = self.run_log("--json", ".source.ip", "--name-field", ".source.domain", "--stats", stdin=lines)
        self.assertEqual(b'{"request":{"remote_ip":"192.0.2.10"},"source.ip":"198.51.100.7"}\n'
                         b'{"source":{"ip":"198.51.100.7","domain":"mail.example.org"}}\n', got.out)
        self.assertIn(b"revname-log: 1 lines had no address at .source.ip", got.err)

    def test_text_lines_keep_the_address_on_request(self):
        lines = b"192.0.2.10 - GET /\n203.0.113.9 - GET /\nsshd: from 198.51.100.7 port 22\n"
        self.assertEqual(b"www.example.net[192.0.2.10] - GET /\n203.0.113.9 - GET /\n"
                         b"sshd: from 198.51.100.7 port 22\n",
                         self.run_log("--keep-address", stdin=lines).out)
        self.assertEqual(b"www.example.net[192.0.2.10] - GET /\n203.0.113.9 - GET /\n"
                         b"sshd: from mail.example.org[198.51.100.7] port 22\n",
                         self.run_log("--keep-address", "--anywhere", stdin=lines).out)

    def test_usage(self):
        for args in (["--json"], ["--json", "remote_addr"], ["--json", ".a..b"],
                     ["--json", ".a", "--field", "2"], ["--json", ".a", "--anywhere"],
                     ["--json", ".a", "--keep-address"], ["--name-field", ".b"],
                     ["--json", ".a", "--no-name-value", "-"], ["--json", ".a", "--name-field", "x"]):
            with self.subTest(args=args):
                got = self.run_log(*args)
                self.assertEqual((2, b""), (got.code, got.out))
                self.assertIn(b"revname-log: ", got.err)


class MemoryCache(LogTestCase):
    """More distinct clients than --memory-cache holds: the least recently
    used answers go, and come back by a new lookup."""

    def test_an_evicted_address_is_asked_again_and_every_line_is_right(self):
        self.server.stop()
        server = self.serve(default="synth")
        addresses = [b"10.43.%d.%d" % (i // 200, i % 200) for i in range(1000)]
        process = subprocess.Popen(self.log_command(["--memory-cache", "100", "--stats"]),
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(process.kill)
        process.stdin.write(b"".join(a + b" x\n" for a in addresses))
        process.stdin.flush()
        for address in addresses:
            self.assertEqual(support.synth_name(address) + b" x\n", process.stdout.readline())
        # Once all are answered, the first is long gone (which of the last
        # ones are kept hangs on the order their answers came in).
        again = addresses[:1]
        out, err = process.communicate(b"".join(a + b" x\n" for a in again), timeout=60)
        self.assertEqual(b"".join(support.synth_name(a) + b" x\n" for a in again), out)
        server.stop()
        # Lookups, not the server's count of queries: on a loaded machine a
        # late query is sent again.
        self.assertIn(b" lookups made (1001 reverse,", err)
        self.assertRegex(err.decode(), r"[1-9][0-9]* answers let go")

    def peak_mib(self, count, bound):
        self.server.stop()
        server = self.serve(default="synth")
        path = self.files.write("distinct", b"".join(b"10.%d.%d.%d x\n" % (44 + i // 65536, i // 256 % 256, i % 256)
                                                     for i in range(count)))
        peak = os.path.join(self.files.dir.name, "peak")
        env = dict(os.environ, ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=1")
        with open(os.devnull, "wb") as out:
            done = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", peak] +
                                  self.log_command(["--memory-cache", str(bound), path]),
                                  stdout=out, stderr=subprocess.PIPE, timeout=300, env=env)
        self.assertEqual(0, done.returncode, done.stderr)
        server.stop()
        with open(peak) as f:
            return int(f.read().split()[-1]) / 1024.0

    def test_memory_stays_within_the_bound(self):
        if self.platform.name != "posix":
            self.skipTest("peak memory is read on Linux")
        if self.engine_args:
            # The bound is the name service's, the same over every engine;
            # under ThreadSanitizer the system engine's memory grows with
            # its lookup threads' history instead.
            self.skipTest("shown on the default engine")
        # The same 300,000 clients kept and let go: without the bound both
        # runs would take the same room. Measured against the unbounded run
        # rather than a smaller one, since a sanitizer's own memory grows
        # with what a run has done (200,000 clients took 31 and 73 MiB, 153
        # and 367 MiB under ThreadSanitizer, and under AddressSanitizer
        # beside other suites 72 and 107 MiB, within 1.5 x).
        bounded, unbounded = self.peak_mib(300000, 1000), self.peak_mib(300000, 100000000)
        self.assertLess(bounded * 1.5, unbounded, (bounded, unbounded))


class Streaming(LogTestCase):
    def setUp(self):
        super().setUp()
        # Long enough a time-out for the slow answer to count.
        support.set_resolver_options("timeout:3 attempts:1")

    def read_line(self, process, seconds):
        """The next output line and when it came, or (None, seconds)."""
        started = time.monotonic()
        data = b""
        while not data.endswith(b"\n"):
            left = seconds - (time.monotonic() - started)
            ready, _, _ = select.select([process.stdout], [], [], max(left, 0))
            if not ready:
                return None, seconds
            byte = os.read(process.stdout.fileno(), 1)
            if not byte:
                break
            data += byte
        return data, time.monotonic() - started

    def test_a_line_comes_out_before_the_input_ends(self):
        process = subprocess.Popen(self.log_command([]), stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.addCleanup(process.stdout.close)
        self.addCleanup(process.wait)
        self.addCleanup(process.kill)
        process.stdin.write(b"192.0.2.10 first\n")
        process.stdin.flush()
        line, _ = self.read_line(process, 20)
        self.assertEqual(b"www.example.net first\n", line)
        # A slow answer holds back its own line and the ones after it only.
        process.stdin.write(b"192.0.2.20 slow\n198.51.100.7 after\n")
        process.stdin.close()
        line, seconds = self.read_line(process, 20)
        self.assertEqual(b"slow.example.net slow\n", line)
        self.assertGreater(seconds, 1.2)
        line, seconds = self.read_line(process, 5)
        self.assertEqual(b"mail.example.org after\n", line)
        self.assertEqual(0, process.wait(timeout=20))

    def test_progress_on_a_terminal_and_none_on_a_pipe(self):
        if self.platform.name != "posix":
            self.skipTest("the terminal here is a POSIX pseudo-terminal")
        # The slow answer keeps the run going for 1.5 s.
        lines = b"192.0.2.20 slow\n" + b"".join(b"192.0.2.10 line %d\n" % i for i in range(300))
        path = self.files.write("input", lines)
        master, slave = pty.openpty()
        process = subprocess.Popen(self.log_command([path]), stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=slave)
        os.close(slave)
        shown = b""
        while True:
            ready, _, _ = select.select([master], [], [], 20)
            if not ready:
                break
            try:
                chunk = os.read(master, 4096)
            except OSError:  # the program has ended and closed the terminal
                break
            if not chunk:
                break
            shown += chunk
        out = process.stdout.read()
        process.stdout.close()
        os.close(master)
        self.assertEqual(0, process.wait(timeout=20))
        self.assertEqual(b"slow.example.net slow\n", out[:22])
        updates = re.findall(rb"\rrevname-log: ([\d,]+) lines read, ([\d,]+) written, [\d,]+ lookups in "
                             rb"flight \(of [\d,]+\), [\d,]+ from the cache, [\d,]+ lines/s", shown)
        self.assertGreaterEqual(len(updates), 3, shown)
        # Drawn while the slow answer holds the lines back, and cleared at the end.
        self.assertIn((b"301", b"0"), updates)
        self.assertRegex(shown, rb"\r +\r$")
        # With the error stream a pipe there is none, unless asked for.
        self.assertEqual(b"", self.run_log(path).err)
        forced = self.run_log("--progress", path).err
        self.assertIn(b"lines read", forced)
        self.assertEqual(b"", self.run_log("--progress", "--no-progress", path).err)

    def peak_mib(self, count):
        """Peak memory of a run over 1 + count lines whose first answer
        takes 1.5 s, so that the reader runs ahead until the window is full."""
        lines = [b"192.0.2.20 first\n"] + [b"line %07d with no address in its first field\n" % i
                                            for i in range(count)]
        path = self.files.write("big", b"".join(lines))
        peak = os.path.join(self.files.dir.name, "peak")
        out_path = os.path.join(self.files.dir.name, "out")
        # AddressSanitizer keeps freed memory aside for a while (its
        # quarantine), which would count every line ever read.
        env = dict(os.environ, ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=1")
        with open(out_path, "wb") as out:
            done = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", peak] + self.log_command([path]),
                                  stdout=out, stderr=subprocess.PIPE, timeout=300, env=env)
        self.assertEqual(0, done.returncode, done.stderr)
        with open(out_path, "rb") as out:
            self.assertEqual(b"slow.example.net first\n" + b"".join(lines[1:]), out.read())
        with open(peak) as f:
            return int(f.read().split()[-1]) / 1024.0

    def test_the_room_of_a_long_line_is_given_back(self):
        if self.platform.name != "posix":
            self.skipTest("memory is read on Linux")
        # AddressSanitizer would keep what is freed in quarantine.
        env = dict(os.environ, ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=0")
        process = subprocess.Popen(self.log_command([]), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   stderr=subprocess.DEVNULL, env=env)
        long_line = b"x" * (64 << 20) + b"\n"
        process.stdin.write(long_line + b"short\n")
        process.stdin.flush()
        # (a bytes object grown by appending is copied each time: 25 s)
        got = bytearray()
        while not got.endswith(b"short\n"):
            got += os.read(process.stdout.fileno(), 1 << 20)
        # The line has gone: what it took (in the carry buffer and in its
        # record) is given back while the input goes on.
        with open("/proc/%d/status" % process.pid) as f:
            resident_kib = int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))
        process.stdin.close()
        self.assertEqual(b"", process.stdout.read())
        self.assertEqual(0, process.wait(timeout=30))
        self.assertEqual(long_line + b"short\n", got)
        self.assertLess(resident_kib, 32 << 10)

    def test_memory_stays_within_the_window(self):
        if self.platform.name != "posix":
            self.skipTest("peak memory is read on Linux")
        # Both runs fill the window of 65,536 lines; without it the second
        # would hold five times as many lines as the first.
        smaller, larger = self.peak_mib(200000), self.peak_mib(1000000)
        self.assertLess(larger, smaller * 1.3 + 8, (smaller, larger))


class Faults(LogTestCase):
    def test_lost_answer_and_stalled_server_leave_the_line_as_it_is(self):
        got = self.run_log(stdin=b"192.0.2.30 lost\n192.0.2.40 stalled over TCP\n192.0.2.10 fine\n")
        self.assertEqual((0, b"192.0.2.30 lost\n192.0.2.40 stalled over TCP\nwww.example.net fine\n"),
                         (got.code, got.out))

    def test_unreadable_file_among_readable_ones(self):
        first = self.files.write("first", b"192.0.2.10 a\n")
        second = self.files.write("second", b"192.0.2.10 b\n")
        missing = os.path.join(self.files.dir.name, "missing")
        got = self.run_log(first, missing, second)
        self.assertEqual(1, got.code)
        self.assertEqual(b"www.example.net a\nwww.example.net b\n", got.out)
        self.assertIn(b"revname-log: " + missing.encode() + b": ", got.err)

    def test_running_out_of_memory_ends_the_run_with_a_status_of_its_own(self):
        if self.platform.name != "posix":
            self.skipTest("the address-space limit is POSIX's")
        with open(self.log_command([])[0], "rb") as binary:
            # (an instrumented build imports its sanitizer's start)
            if re.search(rb"__asan_init|__tsan_init|AddressSanitizer|ThreadSanitizer",
                         binary.read()):
                self.skipTest("a sanitizer reserves more address space than the limit")
        # 3,000,000 clients with no name, kept in memory: the tables outgrow
        # the limit early (in the containers a run cannot do without) or
        # later (the reader's line records).
        lines = b"".join(b"10.%d.%d.%d x\n" % (i >> 16, (i >> 8) & 255, i & 255)
                         for i in range(3000000))
        # (two tries, as Debian's resolver has: a query the loaded responder
        # dropped is sent again, and no warning of unanswered lookups comes)
        support.set_resolver_options("timeout:1 attempts:2")
        for megabytes in (120, 200):
            with self.subTest(megabytes=megabytes):
                limit = megabytes << 20
                got = subprocess.run(
                    self.log_command(["--memory-cache", "10000000", "--no-verify"]), input=lines,
                    capture_output=True, timeout=300,
                    preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_AS, (limit, limit)))
                # (the build before ended so with SIGABRT: an uncaught bad_alloc)
                self.assertEqual(5, got.returncode, got.stderr[-300:])
                self.assertRegex(got.stderr, rb"^(revname-log: out of memory\n)+$")
                # Every line written is a line read, in order, whole (its
                # address or a name in its place).
                written = got.stdout.split(b"\n")
                self.assertEqual(b"", written.pop())
                read = lines.split(b"\n", len(written))[:len(written)]
                odd = [(a, b) for a, b in zip(read, written)
                       if a != b and not re.fullmatch(rb"[a-z0-9.-]*[a-z][a-z0-9.-]* x", b, re.I)]
                self.assertEqual([], odd[:3])

    def test_closed_output_pipe_ends_it_quietly(self):
        if self.platform.name != "posix":
            self.skipTest("a closed pipe is a POSIX signal")
        path = self.files.write("many", b"x line\n" * 2000000)
        reader, writer = os.pipe()
        process = subprocess.Popen(self.log_command([path]), stdout=writer, stderr=subprocess.PIPE)
        os.close(writer)
        os.read(reader, 100)
        os.close(reader)
        _, err = process.communicate(timeout=60)
        self.assertEqual(b"", err)
        self.assertEqual(3, process.returncode)


class Endings(LogTestCase):
    """Whatever ends a run (the end of the input, a failed output, a
    signal), it ends the same way: every line read is written, or the
    output failed, and the status says which."""

    def test_a_full_output_is_an_error_of_its_own(self):
        with open("/dev/full", "wb") as full:
            for stdin in (b"192.0.2.10 a\n203.0.113.9 b\n", b"x\n" * 100000):
                with self.subTest(lines=stdin.count(b"\n")):
                    done = subprocess.run(self.log_command([]), input=stdin, stdout=full,
                                          stderr=subprocess.PIPE, timeout=60)
                    self.assertEqual((3, self.platform.text(
                        b"revname-log: cannot write the output: No space left on device\n")),
                        (done.returncode, done.stderr))

    def slow_clients(self, count, delay_ms=50, rows=()):
        """A log of `count` lines of distinct clients (at most 62,500 a
        thousand) whose names come after delay_ms each, but as rows of the
        responder's table say."""
        self.server.stop()
        self.serve(rows, default="synth", delay_ms=delay_ms)
        return b"".join(b"10.%d.%d.%d - GET /%d\n" % (44 + i // 62500, i // 250 % 250, i % 250, i)
                        for i in range(count))

    def assert_lines_read_written(self, log, out, err):
        """Every line the run read (--stats says how many) is in out, in
        order, named or as it came."""
        read = int(re.search(rb"revname-log: (\d+) lines", err).group(1))
        self.assertGreater(read, 0)
        self.assertEqual(read, out.count(b"\n"))
        for line, got in zip(log.splitlines(True)[:read], out.splitlines(True)):
            address, rest = line.split(b" ", 1)
            self.assertIn(got, (line, support.synth_name(address) + b" " + rest))
        return read

    def test_a_closed_pipe_ends_it_at_once_when_the_parent_ignores_sigpipe(self):
        if self.platform.name != "posix":
            self.skipTest("SIGPIPE is POSIX's")
        path = self.files.write("log", self.slow_clients(200000))
        reader, writer = os.pipe()
        # Python ignores SIGPIPE, and so does the child it does not restore.
        process = subprocess.Popen(self.log_command(["--stats", path]), stdout=writer,
                                   stderr=subprocess.PIPE, restore_signals=False)
        os.close(writer)
        self.assertTrue(os.read(reader, 100))
        os.close(reader)
        closed = time.monotonic()
        _, err = process.communicate(timeout=60)
        # (a second or so; the rest is room for a sanitizer's own pace)
        self.assertLess(time.monotonic() - closed, 5)
        self.assertEqual(3, process.returncode)
        read = int(re.search(rb"revname-log: (\d+) lines", err).group(1))
        self.assertLess(read, 200000)
        self.assertEqual(b"revname-log: %d lines" % read, err.split(b",")[0])

    def test_a_signal_writes_every_line_read_and_ends_within_a_second(self):
        if self.platform.name != "posix":
            self.skipTest("signals are POSIX's")
        log = self.slow_clients(3000)
        for number, status in ((signal.SIGINT, 130), (signal.SIGTERM, 143), (signal.SIGHUP, 129)):
            with self.subTest(signal=number):
                # The input stays open, as tail -f's would.
                process = subprocess.Popen(self.log_command(["--stats"]), stdin=subprocess.PIPE,
                                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                process.stdin.write(log)
                process.stdin.flush()
                first = process.stdout.read1(100)
                self.assertTrue(first)
                process.send_signal(number)
                sent = time.monotonic()
                out, err = process.communicate(timeout=30)
                out = first + out
                # (a second or so; the rest is room for a sanitizer's pace
                # with the system resolver's 256 lookup threads: 2.2 s seen)
                self.assertLess(time.monotonic() - sent, 3)
                self.assertEqual(status, process.returncode)
                self.assert_lines_read_written(log, out, err)

    def stalled_second_line(self):
        """100,000 lines of slow_clients at 100 ms, the second answered
        after 8 s (within the resolver's time-out)."""
        support.set_resolver_options("timeout:10 attempts:1")
        return self.slow_clients(100000, delay_ms=100, rows=["10.44.0.1 synth 8000"]).splitlines(True)

    def test_a_signal_after_the_input_was_read_ends_it_within_a_second(self):
        if self.platform.name != "posix":
            self.skipTest("signals are POSIX's")
        # A file that fits in the window is read to its end at once, and a
        # longer one up to the window's bound, where the reader waits for
        # room: either way the run then waits on lookups of 100 ms, 100 at
        # a time, which would take 30 s and more, and on a second line
        # whose answer comes after 8 s, so that no line after it is
        # written (nor room made) before then. The signal comes once the
        # reader is done or waits (a loaded machine's reader may take a
        # second to fill the window).
        clients = self.stalled_second_line()
        for count in (3000, 100000):
            log = b"".join(clients[:count])
            path = self.files.write("log", log)
            for number, status in ((signal.SIGINT, 130), (signal.SIGTERM, 143), (signal.SIGHUP, 129)):
                with self.subTest(lines=count, signal=number):
                    process = subprocess.Popen(
                        self.log_command(["--stats", "--concurrency", "100", "--fixed-window", path]),
                        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                    first = process.stdout.read1(100)
                    self.assertTrue(first)
                    time.sleep(1.5)
                    process.send_signal(number)
                    sent = time.monotonic()
                    out, err = process.communicate(timeout=60)
                    self.assertLess(time.monotonic() - sent, 3)
                    self.assertEqual(status, process.returncode)
                    read = self.assert_lines_read_written(log, first + out, err)
                    if count < 65536:
                        self.assertEqual(count, read)
                    else:
                        self.assertTrue(65536 <= read < count, read)

    def test_a_closed_pipe_after_the_input_was_read_ends_it_at_once(self):
        if self.platform.name != "posix":
            self.skipTest("a closed pipe is POSIX's")
        # head -n 1 on a file read to its end (or to the window's bound),
        # whose lookups take 100 ms, 100 at a time, and 8 s for the second
        # line, so that nothing more is written for a while; SIGPIPE as
        # the shell leaves it, and ignored by the parent.
        clients = self.stalled_second_line()
        for count in (3000, 100000):
            path = self.files.write("log", b"".join(clients[:count]))
            for restore_signals in (True, False):
                with self.subTest(lines=count, sigpipe_ignored=not restore_signals):
                    reader, writer = os.pipe()
                    process = subprocess.Popen(
                        self.log_command(["--concurrency", "100", "--fixed-window", path]),
                        stdout=writer, stderr=subprocess.PIPE, restore_signals=restore_signals)
                    os.close(writer)
                    self.assertTrue(os.read(reader, 100))
                    time.sleep(1.5)
                    os.close(reader)
                    closed = time.monotonic()
                    _, err = process.communicate(timeout=60)
                    # (half a second; the rest is room for a sanitizer)
                    self.assertLess(time.monotonic() - closed, 3)
                    self.assertEqual((3, b""), (process.returncode, err))

    def test_an_output_closed_while_the_input_waits_ends_it(self):
        if self.platform.name != "posix":
            self.skipTest("a closed pipe is POSIX's")
        # tail -f | revname-log | head -n 1: nothing more is written once
        # head has its line, so only the output's own state says it went.
        reader, writer = os.pipe()
        process = subprocess.Popen(self.log_command([]), stdin=subprocess.PIPE, stdout=writer,
                                   stderr=subprocess.PIPE)
        os.close(writer)
        process.stdin.write(b"192.0.2.10 first\n")
        process.stdin.flush()
        self.assertEqual(b"www.example.net first\n", os.read(reader, 100))
        os.close(reader)
        closed = time.monotonic()
        _, err = process.communicate(timeout=60)
        self.assertLess(time.monotonic() - closed, 3)
        self.assertEqual((3, b""), (process.returncode, err))


class NameChecks(LogTestCase):
    """A name is printed only when its own forward lookup holds the address."""

    # (address, with the check, with --no-verify, with --system-resolver
    # when it differs: glibc's lookup gives the first PTR name only)
    CASES = [
        (b"192.0.2.11", b"www.example.net", b"www.example.net", None),  # one name, two addresses
        (b"10.9.0.1", b"10.9.0.1", b"forged.example.com", None),  # no forward record
        (b"10.9.0.2", b"good.example.net", b"evil.example.com", b"10.9.0.2"),  # first name forged
        (b"10.9.0.3", b"via-cname.example.net", b"via-cname.example.net", None),
        (b"10.9.0.4", b"10.9.0.4", b"forward-lost.example.net", None),  # forward answer lost
        (b"10.9.0.5", b"10.9.0.5", b"forward-servfail.example.net", None),
        (b"10.9.0.6", b"10.9.0.6", b"10.9.0.6", None),  # SERVFAIL
        (b"10.9.0.7", b"10.9.0.7", b"10.9.0.7", None),  # REFUSED
        (b"10.9.0.8", b"Mixed.Example.NET", b"Mixed.Example.NET", None),  # case kept, not compared
        (b"10.9.0.9", b"last.example.net", b"n01.example", b"10.9.0.9"),  # 31 names, the last good
        (b"10.9.0.13", b"over-tcp.example.net", b"over-tcp.example.net", None),  # UDP truncated
    ]

    def test_checked_and_unchecked_names(self):
        lines = b"".join(address + b" x\n" for address, _, _, _ in self.CASES)
        system = "--system-resolver" in self.engine_args
        started = time.monotonic()
        checked = self.run_log(stdin=lines)
        unchecked = self.run_log("--no-verify", stdin=lines)
        # Every lookup, lost ones included, ends within the time-out (1 s).
        self.assertLess(time.monotonic() - started, 8)
        self.assertEqual((0, b""), (checked.code, checked.err))
        for (address, want, _, by_system), got in zip(self.CASES, checked.out.splitlines()):
            with self.subTest(address=address, verify=True):
                self.assertEqual((by_system if system and by_system else want) + b" x", got)
        for (address, _, want, _), got in zip(self.CASES, unchecked.out.splitlines()):
            with self.subTest(address=address, verify=False):
                self.assertEqual(want + b" x", got)
        self.assertEqual(len(self.CASES), len(checked.out.splitlines()))

    def test_a_name_shared_by_addresses_is_asked_forward_once(self):
        # Each lookup thread keeps its own forward answers: once a thread.
        system = "--system-resolver" in self.engine_args
        for threads in (1,) if system else (1, 3):
            with self.subTest(threads=threads):
                got = self.run_log("--stats", "--threads", str(threads),
                                   stdin=b"10.9.0.10 a\n10.9.0.11 b\n10.9.0.12 c\n10.9.0.10 d\n")
                self.assertEqual(b"shared.example.net a\nshared.example.net b\n"
                                 b"shared.example.net c\nshared.example.net d\n", got.out)
                made = re.search(r"(\d+) lookups made \((\d+) reverse, (\d+) forward\)",
                                 got.err.decode())
                self.assertEqual("3", made.group(2))
                self.assertLessEqual(int(made.group(3)), threads)

    def test_real_server(self):
        """Debian's dnsmasq: a host record answers both ways, a bare PTR
        record is a name with no forward record."""
        self.server.stop()
        records = self.files.write("dnsmasq.conf", b"host-record=www.example.net,192.0.2.10\n"
                                   b"ptr-record=7.100.51.198.in-addr.arpa,forged.example.org\n")
        with support.dnsmasq(records):
            got = self.run_log(stdin=b"192.0.2.10 a\n198.51.100.7 b\n")
        self.assertEqual((0, b"www.example.net a\n198.51.100.7 b\n"), (got.code, got.out))


LONG_LABEL = "a" * 63
NAME_253 = ".".join(["a" * 63, "b" * 63, "c" * 63, "d" * 61])


class HostileNames(LogTestCase):
    """Whoever owns an address block writes its PTR names, and whoever owns
    a forward zone too passes the check: a name is written only when it has
    the form of a host name, on every path."""

    # (PTR names in the responder's form, written or not)
    CASES = [
        ("evil\\x20host.example", False),  # a space shifts the log's fields
        ('a","admin":"true.example', False),  # a quote forges a JSON key
        ("back\\x5cslash.example", False),
        ("foo\\x00bar.example", False),  # NUL: not cut short to foo
        ("evil\\x1b[2J\\x0d.example", False),  # control bytes
        ("caf\\xc3\\xa9.example", False),  # bytes above 127
        (NAME_253[:-1] + "dd", False),  # 254 bytes in all
        ("evil\\x20one.example,good.example", None),  # the first refused: checked, the second
        (LONG_LABEL + ".example", True),  # (64 bytes cannot be sent: see LINES)
        (NAME_253, True),
        ("_dmarc-like_host.example", True),
        ("1st.example", True),
        ("MiXeD-Case.Example", True),
    ]

    def setUp(self):
        super().setUp()
        self.server.stop()
        # Only the row of two names is a list: the quote's row holds a comma.
        self.serve(["10.20.0.%d %s:%s" % (i + 1, "name" if written is not None else "names", names)
                    for i, (names, written) in enumerate(self.CASES)], log=True)

    def expected(self, checked, with_system):
        lines = []
        for i, (names, written) in enumerate(self.CASES):
            address = b"10.20.0.%d" % (i + 1)
            name = names.split(",")[-1] if written is None else names
            if written is None:
                written = checked and not with_system  # glibc's lookup gives the first name only
            lines.append((name.encode() if written else address) + b" x\n")
        return lines

    def test_only_host_names_are_written(self):
        lines = b"".join(b"10.20.0.%d x\n" % (i + 1) for i in range(len(self.CASES)))
        system = "--system-resolver" in self.engine_args
        for options, checked in [((), True), (("--no-verify",), False)]:
            with self.subTest(options=options):
                got = self.run_log("--stats", *options, stdin=lines)
                self.assertEqual(0, got.code)
                self.assertEqual(self.expected(checked, system), got.out.splitlines(True))
                if not system:
                    # seven names, and the first of the two
                    self.assertRegex(got.err.decode(), r" 8 refused as not host names")

    def test_the_same_through_anywhere_and_json(self):
        lines = b"".join(b'{"remote_addr":"10.20.0.%d","status":200}\n' % (i + 1)
                         for i in range(len(self.CASES)))
        got = self.run_log("--anywhere", "--no-verify", stdin=lines)
        want = [b'{"remote_addr":"%s","status":200}\n' % line.split(b" ")[0]
                for line in self.expected(False, False)]
        self.assertEqual(want, got.out.splitlines(True))


class WindowsHostsFile(LogTestCase):
    """On Windows the hosts file is %SystemRoot%\\System32\\drivers\\etc\\hosts
    (here the Wine prefix's), read before DNS, its names checked there too."""

    def test_its_names_come_before_dns(self):
        if not isinstance(self.platform, support.WinePlatform):
            self.skipTest("Windows' own file")
        if "--system-resolver" in self.engine_args:
            self.skipTest("Wine's resolver reads the Linux hosts file")
        support.WinePlatform.add_hosts_lines(self, b"10.78.0.1 windows-hosts.example\r\n")
        # (10.78.0.2 has no name anywhere; 192.0.2.10's is the responder's)
        got = self.run_log(stdin=b"10.78.0.1 a\n10.78.0.2 b\n192.0.2.10 c\n")
        self.assertEqual((0, b"windows-hosts.example a\n10.78.0.2 b\nwww.example.net c\n", b""),
                         (got.code, got.out, got.err))


class RealServers(LogTestCase):
    """Caching name servers at their Debian defaults take a bounded number
    of queries at once (dnsmasq forwards 150 and refuses the rest, unbound
    drops past its own bound): the lookups in flight follow them, and a
    log of more clients than they take at once gets every name."""

    CLIENTS = [b"10.46.%d.%d" % (i // 250, i % 250) for i in range(5000)]

    def run_through(self, front):
        self.server.stop()
        support.set_resolver_options("timeout:2 attempts:2")
        back = support.responder(None, "synth", 5, processes=2, port=5353)
        with back, front:
            got = self.run_log("--stats", stdin=b"".join(a + b" x\n" for a in self.CLIENTS), timeout=120)
        self.assertEqual(0, got.code)
        named = sum(1 for line in got.out.splitlines() if line.endswith(b".revname.test x"))
        return named, got

    def test_unbound(self):
        if isinstance(self.platform, support.WinePlatform):
            self.skipTest("the same window as on Linux; Wine adds nothing here")
        named, got = self.run_through(support.unbound(self.files.dir.name, 5353))
        self.assertEqual(len(self.CLIENTS), named, got.err)

    def test_dnsmasq(self):
        if isinstance(self.platform, support.WinePlatform):
            self.skipTest("the same window as on Linux; Wine adds nothing here")
        named, got = self.run_through(support.dnsmasq_forwarding(self.files.dir.name, 5353))
        # dnsmasq refuses what it cannot forward: each refused lookup is
        # asked again a window of answers later, a few times at most. On two
        # busy cores under a sanitizer it may refuse a few of every window,
        # too few to narrow it: all were named in 20 such runs of each
        # engine; a handful is left to a slower machine's worst run.
        self.assertGreaterEqual(named, len(self.CLIENTS) - 10, got.err)
        self.assertRegex(got.err.decode(), r"lookups in flight allowed \d+ to \d+")


class LoadedServers(LogTestCase):
    """The responder as a loaded server that drops what comes past a limit
    (queries waiting at once, or queries a second), always or for a while:
    the window narrows to what it takes and widens again once the limit
    lifts, a dropped query is sent again well before the resolver's
    time-out, a server that answers nothing holds the lines up for one
    time-out only, and --rate holds the rate that the server counts."""

    def skip_unless_sent_again(self):
        if "--system-resolver" in self.engine_args:
            self.skipTest("the system's resolver sends a query again only at its own time-out")
        if isinstance(self.platform, support.WinePlatform):
            # (seen: 3,000 clients named in 1.5 s, the window never narrowed)
            self.skipTest("under Wine the queries go out slower than the server answers them: "
                          "they never reach its limit")

    def serve_limited(self, default="synth", **limits):
        self.server.stop()
        self.limited = support.responder(None, default, 5, **limits)
        self.limited.__enter__()
        self.addCleanup(self.limited.stop)

    def run_clients(self, count, *args, named=True):
        """Runs revname-log --stats on count distinct clients: every line
        named (or, with named False, left as it is), in order; the error
        stream, the time taken and the window's sizes (smallest, largest,
        at the end)."""
        clients = [b"10.47.%d.%d" % (i // 250, i % 250) for i in range(count)]
        started = time.monotonic()
        got = self.run_log("--stats", *args, stdin=b"".join(a + b" x\n" for a in clients))
        elapsed = time.monotonic() - started
        expected = [(support.synth_name(a) if named else a) + b" x" for a in clients]
        # (lines told apart here: a diff of 20,000 lines would take minutes)
        lines = got.out.split(b"\n")
        wrong = [i for i, line in enumerate(expected) if i >= len(lines) or lines[i] != line]
        self.assertEqual((0, len(expected) + 1, []), (got.code, len(lines), wrong[:5]), got.err)
        err = got.err.decode()
        sizes = re.search(r"lookups in flight allowed (\d+) to (\d+), (\d+) at the end", err)
        return err, elapsed, tuple(int(size) for size in sizes.groups())

    def test_it_narrows_to_what_the_server_takes_and_sends_dropped_queries_again_soon(self):
        self.skip_unless_sent_again()
        support.set_resolver_options("timeout:30 attempts:2")
        self.serve_limited(most_at_once=64)
        err, elapsed, (smallest, _, _) = self.run_clients(3000)
        # A dropped query that waited out the time-out would cost 30 s;
        # sent again soon, they take a second or two (the rest of the bound
        # is room for a loaded machine: 7 s seen with six suites at once).
        self.assertLess(elapsed, 15, err)
        self.assertLess(smallest, 256, err)
        self.assertRegex(err, r"[1-9]\d* queries sent again")
        self.limited.stop()
        self.assertGreater(self.limited.queries("dropped"), 0)

    def test_it_widens_again_once_the_limit_lifts(self):
        self.skip_unless_sent_again()
        support.set_resolver_options("timeout:5 attempts:2")
        self.serve_limited(most_at_once=32, limit_ms=3000)
        err, _, (smallest, _, last) = self.run_clients(20000)
        # Near the limit (it narrows a round trip after the resends show
        # the drops, and on several threads each sends its share of the
        # window apart from the others, so that fewer reach the server at
        # one time), and past it only once the limit had lifted.
        self.assertLessEqual(smallest, 96, err)
        self.assertGreater(last, max(64, 2 * smallest), err)

    def test_lookups_whose_queries_were_all_dropped_are_asked_again_once(self):
        self.skip_unless_sent_again()
        # A first try of a second: a lookup's queries go three times in it
        # at most, and against a server that takes 4 at once for 0.8 s many
        # lookups lose them all while the window narrows. (They end after
        # the limit has lifted, so that asked again once they are named,
        # however slow the build: a limit of 1.5 s left a line unnamed
        # under ASan among the other suites.)
        support.set_resolver_options("timeout:1 attempts:2")
        self.serve_limited(most_at_once=4, limit_ms=800)
        err, _, _ = self.run_clients(3000)
        # (every line named, above; on a loaded machine the window may
        # narrow before any lookup loses all its queries, and then there
        # was nothing to ask again)
        if not re.search(r"[1-9]\d* lookups unanswered", err):
            self.skipTest("no lookup lost all its queries in this run: " + err)

    def test_lookups_whose_queries_were_all_dropped_end_at_their_first_trys_end(self):
        self.skip_unless_sent_again()
        # A first try of 2 s, and each query waits both tries (6 s). Against
        # a server that takes 4 at once for 2.5 s, many lookups lose all
        # their queries; where the server is shown dropping, they end at
        # their first try's end, and asked again they are named at once.
        # (Waited out, each such lookup alone takes its queries' 6 s.)
        support.set_resolver_options("timeout:2 attempts:2")
        self.serve_limited(most_at_once=4, limit_ms=2500)
        err, elapsed, _ = self.run_clients(3000)
        self.assertLess(elapsed, 7.5, err)

    def test_a_server_that_answers_nothing_holds_the_lines_up_for_one_time_out(self):
        support.set_resolver_options("timeout:2 attempts:1")
        self.serve_limited(default="lost")
        # 2,000 clients at a window of 256 or less: eight time-outs or more
        # (16 s), where one is enough to know the server answers nothing
        # (2 s, and room for a loaded machine).
        err, elapsed, _ = self.run_clients(2000, named=False)
        self.assertLess(elapsed, 8, err)
        self.assertRegex(err, r"[1-9]\d* not made while the server answered nothing")
        self.assertEqual(1, err.count("answers no lookup; lines go on without names"), err)
        if "--system-resolver" not in self.engine_args:
            # c-ares names the server it was given: resolv.conf's, or on
            # Windows the system's network settings' (Wine's come from
            # resolv.conf too)
            self.assertIn("127.0.0.1 answers no lookup", err)

    def test_answers_spread_over_a_second_are_waited_for_not_taken_for_losses(self):
        self.skip_unless_sent_again()
        support.set_resolver_options("timeout:5 attempts:2")
        self.server.stop()
        clients = [b"10.48.%d.%d" % (i // 250, i % 250) for i in range(1000)]
        spread = random.Random(3)
        self.serve(["%s synth %d" % (a.decode(), spread.randint(300, 1300)) for a in clients])
        started = time.monotonic()
        got = self.run_log("--stats", "--no-verify", stdin=b"".join(a + b" x\n" for a in clients))
        elapsed = time.monotonic() - started
        self.assertEqual((0, b"".join(support.synth_name(a) + b" x\n" for a in clients)),
                         (got.code, got.out))
        # A fixed window of 1,000 takes 1.3 s, this about 2 s; the build
        # that took every late answer for a loss took 4 s, its window
        # halved to 129. (The rest of the bound is room for a loaded
        # machine.)
        self.assertLess(elapsed, 8, got.err)
        sizes = re.search(rb"allowed (\d+) to (\d+)", got.err)
        self.assertEqual(b"256", sizes.group(1), got.err)

    def test_a_dead_zone_among_live_ones_does_not_narrow_the_window(self):
        self.skip_unless_sent_again()
        support.set_resolver_options("timeout:1 attempts:2")
        self.server.stop()
        # One client in five never answered, the others after 20 ms.
        clients = [b"10.49.%d.%d" % (i // 250, i % 250) for i in range(2000)]
        server = self.serve(["%s lost" % a.decode() for a in clients[::5]], default="synth",
                            delay_ms=20)
        started = time.monotonic()
        got = self.run_log("--stats", "--no-verify", stdin=b"".join(a + b" x\n" for a in clients))
        elapsed = time.monotonic() - started
        server.stop()
        # A dead client costs the server the resolver's two tries at most,
        # as any client of it would cost (the build before sent it again
        # within its first try whatever the tries: three times here).
        self.assertLessEqual(server.queries(), 1600 + 2 * 400, got.err)
        expected = b"".join((a if i % 5 == 0 else support.synth_name(a)) + b" x\n"
                            for i, a in enumerate(clients))
        self.assertEqual((0, expected), (got.code, got.out))
        self.assertIn(b"400 lookups unanswered, 0 not made", got.err)
        # The server answers: it is neither taken for down nor for loaded
        # (the build that narrowed on the dead zone's time-outs fell to a
        # window of 16 and said both).
        self.assertNotIn(b"answers no lookup", got.err)
        self.assertNotIn(b"most lookups get no answer", got.err)
        sizes = re.search(rb"allowed (\d+) to (\d+)", got.err)
        self.assertEqual(b"256", sizes.group(1), got.err)
        # (about 7 s: the 400 dead lookups hold the window's room for their
        # 3 s each; the rest is room for a loaded machine)
        self.assertLess(elapsed, 15, got.err)

    def test_a_lame_zone_is_asked_once_and_leaves_the_window_where_it_was(self):
        self.skip_unless_sent_again()
        support.set_resolver_options("timeout:1 attempts:2")
        self.server.stop()
        # One client in five in a zone whose servers are broken: the
        # recursive server says SERVFAIL at once.
        clients = [b"10.47.%d.%d" % (i // 250, i % 250) for i in range(2000)]
        server = self.serve(["%s servfail" % a.decode() for a in clients[::5]], default="synth",
                            delay_ms=20)
        got = self.run_log("--stats", "--no-verify", stdin=b"".join(a + b" x\n" for a in clients))
        server.stop()
        expected = b"".join((a if i % 5 == 0 else support.synth_name(a)) + b" x\n"
                            for i, a in enumerate(clients))
        self.assertEqual((0, expected), (got.code, got.out))
        self.assertIn(b" 400 lookups failed", got.err)
        # Each asked once, and the queries sent again only those that were
        # late (the build that took SERVFAIL for the server's refusal asked
        # each five times, 3,600 queries, narrowing the window: 6 s).
        sent_again = int(re.search(rb"(\d+) queries sent again", got.err).group(1))
        self.assertEqual(2000 + sent_again, server.queries(), got.err)
        sizes = re.search(rb"allowed (\d+) to (\d+)", got.err)
        self.assertEqual(b"256", sizes.group(1), got.err)

    def test_rate_holds_the_rate_the_server_counts(self):
        self.serve_limited(most_at_once=100000)  # counts only
        # 600 clients, each a reverse query and the forward check of its
        # name: 1,200 queries at 400 a second.
        err, elapsed, _ = self.run_clients(600, "--rate", "400")
        self.assertGreaterEqual(elapsed, 2.5, err)
        self.limited.stop()
        self.assertEqual(0, self.limited.queries("dropped"))
        self.assertLessEqual(self.limited.queries("busiest-second"), 440)

    def test_rate_usage(self):
        for value in ("0", "-5", "x", "10000001"):
            with self.subTest(value=value):
                got = self.run_log("--rate", value)
                self.assertEqual(2, got.code)
                self.assertIn(b"--rate", got.err)


class Concurrency(LogTestCase):
    """Lookups go out together, as the name server sees them: over a whole
    input, and over batches that come through a pipe after the output has
    caught up (tail -f)."""

    # The window held at its bound: these are about the batches, not the
    # window, which a late answer narrows (at the sanitizers' pace an
    # answer of 300 ms is late now and then, and the window then held 64
    # of a batch of 100).
    WHOLE_WINDOW = ("--fixed-window",)

    def setUp(self):
        super().setUp()
        self.server.stop()
        self.slow = self.serve(default="synth", delay_ms=300, log=True)

    def test_every_address_of_a_file_is_asked_at_once(self):
        # Answers late enough that every lookup has been asked before the
        # first comes, on a loaded machine too (the system resolver's 200
        # threads under ThreadSanitizer beside other suites took more than
        # 300 ms to start).
        support.set_resolver_options("timeout:4 attempts:1")
        self.slow.stop()
        self.slow = self.serve(default="synth", delay_ms=1500, log=True)
        addresses = [b"10.40.%d.%d" % (i // 100, i % 100) for i in range(200)]
        got = self.run_log(*self.WHOLE_WINDOW, stdin=b"".join(a + b" x\n" for a in addresses))
        self.assertEqual(b"".join(support.synth_name(a) + b" x\n" for a in addresses), got.out)
        self.slow.stop()
        self.assertGreaterEqual(self.slow.queries("most-pending"), 200)

    def test_the_system_resolvers_bound_is_the_one_the_usage_states(self):
        if self.engine_args:
            self.skipTest("chooses its engine itself")
        stated = int(re.search(rb"(\d+)\s+with --system-resolver", self.run_log("--help").out).group(1))
        # Answers late enough that every thread has asked before the first
        # answer comes, even in the slow builds.
        support.set_resolver_options("timeout:4 attempts:1")
        self.slow.stop()
        self.slow = self.serve(default="synth", delay_ms=1500)
        addresses = [b"10.42.%d.%d" % (i // 100, i % 100) for i in range(stated + 100)]
        got = self.run_log("--system-resolver", "--no-verify",
                           stdin=b"".join(a + b" x\n" for a in addresses))
        self.assertEqual(b"".join(support.synth_name(a) + b" x\n" for a in addresses), got.out)
        self.slow.stop()
        self.assertEqual(stated, self.slow.queries("most-pending"))

    def test_each_batch_through_a_pipe_is_asked_at_once(self):
        # As above: answers late enough that a batch's lookups are all out
        # before the first answer, even while the system resolver's
        # threads of the first batch start under ThreadSanitizer beside
        # other suites (300 ms let 69 of 100 out).
        support.set_resolver_options("timeout:4 attempts:1")
        self.slow.stop()
        self.slow = self.serve(default="synth", delay_ms=1500, log=True)
        process = subprocess.Popen(self.log_command(self.WHOLE_WINDOW), stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.addCleanup(process.stdout.close)
        self.addCleanup(process.wait)
        self.addCleanup(process.kill)
        batches = [[b"10.41.%d.%d" % (batch, i) for i in range(100)] for batch in range(3)]
        for batch in batches:
            process.stdin.write(b"".join(a + b" x\n" for a in batch))
            process.stdin.flush()
            # Each batch is read back whole before the next is written.
            for address in batch:
                self.assertEqual(support.synth_name(address) + b" x\n", process.stdout.readline())
        process.stdin.close()
        self.assertEqual(0, process.wait(timeout=30))
        self.slow.stop()
        for number, batch in enumerate(batches):
            reverse = {support.reverse_name(a) for a in batch}
            queries = [(name, p) for name, kind, p in self.slow.logged_queries()
                       if kind == 12 and name in reverse]
            # (a query sent again when its answer was late is not a lookup more)
            pending = [p for _, p in queries]
            asked = {name for name, _ in queries}
            with self.subTest(batch=number):
                self.assertEqual(100, len(asked))
                # The last query of a batch comes while the other 99 wait.
                self.assertGreaterEqual(max(pending), 99)


class LookupThreads(LogTestCase):
    """The addresses of a log split among lookup threads (--threads): the
    answers come in any order from every thread, and lines go out in input
    order, each address asked once, however many lines and threads it
    comes through."""

    def setUp(self):
        super().setUp()
        if "--system-resolver" in self.engine_args or isinstance(self.platform, support.WinePlatform):
            self.skipTest("the c-ares engine's threads, on Linux")
        self.server.stop()
        # Each address answers after its own delay: later lines often first.
        self.addresses = [b"10.43.%d.%d" % (i // 100, i % 100) for i in range(300)]
        self.server = self.serve(["%s synth %d" % (a.decode(), (i * 37) % 50)
                                  for i, a in enumerate(self.addresses)])

    def test_lines_stay_in_order_and_each_address_is_asked_once(self):
        lines, expected = [], []
        for i in range(3000):
            picked = [self.addresses[(i * 7) % 300], self.addresses[(i * 13 + 5) % 300]]
            if i % 4 == 0:
                picked.append(self.addresses[i % 300])
            lines.append(b"from " + b" to ".join(picked) + b" #%d\n" % i)
            expected.append(b"from " + b" to ".join(support.synth_name(a) for a in picked) +
                            b" #%d\n" % i)
        sent_again = 0
        for threads in ("1", "3", "8"):
            with self.subTest(threads=threads):
                got = self.run_log("--anywhere", "--stats", "--threads", threads,
                                   stdin=b"".join(lines))
                self.assertEqual(0, got.code)
                self.assertEqual(b"".join(expected), got.out, got.err)
                self.assertIn(b"(300 reverse, 300 forward)", got.err)
                sent_again += int(re.search(rb"(\d+) queries sent again", got.err).group(1))
        # As the server counts them: each address and name asked once a run
        # (and the queries sent again when their answers were late).
        self.server.stop()
        self.assertEqual(3 * 600 + sent_again, self.server.queries())


class ThreadParts(LogTestCase):
    """What --stats says and what a bound holds over several lookup
    threads: each counter summed over them, and a bound split among them
    that is smaller than their count, or not a multiple of it, still
    bounds (a part of zero would mean none)."""

    def setUp(self):
        super().setUp()
        if self.engine_args or isinstance(self.platform, support.WinePlatform):
            self.skipTest("the c-ares engine's threads, on Linux, as the test chooses them")

    def test_every_counter_of_stats_is_summed_over_the_threads(self):
        log = (b"192.0.2.10 a\n192.0.2.10 b\n198.51.100.7 c\n203.0.113.9 d\n10.9.0.1 forged\n"
               b"10.9.0.6 servfail\n192.0.2.30 lost\n10.77.1.4 not a host name\nx\n"
               b"10.9.0.8 mixed case\n")
        # (two tries, as Debian's resolver has: with one, no query is sent
        # again, and the lost lookup's time-out is all there is to narrow on)
        support.set_resolver_options("timeout:1 attempts:2")
        for threads in ("1", "4"):
            with self.subTest(threads=threads):
                got = self.run_log("--stats", "--threads", threads, stdin=log)
                self.assertEqual(0, got.code)
                # (eight reverse lookups for eight addresses, the hosts
                # file's among them; the servfail is asked once)
                self.assertRegex(got.err.decode(), r"^revname-log: 10 lines, 9 addresses, 4 names, "
                                 r"12 lookups made \(8 reverse, 4 forward\), 1 answered from the cache, "
                                 r"0 from the cache file, 4 names checked, 1 refused by the check, "
                                 r"1 refused as not host names, 2 lookups failed, 0 answers let go, "
                                 r"[0-9.]+ s\n"
                                 r"revname-log: 1 lookups unanswered, 0 not made while the server "
                                 r"answered nothing, \d+ queries sent again \(0 needlessly: the first "
                                 r"answer came\), lookups in flight allowed 256 to 256, 256 at the end\n$")

    def test_a_memory_bound_smaller_than_the_thread_count_still_bounds(self):
        self.server.stop()
        self.serve(default="synth")
        addresses = [b"10.43.0.%d" % i for i in range(40)]
        # Each of four threads keeps one answer: the first address is long
        # gone when it comes again, once all are answered.
        process = subprocess.Popen(
            self.log_command(["--stats", "--threads", "4", "--memory-cache", "3", "--no-verify"]),
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(process.kill)
        process.stdin.write(b"".join(a + b" x\n" for a in addresses))
        process.stdin.flush()
        for address in addresses:
            self.assertEqual(support.synth_name(address) + b" x\n", process.stdout.readline())
        out, err = process.communicate(addresses[0] + b" x\n", timeout=60)
        self.assertEqual(support.synth_name(addresses[0]) + b" x\n", out)
        self.assertIn(b" lookups made (41 reverse,", err)
        self.assertRegex(err.decode(), r" (3[6-9]|40) answers let go")

    def test_a_rate_smaller_than_the_thread_count_still_bounds(self):
        self.server.stop()
        self.serve(default="nxdomain")
        # Four threads, each with a part of a rate of 1 that is 1 too: a
        # second between its queries. Of nine addresses, three at least go
        # to one thread (which, a key of the run decides): two seconds.
        log = b"".join(b"10.44.0.%d x\n" % i for i in range(9))
        started = time.monotonic()
        got = self.run_log("--threads", "4", "--rate", "1", stdin=log)
        self.assertEqual((0, log), (got.code, got.out))
        self.assertGreater(time.monotonic() - started, 1.5)


def for_each_engine(namespace):
    """Adds a copy of each test class (the Windows build's too) that runs
    revname-log on the system's resolver (--system-resolver), and one of
    each Linux class on four lookup threads (--threads 4): a machine of
    few processors has one by default."""
    for name, value in list(namespace.items()):
        if isinstance(value, type) and issubclass(value, LogTestCase) and value is not LogTestCase:
            namespace[name + "SystemResolver"] = type(name + "SystemResolver", (value,), {
                "engine_args": ("--system-resolver",), "__module__": namespace["__name__"]})
            if not isinstance(value.platform, support.WinePlatform):
                namespace[name + "FourThreads"] = type(name + "FourThreads", (value,), {
                    "engine_args": ("--threads", "4"), "__module__": namespace["__name__"]})


support.for_each_platform(globals())
for_each_engine(globals())

if __name__ == "__main__":
    unittest.main()
