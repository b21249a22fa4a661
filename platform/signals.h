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

// SIGTERM (a service manager's stop) and SIGHUP ask for an orderly end: the first one is
// only noted, for the mailer to hang up, release its flags and end as Alt-X does; a second
// one, a second or more after the first, takes the action that was installed before (the
// terminal guard's). One that comes again sooner is the same request.
void install_stop_handler();
// The stop signal received (0: none).
int stop_signal();
// For tests: as if the signal had come.
void request_stop(int signo);

}  // namespace sv
