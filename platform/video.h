#pragma once
// The display under the virtual screen. One small interface with the operations the
// screen code uses (mode, text, cursor shape and visibility, write cells) and three back
// ends: an ANSI terminal, plain text for a standard output that is no terminal (or a dumb
// one), and memory for tests.
//
// A cell is 16 bits: the character (code page 437) in the low byte, the PC attribute in the
// high byte (low nibble foreground, bits 4-6 background, bit 7 blink). Every character
// value reaches a terminal as a glyph: no cell, whatever it holds, is ever sent as a
// control byte.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sv {

using Cell = std::uint16_t;

inline constexpr Cell make_cell(std::uint8_t ch, std::uint8_t attr) {
  return static_cast<Cell>(ch | (attr << 8));
}
inline constexpr std::uint8_t cell_char(Cell c) { return static_cast<std::uint8_t>(c & 0xff); }
inline constexpr std::uint8_t cell_attr(Cell c) { return static_cast<std::uint8_t>(c >> 8); }

struct VideoMode {
  int columns = 80;
  int rows = 25;
};

class VideoBackend {
 public:
  virtual ~VideoBackend() = default;
  // Takes the display for the full-screen view; a second open does nothing.
  virtual void open_screen() = 0;
  // Gives the display back as it was found; a close while closed does nothing.
  virtual void close_screen() = 0;
  virtual bool is_open() const = 0;
  // The size of the display.
  virtual VideoMode mode() = 0;
  // Text at the cursor: CR, LF, BS and BEL act as on a terminal, every other byte is a glyph.
  virtual void write_text(std::string_view text) = 0;
  // count cells from (row, column) to the right; nothing beyond the display is touched.
  virtual void write_cells(const Cell* cells, std::size_t count, int row, int column) = 0;
  virtual void set_cursor(int row, int column) = 0;
  // 1 shows the cursor, 0 hides it; other values do nothing.
  virtual void set_cursor_visible(int on) = 0;
  // Sends what was drawn since the last flush, in one write.
  virtual void flush() = 0;
};

// The UTF-8 form of a code page 437 character; the 32 control values and 7Fh are their
// display glyphs (0 is a blank).
std::string_view cp437_glyph(std::uint8_t c);

// The SGR sequence of a PC attribute, such as ESC "[0;97;44m".
std::string sgr_for_attribute(std::uint8_t attr);

// The bytes of an ANSI terminal for a stream of display operations, without the I/O:
// cursor positions, SGR only where the attribute changes, glyphs for the cells.
class AnsiEncoder {
 public:
  void set_size(int rows, int columns) { rows_ = rows; columns_ = columns; }
  void enter();  // alternate screen, no autowrap, default colours
  void leave();  // colours reset, cursor shown, autowrap on, main screen back
  void write_text(std::string_view text);
  void write_cells(const Cell* cells, std::size_t count, int row, int column);
  void set_cursor(int row, int column);
  void set_cursor_visible(bool on);
  // The bytes gathered so far, handed over.
  std::string take();
  // The terminal's state is no longer known (after another program had it).
  void forget_state();

 private:
  void move(int row, int column);
  std::string out_;
  int rows_ = 25, columns_ = 80;
  int attr_ = -1;
  int row_ = -1, column_ = -1;
};

// A terminal on a descriptor (standard output). The size comes from TIOCGWINSZ unless given.
class AnsiVideo final : public VideoBackend {
 public:
  explicit AnsiVideo(int fd, std::optional<VideoMode> size = std::nullopt);
  ~AnsiVideo() override;
  void open_screen() override;
  void close_screen() override;
  bool is_open() const override { return open_; }
  VideoMode mode() override;
  void write_text(std::string_view text) override;
  void write_cells(const Cell* cells, std::size_t count, int row, int column) override;
  void set_cursor(int row, int column) override;
  void set_cursor_visible(int on) override;
  void flush() override;

 private:
  int fd_;
  std::optional<VideoMode> size_;
  bool open_ = false;
  AnsiEncoder enc_;
};

// Text without attributes or cursor movement: each written span becomes one line (its
// trailing blanks dropped, blank spans skipped). For logs and dumb terminals.
class PlainVideo final : public VideoBackend {
 public:
  explicit PlainVideo(int fd, VideoMode size = {});
  void open_screen() override { open_ = true; }
  void close_screen() override;
  bool is_open() const override { return open_; }
  VideoMode mode() override { return size_; }
  void write_text(std::string_view text) override;
  void write_cells(const Cell* cells, std::size_t count, int row, int column) override;
  void set_cursor(int, int) override {}
  void set_cursor_visible(int) override {}
  void flush() override;

 private:
  int fd_;
  VideoMode size_;
  bool open_ = false;
  std::string out_;
};

// The cells and attributes in memory, for tests.
class MemoryVideo final : public VideoBackend {
 public:
  explicit MemoryVideo(int rows = 25, int columns = 80);
  void open_screen() override { open_ = true; ++opens; }
  void close_screen() override;
  bool is_open() const override { return open_; }
  VideoMode mode() override { return {columns_, rows_}; }
  void write_text(std::string_view text) override { text_written.append(text); }
  void write_cells(const Cell* cells, std::size_t count, int row, int column) override;
  void set_cursor(int row, int column) override { cursor_row = row; cursor_col = column; ++cursor_moves; }
  void set_cursor_visible(int on) override;
  void flush() override { ++flushes; }

  Cell at(int row, int column) const;
  std::uint8_t char_at(int row, int column) const { return cell_char(at(row, column)); }
  std::uint8_t attr_at(int row, int column) const { return cell_attr(at(row, column)); }
  // The characters of a row (or of count cells from a column) as bytes.
  std::string row_text(int row, int column = 0, int count = -1) const;

  std::vector<Cell> cells;
  int cursor_row = -1, cursor_col = -1;
  bool cursor_visible = true;
  int opens = 0, closes = 0, flushes = 0, cursor_moves = 0;
  // Calls of write_cells and the cells they carried.
  int write_calls = 0;
  std::size_t cells_written = 0;
  std::string text_written;

 private:
  int rows_, columns_;
  bool open_ = false;
};

constexpr int kStandardInput = 0;
constexpr int kStandardOutput = 1;
constexpr int kStandardError = 2;

// The back end for a descriptor: ANSI on a terminal whose TERM is set and not "dumb",
// else plain text.
std::unique_ptr<VideoBackend> make_video_backend(int fd, const std::optional<std::string>& term);

// Restores the user's terminal when the process dies of a signal (SIGTERM, SIGHUP, SIGSEGV
// and the other fatal ones): the full-screen view is left and the keyboard's terminal
// settings taken now are put back, then the signal takes its former course. Installed
// once by the program entry; the ANSI back end tells it when the view is entered and left.
void install_terminal_guard(int keyboard_fd, int display_fd);

}  // namespace sv
