// The production wiring: what install_subsystems binds, and what the bound hooks do.
#include "core/subsystems.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/schedule/scheduler.h"
#include "core/line/modem.h"
#include "core/line/rates.h"
#include "core/mailer/mailer_loop_state.h"
#include "core/mailer/mailer_state.h"
#include "core/mailer/terminal_state.h"
#include "core/mode_hooks.h"
#include "core/outbound/outbound_cache.h"
#include "core/mailer/statistics.h"
#include "core/outbound/rescan.h"
#include "core/screen/status_screen.h"
#include "core/screen/virtual_screen.h"
#include "session/session.h"
#include "tests/core/screen/screen_fixture.h"
#include "tests/support/english_messages.h"
#include "tests/support/test_context.h"

namespace sv {
namespace {

// Every hook the real program has, each named, and whether the production wiring bound it.
struct HookCheck {
  std::vector<std::pair<std::string, bool>> hooks;
  // A template, because the hooks have different signatures; anything that can be tested as a bool
  // fits.
  template <class F>
  void add(const char* name, const F& hook) {
    // A std::function converts to true when it holds a target, so the check reads the binding
    // without calling the hook.
    hooks.emplace_back(name, static_cast<bool>(hook));
  }
};
// The owner is stringized as it is written at the call, so a name reads "m.place_call" or
// "ctx.rate_hooks.show_port_speed". The prefix matters: place_call, run_command and flag_file each
// occur under two owners. A name put into not_built must use this same spelling.
#define SV_HOOK(check, owner, member) (check).add(#owner "." #member, (owner).member)

// A hook struct holds hooks alone: a member added without a line below fails the build.
template <class Hooks>
constexpr bool holds_hooks(std::size_t n) {
  // Counts members by size, taking a std::function to be equally large whatever its signature. It
  // sees only how many there are: a struct that grows by one hook stops the build at its
  // static_assert, where both the number and a new SV_HOOK line are due.
  return sizeof(Hooks) == n * sizeof(std::function<void()>);
}

// Collects each hook with its bound state first and judges them all in one loop at the end, so a
// single run reports every hook that is wrong.
TEST(ProductionWiring, EveryHookIsBoundButThoseOfPartsNotBuilt) {
  // The hooks of Parts not built yet, by name; the list shrinks as they land.
  const std::set<std::string> not_built = {};

  test::ScreenRig rig;
  Context& ctx = rig.ctx();
  install_subsystems(ctx);
  ctx.settings.system = "S";
  // Has to come before the checks: activity_add_line of the log is bound by building the screen,
  // not by install_subsystems alone.
  build_status_screen(ctx);
  HookCheck c;

  // The number equals the SV_HOOK lines of the block below, here 29 for ModeHooks; the later
  // blocks pair up the same way.
  static_assert(holds_hooks<ModeHooks>(29));
  const ModeHooks& m = ctx.hooks;
  SV_HOOK(c, m, load_messages);
  SV_HOOK(c, m, clear_today);
  SV_HOOK(c, m, load_schedule);
  SV_HOOK(c, m, open_logs);
  SV_HOOK(c, m, reset_flag_files);
  SV_HOOK(c, m, build_protocol_menu);
  SV_HOOK(c, m, open_line);
  SV_HOOK(c, m, full_screen_possible);
  SV_HOOK(c, m, after_line_open);
  SV_HOOK(c, m, write_ipc_status);
  SV_HOOK(c, m, parse_poll_address);
  SV_HOOK(c, m, load_phone_set);
  SV_HOOK(c, m, open_main_windows);
  SV_HOOK(c, m, copy_today_at_connect);
  SV_HOOK(c, m, mailer_loop);
  SV_HOOK(c, m, terminal_mode);
  SV_HOOK(c, m, show_polling);
  SV_HOOK(c, m, place_call);
  SV_HOOK(c, m, hang_up_without_carrier);
  SV_HOOK(c, m, clear_screen);
  SV_HOOK(c, m, redraw_status);
  SV_HOOK(c, m, read_key);
  SV_HOOK(c, m, discard_typeahead);
  SV_HOOK(c, m, show_fossil_ident);
  SV_HOOK(c, m, save_activity_window);
  SV_HOOK(c, m, close_display);
  SV_HOOK(c, m, modem_busy_and_drop_dtr);
  SV_HOOK(c, m, close_line);
  SV_HOOK(c, m, merge_task_logs);

  static_assert(holds_hooks<SchedulerHooks>(11));
  const SchedulerHooks& sch = ctx.schedule.hooks;
  SV_HOOK(c, sch, show_event);
  SV_HOOK(c, sch, redraw_today);
  SV_HOOK(c, sch, wake_screen);
  SV_HOOK(c, sch, delete_bad_call_counters);
  SV_HOOK(c, sch, rescan_outbound);
  SV_HOOK(c, sch, before_clean_pack);
  SV_HOOK(c, sch, after_clean_pack);
  SV_HOOK(c, sch, restart_answer_guard);
  SV_HOOK(c, sch, errorlevel_exit);
  SV_HOOK(c, sch, run_errorlevel_shell);
  SV_HOOK(c, sch, run_command);

  static_assert(holds_hooks<CallHooks>(6));
  const CallHooks& calls = ctx.mailer.hooks;
  SV_HOOK(c, calls, session_reset);
  SV_HOOK(c, calls, session_dispatch);
  SV_HOOK(c, calls, session_cleanup);
  SV_HOOK(c, calls, fax_receive);
  SV_HOOK(c, calls, send_text_to_remote);
  SV_HOOK(c, calls, flag_file);

  static_assert(holds_hooks<MailerLoopHooks>(14));
  const MailerLoopHooks& loop = ctx.loop.hooks;
  SV_HOOK(c, loop, place_call);
  SV_HOOK(c, loop, handle_incoming);
  SV_HOOK(c, loop, session_outcome);
  SV_HOOK(c, loop, run_command);
  SV_HOOK(c, loop, set_shell_prompt);
  SV_HOOK(c, loop, release_for_spawn);
  SV_HOOK(c, loop, resume_after_spawn);
  SV_HOOK(c, loop, run_after_session_exits);
  SV_HOOK(c, loop, poll_node_window);
  SV_HOOK(c, loop, get_file_window);
  SV_HOOK(c, loop, send_file_window);
  SV_HOOK(c, loop, kill_mail_window);
  SV_HOOK(c, loop, outbound_zoom_window);
  SV_HOOK(c, loop, ask_poll_address);

  static_assert(holds_hooks<ModemHooks>(5));
  const ModemHooks& modem = ctx.modem.hooks;
  SV_HOOK(c, modem, run_dial_script);
  SV_HOOK(c, modem, show_status);
  SV_HOOK(c, modem, redraw_bottom_line);
  SV_HOOK(c, modem, redraw_screen);
  SV_HOOK(c, modem, spawn_no_ok);

  static_assert(holds_hooks<RateHooks>(2));
  SV_HOOK(c, ctx.rate_hooks, set_line_params);
  SV_HOOK(c, ctx.rate_hooks, show_port_speed);

  static_assert(holds_hooks<OutboundHooks>(3));
  const OutboundHooks& out = ctx.outbound.hooks;
  SV_HOOK(c, out, call_cost);
  SV_HOOK(c, out, show_list);
  SV_HOOK(c, out, show_status);

  static_assert(holds_hooks<ScreenHooks>(2));
  SV_HOOK(c, ctx.screen.hooks, show_alive);
  SV_HOOK(c, ctx.screen.hooks, show_last_session);

  static_assert(holds_hooks<TerminalHooks>(2));
  SV_HOOK(c, ctx.terminal.hooks, receive_files);
  SV_HOOK(c, ctx.terminal.hooks, send_files);

  // The status screen takes the log's lines once it is built.
  SV_HOOK(c, ctx.log, activity_add_line);
  // The log and the serial state get no size check, as the serial state holds more than hooks. A
  // hook added to either must be listed here by hand.
  SV_HOOK(c, ctx.serial, screen_cursor_row);
  SV_HOOK(c, ctx.serial, screen_cursor_col);

  static_assert(holds_hooks<SessionHandlers>(14));
  // The session handlers come from a function, not from the context, so this block checks the
  // returned set.
  const SessionHandlers sh = built_session_handlers();
  SV_HOOK(c, sh, emsi_call);
  SV_HOOK(c, sh, emsi_answer);
  SV_HOOK(c, sh, yoohoo_call);
  SV_HOOK(c, sh, yoohoo_answer);
  SV_HOOK(c, sh, hydra_init);
  SV_HOOK(c, sh, hydra);
  SV_HOOK(c, sh, hydra_deinit);
  SV_HOOK(c, sh, janus_session);
  SV_HOOK(c, sh, wazoo_session);
  SV_HOOK(c, sh, fts0001_send_session);
  SV_HOOK(c, sh, fts0001_recv_session);
  SV_HOOK(c, sh, hand_off_to_bbs);
  SV_HOOK(c, sh, hand_off_to_external_mailer);
  SV_HOOK(c, sh, flag_file);

  // Works in both directions: a hook missing from not_built must be bound, and one listed there
  // must still be empty. With the empty set every hook has to be bound.
  for (const auto& [name, bound] : c.hooks) {
    if (not_built.count(name))
      EXPECT_FALSE(bound) << name << " is bound now: take it off the list of Parts not built";
    else
      EXPECT_TRUE(bound) << name << " is left empty by the production wiring";
  }
}
#undef SV_HOOK

// An event that starts looks at the outbound at once, not only at the first call step.
TEST(ProductionWiring, AnEventThatStartsRescansTheOutbound) {
  test::TestContext t;
  test::TempDir dir;
  // The English texts are needed because the test looks for a message by its wording.
  test::install_english_messages(t.ctx.messages);
  install_subsystems(t.ctx);
  dir.mkdir("out");
  // The name is net and node as four hex digits each: 0064h is 100 and 0005h is 5.
  dir.write("out/00640005.CUT", "mail");
  t.ctx.settings.hold = dir.path() + "/out/";
  t.ctx.settings.task_path = dir.path() + "/";
  t.ctx.settings.own_addresses[0] = NetAddress{1, 100, 1, 0, nullptr};
  t.clock.set_local(2026, 12, 23, 12, 0, 0);
  EventRecord e;
  // Minute 0, 1440 minutes long and all seven day bits set: the event covers the whole day on any
  // weekday, so it is the current one at the noon set above.
  e.start_minute = 0;
  e.length = 1440;
  e.days = 0x7f;
  t.ctx.schedule.events.push_back(e);
  // The test never calls the rescan itself; the outbound entries checked below have to come from
  // starting the event.
  start_current_event(t.ctx);
  EXPECT_EQ(t.ctx.schedule.current_event, 0);
  EXPECT_TRUE(t.ctx.loop.seek_next_node);
  // Paths are shown as the system spells them.
  EXPECT_NE(t.out.out.find("Unable to open ./NODELIST.IDX."), std::string::npos) << t.out.out;
  EXPECT_FALSE(t.ctx.outbound.entries.empty());
}

// "Last:" and the pending-row highlight, drawn by what production installs.
TEST(ProductionWiring, LastSessionAndThePendingRowShowOnTheStatusScreen) {
  test::ScreenRig rig;
  Context& ctx = rig.ctx();
  install_subsystems(ctx);
  ctx.settings.system = "S";
  build_status_screen(ctx);
  // Point 0 is left out of the shown address, giving "2:999/8". With the label and its padding, 5
  // + 7 + 7 characters, it fills the 19 columns read below exactly.
  show_last_session(ctx, kLastWazoo, NetAddress{2, 999, 8, 0, nullptr});
  screen_flush(ctx);
  // Today at a Glance: row 1 + border, column 20 + border; its fifth line.
  EXPECT_EQ(rig.video().row_text(6, 21, 19), "Last:       2:999/8");
  // Shown again with the window's other lines.
  show_today_at_a_glance(ctx, true);
  EXPECT_EQ(rig.video().row_text(6, 21, 19), "Last:       2:999/8");

  // The highlight runs over 37 cells, columns 42 to 78. The checks take both ends and the cell
  // just after, column 79, which must keep the normal 07h.
  mark_pending_row(ctx, kRowCalling);
  EXPECT_EQ(rig.video().attr_at(3, 42), 0x70) << "the first node row, in the highlight colour";
  EXPECT_EQ(rig.video().attr_at(3, 42 + 36), 0x70);
  EXPECT_EQ(rig.video().attr_at(3, 42 + 37), 0x07);
  mark_pending_row(ctx, kRowNormal);
  EXPECT_EQ(rig.video().attr_at(3, 42), 0x07);
}

// A rescan ends with the next event shown, not with its lines blank until the minute.
TEST(ProductionWiring, ARescanEndsWithTheNextEventShown) {
  test::ScreenRig rig;
  Context& ctx = rig.ctx();
  test::TempDir dir;
  install_subsystems(ctx);
  // The directory stays empty, so the event line must appear even when the rescan finds no mail.
  dir.mkdir("out");
  ctx.settings.hold = dir.path() + "/out/";
  ctx.settings.task_path = dir.path() + "/";
  rig.tc_.clock.set_local(2025, 6, 14, 10, 0);
  EventRecord e;
  // 12:30 is minute 750 and the clock stands at 10:00, minute 600; the 150 minutes between are the
  // "2h 30min" expected below.
  e.start_minute = 12 * 60 + 30;
  e.length = 60;
  e.days = 0x7F;
  e.name = "Mail hour";
  ctx.schedule.events = {e};
  build_status_screen(ctx);
  // The clock is not moved after this call, so no change of minute can help to draw the line.
  rescan_outbound(ctx, true, false);
  screen_flush(ctx);
  // The event at index 0 is shown as number 1. The text is exactly 38 characters, the whole width
  // read.
  EXPECT_EQ(rig.video().row_text(21, 2, 38), "Event 1 (Mail hour) starts in 2h 30min");
}

}  // namespace
}  // namespace sv
