/*
 * Runs mailer_loop on a fake clock and checks when it calls, when it answers, what keys do to it
 * and how it ends. LoopRig builds the context, feeds the real keyboard decoder from a pipe and
 * records the fake time at which the place_call and handle_incoming hooks run. A test adds an
 * event and nodes, replaces hooks where it needs other results, types keys or schedules them, and
 * only then calls run(), which blocks until something ends the loop. Waits are measured as
 * differences of recorded fake times, so minutes of waiting pass in a moment. The RandomWait tests
 * check the wait and its seed without a loop.
 */
#include "core/mailer/mailer_loop.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "core/context.h"
#include "core/ctrl_c.h"
#include "core/mailer/calls.h"
#include "core/program_exit.h"
#include "platform/fossil_memory.h"
#include "tests/core/screen/screen_fixture.h"
#include "tests/support/test_context.h"
#include "tests/tools/nodelist_v6_writer.h"

namespace sv {
namespace {

using test::TempDir;
using test::TestContext;

// A mailer in mailer mode on a memory line, its keyboard a pipe, the calls and answers
// recorded with the fake clock's time.
struct LoopRig {
  TestContext t;
  Context& ctx = t.ctx;
  TempDir dir;
  // The loop's keyboard reads from keys[0]; the tests type into keys[1].
  int keys[2] = {-1, -1};
  MemoryLinePair line = make_memory_line_pair();
  // Both hold monotonic milliseconds of the fake clock. The first entry of answers marks the first
  // time the loop looked at the line, which the tests take as the start of the first wait.
  std::vector<std::int64_t> calls, answers;
  std::vector<std::thread> typists;

  LoopRig() {
    ctx.messages.install(test::delivered_language());
    ctx.screen.video = std::make_unique<MemoryVideo>();
    Settings& s = ctx.settings;
    s.full_screen = 0;
    s.boss.net = -1;
    dir.mkdir("out");
    s.hold = dir.path() + "/out/";
    s.task_path = dir.path() + "/";
    t.clock.set_local(2026, 12, 23, 12, 0, 0);
    ctx.serial.driver.attach(std::move(line.a));
    // 0x1954 is the signature a FOSSIL driver returns when its initialisation succeeds.
    EXPECT_EQ(fossil_init(ctx, 0, 6000), 0x1954);
    ctx.serial.driver.key_peek();
    EXPECT_EQ(::pipe(keys), 0);
    ctx.serial.driver.keyboard().open(keys[0], &t.clock, nullptr);
    // The largest possible time, so the fake clock cannot overtake it however far it runs. The
    // entries that callable_node appends exist only in memory, with no files in the outbound
    // directory behind them.
    ctx.outbound.cache_valid_until = std::numeric_limits<std::time_t>::max();
    // After a result of 2 the loop simply goes on to its next wait. A result of -1 is what it
    // reports as a dial aborted by an incoming call.
    ctx.loop.hooks.place_call = [this](Context& c, const NetAddress&, int) {
      calls.push_back(c.clock.monotonic_ms());
      return std::int16_t{2};
    };
    ctx.loop.hooks.handle_incoming = [this](Context& c, int) {
      answers.push_back(c.clock.monotonic_ms());
      return std::int16_t{0};
    };
  }
  // The threads are joined before the pipe is closed, because they still write to keys[1] and use
  // this object.
  ~LoopRig() {
    for (auto& th : typists) th.join();
    ::close(keys[0]);
    ::close(keys[1]);
  }
  // Minute 0, a length of 1440 minutes and all seven day bits keep the event current at whatever
  // time the fake clock reaches. The average wait is in seconds. The returned reference points
  // into the events vector, so adding another event can invalidate it.
  EventRecord& all_day_event(std::uint8_t behavior = 0, std::int16_t avg = 60) {
    EventRecord e;
    e.start_minute = 0;
    e.length = 1440;
    e.days = 0x7f;
    e.behavior = behavior;
    e.behavior2 = kEventMailWindow;
    e.avg_wait = avg;
    ctx.schedule.events.push_back(e);
    return ctx.schedule.events.back();
  }
  void callable_node(std::int16_t node) {
    auto& e = ctx.outbound.append(NetAddress{1, 100, node, 0, nullptr});
    e.mail_flags = kMailNormal | kMailCallable;
  }
  // Keys written before run() wait in the pipe until the loop reads them. Tests also call this
  // from a hook, to time a key by what the loop is doing.
  void type(const std::string& bytes) { ASSERT_EQ(::write(keys[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())); }
  // Keys typed after a while of real time (the fake clock runs far ahead meanwhile).
  void type_later(const std::string& bytes, int ms = 300) {
    // The text is captured by value because the thread outlives this call.
    typists.emplace_back([this, bytes, ms] {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      if (::write(keys[1], bytes.data(), bytes.size()) < 0) return;
    });
  }
  // The loop's result, or 1000 + the exit code when the program ended.
  int run() {
    // The offset keeps exit codes apart from the loop's own results: errorlevel 30 comes back as
    // 1030.
    try {
      return mailer_loop(ctx);
    } catch (const ExitRequest& e) {
      return 1000 + e.code;
    }
  }
  bool logged(const std::string& s) const { return t.out.out.find(s) != std::string::npos; }
  // The search moves on by one character after each hit, so overlapping matches would be counted
  // too.
  int count(const std::string& s) const {
    int n = 0;
    for (auto p = t.out.out.find(s); p != std::string::npos; p = t.out.out.find(s, p + 1)) ++n;
    return n;
  }
};

constexpr const char* kAltX = "\x1bx";

TEST(MailerLoop, TheFirstWaitIsTenSecondsWhateverTheAverage) {
  LoopRig r;
  // An average of 1800 seconds would give a random wait of at least 900, so a call after ten
  // seconds can only come from the fixed first wait.
  r.all_day_event(0, 1800);
  r.callable_node(5);
  r.ctx.loop.hooks.place_call = [&](Context& c, const NetAddress& a, int mode) {
    r.calls.push_back(c.clock.monotonic_ms());
    EXPECT_EQ(a.node, 5);
    EXPECT_EQ(mode, 0);
    // Typing Alt-X from inside the call ends the loop before a second call comes due.
    r.type(kAltX);
    return std::int16_t{2};
  };
  EXPECT_EQ(r.run(), kLoopEndProgram);
  ASSERT_EQ(r.calls.size(), 1u);
  ASSERT_FALSE(r.answers.empty());
  const std::int64_t waited = r.calls[0] - r.answers.front();
  EXPECT_GE(waited, 9'950);
  EXPECT_LE(waited, 10'050);
  EXPECT_TRUE(r.logged("Exit requested from keyboard."));
  EXPECT_TRUE(r.logged("end, SV") || r.logged("end, "));
}

// With the answering routine itself on an idle line: its own time slice is the waiting,
// and the wait is not stretched by it.
TEST(MailerLoop, TheRealAnsweringRoutineDoesNotStretchTheWait) {
  LoopRig r;
  r.all_day_event(0, 1800);
  r.callable_node(5);
  // The call inside the lambda is to the real handle_incoming function, not to the hook being
  // replaced, so the routine runs as it would without the recording.
  r.ctx.loop.hooks.handle_incoming = [&](Context& c, int mode) {
    r.answers.push_back(c.clock.monotonic_ms());
    return handle_incoming(c, mode);
  };
  r.ctx.loop.hooks.place_call = [&](Context& c, const NetAddress&, int) {
    r.calls.push_back(c.clock.monotonic_ms());
    r.type(kAltX);
    return std::int16_t{2};
  };
  EXPECT_EQ(r.run(), kLoopEndProgram);
  ASSERT_EQ(r.calls.size(), 1u);
  ASSERT_FALSE(r.answers.empty());
  const std::int64_t waited = r.calls[0] - r.answers.front();
  // The margins are wider than in the test above, because here the routine's own time slices move
  // the clock.
  EXPECT_GE(waited, 9'900);
  EXPECT_LE(waited, 10'200);
}

// The cursor keys as a terminal sends them, through the real decoder: each moves the
// pending list (the call round goes on from the node on top); none is junk.
TEST(MailerLoop, TheGreyCursorKeysFromATerminalMoveThePendingList) {
  LoopRig r;
  r.all_day_event(0, 1800);
  for (std::int16_t n = 1; n <= 9; ++n) r.callable_node(n);
  std::vector<std::int16_t> tops;
  // Down, Down, Up, PgDn, End, Home, PgUp; then Alt-X: typed once the list is first shown,
  // however long the loop takes to get there.
  const std::string keys = std::string("\x1b[B\x1b[B\x1b[A\x1b[6~\x1b[F\x1b[H\x1b[5~") + kAltX;
  // Each redraw records the node on top, or -1 for an empty list.
  r.ctx.outbound.hooks.show_list = [&](Context&, const OutboundCacheEntry* from) {
    tops.push_back(from ? from->address.node : -1);
    // The keys go out on the first redraw only; writing them on each one would feed the loop
    // without end.
    if (tops.size() == 1) {
      ASSERT_EQ(::write(r.keys[1], keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    }
  };
  EXPECT_EQ(r.run(), kLoopEndProgram);
  EXPECT_FALSE(r.logged("Junk character")) << r.t.out.out;
  // Down, Down and Up give 2, 3 and 2. Page Down reaches 6, and End stays there because nodes 6 to
  // 9 are the last that fill the list; Home goes to 1, where Page Up cannot go higher.
  EXPECT_EQ(tops, (std::vector<std::int16_t>{1, 2, 3, 2, 6, 6, 1, 1})) << "the list shown first, then after each key";
}

// Alt-M without the status screen: the address is typed on the console through the
// real keyboard decoder, echoed, corrected with BS, and the node is called.
TEST(MailerLoop, ThePlainPollPromptTakesAnAddressAndCallsIt) {
  LoopRig r;
  r.all_day_event(0, 1800);
  test::TextNodelist n = test::compile_text_nodelist(
      "Zone,1,Zone_One,Here,Zc,1-1,9600,CM\nHost,100,Net,Here,Hs,1-2,9600,CM\n,5,Five,Here,Ann,1-555-0105,9600,CM\n");
  ASSERT_EQ(n.error, "");
  r.dir.mkdir("nl");
  ASSERT_TRUE(test::write_text_nodelist(n, r.dir / "nl"));
  // The path ends in a DOS-style backslash, which the nodelist lookup has to accept.
  r.ctx.settings.nodelist = r.dir.path() + "/nl\\";
  r.ctx.settings.nodelist_base = "NODELIST";
  std::vector<NetAddress> called;
  r.ctx.loop.hooks.place_call = [&](Context&, const NetAddress& a, int mode) {
    // Mode 1 marks a call asked for at the prompt; the timed calls come with mode 0. No callable
    // node is queued here either.
    if (mode == 1) called.push_back(a);
    return std::int16_t{2};
  };
  // The delays are real time and staggered, so that the prompt is open before the address arrives
  // and the call is over before Alt-X.
  r.type_later("\x1bm", 50);
  // The DEL byte 0x7f removes the last 5, which turns 1:100/55 into 1:100/5, the node in the list
  // above.
  r.type_later("1:100/55\x7f\r", 250);
  r.type_later(kAltX, 600);
  EXPECT_EQ(r.run(), kLoopEndProgram);
  ASSERT_EQ(called.size(), 1u) << r.t.out.out;
  EXPECT_EQ(called[0].net, 100);
  EXPECT_EQ(called[0].node, 5);
  EXPECT_TRUE(r.logged("1:100/55\b \b\r\n")) << "echoed as typed";
}

TEST(MailerLoop, TheSecondWaitIsRandomWithinItsBounds) {
  LoopRig r;
  r.all_day_event(0, 100);
  r.callable_node(5);
  r.ctx.loop.hooks.place_call = [&](Context& c, const NetAddress&, int) {
    r.calls.push_back(c.clock.monotonic_ms());
    if (r.calls.size() == 2) r.type(kAltX);
    return std::int16_t{2};
  };
  EXPECT_EQ(r.run(), kLoopEndProgram);
  ASSERT_EQ(r.calls.size(), 2u);
  const std::int64_t waited = r.calls[1] - r.calls[0];
  // An average of 100 gives 50 seconds plus up to 100 more, so 50 to 150, with one second allowed
  // for the loop itself. The wait is taken between two calls because the first one is fixed.
  EXPECT_GE(waited, 50'000);
  EXPECT_LE(waited, 151'000);
}

TEST(MailerLoop, WithoutACurrentEventNothingIsAnsweredOrCalled) {
  LoopRig r;
  r.callable_node(5);
  r.type_later(kAltX);
  EXPECT_EQ(r.run(), kLoopEndProgram);
  EXPECT_TRUE(r.calls.empty());
  EXPECT_TRUE(r.answers.empty());
  // Twice the first wait of ten seconds: a loop that stopped sooner would leave both lists empty
  // without proving anything.
  EXPECT_GT(r.t.clock.monotonic_ms(), 20'000);
}

TEST(MailerLoop, ReceiveOnlyRefusesTheCallKeyAndSendOnlyAnswersNothing) {
  LoopRig r;
  // One event carries both flags, so a single run covers both refusals: the call key is turned
  // down and logged, and the line is not answered.
  r.all_day_event(kEventReceiveOnly | kEventSendOnly, 5);
  r.callable_node(5);
  r.type("c");
  r.type_later(kAltX);
  EXPECT_EQ(r.run(), kLoopEndProgram);
  EXPECT_TRUE(r.logged("Calls not permitted during this event."));
  EXPECT_TRUE(r.calls.empty());
  EXPECT_TRUE(r.answers.empty());
}

TEST(RandomWait, StaysInItsBounds) {
  TestContext t;
  t.ctx.loop.random.seed(7);
  // random_wait returns a point on the monotonic clock, not a length, and an average of 0 gives
  // one that has already expired.
  EXPECT_TRUE(timer_expired(t.ctx, random_wait(t.ctx, 0)));
  // The bounds use whole-number division: 1 gives 0 to 1 second, while 436 and 437 reach 654 and
  // 655 seconds, just under the 655.35 limit.
  for (std::int64_t avg : {1, 5, 436, 437, 1800, 100000}) {
    std::int64_t lo = INT64_MAX, hi = 0;
    for (int i = 0; i < 2000; ++i) {
      const std::int64_t ms = random_wait(t.ctx, avg) - t.clock.monotonic_ms();
      lo = std::min(lo, ms);
      hi = std::max(hi, ms);
    }
    EXPECT_GE(lo, avg / 2 * 1000) << avg;
    EXPECT_LE(hi, (avg / 2 + avg) * 1000) << avg;
    // Waits beyond the old 655-second limit are held whole.
    if (avg >= 1800) {
      EXPECT_GT(hi, 655'350) << avg;
    }
  }
}

// Two lines, or two nodes on one machine, started in the same second wait apart.
TEST(RandomWait, TheSeedTellsTasksAndProcessesApart) {
  // Each seed gets a fresh context, and four waits are compared instead of one, since a single
  // wait could match by chance.
  auto first_waits = [](std::uint32_t seed) {
    TestContext t;
    t.ctx.loop.random.seed(seed);
    std::vector<std::int64_t> w;
    for (int i = 0; i < 4; ++i) w.push_back(random_wait(t.ctx, 60) - t.clock.monotonic_ms());
    return w;
  };
  const std::int64_t now = 1'800'000'000;
  const auto base = first_waits(random_seed(now, 1, 4000));
  EXPECT_NE(base, first_waits(random_seed(now, 2, 4000))) << "another task";
  EXPECT_NE(base, first_waits(random_seed(now, 1, 4001))) << "another process";
  EXPECT_NE(base, first_waits(random_seed(now + 1, 1, 4000))) << "another second";
  // The same inputs must repeat the same waits; otherwise the differences above would not prove
  // that the seed causes them.
  EXPECT_EQ(base, first_waits(random_seed(now, 1, 4000)));
}

struct ExitCase {
  const char* what;
  std::string keys;
  // The value as LoopRig::run gives it, so an exit request appears as 1000 plus its errorlevel.
  int result;
  const char* line;
};

TEST(MailerLoop, ExitKeysEndTheLoopWithTheirResults) {
  const ExitCase cases[] = {
      {"Alt-X", "\x1bx", kLoopEndProgram, "Exit requested from keyboard."},
      {"Alt-T", "\x1bt", kLoopTerminalMode, "Keyboard request to enter terminal mode."},
      {"Ctrl-C typed", "\x03", kLoopEndProgram, "Exit requested from keyboard."},
      {"F3", "\x1bOR", 1030, "Function key exit - errorlevel 30."},
      {"F10", "\x1b[21~", 1100, "Function key exit - errorlevel 100."},
  };
  for (const auto& c : cases) {
    LoopRig r;
    r.all_day_event();
    r.type(c.keys);
    EXPECT_EQ(r.run(), c.result) << c.what;
    EXPECT_TRUE(r.logged(c.line)) << c.what << "\n" << r.t.out.out;
  }
}

TEST(MailerLoop, ACountedCtrlCEndsTheLoop) {
  LoopRig r;
  r.all_day_event();
  ctrl_c_count.store(1);
  EXPECT_EQ(r.run(), kLoopEndProgram);
  // The count belongs to the whole process. Left above zero, it would end the loop of a later test
  // at once.
  EXPECT_EQ(ctrl_c_count.load(), 0);
  EXPECT_TRUE(r.logged("Exit requested from keyboard."));
}

TEST(MailerLoop, JunkKeysAreLoggedAndTheLoopGoesOn) {
  LoopRig r;
  r.all_day_event();
  // The literal is split because c is a hex digit and would otherwise be read as part of the \x1b
  // escape. Alt-D further down needs the same split.
  r.type("\x1b" "c");  // Alt-C
  r.type("k");
  r.type(kAltX);
  EXPECT_EQ(r.run(), kLoopEndProgram);
  EXPECT_EQ(r.count("Junk character from keyboard - continuing."), 2);
}

TEST(MailerLoop, ADynamicEventRescansOnceThenEnds) {
  LoopRig r;
  r.all_day_event(kEventDynamic, 5);
  r.type_later(kAltX, 400);
  EXPECT_EQ(r.run(), kLoopEndProgram);
  // The outbound has no nodes, so the event has nothing to wait for. The loop keeps running until
  // the late Alt-X, which shows that the end is logged once and not on each pass.
  EXPECT_EQ(r.count("End of Dynamic Event 1"), 1) << r.t.out.out;
  EXPECT_TRUE(r.ctx.schedule.events[0].behavior2 & kEventDone);
  EXPECT_TRUE(r.calls.empty());
}

TEST(MailerLoop, AltDKeepsTheDayStamp) {
  LoopRig r;
  r.all_day_event();
  // Alt-D has to clear this count while leaving a day stamp that is not zero.
  r.ctx.schedule.today.calls_out = 7;
  r.type("\x1b" "d");
  r.type(kAltX);
  EXPECT_EQ(r.run(), kLoopEndProgram);
  EXPECT_EQ(r.ctx.schedule.today.calls_out, 0);
  EXPECT_NE(r.ctx.schedule.today.day_stamp, 0);
}

TEST(MailerLoop, AKeyboardShellRunsItsCommandAndAMissingOneIsLogged) {
  LoopRig r;
  r.all_day_event();
  // Shell numbers start at 1 and the array at 0, so this is shell 2, and shell 1 stays unset.
  r.ctx.settings.shells[1] = "echo two";
  std::vector<std::string> ran;
  r.ctx.loop.hooks.run_command = [&](Context&, const std::optional<std::string>& c) { ran.push_back(c ? *c : "<shell>"); };
  r.type("\x1b[1;3P");  // Alt-F1: not set
  r.type("\x1b[1;3Q");  // Alt-F2
  r.type(kAltX);
  EXPECT_EQ(r.run(), kLoopEndProgram);
  EXPECT_TRUE(r.logged("No keyboard shell 1."));
  EXPECT_TRUE(r.logged("Executing keyboard shell 2."));
  EXPECT_EQ(ran, std::vector<std::string>{"echo two"});
}

TEST(MailerLoop, ARingThatAbortsADialIsAnsweredOnlyAfterTheGuard) {
  LoopRig r;
  // An average of 5 gives waits of 2 to 7 seconds, short enough for several dials on each side of
  // the one-minute guard.
  r.all_day_event(0, 5);
  r.callable_node(5);
  std::vector<int> modes;
  std::int64_t first_wait = -1, guard = -1;
  int late_calls = 0;
  r.ctx.loop.hooks.handle_incoming = [&](Context& c, int mode) {
    if (first_wait < 0) {
      first_wait = c.clock.monotonic_ms();
      guard = c.loop.answer_guard;
    }
    modes.push_back(mode);
    return std::int16_t{0};
  };
  r.ctx.loop.hooks.place_call = [&](Context& c, const NetAddress&, int) {
    r.calls.push_back(c.clock.monotonic_ms());
    // The guard counts from the entry into mailer mode, a little before the first wait.
    if (c.clock.monotonic_ms() >= c.loop.answer_guard) ++late_calls;
    // Ten seconds beyond the latest possible guard, so that at least one dial is aborted after it.
    if (c.clock.monotonic_ms() > first_wait + 70'000) r.type(kAltX);
    return std::int16_t{-1};
  };
  EXPECT_EQ(r.run(), kLoopEndProgram);
  EXPECT_TRUE(r.logged("Incoming call, dial aborted."));
  ASSERT_GE(r.calls.size(), 2u);
  // The guard is a minute from a moment before the first wait.
  EXPECT_LE(guard, first_wait + 60'000);
  EXPECT_GT(guard, first_wait);
  // Every aborted dial after the guard is answered at once, none before it.
  const int at_once = static_cast<int>(std::count(modes.begin(), modes.end(), 1));
  EXPECT_EQ(at_once, late_calls);
  EXPECT_GT(late_calls, 0);
  EXPECT_LT(late_calls, static_cast<int>(r.calls.size()));
}

}  // namespace
}  // namespace sv
