// Cost of the hasher's operations: bulk CRC and the logarithmic combine.

#include <benchmark/benchmark.h>

#include <vector>

#include "crc32.h"

namespace {

void BM_Crc32Of(benchmark::State& state) {
  const std::vector<std::uint8_t> data(static_cast<std::size_t>(state.range(0)), 0x5A);
  for (auto _ : state) benchmark::DoNotOptimize(common::crc32_of(data));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}

void BM_ZeroShift(benchmark::State& state) {
  std::uint32_t crc = 1;
  for (auto _ : state) crc = common::crc_zero_shift(crc, static_cast<std::uint64_t>(state.range(0)));
  benchmark::DoNotOptimize(crc);
}

BENCHMARK(BM_Crc32Of)->Arg(1 << 20);
BENCHMARK(BM_ZeroShift)->Arg(1 << 20)->Arg(1ll << 40);

}  // namespace
