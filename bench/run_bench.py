"""Times revname over address files answered by the project's DNS responder
after a fixed delay, inside the test sandbox, and prints figures as ratios,
side by side with the tools users run today for the same job: Debian's
adnslogres (adns-tools) and logresolve (apache2-utils), and glibc's own
lookup through `xargs -P 256 -n 1 getent hosts`, each run as its manual
page says, on the same files and server.

Run through bench/bench.sh, which builds the tool and makes the sandbox."""

import argparse
import json
import math
import os
import random
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import support  # noqa: E402

IN_FLIGHT = 256
TIMEOUT_SECONDS = 1  # resolver option: what a lost answer costs
# Processes of the responder answering UDP, so that it keeps up with the
# client at 0 ms (alone it answers about 40,000 queries a second).
RESPONDER_PROCESSES = 4


def distinct_addresses(n, base=20):
    return ["%d.%d.%d.%d" % (base + i // 16777216, (i // 65536) % 256, (i // 256) % 256, i % 256)
            for i in range(n)]


def zipf_lines(lines, distinct, seed=7):
    pool = distinct_addresses(distinct, base=30)
    weights = [1.0 / (rank + 1) for rank in range(distinct)]
    return random.Random(seed).choices(pool, weights, k=lines)


def synth_name(address):
    return address.replace(".", "-") + ".revname.test"


def combined_line(address, i):
    """An access log line in Apache's combined format."""
    return '%s - - [22/Dec/2026:06:%02d:%02d +0000] "GET /page/%d HTTP/1.1" 200 %d ' \
        '"https://example.com/" "Mozilla/5.0 (X11; Linux x86_64)"' % (
            address, i // 60 % 60, i % 60, i % 977, 512 + i % 4096)


class Workload:
    def __init__(self, name, addresses, delay_ms, lost=(), cpus=None, access_log=False):
        self.name, self.addresses, self.delay_ms = name, addresses, delay_ms
        # An access log for revname-log and the log tools; revname itself
        # takes bare addresses, so it does not run on this one.
        self.access_log = access_log
        self.lost = set(lost)
        self.cpus = cpus  # e.g. "0": the tool and the responder held to those CPUs
        self.expected = [a if a in self.lost else synth_name(a) for a in addresses]

    def ideal_seconds(self):
        """The least time with IN_FLIGHT lookups at once: waves of answers
        to the distinct addresses, or, with lost answers, every slot kept
        busy by delays and time-outs."""
        if self.lost:
            busy = (len(self.addresses) - len(self.lost)) * self.delay_ms / 1000.0 + \
                len(self.lost) * TIMEOUT_SECONDS
            return busy / IN_FLIGHT
        # Each distinct address is asked once.
        return math.ceil(len(set(self.addresses)) / IN_FLIGHT) * self.delay_ms / 1000.0


# Longest a peer's run may take before it is stopped and shown as cut off
# (adnslogres retries a lost answer for about 30 s, whatever resolv.conf says).
PEER_LIMIT_SECONDS = 180


class Tool:
    """How to run one tool on a workload and read back what it printed.
    Its input is the address file, or a log of "ADDRESS -" lines (log);
    read turns its output lines into the names or addresses it gave."""

    def __init__(self, name, command, stdin=None, read=None, in_order=True, once=False):
        self.name, self.command, self.stdin = name, command, stdin
        self.read = read or (lambda lines: [line.split(" ")[0] for line in lines])
        self.in_order, self.once = in_order, once


def getent_names(lines):
    """getent prints "ADDRESS NAME" for the addresses it found, in the order
    its processes end, and nothing for the others."""
    return [line.split()[1] for line in lines if len(line.split()) > 1]


class Run:
    """What one timed run of one tool gave."""

    def __init__(self, wall, user, system, peak_kib, lines, complete, ordered, queries, threads,
                 cut_off=False):
        self.wall, self.user, self.system, self.peak_kib = wall, user, system, peak_kib
        self.cut_off = cut_off
        self.cpu = user + system
        self.lines, self.complete, self.ordered = lines, complete, ordered
        self.queries, self.threads = queries, threads


def count_threads(pid, peak, stop):
    """Keeps in peak[0] the most threads seen in the children of pid (the
    tool under GNU time)."""
    while not stop.is_set():
        try:
            with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
                children = f.read().split()
            for child in children:
                with open("/proc/%s/status" % child) as status:
                    for line in status:
                        if line.startswith("Threads:"):
                            peak[0] = max(peak[0], int(line.split()[1]))
        except OSError:
            pass
        time.sleep(0.005)


def timed(tool, table_path, workload, peak_file):
    """Runs a tool once against a fresh responder; answers a Run."""
    command, stdin_path = tool.command, tool.stdin
    server = support.responder(table_path, "synth", workload.delay_ms,
                               processes=1 if workload.cpus else RESPONDER_PROCESSES)
    if workload.cpus:
        server.command = ["taskset", "-c", workload.cpus] + server.command
        command = ["taskset", "-c", workload.cpus] + command
    with server:
        with open(stdin_path, "rb") if stdin_path else open(os.devnull, "rb") as stdin, \
                tempfile.TemporaryFile() as out:
            # GNU time reports the peak memory: a child forked from this
            # (large) Python process would count its pages before exec.
            started = time.monotonic()
            process = subprocess.Popen(["/usr/bin/time", "-f", "%M", "-o", peak_file] + command,
                                       stdin=stdin, stdout=out, stderr=subprocess.DEVNULL,
                                       start_new_session=True)
            peak, stop = [0], threading.Event()
            watcher = threading.Thread(target=count_threads, args=(process.pid, peak, stop))
            watcher.start()
            # A peer past the limit is stopped with everything it started.
            killer = threading.Timer(PEER_LIMIT_SECONDS, os.killpg, (process.pid, signal.SIGKILL))
            if not tool.name.startswith("revname"):
                killer.start()
            _, status, usage = os.wait4(process.pid, 0)
            wall = time.monotonic() - started
            killer.cancel()
            stop.set()
            watcher.join()
            out.seek(0)
            lines = out.read().decode("latin-1").splitlines()
    with open(peak_file) as f:
        words = f.read().split()
    # GNU time writes nothing when it is stopped itself.
    peak_kib = int(words[-1]) if words and words[-1].isdigit() else 0
    server.stop()
    got = tool.read(lines)
    expected = workload.expected if tool.in_order else \
        [name for name in workload.expected if name not in workload.lost]
    return Run(wall, usage.ru_utime, usage.ru_stime, peak_kib, len(lines),
               sorted(got) == sorted(expected), tool.in_order and got == expected,
               server.queries(), peak[0], cut_off=wall >= PEER_LIMIT_SECONDS)


def median_run(runs):
    middle = sorted(runs, key=lambda r: r.wall)[len(runs) // 2]
    return middle


def syslog_line(addresses, i):
    """A line of a system log holding the given addresses (none to three)."""
    kinds = [
        "sshd[%d]: Failed password for root from %s port %d ssh2",
        "kernel: [UFW BLOCK] IN=eth0 OUT= SRC=%s DST=%s LEN=60 TTL=52 PROTO=TCP SPT=%d DPT=22",
        "postfix/smtpd[%d]: connect from unknown[%s] helo=<%s> to=<%s>",
    ]
    stamp = "Dec 22 06:%02d:%02d host " % (i // 60 % 60, i % 60)
    if not addresses:
        return stamp + "systemd[1]: Started Session %d of user root; version 1.2.3 at 10:00:00." % i
    if len(addresses) == 1:
        return stamp + kinds[0] % (i, addresses[0], 50000 + i % 10000)
    if len(addresses) == 2:
        return stamp + kinds[1] % (addresses[0], addresses[1], 40000 + i % 20000)
    return stamp + kinds[2] % (i, addresses[0], addresses[1], addresses[2])


def anywhere_figures(work, rounds):
    """Lines a second of revname-log --anywhere on a system log with one to
    three addresses a line over 5,000 clients, and on lines with no address,
    beside field mode on an access log of the same size, at 20 ms."""
    lines = 1000000
    pool = zipf_lines(lines * 2, 5000, seed=13)
    logs = {}
    text, expected = [], []
    for i in range(lines):
        chosen = pool[2 * i:2 * i + (i % 3) + 1]
        chosen = (chosen + pool[2 * i:2 * i + 1])[:(i % 3) + 1]
        text.append(syslog_line(chosen, i))
        expected.append(syslog_line([synth_name(a) for a in chosen], i))
    logs["syslog, 1 to 3 addresses a line"] = (text, expected, ["--anywhere"])
    quiet = [syslog_line([], i) for i in range(lines)]
    logs["syslog, no address"] = (quiet, quiet, ["--anywhere"])
    # The same lines in field mode: what is left is the scan's own cost.
    logs["syslog, no address, field 1"] = (quiet, quiet, [])
    clients = zipf_lines(lines, 5000, seed=17)
    logs["access log, field 1"] = ([combined_line(a, i) for i, a in enumerate(clients)],
                                   [combined_line(synth_name(a), i) for i, a in enumerate(clients)], [])
    logs["access log, --anywhere"] = (logs["access log, field 1"][0], logs["access log, field 1"][1],
                                      ["--anywhere"])
    print("%-34s %10s %10s %12s %8s %4s" % ("revname-log, 1,000,000 lines @20ms", "wall s", "cpu s",
                                            "lines/s", "cpu us", "ok"))
    figures = []
    for name, (text, expected, args) in logs.items():
        path = os.path.join(work, "anywhere.log")
        with open(path, "w") as f:
            f.write("".join(line + "\n" for line in text))
        runs = []
        for _ in range(rounds):
            server = support.responder(None, "synth", 20, processes=RESPONDER_PROCESSES)
            with server, tempfile.TemporaryFile() as out:
                started = time.monotonic()
                process = subprocess.Popen([os.environ["REVNAME_LOG_BINARY"]] + args + [path],
                                           stdout=out, stderr=subprocess.DEVNULL)
                _, _, usage = os.wait4(process.pid, 0)
                wall = time.monotonic() - started
                out.seek(0)
                ok = out.read().decode("latin-1").splitlines() == expected
            runs.append((wall, usage.ru_utime + usage.ru_stime, ok))
        wall, cpu, ok = sorted(runs)[len(runs) // 2]
        print("%-34s %10.3f %10.3f %12.0f %8.2f %4s" % (name, wall, cpu, lines / wall, cpu / lines * 1e6,
                                                       "yes" if all(r[2] for r in runs) else "NO"))
        figures.append({"log": name, "wall": wall, "cpu": cpu, "lines": lines,
                        "ok": all(r[2] for r in runs)})
    return figures


def json_line(address, i):
    """An access log record as a JSON line (about 300 bytes), the client
    address nested under request."""
    return ('{"@timestamp":"2026-12-22T06:%02d:%02d+00:00","request":{"method":"GET",'
            '"uri":"/page/%d?ref=feed&lang=en","protocol":"HTTP/1.1","remote_ip":"%s",'
            '"remote_port":%d},"response":{"status":200,"bytes":%d,"time_ms":%.3f},'
            '"referrer":"https://example.com/","user_agent":"Mozilla/5.0 (X11; Linux x86_64)"}' % (
                i // 60 % 60, i % 60, i % 977, address, 30000 + i % 30000, 512 + i % 4096,
                (i % 997) / 7.0))


def json_figures(work, rounds):
    """Lines a second of revname-log --json on 1,000,000 JSON records over
    50,000 clients at 20 ms, beside field mode on the same records written
    as a combined log; and the CPU of finding the field, from runs with no
    lookup (a path the records lack, a field the lines lack)."""
    lines = 1000000
    clients = zipf_lines(lines, 50000, seed=31)
    logs = {
        "JSON, --json .request.remote_ip": (
            [json_line(a, i) for i, a in enumerate(clients)],
            [json_line(synth_name(a), i) for i, a in enumerate(clients)], ["--json", ".request.remote_ip"]),
        "combined, field 1": (
            [combined_line(a, i) for i, a in enumerate(clients)],
            [combined_line(synth_name(a), i) for i, a in enumerate(clients)], []),
    }
    logs["JSON, no such member (no lookup)"] = (logs["JSON, --json .request.remote_ip"][0],
                                                logs["JSON, --json .request.remote_ip"][0],
                                                ["--json", ".request.client"])
    logs["combined, field 99 (no lookup)"] = (logs["combined, field 1"][0], logs["combined, field 1"][0],
                                              ["--field", "99"])
    print("%-36s %10s %10s %12s %8s %4s" % ("revname-log, 1,000,000 lines @20ms", "wall s", "cpu s",
                                            "lines/s", "cpu us", "ok"))
    figures = []
    for name, (text, expected, args) in logs.items():
        path = os.path.join(work, "json.log")
        with open(path, "w") as f:
            f.write("".join(line + "\n" for line in text))
        runs = []
        for _ in range(rounds):
            server = support.responder(None, "synth", 20, processes=RESPONDER_PROCESSES)
            with server, tempfile.TemporaryFile() as out:
                started = time.monotonic()
                process = subprocess.Popen([os.environ["REVNAME_LOG_BINARY"], "--no-progress"] + args +
                                           [path], stdout=out, stderr=subprocess.DEVNULL)
                _, _, usage = os.wait4(process.pid, 0)
                wall = time.monotonic() - started
                out.seek(0)
                ok = out.read().decode("latin-1").splitlines() == expected
            runs.append((wall, usage.ru_utime + usage.ru_stime, ok))
        wall, cpu, _ = sorted(runs)[len(runs) // 2]
        ok = all(r[2] for r in runs)
        print("%-36s %10.3f %10.3f %12.0f %8.2f %4s" % (name, wall, cpu, lines / wall, cpu / lines * 1e6,
                                                       "yes" if ok else "NO"))
        sys.stdout.flush()
        figures.append({"log": name, "wall": wall, "slowest": max(r[0] for r in runs), "cpu": cpu,
                        "lines": lines, "ok": ok})
    by = {f["log"]: f for f in figures}
    ratio = by["combined, field 1"]["wall"] / by["JSON, --json .request.remote_ip"]["wall"]
    scan = (by["JSON, no such member (no lookup)"]["cpu"] - by["combined, field 99 (no lookup)"]["cpu"]) / lines
    print("JSON lines a second: %.2f x field mode's; finding the field: %.2f us of CPU a line" % (
        ratio, scan * 1e6))
    # Logstash's documentation puts a worker at about 500 events a second
    # with lookups of 2 ms: what the same log would take it.
    print("a Logstash worker at its documented 500 events a second: %.0f s for these %d lines" % (
        lines / 500.0, lines))
    return figures


def memory_figures(work, threads_args=None):
    """Peak memory, wall and CPU of revname-log at 0 ms on 1,000,000 and
    3,000,000 distinct clients and on 10,000,000 lines over 2,000,000
    clients (Zipf), at its default bound and, for the hit rate and the
    cost of letting answers go, with no bound worth the name; with
    threads_args (its --threads), at the default bound only."""
    runs = [("distinct 1000000", distinct_addresses(1000000, base=50), []),
            ("distinct 1000000, no bound", None, ["--memory-cache", "100000000"]),
            ("distinct 3000000", distinct_addresses(3000000, base=50), []),
            ("zipf 10000000 over 2000000", zipf_lines(10000000, 2000000, seed=19), []),
            ("zipf 10000000 over 2000000, no bound", None, ["--memory-cache", "100000000"])]
    if threads_args is not None:
        runs = [(name + (" " + " ".join(threads_args) if threads_args else ", default threads"),
                 fresh, threads_args) for name, fresh, args in runs if not args]
    print("%-38s %8s %8s %8s %11s %11s %9s %11s %8s %9s" % (
        "revname-log @0ms", "wall s", "cpu s", "MiB", "lookups", "from cache", "hit %", "let go",
        "failed", "in order"))
    figures = []
    addresses = None
    path = os.path.join(work, "clients.log")
    for name, fresh, args in runs:
        if fresh is not None:
            addresses = fresh
            with open(path, "w") as f:
                f.write("".join(a + " -\n" for a in addresses))
        peak = os.path.join(work, "peak")
        server = support.responder(None, "synth", 0, processes=RESPONDER_PROCESSES)
        with server, tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            started = time.monotonic()
            process = subprocess.Popen(["/usr/bin/time", "-f", "%M", "-o", peak,
                                        os.environ["REVNAME_LOG_BINARY"], "--stats"] + args + [path],
                                       stdout=out, stderr=err)
            _, _, usage = os.wait4(process.pid, 0)
            wall = time.monotonic() - started
            # Every line in order, with its name, or with its address
            # where the lookup failed for now.
            out.seek(0)
            count = 0
            ok = True
            for address, line in zip(addresses, out):
                count += 1
                if line != (synth_name(address) + " -\n").encode() and line != (address + " -\n").encode():
                    ok = False
                    break
            ok = ok and count == len(addresses) and not out.read(1)
            err.seek(0)
            stats = err.read().decode()
        with open(peak) as f:
            peak_mib = int(f.read().split()[-1]) / 1024.0
        made = int(re.search(r"\((\d+) reverse", stats).group(1))
        cached = int(re.search(r"(\d+) answered from the cache", stats).group(1))
        let_go = int(re.search(r"(\d+) answers let go", stats).group(1))
        failed = int(re.search(r"(\d+) lookups failed", stats).group(1))
        cpu = usage.ru_utime + usage.ru_stime
        print("%-38s %8.3f %8.3f %8.1f %11d %11d %9.2f %11d %8d %9s" % (
            name, wall, cpu, peak_mib, made, cached, 100.0 * cached / len(addresses), let_go, failed,
            "yes" if ok else "NO"))
        sys.stdout.flush()
        figures.append({"run": name, "wall": wall, "cpu": cpu, "peak_mib": peak_mib, "reverse": made,
                        "from_cache": cached, "let_go": let_go, "failed": failed,
                        "lines": len(addresses), "ok": ok})
    return figures


def threads_figures(work, rounds, baseline=None):
    """revname-log at each count of lookup threads, beside adnslogres (and
    another build, when given), side by side in each round: an access log
    of 100,000 distinct clients answered at once, where only CPU counts, and
    one of 10,000 answered after 20 ms; then the memory of the large logs on
    one thread and on the default count."""
    log_binary = os.environ["REVNAME_LOG_BINARY"]
    workloads = [Workload("access log distinct 100000 @0ms", distinct_addresses(100000), 0,
                          access_log=True),
                 Workload("access log distinct 10000 @20ms", distinct_addresses(10000), 20,
                          access_log=True)]
    figures = []
    print("%-34s %-24s %8s %8s %8s %8s %8s %8s %8s %8s %9s %7s %4s" % (
        "workload", "tool", "wall s", "slowest", "cpu s", "user s", "sys s", "user us", "sys us",
        "x adns", "cpu x adns", "MiB", "ok"))
    for workload in workloads:
        log = os.path.join(work, "log")
        with open(log, "w") as f:
            f.write("".join(combined_line(a, i) + "\n" for i, a in enumerate(workload.addresses)))
        table = os.path.join(work, "table")
        open(table, "w").close()
        tools = [Tool("revname-log --threads %d" % n, [log_binary, "--threads", str(n), log])
                 for n in (1, 2, 4, 8)]
        tools.append(Tool("revname-log (default)", [log_binary, log]))
        if baseline:
            tools.append(Tool("revname-log (baseline)", [baseline, log]))
        tools.append(Tool("adnslogres", ["adnslogres", log]))
        runs_of = {tool.name: [] for tool in tools}
        for _ in range(rounds):
            for tool in tools:
                runs_of[tool.name].append(timed(tool, table, workload, os.path.join(work, "peak")))
        adns = median_run(runs_of["adnslogres"])
        for tool in tools:
            runs = runs_of[tool.name]
            run = median_run(runs)
            queries = max(run.queries, 1)
            ok = run.complete and run.ordered
            print("%-34s %-24s %8.3f %8.3f %8.3f %8.3f %8.3f %8.2f %8.2f %8.2f %9.2f %7.1f %4s" % (
                workload.name, tool.name, run.wall, max(r.wall for r in runs), run.cpu, run.user,
                run.system, run.user / queries * 1e6, run.system / queries * 1e6,
                run.wall / adns.wall, run.cpu / adns.cpu, run.peak_kib / 1024.0,
                "yes" if ok else "NO"))
            sys.stdout.flush()
            figures.append({"workload": workload.name, "tool": tool.name, "wall": run.wall,
                            "walls": [r.wall for r in runs], "cpu": run.cpu, "user": run.user,
                            "system": run.system, "queries": run.queries,
                            "peak_kib": run.peak_kib, "ok": ok or not tool.name.startswith("revname")})
    print()
    for count in ("1", None):
        for figure in memory_figures(work, [] if count is None else ["--threads", count]):
            figure["threads"] = count or "default"
            figures.append(figure)
    return figures


def cache_figures(work, rounds):
    """revname-log with --cache FILE at 20 ms: a first run on an empty file
    and a second one on the file it left, beside a run with no cache, on
    the Zipf access log of 100,000 lines over 5,000 clients and on one of
    1,000,000 lines over 50,000 clients: wall, CPU, peak memory, the
    queries the name server saw and the file's size per address."""
    logs = [("access log 100000 over 5000 @20ms", zipf_lines(100000, 5000, seed=11), 5000),
            ("access log 1000000 over 50000 @20ms", zipf_lines(1000000, 50000, seed=23), 50000)]
    print("%-38s %-12s %8s %8s %8s %9s %10s %9s %9s" % (
        "workload", "run", "wall s", "cpu s", "MiB", "queries", "x no cache", "file KiB",
        "B/address"))
    figures = []
    for name, addresses, clients in logs:
        path = os.path.join(work, "access.log")
        with open(path, "w") as f:
            f.write("".join(combined_line(a, i) + "\n" for i, a in enumerate(addresses)))
        expected = [synth_name(a) for a in addresses]
        measured = {"none": [], "first": [], "second": []}
        sizes = []
        for _ in range(rounds):
            cache = os.path.join(work, "names.db")
            for leftover in (cache, cache + "-wal", cache + "-shm"):
                if os.path.exists(leftover):
                    os.remove(leftover)
            for run, args in (("none", []), ("first", ["--cache", cache]), ("second", ["--cache", cache])):
                peak = os.path.join(work, "peak")
                server = support.responder(None, "synth", 20, processes=RESPONDER_PROCESSES)
                with server, tempfile.TemporaryFile() as out:
                    started = time.monotonic()
                    process = subprocess.Popen(["/usr/bin/time", "-f", "%M", "-o", peak,
                                                os.environ["REVNAME_LOG_BINARY"]] + args + [path],
                                               stdout=out, stderr=subprocess.DEVNULL)
                    _, _, usage = os.wait4(process.pid, 0)
                    wall = time.monotonic() - started
                    out.seek(0)
                    ok = [line.split(b" ", 1)[0].decode() for line in out] == expected
                server.stop()
                with open(peak) as f:
                    peak_mib = int(f.read().split()[-1]) / 1024.0
                measured[run].append((wall, usage.ru_utime + usage.ru_stime, peak_mib,
                                      server.queries(), ok))
            sizes.append(os.path.getsize(cache))
        baseline = sorted(measured["none"])[len(measured["none"]) // 2][0]
        for run in ("none", "first", "second"):
            wall, cpu, peak_mib, queries, _ = sorted(measured[run])[len(measured[run]) // 2]
            ok = all(m[4] for m in measured[run])
            size = max(sizes) if run != "none" else 0
            print("%-38s %-12s %8.3f %8.3f %8.1f %9d %10.2f %9s %9s%s" % (
                name, {"none": "no cache", "first": "empty file", "second": "warm file"}[run], wall,
                cpu, peak_mib, queries, wall / baseline, size // 1024 if size else "-",
                "%.1f" % (size / clients) if size else "-", "" if ok else "  NOT ALL RIGHT"))
            sys.stdout.flush()
            figures.append({"log": name, "run": run, "wall": wall, "cpu": cpu, "peak_mib": peak_mib,
                            "queries": queries, "file_bytes": size, "clients": clients, "ok": ok})
    return figures


def collision_figures(work, rounds, baseline=None):
    """revname-log at 0 ms on IPv6 addresses of one /64 chosen so that an
    unkeyed hash (FNV-1a, as the tables had) sends them all to one slot,
    beside as many random addresses of the same /64: 32,768 clients, three
    lines each, 98,304 lines. With a keyed hash both cost alike. The chosen
    addresses come from bench/colliding_addresses; with --baseline the same
    runs are made with another build of revname-log."""
    crafted = subprocess.run([os.environ["REVNAME_COLLIDING_ADDRESSES"], "32768"], check=True,
                             stdout=subprocess.PIPE).stdout.decode().split()
    rng = random.Random(29)
    chosen = set(crafted)
    randoms = []
    while len(randoms) < len(crafted):
        address = "2001:db8:1:2:%x:%x:%x:%x" % tuple(rng.randrange(65536) for _ in range(4))
        if address not in chosen:
            chosen.add(address)
            randoms.append(address)
    binaries = [("revname-log", os.environ["REVNAME_LOG_BINARY"])]
    if baseline:
        binaries.append(("baseline", baseline))
    print("%-42s %-12s %8s %8s %8s %10s" % ("workload", "build", "wall s", "cpu s", "MiB",
                                           "x random"))
    figures = []
    for label, binary in binaries:
        cpus = {}
        for kind, addresses in (("random", randoms), ("chosen to collide", crafted)):
            path = os.path.join(work, "%s.log" % kind.split()[0])
            with open(path, "w") as f:
                f.write("".join("%s - GET /%d\n" % (a, n) for n in range(3) for a in addresses))
            runs = []
            for _ in range(rounds):
                peak = os.path.join(work, "peak")
                server = support.responder(None, "nxdomain", 0, processes=RESPONDER_PROCESSES)
                with server, tempfile.TemporaryFile() as out:
                    started = time.monotonic()
                    process = subprocess.Popen(["/usr/bin/time", "-f", "%M", "-o", peak, binary,
                                                "--no-progress", path], stdout=out,
                                               stderr=subprocess.DEVNULL)
                    _, _, usage = os.wait4(process.pid, 0)
                    wall = time.monotonic() - started
                    out.seek(0)
                    ok = sum(1 for _ in out) == 3 * len(addresses)
                with open(peak) as f:
                    peak_mib = int(f.read().split()[-1]) / 1024.0
                runs.append((usage.ru_utime + usage.ru_stime, wall, peak_mib, ok))
            cpu, wall, peak_mib, _ = sorted(runs)[len(runs) // 2]
            cpus[kind] = cpu
            ok = all(run[3] for run in runs)
            print("%-42s %-12s %8.3f %8.3f %8.1f %10.2f%s" % (
                "98304 lines, 32768 IPv6 %s" % kind, label, wall, cpu, peak_mib,
                cpu / cpus["random"], "" if ok else "  NOT ALL LINES"))
            sys.stdout.flush()
            figures.append({"build": label, "addresses": kind, "wall": wall, "cpu": cpu,
                            "slowest_cpu": max(run[0] for run in runs), "peak_mib": peak_mib,
                            "ok": ok})
    return figures


def server_figures(work, rounds):
    """revname-log through the caching name servers users have, each at its
    Debian defaults and fresh for every run, forwarding to the responder
    (synthesized names after 5 ms): 10,000 distinct clients in an access
    log, revname-log's default beside fixed windows of 64 and 256 and
    adnslogres; and unbound limiting each client to 2,000 queries a second
    (ip-ratelimit), where 10,000 names checked (20,000 queries) take 10 s
    at the limit, with revname-log --rate 2000 too, once with the responder
    at 5 ms and once at 40 ms (a resolver some way off: the window's first
    periods overrun the limit further there). Wall time, and how many lines
    got their name."""
    addresses = distinct_addresses(10000, base=30)
    path = os.path.join(work, "servers.log")
    with open(path, "w") as f:
        f.write("".join(combined_line(a, i) + "\n" for i, a in enumerate(addresses)))
    binary = os.environ["REVNAME_LOG_BINARY"]
    tools = [("revname-log", [binary, path]),
             ("revname-log --concurrency 256 --fixed-window",
              [binary, "--concurrency", "256", "--fixed-window", path]),
             ("revname-log --concurrency 64 --fixed-window",
              [binary, "--concurrency", "64", "--fixed-window", path]),
             ("adnslogres", ["adnslogres", path])]
    rate_tool = [("revname-log --rate 2000", [binary, "--rate", "2000", path])]
    limit = "  ip-ratelimit: 2000\n"
    limited = lambda folder: support.unbound(folder, 5353, limit)
    # (server, its front, the tools, the responder's delay behind it in ms)
    fronts = [("unbound", lambda folder: support.unbound(folder, 5353), tools, 5),
              ("dnsmasq", lambda folder: support.dnsmasq_forwarding(folder, 5353), tools, 5),
              ("unbound ip-ratelimit 2000", limited, tools + rate_tool, 5),
              ("ip-ratelimit 2000, 40 ms", limited, tools + rate_tool, 40)]
    print("%-26s %-44s %8s %8s %12s %4s" % ("server", "tool", "wall s", "slowest", "named", "ok"))
    figures = []
    for server, front, server_tools, delay in fronts:
        for name, command in server_tools:
            runs = []
            for _ in range(rounds):
                folder = tempfile.mkdtemp(dir=work)
                back = support.responder(None, "synth", delay, processes=RESPONDER_PROCESSES,
                                         port=5353)
                with back, front(folder), tempfile.TemporaryFile() as out:
                    started = time.monotonic()
                    subprocess.run(command, stdout=out, stderr=subprocess.DEVNULL, timeout=600)
                    wall = time.monotonic() - started
                    out.seek(0)
                    named = sum(1 for line in out if line.split(b" ", 1)[0].endswith(b".revname.test"))
                runs.append((wall, named))
            wall, named = sorted(runs)[len(runs) // 2]
            print("%-26s %-44s %8.3f %8.3f %6d/%5d %4s" % (
                server, name, wall, max(r[0] for r in runs), named, len(addresses),
                "yes" if all(r[1] == len(addresses) for r in runs) else "no"))
            sys.stdout.flush()
            figures.append({"server": server, "tool": name, "wall": wall,
                            "slowest": max(r[0] for r in runs), "named": named,
                            "least_named": min(r[1] for r in runs), "clients": len(addresses)})
    return figures


# The reverse zones of the internet-like DNS of shapes_figures: a responder
# each, on an address of its own, that unbound forwards the zone to.
# (label, second part of the clients' addresses, listen address, default
# action, delay ms, jitter ms, loss percent)
ZONES = [
    ("fast", 60, "127.0.0.2", "synth", 10, 0, 0),
    ("slow", 61, "127.0.0.3", "synth", 150, 100, 1),
    ("dead", 62, "127.0.0.4", "lost", 0, 0, 0),
    ("lame", 63, "127.0.0.5", "refused", 0, 0, 0),
    ("empty", 64, "127.0.0.6", "nxdomain", 0, 0, 0),
]


def unbound_over_zones(folder, zones):
    """Debian's unbound as a recursive server would be for these zones:
    each reverse zone forwarded to its own responder, the rest (the forward
    checks of names) to the fast one."""
    conf = os.path.join(folder, "unbound.conf")
    text = support.UNBOUND_CONF % {"dir": folder, "port": 53}
    text = text.replace("forward-addr: 127.0.0.1@53", "forward-addr: 127.0.0.2@53")
    for _, second, listen, *_ in zones:
        text += "forward-zone:\n  name: \"%d.10.in-addr.arpa\"\n  forward-addr: %s@53\n" % (second, listen)
    with open(conf, "w") as f:
        f.write(text)
    binary = shutil.which("unbound") or "/usr/sbin/unbound"
    return support.DnsServer("unbound", [binary, "-d", "-c", conf])


def shapes_figures(work, rounds, baseline):
    """revname-log on the shapes the internet's answers take, beside fixed
    windows of 256 and 2,048 and adnslogres, in alternated rounds (median
    and slowest): answers spread over seconds, a heavy tail, a lossy and
    jittered link, a busy two-core machine, and unbound in front of
    reverse zones that are fast, slow and lossy, dead, lame or empty. Wall
    time, lines named, and the queries the servers counted."""
    binary = os.environ["REVNAME_LOG_BINARY"]
    chance = random.Random(7)
    shapes = []

    def write(name, lines):
        path = os.path.join(work, name + ".log")
        with open(path, "w") as f:
            f.write("".join(line + "\n" for line in lines))
        return path

    spread = ["10.50.%d.%d" % (i // 250, i % 250) for i in range(2000)]
    table = os.path.join(work, "spread.table")
    with open(table, "w") as f:
        f.write("".join("%s synth %d\n" % (a, chance.randint(300, 3300)) for a in spread))
    shapes.append(("2,000 answers after 0.3-3.3 s", write("spread", [a + " x" for a in spread]),
                   lambda: [support.responder(table, "synth", 0)], None, len(spread)))
    tail = ["10.51.%d.%d" % (i // 250, i % 250) for i in range(5000)]
    tail_table = os.path.join(work, "tail.table")
    with open(tail_table, "w") as f:
        # Log-normal: a median of 40 ms, one in fifty past a second.
        f.write("".join("%s synth %d\n" % (a, min(20000, int(chance.lognormvariate(math.log(40), 1.567))))
                        for a in tail))
    shapes.append(("5,000, a log-normal tail", write("tail", [a + " x" for a in tail]),
                   lambda: [support.responder(tail_table, "synth", 0)], None, len(tail)))
    lossy = ["10.52.%d.%d" % (i // 250, i % 250) for i in range(5000)]
    shapes.append(("5,000 at 50-100 ms, 2% lost", write("lossy", [a + " x" for a in lossy]),
                   lambda: [support.responder(None, "synth", 50, loss=2, jitter_ms=50)], None,
                   len(lossy)))
    busy = ["10.53.%d.%d" % (i // 250, i % 250) for i in range(5000)]
    shapes.append(("5,000 at 100 ms, two busy cores", write("busy", [a + " x" for a in busy]),
                   lambda: [support.responder(None, "synth", 100)], "0,1", len(busy)))
    # 20,000 lines over 10,000 clients, a fifth of them in each zone.
    clients = ["10.%d.%d.%d" % (ZONES[i % 5][1], i // 5 // 250, i // 5 % 250) for i in range(10000)]
    lines = [clients[(i * 7919) % 10000] + " x" for i in range(20000)]
    nameable = sum(1 for line in lines if line.startswith(("10.60.", "10.61.")))
    shapes.append(("unbound over fast, slow, dead, lame, empty zones", write("zones", lines),
                   lambda: [support.responder(None, default, delay, listen=listen, loss=loss,
                                              jitter_ms=jitter)
                            for _, _, listen, default, delay, jitter, loss in ZONES] +
                   [unbound_over_zones(tempfile.mkdtemp(dir=work), ZONES)], None, nameable))
    tools = [("revname-log", [binary]),
             ("revname-log fixed 256", [binary, "--concurrency", "256", "--fixed-window"]),
             ("revname-log fixed 2048", [binary, "--concurrency", "2048", "--fixed-window"]),
             ("adnslogres", ["adnslogres"])]
    if baseline:
        tools.insert(1, ("baseline", [baseline]))
    print("%-50s %-24s %8s %8s %12s %9s" % ("shape", "tool", "wall s", "slowest", "named",
                                             "queries"))
    figures = []
    for shape, path, servers, cpus, expected in shapes:
        runs = {name: [] for name, _ in tools}
        for _ in range(rounds):
            for name, command in tools:
                started_servers = servers()
                loops = []
                try:
                    for server in started_servers:
                        server.__enter__()
                    command = command + [path]
                    if cpus:
                        command = ["taskset", "-c", cpus] + command
                        # (each in a session of its own, ended with all it runs)
                        loops = [subprocess.Popen(["taskset", "-c", cpus, "timeout", "300", "sh", "-c",
                                                   "while :; do :; done"], start_new_session=True)
                                 for _ in range(2)]
                    with tempfile.TemporaryFile() as out:
                        started = time.monotonic()
                        try:
                            subprocess.run(command, stdout=out, stderr=subprocess.DEVNULL,
                                           timeout=PEER_LIMIT_SECONDS)
                        except subprocess.TimeoutExpired:
                            pass
                        wall = time.monotonic() - started
                        out.seek(0)
                        named = sum(1 for line in out
                                    if line.split(b" ", 1)[0].endswith(b".revname.test"))
                finally:
                    for loop in loops:
                        os.killpg(loop.pid, signal.SIGKILL)
                        loop.wait()
                    queries = 0
                    for server in started_servers:
                        server.stop()
                        found = re.search(rb"queries (\d+)", server.output)
                        if found and server.name == "dns_responder":
                            queries += int(found.group(1))
                runs[name].append((wall, named, queries))
        for name, _ in tools:
            wall, named, queries = sorted(runs[name])[len(runs[name]) // 2]
            print("%-50s %-24s %8.2f %8.2f %6d/%5d %9d" % (
                shape, name, wall, max(r[0] for r in runs[name]), named, expected, queries))
            sys.stdout.flush()
            figures.append({"shape": shape, "tool": name, "wall": wall,
                            "slowest": max(r[0] for r in runs[name]), "named": named,
                            "least_named": min(r[1] for r in runs[name]), "expected": expected,
                            "queries": queries, "ok": True})
    return figures


def log_workloads():
    """Access logs in Apache's combined format, for revname-log and the
    log tools: distinct clients, a log that repeats its clients (Zipf),
    and distinct clients answered at once."""
    return [
        Workload("access log distinct 1000 @20ms", distinct_addresses(1000), 20, access_log=True),
        Workload("access log distinct 10000 @20ms", distinct_addresses(10000), 20, access_log=True),
        Workload("access log 100000 over 5000 @20ms", zipf_lines(100000, 5000, seed=11), 20,
                 access_log=True),
        Workload("access log distinct 100000 @0ms", distinct_addresses(100000), 0, access_log=True),
    ]


def wine_figures(work, rounds):
    """revname-log.exe under Wine on an access log of 10,000 distinct
    clients answered after 20 ms: the c-ares engine beside the system's
    resolver (--system-resolver) and the Linux build, in alternated rounds,
    and what Wine's start alone costs (--version)."""
    exe = os.environ.get("REVNAME_LOG_WINDOWS_BINARY")
    if not exe or not os.path.exists(exe):
        print("no revname-log.exe: configure the Windows build first (README, Windows)")
        return []
    support.WinePlatform.start()
    workload = Workload("access log distinct 10000 @20ms", distinct_addresses(10000), 20,
                        access_log=True)
    log = os.path.join(work, "log")
    with open(log, "w") as f:
        f.write("".join(combined_line(a, i) + "\n" for i, a in enumerate(workload.addresses)))
    table = os.path.join(work, "table")
    open(table, "w").close()
    tools = [Tool("revname-log (Linux)", [os.environ["REVNAME_LOG_BINARY"], log]),
             Tool("revname-log.exe (c-ares)", ["wine", exe, log]),
             Tool("revname-log.exe --system-resolver", ["wine", exe, "--system-resolver", log])]
    runs = {tool.name: [] for tool in tools}
    starts = []
    for _ in range(rounds):
        for tool in tools:
            runs[tool.name].append(timed(tool, table, workload, os.path.join(work, "peak")))
        started = time.monotonic()
        subprocess.run(["wine", exe, "--version"], stdout=subprocess.DEVNULL, check=True)
        starts.append(time.monotonic() - started)
    print("%-36s %8s %8s %8s %8s %8s %10s %6s" % ("10,000 distinct clients @20ms", "wall s", "slowest",
                                                  "cpu s", "user s", "sys s", "x Linux", "ok"))
    figures = []
    linux = median_run(runs[tools[0].name]).wall
    for tool in tools:
        middle = median_run(runs[tool.name])
        ok = all(run.complete and run.ordered for run in runs[tool.name])
        print("%-36s %8.3f %8.3f %8.3f %8.3f %8.3f %10.2f %6s" % (
            tool.name, middle.wall, max(run.wall for run in runs[tool.name]), middle.cpu,
            middle.user, middle.system, middle.wall / linux, "yes" if ok else "NO"))
        figures.append({"tool": tool.name, "wall": middle.wall,
                        "slowest": max(run.wall for run in runs[tool.name]), "cpu": middle.cpu,
                        "user": middle.user, "system": middle.system, "ok": ok})
    start = sorted(starts)[len(starts) // 2]
    print("wine revname-log.exe --version: %.3f s (Wine's start; wineserver's own CPU is not counted)"
          % start)
    figures.append({"tool": "wine start (--version)", "wall": start, "ok": True})
    return figures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="smallest size, one round (a smoke test)")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--stress", action="store_true",
                        help="only 1,000,000 lines at 20 ms with 1%% lost, once")
    parser.add_argument("--large", action="store_true",
                        help="only 1,000,000 distinct and a 1,000,000-line log-like file at 0 ms, once")
    parser.add_argument("--memory", action="store_true",
                        help="only revname-log's memory on millions of clients at 0 ms, once")
    parser.add_argument("--anywhere", action="store_true",
                        help="only revname-log --anywhere on 1,000,000-line logs, beside field mode")
    parser.add_argument("--cache", action="store_true",
                        help="only revname-log --cache: an empty file, then a warm one, beside no cache")
    parser.add_argument("--servers", action="store_true",
                        help="revname-log through unbound and dnsmasq at their defaults")
    parser.add_argument("--json-logs", action="store_true",
                        help="revname-log --json on 1,000,000 JSON records beside field mode")
    parser.add_argument("--collide", action="store_true",
                        help="revname-log on addresses chosen to collide under an unkeyed hash")
    parser.add_argument("--shapes", action="store_true",
                        help="revname-log on the shapes answers take: spread, tails, loss, dead zones")
    parser.add_argument("--threads", action="store_true",
                        help="revname-log at each count of lookup threads beside adnslogres, "
                        "then the large logs' memory on one thread and on the default")
    parser.add_argument("--baseline", help="with --collide or --threads: another revname-log "
                        "to run side by side")
    parser.add_argument("--wine", action="store_true",
                        help="revname-log.exe under Wine on both engines, beside the Linux build")
    parser.add_argument("--log", action="store_true",
                        help="only the access-log workloads of revname-log, 5 rounds")
    parser.add_argument("--only-revname", action="store_true", help="leave the other tools out")
    parser.add_argument("--json", help="write the figures here")
    parser.add_argument("--plot", help="draw wall time against N into this PNG (gnuplot)")
    parser.add_argument("--log-plot", help="draw revname-log's access logs of distinct clients into this PNG")
    parser.add_argument("--replot", help="only draw --plot from the figures of this JSON file")
    parser.add_argument("--markdown", help="only print the README's table from this JSON file")
    args = parser.parse_args()
    if args.markdown:
        with open(args.markdown) as f:
            print_markdown(json.load(f)["results"])
        return 0
    if args.replot:
        with open(args.replot) as f:
            saved = json.load(f)
        if "servers" in saved:
            if args.plot:
                plot_servers(saved["servers"], args.plot)
            return 0
        results = saved["results"]
        if args.plot:
            plot(results, args.plot)
        if args.log_plot:
            plot(results, args.log_plot, "access log distinct",
                 "revname-log and the log tools: access logs of distinct clients, answers after 20 ms")
        return 0
    support.require_sandbox()
    support.set_resolver_options("timeout:%d attempts:1" % TIMEOUT_SECONDS)
    revname = os.environ["REVNAME_BINARY"]
    rounds = 1 if args.quick else args.rounds
    # The workloads run alone: (option, the key of their figures, how
    # their medians are taken, or None for no header, and what makes them).
    alone = [
        ("memory", "memory", None, lambda work: memory_figures(work)),
        ("cache", "cache", "wall time", lambda work: cache_figures(work, rounds)),
        ("servers", "servers", "wall time; resolv.conf timeout:5 attempts:2",
         lambda work: server_figures(work, rounds)),
        ("json_logs", "json_logs", "wall time", lambda work: json_figures(work, rounds)),
        ("collide", "collide", "CPU", lambda work: collision_figures(work, rounds, args.baseline)),
        ("wine", "wine", "wall time", lambda work: wine_figures(work, rounds)),
        ("anywhere", "anywhere", None, lambda work: anywhere_figures(work, rounds)),
        ("threads", "threads", "wall time",
         lambda work: threads_figures(work, rounds, args.baseline)),
        ("shapes", "shapes", "wall time", lambda work: shapes_figures(work, rounds, args.baseline)),
    ]
    for option, key, median_by, make in alone:
        if not getattr(args, option):
            continue
        work = tempfile.TemporaryDirectory(prefix="revname-bench-")
        if option in ("servers", "shapes"):
            # Debian's own resolver options, as a user's resolv.conf has them.
            support.set_resolver_options("timeout:5 attempts:2")
        if median_by:
            print("cores %d; %d round(s), median by %s" % (os.cpu_count(), rounds, median_by))
        figures = make(work.name)
        if args.json:
            saved = {"cores": os.cpu_count(), key: figures}
            if option != "memory":
                saved["rounds"] = rounds
            with open(args.json, "w") as f:
                json.dump(saved, f, indent=1)
        if option == "servers":
            if args.plot:
                plot_servers(figures, args.plot)
            return 0
        return 0 if figures and all(f["ok"] for f in figures) else 1

    sizes = [1000] if args.quick else [1000, 10000, 100000]
    workloads = []
    for delay in (20, 0):
        for n in sizes:
            workloads.append(Workload("distinct %d @%dms" % (n, delay), distinct_addresses(n), delay))
    if args.stress or args.large:
        args.only_revname = True
    if args.stress:
        rounds = 1
        stress = distinct_addresses(1000000, base=50)
        workloads = [Workload("1000000 @20ms, 1% lost", stress, 20, stress[::100])]
    elif args.large:
        rounds = 1
        workloads = [Workload("distinct 1000000 @0ms", distinct_addresses(1000000, base=50), 0),
                     Workload("log-like 1000000 over 50000 @0ms", zipf_lines(1000000, 50000), 0),
                     Workload("access log distinct 1000000 @0ms", distinct_addresses(1000000, base=50), 0,
                              access_log=True)]
    elif args.log:
        rounds = 1 if args.quick else max(rounds, 5)
        workloads = log_workloads()
    elif args.quick:
        # (revname-log's row beside the others)
        workloads += log_workloads()[:1]
    else:
        workloads.append(Workload("log-like 100000 over 5000 @20ms", zipf_lines(100000, 5000), 20))
        workloads += log_workloads()
        workloads.append(Workload("distinct 10000 @20ms, one CPU", distinct_addresses(10000), 20,
                                  cpus="0"))
        lossy = distinct_addresses(10000, base=40)
        workloads.append(Workload("10000 @20ms, 10% lost", lossy, 20, lossy[::10]))

    work = tempfile.TemporaryDirectory(prefix="revname-bench-")
    results = []
    print("cores %d; %d round(s), median by wall time; resolver time-out %d s" %
          (os.cpu_count(), rounds, TIMEOUT_SECONDS))
    header = "%-34s %-18s %8s %8s %8s %9s %8s %8s %8s %7s %9s %10s %9s %7s" % (
        "workload", "tool", "wall s", "ideal s", "x ideal", "x revname", "cpu s", "user s",
        "sys s", "MiB", "lines", "ok", "queries", "threads")
    print(header)
    for workload in workloads:
        data = os.path.join(work.name, "addresses")
        with open(data, "w") as f:
            f.write("".join(a + "\n" for a in workload.addresses))
        table = os.path.join(work.name, "table")
        with open(table, "w") as f:
            f.write("".join("%s lost\n" % a for a in sorted(workload.lost)))
        # The log tools rewrite the first field of a log line and pass a
        # line with nothing after the address through unlooked-up.
        log = os.path.join(work.name, "log")
        with open(log, "w") as f:
            if workload.access_log:
                f.write("".join(combined_line(a, i) + "\n" for i, a in enumerate(workload.addresses)))
            else:
                f.write("".join(a + " -\n" for a in workload.addresses))
        if workload.access_log:
            ours = "revname-log"
            log_binary = os.environ["REVNAME_LOG_BINARY"]
            tools = [Tool(ours, [log_binary, log]),
                     Tool("revname-log --no-verify", [log_binary, "--no-verify", log]),
                     Tool("revname-log --system-resolver", [log_binary, "--system-resolver", log],
                          once=len(workload.addresses) >= 1000000)]
            if not args.only_revname:
                # logresolve asks one address at a time (and with -c its
                # name forward too), so at 20 ms only the small log, once,
                # and not in the smoke run (40 s of it).
                sequential = (workload.delay_ms == 0 or len(workload.addresses) <= 1000) and \
                    not args.quick
                tools += [Tool("adnslogres", ["adnslogres", log]),
                          Tool("adnslogres -c 256", ["adnslogres", "-c", "256", log])]
                if sequential:
                    tools += [Tool("logresolve -c", ["logresolve", "-c"], log, once=True)]
        else:
            ours = "revname"
            tools = [Tool(ours, [revname, "@" + data])]
        small = len(workload.addresses) <= 1000
        if small and not workload.lost and not workload.access_log:
            # The tool's own single-address mode, one process per line, as
            # a shell loop would run it: only on the small size, once.
            loop = 'while read -r a; do "$0" "$a"; echo; done'
            tools.append(Tool("per-line", ["sh", "-c", loop, revname], data, once=True))
        if not workload.access_log and os.environ.get("REVNAME_RESOLVER_FLOOR"):
            # The system's resolver alone on 256 threads made in advance:
            # what is left of revname's figures once this is taken away
            # is revname's own cost. It looks up every line, repeated or not.
            tools.append(Tool("resolver alone", [os.environ["REVNAME_RESOLVER_FLOOR"], data],
                              once=bool(workload.lost) or len(set(workload.addresses)) <
                              len(workload.addresses)))
        if not args.only_revname and not workload.cpus and not workload.access_log:
            # Lost answers hold a peer for as long as its own retries last,
            # so those runs, and the slow large ones, are made once.
            slow = bool(workload.lost)
            tools.append(Tool("adnslogres", ["adnslogres", log], once=slow))
            tools.append(Tool("adnslogres -c 256", ["adnslogres", "-c", "256", log], once=slow))
            # Sequential: at 20 ms only the small size, once; the larger
            # ones are estimated from its rate.
            if small or workload.delay_ms == 0:
                tools.append(Tool("logresolve", ["logresolve"], log, once=not workload.delay_ms == 0))
            if len(workload.addresses) <= 100000:
                tools.append(Tool("getent (xargs)", ["xargs", "-P", "256", "-n", "1", "getent", "hosts"],
                                  data, read=getent_names, in_order=False,
                                  once=slow or len(workload.addresses) >= 100000))
        # A B A B: every tool once a round, so that all see the same machine.
        runs_of = {tool.name: [] for tool in tools}
        for round_number in range(rounds):
            for tool in tools:
                if tool.once and round_number > 0:
                    continue
                runs_of[tool.name].append(timed(tool, table, workload, os.path.join(work.name, "peak")))
        ours_wall = median_run(runs_of[ours]).wall
        for tool in tools:
            runs = runs_of[tool.name]
            run = median_run(runs)
            ideal = workload.ideal_seconds()
            ratio = "%8.2f" % (run.wall / ideal) if ideal else "%8s" % "-"
            ideal_text = "%8.3f" % ideal if ideal else "%8s" % "-"
            if run.cut_off:
                ok = "cut off"
            elif run.complete and run.ordered:
                ok = "yes"
            else:
                ok = "any order" if run.complete else "NO"
            print("%-34s %-18s %8.3f %s %s %9.2f %8.3f %8.3f %8.3f %7.1f %9d %10s %9d %7d" % (
                workload.name, tool.name, run.wall, ideal_text, ratio, run.wall / ours_wall, run.cpu,
                run.user, run.system, run.peak_kib / 1024.0, run.lines, ok, run.queries, run.threads))
            if len(runs) > 2:
                walls = sorted(r.wall for r in runs)
                print("%-34s %-18s best %.3f s, median %.3f s, slowest %.3f s (%.2f x the median) of %d" % (
                    "", "", walls[0], statistics.median(walls), walls[-1],
                    walls[-1] / statistics.median(walls), len(walls)))
            sys.stdout.flush()
            results.append({"workload": workload.name, "tool": tool.name, "n": len(workload.addresses),
                            "delay_ms": workload.delay_ms, "lost": len(workload.lost),
                            "wall": run.wall, "walls": [r.wall for r in runs], "ideal": ideal,
                            "cpu": run.cpu, "user": run.user, "system": run.system,
                            "cpus": workload.cpus, "peak_kib": run.peak_kib, "lines": run.lines,
                            "complete": run.complete, "ordered": run.ordered,
                            "queries": run.queries, "threads": run.threads,
                            "cut_off": run.cut_off, "x_revname": run.wall / ours_wall})
    per_line = [r for r in results if r["tool"] == "per-line" and r["delay_ms"] == 20]
    ours = {r["workload"]: r for r in results if r["tool"] == "revname"}
    for r in per_line:
        mine = ours[r["workload"]]
        print("%s: revname @FILE is %.1fx faster than per-line; per-line would take about %.0f s "
              "for 100000" % (r["workload"], r["wall"] / mine["wall"], r["wall"] / r["n"] * 100000))
    # logresolve asks one address at a time: what the larger files would
    # take it at the rate it showed on the small one.
    for r in results:
        if r["tool"] == "logresolve" and r["delay_ms"] == 20 and not r["lost"]:
            rate = r["n"] / r["wall"]
            for n in sorted({w["n"] for w in results if w["delay_ms"] == 20 and w["n"] > r["n"]
                             and w["workload"].startswith("distinct")}):
                print("logresolve at %.0f addresses a second would take about %.0f s for %d distinct "
                      "at 20 ms" % (rate, n / rate, n))
    if any(not (r["complete"] and r["ordered"]) for r in results
           if r["tool"].startswith("revname")):
        print("revname lost or reordered lines")
        return 1
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"cores": os.cpu_count(), "rounds": rounds, "results": results}, f, indent=1)
    if args.plot:
        plot(results, args.plot)
    if args.log_plot:
        plot(results, args.log_plot, "access log distinct",
             "revname-log and the log tools: access logs of distinct clients, answers after 20 ms")
    return 0


def print_markdown(results):
    """The figures as the README's table: one row a tool and workload."""
    print("| workload | tool | wall s | x ideal | x ours | CPU s (user + sys) | CPU us/line "
          "| peak MiB | right, in order | queries |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for r in results:
        if r["tool"] == "per-line":
            continue  # in the text below the table
        if r["cut_off"]:
            ok = "cut off at %d s" % PEER_LIMIT_SECONDS
        elif r["complete"] and r["ordered"]:
            ok = "yes"
        else:
            ok = "yes, any order" if r["complete"] else "NO"
        print("| %s | %s | %.3f | %s | %.2f | %.2f = %.2f + %.2f | %.0f | %.1f | %s | %s |" % (
            r["workload"], r["tool"], r["wall"], "%.2f" % (r["wall"] / r["ideal"]) if r["ideal"] else "\u2013",
            r["x_revname"], r["cpu"], r["user"], r["system"], r["cpu"] / r["n"] * 1e6,
            r["peak_kib"] / 1024.0, ok, "{:,}".format(r["queries"])))


def plot_servers(figures, png):
    """Wall time through each real server, a bar for each tool of the
    fixed set (revname-log's default, fixed windows of 256 and 64,
    adnslogres), the names found written on the bars of runs that lost
    some, drawn by gnuplot."""
    tools = ["revname-log", "revname-log --concurrency 256 --fixed-window",
             "revname-log --concurrency 64 --fixed-window", "adnslogres"]
    servers = []
    for f in figures:
        if f["server"] not in servers:
            servers.append(f["server"])
    by = {(f["server"], f["tool"]): f for f in figures}
    data = tempfile.NamedTemporaryFile("w", suffix=".dat", delete=False)
    labels = []
    for column, server in enumerate(servers):
        data.write('"%s"' % server)
        for i, tool in enumerate(tools):
            f = by.get((server, tool))
            data.write(" %.4f" % (f["wall"] if f else 0))
            if f and f["least_named"] < f["clients"]:
                # Clustered bars of 4 with a gap of one bar: 0.2 apart.
                labels.append("set label '%d named' at %.2f,%.4f left rotate by 90" % (
                    f["named"], column + (i - 1.5) * 0.2, f["wall"] * 1.15))
        data.write("\n")
    data.close()
    script = """
set terminal pngcairo size 1000,560 font ",11" noenhanced
set output '%s'
set title '10,000 distinct clients through real name servers at their defaults (all named, unless written)'
set ylabel 'wall seconds'
set logscale y
set yrange [0.1:200]
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.8 border -1
set key top left
set grid ytics
set xtics font ",9"
%s
plot '%s' using 2:xtic(1) title 'revname-log', '' using 3 title 'fixed window of 256', \\
     '' using 4 title 'fixed window of 64', '' using 5 title 'adnslogres'
""" % (png, "\n".join(labels), data.name)
    subprocess.run(["gnuplot"], input=script.encode(), check=True)
    os.unlink(data.name)


def plot(results, png, prefix="distinct",
         title="Wall time against distinct addresses, answers after 20 ms"):
    """Wall time against N at 20 ms for the workloads named with prefix,
    one line per tool, the ideal dashed, drawn by gnuplot."""
    distinct = [r for r in results if r["workload"].startswith(prefix) and r["delay_ms"] == 20
                and not r["cpus"]]
    tools = []
    for r in distinct:
        if r["tool"] not in tools:
            tools.append(r["tool"])
    data = tempfile.NamedTemporaryFile("w", suffix=".dat", delete=False)
    for n, ideal in sorted({(r["n"], r["ideal"]) for r in distinct}):
        data.write("%d %.4f\n" % (n, ideal))
    for tool in tools:
        data.write("\n\n")
        for r in sorted((r for r in distinct if r["tool"] == tool), key=lambda r: r["n"]):
            data.write("%d %.4f\n" % (r["n"], r["wall"]))
    data.close()
    lines = ["'%s' index 0 using 1:2 with lines dt 2 lw 2 title 'ideal: ceil(N/256) x 20 ms'" % data.name]
    for i, tool in enumerate(tools):
        lines.append("'' index %d using 1:2 with linespoints lw 2 pt %d title '%s'" % (i + 1, 5 + i, tool))
    script = """
set terminal pngcairo size 900,560 font ",11" noenhanced
set output '%s'
set title '%s'
set xlabel 'distinct addresses in the file'
set ylabel 'wall seconds'
set logscale xy
set key top left
set xrange [%d:%d]
set grid
plot %s
""" % (png, title, min(r["n"] for r in distinct) // 2, max(r["n"] for r in distinct) * 2,
       ", \\\n     ".join(lines))
    subprocess.run(["gnuplot"], input=script.encode(), check=True)
    os.unlink(data.name)


if __name__ == "__main__":
    sys.exit(main())
