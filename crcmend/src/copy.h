#pragma once

// The damaged copy, and the passes over it: a file that can be read at any
// offset is kept open and read where it is needed, never held whole (a
// copy larger than memory is mended as any other); what a pipe gave, or the
// dumps' base, is held in memory.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/expected.h"
#include "common/file_id.h"
#include "common/io_error.h"
#include "common/read_file.h"
#include "crc32/crc32.h"
#include "crc32/slide.h"
#include "crcmend/src/confirm.h"
#include "crcmend/src/mend.h"

namespace crcmend {

// The passes read the copy this much at a time.
inline constexpr std::size_t PASS_BLOCK_LEN = std::size_t{1} << 20;

class Copy {
 public:
  // path and name (FILE, FILE1) for messages.
  Copy(std::string path, std::string name, common::Fd file, std::uint64_t len, common::FileId id)
      : path_(std::move(path)), name_(std::move(name)), file_(std::move(file)), len_(len), id_(id) {}
  Copy(std::string path, std::string name, common::ByteBuffer bytes, common::FileId id)
      : path_(std::move(path)), name_(std::move(name)), len_(bytes.size()), bytes_(std::move(bytes)), id_(id) {}

  [[nodiscard]] std::uint64_t size() const { return len_; }
  [[nodiscard]] const common::FileId& id() const { return id_; }
  [[nodiscard]] const std::string& path() const { return path_; }
  [[nodiscard]] const std::string& name() const { return name_; }
  // In memory only (not a file read in place).
  [[nodiscard]] std::span<const std::uint8_t> bytes() const { return bytes_; }
  [[nodiscard]] common::ByteBuffer& bytes() { return bytes_; }

  // The bytes [at, at + buffer.size()): read into buffer, or where they
  // lie in memory. Precondition: within the copy.
  [[nodiscard]] common::Expected<std::span<const std::uint8_t>, common::IoError> view(
      std::uint64_t at, std::span<std::uint8_t> buffer) const;
  // The same as a ReadCopy, which always fills its buffer. Valid while the
  // copy is.
  [[nodiscard]] ReadCopy reader() const;

 private:
  std::string path_, name_;
  std::optional<common::Fd> file_;
  std::uint64_t len_;
  common::ByteBuffer bytes_;
  common::FileId id_;
};

// The copy's CRC-32, and that of its first head_len bytes (a cut's e).
struct CopyCrcs {
  crc32::Crc copy{0};
  crc32::Crc head{0};
};

// One pass, a block at a time: done is told the bytes read after each.
// Precondition: head_len <= copy.size().
[[nodiscard]] common::Expected<CopyCrcs, common::IoError> crcs_of(const Copy& copy, std::uint64_t head_len,
                                                                  const std::function<void(std::uint64_t)>& done);

// Every cut of the copy down to target_len bytes with target_crc (CutScan,
// search.h), from the crcs_of pass: one more pass, each block read with the
// one copy.size() - target_len bytes on. done: the positions scanned.
// Precondition: copy.size() > target_len.
[[nodiscard]] common::Expected<std::vector<Mend>, common::IoError> cuts_of(
    const Copy& copy, std::uint64_t target_len, crc32::Crc copy_crc, crc32::Crc head_crc, crc32::Crc target_crc,
    const std::function<void(std::uint64_t)>& done, crc32::Kernel kernel = crc32::fastest_kernel());

}  // namespace crcmend
