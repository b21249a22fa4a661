/*
 * Feeds byte streams to the terminal screen and checks the cells, colours and cursor that result.
 * remote() hands over one byte at a time, so a sequence is put together in the parser's state
 * across calls and may be left open between them. Local text enters by its own call and must not
 * depend on that state. The checks read the cells of the virtual screen; the display gets them
 * only at a flush.
 */
#include "core/mailer/terminal_screen.h"

#include <gtest/gtest.h>

#include <string>

#include "core/context.h"
#include "core/screen/virtual_screen.h"
#include "tests/core/screen/screen_fixture.h"

namespace sv {
namespace {

// Gives each test its own 25 by 80 screen, which is set up before the terminal is attached to it.
struct TerminalRig : test::ScreenRig {
  TerminalRig() : test::ScreenRig(25, 80) {
    screen_init(ctx(), 25, 80);
    term.attach(ctx());
  }
  void remote(const std::string& bytes) {
    // The cast keeps bytes above 0x7F, such as 0x9b, positive where char is signed.
    for (char c : bytes) term.remote_byte(ctx(), static_cast<std::uint8_t>(c));
  }
  std::string row(int r, int from = 0, int n = 10) {
    std::string s;
    for (int c = from; c < from + n; ++c) s.push_back(static_cast<char>(cell_char(screen_cell(ctx(), r, c))));
    return s;
  }
  std::uint8_t attr(int r, int c) { return cell_attr(screen_cell(ctx(), r, c)); }
  TerminalScreen term;
};

// Rows and columns count from 0 here, while the sequences count from 1: ESC [ 5;10 H puts the X at
// row 4, column 9 and leaves the cursor at column 10.
struct Case {
  const char* name;
  std::string bytes;
  int row, col;           // where the text is looked for
  const char* text;       // what stands there
  int cursor_row, cursor_col;
  int attr;               // attribute of the cell at row, col (-1: not checked)
};

TEST(TerminalScreen, SequencesDrawAsATerminalWould) {
  // In the scroll region case "one" stands on the region's last row, so the line feed moves it up
  // to row 1; a line feed keeps the column, so "TWO" fills columns 3 to 5 and the cursor ends at
  // 6. In the case of the four moves the cursor goes from 9,9 to 7,9, then 7,12, 8,12 and 8,11,
  // where the Y is drawn.
  const Case cases[] = {
      {"plain text", "hello", 0, 0, "hello", 0, 5, 0x07},
      {"CR LF", "ab\r\ncd", 1, 0, "cd", 1, 2, -1},
      {"cursor position", "\x1b[5;10HX", 4, 9, "X", 4, 10, -1},
      {"cursor position clamps", "\x1b[99;999HX", 24, 79, "X", 24, 79, -1},
      {"up down right left", "\x1b[10;10H\x1b[2A\x1b[3C\x1b[B\x1b[DY", 8, 11, "Y", 8, 12, -1},
      {"column and row", "\x1b[7d\x1b[20GZ", 6, 19, "Z", 6, 20, -1},
      {"erase line to end", "abcdef\x1b[1;3H\x1b[K", 0, 0, "ab    ", 0, 2, -1},
      {"erase line to cursor", "abcdef\x1b[1;3H\x1b[1K", 0, 0, "   def", 0, 2, -1},
      {"erase display", "abc\r\ndef\x1b[2J", 1, 0, "   ", 1, 3, -1},
      {"SGR red on blue bold", "\x1b[1;31;44mR", 0, 0, "R", 0, 1, 0x1C},
      {"SGR bright and reset", "\x1b[92mG\x1b[0mN", 0, 1, "N", 0, 2, 0x07},
      {"SGR reverse", "\x1b[7mV", 0, 0, "V", 0, 1, 0x70},
      {"SGR 256 basic colour", "\x1b[38;5;2mQ", 0, 0, "Q", 0, 1, 0x02},
      {"SGR direct colour dropped", "\x1b[38;2;10;20;30;1mQ", 0, 0, "Q", 0, 1, 0x0F},
      {"save and restore", "\x1b[3;3H\x1b[s\x1b[10;10H\x1b[uS", 2, 2, "S", 2, 3, -1},
      {"ESC 7 and 8", "\x1b[4;4H\x1b" "7\x1b[1;1H\x1b" "8T", 3, 3, "T", 3, 4, -1},
      {"insert characters", "abcd\x1b[1;2H\x1b[2@", 0, 0, "a  bcd", 0, 1, -1},
      {"delete characters", "abcdef\x1b[1;2H\x1b[2P", 0, 0, "adef  ", 0, 1, -1},
      {"erase characters", "abcdef\x1b[1;2H\x1b[3X", 0, 0, "a   ef", 0, 1, -1},
      {"insert line", "top\r\nnext\x1b[1;1H\x1b[L", 1, 0, "top", 0, 0, -1},
      {"delete line", "top\r\nnext\x1b[1;1H\x1b[M", 0, 0, "next", 0, 0, -1},
      {"tab", "a\tb", 0, 8, "b", 0, 9, -1},
      {"backspace", "ab\bX", 0, 0, "aX", 0, 2, -1},
      {"wrap at the edge", std::string(80, 'w') + "z", 1, 0, "z", 1, 1, -1},
      {"no wrap with autowrap off", "\x1b[?7l" + std::string(81, 'w') + "z", 0, 79, "z", 0, 79, -1},
      {"CP437 glyphs kept", "\xc9\xcd\xbb", 0, 0, "\xc9\xcd\xbb", 0, 3, -1},
      {"C1 byte is a glyph", "\x9b" "31mX", 0, 0, "\x9b" "31mX", 0, 5, 0x07},
      {"scroll region", "\x1b[2;3r\x1b[3;1Hone\nTWO", 1, 0, "one", 2, 6, -1},
      {"device status query dropped", "\x1b[6n\x1b[cOK", 0, 0, "OK", 0, 2, -1},
      {"unknown final dropped", "\x1b[5~\x1b[1;2$pOK", 0, 0, "OK", 0, 2, -1},
      {"charset designation dropped", "\x1b(BOK", 0, 0, "OK", 0, 2, -1},
      {"CAN ends a sequence", "\x1b[3\x18OK", 0, 0, "OK", 0, 2, -1},
  };
  for (const Case& c : cases) {
    // A new rig for each case, so that no colour, scroll region or autowrap setting carries over
    // to the next.
    TerminalRig r;
    r.remote(c.bytes);
    const std::string want = c.text;
    EXPECT_EQ(r.row(c.row, c.col, static_cast<int>(want.size())), want) << c.name;
    EXPECT_EQ(r.term.state().cursor.row, c.cursor_row) << c.name;
    // A character in the last column leaves the cursor on column 79, and only the next one wraps.
    // That is why the X in the bottom right corner stays in place and does not scroll the screen.
    EXPECT_EQ(r.term.state().cursor.col, c.cursor_col) << c.name;
    if (c.attr >= 0) {
      // The low half of the attribute is the foreground and the high half the background, in PC
      // colour order: red is 4, made C by bold, and blue is 1, hence 0x1C. After a direct colour
      // the parameters that follow still count, so the 1 gives bright white, 0x0F.
      EXPECT_EQ(r.attr(c.row, c.col), c.attr) << c.name;
    }
  }
}

TEST(TerminalScreen, ScrollsAtTheBottom) {
  TerminalRig r;
  r.remote("first");
  // From row 0, 24 line feeds reach the bottom row and the 25th scrolls, which pushes "first" off
  // the top.
  for (int i = 0; i < 25; ++i) r.remote("\r\n");
  r.remote("last");
  EXPECT_EQ(r.row(24, 0, 4), "last");
  EXPECT_EQ(r.row(0, 0, 5), "     ");
}

// Strings and queries of a hostile remote: nothing of them reaches the display as bytes,
// the screen is untouched, and the interpreter holds nothing of their length.
TEST(TerminalScreen, HostileStreamChangesNothingOutsideTheScreen) {
  TerminalRig r;
  r.remote("keep");
  const std::string hostile = std::string("\x1b]52;c;") + "ZWNobyBwd25lZA==" + "\x07" +  // clipboard write
                              "\x1b]0;owned title\x1b\\" +                             // window title
                              "\x1bP$q\"p\x1b\\" +                                     // DCS query
                              "\x1b_apc\x1b\\\x1b^pm\x1b\\\x1bXsos\x1b\\" +            // APC, PM, SOS
                              "\x1b[>c\x1b[5n\x1b[?1049h\x1b[?1000h\x1b[21t";           // queries, modes
  r.remote(hostile);
  EXPECT_EQ(r.row(0, 0, 8), "keep    ");
  EXPECT_EQ(r.term.state().cursor.col, 4);
  EXPECT_FALSE(r.term.remote_parser().in_sequence());

  // A megabyte of an OSC that never ends: the screen stays, the parser keeps no text.
  const std::size_t before = sizeof(r.term);
  r.remote("\x1b]2;" + std::string(1 << 20, 'A'));
  EXPECT_TRUE(r.term.remote_parser().in_sequence());
  EXPECT_EQ(r.row(0, 0, 8), "keep    ");
  EXPECT_EQ(sizeof(r.term), before);
  // The same for a control sequence with a megabyte of parameters.
  r.remote("\x1b\\\x1b[" + std::string(1 << 20, '9') + ";" + std::string(1 << 20, ';') + "H");
  // The row of a million nines is held to the last line. The sequence only moves the cursor, so
  // "keep" is still there.
  EXPECT_LE(r.term.state().cursor.row, 24);
  EXPECT_EQ(r.row(0, 0, 4), "keep");
  r.remote("!");
  EXPECT_FALSE(r.term.remote_parser().in_sequence());

  // Nothing was written to the display but cells and the cursor.
  screen_flush(r.ctx());
  EXPECT_EQ(r.video().text_written, "");
}

TEST(TerminalScreen, LocalTextIsNotSwallowedByARemoteSequenceLeftOpen) {
  TerminalRig r;
  r.remote("\x1b[12");  // the remote stops inside a sequence
  // Read as part of the open ESC [ 12, the "L" of "Local" would end it as an insert-line command
  // and never be printed.
  r.term.local_text(r.ctx(), "\r\nLocal");
  EXPECT_EQ(r.row(1, 0, 5), "Local");
}

}  // namespace
}  // namespace sv
