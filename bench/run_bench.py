"""Times revname over address files answered by the project's DNS responder
after a fixed delay, inside the test sandbox, and prints figures as ratios.

Run through bench/bench.sh, which builds the tool and makes the sandbox."""

import argparse
import json
import math
import os
import random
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


class Workload:
    def __init__(self, name, addresses, delay_ms, lost=(), cpus=None):
        self.name, self.addresses, self.delay_ms = name, addresses, delay_ms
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


class Run:
    """What one timed run of one tool gave."""

    def __init__(self, wall, user, system, peak_kib, lines, complete, ordered, queries, threads):
        self.wall, self.user, self.system, self.peak_kib = wall, user, system, peak_kib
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


def timed(command, stdin_path, table_path, workload, peak_file):
    """Runs command once against a fresh responder; answers a Run."""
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
                                       stdin=stdin, stdout=out, stderr=subprocess.DEVNULL)
            peak, stop = [0], threading.Event()
            watcher = threading.Thread(target=count_threads, args=(process.pid, peak, stop))
            watcher.start()
            _, status, usage = os.wait4(process.pid, 0)
            wall = time.monotonic() - started
            stop.set()
            watcher.join()
            out.seek(0)
            lines = out.read().decode("latin-1").splitlines()
    with open(peak_file) as f:
        peak_kib = int(f.read().split()[-1])
    server.stop()
    got = [line.split(" ")[0] for line in lines]
    return Run(wall, usage.ru_utime, usage.ru_stime, peak_kib, len(lines),
               sorted(got) == sorted(workload.expected), got == workload.expected,
               server.queries(), peak[0])


def median_run(runs):
    middle = sorted(runs, key=lambda r: r.wall)[len(runs) // 2]
    return middle


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="smallest size, one round (a smoke test)")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--stress", action="store_true",
                        help="only 1,000,000 lines at 20 ms with 1%% lost, once")
    parser.add_argument("--large", action="store_true",
                        help="only 1,000,000 distinct and a 1,000,000-line log-like file at 0 ms, once")
    parser.add_argument("--json", help="write the figures here")
    parser.add_argument("--plot", help="draw wall time against N into this PNG (gnuplot)")
    parser.add_argument("--replot", help="only draw --plot from the figures of this JSON file")
    args = parser.parse_args()
    if args.replot:
        with open(args.replot) as f:
            plot(json.load(f)["results"], args.plot)
        return 0
    support.require_sandbox()
    support.set_resolver_options("timeout:%d attempts:1" % TIMEOUT_SECONDS)
    revname = os.environ["REVNAME_BINARY"]
    rounds = 1 if args.quick else args.rounds

    sizes = [1000] if args.quick else [1000, 10000, 100000]
    workloads = []
    for delay in (20, 0):
        for n in sizes:
            workloads.append(Workload("distinct %d @%dms" % (n, delay), distinct_addresses(n), delay))
    if args.stress:
        rounds = 1
        stress = distinct_addresses(1000000, base=50)
        workloads = [Workload("1000000 @20ms, 1% lost", stress, 20, stress[::100])]
    elif args.large:
        rounds = 1
        workloads = [Workload("distinct 1000000 @0ms", distinct_addresses(1000000, base=50), 0),
                     Workload("log-like 1000000 over 50000 @0ms", zipf_lines(1000000, 50000), 0)]
    elif not args.quick:
        workloads.append(Workload("log-like 100000 over 5000 @20ms", zipf_lines(100000, 5000), 20))
        workloads.append(Workload("distinct 10000 @20ms, one CPU", distinct_addresses(10000), 20,
                                  cpus="0"))
        lossy = distinct_addresses(10000, base=40)
        workloads.append(Workload("10000 @20ms, 10% lost", lossy, 20, lossy[::10]))

    work = tempfile.TemporaryDirectory(prefix="revname-bench-")
    results = []
    print("cores %d; %d round(s), median by wall time; resolver time-out %d s" %
          (os.cpu_count(), rounds, TIMEOUT_SECONDS))
    header = "%-34s %-10s %8s %8s %8s %8s %8s %8s %7s %9s %8s %9s %7s" % (
        "workload", "tool", "wall s", "ideal s", "x ideal", "cpu s", "user s", "sys s", "MiB",
        "lines", "ok", "queries", "threads")
    print(header)
    for workload in workloads:
        data = os.path.join(work.name, "addresses")
        with open(data, "w") as f:
            f.write("".join(a + "\n" for a in workload.addresses))
        table = os.path.join(work.name, "table")
        with open(table, "w") as f:
            f.write("".join("%s lost\n" % a for a in sorted(workload.lost)))
        tools = [("revname", [revname, "@" + data], None)]
        # The tool's own single-address mode, one process per line, as a
        # shell loop would run it: only on the small size.
        if len(workload.addresses) <= 1000 and not workload.lost:
            loop = 'while read -r a; do "$0" "$a"; echo; done'
            tools.append(("per-line", ["sh", "-c", loop, revname], data))
        for tool, command, stdin_path in tools:
            # The slow per-line baseline is run once.
            times = rounds if tool == "revname" else 1
            runs = [timed(command, stdin_path, table, workload, os.path.join(work.name, "peak"))
                    for _ in range(times)]
            run = median_run(runs)
            ideal = workload.ideal_seconds()
            ratio = "%8.2f" % (run.wall / ideal) if ideal else "%8s" % "-"
            ideal_text = "%8.3f" % ideal if ideal else "%8s" % "-"
            ok = "yes" if run.complete and run.ordered else ("unordered" if run.complete else "NO")
            print("%-34s %-10s %8.3f %s %s %8.3f %8.3f %8.3f %7.1f %9d %8s %9d %7d" % (
                workload.name, tool, run.wall, ideal_text, ratio, run.cpu, run.user, run.system,
                run.peak_kib / 1024.0, run.lines, ok, run.queries, run.threads))
            sys.stdout.flush()
            results.append({"workload": workload.name, "tool": tool, "n": len(workload.addresses),
                            "delay_ms": workload.delay_ms, "lost": len(workload.lost),
                            "wall": run.wall, "walls": [r.wall for r in runs], "ideal": ideal,
                            "cpu": run.cpu, "user": run.user, "system": run.system,
                            "cpus": workload.cpus, "peak_kib": run.peak_kib, "lines": run.lines,
                            "complete": run.complete, "ordered": run.ordered,
                            "queries": run.queries, "threads": run.threads})
    per_line = [r for r in results if r["tool"] == "per-line" and r["delay_ms"] == 20]
    ours = {r["workload"]: r for r in results if r["tool"] == "revname"}
    for r in per_line:
        mine = ours[r["workload"]]
        print("%s: revname @FILE is %.1fx faster than per-line; per-line would take about %.0f s "
              "for 100000" % (r["workload"], r["wall"] / mine["wall"], r["wall"] / r["n"] * 100000))
    if any(not (r["complete"] and r["ordered"]) for r in results if r["tool"] == "revname"):
        print("revname lost or reordered lines")
        return 1
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"cores": os.cpu_count(), "rounds": rounds, "results": results}, f, indent=1)
    if args.plot:
        plot(results, args.plot)
    return 0


def plot(results, png):
    """Wall time against N at 20 ms, with the ideal, drawn by gnuplot."""
    rows = sorted((r["n"], r["wall"], r["ideal"]) for r in results
                  if r["tool"] == "revname" and r["workload"].startswith("distinct")
                  and r["delay_ms"] == 20)
    per_line = [(r["n"], r["wall"]) for r in results if r["tool"] == "per-line" and r["delay_ms"] == 20]
    data = tempfile.NamedTemporaryFile("w", suffix=".dat", delete=False)
    for n, wall, ideal in rows:
        data.write("%d %.4f %.4f\n" % (n, wall, ideal))
    data.write("\n\n")
    for n, wall in per_line:
        data.write("%d %.4f\n" % (n, wall))
    data.close()
    script = """
set terminal pngcairo size 800,500 font ",11" noenhanced
set output '%s'
set title 'Wall time against addresses, answers after 20 ms'
set xlabel 'distinct addresses in the file'
set ylabel 'wall seconds'
set logscale xy
set key bottom right
set xrange [500:200000]
set grid
plot '%s' index 0 using 1:2 with linespoints lw 2 pt 7 title 'revname @FILE', \
     '' index 0 using 1:3 with lines dt 2 lw 2 title 'ideal: ceil(N/256) x 20 ms', \
     '' index 1 using 1:2 with points pt 5 ps 1.5 title 'revname once per line'
""" % (png, data.name)
    subprocess.run(["gnuplot"], input=script.encode(), check=True)
    os.unlink(data.name)


if __name__ == "__main__":
    sys.exit(main())
