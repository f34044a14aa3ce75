#pragma once

// A job's input when many jobs run at once: not kept in memory, but read
// again when a candidate needs it, and checked to hold what it held when
// setup read it.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "common/io_error.h"
#include "common/read_file.h"
#include "common/replace_file.h"
#include "gapseek/src/job.h"

namespace gapseek {

// Reads the input again from its start, block by block, handing each block
// to use; the last call is followed by the check. Fails as a read does, or
// with a changed-file error when the bytes are not the ones setup read.
[[nodiscard]] std::optional<common::IoError> read_input_again(
    const InputRecord& input, const std::function<void(std::span<const std::uint8_t>)>& use);

// The input as a piece of an output file, read from file (opened on it) as
// the file is written: the last bytes fail the write unless the whole was
// the bytes setup read. failed is set when it fails.
[[nodiscard]] common::ProducedRun input_piece(const InputRecord& input, const common::Fd& file, bool& failed);

// The message of a read again that found other bytes.
[[nodiscard]] common::IoError input_changed();

}  // namespace gapseek
