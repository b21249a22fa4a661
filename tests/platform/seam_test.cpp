// The small layers of the seam: records, environment, processes, clock.
#include <gtest/gtest.h>

#include "platform/clock.h"
#include "platform/environment.h"
#include "platform/le_record.h"
#include "platform/process.h"

namespace sv {
namespace {

TEST(LeRecord, FieldsAndBounds) {
  LeWriter w;
  w.u8(0x01);
  w.u16(0x0302);
  w.u32(0x07060504);
  // Negative values are stored in two's complement, low byte first: -2 is 0xFFFE, so the record
  // gets fe ff.
  w.i16(-2);
  w.text("ABCDEFGH", 5);  // cut to 4 and NUL
  // A text shorter than its field is padded with NULs to the full width.
  w.text("Z", 3);
  const std::vector<std::uint8_t> golden = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0xfe, 0xff,
                                            'A',  'B',  'C',  'D',  0x00, 'Z',  0x00, 0x00};
  EXPECT_EQ(w.data(), golden);

  LeReader r(golden);
  EXPECT_EQ(r.u8(), 0x01);
  EXPECT_EQ(r.u16(), 0x0302);
  EXPECT_EQ(r.u32(), 0x07060504u);
  EXPECT_EQ(r.i16(), -2);
  EXPECT_EQ(r.text(5), "ABCD");
  EXPECT_EQ(r.text(3), "Z");
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.u16(), 0);  // past the end: zero and a failure, never a read beyond
  EXPECT_FALSE(r.ok());

  // A field without a NUL ends at its width, so all three letters come back. Position 4 lies
  // outside a record of 3 bytes, and the seek is refused.
  const std::uint8_t unterminated[] = {'x', 'y', 'z'};
  LeReader t(unterminated, sizeof unterminated);
  EXPECT_EQ(t.text(3), "xyz");
  EXPECT_FALSE(t.seek(4));
}

TEST(Environment, SnapshotAndChildCopy) {
  Environment e = Environment::from_list({"TASK=1", "PATH=/bin", "junk"});
  EXPECT_EQ(e.get("TASK"), std::optional<std::string>("1"));
  EXPECT_EQ(e.get("junk"), std::nullopt);
  // A '=' inside the value is kept as it is. The list for a child comes out sorted by name, so A
  // stands before TASK although it was set later.
  e.set("A", "x=y");
  EXPECT_TRUE(e.put("B=2"));
  EXPECT_FALSE(e.put("nothing"));
  e.unset("PATH");
  EXPECT_EQ(e.for_child(), (std::vector<std::string>{"A=x=y", "B=2", "TASK=1"}));
}

TEST(ProcessRunner, ExitCodesSignalsAndFailures) {
  PosixProcessRunner r;
  auto ok = r.run_shell("exit 7", {"PATH=/bin:/usr/bin"});
  EXPECT_TRUE(ok.started);
  EXPECT_EQ(ok.exit_code, 7);
  auto killed = r.run_shell("kill -TERM $$", {"PATH=/bin:/usr/bin"});
  EXPECT_TRUE(killed.started);
  // Death by a signal shows in two fields: the signal number itself and the shell's customary 128
  // plus that number, here 143.
  EXPECT_EQ(killed.signal, 15);
  EXPECT_EQ(killed.exit_code, 128 + 15);
  // Arguments reach the program as they are: no shell sees them.
  auto args = r.run({"/bin/sh", "-c", "test \"$1\" = 'a b;$(x)'", "sh", "a b;$(x)"}, {});
  EXPECT_EQ(args.exit_code, 0);
  auto env = r.run_shell("test \"$ONLY\" = yes && test -z \"$HOME\"", {"ONLY=yes"});
  EXPECT_EQ(env.exit_code, 0);
  auto missing = r.run({"/nonexistent/program"}, {});
  EXPECT_FALSE(missing.started);
  EXPECT_FALSE(missing.error.empty());
}

TEST(FakeClockTest, SleepAdvancesBothClocks) {
  FakeClock c;
  c.set_local(2026, 12, 31, 23, 59, 59);
  std::int64_t m = c.monotonic_ms();
  // 1.5 s after 23:59:59 on 31 December 2026 is 00:00:00.50 on 1 January 2027. tm_year counts from
  // 1900 (127), tm_mon from 0, and 50 hundredths are left over.
  c.sleep_ms(1500);
  EXPECT_EQ(c.monotonic_ms() - m, 1500);
  std::tm tm = c.local_time();
  EXPECT_EQ(tm.tm_year, 127);
  EXPECT_EQ(tm.tm_mon, 0);
  EXPECT_EQ(tm.tm_mday, 1);
  EXPECT_EQ(tm.tm_sec, 0);
  EXPECT_EQ(c.wall_centis(), 50);
}

}  // namespace
}  // namespace sv
