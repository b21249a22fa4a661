/*
 * Runs other programs for the mailer: a shell command, an interactive shell, or a program with its
 * argument list. run_command and run_program_args go through around_child, which puts the logs and
 * the current directory back afterwards; swap_spawn calls the runner directly and does neither.
 * All three build the child's environment from ctx.env.
 */
#include "core/mailer/programs.h"

#include <filesystem>

#include "core/context.h"
#include "core/log/log.h"
#include "platform/dos_path.h"

namespace sv {

namespace {

// What every child run shares: the logs closed before it and reopened after it, the
// mailer's own directory afterwards whatever the child did, ReadLog replayed.
template <typename Run>
ProcessResult around_child(Context& ctx, const std::string& what, Run run) {
  close_logs(ctx);
  std::error_code ec;
  const std::filesystem::path here = std::filesystem::current_path(ec);
  ProcessResult r = run();
  // Restored only if it could be read before; the error_code form keeps a vanished directory from
  // throwing.
  if (!ec) std::filesystem::current_path(here, ec);
  open_logs(ctx, false);
  replay_read_log(ctx);
  if (!r.started) log_line(ctx, "!Can't run %s: %s", what.c_str(), r.error.c_str());
  return r;
}

void note_swap_dir(Context& ctx) {
  if (!ctx.settings.swap_dir || ctx.mailer.swap_noted) return;
  // Set before logging and not cleared here, so the line appears once however many programs run.
  ctx.mailer.swap_noted = true;
  log_line(ctx, ">SwapDir %s: programs run beside the mailer, nothing is swapped out.", ctx.settings.swap_dir->c_str());
}

}  // namespace

std::vector<std::string> child_environment(Context& ctx) {
  Environment env = ctx.env;
  // Goes into the copy only; the mailer's own environment keeps its value.
  if (ctx.run.user_tz) env.put(*ctx.run.user_tz);
  return env.for_child();
}

void run_command(Context& ctx, const std::optional<std::string>& command) {
  note_swap_dir(ctx);
  if (!command) {
    const std::string shell = ctx.env.get("SHELL").value_or("/bin/sh");
    around_child(ctx, shell, [&] { return ctx.runner.run({shell}, child_environment(ctx)); });
    return;
  }
  const ProcessResult r =
      around_child(ctx, *command, [&] { return ctx.runner.run_shell(*command, child_environment(ctx)); });
  // The shell's own word for a command it could not find.
  if (r.started && r.exit_code == 127) log_line(ctx, "!Can't run %s: not found", command->c_str());
}

ProcessResult run_program_args(Context& ctx, const std::vector<std::string>& argv, int line_fd, bool detach) {
  note_swap_dir(ctx);
  ProcessRequest q;
  q.argv = argv;
  q.program = argv.empty() ? std::string() : argv[0];
  if (!q.program.empty() && q.program.find('/') == std::string::npos) {
    // A bare name found here gets a path, so "tool" becomes "./tool"; otherwise it stays bare.
    // argv[0] keeps the caller's spelling.
    if (auto here = find_existing(q.program)) q.program = here->find('/') == std::string::npos ? "./" + *here : *here;
  } else if (!q.program.empty()) {
    q.program = find_existing(q.program).value_or(dos_to_native(q.program));
  }
  q.env = child_environment(ctx);
  q.line_fd = line_fd;
  q.detach = detach;
  return around_child(ctx, q.program, [&] { return ctx.runner.execute(q); });
}

void set_shell_prompt(Context& ctx) {
  MailerState& m = ctx.mailer;
  // Built once because the put below changes PROMPT itself: building it again would nest the
  // prefix.
  if (m.shell_prompt.empty()) {
    const std::string previous = ctx.env.get("PROMPT").value_or("$P$G");
    m.shell_prompt = "PROMPT=[" + ctx.run.short_version_text + " Shell]$_" + previous;
  }
  ctx.env.put(m.shell_prompt);
}

int swap_spawn(Context& ctx, const std::string& program, const std::vector<std::string>& argv) {
  note_swap_dir(ctx);
  std::vector<std::string> args = argv;
  if (args.empty()) args.push_back(program);
  ProcessRequest q{program, args, child_environment(ctx)};
  const ProcessResult r = ctx.runner.execute(q);
  // Exit codes are cut to 0 to 255, so 300h can only mean that the program did not start.
  return r.started ? (r.exit_code & 0xFF) : 0x300;
}

}  // namespace sv
