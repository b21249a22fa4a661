/*
 * Acts on what a finished call brought in, through shells, exits, a flag file and a follow-up
 * program. run_after_session_exits takes its levels from the current event: a level with a shell
 * command runs it and goes on, one without ends the program through errorlevel_exit. Since that
 * never returns, the steps after it, the mail flag and AfterMail included, are then skipped. The
 * got_ flags in the mailer and run state carry the arrivals from step to step, and clearing one
 * marks it as dealt with.
 */
#include "core/mailer/after_session.h"

#include <cctype>

#include "core/context.h"
#include "core/lang/message_ids.h"
#include "core/line/modem.h"
#include "core/line/serial.h"
#include "core/mailer/handoff.h"
#include "core/mailer/programs.h"
#include "core/outbound/rescan.h"
#include "core/program_exit.h"
#include "core/schedule/scheduler.h"
#include "core/text.h"
#include "platform/dos_path.h"
#include "platform/file_ops.h"
#include "core/screen/display.h"
#include "core/mailer/mailer_loop.h"
#include "core/screen/activity_window.h"

namespace sv {

namespace {

// Null when the index lies outside the list; the steps that depend on event levels are then
// skipped.
const EventRecord* current_event(const Context& ctx) {
  const Schedule& s = ctx.schedule;
  if (s.current_event < 0 || s.current_event >= static_cast<int>(s.events.size())) return nullptr;
  return &s.events[static_cast<std::size_t>(s.current_event)];
}

// Hands out a reference, so levels outside 1 to 255 get the static empty value. Level 0 thus never
// has a shell.
const std::optional<std::string>& shell_for(const Context& ctx, int level) {
  static const std::optional<std::string> kNone;
  if (level < 1 || level > 255) return kNone;
  return ctx.settings.errlevel_shell[static_cast<std::size_t>(level)];
}

// The busy string goes out first, while DTR is still up.
void busy_and_drop_dtr(Context& ctx) {
  init_modem(ctx, ctx.settings.busy);
  lower_dtr(ctx);
}

// The blank belongs to the prefix: these six characters are what run_errorlevel_shell cuts off.
bool starts_with_start(const std::string& command) { return istarts_with(command, "start "); }

}  // namespace

void run_after_session_exits(Context& ctx) {
  MailerState& m = ctx.mailer;
  RunState& r = ctx.run;
  const Settings& s = ctx.settings;
  const EventRecord* e = current_event(ctx);
  if (e) {
    int pending = 0;
    const int e3 = e->errorlevels[2];
    if (r.got_compressed_mail && e3) {
      if (shell_for(ctx, e3)) {
        log_msg(ctx, msg::kShellingAfterCompressedMailErrLevelShell, e3);
        run_errorlevel_shell(ctx, e3);
        // With these cleared, the general mail step and AfterMail no longer react to this mail.
        m.got_mail_packet = m.got_mail = 0;
        r.got_compressed_mail = 0;
      } else {
        log_msg(ctx, msg::kExitAfterCompressedMailErrorlevel, e3);
        // Only noted, so that the extension shells below still run. With 20 noted here, an
        // extension level that has a shell runs it, a plain 40 is ignored, and the exit uses 20.
        pending = e3;
      }
    }
    for (std::size_t i = 0; i < r.got_extension.size(); ++i) {
      if (!r.got_extension[i]) continue;
      r.got_extension[i] = 0;
      // Pattern i pairs with errorlevels[3 + i]; slots 1 and 2 belong to mail in general and
      // compressed mail.
      const int level = e->errorlevels[3 + i];
      const char* pattern = e->errorlevel_exts[i].c_str();
      if (shell_for(ctx, level)) {
        log_msg(ctx, msg::kShellingAfterFileExtensionErrLevelShell, pattern, level);
        run_errorlevel_shell(ctx, level);
      } else if (!pending) {
        log_msg(ctx, msg::kExitAfterFileExtensionErrorlevel, pattern, level);
        pending = level;
      }
    }
    if (pending) errorlevel_exit(ctx, pending);
    const int ef = e->fax_errorlevel;
    if (m.got_fax && ef) {
      if (shell_for(ctx, ef)) {
        log_msg(ctx, msg::kShellingAfterFAXErrLevelShell, ef);
        run_errorlevel_shell(ctx, ef);
        m.got_fax = 0;
      } else {
        log_msg(ctx, msg::kExitAfterFAXReceptionErrorlevel, ef);
        errorlevel_exit(ctx, ef);
      }
    }
    const int e2 = e->errorlevels[1];
    // A fax whose own level is 0 is still flagged and falls under this level.
    if ((m.got_fax || m.got_mail || m.got_mail_packet) && e2) {
      if (shell_for(ctx, e2)) {
        log_msg(ctx, msg::kShellingAfterMailErrLevelShell, e2);
        run_errorlevel_shell(ctx, e2);
        m.got_mail_packet = m.got_mail = m.got_fax = 0;
      } else {
        log_msg(ctx, msg::kExitAfterReceivingMailErrorlevel, e2);
        errorlevel_exit(ctx, e2);
      }
    }
  }
  // Judged after the shells, so arrivals they cleared no longer count.
  const bool arrived = m.got_fax || m.got_mail || m.got_mail_packet || r.got_compressed_mail;
  if (arrived && s.mail_flag) {
    const std::string name = s.mail_flag->empty() ? s.flags.value_or("") + "SVMAIL.IN" : *s.mail_flag;
    touch_file_at(path_for_create(name), ctx.clock.wall_seconds());
  }
  if (arrived && s.after_mail) {
    log_msg(ctx, msg::kReceivedMailRunningAfterMailProgram);
    const bool quick = s.after_mail_quick != 0;
    if (!quick) busy_and_drop_dtr(ctx);
    clear_screen_for_redraw(ctx);
    std::string command = *s.after_mail;
    // Joined as it stands, with no blank put between.
    if (e) command += e->extra_text;
    release_for_spawn(ctx);
    run_command(ctx, command);
    resume_after_spawn(ctx);
    log_msg(ctx, msg::kReEnablingSystemFollowingAfterMail);
    if (!quick) {
      // FOSSIL function 6 with 1 raises DTR again before the init string is sent; the quick way
      // never lowered it.
      fossil_request(ctx, 0x06, 1);
      init_modem(ctx, s.init);
      rescan_outbound(ctx, true, false);
    }
    restart_answer_guard(ctx);
  }
  r.got_compressed_mail = 0;
  m.got_mail_packet = m.got_mail = m.got_fax = 0;
}

// The order matters: the last message needs the log still open, and the modem is made busy before
// the port is given up.
void errorlevel_exit(Context& ctx, int level) {
  save_compiled_events(ctx);
  log_msg(ctx, msg::kEnd354, ctx.run.version_text.c_str());
  busy_and_drop_dtr(ctx);
  if (ctx.settings.full_screen) {
    save_activity_window(ctx);
    ctx.print("\n");
  }
  release_display(ctx);
  if (!ctx.settings.share_port) fossil_deinit(ctx);
  close_logs(ctx);
  program_exit(ctx, level & 0xFF);
}

void run_errorlevel_shell(Context& ctx, int level) {
  save_compiled_events(ctx);
  const auto& command = shell_for(ctx, level);
  if (!command) return;
  if (starts_with_start(*command)) {
    // A program of its own: started and left to run, the line and screen kept.
    log_msg(ctx, msg::kStartingSessionErrLevelShell, level);
    close_logs(ctx);
    ctx.runner.execute(ProcessRequest{"/bin/sh", {"/bin/sh", "-c", command->substr(6)}, child_environment(ctx), -1, true});
    // Reopened without the empty line, and before replay_read_log, which writes into the status
    // log.
    open_logs(ctx, false);
    replay_read_log(ctx);
    return;
  }
  busy_and_drop_dtr(ctx);
  release_for_spawn(ctx);
  clear_screen_for_redraw(ctx);
  run_command(ctx, *command);
  resume_after_spawn(ctx);
  fossil_request(ctx, 0x06, 1);
  log_msg(ctx, msg::kReturningErrLevelShell);
  init_modem(ctx, ctx.settings.init);
  // The command may have changed the outbound, so it is scanned anew.
  rescan_outbound(ctx, true, false);
  restart_answer_guard(ctx);
}

}  // namespace sv
