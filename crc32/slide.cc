#include "crc32/slide.h"

#include <algorithm>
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
// source's last bytes; a read block gives lanes of about 16 KiB.
constexpr std::size_t MIN_LANE_LEN = 1024;

// How long the lanes of a span of len bytes are: as many LANE_BLOCKs as fit
// lanes times, one fewer where that makes them a multiple of 2 KiB. Lanes a
// multiple of 2 KiB apart put the rows the kernel loads together on a few L1
// sets, and it waits on them: the AVX-512 kernel alone slid 64 lanes 16 KiB
// apart at 7.3 GB/s, 16448 bytes apart at 10.6; 4 KiB 7.8 against 11.4 at
// 4160; 2 KiB 9.9 against 12.1 at 2112 (one want, W = 64 KiB, slide_bench,
// medians of 3 rounds). At 1 KiB it lost 9 % (11.1 against 12.1 at 960 and
// 1088), less than the tail that 960 leaves in a scan's 64 KiB slice costs:
// 7.7 GB/s for the slice in 16-block lanes, 6.5 in 15 and a tail. (The GFNI
// kernel, which loses more there, copies such lanes' rows first.)
// Precondition: len / lanes >= LANE_BLOCK.
std::size_t lane_len(std::size_t len, std::size_t lanes) {
  constexpr std::size_t ALIASING_BLOCKS = 2048 / LANE_BLOCK;
  const std::size_t blocks = len / lanes / LANE_BLOCK;
  return (blocks % ALIASING_BLOCKS == 0 ? blocks - 1 : blocks) * LANE_BLOCK;
}

// Z^seg for one seg, kept while seg stays the same.
class SegTable {
 public:
  const ZeroExtendTable& operator()(std::uint64_t seg) {
    if (!kept_ || kept_->first != seg) kept_.emplace(seg, ZeroExtendTable(seg));
    return kept_->second;
  }

 private:
  std::optional<std::pair<std::uint64_t, ZeroExtendTable>> kept_;
};

// The AVX-512 kernel is built for x86-64 only (CMakeLists.txt); this is the
// one place that knows whether this build has it.
#if REPAIR_HAVE_AVX512_KERNEL
constexpr LaneKernel AVX512_ONE = internal::slide_lanes_avx512_one;
constexpr LaneKernel AVX512_FEW = internal::slide_lanes_avx512_few;
constexpr LaneKernel AVX512_MANY = internal::slide_lanes_avx512_many;
constexpr LaneKernel GFNI_ONE = internal::slide_lanes_gfni_one;
constexpr LaneKernel GFNI_FEW = internal::slide_lanes_gfni_few;
bool processor_runs_avx512() { return __builtin_cpu_supports("avx512f"); }
// The first processors with AVX-512 had no GFNI, and some with GFNI have
// no AVX-512: the kernel needs all three.
bool processor_runs_gfni() {
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("gfni");
}
#else
constexpr LaneKernel AVX512_ONE = nullptr;
constexpr LaneKernel AVX512_FEW = nullptr;
constexpr LaneKernel AVX512_MANY = nullptr;
constexpr LaneKernel GFNI_ONE = nullptr;
constexpr LaneKernel GFNI_FEW = nullptr;
bool processor_runs_avx512() { return false; }
bool processor_runs_gfni() { return false; }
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
    // With many wants the bitmap's gather costs more than either kernel's
    // step, and it needs a register per lane in a 32-bit element, which the
    // GFNI kernel holds a byte at a time: it hands those to the AVX-512
    // kernel, lane for lane the same.
    case Kernel::Gfni:
      return {AVX512_LANES, one_want ? GFNI_ONE : wants.few() ? GFNI_FEW : AVX512_MANY, serial};
  }
  return {1, nullptr, serial};
}

}  // namespace

std::string_view kernel_name(Kernel kernel) {
  switch (kernel) {
    case Kernel::Serial: return "serial";
    case Kernel::Portable: return "portable";
    case Kernel::Avx512: return "avx512";
    case Kernel::Gfni: return "gfni";
  }
  return "";
}

std::optional<Kernel> kernel_named(std::string_view name) {
  for (const Kernel kernel : {Kernel::Serial, Kernel::Portable, Kernel::Avx512, Kernel::Gfni}) {
    if (name == kernel_name(kernel)) return kernel;
  }
  return std::nullopt;
}

bool kernel_supported(Kernel kernel) {
  static const bool runs_avx512 = processor_runs_avx512();
  static const bool runs_gfni = processor_runs_gfni();
  switch (kernel) {
    case Kernel::Serial:
    case Kernel::Portable: return true;
    case Kernel::Avx512: return runs_avx512;
    case Kernel::Gfni: return runs_gfni;
  }
  return false;
}

// Gfni over Avx512 where both run: gapseek missing-end over a 1 GiB cached
// file, one thread, took 0.227 s against 0.256 (W = 64 B), 0.241 against
// 0.263 (64 KiB) and 0.237 against 0.266 (16 MiB), medians of 7 rounds
// alternated; slide_bench slid a 1 MiB span 1.3 times as fast with one want,
// 1.5 to 1.9 times with 2 to 8.
Kernel fastest_kernel() {
  if (kernel_supported(Kernel::Gfni)) return Kernel::Gfni;
  return kernel_supported(Kernel::Avx512) ? Kernel::Avx512 : Kernel::Portable;
}

namespace {

// The matrix GFNI's affine instruction takes for a linear map f of bytes,
// given as its 32-bit table, byte k of each entry: row i (byte 7 - i) holds
// bit i of f's value on each single bit.
template <class Table>
std::uint64_t affine_matrix(const Table& f, unsigned k) {
  std::uint64_t matrix = 0;
  for (unsigned i = 0; i < 8; ++i) {
    std::uint64_t row = 0;
    for (unsigned b = 0; b < 8; ++b) row |= std::uint64_t{(f(1u << b) >> (8 * k + i)) & 1} << b;
    matrix |= row << (8 * (7 - i));
  }
  return matrix;
}

}  // namespace

internal::SlideTables::SlideTables(std::uint64_t window_len)
    : leave(leave_table(window_len)),
      zero_window(static_cast<std::uint32_t>(to_register(extend_by_zeros(Crc{0}, window_len)))) {
  for (unsigned i = 0; i < 16; ++i) {
    enter_lo[i] = crc_table[i] ^ leave[0];
    enter_hi[i] = crc_table[i << 4];
    leave_lo[i] = leave[i] ^ leave[0];
    leave_hi[i] = leave[i << 4] ^ leave[0];
  }
  for (unsigned k = 0; k < 4; ++k) {
    enter_bytes[k] = affine_matrix([](unsigned b) { return crc_table[b]; }, k);
    leave_bytes[k] = affine_matrix([this](unsigned b) { return leave[b] ^ leave[0]; }, k);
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

  // Slides the lanes of seg bytes over enter and leave (lanes.count * seg
  // bytes each) from a window whose CRC-32 is crc, and appends to hits the
  // matches among the first `keep` bytes, their index moved on by base.
  // Returns the register after the last byte.
  std::uint32_t slide_lanes(std::span<const std::uint8_t> enter, std::span<const std::uint8_t> leave,
                            std::size_t seg, const ZeroExtendTable& extend_by_seg, Crc crc, std::size_t base,
                            std::size_t keep);

  WantSet wants;
  Lanes lanes;
  internal::SlideTables tables;
  ZeroExtendTable extend_by_window;  // Z^n
  SegTable seg_table, tail_seg_table;  // Z^seg for the lanes, and for the tail's
  std::vector<std::uint32_t> regs, starts;
  std::vector<std::vector<Hit>> found;
  std::vector<Hit> hits;             // the span's matches, rising
  std::vector<std::uint8_t> padded;  // the tail, entering then leaving, when it is padded
};

std::uint32_t WindowSlider::State::slide_lanes(std::span<const std::uint8_t> enter,
                                               std::span<const std::uint8_t> leave, std::size_t seg,
                                               const ZeroExtendTable& extend_by_seg, Crc crc, std::size_t base,
                                               std::size_t keep) {
  // Each lane's start from the one before: its window carried seg bytes on,
  // what entered over the segment appended and what left removed from the
  // front (slide.h).
  const std::size_t count = lanes.count;
  Crc window = crc;
  for (std::size_t l = 0; l < count; ++l) {
    if (l != 0) {
      const Crc grown = extend_by_seg.concat(window, Crc{crc32_of(enter.subspan((l - 1) * seg, seg))});
      window = extend_by_window.remove_prefix(grown, Crc{crc32_of(leave.subspan((l - 1) * seg, seg))});
    }
    starts[l] = regs[l] = static_cast<std::uint32_t>(to_register(window));
    found[l].clear();
  }
  lanes.run({enter.data(), leave.data(), seg, regs.data(), &wants, &tables, found.data()});
  // Each lane must end where the next one started: a cheap guard on the
  // kernels and on the start arithmetic alike.
  for (std::size_t l = 0; l + 1 < count; ++l) common::check(regs[l] == starts[l + 1], "lanes meet at their edges");
  for (const auto& lane : found) {
    for (const Hit& hit : lane) {
      if (hit.index >= keep) return regs[count - 1];  // the padding's, and all after it
      hits.push_back({static_cast<std::uint32_t>(base + hit.index), hit.reg});
    }
  }
  return regs[count - 1];
}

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
  if (s.lanes.run == nullptr || len / lanes < MIN_LANE_LEN) {
    const auto reg = static_cast<std::uint32_t>(to_register(crc));
    return to_crc(Register{s.lanes.serial(enter, leave, reg, 0, s.wants, s.tables.leave, s.hits)});
  }
  const std::size_t seg = lane_len(len, lanes);
  const std::size_t done = lanes * seg;
  std::uint32_t reg = s.slide_lanes(enter.first(done), leave.first(done), seg, s.seg_table(seg), crc, 0, done);
  const std::size_t rest = len - done;
  if (rest == 0) return to_crc(Register{reg});

  // The rest, fewer than 2 * lanes blocks, in lanes again: of one block or
  // two, the last padded with zeros entering as zeros leave. One register
  // slid byte by byte there is slower: a 1 MiB span whose last 4 KiB went so
  // slid at 7.0 GB/s, at 7.3 with them in lanes (AVX-512, one want, W = 64
  // KiB, slide_bench).
  const std::size_t tail_seg = (rest + lanes * LANE_BLOCK - 1) / (lanes * LANE_BLOCK) * LANE_BLOCK;
  const std::size_t tail_len = lanes * tail_seg;
  const std::size_t pad = tail_len - rest;
  std::span<const std::uint8_t> tail_enter = enter.subspan(done), tail_leave = leave.subspan(done);
  if (pad != 0) {
    s.padded.assign(2 * tail_len, 0);
    std::copy(tail_enter.begin(), tail_enter.end(), s.padded.begin());
    std::copy(tail_leave.begin(), tail_leave.end(), s.padded.begin() + static_cast<std::ptrdiff_t>(tail_len));
    tail_enter = std::span(s.padded).first(tail_len);
    tail_leave = std::span(s.padded).subspan(tail_len);
  }
  reg = s.slide_lanes(tail_enter, tail_leave, tail_seg, s.tail_seg_table(tail_seg), to_crc(Register{reg}), done,
                      rest);
  if (pad == 0) return to_crc(Register{reg});
  // Back over the padding's zero steps, which carried reg ^ zero_window by
  // Z^pad (SlideTables).
  const std::uint32_t zeros = s.tables.zero_window;
  return to_crc(Register{static_cast<std::uint32_t>(unextend_by_zeros(Register{reg ^ zeros}, pad)) ^ zeros});
}

}  // namespace crc32
