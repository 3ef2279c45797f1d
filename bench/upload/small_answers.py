#!/usr/bin/env python3
"""Many phones sending many small files at once: the longest single answer. Each phone (8 by
default) posts a manifest of its files (1,000 of 64 bytes by default), then all of them PUT their
files at the same time, each over one kept-alive connection (one curl run per phone); every PUT's
time (curl's time_total: the request sent, the answer read) is kept. Prints, per harness program,
the longest answer, the 99th percentile and the wall time, as medians over the rounds.

  small_answers.py --harness PROGRAM [--baseline PROGRAM]... [--phones N] [--files N] [--rounds N]

Every --baseline (another build of the harness, for example of an earlier commit) is measured
too, alternating with --harness in every round, in an order rotated from round to round, each run
on a fresh data folder, and the medians are printed side by side with their ratios. Uses
upload_bench.py's harness driver; needs curl and openssl."""

import argparse
import os
import shutil
import statistics
import sys
import tempfile
import time

import upload_bench
from upload_bench import BenchError, Harness, Phone, Transfers, commit, fail, file_url, make_tiny, manifest, pair, say, stop_all

# Each phone connects from an address of its own (127.0.0.N), as phones on a network do, so that
# pairing eight of them stays within the harness's attempts per address.
_curl_args = upload_bench.curl_args


def curl_args(phone):
    return _curl_args(phone) + ["--interface", f"127.0.0.{10 + phone.index}"]


upload_bench.curl_args = curl_args


def measure(program, args, files, certs):
    """One run of `program` on a fresh data folder: (longest answer, 99th percentile, wall), in s."""
    tmp = tempfile.mkdtemp(prefix="small-answers.", dir=args.tmp)
    # Each run pairs the phones anew.
    for phone in certs:
        phone.device_id = phone.folder = None
    try:
        h = Harness(program, os.path.join(tmp, "data"), os.path.join(tmp, "harness.log"))
        scratch = os.path.join(tmp, "scratch")
        phones = certs
        for i, phone in enumerate(phones):
            pair(h, phone, os.path.join(tmp, "received", f"phone-{i + 1}"), scratch)
        entries = [(os.path.basename(p), 64, d) for p, d in files]
        sessions = [manifest(h, p, entries, scratch)[0] for p in phones]
        began = time.monotonic()
        runs = [Transfers(p, [(file_url(h, s, path), src) for (path, _, _), (src, _) in zip(entries, files)],
                          os.path.join(tmp, f"curl-{p.index}.conf"), timed=True) for p, s in zip(phones, sessions)]
        times = []
        for p, r in zip(phones, runs):
            if r.wait().check((204,), p.name) != 1:
                fail(f"{p.name}: curl opened more than one connection")
            times += r.seconds
        wall = time.monotonic() - began
        for p, s in zip(phones, sessions):
            commit(h, p, s, scratch)
        h.quit()
        times.sort()
        return times[-1], times[int(0.99 * (len(times) - 1))], wall
    except BenchError:
        shutil.copy(os.path.join(tmp, "harness.log"), os.path.join(args.tmp or tempfile.gettempdir(), "small-answers-failed.log"))
        raise
    finally:
        stop_all()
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
            # Rotated, so that no program always runs first or last in a round.
            for p in [(r + i) % len(programs) for i in range(len(programs))]:
                program = programs[p]
                # A run that fails (a pairing not answered) is run again, once.
                try:
                    got = measure(program, args, files, certs)
                except BenchError as error:
                    say(f"{names[p]}, round {r + 1}: {error}; running it again")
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
