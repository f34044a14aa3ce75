// Throughput of MD5, paid once per matching window over the whole candidate.

#include <benchmark/benchmark.h>

#include <vector>

#include "digest/md5.h"

namespace {

void BM_Md5(benchmark::State& state) {
  const std::vector<std::uint8_t> data(static_cast<std::size_t>(state.range(0)), 0xA5);
  for (auto _ : state) {
    md5::Md5Context ctx;
    ctx.update(data);
    benchmark::DoNotOptimize(std::move(ctx).finish());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}

BENCHMARK(BM_Md5)->Arg(1 << 20);

}  // namespace
