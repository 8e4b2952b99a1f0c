#!/usr/bin/env python3
"""The documented deployment, tried for real: nginx with deploy/nginx-lesson4.conf
in front of two lesson4 instances on loopback ports, and the service unit's
sandbox (its own unprivileged user, the data folder read-only).

    tests/deploy/lb_test.py --binary build/release/bin/lesson4

Outside the default suite: it sends 80 000 requests and a few 5 MB files
through nginx. Exit code 0 when every check passed. Every wait is bounded.
"""
import argparse
import collections
import hashlib
import os
import pwd
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import lesson4_harness as h  # noqa: E402

NGINX = shutil.which("nginx") or "/usr/sbin/nginx"
PAGES = ["/TIME", "/SQUARE?cnt=100", "/HELLO", "/index.html"]
REQUESTS = 20000
CONCURRENCY = 50
BIG = 5 * 1000 * 1000


def fail(message):
    raise AssertionError(message)


def nginx_config(prefix, port, upstream_ports):
    """The documented server and upstream blocks, pointed at this run's ports,
    inside an http block that logs which instance answered each request."""
    with open(os.path.join(ROOT, "deploy", "nginx-lesson4.conf")) as f:
        site = f.read()
    site = site.replace("127.0.0.1:8001", "127.0.0.1:%d" % upstream_ports[0])
    site = site.replace("127.0.0.1:8002", "127.0.0.1:%d" % upstream_ports[1])
    site = site.replace("listen 80;", "listen 127.0.0.1:%d;" % port)
    site = site.replace("listen [::]:80;", "")
    user = pwd.getpwuid(os.getuid()).pw_name
    return """worker_processes 2;
daemon off;
user %(user)s;
pid %(p)s/nginx.pid;
error_log %(p)s/error.log warn;
events { worker_connections 4096; }
http {
    log_format upstream '$status $upstream_addr $upstream_status';
    access_log %(p)s/access.log upstream;
    client_body_temp_path %(p)s/client_body;
    proxy_temp_path %(p)s/proxy;
    fastcgi_temp_path %(p)s/fastcgi;
    uwsgi_temp_path %(p)s/uwsgi;
    scgi_temp_path %(p)s/scgi;
%(site)s
}
""" % {"user": user, "p": prefix, "site": site}


class Nginx:
    def __init__(self, upstream_ports):
        self.prefix = tempfile.mkdtemp(prefix="zor_nginx_")
        os.chmod(self.prefix, 0o755)
        self.port = h.free_port()
        self.conf = os.path.join(self.prefix, "nginx.conf")
        with open(self.conf, "w") as f:
            f.write(nginx_config(self.prefix, self.port, upstream_ports))
        self.proc = subprocess.Popen([NGINX, "-p", self.prefix, "-c", self.conf,
                                      "-e", os.path.join(self.prefix, "error.log")],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        deadline = time.monotonic() + h.WAIT
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                fail("nginx ended at start-up: %s" % self.proc.stderr.read().decode())
            try:
                urllib.request.urlopen(self.url("/TIME"), timeout=2).read()
                return
            except OSError:
                time.sleep(0.05)
        fail("nginx does not answer on %d" % self.port)

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def upstream_counts(self):
        """Answers {upstream address: requests it answered with 200}."""
        counts = collections.Counter()
        with open(os.path.join(self.prefix, "access.log")) as f:
            for line in f:
                status, upstream = line.split()[:2]
                if status == "200":
                    # after a retry the field lists every instance tried; the last answered
                    counts[upstream.split(",")[-1].strip()] += 1
        return counts

    def stop(self):
        self.proc.send_signal(signal.SIGQUIT)
        try:
            self.proc.wait(timeout=h.WAIT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(timeout=h.WAIT)
        shutil.rmtree(self.prefix, ignore_errors=True)


def ab(url, requests, concurrency=CONCURRENCY):
    """Runs ab with keep-alive; answers (complete, failed, non-2xx)."""
    out = subprocess.run(["ab", "-q", "-k", "-n", str(requests), "-c", str(concurrency),
                          "-s", "30", url], capture_output=True, text=True, timeout=600)
    text = out.stdout + out.stderr

    def field(name):
        m = re.search(r"^%s:\s+(\d+)" % re.escape(name), text, re.M)
        return int(m.group(1)) if m else 0

    if "Complete requests" not in text:
        fail("ab did not finish against %s: %s" % (url, text[-2000:]))
    return field("Complete requests"), field("Failed requests"), field("Non-2xx responses")


def check_big_file(nginx, digest):
    body = urllib.request.urlopen(nginx.url("/big.bin"), timeout=60).read()
    if len(body) != BIG or hashlib.sha256(body).hexdigest() != digest:
        fail("the 5 MB file came through nginx altered (%d bytes)" % len(body))


def put_fixtures(instance, digests):
    with open(os.path.join(ROOT, "data", "index.html"), "rb") as f:
        instance.put("index.html", f.read())
    digests.append(h.write_big_file(os.path.join(instance.data, "big.bin"), BIG))


def test_load_balancing(binary):
    digests = []
    a = h.Lesson4(binary, fixtures=lambda i: put_fixtures(i, digests))
    b = h.Lesson4(binary, fixtures=lambda i: put_fixtures(i, digests))
    nginx = None
    try:
        a.start()
        b.start()
        nginx = Nginx([a.port, b.port])
        for page in PAGES:
            done, failed, non2xx = ab(nginx.url(page), REQUESTS)
            if done != REQUESTS or failed or non2xx:
                fail("%s through nginx: %d done, %d failed, %d not 2xx"
                     % (page, done, failed, non2xx))
            print("%-16s %d requests, none failed" % (page, done))
        for _ in range(4):
            check_big_file(nginx, digests[0])
        print("/big.bin         4 x 5 MB intact")
        counts = nginx.upstream_counts()
        served = {addr: counts["127.0.0.1:%d" % i.port] for addr, i in (("a", a), ("b", b))}
        if min(served.values()) < REQUESTS // 4:
            fail("the instances did not share the load: %s" % served)
        print("served: a %(a)d, b %(b)d" % served)

        # Stop instance a in the middle of a run: only what was in flight on it
        # may be lost (at most one request per client connection).
        result = {}
        runner = threading.Thread(target=lambda: result.update(r=ab(nginx.url("/TIME"), REQUESTS)))
        before = sum(nginx.upstream_counts().values())
        runner.start()
        deadline = time.monotonic() + 60
        while sum(nginx.upstream_counts().values()) < before + REQUESTS // 3:
            if time.monotonic() > deadline:
                fail("the run through nginx does not progress")
            time.sleep(0.02)
        code = a.stop()
        if code != 0:
            fail("instance a ended with %s: %s" % (code, a.stderr()))
        runner.join(timeout=300)
        if runner.is_alive():
            fail("ab did not finish after an instance stopped")
        done, failed, non2xx = result["r"]
        lost = failed + non2xx + (REQUESTS - done)
        if lost > CONCURRENCY:
            fail("stopping one instance lost %d requests (%d failed, %d not 2xx)"
                 % (lost, failed, non2xx))
        print("instance a stopped mid-run: %d of %d requests lost" % (lost, REQUESTS))
        check_big_file(nginx, digests[1])
    finally:
        if nginx:
            nginx.stop()
        for i in (a, b):
            i.cleanup()


def test_service_sandbox(binary):
    """The unit file is valid, and lesson4 runs as the unit runs it: an
    unprivileged user of its own, the data folder read-only to it."""
    unit_src = os.path.join(ROOT, "deploy", "lesson4@.service")
    with open(unit_src) as f:
        unit = f.read()
    work = tempfile.mkdtemp(prefix="zor_unit_")
    try:
        os.chmod(work, 0o755)
        prog_dir = os.path.join(work, "lib")
        data = os.path.join(prog_dir, "data")
        os.makedirs(data)
        prog = os.path.join(prog_dir, "lesson4")
        shutil.copy2(binary, prog)
        with open(os.path.join(data, "index.html"), "w") as f:
            f.write("<p>read-only</p>")
        for path in (prog_dir, data):
            os.chmod(path, 0o755)
        os.chmod(os.path.join(data, "index.html"), 0o444)
        unit_path = os.path.join(work, "lesson4@.service")
        with open(unit_path, "w") as f:
            f.write(unit.replace("@LESSON4@", prog).replace("@DATA@", data))
        if shutil.which("systemd-analyze"):
            instance = os.path.join(work, "lesson4@8000.service")
            os.symlink(unit_path, instance)
            out = subprocess.run(["systemd-analyze", "verify", instance],
                                 capture_output=True, text=True, timeout=60)
            # verify also reports on units of the host it pulls in; keep ours
            ours = [line for line in (out.stdout + out.stderr).splitlines()
                    if "lesson4@" in line]
            if ours:
                fail("systemd-analyze verify: %s" % "\n".join(ours))
            print("unit file verified")
        if os.getuid() != 0:
            print("not root: the unprivileged run is skipped")
            return
        port = h.free_port()
        proc = subprocess.Popen(["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                                 "--no-new-privs", prog, "--headless", "--port", str(port),
                                 "--address", "127.0.0.1"],
                                cwd="/", stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                env={"PATH": "/usr/bin:/bin", "LC_ALL": "C"})
        try:
            deadline = time.monotonic() + h.WAIT
            body = None
            while time.monotonic() < deadline and body is None:
                try:
                    body = urllib.request.urlopen("http://127.0.0.1:%d/index.html" % port,
                                                  timeout=2).read()
                except OSError:
                    if proc.poll() is not None:
                        fail("lesson4 as nobody ended: %s" % proc.stderr.read().decode())
                    time.sleep(0.05)
            if body != b"<p>read-only</p>":
                fail("lesson4 as nobody did not serve its read-only data folder: %r" % body)
            proc.send_signal(signal.SIGTERM)
            if proc.wait(timeout=h.WAIT) != 0:
                fail("lesson4 as nobody did not end cleanly: %s" % proc.stderr.read().decode())
            print("lesson4 runs as an unprivileged user with a read-only data folder")
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait(timeout=h.WAIT)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--binary", required=True)
    args = parser.parse_args()
    binary = os.path.abspath(args.binary)
    for tool in ("ab", NGINX):
        if not shutil.which(tool) and not os.path.exists(tool):
            print("missing %s (scripts/deps test installs it)" % tool)
            return 1
    try:
        test_service_sandbox(binary)
        test_load_balancing(binary)
    except AssertionError as e:
        print("FAILED: %s" % e)
        return 1
    print("deployment checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
