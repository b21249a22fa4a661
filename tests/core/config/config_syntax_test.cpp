/*
 * Tests how configuration text becomes keyword calls. The first part covers read_config_line,
 * which cuts comments, expands variables and selects lines by task; the next covers the helpers
 * for keywords, conditions and paths. The ReadConfig fixture then runs read_config_with on real
 * files, using a small table whose record handler notes each accepted line in the shared list
 * applied. The printed messages show refusals, and the test clock shows the pauses.
 */
#include "core/config/config_syntax.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "tests/support/hostile_input.h"
#include "tests/support/test_context.h"

namespace sv {
namespace {

using test::TempDir;
using test::TestContext;

// Reads every logical line of a text as the parser would.
std::vector<std::string> logical_lines(Context& ctx, const std::string& text) {
  // fmemopen reads the caller's bytes in place, so text must stay alive until fclose. The
  // const_cast is acceptable because mode "r" does not write.
  std::FILE* f = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
  std::vector<std::string> out;
  while (auto l = read_config_line(ctx, f)) out.push_back(*l);
  std::fclose(f);
  return out;
}

struct LineCase {
  const char* input;
  const char* expected;
};

TEST(ConfigLine, CommentsSemicolonsAndVariables) {
  // The environment supplies the variables for %name%, while the task number that selects lines is
  // a separate field, set below.
  TestContext t({"TASK=2", "SORV=C:\\Mail"});
  t.ctx.run.task_number = 2;
  // A semicolon starts a comment at the beginning of a line or after a blank; inside a word it is
  // text, and a doubled one after a word and a blank leaves a single semicolon. Variable names are
  // looked up without regard to case. An unknown name loses its first percent sign and is put in
  // upper case, so "%unset%" becomes "UNSET%". A percent sign with no partner stays, and "%%"
  // becomes one percent sign. With task 2, the leading "2 " is removed and the line applies.
  const LineCase cases[] = {
      {"   % a comment", ""},
      {"; a comment", ""},
      {";; also a comment", ""},
      {"Port 1 ; first port", "Port 1"},
      {"System A;B", "System A;B"},
      {"System A ;;B", "System A ;B"},
      {"System A ;", "System A"},
      {"  Baud   2400   ", "Baud   2400"},
      {"Hold %SORV%\\Out", "Hold C:\\Mail\\Out"},
      {"Hold %sorv%\\Out", "Hold C:\\Mail\\Out"},
      {"Text %unset% here", "Text UNSET% here"},
      {"Text 100%% sure", "Text 100% sure"},
      {"Text 50%rest", "Text 50%rest"},
      {"Text %% %", "Text % %"},
      {"2 Port 3", "Port 3"},
      {"1 Port 2", ""},
      {"12 Port 3", ""},
      {"Address 1:2/3", "Address 1:2/3"},
  };
  for (const auto& c : cases) {
    auto lines = logical_lines(t.ctx, std::string(c.input) + "\n");
    // Comment lines and lines for another task still come back as one line each, which keeps the
    // line numbers in messages right.
    ASSERT_EQ(lines.size(), 1u) << c.input;
    EXPECT_EQ(lines[0], c.expected) << c.input;
  }
}

// A NUL byte ends the line as it ends a C string; the rest of that physical line is dropped.
TEST(ConfigLine, ANulByteEndsTheLine) {
  TestContext t({"SORV=C:\\Mail"});
  // The length is given explicitly because a string built from the literal alone would stop at the
  // first NUL. In the third line the NUL falls inside an open variable name, so the name is kept
  // as text.
  auto lines = logical_lines(t.ctx, std::string("Hold /srv\0/etc\nPort 2\nText %SORV\0%\nA %SORV%\0x;y\n", 44));
  EXPECT_EQ(lines, (std::vector<std::string>{"Hold /srv", "Port 2", "Text %SORV", "A C:\\Mail"}));
}

// A line that never closes its variable name, or never ends, costs no more than the
// line's limit: the text is cut there and the rest of the physical line is dropped.
TEST(ConfigLine, EndlessLinesAreCutAtTheLimitAndTheirRestDropped) {
  TestContext t;
  for (const char* prefix : {"Text %", "Text "}) {
    SCOPED_TRACE(prefix);
    // The line has 64 MiB of filler. One prefix leaves a variable name open and the other is plain
    // text, so both ways of collecting characters meet the limit.
    test::EndlessLine l{prefix, 'x', std::size_t{64} << 20, "\nPort 1\n"};
    std::FILE* f = test::open_endless_line(l);
    auto first = read_config_line(t.ctx, f);
    auto second = read_config_line(t.ctx, f);
    std::fclose(f);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->size(), kMaxConfigLine);
    // The second call must begin after the newline of the long line. A reader that only stopped at
    // the limit would return more filler here.
    EXPECT_EQ(*second, "Port 1");
    // Growth must stay under 1 MiB, a small part of the 64 MiB line, so the dropped rest may not
    // be collected first.
    EXPECT_LT(l.peak_growth, std::size_t{1} << 20);
  }
}

TEST(ConfigLine, TaskPrefixMatchesWholeNumber) {
  TestContext t;
  t.ctx.run.task_number = 12;
  // With task 12, the prefix 1 must not count as a match just because the number begins with it.
  EXPECT_EQ(logical_lines(t.ctx, "12 Port 3\n1 Port 1\n"), (std::vector<std::string>{"Port 3", ""}));
}

TEST(ConfigLine, LastLineWithoutNewlineAndCarriageReturns) {
  TestContext t;
  EXPECT_EQ(logical_lines(t.ctx, "Port 1\r\nBaud 2400"), (std::vector<std::string>{"Port 1", "Baud 2400"}));
  // The final newline ends the last line and does not start another: two newlines give two lines,
  // not three.
  EXPECT_EQ(logical_lines(t.ctx, "Port 1\n\n"), (std::vector<std::string>{"Port 1", ""}));
}

TEST(ConfigLine, OverlongLineIsCutButReadToItsEnd) {
  TestContext t({"BIG=" + std::string(5000, 'x')});
  std::string text = "Text " + std::string(4000, 'a') + "\nNext %BIG%\nLast\n";
  // The limit also holds for expanded text: "Next %BIG%" is short in the file but grows past 5000
  // characters, and is cut the same way as the long first line.
  auto lines = logical_lines(t.ctx, text);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].size(), kMaxConfigLine);
  EXPECT_EQ(lines[1].size(), kMaxConfigLine);
  EXPECT_EQ(lines[1].substr(0, 6), "Next x");
  EXPECT_EQ(lines[2], "Last");
}

TEST(FindKeyword, WholeWordsAndDelimiters) {
  // Rows are counted from 1. A keyword must be followed by the end or by a character that is not
  // part of a word, so "Port-1" matches and "Portx 1" does not; "[" is found even with a letter
  // directly after it.
  static constexpr KeywordEntry table[] = {{4, "Port"}, {4, "Baud"}, {1, "["}, {0, ""}};
  struct Case {
    const char* word;
    int row;
  } cases[] = {
      {"Port 1", 1}, {"port", 1},   {"PORT\t2", 1}, {"Port-1", 1}, {"Port.x", 1},
      {"Portx 1", -1}, {"Por", -1}, {"Baud=2400", 2}, {"[true]", 3}, {"[", 3},
      {"", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(find_keyword(c.word, table), c.row) << c.word;
}

TEST(EvalSection, Conditions) {
  // The result is 1 for true, 0 for false and -1 for a text that is no condition. Comparisons
  // ignore case and the blanks around each side.
  struct Case {
    const char* text;
    int result;
  } cases[] = {
      {" 1 == 1 ", 1}, {"a==b", 0}, {"A == a", 1}, {"a != b", 1}, {"a!=a", 0},
      {"TRUE", 1},     {"common", 1}, {"False", 0}, {"ignore", 0}, {"maybe", -1}, {"", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(eval_section(c.text), c.result) << c.text;
}

TEST(TextHelpers, SeparatorsKeepCase) {
  std::string a = "D:\\OUT\\mail2box  ";
  // Trailing blanks are removed before the separator is added.
  add_separator(a);
  EXPECT_EQ(a, "D:\\OUT\\mail2box\\");
  std::string b = "/var/spool/Out/";
  strip_separator(b);
  EXPECT_EQ(b, "/var/spool/Out");
  std::string c = "C:\\";
  // The separator of a root is kept, here and for "/" below: without it, "C:" or an empty text
  // would mean something else.
  strip_separator(c);
  EXPECT_EQ(c, "C:\\");
  std::string d = "/";
  strip_separator(d);
  EXPECT_EQ(d, "/");
  std::string e = "D:\\OUT\\MAIL2BOX";
  // A letter after a digit starts a new word too, so MAIL2BOX becomes Mail2Box.
  capitalise_words(e);
  EXPECT_EQ(e, "D:\\Out\\Mail2Box");
  // An argument of blanks alone counts as absent. Otherwise only the leading blanks go; the
  // trailing one in the next case is kept.
  EXPECT_EQ(dup_arg("   "), std::nullopt);
  EXPECT_EQ(dup_arg("  x y "), std::optional<std::string>("x y "));
  EXPECT_EQ(next_word("one  two three"), "two three");
}

TEST(TextHelpers, CheckDirectory) {
  TempDir dir;
  dir.mkdir("Inbound");
  TestContext t;
  auto ok = check_directory(t.ctx, " " + dir.path() + "/Inbound/ ");
  ASSERT_TRUE(ok);
  // The blanks and the final slash are removed for the check, and the accepted path comes back
  // with a backslash at its end.
  EXPECT_EQ(*ok, dir.path() + "/Inbound\\");
  EXPECT_FALSE(check_directory(t.ctx, dir.path() + "/Missing"));
  EXPECT_NE(t.out.out.find("Directory '" + dir.path() + "/Missing' does not exist!\n"), std::string::npos);
  EXPECT_NE(t.out.out.find("This program may fail to execute properly because of this!\n"), std::string::npos);
}

// A keyword table that records what its handlers were given.
std::vector<std::string> applied;
// Notes a line as keyword=argument, so "Port 1" becomes "Port=1", in the order in which the
// handlers run.
KeywordResult record(Context&, const ConfigLine& l) {
  applied.push_back(l.line.substr(0, l.line.find(' ')) + "=" + l.arg);
  return KeywordResult::ok;
}
// Refuses its line whatever it holds, so that a report can be tested for a keyword that is known.
KeywordResult refuse(Context&, const ConfigLine&) { return KeywordResult::illegal; }
// The mailer's own Include handler.
KeywordHandler production(std::string_view name) {
  // Finds a handler by its exact name, so the Include tests run the real nesting code and not a
  // copy. An unknown name gives a null pointer.
  for (const ConfigKeyword& k : config_keywords())
    if (name == k.entry.name) return k.handler;
  return nullptr;
}
const ConfigKeyword kTable[] = {
    {{4, "Port"}, record}, {{4, "Baud"}, record}, {{6, "Refuse"}, refuse},
    {{7, "Include"}, production("Include")}, {{1, "["}, nullptr},
};

// Gives each test its own directory and context, with names resolved against that directory
// through config_dir. applied is global and outlives a test, so SetUp has to clear it. Both
// applied and the captured output grow over several read() calls, and a test that reads twice
// clears what it wants to count afresh.
class ReadConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    applied.clear();
    t.ctx.messages.set_for_test(17, "Unknown or illegal config line in %s, line %d:\n'%s'\n");
    t.ctx.settings.config_dir = dir.path() + "/";
  }
  void read(const std::string& name) { read_config_with(t.ctx, name, kTable); }
  int count(const std::string& text) const {
    int n = 0;
    // Stepping one character past each hit moves the search on, so the same hit is not counted
    // twice.
    for (std::size_t p = 0; (p = t.out.out.find(text, p)) != std::string::npos; ++p) ++n;
    return n;
  }
  int reports() const { return count("Unknown or illegal"); }
  int reads() const { return count("Reading configuration file"); }
  TempDir dir;
  TestContext t{{"TASK=1"}};
};

TEST_F(ReadConfig, ConditionsTaskLinesAndReports) {
  t.ctx.run.task_number = 1;
  dir.write("a.cfg",
            "Port 1\n"
            "Portx 2\n"
            "ab\n"
            "[ %TASK% == 1 ]\n"
            "Baud 1200\n"
            "[FALSE]\n"
            "Baud 300\n"
            "Unknown while false\n"
            "[maybe]\n"
            "Baud 9600\n"
            "[no bracket\n"
            "Refuse this\n");
  std::int64_t before = t.clock.monotonic_ms();
  read("a.cfg");
  // %TASK% becomes 1, so the first condition holds and Baud 1200 is applied. [FALSE] skips both
  // lines after it, the unknown one without a report. [maybe] is reported but does not go on
  // skipping, so Baud 9600 is applied. The short line "ab" is passed over without a report.
  EXPECT_EQ(applied, (std::vector<std::string>{"Port=1", "Baud=1200", "Baud=9600"}));
  // Portx, [maybe], [no bracket and the refused line: each reported with its pause.
  EXPECT_EQ(reports(), 4);
  EXPECT_NE(t.out.out.find("line 2:\n'Portx 2'\n"), std::string::npos);
  EXPECT_GE(t.clock.monotonic_ms() - before, 4 * 5000);
  EXPECT_NE(t.out.out.find("Reading configuration file " + dir.path() + "/a.cfg...\n"), std::string::npos);
}

TEST_F(ReadConfig, MissingFileIsReportedAndSkipped) {
  read("none.cfg");
  EXPECT_NE(t.out.out.find(" ...not found or unable to open!\a\n"), std::string::npos);
  EXPECT_TRUE(applied.empty());
}

TEST_F(ReadConfig, IncludedConditionsDoNotLeak) {
  dir.write("main.cfg", "[false]\nPort 9\n[true]\nInclude inc.cfg\nPort 1\n");
  dir.write("inc.cfg", "Baud 1\n[false]\nBaud 2\n");
  read("main.cfg");
  // The [false] in inc.cfg skips Baud 2 but ends with that file: Port 1 in main.cfg is read under
  // the [true] that stood before the Include.
  EXPECT_EQ(applied, (std::vector<std::string>{"Baud=1", "Port=1"}));
}

// A file on the Include stack is refused by its device and inode, whatever name reaches it.
TEST_F(ReadConfig, AFileBeingReadIsNotIncludedAgain) {
  dir.write("SORVATH.Cfg", "Port 1\nInclude SORVATH.Cfg\nInclude sorvath.cfg\nInclude again.cfg\n");
  // A hard link gives the same file a second name that differs in more than case, so comparing
  // names could not find it.
  ASSERT_EQ(::link((dir / "SORVATH.Cfg").c_str(), (dir / "again.cfg").c_str()), 0);
  dir.write("a.cfg", "Port 2\nInclude b.cfg\n");
  dir.write("b.cfg", "Port 3\nInclude a.cfg\n");
  read("SORVATH.Cfg");
  EXPECT_EQ(applied, (std::vector<std::string>{"Port=1"}));
  // One opening and three refused includes give 4, since the reading message is printed before a
  // repeated file is recognised.
  EXPECT_EQ(reads(), 4);
  EXPECT_EQ(count("that file is being read already"), 3);
  applied.clear();
  read("a.cfg");
  EXPECT_EQ(applied, (std::vector<std::string>{"Port=2", "Port=3"}));
  // The same file included one after the other is read each time.
  applied.clear();
  dir.write("twice.cfg", "Include b2.cfg\nInclude b2.cfg\n");
  dir.write("b2.cfg", "Baud 1\n");
  read("twice.cfg");
  EXPECT_EQ(applied, (std::vector<std::string>{"Baud=1", "Baud=1"}));
}

TEST_F(ReadConfig, IncludeDepthAndTotalAreBounded) {
  // A chain of distinct files stops at the depth limit.
  for (int i = 0; i < 2 * kMaxIncludeDepth; ++i)
    dir.write("c" + std::to_string(i) + ".cfg", "Port " + std::to_string(i) + "\nInclude c" + std::to_string(i + 1) + ".cfg\n");
  read("c0.cfg");
  // The first file counts as a level too, so exactly kMaxIncludeDepth files have their Port line
  // applied. Twice that many exist, so the chain cannot end by itself.
  EXPECT_EQ(applied.size(), static_cast<std::size_t>(kMaxIncludeDepth));
  EXPECT_EQ(count("Include nested too deeply"), 1);
  // Each file including the next one three times would read 3^15 files: the total stops it.
  applied.clear();
  t.out.out.clear();
  for (int i = 0; i < kMaxIncludeDepth; ++i) {
    const std::string next = "Include f" + std::to_string(i + 1) + ".cfg\n";
    dir.write("f" + std::to_string(i) + ".cfg", "Port 1\n" + next + next + next);
  }
  read("f0.cfg");
  // Each file applies its Port line before its includes, so the entries count the files read. The
  // one more allowed below is room for the message of a refused file.
  EXPECT_EQ(applied.size(), static_cast<std::size_t>(kMaxIncludedFiles));
  EXPECT_LE(reads(), kMaxIncludedFiles + 1);
}

// Only a regular file is a configuration source: a FIFO (nobody writing), a directory
// and an endless device are refused at once, with the message of a missing file.
TEST_F(ReadConfig, OnlyRegularFilesAreRead) {
  // Opening a FIFO for reading normally waits for a writer, so a reader without the check would
  // hang here and not merely fail.
  ASSERT_EQ(::mkfifo((dir / "fifo.cfg").c_str(), 0600), 0);
  dir.mkdir("dir.cfg");
  ASSERT_EQ(::symlink("/dev/zero", (dir / "zero.cfg").c_str()), 0);
  dir.write("main.cfg", "Include fifo.cfg\nInclude dir.cfg\nInclude zero.cfg\nPort 1\n");
  read("main.cfg");
  EXPECT_EQ(applied, (std::vector<std::string>{"Port=1"}));
  EXPECT_EQ(count(" ...not found or unable to open!\a\n"), 3);
  t.out.out.clear();
  // The rule also holds for the file named first, not only for included ones.
  read("dir.cfg");
  EXPECT_EQ(count(" ...not found or unable to open!\a\n"), 1);
}

TEST_F(ReadConfig, FileNameFoundWithoutRegardToCase) {
  dir.write("sorvath.cfg", "Port 3\n");
  // Only the lower-case name exists on disk, so an exact lookup alone would not find it.
  read("SORVATH.Cfg");
  EXPECT_EQ(applied, (std::vector<std::string>{"Port=3"}));
}

TEST_F(ReadConfig, DebugModeRaisesLogLevel) {
  dir.write("d.cfg", "Port 1\n");
  // The file sets no LogLevel, so the 6 comes from debug mode and not from a keyword.
  t.ctx.settings.debug_mode = 1;
  read("d.cfg");
  EXPECT_EQ(t.ctx.settings.log_level, 6);
}

}  // namespace
}  // namespace sv
