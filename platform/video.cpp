/*
 * Turns 16-bit character and attribute cells, and plain text, into output for one of three back
 * ends. AnsiVideo passes drawing to an AnsiEncoder, which clips it, remembers the terminal's
 * cursor and colours to save bytes, and gathers the result until flush writes it in one go;
 * PlainVideo gathers lines of text, and MemoryVideo stores the cells. Both writing back ends take
 * their characters from one glyph table built at compile time. Process-wide guard variables link
 * AnsiVideo to a signal handler: opening and closing the screen tell the handler whether there is
 * a full-screen view to undo.
 */
#include "platform/video.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

#include "platform/fd_io.h"

namespace sv {

namespace {

// Code page 437 by character value, as Unicode code points.
constexpr char16_t kCp437[256] = {
    0x0020, 0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022,  // 00
    0x25D8, 0x25CB, 0x25D9, 0x2642, 0x2640, 0x266A, 0x266B, 0x263C,  // 08
    0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7, 0x25AC, 0x21A8,  // 10
    0x2191, 0x2193, 0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC,  // 18
    0x0020, 0x0021, 0x0022, 0x0023, 0x0024, 0x0025, 0x0026, 0x0027,  // 20
    0x0028, 0x0029, 0x002A, 0x002B, 0x002C, 0x002D, 0x002E, 0x002F,  // 28
    0x0030, 0x0031, 0x0032, 0x0033, 0x0034, 0x0035, 0x0036, 0x0037,  // 30
    0x0038, 0x0039, 0x003A, 0x003B, 0x003C, 0x003D, 0x003E, 0x003F,  // 38
    0x0040, 0x0041, 0x0042, 0x0043, 0x0044, 0x0045, 0x0046, 0x0047,  // 40
    0x0048, 0x0049, 0x004A, 0x004B, 0x004C, 0x004D, 0x004E, 0x004F,  // 48
    0x0050, 0x0051, 0x0052, 0x0053, 0x0054, 0x0055, 0x0056, 0x0057,  // 50
    0x0058, 0x0059, 0x005A, 0x005B, 0x005C, 0x005D, 0x005E, 0x005F,  // 58
    0x0060, 0x0061, 0x0062, 0x0063, 0x0064, 0x0065, 0x0066, 0x0067,  // 60
    0x0068, 0x0069, 0x006A, 0x006B, 0x006C, 0x006D, 0x006E, 0x006F,  // 68
    0x0070, 0x0071, 0x0072, 0x0073, 0x0074, 0x0075, 0x0076, 0x0077,  // 70
    0x0078, 0x0079, 0x007A, 0x007B, 0x007C, 0x007D, 0x007E, 0x2302,  // 78
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,  // 80
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,  // 88
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,  // 90
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,  // 98
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,  // A0
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,  // A8
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,  // B0
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,  // B8
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,  // C0
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,  // C8
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,  // D0
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,  // D8
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,  // E0
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,  // E8
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,  // F0
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,  // F8
};

// One encoded character. The bytes are read by size, not up to a terminating zero.
struct Glyph {
  char bytes[4];
  std::uint8_t size;
};

// Three bytes are enough, since a char16_t holds no more than 16 bits and the table has no
// surrogates. U+00C7 becomes C3 87, and U+2588 becomes E2 96 88.
constexpr Glyph utf8(char16_t cp) {
  Glyph g{{0, 0, 0, 0}, 0};
  if (cp < 0x80) {
    g.bytes[0] = static_cast<char>(cp);
    g.size = 1;
  } else if (cp < 0x800) {
    g.bytes[0] = static_cast<char>(0xC0 | (cp >> 6));
    g.bytes[1] = static_cast<char>(0x80 | (cp & 0x3F));
    g.size = 2;
  } else {
    g.bytes[0] = static_cast<char>(0xE0 | (cp >> 12));
    g.bytes[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    g.bytes[2] = static_cast<char>(0x80 | (cp & 0x3F));
    g.size = 3;
  }
  return g;
}

constexpr std::array<Glyph, 256> make_glyphs() {
  std::array<Glyph, 256> t{};
  for (std::size_t i = 0; i < 256; ++i) t[i] = utf8(kCp437[i]);
  return t;
}

// Static storage, so the views cp437_glyph returns stay valid for the whole run.
constexpr std::array<Glyph, 256> kGlyphs = make_glyphs();

// PC colour numbers (blue = 1, red = 4) to ANSI ones (red = 1, blue = 4).
constexpr int kAnsiColour[8] = {0, 4, 2, 6, 1, 5, 3, 7};

constexpr char kEsc = '\x1b';

void append_glyphs(std::string& out, const Cell* cells, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) out.append(cp437_glyph(cell_char(cells[i])));
}

// Text as a terminal takes it from the console: the four controls the screen acts on
// stay, every other byte is its glyph.
void append_text(std::string& out, std::string_view text) {
  for (char ch : text) {
    // char may be signed; without the conversion, bytes from 80h up would compare as negative
    // numbers.
    const auto c = static_cast<std::uint8_t>(ch);
    if (c == '\r' || c == '\n' || c == '\b' || c == '\a')
      out.push_back(ch);
    else
      out.append(cp437_glyph(c));
  }
}

// m is changed only on success, so a caller's 80 by 25 default survives. A terminal that reports
// zero columns or rows counts as a failure.
bool size_of(int fd, VideoMode& m) {
  winsize ws{};
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0 || ws.ws_row == 0) return false;
  m.columns = ws.ws_col;
  m.rows = ws.ws_row;
  return true;
}

// The terminal guard: what a signal handler needs, set before any signal can use it.
constexpr char kLeaveSequence[] = "\x1b[0m\x1b[?25h\x1b[?7h\x1b[?1049l";
// These two change while the handlers may already be active, hence atomics. -1 means no display.
std::atomic<int> guard_display_fd{-1};
std::atomic<bool> guard_view_entered{false};
// The keyboard values are set before the handlers are installed and not changed afterwards, so the
// handler can read them without a lock.
int guard_keyboard_fd = -1;
bool guard_termios_saved = false;
termios guard_termios{};
constexpr int kGuardedSignals[] = {SIGTERM, SIGHUP, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
// Slot i holds the former action of kGuardedSignals[i]; both arrays must keep the same order.
struct sigaction guard_previous[sizeof kGuardedSignals / sizeof kGuardedSignals[0]];
bool guard_installed = false;

// Runs in signal context, so it keeps to calls POSIX permits there: write, tcsetattr, sigaction
// and raise. Allocation, stdio and the encoder must stay out of it.
void guard_handler(int signo) {
  const int fd = guard_display_fd.load();
  // exchange clears the flag as it is read, so a second signal arriving during the write does not
  // send the sequence again.
  if (fd >= 0 && guard_view_entered.exchange(false)) {
    ssize_t ignored = ::write(fd, kLeaveSequence, sizeof kLeaveSequence - 1);
    (void)ignored;
  }
  if (guard_termios_saved) ::tcsetattr(guard_keyboard_fd, TCSANOW, &guard_termios);
  // The former action must be back before raise, or the signal would come straight back to this
  // handler.
  for (std::size_t i = 0; i < sizeof kGuardedSignals / sizeof kGuardedSignals[0]; ++i)
    if (kGuardedSignals[i] == signo) ::sigaction(signo, &guard_previous[i], nullptr);
  // Blocked until the handler returns, then the former action takes it.
  ::raise(signo);
}

// The descriptor goes in before the flag: a signal between the two stores finds no view to leave.
void guard_enter(int fd) {
  guard_display_fd.store(fd);
  guard_view_entered.store(true);
}

void guard_leave() { guard_view_entered.store(false); }

}  // namespace

std::string_view cp437_glyph(std::uint8_t c) {
  const Glyph& g = kGlyphs[c];
  return std::string_view(g.bytes, g.size);
}

// Attribute CEh has foreground 14, giving 90 + 3, background 4, giving 40 + 1, and the blink bit,
// so the result is ESC "[0;93;41;5m". The leading 0 clears whatever the previous attribute had
// set, blink included.
std::string sgr_for_attribute(std::uint8_t attr) {
  const int fg = attr & 0x0F;
  const int bg = (attr >> 4) & 0x07;
  const int fg_code = fg < 8 ? 30 + kAnsiColour[fg] : 90 + kAnsiColour[fg - 8];
  char buf[48];
  std::snprintf(buf, sizeof buf, "\x1b[0;%d;%d%sm", fg_code, 40 + kAnsiColour[bg], (attr & 0x80) ? ";5" : "");
  return buf;
}

// --- AnsiEncoder ----------------------------------------------------------------------

void AnsiEncoder::enter() {
  out_ += "\x1b[?1049h\x1b[?7l\x1b[0m";
  forget_state();
}

void AnsiEncoder::leave() {
  // The same bytes the signal handler writes, so a normal exit and a fatal one undo the same
  // settings.
  out_ += kLeaveSequence;
  forget_state();
}

void AnsiEncoder::forget_state() {
  // -1 matches no attribute and no position on the display, so the next cell sends its colours and
  // the next move is sent in full.
  attr_ = -1;
  row_ = column_ = -1;
}

// Sends nothing when the cursor is known to be there already. Terminal positions count from 1, so
// (0, 0) becomes ESC "[1;1H".
void AnsiEncoder::move(int row, int column) {
  if (row == row_ && column == column_) return;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%c[%d;%dH", kEsc, row + 1, column + 1);
  out_ += buf;
  row_ = row;
  column_ = column;
}

void AnsiEncoder::write_text(std::string_view text) {
  append_text(out_, text);
  // Where the text leaves the cursor is the terminal's business.
  row_ = column_ = -1;
}

// Clips to the display instead of wrapping. With 80 columns, ten cells at column -3 lose their
// first three and start at 0, and five cells at column 78 are cut to two.
void AnsiEncoder::write_cells(const Cell* cells, std::size_t count, int row, int column) {
  if (row < 0 || row >= rows_ || column >= columns_ || count == 0) return;
  if (column < 0) {
    const std::size_t skip = static_cast<std::size_t>(-static_cast<long>(column));
    if (skip >= count) return;
    cells += skip;
    count -= skip;
    column = 0;
  }
  count = std::min(count, static_cast<std::size_t>(columns_ - column));
  move(row, column);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t a = cell_attr(cells[i]);
    if (a != attr_) {
      out_ += sgr_for_attribute(a);
      attr_ = a;
    }
    out_.append(cp437_glyph(cell_char(cells[i])));
  }
  // Autowrap is off: a run that reaches the last column leaves the cursor on it, which
  // is not where the next cell would go.
  const int end = column + static_cast<int>(count);
  // Five cells from column 10 leave the cursor at 15, so a run starting there needs no move. Ten
  // cells from column 70 end at 80, and the position becomes unknown.
  column_ = end < columns_ ? end : -1;
}

// Out-of-range positions are pulled to the nearest edge, where write_cells would drop them.
// std::clamp needs at least one row and one column.
void AnsiEncoder::set_cursor(int row, int column) {
  row = std::clamp(row, 0, rows_ - 1);
  column = std::clamp(column, 0, columns_ - 1);
  move(row, column);
}

void AnsiEncoder::set_cursor_visible(bool on) { out_ += on ? "\x1b[?25h" : "\x1b[?25l"; }

// The tracked cursor and colours are kept, so the bytes taken must reach the terminal, in order,
// for the next ones to be right.
std::string AnsiEncoder::take() {
  std::string s;
  s.swap(out_);
  return s;
}

// --- AnsiVideo ------------------------------------------------------------------------

AnsiVideo::AnsiVideo(int fd, std::optional<VideoMode> size) : fd_(fd), size_(size) {
  // Gives the encoder its clipping limits even if cells are drawn before open_screen.
  const VideoMode m = mode();
  enc_.set_size(m.rows, m.columns);
}

AnsiVideo::~AnsiVideo() { close_screen(); }

// Asks the terminal each time, so a resize shows here at once; the encoder takes a new size only
// when the screen is opened.
VideoMode AnsiVideo::mode() {
  if (size_) return *size_;
  VideoMode m;
  size_of(fd_, m);
  return m;
}

void AnsiVideo::open_screen() {
  if (open_) return;
  const VideoMode m = mode();
  enc_.set_size(m.rows, m.columns);
  enc_.enter();
  open_ = true;
  // Armed before the bytes go out, so a signal in the middle of the write still brings the main
  // screen back.
  guard_enter(fd_);
  flush();
}

void AnsiVideo::close_screen() {
  if (!open_) return;
  enc_.leave();
  flush();
  // Disarmed only after the flush. A signal just before this line repeats the leave sequence,
  // which is better than leaving the view up.
  guard_leave();
  open_ = false;
}

// Goes out immediately, together with any cells still waiting, so the drawing order is kept.
void AnsiVideo::write_text(std::string_view text) {
  enc_.write_text(text);
  flush();
}

void AnsiVideo::write_cells(const Cell* cells, std::size_t count, int row, int column) {
  enc_.write_cells(cells, count, row, column);
}

void AnsiVideo::set_cursor(int row, int column) { enc_.set_cursor(row, column); }

void AnsiVideo::set_cursor_visible(int on) {
  if (on == 0 || on == 1) enc_.set_cursor_visible(on == 1);
}

void AnsiVideo::flush() {
  const std::string bytes = enc_.take();
  if (!bytes.empty()) write_all(fd_, bytes.data(), bytes.size());
}

// --- PlainVideo -----------------------------------------------------------------------

PlainVideo::PlainVideo(int fd, VideoMode size) : fd_(fd), size_(size) {}

void PlainVideo::close_screen() {
  flush();
  open_ = false;
}

void PlainVideo::write_text(std::string_view text) {
  append_text(out_, text);
  flush();
}

// Row and column only decide whether and how far the span is shown; they do not place it. A span
// starting left of column 0 is dropped whole, not trimmed as in the encoder. "abc" and five blanks
// become "abc" and a newline.
void PlainVideo::write_cells(const Cell* cells, std::size_t count, int row, int column) {
  if (row < 0 || row >= size_.rows || column < 0 || column >= size_.columns) return;
  count = std::min(count, static_cast<std::size_t>(size_.columns - column));
  while (count > 0 && cell_char(cells[count - 1]) == ' ') --count;
  if (count == 0) return;
  append_glyphs(out_, cells, count);
  out_ += '\n';
}

void PlainVideo::flush() {
  if (!out_.empty()) write_all(fd_, out_.data(), out_.size());
  out_.clear();
}

// --- MemoryVideo ----------------------------------------------------------------------

MemoryVideo::MemoryVideo(int rows, int columns)
    : cells(static_cast<std::size_t>(rows * columns), make_cell(' ', 0x07)), rows_(rows), columns_(columns) {}

void MemoryVideo::close_screen() {
  // Counts only closes of an open screen, while opens counts every call.
  if (open_) ++closes;
  open_ = false;
}

void MemoryVideo::write_cells(const Cell* c, std::size_t count, int row, int column) {
  // Both counters record what the caller asked for, including cells the loop then skips as outside
  // the display.
  ++write_calls;
  cells_written += count;
  for (std::size_t i = 0; i < count; ++i) {
    const int col = column + static_cast<int>(i);
    if (row < 0 || row >= rows_ || col < 0 || col >= columns_) continue;
    cells[static_cast<std::size_t>(row * columns_ + col)] = c[i];
  }
}

void MemoryVideo::set_cursor_visible(int on) {
  if (on == 0 || on == 1) cursor_visible = on == 1;
}

// Outside the display the answer is 0, which differs from an untouched cell (a blank with
// attribute 07h).
Cell MemoryVideo::at(int row, int column) const {
  if (row < 0 || row >= rows_ || column < 0 || column >= columns_) return 0;
  return cells[static_cast<std::size_t>(row * columns_ + column)];
}

std::string MemoryVideo::row_text(int row, int column, int count) const {
  // A negative count means up to the end of the row. A count reaching past the edge adds zero
  // bytes.
  if (count < 0) count = columns_ - column;
  std::string s;
  for (int i = 0; i < count; ++i) s += static_cast<char>(char_at(row, column + i));
  return s;
}

// --- Choice and guard -----------------------------------------------------------------

std::unique_ptr<VideoBackend> make_video_backend(int fd, const std::optional<std::string>& term) {
  VideoMode m;
  // m keeps 80 by 25 unless the size is learned here; a dumb terminal therefore still gets plain
  // text at its real width.
  const bool terminal = ::isatty(fd) == 1 && size_of(fd, m);
  if (terminal && term && !term->empty() && *term != "dumb") return std::make_unique<AnsiVideo>(fd);
  return std::make_unique<PlainVideo>(fd, m);
}

// Call before the keyboard's mode is changed, since the settings read here are the ones restored.
// Later calls do nothing, so the first keyboard descriptor stands.
void install_terminal_guard(int keyboard_fd, int display_fd) {
  if (guard_installed) return;
  guard_installed = true;
  guard_display_fd.store(display_fd);
  if (keyboard_fd >= 0 && ::isatty(keyboard_fd) && ::tcgetattr(keyboard_fd, &guard_termios) == 0) {
    guard_keyboard_fd = keyboard_fd;
    guard_termios_saved = true;
  }
  struct sigaction sa{};
  sa.sa_handler = guard_handler;
  sigemptyset(&sa.sa_mask);
  // Without SA_NODEFER a signal stays blocked during its own handler, which the raise at its end
  // relies on.
  sa.sa_flags = 0;
  for (std::size_t i = 0; i < sizeof kGuardedSignals / sizeof kGuardedSignals[0]; ++i)
    ::sigaction(kGuardedSignals[i], &sa, &guard_previous[i]);
}

}  // namespace sv
