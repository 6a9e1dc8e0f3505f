#!/usr/bin/env python3
"""Every benchmark in one run, printed as one table: each figure beside its baseline measured
in the same run, the ratio, and the target.

    table.py BUILD_DIR

Rows measured here: `zelto policy eval` on the web_scrape mixed stream against the plain
Python judge in bench/baselines/; console requests per second with one connection per request
against a minimal Python http.server JSON endpoint (wrk); supervised output against the same
child writing to /dev/null (bench/run_supervision.py); `zelto scan file`'s scanner against
sha256sum on the same file. Rows read from the Google Benchmark programs' JSON output: task
overhead against a bare spawn-and-wait, the judging proxy and resolver against direct loopback,
an enclosed /bin/true (in an enclosure made ahead, with one made at the start beside it) against
a plain spawn, and the guard's tar extraction and program starts
against the same work unguarded. A program that is not built leaves its rows out with a note.

The machine may be shared: every figure a process's CPU time can give is given per CPU second
as well, and the load average is printed with the table.
"""
import datetime
import json
import os
import platform
import re
import resource
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

EVENTS = 300_000


class Row:
    def __init__(self, name, value, unit, baseline=None, ratio=None, target="", met=None,
                 note=""):
        self.name, self.value, self.unit = name, value, unit
        self.baseline, self.ratio, self.target, self.met, self.note = (baseline, ratio, target,
                                                                      met, note)


def fmt(x):
    if x is None:
        return "—"
    if x >= 100_000:
        return f"{x / 1e6:.2f} M"
    if x >= 100:
        return f"{x:,.0f}"
    return f"{x:.3g}"


def children_cpu():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


def timed(args, **kw):
    """Wall and CPU seconds of one run of a command (output to /dev/null unless given)."""
    kw.setdefault("stdout", subprocess.DEVNULL)
    cpu, start = children_cpu(), time.perf_counter()
    result = subprocess.run(args, **kw)
    return time.perf_counter() - start, children_cpu() - cpu, result.returncode


# --- policy eval ---------------------------------------------------------------------------

KINDS = [("net_connect", "https://example.com/catalog/page/17"),
         ("net_connect", "https://api.example.com:8443/v1/items?page=3"),
         ("net_connect", "https://evil.test/?u=https://example.com"),
         ("file_write", "/tmp/scrape/results-0001.json"),
         ("file_write", "/home/agent/.bashrc"),
         ("file_read", "/etc/passwd"),
         ("net_dns", "example.com"),
         ("file_read", "/tmp/scrape/config.json")]


def policy_eval(zelto, work):
    """The same stream as the evaluator's own benchmark: events 0.5 s apart, one DNS lookup in
    eight (under the template's rate limit)."""
    policy = os.path.join(work, "web_scrape.json")
    with open(policy, "w") as f:
        subprocess.run([zelto, "policy", "show", "web_scrape", "--allow", "example.com",
                        "--allow", "api.example.com"], stdout=f, check=True)
    events = os.path.join(work, "events.jsonl")
    with open(events, "w") as f:
        for i in range(EVENTS):
            category, target = KINDS[i % len(KINDS)]
            f.write(json.dumps({"timestamp": 1_700_000_000.0 + i * 0.5, "category": category,
                                "target": target, "pid": 4242}) + "\n")
    ours, theirs = os.path.join(work, "zelto.out"), os.path.join(work, "python.out")
    runs = []
    for _ in range(3):
        with open(ours, "w") as out:
            runs.append(timed([zelto, "policy", "eval", policy, events], stdout=out))
    with open(theirs, "w") as out:
        base = timed([sys.executable, os.path.join(HERE, "baselines", "policy_eval.py"), policy,
                      events], stdout=out)
    same = open(ours, "rb").read() == open(theirs, "rb").read()
    wall = min(r[0] for r in runs)
    cpu = min(r[1] for r in runs)
    rate, base_rate = EVENTS / cpu, EVENTS / base[1]
    ratio = rate / base_rate
    note = (f"{EVENTS:,} events; per CPU second (wall: {EVENTS / wall / 1e6:.2f} M/s vs "
            f"{EVENTS / base[0] / 1e6:.3f} M/s)")
    if not same:
        note += "; DECISIONS DIFFER from the baseline"
    return [Row("policy eval, web_scrape mixed stream", rate, "events/s", base_rate, ratio,
                "≥ 2 M/s and ≥ 15×", same and rate >= 2e6 and ratio >= 15, note)]


# --- console requests ------------------------------------------------------------------------

# The baseline: the standard library's threading HTTP server answering one JSON object, in its
# own process (its complaints about connections wrk drops at the end are not shown).
JSON_SERVER = r"""
import http.server, json, sys
BODY = json.dumps({"status": "ok", "version": "1.0", "uptime": 1.0}).encode()
class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(BODY)))
        self.end_headers()
        self.wfile.write(BODY)
    def log_message(self, *args):
        pass
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
"""


def wrk_rate(url, headers, seconds):
    args = ["wrk", "-t", "2", "-c", "32", "-d", f"{seconds}s", "-H", "Connection: close"]
    for h in headers:
        args += ["-H", h]
    out = subprocess.run(args + [url], capture_output=True, text=True, check=True).stdout
    rate = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    bad = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    errors = re.search(r"Socket errors: (.*)", out)
    return rate, (bad.group(1) + " non-2xx" if bad else "") + (errors.group(1) if errors else "")


def console_requests(zelto, work):
    if not shutil.which("wrk"):
        return [], "console requests: wrk is not installed (make deps)"
    from console_process import ConsoleProcess
    home = os.path.join(work, "console")
    os.makedirs(home)
    console = ConsoleProcess(zelto, home)
    try:
        ours, trouble = wrk_rate(console.url + "/api/status",
                                 [f"X-Session-Token: {console.token}"], 5)
    finally:
        console.stop()
    server = subprocess.Popen([sys.executable, "-c", JSON_SERVER], stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, text=True)
    try:
        port = int(server.stdout.readline())
        base, _ = wrk_rate(f"http://127.0.0.1:{port}/api/status", [], 5)
    finally:
        server.terminate()
        server.wait()
    note = "GET /api/status, wrk 32 connections, one connection per request"
    if trouble:
        note += "; ERRORS: " + trouble
    return [Row("console requests", ours, "requests/s", base, ours / base, "≥ 15,000/s",
                ours >= 15000 and not trouble, note)], ""


# --- supervised output -----------------------------------------------------------------------

def supervised_output(zelto):
    os.environ.setdefault("ZELTO_BENCH_ROUNDS", "3")
    import run_supervision
    r = run_supervision.measure(zelto)
    lines = r["lines"]
    ratio = r["supervised_s"] / r["baseline_s"]
    note = (f"{lines:,} lines, best of {run_supervision.ROUNDS}; ratio is time supervised over "
            f"time alone; {r['lines_seen']:,} seen, {r['violations']} violations")
    return [Row("supervised output (console run)", lines / r["supervised_s"], "lines/s",
                lines / r["baseline_s"], ratio, "≤ 1.2× the time", ratio <= 1.2, note)]


# --- scan_file --------------------------------------------------------------------------------

def scan_file(build, work):
    bench = os.path.join(build, "bin", "zelto_scan_bench")
    if not os.access(bench, os.X_OK):
        return [], "scan_file: zelto_scan_bench is not built"
    sample = os.path.join(work, "sample.bin")
    with open(sample, "wb") as f:
        for _ in range(200):
            f.write(os.urandom(1 << 19) + b"a value " * (1 << 16))
    size = os.path.getsize(sample)
    data = gbench(bench, ["--benchmark_filter=BM_ScanFile"],
                  dict(os.environ, ZELTO_SCAN_BENCH_FILE=sample))
    subprocess.run(["sha256sum", sample], stdout=subprocess.DEVNULL, check=True)  # cached
    runs = [timed(["sha256sum", sample]) for _ in range(3)]
    b = find(data, "BM_ScanFile")
    if b is None:
        return [], "scan_file: no BM_ScanFile in zelto_scan_bench's output"
    ours = b["bytes_per_second"] / 1e6
    base = size / 1e6 / min(r[0] for r in runs)
    base_cpu = size / 1e6 / min(r[1] for r in runs)
    return [Row("scan_file (hash, entropy, type)", ours, "MB/s", base, ours / base,
                "≥ 1,000 MB/s", ours >= 1000,
                f"{size >> 20} MiB in the page cache, wall clock; per CPU second "
                f"{b.get('cpu_MB_per_s', 0):,.0f} vs sha256sum {base_cpu:,.0f} MB/s")], ""


# --- Google Benchmark programs ----------------------------------------------------------------

def gbench(program, args, env=None):
    with tempfile.NamedTemporaryFile(suffix=".json") as out:
        subprocess.run([program, f"--benchmark_out={out.name}", "--benchmark_out_format=json"]
                       + args, stdout=subprocess.DEVNULL, env=env, check=True)
        return json.load(open(out.name))


def find(data, family, aggregate=None):
    for b in data.get("benchmarks", []):
        name = b["name"].split("/")[0]
        if name != family:
            continue
        if aggregate is not None and b.get("aggregate_name") != aggregate:
            continue
        if b.get("error_occurred"):
            return None
        return b
    return None


def seconds(b):
    scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[b["time_unit"]]
    return b["real_time"] * scale


def program_rows(build):
    rows, notes = [], []

    def run(name, args=()):
        path = os.path.join(build, "bin", name)
        if not os.access(path, os.X_OK):
            notes.append(f"{name} is not built: its rows are left out")
            return None
        try:
            return gbench(path, list(args))
        except subprocess.CalledProcessError as e:
            notes.append(f"{name} failed (exit {e.returncode}): its rows are left out")
            return None

    data = run("zelto_orchestrator_bench")
    if data:
        task = find(data, "BM_RunTaskTrue", "median")
        bare = find(data, "BM_BareSpawnAndWait", "median")
        if task and bare:
            t, b = seconds(task), seconds(bare)
            rows.append(Row("run_task(/bin/true), every layer", t * 1e6, "µs", b * 1e6, t / b,
                            "report", None, f"overhead {(t - b) * 1e6:,.0f} µs per task "
                            "(medians of 9)"))
        else:
            notes.append("zelto_orchestrator_bench: run_task rows skipped (a benchmark failed)")
    data = run("zelto_proxy_bench")
    if data:
        # "Judged": every connection put to a run's judge and recorded, as in a supervised run.
        pairs = [("ProxiedStream", "DirectStream", "proxy throughput, one stream", "≥ 0.5×"),
                 ("JudgedStream", "DirectStream", "proxy throughput, judged and recorded",
                  "≥ 0.5×"),
                 ("ProxiedConnect", "DirectConnect", "proxy connection setup", "≤ 2×"),
                 ("JudgedConnect", "DirectConnect", "proxy connection setup, judged", "≤ 2×")]
        for ours, base, label, target in pairs:
            o, d = find(data, ours), find(data, base)
            if not (o and d):
                notes.append(f"zelto_proxy_bench: no {ours}/{base}")
                continue
            if "bytes_per_second" in o:
                x, y = o["bytes_per_second"] / 2**30, d["bytes_per_second"] / 2**30
                rows.append(Row(label, x, "GiB/s", y, x / y, target, x / y >= 0.5,
                                "loopback, through the proxy vs direct"))
            else:
                x, y = seconds(o) * 1e6, seconds(d) * 1e6
                rows.append(Row(label, x, "µs", y, x / y, target, x / y <= 2.0,
                                "connect to first byte back"))
        dns = find(data, "DnsLookup")
        if dns:
            x = seconds(dns) * 1e6
            rows.append(Row("DNS lookup at the resolver", x, "µs", None, None, "< 150 µs",
                            x < 150, "no baseline: a name inside the enclosure has no other"))
    data = run("zelto_sensor_bench")
    if data:
        w, o = find(data, "EnclosedTrueWarm"), find(data, "EnclosedTrue")
        p = find(data, "PlainSpawnTrue")
        if (w or o) and p:
            # The start a run gets from a process that keeps an enclosure ready (warm), with the
            # one made at the start (cold) beside it.
            y = seconds(p) * 1e6
            x = seconds(w or o) * 1e6
            cold = f", cold {(seconds(o) * 1e6 - y) / 1000:.1f} ms" if w and o else ""
            rows.append(Row("enclosed /bin/true" + (" (warm)" if w else ""), x, "µs", y, x / y,
                            "≤ +2 ms", x - y <= 2000,
                            f"{(x - y) / 1000:.1f} ms over a plain spawn{cold}"))
    data = run("zelto_guard_bench")
    if data:
        for family, label, limit in [("TarExtract5000Files", "guarded tar, 5,000 files", 2.5),
                                     ("TarExtract5000FilesPerformed",
                                      "guarded tar, 5,000 files, each open performed", 2.5),
                                     ("ShellStarts2000True", "guarded program starts, 2,000",
                                      1.3)]:
            b = find(data, family)
            if not b or "guarded_s" not in b:
                notes.append(f"zelto_guard_bench: no {family}")
                continue
            x, y = b["guarded_s"], b["plain_s"]
            rows.append(Row(label, x, "s", y, x / y, f"≤ {limit}×", x / y <= limit,
                            "same work unguarded as the baseline"))
    data = run("zelto_contained_bench")
    if data:
        for family, label, limit, per in [
                ("ContainedTarExtract5000Files", "contained run: tar, 5,000 files", 2.5,
                 "extra_us_per_file"),
                ("ContainedShellStarts2000True", "contained run: program starts, 2,000", 1.3,
                 "extra_us_per_start")]:
            b = find(data, family)
            if not b or "contained_s" not in b:
                notes.append(f"zelto_contained_bench: no {family}")
                continue
            x, y = b["contained_s"], b["plain_s"]
            rows.append(Row(label, x, "s", y, x / y, f"≤ {limit}×", x / y <= limit,
                            f"policy-judged and recorded; +{b.get(per, 0):.0f} µs each, "
                            f"{b.get('judged_per_s', 0):.0f} judged/s"))
    return rows, notes


# --- the table ---------------------------------------------------------------------------------

def machine():
    model = "?"
    try:
        out = subprocess.run(["lscpu"], capture_output=True, text=True).stdout
        model = re.search(r"Model name:\s+(.*)", out).group(1).strip()
    except (OSError, AttributeError):
        pass
    return (f"{model}, {os.cpu_count()} cores, Linux {platform.release()}, "
            f"{datetime.datetime.now(datetime.timezone.utc):%Y-%m-%d %H:%M} UTC")


def load_average():
    return " ".join(f"{x:.2f}" for x in os.getloadavg())


def print_table(rows, notes, started_load):
    print("| measure | Zelto | baseline | unit | ratio | target | met | notes |")
    print("|---|---:|---:|---|---:|---|---|---|")
    for r in rows:
        met = "—" if r.met is None else ("yes" if r.met else "**no**")
        ratio = "—" if r.ratio is None else f"{r.ratio:.2f}×"
        print(f"| {r.name} | {fmt(r.value)} | {fmt(r.baseline)} | {r.unit} | {ratio} | "
              f"{r.target} | {met} | {r.note} |")
    print()
    print(f"Machine: {machine()}; load average {started_load} at the start, "
          f"{load_average()} at the end.")
    for n in notes:
        print(f"Note: {n}")


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    zelto = os.path.abspath(os.path.join(build, "bin", "zelto"))
    if not os.access(zelto, os.X_OK):
        print(f"bench: {zelto} is not built", file=sys.stderr)
        return 1
    started_load = load_average()
    rows, notes = [], []
    work = tempfile.mkdtemp(prefix="zelto_bench_")
    try:
        steps = [("policy eval", lambda: (policy_eval(zelto, work), "")),
                 ("console requests", lambda: console_requests(zelto, work)),
                 ("supervised output", lambda: (supervised_output(zelto), "")),
                 ("scan_file", lambda: scan_file(build, work))]
        for name, step in steps:
            print(f"bench: {name} ...", file=sys.stderr, flush=True)
            try:
                got, note = step()
                rows += got
                if note:
                    notes.append(note)
            except Exception as e:  # one broken row must not hide the others
                notes.append(f"{name} failed: {e}")
        print("bench: the Google Benchmark programs ...", file=sys.stderr, flush=True)
        more, more_notes = program_rows(build)
        rows += more
        notes += more_notes
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print_table(rows, notes, started_load)
    # A target missed on a busy machine is shown in the table; only a measurement that could
    # not be taken fails the run.
    return 1 if any("failed" in n for n in notes) else 0

if __name__ == "__main__":
    sys.exit(main())
