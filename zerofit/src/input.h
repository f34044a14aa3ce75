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
#include "zerofit/src/fill.h"
#include "zerofit/src/stop.h"

namespace zerofit {

// Decimal, 0 to 2^64 - 1; otherwise the stop "bad target size string".
[[nodiscard]] common::Expected<std::uint64_t, Stop> parse_target_size(std::string_view arg);
// Hexadecimal, 0 to 0xFFFFFFFF; otherwise the stop "bad checksum string".
[[nodiscard]] common::Expected<std::uint32_t, Stop> parse_target_crc(std::string_view arg);

// The input without its leading and trailing fill bytes: where it lies in
// the input, and its CRC-32 (of the core's bytes as they are).
struct Core {
  std::uint64_t core_start;  // fill bytes in front
  std::uint64_t core_len;    // never 0: the core starts and ends with a byte that is not fill
  std::uint32_t crc;
};

// Finds the core as the input goes by, in order, without keeping it: its
// bytes a block at a time, its holes as counts of zeros. Each block is
// searched for its last byte that is not fill and hashed up to it; a hole
// costs O(log) of its length, whatever that is. In 0xFF fill a hole is
// content: zeros, which the fill is not.
class CoreFinder {
 public:
  CoreFinder() = default;
  // keyed: also takes a keyed digest of the core as it goes by, for it to
  // be checked when it is read again (common/keyed_hash.h). In zero fill
  // that is the digest of the whole input; in 0xFF fill only the core is
  // fed, from where it starts, and the fill between its parts once a part
  // follows it.
  explicit CoreFinder(bool keyed, Fill fill = Fill::Zeros) : fill_(fill), keyed_wanted_(keyed) {
    if (keyed && fill == Fill::Zeros) keyed_.emplace();
  }

  void bytes(std::span<const std::uint8_t> bytes);
  void zeros(std::uint64_t n);
  // Once the whole input has gone by, of a keyed finder, once: the keyed
  // digest of its core among zeros (common::SparseKeyedDigest from
  // core_start, which in zero fill is the input's from 0). Nothing to speak
  // of (a digest of 0s) when there is no core.
  [[nodiscard]] common::KeyedDigest keyed_digest() { return keyed_ ? keyed_->finish() : common::KeyedDigest{}; }

  // How much of the input has gone by.
  [[nodiscard]] std::uint64_t length() const { return length_; }
  // Nothing while every byte has been fill.
  [[nodiscard]] std::optional<Core> core() const;

 private:
  // A byte that is not fill, or a hole in 0xFF fill, at [at, at + n).
  void content(std::uint64_t at, std::uint64_t n);

  Fill fill_ = Fill::Zeros;
  bool keyed_wanted_ = false;
  std::uint64_t length_ = 0;
  std::optional<std::uint64_t> start_;  // the first byte that is not fill
  std::uint64_t end_ = 0;               // just past the last byte that is not fill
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
// digest), as it is for an outfile. fill: what the core is stripped of.
[[nodiscard]] common::Expected<Prepared, Stop> prepare(std::span<const std::string_view> args,
                                                       std::optional<int> progress_fd,
                                                       bool core_read_again = false, Fill fill = Fill::Zeros);

}  // namespace zerofit
