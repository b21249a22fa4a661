#include "platform/signals.h"

#include <atomic>
#include <cstddef>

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
constexpr int kStopSignals[] = {SIGTERM, SIGHUP};
struct sigaction stop_previous[2];

void stop_handler(int signo) {
  int expected = 0;
  if (stop_signo.compare_exchange_strong(expected, signo)) return;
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
  sa.sa_flags = SA_RESTART;
  for (std::size_t i = 0; i < 2; ++i) ::sigaction(kStopSignals[i], &sa, &stop_previous[i]);
}

int stop_signal() { return stop_signo.load(std::memory_order_relaxed); }

void request_stop(int signo) { stop_signo.store(signo, std::memory_order_relaxed); }

}  // namespace sv
