/*
 * Writes and flushes text while the stream still works, returns errno once it has failed, and
 * singles out EPIPE.
 */
#include "common/write_stream.h"

#include <cerrno>

namespace common {

std::optional<int> write_and_flush(std::ostream& out, std::string_view text) {
  if (out && !text.empty()) out.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (out) out.flush();
  if (out) return std::nullopt;
  return errno;
}

bool stops_quietly(int code) { return code == EPIPE; }

}  // namespace common
