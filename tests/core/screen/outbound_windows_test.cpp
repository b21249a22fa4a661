// The operator's outbound windows driven through the keyboard as a terminal types: the
// zoomed list, its pop-ups, and the request, send, poll and kill windows.
#include "core/screen/outbound_windows.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/context.h"
#include "core/lang/key_bindings.h"
#include "core/line/serial.h"
#include "core/outbound/outbound_cache.h"
#include "core/outbound/rescan.h"
#include "core/screen/virtual_screen.h"
#include "platform/keyboard.h"
#include "tests/core/screen/screen_fixture.h"
#include "tests/tools/nodelist_v7_writer.h"

namespace sv {
namespace {

NetAddress addr(int net, int node) {
  return NetAddress{2, static_cast<std::int16_t>(net), static_cast<std::int16_t>(node), 0, nullptr};
}

std::string packet(char header, const std::string& messages) {
  return std::string(58, header) + messages + std::string(2, '\0');
}

class OutboundWindowsTest : public test::ScreenTest {
 protected:
  OutboundWindowsTest() {
    screen_init(ctx(), 25, 80);
    Settings& s = ctx().settings;
    dir_.mkdir("out");
    dir_.mkdir("task");
    s.hold = dir_.path() + "/out/";
    s.task_path = dir_.path() + "/task/";
    s.own_addresses[0] = addr(241, 1);
    s.own_address_count = 1;
    s.real_address = s.own_addresses[0];
    ctx().run.task_number = 1;
    ctx().run.system_configured = 1;
    set_key_table(ctx(), &ctx().messages.mailer_key_table);
  }
  // The operator: each time the windows wait for a key with none typed, the screen is
  // kept and the next keys are typed (ESC once the script is done).
  void type(std::vector<std::string> script) {
    script_ = std::move(script);
    next_ = 0;
    screens_.clear();
    ctx().screen.hooks.show_alive = [this](Context& c) {
      std::vector<std::string> rows;
      for (int r = 0; r < 25; ++r) rows.push_back(row(r));
      screens_.push_back(rows);
      c.serial.driver.keyboard().feed(next_ < script_.size() ? script_[next_++] : std::string("\x1b"));
    };
  }
  // The screen as it was when the keys of script step i were typed.
  const std::vector<std::string>& screen_at(std::size_t i) { return screens_.at(i); }
  std::string row(int r) {
    std::string s;
    for (int c = 0; c < 80; ++c) s += static_cast<char>(cell_char(screen_cell(ctx(), r, c)));
    return s;
  }
  std::uint8_t attr(int r, int c) { return cell_attr(screen_cell(ctx(), r, c)); }
  std::string out(const std::string& name) { return dir_.read("out/" + name); }
  bool exists(const std::string& name) { return std::filesystem::exists(dir_ / ("out/" + name)); }
  void rescan() { rescan_outbound(ctx(), false, false); }

  std::vector<std::string> script_;
  std::size_t next_ = 0;
  std::vector<std::vector<std::string>> screens_;
  test::TempDir dir_;
};

TEST_F(OutboundWindowsTest, ListLineColumnsStatusLettersAndCounters) {
  dir_.write("out/00f10005.CUT", packet('C', "m"));
  dir_.write("out/00f10005.REQ", "A\r\n");
  dir_.write("out/00f10006.HUT", packet('H', "m"));
  dir_.write("out/00f10006.$$3", std::string("\x07\x00\x00\x00", 4));
  // A damaged counter whose stored count is far beyond its column.
  dir_.write("out/00f10007.OUT", packet('O', "m"));
  dir_.write("out/00f10007.$$1", std::string("\xff\xff\xff\x7f", 4));
  rescan();
  auto line = [&](int node) { return format_zoom_line(ctx(), *find_cache_entry(ctx(), addr(241, node))); };
  const std::string a = line(5), b = line(6), c = line(7);
  EXPECT_EQ(a.substr(0, 8), " 2:241/5");
  EXPECT_EQ(a.size(), 73u);
  EXPECT_EQ(a.substr(66, 5), "   RC");
  EXPECT_EQ(a.substr(54, 11), "    0     0");  // no counter file: 0 calls, 0 bad
  EXPECT_EQ(b.substr(54, 11), "    7     3");
  EXPECT_EQ(b.substr(66, 5), "H    ");
  EXPECT_EQ(c.substr(54, 11), "99999     1");
  EXPECT_EQ(c.size(), 73u);
}

TEST_F(OutboundWindowsTest, EndShowsTheLastPageAndHomeTheFirst) {
  for (int n = 2; n < 2 + 15; ++n) dir_.write(format("out/00f1%04x.OUT", n), packet('O', "m"));
  rescan();
  // The grey End and Home keys as a terminal sends them.
  type({"\x1b[F", "\x1b[H", " "});
  EXPECT_TRUE(outbound_zoom_window(ctx()));
  // Screen rows: the border at 1, the heading at 3, eleven list rows from 4.
  const auto& first = screen_at(0);
  EXPECT_NE(first[1].find(" Zoomed Pending Outbound Mail "), std::string::npos);
  EXPECT_NE(first[3].find("Address"), std::string::npos);
  EXPECT_EQ(first[4].substr(1, 9), " 2:241/2 ");
  const auto& end = screen_at(1);
  EXPECT_EQ(end[4].substr(1, 10), " 2:241/6  ");
  EXPECT_EQ(end[14].substr(1, 10), " 2:241/16 ");
  EXPECT_EQ(screen_at(2)[4].substr(1, 9), " 2:241/2 ");
  EXPECT_EQ(next_, 3u);
  // The screen under the window is back.
  EXPECT_EQ(row(4), std::string(80, ' '));
}

TEST_F(OutboundWindowsTest, HighlightFollowsTheSelection) {
  for (int n = 2; n < 5; ++n) dir_.write(format("out/00f1%04x.OUT", n), packet('O', "m"));
  rescan();
  ctx().settings.colors[6] = 0x70;
  ctx().settings.colors[3] = 0x07;
  std::vector<std::uint8_t> bar;
  type({"\x1b[B", "\x1b[B", "\x1b[B", "\x1b[A", " "});
  ctx().screen.hooks.show_alive = [&, inner = ctx().screen.hooks.show_alive](Context& c) {
    bar.push_back(0);
    for (int r = 4; r < 7; ++r)
      if (attr(r, 1) == 0x70) bar.back() = static_cast<std::uint8_t>(r - 4 + 1);
    inner(c);
  };
  outbound_zoom_window(ctx());
  EXPECT_EQ(bar, (std::vector<std::uint8_t>{1, 2, 3, 3, 2}));
}

TEST_F(OutboundWindowsTest, CrashKeyMovesANodesMailToCrash) {
  dir_.write("out/00f10005.FLO", "/srv/a\r\n");
  dir_.write("out/00f10005.OUT", packet('O', "out"));
  dir_.write("out/00f10005.CUT", packet('C', "cut"));
  rescan();
  type({"c", "y", " "});
  outbound_zoom_window(ctx());
  EXPECT_NE(screen_at(1)[10].find(" Change Mail for 2:241/5 to Crash "), std::string::npos);
  EXPECT_EQ(out("00f10005.CLO"), "/srv/a\r\n");
  EXPECT_EQ(out("00f10005.CUT").substr(58), "cutout" + std::string(2, '\0'));
  EXPECT_FALSE(exists("00f10005.FLO") || exists("00f10005.OUT"));
  // The list was built again from the outbound as it is now.
  EXPECT_EQ(screen_at(2)[4].substr(67, 6), "    C!");
}

TEST_F(OutboundWindowsTest, StopMailAndResetOfTheCallCount) {
  dir_.write("out/00f10005.OUT", packet('O', "m"));
  dir_.write("out/00f10005.$$3", "");
  dir_.write("out/00f10006.OUT", packet('O', "m"));
  dir_.write("out/00f10006.$$3", "");
  rescan();
  // A wrong answer changes nothing; then stop on the first, reset on the second.
  type({"t", "n", "t", "y", "\x1b[B", "i", "y", " "});
  outbound_zoom_window(ctx());
  EXPECT_FALSE(exists("00f10005.$$3"));
  EXPECT_TRUE(exists("00f10005.$$9"));
  EXPECT_FALSE(exists("00f10006.$$3"));
  EXPECT_FALSE(exists("00f10006.$$9"));
}

TEST_F(OutboundWindowsTest, ABusyNodeIsRefusedAndKeepsItsFiles) {
  dir_.write("out/00f10005.FLO", "/srv/a\r\n");
  dir_.write("out/00f10005.REQ", "A\r\n");
  dir_.write("out/00f10005.BSY", "");
  rescan();
  type({"c", "y", "r", "y", "k", "y", " "});
  outbound_zoom_window(ctx());
  EXPECT_EQ(out("00f10005.FLO"), "/srv/a\r\n");
  EXPECT_EQ(out("00f10005.REQ"), "A\r\n");
  EXPECT_TRUE(exists("00f10005.BSY"));
}

TEST_F(OutboundWindowsTest, ReaddressDeleteRequestsAndKillFromTheList) {
  dir_.write("out/00f10005.REQ", "B.ZIP\r\n");
  dir_.write("out/00f10005.FLO", "");
  dir_.write("out/00f10006.REQ", "A.ZIP\r\n");
  dir_.write("out/00f10007.REQ", "C.ZIP\r\n");
  dir_.write("out/00f10008.OUT", packet('O', "m"));
  rescan();
  // 241/5 readdressed to 241/6 (its requests appended there); the list starts again at
  // the top, so R deletes the requests of 241/6; Down, and K kills 241/7's mail.
  type({"a", "241/6\r", "y", "r", "y", "\x1b[B", "k", "y", " "});
  outbound_zoom_window(ctx());
  EXPECT_FALSE(exists("00f10005.REQ") || exists("00f10005.FLO"));
  EXPECT_TRUE(exists("00f10006.FLO"));
  EXPECT_FALSE(exists("00f10006.REQ"));
  EXPECT_FALSE(exists("00f10007.REQ"));
  EXPECT_EQ(next_, 9u);
  EXPECT_TRUE(exists("00f10008.OUT"));
}

TEST_F(OutboundWindowsTest, EmptyOutboundShowsNothingAndCloses) {
  type({});
  EXPECT_TRUE(outbound_zoom_window(ctx()));
  EXPECT_EQ(next_, 0u);
}

TEST_F(OutboundWindowsTest, GetAsksForTheNodeOfEveryLine) {
  dir_.write("out/00f10007.BSY", "");
  // Unlisted nodes: confirmed each time. Three lines, three nodes; the busy one ends it.
  type({"241/5\r", "y", "files\r", "!secret\r", "\r",
        "241/6\r", "y", "news.zip\r", "\r", "h",
        "241/7\r", "y"});
  EXPECT_EQ(get_file_window(ctx(), nullptr), 1);
  EXPECT_EQ(out("00f10005.REQ"), "FILES !SECRET\r\n");
  EXPECT_TRUE(exists("00f10005.FLO"));
  EXPECT_EQ(out("00f10006.REQ"), "NEWS.ZIP\r\n");
  EXPECT_TRUE(exists("00f10006.HLO"));
  // No flag of ours is left behind.
  EXPECT_FALSE(exists("00f10005.BSY") || exists("00f10006.BSY"));
  EXPECT_EQ(next_, 12u);
}

TEST_F(OutboundWindowsTest, GetForTheSelectedNodeThenOtherNode) {
  dir_.write("out/00f10005.OUT", packet('O', "m"));
  rescan();
  const NetAddress five = addr(241, 5);
  // Quit, refused and written lines; then O: the flag of 241/5 goes, the next line asks.
  type({"a\r", "\r", "q", "b\r", "\r", "x", "c\r", "\r", "c", "o",
        "241/6\r", "y", "d\r", "\r", "d", "\x1b"});
  std::vector<bool> held;
  auto typist = ctx().screen.hooks.show_alive;
  ctx().screen.hooks.show_alive = [&](Context& c) {
    if (next_ == 3 || next_ == 10) held.push_back(exists("00f10005.BSY"));
    typist(c);
  };
  EXPECT_EQ(get_file_window(ctx(), &five), 1);
  EXPECT_EQ(held, (std::vector<bool>{true, false}));
  EXPECT_EQ(out("00f10005.REQ"), "C\r\n");
  EXPECT_TRUE(exists("00f10005.CLO"));
  EXPECT_EQ(out("00f10006.REQ"), "D\r\n");
  EXPECT_TRUE(exists("00f10006.DLO"));
  EXPECT_FALSE(exists("00f10005.BSY") || exists("00f10006.BSY"));
}

TEST_F(OutboundWindowsTest, SendCompletesTheTypedNameAndKeepsItsCase) {
  dir_.mkdir("files");
  dir_.write("files/Report-2026.txt", "r");
  const std::string typed = dir_.path() + "/files/report*";
  // A name that matches nothing is asked again; an empty one only makes the list.
  type({"241/5\r", "y", dir_.path() + "/files/nothing*\r", typed + "\r", "n", "y",
        "241/5\r", "y", "\r", "c", "n"});
  EXPECT_EQ(send_file_window(ctx(), nullptr), 1);
  EXPECT_EQ(next_, 11u);
  EXPECT_EQ(out("00f10005.FLO"), dir_.path() + "/files/Report-2026.txt\r\n");
  EXPECT_EQ(out("00f10005.CLO"), "");
}

TEST_F(OutboundWindowsTest, PollMakesACrashListAndAsksForTheNode) {
  dir_.write("out/00f10005.CLO", "/srv/a\r\n");
  type({"241/5\r"});
  EXPECT_EQ(poll_node_window(ctx(), nullptr), 1);
  EXPECT_EQ(out("00f10005.CLO"), "/srv/a\r\n");
  const NetAddress six = addr(241, 6);
  type({"n"});
  EXPECT_EQ(poll_node_window(ctx(), &six), 0);
  EXPECT_FALSE(exists("00f10006.CLO"));
  type({"y"});
  EXPECT_EQ(poll_node_window(ctx(), &six), 1);
  EXPECT_TRUE(exists("00f10006.CLO"));
  NetAddress chosen{};
  type({"241/9\r"});
  EXPECT_EQ(ask_poll_address(ctx(), chosen), 1);
  EXPECT_EQ(chosen.net, 241);
  EXPECT_EQ(chosen.node, 9);
  type({"\x1b"});
  EXPECT_EQ(ask_poll_address(ctx(), chosen), 0);
}

// With Version7 a sysop name typed for the node opens the selection window over the
// pop-up; the chosen node's address is used, and an address is used without the window.
class SysopChooserTest : public OutboundWindowsTest {
 protected:
  SysopChooserTest() {
    std::vector<test::V7Entry> entries;
    for (int n : {5, 6, 7}) {
      test::V7Entry e;
      e.zone = 2, e.net = 241, e.node = static_cast<std::int16_t>(n), e.rate = 9600, e.modem = 2;
      e.sysop = n == 7 ? "Bob Miller" : "Jane Doe";
      e.system = "S";
      e.flags = n == 5 ? kNodeFlagCM : 0;
      entries.push_back(e);
    }
    test::V7Files f = test::build_v7_nodelist(entries);
    EXPECT_EQ(f.error, "");
    dir_.mkdir("nl");
    EXPECT_TRUE(test::write_v7_nodelist(f, dir_ / "nl"));
    Settings& s = ctx().settings;
    s.version7 = 1;
    s.nodelist = dir_.path() + "/nl\\";
    s.nodelist_base = "NODEX";
    s.colors[7] = 0x1F;
    s.colors[3] = 0x70;
  }
  bool chooser_shown() const {
    for (const auto& rows : screens_)
      if (rows[5].find(" Select a nodeentry ") != std::string::npos) return true;
    return false;
  }
};

TEST_F(SysopChooserTest, ANameTypedInThePollWindowIsChosenInTheSelectionWindow) {
  // The grey Down key and Enter as a terminal sends them.
  type({"jane doe\r", "\x1b[B", "\r"});
  EXPECT_EQ(poll_node_window(ctx(), nullptr), 1);
  EXPECT_EQ(next_, 3u);
  EXPECT_TRUE(exists("00f10006.CLO"));
  EXPECT_FALSE(exists("00f10005.CLO"));
  // The window: title, heading, the two matches, the first selected, then the second.
  const auto& first = screen_at(1);
  EXPECT_NE(first[5].find(" Select a nodeentry "), std::string::npos);
  EXPECT_EQ(first[6].substr(6, 10), "Sysop name");
  EXPECT_EQ(first[7].substr(6, 8), "JANE DOE");  // radix-40 holds capitals
  EXPECT_EQ(first[7].substr(30, 11), " 2:241/5.0 ");
  EXPECT_EQ(first[7].substr(51, 19), "  CM   9600    2   ");
  EXPECT_EQ(first[8].substr(30, 10), " 2:241/6.0");
  EXPECT_EQ(first[9].substr(6, 20), std::string(20, ' '));
  // The window is gone, and the screen under it back.
  EXPECT_EQ(row(7), std::string(80, ' '));
}

TEST_F(SysopChooserTest, SelectionColourFollowsTheKeysAndEscapeAsksAgain) {
  std::vector<std::pair<std::uint8_t, std::uint8_t>> marks;
  type({"Jane Doe\r", "\x1b[B", "\x1b[A", "\x1b", "241/7\r"});
  auto typist = ctx().screen.hooks.show_alive;
  ctx().screen.hooks.show_alive = [&](Context& c) {
    if (next_ >= 1 && next_ <= 3) marks.emplace_back(attr(7, 6), attr(8, 73));
    typist(c);
  };
  EXPECT_EQ(poll_node_window(ctx(), nullptr), 1);
  EXPECT_EQ(marks, (std::vector<std::pair<std::uint8_t, std::uint8_t>>{{0x70, 0x1F}, {0x1F, 0x70}, {0x70, 0x1F}}));
  // ESC chose nothing: the prompt came again and the typed address was polled.
  EXPECT_TRUE(exists("00f10007.CLO"));
  EXPECT_FALSE(exists("00f10005.CLO") || exists("00f10006.CLO"));
}

TEST_F(SysopChooserTest, AnAddressIsUsedWithoutTheWindowAndAnUnknownNameIsAskedAgain) {
  type({"241/5\r"});
  EXPECT_EQ(poll_node_window(ctx(), nullptr), 1);
  EXPECT_TRUE(exists("00f10005.CLO"));
  EXPECT_FALSE(chooser_shown());
  NetAddress chosen{};
  type({"Nobody\r", "Bob Miller\r", "\r"});
  EXPECT_EQ(ask_poll_address(ctx(), chosen), 1);
  EXPECT_TRUE(chooser_shown());
  EXPECT_EQ(chosen.node, 7);
}

TEST_F(OutboundWindowsTest, KillAsksTheAddressAndConfirms) {
  dir_.write("out/00f10005.OUT", packet('O', "m"));
  dir_.write("out/00f10005.HLO", "/srv/a\r\n");
  type({"241/5\r", "n"});
  EXPECT_EQ(kill_mail_window(ctx(), nullptr), -1);
  EXPECT_TRUE(exists("00f10005.OUT"));
  type({"241/5\r", "y"});
  EXPECT_EQ(kill_mail_window(ctx(), nullptr), 0);
  EXPECT_FALSE(exists("00f10005.OUT") || exists("00f10005.HLO"));
}

}  // namespace
}  // namespace sv
