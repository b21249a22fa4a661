#pragma once
// The screen of terminal mode: a small ANSI/VT interpreter of our own that draws the
// bytes a remote sends into the virtual screen. It knows the cursor moves, the erases,
// line and character insertion and deletion, scroll regions, the SGR colours and the
// common private modes; every other sequence (OSC, DCS, APC, PM, SOS, queries, unknown
// ones) is read to its end and dropped, so a remote can neither reach the user's own
// terminal nor answer in the user's name. Bytes 80h-FFh are code page 437 glyphs, as on
// the PC screen the remote expects. The interpreter holds a fixed amount of state,
// whatever a stream holds.
#include <array>
#include <cstdint>
#include <string_view>

namespace sv {

struct Context;

// Where the text of a stream is drawn: cursor, attribute, scroll region and modes. Two
// parsers share one: the remote's bytes and our own texts, so that a sequence the remote
// left open never swallows what we show.
struct TerminalCursor {
  int row = 0, col = 0;
  // The last column was written: the next character wraps first.
  bool wrap_pending = false;
};

struct TerminalScreenState {
  TerminalCursor cursor;
  TerminalCursor saved;
  std::uint8_t saved_attr = 0x07;
  // Colours as the SGR codes set them (PC colour numbers), and the attribute they make.
  std::uint8_t fg = 7, bg = 0;
  bool bold = false, blink = false, reverse = false, conceal = false;
  std::uint8_t attr = 0x07;
  int top = 0, bottom = -1;  // scroll region, inclusive; bottom -1 until sized
  bool autowrap = true;
  bool origin = false;
  bool cursor_visible = true;
  int rows = 0, cols = 0;
};

class AnsiParser {
 public:
  void feed(Context& ctx, TerminalScreenState& t, std::uint8_t byte);
  void reset();
  // Whether the parser is inside a sequence (tests).
  bool in_sequence() const { return state_ != kGround; }

  static constexpr int kMaxParams = 16;
  static constexpr int kMaxParamValue = 9999;

 private:
  enum State { kGround, kEscape, kEscapeSkipOne, kCsi, kCsiIgnore, kString, kStringEscape };
  void dispatch_csi(Context& ctx, TerminalScreenState& t, std::uint8_t final_byte);
  void dispatch_escape(Context& ctx, TerminalScreenState& t, std::uint8_t byte);
  void sgr(TerminalScreenState& t);
  int param(int i, int fallback) const;

  State state_ = kGround;
  std::array<int, kMaxParams> params_{};
  int count_ = 0;
  bool have_digit_ = false;
  std::uint8_t private_ = 0;
  std::uint8_t intermediate_ = 0;
};

// The terminal screen over the whole virtual screen.
class TerminalScreen {
 public:
  // Sizes the terminal to the virtual screen; the cursor goes home, the colours reset.
  void attach(Context& ctx);
  // A byte from the remote.
  void remote_byte(Context& ctx, std::uint8_t byte) { remote_.feed(ctx, state_, byte); }
  // Our own text (prompts, log lines, progress lines): trusted, its own parser.
  void local_text(Context& ctx, std::string_view text);
  // Clears the screen and puts the cursor home.
  void clear(Context& ctx);
  // Sends what changed to the display, with the display cursor at the terminal cursor.
  void flush(Context& ctx);
  // A trusted cursor move (the console's cursor positioning).
  void move_to(int row, int col);

  const TerminalScreenState& state() const { return state_; }
  const AnsiParser& remote_parser() const { return remote_; }

 private:
  TerminalScreenState state_;
  AnsiParser remote_;
  AnsiParser local_;
};

}  // namespace sv
