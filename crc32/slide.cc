#include "crc32_lanes.h"

#include <algorithm>

#include "check.h"

namespace crc32_lanes {

bool kernel_supported(Kernel kernel) {
  if (kernel != Kernel::Avx512) return true;
#if defined(__x86_64__)
  return __builtin_cpu_supports("avx512f");
#else
  return false;
#endif
}

Kernel best_kernel() {
  static const Kernel best = kernel_supported(Kernel::Avx512) ? Kernel::Avx512 : Kernel::Portable;
  return best;
}

SlideTables::SlideTables(std::uint64_t window_len) {
  const common::ZeroShiftTable shift(window_len);
  for (unsigned b = 0; b < 256; ++b) {
    const auto byte = static_cast<std::uint8_t>(b);
    leave[b] = shift(common::crc32_of({&byte, 1}));
  }
  for (unsigned i = 0; i < 16; ++i) {
    enter_lo[i] = common::crc_table[i] ^ leave[0];
    enter_hi[i] = common::crc_table[i << 4];
    leave_lo[i] = leave[i] ^ leave[0];
    leave_hi[i] = leave[i << 4] ^ leave[0];
  }
}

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

WindowSlider::WindowSlider(std::uint64_t window_len, std::uint32_t want_crc, Kernel kernel)
    : window_len_(window_len),
      want_reg_(~want_crc),
      kernel_(kernel),
      lanes_(kernel == Kernel::Avx512     ? AVX512_LANES
             : kernel == Kernel::Portable ? PORTABLE_LANES
                                          : 1),
      tables_(window_len),
      shift_window_(window_len),
      regs_(lanes_),
      starts_(lanes_),
      found_(lanes_) {
  common::check(kernel_supported(kernel), "kernel_supported(kernel)");
}

const common::ZeroShiftTable& WindowSlider::shift_by(std::uint64_t seg) {
  if (!shift_seg_ || shift_seg_->first != seg) shift_seg_.emplace(seg, common::ZeroShiftTable(seg));
  return shift_seg_->second;
}

std::uint32_t WindowSlider::slide_serial(std::span<const std::uint8_t> enter,
                                         std::span<const std::uint8_t> leave, std::uint32_t reg,
                                         std::size_t base, std::vector<std::uint32_t>& matches) const {
  for (std::size_t i = 0; i < enter.size(); ++i) {
    reg = slide_step(reg, enter[i], leave[i], tables_.leave);
    if (reg == want_reg_) [[unlikely]]
      matches.push_back(static_cast<std::uint32_t>(base + i));
  }
  return reg;
}

std::uint32_t WindowSlider::slide(std::span<const std::uint8_t> enter, std::span<const std::uint8_t> leave,
                                  std::uint32_t crc, std::vector<std::uint32_t>& matches) {
  common::check(enter.size() == leave.size() && enter.size() <= UINT32_MAX,
                "enter.len() == leave.len() <= u32::MAX");
  const std::size_t len = enter.size();
  const std::size_t seg = len / lanes_ / LANE_BLOCK * LANE_BLOCK;
  if (kernel_ == Kernel::Serial || seg < MIN_LANE_LEN) return ~slide_serial(enter, leave, ~crc, 0, matches);

  // Each lane's start from the one before: Z^seg of its window, plus what
  // entered and what left over the segment between.
  const common::ZeroShiftTable& shift_seg = shift_by(seg);
  std::uint32_t window_crc = crc;
  for (std::size_t l = 0; l < lanes_; ++l) {
    if (l != 0) {
      window_crc = shift_seg(window_crc) ^ common::crc32_of(enter.subspan((l - 1) * seg, seg)) ^
                   shift_window_(common::crc32_of(leave.subspan((l - 1) * seg, seg)));
    }
    starts_[l] = regs_[l] = ~window_crc;
    found_[l].clear();
  }
  const LaneRun run{enter.data(), leave.data(), seg, regs_.data(), want_reg_, &tables_, found_.data()};
  if (kernel_ == Kernel::Avx512) {
    slide_lanes_avx512(run);
  } else {
    slide_lanes_portable(run);
  }
  // Each lane must end where the next one started: a cheap guard on the
  // kernels and on the start arithmetic alike.
  for (std::size_t l = 0; l + 1 < lanes_; ++l) {
    common::check(regs_[l] == starts_[l + 1], "lanes meet at their edges");
  }
  for (const auto& lane : found_) matches.insert(matches.end(), lane.begin(), lane.end());
  const std::size_t done = lanes_ * seg;
  return ~slide_serial(enter.subspan(done), leave.subspan(done), regs_[lanes_ - 1], done, matches);
}

}  // namespace crc32_lanes
