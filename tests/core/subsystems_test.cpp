// The production wiring: what install_subsystems binds, and what the bound hooks do.
#include "core/subsystems.h"

#include <gtest/gtest.h>

#include "core/context.h"
#include "core/schedule/scheduler.h"
#include "core/mailer/mailer_state.h"
#include "core/mailer/statistics.h"
#include "core/outbound/rescan.h"
#include "core/screen/status_screen.h"
#include "core/screen/virtual_screen.h"
#include "tests/core/screen/screen_fixture.h"
#include "tests/support/english_messages.h"
#include "tests/support/test_context.h"

namespace sv {
namespace {

TEST(ProductionWiring, EverySchedulerHookIsBound) {
  test::TestContext t;
  install_subsystems(t.ctx);
  const SchedulerHooks& h = t.ctx.schedule.hooks;
  EXPECT_TRUE(h.show_event);
  EXPECT_TRUE(h.redraw_today);
  EXPECT_TRUE(h.wake_screen);
  EXPECT_TRUE(h.delete_bad_call_counters);
  EXPECT_TRUE(h.rescan_outbound);
  EXPECT_TRUE(h.before_clean_pack);
  EXPECT_TRUE(h.after_clean_pack);
  EXPECT_TRUE(h.errorlevel_exit);
  EXPECT_TRUE(h.run_errorlevel_shell);
  EXPECT_TRUE(h.run_command);
  // restart_answer_guard holds the loop's own timer: mailer mode binds it on entry.
}

// An event that starts looks at the outbound at once, not only at the first call step.
TEST(ProductionWiring, AnEventThatStartsRescansTheOutbound) {
  test::TestContext t;
  test::TempDir dir;
  test::install_english_messages(t.ctx.messages);
  install_subsystems(t.ctx);
  dir.mkdir("out");
  dir.write("out/00640005.CUT", "mail");
  t.ctx.settings.hold = dir.path() + "/out/";
  t.ctx.settings.own_addresses[0] = NetAddress{1, 100, 1, 0, nullptr};
  t.clock.set_local(2026, 12, 23, 12, 0, 0);
  EventRecord e;
  e.start_minute = 0;
  e.length = 1440;
  e.days = 0x7f;
  t.ctx.schedule.events.push_back(e);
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
  show_last_session(ctx, kLastWazoo, NetAddress{2, 999, 8, 0, nullptr});
  screen_flush(ctx);
  // Today at a Glance: row 1 + border, column 20 + border; its fifth line.
  EXPECT_EQ(rig.video().row_text(6, 21, 19), "Last:       2:999/8");
  // Shown again with the window's other lines.
  show_today_at_a_glance(ctx, true);
  EXPECT_EQ(rig.video().row_text(6, 21, 19), "Last:       2:999/8");

  ctx.mailer.hooks.mark_pending_row(ctx, kRowCalling);
  EXPECT_EQ(rig.video().attr_at(3, 42), 0x70) << "the first node row, in the highlight colour";
  EXPECT_EQ(rig.video().attr_at(3, 42 + 36), 0x70);
  EXPECT_EQ(rig.video().attr_at(3, 42 + 37), 0x07);
  ctx.mailer.hooks.mark_pending_row(ctx, kRowNormal);
  EXPECT_EQ(rig.video().attr_at(3, 42), 0x07);
}

// A rescan ends with the next event shown, not with its lines blank until the minute.
TEST(ProductionWiring, ARescanEndsWithTheNextEventShown) {
  test::ScreenRig rig;
  Context& ctx = rig.ctx();
  test::TempDir dir;
  install_subsystems(ctx);
  dir.mkdir("out");
  ctx.settings.hold = dir.path() + "/out/";
  rig.tc_.clock.set_local(2025, 6, 14, 10, 0);
  EventRecord e;
  e.start_minute = 12 * 60 + 30;
  e.length = 60;
  e.days = 0x7F;
  e.name = "Mail hour";
  ctx.schedule.events = {e};
  build_status_screen(ctx);
  rescan_outbound(ctx, true, false);
  screen_flush(ctx);
  EXPECT_EQ(rig.video().row_text(21, 2, 38), "Event 1 (Mail hour) starts in 2h 30min");
}

}  // namespace
}  // namespace sv
