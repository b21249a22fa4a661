// Hydra with 20 MiB of random data each way: bytes on the wire per payload byte and CPU
// seconds per MiB moved, between our two ends (over the tests' line pair, beside the same
// line moving the same bytes raw) and between our end and ifcico over loopback TCP
// (beside two ifcico processes moving the same files through a counting relay), each of
// those free and pinned to one core (/1: ours and the peer share it).
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/line/serial.h"
#include "session/transfer/hydra.h"
#include "tests/interop/hydra_ifcico_harness.h"
#include "tests/session/transfer/hydra_harness.h"
#include "tests/support/loopback_port.h"
#include "bench/bench_support.h"
#include "bench/side_by_side.h"

namespace {

using namespace sv;
using namespace sv::bench;
// 20 MiB each way unless HYDRA_BENCH_MIB says otherwise.
const std::size_t kBytes = [] {
  const char* v = std::getenv("HYDRA_BENCH_MIB");
  return static_cast<std::size_t>(v && std::atoi(v) > 0 ? std::atoi(v) : 20) << 20;
}();

// Arg 1 of a case: pinned to one core (PinnedIf); arg 0: free.

// Our two ends in one thread over the test line pair (no line rate, nothing damaged).
void BM_HydraOursOurs(benchmark::State& state) {
  for (auto _ : state) {
    const PairRun r = run_hydra_pair(kBytes);
    if (!r.ok) {
      state.SkipWithError("session failed");
      return;
    }
    report(state, r.wire, 2 * kBytes, r.cpu);
  }
}
BENCHMARK(BM_HydraOursOurs)->Iterations(1)->Unit(benchmark::kMillisecond);

// The same line pair carrying the same bytes in 2 KiB writes with nothing on top.
void BM_LinePairRaw(benchmark::State& state) {
  for (auto _ : state) {
    FakeClock clock;
    auto line = std::make_shared<test::PacedLine>();
    test::PacedLineEnd end_a(line, 0), end_b(line, 1);
    std::string err;
    end_a.open(clock, err);
    end_b.open(clock, err);
    struct {
      test::PacedLineEnd* a;
      test::PacedLineEnd* b;
    } pair{&end_a, &end_b};
    const std::string data = test::random_bytes(2048, 3);
    std::vector<std::uint8_t> buf(4096);
    double c0 = cpu_seconds(RUSAGE_SELF);
    std::uint64_t moved = 0;
    for (std::size_t sent = 0; sent < kBytes; sent += data.size()) {
      pair.a->write(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
      pair.b->write(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
      for (std::size_t n; (n = pair.b->read(buf.data(), buf.size())) > 0;) moved += n;
      for (std::size_t n; (n = pair.a->read(buf.data(), buf.size())) > 0;) moved += n;
    }
    report(state, moved, 2 * kBytes, cpu_seconds(RUSAGE_SELF) - c0);
  }
}
BENCHMARK(BM_LinePairRaw)->Iterations(1)->Unit(benchmark::kMillisecond);

// The packet layer alone: DATA packets of 2,048 random bytes framed and read back.
void BM_HydraCodec(benchmark::State& state) {
  const std::uint32_t options = static_cast<std::uint32_t>(state.range(0));
  std::string block = test::random_bytes(kHydraPosSize + kHydraMaxBlock, 8);
  std::vector<std::uint8_t> frame(kHydraFrameBufferSize);
  HydraDecoder dec;
  HydraPacket pkt;
  std::uint64_t wire = 0, payload = 0;
  double c0 = cpu_seconds(RUSAGE_SELF);
  for (auto _ : state) {
    HydraEncoder enc{options, 0};
    dec.reset(options);
    for (std::size_t done = 0; done < kBytes; done += kHydraMaxBlock) {
      std::size_t n = hydra_frame_packet(enc, reinterpret_cast<const std::uint8_t*>(block.data()), block.size(),
                                         kHydraData, frame.data(), frame.size());
      for (std::size_t i = 0; i < n; ++i) hydra_decode_byte(dec, frame[i], pkt);
      wire += n;
      payload += kHydraMaxBlock;
    }
  }
  report(state, wire, payload, cpu_seconds(RUSAGE_SELF) - c0);
  state.SetLabel(hydra_options_to_text(options));
}
BENCHMARK(BM_HydraCodec)->Arg(kHydraC32)->Arg(kHydraHi8 | kHydraAsc | kHydraC32)->Arg(kHydraHi8 | kHydraCtl | kHydraUue | kHydraC32)->Arg(kHydraHi8)->Iterations(1)->Unit(benchmark::kMillisecond);

// Our caller against the answering ifcico over TCP.
void BM_HydraOursIfcico(benchmark::State& state) {
  if (!test::have_ifcico()) {
    state.SkipWithError("ifcico or socat is not installed");
    return;
  }
  PinnedIf pinned(state.range(0) != 0);
  for (auto _ : state) {
    // The files are made outside the timed part.
    state.PauseTiming();
    ScratchDir dir;
    test::write_whole(dir / "files/a2b.bin", test::random_bytes(kBytes, 4));
    test::write_whole(dir / "ours/out/B2A.BIN", test::random_bytes(kBytes, 5));
    std::filesystem::create_directories(dir / "ours/in");
    state.ResumeTiming();
    test::IfcicoAnswerer ifcico;
    ifcico.setup(dir.path(), test::unused_loopback_port(), {dir / "files/a2b.bin"});
    ifcico.start();
    RealClock clock;
    Environment env;
    FakeProcessRunner runner;
    MemoryConsoleOut out;
    Context ctx(clock, env, runner, out);
    test::load_messages(ctx.messages);
    std::string err;
    std::uint64_t written = 0, read = 0;
    ctx.serial.driver.attach(std::make_unique<CountingBackend>(make_fossil_backend("tcp:dial", err), written, read));
    fossil_init(ctx, 0, 6000);
    fossil_get_info(ctx);  // block mode, as the mailer runs its line
    ctx.run.current_rate = 38400;
    double c0 = cpu_seconds(RUSAGE_SELF), k0 = cpu_seconds(RUSAGE_CHILDREN);
    std::string log;
    if (!test::call_and_handshake(ctx, ifcico.port, log)) {
      state.SkipWithError(("handshake failed: " + log).c_str());
      return;
    }
    std::uint64_t w0 = written, r0 = read;
    HydraOutcome outcome;
    test::hydra_with_ifcico(ctx, dir / "ours/in/", {{dir / "ours/out/B2A.BIN", "", HydraFlowMark::kKeep}}, outcome);
    fossil_deinit(ctx);
    if (std::getenv("HYDRA_DUMP")) std::fprintf(stderr, "%s\n", out.out.c_str());
    ifcico.wait();
    double ours = cpu_seconds(RUSAGE_SELF) - c0, theirs = cpu_seconds(RUSAGE_CHILDREN) - k0;
    std::error_code ec;
    if (std::filesystem::file_size(dir / "ours/in/a2b.bin", ec) != kBytes ||
        std::filesystem::file_size(ifcico.root + "/inb/b2a.bin", ec) != kBytes) {
      state.SkipWithError("files did not arrive whole");
      return;
    }
    report(state, (written - w0) + (read - r0), 2 * kBytes, ours);
    state.counters["ifcico_cpu_s_per_MiB"] = theirs / (2.0 * kBytes / kMiB);
  }
}
BENCHMARK(BM_HydraOursIfcico)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Forwards one connection and counts the bytes each way.
struct CountingRelay {
  int listen_fd = -1;
  int port = 0;
  std::atomic<std::uint64_t> bytes{0};
  std::thread thread;
  void start(int to_port) {
    listen_fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    ::listen(listen_fd, 1);
    thread = std::thread([this, to_port] {
      pollfd lp{listen_fd, POLLIN, 0};
      if (::poll(&lp, 1, 60'000) <= 0) return;
      int in = ::accept(listen_fd, nullptr, nullptr);
      int out = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in b{};
      b.sin_family = AF_INET;
      b.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      b.sin_port = htons(static_cast<std::uint16_t>(to_port));
      if (::connect(out, reinterpret_cast<sockaddr*>(&b), sizeof b) != 0) {
        ::close(in);
        ::close(out);
        return;
      }
      std::vector<char> buf(65536);
      pollfd p[2] = {{in, POLLIN, 0}, {out, POLLIN, 0}};
      for (;;) {
        if (::poll(p, 2, 150'000) <= 0) break;
        bool done = false;
        for (int i = 0; i < 2 && !done; ++i) {
          if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
          ssize_t n = ::read(p[i].fd, buf.data(), buf.size());
          if (n <= 0) {
            done = true;
            break;
          }
          bytes += static_cast<std::uint64_t>(n);
          for (ssize_t off = 0; off < n;) {
            ssize_t w = ::write(p[1 - i].fd, buf.data() + off, static_cast<std::size_t>(n - off));
            if (w <= 0) {
              done = true;
              break;
            }
            off += w;
          }
        }
        if (done) break;
      }
      ::close(in);
      ::close(out);
    });
  }
  std::uint64_t finish() {
    if (thread.joinable()) thread.join();
    if (listen_fd >= 0) ::close(listen_fd);
    listen_fd = -1;
    return bytes;
  }
  ~CountingRelay() { finish(); }
};

// The peer's own figures: an ifcico caller against the answering ifcico, same files.
void BM_IfcicoIfcico(benchmark::State& state) {
  if (!test::have_ifcico()) {
    state.SkipWithError("ifcico or socat is not installed");
    return;
  }
  PinnedIf pinned(state.range(0) != 0);
  for (auto _ : state) {
    state.PauseTiming();
    ScratchDir dir;
    test::write_whole(dir / "files/a2b.bin", test::random_bytes(kBytes, 6));
    test::write_whole(dir / "files/b2a.bin", test::random_bytes(kBytes, 7));
    state.ResumeTiming();
    test::IfcicoAnswerer answerer;
    answerer.setup(dir.path(), test::unused_loopback_port(), {dir / "files/a2b.bin"});
    const std::string caller = dir / "caller";
    test::write_ifcico_node(caller, "2:999/1", "Peer_B", "03e70002.flo", {dir / "files/b2a.bin"});
    CountingRelay relay;
    relay.start(answerer.port);
    double k0 = cpu_seconds(RUSAGE_CHILDREN);
    answerer.start();
    std::string cmd = "timeout 150 " + std::string(test::kIfcico) + " -I " + caller + "/config -a 127.0.0.1:" +
                      std::to_string(relay.port) + " f2.n999.z2 >/dev/null 2>&1";
    int rc = std::system(cmd.c_str());
    answerer.wait();
    const std::uint64_t wire = relay.finish();
    double theirs = cpu_seconds(RUSAGE_CHILDREN) - k0;
    std::error_code ec;
    if (rc != 0 || std::filesystem::file_size(caller + "/inb/a2b.bin", ec) != kBytes ||
        std::filesystem::file_size(answerer.root + "/inb/b2a.bin", ec) != kBytes) {
      state.SkipWithError("ifcico session failed");
      return;
    }
    // Both ifcico processes (and socat) ran: half of it is one end's share.
    report(state, wire, 2 * kBytes, theirs / 2);
  }
}
BENCHMARK(BM_IfcicoIfcico)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
