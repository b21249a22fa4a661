/*
 * Tests several independent helpers: the clock correction taken from a session, the removal of
 * size words from a request list, the check bytes of an Xmodem block and the removal of blanks.
 * The clock tests go through a fixture whose setter changes the test clock, so the correction can
 * be read back from that clock and from the log. The request list tests work on real files in a
 * temporary directory. Failures are recognised by the log line and by what is left on disk.
 */
#include "core/small_routines.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <ctime>
#include <string>

#include "platform/dos_path.h"
#include "tests/support/test_context.h"

namespace sv {
namespace {

// The last log line, as the tests compare it (with its line end), or "" when none.
std::string logged(const test::TestContext& t) {
  return t.ctx.log.log_text.empty() ? std::string() : t.ctx.log.log_text + "\n";
}

using test::TempDir;
using test::TestContext;

// The clock of the test stands in for the system clock.
struct ClockFixture {
  // The log line is formatted from message 437, so the tests put their own text there and need no
  // message table.
  ClockFixture() {
    t.ctx.messages.set_for_test(437, ":Synchronizing my clock to %02d/%02d/%02d %02d:%02d:%02d.");
  }
  TestContext t;
  int sets = 0;
  // The setter keeps a pointer to this object, so a fixture must not be copied or moved. It also
  // counts its calls, which tells a correction that was skipped from one that had no effect.
  SystemClockSetter setter = [this](std::time_t when) {
    ++sets;
    t.clock.set_wall(when);
    return true;
  };
};

// The year is printed as the count from 1900, so 2026 appears as 126. Local time is used, which
// keeps the expected line right in any time zone.
std::string expected_sync_line(std::time_t when) {
  std::tm tm{};
  localtime_r(&when, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, ":Synchronizing my clock to %02d/%02d/%02d %02d:%02d:%02d.\n",
                tm.tm_year, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

TEST(ClockOffset, AppliedWithinTheLimitOnceAndLogged) {
  ClockFixture f;
  const std::time_t start = f.t.clock.wall_seconds();
  f.t.ctx.settings.time_sync_max = 60;
  f.t.ctx.run.clock_offset = 30;
  // 30 seconds lie within the limit of 60, so the clock is set. The offset is cleared afterwards,
  // or a second call would move the clock again.
  apply_clock_offset(f.t.ctx, true, f.setter);
  EXPECT_EQ(f.t.clock.wall_seconds(), start + 30);
  EXPECT_EQ(logged(f.t), expected_sync_line(start + 30));
  EXPECT_EQ(f.t.ctx.run.clock_offset, 0);

  f.t.ctx.log.log_text.clear();
  apply_clock_offset(f.t.ctx, true, f.setter);  // the offset was taken
  EXPECT_EQ(f.sets, 1);
  EXPECT_EQ(logged(f.t), "");
}

TEST(ClockOffset, LimitAndNoLimit) {
  ClockFixture f;
  const std::time_t start = f.t.clock.wall_seconds();
  f.t.ctx.settings.time_sync_max = 20;
  f.t.ctx.run.clock_offset = -30;
  // The size of the offset counts, not its sign: 30 is more than 20, so nothing is set and nothing
  // logged.
  apply_clock_offset(f.t.ctx, true, f.setter);
  EXPECT_EQ(f.sets, 0);
  EXPECT_EQ(logged(f.t), "");
  EXPECT_EQ(f.t.ctx.run.clock_offset, 0);  // dropped all the same

  // A limit of 0 means no limit, so even more than a day backwards is applied.
  f.t.ctx.settings.time_sync_max = 0;
  f.t.ctx.run.clock_offset = -100000;
  apply_clock_offset(f.t.ctx, true, f.setter);
  EXPECT_EQ(f.t.clock.wall_seconds(), start - 100000);
}

TEST(ClockOffset, CrossingMidnightSetsTheNewDate) {
  ClockFixture f;
  f.t.clock.set_local(2026, 12, 31, 23, 59, 50);
  // 23:59:50 plus 30 seconds is 00:00:20 on the first day of 2027. The limit is not set here, so
  // the test relies on a default that lets 30 seconds through.
  f.t.ctx.run.clock_offset = 30;
  apply_clock_offset(f.t.ctx, true, f.setter);
  const std::tm now = f.t.clock.local_time();
  EXPECT_EQ(now.tm_year, 127);
  EXPECT_EQ(now.tm_mon, 0);
  EXPECT_EQ(now.tm_mday, 1);
  EXPECT_EQ(now.tm_hour, 0);
  EXPECT_EQ(now.tm_sec, 20);
  EXPECT_EQ(logged(f.t), ":Synchronizing my clock to 127/01/01 00:00:20.\n");
}

TEST(ClockOffset, LogLineComesFromTheMessageTable) {
  ClockFixture f;
  f.t.ctx.messages.set_for_test(437, ":Uhr gestellt auf %02d/%02d/%02d %02d:%02d:%02d.");
  f.t.clock.set_local(2026, 6, 1, 12, 0, 0);
  f.t.ctx.run.clock_offset = 5;
  apply_clock_offset(f.t.ctx, true, f.setter);
  EXPECT_EQ(logged(f.t), ":Uhr gestellt auf 126/06/01 12:00:05.\n");
}

TEST(ClockOffset, NeverFromAnUncheckedSessionNorWhenTheClockRefuses) {
  ClockFixture f;
  const std::time_t start = f.t.clock.wall_seconds();
  f.t.ctx.run.clock_offset = 30;
  // With false the offset is dropped as well, so it cannot be applied by a later call; the log
  // says why the clock stayed.
  apply_clock_offset(f.t.ctx, false, f.setter);
  EXPECT_EQ(f.sets, 0);
  EXPECT_EQ(f.t.ctx.run.clock_offset, 0);
  EXPECT_NE(logged(f.t).find("not applied"), std::string::npos);

  f.t.ctx.log.log_text.clear();
  f.t.ctx.run.clock_offset = 30;
  // This setter fails as a system call would, with the reason in errno.
  apply_clock_offset(f.t.ctx, true, [](std::time_t) {
    errno = EPERM;
    return false;
  });
  EXPECT_EQ(f.t.clock.wall_seconds(), start);
  EXPECT_NE(logged(f.t).find("not applied"), std::string::npos);
  EXPECT_NE(logged(f.t).find("seconds not applied"), std::string::npos);
}

TEST(RequestList, LineRewrite) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"FILES !secret $1200\r\n", "FILES !secret\r\n"},
      {"FILES $1200 !secret\n", "FILES !secret\n"},
      {"FILES\t$1 $2\n", "FILES $2\n"},
      {"$FILES\n", "$FILES\n"},
      {"$FILES $9\n", "$FILES\n"},
      {"NODELIST.*\n", "NODELIST.*\n"},
      {"A.ZIP $5", "A.ZIP"},
      {"\n", "\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(strip_request_size_line(c.in), c.out) << c.in;
}

TEST(RequestList, RewritesTheListInPlaceUnderAnyCase) {
  TempDir dir;
  TestContext t;
  dir.write("out/00f10002.req", "FILES !pw $1200\nNODELIST $3 $4\n$ONLY\n");
  dir.write("out/00F10002.RQQ", "stale");
  // The path mixes both separators and differs in case from the name on disk. The .RQQ file is the
  // working copy: an old one is no obstacle, and none is left behind.
  strip_request_sizes(t.ctx, dir.path() + "/Out\\00F10002.REQ");
  EXPECT_EQ(dir.read("out/00f10002.req"), "FILES !pw\nNODELIST $4\n$ONLY\n");
  EXPECT_FALSE(file_exists(dir / "out/00F10002.RQQ"));
  EXPECT_EQ(logged(t), "");
}

TEST(RequestList, FailuresKeepTheList) {
  TempDir dir;
  TestContext t;
  strip_request_sizes(t.ctx, dir / "MISSING.REQ");
  EXPECT_EQ(logged(t), "!Can't open " + (dir / "MISSING.REQ") + ".\n");
  EXPECT_FALSE(file_exists(dir / "MISSING.RQQ"));

  // The copy cannot be made: the list stays whole.
  t.ctx.log.log_text.clear();
  dir.write("A.REQ", "FILES $1\n");
  // A directory with the name of the working copy makes creating that file fail.
  dir.mkdir("A.RQQ");
  strip_request_sizes(t.ctx, dir / "A.REQ");
  EXPECT_EQ(dir.read("A.REQ"), "FILES $1\n");
  EXPECT_EQ(logged(t), "!Can't open " + (dir / "A.RQQ") + ".\n");
}

TEST(BlockCheck, SumAndCrc) {
  XmodemBlock b{};
  // The 128 data bytes start after a header of 3, so they fill 3 to 130 and the check begins at
  // 131.
  for (int i = 0; i < 128; ++i) b[static_cast<std::size_t>(3 + i)] = static_cast<std::uint8_t>(i);
  set_block_check(b, 0);
  // The sum of 0 to 127 is 8128, or 1FC0h, and only the low byte is kept.
  EXPECT_EQ(b[131], 0xC0);
  set_block_check(b, 1);
  EXPECT_EQ(b[131], 0xE8);  // CRC-16/XMODEM of 00..7F is E80Ah
  EXPECT_EQ(b[132], 0x0A);
  for (int i = 0; i < 128; ++i) b[static_cast<std::size_t>(3 + i)] = 0x1A;
  set_block_check(b, 0);
  // 128 times 1Ah is 0D00h, whose low byte is 0.
  EXPECT_EQ(b[131], 0x00);
}

TEST(RemoveBlanks, RunsWordsTogether) {
  // The string holds all six white space characters, at both ends and between the letters.
  std::string s = " \ta b\t\tc \r\n\v\fd ";
  remove_blanks(s);
  EXPECT_EQ(s, "abcd");
  std::string e;
  remove_blanks(e);
  EXPECT_EQ(e, "");
}

}  // namespace
}  // namespace sv
