#!/usr/bin/env python3
"""Upload benchmarks, side by side in one run on one disk, with curl as the one client:
  1. one 1 GiB PUT: the harness (to its 204) against nginx's WebDAV PUT plus an fsync of the file;
  2. 1,000 files of 100 KiB over one kept-alive connection, then 4 phones at once, then one phone
     into a folder of 20,000 files, against the bound a sequential client sets: nginx's time per
     file without fsync plus the disk's floor per file (create, write, fsync, rename, fsync the
     folder); and 12 manifests of the received files over one kept-alive connection, which should
     take as long as the first;
  3. the harness's peak RSS while it receives a 4 GiB file;
  4. reading plus planning a 100,000-entry manifest (bench_sync_manifest): peak heap per body byte,
     and time against a plain DOM parse of the same body;
  5. the harness's resident memory after receiving 100,000 small files, 1,000 a manifest, against
     its resident memory after the first 1,000.
Started by bench/upload/run, which fetches and builds what this needs."""

import argparse
import hashlib
import json
import os
import queue
import shutil
import signal
import socket
import statistics
import struct
import subprocess
import sys
import threading
import time
import urllib.parse

KIB = 1 << 10
MIB = 1 << 20
GIB = 1 << 30
# The harness's TLS 1.3 suites and groups; curl offers them to both servers in this order.
SUITES = "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256"
CURVES = "X25519:P-256:P-384"
MTIME = 1_700_000_000


class BenchError(Exception):
    pass


def fail(text):
    raise BenchError(text)


def say(text=""):
    print(text, flush=True)


# --- child processes ---------------------------------------------------------------------------

live = []  # every process started, stopped in reverse order at exit


def start(cmd, **kw):
    proc = subprocess.Popen(cmd, **kw)
    live.append(proc)
    return proc


def stop(proc, sig=signal.SIGTERM, wait=15):
    if proc.poll() is None:
        proc.send_signal(sig)
        try:
            proc.wait(wait)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    if proc in live:
        live.remove(proc)


def stop_all():
    for proc in reversed(list(live)):
        stop(proc)


def on_signal(signum, _frame):
    raise SystemExit(128 + signum)


# --- files -------------------------------------------------------------------------------------


def write_random(path, size, block=16 * MIB):
    """Writes `size` distinct-looking bytes; returns their SHA-256."""
    digest = hashlib.sha256()
    base = bytearray(os.urandom(min(block, size)))
    with open(path, "wb") as out:
        done = 0
        index = 0
        while done < size:
            struct.pack_into("<Q", base, 0, index)
            chunk = memoryview(base)[: min(len(base), size - done)]
            out.write(chunk)
            digest.update(chunk)
            done += len(chunk)
            index += 1
    os.utime(path, (MTIME, MTIME))
    return digest.hexdigest()


def sha256_of(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        while chunk := f.read(8 * MIB):
            digest.update(chunk)
    return digest.hexdigest()


def fsync_path(path, directory=False):
    fd = os.open(path, (os.O_RDONLY | os.O_DIRECTORY) if directory else os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


CLK_TCK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    """User plus system CPU time of process `pid` (all its threads) so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK


def children_of(pid):
    pids = []
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/children") as f:
                pids += [int(c) for c in f.read().split()]
        except OSError:
            pass
    return pids


def tree_cpu(pid):
    """CPU seconds of `pid` and its child processes, by pid."""
    return {p: cpu_seconds(p) for p in [pid] + children_of(pid)}


def cpu_since(before, pid):
    after = tree_cpu(pid)
    return sum(after[p] - before.get(p, 0.0) for p in after)


def sha256sum_cpu(path):
    """Runs sha256sum on `path`; its user plus system CPU seconds."""
    proc = subprocess.Popen(["sha256sum", path], stdout=subprocess.DEVNULL)
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        fail(f"sha256sum failed ({proc.returncode})")
    return usage.ru_utime + usage.ru_stime


def verdict(ok):
    return "met" if ok else "NOT met"


def free_bytes(path):
    st = os.statvfs(path)
    return st.f_bavail * st.f_frsize


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, proc, what, limit=10):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            fail(f"{what} ended with status {proc.returncode} before listening")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return
        except OSError:
            time.sleep(0.05)
    fail(f"{what} does not listen on port {port}")


# --- certificates ------------------------------------------------------------------------------


class Cert:
    def __init__(self, folder, name, common_name, server=False):
        self.cert = os.path.join(folder, f"{name}-cert.pem")
        self.key = os.path.join(folder, f"{name}-key.pem")
        cmd = ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
               "-keyout", self.key, "-out", self.cert, "-days", "2", "-subj", f"/CN={common_name}"]
        if server:
            cmd += ["-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"]
        subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        der = subprocess.run(["openssl", "x509", "-in", self.cert, "-outform", "DER"], check=True,
                             stdout=subprocess.PIPE).stdout
        self.sha256 = hashlib.sha256(der).hexdigest()
        self.sha1 = hashlib.sha1(der).hexdigest()


# --- curl --------------------------------------------------------------------------------------


def curl_args(phone):
    return ["curl", "-sS", "--http1.1", "--tlsv1.3", "--tls-max", "1.3", "--tls13-ciphers", SUITES,
            "--curves", CURVES, "-k", "--cert", phone.cert, "--key", phone.key, "--max-time", "1800"]


class Reply:
    def __init__(self, status, body, seconds):
        self.status = status
        self.body = body
        self.seconds = seconds

    def json(self):
        try:
            return json.loads(self.body)
        except ValueError:
            fail(f"the reply is not JSON: {self.body[:300]!r}")


def request(phone, method, url, scratch, body=None, upload=None):
    """One request on a new connection: status, body and the wall time of the curl run."""
    out = scratch + ".body"
    cmd = curl_args(phone) + ["-o", out, "-w", "%{http_code}"]
    if upload is not None:
        cmd += ["-T", upload]
    else:
        cmd += ["-X", method]
        if body is not None:
            cmd += ["-H", "Content-Type: application/json", "--data-binary", "@-"]
    cmd.append(url)
    began = time.perf_counter()
    done = subprocess.run(cmd, input=body.encode() if body is not None else None, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE)
    seconds = time.perf_counter() - began
    if done.returncode != 0:
        fail(f"curl {method} {redact(url)} failed ({done.returncode}): {done.stderr.decode(errors='replace').strip()}")
    text = ""
    if os.path.exists(out):
        with open(out, "rb") as f:
            text = f.read().decode(errors="replace")
        os.unlink(out)
    return Reply(int(done.stdout.decode() or 0), text, seconds)


def redact(url):
    """The URL without its query, and without the session id of an upload."""
    path = urllib.parse.urlsplit(url).path
    if path.startswith("/v1/sync/files/"):
        return urllib.parse.unquote(path.split("/", 5)[-1])
    return path


class Transfers:
    """One curl run of many PUTs over one connection, read as it goes: per transfer its status,
    whether it opened a connection, and when it ended (and, `timed`, curl's time_total of it in
    `seconds`)."""

    def __init__(self, phone, pairs, config, timed=False):
        with open(config, "w") as f:
            for url, path in pairs:
                f.write(f'url = "{url}"\nupload-file = "{path}"\noutput = "/dev/null"\n')
        cmd = curl_args(phone) + ["--fail", "--fail-early", "-K", config,
                                  "-w", "%{stderr}@@ %{http_code} %{num_connects} "
                                  + ("%{time_total} " if timed else "") + "%{url_effective}\\n"]
        self.timed = timed
        self.count = len(pairs)
        self.lines = []
        self.seconds = []
        self.errors = []
        self.began = time.monotonic()
        self.proc = start(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, bufsize=1)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stderr:
            now = time.monotonic()
            if line.startswith("@@ "):
                fields = line[3:].rstrip("\n").split(" ", 3 if self.timed else 2)
                if self.timed:
                    self.seconds.append(float(fields.pop(2)))
                status, connects, url = fields
                self.lines.append((now, int(status), int(connects), url))
            else:
                self.errors.append(line.rstrip("\n"))

    def wait(self):
        self.proc.wait()
        self.reader.join()
        self.ended = time.monotonic()
        live.remove(self.proc)
        return self

    def check(self, good, what):
        for _, status, _, url in self.lines:
            if status not in good:
                fail(f"{what}: PUT {redact(url)} answered {status}, expected {' or '.join(map(str, good))}")
        if len(self.lines) != self.count:
            fail(f"{what}: {len(self.lines)} of {self.count} PUTs answered; curl: {' '.join(self.errors)[:400]}")
        if self.proc.returncode != 0:
            fail(f"{what}: curl failed ({self.proc.returncode}): {' '.join(self.errors)[:400]}")
        return sum(c for _, _, c, _ in self.lines)


def rates(began, ended_times):
    """Files per second overall, over the first hundred and over the last hundred."""
    times = sorted(ended_times)
    n = len(times)
    total = n / (times[-1] - began)
    k = min(100, n // 2)
    first = k / (times[k - 1] - began)
    last = k / (times[-1] - times[n - k - 1])
    return total, first, last


# --- the harness -------------------------------------------------------------------------------


class Harness:
    """The harness as a child: JSON command lines in, event lines out, read on a thread so that
    its output never blocks it."""

    def __init__(self, exe, data, log, extra=()):
        self.log = log
        self.events = queue.Queue()
        self.payload = ""
        self.proc = start([exe, "--data-dir", data, "--port", "0", *extra], stdin=subprocess.PIPE,
                          stdout=subprocess.PIPE, stderr=open(log, "wb"), text=True, bufsize=1)
        threading.Thread(target=self._read, daemon=True).start()
        listening = self.next()
        if listening.get("event") != "listening":
            fail(f"the harness did not start: {listening}; stderr: {self.stderr_tail()}")
        self.port = listening["port"]
        self.fingerprint = listening["fingerprint"]
        self.expect(lambda e: e.get("event") == "payload", "the first payload line")

    def _read(self):
        for line in self.proc.stdout:
            self.events.put(line)
        self.events.put(None)

    def stderr_tail(self, lines=4):
        with open(self.log, "rb") as f:
            text = f.read()[-8000:].decode(errors="replace")
        return "\n  " + "\n  ".join(text.splitlines()[-lines:])

    def next(self, limit=30):
        try:
            line = self.events.get(timeout=limit)
        except queue.Empty:
            fail(f"the harness printed nothing for {limit} s; stderr: {self.stderr_tail()}")
        if line is None:
            fail(f"the harness ended (status {self.proc.wait()}); stderr: {self.stderr_tail()}")
        try:
            event = json.loads(line)
        except ValueError:
            fail(f"the harness printed a line that is not JSON: {line[:200]!r}")
        if event.get("event") == "payload":
            self.payload = event.get("text", "")
        return event

    def expect(self, match, what, limit=30):
        deadline = time.monotonic() + limit
        while True:
            event = self.next(max(0.1, deadline - time.monotonic()))
            if match(event):
                return event
            if event.get("event") == "error":
                fail(f"the harness answered an error while waiting for {what}: {event}")
            if time.monotonic() > deadline:
                fail(f"no {what} from the harness within {limit} s")

    def send(self, command):
        self.proc.stdin.write(json.dumps(command) + "\n")
        self.proc.stdin.flush()

    def command(self, command):
        self.send(command)
        self.expect(lambda e: e.get("event") == "ok" and e.get("cmd") == command["cmd"], f"ok of {command['cmd']}")

    def token(self):
        query = urllib.parse.parse_qs(self.payload.split("?", 1)[1] if "?" in self.payload else "")
        if "t" not in query:
            fail("the pairing payload holds no token")
        return query["t"][0]

    def url(self, path):
        return f"https://127.0.0.1:{self.port}{path}"

    def status_kib(self, key):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
        fail(f"no {key} in /proc/{self.proc.pid}/status")

    def quit(self):
        self.send({"cmd": "quit"})
        self.expect(lambda e: e.get("event") == "ok" and e.get("cmd") == "quit", "ok of quit")
        try:
            status = self.proc.wait(30)
        except subprocess.TimeoutExpired:
            fail("the harness did not end within 30 s of quit")
        live.remove(self.proc)
        if status != 0:
            fail(f"the harness ended with status {status}; stderr: {self.stderr_tail()}")


class Phone:
    def __init__(self, folder, index):
        self.index = index
        self.name = f"Bench phone {index}"
        self.cert_files = Cert(folder, f"phone{index}", f"bench phone {index}")
        self.cert = self.cert_files.cert
        self.key = self.cert_files.key
        self.device_id = None
        self.folder = None


def pair(h, phone, folder, scratch):
    """Pairs `phone` as a person would (pair request, dialog, allow) and sets its folder."""
    body = json.dumps({"token": h.token(), "name": phone.name, "model": "Bench", "kind": "phone",
                       "android_version": "14"})
    out = scratch + ".pair"
    cmd = curl_args(phone) + ["-X", "POST", "-H", "Content-Type: application/json", "--data-binary", "@-",
                              "-o", out, "-w", "%{http_code}", h.url("/v1/pair")]
    proc = start(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    proc.stdin.write(body.encode())
    proc.stdin.close()
    dialog = h.expect(lambda e: e.get("event") == "pair_request", "the pair dialog")
    if dialog.get("fingerprint") != phone.cert_files.sha256:
        fail(f"the pair dialog shows fingerprint {dialog.get('fingerprint')}, not the phone's")
    h.send({"cmd": "allow"})
    paired = h.expect(lambda e: e.get("event") == "paired", "the paired line")
    h.expect(lambda e: e.get("event") == "ok" and e.get("cmd") == "allow", "ok of allow")
    status = proc.stdout.read().decode()
    err = proc.stderr.read().decode(errors="replace")
    proc.wait(30)
    live.remove(proc)
    with open(out) as f:
        answer = f.read()
    os.unlink(out)
    if status != "200":
        fail(f"the pair request answered {status}: {answer[:200]} {err}")
    if json.loads(answer).get("device_id") != paired.get("device_id"):
        fail("the pair reply and the paired line name different devices")
    phone.device_id = paired["device_id"]
    phone.folder = folder
    os.makedirs(folder, exist_ok=True)
    h.command({"cmd": "set_folder", "device_id": phone.device_id, "folder": folder})
    heartbeat(h, phone, scratch)


def heartbeat(h, phone, scratch):
    reply = request(phone, "POST", h.url("/v1/heartbeat"), scratch=scratch)
    if reply.status != 204:
        fail(f"the heartbeat of {phone.name} answered {reply.status}: {reply.body}")


def manifest(h, phone, entries, scratch):
    """Posts a manifest of (path, size, sha256) and checks that every file is needed from 0."""
    body = json.dumps({"files": [{"path": p, "size": s, "mtime": MTIME, "sha256": d} for p, s, d in entries],
                       "remaining": 0})
    reply = request(phone, "POST", h.url("/v1/sync/manifest"), body=body, scratch=scratch)
    if reply.status != 200:
        fail(f"the manifest of {phone.name} answered {reply.status}: {reply.body}")
    answer = reply.json()
    needed = {n["path"]: n["offset"] for n in answer.get("needed", [])}
    if answer.get("refused"):
        fail(f"the manifest reply refuses files: {answer['refused'][:5]}")
    if set(needed) != {p for p, _, _ in entries}:
        fail(f"the manifest reply asks for {len(needed)} files, not the {len(entries)} offered")
    if any(needed.values()):
        fail("the manifest reply asks to resume a file in a fresh folder")
    h.expect(lambda e: e.get("event") == "sync_opened" and e.get("device_id") == phone.device_id
             and e.get("expected") == len(entries), "the sync_opened line")
    return answer["session"], reply.seconds


def file_url(h, session, path):
    return h.url(f"/v1/sync/files/{session}/{urllib.parse.quote(path, safe='/')}?offset=0")


def put_one(h, phone, session, path, source, scratch):
    reply = request(phone, "PUT", file_url(h, session, path), upload=source, scratch=scratch)
    if reply.status != 204:
        fail(f"the harness's PUT of {path} answered {reply.status}, expected 204 "
             f"(body: {reply.body[:200]!r}); the harness's last lines:{h.stderr_tail()}")
    return reply.seconds


def commit(h, phone, session, scratch):
    reply = request(phone, "POST", h.url("/v1/sync/commit"), body=json.dumps({"session": session}),
                    scratch=scratch)
    if reply.status != 204:
        fail(f"the commit of {phone.name} answered {reply.status}, expected 204: {reply.body}")
    return reply.seconds


def check_stored(path, size, digest=None):
    if not os.path.isfile(path):
        fail(f"{path} was not stored")
    if os.path.getsize(path) != size:
        fail(f"{path} holds {os.path.getsize(path)} bytes, not {size}")
    if digest is not None and sha256_of(path) != digest:
        fail(f"{path} does not hold the bytes sent")


# --- nginx -------------------------------------------------------------------------------------


class Nginx:
    def __init__(self, root, tmp, store):
        self.exe = os.path.join(root, "usr/sbin/nginx")
        self.prefix = os.path.join(tmp, "nginx")
        self.store = store
        for sub in ("logs", "client", "proxy", "fastcgi", "uwsgi", "scgi"):
            os.makedirs(os.path.join(self.prefix, sub), exist_ok=True)
        # The body's temporary file lies on the store's file system, so nginx renames it into place.
        body_tmp = os.path.join(store, ".nginx-body")
        os.makedirs(body_tmp, exist_ok=True)
        cert = Cert(self.prefix, "server", "bench server", server=True)
        self.port = free_port()
        self.access = os.path.join(self.prefix, "logs/access.log")
        user = ""
        if os.geteuid() == 0:
            import grp
            import pwd
            user = f"user {pwd.getpwuid(os.geteuid()).pw_name} {grp.getgrgid(os.getegid()).gr_name};"
        p = self.prefix
        conf = f"""{user}
daemon off;
master_process on;
worker_processes 1;
pid {p}/nginx.pid;
error_log {p}/logs/error.log warn;
events {{ worker_connections 64; }}
http {{
  log_format bench '$request_method $uri $status $request_length $ssl_protocol $ssl_cipher $ssl_client_fingerprint';
  access_log {self.access} bench;
  client_body_temp_path {body_tmp};
  proxy_temp_path {p}/proxy;
  fastcgi_temp_path {p}/fastcgi;
  uwsgi_temp_path {p}/uwsgi;
  scgi_temp_path {p}/scgi;
  default_type application/octet-stream;
  server {{
    listen 127.0.0.1:{self.port} ssl;
    ssl_certificate {cert.cert};
    ssl_certificate_key {cert.key};
    ssl_protocols TLSv1.3;
    ssl_conf_command Ciphersuites {SUITES};
    ssl_ecdh_curve {CURVES.replace("P-256", "prime256v1").replace("P-384", "secp384r1")};
    ssl_session_tickets off;
    ssl_session_cache off;
    ssl_verify_client optional_no_ca;
    client_max_body_size 0;
    location / {{
      root {store};
      dav_methods PUT;
      create_full_put_path on;
      dav_access user:rw;
    }}
  }}
}}
"""
        self.conf = os.path.join(self.prefix, "nginx.conf")
        with open(self.conf, "w") as f:
            f.write(conf)
        env = dict(os.environ)
        libs = [d for base in (os.path.join(root, "usr/lib"), os.path.join(root, "lib")) if os.path.isdir(base)
                for d in (os.path.join(base, n) for n in os.listdir(base)) if "-linux-" in d and os.path.isdir(d)]
        if libs:
            env["LD_LIBRARY_PATH"] = ":".join(libs + [env.get("LD_LIBRARY_PATH", "")]).rstrip(":")
        self.proc = start([self.exe, "-p", self.prefix + "/", "-c", self.conf, "-e", f"{p}/logs/error.log"],
                          env=env, stdout=subprocess.DEVNULL, stderr=open(os.path.join(p, "logs/stderr"), "wb"))
        wait_port(self.port, self.proc, "nginx")

    def url(self, path):
        return f"https://127.0.0.1:{self.port}/{urllib.parse.quote(path, safe='/')}"

    def last_access(self):
        with open(self.access) as f:
            lines = f.read().splitlines()
        return lines[-1].split(" ") if lines else []

    def stop(self):
        stop(self.proc, signal.SIGQUIT, 30)


# --- the benchmarks ----------------------------------------------------------------------------


def bench_big(args, h, phone, ngx, tmp, results):
    say("== 1. one 1 GiB file: the harness's PUT to 204 against nginx's WebDAV PUT plus fsync")
    size = args.big_mib * MIB
    source = os.path.join(tmp, "src", "big.bin")
    digest = write_random(source, size)
    scratch = os.path.join(tmp, "scratch")
    nginx_times, harness_times, nginx_cpus, harness_cpus = [], [], [], []
    for r in range(1, args.rounds + 1):
        os.sync()
        stored = os.path.join(ngx.store, f"round{r}", "big.bin")
        cpu_before = tree_cpu(ngx.proc.pid)
        reply = request(phone, "PUT", ngx.url(f"round{r}/big.bin"), upload=source, scratch=scratch)
        nginx_cpu = cpu_since(cpu_before, ngx.proc.pid)
        began = time.perf_counter()
        fsync_path(stored)
        fsync_path(os.path.dirname(stored), directory=True)
        synced = time.perf_counter() - began
        nginx_cpu += sha256sum_cpu(stored)
        nginx_cpus.append(nginx_cpu)
        if reply.status not in (201, 204):
            fail(f"nginx's PUT answered {reply.status}: {reply.body[:200]}")
        access = ngx.last_access()
        if access[:3] != ["PUT", f"/round{r}/big.bin", str(reply.status)] or access[4] != "TLSv1.3" \
                or access[6] != phone.cert_files.sha1:
            fail(f"nginx's log does not show a TLS 1.3 PUT with the phone's certificate: {access}")
        check_stored(stored, size, digest)
        shutil.rmtree(os.path.dirname(stored))
        nginx_times.append(reply.seconds + synced)
        say(f"   round {r}: nginx {reply.seconds:.3f} s PUT + {synced:.3f} s fsync = {reply.seconds + synced:.3f} s"
            f" ({access[5]}); CPU of nginx plus sha256sum {nginx_cpu:.2f} s")

        path = f"DCIM/big-{r}.bin"
        session, _ = manifest(h, phone, [(path, size, digest)], scratch)
        if args.reference_only:
            say(f"   round {r}: harness manifest lists {path} as needed; its PUT is skipped (--reference-only)")
            continue
        os.sync()
        cpu_before = cpu_seconds(h.proc.pid)
        seconds = put_one(h, phone, session, path, source, scratch)
        harness_cpu = cpu_seconds(h.proc.pid) - cpu_before
        harness_cpus.append(harness_cpu)
        committed = commit(h, phone, session, scratch)
        stored = os.path.join(phone.folder, path)
        check_stored(stored, size, digest)
        os.unlink(stored)
        harness_times.append(seconds)
        say(f"   round {r}: harness {seconds:.3f} s PUT to 204 (commit {committed * 1000:.0f} ms); CPU {harness_cpu:.2f} s;"
            f" ratios {seconds / nginx_times[-1]:.2f}x time, {harness_cpu / nginx_cpu:.2f}x CPU")
    os.unlink(source)
    n = statistics.median(nginx_times)
    results.append(f"1. 1 GiB PUT, median of {args.rounds}: nginx + fsync {n:.3f} s "
                   f"({size / n / MIB:.0f} MiB/s)")
    if harness_times:
        m = statistics.median(harness_times)
        ratio = m / n
        rounds = ", ".join(f"{h_ / n_:.2f}x" for h_, n_ in zip(harness_times, nginx_times))
        results.append(f"   harness {m:.3f} s ({size / m / MIB:.0f} MiB/s); ratio harness/nginx {ratio:.2f}x, rounds {rounds} "
                       f"(target <= 1.10x: {verdict(ratio <= 1.10)})")
        c = statistics.median(harness_cpus)
        nc = statistics.median(nginx_cpus)
        results.append(f"   CPU (user + system): harness {c:.2f} s, nginx + sha256sum {nc:.2f} s; ratio {c / nc:.2f}x "
                       f"(target <= 1.50x: {verdict(c / nc <= 1.50)})")


def make_small(tmp, count, size):
    folder = os.path.join(tmp, "src", "small")
    os.makedirs(folder, exist_ok=True)
    files = []
    for i in range(count):
        path = os.path.join(folder, f"f{i:04d}.bin")
        data = os.urandom(size)
        with open(path, "wb") as f:
            f.write(data)
        os.utime(path, (MTIME, MTIME))
        files.append((path, hashlib.sha256(data).hexdigest()))
    return files


def make_tiny(tmp, count):
    """`count` distinct files of 64 bytes, to fill a folder."""
    folder = os.path.join(tmp, "src", "tiny")
    os.makedirs(folder, exist_ok=True)
    files = []
    for i in range(count):
        path = os.path.join(folder, f"p{i:05d}.bin")
        data = os.urandom(64)
        with open(path, "wb") as f:
            f.write(data)
        os.utime(path, (MTIME, MTIME))
        files.append((path, hashlib.sha256(data).hexdigest()))
    return files


def floor_run(args, tmp, files, workers, label):
    """The floor program in `workers` folders at once; the rates over all their files."""
    os.sync()
    starts = time.monotonic_ns() + 500_000_000 + 20_000_000 * workers
    procs = []
    for w in range(workers):
        out = os.path.join(tmp, f"floor-{label}-{w}", "files")
        os.makedirs(out)
        fsync_path(os.path.dirname(out), directory=True)
        procs.append(start([args.floor, str(starts), out] + [p for p, _ in files], stdout=subprocess.PIPE, text=True))
    ended = []
    first = None
    for proc in procs:
        text, _ = proc.communicate()
        live.remove(proc)
        if proc.returncode != 0:
            fail(f"the floor program failed ({proc.returncode})")
        for line in text.splitlines():
            kind, ns = line.split()
            if kind == "start":
                first = int(ns) if first is None else min(first, int(ns))
            else:
                ended.append(int(ns) / 1e9)
    # The files stay until the benchmark ends: ext4 skips inodes freed in the last 30 s, so
    # deleting thousands of files would slow every file created after them.
    return rates(first / 1e9, ended)


def bench_small(args, h, phones, tmp, results):
    count = args.small_files
    size = 100 * KIB
    say(f"== 2. {count} files of 100 KiB in one manifest over one connection, then {len(phones)} phones at once")
    files = make_small(tmp, count, size)
    scratch = os.path.join(tmp, "scratch")

    # The floor runs right before and right after each of the harness's runs: the disk's fsync
    # latency drifts, by three times within one benchmark on some machines, so each run is judged
    # against the mean of the two floors around it.
    floors = []  # in the order run: {workers: rates}

    def run_floors(when):
        got = {}
        for workers in sorted({1, len(phones)}):
            got[workers] = floor_run(args, tmp, files, workers, f"{when}-{workers}")
            say(f"   floor {when}, {'1 folder' if workers == 1 else f'{workers} folders at once'}: {got[workers][0]:.0f} files/s "
                f"(first 100 {got[workers][1]:.0f}, last 100 {got[workers][2]:.0f})")
        floors.append(got)
        return len(floors) - 1

    def floor_around(before, workers):
        return statistics.mean((floors[before][workers][0], floors[before + 1][workers][0]))

    around = {}
    run_floors("before")

    def entries(prefix):
        return [(f"{prefix}/{os.path.basename(p)}", size, d) for p, d in files]

    def pairs(session, prefix):
        return [(file_url(h, session, f"{prefix}/{os.path.basename(p)}"), p) for p, _ in files]

    def stored_all(phone, prefix):
        for p, _ in files:
            check_stored(os.path.join(phone.folder, prefix, os.path.basename(p)), size)

    # One phone over one kept-alive connection.
    phone = phones[0]
    session, planned = manifest(h, phone, entries("one"), scratch)
    say(f"   harness manifest of {count} files answered in {planned * 1000:.0f} ms, all needed")
    one = None
    kept = None
    if not args.reference_only:
        os.sync()
        around["one"] = len(floors) - 1
        run = Transfers(phone, pairs(session, "one"), os.path.join(tmp, "curl-one.conf")).wait()
        connections = run.check((204,), "one phone")
        if connections != 1:
            fail(f"one phone: curl opened {connections} connections for {count} PUTs, not 1")
        committed = commit(h, phone, session, scratch)
        stored_all(phone, "one")
        one = rates(run.began, [t for t, _, _, _ in run.lines])
        say(f"   harness, 1 phone: {one[0]:.0f} files/s (first 100 {one[1]:.0f}, last 100 {one[2]:.0f}); "
            f"commit {committed * 1000:.0f} ms")
        # The phone offers the same files again and again over one connection: nothing is needed,
        # and each manifest reads the device's rows and looks at its folder.
        kept = kept_alive_manifests(h, phone, entries("one"), args.manifest_rounds, tmp)
        say(f"   harness, {len(kept)} manifests over one connection: "
            + " ".join(f"{t * 1000:.1f}" for t in kept) + " ms")
        run_floors("after 1 phone")
    else:
        say("   harness PUTs skipped (--reference-only)")

    # Every phone at once, each over its own connection.
    sessions = [manifest(h, p, entries("many"), scratch)[0] for p in phones]
    say(f"   harness manifests of {len(phones)} phones: all {count} files needed of each")
    many = None
    if not args.reference_only:
        os.sync()
        around["many"] = len(floors) - 1
        runs = [Transfers(p, pairs(s, "many"), os.path.join(tmp, f"curl-many-{p.index}.conf"))
                for p, s in zip(phones, sessions)]
        began = min(r.began for r in runs)
        for r in runs:
            r.wait()
        for p, r, s in zip(phones, runs, sessions):
            connections = r.check((204,), p.name)
            if connections != 1:
                fail(f"{p.name}: curl opened {connections} connections, not 1")
            commit(h, p, s, scratch)
            stored_all(p, "many")
        many = rates(began, [t for r in runs for t, _, _, _ in r.lines])
        say(f"   harness, {len(phones)} phones: {many[0]:.0f} files/s (first 100 {many[1]:.0f}, last 100 {many[2]:.0f})")
        run_floors(f"after {len(phones)} phones")
    else:
        say("   harness PUTs skipped (--reference-only)")

    # One phone again, into a folder (and index) that already holds `full_folder` received files.
    full = None
    if args.full_folder and not args.reference_only:
        prefill = make_tiny(tmp, args.full_folder)
        fill_entries = [(f"full/{os.path.basename(p)}", 64, d) for p, d in prefill]
        session, _ = manifest(h, phone, fill_entries, scratch)
        fill_pairs = [(file_url(h, session, path), p) for (path, _, _), (p, _) in zip(fill_entries, prefill)]
        began = time.monotonic()
        run = Transfers(phone, fill_pairs, os.path.join(tmp, "curl-fill.conf")).wait()
        run.check((204,), "prefill")
        commit(h, phone, session, scratch)
        say(f"   harness received {len(prefill)} files of 64 bytes into full/ in {time.monotonic() - began:.1f} s")
        session, _ = manifest(h, phone, entries("full"), scratch)
        around["full"] = run_floors("after the filling")
        os.sync()
        run = Transfers(phone, pairs(session, "full"), os.path.join(tmp, "curl-full.conf")).wait()
        run.check((204,), "one phone, full folder")
        commit(h, phone, session, scratch)
        stored_all(phone, "full")
        full = rates(run.began, [t for t, _, _, _ in run.lines])
        say(f"   harness, 1 phone into a folder of {len(prefill)} files: {full[0]:.0f} files/s "
            f"(first 100 {full[1]:.0f}, last 100 {full[2]:.0f})")
    run_floors("after")
    lean = nginx_small(args, tmp, files, phones)

    results.append(f"2. {count} x 100 KiB, the floor in 1 folder and in {len(phones)} folders at once, run by run: "
                   + ", ".join(f"{f[1][0]:.0f}/{f[len(phones)][0]:.0f}" for f in floors) + " files/s")
    # On each connection the client sends a file only once the last one is answered, and the
    # answer waits for the file's fsyncs: the client's time and the disk's add up, connection by
    # connection, so `workers` of each at once allow 1 / (1 / client rate + 1 / floor rate).
    for workers, rate in lean.items():
        label = "1 connection" if workers == 1 else f"{workers} connections at once"
        results.append(f"   reference: nginx's PUT without fsync, {label}: {rate:.0f} files/s "
                       f"({1000 * workers / rate:.2f} ms a file on each)")
    cases = (("1 phone", one, "one", 1, 0.8), (f"{len(phones)} phones", many, "many", len(phones), 0.9),
             (f"1 phone, folder of {args.full_folder} files", full, "full", 1, 0.8))
    for label, got, key, workers, target in cases:
        if got is None:
            continue
        floor = floor_around(around[key], workers)
        bound = 1 / (1 / lean[workers] + 1 / floor)
        ratio = got[0] / bound
        steady = got[2] / got[1]
        per_file = 1e6 * workers / got[0] - 1e6 * workers / bound
        results.append(f"   harness, {label}: {got[0]:.0f} files/s = {ratio:.2f}x the client's bound of {bound:.0f} "
                       f"(target >= {target:.1f}x: {verdict(ratio >= target)}; {per_file:.0f} us a file above it), "
                       f"{got[0] / floor:.2f}x the floor of {floor:.0f} around it; first 100 {got[1]:.0f}/s, "
                       f"last 100 {got[2]:.0f}/s (last/first {steady:.2f}, target >= 0.90: {verdict(steady >= 0.90)})")
    if kept is not None:
        results.append(f"   harness, {len(kept)} manifests of {count} received files over one connection: first "
                       f"{kept[0] * 1000:.1f} ms, last {kept[-1] * 1000:.1f} ms, median {statistics.median(kept) * 1000:.1f} ms "
                       f"(last 3 / first 3 {flatness(kept):.2f}, target <= 1.10: {verdict(flatness(kept) <= 1.10)})")


def flatness(times):
    """The mean of the last three over the mean of the first three."""
    k = max(1, min(3, len(times) // 2))
    return statistics.mean(times[-k:]) / statistics.mean(times[:k])


def kept_alive_manifests(h, phone, entries, rounds, tmp):
    """Posts the same manifest `rounds` times over one kept-alive connection (curl's --next); each
    replaces the last one's session. The wall time of each after the connection was set up, as
    curl measured it."""
    body = os.path.join(tmp, "kept-manifest.json")
    with open(body, "w") as f:
        json.dump({"files": [{"path": p, "size": s, "mtime": MTIME, "sha256": d} for p, s, d in entries],
                   "remaining": 0}, f)
    cmd = curl_args(phone)
    for i in range(rounds):
        if i:
            cmd.append("--next")
            cmd += curl_args(phone)[1:]
        cmd += ["-X", "POST", "-H", "Content-Type: application/json", "--data-binary", f"@{body}", "-o", "/dev/null",
                "-w", "%{stderr}@@ %{http_code} %{num_connects} %{time_total} %{time_appconnect}\\n", h.url("/v1/sync/manifest")]
    done = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    lines = [line[3:].split() for line in done.stderr.splitlines() if line.startswith("@@ ")]
    if done.returncode != 0 or len(lines) != rounds:
        fail(f"the kept-alive manifests: curl failed ({done.returncode}): {done.stderr[:400]}")
    if any(status != "200" for status, _, _, _ in lines):
        fail(f"the kept-alive manifests answered {[status for status, _, _, _ in lines]}")
    if sum(int(connects) for _, connects, _, _ in lines) != 1:
        fail("the kept-alive manifests did not share one connection")
    for _ in range(rounds):
        h.expect(lambda e: e.get("event") == "sync_opened" and e.get("device_id") == phone.device_id, "a sync_opened line")
    # The first one's time also holds the connection's handshake, which the later ones reuse.
    return [float(total) - float(handshake) for _, _, total, handshake in lines]


def nginx_small(args, tmp, files, phones):
    """nginx's rate for the same files over one connection and over one per phone, with the
    same client and no fsync: how much of a file's time the client and a lean server take."""
    store = os.path.join(tmp, "nginx-small")
    os.makedirs(store)
    ngx = Nginx(args.nginx_root, os.path.join(tmp, "nginx-small-prefix"), store)
    got = {}
    try:
        for workers in sorted({1, len(phones)}):
            os.sync()
            runs = [Transfers(p, [(ngx.url(f"run{workers}-{p.index}/{os.path.basename(f)}"), f) for f, _ in files],
                              os.path.join(tmp, f"curl-nginx-{workers}-{p.index}.conf"))
                    for p in phones[:workers]]
            began = min(r.began for r in runs)
            for r in runs:
                r.wait()
                r.check((201, 204), "nginx")
            got[workers] = rates(began, [t for r in runs for t, _, _, _ in r.lines])[0]
            say(f"   nginx without fsync, {workers} connection{'s' if workers > 1 else ''}: {got[workers]:.0f} files/s")
    finally:
        ngx.stop()
    return got


def bench_rss(args, exe, data, phone, tmp, results):
    size = args.rss_mib * MIB
    say(f"== 3. peak RSS of the harness while it receives a {size / GIB:g} GiB file")
    source = os.path.join(tmp, "src", "huge.bin")
    digest = write_random(source, size)
    scratch = os.path.join(tmp, "scratch")
    extra = []
    # The harness refuses when the disk seems too full; a small disk that still holds the file is
    # reported to it as large.
    if free_bytes(tmp) < 2 * size + 4 * GIB:
        extra = ["--free-bytes", str(1 << 40)]
        say("   the disk is small: the harness runs with --free-bytes")
    h = Harness(exe, data, os.path.join(tmp, "harness-rss.log"), extra)
    heartbeat(h, phone, scratch)
    before = h.status_kib("VmHWM")
    path = "DCIM/huge.bin"
    session, _ = manifest(h, phone, [(path, size, digest)], scratch)
    if args.reference_only:
        say(f"   harness VmHWM after start and manifest: {before / KIB:.1f} MiB; PUT skipped (--reference-only)")
        h.quit()
        os.unlink(source)
        return
    peak = [0]
    done = threading.Event()

    def sample():
        while not done.wait(0.05):
            try:
                peak[0] = max(peak[0], h.status_kib("VmRSS"))
            except (OSError, BenchError):
                return

    sampler = threading.Thread(target=sample, daemon=True)
    sampler.start()
    try:
        seconds = put_one(h, phone, session, path, source, scratch)
        hwm = h.status_kib("VmHWM")
    finally:
        done.set()
        sampler.join()
    commit(h, phone, session, scratch)
    h.quit()
    check_stored(os.path.join(phone.folder, path), size, digest)
    os.unlink(os.path.join(phone.folder, path))
    os.unlink(source)
    say(f"   PUT to 204 in {seconds:.2f} s; VmHWM {before / KIB:.1f} MiB before, {hwm / KIB:.1f} MiB after "
        f"(highest VmRSS sampled {peak[0] / KIB:.1f} MiB)")
    results.append(f"3. peak RSS receiving {size / GIB:g} GiB: VmHWM {hwm / KIB:.1f} MiB "
                   f"(target <= 64 MiB: {verdict(hwm <= 64 * KIB)})")


def bench_manifest(args, results):
    say("== 4. reading plus planning a 100,000-entry manifest")
    if not args.manifest_bench:
        say("   no bench_sync_manifest program (a build with -DHOLVANE_BENCH=ON makes it); skipped")
        return
    done = subprocess.run([args.manifest_bench, "--benchmark_filter=BM_ReadAndPlan$", "--benchmark_format=json",
                           "--benchmark_repetitions=3"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    if done.returncode != 0:
        fail(f"bench_sync_manifest failed ({done.returncode})")
    runs = [b for b in json.loads(done.stdout)["benchmarks"] if b.get("run_type") == "iteration"]
    if not runs:
        fail("bench_sync_manifest reported no run")
    peak = max(b["read_plan_peak_per_body"] for b in runs)
    speed = statistics.median(b["read_plan_per_parse"] for b in runs)
    body = runs[0]["body_MiB"]
    peaks = ", ".join(f"{b['read_plan_peak_per_body']:.2f}" for b in runs)
    speeds = ", ".join(f"{b['read_plan_per_parse']:.2f}" for b in runs)
    say(f"   {len(runs)} runs: peak {peaks} x the body; read + plan {speeds} x the DOM parse")
    results.append(f"4. manifest of {body:.1f} MiB: peak heap of reading + planning {peak:.2f}x the body "
                   f"(target <= 2.50x: {verdict(peak <= 2.50)}); read + plan {speed:.2f}x a DOM parse "
                   f"(target <= 0.90x: {verdict(speed <= 0.90)})")


def bench_resident(args, exe, data, phone, tmp, results):
    count = args.resident_files
    batch = min(1000, count)
    rounds = max(1, count // batch)
    say(f"== 5. resident memory of the harness receiving {rounds * batch} files of 64 bytes, {batch} a manifest")
    files = make_tiny(tmp, batch)
    scratch = os.path.join(tmp, "scratch")
    h = Harness(exe, data, os.path.join(tmp, "harness-resident.log"))
    heartbeat(h, phone, scratch)
    if args.reference_only:
        say("   PUTs skipped (--reference-only)")
        h.quit()
        return
    first = None
    began = time.monotonic()
    for r in range(rounds):
        prefix = f"resident/{r:03d}"
        entries = [(f"{prefix}/{os.path.basename(p)}", 64, d) for p, d in files]
        session, _ = manifest(h, phone, entries, scratch)
        pairs = [(file_url(h, session, path), p) for (path, _, _), (p, _) in zip(entries, files)]
        Transfers(phone, pairs, os.path.join(tmp, "curl-resident.conf")).wait().check((204,), f"resident round {r}")
        commit(h, phone, session, scratch)
        rss = h.status_kib("VmRSS")
        if first is None:
            first = rss
        if r == 0 or (r + 1) % 10 == 0:
            say(f"   {(r + 1) * batch} files received: VmRSS {rss / KIB:.1f} MiB ({time.monotonic() - began:.0f} s)")
    last = h.status_kib("VmRSS")
    h.quit()
    grown = (last - first) / KIB
    results.append(f"5. resident memory receiving {rounds * batch} files of 64 bytes: {first / KIB:.1f} MiB after the "
                   f"first {batch}, {last / KIB:.1f} MiB after all, {grown:+.1f} MiB "
                   f"(target <= 16 MiB: {verdict(grown <= 16)})")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--harness", required=True)
    parser.add_argument("--nginx-root", required=True, help="the folder nginx's package was unpacked into")
    parser.add_argument("--floor", required=True, help="the compiled floor program")
    parser.add_argument("--tmp", required=True, help="an empty folder on the disk to measure")
    parser.add_argument("--only", default="1,2,3,4,5", help="which benchmarks, e.g. 1,3")
    parser.add_argument("--manifest-bench", help="the bench_sync_manifest program, for benchmark 4")
    parser.add_argument("--rounds", type=int, default=3, help="rounds of benchmark 1")
    parser.add_argument("--big-mib", type=int, default=1024)
    parser.add_argument("--small-files", type=int, default=1000)
    parser.add_argument("--phones", type=int, default=4)
    parser.add_argument("--manifest-rounds", type=int, default=12,
                        help="manifests posted over one connection after the one-phone run of benchmark 2")
    parser.add_argument("--full-folder", type=int, default=20000,
                        help="files received into a folder before the last run of benchmark 2 (0: skip that run)")
    parser.add_argument("--rss-mib", type=int, default=4096)
    parser.add_argument("--resident-files", type=int, default=100000, help="files received in benchmark 5")
    parser.add_argument("--reference-only", action="store_true",
                        help="measure nginx and the floor; on the harness's side pair and plan but send no file")
    args = parser.parse_args()
    only = set(args.only.split(","))
    tmp = args.tmp
    os.umask(0o077)
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(sig, on_signal)

    need = 2 * args.big_mib * MIB * ("1" in only) + 2 * args.rss_mib * MIB * ("3" in only) + 2 * GIB
    if free_bytes(tmp) < need:
        fail(f"{tmp} has {free_bytes(tmp) / GIB:.1f} GiB free; these benchmarks need {need / GIB:.1f} GiB")

    results = []
    try:
        os.makedirs(os.path.join(tmp, "src"))
        data = os.path.join(tmp, "harness-data")
        recv = os.path.join(tmp, "received")
        store = os.path.join(tmp, "nginx-store")
        os.makedirs(store)
        os.makedirs(recv)
        phones = [Phone(tmp, i + 1) for i in range(args.phones)]
        h = Harness(args.harness, data, os.path.join(tmp, "harness.log"))
        say(f"harness on port {h.port}; pairing {len(phones)} phones")
        for phone in phones:
            pair(h, phone, os.path.join(recv, f"phone-{phone.index}"), os.path.join(tmp, "scratch"))
        say(f"paired {', '.join(p.device_id[:8] for p in phones)}; each has its folder and answers heartbeats")
        ngx = None
        if "1" in only:
            ngx = Nginx(args.nginx_root, tmp, store)
            say(f"nginx on port {ngx.port}")
            bench_big(args, h, phones[0], ngx, tmp, results)
            ngx.stop()
        if "2" in only:
            bench_small(args, h, phones, tmp, results)
        h.quit()
        if "3" in only:
            bench_rss(args, args.harness, data, phones[0], tmp, results)
        if "4" in only:
            bench_manifest(args, results)
        if "5" in only:
            bench_resident(args, args.harness, data, phones[-1], tmp, results)
    except BenchError as error:
        say(f"FAILED: {error}")
        if results:
            say("\n".join(["figures so far:"] + results))
        return 1
    finally:
        stop_all()
    say("\n== figures")
    say("\n".join(results))
    return 0


if __name__ == "__main__":
    sys.exit(main())
