// The virtual screen and its windows on the memory display: what a flush sends, the
// character output with its wrapping and scrolling, saved regions, and the clipping that
// keeps every write inside the screen and the window.
#include "core/screen/virtual_screen.h"

#include <gtest/gtest.h>

#include "core/context.h"
#include "tests/core/screen/screen_fixture.h"

namespace sv {
namespace {

// Gives each test a fresh virtual screen of 25 rows and 80 columns. The tests read it with row()
// or screen_cell, and the display with video() after a flush; the display's counters show how much
// a flush sent.
class VirtualScreenTest : public test::ScreenTest {
 protected:
  VirtualScreenTest() { screen_init(ctx(), 25, 80); }
  std::string row(int r, int c = 0, int n = 80) {
    std::string s;
    for (int i = 0; i < n; ++i) s += static_cast<char>(cell_char(screen_cell(ctx(), r, c + i)));
    return s;
  }
};

// Column 0 is the edge case: a row whose first and last changed columns are both 0 must still
// count as changed. The counters show that one cell is sent and not the whole row.
TEST_F(VirtualScreenTest, AChangeInColumnZeroAloneIsWrittenByTheNextFlush) {
  auto w = window_alloc(0, 0, 25, 80);
  window_puts_at(ctx(), *w, 3, 0, "x");
  screen_flush(ctx());
  EXPECT_EQ(video().char_at(3, 0), 'x');
  EXPECT_EQ(video().write_calls, 1);
  EXPECT_EQ(video().cells_written, 1u);
}

TEST_F(VirtualScreenTest, ARunEndingInTheLastCellIsFlushedWithoutGoingBeyondTheScreen) {
  auto w = window_alloc(20, 70, 5, 10);
  // Window row 4 is screen row 20 + 4 = 24, and column 7 is 70 + 7 = 77. Only columns 77 to 79 are
  // left, so three of the ten cells are written.
  window_goto(ctx(), *w, 4, 7);
  window_cell_run_mode(ctx(), *w, '#', 0x1E, 10, false);  // three cells fit, the rest is cut
  screen_flush(ctx());
  EXPECT_EQ(video().row_text(24, 77, 3), "###");
  EXPECT_EQ(video().attr_at(24, 79), 0x1E);
  EXPECT_EQ(video().write_calls, 1);
  EXPECT_EQ(video().cells_written, 3u);
}

TEST_F(VirtualScreenTest, AFlushWithNothingChangedOnlyParksTheCursor) {
  ctx().settings.cursor_row = 99;  // outside: clamped and kept
  // A negative column also goes to the last column: -3 becomes 79, not 0.
  ctx().settings.cursor_col = -3;
  screen_flush(ctx());
  screen_flush(ctx());
  EXPECT_EQ(video().write_calls, 0);
  // Each flush places the cursor once, even when it has no cells to send.
  EXPECT_EQ(video().cursor_moves, 2);
  EXPECT_EQ(video().cursor_row, 24);
  EXPECT_EQ(video().cursor_col, 79);
  EXPECT_EQ(ctx().settings.cursor_row, 24);
  EXPECT_EQ(ctx().settings.cursor_col, 79);
}

TEST_F(VirtualScreenTest, TheLastCellOfAWindowStopsOutputUnlessTheWindowScrolls) {
  auto w = window_alloc(5, 5, 2, 3);
  // The window has 2 x 3 = 6 cells, so five characters fit and leave the cursor on the last one.
  EXPECT_EQ(window_puts(ctx(), *w, "abcde"), 0);
  // The character is still written, but the result -1 says that the window is full and the cursor
  // stays. The next character therefore replaces this one, and the rows end as "abcdeg".
  EXPECT_EQ(window_putc(ctx(), *w, 'f'), -1);
  EXPECT_EQ(w->cursor_row, 1);
  EXPECT_EQ(w->cursor_col, 2);
  EXPECT_EQ(window_putc(ctx(), *w, 'g'), -1);
  EXPECT_EQ(row(5, 5, 3) + row(6, 5, 3), "abcdeg");

  auto s = window_alloc(10, 5, 2, 3);
  s->options = kWindowScroll;
  // With scrolling on, seven characters fit: "abc" leaves at the top, "def" moves up, and g starts
  // the new row, which puts the cursor at column 1.
  EXPECT_EQ(window_puts(ctx(), *s, "abcdefg"), 0);
  EXPECT_EQ(row(10, 5, 3) + row(11, 5, 3), "defg  ");
  EXPECT_EQ(s->cursor_row, 1);
  EXPECT_EQ(s->cursor_col, 1);
}

TEST_F(VirtualScreenTest, CrAndLfFinishTheRowWithBlanksAndGoToTheNextRow) {
  for (std::uint8_t end : {'\r', '\n'}) {
    auto w = window_alloc(2, 0, 3, 6);
    window_fill(ctx(), *w, 'x', 0x07);
    window_goto(ctx(), *w, 0, 2);
    // From column 2 the four cells up to the window's edge are blanked; the two cells before the
    // cursor keep their text.
    EXPECT_EQ(window_putc(ctx(), *w, end), 0);
    EXPECT_EQ(row(2, 0, 6), "xx    ");
    EXPECT_EQ(w->cursor_row, 1);
    EXPECT_EQ(w->cursor_col, 0);
    window_goto(ctx(), *w, 2, 4);
    // The rest of the row is blanked here too, although the result is -1 because there is no next
    // row to go to.
    EXPECT_EQ(window_putc(ctx(), *w, end), -1) << "the last row of a window that does not scroll";
    EXPECT_EQ(row(4, 0, 6), "xxxx  ");
  }
}

TEST_F(VirtualScreenTest, BackspaceAtColumnZeroChangesNothing) {
  auto w = window_alloc(0, 0, 2, 10);
  window_puts(ctx(), *w, "abc");
  // The cursor steps back from column 3 to column 2 and the c there is replaced by a blank.
  EXPECT_EQ(window_putc(ctx(), *w, 0x08), 0);
  EXPECT_EQ(row(0, 0, 3), "ab ");
  EXPECT_EQ(w->cursor_col, 2);
  window_goto(ctx(), *w, 1, 0);
  // The flush clears the mark left by the earlier output. Without it the check of dirty below
  // could not tell whether the backspace had changed anything.
  screen_flush(ctx());
  EXPECT_EQ(window_putc(ctx(), *w, 0x08), -1);
  EXPECT_FALSE(ctx().screen.vs.dirty);
  EXPECT_EQ(w->cursor_col, 0);
}

TEST_F(VirtualScreenTest, AMoveOutsideTheAreaLeavesTheCursorWhereItWas) {
  // The border takes one cell on each side, so 5 by 10 outside leaves 3 by 8 inside.
  auto w = window_open(ctx(), 2, 2, 5, 10, ' ', 0x07, 1, 0x07, "");
  window_goto(ctx(), *w, 1, 3);
  window_goto(ctx(), *w, 3, 0);  // inner rows are 0 to 2
  window_goto(ctx(), *w, 0, -1);
  EXPECT_EQ(w->cursor_row, 1);
  EXPECT_EQ(w->cursor_col, 3);
  // The border form counts from the outer corner: 2 + 4 = 6 and 2 + 9 = 11 on the screen. It
  // leaves values in the window's cursor that the inner form would refuse.
  window_goto_border(ctx(), *w, 4, 9);  // the border form reaches the outer rectangle
  EXPECT_EQ(w->cursor_row, 4);
  EXPECT_EQ(ctx().screen.vs.cursor_row, 6);
  EXPECT_EQ(ctx().screen.vs.cursor_col, 11);
}

TEST_F(VirtualScreenTest, AnOpenedWindowHasItsBoxAndTitleInTheTitleColour) {
  // The title colour is read when the window is opened, so it has to be set before.
  ctx().settings.colors[8] = 0x4F;
  auto w = window_open(ctx(), 1, 0, 4, 12, ' ', 0x17, 1, 0x1E, " A title too long ");
  // Between the corners there are 12 - 2 = 10 cells, and the title is cut to fit them.
  EXPECT_EQ(row(1, 0, 12), "\xDA A title t\xBF");
  EXPECT_EQ(cell_attr(screen_cell(ctx(), 1, 1)), 0x4F);
  EXPECT_EQ(cell_attr(screen_cell(ctx(), 1, 11)), 0x1E);
  EXPECT_EQ(row(2, 0, 12), "\xB3          \xB3");
  EXPECT_EQ(row(4, 0, 12), "\xC0\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xD9");
  EXPECT_EQ(cell_attr(screen_cell(ctx(), 2, 5)), 0x17);
  EXPECT_EQ(w->inner_width, 10);
  EXPECT_EQ(w->inner_height, 2);
  // Opening leaves the cursor at the first inner cell, one row and one column in from the corner
  // at 1, 0.
  EXPECT_EQ(ctx().screen.vs.cursor_row, 2);
  EXPECT_EQ(ctx().screen.vs.cursor_col, 1);
  // Style 0 is drawn in plain characters, and a style out of range as style 1.
  auto plain = window_open(ctx(), 10, 0, 3, 4, ' ', 7, 0, 7, "");
  EXPECT_EQ(row(10, 0, 4) + row(11, 0, 4) + row(12, 0, 4), "+--+|  |+--+");
  auto odd = window_open(ctx(), 14, 0, 3, 3, ' ', 7, 9, 7, "");
  EXPECT_EQ(row(14, 0, 3), "\xDA\xC4\xBF");
}

TEST_F(VirtualScreenTest, ScrollingMovesTheInnerAreaAndBlanksWhatItLeaves) {
  auto w = window_alloc(0, 0, 3, 2);
  window_puts(ctx(), *w, "aabbcc");
  // A positive count moves the text up and a negative one down. After +1 the rows are bb, cc and
  // blank; -2 then takes bb from the first row to the third. A count of 0 blanks the whole area.
  window_scroll(ctx(), *w, 1);
  EXPECT_EQ(row(0, 0, 2) + row(1, 0, 2) + row(2, 0, 2), "bbcc  ");
  window_scroll(ctx(), *w, -2);
  EXPECT_EQ(row(0, 0, 2) + row(1, 0, 2) + row(2, 0, 2), "    bb");
  window_goto(ctx(), *w, 2, 1);
  window_attr_run(ctx(), *w, 0x1E, 1);
  window_scroll(ctx(), *w, 0);
  EXPECT_EQ(row(0, 0, 2) + row(1, 0, 2) + row(2, 0, 2), "      ");
  EXPECT_EQ(cell_attr(screen_cell(ctx(), 2, 1)), 0x1E) << "blanking keeps the attributes";
}

TEST_F(VirtualScreenTest, ARestoredRegionIsIdenticalAndTheRowsAreRedrawn) {
  auto all = window_alloc(0, 0, 25, 80);
  // Each row gets its own letter, A to Y, so a row restored to the wrong place would show in the
  // comparison.
  for (int r = 0; r < 25; ++r) window_puts_at(ctx(), *all, r, 0, std::string(80, static_cast<char>('A' + r)));
  window_fill_attr(ctx(), *all, 0x1F);
  const std::vector<Cell> before = ctx().screen.vs.cells;
  screen_flush(ctx());
  auto region = save_screen_region(ctx(), 10, 5, 9, 70);
  window_fill(ctx(), *region->window, '.', 0x70);
  window_puts_at(ctx(), *region->window, 2, 2, "pop-up");
  // The move gives the region up, so its window must not be used after this line.
  restore_screen_region(ctx(), std::move(region));
  EXPECT_EQ(ctx().screen.vs.cells, before);
  const int calls = video().write_calls;
  screen_flush(ctx());
  // The pop-up itself was not flushed, and the cells equal those already sent. The rows are sent
  // all the same, because drawing and restoring mark them as changed.
  EXPECT_EQ(video().write_calls - calls, 9) << "one write per row of the region";
}

TEST_F(VirtualScreenTest, APopUpRunsOnlyInTheMailerDisplay) {
  int seen = 0;
  // The callback runs in both cases and its result is passed on. It gets a null region when no
  // pop-up was opened, so it has to test the pointer before drawing.
  auto draw = [&](Context& c, SavedRegion* r) {
    seen = r ? 1 : -1;
    if (r) window_fill(c, *r->window, '*', 0x70);
    return 7;
  };
  EXPECT_EQ(run_in_popup(ctx(), 10, 5, 4, 70, draw), 7);
  EXPECT_EQ(seen, 1);
  EXPECT_EQ(video().char_at(11, 6), ' ') << "the cells under the pop-up came back and were flushed";
  ctx().settings.mailer_mode = 0;
  EXPECT_EQ(run_in_popup(ctx(), 10, 5, 4, 70, draw), 7);
  EXPECT_EQ(seen, -1);
  // The mailer mode is still 0 here, so a single poll alone is enough to get the pop-up.
  ctx().run.single_poll = 1;
  run_in_popup(ctx(), 10, 5, 4, 70, draw);
  EXPECT_EQ(seen, 1);
}

TEST_F(VirtualScreenTest, WindowsReachingPastTheScreenAreClippedToIt) {
  const std::vector<Cell> before = ctx().screen.vs.cells;
  // Of this 10 by 20 window only rows 22 to 24 and columns 75 to 79 lie on the screen.
  auto w = window_open(ctx(), 22, 75, 10, 20, '#', 0x1F, 2, 0x1E, " title ");
  window_puts_at(ctx(), *w, 1, 0, std::string(40, 'z'));
  window_scroll(ctx(), *w, 1);
  window_scroll(ctx(), *w, -3);
  auto region = save_screen_region(ctx(), 20, 70, 30, 30);
  restore_screen_region(ctx(), std::move(region));
  // Cells outside that corner must be as they were. A write past column 79 that was not clipped
  // would appear at the start of the next row, since the cells are stored row after row.
  for (int r = 0; r < 25; ++r)
    for (int c = 0; c < 80; ++c) {
      if (r < 22 || c < 75) {
        ASSERT_EQ(screen_cell(ctx(), r, c), before[static_cast<std::size_t>(r * 80 + c)]) << r << "," << c;
      }
    }
  EXPECT_EQ(cell_char(screen_cell(ctx(), 22, 75)), 0xC9);
  screen_flush(ctx());
  EXPECT_EQ(video().char_at(22, 75), 0xC9);
}

TEST_F(VirtualScreenTest, ACursorFromTheOtherCoordinatesPlacesNothingOutsideTheArea) {
  auto w = window_open(ctx(), 0, 0, 4, 6, ' ', 7, 1, 7, "");
  // The inner area is rows 0 and 1 and columns 0 to 3, so the cursor 3, 5 is no place in it.
  // Counted from the inner corner it would be screen cell 4, 6, beyond the window. The output is
  // refused, and both that cell and the corner stay untouched.
  window_goto_border(ctx(), *w, 3, 5);  // the bottom-right corner, outside the inner area
  EXPECT_EQ(window_putc(ctx(), *w, 'x'), -1);
  EXPECT_EQ(cell_char(screen_cell(ctx(), 4, 6)), ' ');
  EXPECT_EQ(cell_char(screen_cell(ctx(), 3, 5)), 0xD9);
}

class WideScreenTest : public test::ScreenTest {
 protected:
  // The display and the virtual screen get the same size, larger than 25 by 80, so that code
  // relying on the usual size would fail here.
  WideScreenTest() : ScreenTest(30, 200) { screen_init(ctx(), 30, 200); }
};

TEST_F(WideScreenTest, TheBlankedScreenIsBlankAcrossItsWholeWidthAndComesBackWhole) {
  auto w = window_alloc(0, 0, 30, 200);
  window_fill(ctx(), *w, 'x', 0x1F);
  screen_flush(ctx());
  ctx().settings.screen_blank = 1;
  ctx().screen.blanked = true;
  screen_flush(ctx());
  EXPECT_EQ(video().row_text(29), std::string(200, ' '));
  EXPECT_EQ(video().attr_at(29, 199), 0x07);
  const int calls = video().write_calls;
  // The text goes into the virtual screen while the display stays blank, and it has to appear once
  // the blanking ends.
  window_puts_at(ctx(), *w, 0, 0, "new");
  screen_flush(ctx());
  EXPECT_EQ(video().write_calls, calls) << "nothing more is sent while the screen stays blank";
  EXPECT_EQ(video().row_text(0, 0, 3), "   ");
  ctx().screen.blanked = false;
  screen_flush(ctx());
  EXPECT_EQ(video().row_text(0, 0, 4), "newx");
  // This row did not change during the blanking, so its return shows that the whole screen is sent
  // again and not just the changed rows.
  EXPECT_EQ(video().row_text(29), std::string(200, 'x'));
}

}  // namespace
}  // namespace sv
