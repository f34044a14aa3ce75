// The set run: the listing read and every file of it set up before the
// source is opened; the copies of the right size or longer mended; one
// scan of the source for the shorter and the missing ones; the report.

#include "gapseek/src/set/set_run.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <map>
#include <sstream>
#include <streambuf>
#include <tuple>
#include <utility>

#include "common/file_id.h"
#include "common/read_file.h"
#include "common/replace_file.h"
#include "common/text.h"
#include "common/write_stream.h"
#include "crc32/crc32.h"
#include "crcmend/src/run.h"
#include "gapseek/src/args.h"
#include "gapseek/src/exit_status.h"
#include "gapseek/src/jobs_file.h"
#include "gapseek/src/output_check.h"
#include "gapseek/src/report.h"
#include "gapseek/src/scan/counts.h"
#include "gapseek/src/scan/scan.h"
#include "gapseek/src/set/listing.h"
#include "gapseek/src/set/set_report.h"
#include "gapseek/src/setup.h"

namespace gapseek {
namespace {

namespace fs = std::filesystem;

// Takes every line and keeps none: the scan's and the mends' own lines,
// which the report replaces.
class Discard : public std::streambuf {
 protected:
  int overflow(int c) override { return c == traits_type::eof() ? traits_type::not_eof(c) : c; }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

RunError plain(std::string message) { return {RunError::Plain, std::move(message), {}}; }

Result<std::string> read_text(const std::string& path, std::string_view what) {
  auto file = common::open_for_reading(path);
  if (!file) return io_error("error opening " + std::string(what) + " ", path, std::move(file.error()));
  common::ByteBuffer bytes;
  if (auto error = common::read_to_end(*file, bytes)) {
    return io_error("error reading " + std::string(what) + " ", path, std::move(*error));
  }
  return std::string(bytes.begin(), bytes.end());
}

// The strongest digest listed: SHA-256, then SHA-1, then MD5.
template <class File>
std::optional<digest::Digest> strongest(const File& f) {
  if (f.sha256) return f.sha256;
  if (f.sha1) return f.sha1;
  return f.md5;
}

// Whether two records describe one file: the same size and CRC-32, and no
// digest of one algorithm that differs.
bool same_file(const ListedFile& a, const ListedFile& b) {
  const auto agree = [](const std::optional<digest::Digest>& x, const std::optional<digest::Digest>& y) {
    return !x || !y || *x == *y;
  };
  return a.size == b.size && a.crc == b.crc && agree(a.md5, b.md5) && agree(a.sha1, b.sha1) &&
         agree(a.sha256, b.sha256);
}

// The chance that a window of a source of len bytes, or any of `targets`
// sets of them, has a given CRC-32 by chance.
std::optional<double> window_chance(std::optional<std::uint64_t> source_len, std::uint64_t window_len,
                                    unsigned targets) {
  if (!source_len) return std::nullopt;
  const std::uint64_t windows = *source_len >= window_len ? *source_len - window_len + 1 : 0;
  return std::ldexp(static_cast<double>(windows) * targets, -32);
}

// What the run does with one file of the listing.
struct Planned {
  enum Way { Done, Scan, Mend, Empty };
  Way way = Done;
  std::string copy;          // its path, when it has one
  common::FileId copy_id{};  // the copy's file, when there is one
  std::uint64_t copy_len = 0;
  std::optional<std::string> output;  // where a repair goes; nothing in a dry run
  std::vector<std::size_t> targets;   // Scan: its targets (for a shorter copy: missing end, missing start)
  bool scanned = true;                // Scan: false when no window of the source is that long
};

// A failure that ends one file's repair and not the others': its line.
std::string failure_line(const ScanFailure& failure) {
  std::ostringstream line;
  report_scan_failure(failure, line);
  std::string text = line.str();
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

class SetRun {
 public:
  SetRun(SetCommand command, const ScanTuning& tuning, std::ostream& out, std::ostream& err)
      : command_(std::move(command)), tuning_(tuning), out_(out), err_(err) {}

  int run() {
    if (auto error = set_up()) return fail(*error);
    auto source = common::open_for_reading(command_.source);
    if (!source)
      return fail(io_error("error opening source file ", command_.source, std::move(source.error())));
    const common::FileId source_id = common::file_id(source->get());
    for (const Planned& p : planned_) {
      if (!p.output) continue;
      if (auto error = refuse_source(*p.output, common::file_id(*p.output), command_.source, source_id)) {
        return fail(*error);
      }
    }
    if (auto error = make_directories()) return fail(*error);
    source_len_ = common::seekable_length(*source);
    const SourceFile source_file(std::move(*source), command_.source);
    mend_all();
    scan_all(source_file);
    remove_unused_directories();
    return report();
  }

 private:
  int fail(const RunError& error) {
    report_error(error, err_, SET_USAGE_TEXT);
    return EXIT_FAILED;
  }

  // Everything before the source is opened: the listing and the digests
  // read, every name placed, the output directory checked, every copy
  // looked at and every target made.
  std::optional<RunError> set_up() {
    auto text = read_text(command_.listing, "listing");
    if (!text) return std::move(text.error());
    auto listing = parse_listing(*text);
    if (!listing)
      return plain("listing " + common::quoted(command_.listing) + ": " + listing.error().message);
    info_.listing_format = std::string(format_name(listing->format));
    info_.dry_run = !command_.out_dir;
    if (auto error = check_directories()) return error;
    kept_.push_back({common::file_id(command_.listing), "the listing " + common::quoted(command_.listing)});
    // A file's name is its path under the set's directories: game/rom for a
    // DAT's roms where the games have directories, else the rom's alone.
    if (!games_have_directories(*listing)) {
      for (ListedFile& f : listing->files) f.game.clear();
    }
    for (const std::string& path : command_.digests) {
      auto digests_text = read_text(path, "digests file");
      if (!digests_text) return std::move(digests_text.error());
      auto digests = parse_digests(*digests_text);
      if (!digests) return plain("digests file " + common::quoted(path) + ": " + digests.error().message);
      if (auto error = join_digests(*listing, *digests, common::quoted(path))) return error;
      kept_.push_back({common::file_id(path), "the digests file " + common::quoted(path)});
    }
    const std::vector<std::size_t> first = first_of_path(listing->files);
    for (std::size_t i = 0; i < listing->files.size(); ++i) {
      const ListedFile& f = listing->files[i];
      // The same file listed again (a DAT's clones share their roms) is
      // one file; two files of one name cannot both be written.
      if (first[i] != i) {
        const ListedFile& earlier = listing->files[first[i]];
        if (same_file(earlier, f)) continue;
        return plain("the listing names " + common::quoted(listed_path(f)) + " twice, on lines " +
                     std::to_string(earlier.line) + " and " + std::to_string(f.line) +
                     ", as different files");
      }
      if (auto error = plan(f, listed_path(f))) return error;
    }
    return check_outputs();
  }

  std::optional<RunError> check_directories() {
    struct stat st;
    if (::stat(command_.copies_dir.c_str(), &st) != 0) {
      return io_error("error opening copies directory ", command_.copies_dir, common::os_error(errno));
    }
    if (!S_ISDIR(st.st_mode))
      return plain("copies directory " + common::quoted(command_.copies_dir) + " is not a directory");
    std::error_code ec;
    copies_ = fs::canonical(command_.copies_dir, ec);
    if (!command_.out_dir) return std::nullopt;
    const std::string& out = *command_.out_dir;
    if (::stat(out.c_str(), &st) != 0)
      return io_error("error opening output directory ", out, common::os_error(errno));
    if (!S_ISDIR(st.st_mode)) return plain("output directory " + common::quoted(out) + " is not a directory");
    if (::access(out.c_str(), W_OK | X_OK) != 0) {
      return io_error("error opening output directory ", out, common::os_error(errno));
    }
    if (inside_copies(out)) {
      return plain("output directory " + common::quoted(out) + " is inside the copies directory " +
                   common::quoted(command_.copies_dir));
    }
    return std::nullopt;
  }

  // Whether path, its links followed as far as it exists, lies in the
  // copies directory: writing there could replace a copy, and a later run
  // would take a repair for a copy.
  bool inside_copies(const fs::path& path) const {
    std::error_code ec;
    const fs::path at = fs::weakly_canonical(path, ec);
    if (ec || copies_.empty()) return false;
    auto a = at.begin();
    for (auto c = copies_.begin(); c != copies_.end(); ++c, ++a) {
      if (a == at.end() || *a != *c) return false;
    }
    return true;
  }

  // A DAT's files are looked up under their game's directory where the
  // copies have a directory of one of its games' names (a set kept a
  // directory a game), else by their own names (one file a game, as
  // cartridge sets keep them).
  bool games_have_directories(const Listing& listing) const {
    for (const ListedFile& f : listing.files) {
      struct stat st;
      if (!f.game.empty() && ::stat((fs::path(command_.copies_dir) / f.game).c_str(), &st) == 0 &&
          S_ISDIR(st.st_mode)) {
        return true;
      }
    }
    return false;
  }

  std::optional<RunError> plan(const ListedFile& f, const std::string& name) {
    SetEntry entry{name, f.size, f.crc, f.md5, f.sha1, f.sha256, {}};
    Planned p;
    p.copy = (fs::path(command_.copies_dir) / name).string();
    struct stat st;
    const bool present = ::stat(p.copy.c_str(), &st) == 0;
    if (present && !S_ISREG(st.st_mode)) {
      entry.outcome = {SetOutcome::NotFound, "the copy is not a regular file"};
      return add(std::move(entry), std::move(p));
    }
    if (present) {
      p.copy_id = common::file_id(p.copy);
      p.copy_len = static_cast<std::uint64_t>(st.st_size);
      kept_.push_back({p.copy_id, "the copy " + common::quoted(p.copy)});
    }
    if (present && p.copy_len == f.size) {
      auto good = is_good(p.copy, f);
      if (!good) return std::move(good.error());
      if (*good) {
        entry.outcome.kind = SetOutcome::Good;
        return add(std::move(entry), std::move(p));
      }
    }
    if (command_.out_dir) p.output = (fs::path(*command_.out_dir) / name).string();
    if (f.size == 0) return empty_file(std::move(entry), std::move(p), f);
    if (present && p.copy_len >= f.size) {
      p.way = Planned::Mend;
      return add(std::move(entry), std::move(p));
    }
    p.way = Planned::Scan;
    // The scan writes only what a digest confirms; a CRC-32 alone, when it
    // may be written, is written after the scan, and only when it is the
    // one candidate.
    const std::optional<digest::Digest> digest = strongest(f);
    std::optional<std::string> output = p.output;
    if (!digest) output.reset();
    // An empty copy is as good as none: the whole file is sought.
    const bool whole = !present || p.copy_len == 0;
    JobArgs args{
        Mode::MissingEnd, whole ? std::nullopt : std::optional(p.copy), f.size, f.crc, output, digest};
    if (whole) {
      Input none;
      none.placement = {0, 0};
      p.targets.push_back(add_target(make_target(args, std::move(none))));
      return add(std::move(entry), std::move(p));
    }
    auto input = summarize_input(p.copy, args, block_);
    if (!input) return std::move(input.error());
    // One read gives both ends: the whole copy before a missing end is the
    // whole copy after a missing start.
    Input start = *input;
    start.placement = {0, 0};
    start.after_crc = start.before_crc;
    start.after_digest = start.before_digest;
    start.before_crc = crc32::Crc{0};
    p.targets.push_back(add_target(make_target(args, std::move(*input))));
    args.mode = Mode::MissingStart;
    p.targets.push_back(add_target(make_target(args, std::move(start))));
    return add(std::move(entry), std::move(p));
  }

  // A listed empty file: the empty file is its repair, when the listing's
  // CRC-32 is an empty file's (no other file has its size).
  std::optional<RunError> empty_file(SetEntry entry, Planned p, const ListedFile& f) {
    if (f.crc != 0) {
      entry.outcome = {SetOutcome::NotFound, "the listing gives an empty file a CRC-32 other than 00000000"};
      return add(std::move(entry), std::move(p));
    }
    entry.outcome = {SetOutcome::Repaired, "an empty file"};
    p.way = Planned::Empty;
    return add(std::move(entry), std::move(p));
  }

  std::optional<RunError> add(SetEntry entry, Planned p) {
    entries_.push_back(std::move(entry));
    planned_.push_back(std::move(p));
    return std::nullopt;
  }

  std::size_t add_target(Target target) {
    targets_.push_back({"", std::move(target)});
    return targets_.size() - 1;
  }

  // Every output, once every copy is known: none may be a copy, the
  // listing or a digests file (through a link in the output directory as
  // much as by name), lie in the copies directory, or be another file's
  // output; each is checked as a single run checks its output.
  std::optional<RunError> check_outputs() {
    const common::FileId source_id = common::file_id(command_.source);
    std::map<NameKey, std::string> places;
    std::vector<std::pair<common::FileId, std::string>> outputs;
    for (std::size_t i = 0; i < planned_.size(); ++i) {
      const Planned& p = planned_[i];
      if (!p.output) continue;
      const std::string& output = *p.output;
      const std::string name = common::quoted(output);
      const common::FileId id = common::file_id(output);
      // The source first: a larger file there is the source, not a file
      // to remove.
      if (auto error = refuse_source(output, id, command_.source, source_id)) return error;
      for (const auto& [kept, what] : kept_) {
        if (id.same_as(kept)) return plain("output " + name + " is " + what);
      }
      if (inside_copies(output)) {
        return plain("output " + name + " is inside the copies directory " +
                     common::quoted(command_.copies_dir));
      }
      for (const auto& [other, other_name] : outputs) {
        if (id.same_as(other)) return plain("output " + name + " is also the output " + other_name);
      }
      outputs.emplace_back(id, name);
      // A directory still to be made is made inside the output directory,
      // which was checked; an existing one is checked as a single run's.
      if (fs::is_directory(fs::path(output).parent_path())) {
        auto place = check_output(output);
        if (!place) return std::move(place.error());
        const auto [it, added] =
            places.emplace(std::tuple{place->dir_dev, place->dir_ino, place->name}, name);
        if (!added) return plain("output " + name + " is also the output " + it->second);
      }
      if (auto error = refuse_larger(output, entries_[i].size)) return error;
    }
    return std::nullopt;
  }

  // The directories outputs go to, made where missing, once every check
  // has passed; those left empty are removed at the end.
  std::optional<RunError> make_directories() {
    for (const Planned& p : planned_) {
      if (!p.output || p.way == Planned::Done) continue;
      fs::path missing;
      for (fs::path dir = fs::path(*p.output).parent_path(); !dir.empty() && !fs::exists(dir);
           dir = dir.parent_path()) {
        missing = dir;
      }
      if (missing.empty()) continue;
      std::error_code ec;
      fs::create_directories(fs::path(*p.output).parent_path(), ec);
      if (ec) return io_error("error making directory ", missing.string(), common::os_error(ec.value()));
      made_.push_back(missing);
    }
    return std::nullopt;
  }

  void remove_unused_directories() {
    for (const fs::path& top : made_) {
      std::error_code ec;
      std::vector<fs::path> dirs;
      for (auto it = fs::recursive_directory_iterator(top, ec);
           !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_directory()) dirs.push_back(it->path());
      }
      dirs.push_back(top);
      // Deepest first; a directory with anything in it stays.
      std::sort(dirs.begin(), dirs.end(), [](const fs::path& a, const fs::path& b) {
        return std::distance(a.begin(), a.end()) > std::distance(b.begin(), b.end());
      });
      for (const fs::path& dir : dirs) ::rmdir(dir.c_str());
    }
  }

  // Whether a copy of the right size is right: its CRC-32, and its
  // strongest digest listed, in one read.
  Result<bool> is_good(const std::string& path, const ListedFile& f) {
    auto file = common::open_for_reading(path);
    if (!file) return io_error("error opening copy ", path, std::move(file.error()));
    const std::optional<digest::Digest> want = strongest(f);
    std::optional<digest::Hasher> hasher;
    if (want) hasher.emplace(want->algorithm());
    crc32::Crc crc{0};
    for (;;) {
      const auto fill = common::read_ready(*file, block_);
      const auto bytes = std::span<const std::uint8_t>(block_).first(fill.got);
      crc = crc32::extend(crc, bytes);
      if (hasher) hasher->update(bytes);
      if (fill.error) return io_error("error reading copy ", path, std::move(*fill.error));
      if (fill.got == 0) break;
    }
    if (crc != crc32::Crc{f.crc}) return false;
    return !want || std::move(*hasher).finish() == *want;
  }

  void failed(SetEntry& e, std::string line) {
    e.outcome = {SetOutcome::Failed, std::move(line)};
    any_failed_ = true;
  }

  // The copies of the right size or longer, each mended from its CRC-32
  // alone, and the empty files written. A failure is the file's.
  void mend_all() {
    std::ostream lines(&discard_);
    for (std::size_t i = 0; i < planned_.size(); ++i) {
      SetEntry& e = entries_[i];
      const Planned& p = planned_[i];
      if (p.way == Planned::Empty && p.output) {
        if (auto error = common::replace_file(*p.output, std::span<const common::FilePiece>())) {
          failed(e, failure_line(
                        {"Error writing output_file " + common::quoted(*p.output), std::move(error->io)}));
          continue;
        }
        e.outcome.written = true;
      }
      if (p.way != Planned::Mend) continue;
      crcmend::CommandLine command;
      command.file = p.copy;
      command.target_size = e.size;
      command.target_crc = e.crc;
      command.outfile = p.output;
      command.target_digest = strongest(e);
      command.max_flips = command_.max_flips;
      const crcmend::MendResult result = crcmend::mend_file(
          command, lines, std::nullopt, tuning_.kernel,
          command_.accept_crc_only ? crcmend::Unconfirmed::Lone : crcmend::Unconfirmed::Never);
      if (result.status == crcmend::EXIT_FAILED) {
        failed(e, result.failure);
        continue;
      }
      SetOutcome& o = e.outcome;
      // Without a digest, the lone candidate is the repair --accept-crc-only
      // takes: written, or in a dry run what would be.
      const bool lone_taken = command_.accept_crc_only && result.mend && result.candidates == 1;
      if (result.mend && (result.confirmed || result.written || lone_taken)) {
        o.kind = SetOutcome::Repaired;
        o.how = result.how;
        o.written = result.written;
        o.crc_only = !result.confirmed;
        if (o.crc_only) o.chance = result.chance;
        if (result.confirmed) o.found_digest = command.target_digest;
      } else if (result.candidates != 0 && !command.target_digest) {
        o.kind = SetOutcome::CrcOnly;
        o.candidates = result.candidates;
        o.chance = result.chance;
      } else {
        o.kind = SetOutcome::NotFound;
      }
      if (o.crc_only || o.kind == SetOutcome::CrcOnly)
        info_.chance_total = info_.chance_total.value_or(0) + result.chance;
    }
  }

  // One read of the source for every shorter copy and every missing file;
  // each target's failure is its file's, said on standard error once.
  void scan_all(const SourceFile& source) {
    std::vector<ScanTarget> scanned;
    std::vector<std::size_t> index(targets_.size(), SIZE_MAX);  // a target's place among those scanned
    for (std::size_t t = 0; t < targets_.size(); ++t) {
      // A window longer than the source has no place in it: not sought.
      if (source_len_ && targets_[t].target.missing_len > *source_len_) continue;
      index[t] = scanned.size();
      scanned.push_back({std::to_string(t) + "\t", std::move(targets_[t].target)});
    }
    std::vector<CandidateCounts> counts(scanned.size());
    std::vector<bool> ended;
    std::ostringstream failures;
    if (!scanned.empty()) {
      std::ostream lines(&discard_);
      ended = scan(source, scanned, lines, failures, tuning_, counts);
    }
    // Each failure's line after its target's number.
    std::map<std::size_t, std::string> failure_of;
    std::string said, line;
    for (std::istringstream in(failures.str()); std::getline(in, line);) {
      const std::size_t tab = line.find('\t');
      // The source's own lines (a stretch skipped) come without a target.
      if (tab == std::string::npos) {
        said += line + "\n";
        if (line.starts_with("Skipped unreadable bytes ")) ++info_.skipped_stretches;
        continue;
      }
      const std::string text = line.substr(tab + 1);
      if (text.empty()) continue;
      failure_of.emplace(std::stoul(line.substr(0, tab)), text);
      if (said.find(text + "\n") == std::string::npos) said += text + "\n";
    }
    err_ << said << std::flush;
    for (std::size_t t = 0; t < targets_.size(); ++t) {
      if (index[t] != SIZE_MAX) targets_[t].target = std::move(scanned[index[t]].target);
    }
    counts_.assign(targets_.size(), {});
    for (std::size_t i = 0; i < planned_.size(); ++i) {
      Planned& p = planned_[i];
      if (p.way != Planned::Scan) continue;
      std::optional<std::string> failure;
      p.scanned = false;
      for (const std::size_t t : p.targets) {
        if (index[t] == SIZE_MAX) continue;
        p.scanned = true;
        counts_[t] = counts[index[t]];
        if (!ended[index[t]] && !failure)
          failure = failure_of.count(t) ? failure_of[t] : "the scan did not end";
      }
      if (failure) {
        failed(entries_[i], *failure);
      } else {
        settle_scanned(entries_[i], p, source);
      }
    }
  }

  void settle_scanned(SetEntry& e, const Planned& p, const SourceFile& source) {
    SetOutcome& o = e.outcome;
    const bool has_digest = e.md5 || e.sha1 || e.sha256;
    const bool whole = p.targets.size() == 1;
    if (!p.scanned) {
      o.kind = whole ? SetOutcome::Absent : SetOutcome::NotFound;
      if (!whole) o.how = "the source is shorter than the bytes missing";
      return;
    }
    // The target with the last accepted window: the one its output holds.
    std::optional<std::size_t> best;
    std::uint64_t found = 0;
    for (const std::size_t t : p.targets) {
      found += counts_[t].found;
      if (counts_[t].last_accepted && (!best || *counts_[t].last_accepted >= *counts_[*best].last_accepted))
        best = t;
    }
    const std::uint64_t window = targets_[p.targets[0]].target.missing_len;
    const std::optional<double> chance =
        window_chance(source_len_, window, static_cast<unsigned>(p.targets.size()));
    if (!has_digest && chance) info_.chance_total = info_.chance_total.value_or(0) + *chance;
    // Without a digest only a lone candidate is taken, and only when asked.
    const bool taken = has_digest ? best.has_value() : command_.accept_crc_only && found == 1;
    if (!taken) {
      if (!has_digest && found != 0) {
        o.kind = SetOutcome::CrcOnly;
        o.candidates = found;
        o.chance = chance;
      } else {
        o.kind = whole ? SetOutcome::Absent : SetOutcome::NotFound;
      }
      return;
    }
    const Target& t = targets_[*best].target;
    o.kind = whole ? SetOutcome::FoundWhole : SetOutcome::Repaired;
    o.offset = counts_[*best].last_accepted;
    o.crc_only = !has_digest;
    if (has_digest) {
      o.found_digest = t.target_digest;
      o.written = counts_[*best].written != 0 && p.output.has_value();
    } else {
      o.chance = chance;
      if (p.output) {
        if (auto failure = write_crc_only(e, p, t, *o.offset, source)) {
          failed(e, *failure);
          return;
        }
        o.written = true;
      }
    }
    if (!whole) {
      o.how = std::string(t.mode == Mode::MissingEnd ? "missing end, " : "missing start, ") +
              std::to_string(t.missing_len) + " bytes from " + std::to_string(*o.offset);
    }
  }

  // The one candidate of a file without a digest, written from the copy
  // and the source as they are read again, its CRC-32 checked on the way:
  // bytes changed since the scan are not put in place.
  std::optional<std::string> write_crc_only(const SetEntry& e, const Planned& p, const Target& t,
                                            std::uint64_t offset, const SourceFile& source) {
    std::optional<common::Fd> copy;
    if (t.input_again) {
      auto opened = common::open_for_reading(p.copy);
      if (!opened)
        return failure_line(
            {"Error reading input file " + common::quoted(p.copy), std::move(opened.error())});
      copy.emplace(std::move(*opened));
    }
    crc32::Crc crc{0};
    std::uint64_t seen = 0;
    const auto check = [&](std::span<const std::uint8_t> data,
                           std::uint64_t zeros) -> std::optional<common::IoError> {
      crc = zeros != 0 ? crc32::extend_by_zeros(crc, zeros) : crc32::extend(crc, data);
      seen += zeros != 0 ? zeros : data.size();
      if (seen == e.size && crc != crc32::Crc{e.crc})
        return common::changed_while_read("the file changed since it was scanned");
      return std::nullopt;
    };
    std::vector<common::FilePiece> pieces;
    const common::CopiedRange window{&source.file, offset, t.missing_len, check};
    if (t.mode == Mode::MissingStart || !copy) pieces.emplace_back(window);
    if (copy) pieces.emplace_back(common::CopiedRange{&*copy, 0, p.copy_len, check});
    if (t.mode == Mode::MissingEnd && copy) pieces.emplace_back(window);
    const common::FileId inputs[] = {p.copy_id, common::file_id(source.file.get())};
    if (auto error = common::replace_file(*p.output, pieces, inputs)) {
      if (error->stage == common::ReplaceError::Produce) {
        return failure_line(
            {"Error reading the copy or the source for " + common::quoted(*p.output), std::move(error->io)});
      }
      return failure_line({"Error writing output_file " + common::quoted(*p.output), std::move(error->io)});
    }
    return std::nullopt;
  }

  int report() {
    const std::string text = command_.json ? report_json(entries_, info_) : report_text(entries_, info_);
    if (auto code = common::write_and_flush(out_, text)) {
      report_scan_failure(stdout_failure(*code), err_);
      return EXIT_FAILED;
    }
    if (any_failed_) return EXIT_FAILED;
    return all_done(entries_) ? EXIT_OK : EXIT_SET_INCOMPLETE;
  }

  SetCommand command_;
  const ScanTuning& tuning_;
  std::ostream& out_;
  std::ostream& err_;
  SetRunInfo info_;
  fs::path copies_;                // the copies directory, its links resolved
  std::vector<SetEntry> entries_;  // in the listing's order
  std::vector<Planned> planned_;   // one for each entry
  std::vector<ScanTarget> targets_;
  std::vector<CandidateCounts> counts_;
  // Files no output may be: the listing, the digests files, every copy.
  std::vector<std::pair<common::FileId, std::string>> kept_;
  std::vector<fs::path> made_;  // directories the run made
  std::optional<std::uint64_t> source_len_;
  bool any_failed_ = false;
  Discard discard_;
  std::vector<std::uint8_t> block_ = std::vector<std::uint8_t>(1 << 20);
};

}  // namespace

bool is_set_command(std::span<const std::string_view> args) {
  // Only among the options before the first argument that is none: a
  // single run's input may be named "--set".
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == SET_OPTION) return true;
    if (arg == "--digests" || arg == "--max-flips") {
      ++i;
    } else if (!(arg == "--json" || arg == "--accept-crc-only" || arg == SKIP_UNREADABLE_OPTION ||
                 arg.starts_with("--digests=") || arg.starts_with("--max-flips="))) {
      return false;
    }
  }
  return false;
}

common::Expected<SetCommand, std::string> parse_set_command(std::span<const std::string_view> args) {
  SetCommand command;
  std::vector<std::string_view> positional;
  bool options = true;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (options && arg == "--") {
      options = false;
    } else if (options && arg == SET_OPTION) {
    } else if (options && arg == "--json") {
      command.json = true;
    } else if (options && arg == "--accept-crc-only") {
      command.accept_crc_only = true;
    } else if (options && arg == SKIP_UNREADABLE_OPTION) {
      command.skip_unreadable = true;
    } else if (options && (arg == "--max-flips" || arg.starts_with("--max-flips="))) {
      std::string_view value;
      if (arg == "--max-flips") {
        if (++i == args.size()) return std::string("--max-flips needs 1, 2 or 3");
        value = args[i];
      } else {
        value = arg.substr(12);
      }
      if (value != "1" && value != "2" && value != "3") {
        return "--max-flips takes 1, 2 or 3, not " + common::quoted(value);
      }
      command.max_flips = static_cast<unsigned>(value[0] - '0');
    } else if (options && arg.starts_with("--digests=")) {
      command.digests.emplace_back(arg.substr(10));
    } else if (options && arg == "--digests") {
      if (++i == args.size()) return std::string("--digests needs a file");
      command.digests.emplace_back(args[i]);
    } else if (options && arg.size() > 1 && arg.front() == '-') {
      return "unknown option " + common::quoted(arg);
    } else {
      positional.push_back(arg);
    }
  }
  if (positional.size() < 3) return std::string("not enough args");
  if (positional.size() > 4) return std::string("too many args");
  command.listing = positional[0];
  command.copies_dir = positional[1];
  command.source = positional[2];
  if (positional.size() == 4) command.out_dir = std::string(positional[3]);
  return command;
}

int run_set(std::span<const std::string_view> args, const ScanTuning& tuning, std::ostream& out,
            std::ostream& err) {
  auto command = parse_set_command(args);
  if (!command) {
    err << "\nError: " << command.error() << "\n\n" << SET_USAGE_TEXT << std::flush;
    return EXIT_SET_USAGE;
  }
  ScanTuning set_tuning = tuning;
  set_tuning.skip_unreadable = set_tuning.skip_unreadable || command->skip_unreadable;
  return SetRun(std::move(*command), set_tuning, out, err).run();
}

}  // namespace gapseek
