// The status screen on the memory display: the windows and their lines, the event flags,
// the status word with the IPC file, the next-event lines and the clock lines.
#include "core/screen/status_screen.h"

#include <gtest/gtest.h>

#include "core/context.h"
#include "core/lang/message_ids.h"
#include "core/screen/display.h"
#include "core/screen/ipc_status.h"
#include "core/screen/screen_hooks.h"
#include "core/screen/virtual_screen.h"
#include "tests/core/screen/screen_fixture.h"

namespace sv {
namespace {

// Fills in the settings that the status screen prints, so the expected rows in the tests depend on
// these values. The constructor draws nothing: a test has to build the screen itself, directly or
// through show_status_screen or the installed hooks, before it reads a row.
class StatusScreenTest : public test::ScreenTest {
 protected:
  StatusScreenTest() {
    Settings& s = ctx().settings;
    s.system = "Test System";
    s.real_address = NetAddress{2, 345, 6, 0, nullptr};
    s.task_path = dir_.path() + "/";
    s.box_type = 1;
    ctx().run.task_number = 1;
    ctx().run.version_text = "SV 2.60QR/Gamma9612240000/x86-64";
    ctx().idle.multitasker_name = "None";
    // The next-event test counts from this time: an event at 12:30 is 2h 30min away from 10:00.
    tc_.clock.set_local(2025, 6, 14, 10, 0);
  }
  // The text of the screen (virtual) at a row from a column.
  std::string at(int row, int col, int n) {
    // This reads the virtual screen, so it sees text that has not been flushed. The row_text calls
    // on video() see only what a flush has sent.
    std::string s;
    for (int i = 0; i < n; ++i) s += static_cast<char>(cell_char(screen_cell(ctx(), row, col + i)));
    return s;
  }
  // The start is given in minutes after midnight, so 12:30 is 12 * 60 + 30 = 750. The cost limit
  // keeps its default; a test that needs one sets it on the stored record.
  EventRecord event(std::int16_t start, std::uint8_t behavior, std::uint8_t behavior2, const char* name) {
    EventRecord e;
    e.start_minute = start;
    e.length = 60;
    e.behavior = behavior;
    e.behavior2 = behavior2;
    e.days = 0x7F;
    e.name = name;
    return e;
  }
  // Members are built before the constructor body runs, which is why the body can already use the
  // path.
  test::TempDir dir_;
};

TEST_F(StatusScreenTest, TheSixWindowsStandWhereTheyBelong) {
  build_status_screen(ctx());
  // The rows below are read from the display, so the finished virtual screen has to be sent first.
  screen_flush(ctx());
  MemoryVideo& v = video();
  // Task 1 is printed with two digits, and the point of the address, being 0, is left out.
  EXPECT_EQ(v.row_text(0, 0, 21), "[01]  Node: 2:345/6  ");
  // The system name ends at the right edge: its 11 characters start at column 80 - 11 = 69.
  EXPECT_EQ(v.row_text(0, 69, 11), "Test System");
  EXPECT_EQ(v.row_text(24, 0, 32), "SV 2.60QR/Gamma9612240000/x86-64");
  EXPECT_EQ(v.row_text(24, 60, 20), "Hit Alt-F10 For Help");
  // The box characters are code page 437 bytes. The blank after \xDA also ends the escape; a hex
  // digit in that place would be read as part of it. This title takes 20 cells, so the next window
  // starts at column 20, and the one after it at 20 + 21 = 41.
  EXPECT_EQ(v.row_text(1, 0, 20), "\xDA Current Settings \xBF");
  EXPECT_EQ(v.row_text(3, 1, 6), "Event:");
  EXPECT_EQ(v.row_text(4, 1, 6), "Port: ");
  EXPECT_EQ(v.row_text(5, 1, 12), "Status: Init");
  EXPECT_EQ(v.row_text(1, 20, 21), "\xDA Today at a Glance \xBF");
  EXPECT_EQ(v.row_text(1, 41, 25), "\xDA Pending Outbound Mail \xC4");
  EXPECT_EQ(v.row_text(4, 48, 19), "Initializing System");
  EXPECT_EQ(v.row_text(8, 0, 19), "\xDA Recent Activity \xC4");
  EXPECT_EQ(v.char_at(19, 0), 0xC0) << "the activity window ends above the transfer window";
  EXPECT_EQ(v.row_text(20, 0, 19), "\xDA Transfer Status \xC4");
  EXPECT_EQ(v.char_at(23, 79), 0xD9);
  EXPECT_EQ(ctx().log.screen_columns, 80);
  // The activity window runs from row 8 to row 19, which is 12 rows. Less its top and bottom
  // border that leaves 10, and the setting is brought to the same number.
  EXPECT_EQ(ctx().screen.history.lines, 10) << "as many lines as the activity window has rows";
  EXPECT_EQ(ctx().settings.recent_activity_lines, 10);
  EXPECT_EQ(ctx().screen.history.line_length, 80);
}

// With no Colors line every window is readable: white on black, titles and borders too.
TEST_F(StatusScreenTest, TheDefaultColoursAreWhiteOnBlackInEveryWindow) {
  // The attribute holds the background in the high half and the foreground in the low half, so
  // 0x70 is 0x07 turned round.
  EXPECT_EQ(ctx().settings.colors[6], 0x70) << "the highlight bar is inverse";
  build_status_screen(ctx());
  screen_flush(ctx());
  MemoryVideo& v = video();
  const struct { int row, col; const char* what; } cells[] = {
      {0, 0, "screen window"},   {3, 1, "settings text"},   {1, 0, "settings border"},
      {1, 2, "settings title"},  {4, 21, "today text"},     {4, 48, "pending text"},
      {9, 1, "activity text"},   {8, 3, "activity title"},  {21, 1, "status text"},
      {23, 79, "status border"}, {24, 0, "bottom line"},
  };
  for (const auto& c : cells) EXPECT_EQ(v.attr_at(c.row, c.col), 0x07) << c.what;
}

TEST_F(StatusScreenTest, ASmallDisplayStillGetsEightyColumnsAndTwentyFourRows) {
  auto small = std::make_unique<MemoryVideo>(20, 60);
  // The small display has to be in place before the build, which sizes the virtual screen with a
  // floor of 24 by 80. Here 20 rows become 24 and 60 columns become 80.
  ctx().screen.video = std::move(small);
  build_status_screen(ctx());
  EXPECT_EQ(ctx().screen.vs.rows, 24);
  EXPECT_EQ(ctx().screen.vs.cols, 80);
  EXPECT_TRUE(display_open(ctx()));
}

TEST_F(StatusScreenTest, TodayAtAGlanceShowsTheDaysFigures) {
  TodayStats& t = ctx().schedule.today;
  t.mail_sessions_in = 3;
  t.bbs_calls = 12;
  t.faxes_in = 1;
  t.calls_out = 42;
  t.good_calls_out = 7;
  t.cost_total = 150;
  t.files_in = 9;
  t.files_out = 11;
  int last_calls = 0;
  // The hook is set before the build because the build itself asks for the last-session line once.
  ctx().screen.hooks.show_last_session = [&](Context&) { ++last_calls; };
  build_status_screen(ctx());
  // Labels stand on the left and figures end at column 39, so a longer figure takes blanks from
  // the middle and the total stays 19 cells.
  EXPECT_EQ(at(2, 21, 19), "In M/B/F:    3/12/1");
  EXPECT_EQ(at(3, 21, 19), "Out:             42");
  EXPECT_EQ(at(4, 21, 19), "Good/Cost:    7/150");
  EXPECT_EQ(at(5, 21, 19), "Files I/O:     9/11");
  EXPECT_EQ(at(6, 21, 5), "Last:");
  EXPECT_EQ(last_calls, 1);
  // Outside mailer mode the lines stay as they are, the last-session line is still asked for.
  ctx().settings.mailer_mode = 0;
  // The changed count makes the skipped drawing visible: had 43 been drawn, the row would no
  // longer say 42.
  t.calls_out = 43;
  show_today_at_a_glance(ctx(), true);
  EXPECT_EQ(at(3, 21, 19), "Out:             42");
  EXPECT_EQ(last_calls, 2);
}

TEST_F(StatusScreenTest, EventFlagsInTheShortAndTheLongForm) {
  struct Case {
    std::uint8_t behavior, behavior2;
    std::int16_t cost_limit;
    const char* short_form;
    const char* long_form;
  };
  // The short form leaves out F, M and X, so the second case is empty there. The long form puts a
  // blank after each letter except X. A cost limit is shown as the nearest value outside it: -5 is
  // printed as >4, and 4 as <5.
  const Case cases[] = {
      {kEventCrash | kEventNoRequests | kEventReceiveOnly, 0, 0, "CNR", "C N R "},
      {kEventForced, kEventMailWindow | kEventNoOwnRequests, 0, "", "F M X"},
      {kEventCostLimit, 0, -5, "L", "L>4 "},
      {kEventCostLimit | kEventBbs, 0, 4, "BL", "B L<5 "},
      {kEventDynamic | kEventSendOnly, kEventCmCrash | kEventNoCm, 0, "DHKS", "D H K S "},
  };
  for (const Case& c : cases) {
    ctx().schedule.events = {event(0, c.behavior, c.behavior2, "e")};
    ctx().schedule.events[0].cost_limit = c.cost_limit;
    EXPECT_EQ(format_event_flags(ctx(), 0, false), c.short_form);
    EXPECT_EQ(format_event_flags(ctx(), 0, true), c.long_form);
  }
  // With one event in the list only index 0 is valid. The indexes on either side of it give an
  // empty text instead of a read outside the list.
  EXPECT_EQ(format_event_flags(ctx(), -1, true), "");
  EXPECT_EQ(format_event_flags(ctx(), 1, true), "");
}

TEST_F(StatusScreenTest, AStatusWordShowsWithItsEventAndWritesItsIpcText) {
  ctx().settings.ipc = dir_.path() + "/";
  ctx().schedule.events = {event(0, kEventCrash | kEventNoRequests, 0, "night")};
  // The event row shows this index counted from 1, so 0 is printed as "1 ", followed by a slash
  // and the short flags.
  ctx().schedule.current_event = 0;
  build_status_screen(ctx());
  const std::string ipc = dir_.path() + "/IPC01.BBS";

  set_status(ctx(), ctx().msg(msg::kWaiting));
  EXPECT_EQ(video().row_text(3, 9, 9), "1 /CN    ");
  // One message carries two texts: the short word for the window and a longer one for the IPC
  // file. The word is padded to ten cells, which wipes what is left of a longer word before it.
  EXPECT_EQ(video().row_text(5, 9, 10), "Waiting   ");
  std::string file = dir_.read("IPC01.BBS");
  auto rec = decode_ipc_status(reinterpret_cast<const std::uint8_t*>(file.data()), file.size());
  // The decoder can fail, so the result is tested before it is dereferenced.
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->status, "Waiting for Call");

  set_status(ctx(), ctx().msg(msg::kDialing130));  // no IPC text: the file stays
  EXPECT_EQ(video().row_text(5, 9, 10), "Dialing   ");
  EXPECT_EQ(dir_.read("IPC01.BBS"), file);

  set_status(ctx(), ctx().msg(msg::kFAXRcv));
  file = dir_.read("IPC01.BBS");
  rec = decode_ipc_status(reinterpret_cast<const std::uint8_t*>(file.data()), file.size());
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->status, "Receiving FAX");
}

TEST_F(StatusScreenTest, TheNextEventWithItsFlagsAndUnreadNetmail) {
  dir_.write("mail/1.msg", "x");
  dir_.write("mail/7.MSG", "x");
  // The length 4 is needed because the bytes contain zeros, which would otherwise end the string
  // after the first byte. The words are stored low byte first: 5, then 6. The highest message is
  // 7, so 7 > 6 means unread mail.
  dir_.write("mail/LASTREAD", std::string("\x05\x00\x06\x00", 4));  // the last word, 6, counts
  ctx().settings.net_mail = dir_.path() + "/mail/";
  ctx().schedule.events = {event(12 * 60 + 30, kEventCrash, kEventNoOwnRequests, "Mail hour")};
  build_status_screen(ctx());
  show_next_event(ctx());
  EXPECT_EQ(video().row_text(21, 2, 38), "Event 1 (Mail hour) starts in 2h 30min");
  EXPECT_EQ(video().row_text(22, 2, 25), "Flags for next event: C X");
  EXPECT_EQ(video().row_text(22, 50, 23), "Unread Netmail Pending.");

  dir_.write("mail/LASTREAD", std::string("\x07\x00", 2));
  show_next_event(ctx());
  // With 7 as the last read message nothing is unread, and the earlier notice is overwritten with
  // blanks.
  EXPECT_EQ(video().row_text(22, 50, 23), std::string(23, ' '));
}

TEST_F(StatusScreenTest, TheClockLineShowsTheYearOfTheCentury) {
  tc_.clock.set_local(2025, 6, 14, 12, 34);
  build_status_screen(ctx());
  show_clock(ctx());
  // The year is cut to its last two digits: 2025 gives 25 and 1999 gives 99.
  EXPECT_EQ(video().row_text(2, 1, 18), "25/06/14 Sat 12:34");
  tc_.clock.set_local(1999, 12, 31, 23, 59);
  show_clock(ctx());
  EXPECT_EQ(video().row_text(2, 1, 18), "99/12/31 Fri 23:59");
}

TEST_F(StatusScreenTest, ElapsedTimeCountsFromTheConnectOnTheMonotonicClock) {
  build_status_screen(ctx());
  int alive = 0;
  ctx().screen.hooks.show_alive = [&](Context&) { ++alive; };
  start_elapsed_time(ctx());
  // 3723.4 seconds are 3600 + 120 + 3 and a fraction, so the line shows 01:02:03 and drops the 400
  // ms.
  tc_.clock.advance_ms(3723'400);
  tc_.clock.set_local(2025, 6, 13, 1, 0);  // the calendar going back changes nothing
  show_elapsed_time(ctx(), true);
  EXPECT_EQ(video().row_text(6, 1, 18), "Elapsed:  01:02:03");
  EXPECT_EQ(alive, 1);
}

TEST_F(StatusScreenTest, PortAndRateAndTheRefreshedSettings) {
  ctx().settings.port = 0;
  build_status_screen(ctx());
  show_port_speed(ctx(), 19200);
  screen_flush(ctx());
  // Ports are stored from 0 and shown from 1.
  EXPECT_EQ(video().row_text(4, 9, 10), "1    19200");
  ctx().run.current_rate = 2400;
  refresh_status_window(ctx());
  screen_flush(ctx());
  EXPECT_EQ(video().row_text(3, 9, 2), "0 ");
  // Row 6 is shared: the elapsed time stands here during a connection, the multitasker name
  // otherwise. The padding to 18 cells covers the other text.
  EXPECT_EQ(video().row_text(6, 1, 18), "M'Task: None      ");
  EXPECT_FALSE(video().cursor_visible);
}

TEST_F(StatusScreenTest, TheWholeScreenIsDrawnAgainForTheMailerLoop) {
  show_status_screen(ctx());
  const int calls = video().write_calls;
  show_status_screen(ctx());
  // The contents are the same both times, so a flush that sent only differences would write
  // nothing. One write for each of the 25 rows shows that they were all marked as changed.
  EXPECT_EQ(video().write_calls - calls, 25) << "every row drawn again";
  EXPECT_EQ(video().row_text(6, 1, 12), "M'Task: None");
  EXPECT_EQ(video().row_text(0, 0, 4), "[01]");
}

TEST_F(StatusScreenTest, AOneOffPollShowsTheAddressInThePendingWindow) {
  build_status_screen(ctx());
  show_polling_window(ctx(), "2:345/6");
  // Texts in this window start at column 57 less half their length, rounded down: 57 - 8 / 2 = 53
  // here, 57 - 7 / 2 = 54 for the address and 57 - 19 / 2 = 48 for the start-up text.
  EXPECT_EQ(video().row_text(3, 53, 8), "Polling:");
  EXPECT_EQ(video().row_text(5, 54, 7), "2:345/6");
  EXPECT_EQ(video().row_text(4, 48, 19), std::string(19, ' '));
}

}  // namespace
}  // namespace sv

namespace sv {
namespace {

TEST_F(StatusScreenTest, TheInstalledHooksDrawOnTheScreenAndTheEndGivesTheDisplayBack) {
  // This fills the hooks that other parts of the program call. The test goes through those hooks
  // alone and reads the display without a flush of its own, so each hook has to send what it
  // draws.
  install_screen(ctx());
  ctx().hooks.open_main_windows(ctx());
  ctx().modem.hooks.show_status(ctx(), ctx().msg(msg::kDialing130));
  EXPECT_EQ(video().row_text(5, 9, 10), "Dialing   ");
  ctx().rate_hooks.show_port_speed(ctx(), 33600);
  EXPECT_EQ(video().row_text(4, 9, 10), "1    33600");
  // The rescan's word stands while it runs; then the word it covered is back.
  ctx().outbound.hooks.show_status(ctx(), "Rescanning");
  EXPECT_EQ(video().row_text(5, 9, 10), "Rescanning");
  ctx().outbound.hooks.show_status(ctx(), nullptr);
  EXPECT_EQ(video().row_text(5, 9, 10), "Dialing   ");
  ctx().schedule.today.calls_out = 5;
  ctx().schedule.hooks.redraw_today(ctx());
  EXPECT_EQ(video().row_text(3, 21, 19), "Out:              5");
  ctx().settings.screen_blank = 1;
  ctx().screen.blanked = true;
  screen_flush(ctx());
  // Blanking affects what is sent, not the virtual screen. That is why waking can bring the row
  // back without drawing it anew.
  EXPECT_EQ(video().row_text(3, 21, 19), std::string(19, ' '));
  ctx().schedule.hooks.wake_screen(ctx());
  EXPECT_EQ(video().row_text(3, 21, 19), "Out:              5");
  // The cursor is hidden first, so that finding it visible after the close proves that closing
  // restores it.
  set_cursor_visible(ctx(), 0);
  ctx().hooks.close_display(ctx());
  EXPECT_EQ(video().closes, 1);
  EXPECT_TRUE(video().cursor_visible);
  EXPECT_FALSE(display_open(ctx()));
}

}  // namespace
}  // namespace sv
