"""Start-up, memory and bridge round trip: the shell against a bare WebKitGTK window loading
the same page, in rounds whose order alternates, each program from an empty folder outside any
git tree so that the shell finds no backend to start. Start-up and memory are measured with
each program running alone; the round trip with both running, their batches of calls taking
turns; the CPU time the calls cost is read from /proc, split between the program's own
process and the processes below it, to tell where a difference lies. Prints every round's
figures and, per metric, the median and range of both sides and of the shell/bare ratio over the
rounds, with the rounds, the load average over them and the conditions of both sides. Asserts
nothing.

usage: bench.py <build dir> <rounds>
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from agents import Agents, load, load_range, spread, stop  # noqa: E402

build, rounds = sys.argv[1], int(sys.argv[2])
here = os.path.dirname(os.path.abspath(__file__))
programs = {
    "shell": os.path.join(build, "tests/bench/shell/app/quenda-code-bench"),
    "bare": os.path.join(build, "tests/bench/shell/bare-webkit-window"),
}
SETTLE_S = 3  # memory is read this long after the page's first script ran
CALLS, BATCH, IN_FLIGHT = 10_000, 1_000, 10_000
agents = None  # the harness the pages talk to, from main()


def process_set(pid):
    """The program and every process below it (its web and network processes)."""
    pids, out = [pid], []
    while pids:
        p = pids.pop()
        out.append(p)
        for task in os.listdir(f"/proc/{p}/task") if os.path.isdir(f"/proc/{p}/task") else []:
            try:
                with open(f"/proc/{p}/task/{task}/children") as f:
                    pids += [int(c) for c in f.read().split()]
            except OSError:
                pass
    return out


def memory_kib(pids):
    rss = pss = 0
    names = []
    for p in pids:
        try:
            with open(f"/proc/{p}/comm") as f:
                names.append(f.read().strip())
            with open(f"/proc/{p}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Rss:"):
                        rss += int(line.split()[1])
                    elif line.startswith("Pss:"):
                        pss += int(line.split()[1])
        except OSError:
            pass
    return rss, pss, sorted(names)


def cpu_seconds(pid):
    """User and system time used so far by the process and by all of its threads."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    except OSError:
        return 0.0


def outside_git(folder):
    return subprocess.run(["git", "-C", folder, "rev-parse", "--git-dir"], stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode != 0


def start(kind, work):
    """Starts one program; returns it with its page and the time to its first script."""
    argv = [programs[kind]] if kind == "shell" else [programs[kind], os.path.join(here, "site")]
    return agents.start(kind, argv, work)


def run_round(order, work):
    figures = {kind: {} for kind in order}
    # Start-up and memory: each program alone, so that neither shares pages with the other.
    for kind in order:
        proc, page, first_ms = start(kind, work)
        time.sleep(SETTLE_S)
        rss, pss, names = memory_kib(process_set(proc.pid))
        figures[kind].update(first_ms=first_ms, rss_mib=rss / 1024, pss_mib=pss / 1024, processes=names)
        stop(proc)
        del agents.pages[page]
    # Round trip: both programs running, their batches taking turns, so that a change of load
    # falls on both.
    running = {kind: start(kind, work) for kind in order}
    try:
        batches = {kind: [] for kind in order}
        # CPU time of the program's own process and of the processes below it (web, network).
        cpu = {kind: [0.0, 0.0] for kind in order}
        for kind in order:
            agents.ask(kind, {"op": "batch", "calls": BATCH})  # warm-up
        for b in range(CALLS // BATCH):
            for kind in order if b % 2 == 0 else order[::-1]:
                own, *below = process_set(running[kind][0].pid)
                before = cpu_seconds(own), sum(map(cpu_seconds, below))
                batches[kind].append(agents.ask(kind, {"op": "batch", "calls": BATCH})["per_call_ms"] * 1000)
                cpu[kind][0] += cpu_seconds(own) - before[0]
                cpu[kind][1] += sum(map(cpu_seconds, below)) - before[1]
        for kind in order:
            figures[kind]["in_flight_per_s"] = agents.ask(kind, {"op": "in_flight", "calls": IN_FLIGHT})["per_s"]
        for kind in order:
            figures[kind]["call_us"] = statistics.median(batches[kind])
            figures[kind]["batch_spread"] = f"{min(batches[kind]):.0f}-{max(batches[kind]):.0f} us"
            figures[kind]["own_cpu_us"], figures[kind]["web_cpu_us"] = (t / CALLS * 1e6 for t in cpu[kind])
            figures[kind]["cpu_us"] = figures[kind]["own_cpu_us"] + figures[kind]["web_cpu_us"]
    finally:
        for proc, page, _ in running.values():
            stop(proc)
            del agents.pages[page]
    return figures


def conditions():
    webkit = subprocess.run(["pkg-config", "--modversion", "webkit2gtk-4.1"], capture_output=True,
                            text=True).stdout.strip()
    return [
        f"shell: {programs['shell']} (the program, built with the page of {os.path.join(here, 'site')} embedded; "
        f"no backend: none is found)",
        f"bare:  {programs['bare']} (a bare WebKitGTK window: the same page from that folder through the same "
        f"scheme, and a message handler with reply that answers at once)",
        f"both:  WebKitGTK {webkit}, one Xvfb display, started from an empty folder outside any git tree; "
        f"start-up and memory with each program alone, {SETTLE_S} s after its first script; round trips with both "
        f"running, their batches taking turns; order alternating between rounds; "
        f"CPUs {sorted(os.sched_getaffinity(0))} of {os.cpu_count()}",
    ]


def main():
    work = tempfile.mkdtemp(prefix="quenda-shell-bench-")
    if not outside_git(work):
        sys.exit(f"{work} is inside a git tree: the shell would find a backend there")
    global agents
    agents = Agents(47200)
    print(f"load average at start: {load()} ({os.cpu_count()} cores)")
    for line in conditions():
        print(line)
    rows = []
    try:
        for i in range(rounds):
            order = ("bare", "shell") if i % 2 == 0 else ("shell", "bare")
            row = run_round(order, work)
            row["load"] = load()
            rows.append(row)
            s, b = row["shell"], row["bare"]
            print(f"round {i + 1} ({order[0]} first), load {row['load']}:")
            for kind in ("bare", "shell"):
                f = row[kind]
                print(f"  {kind:5} first script {f['first_ms']:6.0f} ms  RSS {f['rss_mib']:6.1f} MiB  "
                      f"PSS {f['pss_mib']:6.1f} MiB  call {f['call_us']:6.1f} us (batches {f['batch_spread']}; "
                      f"CPU {f['own_cpu_us']:.0f} us own + {f['web_cpu_us']:.0f} us below)  "
                      f"in flight {f['in_flight_per_s']:6.0f}/s  [{', '.join(f['processes'])}]")
            print(f"  shell/bare: first script {s['first_ms'] / b['first_ms']:.2f}x, RSS {s['rss_mib'] / b['rss_mib']:.2f}x, "
                  f"PSS {s['pss_mib'] / b['pss_mib']:.2f}x, call {s['call_us'] / b['call_us']:.2f}x, "
                  f"CPU per call {s['cpu_us'] / b['cpu_us']:.2f}x", flush=True)
    finally:
        agents.shutdown()
        shutil.rmtree(work, ignore_errors=True)

    print(f"\nsummary over {rounds} rounds (order alternating between rounds), 1-minute load {load_range(rows)}:")
    metrics = [
        ("start-up to the page's first script", "first_ms", " ms", 0),
        (f"resident memory (RSS), program + its processes, {SETTLE_S} s after", "rss_mib", " MiB", 1),
        (f"proportional memory (PSS), same processes", "pss_mib", " MiB", 1),
        (f"bridge round trip, {CALLS} sequential calls, median of batches of {BATCH}", "call_us", " us", 1),
        ("CPU time per sequential call, all processes of the program", "cpu_us", " us", 1),
        ("CPU time per sequential call, of it the program's own process", "own_cpu_us", " us", 1),
        ("CPU time per sequential call, of it the processes below (web, network)", "web_cpu_us", " us", 1),
        (f"calls in flight ({IN_FLIGHT} at once), higher is better", "in_flight_per_s", "/s", 0),
    ]
    for title, key, unit, digits in metrics:
        shell = [r["shell"][key] for r in rows]
        bare = [r["bare"][key] for r in rows]
        ratios = [s / b for s, b in zip(shell, bare)]
        print(f"  {title} ({rounds} rounds, load {load_range(rows)}):")
        print(f"    shell {spread(shell, digits, unit)};  bare {spread(bare, digits, unit)}")
        print(f"    ratio shell/bare {spread(ratios, 2, 'x')}")
    print(f"load average at end: {load()}")


main()
