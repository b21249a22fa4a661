/*
 * An interrupt handler raises a lock-free counter, and key loops lower it one press at a time.
 */
#include "core/ctrl_c.h"

#include "platform/signals.h"

namespace sv {

std::atomic<std::uint8_t> ctrl_c_count{0};

static_assert(std::atomic<std::uint8_t>::is_always_lock_free);

void signal_handler(int signo) {
  if (signo == kCtrlCSignal) ctrl_c_count.fetch_add(1, std::memory_order_relaxed);
  // Ctrl-Break is swallowed.
}

void install_signal_handlers() { install_interrupt_handler(signal_handler); }

bool take_ctrl_c() {
  std::uint8_t v = ctrl_c_count.load(std::memory_order_relaxed);
  while (v > 0) {
    // A failed exchange reloads v, so a press arriving meanwhile is kept and zero is not lowered.
    if (ctrl_c_count.compare_exchange_weak(v, static_cast<std::uint8_t>(v - 1))) return true;
  }
  return false;
}

}  // namespace sv
