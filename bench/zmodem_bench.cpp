// Zmodem beside lrzsz: the same 20 MiB random file through (a) our ZedZap sender into rz,
// (b) sz --start-8k into rz and (c) sz into our receiver, each over a pair of sockets
// joined by a relay in this process that counts the bytes of each direction. Printed
// side by side: bytes on the wire per payload byte and CPU seconds per MiB of each end.
// Then the codec alone (no line): subpackets encoded and decoded per second.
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

#include "session/transfer/zmodem_codec.h"

extern char** environ;

namespace {

constexpr std::size_t kFileBytes = 20u << 20;

std::string random_payload(std::size_t n) {
  std::mt19937_64 rng(20);
  std::string s(n, '\0');
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    std::uint64_t v = rng();
    std::memcpy(&s[i], &v, 8);
  }
  return s;
}

struct Child {
  pid_t pid = -1;
  double cpu = 0;
  int rc = -1;
};

// Runs a command in a directory with a socket as its standard input and output.
Child spawn_on(int fd, const std::string& dir, const std::vector<std::string>& argv) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fd, 0);
  posix_spawn_file_actions_adddup2(&fa, fd, 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  Child c;
  if (posix_spawnp(&c.pid, args[0], &fa, nullptr, args.data(), environ) != 0) c.pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return c;
}

void reap(Child& c) {
  int status = 0;
  rusage ru{};
  if (c.pid > 0 && ::wait4(c.pid, &status, 0, &ru) == c.pid) {
    c.cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
            static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    c.rc = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
}

struct Outcome {
  std::uint64_t to_receiver = 0, to_sender = 0;
  Child sender, receiver;
  bool identical = false;
  double wall_s = 0;  // from the spawn of both sides to the end of both
};

// sender_argv runs in send/, receiver_argv in recv/; the relay counts what passes.
Outcome run_pair(const std::string& root, const std::vector<std::string>& sender_argv,
                 const std::vector<std::string>& receiver_argv) {
  std::filesystem::remove_all(root + "/recv");
  std::filesystem::create_directories(root + "/recv");
  int s[2], r[2];
  ::socketpair(AF_UNIX, SOCK_STREAM, 0, s);
  ::socketpair(AF_UNIX, SOCK_STREAM, 0, r);
  Outcome o;
  const auto t0 = std::chrono::steady_clock::now();
  o.receiver = spawn_on(r[1], root + "/recv", receiver_argv);
  o.sender = spawn_on(s[1], root + "/send", sender_argv);
  ::close(s[1]);
  ::close(r[1]);
  // Relay until either side closes; a side that ends leaves the other a closed line.
  std::vector<char> buf(65536);
  pollfd p[2] = {{s[0], POLLIN, 0}, {r[0], POLLIN, 0}};
  bool open = true;
  while (open) {
    if (::poll(p, 2, 120000) <= 0) break;
    for (int i = 0; i < 2 && open; ++i) {
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(p[i].fd, buf.data(), buf.size());
      if (n <= 0) {
        open = false;
        break;
      }
      (i == 0 ? o.to_receiver : o.to_sender) += static_cast<std::uint64_t>(n);
      int to = p[1 - i].fd;
      for (ssize_t off = 0; off < n;) {
        ssize_t w = ::write(to, buf.data() + off, static_cast<std::size_t>(n - off));
        if (w <= 0) {
          open = false;
          break;
        }
        off += w;
      }
    }
  }
  ::close(s[0]);
  ::close(r[0]);
  reap(o.sender);
  reap(o.receiver);
  o.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  o.identical = ::system(("cmp -s " + root + "/send/data.bin " + root + "/recv/data.bin").c_str()) == 0;
  return o;
}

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
  std::printf("%-36s %10s %12s %14s %14s %10s %s\n", "20 MiB random file", "wire/byte", "back bytes", "sender CPU/MiB",
              "receiver CPU/MiB", "wall", "file");
  for (const Row& row : rows) {
    Outcome o = run_pair(root, row.sender, row.receiver);
    std::printf("%-36s %10.5f %12llu %12.2f ms %14.2f ms %8.3f s %s (rc %d/%d)\n", row.name,
                static_cast<double>(o.to_receiver) / kFileBytes, static_cast<unsigned long long>(o.to_sender),
                o.sender.cpu / mib * 1000, o.receiver.cpu / mib * 1000, o.wall_s, o.identical ? "identical" : "DIFFERENT",
                o.sender.rc, o.receiver.rc);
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
