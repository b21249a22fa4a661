// Dial scripts against the scripted modem on the fake clock.
#include "core/mailer/scripts.h"

#include <gtest/gtest.h>

#include "core/line/modem.h"
#include "core/line/serial.h"
#include "core/subsystems.h"
#include "tests/support/english_messages.h"
#include "tests/support/scripted_modem.h"
#include "tests/support/session_peer.h"
#include "tests/support/test_context.h"

namespace sv {
namespace {

using test::ScriptedModemRule;

// The text between the quotes names the script and the rest is the dial text, which splits at the
// '-': 0161-555 gives area code 0161 and phone 555. With nothing after the quotes the parts are
// empty strings, but a missing opening or closing quote gives no result at all, so a caller must
// test the result before using it.
TEST(ScriptNumber, Parts) {
  const auto n = split_script_number("\"gate\"0161-555");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->name, "gate");
  EXPECT_EQ(n->dial_text, "0161-555");
  EXPECT_EQ(n->area_code, "0161");
  EXPECT_EQ(n->phone, "555");

  const auto bare = split_script_number("\"gate\"");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->dial_text, "");
  EXPECT_EQ(bare->phone, "");
  // Thirteen digits come back as ten, so the area code is cut at ten characters; the "-9" stands
  // after the line break and yields no phone.
  const auto long_area = split_script_number("\"g\"0123456789012\r\n-9");
  ASSERT_TRUE(long_area);
  EXPECT_EQ(long_area->area_code, "0123456789");  // only the first line counts, no '-' in it
  EXPECT_EQ(long_area->phone, "");
  EXPECT_FALSE(split_script_number("\"unclosed"));
  EXPECT_FALSE(split_script_number("0161-555"));
}

TEST(ScriptTimeWindow, AcrossMidnight) {
  // Times are minutes since midnight. The start, 1320, is greater than the end, 360, so the window
  // wraps: 1410 lies after the start and 60 before the end, while 720 is neither. Both ends belong
  // to the window.
  const int start = 22 * 60, end = 6 * 60;
  EXPECT_TRUE(in_time_window(start, end, 23 * 60 + 30));
  EXPECT_TRUE(in_time_window(start, end, 1 * 60));
  EXPECT_FALSE(in_time_window(start, end, 12 * 60));
  EXPECT_TRUE(in_time_window(start, end, start));
  EXPECT_TRUE(in_time_window(start, end, end));
  EXPECT_TRUE(in_time_window(9 * 60, 17 * 60, 12 * 60));
  EXPECT_FALSE(in_time_window(9 * 60, 17 * 60, 18 * 60));
}

// Fixture that writes script text into a temporary directory and runs it against a modem whose
// answers the test sets. modem_ is shared with the backend handed to the driver, so a test can
// still queue input and read what was written after the driver has taken the backend over. Time
// comes from the fake clock of tc_, which is how waits of many minutes can be measured exactly.
class DialScript : public ::testing::Test {
 protected:
  void SetUp() override {
    test::install_english_messages(ctx().messages);
    dir_.mkdir("scripts");
    // The trailing slash is needed: the script name is appended directly to this path, as the test
    // of the missing script shows.
    ctx().settings.script_path = dir_.path() + "/scripts/";
    ctx().settings.full_screen = 0;
    ctx().settings.modem_responses = default_modem_responses(false);
    ctx().settings.baud = 38400;
  }
  Context& ctx() { return tc_.ctx; }
  // The backend is attached before fossil_init, which must then report a driver present. The
  // keyboard shares the fake clock. A failed ASSERT leaves only this helper, not the test that
  // called it.
  void open_line(std::vector<ScriptedModemRule> rules = {}) {
    modem_ = test::make_scripted_modem(std::move(rules));
    ctx().serial.driver.attach(std::make_unique<test::ScriptedModemBackend>(modem_));
    ASSERT_EQ(fossil_init(ctx(), 0, 6000), kDriverPresent);
    ctx().serial.driver.keyboard().open(-1, &tc_.clock, nullptr);
    fossil_get_info(ctx());
  }
  // Writes the script anew on each call, so one test can run several scripts in turn. It opens a
  // line without rules only when none is open yet, so a test that needs modem rules or queued
  // input must call open_line() first. The result is 0 when the script fails.
  int run(const std::string& script, const std::string& number = "\"gate\"0161-555") {
    dir_.write("scripts/gate", script);
    if (!modem_) open_line();
    return run_dial_script(ctx(), number);
  }
  // Log lines and screen text are read from the same captured output, and nothing in this fixture
  // clears it between two runs of one test.
  bool logged(const std::string& line) const { return test::logged(tc_.out.out, line); }
  const std::string& screen() const { return tc_.out.out; }
  std::int64_t now() { return tc_.clock.monotonic_ms(); }

  test::TestContext tc_;
  test::TempDir dir_;
  std::shared_ptr<test::ScriptedModemState> modem_;
};

TEST_F(DialScript, DialSendsTheDialTextByTheModemRulesAndSessionEndsIt) {
  open_line({{"ATDT", {{"CONNECT 9600"}}, 100}});
  EXPECT_NE(run("; log into the gate\nxmit ATDT\ndial\nsession\n"), 0);
  EXPECT_TRUE(logged(":Dialing 0161-555 with script 'gate'."));
  ASSERT_EQ(modem_->commands.size(), 1u);
  EXPECT_EQ(modem_->commands[0], "ATDT0161555");
  EXPECT_NE(screen().find("Script Line 003: dial"), std::string::npos);
}

TEST_F(DialScript, AreaCodePhoneAndSpeed) {
  ctx().run.current_rate = 9600;
  // At 9600 speed sends "96", the rate without its last two digits. In xmit a '|' becomes a
  // carriage return, while rawxmit sends '|' and the backslash as they stand; hence the single \r
  // at the end of the expected bytes.
  EXPECT_NE(run("areacode\nxmit ,\nphone\nxmit ,\nspeed\nrawxmit |\\|\nxmit |\nsession\n"), 0);
  EXPECT_EQ(modem_->written, "0161,555,96|\\|\r");
}

TEST_F(DialScript, NoSessionFailsAtTheLastLine) {
  EXPECT_EQ(run("xmit AT\n\n; end\n"), 0);
  EXPECT_TRUE(logged("+Script 'gate' failed at line 3."));
  EXPECT_FALSE(modem_->dtr);
}

TEST_F(DialScript, AnUnknownCommandOrAFailingOneEndsTheScript) {
  EXPECT_EQ(run("xmit AT\nfrobnicate\nsession\n"), 0);
  EXPECT_TRUE(logged("+Script 'gate' failed at line 2."));
  // A known command with a slot number it does not accept fails just as an unknown command does,
  // at its own line.
  EXPECT_EQ(run("pattern 9 x\nsession\n"), 0);
  EXPECT_TRUE(logged("+Script 'gate' failed at line 1."));
}

// download and upload go to the terminal's transfers with their letter and file name;
// any other letter, or an upload without a name, fails the script.
TEST_F(DialScript, DownloadAndUploadTakeTheTerminalsTransfers) {
  std::vector<std::string> calls;
  ctx().terminal.hooks.receive_files = [&](Context&, const std::string& name, std::uint8_t letter, bool ext) {
    calls.push_back("get " + std::string(1, static_cast<char>(letter)) + name + (ext ? " ext" : ""));
    return 1;
  };
  ctx().terminal.hooks.send_files = [&](Context&, const std::string& path, std::uint8_t letter, bool ext) {
    calls.push_back("send " + std::string(1, static_cast<char>(letter)) + " " + path + (ext ? " ext" : ""));
    return 1;
  };
  // The letters reach the hooks in upper case, and the run of blanks before the upload's file name
  // is dropped. The download passes an empty name, so its entry is just "get Z".
  EXPECT_EQ(run("download z\nupload s   /tmp/x.zip\nsession\n"), 1);
  EXPECT_EQ(calls, (std::vector<std::string>{"get Z", "send S /tmp/x.zip"}));
  EXPECT_EQ(run("download x\nsession\n"), 0);
  EXPECT_EQ(run("upload z\nsession\n"), 0);
  // Still two calls: the refused letter and the upload without a name fail before a hook is
  // reached.
  EXPECT_EQ(calls.size(), 2u);
}

TEST_F(DialScript, WaitWithoutSecondsIsFortySecondsThenItsLabel) {
  const auto start = now();
  // A wait of 0 seconds takes the default of 40. No input ever comes, so the time-out jumps to
  // :next and skips the xmit between.
  EXPECT_NE(run("pattern 0 login:\nwait 0 next\nxmit NOT\n:next\nsession\n"), 0);
  EXPECT_GE(now() - start, 40000);
  EXPECT_LT(now() - start, 41000);
  EXPECT_EQ(modem_->written.find("NOT"), std::string::npos);
}

TEST_F(DialScript, WaitMatchesAPatternAcrossNoise) {
  open_line();
  // The literal is split after \x9b because the '2' would otherwise be read as another hex digit.
  // "log " and "logi " are false starts of the pattern, so the matcher must begin again after a
  // partial match. The input is due after 3000 ms, well before the 20 seconds run out.
  modem_->push_input("\x9b" "2Jlog logi login: ", 3000);
  const auto start = now();
  EXPECT_NE(run("pattern 1 login:\npattern 2 busy\nwait 20\nsession\n"), 0);
  EXPECT_GE(now() - start, 3000);
  EXPECT_LT(now() - start, 4000);
  // The remote's bytes are echoed as plain text only: a C1 introducer does not become ESC.
  EXPECT_EQ(screen().find("\x1b[2J"), std::string::npos);
  EXPECT_NE(screen().find("log logi login:"), std::string::npos);
}

TEST_F(DialScript, IfSlotAfterAMatchAndAfterATimeOut) {
  const std::string script =
      "pattern 2 ok\nwait 5\nif 2 ok\nxmit TIMEOUT\nsession\n:ok\nxmit MATCHED\nsession\n";
  open_line();
  modem_->push_input("it is ok", 500);
  EXPECT_NE(run(script), 0);
  EXPECT_EQ(modem_->written, "MATCHED");

  // A new modem on a reopened line starts with nothing written and no input left, so the second
  // half sees a real time-out.
  modem_.reset();
  fossil_deinit(ctx());
  open_line();
  // After a time-out (its label carries the script on) the if does not branch.
  EXPECT_NE(run("pattern 2 ok\nwait 5 on\n:on\nif 2 ok\nxmit TIMEOUT\nsession\n:ok\nxmit MATCHED\nsession\n"), 0);
  EXPECT_EQ(modem_->written, "TIMEOUT");
}

TEST_F(DialScript, IfBpsWithAndWithoutABlank) {
  ctx().run.current_rate = 9600;
  open_line();
  EXPECT_NE(run("if BPS9600 fast\nxmit SLOW\nsession\n:fast\nxmit FAST\nsession\n"), 0);
  EXPECT_EQ(modem_->written, "FAST");
  // The written bytes add up over runs, so they are cleared before the next script is checked.
  modem_->written.clear();
  EXPECT_NE(run("if BPS2400 fast\nxmit SLOW\nsession\n:fast\nxmit FAST\nsession\n"), 0);
  EXPECT_EQ(modem_->written, "SLOW");
  // With a blank the rate compares, but the label sought is "9600 fast": not there.
  EXPECT_EQ(run("if BPS 9600 fast\nxmit SLOW\nsession\n:fast\nxmit FAST\nsession\n"), 0);
  EXPECT_TRUE(logged("+Script 'gate' failed at line 6."));
}

TEST_F(DialScript, AbortWindowByTheClock) {
  struct Case {
    int hour, minute;
    bool runs;
  };
  // The script must fail while the clock is inside the window, on either side of midnight, and run
  // outside it.
  for (const Case c : {Case{23, 30, false}, Case{1, 0, false}, Case{12, 0, true}}) {
    tc_.clock.set_local(2026, 12, 27, c.hour, c.minute);
    EXPECT_EQ(run("abort 22:00 06:00\nsession\n") != 0, c.runs) << c.hour << ":" << c.minute;
  }
  // The clock still stands at 12:00, where the full window let the script run, so it is the
  // missing end time that fails this one.
  EXPECT_EQ(run("abort 22:00\nsession\n"), 0);
}

TEST_F(DialScript, CommSetsTheDataFormat) {
  // The serial fields hold codes, not the figures typed: 7 data bits become 2 and 8 become 3, E
  // becomes 0x18 and n becomes 0, one stop bit is 0 and two are 0x04. The parity letter is taken
  // in either case.
  EXPECT_NE(run("comm 7E1\nsession\n"), 0);
  EXPECT_EQ(ctx().serial.line_word_length, 2);
  EXPECT_EQ(ctx().serial.line_parity, 0x18);
  EXPECT_EQ(ctx().serial.line_stop_bits, 0);
  EXPECT_NE(run("comm 8n2\nsession\n"), 0);
  EXPECT_EQ(ctx().serial.line_word_length, 3);
  EXPECT_EQ(ctx().serial.line_parity, 0);
  EXPECT_EQ(ctx().serial.line_stop_bits, 0x04);
}

TEST_F(DialScript, BreakAndBaud) {
  EXPECT_NE(run("break 50\nbaud 9600\nsession\n"), 0);
  EXPECT_EQ(modem_->breaks, 1);
  EXPECT_EQ(ctx().run.current_rate, 9600u);
  EXPECT_EQ(run("baud 1234\nsession\n"), 0);  // a rate the table refuses
}

TEST_F(DialScript, OnTheTcpLineBreakCommAndBaudDoNothingAndSaySoOnce) {
  std::string error;
  auto tcp = make_fossil_backend("tcp:dial", error);
  ASSERT_TRUE(tcp) << error;
  ctx().serial.driver.attach(std::move(tcp));
  ASSERT_EQ(fossil_init(ctx(), 0, 6000), kDriverPresent);
  const auto rate = ctx().run.current_rate;
  // The script is run directly because modem_ is empty here, and run() would put the scripted
  // modem in place of the TCP line.
  dir_.write("scripts/gate", "break 10\ncomm 7E1\nbaud 1200\nsession\n");
  EXPECT_NE(run_dial_script(ctx(), "\"gate\""), 0);
  EXPECT_EQ(ctx().run.current_rate, rate);
  EXPECT_EQ(ctx().serial.line_word_length, 3);
  const std::string line = "#Script line 1: break does nothing on a network line.";
  EXPECT_TRUE(logged(line));
  // The second search starts one character after the first hit, so finding nothing proves that
  // comm and baud added no message of their own.
  EXPECT_EQ(screen().find("does nothing", screen().find("does nothing") + 1), std::string::npos);
  fossil_deinit(ctx());
}

TEST_F(DialScript, TheMasterTimerBoundsEveryWait) {
  open_line({{"ATDT", {{}}, 0}});  // a dial that never answers
  auto start = now();
  // The timer of 5 seconds cuts the wait of 60 short and fails the script. The wait has no label,
  // but the log line shows that the master timer ended it.
  EXPECT_EQ(run("timer 5\npattern 0 never\nwait 60\nsession\n"), 0);
  EXPECT_LT(now() - start, 6000);
  EXPECT_TRUE(logged("+Master script timer expired."));
  start = now();
  EXPECT_EQ(run("timer 3\nxmit ATDT\ndial\nsession\n"), 0);
  EXPECT_LT(now() - start, 4000);
  // 16-bit hundredths: a timer of 700 seconds is 655.35 seconds, not 44.
  start = now();
  // 700 seconds are 70000 hundredths, held at 65535; wrapped around they would be 4464, about 44
  // seconds. The first wait times out at 650 and goes on to :x, and the second is cut off 5.35
  // seconds later.
  EXPECT_EQ(run("timer 700\npattern 0 never\nwait 650 x\n:x\nwait 650\nsession\n"), 0);
  EXPECT_GE(now() - start, 655000);
  EXPECT_LT(now() - start, 656000);
}

TEST_F(DialScript, LabelsForwardBackwardAndTooMany) {
  open_line();
  // The forward goto records "back" on the way; the backward goto finds it.
  EXPECT_NE(run("goto fwd\n:back\nxmit B\nsession\n:fwd\nxmit F\ngoto back\n"), 0);
  EXPECT_EQ(modem_->written, "FB");
  // A loop passes its labels again and again without using up the table.
  modem_->written.clear();
  std::string loop = "pattern 0 go\n:top\n:inner\nwait 1 again\nsession\n:again\nxmit .\n";
  // Each pass waits one second, times out to :again and sends a dot, until "go" arrives after 60
  // seconds and the wait falls through to session. That is about 60 passes over three labels, far
  // more than the 51 different ones that are refused below.
  modem_->push_input("go", 60000);
  EXPECT_NE(run(loop + "goto top\n"), 0);
  EXPECT_GE(modem_->written.size(), 55u);
  std::string many;
  for (int i = 0; i < 51; ++i) many += ":l" + std::to_string(i) + "\n";
  EXPECT_EQ(run(many + "session\n"), 0);
  EXPECT_TRUE(logged("!Too many labels in script."));
}

TEST_F(DialScript, XmitTextsAreMaskedOnScreenAndInTheLog) {
  EXPECT_NE(run("xmit s3cret-pw|\nrawxmit r4w-pw\nsession\n"), 0);
  // Masking touches only what is shown: the modem still gets the real text.
  EXPECT_NE(modem_->written.find("r4w-pw"), std::string::npos);
  EXPECT_EQ(screen().find("s3cret"), std::string::npos) << screen();
  EXPECT_EQ(screen().find("r4w-pw"), std::string::npos);
  EXPECT_NE(screen().find("Script Line 001: xmit ********"), std::string::npos);
}

TEST_F(DialScript, NoWazooAndNoEmsiCountUp) {
  // Command words are matched whatever their case. Each command adds one to its counter for the
  // session.
  EXPECT_NE(run("NoWaZOO\nnoemsi\nsession\n"), 0);
  EXPECT_EQ(ctx().run.session_no_wazoo, 1);
  EXPECT_EQ(ctx().run.session_no_emsi, 1);
}

TEST_F(DialScript, HostileNamesOpenNothingOutsideScriptPath) {
  // Each name, were it taken, would open a planted script that ends in success.
  dir_.mkdir("a/b/scripts/etc");
  // The script path lies two levels down so that "../../etc/passwd" would lead to the planted
  // a/etc/passwd, and "/etc/x" appended to it would reach the planted etc/x. A refusal therefore
  // cannot be mistaken for a file that was not found.
  ctx().settings.script_path = dir_.path() + "/a/b/scripts/";
  dir_.write("a/etc/passwd", "session\n");
  dir_.write("a/b/scripts/etc/x", "session\n");
  dir_.write("a/b/scripts/.hidden", "session\n");
  dir_.write("a/b/scripts/ok", "session\n");
  open_line();
  for (const char* name : {"../../etc/passwd", "/etc/x", ".hidden", "etc/x", "etc\\x"}) {
    EXPECT_EQ(run_dial_script(ctx(), std::string("\"") + name + "\"1-555"), 0) << name;
    EXPECT_TRUE(logged(std::string("!Script name '") + name + "' refused: not a plain file name.")) << name;
  }
  // A plain name in the same directory runs, so the refusals above come from the names and not
  // from the path.
  EXPECT_NE(run_dial_script(ctx(), "\"ok\"1-555"), 0);
  // The dialler's own path refuses them before the script is looked for.
  install_subsystems(ctx());
  EXPECT_EQ(dial_number(ctx(), "\"../../etc/passwd\"1"), 0);
  EXPECT_EQ(dial_number(ctx(), "\".hidden\"1"), 0);
  EXPECT_NE(dial_number(ctx(), "\"ok\"1"), 0);
}

TEST_F(DialScript, AMissingScriptIsLoggedWithItsPath) {
  open_line();
  EXPECT_EQ(run_dial_script(ctx(), "\"nothere\"1"), 0);
  EXPECT_TRUE(logged("!Could not open script " + *ctx().settings.script_path + "nothere."));
}

}  // namespace
}  // namespace sv

namespace sv {
namespace {

// port N takes the line the environment names for port N, and keeps the old one when
// that cannot be opened.
TEST(DialScriptPort, ChoosesTheConfiguredLineOrKeepsTheOldOne) {
  // The environment names a line for ports 1 and 2 but none for port 3, which is what makes the
  // second script fail.
  test::TestContext tc({"SORVATH_PORT1=tcp:dial", "SORVATH_PORT2=tcp:dial"});
  test::TempDir dir;
  Context& ctx = tc.ctx;
  test::install_english_messages(ctx.messages);
  ctx.settings.script_path = dir.path() + "/";
  ctx.settings.full_screen = 0;
  ASSERT_EQ(fossil_init(ctx, 0, 6000), kDriverPresent);
  dir.write("two", "port 2\nsession\n");
  EXPECT_NE(run_dial_script(ctx, "\"two\""), 0);
  // Scripts count ports from 1 and the setting counts from 0, so "port 2" is stored as 1.
  EXPECT_EQ(ctx.settings.port, 1);
  EXPECT_TRUE(ctx.serial.driver.is_open());
  dir.write("three", "port 3\nsession\n");
  // The failed change ends the script but leaves port 2 selected and its line open.
  EXPECT_EQ(run_dial_script(ctx, "\"three\""), 0);
  EXPECT_EQ(ctx.settings.port, 1);
  EXPECT_TRUE(ctx.serial.driver.is_open());
  fossil_deinit(ctx);
}

}  // namespace
}  // namespace sv
