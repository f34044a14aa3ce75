// Throughput of the scan's inner loop: one RollingCrc push at a time (the
// straightforward scan) against WindowSlider with each kernel, per window
// length, over spans of the two kinds below; each kernel with one want
// against many, over 64 KiB windows; and each lane kernel alone, without the
// lane starts and the tail that the slider adds around it.
//
// "GB" counts 10^9 bytes: GB=8.3/s is 8.3 GB/s.

#include <benchmark/benchmark.h>

#include <random>

#include "crc32/internal/slide_kernels.h"
#include "crc32/roll.h"
#include "crc32/slide.h"

namespace {

// The spans slid at a time: a read block of 1 MiB, cut into lanes the way
// the slider chooses; and 64 * 16448 bytes, whose 64 equal lanes are an odd
// number of 64-byte blocks long, so that their rows fall on different L1
// sets however the slider cuts it.
constexpr std::int64_t BLOCK_SPAN = 1 << 20;
constexpr std::int64_t ODD_SPAN = 64 * 16448;
// And the 64 KiB slice that a scan slides at a time, whose 64 lanes of 16
// blocks alias the same way.
constexpr std::int64_t SLICE_SPAN = 1 << 16;

std::vector<std::uint8_t> random_bytes(std::size_t n, unsigned seed = 1) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> v(n);
  for (auto& b : v) b = static_cast<std::uint8_t>(rng());
  return v;
}

void count_bytes(benchmark::State& state, std::size_t per_iteration) {
  const auto bytes = static_cast<double>(state.iterations()) * static_cast<double>(per_iteration);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["GB"] = benchmark::Counter(bytes * 1e-9, benchmark::Counter::kIsRate);
}

void BM_PushOneByOne(benchmark::State& state) {
  const auto data = random_bytes(BLOCK_SPAN);
  crc32::RollingCrc roll(random_bytes(static_cast<std::size_t>(state.range(0))));
  std::uint32_t sink = 0;
  for (auto _ : state) {
    for (std::uint8_t b : data) sink ^= roll.push(b);
  }
  benchmark::DoNotOptimize(sink);
  count_bytes(state, data.size());
}

// wants CRCs, none of them a window's here, as a scan for as many targets
// would have.
std::vector<crc32::Crc> some_wants(std::size_t wants) {
  std::mt19937 rng(2);
  std::vector<crc32::Crc> crcs(wants);
  for (auto& crc : crcs) crc = crc32::Crc{static_cast<std::uint32_t>(rng())};
  return crcs;
}

void slide(benchmark::State& state, crc32::Kernel kernel, std::uint64_t window_len, std::size_t span,
           std::span<const crc32::Crc> wants) {
  if (!crc32::kernel_supported(kernel)) {
    state.SkipWithError("kernel not supported here");
    return;
  }
  const auto enter = random_bytes(span);
  const auto leave = random_bytes(span + 7, 3);
  crc32::WindowSlider slider(window_len, wants, kernel);
  std::vector<std::uint32_t> matches;
  crc32::Crc crc{0};
  for (auto _ : state) crc = slider.slide(enter, std::span(leave).subspan(7), crc, matches);
  benchmark::DoNotOptimize(crc);
  count_bytes(state, span);
}

// Arguments: the window's length and the span's.
void slide(benchmark::State& state, crc32::Kernel kernel) {
  const crc32::Crc want{0x12345678};
  slide(state, kernel, static_cast<std::uint64_t>(state.range(0)), static_cast<std::size_t>(state.range(1)),
        std::span(&want, 1));
}

void BM_SlideSerial(benchmark::State& state) { slide(state, crc32::Kernel::Serial); }
void BM_SlidePortable(benchmark::State& state) { slide(state, crc32::Kernel::Portable); }
void BM_SlideAvx512(benchmark::State& state) { slide(state, crc32::Kernel::Avx512); }
void BM_SlideGfni(benchmark::State& state) { slide(state, crc32::Kernel::Gfni); }

// Arguments: the number of wants and the span's length.
void slide_many(benchmark::State& state, crc32::Kernel kernel) {
  slide(state, kernel, 64 << 10, static_cast<std::size_t>(state.range(1)),
        some_wants(static_cast<std::size_t>(state.range(0))));
}

void BM_SlideManySerial(benchmark::State& state) { slide_many(state, crc32::Kernel::Serial); }
void BM_SlideManyPortable(benchmark::State& state) { slide_many(state, crc32::Kernel::Portable); }
void BM_SlideManyAvx512(benchmark::State& state) { slide_many(state, crc32::Kernel::Avx512); }
void BM_SlideManyGfni(benchmark::State& state) { slide_many(state, crc32::Kernel::Gfni); }

// The lane kernel alone, one want, 64 KiB windows: lanes of seg bytes
// (argument), as many as the kernel slides, from arbitrary registers.
void lanes(benchmark::State& state, crc32::Kernel kernel, std::size_t count, crc32::internal::LaneKernel run) {
  if (!crc32::kernel_supported(kernel)) {
    state.SkipWithError("kernel not supported here");
    return;
  }
  const auto seg = static_cast<std::size_t>(state.range(0));
  const auto enter = random_bytes(count * seg);
  const auto leave = random_bytes(count * seg, 3);
  const crc32::Crc want{0x12345678};
  const crc32::internal::WantSet wants(std::span(&want, 1));
  const crc32::internal::SlideTables tables(64 << 10);
  std::vector<std::uint32_t> regs(count);
  std::vector<std::vector<crc32::internal::Hit>> found(count);
  for (auto _ : state) {
    run({enter.data(), leave.data(), seg, regs.data(), &wants, &tables, found.data()});
    for (auto& lane : found) lane.clear();
  }
  benchmark::DoNotOptimize(regs.data());
  count_bytes(state, count * seg);
}

void BM_LanesPortable(benchmark::State& state) {
  lanes(state, crc32::Kernel::Portable, crc32::internal::PORTABLE_LANES, crc32::internal::slide_lanes_portable_one);
}
#if REPAIR_HAVE_AVX512_KERNEL
void BM_LanesAvx512(benchmark::State& state) {
  lanes(state, crc32::Kernel::Avx512, crc32::internal::AVX512_LANES, crc32::internal::slide_lanes_avx512_one);
}
void BM_LanesGfni(benchmark::State& state) {
  lanes(state, crc32::Kernel::Gfni, crc32::internal::AVX512_LANES, crc32::internal::slide_lanes_gfni_one);
}
#endif

constexpr std::int64_t WINDOWS[] = {64, 64 << 10, 16 << 20};

void window_and_span(benchmark::internal::Benchmark* b, std::size_t windows) {
  b->ArgNames({"window", "span"});
  for (const std::int64_t span : {BLOCK_SPAN, ODD_SPAN, SLICE_SPAN}) {
    for (std::size_t w = 0; w < windows; ++w) b->Args({WINDOWS[w], span});
  }
}

void wants_and_span(benchmark::internal::Benchmark* b, std::initializer_list<std::int64_t> wants) {
  b->ArgNames({"wants", "span"});
  for (const std::int64_t span : {BLOCK_SPAN, ODD_SPAN}) {
    for (const std::int64_t w : wants) b->Args({w, span});
  }
}

BENCHMARK(BM_PushOneByOne)->Arg(64)->Arg(64 << 10)->Arg(16 << 20);
BENCHMARK(BM_SlideSerial)->Apply([](auto* b) { window_and_span(b, 2); });
BENCHMARK(BM_SlidePortable)->Apply([](auto* b) { window_and_span(b, 2); });
BENCHMARK(BM_SlideAvx512)->Apply([](auto* b) { window_and_span(b, 3); });
BENCHMARK(BM_SlideGfni)->Apply([](auto* b) { window_and_span(b, 3); });
BENCHMARK(BM_SlideManySerial)->Apply([](auto* b) { wants_and_span(b, {1, 10000}); });
BENCHMARK(BM_SlideManyPortable)->Apply([](auto* b) { wants_and_span(b, {1, 2, 100, 10000}); });
BENCHMARK(BM_SlideManyAvx512)->Apply([](auto* b) { wants_and_span(b, {1, 2, 4, 8, 9, 100, 10000}); });
BENCHMARK(BM_SlideManyGfni)->Apply([](auto* b) { wants_and_span(b, {1, 2, 4, 8, 9, 100, 10000}); });
// Lanes of 16384 bytes (a 1 MiB span in 64 equal lanes, 256 blocks each),
// of 16448 (257 blocks), and a 64 KiB slice's 1024 (16) against 960 (15).
BENCHMARK(BM_LanesPortable)->ArgName("seg")->Arg(1 << 18)->Arg((1 << 18) + 64);
#if REPAIR_HAVE_AVX512_KERNEL
BENCHMARK(BM_LanesAvx512)->ArgName("seg")->Arg(16384)->Arg(16448)->Arg(1024)->Arg(960);
BENCHMARK(BM_LanesGfni)->ArgName("seg")->Arg(16384)->Arg(16448)->Arg(1024)->Arg(960);
#endif

}  // namespace
