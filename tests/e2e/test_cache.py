"""revname-log --cache FILE, the built binary in the sandbox: answers kept
across runs in a real SQLite file, as the name server sees it (the
queries each run makes), and the user's own files left alone."""

import os
import signal
import sqlite3
import subprocess
import time
import unittest

import support
from test_log import LogTestCase, for_each_engine

DAY = 24 * 3600
# A fixed time for the runs, moved by the tests to age the answers.
T0 = 1800000000

# The responder's table: names checked forward, a forged name, a definite
# "no name" and a temporary failure.
TABLE = [
    "10.60.0.1 name:one.example.net",
    "10.60.0.2 name:two.example.net",
    "10.60.0.3 name:!forged.example.com",
    "10.60.0.4 nxdomain",
    "10.60.0.5 servfail",
    "2001:db8::60 name:six.example.net",
]
LOG = b"".join(b"%s GET /%d\n" % (a, i) for i, a in enumerate(
    [b"10.60.0.1", b"10.60.0.2", b"10.60.0.1", b"10.60.0.3", b"10.60.0.4", b"10.60.0.5",
     b"2001:db8::60"]))
# A server failure (SERVFAIL) is asked once a run over c-ares; the system's
# resolver tells it not apart from a refusal, which is asked again 4 times
# at most: the failing address's queries in a run, and all of a first run's.
CARES_FAILED_ASKS = 1
SYSTEM_FAILED_ASKS = 5
FAILED = "5.0.60.10.in-addr.arpa"
NAMED = (b"one.example.net GET /0\ntwo.example.net GET /1\none.example.net GET /2\n"
         b"10.60.0.3 GET /3\n10.60.0.4 GET /4\n10.60.0.5 GET /5\nsix.example.net GET /6\n")


class CacheTestCase(LogTestCase):
    def setUp(self):
        super().setUp()
        if not self.windows_case and not self.build_has_cache():
            self.skipTest("this Windows build keeps no cache (it was built without SQLite)")
        self.server.stop()
        self.cache = os.path.join(self.files.dir.name, "names.db")

    windows_case = False

    @property
    def failed_asks(self):
        return SYSTEM_FAILED_ASKS if "--system-resolver" in self.engine_args else CARES_FAILED_ASKS

    @property
    def first_asks(self):
        return 5 + self.failed_asks
    has_cache = {}  # by the command that runs the build

    def build_has_cache(self):
        """Whether the build under test keeps a cache file (--version says)."""
        command = tuple(self.log_command(["--version"]))
        if command not in CacheTestCase.has_cache:
            done = support.run_command(list(command), timeout=60)
            CacheTestCase.has_cache[command] = b"cache file: SQLite" in done.out
        return CacheTestCase.has_cache[command]

    def run_at(self, when, *args, stdin=LOG, rows=TABLE, log=True, command=None):
        """Runs revname-log (or command: another build of it) at time
        `when` on a responder of its own: the outcome, and the PTR names the
        run asked for (with log: the responder's log is read at its end, so
        a few thousand queries at most)."""
        server = self.serve(rows, default="synth", log=log)
        command = (command or self.log_command([])) + list(args)
        done = support.run_command(command, stdin, 120,
                                   env=dict(os.environ, REVNAME_LOG_TEST_TIME=str(when)))
        server.stop()
        asked = sorted(name for name, kind, _ in server.logged_queries() if kind == 12) if log else None
        return done, asked

    def rows(self, path=None):
        return sorted(sql(path or self.cache, "SELECT address, checked, name, learned FROM answers"))


class Runs(CacheTestCase):
    def test_a_second_run_asks_only_what_failed_and_writes_the_same_bytes(self):
        first, asked = self.run_at(T0, "--cache", self.cache)
        self.assertEqual((0, NAMED, b""), (first.code, first.out, first.err))
        self.assertEqual(self.first_asks, len(asked))
        self.assertEqual([("10.60.0.1", 1, "one.example.net", T0), ("10.60.0.2", 1, "two.example.net", T0),
                          ("10.60.0.3", 1, None, T0), ("10.60.0.4", 1, None, T0),
                          ("2001:db8::60", 1, "six.example.net", T0)], self.rows())
        # (one thread: the system's resolver has its own)
        second, asked = self.run_at(T0 + 60, "--cache", self.cache, "--system-resolver",
                                    "--threads", "1")
        self.assertEqual((0, NAMED, b""), (second.code, second.out, second.err))
        self.assertEqual([FAILED] * SYSTEM_FAILED_ASKS, asked)

    def test_answers_age(self):
        self.run_at(T0, "--cache", self.cache)
        # (when, options, the addresses (last byte) asked again); the
        # temporary failure is asked every time.
        steps = [
            (T0 + DAY - 1, [], []),
            (T0 + DAY, [], ["3", "4"]),               # a "no name" stands a day
            (T0 + 8 * DAY, ["--cache-days", "30"], ["3", "4"]),  # names stand 30 days here
            (T0 + 8 * DAY, [], ["1", "2", "six"]),     # and 7 days by default
        ]
        for when, options, expected in steps:
            with self.subTest(when=when - T0, options=options):
                got, asked = self.run_at(when, "--cache", self.cache, *options)
                self.assertEqual((0, NAMED), (got.code, got.out))
                self.assertEqual(sorted(expected + ["5"] * self.failed_asks),
                                 sorted(last_part(n) for n in asked))
        # Answers past their age go at the end of a run, asked or not.
        self.run_at(T0 + 30 * DAY, "--cache", self.cache, stdin=b"10.60.0.1 x\n")
        self.assertEqual([("10.60.0.1", 1, "one.example.net", T0 + 30 * DAY)], self.rows())

    def test_names_kept_unchecked_are_not_taken_by_a_checked_run(self):
        got, asked = self.run_at(T0, "--cache", self.cache, "--no-verify")
        self.assertIn(b"forged.example.com GET /3\n", got.out)
        self.assertIn(("10.60.0.3", 0, "forged.example.com", T0), self.rows())
        got, asked = self.run_at(T0 + 1, "--cache", self.cache)
        self.assertEqual(NAMED, got.out)
        self.assertEqual(self.first_asks, len(asked))
        # And each kind is then taken by its own kind of run.
        got, asked = self.run_at(T0 + 2, "--cache", self.cache, "--no-verify")
        self.assertEqual((b"forged.example.com GET /3\n", [FAILED] * self.failed_asks),
                         (got.out.splitlines(True)[3], asked))

    def test_only_host_names_go_in_and_come_out(self):
        # A name that would be SQL if it were pasted into a statement is
        # not a host name: the file keeps "no name" for its address.
        rows = ["10.60.0.9 name:!x');DROP\\x20TABLE\\x20answers;--.example", "10.60.0.8 name:!good.example"]
        log = b"10.60.0.9 a\n10.60.0.8 b\n"
        got, _ = self.run_at(T0, "--cache", self.cache, "--no-verify", stdin=log, rows=rows)
        self.assertEqual(b"10.60.0.9 a\ngood.example b\n", got.out)
        if "--system-resolver" in self.engine_args:
            # The system's resolvers (glibc's, Windows') drop such a name
            # themselves and say only "failed for now", which the file
            # does not keep.
            self.assertEqual([("10.60.0.8", 0, "good.example", T0)], self.rows())
            sql(self.cache, "INSERT INTO answers VALUES ('10.60.0.9', 0, NULL, ?)", T0)
        self.assertEqual([("10.60.0.8", 0, "good.example", T0), ("10.60.0.9", 0, None, T0)],
                         sorted(self.rows()))
        # A name edited into the file that breaks the form is not used: its
        # address is asked again; one that keeps it is taken as it is.
        sql(self.cache, "UPDATE answers SET name = ? WHERE address = '10.60.0.8'", "evil\x1b[2J\r.example")
        sql(self.cache, "UPDATE answers SET name = ? WHERE address = '10.60.0.9'", "edited.example")
        got, asked = self.run_at(T0 + 1, "--cache", self.cache, "--no-verify", stdin=log, rows=rows)
        self.assertEqual((b"edited.example a\ngood.example b\n", ["8.0.60.10.in-addr.arpa"]),
                         (got.out, asked))

    def test_runs_at_once_share_one_good_file(self):
        # Four logs over overlapping clients, resolved together.
        clients = [b"10.61.%d.%d" % (i // 250, i % 250) for i in range(3000)]
        logs = [clients[i * 500:i * 500 + 1500] for i in range(4)]
        server = self.serve(default="synth", delay_ms=5)
        processes = []
        env = dict(os.environ, REVNAME_LOG_TEST_TIME=str(T0))
        for i, log in enumerate(logs):
            path = self.files.write("log%d" % i, b"".join(a + b" x\n" for a in log))
            command = self.log_command(["--cache", self.cache, path])
            processes.append((command, subprocess.Popen(command, stdout=subprocess.PIPE,
                                                        stderr=subprocess.PIPE, env=env)))
        for (command, process), log in zip(processes, logs):
            out, err = process.communicate(timeout=120)
            got = support.Outcome(process.returncode, out, err)
            if support.wine_failed(command, subprocess.CompletedProcess(command, got.code, out, err)):
                # (Wine itself lost its server, as it does now and then on a
                # loaded machine: that log is resolved again, alone)
                got = support.run_command(command, env=env)
            self.assertEqual((0, b"".join(support.synth_name(a) + b" x\n" for a in log), b""),
                             (got.code, got.out, got.err))
        server.stop()
        self.assertEqual([("ok",)], sql(self.cache, "PRAGMA integrity_check"))
        self.assertEqual(len(set(clients[:3000])), len(self.rows()))
        # A later run finds every one of them there.
        got, asked = self.run_at(T0, "--cache", self.cache, stdin=b"".join(a + b" x\n" for a in clients))
        self.assertEqual((0, []), (got.code, asked))


def sql(path, statement, *args):
    """Runs one statement on a database with Python's own SQLite, and
    closes it, so that what it wrote is in the file itself."""
    db = sqlite3.connect(path)
    try:
        rows = db.execute(statement, args).fetchall()
        db.commit()
        return rows
    finally:
        db.close()


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def last_part(name):
    """The last byte of an asked IPv4 address ("5" of 5.0.60.10.in-addr.arpa),
    or "six" for the IPv6 one."""
    return name.split(".")[0] if name.endswith("in-addr.arpa") else "six"


class EarlyEnds(CacheTestCase):
    """A run that ends early (its reader gone, a signal) still leaves in
    the file every answer it learned, and the file whole."""

    # Few enough that the responder's log of the second run holds them all.
    CLIENTS = [b"10.62.%d.%d" % (i // 250, i % 250) for i in range(600)]

    def start(self, stdout=subprocess.PIPE, delay_ms=20, args=(), **kwargs):
        self.server = self.serve(default="synth", delay_ms=delay_ms)
        return subprocess.Popen(self.log_command(["--cache", self.cache, "--stats"] + list(args)),
                                stdin=subprocess.PIPE, stdout=stdout, stderr=subprocess.PIPE,
                                env=dict(os.environ, REVNAME_LOG_TEST_TIME=str(T0)), **kwargs)

    def log(self):
        return b"".join(a + b" x\n" for a in self.CLIENTS)

    def assert_file_holds_what_was_learned(self, out):
        self.assertEqual([("ok",)], sql(self.cache, "PRAGMA integrity_check"))
        kept = {row[0].encode(): row[2] for row in self.rows()}
        self.assertTrue(kept)
        # Every name that reached the output is in the file...
        for line in out.splitlines():
            word = line.split(b" ")[0]
            if word.endswith(b".revname.test"):
                address = word[:-len(b".revname.test")].replace(b"-", b".")
                self.assertEqual(word.decode(), kept.get(address))
        # ...and a second run asks only for what the first never learned.
        self.server.stop()
        got, asked = self.run_at(T0, "--cache", self.cache, stdin=self.log(), rows=[])
        self.assertEqual(0, got.code)
        # (names, not queries: on a loaded machine a late query is sent again)
        self.assertEqual(len(self.CLIENTS) - len(kept), len(set(asked)))
        self.assertFalse({support.reverse_name(a) for a in kept} & set(asked))

    def test_another_process_cannot_take_the_file_over_while_a_run_uses_it(self):
        # Every lookup thread has a connection of its own to the file, and
        # the run holds the file's locks for them all. A process that took
        # itself for the file's only user could leave write-ahead logging,
        # or take the log away as it closed, and what the run wrote after
        # would be lost without a word (a few hundred of four runs' answers,
        # now and then, when they shared a file).
        process = self.start()
        half = len(self.log()) // 2
        process.stdin.write(self.log()[:half])
        process.stdin.flush()
        first = process.stdout.read1(4096)
        other = sqlite3.connect(self.cache, isolation_level=None, timeout=0)
        try:
            mode = other.execute("PRAGMA journal_mode=DELETE").fetchone()[0]
        except sqlite3.OperationalError as error:
            mode = str(error)
        finally:
            other.close()
        process.stdin.write(self.log()[half:])
        process.stdin.close()
        out = process.stdout.read()
        process.stderr.read()
        self.assertEqual((0, "database is locked"), (process.wait(timeout=60), mode))
        self.assertEqual(len(self.CLIENTS), (first + out).count(b"\n"))
        self.assert_file_holds_what_was_learned(first + out)

    def test_after_its_reader_has_gone(self):
        if self.platform.name != "posix":
            self.skipTest("a closed pipe is POSIX's")
        reader, writer = os.pipe()
        process = self.start(stdout=writer)
        os.close(writer)
        process.stdin.write(self.log())
        process.stdin.close()
        first = os.read(reader, 4096)
        self.assertTrue(first)
        os.close(reader)
        process.stderr.read()
        process.stderr.close()
        self.assertEqual(3, process.wait(timeout=30))
        self.assert_file_holds_what_was_learned(first)

    def test_after_a_signal(self):
        if self.platform.name != "posix":
            self.skipTest("signals are POSIX's")
        for number, status in ((signal.SIGINT, 130), (signal.SIGTERM, 143)):
            with self.subTest(signal=number):
                for leftover in (self.cache, self.cache + "-wal", self.cache + "-shm"):
                    if os.path.exists(leftover):
                        os.remove(leftover)
                process = self.start()
                # Half the log now, the rest never: the input stays open.
                process.stdin.write(self.log()[:len(self.log()) // 2])
                process.stdin.flush()
                first = process.stdout.read1(4096)
                self.assertTrue(first)
                process.send_signal(number)
                out, _ = process.communicate(timeout=30)
                self.assertEqual(status, process.returncode)
                self.assert_file_holds_what_was_learned(first + out)

    def test_after_a_signal_once_a_file_was_read(self):
        if self.platform.name != "posix":
            self.skipTest("signals are POSIX's")
        # The whole file is read at once; its lookups would take 2.4 s.
        path = self.files.write("log", self.log())
        process = self.start(delay_ms=200, args=["--concurrency", "50", "--fixed-window", path])
        first = process.stdout.read1(4096)
        self.assertTrue(first)
        process.send_signal(signal.SIGTERM)
        sent = time.monotonic()
        out, err = process.communicate(timeout=30)
        # (a second; the rest is room for a sanitizer)
        self.assertLess(time.monotonic() - sent, 3)
        self.assertEqual(143, process.returncode)
        self.assertIn(b"revname-log: 600 lines", err)
        self.assertEqual(600, (first + out).count(b"\n"))
        self.assert_file_holds_what_was_learned(first + out)

    def test_a_busy_file_holds_the_end_a_second_at_most_and_a_second_signal_ends_it(self):
        if self.platform.name != "posix":
            self.skipTest("signals are POSIX's")
        # Another process holds the file: the end waits for it, a second
        # at most (where it waited five before; the bound leaves room for a
        # sanitizer's own end); a second signal ends the run at once, before
        # --stats is written.
        for signals, least, most in ((1, 0.8, 3), (2, 0, 3)):
            with self.subTest(signals=signals):
                process = self.start()
                holder = None
                try:
                    process.stdin.write(self.log())
                    process.stdin.flush()
                    self.assertTrue(process.stdout.read1(4096))
                    holder = sqlite3.connect(self.cache, isolation_level=None, timeout=10)
                    holder.execute("BEGIN EXCLUSIVE")
                    process.send_signal(signal.SIGINT)
                    if signals == 2:
                        time.sleep(0.2)
                        process.send_signal(signal.SIGINT)
                    sent = time.monotonic()
                    _, err = process.communicate(timeout=30)
                    self.assertGreaterEqual(time.monotonic() - sent, least)
                    self.assertLess(time.monotonic() - sent, most)
                    self.assertEqual(130, process.returncode)
                    self.assertEqual(signals == 1, b"revname-log: 600 lines" in err, err)
                finally:
                    if holder:
                        holder.execute("ROLLBACK")
                        holder.close()
                    process.kill()
                    process.wait()
                    self.server.stop()


class FilesThatAreNotCaches(CacheTestCase):
    def not_caches(self):
        """(what, path) of files that revname-log must leave as they are."""
        text = self.files.write("notes.txt", b"my notes\n")
        empty = self.files.write("empty", b"")
        other = os.path.join(self.files.dir.name, "other.db")
        sql(other, "CREATE TABLE answers (address TEXT, checked INTEGER, name TEXT, learned INTEGER)")
        # A cache of ours, then damaged in the middle of its table.
        damaged = os.path.join(self.files.dir.name, "damaged.db")
        made, _ = self.run_at(T0, "--cache", damaged, log=False,
                              stdin=b"".join(b"10.62.%d.%d x\n" % (i // 200, i % 200) for i in range(3000)))
        self.assertEqual(b"", made.err)
        self.assertGreater(len(self.rows(damaged)), 2000)
        with open(damaged, "r+b") as f:
            f.seek(4096 * 3)
            f.write(b"\xff" * 4096)
        newer = os.path.join(self.files.dir.name, "newer.db")
        self.run_at(T0, "--cache", newer)
        sql(newer, "PRAGMA user_version = 2")
        return [("a text file", text), ("an empty file", empty), ("another database", other),
                ("a damaged cache", damaged), ("a cache of another version", newer),
                ("a folder", self.files.dir.name)]

    def test_they_are_left_byte_for_byte_and_the_log_is_resolved(self):
        for what, path in self.not_caches():
            with self.subTest(what):
                before = read_bytes(path) if os.path.isfile(path) else None
                got, asked = self.run_at(T0, "--cache", path)
                self.assertEqual((0, NAMED), (got.code, got.out))
                lines = got.err.decode().splitlines()
                self.assertEqual(1, len(lines), lines)
                self.assertIn(path, lines[0])
                self.assertIn("without a cache", lines[0])
                if before is not None:
                    self.assertEqual(before, read_bytes(path))
                self.assertEqual(self.first_asks, len(asked))

    def test_a_path_that_cannot_be_made(self):
        blocker = self.files.write("a-file", b"x")
        for path in ("/nonexistent/names.db", os.path.join(blocker, "names.db")):
            with self.subTest(path):
                got, _ = self.run_at(T0, "--cache", path)
                self.assertEqual((0, NAMED), (got.code, got.out))
                self.assertRegex(got.err.decode(), r"^revname-log: %s cannot be made: .*without a cache\r?\n$"
                                 % path.replace(".", r"\."))


class SharedThroughUnbound(CacheTestCase):
    """Hosts that resolve logs share their answers through a caching name
    server in front of them: here Debian's unbound, forwarding to the
    responder."""

    def test_two_runs_over_overlapping_logs_ask_the_server_once_an_address(self):
        clients = [b"10.63.0.%d" % i for i in range(1, 201)]
        logs = [clients[:150], clients[50:]]
        with support.responder(default="synth", port=5353, log=True) as server:
            with support.unbound(self.files.dir.name, 5353):
                for log in logs:
                    got = self.run_log(stdin=b"".join(a + b" x\n" for a in log))
                    self.assertEqual((0, b"".join(support.synth_name(a) + b" x\n" for a in log)),
                                     (got.code, got.out))
        ptr = [name for name, kind, _ in server.logged_queries() if kind == 12]
        self.assertEqual(sorted(set(ptr)), sorted(ptr))
        self.assertEqual(len(clients), len(ptr))


class BetweenBuilds(CacheTestCase):
    """One cache file serves both builds: what the Linux build kept, the
    Windows build takes, and back, the Windows build given the file by a
    path with a drive letter and a space."""

    def test_a_file_made_by_one_build_is_read_by_the_other(self):
        if not isinstance(self.platform, support.WinePlatform):
            self.skipTest("needs the Windows build")
        linux = [os.environ["REVNAME_LOG_BINARY"]]
        folder = os.path.join(self.files.dir.name, "my logs")
        os.mkdir(folder)
        for made_by, read_by in (("linux", "windows"), ("windows", "linux")):
            path = os.path.join(folder, made_by + ".db")
            windows_path = subprocess.run(["winepath", "-w", path], stdout=subprocess.PIPE,
                                          check=True).stdout.decode().strip()
            runs = {"linux": (linux, path), "windows": (None, windows_path)}
            # (the Linux build runs on c-ares, the Windows one on the class's engine)
            def failed_asks(command):
                return CARES_FAILED_ASKS if command else self.failed_asks
            with self.subTest(made_by=made_by):
                command, given = runs[made_by]
                first, asked = self.run_at(T0, "--cache", given, command=command)
                self.assertEqual((0, NAMED, 5 + failed_asks(command)),
                                 (first.code, first.out, len(asked)))
                command, given = runs[read_by]
                second, asked = self.run_at(T0 + 60, "--cache", given, command=command)
                # Only the temporary failure is asked again.
                self.assertEqual((0, NAMED, [FAILED] * failed_asks(command)),
                                 (second.code, second.out, asked))


class WindowsBuild(CacheTestCase):
    windows_case = True

    def test_cache_is_a_usage_error_where_the_build_has_none(self):
        if self.build_has_cache():
            self.skipTest("this build has a cache")
        got = self.run_log("--cache", self.cache, stdin=LOG)
        self.assertEqual((2, b""), (got.code, got.out))
        self.assertIn(b"no cache", got.err)
        self.assertFalse(os.path.exists(self.cache))


support.for_each_platform(globals())
for_each_engine(globals())

if __name__ == "__main__":
    unittest.main()
