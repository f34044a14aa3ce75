#include "crc32/slide.h"

#include <utility>

#include "common/check.h"
#include "crc32/internal/slide_kernels.h"
#include "crc32/roll.h"

namespace crc32 {
namespace {

using internal::AVX512_LANES;
using internal::Hit;
using internal::LANE_BLOCK;
using internal::LaneKernel;
using internal::OneWant;
using internal::PORTABLE_LANES;
using internal::slide_step;
using internal::WantSet;

// Below this many bytes a lane, setting lanes up (two bulk CRCs of the
// lane's bytes) costs about what sliding them in lanes saves. Spans that
// short come only from a pipe that delivers little at a time, or from a
// source's last bytes; a read block gives lanes of 16 KiB.
constexpr std::size_t MIN_LANE_LEN = 1024;

// The AVX-512 kernel is built for x86-64 only (CMakeLists.txt); this is the
// one place that knows whether this build has it.
#if REPAIR_HAVE_AVX512_KERNEL
constexpr LaneKernel AVX512_ONE = internal::slide_lanes_avx512_one;
constexpr LaneKernel AVX512_FEW = internal::slide_lanes_avx512_few;
constexpr LaneKernel AVX512_MANY = internal::slide_lanes_avx512_many;
bool processor_runs_avx512() { return __builtin_cpu_supports("avx512f"); }
#else
constexpr LaneKernel AVX512_ONE = nullptr;
constexpr LaneKernel AVX512_FEW = nullptr;
constexpr LaneKernel AVX512_MANY = nullptr;
bool processor_runs_avx512() { return false; }
#endif

// One register over the span, base the index of enter[0] in the span the
// caller handed in. Wants is OneWant or WantSet::Filter, and a register
// that passes it is looked up in set.
template <class Wants>
std::uint32_t slide_serial(std::span<const std::uint8_t> enter, std::span<const std::uint8_t> leave,
                           std::uint32_t reg, std::size_t base, const Wants wants, const WantSet& set,
                           const std::array<std::uint32_t, 256>& leave_table, std::vector<Hit>& hits) {
  for (std::size_t i = 0; i < enter.size(); ++i) {
    reg = slide_step(reg, enter[i], leave[i], leave_table);
    if (wants.may_contain(reg) && (Wants::EXACT || set.contains(reg))) [[unlikely]]
      hits.push_back({static_cast<std::uint32_t>(base + i), reg});
  }
  return reg;
}

using SerialKernel = std::uint32_t (*)(std::span<const std::uint8_t> enter, std::span<const std::uint8_t> leave,
                                       std::uint32_t reg, std::size_t base, const WantSet& wants,
                                       const std::array<std::uint32_t, 256>& leave_table, std::vector<Hit>& hits);

std::uint32_t slide_serial_one(std::span<const std::uint8_t> enter, std::span<const std::uint8_t> leave,
                               std::uint32_t reg, std::size_t base, const WantSet& wants,
                               const std::array<std::uint32_t, 256>& leave_table, std::vector<Hit>& hits) {
  return slide_serial(enter, leave, reg, base, OneWant{wants.first()}, wants, leave_table, hits);
}

std::uint32_t slide_serial_many(std::span<const std::uint8_t> enter, std::span<const std::uint8_t> leave,
                                std::uint32_t reg, std::size_t base, const WantSet& wants,
                                const std::array<std::uint32_t, 256>& leave_table, std::vector<Hit>& hits) {
  return slide_serial(enter, leave, reg, base, wants.filter(), wants, leave_table, hits);
}

// A kernel as the slider runs it, for one want or many: how many lanes, the
// function that slides them (none for Serial, whose one register slides the
// whole span), and the one register that slides what the lanes leave over.
struct Lanes {
  std::size_t count;
  LaneKernel run;
  SerialKernel serial;
};

Lanes lanes_of(Kernel kernel, const WantSet& wants) {
  const bool one_want = wants.single();
  const SerialKernel serial = one_want ? slide_serial_one : slide_serial_many;
  switch (kernel) {
    case Kernel::Serial: return {1, nullptr, serial};
    case Kernel::Portable:
      return {PORTABLE_LANES, one_want ? internal::slide_lanes_portable_one : internal::slide_lanes_portable_many,
              serial};
    case Kernel::Avx512:
      return {AVX512_LANES, one_want ? AVX512_ONE : wants.few() ? AVX512_FEW : AVX512_MANY, serial};
  }
  return {1, nullptr, serial};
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
  State(std::uint64_t window_len, std::span<const Crc> wants, Kernel kernel)
      : wants(wants),
        lanes(lanes_of(kernel, this->wants)),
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

  WantSet wants;
  Lanes lanes;
  internal::SlideTables tables;
  ZeroExtendTable extend_by_window;                                   // Z^n
  std::optional<std::pair<std::uint64_t, ZeroExtendTable>> last_seg;  // Z^seg, the last seg used
  std::vector<std::uint32_t> regs, starts;
  std::vector<std::vector<Hit>> found;
  std::vector<Hit> hits;  // the span's matches, rising
};

WindowSlider::WindowSlider(std::uint64_t window_len, Crc want, Kernel kernel)
    : WindowSlider(window_len, std::span(&want, 1), kernel) {}

WindowSlider::WindowSlider(std::uint64_t window_len, std::span<const Crc> wants, Kernel kernel)
    : window_len_(window_len) {
  common::check(kernel_supported(kernel), "kernel_supported(kernel)");
  state_ = std::make_unique<State>(window_len, wants, kernel);
}

WindowSlider::~WindowSlider() = default;
WindowSlider::WindowSlider(WindowSlider&&) noexcept = default;
WindowSlider& WindowSlider::operator=(WindowSlider&&) noexcept = default;

bool WindowSlider::wanted(Crc crc) const {
  return state_->wants.contains(static_cast<std::uint32_t>(to_register(crc)));
}

Crc WindowSlider::slide(std::span<const std::uint8_t> enter, std::span<const std::uint8_t> leave, Crc crc,
                        std::vector<std::uint32_t>& matches) {
  const Crc last = slide_hits(enter, leave, crc);
  for (const Hit& hit : state_->hits) matches.push_back(hit.index);
  return last;
}

Crc WindowSlider::slide(std::span<const std::uint8_t> enter, std::span<const std::uint8_t> leave, Crc crc,
                        std::vector<std::uint32_t>& matches, std::vector<Crc>& match_crcs) {
  const Crc last = slide_hits(enter, leave, crc);
  for (const Hit& hit : state_->hits) {
    matches.push_back(hit.index);
    match_crcs.push_back(to_crc(Register{hit.reg}));
  }
  return last;
}

void WindowSlider::trim() {
  State& s = *state_;
  // Matches' worth kept for the next slide: of the span, and of each lane.
  constexpr std::size_t KEEP = 1 << 10, LANE_KEEP = 1 << 4;
  // (Assigning {} would keep the capacity: it assigns an empty list.)
  if (s.hits.capacity() > KEEP) std::vector<Hit>().swap(s.hits);
  for (auto& lane : s.found) {
    if (lane.capacity() > LANE_KEEP) std::vector<Hit>().swap(lane);
  }
}

Crc WindowSlider::slide_hits(std::span<const std::uint8_t> enter, std::span<const std::uint8_t> leave, Crc crc) {
  common::check(enter.size() == leave.size() && enter.size() <= UINT32_MAX,
                "enter.len() == leave.len() <= u32::MAX");
  State& s = *state_;
  s.hits.clear();
  const std::size_t lanes = s.lanes.count;
  const std::size_t len = enter.size();
  const std::size_t seg = len / lanes / LANE_BLOCK * LANE_BLOCK;
  if (s.lanes.run == nullptr || seg < MIN_LANE_LEN) {
    const auto reg = static_cast<std::uint32_t>(to_register(crc));
    return to_crc(Register{s.lanes.serial(enter, leave, reg, 0, s.wants, s.tables.leave, s.hits)});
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
  s.lanes.run({enter.data(), leave.data(), seg, s.regs.data(), &s.wants, &s.tables, s.found.data()});
  // Each lane must end where the next one started: a cheap guard on the
  // kernels and on the start arithmetic alike.
  for (std::size_t l = 0; l + 1 < lanes; ++l) {
    common::check(s.regs[l] == s.starts[l + 1], "lanes meet at their edges");
  }
  for (const auto& lane : s.found) s.hits.insert(s.hits.end(), lane.begin(), lane.end());
  const std::size_t done = lanes * seg;
  return to_crc(Register{s.lanes.serial(enter.subspan(done), leave.subspan(done), s.regs[lanes - 1], done, s.wants,
                                        s.tables.leave, s.hits)});
}

}  // namespace crc32
