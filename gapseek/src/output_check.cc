/*
 * Decides from paths and file metadata whether a run may go on to write its output. The two
 * refusals give nullopt when there is nothing to object to, otherwise a Plain error with its whole
 * message; a place that cannot be found gives an Io error carrying the system's cause.
 */
#include "gapseek/src/output_check.h"

#include <sys/stat.h>

#include <utility>

#include "common/text.h"

namespace gapseek {

Result<common::OutputPlace> check_output(const std::string& output) {
  auto place = common::find_output_place(output);
  if (!place) return RunError{RunError::Io, "error opening output file " + common::quoted(output), place.error().io};
  return std::move(*place);
}

std::optional<RunError> refuse_larger(const std::string& output, std::uint64_t target_size) {
  struct stat st;
  // The order matters: st is filled in only once stat succeeds, and a path it cannot examine is
  // let through. Equal sizes pass: for a target of 100, a file of 100 bytes is accepted and one of
  // 101 refused.
  if (::stat(output.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) <= target_size) {
    return std::nullopt;
  }
  return RunError{RunError::Plain,
                  "output_file " + common::quoted(output) + " is larger than target size, " +
                      std::to_string(st.st_size) + " > " + std::to_string(target_size) +
                      ": remove it first to write there",
                  {}};
}

std::optional<RunError> refuse_source(const std::string& output, const common::FileId& output_id,
                                      const std::string& source, const common::FileId& source_id) {
  if (!output_id.same_as(source_id)) return std::nullopt;
  // One Unknown on either side is enough to soften the wording to "may be" and add the reason.
  const bool told = output_id.kind != common::FileId::Unknown && source_id.kind != common::FileId::Unknown;
  const std::string verb = told ? " is" : " may be";
  std::string message = "output_file " + common::quoted(output) + verb + " the same file as source_file " +
                        common::quoted(source);
  if (!told) message += ": what backs that device cannot be told";
  return RunError{RunError::Plain, std::move(message), {}};
}

}  // namespace gapseek
