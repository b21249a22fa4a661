/*
 * Takes the mailer from process start to exit code. program_entry either becomes a watchdog that
 * restarts the program as a child, or builds the Context and runs mailer_main, which gathers
 * settings step by step and then makes a single poll or alternates between mailer and terminal
 * mode. The steps communicate through ctx.settings and ctx.run, and later ones depend on earlier
 * ones, so their order matters. Other subsystems are reached through ctx.hooks, where an unset
 * hook is passed over. Early and ordinary ends both go through program_exit, whose exception
 * program_entry turns into the exit code.
 */
#include "core/startup.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstring>

#include "build_info.h"
#include "core/config/config_syntax.h"
#include "core/context.h"
#include "core/ctrl_c.h"
#include "core/line/modem.h"
#include "core/line/rates.h"
#include "core/subsystems.h"
#include "core/text.h"
#include "core/timers.h"
#include "platform/dir_list.h"
#include "platform/dos_path.h"
#include "platform/fd_io.h"
#include "platform/process.h"
#include "platform/signals.h"
#include "platform/video.h"
#include "core/lang/message_ids.h"

namespace sv {

namespace {

// The 1-based position of a word here is its case number in read_command_line, so a new word must
// not shift the others. Each number is the length of its word.
constexpr KeywordEntry kCommandWords[] = {
    {7, "noforce"}, {4, "mail"},   {5, "share"}, {5, "dynam"},
    {10, "unattended"}, {6, "config"}, {4, "poll"},  {5, "debug"},
    {0, ""},
};

constexpr int kWorkBufferSize = 20000;

// An empty name stays empty, which keeps "no marker" recognizable in program_exit.
std::string make_absolute(const std::string& name) {
  if (name.empty() || name[0] == '/') return name;
  return current_directory() + "/" + name;
}

bool is_respawn_word(const std::string& w) { return iequal(w, "respawn"); }

}  // namespace

void build_version_texts(Context& ctx) {
  ctx.run.version_text = format("%s %s/%s%s/%s", "SV", "2.60QR", "Gamma", "9612240000", SV_BUILD_TAG);
  ctx.run.short_version_text = format("%s %s", "SV", "2.60QR");
}

// Runs the program as a child until it ends in an orderly way. The child finds the marker's path
// in its environment and program_exit creates the file; its presence, not the exit code, tells an
// orderly end from a crash.
int respawn_watchdog(Context& ctx, const std::vector<std::string>& args) {
  // The marker carries an absolute path, so a child that changes directory still ends orderly.
  std::string marker = make_absolute(format("SORV%04X.XIT", static_cast<unsigned>(::getpid())));
  ctx.env.set("_SORVATH_EXIT_", marker);

  std::vector<std::string> child_args;
  // The respawn word is dropped, or the child would become a watchdog itself. The first argument,
  // the program name, is kept whatever it is.
  for (const auto& a : args)
    if (child_args.empty() || !is_respawn_word(a)) child_args.push_back(a);
  if (child_args.empty()) return 3;
  const std::string program = own_executable();

  int delay_ms = 1000;
  for (;;) {
    std::int64_t started_at = ctx.clock.monotonic_ms();
    ProcessResult r = ctx.runner.run_program(program, child_args, ctx.env.for_child());
    // A child that cannot be started at all ends the watchdog; only one that ran and died is
    // retried.
    if (!r.started) {
      ctx.print("Error spawning %s: %s\n", child_args[0].c_str(), r.error.c_str());
      return 1;
    }
    // Removing the marker is also the test for it, so none is left behind to be mistaken for a
    // later child's.
    if (remove_native_file(marker)) return r.exit_code;
    ctx.print("\n\nSorvath died (errorlevel %d) - respawning!\a\n", r.exit_code);
    // A child that fails at once must not make the watchdog spin; one that ran a good while
    // starts again promptly.
    if (ctx.clock.monotonic_ms() - started_at > 60'000) delay_ms = 1000;
    ctx.clock.sleep_ms(delay_ms);
    // Successive quick failures wait 1, 2, 4, 8, 16 and 32 seconds, then 60 each time, since 64 is
    // over the cap.
    delay_ms = delay_ms * 2 > 60'000 ? 60'000 : delay_ms * 2;
  }
}

// Does not return: the exception unwinds to program_entry. Callers rely on this and carry on below
// the call as if the failed condition could not hold.
void program_exit(Context& ctx, int code) {
  if (ctx.hooks.merge_task_logs) ctx.hooks.merge_task_logs(ctx);
  // The descriptor test keeps a second call from trying to create a marker that is already open.
  if (!ctx.run.exit_marker.empty() && ctx.run.exit_marker_fd < 0) {
    // Left open until the process ends: the watchdog only looks for its existence.
    ctx.run.exit_marker_fd =
        open_write_new(ctx.run.exit_marker, 0644);
    if (ctx.run.exit_marker_fd < 0)
      ctx.print("\nError opening %s. This may cause Sorvath to be respawned!\n",
                ctx.run.exit_marker.c_str());
  }
  throw ExitRequest{code};
}

// Has to run before read_command_line, because it resets unattended_mode, and after the messages
// are loaded, because it copies two of their texts.
void startup_defaults(Context& ctx) {
  Settings& s = ctx.settings;
  RunState& r = ctx.run;
  // The user's TZ is kept as it is: the local clock is what the sysop reads.
  if (auto tz = ctx.env.get("TZ")) r.user_tz = "TZ=" + *tz;

  s.normal_limits = RequestLimits{};
  s.known_limits = RequestLimits{};
  // Numbers are marked as unset rather than zero, so that complete_settings can tell which ones to
  // inherit.
  s.known_limits.mark_numbers_unset();
  s.prot_limits = s.known_limits;

  for (int i = 1; i < kOwnAddressCount; ++i) s.own_addresses[static_cast<std::size_t>(i)] = NetAddress{};
  s.own_addresses[0] = NetAddress{1, -1, -1, 0, nullptr};

  r.rate_index = 2;
  r.current_rate = 2400;
  s.unattended_mode = 0;
  r.doing_mail = ctx.msg(msg::kProcessingMailPleaseHangUp);  // "Processing Mail. Please hang up."
  r.enter_bbs = ctx.msg(msg::kPressEscapeEnterBBS);   // "Press <Escape> to enter BBS."
}

void read_command_line(Context& ctx, const std::vector<std::string>& args) {
  Settings& s = ctx.settings;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& w = args[i];
    int row = find_keyword(w, kCommandWords);
    bool has_value = i + 1 < args.size();
    // Turning the row into -1 sends the word to the default branch, which reports it and exits;
    // otherwise args[++i] would read past the end.
    if ((row == 6 || row == 7) && !has_value) row = -1;  // "config" or "poll" without a value
    switch (row) {
      case 1: s.no_force = 1; break;
      case 2: ++s.mail_mode; break;
      case 3: ++s.share_port; break;
      case 4: ++s.clear_done_events; break;
      case 5: s.mailer_mode = 1; s.unattended_mode = 1; break;
      // The increment consumes the value, so the loop does not take it for a word of its own.
      case 6: s.config_file = args[++i]; break;
      case 7: s.poll_text = args[++i]; break;
      case 8: s.debug_mode = 1; break;
      default: {
        // NAME=value goes into the environment with the name in upper case: "task=2" sets TASK to
        // "2". That is why this method runs before the ones that look up SORVATH and TASK. Only
        // the first '=' splits, so a value may contain more of them.
        auto eq = w.find('=');
        if (eq != std::string::npos) {
          std::string name = w.substr(0, eq);
          for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
          ctx.env.set(name, w.substr(eq + 1));
          break;
        }
        ctx.print_msg(msg::kUnrecognizedOption, w.c_str());
        program_exit(ctx, 1);
      }
    }
  }
}

// A configuration file found under its plain name wins over the SORVATH variable. The directory is
// then left empty, so names built from it stay relative to the current directory.
void find_system_directory(Context& ctx) {
  Settings& s = ctx.settings;
  auto dir = ctx.env.get("SORVATH");
  if (dir && !file_exists(s.config_file)) {
    s.config_dir = *dir;
    add_separator(s.config_dir);
  } else {
    s.config_dir.clear();
  }
  s.task_path = s.config_dir;
}

void read_task_number(Context& ctx) {
  auto task = ctx.env.get("TASK");
  if (!task) {
    ctx.print_msg(msg::kNoEnvironmentVariableTaskDefined);
    program_exit(ctx, 1);
  }
  // Reached only when TASK is set, since program_exit throws. The maximum matches the 16-bit
  // field.
  ctx.run.task_number = static_cast<std::int16_t>(read_decimal(*task, {.max = INT16_MAX}).value);
}

// Fills in what the configuration left open and then opens the line. It may run only after the
// configuration and event files are read, because a default set earlier would be indistinguishable
// from a configured value.
void complete_settings(Context& ctx) {
  Settings& s = ctx.settings;
  RunState& r = ctx.run;
  if (!s.full_screen) s.screen_blank = 0;
  s.nodelist_base = s.version7 ? "NODEX" : "NODELIST";
  if (!s.bbs) s.bbs = "none";
  if (!s.init) s.init = "|AT|";
  if (!s.busy) s.busy = "|AT|";
  if (!s.nodelist) s.nodelist = ".\\";
  if (!s.modem_responses_given) s.modem_responses = default_modem_responses(s.same_ring != 0);

  r.session_no_wazoo = s.no_wazoo;
  r.session_no_emsi = s.no_emsi;

  NetAddress& main = s.own_addresses[0];
  if (s.boss.zone == 0) s.boss.zone = main.zone;
  // Without a configured boss net the boss is our own address as a node: 2:100/5.7 gives 2:100/5.
  if (s.boss.net == 0) {
    s.boss = main;
    s.boss.point = 0;
  }
  // A point with a private net gets two addresses. With main 2:100/5.7, boss 2:100/5 and private
  // net 9000, the real address is 2:100/5.7 and the main one becomes 2:9000/7. The boss must be
  // settled before this, as the real address is built from it.
  if (s.private_net >= 0 && main.point != 0) {
    s.real_address = s.boss;
    s.real_address.point = main.point;
    std::int16_t old_point = main.point;
    main.net = s.private_net;
    main.node = old_point;
    main.point = 0;
  } else {
    s.real_address = main;
  }

  // Tested before the fallbacks below are filled in; after them system, hold and the inbound
  // directory would look configured in every case.
  r.system_configured =
      (main.zone != 0 && main.net != 0 && s.system && s.sysop && s.hold && s.normal_limits.inbound_dir) ? 1 : 0;
  if (r.system_configured && ctx.hooks.reset_flag_files) ctx.hooks.reset_flag_files(ctx);

  if (!s.system) s.system = "";
  if (!s.hold) s.hold = ".\\";
  if (!s.flags) s.pkt_rsp = 0;
  if (!s.normal_limits.inbound_dir) s.normal_limits.inbound_dir = ".\\";

  // Known limits inherit first, so that the protected ones can also receive what came down from
  // the normal limits.
  inherit_limits(s.known_limits, s.normal_limits);
  inherit_limits(s.prot_limits, s.known_limits);

  if (ctx.hooks.build_protocol_menu) ctx.hooks.build_protocol_menu(ctx);

  auto& c = s.colors;
  // An unset color 6 is color 3 with foreground and background swapped and the intensity bit kept:
  // 0x1e gives 0x60 | 0x01 | 0x08 = 0x69. The top bit is dropped.
  if (c[6] == 0 && c[3] != 0)
    c[6] = static_cast<std::uint8_t>(((c[3] & 0x07) << 4) | ((c[3] & 0x70) >> 4) | (c[3] & 0x08));
  if (c[7] == 0 && c[4] != 0) c[7] = c[4];

  r.fts0001_active = 0;
  // The main address's domain comes first in the domain table.
  if (s.real_address.domain) {
    int i = ctx.domains.index_of(s.real_address.domain);
    // Index 0 is already in place; otherwise the two entries trade positions and the rest keep
    // theirs.
    if (i > 0) ctx.domains.swap_entries(0, static_cast<std::size_t>(i));
  }

  if (ctx.hooks.open_line && !ctx.hooks.open_line(ctx)) {
    ctx.print_msg(msg::kImSorryThereDoesntAppear);
    ctx.print_msg(msg::kSorvathmailRequiresFossilDriverPlease);
    ctx.print_msg(msg::kAttemptingRunSorvathmailAgain);
    program_exit(ctx, 1);
  }
  // Falling back to the plain display also turns screen blanking off, keeping the rule from the
  // top of this method that blanking needs the full screen.
  if (s.full_screen && ctx.hooks.full_screen_possible && !ctx.hooks.full_screen_possible(ctx)) {
    s.full_screen = 0;
    s.screen_blank = 0;
  }

  // The port at the configured rate, without a log line and without touching the status
  // window, then the line programmed with the lock rule.
  std::int16_t mode = s.mailer_mode;
  s.mailer_mode = 0;
  set_port_rate(ctx, s.baud, 0);
  s.mailer_mode = mode;
  apply_line_rate(ctx);
  if (ctx.hooks.after_line_open) ctx.hooks.after_line_open(ctx);

  r.work_buffer.assign(kWorkBufferSize, 0);
}

// The modem is dealt with first, while the line is still open, and the display is closed before
// the farewell is printed. The line is closed last, and left open when the port is shared.
void end_program(Context& ctx) {
  Settings& s = ctx.settings;
  if (s.unattended_mode && ctx.hooks.modem_busy_and_drop_dtr) ctx.hooks.modem_busy_and_drop_dtr(ctx);
  if (s.flags) {
    // Only the low byte of the task number is used, as two hex digits: task 258 removes
    // I_ALIVE.02.
    std::string alive = *s.flags + format("I_ALIVE.%02x", static_cast<unsigned>(ctx.run.task_number & 0xff));
    if (auto p = find_existing(alive)) remove_native_file(*p);
  }
  if (ctx.hooks.close_display) ctx.hooks.close_display(ctx);
  if (ctx.hooks.discard_typeahead) ctx.hooks.discard_typeahead(ctx);
  ctx.out.write("\n");
  ctx.print_msg(msg::kThanksUsing, ctx.run.version_text.c_str());
  ctx.print_msg(msg::kAnotherFineUserDevelopedSoftware);
  if (!s.share_port && ctx.hooks.close_line) ctx.hooks.close_line(ctx);
}

void show_local_banner(Context& ctx) {
  Settings& s = ctx.settings;
  // In full-screen mailer mode the windows own the display, so nothing is printed. A single poll
  // sets mailer_mode before calling and is covered by this too.
  if (s.full_screen && s.mailer_mode) return;
  if (ctx.hooks.clear_screen) ctx.hooks.clear_screen(ctx);
  ctx.out.write(ctx.run.version_text);
  ctx.out.write("\r\nA Freely Available<tm> Dumb Terminal and FidoNet Mail Package\r\n");
  ctx.out.write(ctx.msg(msg::kSetting) /* Setting */);
  ctx.out.write(" COM");
  // The port is stored from 0 and shown from 1: port 0 prints as COM1.
  ctx.print("%c:", static_cast<char>(s.port + '1'));
  ctx.out.write(ctx.msg(msg::kInitialSpeed) /* to initial speed of */);
  ctx.print("%lu", static_cast<unsigned long>(s.baud));
  ctx.out.write(ctx.msg(msg::kBaudPressAltF10Help) /* baud. Press Alt-F10 for HELP. */);
  // The assumed-revision text appears when rev3 is set, which skips the query, and also when the
  // query is unavailable or returns false.
  if (s.rev3 || !ctx.hooks.show_fossil_ident || !ctx.hooks.show_fossil_ident(ctx)) {
    ctx.out.write(ctx.msg(msg::kFossilRevisionLevel3Assumed) /* FOSSIL: Revision Level 3 assumed. */);
    ctx.out.write("\r\n");
  }
  ctx.out.write(ctx.msg(msg::kMultiTasker) /* Multi-Tasker: */);
  ctx.out.write("None");
  ctx.out.write("\r\n");
}

namespace {

void wait_for_key(Context& ctx) {
  ctx.out.write(ctx.msg(msg::kPressKeyContinue) /* Press a key to continue... */);
  // With no key hook this does not wait and the help simply ends.
  if (ctx.hooks.read_key) ctx.hooks.read_key(ctx);
  ctx.out.write("\r\n");
}

}  // namespace

void show_terminal_help(Context& ctx) {
  if (ctx.hooks.clear_screen) ctx.hooks.clear_screen(ctx);
  for (int n = 301; n <= 311; ++n) ctx.out.write(ctx.msg(n));
  for (int n = 1; n <= 9; ++n) {
    const auto& m = ctx.settings.macros[static_cast<std::size_t>(n - 1)];
    if (!m) continue;
    // A copy is edited, so the macro itself keeps its carriage returns. They are shown as '|',
    // because a raw one would send the cursor back to the start of the row.
    std::string shown = *m;
    for (char& c : shown)
      if (c == '\r') c = '|';
    std::string line = format_message(ctx.msg(msg::kAltFMacroString) /* Alt-F%-2d Macro string '%s' */, n, shown.c_str());
    if (line.size() > 79) line.resize(79);
    ctx.out.write(line);
  }
  wait_for_key(ctx);
}

void show_mailer_help(Context& ctx) {
  if (ctx.hooks.clear_screen) ctx.hooks.clear_screen(ctx);
  for (int n = 314; n <= 329; ++n) ctx.out.write(ctx.msg(n));
  if (ctx.settings.screen_blank) ctx.out.write(ctx.msg(msg::kBlankLine330));
  if (ctx.settings.reader) ctx.print_msg(msg::kAltEExecuteMessageEditor, ctx.settings.reader->c_str());
  for (int n = 1; n <= 9; ++n) {
    const auto& sh = ctx.settings.shells[static_cast<std::size_t>(n - 1)];
    if (sh) ctx.print_msg(msg::kAltFExecute, n, sh->c_str());
  }
  wait_for_key(ctx);
  // The help overwrote the full-screen display. In mailer mode the banner call returns at once and
  // the redraw hook has to restore the picture; otherwise the banner is printed again.
  if (ctx.settings.full_screen) {
    if (ctx.hooks.clear_screen) ctx.hooks.clear_screen(ctx);
    show_local_banner(ctx);
    if (ctx.hooks.redraw_status) ctx.hooks.redraw_status(ctx);
  }
}

// Returns 1 for an ordinary end; failures during start-up leave through program_exit with their
// own codes.
int mailer_main(Context& ctx, const std::vector<std::string>& args) {
  Settings& s = ctx.settings;
  RunState& r = ctx.run;
  build_version_texts(ctx);
  // Comes before the first print_msg, so that the loaded texts are there to be printed.
  if (ctx.hooks.load_messages) ctx.hooks.load_messages(ctx, args.empty() ? std::string("sv") : args[0]);
  ctx.out.write(r.version_text);
  ctx.out.write("\n");
  ctx.print_msg(msg::kSystemInitializingPleaseWait);
  // Started here but waited for only after the set-up, so time spent on initialization counts
  // toward how long the start-up text stays visible.
  Timer shown = timer_set(ctx, 200);

  startup_defaults(ctx);
  read_command_line(ctx, args);
  find_system_directory(ctx);
  if (ctx.hooks.clear_today) ctx.hooks.clear_today(ctx);
  read_task_number(ctx);

  // Without its configuration the mailer has nothing to run with: the end says which
  // file was looked for, with a code that is not the ordinary end's.
  if (!read_config(ctx, s.config_file)) {
    const std::string shown = dos_to_native(s.config_dir + s.config_file);
    ctx.out.write_error(format("No configuration: %s cannot be read\n", shown.c_str()));
    program_exit(ctx, kExitNoConfiguration);
  }
  if (ctx.hooks.load_schedule) ctx.hooks.load_schedule(ctx);
  // The result is ignored: unlike the main configuration, an unreadable event file does not stop
  // the start.
  read_config(ctx, "SORVATH.Evt");
  if (ctx.hooks.open_logs) ctx.hooks.open_logs(ctx);
  complete_settings(ctx);
  if (ctx.hooks.write_ipc_status) ctx.hooks.write_ipc_status(ctx, ctx.msg(msg::kInitializing) /* Initializing */);

  NetAddress poll_address{};
  if (s.poll_text && ctx.hooks.parse_poll_address) {
    if (!ctx.hooks.parse_poll_address(ctx, *s.poll_text, poll_address)) {
      ctx.out.write_error(format("poll %s: neither an address nor a name the nodelist knows\n", s.poll_text->c_str()));
      log_line(ctx, "!poll %s: neither an address nor a name the nodelist knows", s.poll_text->c_str());
      program_exit(ctx, kExitBadPollAddress);
    }
    r.single_poll = 1;
  }
  if (ctx.hooks.load_phone_set) ctx.hooks.load_phone_set(ctx);

  while (!timer_expired(ctx, shown)) give_time_slice(ctx);

  if (s.full_screen && ctx.hooks.open_main_windows) ctx.hooks.open_main_windows(ctx);
  // The mail word overrides a poll address given on the command line. It relies on
  // complete_settings having filled in the boss.
  if (s.mail_mode) {
    r.single_poll = 1;
    poll_address = s.boss;
  }
  if (ctx.hooks.copy_today_at_connect) ctx.hooks.copy_today_at_connect(ctx);

  if (r.single_poll) {
    // A poll address without a zone is taken to be in our own.
    if (poll_address.zone == 0) poll_address.zone = s.own_addresses[0].zone;
    s.mailer_mode = 1;
    show_local_banner(ctx);
    if (ctx.hooks.show_polling) ctx.hooks.show_polling(ctx, poll_address);
    if (ctx.hooks.hang_up_without_carrier) ctx.hooks.hang_up_without_carrier(ctx);
    if (ctx.hooks.place_call) ctx.hooks.place_call(ctx, poll_address);
  } else {
    if (!s.mailer_mode) show_local_banner(ctx);
    // The two modes alternate: a return of 0 from one switches to the other, a nonzero return ends
    // the program, and so does a missing hook for the mode that is due.
    for (;;) {
      if (s.mailer_mode) {
        if (!ctx.hooks.mailer_loop) break;
        int rc = ctx.hooks.mailer_loop(ctx);
        s.mailer_mode = 0;
        if (rc != 0) break;
      } else {
        if (!ctx.hooks.terminal_mode) break;
        int rc = ctx.hooks.terminal_mode(ctx);
        if (rc != 0) break;
        s.mailer_mode = 1;
      }
    }
  }

  if (s.full_screen && ctx.hooks.save_activity_window) ctx.hooks.save_activity_window(ctx);
  if (ctx.hooks.write_ipc_status) ctx.hooks.write_ipc_status(ctx, ctx.msg(msg::kExiting) /* Exiting */);
  end_program(ctx);
  return 1;
}

int program_entry(int argc, char** argv) {
  install_signal_handlers();
  install_terminal_guard(kStandardInput, kStandardOutput);
  install_stop_handler();
  std::vector<std::string> args(argv, argv + argc);
  RealClock clock;
  Environment env = Environment::from_process();
  PosixProcessRunner runner;
  StdConsoleOut out;
  Context ctx(clock, env, runner, out);
  // Decided before anything is printed, so it also covers the watchdog's messages.
  out.divert_to_error(environment_names_stdio_line(env));

  bool respawn = false;
  for (std::size_t i = 1; i < args.size(); ++i) respawn = respawn || is_respawn_word(args[i]);
  // The watchdog branches off before the subsystems are installed; its child does that for itself.
  if (respawn) return respawn_watchdog(ctx, args);

  // Made absolute now, while the current directory is still the one the program was started in.
  // Without the variable the marker stays empty and program_exit creates none.
  if (auto marker = env.get("_SORVATH_EXIT_")) ctx.run.exit_marker = make_absolute(*marker);
  install_subsystems(ctx);
  try {
    int code = mailer_main(ctx, args);
    // The ordinary end takes the same way out as the failures, so the task logs are merged and the
    // marker is created here as well.
    program_exit(ctx, code);
  } catch (const ExitRequest& e) {
    return e.code;
  }
}

}  // namespace sv
