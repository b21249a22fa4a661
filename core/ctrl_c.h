#pragma once
// The Ctrl-C counter: the one value written asynchronously (by the SIGINT handler and by
// the line driver). Key loops read it and lower it.
#include <atomic>
#include <cstdint>

namespace sv {

extern std::atomic<std::uint8_t> ctrl_c_count;

// Ctrl-C raises the counter; Ctrl-Break is caught and not counted.
void install_signal_handlers();
void signal_handler(int signo);

// Takes one press off the counter; true when there was one.
bool take_ctrl_c();

}  // namespace sv
