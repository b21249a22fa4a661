// Janus beside Hydra, both between our two ends in one thread over the tests' line pair
// (no line rate, nothing damaged), one file of 20 MiB of random data each way at once:
// bytes on the wire per payload byte and CPU seconds per MiB moved, each protocol's
// figures and Janus's as a ratio to Hydra's measured in the same run. And the packet
// layer alone, framing and reading back data blocks in both CRC forms. No other program
// speaks Janus, so the pinned case (arg 1: pinned to one core, as taskset pins) stands
// beside the free one (arg 0) of our own ends; and two of our session ends in processes
// of their own over TCP, the way two mailers on one host share its cores, with Janus and
// with Hydra, free and pinned.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/side_by_side.h"
#include "session/transfer/janus.h"
#include "tests/interop/ifcico_peer.h"
#include "tests/session/transfer/janus_harness.h"
#include "tests/support/loopback_port.h"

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

// Two session ends, each its own process, handed a TCP connection by socat: 2:999/1 calls
// 2:999/2 and each sends the other one file. Wall time, and the CPU of both ends.
struct ProcessPairRun {
  bool ok = false;
  double wall = 0, cpu = 0;
};

ProcessPairRun run_process_pair(std::size_t bytes, bool janus) {
  ScratchDir dir;
  const std::string tool = std::string(SV_BINARY_DIR) + "/session_end";
  const std::string lang = std::string(SV_SOURCE_DIR) + "/svutil/lang/english.txt";
  auto end_script = [&](const std::string& name, const std::string& address, const std::string& role,
                        const std::string& flow_name, const std::string& file) {
    std::filesystem::create_directories(dir / (name + "/out"));
    std::filesystem::create_directories(dir / (name + "/in"));
    test::write_whole(dir / (name + "/" + file), test::random_bytes(bytes, name == "a" ? 1u : 2u));
    test::write_whole(dir / (name + "/out/" + flow_name), dir / (name + "/" + file) + "\n");
    const std::string cmd = "exec " + test::sh_quote(tool) + " --lang " + test::sh_quote(lang) + " --log " +
                            test::sh_quote(dir / (name + ".log")) + " --address " + address + " " + role +
                            " --janus-baud 38400 --timeout 60 --hold " + test::sh_quote(dir / (name + "/out")) +
                            " --inbound " + test::sh_quote(dir / (name + "/in")) + (janus ? " --no-hydra" : "") +
                            " 2>" + test::sh_quote(dir / (name + ".err"));
    std::ofstream(dir / (name + ".sh")) << "#!/bin/sh\n" << cmd << "\n";
    std::filesystem::permissions(dir / (name + ".sh"), std::filesystem::perms::owner_all);
    return dir / (name + ".sh");
  };
  // 999/2 is 03e70002 and 999/1 is 03e70001 in the outbound.
  const std::string caller = end_script("a", "2:999/1", "--call 2:999/2", "03e70002.FLO", "A2B.BIN");
  const std::string answerer = end_script("b", "2:999/2", "--answer", "03e70001.FLO", "B2A.BIN");
  const int port = test::unused_loopback_port();
  const std::string run = "socat TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr EXEC:" +
                          test::sh_quote(answerer) + ",nofork 2>/dev/null & SP=$!; " + test::wait_listening(port) +
                          "timeout 300 socat TCP:127.0.0.1:" + std::to_string(port) + " EXEC:" + test::sh_quote(caller) +
                          " 2>/dev/null; wait $SP";
  ProcessPairRun r;
  const double c0 = cpu_seconds(RUSAGE_CHILDREN);
  const auto t0 = std::chrono::steady_clock::now();
  const int rc = std::system(("/bin/sh -c " + test::sh_quote(run)).c_str());
  r.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  r.cpu = cpu_seconds(RUSAGE_CHILDREN) - c0;
  // Each receiver stores its one file under the name's case it chose.
  auto arrived_whole = [&](const std::string& in) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(in, ec))
      if (e.is_regular_file() && e.file_size() == bytes) return true;
    return false;
  };
  r.ok = rc == 0 && arrived_whole(dir / "b/in") && arrived_whole(dir / "a/in");
  if (!r.ok) {
    std::ifstream a(dir / "a.log"), b(dir / "b.log");
    std::fprintf(stderr, "%s\n----\n%s\n", std::string(std::istreambuf_iterator<char>(a), {}).c_str(),
                 std::string(std::istreambuf_iterator<char>(b), {}).c_str());
  }
  return r;
}

void BM_JanusTwoProcesses(benchmark::State& state) {
  if (std::system("command -v socat >/dev/null 2>&1") != 0) {
    state.SkipWithError("socat is not installed");
    return;
  }
  PinnedIf pinned(state.range(0) != 0);
  for (auto _ : state) {
    const ProcessPairRun janus = run_process_pair(kBytes, true);
    const ProcessPairRun hydra = run_process_pair(kBytes, false);
    if (!janus.ok || !hydra.ok) {
      state.SkipWithError(!janus.ok ? "Janus session failed" : "Hydra session failed");
      return;
    }
    const double mib = 2.0 * static_cast<double>(kBytes) / kMiB;
    state.counters["janus_wall_s"] = janus.wall;
    state.counters["hydra_wall_s"] = hydra.wall;
    state.counters["wall_ratio_to_hydra"] = janus.wall / hydra.wall;
    state.counters["janus_cpu_s_per_MiB"] = janus.cpu / mib;
    state.counters["hydra_cpu_s_per_MiB"] = hydra.cpu / mib;
  }
  state.SetLabel(state.range(0) ? "pinned to one core" : "free");
}
BENCHMARK(BM_JanusTwoProcesses)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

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
