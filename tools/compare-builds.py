#!/usr/bin/env python3
"""Runs an old and a new build of gapseek and zerofit on the same generated
cases and reports every difference: standard output, standard error, exit
status, and each file left in the case's directory (name, type, mode, bytes).
A restructuring must leave all of these as they were.

    python3 tools/compare-builds.py --old DIR --new DIR --work DIR
        [--jobs 2] [--timeout 60] [--only REGEX] [--list] [--keep]

DIR for --old and --new holds the two programs, directly or as a build tree
does (DIR/gapseek/gapseek, DIR/zerofit/zerofit); --old-gapseek,
--old-zerofit, --new-gapseek and --new-zerofit name a program each instead.

Every case is made from a fixed seed, so a run makes the same files, commands
and environments every time. Both builds run a case in the same directory
(WORK/slotN/case), laid out afresh for each, so paths in messages are the
same; each run has a deadline, after which its process group is killed (a
case may set a shorter one: passing it is a difference too).

Each gapseek single run with a source is run again as the one line of a
jobs file against the same source, with the same environment and standard
streams: the case NAME/jobs-line, compared old against new as any case. On
the new build it is also cross checked ("C14") against its single run: past
the single run's setup, the job's lines without their "1: " must be the
single run's, with its status and files. Twins known to differ today are
listed in CROSS_CHECK_KNOWN, with why; their differences are printed as
known and do not fail the run.

The memory cases run under ulimit -v, their limits set from what the old
build needs for a tiny window, measured at the start (printed), plus their
window's length.

With --keep the directories of a case that differs are kept under
WORK/differences/. Exit status: 0 when every case is identical and every
cross check passes or is known to differ, 1 when one differs (or a run hit
its deadline), 2 when the harness cannot run."""

import argparse
import concurrent.futures
import dataclasses
import difflib
import hashlib
import os
import random
import re
import shlex
import shutil
import signal
import stat
import subprocess
import sys
import threading
import time
import zlib

KIB = 1 << 10
MIB = 1 << 20
GIB = 1 << 30

# The scan's own sizes, so that cases land on both sides of each: the block
# read at a time (windows up to it are kept beside it in one buffer), the
# longest window kept in a ring, and the least share of a thread.
BLOCK = 1 * MIB
RING_MAX = 32 * MIB
SEGMENT_MIN = 16 * MIB

# ---------------------------------------------------------------------------
# CRC-32 over long runs of zero bytes, without feeding them: the register
# after n zero bytes is a linear map of the register before, applied here by
# squaring the one-zero-bit operator (the method of zlib's crc32_combine).


def _gf2_times(mat, vec):
    total, i = 0, 0
    while vec:
        if vec & 1:
            total ^= mat[i]
        vec >>= 1
        i += 1
    return total


def _gf2_square(mat):
    return [_gf2_times(mat, mat[n]) for n in range(32)]


def _extend_by_zeros(reg, count):
    op = [0xEDB88320] + [1 << (n - 1) for n in range(1, 32)]  # one zero bit
    for _ in range(3):
        op = _gf2_square(op)  # then one zero byte
    while count:
        if count & 1:
            reg = _gf2_times(op, reg)
        count >>= 1
        if count:
            op = _gf2_square(op)
    return reg


def crc_zeros(crc, count):
    """The CRC-32 of the bytes whose CRC-32 is crc followed by count zeros."""
    return _extend_by_zeros(crc ^ 0xFFFFFFFF, count) ^ 0xFFFFFFFF


# A byte sequence that may hold long zero runs is a list of parts: bytes, or
# an int for that many zero bytes. Zero runs stay cheap to hash the CRC of,
# and can be left as holes when laid into a file.


def seq_len(seq):
    return sum(p if isinstance(p, int) else len(p) for p in seq)


def seq_crc(seq, crc=0):
    for part in seq:
        crc = crc_zeros(crc, part) if isinstance(part, int) else zlib.crc32(part, crc)
    return crc


ZERO_CHUNK = bytes(MIB)


def seq_digest(seq, kind):
    h = hashlib.new(kind)
    for part in seq:
        if isinstance(part, int):
            for _ in range(part // MIB):
                h.update(ZERO_CHUNK)
            h.update(ZERO_CHUNK[: part % MIB])
        else:
            h.update(part)
    return h.hexdigest()


def seq_bytes(seq):
    return b"".join(bytes(p) if isinstance(p, int) else p for p in seq)


def forge_crc(block, want, rng):
    """block with 4 consecutive bytes near its end changed so that its
    CRC-32 is want: a window that matches the needed CRC-32 but whose
    repaired file has another digest. The CRC is affine over GF(2), so the 32
    bits of the patch solve a linear system."""
    pos = len(block) - 4 - rng.randrange(min(len(block) - 3, 64))
    base = bytearray(block)
    base[pos : pos + 4] = bytes(4)
    tail = len(base) - pos
    zero = zlib.crc32(bytes(tail))
    # The linear part of a vector with zeros before pos is that of its tail.
    cols = []
    for bit in range(32):
        e = bytearray(tail)
        e[bit // 8] = 1 << (bit % 8)
        cols.append(zlib.crc32(e) ^ zero)
    basis = {}
    for i, vec in enumerate(cols):
        combo = 1 << i
        for b in range(31, -1, -1):
            if not (vec >> b) & 1:
                continue
            if b in basis:
                vec ^= basis[b][0]
                combo ^= basis[b][1]
            else:
                basis[b] = (vec, combo)
                break
    rest, patch = want ^ zlib.crc32(base), 0
    for b in range(31, -1, -1):
        if (rest >> b) & 1:
            rest ^= basis[b][0]
            patch ^= basis[b][1]
    base[pos : pos + 4] = patch.to_bytes(4, "little")
    assert zlib.crc32(base) == want
    return bytes(base)


# ---------------------------------------------------------------------------
# The files of a case, as values: laid out afresh for each run.


@dataclasses.dataclass
class Blob:
    """A regular file of size bytes: pieces written at their offsets in
    order (later ones over earlier ones), the rest left as holes."""

    size: int
    pieces: list = dataclasses.field(default_factory=list)
    mode: int = 0o644

    def put(self, offset, data):
        self.pieces.append((offset, data))
        return self

    def put_seq(self, offset, seq, zeros_as_holes=False):
        for part in seq:
            if isinstance(part, int):
                if not zeros_as_holes:
                    self.pieces.append((offset, bytes(part)))
                offset += part
            else:
                self.pieces.append((offset, part))
                offset += len(part)
        return self


def data_file(content, mode=0o644):
    return Blob(len(content), [(0, content)], mode)


@dataclasses.dataclass
class Dir:
    pass


@dataclasses.dataclass
class Link:
    target: str


def materialize(files, root):
    os.makedirs(root)
    for rel, layout in sorted(files.items()):
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        if isinstance(layout, Dir):
            os.makedirs(path, exist_ok=True)
        elif isinstance(layout, Link):
            os.symlink(layout.target, path)
        else:
            with open(path, "wb") as f:
                for offset, data in layout.pieces:
                    f.seek(offset)
                    f.write(data)
                f.truncate(layout.size)
            os.chmod(path, layout.mode)


# Files are compared by a digest of their bytes that reads only their data:
# the 64 KiB blocks that are not all zeros, with their index, and the size.
# Equal bytes give equal digests whatever holes they are stored with, and a
# sparse file of gigabytes costs the reading of its data alone.
HASH_BLOCK = 64 * KIB
SHOWN_MAX = 256 * KIB  # files kept whole, to show where two differ


def file_digest(path, size):
    h = hashlib.sha256(str(size).encode())
    zero = bytes(HASH_BLOCK)
    with open(path, "rb") as f:
        fd = f.fileno()
        done = 0  # blocks before this index are hashed
        at = 0
        while at < size:
            try:
                start = os.lseek(fd, at, os.SEEK_DATA)
            except OSError:
                break
            end = os.lseek(fd, start, os.SEEK_HOLE)
            for index in range(max(done, start // HASH_BLOCK), (end + HASH_BLOCK - 1) // HASH_BLOCK):
                block = os.pread(fd, HASH_BLOCK, index * HASH_BLOCK)
                if block != zero[: len(block)]:
                    h.update(index.to_bytes(8, "little"))
                    h.update(block)
                done = index + 1
            at = end
    return h.hexdigest()


def snapshot(root):
    entries = {}
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames.sort()
        for name in sorted(dirnames + filenames):
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, root)
            st = os.lstat(path)
            mode = stat.S_IMODE(st.st_mode)
            if stat.S_ISLNK(st.st_mode):
                entries[rel] = ("link", os.readlink(path), None)
            elif stat.S_ISDIR(st.st_mode):
                entries[rel] = ("dir", mode, None)
            elif stat.S_ISREG(st.st_mode):
                shown = None
                if st.st_size <= SHOWN_MAX:
                    with open(path, "rb") as f:
                        shown = f.read()
                entries[rel] = ("file", mode, st.st_size, file_digest(path, st.st_size), shown)
            else:
                entries[rel] = ("other", stat.S_IFMT(st.st_mode), None)
    return entries


# ---------------------------------------------------------------------------
# Cases.


@dataclasses.dataclass
class Setup:
    files: dict
    script: str  # bash, in the case's directory; gapseek and zerofit are functions
    env: dict = dataclasses.field(default_factory=dict)
    call: object = None  # the GapseekCall the script makes, when it makes one
    deadline: float = None  # seconds, when shorter than --timeout


@dataclasses.dataclass
class Case:
    name: str
    program: str
    family: str
    build: object  # () -> Setup, deterministic
    twin_of: str = None  # for a single run made a jobs line: the single run's case
    has_twin: bool = False
    # Run while no other case so marked runs: a scan that takes every
    # processor for seconds, whose deadline must not measure its neighbours.
    alone: bool = False


HAS_AVX512 = False
try:
    with open("/proc/cpuinfo") as _cpuinfo:
        HAS_AVX512 = re.search(r"^flags\s*:.*\bavx512f\b", _cpuinfo.read(), re.M) is not None
except OSError:
    pass

KERNELS = ["serial", "portable"] + (["avx512"] if HAS_AVX512 else [])
DIGEST_KINDS = ["md5", "sha1", "sha256"]


def rng_for(name):
    # Seeding with a string hashes it with SHA-512: the same on every run,
    # unlike hash(), which is salted per process.
    return random.Random("compare-builds/" + name)


def command(program, args, pipe_from=None, redirect=""):
    text = program + " " + shlex.join(args) if args else program
    if pipe_from:
        text = f"cat {shlex.quote(pipe_from)} | {text}"
    if redirect:
        text += " " + redirect
    return text


JOBS_FILE = "jobs.txt"


@dataclasses.dataclass
class GapseekCall:
    """One gapseek command line, kept as its parts so that a single run can
    be made again as a line of a jobs file."""

    args: list
    pipe_from: str = None
    redirect: str = ""
    limit_kib: int = None  # address space, as ulimit -v takes it
    as_jobs_line: bool = False  # run as gapseek --jobs JOBS_FILE SOURCE
    jobs_text: str = None  # then the jobs file's one line

    def script(self):
        args = ["--jobs", JOBS_FILE, self.args[4]] if self.as_jobs_line else self.args
        text = command("gapseek", args, pipe_from=self.pipe_from, redirect=self.redirect)
        if self.limit_kib is not None:
            # On the whole script, cat included: it needs far less than any
            # limit here, and the program is then started as in every case.
            text = f"ulimit -v {self.limit_kib}\n{text}"
        return text

    def jobs_line(self):
        """The single run's arguments without the source, as a jobs file's
        line; None when they cannot be one (a field with a tab or a line
        break, or a line the jobs file would skip or cut)."""
        if self.as_jobs_line or not 5 <= len(self.args) <= 7 or self.args[0] == "--jobs":
            return None
        fields = self.args[:4] + self.args[5:]
        if any("\t" in f or "\n" in f for f in fields) or fields[-1].endswith("\r") or fields[0].startswith("#"):
            return None
        return "\t".join(fields) + "\n"


def gapseek_setup(files, args, env=None, *, pipe_from=None, redirect="", limit_kib=None, deadline=None):
    call = GapseekCall(list(args), pipe_from, redirect, limit_kib)
    return Setup(files, call.script(), dict(env or {}), call, deadline)


def wrong_hex(rng, length):
    return "".join(rng.choice("0123456789abcdef") for _ in range(length))


@dataclasses.dataclass
class Gap:
    """A complete file split into the part kept (input_file) and the part
    missing, which the source may hold."""

    mode: str
    kept: bytes
    missing: list  # seq

    def complete(self):
        return [self.kept] + self.missing if self.mode == "missing-end" else self.missing + [self.kept]

    def size(self):
        return len(self.kept) + seq_len(self.missing)

    def crc_hex(self):
        return "%08x" % seq_crc(self.complete())

    def digest(self, kind):
        return seq_digest(self.complete(), kind)

    def args(self, source=None, output=None, digest=None, input_name="in.bin"):
        args = [self.mode, input_name, str(self.size()), self.crc_hex()]
        for extra in (source, output, digest):
            if extra is None:
                break
            args.append(extra)
        return args


def digest_arg(rng, gap, kind, ok, upper=False):
    text = gap.digest(kind) if ok else wrong_hex(rng, len(hashlib.new(kind).hexdigest()))
    return text.upper() if upper else text


def random_gap(rng, mode, kept_len, window):
    return Gap(mode, rng.randbytes(kept_len), [rng.randbytes(window)])


# --- gapseek: arguments, environment, files --------------------------------


def small_fixture(rng, mode="missing-end"):
    """A valid small job: in.bin, and src.bin holding the missing part once,
    with a decoy of the same CRC-32 before it."""
    gap = random_gap(rng, mode, 1000, 100)
    src = Blob(3000).put(0, rng.randbytes(3000))
    crc = seq_crc(gap.missing)
    src.put(700, forge_crc(rng.randbytes(100), crc, rng))
    src.put(1500, gap.missing[0])
    files = {"in.bin": data_file(gap.kept), "src.bin": src}
    return gap, files


def gapseek_arg_cases():
    cases = []

    def add(name, make):
        cases.append(Case("gapseek/args/" + name, "gapseek", "gapseek-args", make))

    def with_args(name, edit, mode="missing-end", env=None, redirect=""):
        def make():
            rng = rng_for(name)
            gap, files = small_fixture(rng, mode)
            args = gap.args("src.bin", "out.bin", gap.digest("md5"))
            return gapseek_setup(files, edit(args, gap, rng), env, redirect=redirect)

        add(name, make)

    for count in range(0, 10):
        for mode in ("missing-end", "missing-start"):

            def edit(args, gap, rng, count=count):
                return (args + ["extra", "more"])[:count]

            with_args(f"count-{count}-{mode}", edit, mode)
    modes = ["missing-start", "missing-end", "Missing-End", "MISSING-START", "missing_end", "missing",
             "end", "start", "", "--missing-end", "missing-end ", " missing-end", "-", "missing-endx"]
    for i, text in enumerate(modes):
        with_args(f"mode-{i}", lambda a, g, r, t=text: [t] + a[1:])
        with_args(f"mode-{i}-bare", lambda a, g, r, t=text: [t] + a[1:4])
    sizes = ["", "0", "1", "999", "1000", "1001", "1099", "1100", "1101", "01100", "+1100", "-1100",
             " 1100", "1100 ", "1_100", "1e3", "0x44c", "1100.0", "18446744073709551615",
             "18446744073709551616", "99999999999999999999999999", "abc", "\u0661\u0661\u0660\u0660"]
    for i, text in enumerate(sizes):
        with_args(f"size-{i}", lambda a, g, r, t=text: a[:2] + [t] + a[3:])
        with_args(f"size-{i}-bare", lambda a, g, r, t=text: a[:2] + [t] + a[3:4])
    crc_edits = [
        lambda c: c, lambda c: c.upper(), lambda c: c.lstrip("0") or "0", lambda c: "0" + c,
        lambda c: "00" + c, lambda c: "+" + c, lambda c: "0x" + c, lambda c: "-" + c,
        lambda c: "-1", lambda c: "g", lambda c: "", lambda c: "100000000", lambda c: "000000000",
        lambda c: "ffffffff", lambda c: " " + c, lambda c: c + " ", lambda c: "1234567890",
        lambda c: c[:7], lambda c: c[1:] + "0", lambda c: "0",
    ]
    for i, fn in enumerate(crc_edits):
        with_args(f"crc-{i}", lambda a, g, r, f=fn: a[:3] + [f(a[3])] + a[4:])
        with_args(f"crc-{i}-start", lambda a, g, r, f=fn: a[:3] + [f(a[3])] + a[4:], "missing-start")
    digest_edits = {
        "md5": lambda g, r: g.digest("md5"),
        "md5-upper": lambda g, r: g.digest("md5").upper(),
        "md5-mixed": lambda g, r: "".join(c.upper() if i % 2 else c for i, c in enumerate(g.digest("md5"))),
        "sha1": lambda g, r: g.digest("sha1"),
        "sha1-upper": lambda g, r: g.digest("sha1").upper(),
        "sha256": lambda g, r: g.digest("sha256"),
        "sha256-upper": lambda g, r: g.digest("sha256").upper(),
        "md5-wrong": lambda g, r: wrong_hex(r, 32),
        "sha1-wrong": lambda g, r: wrong_hex(r, 40),
        "sha256-wrong": lambda g, r: wrong_hex(r, 64),
        "empty": lambda g, r: "",
        "hex-31": lambda g, r: g.digest("md5")[:31],
        "hex-33": lambda g, r: g.digest("md5") + "0",
        "hex-39": lambda g, r: g.digest("sha1")[:39],
        "hex-41": lambda g, r: g.digest("sha1") + "a",
        "hex-63": lambda g, r: g.digest("sha256")[:63],
        "hex-65": lambda g, r: g.digest("sha256") + "f",
        "hex-56": lambda g, r: hashlib.sha224(b"x").hexdigest(),
        "hex-128": lambda g, r: hashlib.sha512(b"x").hexdigest(),
        "non-hex-32": lambda g, r: "g" + g.digest("md5")[1:],
        "non-hex-64": lambda g, r: g.digest("sha256")[:63] + "z",
        "0x-32": lambda g, r: "0x" + g.digest("md5")[2:],
        "space-32": lambda g, r: " " + g.digest("md5")[1:],
        "plus-40": lambda g, r: "+" + g.digest("sha1")[1:],
    }
    for key, fn in digest_edits.items():
        for mode in ("missing-end", "missing-start"):
            with_args(f"digest-{key}-{mode}", lambda a, g, r, f=fn: a[:6] + [f(g, r)], mode)
    for flag in ("--help", "--version"):
        with_args(f"{flag[2:]}", lambda a, g, r, f=flag: [f])
        with_args(f"{flag[2:]}-extra", lambda a, g, r, f=flag: [f, "x"])
        with_args(f"{flag[2:]}-after", lambda a, g, r, f=flag: a[:2] + [f])
        with_args(f"{flag[2:]}-closed-stdout", lambda a, g, r, f=flag: [f], redirect=">&-")
        with_args(f"{flag[2:]}-full-stdout", lambda a, g, r, f=flag: [f], redirect=">/dev/full")
        with_args(f"{flag[2:]}-bad-threads", lambda a, g, r, f=flag: [f], env={"GAPSEEK_THREADS": "0"})
    for i, text in enumerate(["-h", "--HELP", "help", "--", "-", "--version=1", "-V", "--help=x"]):
        with_args(f"flag-{i}", lambda a, g, r, t=text: [t])
        with_args(f"flag-{i}-full", lambda a, g, r, t=text: [t] + a[1:])
    threads = ["0", "-1", "", "abc", "1.5", " 2", "2 ", "+2", "0002", "99999999999999999999999", "2x",
               "0x2", "\uff11", "1", "2", "3", "4", "64", "1024", "5000", "4294967296"]
    for i, text in enumerate(threads):
        with_args(f"threads-{i}", lambda a, g, r: a, env={"GAPSEEK_THREADS": text})
        with_args(f"threads-{i}-need-only", lambda a, g, r: a[:4], env={"GAPSEEK_THREADS": text})
        with_args(f"threads-{i}-bad-args", lambda a, g, r: a[:3], env={"GAPSEEK_THREADS": text})
    kernels = ["serial", "portable", "avx512", "", "AVX512", "sse2", "serial ", "auto", "Portable"]
    for i, text in enumerate(kernels):
        with_args(f"kernel-{i}", lambda a, g, r: a, env={"REPAIR_SLIDE_KERNEL": text})
        with_args(f"kernel-{i}-need-only", lambda a, g, r: a[:4], env={"REPAIR_SLIDE_KERNEL": text})
        with_args(f"kernel-{i}-bad-threads", lambda a, g, r: a,
                  env={"REPAIR_SLIDE_KERNEL": text, "GAPSEEK_THREADS": "x"})
        with_args(f"kernel-{i}-help", lambda a, g, r: ["--help"], env={"REPAIR_SLIDE_KERNEL": text})
    return cases


def gapseek_file_cases():
    """Missing files, directories, outputs that cannot be written, the
    lengths around the window's, standard streams closed or full."""
    cases = []

    def add(name, make):
        cases.append(Case("gapseek/files/" + name, "gapseek", "gapseek-files", make))

    def variant(name, edit_args, edit_files=None, redirect="", mode="missing-end", env=None, pipe=None):
        def make():
            rng = rng_for(name)
            gap, files = small_fixture(rng, mode)
            args = edit_args(gap.args("src.bin", "out.bin", gap.digest("md5")), gap)
            if edit_files:
                edit_files(files, gap, rng)
            return gapseek_setup(files, args, env, pipe_from=pipe, redirect=redirect)

        add(name, make)

    def set_file(rel, layout):
        return lambda files, gap, rng: files.__setitem__(rel, layout)

    for mode in ("missing-end", "missing-start"):
        m = mode.split("-")[1]
        variant(f"input-missing-{m}", lambda a, g: a[:1] + ["nope.bin"] + a[2:], mode=mode)
        variant(f"input-missing-need-{m}", lambda a, g: a[:1] + ["nope.bin"] + a[2:4], mode=mode)
        variant(f"input-dir-{m}", lambda a, g: a[:1] + ["adir"] + a[2:], set_file("adir", Dir()), mode=mode)
        variant(f"input-dot-{m}", lambda a, g: a[:1] + ["."] + a[2:4], mode=mode)
        variant(f"input-dev-null-{m}", lambda a, g: a[:1] + ["/dev/null"] + a[2:], mode=mode)
        variant(f"input-pipe-{m}", lambda a, g: a[:1] + ["/dev/stdin"] + a[2:], mode=mode, pipe="in.bin")
        variant(f"input-empty-name-{m}", lambda a, g: a[:1] + [""] + a[2:], mode=mode)
        variant(f"source-missing-{m}", lambda a, g: a[:4] + ["nope.bin"] + a[5:], mode=mode)
        variant(f"source-missing-no-output-{m}", lambda a, g: a[:4] + ["nope.bin"], mode=mode)
        variant(f"source-dir-{m}", lambda a, g: a[:4] + ["adir"] + a[5:], set_file("adir", Dir()), mode=mode)
        variant(f"source-empty-name-{m}", lambda a, g: a[:4] + [""] + a[5:], mode=mode)
        variant(f"source-dev-null-{m}", lambda a, g: a[:4] + ["/dev/null"] + a[5:], mode=mode)
        variant(f"source-empty-{m}", lambda a, g: a, set_file("src.bin", Blob(0)), mode=mode)
        variant(f"source-short-{m}", lambda a, g: a,
                lambda f, g, r: f.__setitem__("src.bin", data_file(r.randbytes(99))), mode=mode)
        variant(f"source-short-pipe-{m}", lambda a, g: a[:4] + ["/dev/stdin"] + a[5:],
                lambda f, g, r: f.__setitem__("src.bin", data_file(r.randbytes(99))), mode=mode, pipe="src.bin")
        variant(f"source-exact-{m}", lambda a, g: a,
                lambda f, g, r: f.__setitem__("src.bin", data_file(g.missing[0])), mode=mode)
        variant(f"source-exact-pipe-{m}", lambda a, g: a[:4] + ["/dev/stdin"] + a[5:],
                lambda f, g, r: f.__setitem__("src.bin", data_file(g.missing[0])), mode=mode, pipe="src.bin")
        variant(f"source-link-{m}", lambda a, g: a[:4] + ["link"] + a[5:], set_file("link", Link("src.bin")), mode=mode)
        variant(f"source-dangling-link-{m}", lambda a, g: a[:4] + ["link"] + a[5:], set_file("link", Link("gone")),
                mode=mode)
        variant(f"output-dir-{m}", lambda a, g: a[:5] + ["adir"] + a[6:], set_file("adir", Dir()), mode=mode)
        variant(f"output-missing-dir-{m}", lambda a, g: a[:5] + ["nodir/out.bin"] + a[6:], mode=mode)
        variant(f"output-empty-name-{m}", lambda a, g: a[:5] + [""] + a[6:], mode=mode)
        variant(f"output-is-source-{m}", lambda a, g: a[:5] + ["src.bin"] + a[6:], mode=mode)
        variant(f"output-is-source-dot-{m}", lambda a, g: a[:5] + ["./src.bin"] + a[6:], mode=mode)
        variant(f"output-link-to-source-{m}", lambda a, g: a[:5] + ["link"] + a[6:], set_file("link", Link("src.bin")),
                mode=mode)
        variant(f"output-is-input-{m}", lambda a, g: a[:5] + ["in.bin"] + a[6:], mode=mode)
        variant(f"output-link-{m}", lambda a, g: a[:5] + ["link"] + a[6:], set_file("link", Link("target.bin")),
                mode=mode)
        variant(f"output-link-loop-{m}", lambda a, g: a[:5] + ["loop"] + a[6:], set_file("loop", Link("loop")),
                mode=mode)
        variant(f"output-existing-{m}", lambda a, g: a[:5] + ["old.bin"] + a[6:],
                lambda f, g, r: f.__setitem__("old.bin", data_file(r.randbytes(5000), 0o600)), mode=mode)
        variant(f"output-existing-rejected-{m}", lambda a, g: a[:5] + ["old.bin", "0" * 64],
                lambda f, g, r: f.__setitem__("old.bin", data_file(r.randbytes(5000), 0o600)), mode=mode)
        variant(f"output-existing-readonly-{m}", lambda a, g: a[:5] + ["old.bin"] + a[6:],
                lambda f, g, r: f.__setitem__("old.bin", data_file(r.randbytes(50), 0o444)), mode=mode)
        variant(f"output-dev-full-{m}", lambda a, g: a[:5] + ["/dev/full"] + a[6:], mode=mode)
        variant(f"output-dev-full-no-digest-{m}", lambda a, g: a[:5] + ["/dev/full"], mode=mode)
        variant(f"output-dev-full-rejected-{m}", lambda a, g: a[:5] + ["/dev/full", "f" * 40], mode=mode)
        variant(f"output-dev-null-{m}", lambda a, g: a[:5] + ["/dev/null"] + a[6:], mode=mode)
        variant(f"output-dev-stdout-{m}", lambda a, g: a[:5] + ["/dev/stdout"] + a[6:], mode=mode)
        variant(f"output-dev-stderr-{m}", lambda a, g: a[:5] + ["/dev/stderr"] + a[6:], mode=mode)
        variant(f"stdout-closed-{m}", lambda a, g: a, redirect=">&-", mode=mode)
        variant(f"stdout-closed-need-{m}", lambda a, g: a[:4], redirect=">&-", mode=mode)
        variant(f"stdout-closed-bad-args-{m}", lambda a, g: a[:3], redirect=">&-", mode=mode)
        variant(f"stdout-closed-threads-{m}", lambda a, g: a, redirect=">&-", mode=mode, env={"GAPSEEK_THREADS": "2"})
        variant(f"stdout-full-{m}", lambda a, g: a, redirect=">/dev/full", mode=mode)
        variant(f"stdout-full-need-{m}", lambda a, g: a[:4], redirect=">/dev/full", mode=mode)
        variant(f"stderr-closed-{m}", lambda a, g: a[:4] + ["nope.bin"], redirect="2>&-", mode=mode)
        variant(f"stderr-full-{m}", lambda a, g: a[:4] + ["nope.bin"], redirect="2>/dev/full", mode=mode)
        variant(f"both-closed-{m}", lambda a, g: a, redirect=">&- 2>&-", mode=mode)
        variant(f"stdin-closed-pipe-source-{m}", lambda a, g: a[:4] + ["/dev/stdin"] + a[5:], redirect="<&-",
                mode=mode)
        variant(f"need-only-{m}", lambda a, g: a[:4], mode=mode)
        variant(f"source-no-output-{m}", lambda a, g: a[:5], mode=mode)
        variant(f"output-no-digest-{m}", lambda a, g: a[:6], mode=mode)

        # The input's length against target_size: zero missing bytes, longer
        # than the file, empty, and target_size 0.
        def sized(delta):
            return lambda a, g: a[:2] + [str(len(g.kept) + delta)] + a[3:]

        variant(f"input-equals-target-{m}", sized(0), mode=mode)
        variant(f"input-equals-target-bare-{m}", lambda a, g: a[:2] + [str(len(g.kept))] + a[3:4], mode=mode)
        variant(f"input-longer-{m}", sized(-1), mode=mode)
        variant(f"input-much-longer-{m}", sized(-999), mode=mode)
        variant(f"missing-one-{m}", sized(1), mode=mode)
        variant(f"target-zero-{m}", lambda a, g: a[:2] + ["0", "0"] + a[4:],
                set_file("in.bin", Blob(0)), mode=mode)
        variant(f"target-zero-bare-{m}", lambda a, g: a[:2] + ["0", "0"],
                set_file("in.bin", Blob(0)), mode=mode)
        variant(f"input-empty-{m}", lambda a, g: a[:2] + ["100", "%08x" % zlib.crc32(g.missing[0])] + a[4:6],
                set_file("in.bin", Blob(0)), mode=mode)
        variant(f"target-huge-{m}", lambda a, g: a[:2] + [str(2**63)] + a[3:6], mode=mode)
        variant(f"target-max-{m}", lambda a, g: a[:2] + [str(2**64 - 1)] + a[3:6], mode=mode)
    return cases


# --- gapseek: scans ---------------------------------------------------------

SMALL_WINDOWS = [1, 2, 3, 4, 5, 7, 8, 15, 16, 17, 31, 32, 33, 63, 64, 65, 100, 127, 128, 129, 255, 256,
                 257, 1000, 1023, 1024, 1025, 4095, 4096, 4097, 10000, 16384, 65535, 65536, 65537, 100000]


def chance_matches(gap, source_len):
    """About how many windows of random bytes have the needed CRC-32 by
    chance: many only for windows of one or two bytes."""
    window = seq_len(gap.missing)
    return max(0, source_len - window + 1) / 256 ** min(window, 4)


def scan_options(rng, gap, files, source, *, digest=None, allow_pipe=True):
    """Picks the output, digest, environment and way of reading for a scan
    whose files are ready; returns the Setup."""
    kind = digest if digest is not None else rng.choice([None, None, "md5", "sha1", "sha256"])
    # Each accepted window is written to a file and flushed to disk: thousands
    # of them take minutes. A window of one or two bytes matches often, and
    # every match is the missing part itself (no two such windows share a
    # CRC-32), so a right digest accepts them all: those go to /dev/null.
    many = chance_matches(gap, files[source].size) > 20
    digest_text = None
    if kind:
        ok = rng.random() < 0.75
        digest_text = digest_arg(rng, gap, kind, ok, upper=rng.random() < 0.1)
        if many and ok:
            output = "/dev/null"
        else:
            output = rng.choice(["out.bin"] * 6 + ["old.bin", "/dev/null"])
    elif many:
        output = rng.choice([None, "/dev/null"])
    else:
        output = rng.choice([None, None, "out.bin", "out.bin", "old.bin"])
    if output == "old.bin":
        files["old.bin"] = data_file(rng.randbytes(rng.randrange(1, 3000)), 0o640)
    env = {}
    if rng.random() < 0.5:
        env["GAPSEEK_THREADS"] = rng.choice(["1", "2", "3"])
    if rng.random() < 0.4:
        env["REPAIR_SLIDE_KERNEL"] = rng.choice(KERNELS)
    pipe = allow_pipe and rng.random() < 0.1
    args = gap.args("/dev/stdin" if pipe else source, output, digest_text)
    return gapseek_setup(files, args, env, pipe_from=source if pipe else None)


def gapseek_scan_cases(count):
    """Random data with the missing part planted at the start, the middle,
    the end, side by side or overlapping, and decoys of the same CRC-32."""
    cases = []
    for i in range(count):
        name = f"gapseek/scan/{i:04d}"

        def make(name=name):
            rng = rng_for(name)
            window = rng.choice(SMALL_WINDOWS)
            mode = rng.choice(["missing-end", "missing-start"])
            kept_len = rng.choice([0, 1, 3, rng.randrange(4, 5000), rng.randrange(4, 5000), rng.randrange(4, 200)])
            gap = random_gap(rng, mode, kept_len, window)
            piece = gap.missing[0]
            shape = rng.choice(["exact", "short", "normal", "normal", "normal", "normal", "long"])
            if shape == "exact":
                size = window
            elif shape == "short":
                size = window - 1
            elif shape == "normal":
                size = window + rng.randrange(0, min(4 * window + 5000, 300 * KIB))
            else:
                size = window + rng.randrange(BLOCK - 2 * window - 1000, BLOCK + 2 * window + 1000)
            src = Blob(size).put(0, rng.randbytes(size))
            if size >= window:
                spots = []
                for _ in range(rng.choice([0, 1, 1, 2, 3])):
                    where = rng.choice(["start", "end", "middle", "middle", "adjacent", "overlap"])
                    if where == "start":
                        spots.append(0)
                    elif where == "end":
                        spots.append(size - window)
                    else:
                        at = rng.randrange(0, size - window + 1)
                        spots.append(at)
                        step = window if where == "adjacent" else max(1, window // 2)
                        if where != "middle" and at + step + window <= size:
                            spots.append(at + step)
                if window >= 4:
                    crc = zlib.crc32(piece)
                    for _ in range(rng.choice([0, 0, 1, 2])):
                        at = rng.randrange(0, size - window + 1)
                        src.put(at, forge_crc(rng.randbytes(window), crc, rng))
                for at in spots:
                    src.put(at, piece)
            files = {"in.bin": data_file(gap.kept), "src.bin": src}
            return scan_options(rng, gap, files, "src.bin")

        cases.append(Case(name, "gapseek", "gapseek-scan", make))
    return cases


def gapseek_block_cases():
    """Windows around the block length and longer (kept in a ring), and
    matches that straddle the boundaries between blocks."""
    cases = []
    windows = [BLOCK - 1, BLOCK, BLOCK + 1, BLOCK + BLOCK // 2, 2 * BLOCK + 3, 3 * BLOCK, 5 * BLOCK + 7]
    for window in windows:
        for variant in range(3):
            name = f"gapseek/long-window/{window}-{variant}"

            def make(name=name, window=window, variant=variant):
                rng = rng_for(name)
                mode = ["missing-end", "missing-start"][variant % 2]
                gap = random_gap(rng, mode, rng.randrange(1, 3000), window)
                size = 2 * window + rng.randrange(0, BLOCK)
                src = Blob(size).put(0, rng.randbytes(size))
                src.put(rng.randrange(0, size - window), forge_crc(rng.randbytes(window), zlib.crc32(gap.missing[0]), rng))
                spots = [0, size - window, BLOCK - window // 3, rng.randrange(0, size - window)]
                for at in rng.sample(spots, rng.randrange(1, 4)):
                    if 0 <= at <= size - window:
                        src.put(at, gap.missing[0])
                files = {"in.bin": data_file(gap.kept), "src.bin": src}
                return scan_options(rng, gap, files, "src.bin", digest=rng.choice(DIGEST_KINDS + [""]))

            cases.append(Case(name, "gapseek", "gapseek-long-window", make))
    for window in [1, 64, 4097, 65536, 300000]:
        for variant in range(2):
            name = f"gapseek/block-boundary/{window}-{variant}"

            def make(name=name, window=window, variant=variant):
                rng = rng_for(name)
                mode = ["missing-end", "missing-start"][variant]
                gap = random_gap(rng, mode, rng.randrange(1, 3000), window)
                size = 3 * BLOCK + rng.randrange(0, 1000)
                src = Blob(size).put(0, rng.randbytes(size))
                for k in (1, 2, 3):
                    at = k * BLOCK - rng.randrange(0, window + 1)
                    if 0 <= at <= size - window:
                        src.put(at, gap.missing[0])
                files = {"in.bin": data_file(gap.kept), "src.bin": src}
                return scan_options(rng, gap, files, "src.bin")

            cases.append(Case(name, "gapseek", "gapseek-long-window", make))
    return cases


def gapseek_dense_cases():
    """A run of one repeated byte longer than the window: every window in it
    matches, one line each."""
    cases = []
    for i in range(40):
        name = f"gapseek/dense/{i:02d}"

        def make(name=name, i=i):
            rng = rng_for(name)
            byte = [0, 0xFF, 0x41, 0][i % 4]
            run = rng.choice([100, 1000, 4096, 5000, 12000, 20000])
            window = rng.choice([1, 2, 16, 100, run // 2, run - 1, run, run + 1, max(1, run - 4000)])
            mode = rng.choice(["missing-end", "missing-start"])
            gap = Gap(mode, rng.randbytes(rng.randrange(0, 3000)), [bytes([byte]) * window])
            size = run + rng.randrange(0, 50000)
            src = Blob(size).put(0, rng.randbytes(size))
            src.put(rng.choice([0, size - run, rng.randrange(0, size - run + 1)]), bytes([byte]) * run)
            files = {"in.bin": data_file(gap.kept), "src.bin": src}
            return scan_options(rng, gap, files, "src.bin")

        cases.append(Case(name, "gapseek", "gapseek-dense", make))
    return cases


def gapseek_sparse_cases():
    """Sources with holes at the start, in the middle and at the end, and the
    same zeros stored as data; missing parts of zeros (windows wholly in a
    hole), of data and zeros (windows that a hole enters), or of data."""
    cases = []
    page = 4 * KIB
    for i in range(90):
        name = f"gapseek/sparse/{i:02d}"

        def make(name=name, i=i):
            rng = rng_for(name)
            zeros_as_holes = i % 3 != 2
            mode = rng.choice(["missing-end", "missing-start"])
            # Layout: [hole] data [hole] data [hole]; each part a whole number
            # of pages so the holes are real ones.
            parts = []
            for kind in ("hole", "data", "hole", "data", "hole"):
                if rng.random() < 0.3:
                    continue
                pages = rng.randrange(1, 12) if kind == "hole" else rng.randrange(1, 40)
                parts.append((kind, pages * page))
            if not any(k == "data" for k, _ in parts):
                parts.append(("data", page))
            size = sum(n for _, n in parts)
            src = Blob(size)
            holes, at = [], 0
            for kind, n in parts:
                if kind == "data":
                    src.put(at, rng.randbytes(n))
                else:
                    holes.append((at, n))
                    if not zeros_as_holes:
                        src.put(at, bytes(n))
                at += n
            style = rng.choice(["zeros", "zeros", "edge", "data"])
            longest = max([n for _, n in holes], default=0)
            if style == "zeros" and longest:
                # At most a few thousand windows fit in the longest hole.
                # Every window wholly in a hole matches: at most a few
                # thousand fit in the longest, and a short window only where
                # the holes are short.
                window = rng.randrange(max(1, longest - 5000), longest + 1)
                if longest <= 8 * KIB and rng.random() < 0.5:
                    window = rng.randrange(1, 64)
                missing = [window]
            elif style == "edge" and holes:
                # Data and then zeros, planted so the zeros fall in a hole.
                at, n = rng.choice(holes)
                lead = rng.randrange(1, 3000)
                zeros = rng.randrange(1, n + 1)
                missing = [rng.randbytes(lead), zeros]
                if at >= lead:
                    src.put_seq(at - lead, missing, zeros_as_holes=True)
            else:
                window = rng.choice([1, 17, 4096, 5000, 40000])
                missing = [rng.randbytes(window)]
                window = min(window, size)
                spot = rng.randrange(0, size - window + 1)
                src.put(spot, missing[0][: size - spot])
            if size > 3 * page and rng.random() < 0.3:
                # A hole past the data, made by extending the file.
                src.size += rng.randrange(1, 8) * page
            gap = Gap(mode, rng.randbytes(rng.randrange(0, 3000)), missing)
            files = {"in.bin": data_file(gap.kept), "src.bin": src}
            return scan_options(rng, gap, files, "src.bin")

        cases.append(Case(name, "gapseek", "gapseek-sparse", make))
    # Long sparse sources whose few data pages the scan alone reads.
    for i in range(8):
        name = f"gapseek/sparse-long/{i}"

        def make(name=name, i=i):
            rng = rng_for(name)
            window = rng.choice([64, 4096, 70000])
            gap = random_gap(rng, ["missing-end", "missing-start"][i % 2], rng.randrange(1, 3000), window)
            size = rng.choice([64 * MIB, 1 * GIB, 5 * GIB]) + rng.randrange(0, page)
            src = Blob(size)
            for _ in range(6):
                src.put(rng.randrange(0, size - 64 * KIB), rng.randbytes(rng.randrange(1, 64 * KIB)))
            for at in (0, rng.randrange(0, size - window), size - window)[: rng.randrange(1, 4)]:
                src.put(at, gap.missing[0])
            files = {"in.bin": data_file(gap.kept), "src.bin": src}
            return scan_options(rng, gap, files, "src.bin", allow_pipe=False)

        cases.append(Case(name, "gapseek", "gapseek-sparse", make))
    return cases


def gapseek_huge_window_cases():
    """Windows past the ring's limit, read a second time one window behind;
    sparse so they stay cheap."""
    cases = []
    page = 4 * KIB

    def add(name, make, alone=False):
        cases.append(Case("gapseek/huge-window/" + name, "gapseek", "gapseek-huge-window", make, alone=alone))

    def planted(name, window, *, mode="missing-end", pipe=False, env=None, digest="md5", zero_missing=False):
        def make():
            rng = rng_for(name)
            if zero_missing:
                missing = [window]
            else:
                # Data at both ends of the window and zeros between them.
                head, tail = rng.randbytes(64 * KIB), rng.randbytes(64 * KIB)
                missing = [head, window - 128 * KIB, tail]
            gap = Gap(mode, rng.randbytes(rng.randrange(1, 3000)), missing)
            size = window + 40 * MIB + rng.randrange(0, page)
            src = Blob(size)
            if zero_missing:
                # Data close after a hole a little longer than the window: a
                # few windows lie wholly in the hole.
                src.size = window + 300 + page
                src.put(window + 300, rng.randbytes(page))
            else:
                at = rng.randrange(512 * KIB // page, 8 * MIB // page) * page
                src.put(0, rng.randbytes(256 * KIB))
                src.put_seq(at, missing, zeros_as_holes=True)
                src.put(at + window + 3 * MIB, rng.randbytes(100 * KIB))
                src.put(size - 100, rng.randbytes(100))
            files = {"in.bin": data_file(gap.kept), "src.bin": src}
            args = gap.args("/dev/stdin" if pipe else "src.bin", "out.bin", gap.digest(digest) if digest else None)
            return gapseek_setup(files, args, env, pipe_from="src.bin" if pipe else None)

        add(name, make)

    planted("ring-max", RING_MAX)
    planted("ring-max-plus-1", RING_MAX + 1, mode="missing-start", digest="sha256")
    planted("40MiB-threads", 40 * MIB, env={"GAPSEEK_THREADS": "2"}, digest="sha1")
    planted("40MiB-portable", 40 * MIB, mode="missing-start", env={"REPAIR_SLIDE_KERNEL": "portable"}, digest=None)
    planted("33MiB-pipe", 33 * MIB, pipe=True)
    planted("zeros-in-hole", 40 * MIB, zero_missing=True)
    planted("zeros-in-hole-start", 33 * MIB + 5, zero_missing=True, mode="missing-start", digest=None)

    def beyond(name, window, mode):
        # A window of gigabytes over a source whose little data opens and
        # closes it; no window matches, so nothing of that size is hashed.
        def make():
            rng = rng_for(name)
            gap = Gap(mode, rng.randbytes(2000), [rng.randbytes(9), window - 9])
            src = Blob(window + 5000).put(0, rng.randbytes(9)).put(window + 1000, rng.randbytes(4000))
            files = {"in.bin": data_file(gap.kept), "src.bin": src}
            return gapseek_setup(files, gap.args("src.bin", "out.bin"))

        add(name, make)

    beyond("5GiB-no-match-end", 5 * GIB, "missing-end")
    beyond("5GiB-no-match-start", 5 * GIB + 3, "missing-start")

    def long_slide(name, mode):
        # A 32 GiB window over 40 GiB of holes with 9 bytes of data in the
        # middle: every one of the 8 Gi windows holds the data, so no hole
        # can be jumped over and each is slid through, reading zeros. The
        # missing part is zeros, so the needed CRC-32 is that of the window's
        # zeros, which no window has: each differs from it by the data's
        # term moved by the zeros after it, and that is never zero (the
        # CRC-32 polynomial is irreducible, the data no multiple of it).
        # Nothing is hashed or written, and the deadline catches a slide
        # that crawls.
        def make():
            rng = rng_for(name)
            gap = Gap(mode, rng.randbytes(2000), [LONG_SLIDE_WINDOW])
            data = rng.randbytes(9)
            assert zlib.crc32(data) != zlib.crc32(bytes(9))
            at = LONG_SLIDE_SOURCE // 2 + rng.randrange(0, 4096)
            assert LONG_SLIDE_SOURCE - LONG_SLIDE_WINDOW < at < LONG_SLIDE_WINDOW - 9
            src = Blob(LONG_SLIDE_SOURCE).put(at, data)
            files = {"in.bin": data_file(gap.kept), "src.bin": src}
            args = gap.args("src.bin", "out.bin", wrong_hex(rng, 64))
            return gapseek_setup(files, args, deadline=LONG_SLIDE_DEADLINE)

        add(name, make, alone=True)

    long_slide("sparse-40GiB-32GiB-window-end", "missing-end")
    long_slide("sparse-40GiB-32GiB-window-start", "missing-start")
    return cases


LONG_SLIDE_SOURCE = 40 * GIB
LONG_SLIDE_WINDOW = 32 * GIB
LONG_SLIDE_DEADLINE = 20  # seconds; today's build takes 4 to 8 here, alone


# --- gapseek: an address space that barely holds the window ---------------

# The window of the run that measures what the program needs besides the
# window: its code, libraries, stacks and block buffer.
BASE_WINDOW = 100
# Measured at the start with the old build (see address_space_base); the
# cases' limits are built on it. Names and arguments do not depend on it,
# so 0 stands in until then (for --list, say).
ADDRESS_SPACE_BASE = None
ADDRESS_STEP = 64 * KIB  # the measure's resolution
ADDRESS_MARGIN = 256 * KIB  # a limit this far from the window's need


def base_fixture(rng, window, mode="missing-end"):
    gap = random_gap(rng, mode, 1000, window)
    size = window + 2 * BLOCK
    src = Blob(size).put(0, rng.randbytes(size)).put(BLOCK + rng.randrange(0, 4096) * 3, gap.missing[0])
    return gap, {"in.bin": data_file(gap.kept), "src.bin": src}


def address_space_base(build, directory, timeout):
    """The least address space (in bytes, to ADDRESS_STEP) in which a run
    with a window of BASE_WINDOW bytes from a regular file ends as it does
    unlimited, on one thread as the memory cases run. Past it, a run needs
    about its window's length more: the bytes beside the block buffer, or
    the ring."""
    gap, files = base_fixture(rng_for("address-space-base"), BASE_WINDOW)
    args = gap.args("src.bin", "out.bin", gap.digest("md5"))

    def run(limit):
        shutil.rmtree(directory, ignore_errors=True)
        materialize(files, directory)
        kib = None if limit is None else limit // KIB
        setup = gapseek_setup(files, args, {"GAPSEEK_THREADS": "1"}, limit_kib=kib)
        got = execute(setup, build, directory, timeout)
        return (got.status, got.stdout, got.stderr, got.files)

    try:
        normal = run(None)
        if normal[0] != 0:
            print(f"compare-builds: the address-space measure does not run unlimited: {normal[:3]}", file=sys.stderr)
            sys.exit(2)
        low, high = 1, GIB // ADDRESS_STEP
        if run(high * ADDRESS_STEP) != normal:
            print("compare-builds: the address-space measure needs over 1 GiB", file=sys.stderr)
            sys.exit(2)
        while low < high:
            mid = (low + high) // 2
            if run(mid * ADDRESS_STEP) == normal:
                high = mid
            else:
                low = mid + 1
        return high * ADDRESS_STEP
    finally:
        shutil.rmtree(directory, ignore_errors=True)


def gapseek_memory_cases():
    """Runs under an address-space limit (ulimit -v) at the windows where the
    scan's buffers change: up to the block, the window beside the block in
    one buffer; past it, a ring; past RING_MAX, no ring for a regular file
    (read twice), still one for a pipe. A limit a little under the base
    and the window is the window's memory that cannot be had, a little over
    is just enough, and room for the window twice more is what a pipe's
    jobs line takes today. On one thread: each thread's stack and arena
    would move the limits."""
    cases = []
    windows = [BLOCK - 1, BLOCK, BLOCK + 1, SEGMENT_MIN, RING_MAX, RING_MAX + 1]
    limits = [("under", lambda w: w - ADDRESS_MARGIN), ("over", lambda w: w + ADDRESS_MARGIN),
              ("twice", lambda w: 2 * w + 2 * BLOCK + ADDRESS_MARGIN)]

    def add(name, window, pipe, limit_kib_of, mode):
        def make():
            rng = rng_for(name)
            gap, files = base_fixture(rng, window, mode)
            args = gap.args("/dev/stdin" if pipe else "src.bin", "out.bin", gap.digest("md5"))
            return gapseek_setup(files, args, {"GAPSEEK_THREADS": "1"}, pipe_from="src.bin" if pipe else None,
                                 limit_kib=limit_kib_of(ADDRESS_SPACE_BASE or 0))

        cases.append(Case("gapseek/memory/" + name, "gapseek", "gapseek-memory", make))

    for n, window in enumerate(windows):
        for pipe in (False, True):
            for label, extra in limits:
                mode = ["missing-end", "missing-start"][n % 2]
                add(f"{window}-{'pipe' if pipe else 'file'}-{label}", window, pipe,
                    lambda base, extra=extra, window=window: (base + extra(window)) // KIB, mode)
    # The limit a user met: 50000 KiB, where the single run cannot have a
    # 16 MiB window's ring, and its jobs line, which reads the file twice,
    # needs none.
    for pipe in (False, True):
        add(f"{SEGMENT_MIN}-{'pipe' if pipe else 'file'}-ulimit-50000", SEGMENT_MIN, pipe, lambda base: 50000,
            "missing-end")
    return cases


def gapseek_thread_cases():
    """Sources long enough for two and three threads, with matches on and
    around the points where their parts meet."""
    cases = []
    specs = []
    for threads in ("1", "2", "3"):
        for kernel in [None] + KERNELS:
            specs.append((threads, kernel))
    for n, (threads, kernel) in enumerate(specs):
        name = f"gapseek/threads/{threads}-{kernel or 'default'}"

        def make(name=name, threads=threads, kernel=kernel, n=n):
            rng = rng_for(name)
            window = [64, 4097, 70000, 1 * MIB + 1][n % 4]
            mode = ["missing-end", "missing-start"][n % 2]
            gap = random_gap(rng, mode, rng.randrange(1, 3000), window)
            size = [40, 50, 56][n % 3] * MIB + rng.randrange(0, 5000)
            src = Blob(size).put(0, rng.randbytes(size))
            crc = zlib.crc32(gap.missing[0])
            for parts in (2, 3):
                for k in range(1, parts):
                    edge = window + (size - window) // parts * k
                    for at in (edge - window, edge - window // 2, edge, edge + 1):
                        if rng.random() < 0.5:
                            src.put(at, gap.missing[0])
                        elif window >= 4 and rng.random() < 0.3:
                            src.put(at, forge_crc(rng.randbytes(window), crc, rng))
            src.put(0, gap.missing[0])
            src.put(size - window, gap.missing[0])
            files = {"in.bin": data_file(gap.kept), "src.bin": src}
            env = {"GAPSEEK_THREADS": threads}
            if kernel:
                env["REPAIR_SLIDE_KERNEL"] = kernel
            digest = rng.choice(DIGEST_KINDS + [None])
            args = gap.args("src.bin", "out.bin", gap.digest(digest) if digest else None)
            return gapseek_setup(files, args, env)

        cases.append(Case(name, "gapseek", "gapseek-threads", make))
    # A sparse source whose data the threads share: data in chunks spread
    # over a gigabyte.
    for threads in ("2", "3"):
        name = f"gapseek/threads/sparse-{threads}"

        def make(name=name, threads=threads):
            rng = rng_for(name)
            gap = random_gap(rng, "missing-end", 2000, 5000)
            size = 1 * GIB
            src = Blob(size)
            for k in range(12):
                at = k * (size // 12)
                src.put(at, rng.randbytes(4 * MIB))
                src.put(at + rng.randrange(0, 4 * MIB - 5000), gap.missing[0])
            files = {"in.bin": data_file(gap.kept), "src.bin": src}
            args = gap.args("src.bin", "out.bin", gap.digest("sha256"))
            return gapseek_setup(files, args, {"GAPSEEK_THREADS": threads})

        cases.append(Case(name, "gapseek", "gapseek-threads", make))
    # A window over the least share, in a source for two threads.
    name = "gapseek/threads/window-20MiB"

    def make_long(name=name):
        rng = rng_for(name)
        gap = random_gap(rng, "missing-start", 1000, 20 * MIB)
        size = 62 * MIB
        src = Blob(size).put(0, rng.randbytes(size)).put(31 * MIB, gap.missing[0])
        files = {"in.bin": data_file(gap.kept), "src.bin": src}
        return gapseek_setup(files, gap.args("src.bin", "out.bin", gap.digest("sha1")), {"GAPSEEK_THREADS": "2"})

    cases.append(Case(name, "gapseek", "gapseek-threads", make_long))
    return cases


# --- zerofit -----------------------------------------------------------------


@dataclasses.dataclass
class Shift:
    core: bytes
    target: int  # the good copy's size
    pad: int  # zeros in front of the core in the good copy

    def image(self):
        return [self.pad, self.core, self.target - self.pad - len(self.core)]

    def crc_hex(self):
        return "%08x" % seq_crc(self.image())

    def digest(self, kind):
        return seq_digest(self.image(), kind)


def random_core(rng, length):
    core = bytearray(rng.randbytes(length))
    core[0] = core[0] or 1
    core[-1] = core[-1] or 0x80
    return bytes(core)


def shifted_input(rng, shift, lead, trail, holes=False):
    blob = Blob(lead + len(shift.core) + trail)
    blob.put_seq(0, [lead, shift.core, trail], zeros_as_holes=holes)
    return blob


def zerofit_cases():
    cases = []

    def add(name, make):
        cases.append(Case("zerofit/" + name, "zerofit", "zerofit", make))

    def fixture(rng):
        shift = Shift(random_core(rng, 3000), 20000, 5000)
        return shift, {"in.bin": shifted_input(rng, shift, 1000, 500)}

    def with_args(name, edit, redirect="", pipe=None, edit_files=None):
        def make():
            rng = rng_for(name)
            shift, files = fixture(rng)
            if edit_files:
                edit_files(files, rng)
            args = edit(["in.bin", str(shift.target), shift.crc_hex(), "out.bin", shift.digest("md5")], shift, rng)
            return Setup(files, command("zerofit", args, pipe_from=pipe, redirect=redirect))

        add(name, make)

    for count in range(0, 8):
        with_args(f"count-{count}", lambda a, s, r, c=count: (a + ["extra", "more"])[:c])
    for flag in ("--help", "--version"):
        with_args(flag[2:], lambda a, s, r, f=flag: [f])
        with_args(flag[2:] + "-extra", lambda a, s, r, f=flag: [f, "x"])
        with_args(flag[2:] + "-closed-stdout", lambda a, s, r, f=flag: [f], redirect=">&-")
        with_args(flag[2:] + "-full-stdout", lambda a, s, r, f=flag: [f], redirect=">/dev/full")
    for i, text in enumerate(["-h", "--HELP", "--", "-"]):
        with_args(f"flag-{i}", lambda a, s, r, t=text: [t])
        with_args(f"flag-{i}-full", lambda a, s, r, t=text: [t] + a[1:3])
    digests = {
        "md5": lambda s, r: s.digest("md5"), "md5-upper": lambda s, r: s.digest("md5").upper(),
        "sha1": lambda s, r: s.digest("sha1"), "sha256": lambda s, r: s.digest("sha256"),
        "sha256-upper": lambda s, r: s.digest("sha256").upper(),
        "md5-wrong": lambda s, r: wrong_hex(r, 32), "sha1-wrong": lambda s, r: wrong_hex(r, 40),
        "sha256-wrong": lambda s, r: wrong_hex(r, 64), "empty": lambda s, r: "",
        "hex-31": lambda s, r: s.digest("md5")[:31], "hex-33": lambda s, r: s.digest("md5") + "0",
        "hex-41": lambda s, r: s.digest("sha1") + "0", "hex-63": lambda s, r: s.digest("sha256")[:63],
        "hex-128": lambda s, r: hashlib.sha512(b"x").hexdigest(), "non-hex": lambda s, r: "x" * 32,
        "0x": lambda s, r: "0x" + s.digest("md5")[2:],
    }
    for key, fn in digests.items():
        with_args(f"digest-{key}", lambda a, s, r, f=fn: a[:4] + [f(s, r)])
        with_args(f"digest-{key}-no-outfile", lambda a, s, r, f=fn: a[:3] + ["", f(s, r)])
    for i, text in enumerate(["", "0", "1", "2999", "3000", "3001", "+20000", "-1", "0x4e20", "20000.0", " 20000",
                              "abc", "18446744073709551616", "99999999999999999999"]):
        with_args(f"size-{i}", lambda a, s, r, t=text: a[:1] + [t] + a[2:3])
    for i, fn in enumerate([lambda c: "", lambda c: "xyz", lambda c: "0x" + c, lambda c: "123456789",
                            lambda c: "-1", lambda c: "+" + c, lambda c: c.upper(), lambda c: c.lstrip("0") or "0",
                            lambda c: "000" + c, lambda c: " " + c]):
        with_args(f"crc-{i}", lambda a, s, r, f=fn: a[:2] + [f(a[2])])
    with_args("infile-missing", lambda a, s, r: ["nope.bin"] + a[1:3])
    with_args("infile-dir", lambda a, s, r: ["adir"] + a[1:3], edit_files=lambda f, r: f.__setitem__("adir", Dir()))
    with_args("infile-empty", lambda a, s, r: a[:3], edit_files=lambda f, r: f.__setitem__("in.bin", Blob(0)))
    with_args("infile-zeros", lambda a, s, r: a[:3],
              edit_files=lambda f, r: f.__setitem__("in.bin", data_file(bytes(5000))))
    with_args("infile-holes-only", lambda a, s, r: a[:3],
              edit_files=lambda f, r: f.__setitem__("in.bin", Blob(1 * MIB)))
    with_args("infile-dev-null", lambda a, s, r: ["/dev/null"] + a[1:3])
    with_args("infile-pipe", lambda a, s, r: ["/dev/stdin"] + a[1:4], pipe="in.bin")
    with_args("infile-pipe-digest", lambda a, s, r: ["/dev/stdin"] + a[1:3] + ["", a[4]], pipe="in.bin")
    with_args("core-longer", lambda a, s, r: a[:1] + ["2999"] + a[2:4])
    with_args("core-exact-no-match", lambda a, s, r: a[:1] + ["3000"] + a[2:4])
    with_args("outfile-dir", lambda a, s, r: a[:3] + ["adir"], edit_files=lambda f, r: f.__setitem__("adir", Dir()))
    with_args("outfile-missing-dir", lambda a, s, r: a[:3] + ["nodir/out.bin"])
    with_args("outfile-dev-full", lambda a, s, r: a[:3] + ["/dev/full"])
    with_args("outfile-dev-full-digest", lambda a, s, r: a[:3] + ["/dev/full", a[4]])
    with_args("outfile-dev-null", lambda a, s, r: a[:3] + ["/dev/null"])
    with_args("outfile-dev-stdout", lambda a, s, r: a[:3] + ["/dev/stdout"])
    with_args("outfile-is-infile", lambda a, s, r: a[:3] + ["in.bin"])
    with_args("outfile-link-loop", lambda a, s, r: a[:3] + ["loop"],
              edit_files=lambda f, r: f.__setitem__("loop", Link("loop")))
    with_args("outfile-existing", lambda a, s, r: a[:3] + ["old.bin"],
              edit_files=lambda f, r: f.__setitem__("old.bin", data_file(r.randbytes(50000), 0o600)))
    with_args("outfile-existing-rejected", lambda a, s, r: a[:3] + ["old.bin", "0" * 32],
              edit_files=lambda f, r: f.__setitem__("old.bin", data_file(r.randbytes(500), 0o600)))
    with_args("outfile-empty-name", lambda a, s, r: a[:3] + [""])
    with_args("stdout-closed", lambda a, s, r: a[:3], redirect=">&-")
    with_args("stdout-closed-outfile", lambda a, s, r: a[:4], redirect=">&-")
    with_args("stdout-closed-digest", lambda a, s, r: a[:3] + ["", a[4]], redirect=">&-")
    with_args("stdout-full", lambda a, s, r: a[:3], redirect=">/dev/full")
    with_args("stdout-full-outfile", lambda a, s, r: a[:4], redirect=">/dev/full")
    with_args("stderr-closed-missing", lambda a, s, r: ["nope.bin"] + a[1:3], redirect="2>&-")
    with_args("stderr-full-usage", lambda a, s, r: a[:1], redirect="2>/dev/full")

    # Placements: cores of several lengths, zeros in front and behind as data
    # or holes, with and without an outfile and a digest; a crc no placement
    # has.
    for i in range(90):
        name = f"zerofit/placement/{i:02d}"

        def make(name=name, i=i):
            rng = rng_for(name)
            length = rng.choice([1, 2, 17, 1000, 4096, 70000])
            core = random_core(rng, length)
            if rng.random() < 0.3 and length > 100:
                core = core[:40] + bytes(rng.randrange(1, 10000)) + core[40:]
            extra = rng.choice([0, 1, 100, 5000, 200000])
            shift = Shift(core, len(core) + extra, rng.randrange(0, extra + 1))
            holes = rng.random() < 0.4
            lead = rng.choice([0, 1, 3, 4096, 100000])
            trail = rng.choice([0, 5, 4096, 50000])
            files = {"in.bin": shifted_input(rng, shift, lead, trail, holes)}
            crc = shift.crc_hex() if rng.random() < 0.8 else wrong_hex(rng, 8)
            args = ["in.bin", str(shift.target), crc]
            outfile = rng.choice([None, "out.bin", "out.bin", "old.bin", ""])
            kind = rng.choice([None, None, "md5", "sha1", "sha256"])
            if outfile == "old.bin":
                files["old.bin"] = data_file(rng.randbytes(rng.randrange(1, 5000)), 0o640)
            if kind:
                ok = rng.random() < 0.7
                args += ["" if outfile is None else outfile,
                         shift.digest(kind) if ok else wrong_hex(rng, len(hashlib.new(kind).hexdigest()))]
            elif outfile:
                args.append(outfile)
            pipe = rng.random() < 0.1
            if pipe:
                args[0] = "/dev/stdin"
            return Setup(files, command("zerofit", args, pipe_from="in.bin" if pipe else None))

        cases.append(Case(name, "zerofit", "zerofit", make))

    # Images past 4 GiB, where a placement matches again every 4294967295
    # bytes: listed without an outfile (nothing of that size is hashed), and
    # one written, whose zero fill stays holes.
    for i, (target, outfile) in enumerate([(2**32 + 5000, None), (3 * 2**32 + 7, None), (2**40, None),
                                           (2**32 + 70000, "out.bin")]):
        name = f"zerofit/beyond-4GiB/{i}"

        def make(name=name, target=target, outfile=outfile):
            rng = rng_for(name)
            shift = Shift(random_core(rng, 3000), target, rng.randrange(0, min(target - 3000, 60000)))
            files = {"in.bin": shifted_input(rng, shift, 100, 100)}
            args = ["in.bin", str(target), shift.crc_hex()] + ([outfile] if outfile else [])
            return Setup(files, command("zerofit", args))

        cases.append(Case(name, "zerofit", "zerofit", make))
    return cases


JOBS_TWIN_SUFFIX = "/jobs-line"


def jobs_line_twin(case):
    """The case whose script runs the single run of case as the one line of
    a jobs file, with the same source, environment and standard streams:
    None when case is no single run with a source, or its arguments cannot
    be a jobs file's fields."""
    if case.program != "gapseek":
        return None
    setup = case.build()
    if setup.call is None or setup.call.jobs_line() is None:
        return None

    def make():
        single = case.build()
        files = dict(single.files)
        assert JOBS_FILE not in files
        line = single.call.jobs_line()
        files[JOBS_FILE] = data_file(os.fsencode(line))
        call = dataclasses.replace(single.call, as_jobs_line=True, jobs_text=line)
        return Setup(files, call.script(), dict(single.env), call, single.deadline)

    return Case(case.name + JOBS_TWIN_SUFFIX, case.program, case.family + "/jobs", make, twin_of=case.name,
                alone=case.alone)


def with_jobs_twins(cases, selected):
    """cases with the twin of each single run put right after it, where
    selected(name) takes the single or the twin; a twin brings its single,
    which the cross check needs."""
    out = []
    for case in cases:
        want_case = selected(case.name)
        twin = None
        if want_case or selected(case.name + JOBS_TWIN_SUFFIX):
            twin = jobs_line_twin(case)
        if twin is not None and selected(twin.name):
            out += [dataclasses.replace(case, has_twin=True), twin]
        elif want_case:
            out.append(case)
    return out


def all_cases(scan_count):
    return (gapseek_arg_cases() + gapseek_file_cases() + gapseek_scan_cases(scan_count) + gapseek_block_cases()
            + gapseek_dense_cases() + gapseek_sparse_cases() + gapseek_huge_window_cases() + gapseek_thread_cases()
            + gapseek_memory_cases()
            + zerofit_cases())


# ---------------------------------------------------------------------------
# Running and comparing.


@dataclasses.dataclass
class Outcome:
    status: object  # exit status, or "timeout"
    stdout: bytes
    stderr: bytes
    files: dict


PRELUDE = """\
gapseek() {{ (exec -a gapseek {gapseek} "$@"); }}
zerofit() {{ (exec -a zerofit {zerofit} "$@"); }}
"""


def base_env():
    # Only what the programs may read, the same for both builds: nothing of
    # the harness's own environment (a GAPSEEK_THREADS set there, say).
    return {"PATH": "/usr/local/bin:/usr/bin:/bin", "LC_ALL": "C", "HOME": "/nonexistent"}


def execute(setup, build, case_dir, timeout):
    script = PRELUDE.format(gapseek=shlex.quote(build["gapseek"]), zerofit=shlex.quote(build["zerofit"]))
    script += setup.script + "\n"
    env = base_env()
    env.update(setup.env)
    with open(os.devnull, "rb") as stdin:
        proc = subprocess.Popen(["bash", "-c", script], cwd=case_dir, env=env, stdin=stdin, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, start_new_session=True)
    try:
        out, err = proc.communicate(timeout=timeout)
        status = proc.returncode
    except subprocess.TimeoutExpired:
        # The group is still there: its leader has not been waited for.
        os.killpg(proc.pid, signal.SIGKILL)
        out, err = proc.communicate()
        status = "timeout"
    return Outcome(status, out, err, snapshot(case_dir))


def short_text_diff(old, new, label, sides=("old", "new")):
    a = old.decode("utf-8", "backslashreplace").splitlines()
    b = new.decode("utf-8", "backslashreplace").splitlines()
    lines = list(difflib.unified_diff(a, b, f"{sides[0]} {label}", f"{sides[1]} {label}", n=1, lineterm=""))
    if not lines:  # equal lines, different bytes (a final newline)
        lines = [f"{label}: {len(old)} bytes vs {len(new)} bytes, ending {old[-20:]!r} vs {new[-20:]!r}"]
    if len(lines) > 14:
        lines = lines[:14] + [f"... ({len(lines) - 14} more diff lines)"]
    return lines


def describe_file(entry):
    if entry[0] == "file":
        return f"file mode {entry[1]:o}, {entry[2]} bytes"
    if entry[0] == "dir":
        return f"directory mode {entry[1]:o}"
    if entry[0] == "link":
        return f"symbolic link to {entry[1]!r}"
    return f"special file of type {entry[1]:o}"


def compare(old, new, sides=("old", "new")):
    """What differs between two outcomes, as lines; none when identical."""
    x, y = sides
    report = []
    if old.status == "timeout" or new.status == "timeout":
        report.append(f"deadline passed: {x} {old.status}, {y} {new.status}")
    if old.status != new.status:
        report.append(f"exit status: {x} {old.status}, {y} {new.status}")
    if old.stdout != new.stdout:
        report += short_text_diff(old.stdout, new.stdout, "stdout", sides)
    if old.stderr != new.stderr:
        report += short_text_diff(old.stderr, new.stderr, "stderr", sides)
    for rel in sorted(set(old.files) | set(new.files)):
        a, b = old.files.get(rel), new.files.get(rel)
        if a is None:
            report.append(f"file {rel}: only after {y} ({describe_file(b)})")
        elif b is None:
            report.append(f"file {rel}: only after {x} ({describe_file(a)})")
        elif a[:-1] != b[:-1]:
            text = f"file {rel}: {x} {describe_file(a)}, {y} {describe_file(b)}"
            if a[0] == b[0] == "file" and a[2:4] != b[2:4]:
                if a[4] is not None and b[4] is not None:
                    at = next((k for k, (x, y) in enumerate(zip(a[4], b[4])) if x != y), min(a[2], b[2]))
                    text += f"; bytes differ from offset {at}"
                else:
                    text += "; bytes differ"
            report.append(text)
    return report


# The cross check ("C14"): a single run that reached its scan, and the same
# job as the one line of a jobs file, must print the same lines (each of the
# job's after "1: "), end with the same status and leave the same files, as
# the jobs file's contract says. Checked on the new build only.
CROSS_CHECK = "C14"

# Twins whose jobs line differs from their single run on today's build, each
# with why: a regular expression searched in the twin's name. Their
# differences are still printed, marked known, but do not fail the run.
# Shrink this as the two engines converge; an entry that no longer matches
# a difference is reported as unused.
CROSS_CHECK_KNOWN = [
    # Layout: a jobs file refuses, in its setup, an output that is any job's
    # input, its own included; a single run writes the repair over it.
    (r"^gapseek/files/output-is-input-(end|start)/jobs-line$",
     "the jobs setup refuses an output that is the job's input, which a single run writes over"),
    # Layout: a repaired file written to /dev/stdout ends without a line
    # break, so the job's next line has its "1: " inside the line the
    # file's bytes left open; only the job's own lines carry the prefix.
    (r"^gapseek/files/output-dev-stdout-(end|start)/jobs-line$",
     "a repair written to standard output leaves its last line open, and the next \"1: \" lands in it"),
    # Memory: a jobs run's setup (the jobs file, each input summarised in
    # blocks) takes memory a single run does not, so near a limit that
    # just holds the single run the jobs line fails earlier: its first
    # block where the single run's scan fails later, or at all. Which of
    # these limits lands there moves with what the program maps at its
    # start (its libraries).
    (r"^gapseek/memory/(104857[567]-(file|pipe)-(under|over|twice)|16777216-file-ulimit-50000)/jobs-line$",
     "a jobs run's setup takes memory a single run does not"),
]


def without_job_prefix(text, line_number=1):
    prefix = f"{line_number}: ".encode()
    return b"".join(line[len(prefix):] if line.startswith(prefix) else line
                    for line in text.splitlines(keepends=True))


def reached_scan(single):
    """Whether a single run got past its setup: the Need line printed, and
    no refusal of the output after it (the output is the source, or larger
    than target_size), which a jobs file refuses in its setup instead.
    Whatever follows is the scan's."""
    return single.stdout.startswith(b"Need ") and not single.stderr.startswith(b"Error: output_file ")


def cross_check(single, twin):
    """What differs between a single run and its jobs line, as lines."""
    files = {rel: entry for rel, entry in twin.files.items() if rel != JOBS_FILE}
    as_single = Outcome(twin.status, without_job_prefix(twin.stdout), without_job_prefix(twin.stderr), files)
    return compare(single, as_single, ("single", "jobs"))


def run_case(case, builds, slot_dir, timeout, keep_dir):
    started = time.monotonic()
    setup = case.build()
    if setup.deadline is not None:
        timeout = min(timeout, setup.deadline)
    case_dir = os.path.join(slot_dir, "case")
    outcomes = []
    for label in ("old", "new"):
        shutil.rmtree(case_dir, ignore_errors=True)
        materialize(setup.files, case_dir)
        outcomes.append(execute(setup, builds[label], case_dir, timeout))
        kept = os.path.join(slot_dir, label)
        shutil.rmtree(kept, ignore_errors=True)
        os.rename(case_dir, kept)
    report = compare(*outcomes)
    seconds = time.monotonic() - started
    if report and keep_dir:
        dest = os.path.join(keep_dir, re.sub(r"[^A-Za-z0-9._-]", "_", case.name))
        shutil.rmtree(dest, ignore_errors=True)
        os.makedirs(dest)
        for label, outcome in zip(("old", "new"), outcomes):
            os.rename(os.path.join(slot_dir, label), os.path.join(dest, label))
            with open(os.path.join(dest, label + ".stdout"), "wb") as f:
                f.write(outcome.stdout)
            with open(os.path.join(dest, label + ".stderr"), "wb") as f:
                f.write(outcome.stderr)
    for label in ("old", "new"):
        shutil.rmtree(os.path.join(slot_dir, label), ignore_errors=True)
    command_text = setup.script.replace("\n", "; ")
    if setup.env:
        exports = " ".join(f"{k}={shlex.quote(v)}" for k, v in sorted(setup.env.items()))
        command_text = f"export {exports}; {command_text}"
    if setup.call is not None and setup.call.as_jobs_line:
        command_text += f"  # {JOBS_FILE}: {setup.call.jobs_text!r}"
    if setup.deadline is not None:
        command_text += f"  (deadline {timeout:g} s)"
    # The new build's outcome, for the cross check, only where it is needed.
    new = outcomes[1] if case.has_twin or case.twin_of else None
    return report, command_text, outcomes[0].status, seconds, new


def find_program(explicit, directory, name, side):
    candidates = [explicit] if explicit else []
    if directory:
        candidates += [os.path.join(directory, name), os.path.join(directory, name, name)]
    for path in candidates:
        if path and os.path.isfile(path) and os.access(path, os.X_OK):
            return os.path.abspath(path)
    print(f"compare-builds: no {name} for --{side} (tried {', '.join(candidates) or 'nothing'})", file=sys.stderr)
    sys.exit(2)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--old", help="directory of the old build's programs, or its build tree")
    parser.add_argument("--new", help="directory of the new build's programs, or its build tree")
    for side in ("old", "new"):
        for name in ("gapseek", "zerofit"):
            parser.add_argument(f"--{side}-{name}", help=f"the {side} build's {name}, overriding --{side}")
    parser.add_argument("--work", required=True, help="directory for the cases' files (made if missing)")
    parser.add_argument("--jobs", type=int, default=2, help="cases run side by side (default 2)")
    parser.add_argument("--timeout", type=float, default=60, help="deadline of each run, in seconds (default 60)")
    parser.add_argument("--only", help="run only the cases whose name this regular expression finds")
    parser.add_argument("--list", action="store_true", help="list the cases' names and stop")
    parser.add_argument("--keep", action="store_true", help="keep the files of cases that differ in WORK/differences")
    parser.add_argument("--scan-cases", type=int, default=650, help=argparse.SUPPRESS)
    opts = parser.parse_args()

    cases = all_cases(opts.scan_cases)
    names = [c.name for c in cases]
    assert len(names) == len(set(names)), "case names must be unique"
    only = re.compile(opts.only) if opts.only else None
    cases = with_jobs_twins(cases, lambda name: only is None or only.search(name) is not None)
    if opts.list:
        for case in cases:
            print(case.name)
        return 0

    builds = {}
    for side in ("old", "new"):
        directory = getattr(opts, side)
        builds[side] = {name: find_program(getattr(opts, f"{side}_{name}"), directory, name, side)
                        for name in ("gapseek", "zerofit")}
    work = os.path.abspath(opts.work)
    os.makedirs(work, exist_ok=True)
    keep_dir = os.path.join(work, "differences") if opts.keep else None

    print(f"old: {builds['old']['gapseek']}, {builds['old']['zerofit']}")
    print(f"new: {builds['new']['gapseek']}, {builds['new']['zerofit']}")
    print(f"{len(cases)} cases; AVX-512 {'present' if HAS_AVX512 else 'absent'}, so forced kernels: "
          f"{', '.join(KERNELS)}", flush=True)

    slots = iter(range(opts.jobs))
    local = threading.local()
    slot_lock = threading.Lock()
    alone_lock = threading.Lock()
    stopping = threading.Event()  # set when the harness is stopped: cases not begun are left

    def work_on(case):
        if not hasattr(local, "slot"):
            with slot_lock:
                local.slot = os.path.join(work, f"slot{next(slots)}")
            shutil.rmtree(local.slot, ignore_errors=True)
            os.makedirs(local.slot)
        if case.alone:
            with alone_lock:
                if stopping.is_set():
                    return None
                return run_case(case, builds, local.slot, opts.timeout, keep_dir)
        if stopping.is_set():
            return None
        return run_case(case, builds, local.slot, opts.timeout, keep_dir)

    if any(c.family.startswith("gapseek-memory") for c in cases):
        global ADDRESS_SPACE_BASE
        ADDRESS_SPACE_BASE = address_space_base(builds["old"], os.path.join(work, "address-space-base"),
                                                opts.timeout)
        print(f"address space the old build needs for a {BASE_WINDOW}-byte window: "
              f"{ADDRESS_SPACE_BASE // KIB} KiB", flush=True)

    started = time.monotonic()
    differing = 0
    per_program = {}
    statuses = {}
    durations = []
    singles = {}  # the new build's outcome of each single run whose twin is still to come
    crossed = {"checked": 0, "same": 0, "known": 0, "unexpected": 0, "not reached": 0}
    known_used = set()
    # Stopped by a signal, the harness still removes its slots (a source of
    # tens of gigabytes among them) once the runs under way have ended.
    signal.signal(signal.SIGTERM, lambda signum, frame: sys.exit(128 + signum))
    pool = concurrent.futures.ThreadPoolExecutor(max_workers=opts.jobs)
    try:
        for case, (report, command_text, old_status, seconds, new) in zip(cases, pool.map(work_on, cases)):
            durations.append((seconds, case.name))
            counts = per_program.setdefault(case.program, [0, 0])
            counts[0] += 1
            statuses.setdefault(case.family, {}).setdefault(old_status, 0)
            statuses[case.family][old_status] += 1
            if report:
                differing += 1
                print(f"\nDIFFERS: {case.name}\n  $ {command_text}")
                for line in report:
                    print("  " + line)
                sys.stdout.flush()
            else:
                counts[1] += 1
            if case.has_twin:
                singles[case.name] = new
            elif case.twin_of:
                single = singles.pop(case.twin_of)
                if not reached_scan(single):
                    crossed["not reached"] += 1
                    continue
                crossed["checked"] += 1
                lines = cross_check(single, new)
                if not lines:
                    crossed["same"] += 1
                    continue
                why = next((i for i, (pattern, _) in enumerate(CROSS_CHECK_KNOWN) if re.search(pattern, case.name)),
                           None)
                if why is None:
                    crossed["unexpected"] += 1
                    print(f"\n{CROSS_CHECK} DIFFERS (new build, single run against its jobs line): {case.name}")
                else:
                    crossed["known"] += 1
                    known_used.add(why)
                    print(f"\n{CROSS_CHECK} KNOWN (new build, single run against its jobs line: "
                          f"{CROSS_CHECK_KNOWN[why][1]}): {case.name}")
                print(f"  $ {command_text}")
                for line in lines:
                    print("  " + line)
                sys.stdout.flush()
    finally:
        stopping.set()
        pool.shutdown(wait=True, cancel_futures=True)
        for n in range(opts.jobs):
            shutil.rmtree(os.path.join(work, f"slot{n}"), ignore_errors=True)
    elapsed = time.monotonic() - started

    print("\nExit statuses of the old build, by family:")
    for family, hist in statuses.items():
        print(f"  {family:22} " + ", ".join(f"{s}: {n}" for s, n in sorted(hist.items(), key=lambda kv: str(kv[0]))))
    print("Slowest cases (both runs, seconds): " + ", ".join(
        f"{name} {seconds:.1f}" for seconds, name in sorted(durations, reverse=True)[:5]))
    print()
    for program, (total, same) in sorted(per_program.items()):
        print(f"{program}: {total} cases, {same} identical, {total - same} differ")
    print(f"{CROSS_CHECK}, single runs against their jobs lines on the new build: {crossed['checked']} checked, "
          f"{crossed['same']} the same, {crossed['known']} known to differ, {crossed['unexpected']} differ; "
          f"{crossed['not reached']} not checked (the single run ended before its scan)")
    if not opts.only:
        for i, (pattern, why) in enumerate(CROSS_CHECK_KNOWN):
            if i not in known_used:
                print(f"{CROSS_CHECK}: the known difference {pattern!r} ({why}) no longer shows: remove it")
    print(f"total: {len(cases)} cases, {len(cases) - differing} identical, {differing} differ; {elapsed:.0f} s")
    return 1 if differing or crossed["unexpected"] else 0


if __name__ == "__main__":
    sys.exit(main())
