// The status screen of a mailer in a real terminal (tmux at 80x25) across a real EMSI
// session with our other mailer over loopback TCP: what the session writes stays inside
// its windows, the frame is whole afterwards and "Last:" names the node called. And the
// plain display (TERM=dumb), where Alt-M asks for an address on the console and calls it.
#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "tests/interop/sv_process.h"
#include "tests/support/loopback_port.h"
#include "tests/support/test_context.h"
#include "tests/support/tmux_pane.h"

namespace sv {
namespace {

using test::eventually;
using test::TempDir;
using test::Tmux;
using test::utf8;

constexpr std::size_t kRows = 25, kCols = 80;
using Grid = std::vector<std::u32string>;

// Node `node` of net 999; both nodes are listed with their TCP lines.
void make_node(const TempDir& d, int node, int port9, int port8) {
  for (const char* sub : {"Inbound", "Outbound", "Flags", "Nodelist"}) d.mkdir(sub);
  d.write("SORVATH.Cfg", "System Test System " + std::to_string(node) + "\nSysop Test Sysop\nAddress 2:999/" +
                             std::to_string(node) +
                             "\nHold Outbound\nNetFile Inbound\nFlags Flags\nNodeList Nodelist\n"
                             "StatusLog SORVATH.LOG\nLogLevel 6\nUnAttended\nPrefix ATD\nAnswer ATA|\nInit ATZ|\n"
                             "ReadHoldTime 60\nBoxType 2\n");
  d.write("SORVATH.Evt", "Event All 00:00 24:00 A=5\n");
  d.write("Nodelist/net.txt",
          "Zone,2,Zone_Two,Here,Sysop,-Unpublished-,9600,CM\nHost,999,Net,Here,Sysop,-Unpublished-,9600,CM\n"
          ",8,Other_System,Here,Other_Sysop,127.0.0.1:" + std::to_string(port8) + ",9600,CM,XA\n"
          ",9,Test_System,Here,Test_Sysop,127.0.0.1:" + std::to_string(port9) + ",9600,CM,XA\n");
  ASSERT_EQ(test::run_shell(std::string(SV_BINARY_DIR) + "/make_nodelist_v6 " + test::sh_quote(d / "Nodelist/net.txt") +
                            " " + test::sh_quote(d / "Nodelist") + " >/dev/null 2>&1"),
            0);
}

// The mailer in the pane, its line `port` (a listening and dialling TCP line), the
// terminal type as given; the pane stays after it ends, with its exit code.
void start_in_pane(const Tmux& tmux, const TempDir& d, const std::string& term, const std::string& port) {
  d.write("start.sh", "cd " + test::sh_quote(d.path()) + " && TASK=1 TERM=" + term + " SORVATH_PORT1=" + port +
                          " timeout --foreground 120 " + test::sh_quote(SV_BINARY_DIR "/sv") +
                          "\necho \"ENDED WITH $?\"\nsleep 60\n");
  ASSERT_EQ(tmux.run("new -d -s m -x 80 -y 25 'sh " + (d / "start.sh") + "'"), 0);
}

std::string text_at(const Grid& g, std::size_t row, std::size_t col, std::size_t n) {
  return utf8(g[row].substr(col, n));
}

// The windows of the status screen on 80x25 (outer rows and columns, inclusive).
struct Box {
  std::size_t top, left, bottom, right;
};
constexpr Box kSettings{1, 0, 7, 19}, kToday{1, 20, 7, 40}, kPending{1, 41, 7, 79}, kActivity{8, 0, 19, 79},
    kStatus{20, 0, 23, 79};

bool inside(const Box& b, std::size_t row, std::size_t col) {
  return row > b.top && row < b.bottom && col > b.left && col < b.right;
}

// What a session may change on the screen, blanked out: the clock line; the figures of
// today's summary (its labels stay) and the "Last:" field; the pending list, which the
// progress indicator covers and the rescan after the session redraws; the lines of the
// activity window; the status window's transfer and next-event lines.
Grid masked(Grid g) {
  auto blank = [&](std::size_t row, std::size_t from, std::size_t to) {
    for (std::size_t c = from; c <= to; ++c) g[row][c] = U'#';
  };
  blank(kSettings.top + 1, kSettings.left + 1, kSettings.right - 1);
  for (std::size_t r = kToday.top + 1; r < kToday.bottom - 1; ++r) blank(r, kToday.left + 11, kToday.right - 1);
  blank(kToday.bottom - 1, kToday.left + 6, kToday.right - 1);
  for (const Box& b : {kPending, kActivity, kStatus})
    for (std::size_t r = b.top + 1; r < b.bottom; ++r) blank(r, b.left + 1, b.right - 1);
  return g;
}

std::string dump(const Grid& g) {
  std::string out;
  for (const auto& row : g) out += utf8(row) + "|\n";
  return out;
}

// The steps a handshake shows (the status window's texts and the console's): where one
// stands on the screen outside the status window, as "row,column: row text".
std::string step_text_outside_status(const Grid& g) {
  static const std::u32string kSteps[] = {U"EMSI-Handshake", U"EMSI-Send", U"EMSI-Recv", U"YooHoo"};
  for (std::size_t r = 0; r < g.size(); ++r)
    for (const std::u32string& step : kSteps)
      for (auto at = g[r].find(step); at != std::u32string::npos; at = g[r].find(step, at + 1))
        if (!inside(kStatus, r, at) || !inside(kStatus, r, at + step.size() - 1))
          return std::to_string(r) + "," + std::to_string(at) + ": " + utf8(g[r]);
  return {};
}

// The frame of the status screen: every title in its border, and the labels.
void expect_frame(const Grid& g) {
  // BoxType 2: double lines, drawn in the terminal's own characters.
  EXPECT_EQ(g[kSettings.top][kSettings.left], U'\u2554') << dump(g);
  EXPECT_EQ(g[kStatus.bottom][kStatus.right], U'\u255D') << dump(g);
  EXPECT_EQ(text_at(g, kSettings.top, 1, 18), " Current Settings ") << dump(g);
  EXPECT_EQ(text_at(g, kToday.top, kToday.left + 1, 19), " Today at a Glance ") << dump(g);
  EXPECT_EQ(text_at(g, kPending.top, kPending.left + 1, 23), " Pending Outbound Mail ") << dump(g);
  EXPECT_EQ(text_at(g, kActivity.top, 1, 17), " Recent Activity ") << dump(g);
  EXPECT_EQ(text_at(g, kStatus.top, 1, 17), " Transfer Status ") << dump(g);
  EXPECT_EQ(text_at(g, 0, 0, 19), "[01]  Node: 2:999/9") << dump(g);
  EXPECT_NE(utf8(g[kRows - 1]).find("Hit Alt-F10 For Help"), std::string::npos) << dump(g);
  EXPECT_EQ(text_at(g, kSettings.top + 4, 1, 8), "Status: ") << dump(g);
  EXPECT_EQ(text_at(g, kToday.bottom - 1, kToday.left + 1, 5), "Last:") << dump(g);
}

// Node 9 in the pane, node 8 headless beside it; both wait for calls on their TCP lines.
class StatusScreenTmux : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux is not installed";
  }
  void start(const std::string& term) {
    make_node(a, 9, port9, port8);
    make_node(b, 8, port9, port8);
    const std::string line = "tcp:listen=127.0.0.1:" + std::to_string(port8);
    answering.emplace(b.path(), std::vector<std::string>{"SORVATH_PORT1=" + line});
    start_in_pane(tmux, a, term, "tcp:listen=127.0.0.1:" + std::to_string(port9) + ",dial");
    ASSERT_TRUE(eventually([&] { return answering->log().find("Waiting.") != std::string::npos; }, 20))
        << answering->log();
  }

  TempDir a, b;
  const int port9 = test::unused_loopback_port(), port8 = test::unused_loopback_port();
  std::optional<test::SvProcess> answering;
  Tmux tmux{a.path()};
};

// Node 9 calls node 8 for the mail it holds for it: an EMSI session over loopback. The
// screen after it is the screen before it but for the fields a session changes, and
// "Last:" names node 8.
TEST_F(StatusScreenTmux, ASessionLeavesTheFrameWholeAndShowsTheNodeAsLast) {
  ASSERT_NO_FATAL_FAILURE(start("screen"));
  auto grid = [&] { return tmux.cells(kRows, kCols); };
  auto waiting = [&](const Grid& g) { return text_at(g, kSettings.top + 4, 9, 7) == "Waiting"; };
  // Settled: waiting, and two captures alike (nothing drawn in between).
  auto settled = [&](Grid& out, auto&& also) {
    return eventually([&] {
      const Grid g1 = grid();
      if (!waiting(g1) || !also(g1)) return false;
      out = grid();
      return out == g1;
    }, 20);
  };
  Grid before, after;
  auto nothing_pending = [&](const Grid& g) {
    return utf8(g[kPending.top + 3]).find("Nothing in Outbound Area") != std::string::npos;
  };
  ASSERT_TRUE(settled(before, nothing_pending)) << dump(grid());
  expect_frame(before);

  // Mail for node 8 appears; Alt-O rescans and C calls at once.
  a.write("Outbound/03e70008.CUT", "a packet for node 8");
  tmux.run("send-keys -t m M-o c");
  std::string stray;
  const bool ended = eventually([&] {
    const Grid g = grid();
    if (stray.empty()) stray = step_text_outside_status(g);
    return test::file_text(a / "SORVATH.LOG").find("End of WaZOO/EMSI Session.") != std::string::npos;
  }, 25);
  ASSERT_TRUE(ended) << test::file_text(a / "SORVATH.LOG") << answering->log() << dump(grid());
  EXPECT_EQ(stray, "") << "a step text outside the status window during the session";

  const std::string last = "Last:       2:999/8";
  ASSERT_TRUE(settled(after, [&](const Grid& g) { return text_at(g, kToday.bottom - 1, kToday.left + 1, 19) == last; }))
      << dump(grid());
  expect_frame(after);
  EXPECT_EQ(step_text_outside_status(after), "") << dump(after);
  const Grid mb = masked(before), ma = masked(after);
  for (std::size_t r = 0; r < kRows; ++r) EXPECT_EQ(utf8(ma[r]), utf8(mb[r])) << "row " << r << "\n" << dump(after);

  tmux.run("send-keys -t m M-x");
  EXPECT_TRUE(eventually([&] { return tmux.screen().find("ENDED WITH 1") != std::string::npos; }, 15)) << tmux.screen();
}

// The plain display (TERM=dumb) in a real terminal: Alt-M as the terminal sends it (ESC m)
// asks for a node on the console; the address typed is called and node 8 answers.
TEST_F(StatusScreenTmux, AltMInThePlainDisplayTakesAnAddressAndCallsIt) {
  ASSERT_NO_FATAL_FAILURE(start("dumb"));
  const std::string alog = a / "SORVATH.LOG";
  auto shows = [&](const std::string& text) {
    return eventually([&] { return tmux.screen().find(text) != std::string::npos; }, 20);
  };
  ASSERT_TRUE(shows("Event 1 - Waiting.")) << tmux.screen();
  EXPECT_EQ(tmux.screen().find("Recent Activity"), std::string::npos) << tmux.screen();

  tmux.run("send-keys -t m M-m");
  ASSERT_TRUE(shows("Please enter a net/node number:")) << tmux.screen();
  tmux.run("send-keys -t m 999/8 Enter");
  EXPECT_TRUE(eventually([&] { return answering->log().find("Test System 9 (2:999/9)") != std::string::npos; }, 20))
      << answering->log() << tmux.screen();
  EXPECT_TRUE(eventually([&] { return test::file_text(alog).find("Poll completed.") != std::string::npos; }, 20))
      << test::file_text(alog) << answering->log();
  const std::string log = test::file_text(alog);
  const auto entering = log.find("Entering POLL Mode."),
             dialled = log.find("Dialing 127.0.0.1:" + std::to_string(port8)),
             called = log.find("Test System 8 (2:999/8)");
  ASSERT_NE(entering, std::string::npos) << log;
  ASSERT_NE(dialled, std::string::npos) << log;
  ASSERT_NE(called, std::string::npos) << log;
  EXPECT_LT(entering, dialled) << log;
  EXPECT_LT(dialled, called) << log;
  EXPECT_NE(log.find("End of WaZOO/EMSI Session."), std::string::npos) << log;
  tmux.run("send-keys -t m M-x");
  EXPECT_TRUE(shows("ENDED WITH 1")) << tmux.screen();
}

}  // namespace
}  // namespace sv
