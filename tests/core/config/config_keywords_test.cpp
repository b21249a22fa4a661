/*
 * Tests the configuration keywords from their table down to the settings they fill. Reader holds a
 * fresh context in a temporary directory; its read() writes a text to t.cfg, runs read_config on
 * it and returns what was printed, so a test can check messages and settings together. Settings
 * last from one read() to the next within a Reader, and the tests for refused values and full
 * lists depend on that. The golden dump test instead runs the separate config_dump program and
 * compares its output with a stored file.
 */
#include <gtest/gtest.h>
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include "core/config/config_lists.h"
#include "core/config/config_syntax.h"
#include "core/context.h"
#include "core/startup.h"
#include "tests/support/reader_messages.h"
#include "tests/support/test_context.h"

namespace sv {
namespace {

using test::ScopedChdir;
using test::TempDir;
using test::TestContext;

void set_messages(Context& ctx) { test::set_reader_messages(ctx.messages); }

// A fresh mailer reading configuration texts from a temporary directory.
struct Reader {
  // The order of these members matters: dir must exist before cd takes its path, and as
  // destruction runs in reverse, cd is gone before dir is.
  TestContext t;
  TempDir dir;
  ScopedChdir cd{dir.path()};
  Reader() {
    set_messages(t.ctx);
    startup_defaults(t.ctx);
  }
  // Reads the text as a configuration file; returns what was printed meanwhile.
  std::string read(const std::string& text) {
    // The same file name is used for each call, so line numbers in messages start again at 1. Only
    // the captured output is cleared; the settings stay as the previous call left them.
    dir.write("t.cfg", text);
    t.out.out.clear();
    read_config(t.ctx, "t.cfg");
    return t.out.out;
  }
  // Returns a reference to the live settings, so a value read through it after another read() is
  // the new one.
  Settings& s() { return t.ctx.settings; }
};

constexpr const char* kIllegal = "Unknown or illegal config line in t.cfg";

// --- The table --------------------------------------------------------------------------

TEST(ConfigKeywordTable, HoldsEveryKeywordOnceWithItsLength) {
  // The 241 rows are 240 keywords and a closing row of length 0. The loops over the table stop at
  // i + 1 < size to leave that closing row out.
  auto table = config_keywords();
  ASSERT_EQ(table.size(), 241u);
  EXPECT_EQ(table.back().entry.length, 0);
  std::set<std::string> names;
  int conditions = 0;
  for (std::size_t i = 0; i + 1 < table.size(); ++i) {
    const auto& k = table[i];
    EXPECT_EQ(k.entry.length, std::strlen(k.entry.name)) << k.entry.name;
    std::string lower = k.entry.name;
    // Names are compared in lower case because find_keyword ignores case, so two spellings of one
    // word would be duplicates. The unsigned char cast keeps tolower defined for negative char
    // values.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_TRUE(names.insert(lower).second) << "twice: " << k.entry.name;
    // A row without a handler marks the condition line. Exactly one may exist, the "[" row; a
    // keyword added without its handler is caught here.
    if (k.handler == nullptr) {
      ++conditions;
      EXPECT_STREQ(k.entry.name, "[");
    }
  }
  EXPECT_EQ(conditions, 1);
  EXPECT_EQ(names.size(), 240u);
}

TEST(ConfigKeywordTable, NoKeywordMatchesAnother) {
  auto table = config_keywords();
  std::vector<KeywordEntry> all;
  for (const auto& k : table) all.push_back(k.entry);
  for (std::size_t i = 0; i + 1 < table.size(); ++i) {
    // A table of one keyword and the closing row shows whether this keyword alone accepts the
    // word. A search of the whole table gives one row as its answer, so a second keyword that also
    // matched could stay hidden.
    const KeywordEntry row[] = {table[i].entry, {0, ""}};
    for (std::size_t j = 0; j + 1 < table.size(); ++j) {
      if (i == j) continue;
      // The other keyword as a word, alone and followed by an argument.
      std::string word = table[j].entry.name;
      EXPECT_EQ(find_keyword(word, row), -1) << table[i].entry.name << " matches " << word;
      EXPECT_EQ(find_keyword(word + " 1", row), -1) << table[i].entry.name << " matches " << word;
    }
    std::string own = std::string(table[i].entry.name) + " x";
    // find_keyword counts rows from 1, so the keyword at index 0 must be found as row 1; -1 means
    // no match.
    EXPECT_EQ(find_keyword(own, all), static_cast<int>(i) + 1) << own;
  }
}

// --- A configuration with every keyword ----------------------------------------------

std::string slurp(const std::string& path) {
  // Binary mode keeps the bytes as stored, so line endings count in the comparison. A file that
  // cannot be opened gives an empty text, not an error.
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

TEST(ConfigKeywordDump, EveryKeywordGivesTheGoldenDump) {
  const std::string fixtures = std::string(SV_SOURCE_DIR) + "/tests/core/config/fixtures/";
  TempDir dir;
  // The directories are made before the run because directory keywords refuse a path that does not
  // exist, as the refused values further down show.
  for (const char* d : {"Downloads", "Fax", "Flags", "Out", "Ipc", "Known", "Prot", "In", "Nodelist",
                        "Scripts", "Swap", "Task"})
    dir.mkdir(d);
  dir.write("SORVATH.Cfg", slurp(fixtures + "every_keyword.cfg"));
  dir.write("Included.Cfg", slurp(fixtures + "Included.Cfg"));
  // The cd comes first so that the relative names in the configuration and both output files lie
  // in the temporary directory. The dump and the reader's messages go to separate files, so
  // messages cannot disturb the comparison. Joining with && makes the status nonzero if either
  // step fails.
  const std::string cmd = "cd '" + dir.path() + "' && '" + SV_BINARY_DIR + "/config_dump' SORVATH.Cfg >dump.txt 2>err.txt";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  const std::string got = dir.read("dump.txt");
  const std::string want = slurp(fixtures + "every_keyword.golden");
  EXPECT_EQ(got, want) << "reader output:\n" << dir.read("err.txt");
  // Only the lines that are meant to be refused are reported.
  EXPECT_EQ(dir.read("err.txt").find("illegal"), std::string::npos) << dir.read("err.txt");
  // The newline in front ties the match to the start of a line, so that a text such as "10
  // Requests Allowed." would not satisfy it.
  EXPECT_NE(dir.read("err.txt").find("\n0 Requests Allowed.\n"), std::string::npos) << dir.read("err.txt");
}

// Keywords that set one field each get a case of their own: the dump of a file holding
// them all cannot tell them apart.
TEST(ConfigKeywordDump, KeywordsThatShareAFieldEachSetIt) {
  // Pairs a configuration line with a function that shows the field it sets as text, so fields of
  // different types can share one loop.
  struct Case {
    const char* line;
    std::function<std::string(const Settings&)> value;
    const char* expected;
  };
  // Shows both version flags together, so that a keyword which sets one and wrongly leaves the
  // other set would be seen.
  auto v67 = [](const Settings& s) { return std::to_string(s.version6) + "/" + std::to_string(s.version7); };
  const Case cases[] = {
      {"TaskView", [](const Settings& s) { return std::to_string(s.probe_topview); }, "1"},
      {"TopView", [](const Settings& s) { return std::to_string(s.probe_topview); }, "1"},
      {"JanusBaud 9600", [](const Settings& s) { return std::to_string(s.janus_baud); }, "9600"},
      {"BiDiBaud 14400", [](const Settings& s) { return std::to_string(s.janus_baud); }, "14400"},
      {"NewNodeList", v67, "1/0"},
      {"Version6", v67, "1/0"},
      {"Version7", v67, "0/1"},
  };
  for (const Case& c : cases) {
    Reader r;
    // The startup value must differ from the expected one; otherwise a keyword that did nothing
    // would pass the second check.
    const std::string before = c.value(r.s());
    r.read(std::string(c.line) + "\n");
    EXPECT_NE(c.value(r.s()), before) << c.line;
    EXPECT_EQ(c.value(r.s()), c.expected) << c.line;
  }
}

// --- Refused values ---------------------------------------------------------------------

struct BadValue {
  const char* good;
  const char* bad;
  const char* message;  // printed for the bad line
  std::function<std::string(const Context&)> value;
};

std::string str(long long v) { return std::to_string(v); }

TEST(ConfigKeywordValues, RefusedValuesKeepTheEarlierValue) {
  // Several cases sit just past a limit: Port 33, MaxPort 40, LogLevel 7, Shell 10 and
  // ErrLevelShell 256. Where a line fills two fields, as KnownMaxTime does, value() joins both, so
  // a line that was refused only after its first number had been stored would show. Slots are
  // shown with "-" when empty; the Shell case looks at the first and the last slot, so a command
  // for number 10 that landed in either is noticed.
  const BadValue cases[] = {
      {"Port 3", "Port 0", "Illegal port: 0", [](const Context& c) { return str(c.settings.port); }},
      {"Port 3", "Port 33", "Illegal port: 33", [](const Context& c) { return str(c.settings.config_port); }},
      {"MaxPort 4", "MaxPort 40", "Ridiculous MAXport value: 40", [](const Context& c) { return str(c.settings.max_port); }},
      {"LogLevel 3", "LogLevel 7", "LogLevel must be", [](const Context& c) { return str(c.settings.log_level); }},
      {"LogLevel 3", "LogLevel 0", "LogLevel must be", [](const Context& c) { return str(c.settings.log_level); }},
      {"Carrier 80", "Carrier 0", "Illegal CARRIER mask: 0", [](const Context& c) { return str(c.settings.carrier_mask); }},
      {"Carrier 80", "Carrier zz", "Illegal CARRIER mask: zz", [](const Context& c) { return str(c.settings.carrier_mask); }},
      {"Carrier 80", "Carrier 1FFFF", "Illegal CARRIER mask: 1FFFF", [](const Context& c) { return str(c.settings.carrier_mask); }},
      {"Baud 9600", "Baud 14400", kIllegal, [](const Context& c) { return str(c.settings.baud) + "/" + str(c.settings.baud_code); }},
      {"Baud 9600", "Baud 57600", kIllegal, [](const Context& c) { return str(c.settings.baud); }},
      {"TimeOut 30", "TimeOut 700", kIllegal, [](const Context& c) { return str(c.settings.time_out); }},
      {"BlankWait 10", "BlankWait 1000", kIllegal, [](const Context& c) { return str(c.settings.blank_wait); }},
      {"BlankWait 10", "BlankWait -1", kIllegal, [](const Context& c) { return str(c.settings.blank_wait); }},
      {"MaxTime 10", "MaxTime 600", kIllegal, [](const Context& c) { return str(c.settings.normal_limits.max_time); }},
      {"KnownMaxTime 10 20", "KnownMaxTime 1 99999999", kIllegal,
       [](const Context& c) { return str(c.settings.known_limits.max_time) + "/" + str(c.settings.known_limits.max_time2); }},
      {"MaxReq 5", "MaxReq 70000", kIllegal, [](const Context& c) { return str(c.settings.normal_limits.max_requests); }},
      {"ReadHoldTime 5", "ReadHoldTime 99999999", kIllegal, [](const Context& c) { return str(c.settings.read_hold_time); }},
      {"PollTries 3", "PollTries 40000", kIllegal, [](const Context& c) { return str(c.settings.poll_tries); }},
      {"JanusBaud 9600", "JanusBaud 9999999999", kIllegal, [](const Context& c) { return str(c.settings.janus_baud); }},
      {"Shell 1 ./One", "Shell 10 ./Ten", "Shell number 10 is out of range 1-9.\n",
       [](const Context& c) { return c.settings.shells[0].value_or("-") + c.settings.shells[8].value_or("-"); }},
      {"ErrLevelShell 5 ./Five", "ErrLevelShell 256 ./Big", "ErrLevelShell number 256 out of range 1 - 255.",
       [](const Context& c) { return c.settings.errlevel_shell[5].value_or("-"); }},
      {"Macro 1 x", "Macro 10 y", "Macro number 10 is out of range 1-9.\n",
       [](const Context& c) { return c.settings.macros[0].value_or("-"); }},
      // Shown as written, not cut to its first nine digits.
      {"Macro 1 x", "Macro 1234567890 y", "Macro number 1234567890 is out of range 1-9.\n",
       [](const Context& c) { return c.settings.macros[0].value_or("-"); }},
      {"ExtSession 1 ./Ext", "ExtSession 0 ./Other", kIllegal,
       [](const Context& c) { return str(c.settings.ext_session_mask) + c.settings.ext_session_command.value_or("-"); }},
      {"ExtSession 1 ./Ext", "ExtSession ./Other", kIllegal, [](const Context& c) { return str(c.settings.ext_session_mask); }},
      {"ChangeMailTo hold", "ChangeMailTo fast", kIllegal, [](const Context& c) { return std::string(1, c.settings.change_mail_to); }},
      {"NoFilter /A", "NoFilter", kIllegal, [](const Context& c) { return str(static_cast<long long>(c.settings.no_filter.size())); }},
      {"AltNumber 1 2", "AltNumber 3", "Alternate number missing from AltNumber.",
       [](const Context& c) { return str(static_cast<long long>(c.settings.alt_numbers.size())); }},
      {"SRIF ./Srif $s", "SRIF ./Srif $s $d", kIllegal, [](const Context& c) { return c.settings.srif_template.value_or("-"); }},
      {"SRIF ./Srif $s", "SRIF ./Srif $s $s", kIllegal, [](const Context& c) { return c.settings.srif_template.value_or("-"); }},
      {"PutEnv A=1", "PutEnv Nothing", kIllegal, [](const Context& c) { return c.env.get("NOTHING").value_or("-"); }},
      {"Boss 1:2/3", "Boss", kIllegal, [](const Context& c) { return str(c.settings.boss.node); }},
      {"TimeSync 1:2/3 60", "TimeSync 1:2/3 99999999999", kIllegal, [](const Context& c) { return str(c.settings.time_sync_max); }},
      {"Hold .", "Hold Missing", "Directory 'Missing' does not exist!", [](const Context& c) { return c.settings.hold.value_or("-"); }},
      {"Flags .", "Flags Missing", "Directory 'Missing' does not exist!", [](const Context& c) { return c.settings.flags.value_or("-"); }},
      {"NetMail .", "NetMail Missing", "Directory 'Missing' does not exist!", [](const Context& c) { return c.settings.net_mail.value_or("-"); }},
      {"NetFile .", "NetFile Missing", "Directory 'Missing' does not exist!",
       [](const Context& c) { return c.settings.normal_limits.inbound_dir.value_or("-"); }},
      {"KnownInbound .", "KnownInbound Missing", "Directory 'Missing' does not exist!",
       [](const Context& c) { return c.settings.known_limits.inbound_dir.value_or("-"); }},
      {"TaskPath .", "TaskPath Missing", "Directory 'Missing' does not exist!", [](const Context& c) { return c.settings.task_path; }},
  };
  for (const auto& c : cases) {
    // A new Reader for each case keeps a value set by one case from deciding the next.
    Reader r;
    std::string out = r.read(std::string(c.good) + "\n");
    // The good line must be accepted, or the later comparison would only show that two refused
    // lines changed nothing.
    EXPECT_EQ(out.find("illegal"), std::string::npos) << c.good << ": " << out;
    // Taken after the good line and before the bad one: the rule is that the earlier configured
    // value survives, not that the default returns.
    const std::string before = c.value(r.t.ctx);
    out = r.read(std::string(c.bad) + "\n");
    EXPECT_NE(out.find(c.message), std::string::npos) << c.bad << " printed: " << out;
    EXPECT_EQ(c.value(r.t.ctx), before) << c.bad;
  }
}

TEST(ConfigKeywordValues, AnIllegalLineIsReportedAfterAPause) {
  Reader r;
  // The pause is measured on the context's own clock, the one the reader is given, as the
  // difference between two readings.
  const std::int64_t start = r.t.clock.monotonic_ms();
  std::string out = r.read("Baud 14400\n");
  // The whole output is compared, so an additional message would fail as well as a missing one.
  // The refused line is repeated in quotes under its number.
  EXPECT_EQ(out, "Reading configuration file t.cfg...\nUnknown or illegal config line in t.cfg, line 1:\n'Baud 14400'\n");
  EXPECT_GE(r.t.clock.monotonic_ms() - start, 5000);
}

TEST(ConfigKeywordValues, ARefusedPasswordIsNotEchoed) {
  Reader r;
  // A valid password is set first, so the last check can show that the refused line did not
  // replace it. The second word makes the next line illegal, and the report must print asterisks
  // where it would otherwise repeat the argument.
  r.read("BossPwd Good1\n");
  std::string out = r.read("BossPwd two words\n");
  EXPECT_NE(out.find("'BossPwd ********'"), std::string::npos) << out;
  EXPECT_EQ(out.find("two"), std::string::npos) << out;
  EXPECT_EQ(r.s().boss_pwd.value_or("-"), "Good1");
}

TEST(ConfigKeywordValues, PartsOfTheValueRules) {
  struct Case {
    const char* line;
    std::function<long long(const Settings&)> value;
    long long want;
  };
  // Some cases pack two fields into one number. Port 8 gives 708: port 7, counted from 0, times
  // 100, plus max_port 8. MaxTime 5 7 gives 300 * 1000 + 420, both in seconds. TimeOut counts in
  // hundredths: 30 becomes 3000, and 5 would be 500 but is raised to 2000. ReInitTime multiplies
  // by 6000, so 4 becomes 24000; 0 counts as 1, while 20 and -3 both end at 60000. StartBlkLen
  // 4096 is lowered to 1024. FaxBaud stores a code, with -1 for a speed it does not know.
  const Case cases[] = {
      {"Port 8", [](const Settings& s) { return s.port * 100 + s.max_port; }, 708},
      {"LogLevel 6", [](const Settings& s) { return s.log_level; }, 6},
      {"LogLevel -6", [](const Settings& s) { return s.log_level; }, -6},
      {"TimeOut 5", [](const Settings& s) { return s.time_out; }, 2000},
      {"TimeOut 30", [](const Settings& s) { return s.time_out; }, 3000},
      {"TimeOut 655", [](const Settings& s) { return s.time_out; }, 65500},
      {"StartBlkLen 4096", [](const Settings& s) { return s.start_blk_len; }, 1024},
      {"StartBlkLen 64", [](const Settings& s) { return s.start_blk_len; }, 64},
      {"ReInitTime 0", [](const Settings& s) { return s.re_init_time; }, 6000},
      {"ReInitTime 20", [](const Settings& s) { return s.re_init_time; }, 60000},
      {"ReInitTime -3", [](const Settings& s) { return s.re_init_time; }, 60000},
      {"ReInitTime 4", [](const Settings& s) { return s.re_init_time; }, 24000},
      {"BoxType 5", [](const Settings& s) { return s.box_type; }, 1},
      {"BoxType 3", [](const Settings& s) { return s.box_type; }, 3},
      {"CursorCol 1", [](const Settings& s) { return s.cursor_col; }, 0},
      {"ReadHoldTime 10", [](const Settings& s) { return s.read_hold_time; }, 600},
      {"MaxTime 5 7", [](const Settings& s) { return s.normal_limits.max_time * 1000 + s.normal_limits.max_time2; }, 300420},
      {"RecentActivityLines 0", [](const Settings& s) { return s.recent_activity_lines; }, 0},
      {"CostUnit x5", [](const Settings& s) { return s.cost_unit; }, 0},
      {"CacheHold", [](const Settings& s) { return s.cache_hold * 10 + s.cache_stats; }, 20},
      {"CacheHold 1 STATS", [](const Settings& s) { return s.cache_hold * 10 + s.cache_stats; }, 11},
      {"ScreenBlank", [](const Settings& s) { return s.screen_blank * 10 + s.blank_wake_mode; }, 11},
      {"ScreenBlank CALLS", [](const Settings& s) { return s.screen_blank * 10 + s.blank_wake_mode; }, 10},
      {"LockBaud", [](const Settings& s) { return s.lock_baud; }, 1},
      {"LockBaud 9600", [](const Settings& s) { return s.lock_baud; }, 9600},
      {"FTS-0001", [](const Settings& s) { return s.no_sealink + s.no_resync + s.no_slo + s.no_wazoo + s.no_emsi; }, 5},
      {"Version7", [](const Settings& s) { return s.version7 * 10 + s.version6; }, 10},
      {"NoZones", [](const Settings& s) { return s.no_zones * 10 + s.no_emsi; }, 11},
      {"Zone 0", [](const Settings& s) { return s.zone; }, 0},
      {"FaxBaud 1000", [](const Settings& s) { return s.fax_baud; }, -1},
      {"FaxBaud 9600", [](const Settings& s) { return s.fax_baud; }, 4},
  };
  for (const auto& c : cases) {
    // Starting afresh matters here because one line may leave fields set that another case reads,
    // as the two TimeOut and LogLevel groups do.
    Reader r;
    r.read(std::string(c.line) + "\n");
    EXPECT_EQ(c.value(r.s()), c.want) << c.line;
  }
}

TEST(ConfigKeywordValues, TextsWithAFormOfTheirOwn) {
  Reader r;
  // One text holds the lines so that they also have to live beside each other. StatusLog appears
  // twice to show that the later line replaces the earlier one.
  const std::string out = r.read(
      "StatusLog First.Log\nStatusLog Second.Log\n"
      "Shell 2 ./Bin/MixedCase.Sh -X\nErrLevelShell 42 ./Bin/Level.Sh Arg\nErrLevelShell 43\n"
      "ProtocolPreference hzj\nAfterMail QUICK ./Mail.Sh\nAfterCall ATI|\nAfterConnect 4 AT&V|\n"
      "DoingMail Busy\nEnterBBS Esc\nMaxReq 0\nNetMail $AREA\nShortCostLog\nMailFlag\n"
      "SRIF ./Srif.Sh $s\nPutEnv myVar=Mixed=Case\nSpawnInit ./Once.Sh arg\n"
      "ExtrnMail FAX\nExtrnMail 12 CONNECT FAX\n"
      "ConditionalPoll XOR 1:2/3 64 600 NMBR = 123\nConditionalPoll AND 1:2/4\n");
  const Settings& s = r.s();
  EXPECT_EQ(s.status_log.value_or("-"), "First.Log");
  EXPECT_EQ(s.shells[1].value_or("-"), "./Bin/MixedCase.Sh -X");
  // The number picks the slot directly, without subtracting 1 as Shell does: Shell 2 lands in
  // shells[1], but ErrLevelShell 42 in errlevel_shell[42].
  EXPECT_EQ(s.errlevel_shell[42].value_or("-"), "./Bin/Level.Sh Arg");
  // A number without a command leaves its slot empty.
  EXPECT_FALSE(s.errlevel_shell[43]);
  EXPECT_EQ(s.protocol_preference.value_or("-"), "HZJ");
  // QUICK is taken off the front of the argument and kept as a flag; only the rest is the command.
  EXPECT_EQ(s.after_mail_quick, 1);
  EXPECT_EQ(s.after_mail.value_or("-"), "./Mail.Sh");
  EXPECT_EQ(s.after_call.value_or("-"), "ATI|");
  // The leading number is optional: AfterCall has none and gets 0 lines, AfterConnect 4 gets 4,
  // and the number does not remain in the text.
  EXPECT_EQ(s.after_call_lines, 0);
  EXPECT_EQ(s.after_connect.value_or("-"), "AT&V|");
  EXPECT_EQ(s.after_connect_lines, 4);
  // The carriage returns are added by the handler, two on each side here and one on each side for
  // EnterBBS.
  EXPECT_EQ(r.t.ctx.run.doing_mail, "\r\rBusy\r\r");
  EXPECT_EQ(r.t.ctx.run.enter_bbs, "\rEsc\r");
  EXPECT_NE(out.find("0 Requests Allowed.\n"), std::string::npos) << out;
  // A value beginning with $ is stored as written, although no directory of that name was made;
  // the NetMail cases above show that an ordinary missing directory is refused.
  EXPECT_EQ(s.net_mail.value_or("-"), "$AREA");
  // ShortCostLog takes no argument here and fills in its own complete format.
  EXPECT_EQ(s.short_cost_log.value_or("-"), "$02y$02m$02d $02H$02M$02S $# $14A $6B $4s $4c $4r $8i $8o $8C $4Y");
  EXPECT_EQ(s.mail_flag.value_or("-"), "");
  // The $s is rewritten as %s. A second placeholder is refused, as the SRIF cases above show.
  EXPECT_EQ(s.srif_template.value_or("-"), "./Srif.Sh %s");
  // The variable name is stored in upper case and ends at the first equals sign; the value keeps
  // its case and its own equals sign.
  EXPECT_EQ(r.t.env.get("MYVAR").value_or("-"), "Mixed=Case");
  // SpawnInit runs its command while the file is being read, and exactly once. The command and its
  // argument reach the runner together as the last element of argv.
  ASSERT_EQ(r.t.runner.calls.size(), 1u);
  EXPECT_EQ(r.t.runner.calls[0].argv.back(), "./Once.Sh arg");
  ASSERT_EQ(s.extrn_mail_texts.size(), 2u);
  // Without a number the level is 99. The two lists run in parallel, so level i belongs to text i.
  EXPECT_EQ(s.extrn_mail_levels[0], 99);
  EXPECT_EQ(s.extrn_mail_texts[0], "FAX");
  EXPECT_EQ(s.extrn_mail_levels[1], 12);
  EXPECT_EQ(s.extrn_mail_texts[1], "CONNECT FAX");
  ASSERT_EQ(s.conditional_poll_count, 2);
  // XOR clears and_flag and AND sets it. In the first line the fields follow in order: address, 64
  // for the held amount, 600 for the window, and the remainder with its blanks as the caller text.
  // The second line stops after the address, so its caller text is absent.
  EXPECT_EQ(s.conditional_polls[0].and_flag, 0);
  EXPECT_EQ(s.conditional_polls[0].address.node, 3);
  EXPECT_EQ(s.conditional_polls[0].min_hold_kb, 64);
  EXPECT_EQ(s.conditional_polls[0].window_seconds, 600u);
  EXPECT_EQ(s.conditional_polls[0].cid_text.value_or("-"), "NMBR = 123");
  EXPECT_EQ(s.conditional_polls[1].and_flag, 1);
  EXPECT_EQ(s.conditional_polls[1].address.node, 4);
  EXPECT_FALSE(s.conditional_polls[1].cid_text);
}

TEST(ConfigKeywordValues, DirectoriesKeepTheirCase) {
  Reader r;
  r.dir.mkdir("Mixed/CaseDir");
  // Two lines name directories that exist and two name ones that do not, so accepted and refused
  // paths are checked in one pass. Mixed exists as the parent of the directory made above.
  const std::string out = r.read("Hold Mixed/CaseDir/\nFlags Missing/Dir\nNetFile Mixed\nTaskPath Nowhere\n");
  // The trailing slash is taken off before the backslash is added, so the stored path ends in one
  // separator only.
  EXPECT_EQ(r.s().hold.value_or("-"), "Mixed/CaseDir\\");
  EXPECT_EQ(r.s().normal_limits.inbound_dir.value_or("-"), "Mixed\\");
  EXPECT_FALSE(r.s().flags);
  EXPECT_NE(out.find("Directory 'Missing/Dir' does not exist!"), std::string::npos) << out;
  EXPECT_EQ(r.s().task_path, "");
}

TEST(ConfigKeywordValues, OwnAddressesTakeTheZoneFirst) {
  Reader r;
  // Zone has to come before the addresses: they name only net and node, and take zone 3 from the
  // setting already made. The second one adds point 2 after the dot.
  r.read("Zone 3\nAddress 250/10\nAka 250/11.2\n");
  const Settings& s = r.s();
  ASSERT_EQ(s.own_address_count, 2);
  EXPECT_EQ(s.own_addresses[0].zone, 3);
  EXPECT_EQ(s.own_addresses[0].net, 250);
  EXPECT_EQ(s.own_addresses[0].node, 10);
  EXPECT_EQ(s.own_addresses[1].zone, 3);
  EXPECT_EQ(s.own_addresses[1].point, 2);
  EXPECT_EQ(s.zone, 3);
}

TEST(ConfigKeywordValues, AFirstAddressWithoutItsZoneTakesTheZoneInEveryForm) {
  struct Case {
    const char* config;
    int zone;
  };
  // The first three forms leave the zone out, with a plain address, a point and a domain, and must
  // take 3 from the Zone line. The last names zone 4 itself; that wins for the address and also
  // replaces the zone setting.
  const Case cases[] = {
      {"Zone 3\nAddress 250/10\n", 3},
      {"Zone 3\nPoint 250/10.1\n", 3},
      {"Zone 3\nAddress 250/10.1@testnet\n", 3},
      {"Zone 3\nAddress 4:250/10.1\n", 4},
  };
  for (const auto& c : cases) {
    Reader r;
    r.read(c.config);
    ASSERT_EQ(r.s().own_address_count, 1) << c.config;
    EXPECT_EQ(r.s().own_addresses[0].zone, c.zone) << c.config;
    EXPECT_EQ(r.s().own_addresses[0].net, 250) << c.config;
    EXPECT_EQ(r.s().zone, c.zone) << c.config;
  }
}

// --- Lists with a fixed capacity -------------------------------------------------------

TEST(ConfigKeywordLists, TheEntryPastTheCapacityIsRefusedWithAMessage) {
  // The argument function makes a different entry for each index, and count reads the length of
  // the list, which is a vector for some keywords and a separate counter for others.
  struct Case {
    std::string keyword;
    std::size_t capacity;
    std::function<std::string(std::size_t)> argument;
    std::function<std::size_t(const Context&)> count;
  };
  const Case cases[] = {
      {"Address", 100, [](std::size_t i) { return "1:2/" + std::to_string(i + 1); },
       [](const Context& c) { return static_cast<std::size_t>(c.settings.own_address_count); }},
      {"ExtrnMail", 16, [](std::size_t i) { return "TEXT" + std::to_string(i); },
       [](const Context& c) { return c.settings.extrn_mail_texts.size(); }},
      {"ConditionalPoll", 101, [](std::size_t i) { return "OR 1:2/" + std::to_string(i + 1) + " 1 2 T"; },
       [](const Context& c) { return static_cast<std::size_t>(c.settings.conditional_poll_count); }},
      {"LockBaud", 16, [](std::size_t i) { return "/S" + std::to_string(i); },
       [](const Context& c) { return c.settings.lock_baud_texts.size(); }},
      {"NoFilter", 16, [](std::size_t i) { return "/F" + std::to_string(i); },
       [](const Context& c) { return c.settings.no_filter.size(); }},
      {"Protocol", 5, [](std::size_t i) { return "./P" + std::to_string(i) + ".Exe"; },
       [](const Context& c) { return c.settings.protocols.size(); }},
  };
  for (const auto& c : cases) {
    Reader r;
    std::string text;
    // Fills the list to its last place within one file. No message may appear yet, which fixes the
    // limit at the capacity itself and not one below it.
    for (std::size_t i = 0; i < c.capacity; ++i) text += c.keyword + " " + c.argument(i) + "\n";
    EXPECT_EQ(r.read(text).find("no room"), std::string::npos) << c.keyword;
    EXPECT_EQ(c.count(r.t.ctx), c.capacity) << c.keyword;
    const std::string out = r.read(c.keyword + " " + c.argument(c.capacity) + "\n");
    EXPECT_NE(out.find("line 1: no room for more than " + std::to_string(c.capacity)), std::string::npos)
        << c.keyword << ": " << out;
    EXPECT_EQ(c.count(r.t.ctx), c.capacity) << c.keyword;
  }
}

TEST(ConfigKeywordLists, BuildersFollowTheirLineForms) {
  Reader r;
  const std::string out = r.read(
      "Macro 2 ATZ|ATDT1|\nMacro 2 AT|\n"
      "Dial 1-555- 9,/#\nDial 1-800-VERYLONGMATCHTEXTHERE X\nDial ;comment\n"
      "ModemTrans 300 ATS0/ATX1\n"
      "JanusOK /ARQ/V42BIS/LAPM-WITH-A-LONG-SUFFIX\nBiDiOK\n"
      "AltNumber\nAltNumber 555 666 777\n"
      "Callback 5550100 1:2/3\nCallback 5550101 not-an-address\n"
      "BannerCID 555*  Hello there\nBannerCID 777\n");
  const Settings& s = r.s();
  // The second Macro 2 line replaces the first, and the bar at its end is stored as a carriage
  // return.
  EXPECT_EQ(s.macros[1].value_or("-"), "AT\r");
  // Three Dial lines give two entries: the one whose argument starts with a semicolon is a
  // comment.
  ASSERT_EQ(s.dial_translations.size(), 2u);
  // The argument splits at the blank and then at the slash: "1-555- 9,/#" gives the match
  // "1-555-", the prefix "9," and the suffix "#". The match length is 6.
  EXPECT_EQ(s.dial_translations[0].match, "1-555-");
  EXPECT_EQ(s.dial_translations[0].prefix, "9,");
  EXPECT_EQ(s.dial_translations[0].suffix, "#");
  EXPECT_EQ(s.dial_translations[0].match_length, 6);
  // A match text that is too long is cut to the limit, and the entry is still added.
  EXPECT_EQ(s.dial_translations[1].match.size(), kDialTextMax);
  ASSERT_EQ(s.modem_translations.size(), 1u);
  // Only the low byte of the type is kept: 300 - 256 = 44.
  EXPECT_EQ(s.modem_translations[0].modem_type, 300 & 0xff);
  EXPECT_EQ(s.modem_translations[0].prefix, "ATS0");
  EXPECT_EQ(s.modem_translations[0].suffix, "ATX1");
  // JanusOK and BiDiOK feed the same list. BiDiOK without a text adds nothing, so one entry
  // remains, cut to its limit.
  ASSERT_EQ(s.bidi_ok_list.size(), 1u);
  EXPECT_EQ(s.bidi_ok_list[0].text.size(), kBidiOkTextMax);
  EXPECT_NE(out.find("Primary number missing from AltNumber."), std::string::npos);
  ASSERT_EQ(s.alt_numbers.size(), 1u);
  // The first word is the primary number; everything after it, blanks included, is the alternate.
  EXPECT_EQ(s.alt_numbers[0].alternate, "666 777");
  ASSERT_EQ(s.callbacks.size(), 1u);
  NetAddress a{};
  EXPECT_TRUE(find_callback_entry(r.t.ctx, "5550100", a));
  EXPECT_EQ(a.node, 3);
  // The whole number has to match: "555010" is only the beginning of the stored "5550100" and must
  // not be found.
  EXPECT_FALSE(find_callback_entry(r.t.ctx, "555010", a));
  // Only the second Callback line is bad. It is the twelfth line of the text above, so adding or
  // removing a line before it changes this number.
  EXPECT_NE(out.find("line 12:\n'Callback 5550101 not-an-address'"), std::string::npos) << out;
  ASSERT_EQ(s.banner_cids.size(), 2u);
  EXPECT_EQ(s.banner_cids[0].id, "555*");
  EXPECT_EQ(s.banner_cids[0].text.value_or("-"), "Hello there");
  // An entry with an id alone is kept, with its text absent.
  EXPECT_FALSE(s.banner_cids[1].text);
}

TEST(ConfigKeywordLists, TheFirstModemLineReplacesTheBuiltInList) {
  Reader r;
  // Stands in for the default list, so the test can tell whether the first configured line clears
  // it.
  r.s().modem_responses.push_back(ModemResponse{"BUILT-IN", 1});
  r.read("ModemConnect CONNECT\nModemFax +FCON\n");
  // Two entries, not three and not one: the first line drops the existing list, and the second
  // adds to the new one. modem_responses_given records that the change has happened, so it is not
  // repeated.
  ASSERT_EQ(r.s().modem_responses.size(), 2u);
  EXPECT_EQ(r.s().modem_responses[0].text, "CONNECT");
  EXPECT_EQ(r.s().modem_responses[0].kind, 2);
  EXPECT_EQ(r.s().modem_responses[1].kind, 16);
  EXPECT_EQ(r.s().modem_responses_given, 1);
}

TEST(ConfigKeywordLists, AModemLineWithoutATextIsRefusedAndKeepsTheBuiltInList) {
  Reader r;
  r.s().modem_responses.push_back(ModemResponse{"BUILT-IN", 1});
  // The text must be checked before the list is cleared. If the order were reversed, this refused
  // line would leave the mailer without any modem responses.
  const std::string out = r.read("ModemFailure\n");
  EXPECT_NE(out.find("line 1:\n'ModemFailure'"), std::string::npos) << out;
  ASSERT_EQ(r.s().modem_responses.size(), 1u);
  EXPECT_EQ(r.s().modem_responses[0].text, "BUILT-IN");
  EXPECT_EQ(r.s().modem_responses_given, 0);
}

TEST(ConfigKeywordLists, IncludeThatIncludesItselfStops) {
  Reader r;
  // PollTries stands after the Include that is refused, so its value shows that reading goes on
  // with the next line of the same file.
  r.dir.write("self.cfg", "Include self.cfg\nPollTries 4\n");
  const std::string out = r.read("Include self.cfg\n");
  EXPECT_NE(out.find("that file is being read already"), std::string::npos);
  EXPECT_EQ(r.s().poll_tries, 4);
}

}  // namespace
}  // namespace sv
