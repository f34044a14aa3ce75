#include "gapseek/src/scan/input_again.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <new>
#include <vector>

#include "gapseek/src/scan/tuning.h"

namespace gapseek {

common::IoError input_changed() { return common::changed_while_read("input file changed since it was read"); }

InputRecord::Identity input_identity(const struct ::stat& st) {
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
          static_cast<std::int64_t>(st.st_size), static_cast<std::int64_t>(st.st_ctim.tv_sec),
          static_cast<std::int64_t>(st.st_ctim.tv_nsec)};
}

common::Expected<common::Fd, common::IoError> open_input_again(const InputRecord& input) {
  // Never waits: a FIFO opens at once for reading, a device that would
  // wait to be ready does not, and both are then found not to be the file.
  const int fd = ::open(input.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return common::os_error(errno);
  common::Fd file(fd);
  struct ::stat st;
  if (::fstat(fd, &st) != 0) return common::os_error(errno);
  if (!S_ISREG(st.st_mode) || input_identity(st) != input.identity) return input_changed();
  // Reads of a regular file never wait whatever the flag says; cleared all
  // the same, so the descriptor reads as one opened plainly does.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return common::os_error(errno);
  return file;
}

std::optional<common::IoError> read_input_again(
    const InputRecord& input, const InputRecord::Part& part,
    const std::function<void(std::span<const std::uint8_t>)>& use) {
  if (part.len() == 0) return std::nullopt;
  auto file = open_input_again(input);
  if (!file) return std::move(file.error());
  std::vector<std::uint8_t> block(
      static_cast<std::size_t>(std::min<std::uint64_t>(part.len(), SOURCE_BUFFER_SIZE)));
  // Read in order from where the part starts, as a stream is.
  if (part.from != 0 && ::lseek(file->get(), static_cast<off_t>(part.from), SEEK_SET) < 0) {
    return common::os_error(errno);
  }
  common::KeyedHasher hash;
  for (std::uint64_t at = part.from; at < part.to;) {
    const auto out =
        std::span(block).first(static_cast<std::size_t>(std::min<std::uint64_t>(part.to - at, block.size())));
    if (auto error = common::read_exact(*file, out)) {
      return error->kind == common::unexpected_eof().kind ? input_changed() : std::move(*error);
    }
    hash.update(out);
    use(out);
    at += out.size();
  }
  // Bytes past the input's first len, if the file grew, are no part of it.
  if (hash.digest() != part.digest) return input_changed();
  return std::nullopt;
}

common::ProducedRun input_piece(const InputRecord::Part& part, const common::Fd& file, bool& failed) {
  auto hash = std::make_shared<std::optional<common::KeyedHasher>>();
  const auto fill = [&part, &file, hash](std::uint64_t at,
                                         std::span<std::uint8_t> out) -> std::optional<common::IoError> {
    // Nothing may be thrown through the writing of the file: memory
    // that runs out here is a failure to produce its bytes.
    try {
      if (at == 0) hash->emplace();  // made from its start, a hash from the start
      if (auto error = common::pread_exact(file, out, part.from + at)) {
        return error->kind == common::unexpected_eof().kind ? input_changed() : std::move(*error);
      }
      (*hash)->update(out);
      if (at + out.size() == part.len() && (*hash)->digest() != part.digest) return input_changed();
      return std::nullopt;
    } catch (const std::bad_alloc&) {
      return common::out_of_memory();
    }
  };
  return {part.len(), [fill, &failed](std::uint64_t at, std::span<std::uint8_t> out) {
            auto error = fill(at, out);
            if (error) failed = true;
            return error;
          }};
}

}  // namespace gapseek
