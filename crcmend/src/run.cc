// The run: the command line, one pass over the copy for its CRC-32 (and a
// second for a cut), then the classes in order, each candidate hashed and
// its line printed, the first confirmed one written. A regular file is read
// where it is needed, never held whole; only a pipe's bytes and the dumps'
// base are.

#include "crcmend/src/run.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/file_id.h"
#include "common/io_error.h"
#include "common/progress.h"
#include "common/read_file.h"
#include "common/replace_file.h"
#include "common/text.h"
#include "common/write_stream.h"
#include "crc32/crc32.h"
#include "crcmend/src/args.h"
#include "crcmend/src/bits.h"
#include "crcmend/src/chance.h"
#include "crcmend/src/confirm.h"
#include "crcmend/src/copy.h"
#include "crcmend/src/dumps.h"
#include "crcmend/src/linear.h"
#include "crcmend/src/mend.h"
#include "crcmend/src/search.h"

namespace crcmend {
namespace {

// What ends a run with EXIT_FAILED: its one line (two where a write in
// place was cut short), or none for a reader of standard output gone away.
struct Failure {
  std::string lines;
  bool quiet = false;
};

Failure io_failure(std::string_view what, std::string_view path, const common::IoError& io) {
  return {std::string(what) + " " + common::quoted(path) + ": " + common::record_form(io)};
}

std::string hex32(std::uint32_t value) {
  char text[9];
  std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(value));
  return text;
}

Failure read_failure(const Copy& copy, const common::IoError& io) {
  return io_failure("error reading " + copy.name(), copy.path(), io);
}

// name: how messages call the file, FILE or FILE1. whole: read into memory
// even where it could be read in place.
common::Expected<Copy, Failure> open_copy(const std::string& path, std::string_view name = "FILE",
                                          bool whole = false) {
  auto file = common::open_for_reading(path);
  if (!file) return io_failure("error opening " + std::string(name), path, file.error());
  const common::FileId id = common::file_id(file->get());
  if (!whole) {
    if (const auto len = common::seekable_length(*file))
      return Copy(path, std::string(name), std::move(*file), *len, id);
  }
  common::ByteBuffer bytes;
  if (auto error = common::read_to_end(*file, bytes)) {
    return io_failure("error reading " + std::string(name), path, *error);
  }
  return Copy(path, std::string(name), std::move(bytes), id);
}

// Dumps 2, 3, ... read a block at a time against dump 1, the base: their
// differences, or the line that ends the run unrepaired, or a failure.
struct DumpsRead {
  std::vector<Difference> differences;
  std::vector<common::FileId> ids;  // every dump's, dump 1's first
  std::optional<std::string> not_repaired;
};

common::Expected<DumpsRead, Failure> read_other_dumps(const std::vector<std::string>& paths,
                                                      const Copy& base) {
  constexpr std::size_t BLOCK_LEN = std::size_t{1} << 20;
  DumpsRead read;
  read.ids.push_back(base.id());
  DifferenceSet differences(paths.size());
  std::vector<std::uint8_t> block(BLOCK_LEN);
  const std::uint64_t base_len = base.size();
  for (std::size_t k = 1; k < paths.size(); ++k) {
    const std::string name = "FILE" + std::to_string(k + 1);
    auto file = common::open_for_reading(paths[k]);
    if (!file) return io_failure("error opening " + name, paths[k], file.error());
    read.ids.push_back(common::file_id(file->get()));
    std::uint64_t at = 0;
    bool too_many = false;
    for (;;) {
      const common::FillResult got = common::read_ready(*file, block);
      // Bytes past the base's end are only counted, for the line saying so.
      if (!too_many && at < base_len) {
        const auto within = static_cast<std::size_t>(std::min<std::uint64_t>(got.got, base_len - at));
        too_many = !differences.compare(k, at, std::span(block).first(within), base.bytes());
      }
      at += got.got;
      if (got.error) return io_failure("error reading " + name, paths[k], *got.error);
      if (got.got == 0) break;
    }
    if (at != base_len) {
      read.not_repaired = "nothing repaired: " + name + " is " + std::to_string(at) + " bytes, FILE1 " +
                          std::to_string(base_len);
      return read;
    }
    if (too_many) {
      read.not_repaired = "nothing repaired: the dumps differ in more than " +
                          std::to_string(MAX_DUMP_DIFFERENCES) + " bytes";
      return read;
    }
  }
  read.differences = differences.differences();
  return read;
}

// Seconds to hash this many bytes, from a hash of up to 4 MiB of the copy
// timed once.
class HashClock {
 public:
  HashClock(const Copy& copy, digest::Algorithm algorithm) : copy_(copy), algorithm_(algorithm) {}
  double seconds_for(double len) {
    if (!bytes_per_second_) {
      std::vector<std::uint8_t> buffer(
          static_cast<std::size_t>(std::min<std::uint64_t>(copy_.size(), 4 << 20)));
      // A sample that cannot be read times nothing; the read that matters
      // reports it.
      const auto sample = copy_.view(0, buffer);
      const auto start = std::chrono::steady_clock::now();
      digest::Hasher hasher(algorithm_);
      if (sample) hasher.update(*sample);
      (void)std::move(hasher).finish();
      const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      bytes_per_second_ = static_cast<double>(std::max<std::size_t>(buffer.size(), 1)) / std::max(took, 1e-6);
    }
    return len / *bytes_per_second_;
  }

 private:
  const Copy& copy_;
  digest::Algorithm algorithm_;
  std::optional<double> bytes_per_second_;
};

std::string seconds_text(double seconds) {
  if (seconds < 1) return "under 1 s";
  char text[32];
  std::snprintf(text, sizeof text, "about %.0f s", seconds);
  return text;
}

std::string mib_text(std::uint64_t bytes) { return std::to_string((bytes + (1 << 20) - 1) >> 20) + " MiB"; }

class Mender {
 public:
  // ids: the files the output must not be (the copy, or every dump).
  // dumps: with --dumps, what the dumps leave open in the copy, their base.
  // progress_fd: where a progress line may be drawn (on a terminal only).
  Mender(const CommandLine& command, const Copy& copy, std::vector<common::FileId> ids, std::ostream& out,
         std::optional<int> progress_fd, crc32::Kernel kernel, const DumpChoices* dumps = nullptr,
         Unconfirmed unconfirmed = Unconfirmed::Unlikely)
      : command_(command),
        unconfirmed_(unconfirmed),
        kernel_(kernel),
        copy_(copy),
        input_ids_(std::move(ids)),
        dumps_(dumps),
        out_(out),
        progress_fd_(progress_fd.value_or(-1)),
        algorithm_(command.target_digest ? command.target_digest->algorithm() : digest::Algorithm::Md5),
        clock_(copy, algorithm_),
        max_candidates_(command.max_candidates.value_or(default_max_candidates(copy.size()))) {}

  int mend() {
    const std::uint64_t len = copy_.size(), target = command_.target_size;
    if (len < target) {
      return finish_not_repaired("nothing repaired: FILE is " + std::to_string(len) +
                                 " bytes, shorter than " + std::to_string(target) +
                                 ", and no class adds bytes");
    }
    // A cut scans the copy a second time: the progress line counts both.
    progress_.emplace(progress_fd_, len > target ? len + target : len);
    const auto crcs = crc_pass(len > target ? len - target : 0);
    if (!crcs) return failed(crcs.error());
    copy_crc_ = crcs->copy;
    if (len > target) {
      head_crc_ = crcs->head;
      if (auto status = try_class(MendClass::Cut)) return *status;
      return finish_not_repaired(nothing_line());
    }
    progress_.reset();
    syndrome_ = syndrome(copy_crc_, crc32::Crc{command_.target_crc});
    if (syndrome_ == 0) return already_right(copy_crc_);
    // The user's own knowledge of where the copy is bad goes first; the
    // other classes follow, for damage also or only elsewhere.
    if (!command_.bad.empty()) {
      if (auto status = try_class(MendClass::KnownBad)) return *status;
    }
    const unsigned max_flips = command_.max_flips.value_or(len <= THREE_BITS_DEFAULT_MAX_LEN ? 3 : 2);
    for (const MendClass mend_class : {MendClass::OneBit, MendClass::OneByte, MendClass::Burst,
                                       MendClass::TwoBits, MendClass::ThreeBits}) {
      if (mend_class == MendClass::TwoBits && max_flips < 2) break;
      if (mend_class == MendClass::ThreeBits && max_flips < 3) break;
      if (auto status = try_class(mend_class)) return *status;
    }
    return finish_not_repaired(nothing_line());
  }

  // The dumps' base (dump 1 with the majority's bytes), differing bytes
  // positions of which were settled by a majority: one class, the choices.
  int mend_dumps(std::size_t differing) {
    const std::uint64_t len = copy_.size();
    if (!say("dumps: " + std::to_string(command_.dumps.size()) + " of " + std::to_string(len) + " bytes, " +
             std::to_string(differing) + " differ: " + std::to_string(differing - dumps_->open.size()) +
             " settled by a majority, " + std::to_string(dumps_->open.size()) + " left to choose")) {
      return EXIT_FAILED;
    }
    if (len != command_.target_size) {
      return finish_not_repaired("nothing repaired: the dumps are " + std::to_string(len) +
                                 " bytes, not TARGET_SIZE " + std::to_string(command_.target_size));
    }
    copy_crc_ = crc32::Crc{crc32::crc32_of(copy_.bytes())};
    syndrome_ = syndrome(copy_crc_, crc32::Crc{command_.target_crc});
    if (auto status = try_class(MendClass::Dumps)) return *status;
    return finish_not_repaired(nothing_line());
  }

  // Set once the run has met a failure: the status is then EXIT_FAILED.
  [[nodiscard]] const std::optional<Failure>& failure() const { return failure_; }
  // What came of the run so far, for a caller that reports it itself.
  [[nodiscard]] const MendResult& result() const { return result_; }

 private:
  // Writes a line to standard output at once, the progress line erased
  // first; false once that fails.
  bool say(const std::string& line) {
    if (failure_) return false;
    if (progress_) progress_->erase();
    if (auto code = common::write_and_flush(out_, line + "\n")) {
      failure_ = Failure{"error writing standard output: " + common::record_form(common::os_error(*code)),
                         common::stops_quietly(*code)};
      return false;
    }
    return true;
  }
  int failed(Failure failure) {
    if (!failure_) failure_ = std::move(failure);
    return EXIT_FAILED;
  }
  int finish_not_repaired(const std::string& line) { return say(line) ? EXIT_NOT_REPAIRED : EXIT_FAILED; }

  // The first pass: the copy's CRC-32, and that of its first head_len
  // bytes.
  common::Expected<CopyCrcs, Failure> crc_pass(std::uint64_t head_len) {
    auto crcs = crcs_of(copy_, head_len, [&](std::uint64_t done) { progress_->update(done); });
    if (!crcs) return read_failure(copy_, crcs.error());
    return *crcs;
  }

  // The second pass of a copy too long.
  std::optional<std::vector<Mend>> cut_pass() {
    auto mends = cuts_of(
        copy_, command_.target_size, copy_crc_, head_crc_, crc32::Crc{command_.target_crc},
        [&](std::uint64_t done) { progress_->update(copy_.size() + done); }, kernel_);
    progress_.reset();
    if (!mends) return failed(read_failure(copy_, mends.error())), std::nullopt;
    return std::move(*mends);
  }

  std::string nothing_line() const {
    std::string line = found_any_ ? "nothing repaired: no candidate has the TARGET_DIGEST; tried "
                                  : "nothing repaired: no candidate; tried ";
    for (std::size_t k = 0; k < tried_.size(); ++k) {
      line += (k == 0 ? "" : ", ") + std::string(class_name(tried_[k]));
    }
    return tried_.empty() ? line + "no class" : line;
  }

  int already_right(crc32::Crc crc) {
    std::string line = "already right: crc " + hex32(static_cast<std::uint32_t>(crc));
    if (command_.target_digest) {
      std::optional<digest::Digest> got;
      // The copy as it is: a mend of no bytes.
      const Mend as_is = chosen_bytes(MendClass::KnownBad, {});
      if (auto error = digest_mends(copy_.size(), copy_.reader(), std::span(&as_is, 1), algorithm_,
                                    [&](std::size_t, const digest::Digest& digest) {
                                      got = digest;
                                      return false;
                                    })) {
        return failed(read_failure(copy_, *error));
      }
      if (*got != *command_.target_digest) {
        return finish_not_repaired("nothing repaired: the crc is right but " +
                                   std::string(digest::algorithm_name(algorithm_)) + " " + got->hex() +
                                   " != " + command_.target_digest->hex());
      }
      line += ", " + std::string(digest::algorithm_name(algorithm_)) + " " + got->hex();
    }
    result_.already_right = true;
    return say(line) ? EXIT_REPAIRED : EXIT_FAILED;
  }

  double chance_of(MendClass mend_class) const {
    if (mend_class == MendClass::KnownBad) {
      std::uint64_t bytes = 0;
      for (const ByteRange& r : command_.bad) bytes += r.len;
      return chance_of_choices(std::ldexp(1.0, static_cast<int>(8 * bytes)));
    }
    if (mend_class == MendClass::Dumps) return chance_of_choices(combinations(*dumps_));
    return chance_candidates(mend_class, mend_class == MendClass::Cut ? command_.target_size : copy_.size());
  }

  // A class whose search found more candidates than --max-candidates: none
  // of them hashed, a line saying so.
  void stopped_at_max(MendClass mend_class) {
    say(std::string(class_name(mend_class)) + ": stopped, more than --max-candidates " +
        std::to_string(max_candidates_) + " candidates");
  }

  // The terms' solutions, each made a mend by make (which may refuse one);
  // nothing, after a line, when there are more than --max-candidates.
  std::optional<std::vector<Mend>> solve(
      MendClass mend_class, std::span<const std::uint32_t> terms,
      const std::function<std::optional<Mend>(std::span<const std::size_t>)>& make) {
    const ChoiceSystem system(terms, syndrome_);
    const auto count = system.solution_count();
    if (!count || *count > max_candidates_) {
      say(std::string(class_name(mend_class)) + ": not tried, 2^" +
          std::to_string(terms.size() - system.rank()) + " candidates, more than --max-candidates " +
          std::to_string(max_candidates_));
      return std::nullopt;
    }
    std::vector<Mend> mends;
    system.for_each_solution([&](std::span<const std::size_t> taken) {
      if (auto mend = make(taken)) mends.push_back(std::move(*mend));
      return true;
    });
    return mends;
  }

  // Every bit of the bytes --bad names is unknown: a choice whose term is
  // that bit's (byte_term, search.h).
  std::optional<std::vector<Mend>> known_bad_mends() {
    std::vector<ByteFix> bytes;
    std::vector<std::uint32_t> terms;
    for (const ByteRange& r : command_.bad) {
      for (std::uint64_t at = r.offset; at < r.offset + r.len; ++at) {
        bytes.push_back({at, 0});
        for (unsigned b = 0; b < 8; ++b)
          terms.push_back(byte_term(copy_.size(), at, static_cast<std::uint8_t>(1u << b)));
      }
    }
    return solve(MendClass::KnownBad, terms, [&](std::span<const std::size_t> taken) -> std::optional<Mend> {
      std::vector<ByteFix> fixes = bytes;
      for (const std::size_t t : taken) fixes[t / 8].mask |= static_cast<std::uint8_t>(1u << (t % 8));
      return chosen_bytes(MendClass::KnownBad, std::move(fixes));
    });
  }

  std::optional<std::vector<Mend>> dump_mends() {
    const std::vector<Choice> choices = choices_of(*dumps_);
    const std::vector<std::uint32_t> terms = choice_terms(*dumps_, choices, copy_.size());
    return solve(MendClass::Dumps, terms,
                 [&](std::span<const std::size_t> taken) { return mend_of(*dumps_, choices, taken); });
  }

  // Whether every byte the mend changes lies in a --bad range: such a
  // candidate was among KnownBad's already.
  bool within_bad(const Mend& mend) const {
    return std::all_of(mend.fixes.begin(), mend.fixes.end(), [&](const ByteFix& fix) {
      return fix.mask == 0 || std::any_of(command_.bad.begin(), command_.bad.end(), [&](const ByteRange& r) {
               return fix.offset >= r.offset && fix.offset - r.offset < r.len;
             });
    });
  }

  // The candidate's line, from the copy's bytes it changes (read here);
  // nothing once a read failed.
  std::optional<std::string> line_of(const Mend& mend) {
    if (mend.mend_class == MendClass::Dumps) return describe_choice(*dumps_, mend, copy_.bytes());
    if (mend.mend_class == MendClass::Cut) return describe(mend, std::span<const std::uint8_t>());
    std::vector<std::pair<std::uint64_t, std::uint8_t>> near;
    for (const std::uint64_t at : described_offsets(mend)) {
      std::uint8_t byte = 0;
      const auto got = copy_.view(at, std::span(&byte, 1));
      if (!got) return failed(read_failure(copy_, got.error())), std::nullopt;
      near.emplace_back(at, (*got)[0]);
    }
    return describe(mend, [&](std::uint64_t at) {
      return std::find_if(near.begin(), near.end(), [&](const auto& p) { return p.first == at; })->second;
    });
  }

  // The class's candidates; nothing (after a line saying why) when it is
  // not tried.
  std::optional<std::vector<Mend>> search(MendClass mend_class) {
    const std::uint64_t n = copy_.size();
    switch (mend_class) {
      case MendClass::OneBit:
      case MendClass::OneByte: return one_byte_mends(n, syndrome_, mend_class == MendClass::OneBit);
      case MendClass::Burst: return burst_mends(n, syndrome_);
      case MendClass::Cut: return cut_pass();
      case MendClass::KnownBad: return known_bad_mends();
      case MendClass::Dumps: return dump_mends();
      case MendClass::TwoBits:
      case MendClass::ThreeBits: break;
    }
    const std::string name(class_name(mend_class));
    if (n > BIT_TABLE_MAX_LEN) {
      say(name + ": not tried, the file is larger than " + std::to_string(BIT_TABLE_MAX_LEN) + " bytes");
      return std::nullopt;
    }
    try {
      if (mend_class == MendClass::TwoBits) return two_bit_mends(n, syndrome_);
      // The search itself stops past --max-candidates.
      auto mends = three_bit_mends(n, syndrome_, max_candidates_);
      if (!mends) stopped_at_max(mend_class);
      return mends;
    } catch (const std::bad_alloc&) {
      // The class cannot be searched, nor could any after it: the run ends.
      failed({"error allocating memory: " + name + " need a table of " + mib_text(bit_table_bytes(n)) +
              ": Kind(OutOfMemory)"});
      return std::nullopt;
    }
  }

  // The class tried: nothing to go on to the next, or the run's status.
  std::optional<int> try_class(MendClass mend_class) {
    const std::uint64_t n = mend_class == MendClass::Cut ? command_.target_size : copy_.size();
    const double expected = chance_of(mend_class);
    const std::string name(class_name(mend_class));
    const bool scattered = mend_class == MendClass::TwoBits || mend_class == MendClass::ThreeBits;
    if (expected > static_cast<double>(max_candidates_)) {
      say(name + ": not tried, about " + chance_text(expected) +
          " chance candidates, more than --max-candidates " + std::to_string(max_candidates_));
      return failure_ ? std::optional<int>(EXIT_FAILED) : std::nullopt;
    }
    if (expected >= 1) {
      std::string line = name + ": about " + chance_text(expected) + " chance candidates, ";
      if (mend_class == MendClass::ThreeBits) {
        const double bits = 8 * static_cast<double>(n);
        line += seconds_text(bits * bits / 2 * THREE_BIT_SECONDS_PER_LOOKUP) + " to search and ";
      }
      line += seconds_text(clock_.seconds_for(expected * static_cast<double>(n) / 2)) + " to hash them";
      if (scattered) line += "; a table of " + mib_text(bit_table_bytes(copy_.size()));
      if (!say(line)) return EXIT_FAILED;
    }
    auto mends = search(mend_class);
    if (failure_) return EXIT_FAILED;
    if (!mends) return std::nullopt;
    if (!command_.bad.empty() && mend_class != MendClass::KnownBad && mend_class != MendClass::Cut) {
      std::erase_if(*mends, [&](const Mend& mend) { return within_bad(mend); });
    }
    // A class stopped counts as not tried: it is not named as tried, and
    // none of its candidates was offered.
    if (mends->size() > max_candidates_) {
      stopped_at_max(mend_class);
      return failure_ ? std::optional<int>(EXIT_FAILED) : std::nullopt;
    }
    tried_.push_back(mend_class);
    chance_tried_ += expected;
    if (mends->empty()) return std::nullopt;
    found_any_ = true;
    return offer(*mends);
  }

  // The candidates of one class, hashed in order and printed: the first
  // confirmed written; without a digest, the rule on chance decides.
  std::optional<int> offer(const std::vector<Mend>& mends) {
    const auto& target = command_.target_digest;
    std::optional<std::size_t> chosen;
    std::optional<digest::Digest> chosen_digest;
    progress_.emplace(progress_fd_, digest_cost(copy_.size(), mends));
    const auto error = digest_mends(
        copy_.size(), copy_.reader(), mends, algorithm_,
        [&](std::size_t k, const digest::Digest& got) {
          const auto line = line_of(mends[k]);
          if (!line || !say(*line + digest::verdict(got, target))) return false;
          if (k == 0) result_.how = *line;
          if (target && got == *target) {
            chosen = k;
            chosen_digest = got;
            result_.how = *line;
            return false;
          }
          if (!target && mends.size() == 1) chosen_digest = got;
          return true;
        },
        [&](std::uint64_t hashed) { progress_->update(hashed); });
    progress_.reset();
    if (error) return failed(read_failure(copy_, *error));
    if (failure_) return EXIT_FAILED;
    result_.chance = chance_tried_;
    if (target) {
      if (!chosen) {
        result_.how.clear();
        return std::nullopt;
      }
      result_.mend = mends[*chosen];
      result_.confirmed = true;
      return write(mends[*chosen], *chosen_digest);
    }
    result_.candidates = mends.size();
    if (mends.size() == 1) result_.mend = mends[0];
    if (mends.size() == 1 &&
        (unconfirmed_ == Unconfirmed::Lone ||
         (unconfirmed_ == Unconfirmed::Unlikely && chance_tried_ < CHANCE_TO_WRITE_UNCONFIRMED))) {
      return write(mends[0], *chosen_digest);
    }
    const std::string count =
        std::to_string(mends.size()) + (mends.size() == 1 ? " candidate" : " candidates");
    const std::string why = count + ", about " + chance_text(chance_tried_) +
                            " expected by chance: a TARGET_DIGEST would settle it";
    if (!command_.outfile) return say(why) ? EXIT_REPAIRED : EXIT_FAILED;
    return finish_not_repaired("nothing written: " + why);
  }

  // The repaired file made a block at a time from the copy as it is read
  // again, and hashed on the way: a copy changed since its digest was
  // printed fails the write rather than put other bytes in place. Its
  // CRC-32 is taken too: without a TARGET_DIGEST the digest printed is the
  // copy's own, hashed after the CRC pass, and a change between the two
  // would keep it.
  int write(const Mend& mend, const digest::Digest& printed) {
    if (!command_.outfile) return EXIT_REPAIRED;
    const std::string& path = *command_.outfile;
    const std::uint64_t len = repaired_len(mend, copy_.size());
    const ReadCopy read = copy_.reader();
    digest::Hasher hasher(algorithm_);
    crc32::Crc crc{0};
    const common::ProducedRun run{
        len, [&](std::uint64_t at, std::span<std::uint8_t> out) -> std::optional<common::IoError> {
          if (auto error = fill_repaired(mend, read, at, out)) return error;
          hasher.update(out);
          crc = crc32::extend(crc, out);
          if (at + out.size() == len &&
              (std::move(hasher).finish() != printed || crc != crc32::Crc{command_.target_crc})) {
            return common::changed_while_read("the file changed while it was read");
          }
          return std::nullopt;
        }};
    const common::FilePiece pieces[] = {run};
    if (auto error = common::replace_file(path, pieces, input_ids_)) {
      Failure failure = error->stage == common::ReplaceError::Produce
                            ? read_failure(copy_, error->io)
                            : io_failure(error->stage == common::ReplaceError::Open ? "error opening OUTFILE"
                                                                                    : "error writing OUTFILE",
                                         path, error->io);
      if (error->left_incomplete) {
        failure.lines += "\nOUTFILE " + common::quoted(path) + " is left incomplete: it was written in place";
      }
      return failed(std::move(failure));
    }
    result_.written = true;
    return say("  wrote " + common::quoted(path)) ? EXIT_REPAIRED : EXIT_FAILED;
  }

  const CommandLine& command_;
  Unconfirmed unconfirmed_;
  MendResult result_;
  crc32::Kernel kernel_;
  const Copy& copy_;
  std::vector<common::FileId> input_ids_;
  const DumpChoices* dumps_;
  std::ostream& out_;
  int progress_fd_;
  std::optional<common::Progress> progress_;
  digest::Algorithm algorithm_;
  HashClock clock_;
  std::uint64_t max_candidates_;
  crc32::Crc copy_crc_{0}, head_crc_{0};
  std::uint32_t syndrome_ = 0;
  std::vector<MendClass> tried_;
  double chance_tried_ = 0;
  bool found_any_ = false;
  std::optional<Failure> failure_;
};

// Standard output flushed first, so that its lines come before the one
// that ends the run.
int report(const Failure& failure, std::ostream& out, std::ostream& err) {
  out.flush();
  if (!failure.quiet) err << failure.lines << "\n" << std::flush;
  return EXIT_FAILED;
}

// Dump 1 read whole as the base, the others a block at a time against it;
// the majority's bytes written into the base, the rest left to choose.
int run_dumps(const CommandLine& command, std::ostream& out, std::ostream& err) {
  auto base = open_copy(command.dumps[0], "FILE1", true);
  if (!base) return report(base.error(), out, err);
  auto read = read_other_dumps(command.dumps, *base);
  if (!read) return report(read.error(), out, err);
  if (read->not_repaired) {
    if (auto code = common::write_and_flush(out, *read->not_repaired + "\n")) {
      return report({"error writing standard output: " + common::record_form(common::os_error(*code)),
                     common::stops_quietly(*code)},
                    out, err);
    }
    return EXIT_NOT_REPAIRED;
  }
  const DumpChoices dumps = weigh(read->differences, command.dumps.size());
  for (const ByteFix& fix : dumps.settled) base->bytes()[fix.offset] ^= fix.mask;
  Mender mender(command, *base, std::move(read->ids), out, std::nullopt, crc32::fastest_kernel(), &dumps);
  const int status = mender.mend_dumps(read->differences.size());
  if (mender.failure()) return report(*mender.failure(), out, err);
  return status;
}

}  // namespace

int run(std::span<const std::string_view> args, std::ostream& out, std::ostream& err,
        std::optional<int> progress_fd) {
  const CommandLine command = parse_command_line(args.subspan(1));
  switch (command.kind) {
    case CommandLine::Help:
    case CommandLine::Version: {
      const std::string text =
          command.kind == CommandLine::Help ? std::string(HELP_TEXT) : "crcmend " REPAIR_VERSION "\n";
      if (auto code = common::write_and_flush(out, text)) {
        return report({"error writing standard output: " + common::record_form(common::os_error(*code)),
                       common::stops_quietly(*code)},
                      out, err);
      }
      return EXIT_REPAIRED;
    }
    case CommandLine::Usage:
      err << "error: " << command.message << "\n" << USAGE_TEXT << std::flush;
      return EXIT_USAGE;
    case CommandLine::Run: break;
  }
  // Before the file is read: a run that cannot write its repair ends now.
  if (command.outfile) {
    if (auto place = common::find_output_place(*command.outfile); !place) {
      return report(io_failure("error opening OUTFILE", *command.outfile, place.error().io), out, err);
    }
  }
  if (!command.dumps.empty()) return run_dumps(command, out, err);
  const auto kernel = slide_kernel(std::getenv(KERNEL_ENV));
  if (!kernel) return report({"error: " + kernel.error()}, out, err);
  const MendResult result = mend_file(command, out, progress_fd, *kernel);
  if (result.status == EXIT_FAILED) {
    out.flush();
    if (!result.failure.empty()) err << result.failure << "\n" << std::flush;
  }
  return result.status;
}

MendResult mend_file(const CommandLine& command, std::ostream& lines, std::optional<int> progress_fd,
                     crc32::Kernel kernel, Unconfirmed unconfirmed) {
  MendResult result;
  auto copy = open_copy(command.file);
  if (!copy) {
    result.status = EXIT_FAILED;
    result.failure = copy.error().lines;
    return result;
  }
  Mender mender(command, *copy, {copy->id()}, lines, progress_fd, kernel, nullptr, unconfirmed);
  const int status = mender.mend();
  result = mender.result();
  result.status = status;
  if (mender.failure()) {
    result.status = EXIT_FAILED;
    if (!mender.failure()->quiet) result.failure = mender.failure()->lines;
  }
  return result;
}

}  // namespace crcmend
