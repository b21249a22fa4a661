/*
 * Runs the unattended mailer as a state machine: it waits a random time while answering the line,
 * then calls the next node in the outbound list, and turns to the keyboard when a key, signal or
 * Ctrl-C interrupts. MailerLoop moves between its steps through the Step that each handler
 * returns, and enter() and leave() bracket the whole run. Calls, programs and windows are reached
 * through hooks in ctx.loop, with plain defaults where one is not set. The scheduler's current
 * event decides whether calls may be placed or answered, and seek_next_node tells the call round
 * that the outbound list deserves another look.
 */
#include "core/mailer/mailer_loop.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "core/context.h"
#include "core/ctrl_c.h"
#include "core/file_helpers.h"
#include "core/lang/key_bindings.h"
#include "core/lang/message_ids.h"
#include "core/line/modem.h"
#include "core/line/rates.h"
#include "core/line/serial.h"
#include "core/log/log.h"
#include "core/nodelist/nodelist_v6.h"
#include "core/outbound/flag_files.h"
#include "core/outbound/rescan.h"
#include "core/schedule/scheduler.h"
#include "core/screen/activity_window.h"
#include "core/screen/display.h"
#include "core/screen/ipc_status.h"
#include "core/screen/status_screen.h"
#include "core/screen/virtual_screen.h"
#include "core/startup.h"
#include "platform/dos_path.h"
#include "platform/signals.h"

namespace sv {

namespace {

// The first wait after the start, or after an event asks for it, is a fixed ten seconds in
// milliseconds, unlike the random waits that follow.
constexpr std::int64_t kFirstWaitMs = 10'000;
constexpr std::int64_t kNoEventAverage = 5;
// Hundredths of a second, so one minute.
constexpr std::uint32_t kAnswerGuard = 6000;
constexpr std::size_t kBannerMax = 1024;
constexpr int kPendingRows = 4;

// Mailer command numbers (FE00h + n).
enum Command : int {
  // The function keys and the numbered shells are handled as ranges with arithmetic on the number,
  // so their values must stay contiguous: 21h to 2Ah are ten keys, 31h to 39h are nine shells.
  kAnswer = 0x00, kReinit = 0x01, kCallNow = 0x02, kPollBoss = 0x03, kPollAsk = 0x04, kPollWindow = 0x05,
  kRescan = 0x06, kTerminal = 0x10, kReader = 0x11, kExit = 0x12, kFirstFunctionKey = 0x21,
  kLastFunctionKey = 0x2A, kShellInterpreter = 0x30, kFirstShell = 0x31, kLastShell = 0x39, kGet = 0x40,
  kSend = 0x41, kKill = 0x42, kZoom = 0x43, kHelp = 0x50, kBlank = 0x51, kWipe = 0x52, kRestartEvents = 0x61,
  kEventDone = 0x62, kClearToday = 0x63, kDown = 0x70, kUp = 0x71, kPageDown = 0x72, kPageUp = 0x73,
  kHome = 0x74, kEnd = 0x75, kActivityNewer = 0x76, kActivityOlder = 0x77, kActivityPageNewer = 0x78,
  kActivityPageOlder = 0x79, kActivityOldest = 0x7A, kActivityNewest = 0x7B,
};

// Null when no event is running. The pointer goes into the event vector, so fetch it again after
// the scheduler has run instead of keeping it across such a call.
const EventRecord* current_event(const Context& ctx) {
  const int i = ctx.schedule.current_event;
  if (i < 0 || static_cast<std::size_t>(i) >= ctx.schedule.events.size()) return nullptr;
  return &ctx.schedule.events[static_cast<std::size_t>(i)];
}

// FOSSIL function 0Dh peeks: the key stays in the buffer for key_dispatch to read, and FFFFh means
// there is none.
bool key_waiting(Context& ctx) { return fossil_request(ctx, 0x0D, 0) != 0xFFFF; }

// Looks without consuming anything, so it can be asked repeatedly; key_dispatch finds out which of
// the three it was and takes it.
bool interrupted(Context& ctx) { return stop_signal() != 0 || key_waiting(ctx) || ctrl_c_count.load() != 0; }

void raise_dtr(Context& ctx) { fossil_request(ctx, 0x06, 1); }

SessionOutcome outcome(Context& ctx) {
  return ctx.loop.hooks.session_outcome ? ctx.loop.hooks.session_outcome(ctx) : SessionOutcome{};
}

// Without a hook the result is 0, the same as a call that was not placed, so nothing is booked.
std::int16_t place(Context& ctx, const NetAddress& a, int mode) {
  return ctx.loop.hooks.place_call ? ctx.loop.hooks.place_call(ctx, a, mode) : 0;
}

std::int16_t answer(Context& ctx, int mode) {
  return ctx.loop.hooks.handle_incoming ? ctx.loop.hooks.handle_incoming(ctx, mode) : 0;
}

// An empty optional asks for the command interpreter itself. That needs the hook; the fallback
// runs a given command and does nothing without one.
void run_program(Context& ctx, const std::optional<std::string>& command) {
  if (ctx.loop.hooks.run_command) {
    ctx.loop.hooks.run_command(ctx, command);
    return;
  }
  if (command) ctx.runner.run_shell(*command, ctx.env.for_child());
}

void call_hook(Context& ctx, const std::function<void(Context&)>& hook) {
  if (hook) hook(ctx);
}

void flush_if_full_screen(Context& ctx) {
  if (ctx.settings.full_screen && ctx.screen.vs.ready()) screen_flush(ctx);
}

// The whole status screen again after another program had the display.
void redraw_everything(Context& ctx) {
  if (!ctx.settings.full_screen) return;
  clear_screen_for_redraw(ctx);
  show_local_banner(ctx);
  show_status_screen(ctx);
}

// The cursor to the last row and a new line, so that what comes next starts clean.
void cursor_to_last_row(Context& ctx) {
  if (!ctx.settings.full_screen || !display_open(ctx)) return;
  VideoBackend& v = *ctx.screen.video;
  v.set_cursor(v.mode().rows - 1, 0);
  v.write_text("\n");
  v.flush();
}

void log_waiting(Context& ctx) { log_msg(ctx, msg::kEventWaiting, ctx.schedule.current_event + 1); }

// Line mode logs the waiting event in place of the status window; the IPC status is written in
// both modes.
void show_waiting(Context& ctx, bool with_today) {
  if (ctx.settings.full_screen) {
    set_status(ctx, ctx.msg(msg::kWaiting));
    show_next_event(ctx);
    if (with_today) show_today_at_a_glance(ctx, true);
  } else {
    log_waiting(ctx);
  }
  write_ipc_status(ctx, ctx.msg(msg::kWaitingCall));
}

void show_pending_from(Context& ctx, const OutboundCacheEntry* from) {
  if (ctx.outbound.hooks.show_list) ctx.outbound.hooks.show_list(ctx, from);
}

// Holds the state of one run of the loop. What has to outlive a run, such as seek_next_node, the
// poll address and the answer guard, is kept in ctx.loop instead.
class MailerLoop {
 public:
  explicit MailerLoop(Context& c) : ctx(c) {}

  int run() {
    enter();
    Step step = Step::restart;
    for (;;) {
      switch (step) {
        // Setting redraw makes the next end_of_pass show the waiting state and restart the timers,
        // so a restart needs no code of its own for that.
        case Step::restart:
          ctx.settings.mailer_mode = 1;
          no_answer = false;
          redraw = true;
          step = Step::end_of_pass;
          break;
        case Step::end_of_pass:
          step = end_of_pass();
          break;
        case Step::after_wait:
          step = after_wait();
          break;
        case Step::keys:
          step = key_dispatch();
          break;
        case Step::leave:
          return leave();
      }
    }
  }

 private:
  // The usual round is end_of_pass, after_wait, end_of_pass. An interruption leads to keys, whose
  // commands choose between a new pass, skipping the wait through after_wait, a restart and
  // leaving.
  enum class Step { restart, end_of_pass, after_wait, keys, leave };

  // A rescan interval below one second is raised to one, and the minute timer gets at least one
  // hundredth, so a zero setting or an exact minute does not give a timer that has already run
  // out.
  void restart_timers() {
    const Settings& s = ctx.settings;
    blank_timer = timer_set(ctx, s.blank_wait);
    reinit_timer = timer_set(ctx, s.re_init_time);
    rescan_timer = timer_after_ms(ctx, static_cast<std::int64_t>(std::max(s.read_hold_time, 1)) * 1000);
    minute_timer = timer_set(ctx, static_cast<std::uint32_t>(std::max(hundredths_to_next_minute(ctx), 1)));
  }

  void run_scheduler() {
    start_current_event(ctx);
    // An event that started asks for the short first wait again.
    if (ctx.schedule.short_wait) {
      // The request is taken once and turned into wait_unset, which checks_of_pass uses for its
      // next wait. Left set, it would bring the ten-second wait back on each pass.
      ctx.schedule.short_wait = false;
      wait_unset = true;
    }
  }

  void enter() {
    Settings& s = ctx.settings;
    s.mailer_mode = 1;
    ctx.serial.line_word_length = 3;
    ctx.serial.line_parity = 0;
    ctx.serial.line_stop_bits = 0;
    apply_line_rate(ctx);
    // The previous key table is kept so that leave() can put it back for whatever runs after the
    // mailer.
    old_keys = set_key_table(ctx, &ctx.messages.mailer_key_table);
    replay_read_log(ctx);
    if (s.full_screen) {
      clear_screen_for_redraw(ctx);
      show_status_screen(ctx);
    } else {
      show_local_banner(ctx);
    }
    read_banner_file(ctx);
    ctx.loop.random.seed(random_seed(ctx.clock.wall_seconds(), ctx.run.task_number, static_cast<long>(::getpid())));
    log_msg(ctx, msg::kBegin, ctx.run.version_text.c_str());
    fossil_ident_line(ctx, 1);
    if (!s.full_screen) ctx.out.write("\r\n");
    // Bit 0 of the flow-control setting stays off while the loop runs; leave() sends the whole
    // setting again.
    fossil_request(ctx, 0x0F, static_cast<std::uint8_t>(s.flow_control & ~1u));

    check_semaphores(ctx);
    // The events are started once with no_force still set, and the flag is then cleared, so it
    // applies to the start of the mailer and not to later scheduler runs.
    if (s.no_force) {
      start_current_event(ctx);
      s.no_force = 0;
    }
    if (s.clear_done_events) {
      clear_done_events(ctx);
      s.clear_done_events = 0;
    }
    run_scheduler();
    set_status(ctx, ctx.msg(msg::kInit));

    // The lookup works on a copy, which leaves the configured boss address as it was. A boss with
    // net -1 skips the exit; otherwise an unconfigured system or a failed lookup ends with
    // errorlevel 254.
    NetAddress boss = s.boss;
    if (!(ctx.run.system_configured && nodelist_lookup(ctx, boss, 0)) && s.boss.net != -1) {
      log_msg(ctx, msg::kSystemMisconfiguredNoEntryNodelist);
      exit_with_errorlevel(ctx, 254);
    }
    show_next_event(ctx);
    // With a carrier present a call is already up, and an init string sent now would disturb it.
    if (!line_has_carrier(ctx)) init_modem(ctx, s.init);
    restart_timers();
    restart_answer_guard(ctx);
  }

  // Undoes what enter() changed: mailer mode, flow control and the key table. The events are saved
  // first, so their state is on disk before control goes back to the caller.
  int leave() {
    save_compiled_events(ctx);
    log_msg(ctx, msg::kEnd354, ctx.run.version_text.c_str());
    ctx.settings.mailer_mode = 0;
    cursor_to_last_row(ctx);
    fossil_request(ctx, 0x0F, static_cast<std::uint8_t>(ctx.settings.flow_control));
    set_key_table(ctx, old_keys);
    return result;
  }

  Step end_of_pass() {
    if (interrupted(ctx)) return Step::keys;
    check_semaphores(ctx);
    run_scheduler();
    // A redraw also restarts the blank, modem, rescan and minute timers, so their intervals count
    // from the last activity.
    if (redraw) {
      if (ctx.settings.full_screen) {
        set_status(ctx, ctx.msg(msg::kWaiting));
        show_next_event(ctx);
      } else {
        log_waiting(ctx);
      }
      write_ipc_status(ctx, ctx.msg(msg::kWaitingCall));
      restart_timers();
    }
    checks_of_pass();
    return wait();
  }

  void minute_check() {
    if (!timer_expired(ctx, minute_timer)) return;
    show_clock(ctx);
    show_next_event(ctx);
    // The next expiry is computed from the clock and not by adding a minute, so delays do not add
    // up.
    minute_timer = timer_set(ctx, static_cast<std::uint32_t>(std::max(hundredths_to_next_minute(ctx), 1)));
  }

  void checks_of_pass() {
    const Settings& s = ctx.settings;
    minute_check();
    if (timer_expired(ctx, blank_timer)) {
      blank_timer = timer_set(ctx, s.blank_wait);
      ctx.screen.blanked = true;
      flush_if_full_screen(ctx);
    }
    // The flag is cleared after its use in end_of_pass and before the checks below, which may set
    // it again for the next pass.
    redraw = false;
    if (timer_expired(ctx, reinit_timer)) {
      set_status(ctx, ctx.msg(msg::kInit));
      log_line(ctx, ">Initializing Modem");
      init_modem(ctx, s.init);
      set_status(ctx, ctx.msg(msg::kWaiting));
      redraw = true;
      reinit_timer = timer_set(ctx, s.re_init_time);
    }
    if (timer_expired(ctx, rescan_timer)) {
      rescan_and_report(ctx, false);
      redraw = true;
      rescan_timer = timer_after_ms(ctx, static_cast<std::int64_t>(std::max(s.read_hold_time, 1)) * 1000);
      ctx.loop.seek_next_node = true;
    }
    const EventRecord* e = current_event(ctx);
    // Without an event, or in a send-only one, the line is not answered. A standing call is the
    // exception made in wait().
    no_answer = e == nullptr || (e->behavior & kEventSendOnly) != 0;
    if (wait_unset) {
      wait_timer = timer_after_ms(ctx, kFirstWaitMs);
      wait_unset = false;
    } else {
      wait_timer = random_wait(ctx, e ? e->avg_wait : kNoEventAverage);
    }
  }

  Step wait() {
    while (!timer_expired(ctx, wait_timer) && !interrupted(ctx)) {
      check_semaphores(ctx);
      if (check_rescan_flag(ctx)) {
        rescan_and_report(ctx, false);
        redraw = true;
        ctx.loop.seek_next_node = true;
      }
      show_alive(ctx);
      run_scheduler();
      // Sleeps no longer than the next minute change, so the clock on the screen moves on time
      // even during a long wait.
      give_time_slice_until(ctx, std::min(wait_timer, minute_timer));
      minute_check();
      // A call standing on standard input and output is the one call this run has:
      // answered whatever the event, and when it is over the mailer ends.
      const bool standing = line_is_standing_call(ctx);
      if (standing && !line_has_carrier(ctx)) return leave_with(kLoopEndProgram);
      if (!no_answer || standing) {
        // The time spent on a handled call is added to the deadline: after a call of 90 seconds
        // the wait ends 90,000 ms later, and the rest of the pause is still observed before
        // dialling.
        const std::int64_t before = ctx.clock.monotonic_ms();
        const std::int16_t r = answer(ctx, 0);
        redraw = r != 0;
        // A call taken does not count as waiting; an idle look at the line is the
        // waiting itself (it gives up the time slice), so it is not added back.
        if (r != 0) {
          // The caller may have collected its mail in that session, so its entry is dropped before
          // the waiting screen is shown again.
          drop_remote_entry(ctx, outcome(ctx).remote);
          show_waiting(ctx, true);
          redraw = false;
          wait_timer += ctx.clock.monotonic_ms() - before;
        }
      }
    }
    return Step::after_wait;
  }

  Step after_wait() {
    check_semaphores(ctx);
    run_scheduler();
    if (interrupted(ctx)) return Step::keys;
    const EventRecord* e = current_event(ctx);
    // Calling needs an event that is not receive-only. Without one the pass gives its time slice
    // away and starts again.
    if (e && (e->behavior & kEventReceiveOnly) == 0) return call_step();
    give_time_slice(ctx);
    return Step::end_of_pass;
  }

  Step call_step() {
    MailerLoopState& L = ctx.loop;
    // The flag stays set while next_node_to_call finds a node and writes it to poll_address. Once
    // nothing is found it stays off until a rescan, a window or a key sets it again.
    if (L.seek_next_node) L.seek_next_node = next_node_to_call(ctx, L.poll_address) != 0;
    if (L.seek_next_node) {
      redraw = call_next_node(ctx, L.poll_address, no_answer) != 0;
      return Step::end_of_pass;
    }
    const EventRecord* e = current_event(ctx);
    if (!e || (e->behavior & kEventDynamic) == 0) return Step::end_of_pass;
    // A dynamic event ends when there is nothing left to call. Before that is believed, the
    // outbound is rescanned once, retrying each tenth of a second until a scan really took place,
    // and the call round looks again.
    if (!dynamic_rescanned) {
      while (rescan_and_report(ctx, true) != kRescanScanned) pause_tenths(ctx, 1);
      dynamic_rescanned = true;
      L.seek_next_node = true;
      return Step::after_wait;
    }
    if (ctx.settings.blank_wake_mode == 0) {
      ctx.screen.blanked = false;
      flush_if_full_screen(ctx);
    }
    // The number is taken before the event is marked done, so the log names the event that ended
    // whatever the marking changes.
    const int number = ctx.schedule.current_event + 1;
    mark_current_event_done(ctx);
    log_line(ctx, ":%s %s %d", ctx.msg(msg::kEnd76), ctx.msg(msg::kDynamicEvent), number);
    wait_unset = true;
    dynamic_rescanned = false;
    return Step::restart;
  }

  Step junk() {
    log_msg(ctx, msg::kJunkCharacterKeyboardContinuing);
    redraw = true;
    return Step::end_of_pass;
  }

  Step leave_with(int r) {
    result = r;
    return Step::leave;
  }

  // A rescan that every line makes (touch), then the call round looks again.
  void rescan_all() {
    rescan_and_report(ctx, true);
    redraw = true;
    ctx.loop.seek_next_node = true;
  }

  Step key_dispatch() {
    ctx.screen.blanked = false;
    flush_if_full_screen(ctx);
    // The signal is tested first, so a stop request wins over keys still in the buffer.
    if (const int signo = stop_signal()) {
      log_line(ctx, "!Stop requested by signal %d (%s)", signo, signo == SIGHUP ? "SIGHUP" : "SIGTERM");
      return leave_with(kLoopEndProgram);
    }
    // No key left at this point means that Ctrl-C caused the interruption. The test has to come
    // before FOSSIL function 0Eh, which waits until a key arrives.
    if (take_ctrl_c() || !key_waiting(ctx)) {
      log_msg(ctx, msg::kExitRequestedKeyboard);
      return leave_with(kLoopEndProgram);
    }
    blank_timer = timer_set(ctx, ctx.settings.blank_wait);
    const std::uint16_t code = translate_key(ctx, fossil_request(ctx, 0x0E, 0));
    const int high = code >> 8;
    // The high byte FEh marks a mailer command and the low byte its number, so FE21h reaches
    // command() as 21h, the first function key. Numbers past the last command count as junk.
    if (high == 0xFE && (code & 0xff) <= kMailerCommandLast) return command(code & 0xff);
    if (high == 0xFE || high == 0xFF) return junk();
    const int ch = std::toupper(code & 0xff);
    if (ch == 0x03) {
      log_msg(ctx, msg::kExitRequestedKeyboard);
      return leave_with(kLoopEndProgram);
    }
    if (ch == ' ') {
      redraw = true;
      return Step::end_of_pass;
    }
    return junk();
  }

  Step command(int n) {
    Settings& s = ctx.settings;
    MailerLoopState& L = ctx.loop;
    MailerLoopHooks& h = L.hooks;
    const EventRecord* e = current_event(ctx);
    if (n >= kFirstFunctionKey && n <= kLastFunctionKey) {
      // The ten keys give 10 to 100: 21h gives 10 and 2Ah, nine further on, gives 100.
      const int level = 10 * (n - kFirstFunctionKey + 1);
      log_msg(ctx, msg::kFunctionKeyExitErrorlevel, level);
      exit_with_errorlevel(ctx, level);
      return Step::end_of_pass;
    }
    if (n >= kFirstShell && n <= kLastShell) {
      keyboard_shell(n - kFirstShell + 1);
      return Step::end_of_pass;
    }
    switch (n) {
      case kAnswer:
        if (s.answer) send_modem_string(ctx, s.answer, false);
        break;
      case kReinit:
        hang_up(ctx);
        redraw = true;
        break;
      case kCallNow:
        if (e && (e->behavior & kEventReceiveOnly)) {
          log_msg(ctx, msg::kCallsNotPermittedDuringEvent);
          return Step::after_wait;
        }
        log_msg(ctx, msg::kImmediateCallRequested);
        // Going to after_wait skips the rest of the wait, so the dial follows at once. With redraw
        // off, the timers are not restarted for it.
        redraw = false;
        L.seek_next_node = true;
        return Step::after_wait;
      case kPollBoss:
        poll_node(ctx, &s.boss);
        redraw = true;
        break;
      case kPollAsk:
        poll_node(ctx, nullptr);
        redraw = true;
        break;
      case kPollWindow:
        if (h.poll_node_window && h.poll_node_window(ctx, 0) > 0) rescan_all();
        break;
      case kRescan:
        rescan_all();
        break;
      case kTerminal:
        log_msg(ctx, msg::kKeyboardRequestEnterTerminalMode);
        return leave_with(kLoopTerminalMode);
      case kReader:
        run_reader(ctx);
        redraw = true;
        break;
      case kExit:
        log_msg(ctx, msg::kExitRequestedKeyboard);
        return leave_with(kLoopEndProgram);
      case kShellInterpreter:
        command_shell();
        break;
      case kGet:
      case kSend: {
        const auto& window = n == kGet ? h.get_file_window : h.send_file_window;
        const int r = window ? window(ctx, 0) : 0;
        // The get and send windows share one convention: negative is a failure, zero means nothing
        // was queued and positive calls for a rescan. The kill window differs, with zero as its
        // success.
        if (r < 0) {
          if (n == kGet)
            log_msg(ctx, msg::kCouldNotDoGET);
          else
            log_msg(ctx, msg::kCouldNotDoSend);
        } else if (r > 0) {
          rescan_all();
        }
        break;
      }
      case kKill:
        if (h.kill_mail_window) {
          if (h.kill_mail_window(ctx, 0) != 0)
            log_msg(ctx, msg::kCouldNotDoKill);
          else
            rescan_all();
        }
        break;
      case kZoom:
        zoom();
        break;
      case kHelp:
        show_mailer_help(ctx);
        redraw = true;
        break;
      case kBlank:
        ctx.screen.blanked = true;
        flush_if_full_screen(ctx);
        break;
      case kWipe:
        if (s.full_screen) {
          clear_screen_for_redraw(ctx);
          flush_if_full_screen(ctx);
        }
        break;
      case kRestartEvents:
        restart_nonforced_events(ctx);
        return Step::restart;
      case kEventDone:
        if (e) mark_current_event_done(ctx);
        return Step::restart;
      case kClearToday: {
        TodayStats& t = ctx.schedule.today;
        // The day stamp survives the clearing, so the zeroed figures still belong to the same day.
        // The copy taken at connect is reset along with them, so that the two agree.
        const std::int32_t stamp = t.day_stamp;
        t = TodayStats{};
        t.day_stamp = stamp;
        ctx.schedule.today_at_connect = t;
        show_today_at_a_glance(ctx, true);
        break;
      }
      case kDown: case kUp: case kPageDown: case kPageUp: case kHome: case kEnd:
        move_pending(n);
        break;
      case kActivityNewer: case kActivityOlder: case kActivityPageNewer: case kActivityPageOlder:
      case kActivityOldest: case kActivityNewest:
        move_activity(n);
        break;
      default:
        return junk();
    }
    return Step::end_of_pass;
  }

  void command_shell() {
    log_msg(ctx, msg::kShellingCommandInterpreter);
    cursor_to_last_row(ctx);
    set_cursor_visible(ctx, 1);
    display_close(ctx);
    ctx.out.write(ctx.msg(msg::kTypeExitReturnSorvathmail));
    // DTR is low while the interpreter runs and is raised again at the end, after the rescan that
    // picks up what was changed in the outbound meanwhile.
    fossil_request(ctx, 0x06, 0);
    call_hook(ctx, ctx.loop.hooks.set_shell_prompt);
    run_program(ctx, std::nullopt);
    redraw_everything(ctx);
    log_msg(ctx, msg::kSorvathmailReactivated);
    rescan_and_report(ctx, false);
    raise_dtr(ctx);
    redraw = true;
  }

  void keyboard_shell(int n) {
    // Shells are numbered from 1 on the keyboard and from 0 in the settings; command() passes 1 to
    // 9.
    const auto& command = ctx.settings.shells[static_cast<std::size_t>(n - 1)];
    if (!command) {
      log_msg(ctx, msg::kNoKeyboardShell, n);
      return;
    }
    log_msg(ctx, msg::kExecutingKeyboardShell, n);
    // The modem gets its busy string while DTR is still up, then DTR drops and the port is
    // released. The way back runs in reverse: port, DTR, init string.
    init_modem(ctx, ctx.settings.busy);
    lower_dtr(ctx);
    call_hook(ctx, ctx.loop.hooks.release_for_spawn);
    cursor_to_last_row(ctx);
    set_cursor_visible(ctx, 1);
    run_program(ctx, command);
    call_hook(ctx, ctx.loop.hooks.resume_after_spawn);
    log_msg(ctx, msg::kReturningKeyboardShell);
    redraw = true;
    redraw_everything(ctx);
    if (!ctx.settings.full_screen) show_local_banner(ctx);
    rescan_and_report(ctx, false);
    raise_dtr(ctx);
    init_modem(ctx, ctx.settings.init);
    restart_answer_guard(ctx);
  }

  void zoom() {
    OutboundCache& c = ctx.outbound;
    auto show_head = [&] {
      redraw = true;
      ctx.loop.seek_next_node = true;
      c.cursor = c.entries.begin();
      show_pending_from(ctx, c.entries.empty() ? nullptr : &*c.entries.begin());
    };
    if (c.entries.empty()) {
      // An empty list may just not have been scanned yet, so it is scanned once before the zoom is
      // given up.
      rescan_outbound(ctx, false, false);
      if (c.entries.empty()) return;
      show_head();
    }
    if (ctx.loop.hooks.outbound_zoom_window && ctx.loop.hooks.outbound_zoom_window(ctx)) show_head();
  }

  // The pending window shows four nodes; the call round goes on from the one on top.
  void move_pending(int n) {
    OutboundCache& c = ctx.outbound;
    auto& list = c.entries;
    if (list.empty()) {
      if (n == kHome || n == kEnd) show_pending_from(ctx, nullptr);
      return;
    }
    // A cursor at the end stands for no position, so movement starts from the first node.
    auto it = c.cursor == list.end() ? list.begin() : c.cursor;
    const auto last = std::prev(list.end());
    // The last node in the last of the four rows.
    auto last_page = [&] {
      auto p = last;
      for (int i = 0; i < kPendingRows - 1 && p != list.begin(); ++i) --p;
      return p;
    };
    // Keeps the window full. With ten nodes, counted from 0, the last page starts at 6: a page
    // down from 4 reaches 8 and is set back to 6. With fewer than four nodes the page starts at
    // the first one.
    auto keep_last_in_view = [&](decltype(it) p) {
      const auto page = last_page();
      return std::distance(list.begin(), p) > std::distance(list.begin(), page) ? page : p;
    };
    switch (n) {
      case kDown:
        if (it != last) ++it;
        it = keep_last_in_view(it);
        break;
      case kUp:
        if (it != list.begin()) --it;
        break;
      case kPageDown:
        for (int i = 0; i < kPendingRows && it != last; ++i) ++it;
        it = keep_last_in_view(it);
        break;
      case kPageUp:
        for (int i = 0; i < kPendingRows && it != list.begin(); ++i) --it;
        break;
      case kHome:
        it = list.begin();
        break;
      case kEnd:
        it = last_page();
        break;
      default:
        break;
    }
    c.cursor = it;
    show_pending_from(ctx, &*it);
  }

  void move_activity(int n) {
    ScreenState& sc = ctx.screen;
    ActivityHistory& h = sc.history;
    if (!ctx.settings.full_screen || !sc.activity_window || !h.ready()) return;
    const int rows = sc.activity_window->inner_height;
    if (h.lines <= rows) return;
    // The slot at next may still be empty, in which case the newest line is the one before it, but
    // never below 0.
    const int newest = h.line(h.next)[0] != '\0' ? h.next : std::max(h.next - 1, 0);
    // The lowest position still fills the window: with 10 rows and the newest line at 49 it is 9,
    // so a page back from 15 stops at 9 and not at 5. Taking the minimum also keeps the lower
    // bound within the upper one, which std::clamp requires.
    const int oldest = std::min(rows - 1, newest);
    int top = h.top;
    switch (n) {
      case kActivityNewer: ++top; break;
      case kActivityOlder: --top; break;
      case kActivityPageNewer: top += rows; break;
      case kActivityPageOlder: top -= rows; break;
      case kActivityOldest: top = oldest; break;
      default: top = newest; break;
    }
    h.top = std::clamp(top, oldest, newest);
    redraw_activity_window(ctx);
    screen_flush(ctx);
  }

  Context& ctx;
  const KeyTable* old_keys = nullptr;
  bool redraw = true;
  bool no_answer = false;
  // Starts true, so the first wait of a run is the fixed one.
  bool wait_unset = true;
  bool dynamic_rescanned = false;
  int result = kLoopEndProgram;
  // Deadlines on the monotonic clock in milliseconds, not durations; that is why they can be
  // compared with each other and moved by adding elapsed time.
  Timer wait_timer = 0, blank_timer = 0, reinit_timer = 0, rescan_timer = 0, minute_timer = 0;
};

}  // namespace

std::uint32_t random_seed(std::int64_t wall_seconds, int task, long pid) {
  // Each input spread over all bits (a 64-bit mix), so a difference of one in any of them
  // moves the whole sequence.
  std::uint64_t x = static_cast<std::uint64_t>(wall_seconds);
  for (std::uint64_t part : {static_cast<std::uint64_t>(task), static_cast<std::uint64_t>(pid)}) {
    // Earlier parts are mixed through the shifts of x, so swapping task and process number gives
    // another seed.
    x ^= part + 0x9e3779b97f4a7c15ull + (x << 6) + (x >> 2);
    x ^= x >> 31;
    x *= 0xbf58476d1ce4e5b9ull;
    x ^= x >> 27;
  }
  return static_cast<std::uint32_t>(x ^ (x >> 32));
}

Timer random_wait(Context& ctx, std::int64_t avg) {
  // The current time is a deadline already reached, so an average of zero or less means no wait.
  if (avg <= 0) return ctx.clock.monotonic_ms();
  const auto r = static_cast<std::int64_t>(ctx.loop.random() & 0x7fffffff);
  // Spreads evenly around the average: for 10 the remainder is 0 to 10 and 5 is added, so 5 to 15
  // seconds; for 5 it is 2 to 7 seconds.
  return timer_after_ms(ctx, ((r % (avg + 1)) + avg / 2) * 1000);
}

void read_banner_file(Context& ctx) {
  // Cleared first, so a missing file leaves no old banner behind. Text beyond 1024 bytes is not
  // read.
  ctx.loop.banner_text.clear();
  std::FILE* f = std::fopen(path_for_create("SORVATH.BAN").c_str(), "rb");
  if (!f) return;
  char buf[kBannerMax];
  const std::size_t n = std::fread(buf, 1, sizeof buf, f);
  std::fclose(f);
  ctx.loop.banner_text.assign(buf, n);
}

std::int16_t call_next_node(Context& ctx, const NetAddress& address, bool no_answer) {
  OutboundCache& c = ctx.outbound;
  TodayStats& today = ctx.schedule.today;
  // The address shown as next is the one after the cursor, wrapping to the front of the list at
  // its end. With an empty list the old address stays.
  if (c.cursor != c.entries.end() && std::next(c.cursor) != c.entries.end())
    today.next_call_address = std::next(c.cursor)->address;
  else if (!c.entries.empty())
    today.next_call_address = c.entries.front().address;

  const EventRecord* e = current_event(ctx);
  const bool crash_event = e && ((e->behavior & kEventCrash) || (e->behavior2 & kEventCmCrash));
  const bool has_crash = c.cursor != c.entries.end() && (c.cursor->mail_flags & kMailCrash);
  // The crash-only mode needs both a crash event and crash mail for the node under the cursor;
  // otherwise the call is an ordinary scheduled one.
  std::int16_t r = place(ctx, address, crash_event && has_crash ? -1 : 0);

  // Only a dial that was really made is booked. A session that ran but failed and a dial without
  // connection are counted as different kinds of bad call.
  if (r == 1 || r == 2) {
    const SessionOutcome o = outcome(ctx);
    if (r == 1 && o.session_ok) {
      bad_call_counter(ctx, address, kBadCallCompleted, o.transfer_started);
      update_after_session(ctx, o.remote_addresses);
    } else {
      bad_call_counter(ctx, address, r == 1 ? kBadCallFailedSession : kBadCallNoConnect);
    }
    if (o.got_mail || o.got_mail_packet || o.got_compressed_mail) {
      rescan_and_report(ctx, true);
      call_hook(ctx, ctx.loop.hooks.run_after_session_exits);
    }
    redraw_status(ctx);
  }
  if (r == -1) log_msg(ctx, msg::kIncomingCallDialAborted);
  // A negative result means that the line rang during the dial. It is answered here if the event
  // allows it and a minute has passed since the guard was last started; the answer's result then
  // replaces the dial's.
  if (r < 0 && !no_answer && timer_expired(ctx, ctx.loop.answer_guard)) {
    const std::int16_t a = answer(ctx, 1);
    if (a != 0) {
      // The outcome is read afresh, because it now describes the caller and not the node that was
      // being dialled.
      drop_remote_entry(ctx, outcome(ctx).remote);
      if (ctx.settings.full_screen) {
        set_status(ctx, ctx.msg(msg::kWaiting));
        show_next_event(ctx);
        show_today_at_a_glance(ctx, true);
      }
    }
    r = a;
  }
  return r;
}

// A null address asks the user. The result is -1 when no usable address came of it and 0 once a
// call was tried, whether or not it succeeded.
int poll_node(Context& ctx, const NetAddress* address) {
  MailerLoopState& L = ctx.loop;
  Settings& s = ctx.settings;
  if (address) {
    L.poll_address = *address;
  } else {
    log_msg(ctx, msg::kEnteringPollMode);
    if (!s.full_screen) {
      ctx.out.write("\r\n");
      clear_to_end_of_line(ctx);
      ctx.out.write(ctx.msg(msg::kPleaseEnterNetNodeNumber));
      std::string text;
      NetAddress a{};
      // Read through the keyboard, with the semaphores looked at meanwhile (FORCEXIT).
      if (!prompt_address(ctx, text, [](Context& c) { check_semaphores(c); }) || text.empty() || !parse_address_or_name(ctx, text, a) ||
          !nodelist_lookup(ctx, a, 1))
        return -1;
      L.poll_address = a;
    } else if (!L.hooks.ask_poll_address || L.hooks.ask_poll_address(ctx, L.poll_address) == 0) {
      log_msg(ctx, msg::kPollCompleted);
      return -1;
    }
  }
  // Set around the dial and cleared straight after the booking, so that later scheduled calls do
  // not run as single polls.
  ctx.run.single_poll = 1;
  if (s.full_screen && ctx.screen.status_window) {
    window_puts_at(ctx, *ctx.screen.status_window, 0, 1,
                   format("%s %s", ctx.msg(msg::kCurrentlyPollingNode), format_address(ctx, L.poll_address).c_str()));
    screen_flush(ctx);
  }
  const std::int16_t r = place(ctx, L.poll_address, 1);
  if (r == 1) {
    const SessionOutcome o = outcome(ctx);
    if (o.session_ok) {
      // After a good session the cursor moves to the polled node, if it has an entry, and the call
      // round goes on from there. A poll that fails is not booked here.
      if (OutboundCacheEntry* e = find_cache_entry(ctx, L.poll_address))
        ctx.outbound.cursor = ctx.outbound.iterator_of(e);
      bad_call_counter(ctx, L.poll_address, kBadCallCompleted, o.transfer_started);
      update_after_session(ctx, o.remote_addresses);
    }
  }
  ctx.run.single_poll = 0;
  log_msg(ctx, msg::kPollCompleted);
  if (s.full_screen) {
    redraw_status(ctx);
    clear_status_window(ctx);
  }
  raise_dtr(ctx);
  init_modem(ctx, s.init);
  return 0;
}

void run_reader(Context& ctx) {
  const Settings& s = ctx.settings;
  if (!s.reader) {
    ctx.out.write("\r\n");
    log_msg(ctx, msg::kNoMessageReaderInvoke);
    ctx.out.write("\r\n");
    return;
  }
  set_cursor_visible(ctx, 1);
  log_msg(ctx, msg::kDisablingModem);
  // The same order as for a keyboard shell: busy string, then DTR down, and afterwards DTR up
  // before the init string.
  init_modem(ctx, s.busy);
  lower_dtr(ctx);
  log_msg(ctx, msg::kInvokingMessageReader);
  display_close(ctx);
  run_program(ctx, s.reader);
  if (s.full_screen) display_init(ctx);
  redraw_everything(ctx);
  log_msg(ctx, msg::kMessageReaderReturnedSorvathmail);
  // The reader may have written new mail, so the outbound is scanned and the call round is told to
  // look again.
  rescan_and_report(ctx, false);
  ctx.loop.seek_next_node = true;
  log_msg(ctx, msg::kEnablingModem);
  raise_dtr(ctx);
  init_modem(ctx, s.init);
  restart_answer_guard(ctx);
}

// Started after the modem has been initialised. Until it runs out, call_next_node leaves a ring
// that cut a dial short to the ordinary wait.
void restart_answer_guard(Context& ctx) { ctx.loop.answer_guard = timer_set(ctx, kAnswerGuard); }

// A new object for each run, so waits and flags start afresh; the result tells the caller whether
// to end the program or to enter terminal mode.
int mailer_loop(Context& ctx) {
  MailerLoop loop(ctx);
  return loop.run();
}

}  // namespace sv
