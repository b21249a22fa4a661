// Measures what a mailer waiting with nothing to do costs: the waits of the mailer loop
// (wait_seconds_or_byte with the idle step) on the real clock, with a quiet keyboard and
// each kind of line open in turn and quiet: the TCP modem listening, the TCP modem that
// only dials, and a serial device (a pseudo-terminal whose other side stays silent).
// Prints the share of one core used for each and the wake-ups a second (context switches
// of the process), beside a listening socat waiting as long. Usage: idle_probe [seconds]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/line/serial.h"
#include "core/log/log.h"
#include "core/timers.h"
#include "tests/support/loopback_port.h"

namespace {

double cpu_seconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Times the process was switched out: each sleep it wakes from, and each preemption.
long switches() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_nvcsw + ru.ru_nivcsw;
}

// CPU seconds and context switches of another process, from /proc.
void proc_usage(pid_t pid, double& cpu, long& switches_out) {
  std::ifstream st("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(st)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string f;
  double ticks = 0;
  for (int i = 3; fields >> f && i <= 15; ++i)
    if (i == 14 || i == 15) ticks += std::stod(f);
  cpu = ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  switches_out = 0;
  for (std::string line; std::getline(status, line);)
    if (line.find("ctxt_switches:") != std::string::npos) switches_out += std::stol(line.substr(line.find(':') + 1));
}

// The baseline: a socat listening on loopback with nothing to do, as long.
void probe_socat(int seconds) {
  int port = 0;
  pid_t pid = sv::test::start_loopback_listener(
      [](int p) {
        std::vector<std::string> args = {"socat", "-u", "TCP-LISTEN:" + std::to_string(p) + ",bind=127.0.0.1",
                                         "OPEN:/dev/null"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t child = -1;
        return ::posix_spawnp(&child, argv[0], nullptr, nullptr, argv.data(), environ) == 0 ? child : -1;
      },
      port);
  if (pid < 0) {
    std::printf("%-22s not installed: no baseline\n", "socat, listening");
    return;
  }
  double cpu0 = 0, cpu1 = 0;
  long sw0 = 0, sw1 = 0;
  proc_usage(pid, cpu0, sw0);
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  proc_usage(pid, cpu1, sw1);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  std::printf("%-22s idle for %.2f s: %.4f s of CPU, %.3f%% of one core, %.1f wake-ups per second\n",
              "socat, listening", wall, cpu1 - cpu0, 100.0 * (cpu1 - cpu0) / wall,
              static_cast<double>(sw1 - sw0) / wall);
}

bool probe(const std::string& name, const std::string& description, int seconds) {
  sv::RealClock clock;
  sv::Environment env = sv::Environment::from_list({"SORVATH_PORT1=" + description});
  sv::PosixProcessRunner runner;
  sv::MemoryConsoleOut out;
  sv::Context ctx(clock, env, runner, out);
  sv::select_multitasker(ctx);
  if (sv::fossil_init(ctx, 0, 6000) != sv::kDriverPresent) {
    std::printf("%-22s cannot open %s: %s\n", name.c_str(), description.c_str(),
                ctx.serial.driver.last_error().c_str());
    return false;
  }
  sv::fossil_get_info(ctx);
  // A keyboard that is never pressed.
  int keys[2];
  if (::pipe(keys) != 0) return false;
  ctx.serial.driver.keyboard().open(keys[0], &clock, nullptr);

  double cpu0 = cpu_seconds();
  std::int64_t wall0 = clock.monotonic_ms();
  std::uint64_t slices0 = ctx.idle.slices;
  const long switches0 = switches();
  // The mailer loop's waits between calls, a second each.
  for (int i = 0; i < seconds; ++i) sv::wait_seconds_or_byte(ctx, 1);
  double wall = static_cast<double>(clock.monotonic_ms() - wall0) / 1000.0;
  double cpu = cpu_seconds() - cpu0;
  const long woken = switches() - switches0;
  std::printf("%-22s idle for %.2f s: %.4f s of CPU, %.3f%% of one core, %.1f wake-ups per second (%.1f idle steps)\n",
              name.c_str(), wall, cpu, 100.0 * cpu / wall, static_cast<double>(woken) / wall,
              static_cast<double>(ctx.idle.slices - slices0) / wall);
  sv::fossil_deinit(ctx);
  ::close(keys[0]);
  ::close(keys[1]);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
  if (seconds <= 0) seconds = 5;
  probe("TCP modem, listening", "tcp:listen=127.0.0.1:0", seconds);
  probe("TCP modem, dial only", "tcp:dial", seconds);
  // A pseudo-terminal as the serial device; its other side is held open and silent.
  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (master >= 0 && ::grantpt(master) == 0 && ::unlockpt(master) == 0)
    probe("serial device (pty)", std::string(::ptsname(master)) + ",carrier=always", seconds);
  if (master >= 0) ::close(master);
  probe_socat(seconds);
  std::printf("multitasker: None\n");
  return 0;
}
