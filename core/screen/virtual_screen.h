#pragma once
// The virtual screen: the cells of the full-screen display in memory with, per row, the
// span of columns changed since the last flush. Windows are rectangles of it with an
// optional border and title, a cursor, and text output that wraps and scrolls. Only
// screen_flush reaches the display, and only with the changed spans.
//
// Every write and scroll stays inside the screen and inside its window (inner area or
// outer rectangle): a window that reaches past the screen is drawn where it is visible.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/video.h"

namespace sv {

struct Context;

// TextWindow::options: output past the last inner row scrolls the inner area up.
constexpr std::uint16_t kWindowScroll = 0x08;

// The blank cell the screen starts with and blanks with.
constexpr Cell kBlankCell = make_cell(' ', 0x07);

struct TextWindow {
  // Relative to the area of the last move (inner area or outer rectangle).
  int cursor_row = 0, cursor_col = 0;
  // The outer rectangle, inclusive.
  int top = 0, left = 0, bottom = 0, right = 0;
  // The inner area, inclusive: the outer rectangle until a border is drawn.
  int inner_top = 0, inner_left = 0, inner_bottom = 0, inner_right = 0;
  std::uint16_t options = 0;
  int inner_width = 0, inner_height = 0;
};

// The cells under a pop-up, and a window over the same rectangle to draw in.
struct SavedRegion {
  int row = 0, column = 0, height = 0, width = 0;
  std::unique_ptr<TextWindow> window;
  std::vector<Cell> cells;
};

struct VirtualScreen {
  // screen_rows and screen_cols; 0 until screen_init.
  int rows = 0, cols = 0;
  std::vector<Cell> cells;
  // Per row the first and last changed column; a clean row holds cols and 0.
  std::vector<int> dirty_first, dirty_last;
  bool dirty = false;
  // Where the last window cursor move or output was, in screen coordinates.
  int cursor_row = 0, cursor_col = 0;
  // A row of blanks as wide as the screen.
  std::vector<Cell> blank_row;
  // The blanked screen is on the display (nothing more to send while it stays blanked).
  bool blank_drawn = false;
  // The text widths of an activity line ("%c %8s %-Ns", N = cols - 13) and of a dial
  // script line (N = cols - 22).
  int activity_text_width = 67;
  int script_text_width = 58;

  int last_col() const { return cols - 1; }
  bool ready() const { return rows > 0 && cols > 0; }
};

// Sets the size and clears every cell to a blank of attribute 7, every row clean.
void screen_init(Context& ctx, int rows, int cols);
// Sends the changed spans to the display and parks the cursor at CursorCol, CursorRow
// (clamped to the screen, the settings keeping the clamped values). While ScreenBlank
// has blanked the screen the display shows blanks and everything stays marked changed.
void screen_flush(Context& ctx);
// Every row changed over its whole width: the next flush draws the whole screen.
void screen_mark_dirty(Context& ctx);
// The cell at a screen position (0 outside the screen).
Cell screen_cell(const Context& ctx, int row, int col);

// A window over the rectangle, cursor at 0,0.
std::unique_ptr<TextWindow> window_alloc(int row, int col, int height, int width);
// A filled window with a border of the box style and the title in the top border (from
// border column 1, in Colors entry 8); the inner area is one smaller on each side.
std::unique_ptr<TextWindow> window_open(Context& ctx, int row, int col, int height, int width,
                                        std::uint8_t fill_char, std::uint8_t fill_attr, int box_style,
                                        std::uint8_t box_attr, const char* title);
// Box styles 0 to 5 (plus and hyphen, single, double, single and double, double and
// single, blocks); another value draws style 1.
void window_box(Context& ctx, TextWindow& w, int style, std::uint8_t attr);
void window_fill(Context& ctx, TextWindow& w, std::uint8_t ch, std::uint8_t attr);
void window_fill_chars(Context& ctx, TextWindow& w, std::uint8_t ch);
void window_fill_attr(Context& ctx, TextWindow& w, std::uint8_t attr);
// The title at border row 0 from column 1 (cut where the top-right corner begins).
void window_center_title(Context& ctx, TextWindow& w, const char* title);

// Moves the cursor when the position lies inside the inner area (or the outer rectangle).
void window_goto(Context& ctx, TextWindow& w, int row, int col);
void window_goto_border(Context& ctx, TextWindow& w, int row, int col);
// One character at the cursor: 0, or -1 when it could not be placed (BS at column 0, or
// the area is full and does not scroll).
int window_putc(Context& ctx, TextWindow& w, std::uint8_t ch);
int window_putc_border(Context& ctx, TextWindow& w, std::uint8_t ch);
// Characters until the end of the text or the first one that could not be placed.
int window_puts(Context& ctx, TextWindow& w, std::string_view text);
int window_puts_border(Context& ctx, TextWindow& w, std::string_view text);
int window_puts_at(Context& ctx, TextWindow& w, int row, int col, std::string_view text);

// Runs of count cells at the cursor, which stays; cut at the area's right edge.
void window_attr_run(Context& ctx, TextWindow& w, std::uint8_t attr, int count);
void window_attr_run_border(Context& ctx, TextWindow& w, std::uint8_t attr, int count);
void window_char_run_mode(Context& ctx, TextWindow& w, std::uint8_t ch, int count, bool border);
void window_cell_run_mode(Context& ctx, TextWindow& w, std::uint8_t ch, std::uint8_t attr, int count,
                          bool border);

// n > 0 moves the inner area up n rows, n < 0 down; the rows it leaves are blanked (the
// attributes stay); n = 0 blanks the whole inner area.
void window_scroll(Context& ctx, TextWindow& w, int n);

std::unique_ptr<SavedRegion> save_screen_region(Context& ctx, int row, int col, int height, int width);
// Puts the cells back and marks them changed; the region and its window go.
void restore_screen_region(Context& ctx, std::unique_ptr<SavedRegion> region);
// In the full-screen display of mailer mode or a single poll: the callback draws in a
// pop-up whose cells come back afterwards (and the screen is flushed); otherwise it is
// called with no region. Returns the callback's result.
int run_in_popup(Context& ctx, int row, int col, int height, int width,
                 const std::function<int(Context&, SavedRegion*)>& callback);

}  // namespace sv
