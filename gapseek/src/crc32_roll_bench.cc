// Throughput of the window's inner loop: one push at a time against
// push_until over a read buffer's worth of bytes.

#include <benchmark/benchmark.h>

#include <random>

#include "crc32_roll.h"

namespace {

// The fixed seed makes every call return the same sequence, so both benchmarks push identical
// bytes.
std::vector<std::uint8_t> random_bytes(std::size_t n) {
  std::mt19937 rng(1);
  std::vector<std::uint8_t> v(n);
  for (auto& b : v) b = static_cast<std::uint8_t>(rng());
  return v;
}

constexpr std::size_t CHUNK = 1 << 20;

void BM_PushOneByOne(benchmark::State& state) {
  const auto data = random_bytes(CHUNK);
  crc32_roll::RollingCrc roll(random_bytes(static_cast<std::size_t>(state.range(0))));
  // Folding each result into sink, kept alive after the loop, stops the compiler from dropping the
  // pushes.
  std::uint32_t sink = 0;
  for (auto _ : state) {
    for (std::uint8_t b : data) sink ^= roll.push(b);
  }
  benchmark::DoNotOptimize(sink);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * CHUNK));
}

void BM_PushUntil(benchmark::State& state) {
  const auto data = random_bytes(CHUNK);
  crc32_roll::RollingCrc roll(random_bytes(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) {
    // Each result is the count of bytes taken, so an early stop resumes after them; 0 would loop
    // forever.
    std::span<const std::uint8_t> rest(data);
    while (!rest.empty()) rest = rest.subspan(roll.push_until(rest, 0x12345678));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * CHUNK));
}

// Window lengths in bytes: one pass over data replaces a 300000-byte window about 3.5 times, but
// only 1/64 of the largest.
BENCHMARK(BM_PushOneByOne)->Arg(100)->Arg(300000)->Arg(64 << 20);
BENCHMARK(BM_PushUntil)->Arg(100)->Arg(300000)->Arg(64 << 20);

}  // namespace
