#include "gapseek/src/scan/unreadable.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace gapseek {
namespace {

// A piece of the grid read whole: its bytes from its start up to where the
// read stopped, and why it stopped early, if it failed.
struct Piece {
  std::uint64_t start;
  std::uint64_t good_end;  // its bytes before this were read
  std::optional<common::IoError> error;
};

Piece read_piece(const common::Fd& file, std::array<std::uint8_t, PIECE_LEN>& buffer, std::uint64_t holding) {
  const std::uint64_t start = holding / PIECE_LEN * PIECE_LEN;
  common::FillResult fill = common::pread_fill(file, buffer, start);
  return {start, start + fill.got, std::move(fill.error)};
}

// Copies the bytes of piece in [from, to) to out, which starts at at.
void copy_out(const std::array<std::uint8_t, PIECE_LEN>& buffer, const Piece& piece, std::uint64_t from,
              std::uint64_t to, std::span<std::uint8_t> out, std::uint64_t at) {
  if (from >= to) return;
  std::memcpy(out.data() + (from - at), buffer.data() + (from - piece.start),
              static_cast<std::size_t>(to - from));
}

// A piece that cannot be read runs past the file's end only on paper.
std::uint64_t within_file(const common::Fd& file, std::uint64_t end) {
  const auto length = common::seekable_length(file);
  return length ? std::min(end, *length) : end;
}

}  // namespace

bool media_error(const common::IoError& io) {
  if (io.form != common::IoError::Form::Os) return false;
  switch (io.code) {
    case EIO:
    case ENODATA:
    case EILSEQ:
    case EREMOTEIO: return true;
    default: return false;
  }
}

PieceReads read_in_pieces(const common::Fd& file, std::span<std::uint8_t> out, std::uint64_t at,
                          std::optional<std::uint64_t> limit) {
  PieceReads reads;
  std::array<std::uint8_t, PIECE_LEN> buffer;
  const std::uint64_t out_end = at + out.size();
  std::uint64_t x = at;
  while (x < out_end) {
    Piece piece = read_piece(file, buffer, x);
    copy_out(buffer, piece, x, std::min(piece.good_end, out_end), out, at);
    if (!piece.error) {
      if (piece.good_end < piece.start + PIECE_LEN && piece.good_end < out_end) {
        x = std::max(x, piece.good_end);
        reads.source_ended = true;
        break;
      }
      x = std::min(piece.start + PIECE_LEN, out_end);
      continue;
    }
    if (!media_error(*piece.error)) {
      reads.error = std::move(piece.error);
      return reads;
    }
    // The rest of out was read; what fails after it is the next read's.
    if (piece.good_end >= out_end) {
      x = out_end;
      break;
    }
    const std::uint64_t from = std::max(x, piece.good_end);
    const std::uint64_t file_end = within_file(file, UINT64_MAX);
    std::uint64_t to = std::min({piece.start + PIECE_LEN, limit.value_or(UINT64_MAX), file_end});
    if (to <= from) to = std::min(piece.start + PIECE_LEN, out_end);
    if (!reads.unreadable.empty() && reads.unreadable.back().second == from) {
      reads.unreadable.back().second = to;
    } else {
      reads.unreadable.emplace_back(from, to);
    }
    x = to;
    // A stretch ends with the source, not with the piece past it.
    if (to >= file_end) {
      reads.source_ended = true;
      break;
    }
  }
  reads.end = x;
  return reads;
}

common::Expected<std::optional<std::uint64_t>, common::IoError> last_unreadable_end(
    const common::Fd& file, std::span<std::uint8_t> out, std::uint64_t at) {
  std::array<std::uint8_t, PIECE_LEN> buffer;
  for (std::uint64_t y = at + out.size(); y > at;) {
    Piece piece = read_piece(file, buffer, y - 1);
    const std::uint64_t from = std::max(at, piece.start);
    copy_out(buffer, piece, from, std::min(piece.good_end, y), out, at);
    if (piece.error) {
      if (!media_error(*piece.error)) return std::move(*piece.error);
      if (piece.good_end < y) return std::optional(within_file(file, piece.start + PIECE_LEN));
    } else if (piece.good_end < y) {
      return common::unexpected_eof();  // the file ended before the bytes asked for
    }
    y = from;
  }
  return std::optional<std::uint64_t>();
}

}  // namespace gapseek
