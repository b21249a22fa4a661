/*
 * Exercises the modem layer from its pure helpers up to whole calls. The helpers plan command
 * strings, translate numbers and classify result lines. The later tests send commands to a
 * scripted modem, whose timed replies come back through the serial driver and end up as a return
 * value, a connect rate and flags in the context. There the driver needs its backend attached
 * before it is opened, and time comes from a test clock, so waits of many seconds can be measured
 * exactly. The last test dials over the real TCP backend with a real clock.
 */
#include "core/line/modem.h"

#include <gtest/gtest.h>

#include "core/context.h"
#include "core/line/serial.h"
#include "core/subsystems.h"
#include "platform/process.h"
#include "tests/support/english_messages.h"
#include "tests/support/loopback_port.h"
#include "tests/support/scripted_modem.h"
#include "tests/support/test_context.h"

namespace sv {
namespace {

using test::ScriptedModemBackend;
using test::ScriptedModemRule;
using test::ScriptedModemState;
using test::TestContext;
using A = ModemAction;

// --- Command strings -------------------------------------------------------------------

TEST(ModemString, EscapesBlanksAndCharacterMeanings) {
  // A, T, Z, '\' '~', '|': the escaped '~' goes out plain, '|' is a CR with drain and pause.
  EXPECT_EQ(plan_modem_string("ATZ\\~|", false, false),
            (std::vector<A>{{A::send, 'A'}, {A::send, 'T'}, {A::send, 'Z'}, {A::send, '~'},
                            {A::send, '\r'}, {A::drain}, {A::pause_tenths, 1}}));
  struct Case {
    const char* text;
    bool keep_blanks, slow;
    std::vector<A> plan;
  };
  // Without keep_blanks the blank and the tab vanish, and '-' is dropped. '^' and 'v' drain the
  // output before they move DTR, so bytes already queued leave under the old state. '`' waits a
  // tenth of a second without draining, while '~' drains and then waits ten tenths.
  const Case cases[] = {
      {"A T\t", false, false, {{A::send, 'A'}, {A::send, 'T'}}},
      {"A T", true, false, {{A::send, 'A'}, {A::send, ' '}, {A::send, 'T'}}},
      {"-", false, false, {}},
      {"^v", false, false, {{A::drain}, {A::dtr_high}, {A::drain}, {A::dtr_low}}},
      {"`~", false, false, {{A::pause_tenths, 1}, {A::drain}, {A::pause_tenths, 10}}},
      {"\r", false, false, {{A::send, '\r'}, {A::drain}, {A::pause_tenths, 1}}},
      {"AT", false, true, {{A::send, 'A'}, {A::pause_tenths, 1}, {A::send, 'T'}, {A::pause_tenths, 1}}},
      // An escaped character has no meaning and no SlowModem pause; a lone '\' ends the text.
      {"\\|\\ \\", false, true, {{A::send, '|'}, {A::send, ' '}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(plan_modem_string(c.text, c.keep_blanks, c.slow), c.plan) << '"' << c.text << '"';
}

// --- Numbers ---------------------------------------------------------------------------

TEST(ModemNumbers, DialTranslationFirstMatchCaseSensitive) {
  // The fields are the text to match, what to put before and after the rest, and the length of the
  // match text. "1-503-555-1212" loses its first 6 characters and becomes "9," + "555-1212" + "#".
  const std::vector<DialTranslation> rules = {
      {"1-303-", "", "", 6},
      {"1-503-", "9,", "#", 6},
      {"1-503-5", "never", "", 7},  // an earlier rule matched already
  };
  EXPECT_EQ(translate_number(rules, "1-503-555-1212"), "9,555-1212#");
  EXPECT_EQ(translate_number(rules, "1-303-555-1212"), "555-1212");
  EXPECT_EQ(translate_number(rules, "1-604-555-1212"), "1-604-555-1212");
  EXPECT_EQ(translate_number(rules, "1-503"), "1-503");  // shorter than the match text
  std::vector<DialTranslation> letters = {{"SITE-A", "<", ">", 6}};
  EXPECT_EQ(translate_number(letters, "SITE-A42"), "<42>");
  EXPECT_EQ(translate_number(letters, "site-a42"), "site-a42");
  // An empty match text of length 0 matches and strips nothing, so it puts its prefix before the
  // whole number.
  std::vector<DialTranslation> all = {{"", "XX", "", 0}};
  EXPECT_EQ(translate_number(all, "123"), "XX123");
}

TEST(ModemNumbers, ModemTransChoosesAffixesByNodeType) {
  TestContext t;
  Settings& s = t.ctx.settings;
  s.prefix = "ATDT";
  s.suffix = "|";
  // Entries are node type, prefix, suffix. For type 3 the first entry changes nothing and is
  // passed over, the second decides, and the third is not reached.
  s.modem_translations = {{3, "", ""}, {3, "", "S"}, {3, "ATDP", "X"}, {5, "ATDX", ""}};
  t.ctx.nodelist.current_node.modem = 3;
  select_dial_affixes(t.ctx);
  // The first entry is empty in both, so the second decides: no prefix at all.
  EXPECT_EQ(current_dial_prefix(t.ctx), "");
  EXPECT_EQ(current_dial_suffix(t.ctx), "S");
  // No entry has type 9, so the general Prefix and Suffix apply.
  t.ctx.nodelist.current_node.modem = 9;
  select_dial_affixes(t.ctx);
  EXPECT_EQ(current_dial_prefix(t.ctx), "ATDT");
  EXPECT_EQ(current_dial_suffix(t.ctx), "|");
  t.ctx.nodelist.current_node.modem = 5;
  select_dial_affixes(t.ctx);
  EXPECT_EQ(current_dial_prefix(t.ctx), "ATDX");
  // An entry that sets just the prefix still replaces the suffix: it is empty here, not the
  // general "|".
  EXPECT_EQ(current_dial_suffix(t.ctx), "");
  reset_dial_affixes(t.ctx);
  EXPECT_EQ(current_dial_prefix(t.ctx), "ATDT");
}

TEST(ModemNumbers, ScriptNameOnlyAsPlainFileName) {
  struct Case {
    const char* number;
    bool closed;
    const char* name;  // nullptr: refused
  };
  // The name is what stands between a leading quote and the next one. Path separators of both
  // kinds, "..", a leading dot and an empty name are refused, so a number cannot lead out of the
  // script directory. The closed flag is reported apart from that: a refused name may well have
  // had its closing quote.
  const Case cases[] = {
      {"\"gate\"1-555-1234", true, "gate"},
      {"\"gate.scr\"", true, "gate.scr"},
      {"\"gate", false, nullptr},
      {"\"\"123", true, nullptr},
      {"\"../etc/passwd\"1", true, nullptr},
      {"\"..\"1", true, nullptr},
      {"\".hidden\"1", true, nullptr},
      {"\"a..b\"1", true, nullptr},
      {"\"sub/gate\"1", true, nullptr},
      {"\"sub\\gate\"1", true, nullptr},
      {"\"/abs\"1", true, nullptr},
      {"\"x\r\"y\"", false, nullptr},  // only the first line counts
      {"555-1234", false, nullptr},
  };
  for (const auto& c : cases) {
    // Starts as true so that the rows expecting false prove that the call writes it.
    bool closed = true;
    const auto name = dial_script_name(c.number, &closed);
    EXPECT_EQ(closed, c.closed) << c.number;
    if (c.name)
      EXPECT_EQ(name.value_or("<none>"), c.name) << c.number;
    else
      EXPECT_FALSE(name) << c.number;
  }
  std::string long_name(100, 'n');
  // A 100-character name is accepted, with its length held to kScriptNameMax.
  EXPECT_EQ(dial_script_name("\"" + long_name + "\"")->size(), kScriptNameMax);
}

// --- Classification and the CONNECT line -------------------------------------------

TEST(ModemResponses, BuiltInTableOrderDecides) {
  const auto table = default_modem_responses(false);
  ASSERT_EQ(table.size(), 16u);
  struct Case {
    const char* line;
    std::int16_t kind;
  };
  // Rows match as prefixes and the first hit decides. "RINGING" also begins with "RING", so its
  // ignore row has to come before the ringing one, or a call going out would be taken for one
  // coming in.
  const Case cases[] = {
      {"RINGING", kModemIgnore},       {"RING RESPONSE", kModemIgnore}, {"RING", kModemRinging},
      {"RING 2", kModemRinging},       {"RRING", kModemIgnore},         {"CONNECT 2400", kModemConnect},
      {"BUSY", kModemRetry},           {"VOICE", kModemFailure},        {"ERROR", kModemFailure},
      {"OK", kModemIgnore},            {"NO CARRIER", kModemFailure},   {"NO DIALTONE", kModemIncoming},
      {"NO DIAL TONE", kModemIncoming}, {"DIALING", kModemIgnore},      {"NO ANSWER", kModemFailure},
      {"DIAL TONE", kModemIgnore},     {"+FCO", kModemFax},             {"+FCON", kModemFax},
      {"connect 2400", kModemIgnore},  // case-sensitive prefix
      {" BUSY", kModemIgnore},         {"", kModemIgnore},              {"NMBR = 5551234", kModemIgnore},
  };
  for (const auto& c : cases) EXPECT_EQ(match_modem_response(table, c.line), c.kind) << c.line;
  // With the argument true the same RING line is ignored.
  EXPECT_EQ(match_modem_response(default_modem_responses(true), "RING"), kModemIgnore);
  EXPECT_EQ(match_modem_response(std::vector<ModemResponse>{}, "BUSY"), kModemIgnore);
  // A configured table replaces the built-in rows.
  EXPECT_EQ(match_modem_response(std::vector<ModemResponse>{{"CARRIER", kModemConnect}}, "BUSY"), kModemIgnore);
}

TEST(ModemResponses, ConnectLineRateSuffixAndFax) {
  struct Case {
    const char* line;
    bool is_connect, fax;
    std::uint32_t rate;
    const char* suffix;
  };
  // A missing number means 300. The odd forms 1275, 7512, 75, 212 and 12 are read as 1200, and 103
  // as 300. A number too large for 32 bits is held at 0xFFFFFFFF. The suffix is what follows the
  // digits with leading blanks skipped; for a fax connect it is the fax text and the rate stays 0.
  const Case cases[] = {
      {"CONNECT", true, false, 300, ""},
      {"CONNECT   ", true, false, 300, ""},
      {"CONNECT 1275", true, false, 1200, ""},
      {"CONNECT 7512", true, false, 1200, ""},
      {"CONNECT 75", true, false, 1200, ""},
      {"CONNECT 212", true, false, 1200, ""},
      {"CONNECT 12", true, false, 1200, ""},
      {"CONNECT 103", true, false, 300, ""},
      {"connect 14400/ARQ", true, false, 14400, "/ARQ"},
      {"CONNECT 28800 LAPM V42BIS", true, false, 28800, "LAPM V42BIS"},
      {"CONNECT\t9600 /REL", true, false, 9600, "/REL"},
      {"CONNECT FAX", true, true, 0, "FAX"},
      {"CONNECT fax/class2", true, true, 0, "fax/class2"},
      {"CONNECT 99999999999999 X", true, false, 0xFFFFFFFFu, "X"},
      {"CARRIER 2400", false, false, 0, ""},
  };
  // This parser ignores case, while match_modem_response() does not. A lower-case connect line
  // therefore parses here but is ignored when it arrives through wait_modem_result().
  for (const auto& c : cases) {
    const ConnectInfo i = parse_connect_line(c.line);
    EXPECT_EQ(i.is_connect, c.is_connect) << c.line;
    EXPECT_EQ(i.fax, c.fax) << c.line;
    EXPECT_EQ(i.rate, c.rate) << c.line;
    EXPECT_EQ(i.suffix, c.suffix) << c.line;
  }
}

TEST(ModemResponses, CallerIdLine) {
  struct Case {
    const char* line;
    const char* cid;
    const char* id;
  };
  // The configured text is found anywhere in the line, in either case, and the digits after it are
  // taken up to the first other character. The letter O in place of a number gives nothing, and an
  // empty configured text turns the lookup off.
  const Case cases[] = {
      {"NMBR = 5551234", "NMBR =", "5551234"},
      {"nmbr =    5551234 more", "NMBR =", "5551234"},
      {"TIME=1200 NMBR=0302123456", "nmbr=", "0302123456"},
      {"NMBR = O", "NMBR =", ""},
      {"NAME = JOHN", "NMBR =", ""},
      {"NMBR = 555", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(caller_id_from_line(c.line, c.cid), c.id) << c.line;
  // 200 digits come back as 78, so the result has a fixed upper length whatever the modem sends.
  EXPECT_EQ(caller_id_from_line("NMBR=" + std::string(200, '7'), "NMBR=").size(), 78u);
}

// --- Against the scripted modem ------------------------------------------------------

// A fresh mailer over a scripted modem.
class Bench {
 public:
  // Has to run first in a test. The backend is attached before fossil_init(), which opens port 0
  // on it, and the keyboard is opened after that so that feed() can supply keys. It returns void
  // because ASSERT_EQ requires that.
  void start(std::vector<ScriptedModemRule> rules) {
    modem = test::make_scripted_modem(std::move(rules));
    Context& c = t.ctx;
    c.serial.driver.attach(std::make_unique<ScriptedModemBackend>(modem));
    ASSERT_EQ(fossil_init(c, 0, 6000), kDriverPresent);
    c.serial.driver.keyboard().open(-1, &t.clock, nullptr);
    Settings& s = c.settings;
    s.modem_responses = default_modem_responses(false);
    s.ring_tries = 4;
    // High enough that a test of retries ends by a connect or a key unless it sets its own count.
    s.poll_tries = 500;
    s.baud = 38400;
    s.init = "ATZ|";
    s.prefix = "ATDT";
    // The first character of these texts is the level mark, which logged() compares apart from the
    // rest.
    c.messages.set_for_test(1, "!Could not open script %s.");
    c.messages.set_for_test(23, "!Connection attempt aborted.");
    c.messages.set_for_test(24, "#Modem hang up sequence initiated.");
    c.messages.set_for_test(61, "#Setting baud to %u.");
    c.messages.set_for_test(130, "Dialing");
    c.messages.set_for_test(131, "HangUp");
    c.messages.set_for_test(133, ":Dialing %s");
    c.messages.set_for_test(345, " Modem protocol negotiation filtered.");
    c.messages.set_for_test(432, ":Dialing alternate number %s.");
    c.messages.set_for_test(543, ":Modem not responding OK. Spawning SpawnNoOK command.");
  }
  // Whether a log line (level mark first) was shown, as a part of the shown line.
  bool logged(const std::string& text) const {
    // For "#No Answer" this looks for " Sorv No Answer", goes back to the nearest CR LF and
    // requires '#' right after it. It goes on to later hits because the same words may have been
    // shown before with another mark. The text must not be empty, since substr(1) would throw.
    const std::string& out = t.out.out;
    const std::string rest = " Sorv " + text.substr(1);
    for (std::size_t at = out.find(rest); at != std::string::npos; at = out.find(rest, at + 1)) {
      const std::size_t start = out.rfind("\r\n", at);
      if (start != std::string::npos && out[start + 2] == text[0]) return true;
    }
    return false;
  }

  TestContext t;
  // Shared with the attached backend, so a test can queue input and inspect commands while the
  // driver holds the backend, and can attach a second backend to the same state.
  std::shared_ptr<ScriptedModemState> modem;
};

// The tests call start() themselves, because the modem's rules differ from one to the next.
class ScriptedModemTest : public ::testing::Test, public Bench {};

// Modem text fed to the reader: classification, rate, connect text and the flags it sets.
TEST(ScriptedModem, ResultLinesTable) {
  struct Case {
    const char* text;
    bool fax_in_dir;
    std::int16_t kind;
    std::uint32_t rate;  // connect_rate; 0: no connect
    const char* connect_line;
    const char* suffix;
    std::int16_t bidi, lock;
    const char* cid = "";  // the caller ID of the lines after the result, by ModemCID
    const char* modem_cid = "NMBR =";
  };
  // "CONNECT FAX" has two outcomes. With a fax directory set it is a fax connect without a rate;
  // without one it is an ordinary connect that takes the current rate, 2400, since the line names
  // none.
  const Case cases[] = {
      {"\r\nCONNECT 14400/ARQ\r\n", false, kModemConnect, 14400, "CONNECT 14400/ARQ", "/ARQ", 0, 0},
      {"\r\nconnect 14400/ARQ\r\n", false, kModemIgnore, 0, "", "", 0, 0},  // no row matches lower case
      {"\r\nCONNECT\r\n", false, kModemConnect, 300, "CONNECT", "", 0, 0},
      {"\r\nCONNECT 1275\r\n", false, kModemConnect, 1200, "CONNECT 1275", "", 0, 0},
      {"\r\nCONNECT 2400 JANUS/MNP\r\n", false, kModemConnect, 2400, "CONNECT 2400 JANUS/MNP", "JANUS/MNP", 1, 0},
      {"\r\nCONNECT 9600 /HST\r\n", false, kModemConnect, 9600, "CONNECT 9600 /HST", "/HST", 0, 1},
      {"\r\nCONNECT FAX\r\n", true, kModemFaxConnect, 0, "CONNECT FAX", "", 0, 0},
      {"\r\nCONNECT FAX\r\n", false, kModemConnect, 2400, "CONNECT FAX", "FAX", 0, 0},
      {"\r\n+FCON\r\n", false, kModemFax, 0, "+FCON", "", 0, 0},
      {"\r\nRINGING\r\nRING RESPONSE\r\nBUSY\r\n", false, kModemRetry, 0, "", "", 0, 0},
      {"\r\nRING\r\n", false, kModemRinging, 0, "", "", 0, 0},
      {"\r\nRING\r\n\r\nDATE = 1221\r\nTIME = 1130\r\nNMBR = 5551234\r\n\r\nRING\r\n", false, kModemRinging, 0, "", "",
       0, 0, "5551234"},
      {"RING\rNMBR=0302123456 NAME=X\r", false, kModemRinging, 0, "", "", 0, 0, "0302123456", "nmbr="},
      {"\r\nNO DIALTONE\r\n", false, kModemIncoming, 0, "", "", 0, 0},
      {"\r\nNO CARRIER\r\n", false, kModemFailure, 0, "", "", 0, 0},
      {"", false, kModemIgnore, 0, "", "", 0, 0},  // nothing came
  };
  for (const auto& c : cases) {
    Bench b;
    b.start({});
    TestContext& t = b.t;
    auto& modem = b.modem;
    Settings& s = t.ctx.settings;
    // Both lists are matched without regard to case: "janus" finds JANUS/MNP and sets
    // bidi_connect, "/hs" finds /HST and sets lock_baud_connect.
    s.bidi_ok_list = {{"janus"}};
    s.lock_baud_texts = {"/hs"};
    if (c.fax_in_dir) s.fax_in_dir = "fax";
    t.ctx.run.current_rate = 2400;
    // Cleared so that a rate of 0 after the wait means that no connect set it.
    t.ctx.modem.connect_rate = 0;
    modem->push_input(c.text, 100);
    const std::int16_t kind = wait_modem_result(t.ctx, 3000);
    EXPECT_EQ(kind, c.kind) << c.text;
    EXPECT_EQ(t.ctx.modem.connect_rate, c.rate) << c.text;
    EXPECT_EQ(t.ctx.modem.connect_line, c.connect_line) << c.text;
    EXPECT_EQ(t.ctx.modem.connect_suffix, c.suffix) << c.text;
    EXPECT_EQ(t.ctx.modem.bidi_connect, c.bidi) << c.text;
    EXPECT_EQ(t.ctx.run.lock_baud_connect, c.lock) << c.text;
    std::string cid;
    // Reads on until a second passes without a line. Blank lines are skipped by read_modem_line();
    // otherwise the one after RING would end this loop before the NMBR line came.
    for (;;) {
      const std::string& line = read_modem_line(t.ctx, timer_set(t.ctx, 100), false);
      if (line.empty()) break;
      if (cid.empty()) cid = caller_id_from_line(line, c.modem_cid);
    }
    EXPECT_EQ(cid, c.cid) << c.text;
    if (c.kind == kModemFaxConnect) {
      // A fax connect leaves the port at the rate it had.
      EXPECT_EQ(t.ctx.run.current_rate, 2400u);
    }
  }
}

TEST_F(ScriptedModemTest, RingTriesGivesNoAnswer) {
  start({});
  // With no tries allowed the wait fails before it reads, although a CONNECT is already queued.
  t.ctx.settings.ring_tries = 0;
  modem->push_input("\r\nCONNECT 2400\r\n");
  EXPECT_EQ(wait_modem_result(t.ctx, 3000), kModemFailure);
  EXPECT_TRUE(logged("#No Answer"));
  EXPECT_TRUE(t.ctx.modem.last_modem_response.empty());  // no line was read

  // Four ignored lines, and the fifth pass answers NO ANSWER, on every use.
  t.ctx.settings.ring_tries = 4;
  for (int round = 0; round < 2; ++round) {
    // The CONNECT line of the round before was left unread; without the purge it would be the
    // first line of the next round.
    fossil_purge_input(t.ctx);
    modem->push_input("\r\nRINGING\r\nRRING\r\nOK\r\nDIALING\r\nCONNECT 9600\r\n");
    EXPECT_EQ(wait_modem_result(t.ctx, 3000), kModemFailure) << round;
    EXPECT_EQ(t.ctx.modem.last_modem_response, "DIALING");
  }
}

TEST_F(ScriptedModemTest, LinesAreBoundedAndLogged) {
  start({});
  // The first line is far longer than the limit. Its tail, with the CONNECT in it, is thrown away
  // up to the line end, so it can neither become a line of its own nor be taken for a connect.
  modem->push_input(std::string(300, 'X') + "CONNECT 2400\r\nATDT123\r\n\r\nNO CARRIER\r\n");
  Timer tm = timer_set(t.ctx, 500);
  EXPECT_EQ(read_modem_line(t.ctx, tm, true), std::string(kModemLineMax, 'X'));
  EXPECT_EQ(read_modem_line(t.ctx, tm, true), "ATDT123");
  EXPECT_EQ(read_modem_line(t.ctx, tm, false), "NO CARRIER");
  // The last read passed false, so NO CARRIER was returned but not recorded as the last response.
  EXPECT_EQ(t.ctx.modem.last_modem_response, "ATDT123");
  EXPECT_EQ(read_modem_line(t.ctx, tm, true), "");  // timer ran out
  EXPECT_TRUE(timer_expired(t.ctx, tm));
  EXPECT_TRUE(logged("#XXXXXXXXXX"));
  EXPECT_FALSE(logged("#CONNECT 2400"));
  // A waiting key ends the read at once and stays for the caller.
  t.ctx.serial.driver.keyboard().feed("q");
  modem->push_input("BUSY\r\n");
  EXPECT_EQ(read_modem_line(t.ctx, timer_set(t.ctx, 500), true), "");
  // Request 0x0D answers kNoKey when no key waits, so any other answer shows that the key is still
  // there.
  EXPECT_NE(fossil_request(t.ctx, 0x0D, 0), kNoKey);
}

TEST_F(ScriptedModemTest, InitSendsStringsAndWaitsForQuietLine) {
  // A rule names the start of a command, its replies, and the delay in milliseconds before they
  // come.
  start({{"ATZ", {{"OK"}}, 300}});
  Settings& s = t.ctx.settings;
  s.init = "AT Z|";
  const std::int64_t before = t.clock.monotonic_ms();
  init_modem(t.ctx, s.init);
  EXPECT_EQ(modem->commands, (std::vector<std::string>{"ATZ"}));  // the blank and CR before it are empty
  EXPECT_EQ(modem->dtr_changes, (std::vector<bool>{false, true}));
  // 1 + 0.5 seconds of DTR drop, the reply after 0.3 seconds and then 1 second of quiet.
  EXPECT_GE(t.clock.monotonic_ms() - before, 2700);
  // The parts sum to 2.8 seconds, between the two bounds.
  EXPECT_LT(t.clock.monotonic_ms() - before, 3500);
  // Initialising also puts the port back to the configured baud rate.
  EXPECT_EQ(t.ctx.run.current_rate, 38400u);

  // PreInit takes the DTR drop's place and keeps its blanks; the reply never comes.
  s.pre_init = "AT &F|";
  s.spawn_no_ok = "reset-modem";
  modem->commands.clear();
  modem->dtr_changes.clear();
  init_modem(t.ctx, s.init);
  EXPECT_EQ(modem->commands, (std::vector<std::string>{"AT &F", "ATZ"}));
  EXPECT_TRUE(modem->dtr_changes.empty());
  EXPECT_TRUE(t.runner.calls.empty());  // the modem answered OK

  // No OK: SpawnNoOK runs in mailer mode for the Init string only, with the line released,
  // as the production wiring runs a program.
  install_subsystems(t.ctx);
  s.pre_init.reset();
  modem->rules[0].replies = {{"ERROR"}};
  // Starts as true so that the check below fails if the line was not released while the program
  // ran.
  bool line_open_during_command = true;
  // Releasing the line gives up the backend, so the callback attaches a new one over the same
  // modem state; the port can then be opened again when the command returns.
  t.runner.on_call = [&](const FakeProcessRunner::Call&) {
    line_open_during_command = t.ctx.serial.driver.is_open();
    t.ctx.serial.driver.attach(std::make_unique<ScriptedModemBackend>(modem));
  };
  init_modem(t.ctx, s.init);
  EXPECT_TRUE(t.runner.calls.empty());  // not in mailer mode
  s.mailer_mode = 1;
  // Both strings reach the modem as ATZ and get the ERROR reply, so what keeps the command from
  // running is which string was passed, not what the modem answered.
  s.term_init = "ATZ|";
  init_modem(t.ctx, s.term_init);
  EXPECT_TRUE(t.runner.calls.empty());  // not the Init string
  init_modem(t.ctx, s.init);
  ASSERT_EQ(t.runner.calls.size(), 1u);
  EXPECT_EQ(t.runner.calls[0].argv.back(), "reset-modem");
  EXPECT_FALSE(line_open_during_command);
  // The keyboard has to be opened anew after the line was released and reopened.
  t.ctx.serial.driver.keyboard().open(-1, &t.clock, nullptr);
  EXPECT_TRUE(t.ctx.serial.driver.is_open());
  EXPECT_TRUE(logged(":Modem not responding OK. Spawning SpawnNoOK command."));
}

// A line that never falls quiet (a call still up behind DTRHigh or a PreInit that did
// not break it) must not hold the initialisation for ever.
TEST_F(ScriptedModemTest, InitEndsOnALineThatNeverFallsQuiet) {
  start({});
  Settings& s = t.ctx.settings;
  s.dtr_high = 1;
  for (int i = 0; i < 400; ++i) modem->push_input("x", 500 * i);  // 200 seconds of chatter
  const std::int64_t before = t.clock.monotonic_ms();
  init_modem(t.ctx, s.init);
  // The chatter lasts 200 seconds, so ending within 70 shows that the wait has a limit of its own.
  EXPECT_LT(t.clock.monotonic_ms() - before, 70000);
  // An answering modem is still heard out to the end of its reply.
  modem->pending.clear();
  modem->push_input("\r\nOK\r\n", 2000);
  const std::int64_t again = t.clock.monotonic_ms();
  init_modem(t.ctx, s.init);
  // Two seconds until the reply and one second of quiet after it.
  EXPECT_GE(t.clock.monotonic_ms() - again, 3000);
}

TEST_F(ScriptedModemTest, DialConnectsWithPrefixSuffixAndRate) {
  start({{"ATX4DT", {{"CONNECT 14400/ARQ"}}, 5000}});
  Settings& s = t.ctx.settings;
  s.suffix = "W";
  s.dial_translations = {{"1-503-", "", "", 6}};
  s.modem_translations = {{7, "ATX4DT", "W"}};
  t.ctx.nodelist.current_node.modem = 7;
  select_dial_affixes(t.ctx);
  // The number passes three steps: the translation strips "1-503-" and leaves 555-1212, which is
  // what the log shows; sending drops the '-'; and the affixes of node type 7 go around it, giving
  // ATX4DT5551212W.
  const int r = dial_once(t.ctx, "1-503-555-1212");
  EXPECT_EQ(r, kStatusCarrier);
  EXPECT_EQ(current_dial_prefix(t.ctx), "ATDT");  // back to Prefix after the dial
  EXPECT_EQ(modem->commands.back(), "ATX4DT5551212W");
  EXPECT_TRUE(logged(":Dialing 555-1212"));
  EXPECT_EQ(t.ctx.modem.connect_rate, 14400u);
  EXPECT_EQ(t.ctx.modem.connect_suffix, "/ARQ");
  EXPECT_EQ(t.ctx.run.current_rate, 14400u);
  // Connected: the line stays up for the session.
  EXPECT_TRUE(line_has_carrier(t.ctx));
  // Hanging up sends the Init string, so a count of zero ATZ commands proves that the call was
  // left up.
  EXPECT_EQ(modem->count_commands("ATZ"), 0);
}

// A host:port number goes out as written ('-' kept, 'v' no DTR drop); a phone number
// still has its '-' taken out.
TEST_F(ScriptedModemTest, HostPortNumbersAreSentAsWritten) {
  start({{"ATD", {{"CONNECT 33600"}}, 100}});
  // The three hosts bring the characters that matter in a modem string or in the port split: a
  // '-', a 'v' and extra colons.
  for (const char* host : {"fido-gate.example.net:24554", "node.dev:24554", "[::1]:24554"}) {
    ASSERT_EQ(dial_once(t.ctx, host), kStatusCarrier) << host;
    // Whole: a 'v' taken for DTR low would have cut the command line.
    EXPECT_EQ(modem->commands.back(), std::string("ATDT") + host);
    // Ends the call so that the next host is dialled from an idle line.
    hang_up(t.ctx);
  }
  EXPECT_TRUE(is_host_port("1.2.3.4:0"));
  // These lack a colon, a port or a host, have a blank in the host, or give a port beyond 65535.
  // Port 0 above is accepted.
  for (const char* phone : {"1-503-555-1212", "555:", ":24554", "a b:24554", "host:245540"})
    EXPECT_FALSE(is_host_port(phone)) << phone;
}

TEST_F(ScriptedModemTest, DialBlanksPreDialAndCollision) {
  start({{"ATDT", {{"NO CARRIER"}}}});
  modem->ok_by_default = false;  // a reply to PreDial would be taken for a collision
  Settings& s = t.ctx.settings;
  s.pre_dial = "AT S7=45|";
  s.prefix = "AT DT";
  EXPECT_EQ(dial_number(t.ctx, "555 1212"), 0);
  // PreDial goes out first with its blank kept, while the blanks in the prefix and the number are
  // dropped.
  EXPECT_EQ(modem->commands, (std::vector<std::string>{"AT S7=45", "ATDT5551212"}));
  EXPECT_TRUE(modem->dtr_changes.empty());
  // Data waiting before the dial is a collision, unless NoCollide.
  modem->push_input("RING\r\n");
  // Moves the test clock on so that the queued bytes are in before the dial looks for them.
  t.clock.advance_ms(10);
  EXPECT_EQ(dial_number(t.ctx, "5551212"), -1);
  // Still one: on a collision the dial command is not sent at all.
  EXPECT_EQ(modem->count_commands("ATDT"), 1);
  s.no_collide = 1;
  EXPECT_EQ(dial_number(t.ctx, "5551212"), 0);
  EXPECT_EQ(modem->count_commands("ATDT"), 2);
}

TEST(ScriptedModem, DialResultKinds) {
  struct Case {
    const char* reply;
    int result;
  };
  // A ring or a fax result gives -1 and NO DIALTONE, an incoming kind, gives -2. Zero covers both
  // failure and retry kinds, so VOICE and BUSY look alike to the caller.
  const Case cases[] = {
      {"RING", -1}, {"+FCON", -1}, {"NO DIALTONE", -2}, {"VOICE", 0}, {"BUSY", 0}, {"CONNECT 2400", kStatusCarrier},
  };
  for (const auto& c : cases) {
    // A new bench per row keeps carrier and unread input from reaching the next one.
    Bench b;
    b.start({{"ATDT", {{c.reply}}, 2000}});
    EXPECT_EQ(dial_number(b.t.ctx, "5551212"), c.result) << c.reply;
  }
}

TEST_F(ScriptedModemTest, TimedOutDialStillCountsCarrier) {
  start({{"ATDT", {{}}}});
  // No result line within the 75 seconds, but the carrier (and data) come 0.5 seconds
  // after the wait: taken as connected.
  const std::int64_t begin = t.clock.monotonic_ms();
  // The entry holds the due time, the byte and the carrier state that comes with it.
  modem->pending.push_back({begin + 78000, 'x', true});
  EXPECT_EQ(dial_number(t.ctx, "5551212"), kStatusCarrier);
  EXPECT_LT(t.clock.monotonic_ms() - begin, 80000);
  // Without carrier the same time-out is no connection.
  fossil_purge_input(t.ctx);
  // The purge matters: a byte left waiting would count as a collision and give -1 instead of 0.
  EXPECT_EQ(dial_number(t.ctx, "5551212"), 0);
}

TEST_F(ScriptedModemTest, BusyAndNoAnswerAreRetriedPollTriesTimes) {
  // The replies are used in turn, one per dial, so three tries see BUSY, NO ANSWER and BUSY.
  start({{"ATDT", {{"BUSY"}, {"NO ANSWER"}, {"BUSY"}}, 1000}});
  t.ctx.settings.poll_tries = 3;
  // The outgoing call count and the redraw hook belong to the full-screen mailer display; the next
  // test leaves both settings off and the count stays 0.
  t.ctx.settings.mailer_mode = 1;
  t.ctx.settings.full_screen = 1;
  int redraws = 0;
  t.ctx.schedule.hooks.redraw_today = [&](Context&) { ++redraws; };
  dial_with_retries(t.ctx, "5551212");
  EXPECT_EQ(modem->count_commands("ATDT"), 3);
  EXPECT_EQ(modem->count_commands("ATZ"), 3);  // hung up after every failure
  EXPECT_EQ(t.ctx.schedule.today.calls_out, 3);
  EXPECT_EQ(redraws, 3);
  EXPECT_FALSE(line_has_carrier(t.ctx));
}

TEST_F(ScriptedModemTest, RetriesStopAtConnect) {
  start({{"ATDT", {{"BUSY"}, {"NO ANSWER"}, {"CONNECT 9600"}}, 1000}});
  dial_with_retries(t.ctx, "5551212");
  // Start allows 500 tries, so it is the connect that stops the loop at the third dial.
  EXPECT_EQ(modem->count_commands("ATDT"), 3);
  EXPECT_TRUE(line_has_carrier(t.ctx));
  EXPECT_EQ(t.ctx.modem.connect_rate, 9600u);
  EXPECT_EQ(t.ctx.schedule.today.calls_out, 0);  // no full-screen display
}

TEST_F(ScriptedModemTest, KeyEndsRetries) {
  start({{"ATDT", {{"BUSY"}}, 1000}});
  // The key waits before the first try, so no dial is sent; the attempt still ends with one
  // hang-up.
  t.ctx.serial.driver.keyboard().feed("x");
  dial_with_retries(t.ctx, "5551212");
  EXPECT_EQ(modem->count_commands("ATDT"), 0);
  EXPECT_TRUE(logged("!Connection attempt aborted."));
  EXPECT_EQ(fossil_request(t.ctx, 0x0D, 0), kNoKey);  // the key was read
  EXPECT_EQ(modem->count_commands("ATZ"), 1);
}

TEST_F(ScriptedModemTest, AltNumberOnBusy) {
  start({{"ATDT", {{"BUSY"}, {"BUSY"}, {"CONNECT 2400"}}, 1000}});
  // Pairs of a busy number and its alternate. The search goes by the number first asked for: after
  // 555-2222 is busy too, the third pair is used because it also names 555-1111, and the pair for
  // 555-9999 is skipped.
  t.ctx.settings.alt_numbers = {{"555-1111", "555-2222"}, {"555-9999", "555-0000"}, {"555-1111", "555-3333"}};
  EXPECT_EQ(dial_number(t.ctx, "555-1111"), kStatusCarrier);
  EXPECT_EQ(modem->commands, (std::vector<std::string>{"ATDT5551111", "ATDT5552222", "ATDT5553333"}));
  EXPECT_TRUE(logged(":Dialing alternate number 555-2222."));
  EXPECT_TRUE(logged(":Dialing alternate number 555-3333."));

  // The list runs out: busy is no connection.
  modem->rules[0].replies = {{"BUSY"}};
  modem->commands.clear();
  EXPECT_EQ(dial_number(t.ctx, "555-1111"), 0);
  // The number itself and its two alternates, each dialled once.
  EXPECT_EQ(modem->commands.size(), 3u);
}

TEST_F(ScriptedModemTest, FailedDialHangsUpAndReadsReject) {
  // The dial fails without a reason, and the AfterCallOut command then fetches one. Its second
  // line, "REJECTED 3", contains the configured text and falls within the three lines allowed.
  start({{"ATDT", {{"NO CARRIER"}}, 500}, {"AT%R", {{"OK", "REJECTED 3"}}, 200, 100}});
  Settings& s = t.ctx.settings;
  s.modem_reject = "REJECT";
  s.after_call_out = "AT%R|";
  s.after_call_out_lines = 3;
  EXPECT_EQ(dial_once(t.ctx, "5551212"), 0);
  EXPECT_EQ(t.ctx.modem.modem_rejected, 1);
  EXPECT_EQ(modem->count_commands("ATZ"), 1);
  EXPECT_TRUE(logged("#Modem hang up sequence initiated."));
  // The reject text in the dial's own last line is enough.
  modem->rules[0].replies = {{"NO CARRIER REJECTED"}};
  // A plain OK makes sure that the match can come from the dial's own line alone.
  modem->rules[1].replies = {{"OK"}};
  t.ctx.modem.modem_rejected = 0;
  EXPECT_EQ(dial_once(t.ctx, "5551212"), 0);
  EXPECT_EQ(t.ctx.modem.modem_rejected, 1);
  // Still the one from the first dial: with the rejection already known, the query is not sent
  // again.
  EXPECT_EQ(modem->count_commands("AT%R"), 1);
  modem->rules[0].replies = {{"NO CARRIER"}};
  EXPECT_EQ(dial_once(t.ctx, "5551212"), 0);
  // The flag was 1 after the dial before and the test did not clear it, so dial_once() drops the
  // old verdict itself.
  EXPECT_EQ(t.ctx.modem.modem_rejected, 0);
  // An incoming call is left to the answer code: no hang-up.
  modem->rules[0].replies = {{"NO DIAL"}};
  // Counted beforehand, since the earlier dials have already hung up several times.
  const int hangups = modem->count_commands("ATZ");
  EXPECT_EQ(dial_once(t.ctx, "5551212"), -2);
  EXPECT_EQ(modem->count_commands("ATZ"), hangups);
}

TEST_F(ScriptedModemTest, ScriptNumbersGoToTheHookOnlyWhenPlain) {
  start({});
  std::vector<std::string> handed;
  // Translation comes before the check for a script: "GW-1-555" becomes "gate" in quotes followed
  // by 1-555, and no longer counts as a phone number.
  t.ctx.settings.dial_translations = {{"GW-", "\"gate\"", "", 3}};
  // Without a hook installed, a valid script name ends as a failed dial with a log line.
  EXPECT_EQ(dial_number(t.ctx, "GW-1-555"), 0);
  EXPECT_TRUE(logged("!Could not open script gate."));
  t.ctx.modem.hooks.run_dial_script = [&](Context&, const std::string& n) {
    handed.push_back(n);
    return 1;
  };
  // The hook's return value becomes the result of the dial.
  EXPECT_EQ(dial_number(t.ctx, "GW-1-555"), 1);
  EXPECT_EQ(dial_number(t.ctx, "\"../../bin/x\"1-555"), 0);
  EXPECT_EQ(dial_number(t.ctx, "\"unclosed"), 0);
  // The hook got the whole translated number, quotes included, and was not called for the two
  // refused ones.
  EXPECT_EQ(handed, (std::vector<std::string>{"\"gate\"1-555"}));
  EXPECT_TRUE(logged("!Script name '../../bin/x' refused: not a plain file name."));
  EXPECT_TRUE(modem->commands.empty());
}

TEST_F(ScriptedModemTest, NoiseFilterAndAfterConnect) {
  start({{"ATDT", {{"CONNECT 2400"}}, 500}});
  ASSERT_EQ(dial_number(t.ctx, "1"), kStatusCarrier);
  // Negotiation bytes in both forms keep the filter going; other bytes are dropped.
  EXPECT_TRUE(logged(":Dialing 1"));
  EXPECT_FALSE(logged(" Modem protocol negotiation filtered."));
  modem->push_input("\n\x16\x91", 0);
  modem->push_input("A\xFF", 3000);
  // This is 5.3 seconds after the bytes sent at 3000, so the filter has ended by then and B is not
  // eaten.
  modem->push_input("B", 8300);  // after 5 quiet seconds: left for the session
  modem->carrier = true;
  t.ctx.modem.connect_suffix = "";
  filter_connect_noise(t.ctx);
  EXPECT_TRUE(logged(" Modem protocol negotiation filtered."));
  EXPECT_EQ(timed_read_byte(t.ctx, 10), 'B');

  // NoFilter: the bytes stay; only the leading LF goes.
  t.ctx.settings.no_filter = {"/v42"};
  t.ctx.modem.connect_suffix = "/V42BIS";
  modem->push_input("\n\x16", 0);
  t.clock.advance_ms(10);
  filter_connect_noise(t.ctx);
  EXPECT_EQ(timed_read_byte(t.ctx, 0), 0x16);

  // AfterConnect: its lines are read until NO CARRIER.
  t.ctx.settings.after_connect = "ATI|";
  // Four lines are allowed and three are queued, so it is the lower-case "no carrier" that stops
  // the reading, not the limit; LATE does not become the last response.
  t.ctx.settings.after_connect_lines = 4;
  modem->push_input("\r\nV42BIS\r\n", 1000);
  modem->push_input("no carrier\r\n", 1500);
  modem->push_input("LATE\r\n", 2000);
  run_after_connect(t.ctx);
  EXPECT_EQ(t.ctx.modem.last_modem_response, "no carrier");
  // With the carrier up the text is recorded as online data, not as a command.
  EXPECT_NE(modem->online_data.find("ATI\r"), std::string::npos);
}

// ESC during the negotiation drops the call; the key stays for the caller.
TEST_F(ScriptedModemTest, EscapeDuringNoiseFilterDropsDtr) {
  start({});
  modem->carrier = true;
  // These bytes go on for 3.8 seconds and would keep the filter busy, so a return within 2 seconds
  // must come from the key.
  for (int i = 0; i < 20; ++i) modem->push_input("\x16", 200 * i);
  t.ctx.serial.driver.keyboard().feed("\x1b");
  const std::int64_t before = t.clock.monotonic_ms();
  filter_connect_noise(t.ctx);
  EXPECT_LT(t.clock.monotonic_ms() - before, 2000);
  EXPECT_EQ(modem->dtr_changes, (std::vector<bool>{false}));
  EXPECT_NE(fossil_request(t.ctx, 0x0D, 0), kNoKey);
}

TEST_F(ScriptedModemTest, HangUpInitialisesWithTermInitOutsideMailerMode) {
  start({});
  Settings& s = t.ctx.settings;
  s.term_init = "AT&F|";
  // Three hang-ups cover the choice of string: TermInit outside mailer mode, Init in mailer mode,
  // and Init again when TermInit is not set.
  hang_up(t.ctx);
  s.mailer_mode = 1;
  hang_up(t.ctx);
  s.term_init.reset();
  s.mailer_mode = 0;
  t.ctx.run.lock_baud_connect = 1;
  hang_up(t.ctx);
  EXPECT_EQ(modem->commands, (std::vector<std::string>{"AT&F", "ATZ", "ATZ"}));
  EXPECT_EQ(t.ctx.run.lock_baud_connect, 0);
  // Without PreInit the DTR drop breaks the call; with it only the string does.
  EXPECT_EQ(modem->dtr_changes.size(), 6u);
  s.pre_init = "+++~~ATH|";
  hang_up(t.ctx);
  EXPECT_EQ(modem->dtr_changes.size(), 6u);
  EXPECT_EQ(modem->commands.back(), "ATZ");
  // PreInit is sent ahead of the Init string, so the escape sequence ends the call before ATZ
  // resets the modem.
  EXPECT_EQ(modem->count_commands("+++"), 1);
}

TEST_F(ScriptedModemTest, StuckTransmitterReopensThePort) {
  start({});
  t.ctx.settings.mailer_mode = 1;
  t.ctx.settings.full_screen = 1;
  int redraws = 0;
  t.ctx.modem.hooks.redraw_screen = [&](Context&) { ++redraws; };
  // With nothing stuck the wait ends without reopening the port or redrawing the screen.
  wait_output_drained(t.ctx);
  EXPECT_EQ(redraws, 0);

  // One byte that never leaves keeps the output from draining.
  modem->stuck_bytes = 1;
  auto fresh = test::make_scripted_modem();
  // DTR starts low so that raising it on the new line is recorded as a change.
  fresh->dtr = false;
  // Attached ahead of the wait, so that the port reopens on the fresh modem.
  t.ctx.serial.driver.attach(std::make_unique<ScriptedModemBackend>(fresh));
  const std::int64_t before = t.clock.monotonic_ms();
  wait_output_drained(t.ctx);
  EXPECT_GE(t.clock.monotonic_ms() - before, 5000);
  EXPECT_EQ(redraws, 1);
  // The new line is in use, with DTR raised and both directions purged.
  EXPECT_EQ(fresh->dtr_changes, (std::vector<bool>{true}));
  EXPECT_GE(fresh->input_purges, 1);
  EXPECT_GE(fresh->output_purges, 1);
  t.ctx.serial.driver.keyboard().open(-1, &t.clock, nullptr);
}

TEST_F(ScriptedModemTest, BreakAndDtr) {
  start({});
  send_break_for(t.ctx, 50);
  EXPECT_EQ(modem->breaks, 1);
  t.ctx.settings.dtr_high = 1;
  lower_dtr(t.ctx);
  // DTRHigh turns the lowering into nothing, so no change is recorded.
  EXPECT_TRUE(modem->dtr_changes.empty());
  t.ctx.settings.dtr_high = 0;
  lower_dtr(t.ctx);
  EXPECT_EQ(modem->dtr_changes, (std::vector<bool>{false}));
  send_modem_string(t.ctx, std::string_view("^"), false);
  EXPECT_EQ(modem->dtr_changes, (std::vector<bool>{false, true}));
}

}  // namespace
}  // namespace sv

namespace sv {
namespace {

// The TCP line's modem answers a refused connection as BUSY, as a telephone would; the
// log says that the far end refused it.
TEST(TcpLineDial, ARefusedConnectionIsLoggedAsSuch) {
  RealClock clock;
  Environment env = Environment::from_list({});
  PosixProcessRunner runner;
  // Declared before ctx, which writes to it, and so destroyed after it.
  MemoryConsoleOut out;
  Context ctx(clock, env, runner, out);
  test::install_english_messages(ctx.messages);
  ctx.settings.prefix = "ATD";
  ctx.settings.pre_dial = "|";
  // Keeps a reply to the bare CR of PreDial from being taken for a collision, which would give -1
  // before the number is dialled.
  ctx.settings.no_collide = 1;
  ctx.settings.modem_responses = default_modem_responses(false);
  // Stays in scope through the dial, so the port is held as one that refuses connections.
  test::ReservedPort refused;
  std::string error;
  ctx.serial.driver.attach(make_tcp_modem_backend("dial", error));
  ASSERT_EQ(fossil_init(ctx, 0, 6000), kDriverPresent);
  const std::string target = "127.0.0.1:" + std::to_string(refused.port());
  // BUSY is a retry kind, so the result is 0 as for any failed dial; the reason for it shows in
  // the log alone.
  EXPECT_EQ(dial_number(ctx, target), 0);
  const std::size_t at = out.out.find(" Sorv " + target + " refused the connection");
  ASSERT_NE(at, std::string::npos) << out.out;
  // The mark must belong to this very line: "! " and eight more characters stand before " Sorv ",
  // which puts it exactly 10 positions ahead. A mark on an earlier line would lie further back.
  EXPECT_EQ(out.out.rfind("! ", at), at - 10) << "marked as an error: " << out.out;
  fossil_deinit(ctx);
}

}  // namespace
}  // namespace sv
