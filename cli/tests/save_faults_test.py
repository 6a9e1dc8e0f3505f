#!/usr/bin/env python3
"""Every save under a full or a read-only home folder: the console's routes and the launcher's
commands that write to ~/.zelto (saved policies, run records, feedback, colony settings and
the node key) and the console's upload folder.

Each save under a fault must fail with a message that names the reason, leave the folder
exactly as it was (no partial file, no hidden temporary file, a replaced file unchanged), and
the console must keep serving; once the fault is gone the same save succeeds.

The script re-runs itself in a private user and mount namespace (unshare), where the home
folder is a small tmpfs that can be filled or made read-only without touching the machine's
own mounts.

    save_faults_test.py ZELTO
"""
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bench"))
from console_process import ConsoleProcess, free_port  # noqa: E402

REASONS = {"full": "No space left on device", "read-only": "Read-only file system"}


def snapshot(root):
    """Every file under root with a digest of its content. Left out: the filler, and the
    empty lock files that writers keep beside their files on purpose. Folders are left out
    too: an empty folder made before a failed write holds nothing a reader could take for
    data."""
    seen = {}
    for folder, _, files in os.walk(root):
        for f in files:
            path = os.path.join(folder, f)
            if path == os.path.join(root, "filler"):
                continue
            with open(path, "rb") as fh:
                content = fh.read()
            if f.endswith(".lock") and not content:
                continue
            seen[os.path.relpath(path, root)] = hashlib.sha256(content).hexdigest()
    return seen


class Home:
    """A tmpfs home folder that can be filled to the last byte or made read-only."""

    def __init__(self, path):
        self.path = path
        os.makedirs(path)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=8m,mode=0700", "tmpfs", path],
                       check=True)
        os.makedirs(os.path.join(path, "tmp"), mode=0o700)

    def fault(self, kind):
        if kind == "full":
            fd = os.open(os.path.join(self.path, "filler"), os.O_WRONLY | os.O_CREAT, 0o600)
            try:
                # Large blocks first, then single bytes for what is left of the last page.
                for block in (b"\0" * 65536, b"\0"):
                    try:
                        while True:
                            os.write(fd, block)
                    except OSError:
                        pass
            finally:
                os.close(fd)
        else:
            subprocess.run(["mount", "-o", "remount,ro", self.path], check=True)

    def clear(self, kind):
        if kind == "full":
            os.unlink(os.path.join(self.path, "filler"))
        else:
            subprocess.run(["mount", "-o", "remount,rw", self.path], check=True)


class Console(ConsoleProcess):
    def __init__(self, zelto, home):
        super().__init__(zelto, home, os.path.join(home, "tmp"))

    def wait_run_ended(self):
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            snap = json.loads(self.call("GET", "/api/run/status")[1])
            if snap.get("exit_code") is not None or snap.get("status") in ("idle", "stopped"):
                return snap
            time.sleep(0.05)
        raise AssertionError("the run did not end")


def upload(name, content):
    boundary = uuid.uuid4().hex
    body = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"file\"; "
            f"filename=\"{name}\"\r\nContent-Type: application/octet-stream\r\n\r\n").encode()
    body += content + f"\r\n--{boundary}--\r\n".encode()
    return body, f"multipart/form-data; boundary={boundary}"


RULES = [{"action": "ALLOW", "category": "net_connect", "pattern": "example.com"}]


def console_saves(console):
    """Each console save as (name, request, whether a full disk stops it). A delete needs no
    room, so only a read-only folder stops it."""
    big = "x" * 20000  # longer than a page: a partial write is possible
    up_body, up_type = upload("sample.txt", b"plain text\n" * 20000)
    return [
        ("policy save (new)", ("POST", "/api/policy/save",
                               {"name": "fresh", "rules": RULES, "description": big}), True),
        ("policy save (replace)", ("POST", "/api/policy/save",
                                   {"name": "kept", "rules": RULES * 2, "description": big,
                                    "overwrite": True}),
         True),
        ("policy delete", ("DELETE", "/api/policy/kept", None), False),
        ("feedback", ("POST", "/api/feedback", {"category": "Bug", "suggestion": big}), True),
        ("run start (run record)", ("POST", "/api/run/start",
                                    {"command": "echo hello", "policy": "kept"}), True),
        ("file upload", ("POST", "/api/scan/file", (up_body, up_type)), True),
    ]


def send(console, request):
    method, path, body = request
    if isinstance(body, tuple):
        return console.call(method, path, raw=body[0], content_type=body[1])
    return console.call(method, path, body)


def check_console(zelto, root, kind, failures):
    home = Home(os.path.join(root, "console-" + kind))
    console = Console(zelto, home.path)
    try:
        for name, request, full_stops in console_saves(console):
            # A fresh "kept" policy before each save, so replace and delete have their target.
            status, text = console.call("POST", "/api/policy/save",
                                        {"name": "kept", "rules": RULES, "overwrite": True})
            assert status == 200, text
            before = snapshot(home.path)
            home.fault(kind)
            try:
                status, text = send(console, request)
                if request[1] == "/api/run/start" and status == 200:
                    # The run may start and report the record it could not keep on the way.
                    snap = console.wait_run_ended()
                    text = json.dumps(snap)
                after = snapshot(home.path)
                serving = console.call("GET", "/api/status")[0]
            finally:
                home.clear(kind)
            label = f"console, {kind}: {name}"
            if kind == "full" and not full_stops:
                pass
            elif status < 400 and request[1] != "/api/run/start":
                failures.append(f"{label}: answered {status} {text[:200]}")
            elif REASONS[kind] not in text:
                failures.append(f"{label}: the error does not say why: {status} {text[:300]}")
            if (kind == "read-only" or full_stops) and after != before:
                changed = sorted(set(after.items()) ^ set(before.items()))
                failures.append(f"{label}: the folder changed: {changed[:5]}")
            if serving != 200:
                failures.append(f"{label}: the console stopped serving ({serving})")
            if kind == "full" and not full_stops:
                continue
            # With the fault gone, the same save works.
            status, text = send(console, request)
            if status != 200:
                failures.append(f"{label}: fails after the fault cleared: {status} {text[:200]}")
            if request[1] == "/api/run/start":
                console.wait_run_ended()
        if console.proc.poll() is not None:
            failures.append(f"console, {kind}: the console exited")
    finally:
        console.stop()


def run_cli(zelto, home, args):
    env = dict(os.environ, HOME=home, TMPDIR=os.path.join(home, "tmp"))
    return subprocess.run([zelto] + args, env=env, capture_output=True, text=True, timeout=60,
                          stdin=subprocess.DEVNULL)


def check_cli(zelto, root, kind, failures):
    home = Home(os.path.join(root, "cli-" + kind))
    # A loopback port nobody listens on: the colony is unreachable.
    nowhere = f"nats://127.0.0.1:{free_port()}"
    commands = [
        ("policy save", ["policy", "save", "web", "--from-text", "Only browse github.com",
                         "--force"]),
        ("policy delete", ["policy", "delete", "web"]),
        ("colony join (settings and node key)", ["colony", "join", nowhere]),
        # The run itself goes on without its record (the protection matters more than the
        # record): the command's own status, and a warning that says why.
        ("shield run (run record)", ["shield", "run", "--policy", "web", "--", "echo", "hello"]),
    ]
    for name, args in commands:
        seed = run_cli(zelto, home.path, commands[0][1])
        assert seed.returncode == 0, seed.stderr
        before = snapshot(home.path)
        home.fault(kind)
        try:
            result = run_cli(zelto, home.path, args)
            after = snapshot(home.path)
        finally:
            home.clear(kind)
        label = f"cli, {kind}: {name}"
        if kind == "full" and args[1] == "delete":
            continue
        output = result.stdout + result.stderr
        if args[0] == "shield":
            if result.returncode != 0 or not re.search(
                    "Run record not kept: .*" + REASONS[kind], output):
                failures.append(f"{label}: {result.returncode} {output[:400]}")
        elif result.returncode == 0:
            failures.append(f"{label}: exit status 0: {output[:300]}")
        elif REASONS[kind] not in output:
            failures.append(f"{label}: the error does not say why: {output[:300]}")
        if after != before:
            changed = sorted(set(after.items()) ^ set(before.items()))
            failures.append(f"{label}: the folder changed: {changed[:5]}")
        result = run_cli(zelto, home.path, args)
        if result.returncode != 0:
            failures.append(f"{label}: fails after the fault cleared: "
                            f"{(result.stdout + result.stderr)[:300]}")


def check_node_key(zelto, root, failures):
    """The node key on its own: settings written, the colony folder read-only."""
    home = Home(os.path.join(root, "key"))
    nowhere = f"nats://127.0.0.1:{free_port()}"
    colony = os.path.join(home.path, ".zelto", "colony")
    os.makedirs(colony, mode=0o700)
    subprocess.run(["mount", "--bind", colony, colony], check=True)
    subprocess.run(["mount", "-o", "remount,bind,ro", colony], check=True)
    result = run_cli(zelto, home.path, ["colony", "join", nowhere])
    output = result.stdout + result.stderr
    if result.returncode == 0 or REASONS["read-only"] not in output:
        failures.append(f"cli, read-only colony folder: colony join: {result.returncode} "
                        f"{output[:300]}")
    if os.listdir(colony):
        failures.append(f"cli, read-only colony folder: left {os.listdir(colony)}")


def inner(zelto, root):
    failures = []
    for kind in ("full", "read-only"):
        check_console(zelto, root, kind, failures)
        check_cli(zelto, root, kind, failures)
    check_node_key(zelto, root, failures)
    for f in failures:
        print("FAIL", f)
    print(f"{len(failures)} failure(s)")
    return 1 if failures else 0


def main():
    zelto = os.path.abspath(sys.argv[1])
    if len(sys.argv) > 3 and sys.argv[2] == "--inside":
        return inner(zelto, sys.argv[3])
    # The mounts end with the namespace; the folders under them are removed here.
    root = tempfile.mkdtemp(prefix="zelto_faults_")
    try:
        return subprocess.run(["unshare", "--user", "--map-root-user", "--mount",
                               "--propagation", "private", sys.executable,
                               os.path.abspath(__file__), zelto, "--inside", root]).returncode
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
