// The recent-activity history: its file record, damaged files refused whole, the history
// as lines arrive, and the file taken back when the status screen is built.
#include "core/screen/activity_window.h"

#include <gtest/gtest.h>

#include "core/context.h"
#include "core/screen/status_screen.h"
#include "tests/core/screen/screen_fixture.h"

namespace sv {
namespace {

// Two lines of six bytes, each text padded with NULs. The literal has a thirteenth byte, its own
// closing NUL, so only twelve are copied.
ActivityHistory small_history() {
  ActivityHistory h;
  h.lines = 2;
  h.line_length = 6;
  const char bytes[] = "ab\0\0\0\0cde\0\0\0";
  h.buffer.assign(bytes, bytes + 12);
  h.next = 1;
  h.top = 1;
  return h;
}

// The magic stands at both ends. Between them come line count, line length, and next and top as
// byte offsets, low byte first: index 1 times length 6 gives 0600. The lines follow as they lie in
// memory.
const char kGolden[] = "20126619" "0200" "0600" "0600" "0600" "616200000000" "636465000000" "20126619";

TEST(ActivityFileTest, GoldenBytesAndRoundTrip) {
  const auto bytes = encode_activity_file(small_history());
  EXPECT_EQ(test::hex(bytes), kGolden);
  EXPECT_EQ(bytes.size(), activity_file_size(2, 6));
  ActivityHistory back;
  ASSERT_EQ(decode_activity_file(bytes.data(), bytes.size(), 2, 6, back), ActivityFault::kNone);
  EXPECT_EQ(back.buffer, small_history().buffer);
  EXPECT_EQ(back.next, 1);
  EXPECT_EQ(back.top, 1);
}

TEST(ActivityFileTest, DamagedFilesAreRefusedWhole) {
  const auto good = encode_activity_file(small_history());
  struct Case {
    const char* what;
    std::size_t at;     // byte to change
    std::uint8_t value;
    long resize;        // new size when >= 0
    ActivityFault fault;
  };
  const Case cases[] = {
      {"leading magic", 0, 0x21, -1, ActivityFault::kMagic},
      {"line count", 4, 3, -1, ActivityFault::kGeometry},
      {"line length", 6, 7, -1, ActivityFault::kGeometry},
      {"next offset inside a line", 8, 3, -1, ActivityFault::kOffset},
      {"next offset past the lines", 8, 12, -1, ActivityFault::kOffset},
      {"top offset past the lines", 10, 0xFF, -1, ActivityFault::kOffset},
      {"a line without its NUL", 17, 'x', -1, ActivityFault::kNone},  // patched below
      {"trailing magic", 25, 0x00, -1, ActivityFault::kTrailer},
      {"truncated in the lines", 0, 0x20, 15, ActivityFault::kShort},
      {"truncated in the header", 0, 0x20, 7, ActivityFault::kShort},
      {"one byte too many", 0, 0x20, 29, ActivityFault::kLong},
  };
  for (const Case& c : cases) {
    auto bytes = good;
    bytes[c.at] = c.value;
    if (c.resize >= 0) bytes.resize(static_cast<std::size_t>(c.resize), 0);
    ActivityFault want = c.fault;
    if (std::string(c.what) == "a line without its NUL") {
      // Fills the whole second line, leaving it no NUL to end at.
      for (std::size_t i = 18; i < 24; ++i) bytes[i] = 'x';
      want = ActivityFault::kUnterminated;
    }
    ActivityHistory out;
    // A marker no valid result here would hold; it must survive each refusal, as the decoder may
    // not store part of a file.
    out.lines = 99;
    EXPECT_EQ(decode_activity_file(bytes.data(), bytes.size(), 2, 6, out), want) << c.what;
    EXPECT_EQ(out.lines, 99) << c.what << ": nothing taken";
  }
}

class ActivityWindowTest : public test::ScreenTest {
 protected:
  ActivityWindowTest() {
    ctx().settings.task_path = dir_.path() + "/";
    // The task number is written in hexadecimal in the file's extension, giving A1A.
    ctx().run.task_number = 0x1A;
  }
  std::string line(int i) { return ctx().screen.history.line(i); }
  test::TempDir dir_;
};

TEST_F(ActivityWindowTest, LinesGoToTheHistoryAndTheBottomRowAndTheOldestDropsOut) {
  build_status_screen(ctx());
  const int lines = ctx().screen.history.lines;
  for (int i = 0; i < lines + 2; ++i) activity_add_line(ctx(), "line " + std::to_string(i));
  EXPECT_EQ(line(0), "line 2");
  EXPECT_EQ(line(lines - 1), "line " + std::to_string(lines + 1));
  // With the history full, top stays at the last index, that of the line on the window's bottom
  // row.
  EXPECT_EQ(ctx().screen.history.top, lines - 1);
  EXPECT_EQ(video().row_text(18, 1, 7), "line 11");
  EXPECT_EQ(video().row_text(17, 1, 7), "line 10");
  // Text fills columns 1 to 78; a longer line would run over the border in column 79.
  activity_add_line(ctx(), std::string(200, 'w'));  // cut to the window's width
  EXPECT_EQ(line(lines - 1), std::string(78, 'w'));
  EXPECT_EQ(video().row_text(18, 1, 78), std::string(78, 'w'));
  EXPECT_EQ(video().char_at(18, 79), '|') << "the border stays";
}

TEST_F(ActivityWindowTest, TheLogEchoGoesToTheWindowOnceItStands) {
  tc_.clock.set_local(2025, 6, 14, 10, 0);
  build_status_screen(ctx());
  log_line(ctx(), "+Hello there");
  EXPECT_EQ(video().row_text(18, 1, 25), "+ 10:00:00 Hello there   ");
  // Once the window stands the console gets nothing, so a log line is not shown twice.
  EXPECT_EQ(tc_.out.out, "");
}

TEST_F(ActivityWindowTest, AHistoryLongerThanTheWindowComesBackFromItsFile) {
  tc_.clock.set_local(2025, 6, 14, 10, 0);
  ctx().settings.recent_activity_lines = 30;
  build_status_screen(ctx());
  for (int i = 0; i < 12; ++i) activity_add_line(ctx(), "old " + std::to_string(i));
  save_activity_window(ctx());
  // Thirty lines of 80 bytes with 12 of header and 4 of trailer make 2416.
  EXPECT_EQ(dir_.read("SORVATH.A1A").size(), activity_file_size(30, 80));

  test::ScreenRig fresh_screen;  // a new run of the mailer
  Context& fresh = fresh_screen.ctx();
  fresh.settings.task_path = ctx().settings.task_path;
  fresh.run.task_number = 0x1A;
  // Must match the saved run and be set before the screen is built, since a file with another line
  // count is refused.
  fresh.settings.recent_activity_lines = 30;
  build_status_screen(fresh);
  screen_flush(fresh);
  EXPECT_EQ(fresh.screen.history.top, 11);
  EXPECT_EQ(std::string(fresh.screen.history.line(11)), "old 11");
  EXPECT_EQ(fresh_screen.video().row_text(18, 1, 6), "old 11");
  EXPECT_EQ(fresh_screen.video().row_text(9, 1, 5), "old 2");
}

TEST_F(ActivityWindowTest, AHistoryAsLongAsTheWindowIsKeptButNotDrawnUntilLinesArrive) {
  build_status_screen(ctx());
  activity_add_line(ctx(), "kept");
  save_activity_window(ctx());
  test::ScreenRig again;
  Context& c = again.ctx();
  c.settings.task_path = ctx().settings.task_path;
  c.run.task_number = 0x1A;
  build_status_screen(c);
  screen_flush(c);
  EXPECT_EQ(std::string(c.screen.history.line(0)), "kept");
  // The line is in the history but its row stays blank. Here the history is no longer than the
  // window, unlike the thirty lines above, which are painted at once.
  EXPECT_EQ(again.video().row_text(9, 1, 4), "    ");
}

TEST_F(ActivityWindowTest, ADamagedFileLeavesTheHistoryEmpty) {
  build_status_screen(ctx());
  activity_add_line(ctx(), "x");
  save_activity_window(ctx());
  std::string file = dir_.read("SORVATH.A1A");
  // Offsets count in steps of the 80-byte line length, so 5 points inside the first line and the
  // whole file is refused.
  file[8] = 0x05;  // the next line's offset inside a line
  dir_.write("SORVATH.A1A", file);
  test::ScreenRig again;
  Context& c = again.ctx();
  c.settings.task_path = ctx().settings.task_path;
  c.run.task_number = 0x1A;
  build_status_screen(c);
  EXPECT_EQ(c.screen.history.next, 0);
  EXPECT_EQ(std::string(c.screen.history.line(0)), "");
  // The refused file leaves a usable history: the next line goes to index 0 as in a first run.
  activity_add_line(c, "after");
  EXPECT_EQ(std::string(c.screen.history.line(0)), "after");
}

}  // namespace
}  // namespace sv
