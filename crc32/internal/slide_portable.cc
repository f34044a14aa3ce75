// The portable lane kernel: PORTABLE_LANES registers in plain code.

#include <algorithm>

#include "crc32/internal/slide_kernels.h"

namespace crc32::internal {

void slide_lanes_portable(const LaneRun& run) {
  // A few registers in flight hide each step's latency behind the others'.
  std::array<std::uint32_t, PORTABLE_LANES> reg;
  std::copy_n(run.regs, PORTABLE_LANES, reg.begin());
  const auto& leave = run.tables->leave;
  for (std::size_t j = 0; j < run.seg; ++j) {
    bool any = false;
    for (std::size_t l = 0; l < PORTABLE_LANES; ++l) {
      const std::size_t i = l * run.seg + j;
      reg[l] = slide_step(reg[l], run.enter[i], run.leave[i], leave);
      any |= reg[l] == run.want_reg;
    }
    if (any) [[unlikely]] {
      for (std::size_t l = 0; l < PORTABLE_LANES; ++l) {
        if (reg[l] == run.want_reg) run.found[l].push_back(static_cast<std::uint32_t>(l * run.seg + j));
      }
    }
  }
  std::copy(reg.begin(), reg.end(), run.regs);
}

}  // namespace crc32::internal
