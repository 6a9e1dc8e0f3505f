#!/usr/bin/env python3
"""Supervised run throughput and status latency of the console.

Starts `zelto dashboard` with a private HOME, saves a policy naming three domains, and runs a
child that prints 2,000,000 short lines (a third with addresses of allowed hosts, 1,000 with a
disallowed host) under it, polling /api/run/status without pause the whole time. Prints the
child's time writing to /dev/null, the supervised time (start request to recorded exit) and
their ratio (target <= 1.2), and the status reply latency (target < 10 ms at any moment).
"""
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from console_process import ConsoleProcess  # noqa: E402

LINES = 2_000_000
DISALLOWED = 1_000
ROUNDS = int(os.environ.get("ZELTO_BENCH_ROUNDS", "5"))

CHILD = f"""
import sys
out = []
bad_every = {LINES} // {DISALLOWED}
for i in range({LINES}):
    if i % bad_every == 7:
        out.append("GET https://evil.io/x")
    elif i % 3 == 0:
        out.append("GET https://api.example.com/v1/items/%d" % i)
    else:
        out.append("line %d ok" % i)
    if len(out) == 4096:
        sys.stdout.write("\\n".join(out) + "\\n")
        out = []
sys.stdout.write("".join(s + "\\n" for s in out))
"""


def cpu_seconds(pid):
    """User plus system CPU time of a process, from /proc (the machine may be shared, so CPU
    time tells the supervision cost apart from waiting for a core)."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def measure(zelto):
    """Runs both measurements; returns their figures."""
    home = tempfile.mkdtemp(prefix="zelto_bench_")
    child = os.path.join(home, "child.py")
    with open(child, "w") as f:
        f.write(CHILD)
    # The system's interpreter: a supervised run under a saved policy may start programs only
    # from the system's program folders and those its policy names.
    python = "/usr/bin/python3" if os.access("/usr/bin/python3", os.X_OK) else sys.executable
    command = f"{python} {child}"
    try:
        console = ConsoleProcess(zelto, home)
        try:
            rules = [{"action": "ALLOW", "category": "net_connect", "pattern": d}
                     for d in ("example.com", "github.com", "python.org")]
            console.call("POST", "/api/policy/save", {"name": "bench", "rules": rules})
            # The machine may be shared: the child alone and the supervised run take turns,
            # ROUNDS times, and the best time of each is compared (the run least disturbed).
            baselines, supervised_times = [], []
            baseline_cpu = console_cpu = 0.0
            for _ in range(ROUNDS):
                start = time.perf_counter()
                before = os.times()
                subprocess.run(command + " > /dev/null", shell=True, check=True)
                after = os.times()
                baselines.append(time.perf_counter() - start)
                baseline_cpu += (after.children_user - before.children_user +
                                 after.children_system - before.children_system)

                # Polled every 20 ms (the page polls less often).
                cpu_before = cpu_seconds(console.proc.pid)
                start = time.perf_counter()
                status, text = console.call("POST", "/api/run/start",
                                            {"command": command, "policy": "bench"})
                assert status == 200 and json.loads(text)["status"] == "running", text
                while json.loads(console.call("GET", "/api/run/status")[1])["exit_code"] is None:
                    time.sleep(0.02)
                supervised_times.append(time.perf_counter() - start)
                # A run that did not print its lines measured nothing.
                done = json.loads(console.call("GET", "/api/run/status")[1])
                if done["exit_code"] != 0 or done["output_total"] < LINES:
                    raise RuntimeError("the supervised child did not run through: exit "
                                       f"{done['exit_code']}, {done['output_total']} lines: "
                                       + " | ".join(done["output"][-3:]))
                console_cpu += cpu_seconds(console.proc.pid) - cpu_before

            # Second run: polled without pause, for the reply latency at every moment.
            latencies = []
            status, text = console.call("POST", "/api/run/start",
                                        {"command": command, "policy": "bench"})
            while True:
                t0 = time.perf_counter()
                status, text = console.call("GET", "/api/run/status")
                latencies.append(time.perf_counter() - t0)
                snap = json.loads(text)
                if snap["exit_code"] is not None:
                    break
            idle = []
            for _ in range(20):
                t0 = time.perf_counter()
                console.call("GET", "/api/run/status")
                idle.append(time.perf_counter() - t0)
        finally:
            console.stop()
    finally:
        shutil.rmtree(home, ignore_errors=True)
    baseline, supervised = min(baselines), min(supervised_times)
    baseline_cpu /= ROUNDS
    console_cpu /= ROUNDS

    return {"lines": LINES, "lines_seen": snap["output_total"],
            "violations": snap["total_violations"], "baseline_s": baseline,
            "baseline_cpu_s": baseline_cpu, "supervised_s": supervised,
            "console_cpu_s": console_cpu, "latencies_ms": sorted(x * 1000 for x in latencies),
            "idle_ms": sorted(x * 1000 for x in idle)}


def main():
    build = os.environ.get("BUILD_DIR", "build")
    zelto = os.path.join(build, "bin", "zelto")
    if not os.access(zelto, os.X_OK):
        print(f"run_supervision: {zelto} not built", file=sys.stderr)
        return 1
    r = measure(zelto)
    ms = r["latencies_ms"]
    print(f"lines seen by the console: {r['lines_seen']}, violations: "
          f"{r['violations']} (expected {DISALLOWED})")
    print(f"child to /dev/null:   {r['baseline_s']:.3f} s (best of {ROUNDS})")
    print(f"supervised run (status polled every 20 ms): {r['supervised_s']:.3f} s (best of {ROUNDS})")
    print(f"ratio:                {r['supervised_s'] / r['baseline_s']:.2f} (target <= 1.2)")
    print(f"CPU: child {r['baseline_cpu_s']:.3f} s; console during the supervised run "
          f"{r['console_cpu_s']:.3f} s ({r['console_cpu_s'] / LINES * 1e9:.0f} ns per line)")
    print(f"/api/run/status during a second run, polled without pause: {len(ms)} polls, "
          f"median {statistics.median(ms):.2f} ms, p99 {ms[int(len(ms) * 0.99) - 1]:.2f} ms, "
          f"max {ms[-1]:.2f} ms (target < 10 ms)")
    print(f"/api/run/status idle: median {statistics.median(r['idle_ms']):.2f} ms after the run "
          f"(same reply size)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
