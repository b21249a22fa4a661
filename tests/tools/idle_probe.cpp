// Measures what a mailer waiting with nothing to do costs: the waits of the mailer loop
// (wait_seconds_or_byte with the idle step) on the real clock, with a quiet keyboard and
// each kind of line open in turn and quiet: the TCP modem listening, the TCP modem that
// only dials, and a serial device (a pseudo-terminal whose other side stays silent).
// Prints the share of one core used for each. Usage: idle_probe [seconds per line]
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/context.h"
#include "core/line/serial.h"
#include "core/log/log.h"
#include "core/timers.h"

namespace {

double cpu_seconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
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
  // The mailer loop's waits between calls, a second each.
  for (int i = 0; i < seconds; ++i) sv::wait_seconds_or_byte(ctx, 1);
  double wall = static_cast<double>(clock.monotonic_ms() - wall0) / 1000.0;
  double cpu = cpu_seconds() - cpu0;
  std::printf("%-22s idle for %.2f s: %.4f s of CPU, %.3f%% of one core, %.1f idle steps per second\n",
              name.c_str(), wall, cpu, 100.0 * cpu / wall, static_cast<double>(ctx.idle.slices - slices0) / wall);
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
  std::printf("multitasker: None\n");
  return 0;
}
