// Janus beside Hydra, both between our two ends in one thread over the tests' line pair
// (no line rate, nothing damaged), one file of 20 MiB of random data each way at once:
// bytes on the wire per payload byte and CPU seconds per MiB moved, each protocol's
// figures and Janus's as a ratio to Hydra's measured in the same run. And the packet
// layer alone, framing and reading back data blocks in both CRC forms. No other program
// speaks Janus, so the pinned case (arg 1: pinned to one core, as taskset pins) stands
// beside the free one (arg 0) of our own ends.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/side_by_side.h"
#include "session/transfer/janus.h"
#include "tests/session/transfer/janus_harness.h"

namespace {

using namespace sv;
using namespace sv::bench;

// 20 MiB each way unless JANUS_BENCH_MIB says otherwise.
const std::size_t kBytes = [] {
  const char* v = std::getenv("JANUS_BENCH_MIB");
  return static_cast<std::size_t>(v && std::atoi(v) > 0 ? std::atoi(v) : 20) << 20;
}();

PairRun run_janus_pair(std::size_t bytes) {
  ScratchDir dir;
  FakeClock clock;
  test::JanusEnd a(clock, dir / "a", "2:999/1", "2:999/2"), b(clock, dir / "b", "2:999/2", "2:999/1");
  test::write_whole(a.file("A2B.BIN"), test::random_bytes(bytes, 1));
  test::write_whole(b.file("B2A.BIN"), test::random_bytes(bytes, 2));
  test::write_whole(a.outbound(".FLO"), a.file("A2B.BIN") + "\n");
  test::write_whole(b.outbound(".FLO"), b.file("B2A.BIN") + "\n");
  auto line = std::make_shared<test::PacedLine>();  // no rate: bytes arrive at once
  std::uint64_t aw = 0, ar = 0, bw = 0, br = 0;
  a.attach(std::make_unique<CountingBackend>(std::make_unique<test::PacedLineEnd>(line, 0), aw, ar), 115200);
  b.attach(std::make_unique<CountingBackend>(std::make_unique<test::PacedLineEnd>(line, 1), bw, br), 115200);
  PairRun r;
  const double c0 = cpu_seconds(RUSAGE_SELF);
  const bool ok = test::run_session(clock, a, b);
  r.cpu = cpu_seconds(RUSAGE_SELF) - c0;
  std::error_code ec;
  r.ok = ok && !a.janus->aborted && !b.janus->aborted && std::filesystem::file_size(b.in("A2B.Bin"), ec) == bytes &&
         std::filesystem::file_size(a.in("B2A.Bin"), ec) == bytes;
  r.wire = aw + bw;
  if (!r.ok) std::fprintf(stderr, "%s\n----\n%s\n", a.tail(3000).c_str(), b.tail(3000).c_str());
  return r;
}

void BM_JanusBesideHydra(benchmark::State& state) {
  PinnedIf pinned(state.range(0) != 0);
  for (auto _ : state) {
    const PairRun janus = run_janus_pair(kBytes);
    const PairRun hydra = run_hydra_pair(kBytes);
    if (!janus.ok || !hydra.ok) {
      state.SkipWithError(!janus.ok ? "Janus session failed" : "Hydra session failed");
      return;
    }
    const double payload = 2.0 * static_cast<double>(kBytes);
    report(state, janus.wire, 2 * kBytes, janus.cpu);
    state.counters["hydra_wire_per_payload"] = static_cast<double>(hydra.wire) / payload;
    state.counters["hydra_cpu_s_per_MiB"] = hydra.cpu / (payload / kMiB);
    state.counters["wire_ratio_to_hydra"] = static_cast<double>(janus.wire) / static_cast<double>(hydra.wire);
    state.counters["cpu_ratio_to_hydra"] = hydra.cpu > 0 ? janus.cpu / hydra.cpu : 0;
  }
}
BENCHMARK(BM_JanusBesideHydra)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The packet layer alone: data packets of 2,048 random bytes framed and read back.
void BM_JanusCodec(benchmark::State& state) {
  const bool crc32 = state.range(0) != 0;
  const std::string block = test::random_bytes(4 + kJanusMaxBlock, 8);
  std::vector<std::uint8_t> frame(janus_max_framed(block.size()));
  JanusDecoder dec;
  std::uint64_t wire = 0, payload = 0;
  const double c0 = cpu_seconds(RUSAGE_SELF);
  for (auto _ : state) {
    JanusEncoder enc;
    dec.reset();
    for (std::size_t done = 0; done < kBytes; done += kJanusMaxBlock) {
      const std::size_t n = janus_frame_packet(enc, reinterpret_cast<const std::uint8_t*>(block.data()), block.size(),
                                               kJanusData, crc32, frame.data());
      for (std::size_t i = 0; i < n; ++i) janus_decode_byte(dec, frame[i]);
      wire += n;
      payload += kJanusMaxBlock;
    }
  }
  report(state, wire, payload, cpu_seconds(RUSAGE_SELF) - c0);
  state.SetLabel(crc32 ? "CRC-32" : "CRC-16");
}
BENCHMARK(BM_JanusCodec)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
