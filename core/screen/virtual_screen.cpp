/*
 * Keeps the whole text screen in memory as cells of character and colour, and sends the changed
 * parts to the display. The window routines turn window positions into screen positions and write
 * through put, which drops cells outside the screen and widens the changed span of their row.
 * screen_flush writes one span per row and resets it, so nothing is seen before that call.
 * screen_init must come first, since it sizes the cells and the spans. A window can be addressed
 * by its inner area or by its whole rectangle with the border, and one cursor serves both.
 */
#include "core/screen/virtual_screen.h"

#include <algorithm>
#include <cstring>

#include "core/context.h"
#include "core/line/serial.h"

namespace sv {

namespace {

// Top-left, top-right, bottom-left, bottom-right, top edge, bottom edge, left edge, right edge.
constexpr std::uint8_t kBoxStyles[6][8] = {
    {0x2B, 0x2B, 0x2B, 0x2B, 0x2D, 0x2D, 0x7C, 0x7C},
    {0xDA, 0xBF, 0xC0, 0xD9, 0xC4, 0xC4, 0xB3, 0xB3},
    {0xC9, 0xBB, 0xC8, 0xBC, 0xCD, 0xCD, 0xBA, 0xBA},
    {0xD6, 0xB7, 0xD3, 0xBD, 0xC4, 0xC4, 0xBA, 0xBA},
    {0xD5, 0xB8, 0xD4, 0xBE, 0xCD, 0xCD, 0xB3, 0xB3},
    {0xDB, 0xDB, 0xDB, 0xDB, 0xDF, 0xDC, 0xDB, 0xDB},
};

VirtualScreen& V(Context& ctx) { return ctx.screen.vs; }

// The rectangle a window operation works in.
struct Area {
  // The edges are inclusive, hence the + 1: rows 1 to 7 are 7 high. holds takes a position counted
  // from the area's own corner, not from the screen's.
  int top, left, bottom, right;
  int height() const { return bottom - top + 1; }
  int width() const { return right - left + 1; }
  bool holds(int row, int col) const { return row >= 0 && col >= 0 && row < height() && col < width(); }
};

Area area_of(const TextWindow& w, bool border) {
  return border ? Area{w.top, w.left, w.bottom, w.right}
                : Area{w.inner_top, w.inner_left, w.inner_bottom, w.inner_right};
}

bool on_screen(const VirtualScreen& vs, int row, int col) {
  return row >= 0 && col >= 0 && row < vs.rows && col < vs.cols;
}

// There is no bounds check here, so callers first make sure that the position is on the screen.
// Rows lie one after another: with 80 columns, row 2, column 5 is cell 165.
Cell* cell_ptr(VirtualScreen& vs, int row, int col) {
  return &vs.cells[static_cast<std::size_t>(row) * static_cast<std::size_t>(vs.cols) + static_cast<std::size_t>(col)];
}

// Widens a row's changed span by the columns first..last, as far as they are on the screen.
void mark(VirtualScreen& vs, int row, int first, int last) {
  if (row < 0 || row >= vs.rows) return;
  first = std::max(first, 0);
  last = std::min(last, vs.cols - 1);
  if (first > last) return;
  auto r = static_cast<std::size_t>(row);
  // A clean row holds first = cols and last = 0, so min and max work for its first change just as
  // for later ones.
  vs.dirty_first[r] = std::min(vs.dirty_first[r], first);
  vs.dirty_last[r] = std::max(vs.dirty_last[r], last);
  vs.dirty = true;
}

enum class Part { kCell, kChar, kAttr };

// A cell has its character in the low byte and its colour in the high byte. kChar and kAttr
// replace one byte and keep the other, which lets text be written without knowing the window's
// colours.
void put(VirtualScreen& vs, int row, int col, Cell value, Part part) {
  if (!on_screen(vs, row, col)) return;
  Cell* c = cell_ptr(vs, row, col);
  switch (part) {
    case Part::kCell: *c = value; break;
    case Part::kChar: *c = static_cast<Cell>((*c & 0xFF00) | (value & 0x00FF)); break;
    case Part::kAttr: *c = static_cast<Cell>((*c & 0x00FF) | (value & 0xFF00)); break;
  }
  mark(vs, row, col, col);
}

void fill_area(Context& ctx, const Area& a, Cell value, Part part) {
  VirtualScreen& vs = V(ctx);
  for (int r = a.top; r <= a.bottom; ++r)
    for (int c = a.left; c <= a.right; ++c) put(vs, r, c, value, part);
}

void set_screen_cursor(Context& ctx, const TextWindow& w, bool border) {
  const Area a = area_of(w, border);
  V(ctx).cursor_row = a.top + w.cursor_row;
  V(ctx).cursor_col = a.left + w.cursor_col;
}

// A position outside the area is refused, and the cursor stays where it was.
void goto_mode(Context& ctx, TextWindow& w, int row, int col, bool border) {
  if (!area_of(w, border).holds(row, col)) return;
  w.cursor_row = row;
  w.cursor_col = col;
  set_screen_cursor(ctx, w, border);
}

// A run of count cells from the cursor, cut at the area's right edge; the cursor stays.
void run_mode(Context& ctx, TextWindow& w, Cell value, int count, bool border, Part part) {
  const Area a = area_of(w, border);
  if (!a.holds(w.cursor_row, w.cursor_col) || count <= 0) return;
  // With 37 columns and the cursor at column 30, a count of 20 is cut to 7.
  count = std::min(count, a.width() - w.cursor_col);
  const int row = a.top + w.cursor_row;
  for (int i = 0; i < count; ++i) put(V(ctx), row, a.left + w.cursor_col + i, value, part);
}

// The cursor one place on; false when the area is full and does not scroll.
bool advance(Context& ctx, TextWindow& w, const Area& a) {
  if (w.cursor_col < a.width() - 1) {
    ++w.cursor_col;
  } else if (w.cursor_row < a.height() - 1) {
    ++w.cursor_row;
    w.cursor_col = 0;
  } else if (w.options & kWindowScroll) {
    // The text moves up under the cursor, which stays on the last row and only goes back to column
    // 0.
    window_scroll(ctx, w, 1);
    w.cursor_col = 0;
  } else {
    return false;
  }
  return true;
}

// Writes one character in the colour already there and moves the cursor. A result of -1 also comes
// when the character was placed but took the last cell of an area that does not scroll, so it
// means no room for more, not that nothing was written.
int putc_mode(Context& ctx, TextWindow& w, std::uint8_t ch, bool border) {
  // With gong set, the bell is passed to fossil_request and takes no cell; without it, the code is
  // written like any other character.
  if (ch == 0x07 && ctx.settings.gong) {
    fossil_request(ctx, 0x13, 0x07);
    return 0;
  }
  const Area a = area_of(w, border);
  // A cursor left outside this area by a move in the other coordinates places nothing.
  if (!a.holds(w.cursor_row, w.cursor_col)) return -1;
  int result = 0;
  if (ch == 0x08) {
    if (w.cursor_col == 0) return -1;
    // One step back, a blank over the old character, which steps forward again, and one more step
    // back: from column 5 the cursor goes to 4, to 5 and ends on 4.
    --w.cursor_col;
    putc_mode(ctx, w, ' ', border);
    --w.cursor_col;
  } else if (ch == '\r' || ch == '\n') {
    // The rest of the row is blanked first. The loop stops at the last column, because writing
    // there would already wrap; run_mode blanks that cell without moving, and advance then makes
    // the single step to the next row. Carriage return and line feed each do this, so a pair of
    // them moves two rows.
    while (w.cursor_col < a.width() - 1)
      if (putc_mode(ctx, w, ' ', border) < 0) result = -1;
    run_mode(ctx, w, ' ', 1, border, Part::kChar);
    if (!advance(ctx, w, a)) result = -1;
  } else {
    put(V(ctx), a.top + w.cursor_row, a.left + w.cursor_col, ch, Part::kChar);
    if (!advance(ctx, w, a)) result = -1;
  }
  set_screen_cursor(ctx, w, border);
  V(ctx).dirty = true;
  return result;
}

// Stops at the first -1, so text beyond the end of a full window is dropped.
int puts_mode(Context& ctx, TextWindow& w, std::string_view text, bool border) {
  for (char c : text)
    if (putc_mode(ctx, w, static_cast<std::uint8_t>(c), border) < 0) return -1;
  return 0;
}

}  // namespace

// --- Screen ---------------------------------------------------------------------------

void screen_init(Context& ctx, int rows, int cols) {
  VirtualScreen& vs = V(ctx);
  // Negative sizes become 0, since they would turn into huge vector sizes below.
  vs.rows = std::max(rows, 0);
  vs.cols = std::max(cols, 0);
  const auto n = static_cast<std::size_t>(vs.rows) * static_cast<std::size_t>(vs.cols);
  vs.cells.assign(n, kBlankCell);
  vs.dirty_first.assign(static_cast<std::size_t>(vs.rows), vs.cols);
  vs.dirty_last.assign(static_cast<std::size_t>(vs.rows), 0);
  vs.dirty = false;
  vs.cursor_row = vs.cursor_col = 0;
  vs.blank_row.assign(static_cast<std::size_t>(vs.cols), kBlankCell);
  vs.blank_drawn = false;
  // 80 columns give text widths of 67 and 58, and a narrow screen gives 0 instead of a negative
  // width.
  vs.activity_text_width = std::max(vs.cols - 13, 0);
  vs.script_text_width = std::max(vs.cols - 22, 0);
  ctx.log.screen_columns = vs.cols;
}

void screen_mark_dirty(Context& ctx) {
  VirtualScreen& vs = V(ctx);
  for (int r = 0; r < vs.rows; ++r) mark(vs, r, 0, vs.cols - 1);
}

// Outside the screen the result is 0, so a region saved partly off the screen still gets one entry
// for each of its cells.
Cell screen_cell(const Context& ctx, int row, int col) {
  const VirtualScreen& vs = ctx.screen.vs;
  if (!on_screen(vs, row, col)) return 0;
  return vs.cells[static_cast<std::size_t>(row) * static_cast<std::size_t>(vs.cols) + static_cast<std::size_t>(col)];
}

void screen_flush(Context& ctx) {
  VirtualScreen& vs = V(ctx);
  VideoBackend* video = ctx.screen.video.get();
  // Without a sized screen or an open back end the changes stay marked and go out with a later
  // flush.
  if (!vs.ready() || !video || !video->is_open()) return;
  Settings& s = ctx.settings;

  if (s.screen_blank && ctx.screen.blanked) {
    // blank_drawn makes the blank rows go out once, however often a flush is asked for while the
    // screen is blanked.
    if (!vs.blank_drawn) {
      for (int r = 0; r < vs.rows; ++r) video->write_cells(vs.blank_row.data(), vs.blank_row.size(), r, 0);
      video->flush();
      vs.blank_drawn = true;
    }
    // The real content is drawn whole when the blanking ends.
    screen_mark_dirty(ctx);
    return;
  }
  vs.blank_drawn = false;

  if (vs.dirty) {
    for (int r = 0; r < vs.rows; ++r) {
      const auto i = static_cast<std::size_t>(r);
      // One span covers all the changes of a row: changes at columns 10 and 60 send the 51 cells
      // from 10 to 60.
      const int first = vs.dirty_first[i];
      if (first >= vs.cols) continue;
      const int last = std::min(vs.dirty_last[i], vs.cols - 1);
      if (last >= first)
        video->write_cells(cell_ptr(vs, r, first), static_cast<std::size_t>(last - first + 1), r, first);
      vs.dirty_first[i] = vs.cols;
      vs.dirty_last[i] = 0;
    }
    vs.dirty = false;
  }

  // The display's cursor comes from the settings, not from the cursor the window routines keep in
  // the virtual screen. A position off the screen becomes the last row or column and is stored
  // back.
  if (s.cursor_row < 0 || s.cursor_row >= vs.rows) s.cursor_row = static_cast<std::int16_t>(vs.rows - 1);
  if (s.cursor_col < 0 || s.cursor_col >= vs.cols) s.cursor_col = static_cast<std::int16_t>(vs.cols - 1);
  video->set_cursor(s.cursor_row, s.cursor_col);
  video->flush();
}

// --- Windows --------------------------------------------------------------------------

std::unique_ptr<TextWindow> window_alloc(int row, int col, int height, int width) {
  auto w = std::make_unique<TextWindow>();
  // Inner and outer edges start out equal, which makes a window without a border; window_open then
  // shrinks the inner ones.
  w->top = w->inner_top = row;
  w->left = w->inner_left = col;
  w->bottom = w->inner_bottom = row + height - 1;
  w->right = w->inner_right = col + width - 1;
  w->inner_width = width;
  w->inner_height = height;
  return w;
}

std::unique_ptr<TextWindow> window_open(Context& ctx, int row, int col, int height, int width,
                                        std::uint8_t fill_char, std::uint8_t fill_attr, int box_style,
                                        std::uint8_t box_attr, const char* title) {
  auto w = window_alloc(row, col, height, width);
  // Filled while the inner area is still the whole rectangle, so the fill reaches the border cells
  // too before the box is drawn on them.
  window_fill(ctx, *w, fill_char, fill_attr);
  window_box(ctx, *w, box_style, box_attr);
  if (title && *title) window_center_title(ctx, *w, title);
  // The border takes one cell on each side: a window 7 high and 20 wide at row 1, column 0 gets
  // inner rows 2 to 6 and inner columns 1 to 18. The cursor is set after this, because its
  // position counts from the inner corner.
  w->inner_top = w->top + 1;
  w->inner_left = w->left + 1;
  w->inner_bottom = w->bottom - 1;
  w->inner_right = w->right - 1;
  w->inner_width = w->inner_right - w->inner_left + 1;
  w->inner_height = w->inner_bottom - w->inner_top + 1;
  window_goto(ctx, *w, 0, 0);
  return w;
}

// Works on the outer edges whatever the inner area is, so an open window can be framed again. A
// style outside 0 to 5 falls back to 1.
void window_box(Context& ctx, TextWindow& w, int style, std::uint8_t attr) {
  const std::uint8_t* b = kBoxStyles[(style >= 0 && style <= 5) ? style : 1];
  VirtualScreen& vs = V(ctx);
  auto cell = [attr](std::uint8_t c) { return make_cell(c, attr); };
  for (int c = w.left + 1; c < w.right; ++c) {
    put(vs, w.top, c, cell(b[4]), Part::kCell);
    put(vs, w.bottom, c, cell(b[5]), Part::kCell);
  }
  for (int r = w.top + 1; r < w.bottom; ++r) {
    put(vs, r, w.left, cell(b[6]), Part::kCell);
    put(vs, r, w.right, cell(b[7]), Part::kCell);
  }
  put(vs, w.top, w.left, cell(b[0]), Part::kCell);
  put(vs, w.top, w.right, cell(b[1]), Part::kCell);
  put(vs, w.bottom, w.left, cell(b[2]), Part::kCell);
  put(vs, w.bottom, w.right, cell(b[3]), Part::kCell);
}

void window_fill(Context& ctx, TextWindow& w, std::uint8_t ch, std::uint8_t attr) {
  fill_area(ctx, area_of(w, false), make_cell(ch, attr), Part::kCell);
}

void window_fill_chars(Context& ctx, TextWindow& w, std::uint8_t ch) {
  fill_area(ctx, area_of(w, false), ch, Part::kChar);
}

void window_fill_attr(Context& ctx, TextWindow& w, std::uint8_t attr) {
  fill_area(ctx, area_of(w, false), make_cell(0, attr), Part::kAttr);
}

// The title starts right after the top-left corner and is cut before the top-right one, which
// leaves 18 characters in a window 20 wide. Beyond a shorter title the edge stays as it was.
void window_center_title(Context& ctx, TextWindow& w, const char* title) {
  if (!title) return;
  const int room = std::max(w.right - w.left - 1, 0);
  const int n = std::min(static_cast<int>(std::strlen(title)), room);
  VirtualScreen& vs = V(ctx);
  for (int i = 0; i < n; ++i) {
    put(vs, w.top, w.left + 1 + i, make_cell(0, ctx.settings.colors[8]), Part::kAttr);
    put(vs, w.top, w.left + 1 + i, static_cast<std::uint8_t>(title[i]), Part::kChar);
  }
}

void window_goto(Context& ctx, TextWindow& w, int row, int col) { goto_mode(ctx, w, row, col, false); }
void window_goto_border(Context& ctx, TextWindow& w, int row, int col) { goto_mode(ctx, w, row, col, true); }

int window_putc(Context& ctx, TextWindow& w, std::uint8_t ch) { return putc_mode(ctx, w, ch, false); }
int window_putc_border(Context& ctx, TextWindow& w, std::uint8_t ch) { return putc_mode(ctx, w, ch, true); }
int window_puts(Context& ctx, TextWindow& w, std::string_view text) { return puts_mode(ctx, w, text, false); }
int window_puts_border(Context& ctx, TextWindow& w, std::string_view text) { return puts_mode(ctx, w, text, true); }

// Callers must keep row and col inside the window: a refused move leaves the cursor alone, and the
// text then goes on from the old place.
int window_puts_at(Context& ctx, TextWindow& w, int row, int col, std::string_view text) {
  window_goto(ctx, w, row, col);
  return window_puts(ctx, w, text);
}

// The cursor does not move, so text can still be written from the start of the coloured run.
void window_attr_run(Context& ctx, TextWindow& w, std::uint8_t attr, int count) {
  run_mode(ctx, w, make_cell(0, attr), count, false, Part::kAttr);
}
void window_attr_run_border(Context& ctx, TextWindow& w, std::uint8_t attr, int count) {
  run_mode(ctx, w, make_cell(0, attr), count, true, Part::kAttr);
}
void window_char_run_mode(Context& ctx, TextWindow& w, std::uint8_t ch, int count, bool border) {
  run_mode(ctx, w, ch, count, border, Part::kChar);
}
void window_cell_run_mode(Context& ctx, TextWindow& w, std::uint8_t ch, std::uint8_t attr, int count,
                          bool border) {
  run_mode(ctx, w, make_cell(ch, attr), count, border, Part::kCell);
}

// A positive n moves the text up, a negative one down; the freed rows are blanked but keep their
// colours. With 5 rows and n = 1, the last four move up by one and the bottom row is blanked. An n
// of 0, or one as large as the height, blanks the whole area. The window's cursor is not changed.
void window_scroll(Context& ctx, TextWindow& w, int n) {
  VirtualScreen& vs = V(ctx);
  const Area a = area_of(w, false);
  const int h = a.height();
  if (h <= 0 || a.width() <= 0) return;
  if (n == 0 || n >= h || -n >= h) {
    fill_area(ctx, a, ' ', Part::kChar);
    return;
  }
  // Rows move in the order that never reads a row already overwritten.
  auto move_row = [&](int to, int from) {
    for (int c = a.left; c <= a.right; ++c) {
      if (!on_screen(vs, to, c)) continue;
      // A source cell off the screen counts as a blank in the target's own colour.
      const Cell src = on_screen(vs, from, c) ? *cell_ptr(vs, from, c) : static_cast<Cell>((*cell_ptr(vs, to, c) & 0xFF00) | ' ');
      put(vs, to, c, src, Part::kCell);
    }
  };
  if (n > 0) {
    for (int r = a.top; r <= a.bottom - n; ++r) move_row(r, r + n);
    fill_area(ctx, Area{a.bottom - n + 1, a.left, a.bottom, a.right}, ' ', Part::kChar);
  } else {
    const int m = -n;
    for (int r = a.bottom; r >= a.top + m; --r) move_row(r, r - m);
    fill_area(ctx, Area{a.top, a.left, a.top + m - 1, a.right}, ' ', Part::kChar);
  }
}

// --- Saved regions --------------------------------------------------------------------

std::unique_ptr<SavedRegion> save_screen_region(Context& ctx, int row, int col, int height, int width) {
  // The cells are copied, so later drawing on the screen does not alter them.
  auto region = std::make_unique<SavedRegion>();
  region->row = row;
  region->column = col;
  region->height = std::max(height, 0);
  region->width = std::max(width, 0);
  region->window = window_alloc(row, col, height, width);
  region->cells.reserve(static_cast<std::size_t>(region->height) * static_cast<std::size_t>(region->width));
  for (int r = 0; r < region->height; ++r)
    for (int c = 0; c < region->width; ++c) region->cells.push_back(screen_cell(ctx, row + r, col + c));
  return region;
}

void restore_screen_region(Context& ctx, std::unique_ptr<SavedRegion> region) {
  if (!region) return;
  VirtualScreen& vs = V(ctx);
  std::size_t i = 0;
  // i also advances for cells off the screen, which keeps it in step with the order in which they
  // were saved; put then refuses those cells.
  for (int r = 0; r < region->height; ++r)
    for (int c = 0; c < region->width; ++c, ++i) put(vs, region->row + r, region->column + c, region->cells[i], Part::kCell);
}

int run_in_popup(Context& ctx, int row, int col, int height, int width,
                 const std::function<int(Context&, SavedRegion*)>& callback) {
  const Settings& s = ctx.settings;
  // Without the full-screen display the callback still runs but gets no region, so it must accept
  // a null pointer.
  if (!(s.full_screen && (s.mailer_mode || ctx.run.single_poll))) return callback(ctx, nullptr);
  auto region = save_screen_region(ctx, row, col, height, width);
  const int result = callback(ctx, region.get());
  // Comes after the callback, so whatever was drawn in this rectangle meanwhile is replaced by the
  // saved cells.
  restore_screen_region(ctx, std::move(region));
  screen_flush(ctx);
  return result;
}

}  // namespace sv
