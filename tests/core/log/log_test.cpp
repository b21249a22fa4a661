/*
 * Checks the status log from a call to log_line down to the bytes in the file and on the console,
 * then text replacement, per-task logs and their merge, replay of a foreign log, and transfer
 * throughput. Most tests build a LogFixture, change its settings, open the logs, log some lines
 * and compare whole strings. A logged line first waits as pending, so file() flushes before it
 * reads; tests that read the directory directly want to see what reached the disk without that
 * flush. The clock is a fake one that the tests set and move, which lets them write stamps out in
 * full.
 */
#include "core/log/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "core/timers.h"
#include "tests/support/child_processes.h"
#include "tests/support/test_context.h"

namespace sv {
namespace {

using test::TempDir;
using test::TestContext;

// A mailer with its status log in a temporary directory, at 14:07:09.23 on 5 March.
struct LogFixture {
  explicit LogFixture(std::int16_t task = 1) {
    t.clock.set_local(2026, 3, 5, 14, 7, 9);
    // The 230 ms become the hundredths .23 in the file stamp.
    t.clock.advance_ms(230);
    t.ctx.run.task_number = task;
    t.ctx.settings.status_log = dir / "SV.LOG";
    // Ends in a slash because the per-task names expected further down are this path followed
    // directly by the file name.
    t.ctx.settings.task_path = dir.path() + "/";
    // With Debug on, lines of all levels reach the console; tests that need a quiet screen switch
    // it off.
    t.ctx.settings.debug_mode = 1;
    t.ctx.messages.set_for_test(49, "Cannot re-open logfile.");
    t.ctx.messages.set_for_test(412, "Cannot re-open logfile.");
    // The five values are the rate, its lower and upper bound, the byte count and the efficiency.
    // The throughput test passes values beyond 32 bits through these fields.
    t.ctx.messages.set_for_test(231, "+CPS: %lu [%lu..%lu] (%lu bytes)  Efficiency: %lu%%");
  }
  // The flush comes first because a line that is still pending would be missing from the text
  // returned.
  std::string file() {
    flush_pending_log(t.ctx);
    return dir.read("SV.LOG");
  }
  // Declared before the context so that it is destroyed after it: the directory still exists while
  // the context goes away.
  TempDir dir;
  TestContext t;
};

// The file form carries the date, optional hundredths and the name in capitals, and ends in a
// newline. The console form has no date and no hundredths, writes the name in mixed case and
// starts with CR LF instead of ending with it, so no_hundredths changes nothing there.
TEST(LogWriter, GoldenLineInBothTimeFormsAndOnTheConsole) {
  LogFixture f;
  open_logs(f.t.ctx, false);
  log_line(f.t.ctx, "!Disk %s", "full");
  f.t.ctx.settings.no_hundredths = 1;
  log_line(f.t.ctx, "*Second");
  EXPECT_EQ(f.file(),
            "! 05 Mar 14:07:09.23 SORV Disk full\n"
            "* 05 Mar 14:07:09 SORV Second\n");
  EXPECT_EQ(f.t.out.out, "\r\n! 14:07:09 Sorv Disk full\r\n* 14:07:09 Sorv Second");
}

// A clock that moves on by a hundredth at every separate look at it: a stamp built from
// more than one reading shows a moment that never was.
class MovingClock final : public Clock {
 public:
  explicit MovingClock(std::int64_t ms) : ms_(ms) {}
  // Does not step, so measuring a time span leaves the next wall reading where it was.
  std::int64_t monotonic_ms() override { return ms_; }
  // Seconds and hundredths fetched by two calls are 10 ms apart. Starting at 23:59:59.99, this
  // call gives second 59 and a following wall_centis() gives 0, which together read 23:59:59.00.
  std::time_t wall_seconds() override { return static_cast<std::time_t>(step() / 1000); }
  int wall_centis() override { return static_cast<int>(step() % 1000 / 10); }
  WallTime wall_now() override {
    // One step serves both parts, so the seconds and hundredths returned here belong to the same
    // moment.
    const std::int64_t ms = step();
    return {static_cast<std::time_t>(ms / 1000), static_cast<int>(ms % 1000 / 10)};
  }
  void sleep_ms(int ms) override { ms_ += ms; }

 private:
  std::int64_t step() {
    // Returns the value from before the step, so the first reading is exactly the time given to
    // the constructor.
    const std::int64_t now = ms_;
    ms_ += 10;
    return now;
  }
  std::int64_t ms_;
};

TEST(LogWriter, TheStampComesFromOneReadingOfTheClock) {
  TempDir dir;
  FakeClock start;
  start.set_local(2026, 12, 31, 23, 59, 59);
  // The fake clock serves to turn a local date into seconds. Adding 990 ms puts the first reading
  // at 23:59:59.99, so one further reading would already show the new year.
  MovingClock clock(static_cast<std::int64_t>(start.wall_seconds()) * 1000 + 990);
  Environment env;
  FakeProcessRunner runner;
  MemoryConsoleOut out;
  Context ctx(clock, env, runner, out);
  ctx.settings.status_log = dir / "SV.LOG";
  open_logs(ctx, false);
  log_line(ctx, "!Midnight");
  flush_pending_log(ctx);
  // Day, time and hundredths, on the screen and in the file, all of the first reading.
  EXPECT_EQ(dir.read("SV.LOG"), "! 31 Dec 23:59:59.99 SORV Midnight\n");
  EXPECT_EQ(out.out, "\r\n! 23:59:59 Sorv Midnight");
  int h = 0, m = 0, sec = 0, c = 0;
  // A fresh clock is needed because logging has already moved the first one on.
  MovingClock again(static_cast<std::int64_t>(start.wall_seconds()) * 1000 + 990);
  Context ctx2(again, env, runner, out);
  read_clock(ctx2, h, m, sec, c);
  EXPECT_EQ(format("%02d:%02d:%02d.%02d", h, m, sec, c), "23:59:59.99");
}

// The announce flag puts an empty line into the file, which sets this run apart from whatever was
// logged before it.
TEST(LogWriter, OpenWithAnnounceWritesAnEmptyLineFirst) {
  LogFixture f;
  open_logs(f.t.ctx, true);
  log_line(f.t.ctx, "+Up");
  EXPECT_EQ(f.file(), "\n+ 05 Mar 14:07:09.23 SORV Up\n");
}

// Every mark against every LogLevel: a mark is written when its level is at most the
// LogLevel; a first character that is no mark always is.
TEST(LogWriter, LevelFilterForEveryMarkAndLogLevel) {
  // The position in this string is the level of the mark: '!' is 0, '#' is 4, the blank 5 and '>'
  // 6. The 'x' at the end is no mark and is expected at all levels.
  const std::string marks = "!*+:# >x";
  for (int level = 1; level <= 6; ++level) {
    LogFixture f;
    f.t.ctx.settings.log_level = static_cast<std::int16_t>(level);
    open_logs(f.t.ctx, false);
    std::string expected;
    for (std::size_t i = 0; i < marks.size(); ++i) {
      std::string text = std::string(1, marks[i]) + "line";
      // The mark arrives through %s, so the level has to be taken from the formatted text and not
      // from the format string.
      log_line(f.t.ctx, "%s", text.c_str());
      bool is_mark = marks[i] != 'x';
      if (!is_mark || static_cast<int>(i) <= level)
        expected += std::string(1, marks[i]) + " 05 Mar 14:07:09.23 SORV line\n";
    }
    EXPECT_EQ(f.file(), expected) << "LogLevel " << level;
    // Every line, filtered or not, reaches the screen (Debug is on).
    EXPECT_EQ(std::count(f.t.out.out.begin(), f.t.out.out.end(), '\n'), 8);
  }
}

// The sign asks for a carrier and the absolute value filters as usual. A missing hook counts as no
// carrier. At -3 the '#' line, level 4, is dropped and the ':' line, level 3, is kept.
TEST(LogWriter, NegativeLogLevelWritesOnlyWithCarrier) {
  LogFixture f;
  f.t.ctx.settings.log_level = -6;
  open_logs(f.t.ctx, false);
  log_line(f.t.ctx, "!no carrier hook");
  bool carrier = false;
  f.t.ctx.log.carrier_present = [&](Context&) { return carrier; };
  log_line(f.t.ctx, "!no carrier");
  carrier = true;
  log_line(f.t.ctx, "!carrier");
  f.t.ctx.settings.log_level = -3;
  log_line(f.t.ctx, "#too detailed");
  log_line(f.t.ctx, ":kept");
  EXPECT_EQ(f.file(),
            "! 05 Mar 14:07:09.23 SORV carrier\n"
            ": 05 Mar 14:07:09.23 SORV kept\n");
}

// Screen and file are decided separately: the second line is shown but not written, since '>' has
// level 6 and the LogLevel is still 5.
TEST(LogWriter, DebugLinesNeedDebugForTheScreenAndLogLevel6ForTheFile) {
  LogFixture f;
  f.t.ctx.settings.debug_mode = 0;
  EXPECT_EQ(f.t.ctx.settings.log_level, 5);  // the default
  open_logs(f.t.ctx, false);
  log_line(f.t.ctx, ">hidden");
  EXPECT_EQ(f.t.out.out, "");
  f.t.ctx.settings.debug_mode = 1;
  log_line(f.t.ctx, ">shown");
  EXPECT_EQ(f.t.out.out, "\r\n> 14:07:09 Sorv shown");
  f.t.ctx.settings.log_level = 6;
  log_line(f.t.ctx, ">written");
  EXPECT_EQ(f.file(), "> 05 Mar 14:07:09.23 SORV written\n");
}

TEST(LogWriter, ShortFormatsAreIgnoredAndControlsBecomeDots) {
  LogFixture f;
  open_logs(f.t.ctx, false);
  // A mark without text, like a null format, gives no line on either output.
  log_line(f.t.ctx, "!");
  vlog_line(f.t.ctx, nullptr, nullptr);
  EXPECT_EQ(f.t.out.out, "");
  EXPECT_EQ(f.file(), "");

  // With this set, a real bell goes to the console ahead of the line, while the bell character
  // inside the text turns into a dot.
  f.t.ctx.settings.gong = 1;
  // The literal is split after \x7f because the hex escape would otherwise take in the following
  // c. Tab, DEL, bell, CR and LF each become one dot, so a line break in the text cannot start a
  // new log line.
  log_line(f.t.ctx, "!a\tb\x7f" "c\a\r\n");
  EXPECT_EQ(f.file(), "! 05 Mar 14:07:09.23 SORV a.b.c...\n");
  EXPECT_EQ(f.t.out.out, "\a\r\n! 14:07:09 Sorv a.b.c...");
}

TEST(LogWriter, LongTextIsCutAt254) {
  LogFixture f;
  open_logs(f.t.ctx, false);
  std::string longer(400, 'y');
  log_line(f.t.ctx, "+%s", longer.c_str());
  // The limit counts the mark but not the stamp: one '+' and 253 letters remain of the 400.
  EXPECT_EQ(f.t.ctx.log.log_text.size(), 254u);
  EXPECT_EQ(f.file(), "+ 05 Mar 14:07:09.23 SORV " + std::string(253, 'y') + "\n");
}

TEST(LogWriter, PendingLinesReachTheFileAtTheIdleStepOrAtOnceWithLineUpdate) {
  LogFixture f;
  open_logs(f.t.ctx, false);
  log_line(f.t.ctx, "+pending");
  EXPECT_TRUE(f.t.ctx.log.log_pending);
  // Read without file(), whose flush would hide that the line is still waiting.
  EXPECT_EQ(f.dir.read("SV.LOG"), "");
  // The idle step also moves the fake clock on, which is why the next line is stamped .24.
  give_time_slice(f.t.ctx);
  EXPECT_FALSE(f.t.ctx.log.log_pending);
  EXPECT_EQ(f.dir.read("SV.LOG"), "+ 05 Mar 14:07:09.23 SORV pending\n");

  f.t.ctx.settings.line_update = 1;
  log_line(f.t.ctx, "+at once");
  EXPECT_FALSE(f.t.ctx.log.log_pending);
  EXPECT_EQ(f.dir.read("SV.LOG"),
            "+ 05 Mar 14:07:09.23 SORV pending\n+ 05 Mar 14:07:09.24 SORV at once\n");
}

// The failure is reported directly on the console, once per log and without a stamp, and the
// setting is cleared. Later lines then find no log name and skip the file.
TEST(LogWriter, ALogThatCannotBeOpenedIsSwitchedOff) {
  LogFixture f;
  f.t.ctx.settings.status_log = f.dir / "missing/SV.LOG";
  f.t.ctx.settings.cost_log = f.dir / "missing/COST.LOG";
  open_logs(f.t.ctx, true);
  EXPECT_EQ(f.t.out.out, "\nCannot re-open logfile.\n\nCannot re-open logfile.\n");
  EXPECT_FALSE(f.t.ctx.settings.status_log);
  EXPECT_FALSE(f.t.ctx.settings.cost_log);
  log_line(f.t.ctx, "!nowhere");  // no file, no crash
}

TEST(LogWriter, ActivityWindowLineInFullScreenMailerMode) {
  LogFixture f;
  f.t.ctx.settings.full_screen = 1;
  f.t.ctx.settings.mailer_mode = 1;
  // The text column is 30 - 13 = 17 wide, so "Hello" is padded with 12 blanks. The name is left
  // out of this form.
  f.t.ctx.log.screen_columns = 30;
  std::vector<std::string> lines;
  f.t.ctx.log.activity_add_line = [&](Context&, const std::string& s) { lines.push_back(s); };
  // No log has been opened: the window gets its line all the same, and the plain console output
  // stays empty.
  log_line(f.t.ctx, "*Hello");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "* 14:07:09 Hello            ");  // width 30 - 13
  EXPECT_EQ(f.t.out.out, "");
}

// StringRep cases: the pairs as the keyword gives them, a line, the result.
TEST(StringRep, AnchorsCaseAndResumption) {
  struct Case {
    // Each entry is a search text, a blank and a replacement. A leading '[' accepts a match at the
    // start of a word, a trailing ']' one at the end of the line; without them all occurrences are
    // replaced, whatever their case.
    std::vector<std::string> reps;
    std::string in, out;
  };
  const Case cases[] = {
      {{"[abc X"}, "*foo abc", "*foo X"},
      {{"[abc X"}, "*fooabc", "*fooabc"},           // not at a word start
      {{"[!err E"}, "!error", "Eor"},                // the level mark position is a start
      {{"abc] X"}, "*foo abc", "*foo X"},
      {{"abc] X"}, "*abc foo", "*abc foo"},          // followed by more text
      {{"[abc] X"}, "*x abc", "*x X"},
      {{"ERROR E"}, "*an error, an Error", "*an E, an E"},
      {{"foo"}, "*a foo b", "*a  b"},                // no replacement
      {{"a aa"}, "*a a", "*aa aa"},                  // the replacement holds the search
      // A refused match does not hide the next one, however long the replacement.
      {{"abc] LONGREPLACEMENT"}, "*abcabc", "*abcLONGREPLACEMENT"},
      {{"aa] X"}, "*aaa", "*aX"},
      {{"one two", "two three"}, "*one", "*three"},  // pairs apply in order
      {{"[ X", "] Y", "[] Z"}, "*keep", "*keep"},    // empty search texts do nothing
  };
  // Two rows guard the place where the search resumes. After a replacement it goes on behind the
  // new text, or "a aa" would grow without end. After a refused match it moves on one character:
  // in "*aaa" the first "aa" is not at the end, the second is, giving "*aX".
  for (const auto& c : cases) {
    Settings s;
    // The order of adding is the order of applying: "*one" becomes "*two" by the first pair and
    // "*three" by the second.
    for (const auto& r : c.reps) add_string_rep(s, r);
    std::string text = c.in;
    apply_string_reps(s, text);
    EXPECT_EQ(text, c.out) << c.in << " with " << c.reps[0];
  }
}

// The argument splits at its first run of blanks, so later blanks stay in the replacement. A lone
// word gets an empty replacement, which deletes the word from a line.
TEST(StringRep, KeywordArgumentAndGrowthLimit) {
  Settings s;
  add_string_rep(s, "abc   def ghi");
  add_string_rep(s, "lonely");
  ASSERT_EQ(s.string_reps.size(), 2u);
  EXPECT_EQ(s.string_reps[0], (std::pair<std::string, std::string>{"abc", "def ghi"}));
  EXPECT_EQ(s.string_reps[1], (std::pair<std::string, std::string>{"lonely", ""}));

  Settings g;
  add_string_rep(g, "x " + std::string(100, 'y'));
  // Replacing all ten letters would give 1 + 10 * 100 = 1001 characters; the result has to stop at
  // the line limit of 254.
  std::string text = "*" + std::string(10, 'x');
  apply_string_reps(g, text);
  EXPECT_EQ(text.size(), 254u);
  EXPECT_EQ(find_text_nocase("Hello World", "WORLD"), 6u);
  EXPECT_EQ(find_text_nocase("Hello", "xyz"), std::string::npos);
  // A search text longer than the line, where the difference of the two lengths would be negative.
  EXPECT_EQ(find_text_nocase("ab", "abc"), std::string::npos);
}

TEST(StringRep, AppliesToLoggedLines) {
  LogFixture f;
  // The ']' after the search word is the end anchor, while the brackets in the replacement are
  // plain text and appear in the log.
  add_string_rep(f.t.ctx.settings, "secret] [hidden]");
  open_logs(f.t.ctx, false);
  log_line(f.t.ctx, "+word secret");
  EXPECT_EQ(f.file(), "+ 05 Mar 14:07:09.23 SORV word [hidden]\n");
}

TEST(TaskLogs, NamesWithLocalLog) {
  // The task number becomes two hexadecimal digits in the extension, and 10 shows this as 0A where
  // a number below 10 could not.
  LogFixture f(10);
  f.t.ctx.settings.cost_log = "COST.LOG";
  EXPECT_EQ(status_log_name(f.t.ctx), f.dir / "SV.LOG");
  EXPECT_EQ(cost_log_name(f.t.ctx), "COST.LOG");
  // Local logging changes the name being written to; the settings themselves keep naming the main
  // logs, which the merge needs as its target.
  f.t.ctx.settings.local_log = 1;
  EXPECT_EQ(status_log_name(f.t.ctx), f.dir.path() + "/SORVATH.L0A");
  EXPECT_EQ(cost_log_name(f.t.ctx), f.dir.path() + "/SORVATH.C0A");
}

TEST(TaskLogs, MergeAppendsAndEmptiesAndAFailedMergeKeepsTheLines) {
  LogFixture f(2);
  f.t.ctx.settings.local_log = 1;
  f.t.ctx.settings.cost_log = f.dir / "COST.LOG";
  open_logs(f.t.ctx, false);
  log_line(f.t.ctx, "+one");
  cost_log_write(f.t.ctx, "cost one\n");
  // No flush comes before this, so the merge itself has to bring the pending line along.
  merge_task_logs(f.t.ctx);
  EXPECT_EQ(f.dir.read("SV.LOG"), "+ 05 Mar 14:07:09.23 SORV one\n");
  EXPECT_EQ(f.dir.read("COST.LOG"), "cost one\n");
  EXPECT_EQ(f.dir.read("SORVATH.L02"), "");
  EXPECT_EQ(f.dir.read("SORVATH.C02"), "");

  // The main log cannot be opened: the lines wait in the per-task log.
  f.t.ctx.settings.status_log = f.dir / "gone/SV.LOG";
  log_line(f.t.ctx, "+two");
  merge_task_logs(f.t.ctx);
  // Logged after the failed merge, to show that the per-task log still takes lines behind those it
  // kept.
  log_line(f.t.ctx, "+three");
  flush_pending_log(f.t.ctx);
  EXPECT_EQ(f.dir.read("SORVATH.L02"),
            "+ 05 Mar 14:07:09.23 SORV two\n+ 05 Mar 14:07:09.23 SORV three\n");
  f.t.ctx.settings.status_log = f.dir / "SV.LOG";
  // Both waiting lines follow the one merged earlier, in the order they were logged, and that
  // earlier line does not come a second time.
  merge_task_logs(f.t.ctx);
  EXPECT_EQ(f.dir.read("SV.LOG"),
            "+ 05 Mar 14:07:09.23 SORV one\n+ 05 Mar 14:07:09.23 SORV two\n"
            "+ 05 Mar 14:07:09.23 SORV three\n");
  EXPECT_EQ(f.dir.read("SORVATH.L02"), "");
  close_logs(f.t.ctx);
}

// Three processes at once on one main log: two merge their per-task logs often, the third
// writes into the main log directly with LineUpdate. No line is split, lost or doubled.
TEST(TaskLogs, ProcessesWritingAndMergingAtOnceKeepEveryLineWhole) {
  // Made before the children start, so that all three work in the same directory; each child
  // builds its own context.
  TempDir dir;
  constexpr int kLines = 400;
  ASSERT_TRUE(test::run_in_child_processes(3, [&](int i) {
    const int task = i + 1;
    TestContext t;
    t.ctx.run.task_number = static_cast<std::int16_t>(task);
    t.ctx.settings.status_log = dir / "MAIN.LOG";
    t.ctx.settings.task_path = dir.path() + "/";
    t.ctx.settings.local_log = task != 3;
    t.ctx.settings.line_update = task == 3;
    open_logs(t.ctx, false);
    // Length and letter differ by task: 90 'b', 120 'c' and 150 'd'. A line mixed from two writers
    // therefore fails the check below, and the longest stays well under the 254 limit, so nothing
    // is cut.
    std::string pad(60 + task * 30, static_cast<char>('a' + task));
    for (int l = 0; l < kLines; ++l) {
      log_line(t.ctx, "+task %d line %d %s", task, l, pad.c_str());
      // Tasks 1 and 2 merge after every 50 lines, eight times in all. Idle steps at even numbers
      // leave the odd lines pending for a while, so the merges also meet unflushed text.
      if (task != 3 && l % 50 == 49) merge_task_logs(t.ctx);
      else if (l % 2 == 0) give_time_slice(t.ctx);
    }
    // Catches lines logged since the last merge in the loop. With 400 lines that one falls on the
    // final line; a count that is no multiple of 50 would depend on this call.
    merge_task_logs(t.ctx);
    close_logs(t.ctx);
    return 0;
  }));
  std::istringstream in(dir.read("MAIN.LOG"));
  std::regex form(R"(\+ \d\d \w\w\w \d\d:\d\d:\d\d\.\d\d SORV task (\d) line (\d+) ([a-z]+))");
  std::map<std::pair<int, int>, int> seen;
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    ++count;
    std::smatch m;
    // Has to stop the test on a mismatch, because the groups of m are read right below.
    ASSERT_TRUE(std::regex_match(line, m, form)) << "broken line: " << line;
    int task = std::stoi(m[1]);
    EXPECT_EQ(m[3].str(), std::string(60 + task * 30, static_cast<char>('a' + task))) << line;
    ++seen[{task, std::stoi(m[2])}];
  }
  EXPECT_EQ(count, 3 * kLines);
  // The total alone would miss one line lost and another doubled. The number of distinct keys
  // finds the loss, and the count per key finds the double.
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(3 * kLines));
  for (const auto& [key, n] : seen) EXPECT_EQ(n, 1) << key.first << "/" << key.second;
  // The per-task logs were emptied by their last merge.
  EXPECT_EQ(dir.read("SORVATH.L01"), "");
  EXPECT_EQ(dir.read("SORVATH.L02"), "");
}

// The stamp and name of the foreign line are kept in the file, while the console shows our own
// name. Short fields are filled up, 9:1:2 to 09:01:02.00 and "BT" to four columns; missing ones
// become a zero time and blanks. Empty lines and the CR of a line end are dropped.
TEST(ReadLog, ForeignLinesAreCopiedTreatedAndTheFileDeleted) {
  LogFixture f;
  f.t.ctx.settings.read_log = f.dir / "other.log";
  add_string_rep(f.t.ctx.settings, "password] [removed]");
  f.dir.write("other.log",
              "! 04 Mar 10:01:02.03 ABCD Hello\tworld\r\n"
              "\n"
              "+ 04 Mar 9:1:2 BT my password\n"
              ": 04 Mar\n");
  open_logs(f.t.ctx, false);
  replay_read_log(f.t.ctx);
  EXPECT_EQ(f.file(),
            "! 04 Mar 10:01:02.03 ABCD Hello.world\n"
            "+ 04 Mar 09:01:02.00 BT   my [removed]\n"
            ": 04 Mar 00:00:00.00      \n");
  EXPECT_EQ(f.t.out.out,
            "\r\n! 10:01:02 Sorv Hello.world\r\n+ 09:01:02 Sorv my [removed]\r\n: 00:00:00 Sorv ");
  EXPECT_FALSE(std::ifstream(f.dir / "other.log").good());
  // The file is gone by now, and a replay without one has to return quietly.
  replay_read_log(f.t.ctx);  // nothing left to replay
}

// A foreign file with an endless line is read in pieces of 255 characters: no line of
// ours grows with it and no character is lost. With LineUpdate the lines reach the disk
// at once, as every other line does.
TEST(ReadLog, LongLinesComeInBoundedPiecesAndLineUpdateWritesAtOnce) {
  LogFixture f;
  f.t.ctx.settings.read_log = f.dir / "other.log";
  f.t.ctx.settings.line_update = 1;
  f.dir.write("other.log", "! " + std::string(3000, 'd') + "\n+ 04 Mar 10:01:03.00 ABCD next\n");
  open_logs(f.t.ctx, false);
  replay_read_log(f.t.ctx);
  // Reading the directory directly shows that LineUpdate alone brought the lines to disk.
  std::string written = f.dir.read("SV.LOG");  // not flushed by the test
  std::istringstream in(written);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 13u);  // 3002 characters in 12 pieces, then the next line
  for (const auto& line : lines) EXPECT_LE(line.size(), 300u);
  // Characters of a piece that land in the places of the mark, date or name must survive too, so
  // the letters are counted over the whole file.
  EXPECT_EQ(std::count(written.begin(), written.end(), 'd'), 3000);
  EXPECT_EQ(lines.back(), "+ 04 Mar 10:01:03.00 ABCD next");
  EXPECT_FALSE(f.t.ctx.log.log_pending);

  // A NUL is a control character like the others, as the mark and in the text.
  const char foreign[] = "\0 04 Mar 10:01:04.00 ABCD a\0b\n";
  // The size is given explicitly because a string built from the bare array would end at its first
  // byte, the NUL. The - 1 leaves out the terminator added by the compiler.
  f.dir.write("other.log", std::string(foreign, sizeof foreign - 1));
  replay_read_log(f.t.ctx);
  written = f.dir.read("SV.LOG");
  // The expected line is 30 characters long with its newline, so this compares exactly the last
  // line.
  EXPECT_EQ(written.substr(written.size() - 30), ". 04 Mar 10:01:04.00 ABCD a.b\n");
}

// A first argument of 0 starts the timing, and 1 ends it, logs the line and returns the seconds.
// An end without a start returns 0 and logs nothing.
TEST(Throughput, SecondsBoundsEfficiencyMidnightAnd64Bits) {
  LogFixture f;
  Context& ctx = f.t.ctx;
  ctx.run.current_rate = 2400;
  EXPECT_EQ(log_throughput(ctx, 1, 100), 0);  // no transfer started
  EXPECT_TRUE(ctx.log.log_text.empty());

  log_throughput(ctx, 0, 0);
  // Start and end fall in the same moment. Counting this as one second avoids a division by zero,
  // and both bounds equal the rate.
  EXPECT_EQ(log_throughput(ctx, 1, 240), 1);  // 0 seconds count as 1
  EXPECT_EQ(ctx.log.log_text, "+CPS: 240 [240..240] (240 bytes)  Efficiency: 100%");

  log_throughput(ctx, 0, 0);
  f.t.clock.advance_ms(10'000);
  // The bounds are the rates for one second more and one second less: 24000 / 11 = 2181 and 24000
  // / 9 = 2666. Efficiency takes ten bits per byte: 2400 * 10 / 2400 is 1000%.
  EXPECT_EQ(log_throughput(ctx, 1, 24000), 10);
  EXPECT_EQ(ctx.log.log_text, "+CPS: 2400 [2181..2666] (24000 bytes)  Efficiency: 1000%");

  // The transfer runs from 23:59:55 to 00:00:05, so a difference taken from the time of day alone
  // would be negative.
  f.t.clock.set_local(2026, 12, 31, 23, 59, 55);
  log_throughput(ctx, 0, 0);
  f.t.clock.advance_ms(10'000);
  EXPECT_EQ(log_throughput(ctx, 1, 1000), 10);

  // A TCP line: ten gigabytes in two seconds.
  ctx.run.current_rate = 115200;
  log_throughput(ctx, 0, 0);
  f.t.clock.advance_ms(2'000);
  // Neither the byte count nor the rate fits 32 bits. The efficiency, 5000000000 * 1000 / 115200,
  // is cut to the whole number 43402777.
  EXPECT_EQ(log_throughput(ctx, 1, 10'000'000'000ull), 2);
  EXPECT_EQ(ctx.log.log_text,
            "+CPS: 5000000000 [3333333333..10000000000] (10000000000 bytes)  Efficiency: 43402777%");
}

}  // namespace
}  // namespace sv
