/*
 * Turns a stream of terminal bytes into cells of the virtual screen. AnsiParser::feed takes one
 * byte at a time through a state machine: plain bytes go to printable or control, and a completed
 * sequence goes to dispatch_escape or dispatch_csi, which change the TerminalScreenState and draw
 * through put_cell, blank_run and scroll_rows. TerminalScreen joins one such state to two parsers,
 * so remote bytes and local text share cursor and colours but not a half-read sequence. attach has
 * to run first, because the row and column counts are 0 until then, and flush passes the drawn
 * cells on to the display.
 */
#include "core/mailer/terminal_screen.h"

#include <algorithm>
#include <vector>

#include "core/context.h"
#include "core/screen/virtual_screen.h"

namespace sv {

namespace {

// ANSI colour order (black, red, green, yellow, blue, magenta, cyan, white) to the PC's.
constexpr std::uint8_t kAnsiToPc[8] = {0, 4, 2, 6, 1, 5, 3, 7};

constexpr std::uint8_t kEsc = 0x1B;

// Packs the colour fields into a PC attribute: foreground in bits 0-3, background in bits 4-6,
// blink in bit 7. Code that changes one of the fields has to call this afterwards, since drawing
// reads only t.attr.
void make_attr(TerminalScreenState& t) {
  std::uint8_t fg = static_cast<std::uint8_t>(t.fg & 0x0F);
  std::uint8_t bg = static_cast<std::uint8_t>(t.bg & 0x07);
  if (t.bold) fg |= 0x08;
  // Bold is already in fg here, so the swap carries its bit into bg, where the mask drops it
  // before it can land on the blink bit. Bold reverse of 7 on 0 gives fg 0Fh, then fg 0 and bg 7,
  // so attribute 70h.
  if (t.reverse) std::swap(fg, bg), bg &= 0x07;
  // Comes after the swap so that the text takes the background that is really shown.
  if (t.conceal) fg = bg;
  t.attr = static_cast<std::uint8_t>(fg | (bg << 4) | (t.blink ? 0x80 : 0));
}

void reset_colours(TerminalScreenState& t) {
  t.fg = 7;
  t.bg = 0;
  t.bold = t.blink = t.reverse = t.conceal = false;
  make_attr(t);
}

// Draws one cell through a window of one by one. Row and column must lie on the screen; nothing is
// clamped here.
void put_cell(Context& ctx, int row, int col, std::uint8_t ch, std::uint8_t attr) {
  TextWindow w = *window_alloc(row, col, 1, 1);
  window_cell_run_mode(ctx, w, ch, attr, 1, true);
}

// count blank cells of the current background from a position on its row.
void blank_run(Context& ctx, const TerminalScreenState& t, int row, int col, int count) {
  if (row < 0 || row >= t.rows || count <= 0 || col >= t.cols) return;
  col = std::max(col, 0);
  // Cuts the run at the right edge: on 80 columns a count of 20 from column 75 becomes 5.
  count = std::min(count, t.cols - col);
  TextWindow w = *window_alloc(row, col, 1, count);
  // Keeps the background bits and drops blink and foreground, so attribute 9Eh blanks with 17h.
  window_cell_run_mode(ctx, w, ' ', static_cast<std::uint8_t>((t.attr & 0x70) | 0x07), count, true);
}

// Rows top..bottom moved up by n (down for negative n); the rows left are blanked.
void scroll_rows(Context& ctx, const TerminalScreenState& t, int top, int bottom, int n) {
  if (top > bottom || n == 0) return;
  const int height = bottom - top + 1;
  // A distance beyond the height means the same as the height: rows 5 to 9 moved by 20 are treated
  // as moved by 5, and no row survives, so they are simply blanked below.
  n = std::clamp(n, -height, height);
  TextWindow w = *window_alloc(top, 0, height, t.cols);
  if (n == height || n == -height) {
    for (int r = top; r <= bottom; ++r) blank_run(ctx, t, r, 0, t.cols);
    return;
  }
  window_scroll(ctx, w, n);
  // The vacated rows are at the bottom after a move up and at the top after a move down. For rows
  // 5 to 9, n = 2 blanks rows 8 and 9, and n = -2 blanks rows 5 and 6.
  if (n > 0)
    for (int r = bottom - n + 1; r <= bottom; ++r) blank_run(ctx, t, r, 0, t.cols);
  else
    for (int r = top; r < top - n; ++r) blank_run(ctx, t, r, 0, t.cols);
}

// Last row of the scroll region; a negative bottom stands for the last row of the screen.
int region_bottom(const TerminalScreenState& t) { return t.bottom < 0 ? t.rows - 1 : t.bottom; }

// Brings the cursor back onto the screen and cancels a pending wrap, since the cursor has been
// placed anew. The inner max keeps the upper limit from falling below 0 while the screen has no
// size, which std::clamp does not allow.
void clamp_cursor(TerminalScreenState& t) {
  t.cursor.row = std::clamp(t.cursor.row, 0, std::max(t.rows - 1, 0));
  t.cursor.col = std::clamp(t.cursor.col, 0, std::max(t.cols - 1, 0));
  t.cursor.wrap_pending = false;
}

// Moves down one row and keeps the column. Only the bottom row of the region scrolls; a cursor
// below the region walks down to the last screen row and then stays there.
void line_feed(Context& ctx, TerminalScreenState& t) {
  t.cursor.wrap_pending = false;
  if (t.cursor.row == region_bottom(t)) {
    scroll_rows(ctx, t, t.top, region_bottom(t), 1);
  } else if (t.cursor.row < t.rows - 1) {
    ++t.cursor.row;
  }
}

// The mirror of line_feed: on the top row of the region the contents move down, elsewhere the
// cursor goes up until row 0.
void reverse_index(Context& ctx, TerminalScreenState& t) {
  t.cursor.wrap_pending = false;
  if (t.cursor.row == t.top)
    scroll_rows(ctx, t, t.top, region_bottom(t), -1);
  else if (t.cursor.row > 0)
    --t.cursor.row;
}

void printable(Context& ctx, TerminalScreenState& t, std::uint8_t ch) {
  if (t.rows <= 0 || t.cols <= 0) return;
  // The wrap is put off until another character comes. On 80 columns a character written in column
  // 79 leaves the cursor there, so a CR LF that follows a full line moves down one row and not
  // two.
  if (t.cursor.wrap_pending) {
    t.cursor.col = 0;
    line_feed(ctx, t);
  }
  put_cell(ctx, t.cursor.row, t.cursor.col, ch, t.attr);
  // With autowrap off the cursor stays in the last column, and further characters overwrite that
  // cell.
  if (t.cursor.col < t.cols - 1)
    ++t.cursor.col;
  else if (t.autowrap)
    t.cursor.wrap_pending = true;
}

// Carries out a C0 control byte. feed also calls this in the middle of an escape or CSI sequence,
// so the control acts at once and the sequence then continues.
void control(Context& ctx, TerminalScreenState& t, std::uint8_t c) {
  switch (c) {
    case 0x07:
      // The bell rings on the user's terminal as a glyph-free write of the back end.
      if (ctx.screen.video && ctx.screen.video->is_open()) ctx.screen.video->write_text("\a");
      break;
    case 0x08:
      if (t.cursor.col > 0) --t.cursor.col;
      t.cursor.wrap_pending = false;
      break;
    case 0x09:
      // Tab stops lie at each multiple of 8: column 10 goes to 16, and column 75 of 80 goes to 79.
      // The cells passed over are left as they are.
      t.cursor.col = std::min((t.cursor.col / 8 + 1) * 8, t.cols - 1);
      t.cursor.wrap_pending = false;
      break;
    // Vertical tab and form feed act as a line feed, so a form feed does not clear the screen.
    case 0x0A:
    case 0x0B:
    case 0x0C:
      line_feed(ctx, t);
      break;
    case 0x0D:
      t.cursor.col = 0;
      t.cursor.wrap_pending = false;
      break;
    default:
      break;  // NUL, SO, SI and the rest: nothing on a PC screen
  }
}

// Mode 0 erases from the cursor to the end, mode 1 from the start up to and including the cursor
// cell, modes 2 and 3 the whole screen. The cursor stays where it is.
void erase_display(Context& ctx, TerminalScreenState& t, int mode) {
  const int r = t.cursor.row, c = t.cursor.col;
  if (mode == 0) {
    blank_run(ctx, t, r, c, t.cols - c);
    for (int i = r + 1; i < t.rows; ++i) blank_run(ctx, t, i, 0, t.cols);
  } else if (mode == 1) {
    for (int i = 0; i < r; ++i) blank_run(ctx, t, i, 0, t.cols);
    blank_run(ctx, t, r, 0, c + 1);
  } else if (mode == 2 || mode == 3) {
    for (int i = 0; i < t.rows; ++i) blank_run(ctx, t, i, 0, t.cols);
  }
}

void erase_line(Context& ctx, TerminalScreenState& t, int mode) {
  const int r = t.cursor.row, c = t.cursor.col;
  if (mode == 0) blank_run(ctx, t, r, c, t.cols - c);
  if (mode == 1) blank_run(ctx, t, r, 0, c + 1);
  if (mode == 2) blank_run(ctx, t, r, 0, t.cols);
}

// Cells of the cursor row from the cursor on shifted right (insert) or left (delete).
void shift_cells(Context& ctx, TerminalScreenState& t, int n, bool insert) {
  const int r = t.cursor.row, c = t.cursor.col;
  // Limits the shift to the cells from the cursor to the right edge; a larger n blanks them all.
  n = std::min(n, t.cols - c);
  if (n <= 0) return;
  // The old cells are copied first, because the loop below overwrites cells it would still have to
  // read. With ABC in the last three columns and the cursor on A, inserting one gives a blank, A,
  // B, and C is lost.
  std::vector<Cell> row;
  for (int i = c; i < t.cols; ++i) row.push_back(screen_cell(ctx, r, i));
  const int width = t.cols - c;
  for (int i = 0; i < width; ++i) {
    const int from = insert ? i - n : i + n;
    if (from < 0 || from >= width) {
      blank_run(ctx, t, r, c + i, 1);
    } else {
      const Cell v = row[static_cast<std::size_t>(from)];
      put_cell(ctx, r, c + i, cell_char(v), cell_attr(v));
    }
  }
}

}  // namespace

// --- Parser ------------------------------------------------------------------------

void AnsiParser::reset() {
  state_ = kGround;
  count_ = 0;
  have_digit_ = false;
  private_ = intermediate_ = 0;
  // Digits are added onto the stored value, so the slots have to be zero before the next sequence
  // starts.
  params_.fill(0);
}

// A parameter that is absent and one that is 0 both give the fallback, so ESC [ ; 5 H means row 1,
// column 5.
int AnsiParser::param(int i, int fallback) const {
  if (i >= count_) return fallback;
  const int v = params_[static_cast<std::size_t>(i)];
  return v == 0 ? fallback : v;
}

// Handles one byte; all progress is in the members, so a sequence may be split over many calls.
void AnsiParser::feed(Context& ctx, TerminalScreenState& t, std::uint8_t b) {
  // CAN and SUB end any sequence; ESC starts a new one wherever it stands.
  if (b == 0x18 || b == 0x1A) {
    reset();
    return;
  }
  switch (state_) {
    case kGround:
      if (b == kEsc) {
        state_ = kEscape;
      } else if (b < 0x20) {
        control(ctx, t, b);
      } else if (b != 0x7F) {
        printable(ctx, t, b);
      }
      return;
    case kEscape:
      if (b == kEsc) return;
      if (b < 0x20) {
        control(ctx, t, b);
        return;
      }
      dispatch_escape(ctx, t, b);
      return;
    case kEscapeSkipOne:
      // The skipped byte is normally dropped unseen, but an ESC in its place still begins a new
      // sequence.
      if (b == kEsc) {
        state_ = kEscape;
        return;
      }
      state_ = kGround;
      return;
    case kCsi:
    case kCsiIgnore:
      if (b == kEsc) {
        // Drops the parameters collected so far, so that the interrupted sequence leaves nothing
        // to the new one.
        reset();
        state_ = kEscape;
        return;
      }
      if (b < 0x20) {
        control(ctx, t, b);
        return;
      }
      // A byte from 40h to 7Eh is the final byte. In kCsiIgnore it only ends the sequence, without
      // carrying it out.
      if (b >= 0x40 && b <= 0x7E) {
        if (state_ == kCsi) dispatch_csi(ctx, t, b);
        reset();
        return;
      }
      if (state_ == kCsiIgnore) return;
      if (b >= '0' && b <= '9') {
        // The first digit or separator opens the first parameter, so a count of 0 means that none
        // was given.
        if (count_ == 0) count_ = 1;
        int& v = params_[static_cast<std::size_t>(count_ - 1)];
        // Capped after each digit, so a long run of digits cannot overflow: 9999 followed by 9
        // gives 99999, cut to 9999.
        v = std::min(v * 10 + (b - '0'), kMaxParamValue);
        have_digit_ = true;
      } else if (b == ';' || b == ':') {
        if (count_ == 0) count_ = 1;
        // A separator after the sixteenth parameter drops the whole sequence rather than acting on
        // part of it.
        if (count_ >= kMaxParams) {
          state_ = kCsiIgnore;
          return;
        }
        ++count_;
      } else if (b >= 0x3C && b <= 0x3F) {
        // A private marker counts only before the parameters.
        if (count_ > 0 || private_ || intermediate_) {
          state_ = kCsiIgnore;
          return;
        }
        private_ = b;
      } else if (b >= 0x20 && b <= 0x2F) {
        intermediate_ = b;
      } else {
        state_ = kCsiIgnore;
      }
      return;
    case kString:
      // OSC, DCS, SOS, PM and APC: nothing of them is kept or acted on. BEL ends an OSC;
      // ESC backslash (or any ESC) ends them all.
      if (b == 0x07) {
        // The state does not tell the kinds of string apart, so BEL ends the other kinds as well
        // as an OSC.
        reset();
      } else if (b == kEsc) {
        state_ = kStringEscape;
      }
      return;
    case kStringEscape:
      reset();
      if (b == '\\') return;  // the string terminator
      // Any other byte after ESC: the string ended there and a new escape begins.
      state_ = kEscape;
      // Goes one level deep only, since kEscape never calls feed again.
      feed(ctx, t, b);
      return;
  }
}

void AnsiParser::dispatch_escape(Context& ctx, TerminalScreenState& t, std::uint8_t b) {
  // Ground is the default outcome; the cases that open a longer sequence set their own state
  // afterwards.
  state_ = kGround;
  switch (b) {
    case '[':
      reset();
      state_ = kCsi;
      return;
    case ']':
    case 'P':
    case 'X':
    case '^':
    case '_':
      state_ = kString;
      return;
    case '(':
    case ')':
    case '*':
    case '+':
    case '#':
    case '%':
    case ' ':
      state_ = kEscapeSkipOne;  // character sets and line sizes: one byte more, dropped
      return;
    case '7':
      t.saved = t.cursor;
      t.saved_attr = t.attr;
      return;
    case '8':
      t.cursor = t.saved;
      // Clamps the saved position to the screen and clears the pending wrap that may have been
      // saved with it.
      clamp_cursor(t);
      t.attr = t.saved_attr;
      return;
    case 'D':
      line_feed(ctx, t);
      return;
    case 'E':
      t.cursor.col = 0;
      line_feed(ctx, t);
      return;
    case 'M':
      reverse_index(ctx, t);
      return;
    case 'c':
      t.top = 0;
      t.bottom = t.rows - 1;
      t.autowrap = true;
      t.origin = false;
      // Has to come before the erase, which blanks with the background of the current attribute.
      reset_colours(t);
      erase_display(ctx, t, 2);
      t.cursor = TerminalCursor{};
      return;
    default:
      return;  // keypad modes, index tab stops and the rest: dropped
  }
}

// Applies the parameters from left to right and builds the attribute once at the end. For ESC [
// 1;33;44 m bold is set, fg becomes 6 and bg 1, which gives attribute 1Eh.
void AnsiParser::sgr(TerminalScreenState& t) {
  if (count_ == 0) {
    reset_colours(t);
    return;
  }
  for (int i = 0; i < count_; ++i) {
    const int p = params_[static_cast<std::size_t>(i)];
    if (p == 0) {
      reset_colours(t);
    } else if (p == 1) {
      t.bold = true;
    } else if (p == 5 || p == 6) {
      t.blink = true;
    } else if (p == 7) {
      t.reverse = true;
    } else if (p == 8) {
      t.conceal = true;
    } else if (p == 22 || p == 21 || p == 2) {
      t.bold = false;
    } else if (p == 25) {
      t.blink = false;
    } else if (p == 27) {
      t.reverse = false;
    } else if (p == 28) {
      t.conceal = false;
    } else if (p >= 30 && p <= 37) {
      t.fg = kAnsiToPc[p - 30];
    } else if (p == 39) {
      t.fg = 7;
    } else if (p >= 40 && p <= 47) {
      t.bg = kAnsiToPc[p - 40];
    } else if (p == 49) {
      t.bg = 0;
    } else if (p >= 90 && p <= 97) {
      // The bright bit is part of fg here, so code 22, which clears only the bold flag, leaves it
      // on.
      t.fg = static_cast<std::uint8_t>(kAnsiToPc[p - 90] | 0x08);
    } else if (p >= 100 && p <= 107) {
      // The background has three bits only, so the bright backgrounds fall back to their normal
      // colours.
      t.bg = kAnsiToPc[p - 100];
    } else if (p == 38 || p == 48) {
      // 256-colour and direct colours: the 16 basic ones are kept, the rest dropped.
      const int kind = i + 1 < count_ ? params_[static_cast<std::size_t>(i + 1)] : 0;
      if (kind == 5 && i + 2 < count_) {
        const int n = params_[static_cast<std::size_t>(i + 2)];
        if (n < 16) {
          // For 38;5;9 the index is 9: entry 1 of the table is 4, and the bright bit makes it 12.
          const std::uint8_t pc = static_cast<std::uint8_t>(kAnsiToPc[n & 7] | (n >= 8 ? 0x08 : 0));
          if (p == 38) t.fg = pc; else t.bg = static_cast<std::uint8_t>(pc & 0x07);
        }
        // Steps over the parameters that belong to the colour, so that the 5 is not then taken for
        // blink. An index of 16 or more is skipped in the same way and leaves the colour
        // unchanged.
        i += 2;
      } else if (kind == 2) {
        i += 4;
      } else {
        i += 1;
      }
    }
  }
  make_attr(t);
}

void AnsiParser::dispatch_csi(Context& ctx, TerminalScreenState& t, std::uint8_t f) {
  if (intermediate_) return;  // soft reset, cursor styles and the like: dropped
  if (private_ == '?') {
    if (f != 'h' && f != 'l') return;
    const bool on = f == 'h';
    for (int i = 0; i < std::max(count_, 1); ++i) {
      switch (params_[static_cast<std::size_t>(i)]) {
        case 6:
          t.origin = on;
          // Switching origin mode also sends the cursor home: to the top of the region when on, to
          // row 0 when off.
          t.cursor.row = on ? t.top : 0;
          t.cursor.col = 0;
          t.cursor.wrap_pending = false;
          break;
        case 7: t.autowrap = on; break;
        case 25: t.cursor_visible = on; break;
        default: break;  // mouse, alternate screens, bracketed paste: dropped
      }
    }
    return;
  }
  if (private_) return;  // '>' '=' '<': queries of the terminal, never answered
  // Most moves count from 1, so a missing or zero parameter means one step.
  const int n = param(0, 1);
  const int bottom = region_bottom(t);
  switch (f) {
    case 'A':
      // The region's top stops a cursor that starts at or below it; one above the region may go on
      // to row 0. With top 5, ten steps up take row 8 to 5 and row 3 to 0.
      t.cursor.row = std::max(t.cursor.row - n, t.cursor.row >= t.top ? t.top : 0);
      t.cursor.wrap_pending = false;
      break;
    case 'B':
    case 'e':
      t.cursor.row = std::min(t.cursor.row + n, t.cursor.row <= bottom ? bottom : t.rows - 1);
      t.cursor.wrap_pending = false;
      break;
    case 'C':
    case 'a':
      t.cursor.col = std::min(t.cursor.col + n, t.cols - 1);
      t.cursor.wrap_pending = false;
      break;
    case 'D':
      t.cursor.col = std::max(t.cursor.col - n, 0);
      t.cursor.wrap_pending = false;
      break;
    case 'E':
      t.cursor.row = std::min(t.cursor.row + n, bottom);
      t.cursor.col = 0;
      t.cursor.wrap_pending = false;
      break;
    case 'F':
      t.cursor.row = std::max(t.cursor.row - n, t.top);
      t.cursor.col = 0;
      t.cursor.wrap_pending = false;
      break;
    case 'G':
    case '`':
      t.cursor.col = n - 1;
      clamp_cursor(t);
      break;
    case 'd':
      t.cursor.row = n - 1 + (t.origin ? t.top : 0);
      clamp_cursor(t);
      break;
    case 'H':
    case 'f':
      // Positions arrive counted from 1, and in origin mode from the top of the region. ESC [ 3;10
      // H gives row 2, column 9, or row 7 when the region starts at row 5.
      t.cursor.row = param(0, 1) - 1 + (t.origin ? t.top : 0);
      t.cursor.col = param(1, 1) - 1;
      clamp_cursor(t);
      break;
    case 'J':
      // Read without param because 0 is a mode of its own here and also the default.
      erase_display(ctx, t, count_ ? params_[0] : 0);
      break;
    case 'K':
      erase_line(ctx, t, count_ ? params_[0] : 0);
      break;
    case 'L':
      // Moves only the rows from the cursor to the region's bottom; outside the region the request
      // is ignored.
      if (t.cursor.row >= t.top && t.cursor.row <= bottom) scroll_rows(ctx, t, t.cursor.row, bottom, -n);
      break;
    case 'M':
      if (t.cursor.row >= t.top && t.cursor.row <= bottom) scroll_rows(ctx, t, t.cursor.row, bottom, n);
      break;
    case '@':
      shift_cells(ctx, t, n, true);
      break;
    case 'P':
      shift_cells(ctx, t, n, false);
      break;
    case 'X':
      blank_run(ctx, t, t.cursor.row, t.cursor.col, n);
      break;
    case 'S':
      scroll_rows(ctx, t, t.top, bottom, n);
      break;
    case 'T':
      scroll_rows(ctx, t, t.top, bottom, -n);
      break;
    case 'm':
      sgr(t);
      break;
    case 'r': {
      const int top = param(0, 1) - 1;
      const int bot = param(1, t.rows) - 1;
      // A region needs at least two rows and has to end on the screen, otherwise the old one
      // stays. Without parameters the defaults give the whole screen.
      if (top < bot && bot < t.rows) {
        t.top = top;
        t.bottom = bot;
        t.cursor = TerminalCursor{t.origin ? top : 0, 0, false};
      }
      break;
    }
    // Uses the same single slot as ESC 7 and ESC 8, so either form overwrites what the other
    // saved.
    case 's':
      t.saved = t.cursor;
      t.saved_attr = t.attr;
      break;
    case 'u':
      t.cursor = t.saved;
      clamp_cursor(t);
      t.attr = t.saved_attr;
      break;
    default:
      break;  // status reports, device attributes, window operations: never answered
  }
}

// --- Screen ------------------------------------------------------------------------

void TerminalScreen::attach(Context& ctx) {
  state_ = TerminalScreenState{};
  // The size is copied, not followed: after a change of the virtual screen attach has to run
  // again.
  state_.rows = ctx.screen.vs.rows;
  state_.cols = ctx.screen.vs.cols;
  state_.bottom = state_.rows - 1;
  reset_colours(state_);
  remote_.reset();
  local_.reset();
}

void TerminalScreen::local_text(Context& ctx, std::string_view text) {
  for (char c : text) local_.feed(ctx, state_, static_cast<std::uint8_t>(c));
}

void TerminalScreen::clear(Context& ctx) {
  TerminalScreenState& t = state_;
  // Blanks with the current background; the colours, the scroll region and both parsers stay as
  // they are.
  for (int r = 0; r < t.rows; ++r) blank_run(ctx, t, r, 0, t.cols);
  t.cursor = TerminalCursor{};
}

void TerminalScreen::move_to(int row, int col) {
  // Counted from 0 and from the top of the screen, whatever the origin mode; a position off the
  // screen is clamped.
  state_.cursor.row = row;
  state_.cursor.col = col;
  clamp_cursor(state_);
}

void TerminalScreen::flush(Context& ctx) {
  Settings& s = ctx.settings;
  // The terminal's cursor stands in the settings only while screen_flush runs; the saved values go
  // back right after, so the rest of the program keeps its own cursor.
  const std::int16_t row = s.cursor_row, col = s.cursor_col;
  s.cursor_row = static_cast<std::int16_t>(state_.cursor.row);
  s.cursor_col = static_cast<std::int16_t>(state_.cursor.col);
  screen_flush(ctx);
  s.cursor_row = row;
  s.cursor_col = col;
  if (ctx.screen.video && ctx.screen.video->is_open()) {
    ctx.screen.video->set_cursor_visible(state_.cursor_visible ? 1 : 0);
    ctx.screen.video->flush();
  }
}

}  // namespace sv
