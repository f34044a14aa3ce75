#include "gapseek/src/scan_loop.h"

#include <optional>
#include <string>
#include <utility>

#include "gapseek/src/block_slider.h"

namespace gapseek {
namespace {

LoopEnd failed(const ScanLoop& loop, std::string_view what, common::IoError io) {
  return {LoopEnd::Failed, ScanFailure{std::string(what) + std::string(loop.source_name), std::move(io)}};
}

// Crosses the hole the window has reached after a block, if it has, and
// hands on the windows inside it: the one slid to is all zeros, and so is
// each after it up to the one that ends where the hole does. Gives how the
// loop ends, if this ends it.
std::optional<LoopEnd> cross(const ScanLoop& loop, WindowSource& source, HoleCrossing& holes,
                             std::uint64_t position, crc32::Crc crc, ScanSink& sink) {
  auto jump = holes.jump_from(position, crc);
  if (!jump) return failed(loop, "Error reading source_file ", std::move(jump.error()));
  const auto to = *jump;
  if (!to || !source.cross_hole(*to)) return std::nullopt;
  if (crc == loop.want) {
    for (std::uint64_t offset = position + 1 - loop.window_len; offset <= *to - loop.window_len; ++offset) {
      const WindowBytes window{{}, true, offset, loop.window_len, seen_constant(0)};
      if (!sink.matched(offset, window, 0)) return LoopEnd{LoopEnd::Stopped};
    }
  }
  sink.reached(*to);
  return std::nullopt;
}

}  // namespace

LoopEnd run_scan_loop(const ScanLoop& loop, WindowSource& source, HoleCrossing* holes,
                      const ScanTuning& tuning, ScanSink& sink) {
  auto first = source.start();
  if (!first) {
    const std::string_view what =
        loop.from_source_start ? "Error reading initial block of source_file " : "Error reading source_file ";
    return failed(loop, what, std::move(first.error()));
  }
  crc32::Crc crc = *first;
  sink.started(source);
  if (loop.from_source_start && crc == loop.want && !sink.matched(0, source.first_window(), 0)) {
    return {LoopEnd::Stopped};
  }
  BlockSlider slider(loop.window_len, loop.want, tuning.kernel, tuning.block_len);
  for (;;) {
    if (!sink.before_read()) return {LoopEnd::Stopped};
    auto block = source.next();
    if (!block) return failed(loop, "Error reading source_file ", std::move(block.error()));
    const std::uint64_t position = block->base + block->enter.size();
    if (block->enter.empty()) return {LoopEnd::Ended, std::nullopt, position};
    sink.reached(position);
    const auto slid = slider.slide(*block, crc, [&](std::size_t i, std::uint64_t offset, crc32::Crc) {
      return sink.matched(offset, source.window_at(i), block->enter[i]);
    });
    if (!slid) return {LoopEnd::Stopped};
    crc = *slid;
    if (holes) {
      if (auto end = cross(loop, source, *holes, position, crc, sink)) return std::move(*end);
    }
    if (!sink.block_done()) return {LoopEnd::Stopped};
  }
}

}  // namespace gapseek
