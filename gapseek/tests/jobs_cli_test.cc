// Runs the built gapseek --jobs on files made here. Each job's lines, with
// its line number taken off, its output file and the exit status must be
// what a single run of the job against the same source gives; jobs files
// that cannot be run are refused with exact messages, before any line.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/testing/run_program.h"
#include "crc32/slide.h"
#include "crc32/testing/slide_oracle.h"
#include "digest/testing/md5_hex.h"
#include "gapseek/src/scan/tuning.h"

namespace {

namespace fs = std::filesystem;
using testing_support::crc_of;
using testing_support::hex32;
using testing_support::md5_hex;
using testing_support::Outcome;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;
using testing_support::write_sparse;

constexpr std::uint64_t KIB = 1 << 10, MIB = 1 << 20;

Outcome gapseek(const std::vector<std::string>& args, const testing_support::RunOptions& options = {}) {
  return testing_support::run_program(GAPSEEK_PATH, args, options);
}

std::string random_bytes(std::size_t n, std::mt19937_64& rng) {
  std::string s(n, '\0');
  for (std::size_t at = 0; at < n; at += 8) {
    const std::uint64_t r = rng();
    std::memcpy(s.data() + at, &r, std::min<std::size_t>(8, n - at));
  }
  return s;
}

std::uint64_t below(std::mt19937_64& rng, std::uint64_t n) { return n == 0 ? 0 : rng() % n; }

// Every line of text after prefix.
std::string prefixed(std::string_view text, std::string_view prefix) {
  std::string out;
  while (!text.empty()) {
    const std::size_t len = std::min(text.find('\n'), text.size() - 1) + 1;
    out.append(prefix).append(text.substr(0, len));
    text.remove_prefix(len);
  }
  return out;
}

std::string prefix_of(std::uint64_t line) { return std::to_string(line) + ": "; }

void replace_all(std::string& text, const std::string& from, const std::string& to) {
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
    text.replace(at, from.size(), to);
}

// A line of a jobs run's stream: the job's line number and the rest, with
// its line feed.
struct Tagged {
  std::uint64_t line;
  std::string text;
};

// The lines of stream, each taken apart at its "<n>: "; a line without one,
// or whose n is not a job's line, fails.
::testing::AssertionResult split_by_job(const std::string& stream, const std::set<std::uint64_t>& numbers,
                                        std::vector<Tagged>& lines) {
  std::string_view rest = stream;
  while (!rest.empty()) {
    const std::size_t len = std::min(rest.find('\n'), rest.size() - 1) + 1;
    const std::string_view line = rest.substr(0, len);
    rest.remove_prefix(len);
    const std::size_t colon = line.find(": ");
    std::uint64_t n = 0;
    bool digits = colon != std::string_view::npos && colon > 0 && line[0] != '0';
    for (std::size_t i = 0; digits && i < colon; ++i) {
      digits = line[i] >= '0' && line[i] <= '9';
      n = 10 * n + static_cast<std::uint64_t>(line[i] - '0');
    }
    if (!digits || !numbers.contains(n)) {
      return ::testing::AssertionFailure() << "a line without a job's number: \"" << line << "\"";
    }
    lines.push_back({n, std::string(line.substr(colon + 2))});
  }
  return ::testing::AssertionSuccess();
}

// --- Jobs against single runs -----------------------------------------------

enum class SourceKind { Random, Sparse, Zeros };

// A source as a test makes it: its bytes, holes as the zeros they read as,
// and, for a sparse one, the ranges written as data.
struct Source {
  std::string bytes;
  bool sparse = false;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> data;  // (offset, length)

  std::uint64_t size() const { return bytes.size(); }
  void put(std::uint64_t at, std::string_view piece) {
    bytes.replace(at, piece.size(), piece);
    if (sparse) data.emplace_back(at, piece.size());
  }
  void write(const fs::path& path) const {
    if (!sparse) return write_file(path, bytes);
    std::vector<std::pair<std::uint64_t, std::string_view>> pieces;
    for (const auto& [at, len] : data) pieces.emplace_back(at, std::string_view(bytes).substr(at, len));
    write_sparse(path, size(), pieces);
  }
};

// One job: the target it repairs, and how its line and its single run name
// the files.
struct Job {
  std::string mode;
  std::uint64_t missing_len = 0;
  std::string missing;  // the bytes the target lacks
  int same_as = -1;     // the missing bytes are another job's
  bool copied = false;  // the missing bytes are the source's at copied_at
  std::uint64_t copied_at = 0;
  std::vector<std::uint64_t> planted;  // where the missing bytes were put in the source
  std::string input_path;              // empty: an empty field, an empty input
  std::string input;
  std::string target;
  const EVP_MD* md = nullptr;  // with the target digest's algorithm, when one is given
  bool right_digest = true;
  std::string digest;  // the target_digest field; empty: none
  bool output = false;
  bool empty_output_field = false;  // a fifth field, empty, and no digest after it
  std::uint64_t line = 0;
};

// A round's jobs made at random for a source of the given kind and size.
class RoundMaker {
 public:
  RoundMaker(std::uint64_t seed, SourceKind kind, std::uint64_t size, const fs::path& dir)
      : rng_(seed), kind_(kind), dir_(dir) {
    source_.sparse =
        kind == SourceKind::Sparse || (kind == SourceKind::Zeros && size > 8 * KIB && rng_() % 2 == 0);
    make_source(size);
  }

  // A job whose window is too long for the ring, and whose bytes are
  // mostly zeros: stored as holes, it costs nothing to plant.
  void add_long_window(std::uint64_t len) {
    Job job = random_job();
    job.missing_len = len;
    job.missing.assign(len, '\0');
    job.missing.replace(0, 4 * KIB, random_bytes(4 * KIB, rng_));
    job.missing.replace(len - 4 * KIB, 4 * KIB, random_bytes(4 * KIB, rng_));
    const std::uint64_t at = below(rng_, source_.size() - len + 1);
    source_.bytes.replace(at, len, job.missing);
    source_.data.emplace_back(at, 4 * KIB);
    source_.data.emplace_back(at + len - 4 * KIB, 4 * KIB);
    job.planted.push_back(at);
    jobs_.push_back(std::move(job));
  }

  void add_random_jobs(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) jobs_.push_back(random_job_with_window());
  }

  // The missing bytes of copies and shared windows, the targets, and the
  // files: the source, the inputs and the jobs file.
  std::vector<Job> finish(const fs::path& source_path, const fs::path& jobs_path) {
    for (Job& job : jobs_) {
      if (job.copied) job.missing = source_.bytes.substr(job.copied_at, job.missing_len);
      if (job.same_as >= 0) job.missing = jobs_[static_cast<std::size_t>(job.same_as)].missing;
      // A window of one or two bytes matches often, a few thousand times in
      // these sources: each accepted one would be written out again, and
      // each digest of a window before a long input would hash the input
      // again.
      if (job.missing_len < 3) {
        job.output = false;
        job.right_digest = false;
        if (job.input.size() > 4 * KIB) job.mode = "missing-end";
      }
      job.target = job.mode == "missing-end" ? job.input + job.missing : job.missing + job.input;
      if (job.md) {
        job.digest = testing_support::openssl_hex(job.md, job.target);
        if (!job.right_digest) {
          char& digit = job.digest[below(rng_, job.digest.size())];
          digit = digit == '0' ? '1' : '0';
        }
        if (rng_() % 5 == 0)
          std::transform(job.digest.begin(), job.digest.end(), job.digest.begin(), ::toupper);
      }
    }
    source_.write(source_path);
    write_jobs_file(jobs_path);
    return jobs_;
  }

  const Source& source() const { return source_; }
  std::size_t threads_first() { return rng_() % 2; }

 private:
  void make_source(std::uint64_t size) {
    if (kind_ == SourceKind::Sparse) {
      source_.bytes.assign(size, '\0');
      for (std::uint64_t n = 2 + below(rng_, 5); n > 0; --n) {
        const std::uint64_t len = 1 + below(rng_, 64 * KIB);
        source_.put(below(rng_, size - len), random_bytes(len, rng_));
      }
      return;
    }
    source_.bytes = random_bytes(size, rng_);
    if (kind_ != SourceKind::Zeros) return;
    // Runs of zeros, a few thousand bytes in all: every window in them
    // matches a target that lacks zeros, so they make its lines.
    if (source_.sparse) {
      // A hole of one or two blocks between two pieces of data.
      const std::uint64_t hole_at = 4 * KIB * (1 + below(rng_, size / (4 * KIB) - 1)),
                          hole_len = std::min<std::uint64_t>(4 * KIB * (1 + below(rng_, 2)), size - hole_at);
      source_.bytes.replace(hole_at, hole_len, hole_len, '\0');
      source_.data = {{0, hole_at}, {hole_at + hole_len, size - hole_at - hole_len}};
    }
    for (std::uint64_t n = 1 + below(rng_, 4); n > 0; --n) {
      const std::uint64_t len = std::min<std::uint64_t>(1 + below(rng_, 1200), size);
      const std::uint64_t at = rng_() % 4 == 0 ? (rng_() % 2 ? 0 : size - len) : below(rng_, size - len + 1);
      source_.put(at, std::string(len, '\0'));
    }
  }

  // A window length up to 300 KiB, short ones as often as long ones.
  std::uint64_t window_len() {
    const std::uint64_t most = std::min<std::uint64_t>(300 * KIB, source_.size());
    if (rng_() % 8 == 0)
      return std::min<std::uint64_t>(std::vector<std::uint64_t>{1, 2, 3, 4, 7, 8, 64}[below(rng_, 7)], most);
    const double log_len =
        std::uniform_real_distribution<double>(0, std::log(static_cast<double>(most)))(rng_);
    return std::clamp<std::uint64_t>(static_cast<std::uint64_t>(std::exp(log_len)), 1, most);
  }

  void plant(Job& job, std::uint64_t at) {
    source_.put(at, job.missing);
    job.planted.push_back(at);
  }

  // Where a window is planted: anywhere, at either end, or across a block
  // boundary of the scan.
  std::uint64_t plant_at(std::uint64_t len) {
    const std::uint64_t last = source_.size() - len;
    switch (rng_() % 6) {
      case 0: return 0;
      case 1: return last;
      case 2:
        if (source_.size() > gapseek::SOURCE_BUFFER_SIZE) {
          const std::uint64_t boundary =
              gapseek::SOURCE_BUFFER_SIZE * (1 + below(rng_, source_.size() / gapseek::SOURCE_BUFFER_SIZE));
          return std::min(last, boundary - std::min(boundary, 1 + below(rng_, len)));
        }
        [[fallthrough]];
      default: return below(rng_, last + 1);
    }
  }

  // A job with its mode, input, digest and output chosen; its window not.
  Job random_job() {
    Job job;
    job.mode = rng_() % 2 ? "missing-end" : "missing-start";
    const unsigned input = rng_() % 100;
    const std::size_t k = jobs_.size();
    if (input < 30) {
      // an empty field: an empty input
    } else if (input < 40 && !inputs_.empty()) {
      const auto& [path, bytes] = inputs_[below(rng_, inputs_.size())];
      job.input_path = path;
      job.input = bytes;
    } else {
      const std::uint64_t len = input < 45 ? 0 : 1 + below(rng_, rng_() % 4 == 0 ? 100 * KIB : 4 * KIB);
      job.input = random_bytes(len, rng_);
      job.input_path = (dir_ / "inputs" / ("in" + std::to_string(k))).string();
      fs::create_directories(dir_ / "inputs");
      write_file(job.input_path, job.input);
      inputs_.emplace_back(job.input_path, job.input);
    }
    if (rng_() % 10 < 6) {
      const EVP_MD* mds[] = {EVP_md5(), EVP_sha1(), EVP_sha256()};
      job.md = mds[below(rng_, 3)];
      job.right_digest = rng_() % 4 != 0;
    }
    job.output = rng_() % 2 == 0;
    job.empty_output_field = !job.output && rng_() % 6 == 0;
    return job;
  }

  Job random_job_with_window() {
    Job job = random_job();
    const std::size_t k = jobs_.size();
    const unsigned kind = rng_() % 100;
    if (k > 0 && kind < 12) {
      // The very window another job wants, for another target.
      job.same_as = static_cast<int>(below(rng_, k));
      job.missing_len = jobs_[static_cast<std::size_t>(job.same_as)].missing_len;
      return job;
    }
    if (kind < 17) {
      // Longer than the source: this job fails as its single run does.
      job.missing_len = source_.size() + 1 + below(rng_, 1000);
      job.missing = random_bytes(job.missing_len, rng_);
      return job;
    }
    if (kind_ == SourceKind::Zeros && kind < 45) {
      job.missing_len = 1 + below(rng_, 600);
      job.missing.assign(job.missing_len, '\0');
      return job;
    }
    job.missing_len = k > 0 && kind < 30 ? jobs_[below(rng_, k)].missing_len : window_len();
    if (job.missing_len > source_.size()) job.missing_len = window_len();
    if (kind_ != SourceKind::Sparse && kind < 40) {
      // A window the source already holds; a sparse one's could be all
      // zeros, which every window of its holes would match.
      job.copied = true;
      job.copied_at = below(rng_, source_.size() - job.missing_len + 1);
      return job;
    }
    job.missing = random_bytes(job.missing_len, rng_);
    for (std::uint64_t n = below(rng_, 4); n > 0; --n) plant(job, plant_at(job.missing_len));
    return job;
  }

  // Comments, empty lines and CR LF ends between the jobs' lines, so that
  // line numbers are not job numbers.
  void write_jobs_file(const fs::path& path) {
    std::string text;
    std::uint64_t line = 0;
    for (std::size_t k = 0; k < jobs_.size(); ++k) {
      Job& job = jobs_[k];
      for (; rng_() % 4 == 0; ++line) text += rng_() % 2 ? "\n" : "# a comment\twith a tab\r\n";
      job.line = ++line;
      std::vector<std::string> fields = {job.mode, job.input_path, std::to_string(job.target.size()),
                                         hex32(crc_of(job.target))};
      if (job.output || !job.digest.empty() || job.empty_output_field)
        fields.push_back(job.output ? (dir_ / "b" / ("out" + std::to_string(k))).string() : "");
      if (!job.digest.empty()) fields.push_back(job.digest);
      for (std::size_t f = 0; f < fields.size(); ++f) text += (f ? "\t" : "") + fields[f];
      if (k + 1 < jobs_.size() || rng_() % 2) text += rng_() % 5 ? "\n" : "\r\n";
    }
    write_file(path, text);
  }

  std::mt19937_64 rng_;
  SourceKind kind_;
  fs::path dir_;
  Source source_;
  std::vector<Job> jobs_;
  std::vector<std::pair<std::string, std::string>> inputs_;  // (path, bytes)
};

// What a single run of job k prints, with the output file named as the
// jobs run names it (b/ for a/), and its status.
Outcome single_run(const Job& job, std::size_t k, const fs::path& dir, const std::string& source) {
  std::vector<std::string> args = {job.mode,
                                   job.input_path.empty() ? (dir / "empty").string() : job.input_path,
                                   std::to_string(job.target.size()), hex32(crc_of(job.target)), source};
  // A digest with no output file has no single run of its own: its run
  // writes a scratch file, and its wrote lines are left out.
  const bool scratch = !job.output && !job.digest.empty();
  if (job.output || scratch)
    args.push_back((dir / (job.output ? "a" : "scratch") / ("out" + std::to_string(k))).string());
  if (!job.digest.empty()) args.push_back(job.digest);
  Outcome single = gapseek(args);
  if (scratch) {
    std::string kept;
    std::string_view rest = single.out;
    while (!rest.empty()) {
      const std::size_t len = std::min(rest.find('\n'), rest.size() - 1) + 1;
      if (!rest.starts_with("  wrote ")) kept += rest.substr(0, len);
      rest.remove_prefix(len);
    }
    single.out = kept;
  }
  replace_all(single.out, "\"" + (dir / "a").string() + "/", "\"" + (dir / "b").string() + "/");
  replace_all(single.err, "\"" + (dir / "a").string() + "/", "\"" + (dir / "b").string() + "/");
  return single;
}

// The lines of a single run before its first Found line.
std::string need_part(const std::string& out) {
  const std::size_t found = out.starts_with("Found at ") ? 0 : out.find("\nFound at ");
  return found == std::string::npos ? out : out.substr(0, found == 0 ? 0 : found + 1);
}

// Checks a jobs run against the single runs of its jobs: each job's lines,
// the order of all lines on standard output, and the status.
void check_against_singles(const Outcome& got, const std::vector<Job>& jobs,
                           const std::vector<Outcome>& singles) {
  std::set<std::uint64_t> numbers;
  std::map<std::uint64_t, std::size_t> job_of_line;
  for (std::size_t k = 0; k < jobs.size(); ++k) {
    numbers.insert(jobs[k].line);
    job_of_line[jobs[k].line] = k;
  }
  std::vector<Tagged> out_lines, err_lines;
  ASSERT_TRUE(split_by_job(got.out, numbers, out_lines)) << got.out;
  ASSERT_TRUE(split_by_job(got.err, numbers, err_lines)) << got.err;
  bool all_ok = true;
  for (std::size_t k = 0; k < jobs.size(); ++k) {
    SCOPED_TRACE("the job on line " + std::to_string(jobs[k].line));
    std::string out, err;
    for (const Tagged& t : out_lines) out += t.line == jobs[k].line ? t.text : "";
    for (const Tagged& t : err_lines) err += t.line == jobs[k].line ? t.text : "";
    EXPECT_EQ(out, singles[k].out);
    EXPECT_EQ(err, singles[k].err);
    all_ok = all_ok && singles[k].status == 0;
  }
  EXPECT_EQ(got.status, all_ok ? 0 : 1) << got.err;

  // Every Need line first, in line order; then the matches by their
  // window's last byte, ties in line order, each wrote line right after
  // its own Found line.
  std::string needs;
  for (std::size_t k = 0; k < jobs.size(); ++k)
    needs += prefixed(need_part(singles[k].out), prefix_of(jobs[k].line));
  ASSERT_TRUE(got.out.starts_with(needs)) << got.out;
  std::size_t at = 0;
  for (std::size_t len = 0; len < needs.size(); ++at)
    len += prefix_of(out_lines[at].line).size() + out_lines[at].text.size();
  std::pair<std::uint64_t, std::uint64_t> last_key{0, 0};
  bool first = true;
  for (std::size_t i = at; i < out_lines.size(); ++i) {
    const Tagged& t = out_lines[i];
    if (t.text.starts_with("Found at ")) {
      const std::uint64_t offset = std::stoull(t.text.substr(9));
      const std::pair key{offset + jobs[job_of_line[t.line]].missing_len - 1, t.line};
      EXPECT_TRUE(first || key > last_key) << "line " << t.line << ": " << t.text << " after "
                                           << last_key.first << ", line " << last_key.second;
      last_key = key;
      first = false;
    } else {
      EXPECT_TRUE(t.text.starts_with("  wrote ") && i > at && out_lines[i - 1].line == t.line &&
                  out_lines[i - 1].text.starts_with("Found at "))
          << "line " << t.line << ": " << t.text;
    }
  }
}

// The files in a and in b: the same names, each with the same bytes.
void check_same_files(const fs::path& a, const fs::path& b) {
  const auto names = testing_support::names_in(a);
  ASSERT_EQ(testing_support::names_in(b), names);
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(read_file(a / name) == read_file(b / name));
  }
}

// One round: the single runs, each of whose planted windows must be
// found (the oracle is not blind), then the jobs run with every kernel this
// processor runs, on one thread and on three.
void run_round(RoundMaker& maker, const TempDir& dir) {
  const std::string source = (dir / "source").string(), jobs_file = (dir / "jobs").string();
  const std::vector<Job> jobs = maker.finish(source, jobs_file);
  const Source& made = maker.source();
  write_file(dir / "empty", "");
  fs::create_directories(dir / "a");
  fs::create_directories(dir / "scratch");
  std::vector<Outcome> singles;
  for (std::size_t k = 0; k < jobs.size(); ++k) {
    const Job& job = jobs[k];
    singles.push_back(single_run(job, k, dir.path(), source));
    SCOPED_TRACE("single run of the job on line " + std::to_string(job.line));
    ASSERT_TRUE(singles[k].status == 0 || singles[k].status == 1) << singles[k].err;
    ASSERT_EQ(singles[k].status == 1, job.missing_len > made.size()) << singles[k].err;
    std::vector<std::uint64_t> at = job.planted;
    if (job.same_as >= 0) at = jobs[static_cast<std::size_t>(job.same_as)].planted;
    if (job.copied) at.push_back(job.copied_at);
    bool kept = false;
    for (const std::uint64_t offset : at) {
      if (made.bytes.compare(offset, job.missing_len, job.missing) != 0) continue;  // planted over
      kept = true;
      EXPECT_NE(singles[k].out.find("\nFound at " + std::to_string(offset) + ", "), std::string::npos)
          << offset;
    }
    if (kept && job.output && (job.digest.empty() || job.right_digest)) {
      EXPECT_TRUE(read_file(dir / "a" / ("out" + std::to_string(k))) == job.target);
    }
  }
  // Each kernel once, on one thread or three in turn, starting with either.
  std::size_t turn = maker.threads_first();
  for (const crc32::Kernel kernel : crc32::testing::kernels_here()) {
    const std::string kernel_name(crc32::kernel_name(kernel)), threads = turn++ % 2 ? "3" : "1";
    SCOPED_TRACE("jobs run, " + kernel_name + " kernel, " + threads + " threads");
    fs::remove_all(dir / "b");
    fs::create_directories(dir / "b");
    const Outcome got =
        gapseek({"--jobs", jobs_file, source},
                {.file_size_limit = {},
                 .cwd = {},
                 .env = {{"GAPSEEK_THREADS", threads}, {"REPAIR_SLIDE_KERNEL", kernel_name}}});
    check_against_singles(got, jobs, singles);
    check_same_files(dir / "a", dir / "b");
  }
}

std::string round_name(std::uint64_t seed, SourceKind kind, std::uint64_t size) {
  const char* names[] = {"random", "sparse", "zero-run"};
  return "seed " + std::to_string(seed) + ", " + names[static_cast<int>(kind)] + " source of " +
         std::to_string(size) + " bytes";
}

// Random jobs over random sources, sparse ones (holes a window lies in
// whole) and sources with runs of zeros (every window of a run matches a
// target missing zeros); every sparse source and half the random ones of a
// few MiB, so that windows cross the scan's blocks.
TEST(JobsRun, EachJobPrintsWhatItsSingleRunPrints) {
  for (std::uint64_t seed = 1; seed <= 21; ++seed) {
    std::mt19937_64 shape(seed);
    const auto kind = static_cast<SourceKind>(seed % 3);
    std::uint64_t size =
        kind == SourceKind::Zeros ? 16 * KIB + below(shape, 200 * KIB) : 20 * KIB + below(shape, 700 * KIB);
    if (kind == SourceKind::Sparse || (kind == SourceKind::Random && seed % 2 == 0))
      size = 2 * MIB + below(shape, MIB);
    SCOPED_TRACE(round_name(seed, kind, size));
    const TempDir dir;
    RoundMaker maker(1000 + seed, kind, size, dir.path());
    maker.add_random_jobs(1 + below(shape, 12));
    run_round(maker, dir);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// A window too long for a single run to keep in memory (it reads the bytes
// leaving a second time) among short ones: the jobs run keeps it.
TEST(JobsRun, WindowPastTheRingPrintsWhatItsSingleRunPrints) {
  const std::uint64_t seed = 100, len = gapseek::RING_WINDOW_MAX + 5 + 4099, size = len + 3 * MIB + 12345;
  SCOPED_TRACE(round_name(seed, SourceKind::Sparse, size));
  const TempDir dir;
  RoundMaker maker(seed, SourceKind::Sparse, size, dir.path());
  maker.add_long_window(len);
  maker.add_random_jobs(3);
  run_round(maker, dir);
}

// After a jump over a hole the scan goes on from the hole's end: a match
// after it is at its own offset, and the next hole is asked about where the
// scan is. Each source starts with data, then a hole from before the end
// of the first block to 2 MiB; the window is at 4 MiB + 100. In the second,
// data from 2 MiB, a hole, then data over 3 MiB to 4 MiB, where the scan
// would ask about the hole as if it were 1 MiB behind.
TEST(JobsRun, ScanGoesOnFromTheEndOfAHoleItJumped) {
  const std::string filler(3 * MIB, 'x'), crc = hex32(crc_of("abc"));
  struct Case {
    std::string name;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> data;  // (offset, length) of filler
  };
  const Case cases[] = {{"one hole", {{0, 4096}}},
                        {"a hole before the block after the jump",
                         {{0, 4096}, {2 * MIB, MIB / 2}, {3 * MIB + MIB / 2, MIB + MIB / 2}}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir dir;
    std::vector<std::pair<std::uint64_t, std::string_view>> pieces;
    for (const auto& [at, len] : c.data) pieces.emplace_back(at, std::string_view(filler).substr(0, len));
    pieces.emplace_back(4 * MIB + 100, "abc");
    write_sparse(dir / "source", 5 * MIB, pieces);
    const std::string out = (dir / "out").string();
    write_file(dir / "jobs", "missing-end\t\t3\t" + crc + "\t" + out + "\n");
    const Outcome got = gapseek({"--jobs", (dir / "jobs").string(), (dir / "source").string()});
    EXPECT_EQ(got.out, "1: Need 3 bytes with crc " + crc + "\n1: Found at " + std::to_string(4 * MIB + 100) +
                           ", md5 " + md5_hex("abc") + "\n1:   wrote \"" + out + "\"\n");
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(read_file(out), "abc");
  }
}

// A window too long to keep is read a second time as it leaves, and every
// byte read again is checked. A source that ends at a block's end gives no
// short block to say so: the bytes that left last end inside a piece of the
// check, which must still be read to its end and compared. Here a byte of
// that piece changes after it entered and before it left again.
TEST(JobsRun, ByteChangedBeforeItLeavesALongWindowAtTheSourcesEndStopsTheRun) {
  const TempDir dir;
  const std::uint64_t size = 40 * MIB, len = gapseek::RING_WINDOW_MAX + MIB / 2 + 1000;
  std::mt19937_64 rng(91);
  const std::string bytes = random_bytes(size, rng);
  const std::string source = (dir / "source").string(), jobs = (dir / "jobs").string();
  write_file(source, bytes);
  write_file(jobs,
             "missing-end\t\t" + std::to_string(len) + "\t" + hex32(crc_of(bytes.substr(size - len))) + "\n");
  // The first bytes are read at offset 0 as they enter, then again as they
  // leave, once the scan has reached the window's end: the change is made
  // then.
  const Outcome got = gapseek(
      {"--jobs", jobs, source},
      testing_support::paused_at("pread", 2,
                                 [&] {
                                   testing_support::overwrite(source, size - len - 2000,
                                                              std::string(1, bytes[size - len - 2000] ^ 1));
                                 },
                                 {{"GAPSEEK_THREADS", "1"}, {"FAULT_PATH", source}, {"FAULT_AT", "0"}}));
  EXPECT_EQ(got.err,
            "1: Error reading source_file \"" + source +
                "\": Error { kind: InvalidData, message: \"source changed while it was scanned\" }\n");
  EXPECT_EQ(got.status, 1);
}

// Standard output that fails at the last lines of a scan on threads, the
// one match in the last part's last block: the checking thread writes them
// after its last wait for a part, and the run must fail as it does at a
// wait, never end with status 0 and lines lost. A single run of the same
// job the same.
TEST(JobsRun, StandardOutputFailingAtTheLastLinesFailsTheRun) {
  const TempDir dir;
  const std::uint64_t size = 2 * gapseek::MIN_SEGMENT_LEN + 10000, len = 1000;
  std::mt19937_64 rng(95);
  const std::string bytes = random_bytes(size, rng);
  const std::string source = (dir / "source").string(), jobs = (dir / "jobs").string(),
                    empty = (dir / "empty").string(), out = (dir / "out").string(),
                    crc = hex32(crc_of(bytes.substr(size - len - 100, len)));
  write_file(source, bytes);
  write_file(empty, "");
  write_file(jobs, "missing-end\t" + empty + "\t" + std::to_string(len) + "\t" + crc + "\n");
  const std::vector<std::vector<std::string>> runs = {{"--jobs", jobs, source},
                                                      {"missing-end", empty, std::to_string(len), crc, source}};
  for (const auto& args : runs) {
    SCOPED_TRACE(args[0]);
    // A file-size limit that the Need line fits under and the Found line
    // after it does not.
    const testing_support::RunOptions options{
        .file_size_limit = 60, .cwd = {}, .env = {{"GAPSEEK_THREADS", "2"}}, .stdout_to = out};
    const Outcome got = gapseek(args, options);
    EXPECT_EQ(got.status, 1) << got.err;
    EXPECT_NE(got.err.find("Error writing standard output"), std::string::npos) << got.err;
  }
}

// A read that fails in a source shared by two threads, in the first window,
// in the window the second thread reads before its part, or in that part:
// the job's lines and status are its single run's, which splits the source
// at the same place (its window is the jobs' longest), so one read fails in
// both. Only the first window is the initial block.
TEST(JobsRun, ReadThatFailsInEitherThreadsPartIsReportedAsBySingleRun) {
  const TempDir dir;
  const std::uint64_t size = 2 * gapseek::MIN_SEGMENT_LEN + 10000, len = 1000;
  const std::uint64_t second = len + (size - len) / 2;  // where the second thread's part starts
  std::mt19937_64 rng(93);
  const std::string bytes = random_bytes(size, rng);
  const std::string source = (dir / "source").string(), jobs = (dir / "jobs").string(),
                    empty = (dir / "empty").string(), crc = hex32(crc_of(bytes.substr(5000, len)));
  write_file(source, bytes);
  write_file(empty, "");
  write_file(jobs, "missing-end\t" + empty + "\t" + std::to_string(len) + "\t" + crc + "\n");
  for (const std::uint64_t at : {std::uint64_t{0}, second - len, second + MIB}) {
    SCOPED_TRACE(at);
    const auto faults = testing_support::with_faults({{"GAPSEEK_THREADS", "2"},
                                                      {"FAULT_CALL", "pread"},
                                                      {"FAULT_PATH", source},
                                                      {"FAULT_AT", std::to_string(at)}});
    const Outcome alone = gapseek({"missing-end", empty, std::to_string(len), crc, source}, faults);
    ASSERT_EQ(alone.status, 1);
    ASSERT_NE(alone.err.find(at == 0 ? "initial block" : "Error reading source_file"), std::string::npos)
        << alone.err;
    const Outcome got = gapseek({"--jobs", jobs, source}, faults);
    EXPECT_EQ(got.out, prefixed(alone.out, "1: "));
    EXPECT_EQ(got.err, prefixed(alone.err, "1: "));
    EXPECT_EQ(got.status, alone.status);
  }
}

// Threads that cannot be started, as under a process limit, leave the
// lengths to the threads that could: the same lines, never an abort.
TEST(JobsRun, ThreadsThatCannotStartLeaveTheLengthsToFewer) {
  const TempDir dir;
  write_file(dir / "source", "xxabcdefxx");
  const std::string jobs = (dir / "jobs").string(), source = (dir / "source").string();
  write_file(jobs, "missing-end\t\t3\t" + hex32(crc_of("abc")) + "\nmissing-end\t\t4\t" +
                       hex32(crc_of("cdef")) + "\nmissing-start\t\t6\t" + hex32(crc_of("abcdef")) + "\n");
  const Outcome one = gapseek({"--jobs", jobs, source},
                              {.file_size_limit = {}, .cwd = {}, .env = {{"GAPSEEK_THREADS", "1"}}});
  EXPECT_EQ(one.status, 0);
  EXPECT_NE(one.out.find("3: Found at 2,"), std::string::npos);
  for (const std::string nth : {"1", "2"}) {
    SCOPED_TRACE(nth);
    const Outcome got = gapseek({"--jobs", jobs, source},
                                testing_support::with_faults({{"GAPSEEK_THREADS", "3"},
                                                              {"FAULT_CALL", "pthread_create"},
                                                              {"FAULT_NTH", nth},
                                                              {"FAULT_ERRNO", std::to_string(EAGAIN)}}));
    EXPECT_EQ(got.out, one.out);
    EXPECT_EQ(got.err, one.err);
    EXPECT_EQ(got.status, one.status);
  }
}

// A job's input, not held, is read again as its output is written: a read
// that fails there is the input's, named as such, and ends that job alone.
TEST(JobsRun, InputThatCannotBeReadAgainEndsItsJobAlone) {
  const TempDir dir;
  write_file(dir / "in", "0123456789");
  write_file(dir / "source", "xxabcdefxx");
  const std::string d = dir.path().string(), in = d + "/in", jobs = d + "/jobs";
  write_file(jobs, "missing-end\t" + in + "\t16\t" + hex32(crc_of("0123456789abcdef")) + "\t" + d +
                       "/out\nmissing-start\t\t3\t" + hex32(crc_of("abc")) + "\n");
  const Outcome got = gapseek({"--jobs", jobs, d + "/source"},
                              testing_support::with_faults({{"FAULT_CALL", "pread"}, {"FAULT_PATH", in}}));
  EXPECT_EQ(got.out, "1: Need 6 bytes with crc " + hex32(crc_of("abcdef")) + "\n2: Need 3 bytes with crc " +
                         hex32(crc_of("abc")) + "\n2: Found at 2, md5 " + md5_hex("abc") +
                         "\n1: Found at 2, md5 " + md5_hex("0123456789abcdef") + "\n");
  EXPECT_EQ(got.err, "1: Error reading input file \"" + in +
                         "\": Os { code: 5, kind: Uncategorized, message: \"Input/output error\" }\n");
  EXPECT_EQ(got.status, 1);
  EXPECT_FALSE(fs::exists(dir / "out"));
}

// A file written in place (one we may write in a directory we may not add
// to) is written only from bytes read and checked before its first byte
// changes: the input, read again for it, is not read once more as the
// file is written, so what a read would give then cannot reach the file.
TEST(JobsRun, AnOutputWrittenInPlaceTakesOnlyBytesAlreadyChecked) {
  const TempDir dir;
  const fs::path sealed = dir / "sealed", out = sealed / "out";
  fs::create_directory(sealed);
  write_file(out, "old bytes");
  write_file(dir / "in", "6789abcdef");
  write_file(dir / "source", "xx012345xx");
  for (const auto& path : {dir.path(), sealed}) ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(out.c_str(), 0666), 0);
  const std::string d = dir.path().string(), in = d + "/in", jobs = d + "/jobs";
  write_file(jobs, "missing-start\t" + in + "\t16\t" + hex32(crc_of("0123456789abcdef")) + "\t" + out.string() + "\n");
  // The second read of the input, were there one, comes back changed.
  auto as_nobody = testing_support::with_faults(
      {{"FAULT_CALL", "pread"}, {"FAULT_PATH", in}, {"FAULT_NTH", "2"}, {"FAULT_EFFECT", "flip"}});
  as_nobody.as_user = testing_support::NOBODY;
  const Outcome got = gapseek({"--jobs", jobs, d + "/source"}, as_nobody);
  if (got.status == testing_support::CANNOT_SWITCH_USER) GTEST_SKIP() << "cannot run as another user here";
  EXPECT_EQ(got.out, "1: Need 6 bytes with crc " + hex32(crc_of("012345")) + "\n1: Found at 2, md5 " +
                         md5_hex("0123456789abcdef") + "\n1:   wrote \"" + out.string() + "\"\n");
  EXPECT_EQ(got.err, "");
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(read_file(out), "0123456789abcdef");
}

// A job's input replaced by a FIFO after setup read it: opening it to read
// it again would wait for a writer for ever, and every job with it. It is
// opened without waiting and found to be another file than setup read, and
// that job alone ends, as a job whose input changed does. The FIFO comes
// as the scan makes its first read of the source.
TEST(JobsRun, InputReplacedByAFifoEndsItsJobWithoutWaiting) {
  const TempDir dir;
  write_file(dir / "in", "0123456789");
  write_file(dir / "source", "xxabcdefxx");
  const std::string d = dir.path().string(), in = d + "/in", jobs = d + "/jobs", source = d + "/source";
  write_file(jobs, "missing-end\t" + in + "\t16\t" + hex32(crc_of("0123456789abcdef")) +
                       "\nmissing-start\t\t3\t" + hex32(crc_of("abc")) + "\n");
  testing_support::RunOptions options = testing_support::paused_at(
      "read", 1,
      [&] {
        fs::remove(in);
        if (::mkfifo(in.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
      },
      {{"GAPSEEK_THREADS", "1"}, {"FAULT_PATH", source}});
  options.deadline = std::chrono::seconds(30);  // a run that waits fails here, not in ctest's time
  const Outcome got = gapseek({"--jobs", jobs, source}, options);
  EXPECT_EQ(got.out, "1: Need 6 bytes with crc " + hex32(crc_of("abcdef")) + "\n2: Need 3 bytes with crc " +
                         hex32(crc_of("abc")) + "\n2: Found at 2, md5 " + md5_hex("abc") + "\n");
  EXPECT_EQ(got.err, "1: Error reading input file \"" + in +
                         "\": Error { kind: InvalidData, message: \"input file changed since it was read\" }\n");
  EXPECT_EQ(got.status, 1);
}

// The CRC-32 of bytes that follow those whose CRC-32 is crc, a bit at a
// time as the polynomial says.
std::uint32_t crc_extended(std::uint32_t crc, std::string_view bytes) {
  crc = ~crc;
  for (const char byte : bytes) {
    crc ^= static_cast<std::uint8_t>(byte);
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  return ~crc;
}

// --- Jobs files that are refused, and large ones -----------------------------

// A jobs run's usage errors, its lines' among them, show the usage of --jobs.
const std::string USAGE =
    "Usage:\n  gapseek --jobs <jobs_file> <source_file>\n        a line of jobs_file, its fields separated by tabs:\n"
    "        missing-start|missing-end|missing-range:OFFSET+LENGTH <input_file>\n"
    "        <target_size> <target_crc> [<output_file> [<target_md5>]]\n";
const std::string NOT_FOUND = "Os { code: 2, kind: NotFound, message: \"No such file or directory\" }";

// Jobs files that cannot be run: status 1, nothing on standard output, the
// one message on standard error, and no file touched. Every job is set up,
// in line order, before the first line is printed, so a bad line after good
// ones stops the run before their Need lines.
TEST(JobsRun, BadJobsFilesAreRefusedBeforeAnyLine) {
  const TempDir dir;
  write_file(dir / "in", "0123456789");
  write_file(dir / "source", "xxabcdefxx");
  write_file(dir / "taken", "an existing file");
  write_file(dir / "large", "a file larger than 16 bytes");
  fs::create_hard_link(dir / "source", dir / "hard");
  fs::create_symlink("b.out", dir / "dangling");
  const std::string d = dir.path().string(), in = d + "/in", jobs = d + "/jobs";
  const std::string good = "missing-end\t" + in + "\t16\t" + hex32(crc_of("0123456789abcdef"));
  const auto line = [&](int n) {
    return "Error in jobs file \"" + jobs + "\", line " + std::to_string(n) + ":\n";
  };
  struct Case {
    std::string name, text, err;
    std::string jobs_path = "";  // the jobs file, where it is not the text written
  };
  const Case cases[] = {
      {"no jobs file", "", "\nerror opening jobs file \"" + d + "/nope\": " + NOT_FOUND + "\n\n",
       d + "/nope"},
      {"a directory", "",
       "\nerror reading jobs file \"" + d +
           "\": Os { code: 21, kind: IsADirectory, message: \"Is a directory\" }\n\n",
       d},
      {"3 fields", "missing-end\tin\t16\n", line(1) + "Error: not enough fields: 3 of 4 to 6\n"},
      {"7 fields", "# a comment\n\r\n" + good + "\t" + d + "/out\t\textra\n",
       line(3) + "Error: too many fields: 7 of 4 to 6\n"},
      {"bad mode", "Missing-end\tin\t16\t0\n", line(1) + "\nError: unknown mode \"Missing-end\"\n\n" + USAGE},
      {"bad target_size", good + "\nmissing-end\tin\t1e3\t0\n",
       line(2) + "\nError: bad target_size \"1e3\"\n\n" + USAGE},
      {"bad target_digest", good + "\t\t0123\n", line(1) + "\nError: bad target_md5 \"0123\"\n\n" + USAGE},
      {"input not smaller than the target", "missing-start\t" + in + "\t10\t0\n",
       line(1) + "Error: input file should be smaller than target size, 10 >= 10\n"},
      {"non-UTF-8 input that is not there", good + "\nmissing-end\t" + d + "/no\xFF\xFE\t16\t0\n",
       line(2) + "\nerror opening input file \"" + d + "/no\\xFF\\xFE\": " + NOT_FOUND + "\n\n"},
      {"one output for two jobs", good + "\t" + d + "/out\n" + good + "\t" + d + "/out\n",
       line(2) + "Error: output_file \"" + d + "/out\" is also the output_file of line 1\n"},
      {"one new output by two names", good + "\t" + d + "/new\n" + good + "\t" + d + "/./new\n",
       line(2) + "Error: output_file \"" + d + "/./new\" is also the output_file of line 1\n"},
      {"one new output through a dangling link", good + "\t" + d + "/dangling\n" + good + "\t" + d + "/b.out\n",
       line(2) + "Error: output_file \"" + d + "/b.out\" is also the output_file of line 1\n"},
      {"output in a directory that is not there", good + "\n" + good + "\t" + d + "/nodir/out\n",
       line(2) + "\nerror opening output file \"" + d + "/nodir/out\": " + NOT_FOUND + "\n\n"},
      {"output that is a directory", good + "\t" + d + "\n",
       line(1) + "\nerror opening output file \"" + d +
           "\": Os { code: 21, kind: IsADirectory, message: \"Is a directory\" }\n\n"},
      {"output larger than its target", good + "\t" + d + "/large\n",
       line(1) + "Error: output_file \"" + d +
           "/large\" is larger than target size, 27 > 16: remove it first to write there\n"},
      {"output that is its own job's input", good + "\t" + in + "\n",
       line(1) + "Error: output_file \"" + in + "\" is the input_file of line 1\n"},
      {"a NUL byte in a path", good + "\t" + d + "/out" + std::string(1, '\0') + "x\n",
       line(1) + "Error: field 5 holds a NUL byte\n"},
      {"output that is the source by another name", good + "\t" + d + "/hard\n",
       line(1) + "Error: output_file \"" + d + "/hard\" is the same file as source_file \"" + d +
           "/source\"\n"},
      {"output that is an earlier job's input", good + "\nmissing-end\t" + d + "/taken\t100\t0\t" + in + "\n",
       line(2) + "Error: output_file \"" + in + "\" is the input_file of line 1\n"},
      {"input that is an earlier job's output",
       good + "\t" + d + "/taken\nmissing-end\t" + d + "/taken\t100\t0\n",
       line(2) + "Error: input_file \"" + d + "/taken\" is the output_file of line 1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(jobs, c.text);
    const Outcome got = gapseek({"--jobs", c.jobs_path.empty() ? jobs : c.jobs_path, d + "/source"});
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, c.err);
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"dangling", "hard", "in", "jobs", "large", "source", "taken"}));
    EXPECT_EQ(read_file(dir / "source"), "xxabcdefxx");
    EXPECT_EQ(read_file(dir / "taken"), "an existing file");
  }
}

// Standard input gives its bytes once: the jobs file read from it ("-")
// leaves nothing for a source or an input that names it again. Refused
// before any line, naming both.
TEST(JobsRun, StandardInputNamedTwiceIsRefused) {
  const TempDir dir;
  write_file(dir / "in", "0123456789");
  write_file(dir / "source", "xxabcdefxx");
  const std::string d = dir.path().string();
  const std::string good = "missing-end\t" + d + "/in\t16\t" + hex32(crc_of("0123456789abcdef")) + "\n";
  struct Case {
    std::string name, text, source, err;
  };
  const Case cases[] = {
      {"as the source", good, "/dev/stdin",
       "Error: source_file \"/dev/stdin\" is standard input, which the jobs file \"-\" is read from\n"},
      {"as an input", good + "missing-end\t/proc/self/fd/0\t16\t0\n", d + "/source",
       "Error in jobs file \"-\", line 2:\nError: input_file \"/proc/self/fd/0\" is standard input, which the "
       "jobs file \"-\" is read from\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome got = testing_support::run_program(
        "/bin/sh", {"-c", "printf '%s' \"$2\" | exec \"$0\" --jobs - \"$1\"", GAPSEEK_PATH, c.source, c.text});
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, c.err);
    EXPECT_EQ(got.status, 1);
  }
}

// A million lines, nearly all comments and empty ones: each job keeps its
// own line's number to the last, which has no line feed.
TEST(JobsRun, MillionLineJobsFile) {
  const TempDir dir;
  write_file(dir / "in", "0123456789");
  write_file(dir / "source", "xxabcdefxx");
  const std::string d = dir.path().string(), target = "0123456789abcdef", md5 = md5_hex(target);
  const std::string crc = hex32(crc_of(target)), gap_crc = hex32(crc_of("abcdef"));
  const std::map<std::uint64_t, std::string> jobs = {
      {1, "missing-end\t" + d + "/in\t16\t" + crc},
      {500000, "missing-start\t\t6\t" + gap_crc + "\t" + d + "/out"},
      {1000000, "missing-end\t" + d + "/in\t16\t" + crc + "\t\t" + md5},
  };
  std::string text;
  const char* others[] = {"# a comment\n", "\n", "\r\n"};
  for (std::uint64_t n = 1; n <= 1000000; ++n) {
    const auto job = jobs.find(n);
    text += job == jobs.end() ? others[n % 3] : job->second + (n < 1000000 ? "\n" : "");
  }
  write_file(dir / "jobs", text);
  const Outcome got = gapseek({"--jobs", d + "/jobs", d + "/source"});
  EXPECT_EQ(got.out, "1: Need 6 bytes with crc " + gap_crc + "\n500000: Need 6 bytes with crc " + gap_crc +
                         "\n1000000: Need 6 bytes with crc " + gap_crc + " and md5 " + md5 +
                         "\n1000000: \n1: Found at 2, md5 " + md5 + "\n500000: Found at 2, md5 " +
                         md5_hex("abcdef") + "\n500000:   wrote \"" + d +
                         "/out\"\n1000000: Found at 2, md5 " + md5 + "\n");
  EXPECT_EQ(got.err, "");
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(read_file(dir / "out"), "abcdef");
}

// A hundred thousand jobs over a thousand inputs of 300 KiB, more than the
// address space allowed could hold: an input is read again when a match
// needs it, not kept. One missing length, so one window slid for all.
TEST(JobsRun, HundredThousandJobsUnderAnAddressSpaceLimit) {
  SKIP_WITHOUT_ADDRESS_SPACE_LIMITS();
  const std::size_t inputs = 1000, jobs = 100000, input_len = 300 * KIB, missing_len = 100;
  // A small jobs run works from 56 MiB here (most of it the shared
  // libraries), this one from 100 MiB; the inputs hold 293 MiB.
  const std::uint64_t limit = 256 * MIB;
  std::mt19937_64 rng(7);
  const TempDir dir;
  fs::create_directories(dir / "inputs");
  // Each input a hole with a random piece in it: distinct, and made at once.
  std::vector<std::pair<std::uint64_t, std::string>> pieces;
  std::vector<std::uint32_t> input_crcs;
  const auto input_bytes = [&](std::size_t i) {
    std::string bytes(input_len, '\0');
    bytes.replace(pieces[i].first, pieces[i].second.size(), pieces[i].second);
    return bytes;
  };
  const auto input_path = [&](std::size_t i) { return (dir / "inputs" / std::to_string(i)).string(); };
  for (std::size_t i = 0; i < inputs; ++i) {
    pieces.emplace_back(below(rng, input_len - 64), random_bytes(64, rng));
    write_sparse(input_path(i), input_len, {{pieces[i].first, pieces[i].second}});
    input_crcs.push_back(crc_of(input_bytes(i)));
  }
  // A short source, whose windows' CRC-32s no job but the planted ones
  // wants.
  std::string source = random_bytes(4 * KIB, rng);
  const std::map<std::size_t, std::uint64_t> planted = {
      {0, 0}, {jobs / 2, 1000}, {jobs - 1, source.size() - missing_len}};
  std::vector<std::string> missing(jobs);
  for (const auto& [j, at] : planted) {
    missing[j] = random_bytes(missing_len, rng);
    source.replace(at, missing_len, missing[j]);
  }
  std::unordered_set<std::uint32_t> in_source;
  for (std::size_t at = 0; at + missing_len <= source.size(); ++at)
    in_source.insert(crc_of(source.substr(at, missing_len)));
  write_file(dir / "source", source);

  // Most jobs lack the end, whose target's CRC-32 is the input's extended
  // over the missing bytes, a bit at a time: the program's library is not
  // used to check it. Every hundredth lacks the start, its CRC-32 taken
  // whole.
  std::string text, need, found;
  for (std::size_t j = 0; j < jobs; ++j) {
    const std::size_t i = j % inputs;
    const bool end = j % 100 != 0;
    while (missing[j].empty() || (!planted.contains(j) && in_source.contains(crc_of(missing[j]))))
      missing[j] = random_bytes(missing_len, rng);
    const std::uint32_t target_crc =
        end ? crc_extended(input_crcs[i], missing[j]) : crc_of(missing[j] + input_bytes(i));
    text += std::string(end ? "missing-end" : "missing-start") + "\t" + input_path(i) + "\t" +
            std::to_string(input_len + missing_len) + "\t" + hex32(target_crc) + "\n";
    need += prefix_of(j + 1) + "Need 100 bytes with crc " + hex32(crc_of(missing[j])) + "\n";
    if (const auto at = planted.find(j); at != planted.end()) {
      const std::string target = end ? input_bytes(i) + missing[j] : missing[j] + input_bytes(i);
      ASSERT_EQ(crc_of(target), target_crc);
      found +=
          prefix_of(j + 1) + "Found at " + std::to_string(at->second) + ", md5 " + md5_hex(target) + "\n";
    }
  }
  write_file(dir / "jobs", text);
  const Outcome got = gapseek({"--jobs", (dir / "jobs").string(), (dir / "source").string()},
                              {.file_size_limit = {}, .address_space_limit = limit, .cwd = {}});
  EXPECT_EQ(got.err, "");
  EXPECT_EQ(got.status, 0);
  EXPECT_TRUE(got.out == need + found) << got.out.substr(std::min(got.out.size(), need.size()));
}

// Jobs whose windows are read again from the source, as each thread's
// matches are: a buffer for all of them, not one kept for each job that
// matched, or two hundred 1 MiB windows would take more than the address
// space allowed.
TEST(JobsRun, WindowsReadAgainShareOneBufferUnderAnAddressSpaceLimit) {
  SKIP_WITHOUT_ADDRESS_SPACE_LIMITS();
  const std::size_t jobs = 200, window = MIB, step = 128 * KIB;
  // Two threads' parts, each at least their least length.
  const std::string source = [&] {
    std::mt19937_64 rng(3);
    return random_bytes(static_cast<std::size_t>(2 * gapseek::MIN_SEGMENT_LEN + 4 * MIB), rng);
  }();
  const TempDir dir;
  write_file(dir / "source", source);
  std::string text, need, found;
  for (std::size_t j = 0; j < jobs; ++j) {
    const std::string missing = source.substr(j * step, window);
    text += "missing-end\t\t" + std::to_string(window) + "\t" + hex32(crc_of(missing)) + "\n";
    need += prefix_of(j + 1) + "Need " + std::to_string(window) + " bytes with crc " +
            hex32(crc_of(missing)) + "\n";
    found += prefix_of(j + 1) + "Found at " + std::to_string(j * step) + ", md5 " + md5_hex(missing) + "\n";
  }
  write_file(dir / "jobs", text);
  const std::vector<std::string> args = {"--jobs", (dir / "jobs").string(), (dir / "source").string()};
  // A few windows elsewhere match by chance: one thread, which keeps the
  // windows in memory, says which.
  const Outcome one = gapseek(args, {.file_size_limit = {}, .cwd = {}, .env = {{"GAPSEEK_THREADS", "1"}}});
  const Outcome two = gapseek(args, {.file_size_limit = {},
                                     .address_space_limit = 160 * MIB,
                                     .cwd = {},
                                     .env = {{"GAPSEEK_THREADS", "2"}}});
  EXPECT_EQ(two.err, "");
  EXPECT_EQ(two.status, 0);
  EXPECT_TRUE(two.out == one.out) << two.out.substr(std::min(two.out.size(), need.size()));
  EXPECT_TRUE(one.out.starts_with(need));
  std::istringstream lines(found);
  for (std::string line; std::getline(lines, line);)
    EXPECT_NE(one.out.find(line + "\n"), std::string::npos) << line;
}

}  // namespace
