#include "core/timers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "core/context.h"
#include "tests/support/test_context.h"

namespace sv {
namespace {

using test::TempDir;
using test::TestContext;

TEST(Timers, ZeroIntervalIsExpiredAndZeroWaitsReturnWithoutAnIdleStep) {
  TestContext t;
  EXPECT_TRUE(timer_expired(t.ctx, timer_set(t.ctx, 0)));
  pause_tenths(t.ctx, 0);
  wait_seconds_or_byte(t.ctx, 0);
  EXPECT_EQ(t.ctx.idle.slices, 0u);
  EXPECT_EQ(t.clock.sleeps(), 0);
}

// 2 seconds set at 59:59 of an hour: not expired half a second into the next hour,
// expired from 1.00 seconds on; the turn of the day behaves like any other hour.
// A timer runs on the monotonic clock alone: the wall clock passing the hour or midnight,
// or being set back or forward meanwhile (a clock correction, the sysop), changes nothing.
TEST(Timers, AcrossTheHourAndMidnight) {
  struct Case {
    int month, day, hour;
    std::int64_t wall_jump;  // seconds the wall clock is set by while the timer runs
  };
  const Case cases[] = {{6, 1, 13, 0}, {12, 31, 23, 0}, {6, 1, 13, -3600}, {12, 31, 23, -86400},
                        {6, 1, 13, 3600}, {12, 31, 23, 86400}};
  for (const Case c : cases) {
    SCOPED_TRACE(std::to_string(c.hour) + " " + std::to_string(c.wall_jump));
    TestContext t;
    t.clock.set_local(2026, c.month, c.day, c.hour, 59, 59);
    Timer timer = timer_set(t.ctx, 200);
    t.clock.advance_ms(1500);
    EXPECT_EQ(t.clock.local_time().tm_min, 0);
    t.clock.set_wall(t.clock.wall_seconds() + static_cast<std::time_t>(c.wall_jump));
    EXPECT_FALSE(timer_expired(t.ctx, timer));
    t.clock.advance_ms(499);
    EXPECT_FALSE(timer_expired(t.ctx, timer));
    t.clock.advance_ms(1);
    EXPECT_TRUE(timer_expired(t.ctx, timer));
    // Left untested far longer than an hour's wrap allowed, it stays expired.
    for (int i = 0; i < 4; ++i) {
      t.clock.advance_ms(2'944'640 / 2);
      t.clock.set_wall(t.clock.wall_seconds() - 3600);
      EXPECT_TRUE(timer_expired(t.ctx, timer));
    }
    // The longest interval.
    Timer longest = timer_set(t.ctx, 65535);
    t.clock.advance_ms(655'340);
    t.clock.set_wall(t.clock.wall_seconds() + static_cast<std::time_t>(c.wall_jump));
    EXPECT_FALSE(timer_expired(t.ctx, longest));
    t.clock.advance_ms(10);
    EXPECT_TRUE(timer_expired(t.ctx, longest));
  }
}

TEST(Timers, PauseWaitsItsTenthsWithIdleSteps) {
  TestContext t;
  pause_tenths(t.ctx, 15);
  EXPECT_GE(t.clock.monotonic_ms(), 1500);
  EXPECT_LT(t.clock.monotonic_ms(), 1520);
  EXPECT_GE(t.ctx.idle.slices, 140u);
}

TEST(Timers, WaitEndsAsSoonAsAByteArrives) {
  TestContext t;
  int asked = 0;
  t.ctx.idle.byte_waiting = [&](Context& c) {
    ++asked;
    return c.clock.monotonic_ms() >= 300;
  };
  wait_seconds_or_byte(t.ctx, 10);
  EXPECT_GE(t.clock.monotonic_ms(), 300);
  EXPECT_LE(t.clock.monotonic_ms(), 310);
  EXPECT_EQ(asked, static_cast<int>(t.ctx.idle.slices) + 1);

  // No byte: the whole wait.
  TestContext quiet;
  quiet.ctx.idle.byte_waiting = [](Context&) { return false; };
  wait_seconds_or_byte(quiet.ctx, 3);
  EXPECT_GE(quiet.clock.monotonic_ms(), 3000);
  EXPECT_LT(quiet.clock.monotonic_ms(), 3020);
}

TEST(Timers, ClockReadingAndMultitasker) {
  TestContext t;
  t.clock.set_local(2026, 5, 4, 21, 8, 7);
  t.clock.advance_ms(990);
  int h = -1, m = -1, s = -1, c = -1;
  read_clock(t.ctx, h, m, s, c);
  EXPECT_EQ(h, 21);
  EXPECT_EQ(m, 8);
  EXPECT_EQ(s, 7);
  EXPECT_EQ(c, 99);
  select_multitasker(t.ctx);
  EXPECT_EQ(t.ctx.idle.multitasker_name, "None");
}

TEST(Timers, WatchedDescriptorsAndCommit) {
  TestContext t;
  watch_fd(t.ctx, 5);
  watch_fd(t.ctx, 7, 0x004);
  watch_fd(t.ctx, 5, 0x001);
  watch_fd(t.ctx, -1);
  ASSERT_EQ(t.ctx.idle.watched.size(), 2u);
  unwatch_fd(t.ctx, 5);
  ASSERT_EQ(t.ctx.idle.watched.size(), 1u);
  EXPECT_EQ(t.ctx.idle.watched[0].fd, 7);

  TempDir dir;
  int fd = ::open((dir / "f").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::write(fd, "x", 1), 1);
  EXPECT_EQ(handle_commit(fd), 0);
  ::close(fd);
  EXPECT_EQ(handle_commit(-1), 1);
}

// A wait that knows its end sleeps up to it in long steps: an idle mailer wakes a few
// times a second at most, however long it waits, and still ends on time.
TEST(Timers, QuietWaitsSleepToTheirDeadlineInFewSteps) {
  TestContext t;
  t.ctx.idle.sleeps_on_descriptors = true;  // as on a real line
  wait_seconds_or_byte(t.ctx, 60);
  EXPECT_EQ(t.clock.monotonic_ms(), 60'000);
  EXPECT_LE(t.ctx.idle.slices, 60u);
  const std::uint64_t before = t.ctx.idle.slices;
  pause_tenths(t.ctx, 25);
  EXPECT_EQ(t.clock.monotonic_ms(), 62'500);
  EXPECT_LE(t.ctx.idle.slices - before, 3u);
  // A deadline already past costs a step and no sleep.
  give_time_slice_until(t.ctx, 0);
  EXPECT_EQ(t.clock.monotonic_ms(), 62'500);
}

// With the real clock the idle step is a poll() on the watched descriptors; one that is
// ready already (nobody reads it here) must not turn the step into a busy loop. This
// counts steps, it does not time them.
TEST(Timers, RealIdleStepWithAReadyDescriptorStillGivesUpTheProcessor) {
  RealClock clock;
  Environment env;
  FakeProcessRunner runner;
  MemoryConsoleOut out;
  Context ctx(clock, env, runner, out);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::write(fds[1], "k", 1), 1);
  watch_fd(ctx, fds[0]);
  std::int64_t start = clock.monotonic_ms();
  for (int i = 0; i < 5; ++i) give_time_slice(ctx);
  EXPECT_GE(clock.monotonic_ms() - start, 40);
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace sv
