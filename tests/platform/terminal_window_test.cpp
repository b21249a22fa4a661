/*
 * Checks terminal window control by standing in for the terminal emulator on a pseudo-terminal.
 * Window actions must arrive at the leader as exact escape sequences, and position queries are
 * answered from there by a second thread or left without a reply. The last two tests run the built
 * veldra program from a shell in a new session, once with the pty as its terminal and once with
 * none.
 */
#include "platform/terminal_window.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "tests/support/test_context.h"

namespace sv {
namespace {

// A pseudo-terminal pair: the test plays the terminal emulator on the leader side.
struct Pty {
  Pty() {
    // O_NOCTTY keeps the test process from taking the pty as its own controlling terminal.
    leader = ::posix_openpt(O_RDWR | O_NOCTTY);
    ::grantpt(leader);
    ::unlockpt(leader);
    follower_name = ::ptsname(leader);
    // Holding the follower open for the whole test keeps the leader readable: on Linux a read
    // there fails once the last follower descriptor is closed.
    follower = ::open(follower_name.c_str(), O_RDWR | O_NOCTTY);
    // Raw mode belongs to the terminal, not to one descriptor, so it also holds for duplicates and
    // for a shell that opens the device by name. Without it, output newlines would be rewritten
    // and replies written to the leader would be echoed back and held until a line end.
    termios t{};
    ::tcgetattr(follower, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(follower, TCSANOW, &t);
  }
  ~Pty() {
    if (follower >= 0) ::close(follower);
    ::close(leader);
  }
  // What reached the terminal within the wait, or until `until` was seen.
  std::string drain(int wait_ms = 200, const std::string& until = "") {
    std::string got;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{leader, POLLIN, 0};
      // Short polls let the deadline be checked again about every 20 ms while nothing arrives.
      if (::poll(&p, 1, 20) <= 0) continue;
      char buf[512];
      const ssize_t n = ::read(leader, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
      if (!until.empty() && got.find(until) != std::string::npos) break;
    }
    return got;
  }
  int leader = -1;
  int follower = -1;
  std::string follower_name;
};

TEST(TerminalWindow, EachActionSendsItsSequence) {
  Pty pty;
  TerminalWindow w(::dup(pty.follower));
  struct Case {
    void (*act)(TerminalWindow&);
    const char* bytes;
  };
  // Sizes go out height first, so size(400, 300) gives 4;300;400. A move sends the position alone;
  // its 640 and 480 produce no bytes.
  const Case cases[] = {
      {[](TerminalWindow& t) { t.minimize(); }, "\x1b[2t"},
      {[](TerminalWindow& t) { t.maximize(); }, "\x1b[9;1t"},
      {[](TerminalWindow& t) { t.restore(); }, "\x1b[9;0t\x1b[1t"},
      {[](TerminalWindow& t) { t.move(10, 500, 640, 480); }, "\x1b[3;10;500t"},
      {[](TerminalWindow& t) { t.size(400, 300); }, "\x1b[4;300;400t"},
      {[](TerminalWindow& t) { t.hide(); }, "\x1b[2t"},
      {[](TerminalWindow& t) { t.show(); }, "\x1b[1t"},
      {[](TerminalWindow& t) { t.flash(true); }, "\x1b[?5h\a"},
      {[](TerminalWindow& t) { t.flash(false); }, "\x1b[?5l"},
      {[](TerminalWindow& t) { t.activate(); }, "\x1b[1t\x1b[5t"},
      {[](TerminalWindow& t) { t.deactivate(); }, "\x1b[6t"},
      {[](TerminalWindow& t) { t.top(); }, "\x1b[5t"},
      {[](TerminalWindow& t) { t.bottom(); }, "\x1b[6t"},
      {[](TerminalWindow& t) { t.message_box("veldrapm Error", "Supply delay in milliseconds."); },
       "\r\nveldrapm Error: Supply delay in milliseconds.\r\n"},
  };
  for (const auto& c : cases) {
    c.act(w);
    EXPECT_EQ(pty.drain(100), c.bytes);
  }
}

TEST(TerminalWindow, PositionFromTheTerminalsReports) {
  Pty pty;
  TerminalWindow w(::dup(pty.follower));
  // The queries block until a report comes, so the replies need a thread of their own. It waits
  // for 13t, 14t and 15t in that order, which the calls below must keep.
  std::thread terminal([&] {
    // Noise ahead of the report, as typed keys would be, must not confuse the reader.
    if (pty.drain(2000, "\x1b[13t").find("\x1b[13t") != std::string::npos)
      ::write(pty.leader, "x\x1b[3;11;22t", 11);
    if (pty.drain(2000, "\x1b[14t").find("\x1b[14t") != std::string::npos)
      ::write(pty.leader, "\x1b[4;480;640t", 12);
    if (pty.drain(2000, "\x1b[15t").find("\x1b[15t") != std::string::npos)
      ::write(pty.leader, "\x1b[5;1080;1920t", 14);
  });
  const WindowRect r = w.query_position();
  const std::int32_t h = w.screen_height();
  terminal.join();
  EXPECT_EQ(r.x, 11);
  EXPECT_EQ(r.y, 22);
  EXPECT_EQ(r.cx, 640);
  EXPECT_EQ(r.cy, 480);
  EXPECT_EQ(h, 1080);
}

TEST(TerminalWindow, SilentTerminalGivesUnknownValues) {
  Pty pty;
  TerminalWindow w(::dup(pty.follower));
  // The wait for a report is cut short, since here it always runs out.
  w.report_wait_ms = 50;
  const WindowRect r = w.query_position();
  EXPECT_EQ(r.cx, 0);
  EXPECT_EQ(w.screen_height(), 0);
}

// The real tools from a shell whose controlling terminal is the pty: veldra finds the window
// through its parent and veldrapm acts on it; shell text in the arguments runs nothing.
TEST(TerminalWindow, VeldraFromAShellOnTheTerminal) {
  if (::access("/usr/bin/setsid", X_OK) != 0) GTEST_SKIP() << "setsid not installed";
  Pty pty;
  test::TempDir dir;
  const std::string veldra = std::string(SV_BINARY_DIR) + "/veldra";
  // The shell leads a new session without a terminal, so opening the pty makes it the controlling
  // one. The closing sleep keeps that session leader alive a little longer; its exit would hang up
  // the terminal.
  const std::string script = "exec 0<>" + pty.follower_name + " 1>&0 2>&0; " + veldra +
                             " 'MINIMIZE' 'TOP;' touch " + dir.path() + "/ran; sleep 1";
  const std::string cmd = "setsid -w sh -c \"" + script + "\" </dev/null >/dev/null 2>&1";
  // std::system blocks until the shell ends, so it runs beside the reader.
  std::thread run([&] { std::system(cmd.c_str()); });
  const std::string got = pty.drain(5000, "specified.\r\n");
  run.join();
  EXPECT_EQ(got, "\x1b[2t\r\nveldrapm Error: Invalid action [TOP;] specified.\r\n");
  struct stat st{};
  // The file would exist only if a shell had parsed the semicolon and run touch.
  EXPECT_NE(::stat((dir.path() + "/ran").c_str(), &st), 0);
}

TEST(TerminalWindow, WithoutATerminalThereIsNoWindow) {
  // The trailing true keeps veldra from being the last command, which some shells run by replacing
  // themselves; its parent is thus the shell.
  const std::string cmd = "setsid -w sh -c '" + std::string(SV_BINARY_DIR) + "/veldra TOP; true' </dev/null 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[256] = {};
  const std::size_t n = std::fread(buf, 1, sizeof buf - 1, p);
  ::pclose(p);
  // The shell setsid starts has no controlling terminal, so veldra's parent has no window.
  EXPECT_EQ(std::string(buf, n), "No switch list entry for the parent process.\n");
}

}  // namespace
}  // namespace sv
