#include "gapseek/src/input_again.h"

#include <algorithm>
#include <memory>
#include <new>
#include <vector>

#include "gapseek/src/tuning.h"

namespace gapseek {

common::IoError input_changed() { return common::changed_while_read("input file changed since it was read"); }

std::optional<common::IoError> read_input_again(
    const InputRecord& input, const std::function<void(std::span<const std::uint8_t>)>& use) {
  auto file = common::open_for_reading(input.path);
  if (!file) return std::move(file.error());
  std::vector<std::uint8_t> block(
      static_cast<std::size_t>(std::min<std::uint64_t>(input.len, SOURCE_BUFFER_SIZE)));
  common::KeyedHasher hash;
  for (std::uint64_t at = 0; at < input.len;) {
    const auto out = std::span(block).first(
        static_cast<std::size_t>(std::min<std::uint64_t>(input.len - at, block.size())));
    if (auto error = common::read_exact(*file, out)) {
      return error->kind == common::unexpected_eof().kind ? input_changed() : std::move(*error);
    }
    hash.update(out);
    use(out);
    at += out.size();
  }
  // Bytes past the first len, if the file grew, are no part of the input.
  if (hash.digest() != input.digest) return input_changed();
  return std::nullopt;
}

common::ProducedRun input_piece(const InputRecord& input, const common::Fd& file, bool& failed) {
  auto hash = std::make_shared<std::optional<common::KeyedHasher>>();
  const auto fill = [&input, &file, hash](std::uint64_t at,
                                          std::span<std::uint8_t> out) -> std::optional<common::IoError> {
    // Nothing may be thrown through the writing of the file: memory
    // that runs out here is a failure to produce its bytes.
    try {
      if (at == 0) hash->emplace();  // a file written in place has its bytes made twice
      if (auto error = common::pread_exact(file, out, at)) {
        return error->kind == common::unexpected_eof().kind ? input_changed() : std::move(*error);
      }
      (*hash)->update(out);
      if (at + out.size() == input.len && (*hash)->digest() != input.digest) return input_changed();
      return std::nullopt;
    } catch (const std::bad_alloc&) {
      return common::out_of_memory();
    }
  };
  return {input.len, [fill, &failed](std::uint64_t at, std::span<std::uint8_t> out) {
            auto error = fill(at, out);
            if (error) failed = true;
            return error;
          }};
}

}  // namespace gapseek
