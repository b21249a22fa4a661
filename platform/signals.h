#pragma once
// The interrupt keys as signals: Ctrl-C arrives as SIGINT, and SIGQUIT (Ctrl-\) stands
// in for Ctrl-Break, which a terminal here does not have.
#include <signal.h>

namespace sv {

inline constexpr int kCtrlCSignal = SIGINT;
inline constexpr int kCtrlBreakSignal = SIGQUIT;

// Installs handler for both signals; an interrupted system call is restarted. The
// handler runs asynchronously and may touch nothing but a lock-free atomic.
void install_interrupt_handler(void (*handler)(int signo));

}  // namespace sv
