// Measures what a mailer waiting with nothing to do costs: the waits of the mailer loop
// (wait_seconds_or_byte with the idle step) on the real clock, with a quiet line, a
// quiet keyboard and a listening socket watched, over a few seconds. Prints the share of
// one core used. Usage: idle_probe [seconds]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "core/context.h"
#include "core/log/log.h"
#include "core/timers.h"

namespace {

double cpu_seconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
  if (seconds <= 0) seconds = 5;

  sv::RealClock clock;
  sv::Environment env;
  sv::PosixProcessRunner runner;
  sv::MemoryConsoleOut out;
  sv::Context ctx(clock, env, runner, out);
  sv::select_multitasker(ctx);

  // A line that never speaks, a keyboard that is never pressed, a listener nobody calls.
  int line[2];
  int keys[2];
  if (::pipe(line) != 0 || ::pipe(keys) != 0) return 1;
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (listener >= 0 && ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::listen(listener, 1) == 0)
    sv::watch_fd(ctx, listener);
  sv::watch_fd(ctx, line[0]);
  sv::watch_fd(ctx, keys[0]);
  ctx.idle.byte_waiting = [&](sv::Context&) { return false; };

  double cpu0 = cpu_seconds();
  std::int64_t wall0 = clock.monotonic_ms();
  // The mailer loop's waits between calls, a few seconds each.
  for (int i = 0; i < seconds; ++i) sv::wait_seconds_or_byte(ctx, 1);
  double wall = static_cast<double>(clock.monotonic_ms() - wall0) / 1000.0;
  double cpu = cpu_seconds() - cpu0;

  std::printf("idle for %.2f s: %.4f s of CPU, %.3f%% of one core, %llu idle steps (%.1f per second)\n",
              wall, cpu, 100.0 * cpu / wall, static_cast<unsigned long long>(ctx.idle.slices),
              static_cast<double>(ctx.idle.slices) / wall);
  std::printf("multitasker: %s\n", ctx.idle.multitasker_name.c_str());
  return 0;
}
