#!/usr/bin/env python3
"""Times a jobs run (gapseek --jobs) against single runs of the same jobs on
one page-cached source, alternating them, and prints per case the ratio of
the wall times run pair by run pair (median, and the range over the pairs).

    python3 bench/jobs_bench.py [--size-mib 1024] [--runs 3] [--threads 1] [--work DIR]
                                [--throttle-mbps 300]

Cases: 10,000 jobs of one missing length (64 KiB, distinct random CRC-32s)
against one job of that length; 8 jobs of 8 lengths from 64 B to 16 MiB
against the sum of the 8 single runs. With --threads above 1, these run on
that many threads, and each of them (and a single run) is timed again
against itself on one thread. Builds a release gapseek under build/bench.
The jobs seek whole files (empty inputs), so no input is read.

With --throttle-mbps (root only), the 8-lengths case runs again on a loop
device over the source whose reads the block I/O controller limits to that
many MB/s (cgroup v2's io.max, or v1's blkio), its page cache dropped before
every run, so each pass reads the device."""

import argparse
import os
import random
import statistics
import subprocess
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LENGTHS = [64, 512, 4096, 32768, 262144, 1 << 20, 4 << 20, 16 << 20]


def build():
    build_dir = os.path.join(ROOT, "build/bench")
    subprocess.run(["cmake", "-S", ROOT, "-B", build_dir, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                    "-DBUILD_TESTING=OFF"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build_dir, "--target", "gapseek"], check=True, stdout=subprocess.DEVNULL)
    return os.path.join(build_dir, "gapseek/gapseek")


def make_source(path, size):
    if os.path.exists(path) and os.path.getsize(path) == size:
        return
    with open(path, "wb") as f:
        for _ in range(size >> 24):
            f.write(os.urandom(1 << 24))


def jobs_file(path, jobs):
    with open(path, "w") as f:
        for length, crc in jobs:
            f.write("missing-end\t\t%d\t%08x\n" % (length, crc))
    return path


def wall(commands, prefix=()):
    """Wall seconds of running the commands one after another."""
    start = time.monotonic()
    for cmd in commands:
        subprocess.run(list(prefix) + cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
    return time.monotonic() - start


class Throttled:
    """A loop device over path, and a command prefix that runs a command in a
    cgroup whose reads of it are limited to mbps MB/s, from a cold cache."""

    def __init__(self, path, mbps, work):
        self.device = subprocess.run(["losetup", "-f", "--show", "-r", path], check=True, capture_output=True,
                                     text=True).stdout.strip()
        dev = os.stat(self.device).st_rdev
        major_minor = "%d:%d" % (os.major(dev), os.minor(dev))
        rate = mbps * 1000 * 1000
        if os.path.exists("/sys/fs/cgroup/cgroup.controllers"):
            self.group = "/sys/fs/cgroup/jobs_bench"
            os.makedirs(self.group, exist_ok=True)
            with open(os.path.join(self.group, "io.max"), "w") as f:
                f.write("%s rbps=%d" % (major_minor, rate))
            tasks = os.path.join(self.group, "cgroup.procs")
        else:
            self.group = "/sys/fs/cgroup/blkio/jobs_bench"
            os.makedirs(self.group, exist_ok=True)
            with open(os.path.join(self.group, "blkio.throttle.read_bps_device"), "w") as f:
                f.write("%s %d" % (major_minor, rate))
            tasks = os.path.join(self.group, "tasks")
        script = os.path.join(work, "throttled.sh")
        with open(script, "w") as f:
            f.write('#!/bin/sh\necho $$ > %s\nblockdev --flushbufs %s\nexec "$@"\n' % (tasks, self.device))
        os.chmod(script, 0o755)
        self.prefix = [script]

    def close(self):
        subprocess.run(["losetup", "-d", self.device], check=False)
        os.rmdir(self.group)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--size-mib", type=int, default=1024)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--threads", type=int, default=1)
    parser.add_argument("--work", default="/tmp/jobs_bench")
    parser.add_argument("--throttle-mbps", type=int)
    args = parser.parse_args()
    os.makedirs(args.work, exist_ok=True)
    gapseek = build()
    source = os.path.join(args.work, "source")
    make_source(source, args.size_mib << 20)
    empty = os.path.join(args.work, "empty")
    open(empty, "wb").close()
    os.environ["GAPSEEK_THREADS"] = str(args.threads)
    rng = random.Random(7)

    many = jobs_file(os.path.join(args.work, "many"), [(65536, rng.getrandbits(32)) for _ in range(10000)])
    one = jobs_file(os.path.join(args.work, "one"), [(65536, rng.getrandbits(32))])
    eight_jobs = [(length, rng.getrandbits(32)) for length in LENGTHS]
    eight = jobs_file(os.path.join(args.work, "eight"), eight_jobs)
    singles = [[gapseek, "missing-end", empty, str(length), "%08x" % crc, source] for length, crc in eight_jobs]
    cases = [
        ("10,000 jobs of 64 KiB / one job", [[gapseek, "--jobs", many, source]],
         [[gapseek, "--jobs", one, source]]),
        ("8 jobs of 8 lengths / 8 single runs", [[gapseek, "--jobs", eight, source]], singles),
    ]
    wall([[gapseek, "--jobs", one, source]])  # the source into the page cache
    for name, a, b in cases:
        report(name, [wall(a) / wall(b) for _ in range(args.runs)])
    if args.threads > 1:
        # The same commands on the threads asked for against one thread,
        # a single run's beside them.
        one_thread = ["env", "GAPSEEK_THREADS=1"]
        for name, a in [("one job", [[gapseek, "--jobs", one, source]]),
                        ("a single run", [singles[4]]),
                        ("8 jobs of 8 lengths", [[gapseek, "--jobs", eight, source]]),
                        ("10,000 jobs of 64 KiB", [[gapseek, "--jobs", many, source]])]:
            report("%s, %d threads / one" % (name, args.threads),
                   [wall(a) / wall(a, one_thread) for _ in range(args.runs)])
    if args.throttle_mbps:
        throttled = Throttled(source, args.throttle_mbps, args.work)
        try:
            device = throttled.device
            a = [[gapseek, "--jobs", eight, device]]
            b = [[gapseek, "missing-end", empty, str(length), "%08x" % crc, device] for length, crc in eight_jobs]
            report("8 jobs / 8 single runs, %d MB/s" % args.throttle_mbps,
                   [wall(a, throttled.prefix) / wall(b, throttled.prefix) for _ in range(args.runs)])
        finally:
            throttled.close()


def report(name, ratios):
    print("%-40s %.2f (%.2f-%.2f)" % (name, statistics.median(ratios), min(ratios), max(ratios)), flush=True)


if __name__ == "__main__":
    main()
