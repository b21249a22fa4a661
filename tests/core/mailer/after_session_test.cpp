/*
 * Checks what the mailer does once a session is over: the programs it runs, the lines it logs and
 * the exit code it ends with. Each test marks in the context what arrived and calls run(), which
 * turns a thrown ExitRequest into a number. The fake runner records commands instead of starting
 * them. The error levels come from the fixture's single event, so a current_event of -1 takes them
 * out of play.
 */
#include "core/mailer/after_session.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "core/program_exit.h"
#include "tests/core/mailer/mailer_bench.h"

namespace sv {
namespace {

class AfterSessionTest : public ::testing::Test, public test::MailerBench {
 protected:
  AfterSessionTest() {
    start_modem();
    // The port stays open around the programs, so the scripted modem stays the line.
    ctx.settings.share_port = 1;
    EventRecord e;
    e.days = 0x7F;
    e.length = 1440;
    e.errorlevels[1] = 20;  // E2: mail
    e.errorlevels[2] = 30;  // E3: compressed mail
    e.errorlevels[3] = 40;  // E4: the first extension pattern
    e.errorlevel_exts[0] = "TIC";
    e.fax_errorlevel = 50;
    e.extra_text = " /x";
    ctx.schedule.events.push_back(e);
    ctx.schedule.current_event = 0;
  }
  // The exit code the mailer ended with, -1 when it went on.
  int run() {
    try {
      run_after_session_exits(ctx);
    } catch (const ExitRequest& e) {
      return e.code;
    }
    return -1;
  }
  std::vector<std::string> commands() const {
    std::vector<std::string> v;
    // A command run through the shell stands third in argv, after the shell and its option. A
    // shorter call is listed by its program name, so argv needs at least one entry.
    for (const auto& c : t.runner.calls) v.push_back(c.argv.size() > 2 ? c.argv[2] : c.argv[0]);
    return v;
  }
  std::vector<std::string> colon_lines() const {
    std::vector<std::string> v;
    // With position 0, rfind is a prefix test. The rescan line is dropped because the tables
    // compare whole lists and name only the lines of exits and shells.
    for (const auto& l : log())
      if (l[0] == ':' && l.rfind(":Rescanning", 0) != 0) v.push_back(l);
    return v;
  }
};

TEST_F(AfterSessionTest, OrderOfTheExitsAndShells) {
  struct Case {
    const char* name;
    bool compressed, extension, fax, mail;
    std::vector<int> shells;  // levels with an ErrLevelShell command
    std::vector<std::string> lines;
    std::vector<std::string> ran;
    int code;
  };
  // The steps come in the order compressed mail, extension, fax, plain mail. A shell lets the run
  // go on and an exit ends it: with a command for level 30 alone, shell30 runs and the extension
  // then exits with 40. With everything shelled, shell20 does not run although got_mail is set.
  const Case cases[] = {
      {"compressed and extension, no commands", true, true, false, true, {},
       {":Exit after compressed mail with errorlevel 30."}, {}, 30},
      {"compressed shell first, then the extension's exit", true, true, false, true, {30},
       {":Shelling after compressed mail with ErrLevelShell 30.", ":Returning from ErrLevelShell.",
        ":Exit after file extension 'TIC' with errorlevel 40."},
       {"shell30"}, 40},
      {"fax shell alone: no exit", false, false, true, false, {50},
       {":Shelling after FAX with ErrLevelShell 50.", ":Returning from ErrLevelShell."}, {"shell50"}, -1},
      {"fax shell, then mail's exit", false, false, true, true, {50},
       {":Shelling after FAX with ErrLevelShell 50.", ":Returning from ErrLevelShell.",
        ":Exit after receiving mail with errorlevel 20."},
       {"shell50"}, 20},
      {"fax without a command exits", false, false, true, false, {}, {":Exit after FAX reception with errorlevel 50."},
       {}, 50},
      {"everything shelled", true, true, true, true, {20, 30, 40, 50},
       {":Shelling after compressed mail with ErrLevelShell 30.", ":Returning from ErrLevelShell.",
        ":Shelling after file extension 'TIC' with ErrLevelShell 40.", ":Returning from ErrLevelShell.",
        ":Shelling after FAX with ErrLevelShell 50.", ":Returning from ErrLevelShell."},
       {"shell30", "shell40", "shell50"}, -1},
      {"mail shelled", false, false, false, true, {20},
       {":Shelling after mail with ErrLevelShell 20.", ":Returning from ErrLevelShell."}, {"shell20"}, -1},
  };
  for (const Case& c : cases) {
    clear_log();
    t.runner.calls.clear();
    // Emptied for each case, or a command from an earlier row would turn a later exit into a
    // shell.
    ctx.settings.errlevel_shell = {};
    for (int level : c.shells) ctx.settings.errlevel_shell[static_cast<std::size_t>(level)] = format("shell%d", level);
    ctx.run.got_compressed_mail = c.compressed;
    ctx.run.got_extension[0] = c.extension;
    ctx.mailer.got_fax = c.fax;
    ctx.mailer.got_mail = c.mail;
    EXPECT_EQ(run(), c.code) << c.name;
    EXPECT_EQ(colon_lines(), c.lines) << c.name;
    EXPECT_EQ(commands(), c.ran) << c.name;
  }
}

TEST_F(AfterSessionTest, MailFlagAndAfterMailWithoutAnEvent) {
  ctx.schedule.current_event = -1;
  ctx.settings.flags = dir.path() + "/";
  ctx.settings.mail_flag = std::string();
  ctx.settings.after_mail = "aftermail.sh";
  ctx.mailer.got_mail = 1;
  EXPECT_EQ(run(), -1);
  EXPECT_TRUE(std::filesystem::exists(dir / "SVMAIL.IN"));
  EXPECT_EQ(commands(), std::vector<std::string>{"aftermail.sh"});
  EXPECT_TRUE(logged(":Received mail, running 'AfterMail' program."));
  EXPECT_TRUE(logged("#Re-enabling system following 'AfterMail' program."));
  // The line was made busy and brought back.
  EXPECT_EQ(modem->dtr_changes.back(), true);
  // The run uses up the mark, which is why the second run below finds nothing to do.
  EXPECT_EQ(ctx.mailer.got_mail, 0);
  // Nothing arrived: nothing runs.
  t.runner.calls.clear();
  EXPECT_EQ(run(), -1);
  EXPECT_TRUE(t.runner.calls.empty());
}

TEST_F(AfterSessionTest, AMailFlagNeverGoesThroughALinkPlantedAtItsName) {
  ctx.schedule.current_event = -1;
  dir.mkdir("flags");
  dir.mkdir("outside");
  ctx.settings.flags = dir.path() + "/flags/";
  ctx.settings.mail_flag = std::string();
  // The link points at a file that does not exist, so opening the flag through it would create
  // outside/made. Without the link the last check would prove nothing, hence the assert.
  ASSERT_EQ(::symlink((dir / "outside/made").c_str(), (dir / "flags/SVMAIL.IN").c_str()), 0);
  ctx.mailer.got_mail = 1;
  EXPECT_EQ(run(), -1);
  EXPECT_FALSE(std::filesystem::exists(dir / "outside/made"));
}

TEST_F(AfterSessionTest, AfterMailGetsTheEventsExtraTextAndQuickKeepsTheLine) {
  ctx.settings.after_mail = "aftermail.sh";
  ctx.settings.after_mail_quick = 1;
  // Level 0 means no exit after mail, so the run gets as far as the AfterMail program. The extra
  // text brings its own leading space: "aftermail.sh" and " /x" join to "aftermail.sh /x".
  ctx.schedule.events[0].errorlevels[1] = 0;
  ctx.mailer.got_mail_packet = 1;
  const auto dtr_before = modem->dtr_changes.size();
  EXPECT_EQ(run(), -1);
  EXPECT_EQ(commands(), std::vector<std::string>{"aftermail.sh /x"});
  EXPECT_EQ(modem->dtr_changes.size(), dtr_before);
}

TEST_F(AfterSessionTest, ErrorlevelExitAndStartShells) {
  int code = -1;
  try {
    errorlevel_exit(ctx, 300);
  } catch (const ExitRequest& e) {
    code = e.code;
  }
  // Only the low eight bits reach the exit code: 300 - 256 = 44.
  EXPECT_EQ(code, 44);
  EXPECT_FALSE(modem->dtr);
  start_modem();
  ctx.settings.share_port = 1;
  // "start " runs the command on its own and keeps the line.
  ctx.settings.errlevel_shell[7] = "START viewer.sh";
  run_errorlevel_shell(ctx, 7);
  ASSERT_EQ(t.runner.calls.size(), 1u);
  EXPECT_TRUE(t.runner.calls[0].detach);
  EXPECT_EQ(t.runner.calls[0].argv[2], "viewer.sh");
  EXPECT_TRUE(logged(":Starting session for ErrLevelShell 7."));
  EXPECT_TRUE(modem->dtr_changes.empty());
}

}  // namespace
}  // namespace sv
