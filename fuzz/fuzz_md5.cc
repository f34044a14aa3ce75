// Md5Context fed in pieces, split where the input says, against one update.
//
// Input: a byte giving the number of splits, that many split bytes, then
// the message.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "digest/md5.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t splits = std::min<std::size_t>(data[0] % 8, size - 1);
  const std::span<const std::uint8_t> message(data + 1 + splits, size - 1 - splits);
  std::vector<std::size_t> at;
  for (std::size_t i = 0; i < splits; ++i)
    at.push_back(message.empty() ? 0 : data[1 + i] * 131 % (message.size() + 1));
  std::sort(at.begin(), at.end());

  md5::Md5Context whole;
  whole.update(message);
  md5::Md5Context pieces;
  std::size_t from = 0;
  for (const std::size_t to : at) {
    pieces.update(message.subspan(from, to - from));
    from = to;
  }
  pieces.update(message.subspan(from));
  if (std::move(whole).finish() != std::move(pieces).finish()) __builtin_trap();
  return 0;
}
