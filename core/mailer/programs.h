#pragma once
// Running other programs while the mailer keeps running: the logs are closed around the
// child and the ReadLog file replayed after it, the mailer's directory is kept, and the
// child gets the environment of the start with the mailer's own additions. Only text that
// the sysop wrote runs through the shell; whatever comes from a remote or from files is
// a separate argument.
#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"

namespace sv {

struct Context;

// The sysop's command line through /bin/sh -c; without one, an interactive shell. The
// exit code is not looked at; a program that cannot be started is logged.
void run_command(Context& ctx, const std::optional<std::string>& command);

// A program with its arguments (argv[0] names it: found in the current directory first,
// without regard to case, then on PATH). line_fd hands the call to it as its standard
// input and output; detach starts it on its own.
ProcessResult run_program_args(Context& ctx, const std::vector<std::string>& argv, int line_fd = -1,
                               bool detach = false);

// The prompt of a keyboard shell: "[<short version> Shell]" on its own line before the
// user's own prompt, put into the environment once.
void set_shell_prompt(Context& ctx);

// Starts a program as the swapping runner would. Nothing is swapped here: with SwapDir
// set, one debug line says so once. Answers the child's exit code, or 0x300 when it could
// not be started.
int swap_spawn(Context& ctx, const std::string& program, const std::vector<std::string>& argv);

// The environment a child gets.
std::vector<std::string> child_environment(Context& ctx);

}  // namespace sv
