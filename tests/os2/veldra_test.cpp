/*
 * Runs both halves of the window tool with no window system: veldra_run turns a command line into
 * the start of a second program, and veldrapm_run carries out the action words such a program is
 * given. Two recording classes take the place of the window and the host. A test sets their fields
 * to say what will be found, runs one half, then compares the recorded calls, the started argument
 * lists and the printed text. The halves are never joined here, so both sets of tests must agree
 * on the argument order: program, window name, then the words.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "os2/veldra.h"
#include "os2/veldrapm.h"

namespace sv {
namespace {

// Records each window call as a line, in order.
class RecordingWindow final : public WindowSystem {
 public:
  std::vector<std::string> calls;
  WindowRect pos{5, 6, 640, 480};
  std::int32_t screen = 1000;

  void minimize() override { calls.push_back("minimize"); }
  void maximize() override { calls.push_back("maximize"); }
  void restore() override { calls.push_back("restore"); }
  void move(std::int32_t x, std::int32_t y, std::int32_t cx, std::int32_t cy) override {
    calls.push_back("move " + std::to_string(x) + " " + std::to_string(y) + " " + std::to_string(cx) + " " +
                    std::to_string(cy));
  }
  void size(std::int32_t cx, std::int32_t cy) override {
    calls.push_back("size " + std::to_string(cx) + " " + std::to_string(cy));
  }
  void hide() override { calls.push_back("hide"); }
  void show() override { calls.push_back("show"); }
  void flash(bool on) override { calls.push_back(on ? "flash on" : "flash off"); }
  void activate() override { calls.push_back("activate"); }
  void deactivate() override { calls.push_back("deactivate"); }
  void top() override { calls.push_back("top"); }
  void bottom() override { calls.push_back("bottom"); }
  WindowRect query_position() override {
    calls.push_back("query");
    return pos;
  }
  // Leaves no line in calls, so a MOVE is recorded as query and move alone.
  std::int32_t screen_height() override { return screen; }
  void sleep_ms(std::uint32_t ms) override { calls.push_back("sleep " + std::to_string(ms)); }
  void message_box(const std::string& title, const std::string& text) override {
    calls.push_back("box " + title + ": " + text);
  }
};

std::vector<std::string> words(std::initializer_list<const char*> l) { return {l.begin(), l.end()}; }

TEST(Veldrapm, ActionsInOrderWithTheirValues) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> calls;
  };
  // message_box records its title and text with a colon between, so this prefix also checks the
  // title; each case adds only the text.
  const std::string box = "box veldrapm Error: ";
  // Action words match in any letter case. A bad word or value ends the run at that point: TOP
  // SPIN BOTTOM gives top and the box, and no bottom. What was done before it stays done, and a
  // MOVE with a bad value stops before the window is even queried.
  const std::vector<Case> cases = {
      {words({"minimize", "Maximize", "RESTORE"}), {"minimize", "maximize", "restore"}},
      {words({"HIDE", "SHOW", "ACTIVATE", "DEACTIVATE", "TOP", "BOTTOM"}),
       {"hide", "show", "activate", "deactivate", "top", "bottom"}},
      {words({"FLASHON", "SLEEP", "3000", "FLASHOFF"}), {"flash on", "sleep 3000", "flash off"}},
      {words({"SIZE", "400", "300"}), {"size 400 300"}},
      // Bottom-left origin: a 480-high window at y 20 on a 1000-high screen has its top at 500;
      // the size just queried is kept.
      {words({"MOVE", "10", "20"}), {"query", "move 10 500 640 480"}},
      {words({"MINIMIZE", "MOVE", "10"}), {"minimize", box + "Supply horizontal and vertical positions."}},
      {words({"MOVE", "10", "x"}), {box + "Supply horizontal and vertical positions."}},
      {words({"SIZE", "1"}), {box + "Supply horizontal and vertical sizes."}},
      {words({"SLEEP"}), {box + "Supply delay in milliseconds."}},
      {words({"SLEEP", "-5"}), {box + "Supply delay in milliseconds."}},
      {words({"TOP", "SPIN", "BOTTOM"}), {"top", box + "Invalid action [SPIN] specified."}},
  };
  for (const auto& c : cases) {
    RecordingWindow w;
    std::vector<std::string> argv{"veldrapm", "/dev/pts/7"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // The result is 0 for the failing cases too; the message box is the only sign of an error.
    EXPECT_EQ(veldrapm_run(argv, w), 0);
    EXPECT_EQ(w.calls, c.calls) << c.args[0];
  }
}

TEST(Veldrapm, TooFewArgumentsOrNoWindow) {
  RecordingWindow w;
  EXPECT_EQ(veldrapm_run(words({"veldrapm", "/dev/pts/7"}), w), 0);
  ASSERT_EQ(w.calls.size(), 1u);
  EXPECT_EQ(w.calls[0],
            "box veldrapm Error: This program is meant to be called by VELDRA.EXE.  Run VELDRA with no "
            "parameters for a list of options.");
  // An empty window name ends the run in silence: no action and no box, unlike the missing action
  // above.
  RecordingWindow none;
  EXPECT_EQ(veldrapm_run(words({"veldrapm", "", "MINIMIZE"}), none), 0);
  EXPECT_TRUE(none.calls.empty());
}

TEST(Veldrapm, UnknownScreenHeightMovesFromTheTop) {
  RecordingWindow w;
  // With height 0 there is nothing to count up from, so y is passed on as the top edge, 20; the
  // usual sum would give 0 - 20 - 480 = -500.
  w.screen = 0;
  veldrapm_run(words({"veldrapm", "w", "MOVE", "10", "20"}), w);
  EXPECT_EQ(w.calls.back(), "move 10 20 640 480");
}

TEST(Veldrapm, LongUnknownWordIsCutToTheBox) {
  RecordingWindow w;
  veldrapm_run({"veldrapm", "w", std::string(400, 'Q')}, w);
  ASSERT_EQ(w.calls.size(), 1u);
  // Uncut, the text would be 16 + 400 + 12 = 428 characters; 255 of them are kept. Only the length
  // is checked, not where the cut falls.
  EXPECT_EQ(w.calls[0].size(), std::string("box veldrapm Error: ").size() + 255);
}

class RecordingHost final : public VeldraHost {
 public:
  // By default a window is found; a test replaces this before the run to try the other outcomes.
  ParentWindow window{ParentWindow::Status::kFound, "/dev/pts/3"};
  std::vector<std::vector<std::string>> started;
  std::string printed;
  ParentWindow find_parent_window() override { return window; }
  // Keeps the arguments as a list, one entry per start, so the tests see exactly where one
  // argument ends and the next begins.
  void start_detached(const std::vector<std::string>& argv) override { started.push_back(argv); }
  void print(const std::string& text) override { printed += text; }
};

const char* const kUsage =
    "\nSyntax:  VELDRA action [params]\n\nValid Actions:\n\n"
    "    MINIMIZE\n    MAXIMIZE\n    RESTORE\n    HIDE\n    SHOW\n    MOVE x y\n    SIZE w h\n"
    "    FLASHON\n    FLASHOFF\n    ACTIVATE\n    DEACTIVATE\n    TOP\n    BOTTOM\n    SLEEP ms\n\n";

TEST(Veldra, UsageWithoutActions) {
  // Arguments made only of blanks count as no action at all.
  for (const auto& argv : {words({"veldra"}), words({"veldra", "   "}), words({"veldra", " ", " "})}) {
    RecordingHost h;
    EXPECT_EQ(veldra_run(argv, "/x/veldrapm", h), 0);
    EXPECT_EQ(h.printed, kUsage);
    EXPECT_TRUE(h.started.empty());
  }
}

TEST(Veldra, ArgumentTextAndWhatVeldrapmReceives) {
  // Arguments are joined with one space each and only the blanks at the very front are dropped.
  // The three spaces after 10 are its own, the joining one and the one before 20.
  EXPECT_EQ(veldra_argument_text(words({"veldra", "  MOVE", "10 ", " 20  "})), "MOVE 10   20  ");
  // Only blanks are dropped at the front; a tab stays.
  EXPECT_EQ(veldra_argument_text(words({"veldra", "\tMINIMIZE"})), "\tMINIMIZE");

  RecordingHost h;
  // The joined text is split again at runs of blanks, so one argument can become two words. BOGUS
  // goes through as well: action words are not checked on this side.
  EXPECT_EQ(veldra_run(words({"veldra", "  MINIMIZE", "SLEEP  2000 ", "RESTORE", "BOGUS"}), "/x/veldrapm", h), 0);
  ASSERT_EQ(h.started.size(), 1u);
  EXPECT_EQ(h.started[0], words({"/x/veldrapm", "/dev/pts/3", "MINIMIZE", "SLEEP", "2000", "RESTORE", "BOGUS"}));
  EXPECT_EQ(h.printed, "");

  RecordingHost tab;
  veldra_run(words({"veldra", "\tMINIMIZE"}), "p", tab);
  EXPECT_EQ(tab.started.at(0), words({"p", "/dev/pts/3", "\tMINIMIZE"}));
}

TEST(Veldra, ShellTextStaysArguments) {
  RecordingHost h;
  veldra_run(words({"veldra", "MINIMIZE;", "rm", "-rf", "~", "$(touch x)"}), "p", h);
  // Nothing is expanded or cut at the semicolon; the last argument is merely split at its blank
  // into two words.
  EXPECT_EQ(h.started.at(0), words({"p", "/dev/pts/3", "MINIMIZE;", "rm", "-rf", "~", "$(touch", "x)"}));
}

TEST(Veldra, ParentWithoutWindow) {
  RecordingHost none;
  none.window = {ParentWindow::Status::kNoEntry, ""};
  veldra_run(words({"veldra", "TOP"}), "p", none);
  EXPECT_EQ(none.printed, "No switch list entry for the parent process.\n");
  RecordingHost console;
  console.window = {ParentWindow::Status::kNoWindow, ""};
  veldra_run(words({"veldra", "TOP"}), "p", console);
  EXPECT_EQ(console.printed, "No window associated with the parent process.\n");
  // In both cases the message is all that happens; nothing is started.
  EXPECT_TRUE(none.started.empty() && console.started.empty());
}

TEST(Veldra, TextTooLongForTheCommandIsRefused) {
  // "DETACH veldrapm " (16) + "/dev/pts/3" (10) + " " + text + " 2>NUL" (6) + NUL must fit 512.
  RecordingHost fits;
  // 16 + 10 + 1 + 478 + 6 + 1 = 512, the longest text that fits; one more letter makes 513. The
  // sum uses the fixed command name, not the path "p" given here, and a longer window name would
  // leave less room for the text.
  veldra_run({"veldra", std::string(478, 'A')}, "p", fits);
  EXPECT_EQ(fits.started.size(), 1u);
  RecordingHost over;
  veldra_run({"veldra", std::string(479, 'A')}, "p", over);
  EXPECT_TRUE(over.started.empty());
  EXPECT_EQ(over.printed, kUsage);
}

}  // namespace
}  // namespace sv
