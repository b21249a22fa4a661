#pragma once
// The process frame: program entry (and the watchdog), start-up in its fixed order,
// the defaults before and the completion after the configuration, and the end.
#include <string>
#include <vector>

#include "core/program_exit.h"

namespace sv {

struct Context;
struct RequestLimits;

// The program entry: the watchdog with "respawn", else the mailer. Returns the exit code.
int program_entry(int argc, char** argv);

// Runs the watchdog loop; returns the exit code it ends with.
int respawn_watchdog(Context& ctx, const std::vector<std::string>& args);

// Runs the mailer; returns the exit code of an ordinary end (always 1).
int mailer_main(Context& ctx, const std::vector<std::string>& args);

// The start-up steps, in order, for tests that stop early.
void startup_defaults(Context& ctx);
void read_command_line(Context& ctx, const std::vector<std::string>& args);
void find_system_directory(Context& ctx);
void read_task_number(Context& ctx);
void complete_settings(Context& ctx);
void end_program(Context& ctx);

void show_local_banner(Context& ctx);
void show_terminal_help(Context& ctx);
void show_mailer_help(Context& ctx);

void build_version_texts(Context& ctx);

}  // namespace sv
