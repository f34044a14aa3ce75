/*
 * Turns a run's entries and its SetRunInfo into one string, either lines of text or a JSON
 * document, and leaves the writing to the caller. Both forms take their totals from count_kinds
 * and their wording from verdict_text, so they agree on each entry. Labels are looked up by the
 * number of an outcome's kind, which ties the tables here to the order of SetOutcome::Kind.
 */
#include "gapseek/src/set/set_report.h"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "common/text.h"

namespace gapseek {
namespace {

// Indexed by the value of SetOutcome::Kind, so the order must follow the enum: Good is 0 and reads
// "good", Failed is 6 and reads "failed".
constexpr std::array<const char*, SetOutcome::KINDS> KIND_NAMES{
    "good", "repaired", "found whole", "CRC-32 only", "not found", "no copy and not in the source", "failed"};
// The same in the JSON, as identifiers.
constexpr std::array<const char*, SetOutcome::KINDS> KIND_KEYS{
    "good", "repaired", "found_whole", "crc_only", "not_found", "absent", "failed"};
// An array with too few initializers is filled up with null pointers, so a null last element shows
// that a kind was added without its name. The order of the names is not checked.
static_assert(KIND_KEYS.back() != nullptr && KIND_NAMES.back() != nullptr, "a name for every kind");
constexpr int SCHEMA_VERSION = 1;

std::string chance_text(double chance) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2g", chance);
  return text;
}

// Empty without a chance, as when the source's length is unknown, so callers append it untested;
// the leading space comes with it.
std::string chance_clause(const SetOutcome& o) {
  return o.chance ? " (chance " + chance_text(*o.chance) + ")" : "";
}

}  // namespace

std::array<std::uint64_t, SetOutcome::KINDS> count_kinds(const std::vector<SetEntry>& entries) {
  std::array<std::uint64_t, SetOutcome::KINDS> counts{};
  for (const SetEntry& e : entries) ++counts[e.outcome.kind];
  return counts;
}

// True for an empty list. The accepted kinds are named, so a kind added later counts as not done
// until it is listed here.
bool all_done(const std::vector<SetEntry>& entries) {
  for (const SetEntry& e : entries) {
    const auto kind = e.outcome.kind;
    if (kind != SetOutcome::Good && kind != SetOutcome::Repaired && kind != SetOutcome::FoundWhole)
      return false;
  }
  return true;
}

std::string verdict_text(const SetOutcome& o, bool dry_run) {
  // On the CRC-32 alone a repair may be a chance match: said each time.
  const std::string crc_only = o.crc_only ? ", CRC-32 only" + chance_clause(o) : "";
  const std::string not_written = dry_run ? ", not written: no output directory" : "";
  switch (o.kind) {
    case SetOutcome::Good: return "good";
    case SetOutcome::Repaired:
      return std::string(dry_run ? "repairable" : "repaired") + " (" + o.how + ")" + crc_only + not_written;
    case SetOutcome::FoundWhole:
      return "found whole at " + std::to_string(o.offset.value_or(0)) + crc_only + not_written;
    case SetOutcome::CrcOnly: {
      const std::string what = o.candidates == 1 ? "candidate" : std::to_string(o.candidates) + " candidates";
      return what + ", CRC-32 only" + chance_clause(o) + ", not written";
    }
    case SetOutcome::NotFound: return o.how.empty() ? "not found" : "not found: " + o.how;
    case SetOutcome::Absent: return "no copy and not in the source";
    case SetOutcome::Failed: return "failed: " + o.how;
  }
  // Reached only by a value outside the enum; with no default case, a compiler can warn of a kind
  // left out above.
  return {};
}

std::string report_text(const std::vector<SetEntry>& entries, const SetRunInfo& info) {
  std::string text;
  for (const SetEntry& e : entries)
    text += common::quoted(e.name) + ": " + verdict_text(e.outcome, info.dry_run) + "\n";
  const auto counts = count_kinds(entries);
  text += std::to_string(entries.size()) + (entries.size() == 1 ? " file: " : " files: ");
  for (std::size_t k = 0; k < SetOutcome::KINDS; ++k) {
    // Failures are rare: counted where there are any.
    if (k == SetOutcome::Failed && counts[k] == 0) continue;
    // Good, at 0, is printed even when its count is 0, and Failed comes last, so leaving Failed
    // out cannot misplace a comma.
    if (k != 0) text += ", ";
    const bool repairable = info.dry_run && k == SetOutcome::Repaired;
    text += std::to_string(counts[k]) + " " + (repairable ? "repairable" : KIND_NAMES[k]);
  }
  if (info.chance_total) {
    text += "; about " + chance_text(*info.chance_total) +
            " chance matches expected among the files with a CRC-32 alone";
  }
  if (info.skipped_stretches != 0) {
    const bool one = info.skipped_stretches == 1;
    text += "; " + std::to_string(info.skipped_stretches) + (one ? " stretch" : " stretches") +
            " of the source could not be read and " + (one ? "was" : "were") +
            " skipped: a file not found may lie there";
  }
  if (info.dry_run) text += "; a dry run: nothing written";
  return text + "\n";
}

std::string report_json(const std::vector<SetEntry>& entries, const SetRunInfo& info) {
  using nlohmann::ordered_json;
  // The key comes from each digest's own algorithm, not from its position, so a digest of any
  // algorithm can be passed in the first place, as for "found" below. Absent digests get no key.
  const auto digests = [](const std::optional<digest::Digest>& md5, const std::optional<digest::Digest>& sha1,
                          const std::optional<digest::Digest>& sha256) {
    ordered_json d = ordered_json::object();
    for (const auto* digest : {&md5, &sha1, &sha256}) {
      if (*digest) d[std::string(digest::algorithm_name((*digest)->algorithm()))] = (*digest)->hex();
    }
    return d;
  };
  ordered_json summary = ordered_json::object();
  summary["files"] = entries.size();
  const auto counts = count_kinds(entries);
  // Unlike the text, a count of 0 failures is given too, so a script finds a key for every kind.
  for (std::size_t k = 0; k < SetOutcome::KINDS; ++k) summary[KIND_KEYS[k]] = counts[k];
  summary["all_done"] = all_done(entries);
  if (info.chance_total) summary["crc_only_chance_matches"] = *info.chance_total;
  summary["skipped_stretches"] = info.skipped_stretches;

  ordered_json records = ordered_json::array();
  for (const SetEntry& e : entries) {
    const SetOutcome& o = e.outcome;
    ordered_json r = ordered_json::object();
    // JSON strings are Unicode: a name that is not UTF-8 is given with its
    // bad bytes replaced, and whole in hexadecimal.
    r["name"] = e.name;
    if (!common::is_valid_utf8(e.name)) {
      r["name_hex"] =
          common::lower_hex(std::span(reinterpret_cast<const std::uint8_t*>(e.name.data()), e.name.size()));
    }
    r["verdict"] = KIND_KEYS[o.kind];
    r["text"] = verdict_text(o, info.dry_run);
    if (!o.how.empty()) r["how"] = o.how;
    r["offset"] = o.offset ? ordered_json(*o.offset) : ordered_json(nullptr);
    r["written"] = o.written;
    // The field is for repaired or found files alone; here the flag also covers CrcOnly, whose
    // outcomes leave the field false.
    r["crc_only"] = o.crc_only || o.kind == SetOutcome::CrcOnly;
    if (o.chance) r["chance"] = *o.chance;
    if (o.kind == SetOutcome::CrcOnly) r["candidates"] = o.candidates;
    // Eight digits and the closing zero byte: 0xabc gives "00000abc".
    char crc[9];
    std::snprintf(crc, sizeof crc, "%08x", static_cast<unsigned>(e.crc));
    ordered_json expected = ordered_json::object();
    expected["size"] = e.size;
    expected["crc32"] = crc;
    expected.update(digests(e.md5, e.sha1, e.sha256));
    r["expected"] = expected;
    r["found"] = o.found_digest ? digests(o.found_digest, std::nullopt, std::nullopt) : ordered_json(nullptr);
    records.push_back(std::move(r));
  }
  ordered_json all = ordered_json::object();
  all["schema"] = SCHEMA_VERSION;
  all["listing_format"] = info.listing_format;
  all["dry_run"] = info.dry_run;
  all["summary"] = std::move(summary);
  all["files"] = std::move(records);
  // The replace handler lets a name with bad bytes through, where the default one throws on
  // invalid UTF-8. It applies to "how" and "text" as well.
  return all.dump(2, ' ', false, ordered_json::error_handler_t::replace) + "\n";
}

}  // namespace gapseek
