#pragma once

// Bytes of a source that cannot be read, for a scan that skips them
// (ScanTuning::skip_unreadable): which failures are the medium's, and the
// reads that, after one, tell which bytes still cannot be read.
//
// A read is retried in pieces of the grid of PIECE_LEN bytes from the
// source's start, each read whole, whatever the read it retries: so every
// reader of a piece (the thread whose part holds it, the thread after it,
// which reads the windows before its part again) draws one conclusion
// about where the bytes that cannot be read end, and the two threads' views
// of the windows at their join agree. A piece's bytes are readable up to
// where a read of it whole stops, and the rest of it is not: a stretch ends
// where a piece does (or the source), and starts at the first byte a read
// could not give.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "common/expected.h"
#include "common/io_error.h"
#include "common/read_file.h"

namespace gapseek {

// The page cache reads a block device or a file in pages of 4 KiB, each of
// which is read or fails whole, and a sector of most disks is that or less:
// a smaller piece would be read with the page it lies in anyway.
inline constexpr std::size_t PIECE_LEN = 4096;

// Whether a read that failed with io met a bad stretch of its medium, which
// a read of other bytes may well get past. On Linux the block layer gives
// ENODATA for a medium error (a sector the disk cannot read), EILSEQ for a
// failed protection or integrity check, EREMOTEIO for an error the target
// reports (SCSI), and EIO for most of the rest, among them the errors a
// device mapper's error target, a USB bridge or a file system's checksum
// gives. A device that has gone (ENXIO, ENODEV), a timeout or a transport
// that failed are no stretch of bad bytes: the bytes after them fail alike,
// each after a wait, so those end the scan as any other failure does.
[[nodiscard]] bool media_error(const common::IoError& io);

// What reading [at, at + out.size()) again a piece at a time found, after
// a read of it failed on the medium.
struct PieceReads {
  // The bytes covered, from at: up to out's end, to the end of a piece
  // that cannot be read past it (at most limit), or to the file's end.
  std::uint64_t end = 0;
  // The bytes that could not be read among them, [from, to): rising, apart.
  // Every other byte before min(end, out's end) is in out.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> unreadable;
  bool source_ended = false;  // the file ends at end
  // A piece that failed otherwise than on the medium: the read fails with it.
  std::optional<common::IoError> error;
};

// Reads the pieces that hold [at, at + out.size()) once each, whole, in
// order; limit: no unreadable bytes are taken to run past it (the end of a
// thread's part, whose next bytes the next thread reads). Linear in the
// pieces; allocates only the list.
[[nodiscard]] PieceReads read_in_pieces(const common::Fd& file, std::span<std::uint8_t> out, std::uint64_t at,
                                        std::optional<std::uint64_t> limit);

// Reads the pieces that hold [at, at + out.size()) whole, from the last
// back, up to the last one of them with bytes in that range that cannot be
// read: where that piece ends (past out's end when it runs on past it, at
// most at the file's end), the bytes after it in out filled. Nothing when
// every piece reads: out is filled. Fails as read_in_pieces does.
[[nodiscard]] common::Expected<std::optional<std::uint64_t>, common::IoError> last_unreadable_end(
    const common::Fd& file, std::span<std::uint8_t> out, std::uint64_t at);

}  // namespace gapseek
