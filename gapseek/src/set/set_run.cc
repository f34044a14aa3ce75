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
#include <utility>

#include "common/file_id.h"
#include "common/read_file.h"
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
std::optional<digest::Digest> strongest(const ListedFile& f) {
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
  std::string copy;                   // its path, when it has one
  std::optional<std::string> output;  // where a repair goes; nothing in a dry run
  std::vector<std::size_t> targets;   // Scan: its targets (for a shorter copy: missing end, missing start)
};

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
    source_len_ = common::seekable_length(*source);
    if (!mend_all()) return EXIT_FAILED;
    const SourceFile source_file(std::move(*source), command_.source);
    if (!scan_all(source_file)) return EXIT_FAILED;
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
    }
    std::map<std::string, const ListedFile*> names;  // the first file of each name
    for (const ListedFile& f : listing->files) {
      const std::string name = listed_path(f);
      if (auto [it, added] = names.emplace(name, &f); !added) {
        // The same file listed again (a DAT's clones share their roms) is
        // one file; two files of one name cannot both be written.
        if (same_file(*it->second, f)) continue;
        return plain("the listing names " + common::quoted(name) + " twice, on lines " +
                     std::to_string(it->second->line) + " and " + std::to_string(f.line) +
                     ", as different files");
      }
      if (auto error = plan(f, name)) return error;
    }
    return std::nullopt;
  }

  std::optional<RunError> check_directories() {
    struct stat st;
    if (::stat(command_.copies_dir.c_str(), &st) != 0) {
      return io_error("error opening copies directory ", command_.copies_dir, common::os_error(errno));
    }
    if (!S_ISDIR(st.st_mode))
      return plain("copies directory " + common::quoted(command_.copies_dir) + " is not a directory");
    if (!command_.out_dir) return std::nullopt;
    const std::string& out = *command_.out_dir;
    if (::stat(out.c_str(), &st) != 0)
      return io_error("error opening output directory ", out, common::os_error(errno));
    if (!S_ISDIR(st.st_mode)) return plain("output directory " + common::quoted(out) + " is not a directory");
    if (::access(out.c_str(), W_OK | X_OK) != 0) {
      return io_error("error opening output directory ", out, common::os_error(errno));
    }
    // Writing among the copies could replace one, and a later run would
    // take a repair for a copy.
    std::error_code ec;
    const fs::path copies = fs::canonical(command_.copies_dir, ec);
    for (fs::path at = fs::canonical(out, ec); !ec && !at.empty(); at = at.parent_path()) {
      if (at == copies) {
        return plain("output directory " + common::quoted(out) + " is inside the copies directory " +
                     common::quoted(command_.copies_dir));
      }
      if (at == at.parent_path()) break;
    }
    return std::nullopt;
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
    if (present && static_cast<std::uint64_t>(st.st_size) == f.size) {
      auto good = is_good(p.copy, f);
      if (!good) return std::move(good.error());
      if (*good) {
        entry.outcome.kind = SetOutcome::Good;
        return add(std::move(entry), std::move(p));
      }
    }
    if (command_.out_dir) {
      const fs::path output = fs::path(*command_.out_dir) / name;
      if (auto error = make_parents(output)) return error;
      p.output = output.string();
      auto place = check_output(*p.output);
      if (!place) return std::move(place.error());
      if (auto error = refuse_larger(*p.output, f.size)) return error;
      if (present && common::file_id(*p.output).same_as(common::file_id(p.copy))) {
        return plain("output " + common::quoted(*p.output) + " is the copy " + common::quoted(p.copy));
      }
    }
    if (present && static_cast<std::uint64_t>(st.st_size) >= f.size) {
      p.way = Planned::Mend;
      return add(std::move(entry), std::move(p));
    }
    p.way = Planned::Scan;
    // The output file only where a repair may be written: confirmed by a
    // digest, or any with --accept-crc-only.
    const std::optional<digest::Digest> digest = strongest(f);
    std::optional<std::string> output = p.output;
    if (!digest && !command_.accept_crc_only) output.reset();
    JobArgs args{
        Mode::MissingEnd, present ? std::optional(p.copy) : std::nullopt, f.size, f.crc, output, digest};
    if (!present) {
      // Not there at all: the whole file, sought by its size and CRC-32.
      if (f.size == 0) return empty_file(std::move(entry), std::move(p), f);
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

  // A listed empty file with no copy: the empty file is its repair, when
  // the listing's CRC-32 is an empty file's.
  std::optional<RunError> empty_file(SetEntry entry, Planned p, const ListedFile& f) {
    if (f.crc != 0) {
      entry.outcome.kind = SetOutcome::Absent;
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

  // The directories between the output directory and output, made where
  // they are missing: a name may hold a path.
  std::optional<RunError> make_parents(const fs::path& output) {
    const fs::path parent = output.parent_path();
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return io_error("error making directory ", parent.string(), common::os_error(ec.value()));
    return std::nullopt;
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

  // The copies of the right size or longer, each mended from its CRC-32
  // alone, and the empty files written. False after a failure's line.
  bool mend_all() {
    std::ostream lines(&discard_);
    for (std::size_t i = 0; i < planned_.size(); ++i) {
      SetEntry& e = entries_[i];
      if (planned_[i].way == Planned::Empty && planned_[i].output) {
        if (auto error = common::replace_file(*planned_[i].output, std::span<const common::FilePiece>())) {
          report_error(io_error("error writing ", *planned_[i].output, std::move(error->io)), err_);
          return false;
        }
        e.outcome.written = true;
      }
      if (planned_[i].way != Planned::Mend) continue;
      crcmend::CommandLine command;
      command.file = planned_[i].copy;
      command.target_size = e.size;
      command.target_crc = e.crc;
      command.outfile = planned_[i].output;
      command.target_digest = e.sha256 ? e.sha256 : e.sha1 ? e.sha1 : e.md5;
      const crcmend::MendResult result = crcmend::mend_file(
          command, lines, std::nullopt, tuning_.kernel,
          command_.accept_crc_only ? crcmend::Unconfirmed::Lone : crcmend::Unconfirmed::Never);
      if (result.status == crcmend::EXIT_FAILED) {
        err_ << "Error: " << result.failure << "\n" << std::flush;
        return false;
      }
      SetOutcome& o = e.outcome;
      if (result.mend && (result.confirmed || result.written)) {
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
      } else if (result.already_right || result.status == crcmend::EXIT_NOT_REPAIRED) {
        o.kind = SetOutcome::NotFound;
      }
    }
    return true;
  }

  // One read of the source for every shorter copy and every missing file.
  bool scan_all(const SourceFile& source) {
    if (targets_.empty()) return true;
    std::ostream lines(&discard_);
    std::ostringstream failures;
    counts_.assign(targets_.size(), {});
    const std::vector<bool> ended = scan(source, targets_, lines, failures, tuning_, counts_);
    if (std::find(ended.begin(), ended.end(), false) != ended.end()) {
      // A failure of the source is every target's: said once.
      std::string said, line;
      for (std::istringstream in(failures.str()); std::getline(in, line);) {
        if (said.find(line + "\n") == std::string::npos) said += line + "\n";
      }
      err_ << said << std::flush;
      return false;
    }
    for (std::size_t i = 0; i < planned_.size(); ++i) {
      if (planned_[i].way == Planned::Scan) settle_scanned(entries_[i], planned_[i]);
    }
    return true;
  }

  void settle_scanned(SetEntry& e, const Planned& p) {
    SetOutcome& o = e.outcome;
    const bool has_digest = e.md5 || e.sha1 || e.sha256;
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
    const bool whole = p.targets.size() == 1;
    if (!best || (!has_digest && !command_.accept_crc_only)) {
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
    o.written = counts_[*best].written != 0 && p.output.has_value();
    o.crc_only = !has_digest;
    if (o.crc_only) o.chance = chance;
    if (has_digest) o.found_digest = t.target_digest;
    if (!whole) {
      o.how = std::string(t.mode == Mode::MissingEnd ? "missing end, " : "missing start, ") +
              std::to_string(t.missing_len) + " bytes from " + std::to_string(*o.offset);
    }
  }

  int report() {
    const std::string text = command_.json ? report_json(entries_, info_) : report_text(entries_, info_);
    if (auto code = common::write_and_flush(out_, text)) {
      report_scan_failure(stdout_failure(*code), err_);
      return EXIT_FAILED;
    }
    return all_done(entries_) ? EXIT_OK : EXIT_SET_INCOMPLETE;
  }

  SetCommand command_;
  const ScanTuning& tuning_;
  std::ostream& out_;
  std::ostream& err_;
  SetRunInfo info_;
  std::vector<SetEntry> entries_;  // in the listing's order
  std::vector<Planned> planned_;   // one for each entry
  std::vector<ScanTarget> targets_;
  std::vector<CandidateCounts> counts_;
  std::optional<std::uint64_t> source_len_;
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
    if (arg == "--digests") {
      ++i;
    } else if (!(arg == "--json" || arg == "--accept-crc-only" || arg == SKIP_UNREADABLE_OPTION ||
                 arg.starts_with("--digests="))) {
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
