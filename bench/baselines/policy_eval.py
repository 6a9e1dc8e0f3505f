#!/usr/bin/env python3
"""A plain Python judge of JSON-line events, the baseline `zelto policy eval` is measured
against: the same rules (first applying rule with its rate limit, then the exfiltration, DNS
tunnelling, ransomware and idle-then-burst checks, then the default verdict), written the
obvious way with the standard `json` and `re` modules, one line at a time.

Usage: policy_eval.py POLICY.json [EVENTS]   (events from standard input when not given)
Prints one decision per event in the launcher's form; exit 0 when every verdict was ALLOW,
3 when one was not, 1 for a bad line.
"""
import json
import posixpath
import re
import sys
from urllib.parse import urlsplit

HOST_CHARS = re.compile(r"^[a-z0-9_.-]+$")


def canonical_net(target):
    """Lower-case scheme and host, user information dropped; False when the host is bad."""
    if "://" in target:
        scheme, rest = target.split("://", 1)
        prefix = scheme.lower() + "://"
    else:
        prefix, rest = "", target
    cut = len(rest)
    for sep in "/?#\\":
        i = rest.find(sep)
        if i != -1 and i < cut:
            cut = i
    authority, tail = rest[:cut], rest[cut:]
    authority = authority.rsplit("@", 1)[-1]
    host, port = authority, ""
    if ":" in authority and not authority.startswith("["):
        host, port = authority.rsplit(":", 1)
        port = ":" + port
    host = host.lower().rstrip(".")
    valid = bool(HOST_CHARS.match(host)) and all(host.split("."))
    return prefix + host + port + tail, valid


def canonical_path(path):
    if not path:
        return path
    out = posixpath.normpath(path)
    if out.startswith("//"):
        out = "/" + out.lstrip("/")
    if path.endswith("/") and out != "/":
        out += "/"
    return out


class Evaluator:
    def __init__(self, policy):
        self.rules = []
        for r in policy.get("rules", []):
            self.rules.append((r["category"], re.compile(r["pattern"]), r["verdict"],
                               r["description"], r.get("max_count"),
                               float(r.get("rate_window_seconds", 10.0))))
        self.anomaly = policy.get("anomaly_detector", {})
        self.default = policy.get("default_verdict", "DENY")
        self.counters = {}
        self.egress = 0.0
        self.ingress = 0.0
        self.dns = []
        self.last_event = None
        self.idle_since = None
        self.wake = 0.0
        self.recent = []

    def setting(self, key, default):
        return self.anomaly.get(key, default)

    def judge(self, event):
        now = float(event["timestamp"])
        category = event["category"]
        target = event["target"]
        details = event.get("details") or {}
        allow_ok = True
        if category in ("net_connect", "net_dns"):
            text, allow_ok = canonical_net(target)
        elif category in ("file_read", "file_write", "file_delete"):
            text = canonical_path(target)
        else:
            text = target
        rule = None
        for r in self.rules:
            if r[0] != category or (r[2] == "ALLOW" and not allow_ok):
                continue
            if r[1].search(text):
                rule = r
                break
        self.note(now)
        if rule is not None:
            if rule[4] is not None:
                window = [t for t in self.counters.get(rule[3], []) if t > now - rule[5]]
                window.append(now)
                self.counters[rule[3]] = window
                if len(window) > rule[4]:
                    return "KILL", "Rate limit exceeded: " + rule[3], 1.0
            return rule[2], rule[3], 1.0
        found = self.anomalies(category, details, now)
        if found:
            return found
        if self.default == "ALLOW" and not allow_ok:
            return "DENY", "Host name not valid (never allowed)", 1.0
        return self.default, "Default policy (no rule matched)", 1.0

    def note(self, now):
        threshold = self.setting("idle_burst_threshold_seconds", 30.0)
        last = self.last_event if self.last_event is not None else now
        if now - last > threshold:
            self.idle_since, self.wake = last, now
        elif self.idle_since is not None and now - self.wake > threshold:
            self.idle_since = None
        self.last_event = now if self.last_event is None else max(self.last_event, now)
        self.recent = [t for t in self.recent if t > now - 1.0] + [now]

    def anomalies(self, category, details, now):
        if category == "net_connect":
            self.egress += details.get("egress_bytes", 0)
            self.ingress += details.get("ingress_bytes", 0)
            if self.ingress > 0:
                ratio = self.egress / max(self.ingress, 1.0)
                limit = self.setting("max_egress_ingress_ratio", 10.0)
                if ratio > limit:
                    conf = min(ratio / (2 * limit), 1.0) if limit > 0 else 1.0
                    return "QUARANTINE", "Exfiltration anomaly: egress/ingress ratio %.1fx" % ratio, conf
        elif category == "net_dns":
            self.dns = [t for t in self.dns if t > now - 60.0] + [now]
            if len(self.dns) > self.setting("max_dns_queries_per_minute", 30):
                return "QUARANTINE", "DNS tunneling suspected: %d queries/min" % len(self.dns), 0.8
        elif category == "file_write":
            entropy = details.get("entropy", 0)
            if entropy > self.setting("max_write_entropy", 7.5):
                return "KILL", "Ransomware suspected: write entropy %.2f" % entropy, 0.9
        if self.idle_since is not None:
            idle = now - self.idle_since
            if idle > self.setting("idle_burst_threshold_seconds", 30.0):
                burst = sum(1 for t in self.recent if t > now - 1.0)
                if burst > self.setting("burst_syscall_count", 50):
                    return "QUARANTINE", "Sleeper attack pattern: idle %.0fs then burst" % idle, 0.7
        return None


def main():
    with open(sys.argv[1]) as f:
        evaluator = Evaluator(json.load(f))
    source = open(sys.argv[2], encoding="utf-8") if len(sys.argv) > 2 else sys.stdin
    out = sys.stdout
    status = 0
    for number, line in enumerate(source, 1):
        if not line.strip():
            continue
        try:
            event = json.loads(line)
            verdict, reason, confidence = evaluator.judge(event)
        except (ValueError, KeyError, TypeError) as e:
            print("line %d: %s" % (number, e), file=sys.stderr)
            return 1
        out.write(json.dumps({"verdict": verdict, "rule": reason, "category": event["category"],
                              "target": event["target"], "confidence": confidence}) + "\n")
        if verdict != "ALLOW":
            status = 3
    return status


if __name__ == "__main__":
    sys.exit(main())
