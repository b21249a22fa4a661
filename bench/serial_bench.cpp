// Bytes per second through the serial layer: over the TCP virtual modem on loopback and
// over a pseudo-terminal pair, each beside socat moving the same bytes in the same run
// (two socat processes over loopback; raw descriptors on the same socat pty pair).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/context.h"
#include "tests/support/loopback_port.h"
#include "core/line/serial.h"
#include "platform/process.h"

extern char** environ;

namespace {

using namespace sv;
constexpr std::size_t kBytes = 8 << 20;

const std::string& payload() {
  static std::string d = [] {
    std::string s(kBytes, '\0');
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>((i * 131 + i / 977) & 0xFF);
    return s;
  }();
  return d;
}

struct Line {
  explicit Line(const std::string& description) : env(Environment::from_list({"SORVATH_PORT1=" + description})), ctx(clock, env, runner, out) {}
  bool open() {
    if (fossil_init(ctx, 0, 6000) != kDriverPresent) return false;
    fossil_get_info(ctx);
    fossil_request(ctx, 0x0F, 0);
    return true;
  }
  void send(const std::string& s) { fossil_block_write(ctx, reinterpret_cast<const std::uint8_t*>(s.data()), s.size(), false); }
  bool wait_for(const std::string& text, Line* other) {
    std::string seen;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end) {
      while (peek_byte(ctx) >= 0) seen.push_back(static_cast<char>(read_byte(ctx)));
      if (seen.find(text) != std::string::npos) return true;
      if (other) line_status(other->ctx);
      give_time_slice(ctx);
    }
    return false;
  }
  RealClock clock;
  Environment env;
  FakeProcessRunner runner;
  MemoryConsoleOut out;
  Context ctx;
};

// Sends the payload from one line to the other through the layer: block writes of what
// fits, reads through the receive buffer byte by byte, as the protocols do.
std::size_t move_through_layer(Line& from, Line& to) {
  const std::string& d = payload();
  std::size_t sent = 0, got = 0;
  while (got < d.size()) {
    if (sent < d.size()) {
      std::size_t room = output_room(from.ctx);
      if (room > 1) {
        std::size_t n = std::min(room - 1, d.size() - sent);
        fossil_block_write(from.ctx, reinterpret_cast<const std::uint8_t*>(d.data() + sent), n, true);
        sent += n;
      }
    }
    bool any = false;
    while (peek_byte(to.ctx) >= 0) {
      benchmark::DoNotOptimize(read_byte(to.ctx));
      ++got;
      any = true;
    }
    if (!any && sent >= d.size()) give_time_slice(to.ctx);
    if (!line_has_carrier(to.ctx)) break;
  }
  return got;
}

void BM_LayerTcpLoopback(benchmark::State& state) {
  Line answer("tcp:listen=127.0.0.1:0"), call("tcp:dial");
  if (!answer.open() || !call.open()) return state.SkipWithError("cannot open the lines");
  answer.send("ATS0=1\r");
  call.send("ATD" + answer.ctx.serial.driver.backend()->local_address() + "\r");
  if (!answer.wait_for("CONNECT", &call) || !call.wait_for("CONNECT", &answer))
    return state.SkipWithError("no connection");
  for (auto _ : state) {
    if (move_through_layer(call, answer) != kBytes) return state.SkipWithError("bytes lost");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}
BENCHMARK(BM_LayerTcpLoopback)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

std::string temp_dir() {
  static std::string dir = [] {
    char t[] = "/tmp/svbench.XXXXXX";
    return std::string(::mkdtemp(t));
  }();
  return dir;
}

// Starts a program; quiet sends its error output away (socat's retries are expected).
pid_t spawn(std::vector<std::string> args, bool quiet = false) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (quiet) posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

int free_port() { return test::unused_loopback_port(); }

// socat alone: one socat listening and writing to /dev/null, one sending the file.
void BM_SocatTcpLoopback(benchmark::State& state) {
  std::string file = temp_dir() + "/payload";
  std::ofstream(file, std::ios::binary) << payload();
  for (auto _ : state) {
    int port = free_port();
    pid_t rx = spawn({"socat", "-u", "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr", "OPEN:/dev/null"});
    if (rx < 0) return state.SkipWithError("socat is not installed");
    pid_t tx = -1;
    for (int i = 0; i < 500 && tx < 0; ++i) {
      // Retry until the listener is up: socat's connect fails fast before that.
      pid_t p = spawn({"socat", "-u", "OPEN:" + file, "TCP:127.0.0.1:" + std::to_string(port)}, true);
      int st = 0;
      ::waitpid(p, &st, 0);
      if (WIFEXITED(st) && WEXITSTATUS(st) == 0) tx = p;
    }
    ::waitpid(rx, nullptr, 0);
    if (tx < 0) return state.SkipWithError("socat did not connect");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}
BENCHMARK(BM_SocatTcpLoopback)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

struct PtyPair {
  PtyPair() {
    a = temp_dir() + "/pa";
    b = temp_dir() + "/pb";
    ::unlink(a.c_str());
    ::unlink(b.c_str());
    pid = spawn({"socat", "pty,raw,echo=0,link=" + a, "pty,raw,echo=0,link=" + b});
    struct stat st{};
    for (int i = 0; i < 2000 && pid > 0; ++i) {
      if (::stat(a.c_str(), &st) == 0 && ::stat(b.c_str(), &st) == 0) return;
      ::usleep(5000);
    }
    pid = -1;
  }
  ~PtyPair() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
  std::string a, b;
  pid_t pid = -1;
};

void BM_LayerPty(benchmark::State& state) {
  PtyPair pty;
  if (pty.pid < 0) return state.SkipWithError("socat is not installed");
  Line x(pty.a + ",carrier=always"), y(pty.b + ",carrier=always");
  if (!x.open() || !y.open()) return state.SkipWithError("cannot open the ptys");
  for (auto _ : state) {
    if (move_through_layer(x, y) != kBytes) return state.SkipWithError("bytes lost");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}
BENCHMARK(BM_LayerPty)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The same socat pty pair with plain reads and writes on its ends: what socat and the
// pseudo-terminals allow without our layer.
void BM_SocatPtyRaw(benchmark::State& state) {
  PtyPair pty;
  if (pty.pid < 0) return state.SkipWithError("socat is not installed");
  int fa = ::open(pty.a.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  int fb = ::open(pty.b.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  for (int fd : {fa, fb}) {
    termios t{};
    ::tcgetattr(fd, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(fd, TCSANOW, &t);
  }
  const std::string& d = payload();
  std::vector<char> buf(65536);
  for (auto _ : state) {
    std::size_t sent = 0, got = 0;
    while (got < d.size()) {
      pollfd p[2] = {{fa, static_cast<short>(sent < d.size() ? POLLOUT : 0), 0}, {fb, POLLIN, 0}};
      ::poll(p, 2, 100);
      if (sent < d.size() && (p[0].revents & POLLOUT)) {
        ssize_t n = ::write(fa, d.data() + sent, std::min<std::size_t>(d.size() - sent, 4096));
        if (n > 0) sent += static_cast<std::size_t>(n);
      }
      if (p[1].revents & POLLIN) {
        ssize_t n = ::read(fb, buf.data(), buf.size());
        if (n > 0) got += static_cast<std::size_t>(n);
      }
    }
  }
  ::close(fa);
  ::close(fb);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}
BENCHMARK(BM_SocatPtyRaw)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
