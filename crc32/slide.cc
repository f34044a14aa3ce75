#include "crc32/slide.h"

#include <utility>

#include "common/check.h"
#include "crc32/internal/slide_kernels.h"
#include "crc32/roll.h"

namespace crc32 {
namespace {

using internal::AVX512_LANES;
using internal::LANE_BLOCK;
using internal::LaneKernel;
using internal::PORTABLE_LANES;
using internal::slide_step;

// Below this many bytes a lane, setting lanes up (two bulk CRCs of the
// lane's bytes) costs about what sliding them in lanes saves. Spans that
// short come only from a pipe that delivers little at a time, or from a
// source's last bytes; a read block gives lanes of 16 KiB.
constexpr std::size_t MIN_LANE_LEN = 1024;

// The AVX-512 kernel is built for x86-64 only (CMakeLists.txt); this is the
// one place that knows whether this build has it.
#if REPAIR_HAVE_AVX512_KERNEL
constexpr LaneKernel AVX512_KERNEL = internal::slide_lanes_avx512;
bool processor_runs_avx512() { return __builtin_cpu_supports("avx512f"); }
#else
constexpr LaneKernel AVX512_KERNEL = nullptr;
bool processor_runs_avx512() { return false; }
#endif

// A kernel as the slider runs it: how many lanes, and the function that
// slides them; none for Serial, whose one register slides the whole span.
struct Lanes {
  std::size_t count;
  LaneKernel run;
};

Lanes lanes_of(Kernel kernel) {
  switch (kernel) {
    case Kernel::Serial: return {1, nullptr};
    case Kernel::Portable: return {PORTABLE_LANES, internal::slide_lanes_portable};
    case Kernel::Avx512: return {AVX512_LANES, AVX512_KERNEL};
  }
  return {1, nullptr};
}

// One register over the span, base the index of enter[0] in the span the
// caller handed in.
std::uint32_t slide_serial(std::span<const std::uint8_t> enter, std::span<const std::uint8_t> leave,
                           std::uint32_t reg, std::size_t base, std::uint32_t want_reg,
                           const std::array<std::uint32_t, 256>& leave_table,
                           std::vector<std::uint32_t>& matches) {
  for (std::size_t i = 0; i < enter.size(); ++i) {
    reg = slide_step(reg, enter[i], leave[i], leave_table);
    if (reg == want_reg) [[unlikely]]
      matches.push_back(static_cast<std::uint32_t>(base + i));
  }
  return reg;
}

}  // namespace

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
  static const bool runs = processor_runs_avx512();
  return runs;
}

Kernel fastest_kernel() { return kernel_supported(Kernel::Avx512) ? Kernel::Avx512 : Kernel::Portable; }

internal::SlideTables::SlideTables(std::uint64_t window_len) : leave(leave_table(window_len)) {
  for (unsigned i = 0; i < 16; ++i) {
    enter_lo[i] = crc_table[i] ^ leave[0];
    enter_hi[i] = crc_table[i << 4];
    leave_lo[i] = leave[i] ^ leave[0];
    leave_hi[i] = leave[i << 4] ^ leave[0];
  }
}

struct WindowSlider::State {
  State(std::uint64_t window_len, Crc want, Lanes lanes)
      : want_reg(static_cast<std::uint32_t>(to_register(want))),
        lanes(lanes),
        tables(window_len),
        extend_by_window(window_len),
        regs(lanes.count),
        starts(lanes.count),
        found(lanes.count) {}

  // Z^seg for this seg, kept from the span before when its seg was the same.
  const ZeroExtendTable& extend_by_seg(std::uint64_t seg) {
    if (!last_seg || last_seg->first != seg) last_seg.emplace(seg, ZeroExtendTable(seg));
    return last_seg->second;
  }

  std::uint32_t want_reg;
  Lanes lanes;
  internal::SlideTables tables;
  ZeroExtendTable extend_by_window;                                   // Z^n
  std::optional<std::pair<std::uint64_t, ZeroExtendTable>> last_seg;  // Z^seg, the last seg used
  std::vector<std::uint32_t> regs, starts;
  std::vector<std::vector<std::uint32_t>> found;
};

WindowSlider::WindowSlider(std::uint64_t window_len, Crc want, Kernel kernel) : window_len_(window_len) {
  common::check(kernel_supported(kernel), "kernel_supported(kernel)");
  state_ = std::make_unique<State>(window_len, want, lanes_of(kernel));
}

WindowSlider::~WindowSlider() = default;
WindowSlider::WindowSlider(WindowSlider&&) noexcept = default;
WindowSlider& WindowSlider::operator=(WindowSlider&&) noexcept = default;

Crc WindowSlider::slide(std::span<const std::uint8_t> enter, std::span<const std::uint8_t> leave, Crc crc,
                        std::vector<std::uint32_t>& matches) {
  common::check(enter.size() == leave.size() && enter.size() <= UINT32_MAX,
                "enter.len() == leave.len() <= u32::MAX");
  State& s = *state_;
  const std::size_t lanes = s.lanes.count;
  const std::size_t len = enter.size();
  const std::size_t seg = len / lanes / LANE_BLOCK * LANE_BLOCK;
  if (s.lanes.run == nullptr || seg < MIN_LANE_LEN) {
    const auto reg = static_cast<std::uint32_t>(to_register(crc));
    return to_crc(Register{slide_serial(enter, leave, reg, 0, s.want_reg, s.tables.leave, matches)});
  }

  // Each lane's start from the one before: its window carried seg bytes on,
  // what entered over the segment appended and what left removed from the
  // front (slide.h).
  const ZeroExtendTable& extend_by_seg = s.extend_by_seg(seg);
  Crc window = crc;
  for (std::size_t l = 0; l < lanes; ++l) {
    if (l != 0) {
      const Crc grown = extend_by_seg.concat(window, Crc{crc32_of(enter.subspan((l - 1) * seg, seg))});
      window = s.extend_by_window.remove_prefix(grown, Crc{crc32_of(leave.subspan((l - 1) * seg, seg))});
    }
    s.starts[l] = s.regs[l] = static_cast<std::uint32_t>(to_register(window));
    s.found[l].clear();
  }
  s.lanes.run({enter.data(), leave.data(), seg, s.regs.data(), s.want_reg, &s.tables, s.found.data()});
  // Each lane must end where the next one started: a cheap guard on the
  // kernels and on the start arithmetic alike.
  for (std::size_t l = 0; l + 1 < lanes; ++l) {
    common::check(s.regs[l] == s.starts[l + 1], "lanes meet at their edges");
  }
  for (const auto& lane : s.found) matches.insert(matches.end(), lane.begin(), lane.end());
  const std::size_t done = lanes * seg;
  return to_crc(Register{slide_serial(enter.subspan(done), leave.subspan(done), s.regs[lanes - 1], done,
                                      s.want_reg, s.tables.leave, matches)});
}

}  // namespace crc32
