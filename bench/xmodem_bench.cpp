// Xmodem beside lrzsz: the same 4 MiB random file through (a) our sender (SEAlink header,
// which rx takes and drops) into rx -c, (b) sx into rx -c, (c) sx into our receiver, and
// (d) our SEAlink sender into our receiver, each over a pair of sockets joined by a
// counting relay. Printed side by side: bytes on the wire per payload byte each way and
// CPU time per MiB of each end. Then the block check alone: blocks sealed per second.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/side_by_side.h"
#include "session/transfer/xmodem_block.h"

namespace {

using namespace sv::bench;

constexpr std::size_t kFileBytes = 4u << 20;

// Plain Xmodem keeps no size: the received file is the sent one padded to whole blocks.
bool same_data(const std::string& root) {
  return ::system(("cmp -s -n " + std::to_string(kFileBytes) + " " + root + "/send/data.bin " + root + "/recv/data.bin")
                      .c_str()) == 0;
}

void side_by_side() {
  if (::access("/usr/bin/sx", X_OK) != 0 || ::access("/usr/bin/rx", X_OK) != 0) {
    std::printf("lrzsz is not installed: no side-by-side run\n");
    return;
  }
  char self[4096];
  ssize_t len = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (len <= 0) return;
  self[len] = 0;
  std::string tool = std::filesystem::path(self).parent_path() / "xfer_tool";
  std::string root = std::filesystem::temp_directory_path() / ("xmodem_bench." + std::to_string(::getpid()));
  std::filesystem::create_directories(root + "/send");
  {
    std::ofstream f(root + "/send/data.bin", std::ios::binary);
    std::string d = random_payload(kFileBytes);
    f.write(d.data(), static_cast<std::streamsize>(d.size()));
  }
  struct Row {
    const char* name;
    std::vector<std::string> sender, receiver;
  };
  const Row rows[] = {
      {"(a) our sender -> rx -c", {tool, "--quiet", "stdio", "xmodem-send", "data.bin"}, {"rx", "-q", "-c", "data.bin"}},
      {"(b) sx -> rx -c", {"sx", "-q", "data.bin"}, {"rx", "-q", "-c", "data.bin"}},
      {"(c) sx -> our receiver", {"sx", "-q", "data.bin"}, {tool, "--quiet", "stdio", "xmodem-receive", ".", "data.bin"}},
      {"(d) our SEAlink ends", {tool, "--quiet", "stdio", "xmodem-send", "data.bin"},
       {tool, "--quiet", "stdio", "xmodem-receive", ".", "data.bin"}},
  };
  const double mib = static_cast<double>(kFileBytes) / (1 << 20);
  std::printf("%-28s %10s %10s %16s %18s %s\n", "4 MiB random file", "wire/byte", "back/byte", "sender CPU/MiB",
              "receiver CPU/MiB", "file");
  for (const Row& row : rows) {
    Outcome o = run_pair(root, row.sender, row.receiver);
    std::printf("%-28s %10.5f %10.5f %13.2f ms %15.2f ms %s (rc %d/%d)\n", row.name,
                static_cast<double>(o.to_receiver) / kFileBytes, static_cast<double>(o.to_sender) / kFileBytes,
                o.sender.cpu / mib * 1000, o.receiver.cpu / mib * 1000, same_data(root) ? "same data" : "DIFFERENT",
                o.sender.rc, o.receiver.rc);
  }
  std::fflush(stdout);
  std::filesystem::remove_all(root);
}

// The block check of every block sent and received: CRC-16 and the sum.
void BM_SealBlockCrc(benchmark::State& state) {
  sv::xmodem::Block b{};
  std::string data = random_payload(128);
  std::copy(data.begin(), data.end(), b.begin() + 3);
  b[0] = sv::xmodem::SOH;
  for (auto _ : state) benchmark::DoNotOptimize(sv::xmodem::seal_block(b, state.range(0) != 0));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 128);
}
BENCHMARK(BM_SealBlockCrc)->Arg(1)->Arg(0);

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  side_by_side();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
