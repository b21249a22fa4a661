#pragma once
// The one way the mailer ends: program_exit throws this; main (or a test) catches it.
namespace sv {

struct ExitRequest {
  int code;
};

struct Context;
// Merges the per-task logs, leaves the watchdog's marker, then ends with the code.
[[noreturn]] void program_exit(Context& ctx, int code);

}  // namespace sv
