#include "platform/signals.h"

namespace sv {

void install_interrupt_handler(void (*handler)(int signo)) {
  struct sigaction sa{};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(kCtrlCSignal, &sa, nullptr);
  sigaction(kCtrlBreakSignal, &sa, nullptr);
}

}  // namespace sv
