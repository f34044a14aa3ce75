// Throughput of the scan's inner loop: one RollingCrc push at a time (the
// straightforward scan) against WindowSlider with each kernel, per window
// length, over a read block's worth of bytes at a time; and each kernel with
// one want against many, over 64 KiB windows.

#include <benchmark/benchmark.h>

#include <random>

#include "crc32/roll.h"
#include "crc32/slide.h"

namespace {

constexpr std::size_t SPAN = 1 << 20;

std::vector<std::uint8_t> random_bytes(std::size_t n) {
  std::mt19937 rng(1);
  std::vector<std::uint8_t> v(n);
  for (auto& b : v) b = static_cast<std::uint8_t>(rng());
  return v;
}

void BM_PushOneByOne(benchmark::State& state) {
  const auto data = random_bytes(SPAN);
  crc32::RollingCrc roll(random_bytes(static_cast<std::size_t>(state.range(0))));
  std::uint32_t sink = 0;
  for (auto _ : state) {
    for (std::uint8_t b : data) sink ^= roll.push(b);
  }
  benchmark::DoNotOptimize(sink);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * SPAN));
}

// wants CRCs, none of them a window's here, as a scan for as many targets
// would have.
std::vector<crc32::Crc> some_wants(std::size_t wants) {
  std::mt19937 rng(2);
  std::vector<crc32::Crc> crcs(wants);
  for (auto& crc : crcs) crc = crc32::Crc{static_cast<std::uint32_t>(rng())};
  return crcs;
}

void slide(benchmark::State& state, crc32::Kernel kernel, std::uint64_t window_len,
           std::span<const crc32::Crc> wants) {
  if (!crc32::kernel_supported(kernel)) {
    state.SkipWithError("kernel not supported here");
    return;
  }
  const auto enter = random_bytes(SPAN);
  const auto leave = random_bytes(SPAN + 7);
  crc32::WindowSlider slider(window_len, wants, kernel);
  std::vector<std::uint32_t> matches;
  crc32::Crc crc{0};
  for (auto _ : state) crc = slider.slide(enter, std::span(leave).subspan(7), crc, matches);
  benchmark::DoNotOptimize(crc);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * SPAN));
}

void slide(benchmark::State& state, crc32::Kernel kernel) {
  const crc32::Crc want{0x12345678};
  slide(state, kernel, static_cast<std::uint64_t>(state.range(0)), std::span(&want, 1));
}

void BM_SlideSerial(benchmark::State& state) { slide(state, crc32::Kernel::Serial); }
void BM_SlidePortable(benchmark::State& state) { slide(state, crc32::Kernel::Portable); }
void BM_SlideAvx512(benchmark::State& state) { slide(state, crc32::Kernel::Avx512); }

// The argument is the number of wants.
void slide_many(benchmark::State& state, crc32::Kernel kernel) {
  slide(state, kernel, 64 << 10, some_wants(static_cast<std::size_t>(state.range(0))));
}

void BM_SlideManySerial(benchmark::State& state) { slide_many(state, crc32::Kernel::Serial); }
void BM_SlideManyPortable(benchmark::State& state) { slide_many(state, crc32::Kernel::Portable); }
void BM_SlideManyAvx512(benchmark::State& state) { slide_many(state, crc32::Kernel::Avx512); }

BENCHMARK(BM_PushOneByOne)->Arg(64)->Arg(64 << 10)->Arg(16 << 20);
BENCHMARK(BM_SlideSerial)->Arg(64)->Arg(64 << 10);
BENCHMARK(BM_SlidePortable)->Arg(64)->Arg(64 << 10);
BENCHMARK(BM_SlideAvx512)->Arg(64)->Arg(64 << 10)->Arg(16 << 20);
BENCHMARK(BM_SlideManySerial)->Arg(1)->Arg(10000);
BENCHMARK(BM_SlideManyPortable)->Arg(1)->Arg(2)->Arg(100)->Arg(10000);
BENCHMARK(BM_SlideManyAvx512)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Arg(9)->Arg(100)->Arg(10000);

}  // namespace
