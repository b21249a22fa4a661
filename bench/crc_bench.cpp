// CRC-16/XMODEM and CRC-32 throughput beside zlib's crc32 on the same buffers; after the
// benchmarks, our CRC-32's speed as a ratio of zlib's at each block size.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <chrono>
#include <algorithm>
#include <cstdio>
#include <random>
#include <vector>

#include "core/checksums.h"

namespace {

// One megabyte of random bytes; every benchmark reads its first N.
const std::vector<std::uint8_t>& buffer() {
  // Built once, on the first call, and then shared. The fixed seed gives the same bytes on every
  // run, and no caller may ask for more than 1 << 20 of them.
  static std::vector<std::uint8_t> data = [] {
    std::vector<std::uint8_t> d(1 << 20);
    std::mt19937 rng(1);
    for (auto& b : d) b = static_cast<std::uint8_t>(rng());
    return d;
  }();
  return data;
}

void BM_Crc16Xmodem(benchmark::State& state) {
  // Fetched before the timed loop, so filling the buffer on first use is not measured.
  const auto& d = buffer();
  std::size_t n = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(sv::compute_crc16_xmodem(d.data(), n));
  // Total bytes are iterations times block size, from which the library derives the
  // bytes-per-second column.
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
  // zlib takes the running CRC as its first argument; 0 starts a new one.
  for (auto _ : state) benchmark::DoNotOptimize(crc32(0L, d.data(), n));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// Block sizes of the protocols (Xmodem, Zmodem and ZedZap, Hydra) and a large buffer.
BENCHMARK(BM_Crc16Xmodem)->Arg(128)->Arg(1024)->Arg(8192)->Arg(1 << 20);
BENCHMARK(BM_Crc32Ours)->Arg(128)->Arg(1024)->Arg(8192)->Arg(1 << 20);
BENCHMARK(BM_Crc32Zlib)->Arg(128)->Arg(1024)->Arg(8192)->Arg(1 << 20);

// Best time of several rounds for one call of f on the first n bytes.
template <typename F>
double seconds_per_call(F f, std::size_t n) {
  const auto& d = buffer();
  // About 64 MiB is hashed per round whatever the block size: 128 bytes gives 524,288 calls, 1 MiB
  // gives 64. The floor of 20 takes over above 3.2 MiB, and the inner max keeps n = 0 from
  // dividing by zero.
  const int calls = static_cast<int>(std::max<std::size_t>(20, (64u << 20) / std::max<std::size_t>(n, 1)));
  double best = 1e9;
  for (int round = 0; round < 5; ++round) {
    auto t0 = std::chrono::steady_clock::now();
    // Summing the results and handing the sum to DoNotOptimize keeps the calls from being dropped
    // as unused; wrapping is harmless in an unsigned type.
    unsigned long sink = 0;
    for (int i = 0; i < calls; ++i) sink += f(d.data(), n);
    auto t1 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(sink);
    // The minimum is kept because interruptions only ever lengthen a round.
    best = std::min(best, std::chrono::duration<double>(t1 - t0).count() / calls);
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Initialize has removed the flags it knows, so anything left is a mistyped option.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("\nCRC-32 beside zlib's crc32 (speed ratio ours/zlib; at least 1.0 wanted)\n");
  // The same sizes as the registered benchmarks, timed again here whatever filter was given.
  for (std::size_t n : {std::size_t{128}, std::size_t{1024}, std::size_t{8192}, std::size_t{1} << 20}) {
    double ours = seconds_per_call([](const std::uint8_t* p, std::size_t k) { return sv::crc32_ieee(p, k); }, n);
    double zlib = seconds_per_call(
        [](const std::uint8_t* p, std::size_t k) { return crc32(0L, p, static_cast<uInt>(k)); }, n);
    double c16 = seconds_per_call(
        [](const std::uint8_t* p, std::size_t k) { return static_cast<unsigned long>(sv::compute_crc16_xmodem(p, k)); },
        n);
    double c16_tables = seconds_per_call(
        [](const std::uint8_t* p, std::size_t k) {
          // Starts from CRC 0 and calls the table routine directly, for a figure beside
          // compute_crc16_xmodem.
          return static_cast<unsigned long>(sv::crc16_xmodem_update_tables(0, p, k));
        },
        n);
    // The ratio divides times, so zlib goes on top: 3 us for zlib against 2 us for ours prints
    // 1.50. MB here is 1,000,000 bytes.
    std::printf("%8zu bytes: ours %7.0f MB/s  zlib %7.0f MB/s  ratio %5.2f   CRC-16/XMODEM %6.0f MB/s (tables %6.0f)\n",
                n, static_cast<double>(n) / 1e6 / ours, static_cast<double>(n) / 1e6 / zlib, zlib / ours,
                static_cast<double>(n) / 1e6 / c16, static_cast<double>(n) / 1e6 / c16_tables);
  }
  // A ratio below 1.0 is only printed and does not change the exit status.
  return 0;
}
