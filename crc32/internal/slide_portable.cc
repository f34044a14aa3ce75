// The portable lane kernel: PORTABLE_LANES registers in plain code.

#include <algorithm>

#include "crc32/internal/slide_kernels.h"

namespace crc32::internal {
namespace {

// Wants is OneWant or WantSet::Filter, taken by value so that what it holds
// stays in registers; a register that passes it is looked up in run.wants.
template <class Wants>
void slide_lanes(const LaneRun& run, const Wants wants) {
  // A few registers in flight hide each step's latency behind the others';
  // the tests of the registers stand aside from that chain.
  std::array<std::uint32_t, PORTABLE_LANES> reg;
  std::copy_n(run.regs, PORTABLE_LANES, reg.begin());
  const auto& leave = run.tables->leave;
  for (std::size_t j = 0; j < run.seg; ++j) {
    bool any = false;
    for (std::size_t l = 0; l < PORTABLE_LANES; ++l) {
      const std::size_t i = l * run.seg + j;
      reg[l] = slide_step(reg[l], run.enter[i], run.leave[i], leave);
      any |= wants.may_contain(reg[l]);
    }
    if (any) [[unlikely]] {
      for (std::size_t l = 0; l < PORTABLE_LANES; ++l) {
        if (wants.may_contain(reg[l]) && (Wants::EXACT || run.wants->contains(reg[l]))) {
          run.found[l].push_back({static_cast<std::uint32_t>(l * run.seg + j), reg[l]});
        }
      }
    }
  }
  std::copy(reg.begin(), reg.end(), run.regs);
}

}  // namespace

void slide_lanes_portable_one(const LaneRun& run) { slide_lanes(run, OneWant{run.wants->first()}); }
void slide_lanes_portable_many(const LaneRun& run) { slide_lanes(run, run.wants->filter()); }

}  // namespace crc32::internal
