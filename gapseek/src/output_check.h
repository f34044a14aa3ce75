#pragma once

// What setup checks of a run's output_file before the source is opened, so
// that a run that could not write its repair, or must not, ends at once
// instead of after the whole scan.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "common/file_id.h"
#include "common/replace_file.h"
#include "gapseek/src/failure.h"

namespace gapseek {

// Where output will be written, once it is known that it can be: its
// directory is there and takes the file, or the file there may be written.
// The error otherwise: the one opening it would meet, as a setup error.
// Opens nothing for writing.
[[nodiscard]] Result<common::OutputPlace> check_output(const std::string& output);

// Where a path leads, as the write would follow it (links included, even
// to a file not made yet): the same for every name of one place, which
// tells two names of a file not made yet ("new", "./new") to be one.
using NameKey = std::tuple<std::uint64_t, std::uint64_t, std::string>;
[[nodiscard]] inline NameKey name_key_of(const common::OutputPlace& place) {
  return {place.dir_dev, place.dir_ino, place.name};
}

// The refusal of an output that is a regular file larger than target_size
// (links followed), which a repair never replaces: such a file is more
// likely another one named by mistake (arguments swapped) than an earlier
// attempt at this repair.
[[nodiscard]] std::optional<RunError> refuse_larger(const std::string& output, std::uint64_t target_size);

// The refusal of an output that is (or, for a loop device that cannot be
// asked what backs it, may be) the source, when it is: writing it would
// change the source under its own scan. output_id and source_id: the files
// the two are (common/file_id.h), which tell any name or link of one file,
// and a loop device from the file behind it, either way round.
[[nodiscard]] std::optional<RunError> refuse_source(const std::string& output,
                                                    const common::FileId& output_id,
                                                    const std::string& source,
                                                    const common::FileId& source_id);

}  // namespace gapseek
