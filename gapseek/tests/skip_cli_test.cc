// Runs the built gapseek --skip-unreadable over sources whose reads fail
// over chosen stretches of bytes, as over bad sectors: the fault library
// (FAULT_RANGE) fails read() and pread() alike there.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/testing/run_program.h"
#include "digest/testing/md5_hex.h"
#include "gapseek/src/scan/tuning.h"

namespace {

using testing_support::crc_of;
using testing_support::hex32;
using testing_support::md5_hex;
using testing_support::Outcome;
using testing_support::TempDir;
using testing_support::write_file;

constexpr std::uint64_t KIB = 1 << 10, MIB = 1 << 20;
// Reads that fail are read again in pieces of the grid of 4 KiB: the bytes
// that cannot be read are taken to run on to the end of a piece.
constexpr std::uint64_t PIECE = 4096;

const std::string INPUT = "0123456789";

Outcome gapseek(const std::vector<std::string>& args, const testing_support::RunOptions& options = {}) {
  return testing_support::run_program(GAPSEEK_PATH, args, options);
}

std::string random_bytes(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (std::size_t at = 0; at < n; at += 8) {
    const std::uint64_t r = rng();
    std::memcpy(s.data() + at, &r, std::min<std::size_t>(8, n - at));
  }
  return s;
}

// Bytes [first, last] of a source.
struct Stretch {
  std::uint64_t first, last;
  friend bool operator==(const Stretch&, const Stretch&) = default;
};

std::string fault_range(const std::vector<Stretch>& bad) {
  std::string text;
  for (const Stretch& s : bad) {
    if (!text.empty()) text += ',';
    text += std::to_string(s.first) + '-' + std::to_string(s.last);
  }
  return text;
}

// What gapseek skips of the bytes given to FAULT_RANGE: from each first
// byte to the end of the piece that holds its last byte (or the source's),
// stretches that then touch as one.
std::vector<Stretch> skipped_of(std::vector<Stretch> bad, std::uint64_t size) {
  std::sort(bad.begin(), bad.end(), [](const Stretch& a, const Stretch& b) { return a.first < b.first; });
  std::vector<Stretch> skipped;
  for (const Stretch& s : bad) {
    const Stretch wide{s.first, std::min((s.last / PIECE + 1) * PIECE, size) - 1};
    if (!skipped.empty() && wide.first <= skipped.back().last + 1) {
      skipped.back().last = std::max(skipped.back().last, wide.last);
    } else {
      skipped.push_back(wide);
    }
  }
  return skipped;
}

std::string skipped_lines(const std::vector<Stretch>& skipped, const std::string& path) {
  std::string lines;
  for (const Stretch& s : skipped) {
    lines += "Skipped unreadable bytes " + std::to_string(s.first) + "-" + std::to_string(s.last) +
             " of source_file \"" + path + "\"\n";
  }
  return lines;
}

// Every window of the source with the gap's CRC-32 (with random filler,
// the copies of the gap) that overlaps no stretch skipped.
std::vector<std::uint64_t> found_in(const std::string& source, const std::string& gap,
                                    const std::vector<Stretch>& skipped) {
  std::vector<std::uint64_t> found;
  for (std::size_t at = source.find(gap); at != std::string::npos; at = source.find(gap, at + 1)) {
    const bool overlaps = std::any_of(skipped.begin(), skipped.end(), [&](const Stretch& s) {
      return at <= s.last && at + gap.size() > s.first;
    });
    if (!overlaps) found.push_back(at);
  }
  return found;
}

std::string found_line(std::uint64_t at, const std::string& gap) {
  return "Found at " + std::to_string(at) + ", md5 " + md5_hex(INPUT + gap) + "\n";
}

std::string need_line(const std::string& gap) {
  return "Need " + std::to_string(gap.size()) + " bytes with crc " + hex32(crc_of(gap)) + "\n";
}

std::vector<std::string> single_args(const std::string& gap, const std::string& source) {
  const std::string target = INPUT + gap;
  return {"missing-end", "in", std::to_string(target.size()), hex32(crc_of(target)), source};
}

std::string job_line(const std::string& gap) {
  const std::string target = INPUT + gap;
  return "missing-end\tin\t" + std::to_string(target.size()) + "\t" + hex32(crc_of(target)) + "\n";
}

// Where each thread's part after the first starts: the data after the
// first window shared equally.
std::vector<std::uint64_t> joins(std::uint64_t size, std::uint64_t window, unsigned threads) {
  std::vector<std::uint64_t> starts;
  for (unsigned k = 1; k < threads; ++k) starts.push_back(window + (size - window) / threads * k);
  return starts;
}

// Over a source that cannot be read in places (in the first window, across
// a thread's join, in the windows before a join, over several blocks, in
// pieces that touch, at the very end), every window that overlaps no
// stretch skipped is found, and each stretch is named once, on one thread
// or several, in a single run and in a jobs run beside a job of another
// length; the status is 0. Without the option the run stops at the first
// stretch, as a read error does. Windows kept in one buffer, longer than a
// block (in a ring on one thread, read twice on several), and too long to
// keep on one thread too (read twice).
TEST(SkipUnreadable, EveryWindowOverNoStretchIsFound) {
  struct Case {
    const char* name;
    std::uint64_t window, size;
    unsigned threads;
    std::size_t found_least;  // of the windows planted
    // The stretches, given the joins of the threads' parts.
    std::vector<Stretch> (*bad)(std::uint64_t size, std::uint64_t window,
                                const std::vector<std::uint64_t>& j);
  };
  const Case cases[] = {
      {"in memory", 100, 64 * MIB + 64 * KIB, 4, 10,
       [](std::uint64_t size, std::uint64_t, const std::vector<std::uint64_t>& j) {
         return std::vector<Stretch>{{40, 60},
                                     {j[0] - 3000, j[0] + 5000},
                                     {20 * MIB + 1234, 23 * MIB + 777},
                                     {30 * MIB, 30 * MIB + 99},
                                     {30 * MIB + 100, 30 * MIB + 5000},
                                     {j[1] - 10, j[1] - 1},
                                     {j[2] - 200, j[2] - 150},
                                     {size - 50, size - 1}};
       }},
      {"longer than a block", MIB + 5000, 66 * MIB, 4, 8,
       [](std::uint64_t size, std::uint64_t, const std::vector<std::uint64_t>& j) {
         return std::vector<Stretch>{{3 * MIB + 7, 3 * MIB + 4000},
                                     {j[0] - 600000, j[0] - 500000},
                                     {j[1] - 100, j[1] + 100},
                                     {40 * MIB, 40 * MIB + 10},
                                     {40 * MIB + 500000, 40 * MIB + 500010},
                                     {size - 3 * MIB, size - 2 * MIB},
                                     {size - MIB, size - MIB + 10}};
       }},
      // Four windows long, so that the copies next to the stretches keep
      // clear of each other.
      {"read twice", gapseek::RING_WINDOW_MAX + 5, 4 * (gapseek::RING_WINDOW_MAX + 5) + 3 * MIB, 2, 3,
       [](std::uint64_t, std::uint64_t window, const std::vector<std::uint64_t>& j) {
         return std::vector<Stretch>{{window / 2, window / 2 + 20000}, {j[0] - 100000, j[0] + 100000}};
       }},
      // A window read twice by the parts on both sides of a join, after a
      // stretch that ends a window and a half before the join: both parts
      // cut the window's pieces alike.
      {"read twice, a stretch before a join", MIB + 1, 40 * MIB, 2, 2,
       [](std::uint64_t, std::uint64_t window, const std::vector<std::uint64_t>& j) {
         const std::uint64_t at = j[0] - window - window / 2;
         return std::vector<Stretch>{{at, at + 9}};
       }},
      // Bytes that fail just after a join, in the piece that holds the
      // first byte of the part's windows: the part after does not read
      // what the part before never read.
      {"just after a join", 100, 40 * MIB + 4000, 2, 4,
       [](std::uint64_t, std::uint64_t, const std::vector<std::uint64_t>& j) {
         return std::vector<Stretch>{{j[0] + 10, j[0] + 20}};
       }},
      // A source whose length is no multiple of the pieces: the stretch at
      // its end ends with it.
      {"at the end of an odd length", 100, MIB - 48576, 1, 1,
       [](std::uint64_t size, std::uint64_t, const std::vector<std::uint64_t>&) {
         return std::vector<Stretch>{{size - 10, size - 1}};
       }},
      // Not even a first window: still the whole source read.
      {"no whole window", 600000, MIB, 1, 0,
       [](std::uint64_t, std::uint64_t, const std::vector<std::uint64_t>&) {
         return std::vector<Stretch>{{300000, 300010}};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_file(dir / "in", INPUT);
    const std::string path = (dir / "source").string();
    const std::vector<std::uint64_t> at_joins = joins(c.size, c.window, c.threads);
    const std::vector<Stretch> bad = c.bad(c.size, c.window, at_joins);
    const std::vector<Stretch> skipped = skipped_of(bad, c.size);
    // Copies of the gap: at the source's ends; on each join; right after
    // the bytes each stretch gives, which read but lie in a piece that does
    // not; then (over those) ending where each stretch skipped starts, and
    // starting where it ends. Copies of a short gap, another job's, after
    // each stretch.
    const std::string gap = random_bytes(c.window, 1), other = random_bytes(64, 2);
    std::string source = random_bytes(c.size, 3);
    const auto plant = [&](const std::string& piece, std::int64_t at) {
      if (at >= 0 && static_cast<std::uint64_t>(at) + piece.size() <= source.size())
        source.replace(static_cast<std::size_t>(at), piece.size(), piece);
    };
    const auto w = static_cast<std::int64_t>(c.window);
    plant(gap, 0);
    plant(gap, static_cast<std::int64_t>(c.size) - w);
    for (const std::uint64_t j : at_joins) plant(gap, static_cast<std::int64_t>(j) - w / 2);
    for (const Stretch& s : bad) plant(gap, static_cast<std::int64_t>(s.last) + 1);
    for (const Stretch& s : skipped) {
      const auto first = static_cast<std::int64_t>(s.first), after = static_cast<std::int64_t>(s.last) + 1;
      plant(gap, first - w);
      plant(gap, after);
      plant(other, after + w + 1);
    }
    write_file(path, source);
    const std::vector<std::uint64_t> found = found_in(source, gap, skipped),
                                     other_found = found_in(source, other, skipped);
    ASSERT_GE(found.size(), c.found_least);
    std::string lines;
    for (const std::uint64_t at : found) lines += found_line(at, gap);
    // A jobs run's lines in the order of each window's last byte.
    std::vector<std::pair<std::uint64_t, std::string>> job_lines;
    for (const std::uint64_t at : found) job_lines.emplace_back(at + c.window, "1: " + found_line(at, gap));
    for (const std::uint64_t at : other_found) job_lines.emplace_back(at + 64, "2: " + found_line(at, other));
    std::sort(job_lines.begin(), job_lines.end());
    std::string jobs_out = "1: " + need_line(gap) + "2: " + need_line(other);
    for (const auto& [last, line] : job_lines) jobs_out += line;
    write_file(dir / "jobs", job_line(gap) + job_line(other));
    // Without the option: the windows that end before the first stretch,
    // then the read error.
    std::string before;
    for (const std::uint64_t at : found)
      if (at + c.window <= bad.front().first) before += found_line(at, gap);
    const std::string error =
        std::string(bad.front().first < c.window ? "Error reading initial block of source_file \""
                                                 : "Error reading source_file \"") +
        path + "\": Os { code: 5, kind: Uncategorized, message: \"Input/output error\" }\n";

    std::vector<unsigned> thread_counts{1};
    if (c.threads > 1) thread_counts.push_back(c.threads);
    for (const unsigned threads : thread_counts) {
      SCOPED_TRACE(threads);
      auto options = testing_support::with_faults({{"GAPSEEK_THREADS", std::to_string(threads)},
                                                   {"FAULT_PATH", path},
                                                   {"FAULT_RANGE", fault_range(bad)}});
      options.cwd = dir.path();
      std::vector<std::string> args = single_args(gap, path);
      args.insert(args.begin(), "--skip-unreadable");
      const Outcome single = gapseek(args, options);
      EXPECT_EQ(single.out, need_line(gap) + lines);
      EXPECT_EQ(single.err, skipped_lines(skipped, path));
      EXPECT_EQ(single.status, 0);

      const Outcome jobs = gapseek({"--skip-unreadable", "--jobs", "jobs", path}, options);
      EXPECT_EQ(jobs.out, jobs_out);
      EXPECT_EQ(jobs.err, skipped_lines(skipped, path));
      EXPECT_EQ(jobs.status, 0);

      const Outcome without = gapseek(single_args(gap, path), options);
      EXPECT_EQ(without.out, need_line(gap) + before);
      EXPECT_EQ(without.err, error);
      EXPECT_EQ(without.status, 1);
    }
  }
}

// After a stretch the windows start from nothing: in a jobs run over a
// sparse source, a window of zeros that began before the stretch counts
// none of its zeros (a run of zeros stored as data, past a window of other
// bytes, is slid, not taken for a window of zeros), and where the scan
// jumps a hole a length whose first window since the stretch is not read
// yet has no window of zeros there, though it would have one counted from
// the source's start.
TEST(SkipUnreadable, WindowsAfterAStretchCountNothingBeforeIt) {
  TempDir dir;
  write_file(dir / "in", INPUT);
  const std::string path = (dir / "source").string();
  const std::uint64_t after = 3 * MIB / 2 + PIECE, hole = 11 * MIB / 4, data = 3 * MIB + 8 * KIB;
  const std::string gap = random_bytes(100, 4), zeros(2 * MIB, '\0');
  std::string tail = random_bytes(4 * MIB - data, 5);
  tail.replace(MIB / 2 - 8 * KIB, gap.size(), gap);
  // Zeros stored as data to the stretch, the gap, zeros to the hole, data.
  testing_support::write_sparse(
      path, 4 * MIB,
      {{0, std::string_view(zeros).substr(0, after)},
       {after, gap},
       {after + gap.size(), std::string_view(zeros).substr(0, hole - after - gap.size())},
       {data, tail}});
  write_file(dir / "jobs", job_line(zeros) + job_line(gap));
  // With two threads the source is too small to share: the two lengths
  // are slid side by side, a block at a time.
  for (const char* threads : {"1", "2"}) {
    SCOPED_TRACE(threads);
    auto options = testing_support::with_faults(
        {{"GAPSEEK_THREADS", threads},
         {"FAULT_PATH", path},
         {"FAULT_RANGE", fault_range({{3 * MIB / 2 + 100, 3 * MIB / 2 + 200}})}});
    options.cwd = dir.path();
    const Outcome got = gapseek({"--skip-unreadable", "--jobs", "jobs", path}, options);
    EXPECT_EQ(got.out, "1: " + need_line(zeros) + "2: " + need_line(gap) + "2: " + found_line(after, gap) +
                           "2: " + found_line(3 * MIB + MIB / 2, gap));
    EXPECT_EQ(got.err, skipped_lines({{3 * MIB / 2 + 100, after - 1}}, path));
    EXPECT_EQ(got.status, 0);
  }
}

// The failures of a read that count as the medium's are skipped; a device
// that has gone ends the scan, as any failure does without the option.
TEST(SkipUnreadable, OnlyMediaErrorsAreSkipped) {
  TempDir dir;
  write_file(dir / "in", INPUT);
  const std::string path = (dir / "source").string();
  const std::string gap = random_bytes(100, 6);
  std::string source = random_bytes(2 * MIB, 7);
  source.replace(MIB, gap.size(), gap);
  source.replace(MIB + 200000, gap.size(), gap);
  write_file(path, source);
  std::vector<std::string> args = single_args(gap, path);
  args.insert(args.begin(), "--skip-unreadable");
  const std::string before = need_line(gap) + found_line(MIB, gap);
  struct Case {
    int error;
    bool skipped;
  };
  for (const Case& c : {Case{EIO, true}, Case{ENODATA, true}, Case{EILSEQ, true}, Case{EREMOTEIO, true},
                        Case{ENXIO, false}, Case{ENODEV, false}}) {
    SCOPED_TRACE(std::strerror(c.error));
    auto options = testing_support::with_faults({{"FAULT_PATH", path},
                                                 {"FAULT_RANGE", fault_range({{MIB + 100000, MIB + 100010}})},
                                                 {"FAULT_ERRNO", std::to_string(c.error)}});
    options.cwd = dir.path();
    const Outcome got = gapseek(args, options);
    if (c.skipped) {
      EXPECT_EQ(got.out, before + found_line(MIB + 200000, gap));
      EXPECT_EQ(got.err, skipped_lines({{MIB + 100000, MIB + 102399}}, path));
      EXPECT_EQ(got.status, 0);
    } else {
      EXPECT_EQ(got.out, before);
      EXPECT_EQ(got.err, "Error reading source_file \"" + path + "\": Os { code: " + std::to_string(c.error) +
                             ", kind: Uncategorized, message: \"" + std::strerror(c.error) + "\" }\n");
      EXPECT_EQ(got.status, 1);
    }
  }
}

// A pipe cannot be read past a failure: with the option, its read error
// ends the scan exactly as it does without.
TEST(SkipUnreadable, APipeThatFailsStillEndsTheScan) {
  TempDir dir;
  write_file(dir / "in", INPUT);
  const std::string gap = random_bytes(100, 8);
  std::string source = random_bytes(3 * MIB, 9);
  source.replace(1000, gap.size(), gap);
  const std::string target = INPUT + gap;
  // A FIFO fed by a thread: the fault library is preloaded into gapseek
  // alone, which a shell's pipeline would not allow where the library is
  // built for another architecture than the shell's.
  const std::string fifo = (dir / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto run = [&](bool skip) {
    std::thread writer([&] {
      // Opened once gapseek has it open to read, within the programs'
      // deadline; whatever gapseek leaves unread is not waited for: a
      // reader gone fails the write.
      int fd = -1;
      const auto until = std::chrono::steady_clock::now() + testing_support::PROGRAM_DEADLINE;
      while (fd < 0 && std::chrono::steady_clock::now() < until) {
        fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      if (fd < 0 || ::fcntl(fd, F_SETFL, 0) != 0) return;
      std::signal(SIGPIPE, SIG_IGN);
      for (std::size_t at = 0; at < source.size();) {
        const ssize_t n = ::write(fd, source.data() + at, source.size() - at);
        if (n <= 0) break;
        at += static_cast<std::size_t>(n);
      }
      ::close(fd);
    });
    // gapseek's third read of the pipe fails, past the first window.
    auto options = testing_support::with_faults(
        {{"FAULT_CALL", "read"}, {"FAULT_PATH", fifo}, {"FAULT_NTH", "3"}, {"FAULT_THREAD", "main"}});
    std::vector<std::string> args{"missing-end", (dir / "in").string(), std::to_string(target.size()),
                                  hex32(crc_of(target)), fifo};
    if (skip) args.insert(args.begin(), "--skip-unreadable");
    const Outcome got = testing_support::run_program(GAPSEEK_PATH, args, options);
    writer.join();
    return got;
  };
  const Outcome with = run(true);
  const Outcome without = run(false);
  EXPECT_EQ(with.out, need_line(gap) + found_line(1000, gap));
  EXPECT_EQ(with.err, "Error reading source_file \"" + fifo +
                          "\": Os { code: 5, kind: Uncategorized, message: \"Input/output error\" }\n");
  EXPECT_EQ(with.status, 1);
  EXPECT_EQ(without.out, with.out);
  EXPECT_EQ(without.err, with.err);
  EXPECT_EQ(without.status, 1);
}

// The help says what the option does, which errors it skips, and what it
// cannot read past; given first, the option leaves the rest as it was.
TEST(SkipUnreadable, HelpNamesTheOption) {
  const Outcome help = gapseek({"--help"});
  for (const char* needed : {"--skip-unreadable", "EIO, ENODATA, EILSEQ or EREMOTEIO", "4096", "pipe"}) {
    EXPECT_NE(help.out.find(needed), std::string::npos) << needed;
  }
  const Outcome after = gapseek({"--skip-unreadable", "--help"});
  EXPECT_EQ(after.out, help.out);
  EXPECT_EQ(after.status, 0);
}

}  // namespace
