#pragma once

// zerofit's arguments and infile, turned into what the sweep needs.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/expected.h"
#include "common/file_id.h"
#include "common/keyed_hash.h"
#include "common/read_file.h"
#include "crc32/crc32.h"
#include "zerofit/src/stop.h"

namespace zerofit {

// Decimal, 0 to 2^64 - 1; otherwise the stop "bad target size string".
[[nodiscard]] common::Expected<std::uint64_t, Stop> parse_target_size(std::string_view arg);
// Hexadecimal, 0 to 0xFFFFFFFF; otherwise the stop "bad checksum string".
[[nodiscard]] common::Expected<std::uint32_t, Stop> parse_target_crc(std::string_view arg);

// The input without its leading and trailing zero bytes: where it lies in
// the input, and its CRC-32.
struct Core {
  std::uint64_t core_start;  // zero bytes in front
  std::uint64_t core_len;    // never 0: the core starts and ends with a non-zero byte
  std::uint32_t crc;
};

// Finds the core as the input goes by, in order, without keeping it: its
// bytes a block at a time, its holes as counts of zeros. Each block is
// searched for its last non-zero byte and hashed up to it; a hole costs
// O(log) of its length, whatever that is.
class CoreFinder {
 public:
  CoreFinder() = default;
  // keyed: also takes a keyed digest of the input as it goes by, for its
  // core to be checked when it is read again (common/keyed_hash.h).
  explicit CoreFinder(bool keyed) {
    if (keyed) keyed_.emplace();
  }

  void bytes(std::span<const std::uint8_t> bytes);
  void zeros(std::uint64_t n);
  // Once the whole input has gone by, of a keyed finder, once: the keyed
  // digest of the input, which is that of its core among zeros
  // (common::SparseKeyedDigest from 0).
  [[nodiscard]] common::KeyedDigest keyed_digest() { return keyed_->finish(); }

  // How much of the input has gone by.
  [[nodiscard]] std::uint64_t length() const { return length_; }
  // Nothing while no byte has been non-zero.
  [[nodiscard]] std::optional<Core> core() const;

 private:
  std::uint64_t length_ = 0;
  std::optional<std::uint64_t> start_;  // the first non-zero byte
  std::uint64_t end_ = 0;               // just past the last non-zero byte
  crc32::Crc crc_{0};                   // of the input from start_ to end_
  std::optional<common::SparseKeyedDigest> keyed_;
};

// Where the core's bytes are, to be written into the output image: in
// memory, for an input read as a stream, or in the input file, read again.
struct CoreBytes {
  std::span<const std::uint8_t> memory;
  const common::Fd* file = nullptr;  // set: the core is the file's bytes from core_start
  common::FileId input{};            // the input file, never to be written in place
  // With file: the keyed digest the file had as it was read, which the core
  // read again must have (CoreFinder::keyed_digest).
  common::KeyedDigest digest{};
};

// Everything the sweep needs, taken from three or four arguments.
struct Prepared {
  Core core;
  std::uint64_t target_size;
  std::uint32_t target_crc;
  std::optional<std::string> outfile;
  // The input, kept for the output image: open, and for an input read as
  // a stream its bytes.
  common::Fd file;
  std::optional<common::ByteBuffer> input;
  common::KeyedDigest digest;  // of a file read once, with an outfile: CoreBytes::digest

  [[nodiscard]] CoreBytes core_bytes() const {
    if (input) {
      return {std::span<const std::uint8_t>(*input).subspan(core.core_start, core.core_len), nullptr,
              common::file_id(file.get())};
    }
    return {{}, &file, common::file_id(file.get()), digest};
  }
};

// Opens and measures infile, converts the numbers, goes through infile once
// to find its core, and refuses an outfile that is an existing regular file
// (links followed) larger than target_size, unless it is infile itself; the
// stop of the first step that fails, in that order.
// A regular file is read only where it holds data, a block at a time, so
// neither memory nor time depends on its holes; any other input is read
// whole into memory. args excludes the program's path. progress_fd: where a
// progress line is drawn while reading takes long, if it is a terminal.
// core_read_again: the core will be read again to be hashed (a target
// digest), as it is for an outfile.
[[nodiscard]] common::Expected<Prepared, Stop> prepare(std::span<const std::string_view> args,
                                                       std::optional<int> progress_fd,
                                                       bool core_read_again = false);

}  // namespace zerofit
