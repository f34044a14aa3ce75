#include "crc32/slide.h"

#include <cstdlib>

#include "check.h"
#include "crc32/roll.h"

namespace crc32 {

using internal::AVX512_LANES;
using internal::LANE_BLOCK;
using internal::PORTABLE_LANES;
using internal::slide_step;

std::string_view kernel_name(Kernel kernel) {
  switch (kernel) {
    case Kernel::Serial: return "serial";
    case Kernel::Portable: return "portable";
    case Kernel::Avx512: return "avx512";
  }
  return "";
}

std::optional<Kernel> kernel_named(std::string_view name) {
  for (const Kernel kernel : {Kernel::Serial, Kernel::Portable, Kernel::Avx512}) {
    if (name == kernel_name(kernel)) return kernel;
  }
  return std::nullopt;
}

bool kernel_supported(Kernel kernel) {
  if (kernel != Kernel::Avx512) return true;
#if REPAIR_HAVE_AVX512_KERNEL
  return __builtin_cpu_supports("avx512f");
#else
  return false;
#endif
}

Kernel best_kernel() {
  static const Kernel best = [] {
    const char* forced = std::getenv(KERNEL_ENV);
    if (forced == nullptr) return kernel_supported(Kernel::Avx512) ? Kernel::Avx512 : Kernel::Portable;
    // A test that asked for a kernel and silently got another would prove
    // nothing: a name that is wrong here ends the run.
    const auto kernel = kernel_named(forced);
    common::check(kernel && kernel_supported(*kernel),
                  "REPAIR_SLIDE_KERNEL names a kernel this processor runs");
    return *kernel;
  }();
  return best;
}

internal::SlideTables::SlideTables(std::uint64_t window_len) : leave(leave_table(window_len)) {
  for (unsigned i = 0; i < 16; ++i) {
    enter_lo[i] = crc_table[i] ^ leave[0];
    enter_hi[i] = crc_table[i << 4];
    leave_lo[i] = leave[i] ^ leave[0];
    leave_hi[i] = leave[i << 4] ^ leave[0];
  }
}

WindowSlider::WindowSlider(std::uint64_t window_len, Crc want, Kernel kernel)
    : window_len_(window_len),
      want_reg_(static_cast<std::uint32_t>(to_register(want))),
      kernel_(kernel),
      lanes_(kernel == Kernel::Avx512     ? AVX512_LANES
             : kernel == Kernel::Portable ? PORTABLE_LANES
                                          : 1),
      tables_(window_len),
      extend_by_window_(window_len),
      regs_(lanes_),
      starts_(lanes_),
      found_(lanes_) {
  common::check(kernel_supported(kernel), "kernel_supported(kernel)");
}

const ZeroExtendTable& WindowSlider::extend_by_seg(std::uint64_t seg) {
  if (!last_seg_ || last_seg_->first != seg) last_seg_.emplace(seg, ZeroExtendTable(seg));
  return last_seg_->second;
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

Crc WindowSlider::slide(std::span<const std::uint8_t> enter, std::span<const std::uint8_t> leave, Crc crc,
                        std::vector<std::uint32_t>& matches) {
  common::check(enter.size() == leave.size() && enter.size() <= UINT32_MAX,
                "enter.len() == leave.len() <= u32::MAX");
  const std::size_t len = enter.size();
  const std::size_t seg = len / lanes_ / LANE_BLOCK * LANE_BLOCK;
  if (kernel_ == Kernel::Serial || seg < MIN_LANE_LEN) {
    const auto reg = static_cast<std::uint32_t>(to_register(crc));
    return to_crc(Register{slide_serial(enter, leave, reg, 0, matches)});
  }

  // Each lane's start from the one before: its window carried seg bytes on,
  // what entered over the segment appended and what left removed from the
  // front (slide.h).
  const ZeroExtendTable& by_seg = extend_by_seg(seg);
  Crc window = crc;
  for (std::size_t l = 0; l < lanes_; ++l) {
    if (l != 0) {
      const Crc grown = by_seg.concat(window, Crc{crc32_of(enter.subspan((l - 1) * seg, seg))});
      window = extend_by_window_.remove_prefix(grown, Crc{crc32_of(leave.subspan((l - 1) * seg, seg))});
    }
    starts_[l] = regs_[l] = static_cast<std::uint32_t>(to_register(window));
    found_[l].clear();
  }
  const internal::LaneRun run{enter.data(), leave.data(), seg, regs_.data(), want_reg_, &tables_, found_.data()};
#if REPAIR_HAVE_AVX512_KERNEL
  if (kernel_ == Kernel::Avx512) {
    internal::slide_lanes_avx512(run);
  } else {
    internal::slide_lanes_portable(run);
  }
#else
  internal::slide_lanes_portable(run);
#endif
  // Each lane must end where the next one started: a cheap guard on the
  // kernels and on the start arithmetic alike.
  for (std::size_t l = 0; l + 1 < lanes_; ++l) {
    common::check(regs_[l] == starts_[l + 1], "lanes meet at their edges");
  }
  for (const auto& lane : found_) matches.insert(matches.end(), lane.begin(), lane.end());
  const std::size_t done = lanes_ * seg;
  return to_crc(Register{slide_serial(enter.subspan(done), leave.subspan(done), regs_[lanes_ - 1], done, matches)});
}

}  // namespace crc32
