#!/usr/bin/env python3
"""Load and soak runs of the console, each against a fresh `zelto dashboard` with a private
HOME and temporary folder:

  load     wrk on a mix of routes (status, policies, a saved policy, templates through the
           policy generator, run status, history, a URL scan, the page), one connection per
           request; no error allowed, and resident memory and open descriptors sampled every
           second must stay flat after the warm-up;
  cycles   supervised runs started and killed through the API, one after another; afterwards
           no zombie, no process of any run left, and the descriptors back where they were;
  uploads  files of random sizes up to the 50 MiB upload limit, a few cut off mid-body and a
           few over the limit (refused); afterwards no temporary folder left and memory back near where
           it was.

    soak.py ZELTO [--quick] [--only load,cycles,uploads]

The full run (make soak) takes 60 s of load, 200 cycles and 1,000 uploads; --quick is the
short variant the tests run. Exit status 1 when a check fails; each sample is printed.
"""
import argparse
import json
import math
import os
import random
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from console_process import ConsoleProcess  # noqa: E402

MIB = 1024 * 1024
UPLOAD_LIMIT = 50 * MIB  # the console's whole-body limit for an upload

# Memory is "flat" when the last third of the samples after the warm-up is on average within
# this much of the first third: allocator noise stays well inside, while a leak of 100 bytes per
# request (about 30 MB over 60 s of load) does not.
RSS_SLACK_BYTES = 2 * MIB
RSS_SLACK_RATIO = 0.03


class Console(ConsoleProcess):
    """A console with its own HOME and temporary folder under `root`."""

    def __init__(self, zelto, root):
        home, tmp = os.path.join(root, "home"), os.path.join(root, "tmp")
        os.makedirs(home)
        os.makedirs(tmp)
        super().__init__(zelto, home, tmp)
        # As it starts, the console makes an enclosure ready for its first run, in the
        # background: its descriptors belong to the console at rest only once it is there, and
        # the count has settled.
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline and not any(
                waiting_enclosure(p) for p in descendants(self.proc.pid)):
            time.sleep(0.05)
        last = self.fds()
        while time.monotonic() < deadline + 2:
            time.sleep(0.3)
            now = self.fds()
            if now == last:
                break
            last = now

    def settled_fds(self, want, seconds=30):
        """The descriptor count once it stops falling (connections closing), or `want` as soon
        as it is reached."""
        deadline = time.monotonic() + seconds
        n = self.fds()
        while n > want and time.monotonic() < deadline:
            time.sleep(0.1)
            n = self.fds()
        return n


def mib(n):
    return f"{n / MIB:.1f} MiB"


def flat(samples):
    """Whether memory samples after the warm-up are flat, and the growth found."""
    third = max(1, len(samples) // 3)
    first, last = statistics.mean(samples[:third]), statistics.mean(samples[-third:])
    growth = last - first
    return growth <= max(RSS_SLACK_BYTES, RSS_SLACK_RATIO * first), growth


WRK_SCRIPT = r"""
local token = os.getenv("ZELTO_TOKEN")
local requests = {}
-- Built in init, once wrk knows the Host header to send.
local function add(method, path, body)
  local headers = {["X-Session-Token"] = token, ["Connection"] = "close"}
  if body then headers["Content-Type"] = "application/json" end
  table.insert(requests, wrk.format(method, path, headers, body))
end
function init(args)
add("GET", "/api/status")
add("GET", "/api/policies")
add("GET", "/api/policy/soak/details")
add("POST", "/api/policy/generate", '{"description": "Only browse github.com and read csv files"}')
add("GET", "/api/run/status")
add("GET", "/api/runs")
add("GET", "/api/history")
add("POST", "/api/scan/url", '{"url": "https://example.com/some/page?q=1"}')
add("GET", "/")
end
local i = 0
request = function()
  i = i + 1
  return requests[(i % #requests) + 1]
end
"""


def load(zelto, root, seconds, warmup, failures):
    console = Console(zelto, os.path.join(root, "load"))
    try:
        rules = [{"action": "ALLOW", "category": "net_connect", "pattern": "example.com"}]
        status, text = console.call("POST", "/api/policy/save", {"name": "soak", "rules": rules})
        assert status == 200, text
        script = os.path.join(root, "mix.lua")
        with open(script, "w") as f:
            f.write(WRK_SCRIPT)
        connections = 32
        rest_fds = console.fds()
        env = dict(os.environ, ZELTO_TOKEN=console.token)
        wrk = subprocess.Popen(["wrk", "-t", "2", "-c", str(connections), "-d", f"{seconds}s",
                                "-s", script, console.url], env=env, stdout=subprocess.PIPE,
                               text=True)
        samples = []
        start = time.monotonic()
        while wrk.poll() is None:
            samples.append((time.monotonic() - start, console.rss(), console.fds()))
            time.sleep(1.0)
        out = wrk.stdout.read()
        after_fds = console.settled_fds(rest_fds)
        serving = console.call("GET", "/api/status")[0]
    finally:
        console.stop()
    print(out.rstrip())
    print("  t(s)   RSS        fds")
    for t, rss, fds in samples:
        print(f"  {t:5.1f}  {mib(rss):>10}  {fds}")
    m = re.search(r"([\d.]+) requests in", out)
    requests = int(float(m.group(1))) if m else 0
    non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    socket_errors = re.search(r"Socket errors: (.*)", out)
    rate = re.search(r"Requests/sec:\s+([\d.]+)", out)
    print(f"load: {requests} requests, {rate.group(1) if rate else '?'}/s, "
          f"non-2xx {non2xx.group(1) if non2xx else 0}, "
          f"socket errors {socket_errors.group(1) if socket_errors else 'none'}")
    if requests == 0:
        failures.append("load: wrk made no request")
    if non2xx:
        failures.append(f"load: {non2xx.group(1)} replies were not 2xx")
    if socket_errors:
        failures.append(f"load: socket errors: {socket_errors.group(1)}")
    steady = [rss for t, rss, _ in samples if t >= warmup]
    if len(steady) >= 3:
        ok, growth = flat(steady)
        print(f"load: resident memory after the warm-up grew {mib(growth)} "
              f"(first third to last third)")
        if not ok:
            failures.append(f"load: resident memory grew {mib(growth)} under steady load")
    else:
        failures.append("load: too few samples after the warm-up")
    most = max(fds for _, _, fds in samples)
    print(f"load: descriptors at rest {rest_fds}, at most {most} under load, {after_fds} after")
    if most > rest_fds + connections + 8:
        failures.append(f"load: {most} descriptors under load (at rest {rest_fds})")
    if after_fds > rest_fds:
        failures.append(f"load: {after_fds} descriptors after the load, {rest_fds} before")
    if serving != 200:
        failures.append(f"load: /api/status answered {serving} after the load")


def descendants(pid):
    """Every process below pid, from the kernel's children lists."""
    found, todo = [], [pid]
    while todo:
        p = todo.pop()
        try:
            for task in os.listdir(f"/proc/{p}/task"):
                with open(f"/proc/{p}/task/{task}/children") as f:
                    kids = [int(k) for k in f.read().split()]
                found += kids
                todo += kids
        except FileNotFoundError:
            pass
    return found


def waiting_enclosure(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            args = f.read().rstrip(b"\0").split(b"\0")
        with open(f"/proc/{pid}/stat") as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
    except OSError:
        return False
    return len(args) == 1 and args[0].endswith(b"/zelto-enclosure") and state != "Z"


def processes_with(marker):
    pids = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/cmdline", "rb") as f:
                if marker.encode() in f.read():
                    pids.append(int(name))
        except OSError:
            pass
    return pids


def wait_for(predicate, seconds, what):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.02)
    raise AssertionError(f"timed out waiting for {what}")


def cycles(zelto, root, count, failures):
    console = Console(zelto, os.path.join(root, "cycles"))
    # A sleep no other process on the machine would have, to find any run left behind.
    marker = f"{random.randint(100000, 999999)}.25"
    try:
        rest_fds = console.fds()
        rss_before = console.rss()
        begun = time.monotonic()
        for i in range(count):
            status, text = console.call("POST", "/api/run/start",
                                        {"command": f"sleep {marker}"})
            if status != 200:
                failures.append(f"cycles: start {i} answered {status}: {text[:200]}")
                break
            wait_for(lambda: json.loads(console.call("GET", "/api/run/status")[1])
                     .get("status") == "running", 30, "the run to start")
            status, text = console.call("POST", "/api/run/action", {"action": "kill"})
            if status != 200:
                failures.append(f"cycles: kill {i} answered {status}: {text[:200]}")
                break
            wait_for(lambda: json.loads(console.call("GET", "/api/run/status")[1])
                     .get("exit_code") is not None, 30, "the killed run to end")
            if (i + 1) % max(1, count // 10) == 0:
                print(f"  cycle {i + 1}: RSS {mib(console.rss())}, fds {console.fds()}")
        elapsed = time.monotonic() - begun
        after_fds = console.settled_fds(rest_fds)
        left = descendants(console.proc.pid)
        # The console keeps one enclosure ready for the next run: its helper and its init, which
        # were started with no program (a run's enclosure names its program on its command line).
        ready = [pid for pid in left if waiting_enclosure(pid)]
        if len(ready) <= 2:
            left = [pid for pid in left if pid not in ready]
        zombies = []
        for pid in left:
            try:
                with open(f"/proc/{pid}/stat") as f:
                    if f.read().rsplit(")", 1)[1].split()[0] == "Z":
                        zombies.append(pid)
            except OSError:
                pass
        strays = processes_with(f"sleep {marker}")
        rss_after = console.rss()
    finally:
        console.stop()
    print(f"cycles: {count} runs started and killed in {elapsed:.1f} s; descriptors {rest_fds} "
          f"before, {after_fds} after; processes left under the console {left}; zombies "
          f"{zombies}; runs' processes anywhere {strays}; RSS {mib(rss_before)} -> "
          f"{mib(rss_after)}")
    if after_fds > rest_fds:
        failures.append(f"cycles: {after_fds} descriptors after, {rest_fds} before")
    if left or zombies:
        failures.append(f"cycles: processes left under the console: {left} (zombies {zombies})")
    if strays:
        failures.append(f"cycles: run processes left on the machine: {strays}")


def multipart(name, content):
    boundary = uuid.uuid4().hex
    head = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"file\"; "
            f"filename=\"{name}\"\r\nContent-Type: application/octet-stream\r\n\r\n").encode()
    tail = f"\r\n--{boundary}--\r\n".encode()
    return head, tail, f"multipart/form-data; boundary={boundary}"


def cut_off_upload(console, declared, sent):
    """Declares a body of `declared` bytes, sends `sent` of them and hangs up."""
    with socket.create_connection(("127.0.0.1", console.port)) as s:
        head, _, content_type = multipart("cut.bin", b"")
        s.sendall((f"POST /api/scan/file HTTP/1.1\r\nHost: 127.0.0.1:{console.port}\r\n"
                   f"X-Session-Token: {console.token}\r\nContent-Type: {content_type}\r\n"
                   f"Content-Length: {declared}\r\n\r\n").encode() + head + b"x" * sent)


def uploads(zelto, root, count, largest, failures):
    console = Console(zelto, os.path.join(root, "uploads"))
    rng = random.Random(16)
    pool = os.urandom(largest)
    try:
        console.call("GET", "/api/status")
        rss_before = console.rss()
        rest_fds = console.fds()
        sent = refused = cut = 0
        peak = rss_before
        begun = time.monotonic()
        for i in range(count):
            # Sizes spread evenly over the orders of magnitude from a byte to the limit, so
            # small and large files both come often; every hundredth upload is cut off, and
            # every two-hundredth is over the limit (refused).
            if i % 100 == 50:
                cut_off_upload(console, rng.randint(1, largest), rng.randint(0, 4096))
                cut += 1
                continue
            head, tail, content_type = multipart(f"f{i}.bin", b"")
            room = largest - len(head) - len(tail)
            if i % 200 == 29:
                size = UPLOAD_LIMIT - len(head) - len(tail) + rng.randint(1, 4096)
            else:
                size = min(room, int(math.exp(rng.uniform(0, math.log(room)))))
            offset = rng.randint(0, max(0, largest - size))
            body = head + pool[offset:offset + size] + (b"\0" * (size - len(pool) + offset)
                                                        if offset + size > len(pool) else b"")
            body += tail
            try:
                status, text = console.call("POST", "/api/scan/file", raw=body,
                                            content_type=content_type)
            except (BrokenPipeError, ConnectionResetError):
                # Refused from its declared length: the reply can come before the body is sent.
                status, text = "reset", ""
            if len(body) > UPLOAD_LIMIT:
                refused += 1
                # Refused with its reason ("Request too large"), before the body is read.
                if status != "reset" and not (status in (400, 413) and "too large" in text):
                    failures.append(f"uploads: {len(body)} bytes answered {status}")
            elif status != 200:
                failures.append(f"uploads: {size} bytes answered {status}: {text[:200]}")
            sent += len(body)
            if i % 10 == 0:
                peak = max(peak, console.rss())
            if (i + 1) % max(1, count // 10) == 0:
                print(f"  upload {i + 1}: RSS {mib(console.rss())}, fds {console.fds()}, "
                      f"temporary folders {len(os.listdir(console.tmp))}")
        elapsed = time.monotonic() - begun
        after_fds = console.settled_fds(rest_fds)
        # The last temporary folder is removed before the reply is sent; give a moment anyway.
        left = os.listdir(console.tmp)
        rss_after = console.rss()
        serving = console.call("GET", "/api/status")[0]
    finally:
        console.stop()
    print(f"uploads: {count} ({cut} cut off, {refused} over the limit), {mib(sent)} sent in "
          f"{elapsed:.1f} s; temporary folders left {left}; descriptors {rest_fds} -> "
          f"{after_fds}; RSS {mib(rss_before)} before, peak {mib(peak)}, {mib(rss_after)} after")
    if left:
        failures.append(f"uploads: temporary folders left: {left[:5]}")
    if after_fds > rest_fds:
        failures.append(f"uploads: {after_fds} descriptors after, {rest_fds} before")
    # Every upload's buffers are given back when it is answered: what stays is the history
    # of scans (bounded) and the allocator's small change, nowhere near one upload's size.
    if rss_after > rss_before + 16 * MIB:
        failures.append(f"uploads: resident memory {mib(rss_after)} after, "
                        f"{mib(rss_before)} before")
    if serving != 200:
        failures.append(f"uploads: /api/status answered {serving} afterwards")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("zelto")
    parser.add_argument("--quick", action="store_true", help="the short variant (tests)")
    parser.add_argument("--only", default="load,cycles,uploads")
    args = parser.parse_args()
    zelto = os.path.abspath(args.zelto)
    parts = args.only.split(",")
    if "load" in parts and not shutil.which("wrk"):
        print("soak: wrk is not installed (make deps)")
        return 1
    root = tempfile.mkdtemp(prefix="zelto_soak_")
    failures = []
    try:
        if "load" in parts:
            load(zelto, root, *((8, 3) if args.quick else (60, 10)), failures)
        if "cycles" in parts:
            cycles(zelto, root, 20 if args.quick else 200, failures)
        if "uploads" in parts:
            uploads(zelto, root, *((60, 32 * MIB) if args.quick else (1000, UPLOAD_LIMIT)),
                    failures)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    for f in failures:
        print("FAIL", f)
    print("soak: " + ("passed" if not failures else f"{len(failures)} check(s) failed"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
