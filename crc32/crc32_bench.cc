// Cost of the hasher's operations: bulk CRC and the logarithmic combine.

#include <benchmark/benchmark.h>

#include <vector>

#include "crc32/crc32.h"

namespace {

void BM_Crc32Of(benchmark::State& state) {
  const std::vector<std::uint8_t> data(static_cast<std::size_t>(state.range(0)), 0x5A);
  for (auto _ : state) benchmark::DoNotOptimize(crc32::crc32_of(data));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}

void BM_ExtendByZeros(benchmark::State& state) {
  crc32::Crc crc{1};
  // Each result feeds the next call, so calls cannot overlap and the time per iteration is
  // latency.
  for (auto _ : state) crc = crc32::extend_by_zeros(crc, static_cast<std::uint64_t>(state.range(0)));
  benchmark::DoNotOptimize(crc);
}

BENCHMARK(BM_Crc32Of)->Arg(64)->Arg(1024)->Arg(16384)->Arg(1 << 20);
// The exponent is reduced mod 2^32 - 1, so 2^40 zeros cost what 2^8 would; 1ll keeps the shift
// within a 64-bit type.
BENCHMARK(BM_ExtendByZeros)->Arg(1 << 20)->Arg(1ll << 40);

}  // namespace
