// Zmodem beside lrzsz: the same 20 MiB random file through (a) our ZedZap sender into rz,
// (b) sz --start-8k into rz and (c) sz into our receiver, each over a pair of sockets
// joined by a relay in this process that counts the bytes of each direction. Printed
// side by side: bytes on the wire per payload byte and CPU seconds per MiB of each end;
// all of it free and then pinned to one core (both ends and the relay share it), with
// the wall time of ours beside the peer's against itself ((a) and (d) over (b)) from the
// same run. Then the codec alone (no line): subpackets encoded and decoded per second.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench/side_by_side.h"
#include "session/transfer/zmodem_codec.h"

extern char** environ;

namespace {

using namespace sv::bench;

constexpr std::size_t kFileBytes = 20u << 20;

void side_by_side() {
  if (::access("/usr/bin/sz", X_OK) != 0 || ::access("/usr/bin/rz", X_OK) != 0) {
    std::printf("lrzsz is not installed: no side-by-side run\n");
    return;
  }
  char self[4096];
  ssize_t len = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (len <= 0) return;
  self[len] = 0;
  std::string tool = std::filesystem::path(self).parent_path() / "xfer_tool";
  std::string root = std::filesystem::temp_directory_path() / ("zmodem_bench." + std::to_string(::getpid()));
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
      {"(a) our ZedZap sender -> rz", {tool, "--quiet", "stdio", "zedzap-send", "data.bin"}, {"rz", "-q", "-y"}},
      {"(b) sz --start-8k -> rz", {"sz", "-q", "--start-8k", "data.bin"}, {"rz", "-q", "-y"}},
      {"(c) sz -> our receiver", {"sz", "-q", "data.bin"}, {tool, "--quiet", "stdio", "zmodem-receive", "."}},
      {"(d) sz --start-8k -> our receiver", {"sz", "-q", "--start-8k", "data.bin"}, {tool, "--quiet", "stdio", "zmodem-receive", "."}},
  };
  const double mib = static_cast<double>(kFileBytes) / (1 << 20);
  for (bool pin : {false, true}) {
    PinnedIf pinned(pin);
    std::printf("%-36s %10s %12s %14s %14s %10s %s\n", pin ? "20 MiB random file, pinned" : "20 MiB random file, free",
                "wire/byte", "back bytes", "sender CPU/MiB", "receiver CPU/MiB", "wall", "file");
    double wall[4] = {};
    for (std::size_t i = 0; i < std::size(rows); ++i) {
      const Row& row = rows[i];
      Outcome o = run_pair(root, row.sender, row.receiver);
      wall[i] = o.wall_s;
      std::printf("%-36s %10.5f %12llu %12.2f ms %14.2f ms %8.3f s %s (rc %d/%d)\n", row.name,
                  static_cast<double>(o.to_receiver) / kFileBytes, static_cast<unsigned long long>(o.to_sender),
                  o.sender.cpu / mib * 1000, o.receiver.cpu / mib * 1000, o.wall_s,
                  o.identical ? "identical" : "DIFFERENT", o.sender.rc, o.receiver.rc);
    }
    if (wall[1] > 0)
      std::printf("%s: our sender %.3f x sz's time, our receiver %.3f x rz's time (into rz from sz --start-8k)\n",
                  pin ? "pinned" : "free", wall[0] / wall[1], wall[3] / wall[1]);
  }
  std::fflush(stdout);
  std::filesystem::remove_all(root);
}

// The codec alone: 8 KiB subpackets of random data encoded, and decoded back.
void BM_EncodeSubpacket(benchmark::State& state) {
  std::string data = random_payload(8192);
  sv::zmodem::Encoder e;
  e.tx_crc32 = true;
  std::vector<std::uint8_t> out;
  for (auto _ : state) {
    out.clear();
    e.subpacket(out, reinterpret_cast<const std::uint8_t*>(data.data()), data.size(), sv::zmodem::ZCRCG);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 8192);
}
BENCHMARK(BM_EncodeSubpacket);

void BM_DecodeSubpacket(benchmark::State& state) {
  std::string data = random_payload(8192);
  sv::zmodem::Encoder e;
  e.tx_crc32 = true;
  std::vector<std::uint8_t> wire;
  e.subpacket(wire, reinterpret_cast<const std::uint8_t*>(data.data()), data.size(), sv::zmodem::ZCRCG);
  std::vector<std::uint8_t> buf(8192);
  for (auto _ : state) {
    sv::zmodem::MemorySource src(wire.data(), wire.size());
    sv::zmodem::Decoder d(src);
    d.rx_frame_kind = sv::zmodem::ZBIN32;
    benchmark::DoNotOptimize(d.read_subpacket(buf.data(), buf.size()));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 8192);
}
BENCHMARK(BM_DecodeSubpacket);

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  side_by_side();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
