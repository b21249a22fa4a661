#pragma once
// The one way the mailer ends: program_exit throws this; main (or a test) catches it.
namespace sv {

// The configuration file could not be read: nothing to start with.
inline constexpr int kExitNoConfiguration = 251;

// The word after "poll" names no node.
inline constexpr int kExitBadPollAddress = 249;

struct ExitRequest {
  int code;
};

struct Context;
// Merges the per-task logs, leaves the watchdog's marker, then ends with the code.
[[noreturn]] void program_exit(Context& ctx, int code);

}  // namespace sv
