// The session's progress indicator: when bars are drawn, what they show, and what comes
// back when it closes.
#include "core/screen/progress_window.h"

#include <gtest/gtest.h>

#include "core/context.h"
#include "core/screen/status_screen.h"
#include "tests/core/screen/screen_fixture.h"

namespace sv {
namespace {

class ProgressWindowTest : public test::ScreenTest {
 protected:
  ProgressWindowTest() {
    ctx().settings.task_path = dir_.path() + "/";
    build_status_screen(ctx());
  }
  // The bar of a row as the screen holds it (25 cells from column 12 of the pending window).
  std::string bar(int row) {
    std::string s;
    for (int i = 0; i < 25; ++i) s += static_cast<char>(cell_char(screen_cell(ctx(), 2 + row, 54 + i)));
    return s;
  }
  static std::string filled(int n, char fill = '*', char empty = ' ') {
    return "[" + std::string(static_cast<std::size_t>(n), fill) + std::string(static_cast<std::size_t>(23 - n), empty) + "]";
  }
  test::TempDir dir_;
};

TEST_F(ProgressWindowTest, OpensWithItsLabelsAndNoBars) {
  progress_open(ctx());
  screen_flush(ctx());
  EXPECT_EQ(video().row_text(1, 42, 20), " Progress Indicator ");
  EXPECT_EQ(video().row_text(2, 42, 37), "Progress    0%         50%       100%");
  EXPECT_EQ(video().row_text(3, 42, 10), "Tx current");
  EXPECT_EQ(video().row_text(4, 42, 10), "Tx on hold");
  EXPECT_EQ(video().row_text(5, 42, 10), "Rx current");
  EXPECT_EQ(video().row_text(6, 42, 10), "Rx on hold");
  EXPECT_EQ(bar(1), std::string(25, ' '));
}

TEST_F(ProgressWindowTest, BarsOfTheCurrentFiles) {
  progress_open(ctx());
  progress_update(ctx(), 10000, 0, kProgressTxCurrent);
  EXPECT_EQ(bar(1), filled(0)) << "the first update draws whatever its count";
  progress_update(ctx(), 10000, 5000, kProgressTxCurrent);
  EXPECT_EQ(bar(1), filled(11));
  screen_flush(ctx());
  progress_update(ctx(), 10000, 5100, kProgressTxCurrent);  // still 11 cells
  EXPECT_FALSE(ctx().screen.vs.dirty) << "an unchanged count draws nothing";
  progress_update(ctx(), 10000, 10000, kProgressTxCurrent);
  EXPECT_EQ(bar(1), std::string(25, ' ')) << "a complete file's bar is blanked";
  progress_update(ctx(), 800, 400, kProgressTxCurrent);
  EXPECT_EQ(bar(1), filled(11)) << "the next file's bar draws, though its count is the one drawn before";
  // Sizes beyond what 32 bits hold.
  progress_update(ctx(), 4'000'000'000LL, 2'000'000'000LL, kProgressRxCurrent);
  EXPECT_EQ(bar(3), filled(11));
  progress_update(ctx(), 200'000'000LL, 150'000'000LL, kProgressRxCurrent);
  EXPECT_EQ(bar(3), filled(17));
  progress_update(ctx(), 100, -500, kProgressRxCurrent);  // a position no count can come from
  EXPECT_EQ(bar(3), filled(23));
}

TEST_F(ProgressWindowTest, BarsOfTheMailOnHold) {
  ctx().settings.box_type = 2;
  progress_open(ctx());
  progress_update(ctx(), -1, 500, kProgressRxHold);
  EXPECT_EQ(bar(4), "[---- not available ----]");
  progress_update(ctx(), 1000, 0, kProgressTxHold);
  EXPECT_EQ(bar(2), std::string(25, ' '));
  progress_update(ctx(), 1000, 250, kProgressTxHold);
  EXPECT_EQ(bar(2), filled(5, '\xDB', '\xB0'));
  progress_update(ctx(), 1000, 4000, kProgressTxHold);
  EXPECT_EQ(bar(2), filled(23, '\xDB', '\xB0')) << "more than the total is a full bar";
  progress_update(ctx(), 1000, 4000, 5);
  progress_update(ctx(), 1000, 4000, 0);
  screen_flush(ctx());
  EXPECT_EQ(video().row_text(7, 54, 5), "\xCD\xCD\xCD\xCD\xCD") << "rows outside 1 to 4 draw nothing";
}

TEST_F(ProgressWindowTest, ClosingGivesBackThePendingWindowAndAStrayCloseDoesNothing) {
  screen_flush(ctx());
  const std::vector<Cell> before = ctx().screen.vs.cells;
  progress_close(ctx());
  EXPECT_EQ(ctx().screen.vs.cells, before);
  progress_open(ctx());
  progress_update(ctx(), 100, 50, kProgressTxCurrent);
  progress_close(ctx());
  EXPECT_EQ(ctx().screen.vs.cells, before);
  screen_flush(ctx());
  EXPECT_EQ(video().row_text(4, 48, 19), "Initializing System");
}

TEST_F(ProgressWindowTest, OutsideTheFullScreenMailerDisplayNothingIsTouched) {
  const std::vector<Cell> before = ctx().screen.vs.cells;
  ctx().settings.mailer_mode = 0;
  progress_open(ctx());
  progress_update(ctx(), 100, 50, kProgressTxCurrent);
  progress_close(ctx());
  ctx().settings.mailer_mode = 1;
  ctx().settings.full_screen = 0;
  progress_open(ctx());
  progress_update(ctx(), 100, 50, kProgressTxCurrent);
  EXPECT_EQ(ctx().screen.vs.cells, before);
}

}  // namespace
}  // namespace sv
