/*
 * Drives the event scheduler from outside: an event file goes into a temporary directory, the test
 * clock is moved to a chosen minute, and one scheduler pass is made. Results are read from the
 * current event's index, the list of started events, the log, the process runner's calls and the
 * files left behind. The compiled file has to be loaded before the event file is read, because the
 * outcome of the first decides whether the second fills the table. Two mailers built in turn on
 * one directory play a restart, with that directory as the state they share. Other tests check
 * saved records byte by byte and the refusal of damaged ones.
 */
#include "core/schedule/scheduler.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "core/config/config_syntax.h"
#include "core/context.h"
#include "core/program_exit.h"
#include "platform/le_record.h"
#include "tests/support/hostile_input.h"
#include "tests/support/test_context.h"

namespace sv {
namespace {

using test::TempDir;
using test::TestContext;

// Compiled files are stamped from the test clock, so a source this old leaves them newer and lets
// a restart take them.
constexpr std::time_t kSourceTime = 1'600'000'000;  // 2020: older than every test clock

// Keeps the leading zero, so 5 gives 05 and every byte takes exactly two characters. The buffer
// needs three bytes of its four, for two digits and the NUL.
std::string to_hex(const std::vector<std::uint8_t>& v) {
  std::string s;
  char b[4];
  for (auto x : v) {
    std::snprintf(b, sizeof b, "%02x", x);
    s += b;
  }
  return s;
}

// Sets access and modification time alike. A failed assertion returns from this helper only, so
// the calling test would run on with the old stamp.
void set_mtime(const std::string& path, std::time_t t) {
  utimbuf b{t, t};
  ASSERT_EQ(::utime(path.c_str(), &b), 0) << path;
}

// Gives 0 when the file cannot be examined, a value that none of the expected stamps equals.
std::time_t mtime_of(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mtime;
}

// One mailer's directory (configuration and task files together) with its event file.
struct Mailer {
  // Task number 1 becomes the 01 in SORVATH.S01 and SORVATH.D01. The message texts are set here
  // because the log checks search for their wording.
  explicit Mailer(const TempDir& d) : dir(d) {
    Context& c = t.ctx;
    c.settings.config_dir = dir.path() + "/";
    c.settings.task_path = dir.path() + "/";
    c.run.task_number = 1;
    c.messages.set_for_test(52, ":Starting Event %d (%s).");
    c.messages.set_for_test(53, "#Exit at start of event with errorlevel %d.");
    c.messages.set_for_test(54, "#Running clean/pack sequence.");
    c.messages.set_for_test(55, "#System re-enabled after clean/pack sequence.");
    c.messages.set_for_test(56, "!Date rollover problem?");
    c.messages.set_for_test(430, "#Shell at start of event with ErrLevelShell %d.");
    // Notes the table index at each start; an event that is merely resumed adds nothing. The hook
    // captures this, so a Mailer must stay where it was built and not be copied or moved.
    c.schedule.hooks.show_event = [this](Context& ctx) { started.push_back(ctx.schedule.current_event); };
  }
  // Writes the event file and reads it as start-up does after the compiled file.
  void events(const std::string& text) {
    dir.write("SORVATH.Evt", text);
    // The stamp goes on after the write, since writing puts the real time on the file.
    set_mtime(dir / "SORVATH.Evt", kSourceTime);
  }
  // Hands the Event lines to event_keyword. If the compiled table has been taken, this leaves it
  // as it is: SaveAndLoad still finds two events after both reads.
  void read_event_file() {
    static constexpr ConfigKeyword kTable[] = {{{5, "Event"}, event_keyword}, {{1, "["}, nullptr}};
    read_config_with(t.ctx, "SORVATH.Evt", kTable);
  }
  void start_up() {
    load_compiled_events(t.ctx);
    read_event_file();
  }
  // Moves the clock and makes one scheduler pass, then gives the index of the current event, or -1
  // when none is in force. An event that ends the program throws ExitRequest from here, and then
  // there is no result.
  int at(int y, int mo, int d, int h, int mi) {
    t.clock.set_local(y, mo, d, h, mi);
    start_current_event(t.ctx);
    return t.ctx.schedule.current_event;
  }
  // Log lines show on the console (mark, time, "Sorv", text) while no window is open.
  std::string log() const { return t.out.out; }
  Schedule& sch() { return t.ctx.schedule; }

  // Only a reference, so the TempDir must outlive the Mailer. This is what lets a second Mailer
  // find the files of the first.
  const TempDir& dir;
  TestContext t{{"TASK=1"}};
  std::vector<int> started;
};

// 2026-12-18 is a Friday, 2026-12-19 a Saturday.
TEST(Scheduler, CurrentEventAtBoundaries) {
  TempDir dir;
  Mailer m(dir);
  // Indexes 0 to 5 follow the order of these lines. Event 4 has no end time and so lasts until
  // midnight, and event 5 carries only a cost, so it is never current although it covers the whole
  // day.
  m.events(
      "Event all 08:00 10:00\n"
      "Event all 09:00 11:00\n"
      "Event sat 12:00 13:00\n"
      "Event all 14:00 14:00\n"
      "Event all 23:30\n"
      "Event all 00:00 24:00 !=1\n");
  m.start_up();
  ASSERT_EQ(m.sch().events.size(), 6u);
  struct Step {
    int day, hour, minute, current;
  };
  // The steps run in order on one mailer, so starts add up across them. At 9:30 events 0 and 1
  // both cover the minute and 0 wins; at 10:00 event 0 has ended and 1 takes over.
  const Step steps[] = {
      {18, 7, 59, -1},
      {18, 8, 0, 0},    // start minute
      {18, 9, 30, 0},   // overlapping: table order wins
      {18, 10, 0, 1},   // the end minute belongs to the next
      {18, 10, 59, 1},
      {18, 11, 0, -1},  // nothing in force
      {18, 12, 0, -1},  // Saturday only
      {18, 14, 0, 3},   // zero length: its start minute only
      {18, 14, 1, -1},
      {18, 23, 30, 4},
      {18, 23, 59, 4},
      {19, 0, 0, -1},   // the day is over at midnight
      {19, 0, 29, -1},
      {19, 12, 0, 2},
      {19, 12, 59, 2},
      {19, 13, 0, -1},
  };
  for (const auto& s : steps)
    EXPECT_EQ(m.at(2026, 12, s.day, s.hour, s.minute), s.current)
        << s.day << " " << s.hour << ":" << s.minute;
  // Each event started once, the cost event never.
  EXPECT_EQ(m.started, (std::vector<int>{0, 1, 3, 4, 2}));
  EXPECT_NE(m.log().find("Starting Event 1 ()."), std::string::npos);
}

TEST(Scheduler, DatesOfTheStartField) {
  TempDir dir;
  Mailer m(dir);
  // Month and day follow the start time. A month of 0 does not tie the event to one month, so 0,19
  // matches 19 December, while 12,25 waits for the 25th.
  m.events("Event all 08:00,12,25\nEvent all 08:00,0,19\n");
  m.start_up();
  EXPECT_EQ(m.at(2026, 12, 18, 8, 30), -1);
  EXPECT_EQ(m.at(2026, 12, 19, 8, 30), 1);
  EXPECT_EQ(m.at(2026, 12, 25, 8, 30), 0);
}

TEST(Scheduler, ForcedEventStartsLateOnce) {
  TempDir dir;
  Mailer m(dir);
  m.events("Event all 02:00 02:30 F\n");
  m.start_up();
  // The window closed at 02:30, yet the forced event is still owed for today, so the pass at 07:00
  // starts it.
  EXPECT_EQ(m.at(2026, 12, 18, 7, 0), 0);
  // Today's run is now recorded and the minute lies outside the window, so nothing keeps the event
  // current.
  EXPECT_EQ(m.at(2026, 12, 18, 7, 1), -1);
  EXPECT_EQ(m.started, (std::vector<int>{0}));
  EXPECT_EQ(m.at(2026, 12, 19, 7, 0), 0);  // and again the next day
  EXPECT_EQ(m.started, (std::vector<int>{0, 0}));
}

TEST(Scheduler, NoForceOnlyMarksTheForcedEvent) {
  TempDir dir;
  Mailer m(dir);
  m.events("Event all 02:00 02:30 F\n");
  m.start_up();
  m.t.ctx.settings.no_force = 1;
  EXPECT_EQ(m.at(2026, 12, 18, 7, 0), -1);
  m.t.ctx.settings.no_force = 0;
  // The pass at 07:00 already put today's stamp on the event without starting it, so clearing
  // no_force a minute later does not bring it back.
  EXPECT_EQ(m.at(2026, 12, 18, 7, 1), -1);
  EXPECT_TRUE(m.started.empty());
  EXPECT_EQ(m.sch().events[0].last_run_day, event_day_stamp(m.t.clock.local_time()));
}

TEST(Scheduler, DoneEventsAndRestarts) {
  TempDir dir;
  {
    Mailer m(dir);
    m.events("Event \"dyn\" all 08:00 12:00 D\nEvent all 08:00 12:00\n");
    m.start_up();
    EXPECT_EQ(m.at(2026, 12, 18, 8, 0), 0);
    // With event 0 done, the next event in the table that covers the same minute becomes current.
    mark_current_event_done(m.t.ctx);  // nothing left to call
    EXPECT_EQ(m.at(2026, 12, 18, 8, 1), 1);
    mark_current_event_done(m.t.ctx);  // Alt-Q
    EXPECT_EQ(m.at(2026, 12, 18, 8, 2), -1);
    save_compiled_events(m.t.ctx);  // the done mark of a plain event does not survive this
    EXPECT_EQ(m.at(2026, 12, 18, 8, 3), 1);
    // Event 1 became current twice, at 8:01 and 8:03, but has one start: its stamp for today
    // outlives the done mark, so the second time it is only resumed.
    EXPECT_EQ(m.started, (std::vector<int>{0, 1}));
  }
  {
    // A restart trusts the compiled file: no second start today, the D event stays done.
    Mailer m(dir);
    m.start_up();
    ASSERT_TRUE(m.sch().compiled_events_taken);
    // Event 0 would win by table order, so index 1 shows that its done mark came back from the
    // compiled file.
    EXPECT_EQ(m.at(2026, 12, 18, 9, 0), 1);
    EXPECT_TRUE(m.started.empty());
    clear_done_events(m.t.ctx);  // "dynam"
    EXPECT_EQ(m.at(2026, 12, 18, 9, 1), 0);
    EXPECT_TRUE(m.started.empty());  // resumed, not started again
    // Clearing the done mark left today's run recorded. After this call event 0 counts as not yet
    // run, so the next pass starts it although it was current already.
    restart_nonforced_events(m.t.ctx);  // Alt-R
    EXPECT_EQ(m.at(2026, 12, 18, 9, 2), 0);
    EXPECT_EQ(m.started, (std::vector<int>{0}));
  }
}

TEST(Scheduler, DayChangeWritesTheDailyFile) {
  TempDir dir;
  Mailer m(dir);
  m.events("Event all 00:00 24:00\n");
  m.start_up();
  int redraws = 0;
  m.sch().hooks.redraw_today = [&](Context&) { ++redraws; };
  m.at(2026, 12, 18, 23, 58);
  std::int32_t friday = m.sch().today.day_stamp;
  // A stamp is the year since 1980 times 366 plus the day of the year counted from 0: 46 * 366 +
  // 351 = 17187. Stamps grow with the date but are not always consecutive: after a common year, 1
  // January is two above 31 December.
  EXPECT_EQ(friday, (2026 - 1980) * 366 + 351);
  m.sch().today.files_in = 5;
  m.sch().today.cost_total = 42;
  m.at(2026, 12, 18, 23, 59);
  EXPECT_EQ(m.sch().today.files_in, 5);
  m.at(2026, 12, 19, 0, 0);
  // Three passes give two redraws, so a pass does not repaint the counters by itself.
  EXPECT_EQ(redraws, 2);
  EXPECT_EQ(m.sch().today.files_in, 0);
  EXPECT_EQ(m.sch().today.day_stamp, friday + 1);
  // The copy taken at connect is cleared along with the counters; otherwise it would still hold
  // yesterday's numbers.
  EXPECT_EQ(m.sch().today_at_connect.files_in, 0);
  std::string daily = dir.read("SORVATH.D01");
  ASSERT_EQ(daily.size(), TodayStats::kSize);
  auto back = decode_today_stats(reinterpret_cast<const std::uint8_t*>(daily.data()), daily.size());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->files_in, 5);
  EXPECT_EQ(back->cost_total, 42);
  // The daily file carries Friday's date and totals, so it was written before the counters were
  // cleared and stamped for Saturday.
  EXPECT_EQ(back->day_stamp, friday);
}

TEST(Scheduler, StartExitsWithTheEventErrorlevelOnce) {
  TempDir dir;
  {
    Mailer m(dir);
    m.events("Event all 02:00 03:00 E1=50\n");
    m.start_up();
    // Stays 0 if no exit is requested, so a pass that returns normally fails the check for 50.
    int code = 0;
    try {
      m.at(2026, 12, 18, 2, 0);
    } catch (const ExitRequest& e) {
      code = e.code;
    }
    EXPECT_EQ(code, 50);
    EXPECT_TRUE(m.t.runner.calls.empty());
    EXPECT_NE(m.log().find("Exit at start of event with errorlevel 50."), std::string::npos);
  }
  {
    // The batch file starts the mailer again: the event is current, not started again.
    Mailer m(dir);
    m.start_up();
    // The start was saved before the exit was thrown. Without that the restarted mailer would find
    // the event not yet run, exit again with 50 and never get past 02:00.
    EXPECT_EQ(m.at(2026, 12, 18, 2, 1), 0);
    EXPECT_TRUE(m.started.empty());
  }
}

TEST(Scheduler, StartRunsTheErrLevelShellOnce) {
  TempDir dir;
  Mailer m(dir);
  m.events("Event all 02:00 03:00 E1=50\n");
  m.start_up();
  // A command stored for this errorlevel replaces the exit: the shell runs it, the pass returns,
  // and the event stays current.
  m.t.ctx.settings.errlevel_shell[50] = "MAILPROC -IN";
  EXPECT_EQ(m.at(2026, 12, 18, 2, 0), 0);
  EXPECT_EQ(m.at(2026, 12, 18, 2, 1), 0);
  // Two passes inside the event make one call, because the command belongs to the start and not to
  // being current.
  ASSERT_EQ(m.t.runner.calls.size(), 1u);
  EXPECT_EQ(m.t.runner.calls[0].argv, (std::vector<std::string>{"/bin/sh", "-c", "MAILPROC -IN"}));
  EXPECT_NE(m.log().find("Shell at start of event with ErrLevelShell 50."), std::string::npos);
}

TEST(Scheduler, StartRunsCleanupAndPackerWithTheExtraText) {
  TempDir dir;
  Mailer m(dir);
  m.events("Event all 02:00 03:00 \"-night\" $ T=2,7\n");
  m.start_up();
  std::vector<std::string> order;
  auto& h = m.sch().hooks;
  h.before_clean_pack = [&](Context&) { order.push_back("busy"); };
  h.after_clean_pack = [&](Context&) { order.push_back("init"); };
  h.restart_answer_guard = [&](Context&) { order.push_back("guard"); };
  h.delete_bad_call_counters = [&](Context&) { order.push_back("bad-calls"); };
  // Takes down the limits as they are at the moment of the call, which shows that the event's T
  // values are in force before the outbound area is scanned.
  h.rescan_outbound = [&](Context& c) {
    order.push_back("rescan " + std::to_string(c.schedule.max_failed_sessions) + "," +
                    std::to_string(c.schedule.max_connects));
  };
  // The last argument is the command text given to the shell, so hooks and commands land in one
  // sequence.
  m.t.runner.on_call = [&](const FakeProcessRunner::Call& c) { order.push_back(c.argv.back()); };
  m.t.ctx.settings.cleanup = "clean.sh";
  // The packer text has 138 characters, and the extra text with its space brings it to 145, so the
  // command must be cut to fit.
  m.t.ctx.settings.packer = "pack.sh " + std::string(130, 'p');
  m.at(2026, 12, 18, 2, 0);
  // A second pass within the same event adds nothing, so the sequence still has seven entries.
  m.at(2026, 12, 18, 2, 30);
  ASSERT_EQ(order.size(), 7u);
  EXPECT_EQ(order[0], "bad-calls");
  EXPECT_EQ(order[1], "busy");
  EXPECT_EQ(order[2], "clean.sh -night");
  EXPECT_EQ(order[3].size(), 127u);  // the command line's room
  EXPECT_EQ(order[4], "init");
  EXPECT_EQ(order[5], "guard");
  EXPECT_EQ(order[6], "rescan 2,7");
  EXPECT_EQ(m.t.runner.calls.size(), 2u);
  EXPECT_TRUE(m.sch().short_wait);
  EXPECT_NE(m.log().find("System re-enabled after clean/pack sequence."), std::string::npos);
}

TEST(Scheduler, BadCallLimitsFollowTheCurrentEventAndAreThreeAndTenThousandWithoutOne) {
  TempDir dir;
  Mailer m(dir);
  // The first T value limits failed sessions and the second limits connects, which is the order
  // the limits helper prints them in.
  m.events("Event all 08:00 09:00 T=2,5\nEvent all 09:00 10:00 T=8,20\n");
  m.start_up();
  auto limits = [&] { return std::to_string(m.sch().max_failed_sessions) + "," + std::to_string(m.sch().max_connects); };
  ASSERT_EQ(m.at(2026, 12, 18, 8, 30), 0);
  EXPECT_EQ(limits(), "2,5");
  ASSERT_EQ(m.at(2026, 12, 18, 9, 30), 1);
  EXPECT_EQ(limits(), "8,20");
  ASSERT_EQ(m.at(2026, 12, 18, 11, 0), -1);
  EXPECT_EQ(limits(), "3,10000");
  // Resumed without starting again, the event's limits are back.
  ASSERT_EQ(m.at(2026, 12, 18, 9, 40), 1);
  EXPECT_EQ(limits(), "8,20");
}

TEST(Scheduler, CurrentEventDecidesRequests) {
  TempDir dir;
  Mailer m(dir);
  m.events("Event all 08:00 09:00 N X\nEvent all 09:00 10:00\n");
  m.start_up();
  m.at(2026, 12, 18, 8, 0);
  // The first event's flags switch requests off, and bit 0x8000 of the capabilities moves the
  // opposite way to no_requests. Both have to change together when the current event does.
  EXPECT_EQ(m.t.ctx.settings.no_requests, 1);
  EXPECT_EQ(m.t.ctx.run.local_capabilities & 0x8000, 0);
  EXPECT_TRUE(m.sch().no_own_requests);
  // An event without the flags sets all three values back, so nothing carries over from the event
  // before.
  m.at(2026, 12, 18, 9, 0);
  EXPECT_EQ(m.t.ctx.settings.no_requests, 0);
  EXPECT_EQ(m.t.ctx.run.local_capabilities & 0x8000, 0x8000);
  EXPECT_FALSE(m.sch().no_own_requests);
}

TEST(Scheduler, MinutesToNextEvent) {
  struct Case {
    const char* events;
    int hour, minute;
    bool skip_bbs;
    int minutes, next;
  };
  // The clock stands on Friday 18 December. From 23:50 to 00:10 is 20 minutes across midnight.
  // With 14:00 listed before 13:00 the answer at 12:00 is still 60, as the nearest event wins and
  // not the first listed. When nothing qualifies, the result is a full day, 1440, and index -1.
  const Case cases[] = {
      {"Event all 00:10\n", 23, 50, false, 20, 0},
      {"", 12, 0, false, 1440, -1},
      {"Event all 14:00 B\n", 12, 0, true, 1440, -1},
      {"Event all 14:00 B\nEvent all 15:00\n", 12, 0, true, 180, 1},
      {"Event all 14:00\nEvent all 13:00\n", 12, 0, false, 60, 1},
      // A forced event that has not run yet counts as two minutes away.
      {"Event all 13:00\nEvent all 06:00 07:00 F\n", 12, 0, false, 2, 1},
      // Tomorrow is Saturday.
      {"Event sat 01:00\nEvent fri 02:00\n", 23, 0, false, 120, 0},
      {"Event all 00:00 24:00 !=1\n", 12, 0, false, 1440, -1},
  };
  for (const auto& c : cases) {
    TempDir dir;
    Mailer m(dir);
    m.events(c.events);
    m.start_up();
    m.t.clock.set_local(2026, 12, 18, c.hour, c.minute);
    // The clock is set without a scheduler pass, so the forced event has not run. This call also
    // stores next_event, so it has to come before the check below.
    EXPECT_EQ(minutes_to_next_event(m.t.ctx, c.skip_bbs), c.minutes) << c.events;
    EXPECT_EQ(m.sch().next_event, c.next) << c.events;
  }
}

TEST(Scheduler, FindCostEvent) {
  TempDir dir;
  Mailer m(dir);
  m.events(
      "Event all 08:00 18:00 !=10\n"
      "Event all 00:00 24:00 !=3\n"
      "Event all 00:00 24:00\n");
  m.start_up();
  m.t.clock.set_local(2026, 12, 18, 9, 0);
  const EventRecord* e = find_cost_event(m.t.ctx, m.t.clock.wall_seconds());
  ASSERT_NE(e, nullptr);
  // Events 0 and 1 both cover 09:00 and the earlier one in the table wins. At 18:00 event 0 has
  // reached its end minute, which no longer belongs to it, so the all-day event supplies 3.
  EXPECT_EQ(e->cost_table[0], 10);
  m.t.clock.set_local(2026, 12, 18, 18, 0);
  e = find_cost_event(m.t.ctx, m.t.clock.wall_seconds());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->cost_table[0], 3);
}

TEST(TodayStats, GoldenRecord) {
  // Neighbouring fields get different values, so two of them swapped in the encoder change the
  // bytes.
  TodayStats s;
  s.unused0 = 0;
  s.bbs_calls = 1;
  s.mail_sessions_in = 2;
  s.calls_out = 3;
  s.good_calls_out = 4;
  s.files_in = 5;
  s.files_out = 6;
  s.last_kind = 1;
  s.last_address = {2, 250, 1, 0, nullptr};
  s.last_session_seconds = 300;
  s.next_call_address = {1, -1, 7, 3, nullptr};
  s.cost_total = 70000;
  s.bytes_in = 1;
  s.seconds_in = 2;
  s.extra_in = 0;
  s.bytes_out = 0x01020304;
  s.seconds_out = 5;
  s.extra_out = 0;
  s.day_stamp = 17187;
  s.faxes_in = 9;
  // Numbers are stored low byte first: 250 is 0x00fa and gives fa00, 70000 is 0x11170 and gives
  // 70110100. The net of -1 takes two bytes, ffff. The parts add up to 142 bytes.
  const std::string hex = std::string() +
      "0000" "0100" "0200" "0300" "0400" "0500" "0600" "0100" +
      "0200" "fa00" "0100" "0000" "00000000" +  // last_address, no domain
      std::string(64, '0') +                    // reserved
      "2c010000" +                              // 300 seconds
      "0100" "ffff" "0700" "0300" "00000000" +  // next_call_address
      std::string(64, '0') +                    // reserved2
      "70110100" "01000000" "02000000" "00000000" "04030201" "05000000" "00000000" +
      "23430000" +                              // day stamp 17187
      "0900";
  auto bytes = encode_today_stats(s);
  ASSERT_EQ(bytes.size(), TodayStats::kSize);
  EXPECT_EQ(to_hex(bytes), hex);
  auto back = decode_today_stats(bytes.data(), bytes.size());
  ASSERT_TRUE(back);
  EXPECT_EQ(to_hex(encode_today_stats(*back)), hex);
  // The net is signed; read back without its sign it would be 65535.
  EXPECT_EQ(back->next_call_address.net, -1);
  EXPECT_FALSE(decode_today_stats(bytes.data(), bytes.size() - 1));
}

TEST(ScheduleFile, SaveAndLoad) {
  TempDir dir;
  std::time_t saved_at;
  {
    Mailer m(dir);
    m.events("Event \"one\" all 08:00 10:00 B\nEvent all 12:00 \"x\"\n");
    m.start_up();
    EXPECT_FALSE(m.sch().compiled_events_taken);
    m.at(2026, 12, 18, 8, 0);  // starts and saves
    // Changed after the save made by the event's start, so only the explicit save below brings it
    // into the file.
    m.sch().today.files_out = 12;
    save_compiled_events(m.t.ctx);
    saved_at = m.t.clock.wall_seconds();
  }
  std::string path = dir / "SORVATH.S01";
  std::string file = dir.read("SORVATH.S01");
  // 158 bytes are 16 of version text and 142 of today's counters; each event adds 190.
  ASSERT_EQ(file.size(), 158u + 2 * 190u);
  // The length is given because the sixteenth byte is a NUL, which a plain string literal would
  // lose.
  EXPECT_EQ(file.substr(0, 16), std::string("SorvSchedule 11\0", 16));
  EXPECT_EQ(mtime_of(path), saved_at);
  // Nothing is left under a temporary name.
  std::set<std::string> names;
  for (const auto& p : std::filesystem::directory_iterator(dir.path())) names.insert(p.path().filename());
  EXPECT_EQ(names, (std::set<std::string>{"SORVATH.Evt", "SORVATH.S01", "SORVATH.D01"}));

  Mailer m(dir);
  load_compiled_events(m.t.ctx);
  EXPECT_EQ(m.t.out.out, "");
  m.read_event_file();
  ASSERT_TRUE(m.sch().compiled_events_taken);
  ASSERT_EQ(m.sch().events.size(), 2u);
  EXPECT_EQ(m.sch().events[0].name, "one");
  // The extra text keeps a space in front, so it can be put straight behind a command.
  EXPECT_EQ(m.sch().events[1].extra_text, " x");
  EXPECT_EQ(m.sch().events[0].last_run_day, (2026 - 1980) * 366 + 351);
  // Event 1 starts at 12:00 and the clock only reached 8:00, so its stamp is still 0, meaning not
  // run.
  EXPECT_EQ(m.sch().events[1].last_run_day, 0);
  EXPECT_EQ(m.sch().today.files_out, 12);
  EXPECT_EQ(m.sch().today_at_connect.files_out, 12);
}

TEST(ScheduleFile, UntrustedFilesAreReadFromTheSource) {
  // A good file to spoil.
  std::vector<EventRecord> one(1);
  // 600 is 10:00, while the event file used below starts at 08:00, or 480. The start minute
  // therefore tells which of the two tables was used.
  one[0].start_minute = 600;
  one[0].days = 0x7f;
  auto good = encode_schedule(TodayStats{}, one);
  auto version = good;
  version[14] = '0';  // "SorvSchedule 10"
  auto bad_record = good;
  // The first record begins at byte 158, behind the header. 0x07d0 is 2000, beyond the 1440
  // minutes of a day.
  bad_record[158] = 0xd0;  // start 2000
  bad_record[159] = 0x07;
  std::vector<EventRecord> many(257, one[0]);
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    const char* printed;
    bool logged;
  };
  const Case cases[] = {
      {"truncated", {good.begin(), good.end() - 10}, "", true},
      {"short", {good.begin(), good.begin() + 100}, "Re-compiling events, ", true},
      {"another version", version, "Invalid scheduler version in ", true},
      {"more than 256", encode_schedule(TodayStats{}, many), "", true},
      {"bad record", bad_record, "", true},
      {"no events", {good.begin(), good.begin() + 158}, "Re-compiling events, ", true},
      // One byte short of a record behind the header is still too small to be taken.
      {"under one record", {good.begin(), good.begin() + 189}, "Re-compiling events, ", true},
  };
  for (const auto& c : cases) {
    TempDir dir;
    Mailer m(dir);
    m.events("Event all 08:00\nEvent all 09:00\n");
    // The file gets the real time as its stamp, newer than the source, so its age is no ground for
    // refusing it.
    dir.write("SORVATH.S01", std::string(c.bytes.begin(), c.bytes.end()));
    load_compiled_events(m.t.ctx);
    // Copied before the event file is read, so that only the load's own output is judged.
    std::string printed = m.t.out.out;
    m.read_event_file();
    EXPECT_FALSE(m.sch().compiled_events_taken) << c.what;
    ASSERT_EQ(m.sch().events.size(), 2u) << c.what;
    EXPECT_EQ(m.sch().events[0].start_minute, 480) << c.what;
    if (*c.printed) {
      EXPECT_NE(printed.find(c.printed), std::string::npos) << c.what;
    }
    EXPECT_EQ(printed.find("Compiled events") != std::string::npos, c.logged) << c.what;
    if (!*c.printed && !c.logged) {
      EXPECT_EQ(printed, "") << c.what;
    }
  }
}

// A compiled file far larger than the table is refused by its size, before it is read.
TEST(ScheduleFile, AHugeCompiledFileIsRefusedUnread) {
  TempDir dir;
  Mailer m(dir);
  m.events("Event all 08:00\n");
  std::vector<EventRecord> one(1);
  one[0].days = 0x7f;
  dir.write("SORVATH.S01", [&] {
    auto b = encode_schedule(TodayStats{}, one);
    return std::string(b.begin(), b.end());
  }());
  // Grows the file to 256 MiB without writing data; the added part reads as zeros.
  ASSERT_EQ(::truncate((dir / "SORVATH.S01").c_str(), 256 << 20), 0);
  set_mtime(dir / "SORVATH.S01", kSourceTime + 10);
  // Reading the whole file in would push the peak up by far more than the 16 MiB allowed below.
  const std::size_t growth = test::peak_memory_growth([&] { load_compiled_events(m.t.ctx); });
  EXPECT_FALSE(m.sch().compiled_events_taken);
  EXPECT_NE(m.log().find("more events than the table holds"), std::string::npos) << m.log();
  EXPECT_LT(growth, std::size_t{16} << 20);
}

TEST(ScheduleFile, EditedEventFileIsCompiledAgain) {
  TempDir dir;
  {
    Mailer m(dir);
    m.events("Event all 08:00\n");
    m.start_up();
    m.at(2026, 12, 18, 8, 0);
  }
  // The sysop edits the event file after the compiled file was written.
  Mailer m(dir);
  dir.write("SORVATH.Evt", "Event all 09:00\nEvent all 10:00\n");
  // The source is now one minute newer than the compiled file, which is enough to have it read
  // again.
  set_mtime(dir / "SORVATH.Evt", mtime_of(dir / "SORVATH.S01") + 60);
  m.start_up();
  EXPECT_FALSE(m.sch().compiled_events_taken);
  EXPECT_NE(m.t.out.out.find("Re-compiling events, "), std::string::npos);
  ASSERT_EQ(m.sch().events.size(), 2u);
  // The first event start writes the new table.
  EXPECT_EQ(m.at(2026, 12, 18, 9, 0), 0);
  EXPECT_EQ(dir.read("SORVATH.S01").size(), 158u + 2 * 190u);
  // The clock at 09:00 is past the source's stamp of 08:01, so the save has no reason to report a
  // clock running behind.
  EXPECT_EQ(m.log().find("Date rollover problem?"), std::string::npos);
}

TEST(ScheduleFile, ClockBehindTheEventFile) {
  TempDir dir;
  Mailer m(dir);
  m.events("Event all 08:00\n");
  m.start_up();
  set_mtime(dir / "SORVATH.Evt", 2'000'000'000);
  m.t.clock.set_wall(1'900'000'000);
  save_compiled_events(m.t.ctx);
  // The clock is behind the source, so the compiled file takes the source's time. With the clock's
  // time it would look older than the source and be compiled again at the next start.
  EXPECT_EQ(mtime_of(dir / "SORVATH.S01"), 2'000'000'000);
  EXPECT_NE(m.log().find("Date rollover problem?"), std::string::npos);
}

TEST(ScheduleFile, TheCompiledScheduleReplacesALinkAtItsNameNeverItsTarget) {
  TempDir dir;
  Mailer m(dir);
  m.events("Event all 08:00\n");
  m.start_up();
  dir.mkdir("outside");
  std::filesystem::remove(dir / "SORVATH.S01");
  // The link's target does not exist, so opening the compiled file's name for writing would create
  // it outside.
  ASSERT_EQ(::symlink((dir / "outside/made").c_str(), (dir / "SORVATH.S01").c_str()), 0);
  save_compiled_events(m.t.ctx);
  EXPECT_FALSE(std::filesystem::exists(dir / "outside/made"));
  EXPECT_FALSE(std::filesystem::is_symlink(dir / "SORVATH.S01"));
  EXPECT_TRUE(std::filesystem::is_regular_file(dir / "SORVATH.S01"));
}

TEST(ScheduleFile, ConfigurationFileStandsInForAMissingEventFile) {
  TempDir dir;
  Mailer m(dir);
  // Puts an event straight into the table, so there is something to save while the directory holds
  // no event file.
  parse_event_line(m.t.ctx, "all 08:00");
  m.t.clock.set_wall(kSourceTime + 100);
  save_compiled_events(m.t.ctx);
  EXPECT_FALSE(std::filesystem::exists(dir / "SORVATH.S01"));  // neither file exists
  dir.write("SORVATH.Cfg", "System x\n");
  set_mtime(dir / "SORVATH.Cfg", kSourceTime);
  // The configuration file now supplies the time to compare with, so the same call writes the
  // file.
  save_compiled_events(m.t.ctx);
  EXPECT_TRUE(std::filesystem::exists(dir / "SORVATH.S01"));
  Mailer again(dir);
  load_compiled_events(again.t.ctx);
  EXPECT_TRUE(again.sch().compiled_events_taken);
}

}  // namespace
}  // namespace sv
