// The display back ends: the ANSI terminal's exact bytes, every cell value as a glyph, the
// plain and memory back ends, the choice between them, the terminal given back when the
// process dies of a signal, and the console cursor that follows what is written.
#include "platform/video.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "platform/console_out.h"

namespace sv {
namespace {

std::string drain(int fd) {
  std::string s;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    s.append(buf, static_cast<std::size_t>(n));
  }
  return s;
}

struct Pipe {
  Pipe() {
    EXPECT_EQ(::pipe2(fd, O_CLOEXEC), 0);
    ::fcntl(fd[0], F_SETFL, O_NONBLOCK);
  }
  ~Pipe() {
    ::close(fd[0]);
    if (fd[1] >= 0) ::close(fd[1]);
  }
  std::string take() { return drain(fd[0]); }
  int fd[2] = {-1, -1};
};

// Code points of a UTF-8 text; a broken sequence gives 0xFFFD.
std::vector<char32_t> decode_utf8(const std::string& s) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    int n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : 0;
    if (n == 0 || i + static_cast<std::size_t>(n) > s.size()) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : (c & 0x0F);
    for (int k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]) & 0x3F);
    out.push_back(cp);
    i += static_cast<std::size_t>(n);
  }
  return out;
}

TEST(AnsiEncoderTest, SmallScreenWithTwoAttributesAndBoxCharactersGivesTheseBytes) {
  AnsiEncoder enc;
  enc.set_size(2, 4);
  const Cell top[] = {make_cell(0xDA, 0x1F), make_cell(0xC4, 0x1F), make_cell(0xBF, 0x1F), make_cell('A', 0x07)};
  const Cell bottom[] = {make_cell(0x1B, 0x07), make_cell(0x9B, 0x07)};
  enc.write_cells(top, 4, 0, 0);
  enc.write_cells(bottom, 2, 1, 1);
  enc.set_cursor(1, 3);  // where the last run left it: no move sent
  enc.set_cursor_visible(false);
  enc.set_cursor(0, 0);
  EXPECT_EQ(enc.take(),
            "\x1b[1;1H"
            "\x1b[0;97;44m\xE2\x94\x8C\xE2\x94\x80\xE2\x94\x90"  // bright white on blue, box corner, edge, corner
            "\x1b[0;37;40mA"
            "\x1b[2;2H\xE2\x86\x90\xC2\xA2"  // ESC and 9Bh as their glyphs
            "\x1b[?25l"
            "\x1b[1;1H");
}

TEST(AnsiEncoderTest, NoCellValueReachesTheTerminalAsAControl) {
  AnsiEncoder enc;
  enc.set_size(1, 256);
  std::vector<Cell> all;
  for (int c = 0; c < 256; ++c) all.push_back(make_cell(static_cast<std::uint8_t>(c), 0x07));
  enc.write_cells(all.data(), all.size(), 0, 0);
  const std::string bytes = enc.take();
  const std::string prefix = "\x1b[1;1H\x1b[0;37;40m";
  ASSERT_EQ(bytes.compare(0, prefix.size(), prefix), 0);
  const auto glyphs = decode_utf8(bytes.substr(prefix.size()));
  ASSERT_EQ(glyphs.size(), 256u);
  for (std::size_t i = 0; i < glyphs.size(); ++i) {
    EXPECT_GE(glyphs[i], 0x20u) << "cell " << i;
    EXPECT_FALSE(glyphs[i] >= 0x7F && glyphs[i] <= 0x9F) << "cell " << i;
    EXPECT_NE(glyphs[i], 0xFFFDu) << "cell " << i;
  }
  EXPECT_EQ(glyphs[0xDB], U'\u2588');
  EXPECT_EQ(glyphs[0xB0], U'\u2591');
  EXPECT_EQ(glyphs['A'], U'A');
}

TEST(AnsiEncoderTest, AttributesBecomeSgr) {
  struct Case {
    std::uint8_t attr;
    const char* sgr;
  };
  const Case cases[] = {
      {0x07, "\x1b[0;37;40m"},     // light grey on black
      {0x70, "\x1b[0;30;47m"},     // black on light grey
      {0x1E, "\x1b[0;93;44m"},     // yellow (bright brown) on blue
      {0x8C, "\x1b[0;91;40;5m"},   // blinking bright red
      {0x4A, "\x1b[0;92;41m"},     // bright green on red
      {0x63, "\x1b[0;36;43m"},     // cyan on brown
  };
  for (const Case& c : cases) EXPECT_EQ(sgr_for_attribute(c.attr), c.sgr) << int(c.attr);
}

TEST(AnsiEncoderTest, CellsBeyondTheTerminalAreNotSent) {
  AnsiEncoder enc;
  enc.set_size(2, 3);
  const Cell cells[] = {make_cell('a', 7), make_cell('b', 7), make_cell('c', 7), make_cell('d', 7)};
  enc.write_cells(cells, 4, 2, 0);  // a row below the terminal
  EXPECT_EQ(enc.take(), "");
  enc.write_cells(cells, 4, 1, 1);  // cut at the last column
  EXPECT_EQ(enc.take(), "\x1b[2;2H\x1b[0;37;40mab");
  enc.write_cells(cells, 4, 0, -2);  // starts left of the terminal
  EXPECT_EQ(enc.take(), "\x1b[1;1Hcd");
}

TEST(AnsiEncoderTest, TextKeepsItsLineControlsAndShowsTheRestAsGlyphs) {
  AnsiEncoder enc;
  enc.write_text("a\r\n\x1b[2Jb\x07");
  EXPECT_EQ(enc.take(), "a\r\n\xE2\x86\x90[2Jb\x07");
}

TEST(AnsiVideoTest, EntersTheFullScreenViewAndGivesTheTerminalBackWhenDestroyed) {
  Pipe p;
  {
    AnsiVideo v(p.fd[1], VideoMode{10, 3});
    EXPECT_EQ(v.mode().columns, 10);
    v.open_screen();
    EXPECT_EQ(p.take(), "\x1b[?1049h\x1b[?7l\x1b[0m");
    const Cell cells[] = {make_cell('x', 0x07)};
    v.write_cells(cells, 1, 0, 0);
    EXPECT_EQ(p.take(), "") << "nothing is sent before the flush";
    v.flush();
    EXPECT_EQ(p.take(), "\x1b[1;1H\x1b[0;37;40mx");
    v.set_cursor_visible(2);  // a shape the terminal cannot show
    v.flush();
    EXPECT_EQ(p.take(), "");
  }
  EXPECT_EQ(p.take(), "\x1b[0m\x1b[?25h\x1b[?7h\x1b[?1049l");
}

TEST(PlainVideoTest, SpansBecomeLinesWithoutAttributes) {
  Pipe p;
  PlainVideo v(p.fd[1], VideoMode{8, 2});
  v.open_screen();
  const Cell text[] = {make_cell('O', 0x1F), make_cell('k', 0x70), make_cell(0xC4, 0x07), make_cell(' ', 0x07)};
  const Cell blanks[] = {make_cell(' ', 0x1F), make_cell(' ', 0x07)};
  v.write_cells(text, 4, 0, 0);
  v.write_cells(blanks, 2, 1, 0);
  v.write_cells(text, 4, 5, 0);  // below the screen
  v.set_cursor(1, 1);
  v.flush();
  EXPECT_EQ(p.take(), "Ok\xE2\x94\x80\n");
}

TEST(MemoryVideoTest, KeepsCellsAndCountsWhatItWasSent) {
  MemoryVideo v(2, 3);
  const Cell cells[] = {make_cell('a', 0x1E), make_cell('b', 0x07), make_cell('c', 0x07), make_cell('d', 0x07)};
  v.write_cells(cells, 4, 1, 1);  // 'c' and 'd' fall off the right edge
  EXPECT_EQ(v.row_text(1), " ab");
  EXPECT_EQ(v.attr_at(1, 1), 0x1E);
  EXPECT_EQ(v.write_calls, 1);
  EXPECT_EQ(v.cells_written, 4u);
  v.set_cursor_visible(0);
  v.set_cursor_visible(5);
  EXPECT_FALSE(v.cursor_visible);
}

TEST(VideoChoiceTest, AnsiOnATerminalPlainOnAPipeOrADumbTerminal) {
  Pipe p;
  auto on_pipe = make_video_backend(p.fd[1], std::string("xterm"));
  EXPECT_NE(dynamic_cast<PlainVideo*>(on_pipe.get()), nullptr);

  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  winsize ws{};
  ws.ws_row = 30;
  ws.ws_col = 100;
  ASSERT_EQ(::ioctl(slave, TIOCSWINSZ, &ws), 0);
  auto ansi = make_video_backend(slave, std::string("xterm-256color"));
  ASSERT_NE(dynamic_cast<AnsiVideo*>(ansi.get()), nullptr);
  EXPECT_EQ(ansi->mode().columns, 100);
  EXPECT_EQ(ansi->mode().rows, 30);
  EXPECT_NE(dynamic_cast<PlainVideo*>(make_video_backend(slave, std::string("dumb")).get()), nullptr);
  EXPECT_NE(dynamic_cast<PlainVideo*>(make_video_backend(slave, std::nullopt).get()), nullptr);
  ::close(slave);
  ::close(master);
}

TEST(TerminalGuardTest, AFatalSignalLeavesTheFullScreenViewFirst) {
  for (int signo : {SIGTERM, SIGHUP, SIGABRT}) {
    Pipe p;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      install_terminal_guard(-1, p.fd[1]);
      AnsiVideo v(p.fd[1], VideoMode{80, 25});
      v.open_screen();
      ::raise(signo);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::close(p.fd[1]);
    p.fd[1] = -1;
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signo) << "signal " << signo;
    EXPECT_EQ(p.take(), "\x1b[?1049h\x1b[?7l\x1b[0m\x1b[0m\x1b[?25h\x1b[?7h\x1b[?1049l") << "signal " << signo;
  }
}

TEST(ConsoleCursorTest, FollowsTheTextAsATerminalMovesItsCursor) {
  ConsoleCursor c;
  c.set_size(3, 5);
  c.advance("ab");
  EXPECT_EQ(c.column(), 2);
  c.advance("\r\nxy\b");
  EXPECT_EQ(c.row(), 1);
  EXPECT_EQ(c.column(), 1);
  c.advance("\xE2\x94\x80");  // one glyph of three bytes
  EXPECT_EQ(c.column(), 2);
  c.advance("\x1b[0;37m\x1b[K");
  EXPECT_EQ(c.column(), 2);
  c.advance("\x1b[3;4H");
  EXPECT_EQ(c.row(), 2);
  EXPECT_EQ(c.column(), 3);
  c.advance("\r\n\n");  // on the last row a line feed scrolls
  EXPECT_EQ(c.row(), 2);
  EXPECT_EQ(c.column(), 0);
  c.advance("12345");  // the last column holds until the next character wraps
  EXPECT_EQ(c.row(), 2);
  EXPECT_EQ(c.column(), 4);
  c.advance("6");
  EXPECT_EQ(c.column(), 1);
  c.advance("\x1b[H");
  EXPECT_EQ(c.row(), 0);
  EXPECT_EQ(c.column(), 0);
  c.advance("\x1b[99;99H");
  EXPECT_EQ(c.row(), 2);
  EXPECT_EQ(c.column(), 4);
}

}  // namespace
}  // namespace sv
