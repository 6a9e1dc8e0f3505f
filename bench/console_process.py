"""A `zelto dashboard` started for a benchmark or a test: a private HOME (and temporary folder),
a free loopback port, the session token read from the page, one-connection requests, and the
process's resident memory and descriptor count from /proc."""
import http.client
import json
import os
import re
import socket
import subprocess


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class ConsoleProcess:
    def __init__(self, zelto, home, tmp=None):
        self.home = home
        self.tmp = tmp
        env = dict(os.environ, HOME=home)
        if tmp is not None:
            env["TMPDIR"] = tmp
        self.proc = subprocess.Popen([zelto, "dashboard", "--port", str(free_port()),
                                      "--no-browser"], env=env, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True)
        for line in self.proc.stdout:
            m = re.search(r"URL:\s+http://127\.0\.0\.1:(\d+)", line)
            if m:
                self.port = int(m.group(1))
                break
        else:
            raise RuntimeError("the console did not start")
        # Its output is read to the end so it never blocks on a full pipe.
        self.drain = subprocess.Popen(["cat"], stdin=self.proc.stdout,
                                      stdout=subprocess.DEVNULL)
        page = self.call("GET", "/", token=False)[1]
        self.token = re.search(r'name="session-token" content="([^"]+)"', page).group(1)

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}"

    def call(self, method, path, body=None, token=True, raw=None, content_type=None):
        """(status, text) of one request on its own connection; `body` is sent as JSON, `raw`
        as it is with `content_type`."""
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=120)
        headers = {"X-Session-Token": self.token} if token else {}
        data = raw
        if body is not None:
            data = json.dumps(body).encode()
            content_type = "application/json"
        if content_type:
            headers["Content-Type"] = content_type
        conn.request(method, path, body=data, headers=headers)
        resp = conn.getresponse()
        text = resp.read().decode(errors="replace")
        conn.close()
        return resp.status, text

    def rss(self):
        with open(f"/proc/{self.proc.pid}/status") as f:
            return int(re.search(r"VmRSS:\s+(\d+) kB", f.read()).group(1)) * 1024

    def fds(self):
        return len(os.listdir(f"/proc/{self.proc.pid}/fd"))

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=15)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.drain.wait(timeout=15)
