// CRC-16/XMODEM and CRC-32 throughput beside zlib's crc32 on the same buffers; after the
// benchmarks, the ratio of our CRC-32 to zlib's (above 1: ours is slower).
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "core/checksums.h"

namespace {

// One megabyte of random bytes; every benchmark reads its first N.
const std::vector<std::uint8_t>& buffer() {
  static std::vector<std::uint8_t> data = [] {
    std::vector<std::uint8_t> d(1 << 20);
    std::mt19937 rng(1);
    for (auto& b : d) b = static_cast<std::uint8_t>(rng());
    return d;
  }();
  return data;
}

void BM_Crc16Xmodem(benchmark::State& state) {
  const auto& d = buffer();
  std::size_t n = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(sv::compute_crc16_xmodem(d.data(), n));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_Crc32Ours(benchmark::State& state) {
  const auto& d = buffer();
  std::size_t n = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(sv::crc32_ieee(d.data(), n));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_Crc32Zlib(benchmark::State& state) {
  const auto& d = buffer();
  uInt n = static_cast<uInt>(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(crc32(0L, d.data(), n));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// Block sizes of the protocols (Xmodem, Zmodem and ZedZap, Hydra) and a large buffer.
BENCHMARK(BM_Crc16Xmodem)->Arg(128)->Arg(1024)->Arg(8192)->Arg(1 << 20);
BENCHMARK(BM_Crc32Ours)->Arg(128)->Arg(1024)->Arg(8192)->Arg(1 << 20);
BENCHMARK(BM_Crc32Zlib)->Arg(128)->Arg(1024)->Arg(8192)->Arg(1 << 20);

template <typename F>
double seconds_per_mb(F f) {
  const auto& d = buffer();
  double best = 1e9;
  for (int round = 0; round < 5; ++round) {
    auto t0 = std::chrono::steady_clock::now();
    unsigned long sink = 0;
    for (int i = 0; i < 50; ++i) sink += f(d.data(), d.size());
    auto t1 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(sink);
    double s = std::chrono::duration<double>(t1 - t0).count() / 50;
    if (s < best) best = s;
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  double ours = seconds_per_mb([](const std::uint8_t* p, std::size_t n) { return sv::crc32_ieee(p, n); });
  double zlib = seconds_per_mb(
      [](const std::uint8_t* p, std::size_t n) { return crc32(0L, p, static_cast<uInt>(n)); });
  double c16 = seconds_per_mb([](const std::uint8_t* p, std::size_t n) {
    return static_cast<unsigned long>(sv::compute_crc16_xmodem(p, n));
  });
  std::printf("1 MiB buffer: CRC-32 ours %.0f MB/s, zlib %.0f MB/s, CRC-16/XMODEM %.0f MB/s\n",
              1.048576 / ours, 1.048576 / zlib, 1.048576 / c16);
  std::printf("CRC-32 time ratio ours/zlib: %.2f\n", ours / zlib);
  return 0;
}
