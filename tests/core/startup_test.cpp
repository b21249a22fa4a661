/*
 * Tests the way from the command line to the running mailer, and the watchdog that restarts it.
 * The steps read words and environment variables into the settings, find the directory, complete
 * what was left open and open the line; mailer_main then runs the modes in turn. A step that has
 * to end the program throws an ExitRequest, so a test can check the exit code and go on. Hooks,
 * environment, clock and child processes belong to the test context, except in the last test,
 * which runs the real program.
 */
#include "core/startup.h"

#include <gtest/gtest.h>

#include <iterator>

#include <fstream>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "core/context.h"
#include "core/subsystems.h"
#include "platform/dos_path.h"
#include "tests/support/test_context.h"

namespace sv {
namespace {

using test::ScopedChdir;
using test::TempDir;
using test::TestContext;

// A test that compares printed text has to call this first, because the messages come from the
// table in the context.
void set_startup_messages(Context& ctx) {
  ctx.messages.set_for_test(224, "System Initializing.  Please wait...\n");
  ctx.messages.set_for_test(225, "\r\nUnrecognized option: %s\r\n");
  ctx.messages.set_for_test(226, "\r\nThanks for using %s,\r\n");
  ctx.messages.set_for_test(436, "No environment variable TASK defined (use e.g.: SV32.EXE TASK=1). Aborting.\r\n");
  ctx.messages.set_for_test(17, "Unknown or illegal config line in %s, line %d:\n'%s'\n");
}

// Runs a start-up step and gives the exit code it asked for, or -1 when it returned.
template <typename F>
int exit_code_of(F&& f) {
  // Only an ExitRequest is caught; another exception passes through and fails the test. The result
  // of the step itself is ignored.
  try {
    f();
  } catch (const ExitRequest& e) {
    return e.code;
  }
  return -1;
}

TEST(CommandLine, Words) {
  TestContext t;
  set_startup_messages(t.ctx);
  // Words are recognised in any case, and a repeated "mail" raises its mode to 2. "config" and
  // "poll" take the word after them. Other words with an equals sign go to the environment: the
  // name is put in upper case and ends at the first sign, so "Lower=Case=x" gives LOWER the value
  // "Case=x".
  read_command_line(t.ctx, {"sv", "NoForce", "mail", "MAIL", "share", "dynam", "Config", "my.cfg",
                            "poll", "1:2/3", "debug", "task=3", "Lower=Case=x"});
  const Settings& s = t.ctx.settings;
  EXPECT_EQ(s.no_force, 1);
  EXPECT_EQ(s.mail_mode, 2);
  EXPECT_EQ(s.share_port, 1);
  EXPECT_EQ(s.clear_done_events, 1);
  EXPECT_EQ(s.config_file, "my.cfg");
  EXPECT_EQ(s.poll_text, std::optional<std::string>("1:2/3"));
  EXPECT_EQ(s.debug_mode, 1);
  EXPECT_EQ(s.mailer_mode, 0);
  EXPECT_EQ(t.env.get("TASK"), std::optional<std::string>("3"));
  EXPECT_EQ(t.env.get("LOWER"), std::optional<std::string>("Case=x"));

  TestContext u;
  read_command_line(u.ctx, {"sv", "unattended"});
  EXPECT_EQ(u.ctx.settings.mailer_mode, 1);
  EXPECT_EQ(u.ctx.settings.unattended_mode, 1);
}

TEST(CommandLine, UnrecognisedWordsEndWithOne) {
  // A word has to match as a whole, so "configx" and "mailer" are refused although they begin like
  // known ones. "config" and "poll" are refused when no word follows.
  const std::vector<std::vector<std::string>> bad = {
      {"sv", "bogus"}, {"sv", "configx", "a.cfg"}, {"sv", "config"}, {"sv", "poll"}, {"sv", "mailer"},
  };
  for (const auto& args : bad) {
    TestContext t;
    set_startup_messages(t.ctx);
    EXPECT_EQ(exit_code_of([&] { read_command_line(t.ctx, args); }), 1) << args[1];
    EXPECT_EQ(t.out.out, "\r\nUnrecognized option: " + args[1] + "\r\n");
  }
}

TEST(Startup, TaskNumber) {
  TestContext missing;
  set_startup_messages(missing.ctx);
  EXPECT_EQ(exit_code_of([&] { read_task_number(missing.ctx); }), 1);
  EXPECT_NE(missing.out.out.find("No environment variable TASK defined"), std::string::npos);

  struct Case {
    const char* value;
    int task;
  } cases[] = {{"3", 3}, {"12abc", 12}, {"x1", 0}, {"", 0}};
  // The variable only has to exist. The leading digits count, and a value without them gives task
  // 0 instead of an exit.
  for (const auto& c : cases) {
    TestContext t({std::string("TASK=") + c.value});
    EXPECT_EQ(exit_code_of([&] { read_task_number(t.ctx); }), -1);
    EXPECT_EQ(t.ctx.run.task_number, c.task) << c.value;
  }
}

TEST(Startup, SystemDirectory) {
  TempDir dir;
  ScopedChdir in(dir.path());
  {
    TestContext t({"SORVATH=/etc/sorvath"});
    find_system_directory(t.ctx);
    // The directory gets a closing backslash, so a file name can be put directly behind it.
    EXPECT_EQ(t.ctx.settings.config_dir, "/etc/sorvath\\");
    EXPECT_EQ(t.ctx.settings.task_path, "/etc/sorvath\\");
  }
  dir.write("SORVATH.Cfg", "");
  {
    TestContext t({"SORVATH=/etc/sorvath"});
    find_system_directory(t.ctx);
    // A configuration file in the current directory goes before the variable, and the empty
    // directory then stands for the current one.
    EXPECT_EQ(t.ctx.settings.config_dir, "");
  }
}

TEST(Startup, CompleteSettings) {
  TestContext t;
  // The order matters: the defaults come first, then the values a configuration would give, and
  // complete_settings last, since it fills in only what is still open.
  startup_defaults(t.ctx);
  Settings& s = t.ctx.settings;
  // Zone 2, net 250, node 10, point 7. With private net 999 this becomes 2:999/7, the point number
  // moving into the node's place. The empty boss address becomes the same node without its point,
  // 2:250/10.
  s.own_addresses[0] = NetAddress{2, 250, 10, 7, nullptr};
  s.private_net = 999;
  s.boss = NetAddress{0, 0, 0, 0, nullptr};
  s.system = "Sys";
  s.sysop = "Op";
  s.hold = "/out\\";
  s.normal_limits.inbound_dir = "/in\\";
  s.normal_limits.max_time = 10;
  s.known_limits.max_time = 20;
  s.colors[3] = 0x1e;
  s.colors[6] = 0;  // a Colors line that gives the highlight bar no attribute
  complete_settings(t.ctx);
  // The point becomes a node of the private net; the real address keeps the point.
  EXPECT_TRUE(same_address(s.own_addresses[0], NetAddress{2, 999, 7, 0, nullptr}));
  EXPECT_TRUE(same_address(s.real_address, NetAddress{2, 250, 10, 7, nullptr}));
  EXPECT_TRUE(same_address(s.boss, NetAddress{2, 250, 10, 0, nullptr}));
  EXPECT_EQ(t.ctx.run.system_configured, 1);
  EXPECT_EQ(s.known_limits.max_time, 20);
  // A limit that is not set is taken from the level below: the protected time comes from the known
  // 20 and not from the normal 10. The directory is set on the normal level alone and gets through
  // from there.
  EXPECT_EQ(s.prot_limits.max_time, 20);
  EXPECT_EQ(s.prot_limits.max_requests, 0);
  EXPECT_EQ(s.prot_limits.inbound_dir, std::optional<std::string>("/in\\"));
  EXPECT_EQ(s.colors[6], 0x69);  // 1Eh with fore- and background swapped, bright kept
  EXPECT_EQ(s.nodelist_base, "NODELIST");
  EXPECT_EQ(s.init, std::optional<std::string>("|AT|"));
  EXPECT_EQ(t.ctx.run.work_buffer.size(), 20000u);
  // No Modem* line: the built-in responses.
  ASSERT_EQ(s.modem_responses.size(), 16u);
  EXPECT_EQ(s.modem_responses[2].text, "RING");

  TestContext bare;
  startup_defaults(bare.ctx);
  complete_settings(bare.ctx);
  // Without a system name, sysop and directories the defaults still complete the settings, but the
  // system does not count as configured.
  EXPECT_EQ(bare.ctx.run.system_configured, 0);
  EXPECT_EQ(bare.ctx.settings.hold, std::optional<std::string>(".\\"));
}

TEST(Startup, NoLineDriverEndsWithOne) {
  TestContext t;
  // The hook answers for the line opener, so the failure needs no port.
  t.ctx.hooks.open_line = [](Context&) { return false; };
  startup_defaults(t.ctx);
  EXPECT_EQ(exit_code_of([&] { complete_settings(t.ctx); }), 1);
}

// The production line opener says why a line does not open: the port, its setting and
// the system's reason or the word that was not understood.
TEST(Startup, ALineThatDoesNotOpenSaysWhy) {
  const struct { const char* description; const char* why; } cases[] = {
      {"tcp:listen=127.0.0.1:9,rat=5", "unknown tcp option \"rat=5\""},
      {"/dev/no-such-line-here", "/dev/no-such-line-here: No such file or directory"},
      {"tpc:dial", "unknown port description \"tpc:dial\""},
  };
  for (const auto& c : cases) {
    TestContext t{{std::string("SORVATH_PORT1=") + c.description}};
    // This puts the production line opener into the hooks, so it has to run before
    // complete_settings opens the line.
    install_subsystems(t.ctx);
    startup_defaults(t.ctx);
    EXPECT_EQ(exit_code_of([&] { complete_settings(t.ctx); }), 1) << c.description;
    EXPECT_NE(t.out.err.find(std::string("Port 1 (SORVATH_PORT1=") + c.description + "): " + c.why), std::string::npos)
        << t.out.err;
  }
}

// The order of the members matters: the directory must exist before the change into it, and it is
// destroyed after it. TASK is set because the run would otherwise end at the missing task number.
class MailerMain : public ::testing::Test {
 protected:
  MailerMain() : in(dir.path()) { set_startup_messages(t.ctx); }
  TempDir dir;
  ScopedChdir in;
  TestContext t{{"TASK=1"}};
};

TEST_F(MailerMain, RunsModesInTurnAndEndsWithOne) {
  // An empty configuration file is enough; without one the run ends before the first mode.
  dir.write("SORVATH.Cfg", "");
  std::vector<std::string> order;
  t.ctx.hooks.open_logs = [&](Context&) { order.push_back("logs"); };
  // The result 0 lets the run go on to the next mode, while the 1 from the mailer loop ends it and
  // is returned.
  t.ctx.hooks.terminal_mode = [&](Context&) {
    order.push_back("terminal");
    return 0;
  };
  t.ctx.hooks.mailer_loop = [&](Context&) {
    order.push_back("mailer");
    return 1;
  };
  std::int64_t before = t.clock.monotonic_ms();
  EXPECT_EQ(mailer_main(t.ctx, {"sv"}), 1);
  EXPECT_EQ(order, (std::vector<std::string>{"logs", "terminal", "mailer"}));
  // The start-up pauses run on the test clock, so the two seconds can be measured without waiting.
  EXPECT_GE(t.clock.monotonic_ms() - before, 2000);
  EXPECT_EQ(t.out.out.rfind(t.ctx.run.version_text + "\nSystem Initializing.  Please wait...\n", 0), 0u);
  EXPECT_NE(t.out.out.find("Thanks for using SV 2.60QR/Gamma9612240000/"), std::string::npos);
}

TEST_F(MailerMain, OneOffPollSkipsTheModeLoop) {
  dir.write("SORVATH.Cfg", "");
  bool looped = false;
  NetAddress called{};
  t.ctx.hooks.parse_poll_address = [](Context&, const std::string&, NetAddress& a) {
    // Zone 0 means that none was given. The zone of the main address is filled in before the call,
    // so 2/3 is called as 1:2/3.
    a = NetAddress{0, 2, 3, 0, nullptr};
    return true;
  };
  t.ctx.hooks.place_call = [&](Context&, const NetAddress& a) { called = a; };
  t.ctx.hooks.mailer_loop = [&](Context&) {
    looped = true;
    return 1;
  };
  EXPECT_EQ(mailer_main(t.ctx, {"sv", "poll", "2/3"}), 1);
  EXPECT_FALSE(looped);
  EXPECT_TRUE(same_address(called, NetAddress{1, 2, 3, 0, nullptr}));  // zone of the main address
}

// What the sysop gets wrong on the command line or in the directory ends the run at once,
// with a code that is not the ordinary end's and the name of what was wrong.
TEST_F(MailerMain, NoConfigurationFileEndsNamingTheFile) {
  bool looped = false;
  t.ctx.hooks.mailer_loop = [&](Context&) { return looped = true, 1; };
  // Both modes share one hook, so entering either would set the flag.
  t.ctx.hooks.terminal_mode = t.ctx.hooks.mailer_loop;
  // The path is given with a backslash, and the error names it with the slash used to open it.
  EXPECT_EQ(exit_code_of([&] { mailer_main(t.ctx, {"sv", "config", "Sub\\Missing.Cfg"}); }), kExitNoConfiguration);
  EXPECT_FALSE(looped);
  EXPECT_NE(t.out.err.find("No configuration: Sub/Missing.Cfg cannot be read"), std::string::npos) << t.out.err;
}

TEST_F(MailerMain, PollOfSomethingThatIsNoNodeSaysSoAndEnds) {
  dir.write("SORVATH.Cfg", "");
  bool called = false;
  t.ctx.hooks.parse_poll_address = [](Context&, const std::string&, NetAddress&) { return false; };
  t.ctx.hooks.place_call = [&](Context&, const NetAddress&) { called = true; };
  // The flag is shared with the call hook: neither a call nor the mode loop may follow a bad
  // address.
  t.ctx.hooks.mailer_loop = [&](Context&) { return called = true, 1; };
  EXPECT_EQ(exit_code_of([&] { mailer_main(t.ctx, {"sv", "poll", "nowhere"}); }), kExitBadPollAddress);
  EXPECT_FALSE(called);
  EXPECT_NE(t.out.err.find("poll nowhere: neither an address nor a name"), std::string::npos) << t.out.err;
}

TEST(ProgramExit, LeavesTheWatchdogMarker) {
  TempDir dir;
  TestContext t;
  // The marker tells a watchdog that the end was orderly. Its descriptor is still open after the
  // exit request, so the test closes it.
  t.ctx.run.exit_marker = dir / "SORV1234.XIT";
  EXPECT_EQ(exit_code_of([&] { program_exit(t.ctx, 7); }), 7);
  EXPECT_TRUE(file_exists(dir / "SORV1234.XIT"));
  ::close(t.ctx.run.exit_marker_fd);
}

TEST(Watchdog, OrderlyChildCodePassesThrough) {
  TempDir dir;
  ScopedChdir in(dir.path());
  TestContext t;
  t.runner.results = {ProcessResult{true, 42, 0, ""}};
  // This plays the child: it creates the marker at the path passed in the environment. The path
  // has to be absolute, so that it still holds if the child changes its directory.
  t.runner.on_call = [&](const FakeProcessRunner::Call&) {
    auto marker = t.env.get("_SORVATH_EXIT_");
    ASSERT_TRUE(marker);
    ASSERT_EQ(marker->front(), '/');
    FILE* f = fopen(marker->c_str(), "w");
    fclose(f);
  };
  EXPECT_EQ(respawn_watchdog(t.ctx, {"sv", "Respawn", "config", "x.cfg", "RESPAWN"}), 42);
  ASSERT_EQ(t.runner.calls.size(), 1u);
  // The word that starts the watchdog is removed in any case and position, or the child would
  // become a watchdog too.
  EXPECT_EQ(t.runner.calls[0].argv, (std::vector<std::string>{"sv", "config", "x.cfg"}));
  EXPECT_EQ(t.runner.calls[0].program.front(), '/');
  // The watchdog clears the marker away after use.
  EXPECT_FALSE(file_exists(*t.env.get("_SORVATH_EXIT_")));
}

TEST(Watchdog, DeadChildIsRestartedWithGrowingPauses) {
  TempDir dir;
  ScopedChdir in(dir.path());
  TestContext t;
  // Killed by SIGSEGV, then exits 5 without the marker, then ends orderly with 7 (no code
  // the watchdog gives of its own accord).
  t.runner.results = {ProcessResult{true, 128 + 11, 11, ""}, ProcessResult{true, 5, 0, ""},
                      ProcessResult{true, 7, 0, ""}};
  t.runner.on_call = [&](const FakeProcessRunner::Call&) {
    // The current call is already in the list when this runs, so a size of 3 means the third
    // child.
    if (t.runner.calls.size() == 3) fclose(fopen(t.env.get("_SORVATH_EXIT_")->c_str(), "w"));
  };
  std::int64_t before = t.clock.monotonic_ms();
  EXPECT_EQ(respawn_watchdog(t.ctx, {"sv", "respawn"}), 7);
  EXPECT_EQ(t.runner.calls.size(), 3u);
  EXPECT_NE(t.out.out.find("\n\nSorvath died (errorlevel 139) - respawning!\a\n"), std::string::npos);
  EXPECT_NE(t.out.out.find("\n\nSorvath died (errorlevel 5) - respawning!\a\n"), std::string::npos);
  // The pause before the first restart is one second and before the second two, measured on the
  // test clock.
  EXPECT_EQ(t.clock.monotonic_ms() - before, 1000 + 2000);
}

TEST(Watchdog, ChildThatCannotStart) {
  TestContext t;
  // The first field says that the child did not start. This ends the watchdog with 1 at once,
  // since a restart would fail in the same way.
  t.runner.results = {ProcessResult{false, 0, 0, "No such file or directory"}};
  EXPECT_EQ(respawn_watchdog(t.ctx, {"sv", "respawn"}), 1);
  EXPECT_EQ(t.out.out, "Error spawning sv: No such file or directory\n");
}

// The real program under its watchdog: a child that ends through the orderly exit makes
// the watchdog end with the child's code. Here the child is a copy of the mailer without
// its message table, which ends with 250: a code the watchdog never gives of itself.
TEST(Watchdog, RealChildEndsOrderly) {
  TempDir dir;
  const std::string sv = [] {
    std::ifstream in(SV_BINARY_DIR "/sv", std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }();
  // A missing program file gives an empty string. This check stops the test there, before the
  // subtractions below could wrap round.
  ASSERT_GT(sv.size(), 6u);
  ASSERT_EQ(sv.substr(sv.size() - 4), std::string("\x66\x19\x12\x20", 4));
  // The two bytes before the closing mark hold the length of the appended block, low byte first:
  // 34h 12h would be 1234h. The copy leaves out the block and the 6 bytes behind it.
  const std::size_t block = static_cast<unsigned char>(sv[sv.size() - 6]) |
                            static_cast<std::size_t>(static_cast<unsigned char>(sv[sv.size() - 5])) << 8;
  dir.write("bare", sv.substr(0, sv.size() - 6 - block));
  // A file written by the test is not executable by itself.
  ASSERT_EQ(::chmod((dir / "bare").c_str(), 0755), 0);
  std::string cmd = "cd " + dir.path() + " && TASK=1 ./bare respawn >out.txt 2>&1";
  int status = std::system(cmd.c_str());
  // The exit code has a meaning only when the shell ended normally, so this is checked first.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 250) << dir.read("out.txt");
  // Without a notice of death the watchdog must have seen the child's marker, so 250 was passed on
  // and did not follow a restart.
  EXPECT_EQ(dir.read("out.txt").find("died"), std::string::npos);
  EXPECT_EQ(dir.read("out.txt").find("Error spawning"), std::string::npos);
}

}  // namespace
}  // namespace sv
