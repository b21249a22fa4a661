// The mailer itself in mailer mode, as a sysop runs it: on its TCP line, with a Flags
// directory, plain log lines when its output is no terminal and the status screen in a
// real terminal (tmux at 80x25). Semaphores left by other programs act on it while it
// runs, and waiting costs next to nothing.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "tests/support/loopback_port.h"
#include "tests/support/test_context.h"

namespace sv {
namespace {

using test::TempDir;

// A system directory the mailer starts in: configuration, an all-day event and a
// nodelist that lists the system itself.
// Node 9 and node 8 of net 999 are listed with their TCP lines.
void make_system(const TempDir& dir, int forc_exit, int node = 9, int port9 = 1, int port8 = 1) {
  for (const char* d : {"Inbound", "Outbound", "Flags", "Nodelist"}) dir.mkdir(d);
  dir.write("SORVATH.Cfg",
            "System Test System " + std::to_string(node) + "\nSysop Test Sysop\nAddress 2:999/" + std::to_string(node) +
                "\nHold Outbound\nNetFile Inbound\n"
                "Flags Flags\nNodeList Nodelist\nStatusLog SORVATH.LOG\nLogLevel 5\nUnAttended\n"
                "Prefix ATD\nAnswer ATA|\nInit ATZ|\nReadHoldTime 60\nForcExit " + std::to_string(forc_exit) + "\n");
  dir.write("SORVATH.Evt", "Event All 00:00 24:00 A=5\n");
  dir.write("Nodelist/net.txt",
            "Zone,2,Zone_Two,Here,Sysop,-Unpublished-,9600,CM\n"
            "Host,999,Net,Here,Sysop,-Unpublished-,9600,CM\n"
            ",8,Other_System,Here,Other_Sysop,127.0.0.1:" + std::to_string(port8) + ",9600,CM,XA\n"
            ",9,Test_System,Here,Test_Sysop,127.0.0.1:" + std::to_string(port9) + ",9600,CM,XA\n");
  const std::string cmd = std::string(SV_BINARY_DIR) + "/make_nodelist_v6 " + (dir / "Nodelist/net.txt") + " " +
                          (dir / "Nodelist") + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
}

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

// Polls until the condition holds or the seconds are over.
template <class F>
bool eventually(F f, int seconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return f();
}

// The mailer started in the system directory with its output in a file.
struct RunningMailer {
  const TempDir& dir;
  pid_t pid = -1;
  explicit RunningMailer(const TempDir& d, int listen_port = 0) : dir(d) {
    const std::string port = "SORVATH_PORT1=tcp:listen=127.0.0.1:" +
                             std::to_string(listen_port ? listen_port : test::unused_loopback_port()) + ",dial";
    pid = ::fork();
    if (pid == 0) {
      if (::chdir(dir.path().c_str()) != 0) ::_exit(120);
      std::freopen("/dev/null", "r", stdin);
      std::freopen((dir / "out.txt").c_str(), "w", stdout);
      std::freopen((dir / "err.txt").c_str(), "w", stderr);
      ::putenv(const_cast<char*>("TASK=1"));
      ::putenv(const_cast<char*>(port.c_str()));
      ::putenv(const_cast<char*>("TERM=dumb"));
      ::execl(SV_BINARY_DIR "/sv", "sv", static_cast<char*>(nullptr));
      ::_exit(121);
    }
  }
  ~RunningMailer() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  std::string log() const { return read_file(dir / "SORVATH.LOG"); }
  // The exit code, or -1 when it has not ended within the seconds.
  int wait_exit(int seconds) {
    int status = 0;
    if (!eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, seconds)) return -1;
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
  }
};

TEST(MailerMode, RescanFlagAndForcedExitActOnARunningMailer) {
  TempDir dir;
  make_system(dir, 42);
  RunningMailer m(dir);
  ASSERT_TRUE(eventually([&] { return m.log().find("Event 1 - Waiting.") != std::string::npos; }, 20))
      << read_file(dir / "out.txt") << read_file(dir / "err.txt");
  // Another program asks every line to rescan: the rescan leaves its dump.
  std::filesystem::remove(dir / "Flags/SVRESCAN.DMP");
  const int rescans = count_of(m.log(), "Rescanning outbound");
  dir.write("Flags/SVRESCAN.FLG", "");
  EXPECT_TRUE(eventually([&] { return std::filesystem::exists(dir / "Flags/SVRESCAN.DMP"); }, 15)) << m.log();
  EXPECT_GT(count_of(m.log(), "Rescanning outbound"), rescans);
  dir.write("Flags/FORCEXIT.1", "");
  EXPECT_EQ(m.wait_exit(15), 42);
  EXPECT_NE(m.log().find("Forced exit - errorlevel 42."), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir / "Flags/FORCEXIT.1"));
}

// Two of our mailers on loopback: one has mail for the other and calls it from the
// schedule, the other answers on RING; both hold the EMSI handshake and the WaZOO session,
// mail and an attached file go each way, both hang up, and the caller's busy flag is gone.
TEST(MailerMode, TwoMailersCallAndAnswerFromTheirLoops) {
  TempDir a, b;
  const int port9 = test::unused_loopback_port(), port8 = test::unused_loopback_port();
  make_system(a, 42, 9, port9, port8);
  make_system(b, 42, 8, port9, port8);
  a.write("Outbound/03e70008.CUT", "a packet for node 8");
  a.write("files/report.txt", "attached for node 8");
  a.write("Outbound/03e70008.CLO", "^" + (a / "files/report.txt") + "\n");
  b.write("Outbound/03e70009.OUT", "a packet for node 9");
  b.write("files/answer.txt", "attached for node 9");
  b.write("Outbound/03e70009.FLO", (b / "files/answer.txt") + "\n");
  RunningMailer answering(b, port8);
  ASSERT_TRUE(eventually([&] { return answering.log().find("Waiting.") != std::string::npos; }, 20));
  RunningMailer calling(a, port9);
  EXPECT_TRUE(eventually([&] { return calling.log().find("System: 2:999/8") != std::string::npos; }, 60))
      << calling.log() << answering.log();
  EXPECT_NE(calling.log().find("Test System 8 (2:999/8)"), std::string::npos) << calling.log();
  EXPECT_TRUE(eventually([&] { return answering.log().find("Test System 9 (2:999/9)") != std::string::npos; }, 10))
      << answering.log();
  EXPECT_TRUE(eventually([&] { return calling.log().find("End of WaZOO/EMSI Session.") != std::string::npos; }, 30))
      << calling.log() << answering.log();
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(a / "Outbound/03e70008.BSY"); }, 10));
  // What each side held for the other arrived, and the sent mail left the outbound.
  auto packet_in = [](const TempDir& d, const std::string& text) {
    for (const auto& e : std::filesystem::directory_iterator(d / "Inbound"))
      if (e.path().extension() == ".pkt" && read_file(e.path()) == text) return true;
    return false;
  };
  EXPECT_TRUE(packet_in(b, "a packet for node 8")) << answering.log();
  EXPECT_TRUE(packet_in(a, "a packet for node 9")) << calling.log();
  EXPECT_EQ(read_file(b / "Inbound/report.txt"), "attached for node 8");
  EXPECT_EQ(read_file(a / "Inbound/answer.txt"), "attached for node 9");
  EXPECT_FALSE(std::filesystem::exists(a / "Outbound/03e70008.CUT"));
  EXPECT_FALSE(std::filesystem::exists(a / "files/report.txt"));  // '^': deleted once sent
  EXPECT_TRUE(std::filesystem::exists(b / "files/answer.txt"));
  a.write("Flags/FORCEXIT.1", "");
  b.write("Flags/FORCEXIT.1", "");
  EXPECT_EQ(calling.wait_exit(20), 42);
  EXPECT_EQ(answering.wait_exit(20), 42);
}

// The same call when both sysops prefer Janus (no Hydra, both ways at once up to any
// rate): the WaZOO session runs Janus, and files cross in both directions at once.
TEST(MailerMode, TwoMailersHoldAJanusSessionFromTheirLoops) {
  TempDir a, b;
  const int port9 = test::unused_loopback_port(), port8 = test::unused_loopback_port();
  make_system(a, 42, 9, port9, port8);
  make_system(b, 42, 8, port9, port8);
  for (const TempDir* d : {&a, &b}) d->write("SORVATH.Cfg", read_file(*d / "SORVATH.Cfg") + "NoHydra\nJanusBaud 1000000\n");
  std::string big(300000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
  a.write("Outbound/03e70008.CUT", "a packet for node 8");
  a.write("files/big.bin", big);
  a.write("Outbound/03e70008.CLO", "^" + (a / "files/big.bin") + "\n");
  b.write("Outbound/03e70009.OUT", "a packet for node 9");
  b.write("files/answer.txt", "attached for node 9");
  b.write("Outbound/03e70009.FLO", (b / "files/answer.txt") + "\n");
  RunningMailer answering(b, port8);
  ASSERT_TRUE(eventually([&] { return answering.log().find("Waiting.") != std::string::npos; }, 20));
  RunningMailer calling(a, port9);
  EXPECT_TRUE(eventually([&] { return calling.log().find("End of WaZOO/EMSI Session.") != std::string::npos; }, 60))
      << calling.log() << answering.log();
  EXPECT_TRUE(eventually([&] { return answering.log().find("End of WaZOO/EMSI Session.") != std::string::npos; }, 30))
      << answering.log();
  EXPECT_NE(calling.log().find("Session method: Janus"), std::string::npos) << calling.log();
  EXPECT_NE(answering.log().find("Session method: Janus"), std::string::npos) << answering.log();
  EXPECT_EQ(calling.log().find("Session aborted"), std::string::npos) << calling.log();
  auto packet_in = [](const TempDir& d, const std::string& text) {
    for (const auto& e : std::filesystem::directory_iterator(d / "Inbound"))
      if (read_file(e.path()) == text) return true;
    return false;
  };
  EXPECT_TRUE(packet_in(b, "a packet for node 8")) << answering.log();
  EXPECT_TRUE(packet_in(a, "a packet for node 9")) << calling.log();
  EXPECT_EQ(read_file(b / "Inbound/Big.Bin"), big) << answering.log();
  EXPECT_EQ(read_file(a / "Inbound/Answer.Txt"), "attached for node 9");
  EXPECT_FALSE(std::filesystem::exists(a / "Outbound/03e70008.CUT"));
  EXPECT_FALSE(std::filesystem::exists(a / "files/big.bin"));
  EXPECT_TRUE(std::filesystem::exists(b / "files/answer.txt"));
  a.write("Flags/FORCEXIT.1", "");
  b.write("Flags/FORCEXIT.1", "");
  EXPECT_EQ(calling.wait_exit(20), 42);
  EXPECT_EQ(answering.wait_exit(20), 42);
}

// tmux draws what the mailer writes into a real terminal of 80x25.
struct Tmux {
  std::string socket;
  explicit Tmux(const std::string& dir) : socket(dir + "/tmux.sock") {}
  ~Tmux() { run("kill-server"); }
  int run(const std::string& args) const {
    return std::system(("timeout 10 tmux -S '" + socket + "' " + args + " >/dev/null 2>&1").c_str());
  }
  std::string screen() const {
    const std::string cmd = "timeout 10 tmux -S '" + socket + "' capture-pane -p -t m 2>/dev/null";
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      char buf[4096];
      for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
      ::pclose(p);
    }
    return out;
  }
};

TEST(MailerMode, StatusScreenInARealTerminalKeysActAndTheTerminalComesBack) {
  if (std::system("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux is not installed";
  TempDir dir;
  make_system(dir, 42);
  Tmux tmux(dir.path());
  const std::string port = std::to_string(test::unused_loopback_port());
  dir.write("start.sh", "cd '" + dir.path() + "' && TASK=1 TERM=xterm SORVATH_PORT1=tcp:listen=127.0.0.1:" + port +
                            " '" SV_BINARY_DIR "/sv'\necho \"ENDED WITH $?\"\nsleep 60\n");
  ASSERT_EQ(tmux.run("new -d -s m -x 80 -y 25 'sh " + (dir / "start.sh") + "'"), 0);
  ASSERT_TRUE(eventually([&] { return tmux.screen().find("Recent Activity") != std::string::npos; }, 20))
      << tmux.screen();
  const std::string s = tmux.screen();
  for (const char* title : {"Current Settings", "Today at a Glance", "Pending Outbound Mail", "Transfer Status"})
    EXPECT_NE(s.find(title), std::string::npos) << title << "\n" << s;
  EXPECT_TRUE(eventually([&] { return tmux.screen().find("Waiting") != std::string::npos; }, 20)) << tmux.screen();
  // Alt-O: a rescan every line makes, shown in the activity window.
  std::filesystem::remove(dir / "Flags/SVRESCAN.DMP");
  tmux.run("send-keys -t m Escape o");
  EXPECT_TRUE(eventually([&] { return std::filesystem::exists(dir / "Flags/SVRESCAN.DMP"); }, 15)) << tmux.screen();
  EXPECT_TRUE(eventually([&] { return tmux.screen().find("Nothing in Outbound Area") != std::string::npos; }, 10))
      << tmux.screen();
  // Alt-X ends the program with 1 and gives the terminal back.
  tmux.run("send-keys -t m Escape x");
  EXPECT_TRUE(eventually([&] { return tmux.screen().find("ENDED WITH 1") != std::string::npos; }, 15)) << tmux.screen();
  const std::string after = tmux.screen();
  EXPECT_EQ(after.find("Recent Activity"), std::string::npos) << after;
  EXPECT_NE(after.find("Thanks for using"), std::string::npos) << after;
}

}  // namespace
}  // namespace sv
