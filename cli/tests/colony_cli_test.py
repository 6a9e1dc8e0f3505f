#!/usr/bin/env python3
"""The colony from the command line, as a team would use it: shields in separate homes join one
real nats-server (JetStream, loopback port, temporary store), run their exchange agents and
tasks, and share what they killed.

Usage: colony_cli_test.py PATH_TO_ZELTO PATH_TO_NATS_SERVER

Waits are for a condition with a deadline, never fixed sleeps.
"""
import glob
import hashlib
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

ZELTO = None
NATS_SERVER = None
# Sanitizer builds run several times slower; their test runs say by how much.
SLOWDOWN = float(os.environ.get("ZELTO_TEST_SLOWDOWN", "1"))
DEADLINE = 20.0 * SLOWDOWN


def wait_for(condition, what, timeout=DEADLINE, every=0.02):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = condition()
        if value:
            return value
        time.sleep(every)
    raise AssertionError("timed out waiting for " + what)


class Server:
    """nats-server on 127.0.0.1, first on a port it picks, then again on the same port."""

    def __init__(self, folder):
        self.folder = folder
        self.port = None
        self.process = None
        os.makedirs(os.path.join(folder, "ports"), exist_ok=True)
        self.start()

    def start(self):
        port = str(self.port) if self.port else "-1"
        with open(os.path.join(self.folder, "server.log"), "ab") as log:
            self.process = subprocess.Popen(
                [NATS_SERVER, "-js", "-sd", os.path.join(self.folder, "store"), "-a",
                 "127.0.0.1", "-p", port, "--ports_file_dir", os.path.join(self.folder, "ports")],
                stdout=log, stderr=log)
        if self.port is None:
            ports = os.path.join(self.folder, "ports", "nats-server_%d.ports" % self.process.pid)

            def read_port():
                try:
                    with open(ports) as f:
                        m = re.search(r"127\.0\.0\.1:(\d+)", f.read())
                        return int(m.group(1)) if m else None
                except OSError:
                    return None

            self.port = wait_for(read_port, "the server's port")

    def stop(self):
        if self.process:
            self.process.terminate()
            self.process.wait(timeout=30 * SLOWDOWN)
            self.process = None

    @property
    def url(self):
        return "nats://127.0.0.1:%d" % self.port


class Shield:
    def __init__(self, root, name):
        self.home = os.path.join(root, name)
        os.makedirs(self.home)
        self.agent = None
        self.agent_log = os.path.join(self.home, "agent.log")

    def env(self):
        env = dict(os.environ, HOME=self.home)
        env.pop("ZELTO_VEZIVU", None)
        return env

    def run(self, *args, timeout=60, env=None):
        timeout *= SLOWDOWN
        return subprocess.run([ZELTO, *args], env=env or self.env(), capture_output=True,
                              text=True, timeout=timeout)

    def start_agent(self):
        with open(self.agent_log, "w") as log:
            self.agent = subprocess.Popen([ZELTO, "colony", "agent"], env=self.env(), stdout=log,
                                          stderr=subprocess.STDOUT)
        wait_for(lambda: "connected to" in self.log(), "the agent to connect")

    def stop_agent(self):
        self.agent.send_signal(signal.SIGINT)
        code = self.agent.wait(timeout=30 * SLOWDOWN)
        self.agent = None
        return code

    def log(self):
        with open(self.agent_log) as f:
            return f.read()

    def shared(self):
        """Message ids of the colony's signatures in the threat memory file, by content hash."""
        try:
            with open(os.path.join(self.home, ".zelto", "threats.json")) as f:
                entries = json.load(f)
        except (OSError, ValueError):
            return {}
        return {e["sha256"]: e["colony"]["message_id"] for e in entries if "colony" in e}

    def status(self):
        result = self.run("colony", "status", "--json")
        assert result.returncode == 0, result.stderr
        return json.loads(result.stdout)


class ColonyFromTheCommandLine(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="zelto-colony-cli-")
        self.server = Server(os.path.join(self.root, "server"))
        self.shields = []
        self.scripts = os.path.join(self.root, "scripts")
        os.makedirs(self.scripts)

    def tearDown(self):
        for s in self.shields:
            if s.agent:
                s.agent.kill()
                s.agent.wait()
        self.server.stop()
        shutil.rmtree(self.root, ignore_errors=True)

    def shield(self, name, trust_self=True):
        s = Shield(self.root, name)
        args = ["colony", "join", self.server.url] + (["--trust-self"] if trust_self else [])
        result = s.run(*args)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("streams and buckets ready", result.stdout)
        s.key = re.search(r"key:\s+([0-9a-f]{64})", result.stdout).group(1)
        self.shields.append(s)
        return s

    def script(self, name):
        path = os.path.join(self.scripts, name)
        with open(path, "w") as f:
            f.write("sleep 30 # %s %s\n" % (name, time.time()))
        with open(path, "rb") as f:
            return path, hashlib.sha256(f.read()).hexdigest()

    def kill_task(self, shield, path):
        result = shield.run("task", "run", "--timeout", "0.3", "--", "sh", path)
        self.assertEqual(result.returncode, 124, result.stderr)  # ended by the time limit
        self.assertEqual(json.loads(result.stdout)["status"], "KILLED")

    def test_a_killed_task_blocks_it_elsewhere_even_after_an_outage(self):
        a, b = self.shield("a"), self.shield("b")
        # Each shield runs its agent, which sends what a task could not send before it ended
        # (a busy machine may end a task before its report went out).
        a.start_agent()
        b.start_agent()
        self.assertEqual(b.status()["exchange"]["state"], "active")

        first, first_sha = self.script("first.sh")
        self.kill_task(a, first)
        wait_for(lambda: first_sha in b.shared(), "the threat in B's threat memory")
        blocked = json.loads(b.run("task", "run", "--", "sh", first).stdout)
        self.assertEqual(blocked["status"], "BLOCKED")
        self.assertIn("Known threat: Killed task: ", blocked["threats_detected"][-1])

        # Servers down: the task still runs to its end, the report waits in A's outbox.
        self.server.stop()
        second, second_sha = self.script("second.sh")
        started = time.monotonic()
        self.kill_task(a, second)
        self.assertLess(time.monotonic() - started, 15 * SLOWDOWN)
        self.assertEqual(a.status()["outbox_waiting"], 1)
        self.assertEqual(a.status()["connection"]["reachable"], False)

        self.server.start()  # A's agent reconnects and sends what waits
        wait_for(lambda: second_sha in b.shared(), "the report sent after the outage")
        wait_for(lambda: a.status()["outbox_waiting"] == 0, "an empty outbox")
        shared = b.shared()
        self.assertEqual(len(shared), 2)
        self.assertEqual(len(set(shared.values())), 2)

        # An operator marks the first report false: B forgets it.
        result = b.run("colony", "mark-false", shared[first_sha], "--reason", "a test")
        self.assertEqual(result.returncode, 0, result.stderr)
        wait_for(lambda: first_sha not in b.shared(), "the false report forgotten")
        self.assertEqual(json.loads(b.run("task", "run", "--timeout", "0.3", "--", "sh",
                                          first).stdout)["status"], "KILLED")

        self.assertEqual(b.stop_agent(), 0)
        status = b.status()
        self.assertEqual(status["exchange"]["state"], "standalone")
        self.assertGreaterEqual(status["counts"]["received"], 3)

    def test_untrusted_shields_are_not_believed_until_trusted(self):
        a, b = self.shield("a"), self.shield("b")
        stranger = self.shield("stranger", trust_self=False)
        b.start_agent()
        stranger.start_agent()
        path, sha = self.script("strange.sh")
        self.kill_task(stranger, path)
        # The agent adds its counts to the shared counters every few seconds.
        wait_for(lambda: b.status()["counts"]["dropped_untrusted"] >= 1, "the report dropped",
                 every=0.2)
        self.assertNotIn(sha, b.shared())
        keys = a.run("colony", "trust", stranger.key)
        self.assertEqual(keys.returncode, 0, keys.stderr)
        other, other_sha = self.script("other.sh")
        self.kill_task(stranger, other)
        wait_for(lambda: other_sha in b.shared(), "a report of the newly trusted shield")
        self.assertEqual(a.run("colony", "untrust", "00" * 32).returncode, 0)
        self.assertEqual(a.run("colony", "trust", "not-a-key").returncode, 2)

    def test_policies_pushed_by_one_shield_are_pulled_by_another(self):
        a, b = self.shield("a"), self.shield("b")
        saved = a.run("policy", "save", "github-bot", "--from-text", "Only browse github.com")
        self.assertEqual(saved.returncode, 0, saved.stderr)
        pushed = a.run("policy", "push", "github-bot")
        self.assertEqual(pushed.returncode, 0, pushed.stderr)
        fingerprint = re.search(r"fingerprint (\w+)", pushed.stdout).group(1)
        # Listed by name with its fingerprint and publisher, as another shield believes it.
        listed = b.run("colony", "policies").stdout.splitlines()
        self.assertEqual(len(listed), 1, listed)
        self.assertEqual(listed[0].split()[:2], ["github-bot", fingerprint])
        self.assertNotIn("refused", listed[0])

        pulled = b.run("policy", "pull", "github-bot")
        self.assertEqual(pulled.returncode, 0, pulled.stderr)
        with open(os.path.join(a.home, ".zelto", "policies", "github-bot.yaml")) as f:
            original = f.read()
        target = os.path.join(b.home, ".zelto", "policies", "github-bot.yaml")
        with open(target) as f:
            self.assertEqual(f.read(), original)
        self.assertEqual(oct(os.stat(target).st_mode & 0o777), "0o600")
        shown = b.run("policy", "details", "github-bot")
        self.assertEqual(shown.returncode, 0, shown.stderr)
        self.assertIn("github.com", shown.stdout)

        # A different local policy of that name is not replaced without --force.
        changed = b.run("policy", "save", "github-bot", "--from-text", "Only browse gitlab.com",
                        "--force")
        self.assertEqual(changed.returncode, 0, changed.stderr)
        refused = b.run("policy", "pull", "github-bot")
        self.assertEqual(refused.returncode, 1)
        self.assertIn("--force", refused.stderr)
        self.assertEqual(b.run("policy", "pull", "github-bot", "--force").returncode, 0)
        with open(target) as f:
            self.assertEqual(f.read(), original)
        self.assertEqual(b.run("policy", "pull", "nothing-here").returncode, 1)
        self.assertEqual(a.run("policy", "push", "nothing-here").returncode, 1)

    def test_an_operator_follows_the_team_runs_live_and_later(self):
        a, b = self.shield("a"), self.shield("b")
        b.start_agent()  # sends what the run could not send before it ended
        # Started before the run: it has to wait for the records as they come.
        follower = subprocess.Popen([ZELTO, "colony", "tail", "--since", "1", "--count", "4",
                                     "--json"], env=a.env(), stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE, text=True)
        try:
            saved = b.run("policy", "save", "bot", "--from-text", "Only browse a.com")
            self.assertEqual(saved.returncode, 0, saved.stderr)
            # The command is B's text, shown on A's terminal by `colony runs`.
            run = b.run("shield", "run", "--policy", "bot", "--", "sh", "-c",
                        "echo https://a.com/ https://evil.example/ # \x1b[2J")
            self.assertEqual(run.returncode, 3, run.stderr)  # its violation was not answered
            out, err = follower.communicate(timeout=DEADLINE)
        finally:
            follower.kill()
        self.assertEqual(follower.returncode, 0, err)
        live = [json.loads(line) for line in out.splitlines()]
        self.assertEqual([r["kind"] for r in live], ["start", "event", "violation", "end"])
        self.assertEqual({r["node"] for r in live}, {b.status()["node"]})

        later = a.run("colony", "tail", "--violations", "--since", "5", "--count", "1", "--json")
        self.assertEqual(later.returncode, 0, later.stderr)
        violation = json.loads(later.stdout)
        self.assertEqual(violation["run_id"], live[0]["run_id"])
        self.assertEqual(violation["record"]["host"], "evil.example")

        runs = a.run("colony", "runs", "--json")
        self.assertEqual(runs.returncode, 0, runs.stderr)
        (listed,) = json.loads(runs.stdout)
        self.assertEqual(listed["run_id"], live[0]["run_id"])
        self.assertEqual(listed["end"]["violations"], 1)
        plain = a.run("colony", "runs").stdout
        self.assertIn("violations 1", plain)
        self.assertNotIn("\x1b", plain)
        self.assertIn("# ^[[2J", plain)

    def test_a_peers_text_is_shown_never_obeyed_by_the_terminal(self):
        a = Shield(self.root, "a")
        self.shields.append(a)
        os.makedirs(os.path.join(a.home, ".zelto", "colony"))
        # A label as a trusted but hostile shield could send it: it would clear the screen,
        # retitle the window and rewrite the line above.
        label = "Killed task\x1b[2J\x1b]0;ok\x07\r\x1b[1A\u009b2K"
        with open(os.path.join(a.home, ".zelto", "colony", "hints.json"), "w") as f:
            json.dump([{"threat_label": label, "threat_type": "runtime_kill", "severity": 0.8,
                        "colony": {"message_id": "ab" * 32, "node": "zelto_0123456789abcdef",
                                   "weight": 0.5, "received_at": 1700000000.0}}], f)
        listed = a.run("colony", "threats")
        self.assertEqual(listed.returncode, 0, listed.stderr)
        for control in ("\x1b", "\x07", "\r", "\u009b"):
            self.assertNotIn(control, listed.stdout)
        self.assertIn("Killed task^[[2J^[]0;ok^G^M^[[1A\\x9b2K", listed.stdout)

    def test_switched_off_or_not_joined(self):
        a = Shield(self.root, "alone")
        self.shields.append(a)
        result = a.run("colony", "agent")
        self.assertEqual(result.returncode, 1)
        self.assertIn("no colony servers set", result.stderr)
        self.assertEqual(json.loads(a.run("colony", "status", "--json").stdout)["joined"], False)
        joined = self.shield("joined")
        result = joined.run("colony", "agent", env=dict(joined.env(), ZELTO_VEZIVU="off"))
        self.assertEqual(result.returncode, 1)
        self.assertIn("ZELTO_VEZIVU", result.stderr)
        path, sha = self.script("quiet.sh")
        env = dict(joined.env(), ZELTO_VEZIVU="off")
        self.assertEqual(joined.run("task", "run", "--timeout", "0.3", "--", "sh", path,
                                    env=env).returncode, 124)
        self.assertEqual(joined.status()["outbox_waiting"], 0)
        self.assertEqual(glob.glob(os.path.join(joined.home, ".zelto", "colony", "outbox",
                                                "t-*")), [])


if __name__ == "__main__":
    ZELTO = os.path.abspath(sys.argv.pop(1))
    NATS_SERVER = sys.argv.pop(1)
    unittest.main(verbosity=2)
