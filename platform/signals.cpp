#include "platform/signals.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/clock.h"

namespace sv {

void install_interrupt_handler(void (*handler)(int signo)) {
  struct sigaction sa{};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(kCtrlCSignal, &sa, nullptr);
  sigaction(kCtrlBreakSignal, &sa, nullptr);
}

namespace {

std::atomic<int> stop_signo{0};
std::atomic<std::int64_t> stop_at_ms{0};
constexpr int kStopSignals[] = {SIGTERM, SIGHUP};
struct sigaction stop_previous[2];
// A stop that comes again within this long is the same request: one tool's stop often
// comes twice in the same instant (GNU timeout sends it to the process and then to its
// process group), and taking the second for "end at once" would leave the flags behind.
constexpr std::int64_t kSameStopMs = 1000;

// Runs with both stop signals blocked, so it is never interrupted by the other one.
void stop_handler(int signo) {
  const std::int64_t now = RealClock().monotonic_ms();  // clock_gettime: async-signal-safe
  int expected = 0;
  if (stop_signo.compare_exchange_strong(expected, signo)) {
    stop_at_ms.store(now);
    return;
  }
  if (now - stop_at_ms.load() < kSameStopMs) return;
  for (std::size_t i = 0; i < 2; ++i)
    if (kStopSignals[i] == signo) ::sigaction(signo, &stop_previous[i], nullptr);
  // Pending until this handler returns, then the former action takes it.
  ::raise(signo);
}

}  // namespace

void install_stop_handler() {
  struct sigaction sa{};
  sa.sa_handler = stop_handler;
  sigemptyset(&sa.sa_mask);
  for (int signo : kStopSignals) sigaddset(&sa.sa_mask, signo);
  sa.sa_flags = SA_RESTART;
  for (std::size_t i = 0; i < 2; ++i) ::sigaction(kStopSignals[i], &sa, &stop_previous[i]);
}

int stop_signal() { return stop_signo.load(std::memory_order_relaxed); }

void request_stop(int signo) { stop_signo.store(signo, std::memory_order_relaxed); }

}  // namespace sv
