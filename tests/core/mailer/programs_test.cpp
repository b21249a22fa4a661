/*
 * Runs real child processes through the mailer's program functions and checks what the child
 * receives and what state the mailer is in afterwards. The fixture gives the context a fixed
 * environment list, a real process runner and a console kept in memory, and makes a temporary
 * directory the current one. Most children leave their findings in files there, which the tests
 * read back once the call has returned. The tests of signals and detached children use the runner
 * directly, because they need its result.
 */
#include "core/mailer/programs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <sstream>
#include <thread>

#include "core/context.h"
#include "core/log/log.h"
#include "tests/support/english_messages.h"
#include "tests/support/test_context.h"

namespace sv {
namespace {

// A mailer whose programs really run, in a directory of its own.
class ProgramsTest : public ::testing::Test {
 protected:
  // The environment comes from this list and not from the test process, and ONLY=yes exists
  // nowhere but here, so a child that sees it was given the snapshot. The change of directory lets
  // shell commands use plain file names.
  ProgramsTest()
      : env(Environment::from_list({"PATH=/usr/bin:/bin", "TZ=Europe/Berlin", "ONLY=yes"})),
        ctx(clock, env, runner, out),
        cd(dir.path()) {
    test::install_english_messages(ctx.messages);
    ctx.run.user_tz = "TZ=Europe/Berlin";
    ctx.run.short_version_text = "SV 2.60QR";
  }
  std::vector<std::string> lines(const std::string& name) {
    std::vector<std::string> v;
    std::istringstream in(dir.read(name));
    for (std::string l; std::getline(in, l);) v.push_back(l);
    return v;
  }

  // The order matters: ctx is built from the four members above it, and cd from dir. Destruction
  // runs backwards, so cd goes before the directory it refers to.
  FakeClock clock;
  Environment env;
  PosixProcessRunner runner;
  MemoryConsoleOut out;
  Context ctx;
  test::TempDir dir;
  test::ScopedChdir cd;
};

TEST_F(ProgramsTest, ChildSeesTheSnapshotAndTheUsersTimeZone) {
  run_command(ctx, "env > env.txt");
  const auto e = lines("env.txt");
  const std::set<std::string> got(e.begin(), e.end());
  EXPECT_TRUE(got.count("TZ=Europe/Berlin"));
  EXPECT_TRUE(got.count("ONLY=yes"));
  // rfind with position 0 matches only at the start of the line, so HOME= inside another value
  // does not count.
  for (const auto& l : e) EXPECT_NE(l.rfind("HOME=", 0), 0u) << "not in the snapshot: " << l;
  // The mailer's own additions reach the child as well.
  set_shell_prompt(ctx);
  run_command(ctx, "printf '%s' \"$PROMPT\" > prompt.txt");
  EXPECT_EQ(dir.read("prompt.txt"), "[SV 2.60QR Shell]$_$P$G");
}

TEST_F(ProgramsTest, ShellPromptKeepsTheUsersOwn) {
  env.set("PROMPT", "$N$G");
  set_shell_prompt(ctx);
  // The second call must not put the prefix in front again.
  set_shell_prompt(ctx);
  EXPECT_EQ(env.get("PROMPT").value_or(""), "[SV 2.60QR Shell]$_$N$G");
}

TEST_F(ProgramsTest, TheMailersDirectoryStaysWhereItWas) {
  const auto before = std::filesystem::current_path();
  // The cd happens in the child's shell, and where is written one level up, next to sub.
  run_command(ctx, "mkdir sub && cd sub && pwd > ../where");
  EXPECT_EQ(std::filesystem::current_path(), before);
  EXPECT_EQ(dir.read("where"), (before / "sub").string() + "\n");
}

TEST_F(ProgramsTest, MissingProgramsAreLoggedAndNotFatal) {
  // A program started directly fails with the system's error text, while an unknown command is
  // reported by way of the shell as not found.
  run_program_args(ctx, {"/nonexistent/spawnbbs", "1"});
  EXPECT_NE(out.out.find("Sorv Can't run /nonexistent/spawnbbs: No such file or directory"), std::string::npos) << out.out;
  run_command(ctx, "no-such-command-here");
  EXPECT_NE(out.out.find("Sorv Can't run no-such-command-here: not found"), std::string::npos) << out.out;
}

TEST_F(ProgramsTest, ArgumentsArriveLiterally) {
  // Separators, substitutions, quotes, a line break, a wildcard and an empty string: a shell that
  // parsed them again would change or run them.
  const std::vector<std::string> hostile = {"a;b", "$(touch x)", "`touch y`", "it's \"q\"", "l1\nl2", "*", ""};
  // The final sh becomes $0, so "$@" starts with the first test argument. Each one is printed in
  // brackets, which makes even the empty one visible as [].
  std::vector<std::string> argv = {"/bin/sh", "-c", "for a in \"$@\"; do printf '[%s]' \"$a\"; done > args", "sh"};
  argv.insert(argv.end(), hostile.begin(), hostile.end());
  run_program_args(ctx, argv);
  std::string expected;
  for (const auto& h : hostile) expected += "[" + h + "]";
  EXPECT_EQ(dir.read("args"), expected);
  // These files would exist if one of the substitutions had been carried out.
  EXPECT_FALSE(std::filesystem::exists(dir / "x"));
  EXPECT_FALSE(std::filesystem::exists(dir / "y"));
}

TEST_F(ProgramsTest, LogsReopenedAndReadLogReplayed) {
  ctx.settings.status_log = dir / "SV.LOG";
  ctx.settings.read_log = dir / "READ.LOG";
  open_logs(ctx, false);
  log_line(ctx, "+before");
  // The child writes to the status log itself: it is closed (and flushed) meanwhile.
  run_command(ctx, "echo 'child line' >> SV.LOG; printf '+ 07 Dec 10:00:00 TOSS from the child\\n' > READ.LOG");
  EXPECT_TRUE(ctx.log.log_file.is_open());
  log_line(ctx, "+after");
  // Forces the last line to disk before the file is read back.
  ctx.log.log_file.flush(true);
  const std::string log = dir.read("SV.LOG");
  const auto before = log.find("before"), child = log.find("child line"), replayed = log.find("from the child"),
             after = log.find("after");
  ASSERT_NE(before, std::string::npos);
  ASSERT_NE(child, std::string::npos);
  ASSERT_NE(replayed, std::string::npos);
  ASSERT_NE(after, std::string::npos);
  // The order shows the sequence: the log is closed for the child, reopened when it ends, and the
  // child's read log is copied in before anything new is logged.
  EXPECT_LT(before, child);
  EXPECT_LT(child, replayed);
  EXPECT_LT(replayed, after);
  // Once replayed, the read log is removed, so the next program run does not copy the same lines
  // again.
  EXPECT_FALSE(std::filesystem::exists(dir / "READ.LOG"));
}

TEST_F(ProgramsTest, ChildGetsNoDescriptorOfTheMailer) {
  const int fd = ::open(dir.path().c_str(), O_RDONLY);  // no close-on-exec
  ASSERT_GE(fd, 0);
  // A copy made by dup2 never carries the close-on-exec flag, so both descriptors would reach the
  // child unless the runner closes them.
  ASSERT_EQ(::dup2(fd, 50), 50);
  // The shell redirects its own output with exec, so ls inherits it as descriptor 1 and no extra
  // one appears in the listing.
  run_program_args(ctx, {"/bin/sh", "-c", "exec > fds; ls /proc/self/fd"});
  ::close(50);
  ::close(fd);
  const auto v = lines("fds");
  const std::set<std::string> got(v.begin(), v.end());
  // 0, 1 and 2, and the directory that ls itself has open.
  EXPECT_EQ(got, (std::set<std::string>{"0", "1", "2", "3"}));
}

// Atomic because a signal handler changes it.
std::atomic<int> interrupts{0};
void count_interrupt(int) { ++interrupts; }

TEST_F(ProgramsTest, InterruptsIgnoredWhileWaitingAndDefaultInTheChild) {
  struct sigaction sa{}, old_int{}, old_term{};
  sa.sa_handler = count_interrupt;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, &old_int);
  // An ignored signal stays ignored across exec, so the runner has to restore the default for the
  // child.
  struct sigaction ign{};
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  ::sigaction(SIGTERM, &ign, &old_term);
  interrupts = 0;
  // The child's Ctrl-C reaches the mailer too: ignored while the child has the terminal.
  ProcessResult r = runner.run_shell("kill -INT $PPID; sleep 0.2; exit 3", {"PATH=/usr/bin:/bin"});
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(interrupts.load(), 0);
  // The mailer's handler is back once the child ended.
  ::raise(SIGINT);
  EXPECT_EQ(interrupts.load(), 1);
  // What the mailer ignores, the child does not: it dies of SIGTERM.
  r = runner.run_shell("kill -TERM $$; sleep 5", {"PATH=/usr/bin:/bin"});
  // Had SIGTERM stayed ignored, the child would have slept its five seconds and ended without a
  // signal.
  EXPECT_EQ(r.signal, SIGTERM);
  ::sigaction(SIGINT, &old_int, nullptr);
  ::sigaction(SIGTERM, &old_term, nullptr);
}

TEST_F(ProgramsTest, DetachedChildIsNeverLeftAsAZombie) {
  // The last field asks for a detached start.
  ProcessRequest q{"/bin/sh", {"/bin/sh", "-c", "sleep 0.3; touch done"}, {"PATH=/usr/bin:/bin"}, -1, true};
  const auto start = std::chrono::steady_clock::now();
  const ProcessResult r = runner.execute(q);
  EXPECT_TRUE(r.started);
  // The child sleeps 300 ms, so returning within 250 shows that execute did not wait for it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
  // It is nobody's child here: nothing is left to reap.
  int status = 0;
  // waitpid gives -1 when the process has no children at all; 0 would mean one still running, and
  // a process number one that was left unreaped.
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
  // Polls for at most two seconds, 100 times 20 ms, so a slow machine does not fail the test.
  for (int i = 0; i < 100 && !std::filesystem::exists(dir / "done"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(std::filesystem::exists(dir / "done"));
  // A detached program that cannot start is reported.
  q.program = q.argv[0] = "/nonexistent/program";
  EXPECT_FALSE(runner.execute(q).started);
}

TEST_F(ProgramsTest, SwapDirIsAcceptedAndNothingSwapped) {
  ctx.settings.swap_dir = "/tmp/swap\\";
  ctx.settings.debug_mode = 1;
  EXPECT_EQ(swap_spawn(ctx, "/bin/sh", {"/bin/sh", "-c", "exit 5"}), 5);
  // 0x300 is the result when the program could not be started; otherwise the program's own exit
  // code comes back, like the 5 above.
  EXPECT_EQ(swap_spawn(ctx, "/nonexistent", {}), 0x300);
  run_command(ctx, "true");
  const std::string note = "SwapDir /tmp/swap\\: programs run beside the mailer, nothing is swapped out.";
  const auto first = out.out.find(note);
  ASSERT_NE(first, std::string::npos);
  // Three programs were run, but the note may appear only once.
  EXPECT_EQ(out.out.find(note, first + 1), std::string::npos);
}

}  // namespace
}  // namespace sv
