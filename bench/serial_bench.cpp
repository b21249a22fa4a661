// Bytes per second and CPU per MiB through the serial layer, beside socat moving the
// same bytes on the same kind of line in the same run:
//  - TCP loopback: our caller and answerer (both ends in this process) against two
//    socat processes, one sending a file and one whose cmp checks every byte (all counted);
//  - pseudo-terminal: our layer on both ends of a socat pty pair against plain reads
//    and writes on the same pair (socat relays in both).
// Every run has a time limit; the lines are binary-safe (raw, no software flow control),
// so any byte value passes. Prints a table with the ratios at the end.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/line/serial.h"
#include "platform/process.h"
#include "tests/support/loopback_port.h"

extern char** environ;

namespace {

using namespace sv;
using Steady = std::chrono::steady_clock;
constexpr std::size_t kTcpBytes = 32 << 20;
constexpr std::size_t kPtyBytes = 8 << 20;
constexpr int kLimitSeconds = 60;
// Each case runs this often and keeps its best run: the machine may be busy with other
// work, which slows single runs of either side at random.
constexpr int kRuns = 5;

struct Run;
void keep_best(Run& best, const Run& r);

std::string payload(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>((i * 131 + i / 977) & 0xFF);
  return s;
}

double cpu_seconds(int who) {
  rusage ru{};
  ::getrusage(who, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

struct Run {
  bool ok = false;
  double seconds = 0, cpu = 0;
  std::size_t bytes = 0;
  double mb_per_s() const { return ok && seconds > 0 ? static_cast<double>(bytes) / 1e6 / seconds : 0; }
  double cpu_per_mib() const { return ok && bytes ? cpu / (static_cast<double>(bytes) / (1 << 20)) : 0; }
};
Run tcp_ours, tcp_socat, pty_ours, pty_raw;

void keep_best(Run& best, const Run& r) {
  if (r.ok && (!best.ok || r.mb_per_s() > best.mb_per_s())) best = r;
  if (!best.ok && !r.ok) best = r;
}

bool reap(pid_t pid, Steady::time_point deadline, double& cpu);

struct Line {
  explicit Line(const std::string& description)
      : env(Environment::from_list({"SORVATH_PORT1=" + description})), ctx(clock, env, runner, out) {}
  bool open() {
    if (fossil_init(ctx, 0, 6000) != kDriverPresent) return false;
    fossil_get_info(ctx);
    fossil_request(ctx, 0x0F, 0);  // no software flow control: every byte is data
    return true;
  }
  void send(const std::string& s) { fossil_block_write(ctx, reinterpret_cast<const std::uint8_t*>(s.data()), s.size(), false); }
  // Reads up to the end of the text, no further.
  bool wait_for(const std::string& text, Line* other) {
    std::string seen;
    auto end = Steady::now() + std::chrono::seconds(30);
    while (Steady::now() < end) {
      while (peek_byte(ctx) >= 0) {
        seen.push_back(static_cast<char>(read_byte(ctx)));
        if (seen.size() >= text.size() && seen.compare(seen.size() - text.size(), text.size(), text) == 0) return true;
      }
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

// The receiving end in a child process of its own, as a second mailer would be: it
// opens its line (open_receiver), tells the sender it is ready through a pipe, takes
// the bytes through the receive buffer one by one as the protocols do, checks each, and
// ends with 0 when all came intact. The sender writes blocks of what fits the driver.
// Wall time from the first byte sent to the receiver's end; CPU of both processes.
template <typename OpenReceiver, typename Receive, typename Send>
Run two_process_run(std::size_t bytes, OpenReceiver open_receiver, Receive receive, Send send) {
  Run r;
  int ready[2];
  if (::pipe(ready) != 0) return r;
  const std::string d = payload(bytes);  // made before the clock starts, on both sides
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) return r;
  if (pid == 0) {
    ::close(ready[0]);
    auto rx = open_receiver();
    char go = rx ? 'y' : 'n';
    (void)!::write(ready[1], &go, 1);
    ::_exit(rx && receive(*rx, d) ? 0 : 1);
  }
  ::close(ready[1]);
  char go = 0;
  const bool started = ::read(ready[0], &go, 1) == 1 && go == 'y';
  if (!started) std::fprintf(stderr, "the receiver did not start\n");
  ::close(ready[0]);
  const auto deadline = Steady::now() + std::chrono::seconds(kLimitSeconds);
  const double cpu0 = cpu_seconds(RUSAGE_SELF);
  const auto t0 = Steady::now();
  bool sent = started && send(d, deadline);
  r.cpu = cpu_seconds(RUSAGE_SELF) - cpu0;
  bool received = reap(pid, deadline, r.cpu);
  r.seconds = std::chrono::duration<double>(Steady::now() - t0).count();
  r.bytes = bytes;
  r.ok = sent && received;
  return r;
}

// Blocks of 8 KiB through the block write, which waits in the idle step while the line
// has no room (as the transfer protocols send their blocks).
bool send_through_layer(Line& from, const std::string& d, Steady::time_point deadline) {
  constexpr std::size_t kBlock = 8192;
  std::size_t sent = 0;
  while (sent < d.size() && Steady::now() < deadline) {
    std::size_t n = std::min(kBlock, d.size() - sent);
    fossil_block_write(from.ctx, reinterpret_cast<const std::uint8_t*>(d.data() + sent), n, true);
    sent += n;
    if (!line_has_carrier(from.ctx)) {
      std::fprintf(stderr, "sender lost the carrier after %zu\n", sent);
      return false;
    }
  }
  // Until the receiver has it all the call must stand.
  while (Steady::now() < deadline && line_has_carrier(from.ctx) && !(line_status(from.ctx) & kStatusTxEmpty))
    give_time_slice(from.ctx);
  return sent == d.size();
}

bool receive_through_layer(Line& to, const std::string& d) {
  const auto limit = Steady::now() + std::chrono::seconds(kLimitSeconds);
  std::size_t got = 0;
  while (got < d.size()) {
    int c = timed_read_byte(to.ctx, 1);
    if (c < 0) {
      if (Steady::now() >= limit || !line_has_carrier(to.ctx)) {
        std::fprintf(stderr, "receiver stopped after %zu\n", got);
        return false;
      }
      continue;
    }
    if (static_cast<char>(c) != d[got++]) {
      std::fprintf(stderr, "receiver: byte %zu differs\n", got - 1);
      return false;
    }
  }
  return true;
}

void report(benchmark::State& state, const Run& r) {
  if (!r.ok) return state.SkipWithError("bytes lost, changed, or out of time");
  state.SetIterationTime(r.seconds);
  // The best run's own rate, the same way for every side (the library's figure would
  // divide one run's bytes by the time of all of them).
  state.counters["bytes_per_second"] = static_cast<double>(r.bytes) / r.seconds;
  state.counters["cpu_s_per_MiB"] = r.cpu_per_mib();
}

void BM_LayerTcpLoopback(benchmark::State& state) {
  for (auto _ : state) {
    // The answering line listens before the receiver is forked, so its address is known.
    auto answer = std::make_unique<Line>("tcp:listen=127.0.0.1:0");
    Line call("tcp:dial");
    if (!answer->open() || !call.open()) return state.SkipWithError("cannot open the lines");
    const std::string address = answer->ctx.serial.driver.backend()->local_address();
    answer->send("ATS0=1\r");
    keep_best(tcp_ours, two_process_run(
        kTcpBytes, [&] { return answer->wait_for("OK", nullptr) ? answer.get() : nullptr; },
        [](Line& rx, const std::string& d) {
          if (!rx.wait_for("CONNECT 38400\r\n", nullptr)) {
            std::fprintf(stderr, "no CONNECT for the answerer\n");
            return false;
          }
          return receive_through_layer(rx, d);
        },
        [&](const std::string& d, Steady::time_point deadline) {
          fossil_deinit(answer->ctx);  // the listener belongs to the receiver
          call.send("ATD" + address + "\r");
          if (!call.wait_for("CONNECT", nullptr)) {
            std::fprintf(stderr, "no CONNECT for the caller\n");
            return false;
          }
          return send_through_layer(call, d, deadline);
        }));
    report(state, tcp_ours);
  }
}
BENCHMARK(BM_LayerTcpLoopback)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(kRuns);

// One directory for the run's files, removed with everything in it when the bench ends.
std::string temp_dir() {
  struct Dir {
    std::string path;
    Dir() {
      char t[] = "/tmp/svbench.XXXXXX";
      if (::mkdtemp(t)) path = t;
    }
    ~Dir() {
      std::error_code ec;
      if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
  };
  static Dir dir;
  return dir.path;
}

pid_t spawn(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  return ::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) == 0 ? pid : -1;
}

// Waits for a child until the deadline; kills it after. Its CPU time is added to cpu.
bool reap(pid_t pid, Steady::time_point deadline, double& cpu) {
  for (;;) {
    int st = 0;
    rusage ru{};
    pid_t r = ::wait4(pid, &st, WNOHANG, &ru);
    if (r == pid) {
      cpu += static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
             static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
      return WIFEXITED(st) && WEXITSTATUS(st) == 0;
    }
    if (Steady::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      return false;
    }
    ::usleep(200);
  }
}

// socat alone: one socat listening and handing the bytes to cmp against the file (the
// same check as our receiver's), one sending the file.
void BM_SocatTcpLoopback(benchmark::State& state) {
  std::string file = temp_dir() + "/payload";
  std::ofstream(file, std::ios::binary) << payload(kTcpBytes);
  for (auto _ : state) {
    int port = 0;
    pid_t rx = test::start_loopback_listener(
        [&](int p) {
          // The receiver checks every byte against the file, as ours does.
          return spawn({"socat", "-u", "TCP-LISTEN:" + std::to_string(p) + ",bind=127.0.0.1,reuseaddr",
                        "SYSTEM:exec cmp -s - " + file});
        },
        port);
    if (rx < 0) return state.SkipWithError("socat is not installed or did not listen");
    const auto deadline = Steady::now() + std::chrono::seconds(kLimitSeconds);
    Run r;
    const auto t0 = Steady::now();
    pid_t tx = spawn({"socat", "-u", "OPEN:" + file, "TCP:127.0.0.1:" + std::to_string(port)});
    bool ok = tx > 0 && reap(tx, deadline, r.cpu);
    ok = reap(rx, deadline, r.cpu) && ok;
    r.seconds = std::chrono::duration<double>(Steady::now() - t0).count();
    r.bytes = kTcpBytes;
    r.ok = ok;
    keep_best(tcp_socat, r);
    report(state, tcp_socat);
  }
}
BENCHMARK(BM_SocatTcpLoopback)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(kRuns);

// A fresh socat pty pair for each run (a pair that lived on could hold bytes of the
// last one), both ends raw without XON/XOFF.
struct PtyPair {
  PtyPair() {
    a = temp_dir() + "/pa";
    b = temp_dir() + "/pb";
    ::unlink(a.c_str());
    ::unlink(b.c_str());
    const std::string opts = ",raw,echo=0,ixon=0,ixoff=0,link=";
    pid = spawn({"socat", "pty" + opts + a, "pty" + opts + b});
    struct stat st{};
    for (int i = 0; i < 2000 && pid > 0; ++i) {
      if (::stat(a.c_str(), &st) == 0 && ::stat(b.c_str(), &st) == 0) return;
      ::usleep(2000);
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
  for (auto _ : state) {
    PtyPair pty;
    if (pty.pid < 0) return state.SkipWithError("socat is not installed");
    std::unique_ptr<Line> y;
    keep_best(pty_ours, two_process_run(
        kPtyBytes,
        [&]() -> Line* {
          y = std::make_unique<Line>(pty.b + ",carrier=always");
          return y->open() ? y.get() : nullptr;
        },
        [](Line& rx, const std::string& d) { return receive_through_layer(rx, d); },
        [&](const std::string& d, Steady::time_point deadline) {
          Line x(pty.a + ",carrier=always");
          return x.open() && send_through_layer(x, d, deadline);
        }));
    report(state, pty_ours);
  }
}
BENCHMARK(BM_LayerPty)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(kRuns);

// The same kind of socat pty pair with plain poll, reads and writes on its ends, the
// reader in a process of its own as above.
int open_raw(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  termios t{};
  ::tcgetattr(fd, &t);
  ::cfmakeraw(&t);
  ::tcsetattr(fd, TCSANOW, &t);
  return fd;
}

void BM_SocatPtyRaw(benchmark::State& state) {
  for (auto _ : state) {
    PtyPair pty;
    if (pty.pid < 0) return state.SkipWithError("socat is not installed");
    int fb = -1;
    keep_best(pty_raw, two_process_run(
        kPtyBytes, [&]() -> int* { fb = open_raw(pty.b); return fb >= 0 ? &fb : nullptr; },
        [](int& fd, const std::string& d) {
          std::vector<char> buf(65536);
          std::size_t got = 0;
          const auto limit = Steady::now() + std::chrono::seconds(kLimitSeconds);
          while (got < d.size() && Steady::now() < limit) {
            pollfd p{fd, POLLIN, 0};
            ::poll(&p, 1, 100);
            ssize_t n = ::read(fd, buf.data(), buf.size());
            for (ssize_t i = 0; i < n; ++i)
              if (buf[static_cast<std::size_t>(i)] != d[got + static_cast<std::size_t>(i)]) return false;
            if (n > 0) got += static_cast<std::size_t>(n);
          }
          return got == d.size();
        },
        [&](const std::string& d, Steady::time_point deadline) {
          int fa = open_raw(pty.a);
          std::size_t sent = 0;
          while (sent < d.size() && Steady::now() < deadline) {
            pollfd p{fa, POLLOUT, 0};
            ::poll(&p, 1, 100);
            ssize_t n = ::write(fa, d.data() + sent, std::min<std::size_t>(d.size() - sent, 4096));
            if (n > 0) sent += static_cast<std::size_t>(n);
          }
          return sent == d.size();
        }));
    report(state, pty_raw);
  }
}
BENCHMARK(BM_SocatPtyRaw)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(kRuns);

void print_row(const char* line, const Run& ours, const Run& base, const char* base_name) {
  std::printf("%-16s ours %8.1f MB/s %8.4f CPU s/MiB | %-14s %8.1f MB/s %8.4f CPU s/MiB | ratio %5.2f\n", line,
              ours.mb_per_s(), ours.cpu_per_mib(), base_name, base.mb_per_s(), base.cpu_per_mib(),
              base.mb_per_s() > 0 ? ours.mb_per_s() / base.mb_per_s() : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("\nthroughput through our layer beside socat on the same kind of line (ratio: ours / socat)\n");
  print_row("TCP loopback", tcp_ours, tcp_socat, "two socats");
  print_row("pseudo-terminal", pty_ours, pty_raw, "socat pty raw");
  return 0;
}
