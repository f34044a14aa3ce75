#pragma once

// A job's input when many jobs run at once: not kept in memory, but read
// again when a candidate needs it, and checked to hold what it held when
// setup read it.

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "common/expected.h"
#include "common/io_error.h"
#include "common/read_file.h"
#include "common/replace_file.h"
#include "gapseek/src/scan/target.h"

namespace gapseek {

// The identity of the regular file st describes (InputRecord::Identity).
[[nodiscard]] InputRecord::Identity input_identity(const struct ::stat& st);

// Opens the input to read it again, without waiting on whatever its name
// now reaches: fails with a changed-file error unless it is the regular
// file setup read, unchanged since, or as opening fails.
[[nodiscard]] common::Expected<common::Fd, common::IoError> open_input_again(const InputRecord& input);

// Reads a part of the input again (one of input's), block by block,
// handing each block to use; the last call is followed by the check. Fails
// as a read does, or with a changed-file error when the bytes are not the
// ones setup read. An empty part is not opened.
[[nodiscard]] std::optional<common::IoError> read_input_again(
    const InputRecord& input, const InputRecord::Part& part,
    const std::function<void(std::span<const std::uint8_t>)>& use);

// A part of the input as a piece of an output file, read from file (opened
// on the input) as the file is written: the last bytes fail the write
// unless the whole was the bytes setup read. failed is set when it fails.
// part must outlive the piece.
[[nodiscard]] common::ProducedRun input_piece(const InputRecord::Part& part, const common::Fd& file,
                                              bool& failed);

// The message of a read again that found other bytes.
[[nodiscard]] common::IoError input_changed();

}  // namespace gapseek
