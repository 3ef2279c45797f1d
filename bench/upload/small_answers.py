#!/usr/bin/env python3
"""Many phones sending many small files at once: the longest single answer. Each phone (8 by
default) posts a manifest of its files (1,000 of 64 bytes by default), then all of them PUT their
files at the same time, each over one kept-alive connection (one curl run per phone); every PUT's
time (curl's time_total: the request sent, the answer read) is kept. Prints, per harness program,
the longest answer, the 99th percentile and the wall time, as medians over the rounds.

  small_answers.py --harness PROGRAM [--baseline PROGRAM]... [--phones N] [--files N] [--rounds N]

Every --baseline (another build of the harness, for example of an earlier commit) is measured
too, alternating with --harness in every round, each run on a fresh data folder, and the medians
are printed side by side with their ratios. Uses upload_bench.py's harness driver; needs curl and
openssl."""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from upload_bench import (BenchError, Harness, Phone, commit, curl_args, fail, file_url, live, make_tiny, manifest,
                          pair, say, start, stop_all)


class TimedTransfers:
    """One curl run of many PUTs over one connection: per transfer its status, whether it opened a
    connection and its time."""

    def __init__(self, phone, pairs, config):
        with open(config, "w") as f:
            for url, path in pairs:
                f.write(f'url = "{url}"\nupload-file = "{path}"\noutput = "/dev/null"\n')
        cmd = curl_args(phone) + ["--fail", "--fail-early", "-K", config,
                                  "-w", "%{stderr}@@ %{http_code} %{num_connects} %{time_total}\\n"]
        self.count = len(pairs)
        self.lines = []
        self.errors = []
        self.proc = start(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, bufsize=1)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stderr:
            if line.startswith("@@ "):
                status, connects, seconds = line[3:].split()
                self.lines.append((int(status), int(connects), float(seconds)))
            else:
                self.errors.append(line.rstrip("\n"))

    def wait(self, name):
        self.proc.wait()
        self.reader.join()
        live.remove(self.proc)
        if self.proc.returncode != 0 or len(self.lines) != self.count:
            fail(f"{name}: {len(self.lines)} of {self.count} PUTs answered; curl: {' '.join(self.errors)[:400]}")
        if any(status != 204 for status, _, _ in self.lines):
            fail(f"{name}: a PUT was not answered 204")
        if sum(c for _, c, _ in self.lines) != 1:
            fail(f"{name}: curl opened more than one connection")
        return [seconds for _, _, seconds in self.lines]


def measure(program, args, files, certs):
    """One run of `program` on a fresh data folder: (longest answer, 99th percentile, wall), in s."""
    tmp = tempfile.mkdtemp(prefix="small-answers.", dir=args.tmp)
    try:
        h = Harness(program, os.path.join(tmp, "data"), os.path.join(tmp, "harness.log"))
        scratch = os.path.join(tmp, "scratch")
        phones = []
        for i, phone in enumerate(certs):
            pair(h, phone, os.path.join(tmp, "received", f"phone-{i + 1}"), scratch)
            phones.append(phone)
        entries = [(os.path.basename(p), 64, d) for p, d in files]
        sessions = [manifest(h, p, entries, scratch)[0] for p in phones]
        began = time.monotonic()
        runs = [TimedTransfers(p, [(file_url(h, s, path), src) for (path, _, _), (src, _) in zip(entries, files)],
                               os.path.join(tmp, f"curl-{p.index}.conf")) for p, s in zip(phones, sessions)]
        times = [t for p, r in zip(phones, runs) for t in r.wait(p.name)]
        wall = time.monotonic() - began
        for p, s in zip(phones, sessions):
            commit(h, p, s, scratch)
        h.quit()
        times.sort()
        return times[-1], times[int(0.99 * (len(times) - 1))], wall
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--harness", required=True)
    parser.add_argument("--baseline", action="append", default=[], help="another harness program, measured alongside")
    parser.add_argument("--phones", type=int, default=8)
    parser.add_argument("--files", type=int, default=1000, help="files of 64 bytes per phone")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--tmp", default=None, help="a folder on the disk to measure (default: the system's)")
    args = parser.parse_args()
    programs = [args.harness] + args.baseline
    names = ["this"] + [f"baseline {i}" for i in range(1, len(programs))]
    work = tempfile.mkdtemp(prefix="small-answers-src.", dir=args.tmp)
    results = [[] for _ in programs]
    try:
        for name, program in zip(names, programs):
            say(f"{name}: {program}")
        files = make_tiny(work, args.files)
        # The same phones every run: their certificates are made once.
        certs = [Phone(work, i + 1) for i in range(args.phones)]
        for r in range(args.rounds):
            line = []
            for p, program in enumerate(programs):
                for phone in certs:
                    phone.device_id = phone.folder = None
                got = measure(program, args, files, certs)
                results[p].append(got)
                line.append(f"{names[p]} longest {got[0] * 1000:.1f} ms, p99 {got[1] * 1000:.1f} ms, wall {got[2]:.2f} s")
            say(f"round {r + 1}: " + "; ".join(line))
    except BenchError as error:
        say(f"FAILED: {error}")
        return 1
    finally:
        stop_all()
        shutil.rmtree(work, ignore_errors=True)

    def med(p, k):
        return statistics.median(x[k] for x in results[p])

    say(f"\n{args.phones} phones x {args.files} files of 64 bytes, each phone over one kept-alive connection; "
        f"medians of {args.rounds} rounds")
    say(f"{'':12} {'longest':>10} {'p99':>9} {'wall':>8}   ratios this/baseline")
    for p, name in enumerate(names):
        ratio = "" if p == 0 else (f"   {med(0, 0) / med(p, 0):.2f}x  {med(0, 1) / med(p, 1):.2f}x  "
                                   f"{med(0, 2) / med(p, 2):.2f}x")
        say(f"{name:12} {med(p, 0) * 1000:7.1f} ms {med(p, 1) * 1000:6.1f} ms {med(p, 2):6.2f} s{ratio}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
