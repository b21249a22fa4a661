// The mailer itself in mailer mode, as a sysop runs it: on its TCP line, with a Flags
// directory, plain log lines when its output is no terminal and the status screen in a
// real terminal (tmux at 80x25). Semaphores left by other programs act on it while it
// runs, and waiting costs next to nothing.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "session/packet_header.h"
#include "tests/support/loopback_port.h"
#include "tests/support/test_context.h"
#include "tests/support/tmux_pane.h"

namespace sv {
namespace {

using test::TempDir;
using test::Tmux;
using test::eventually;

// A system directory the mailer starts in: configuration, an all-day event and a
// nodelist that lists the system itself.
// Node 9 and node 8 of net 999 are listed with their TCP lines.
void make_system(const TempDir& dir, int forc_exit, int node = 9, int port9 = 1, int port8 = 1,
                 const std::string& more_config = "") {
  for (const char* d : {"Inbound", "Outbound", "Flags", "Nodelist"}) dir.mkdir(d);
  dir.write("SORVATH.Cfg",
            "System Test System " + std::to_string(node) + "\nSysop Test Sysop\nAddress 2:999/" + std::to_string(node) +
                "\nHold Outbound\nNetFile Inbound\n"
                "Flags Flags\nNodeList Nodelist\nStatusLog SORVATH.LOG\nLogLevel 5\nUnAttended\n"
                "Prefix ATD\nAnswer ATA|\nInit ATZ|\nReadHoldTime 60\nForcExit " + std::to_string(forc_exit) + "\n" +
                more_config);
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

// The mailer started in the system directory with its output in a file.
struct RunningMailer {
  const TempDir& dir;
  pid_t pid = -1;
  explicit RunningMailer(const TempDir& d, int listen_port = 0, std::vector<std::string> words = {}) : dir(d) {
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
      std::vector<char*> argv{const_cast<char*>("sv")};
      for (auto& w : words) argv.push_back(w.data());
      argv.push_back(nullptr);
      ::execv(SV_BINARY_DIR "/sv", argv.data());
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
  // Each side's statistics count the two files that came and the two that went.
  EXPECT_NE(calling.log().find(" Received: 2/0K Sent: 2/0K Total: 4/0K"), std::string::npos) << calling.log();
  EXPECT_TRUE(eventually([&] { return answering.log().find(" Received: 2/0K Sent: 2/0K Total: 4/0K") != std::string::npos; }, 10))
      << answering.log();
  a.write("Flags/FORCEXIT.1", "");
  b.write("Flags/FORCEXIT.1", "");
  EXPECT_EQ(calling.wait_exit(20), 42);
  EXPECT_EQ(answering.wait_exit(20), 42);
}

// Node 8 answers on the stdio line, started by socat for the one connection (as inetd
// would): it answers at once, holds the session on its standard input and output with
// nothing else written there, and ends when the call is over.
TEST(MailerMode, AMailerOnTheStdioLineAnswersTheCallItWasStartedFor) {
  if (std::system("command -v socat >/dev/null 2>&1") != 0) GTEST_SKIP() << "socat is not installed";
  TempDir a, b;
  const int port9 = test::unused_loopback_port(), port8 = test::unused_loopback_port();
  make_system(a, 42, 9, port9, port8);
  make_system(b, 42, 8, port9, port8);
  a.write("Outbound/03e70008.CUT", "a packet for node 8");
  b.write("Outbound/03e70009.OUT", "a packet for node 9");
  b.write("files/answer.txt", "attached for node 9");
  b.write("Outbound/03e70009.FLO", (b / "files/answer.txt") + "\n");
  const std::string listen = "TCP-LISTEN:" + std::to_string(port8) + ",bind=127.0.0.1,reuseaddr";
  const std::string exec = std::string("EXEC:") + SV_BINARY_DIR + "/sv";
  const pid_t socat = ::fork();
  if (socat == 0) {
    if (::chdir(b.path().c_str()) != 0) ::_exit(120);
    std::freopen("/dev/null", "r", stdin);
    std::freopen((b / "out.txt").c_str(), "w", stdout);
    std::freopen((b / "err.txt").c_str(), "w", stderr);
    ::setenv("TASK", "1", 1);
    ::setenv("SORVATH_PORT1", "stdio", 1);
    ::setenv("TERM", "dumb", 1);
    // socat says which side ended the call first, and on what signal, should a run fail.
    const std::string socat_log = b / "socat.txt";
    ::execlp("timeout", "timeout", "120", "socat", "-d", "-d", "-lf", socat_log.c_str(), listen.c_str(), exec.c_str(),
             static_cast<char*>(nullptr));
    ::_exit(121);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // socat listening
  RunningMailer calling(a, port9);
  const std::string blog = b / "SORVATH.LOG";
  EXPECT_TRUE(eventually([&] { return calling.log().find("End of WaZOO/EMSI Session.") != std::string::npos; }, 90))
      << calling.log() << read_file(blog) << read_file(b / "err.txt") << read_file(b / "socat.txt");
  int status = 0;
  EXPECT_TRUE(eventually([&] { return ::waitpid(socat, &status, WNOHANG) == socat; }, 30))
      << "the answering mailer ends with its call\n" << read_file(blog);
  if (::waitpid(socat, &status, WNOHANG) == 0) {
    ::kill(socat, SIGKILL);
    ::waitpid(socat, nullptr, 0);
  }
  auto packet_in = [](const TempDir& d, const std::string& text) {
    for (const auto& e : std::filesystem::directory_iterator(d / "Inbound"))
      if (e.path().extension() == ".pkt" && read_file(e.path()) == text) return true;
    return false;
  };
  EXPECT_TRUE(packet_in(b, "a packet for node 8")) << read_file(blog);
  EXPECT_TRUE(packet_in(a, "a packet for node 9")) << calling.log();
  EXPECT_EQ(read_file(a / "Inbound/answer.txt"), "attached for node 9");
  // The console went to standard error: the call saw the session's bytes alone.
  EXPECT_NE(read_file(b / "err.txt").find("System Initializing"), std::string::npos);
  EXPECT_EQ(calling.log().find("System Initializing"), std::string::npos);
  a.write("Flags/FORCEXIT.1", "");
  EXPECT_EQ(calling.wait_exit(20), 42);
}

// A service manager stops a poll whose call stands: the call is hung up, the node's busy
// flag and the task flag go, and the mailer ends as it ends normally. The second time the
// stop comes twice in the same instant, as GNU timeout sends it (to the process, then to
// its process group): still one orderly end.
TEST(MailerMode, SigtermDuringACallEndsThePollOrderly) {
  TempDir a;
  // The far end takes the connection and never says a word.
  const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(silent, 4), 0);
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  make_system(a, 42, 9, test::unused_loopback_port(), ntohs(sa.sin_port));
  a.write("Outbound/03e70008.CUT", "a packet for node 8");
  for (int round = 0; round < 2; ++round) {
    RunningMailer calling(a, 0, {"poll", "2:999/8"});
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(a / "Outbound/03e70008.BSY"); }, 20))
        << calling.log() << read_file(a / "out.txt");
    ASSERT_TRUE(eventually([&] { return calling.log().find("Connect") != std::string::npos ||
                                        calling.log().find("CONNECT") != std::string::npos; }, 20))
        << calling.log();
    ::kill(calling.pid, SIGTERM);
    if (round == 1) {
      ::usleep(2000);  // the first one taken, as the mailer's handler takes it at once
      ::kill(calling.pid, SIGTERM);
    }
    EXPECT_EQ(calling.wait_exit(20), 1) << calling.log();
    EXPECT_FALSE(std::filesystem::exists(a / "Outbound/03e70008.BSY")) << calling.log();
    EXPECT_FALSE(std::filesystem::exists(a / "Flags/Task.01")) << calling.log();
    EXPECT_FALSE(std::filesystem::exists(a / "Flags/I_ALIVE.01")) << calling.log();
    // The second poll goes through to the call: the node was not left busy.
  }
  EXPECT_EQ(read_file(a / "Outbound/03e70008.CUT"), "a packet for node 8");
  ::close(silent);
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

// A mail packet of net 999 with a body behind its header.
std::string mail_packet(int from, int to, const std::string& body) {
  PacketHeader h;
  h.orig_node = static_cast<std::uint16_t>(from);
  h.dest_node = static_cast<std::uint16_t>(to);
  h.orig_net = h.dest_net = 999;
  h.orig_zone = h.dest_zone = 2;
  const auto raw = h.encode();
  return std::string(raw.begin(), raw.end()) + body + std::string(2, '\0');
}

// The same two mailers set to offer neither EMSI nor YooHoo: the call is an FTS-0001
// session, with a packet and an attached file each way.
TEST(MailerMode, TwoMailersHoldAnFts0001SessionFromTheirLoops) {
  TempDir a, b;
  const int port9 = test::unused_loopback_port(), port8 = test::unused_loopback_port();
  make_system(a, 42, 9, port9, port8, "NoEMSI\nNoWaZOO\n");
  make_system(b, 42, 8, port9, port8, "NoEMSI\nNoWaZOO\n");
  const std::string to8 = mail_packet(9, 8, "a message for node 8"), to9 = mail_packet(8, 9, "a message for node 9");
  a.write("Outbound/03e70008.CUT", to8);
  a.write("files/report.txt", "attached for node 8");
  a.write("Outbound/03e70008.CLO", "^" + (a / "files/report.txt") + "\n");
  // Held for node 9: picked up when it calls, never a reason to call it.
  b.write("Outbound/03e70009.HUT", to9);
  b.write("files/answer.txt", "attached for node 9");
  b.write("Outbound/03e70009.HLO", (b / "files/answer.txt") + "\n");
  RunningMailer answering(b, port8);
  ASSERT_TRUE(eventually([&] { return answering.log().find("Waiting.") != std::string::npos; }, 20));
  RunningMailer calling(a, port9);
  EXPECT_TRUE(eventually([&] { return calling.log().find("End of FTS-0001 compatible session.") != std::string::npos; }, 90))
      << calling.log() << answering.log();
  EXPECT_TRUE(eventually([&] { return answering.log().find("End of FTS-0001 compatible session.") != std::string::npos; }, 30))
      << answering.log();
  EXPECT_NE(calling.log().find("Sending mail using FTS-0001 compatible fallback."), std::string::npos) << calling.log();
  EXPECT_NE(answering.log().find("Receiving mail using FTS-0001 compatible fallback."), std::string::npos);
  EXPECT_NE(answering.log().find("Giving mail to 2:999/9."), std::string::npos) << answering.log();
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(a / "Outbound/03e70008.BSY"); }, 10));
  // The bodies arrived whole (the headers are re-addressed on the way).
  auto packet_in = [](const TempDir& d, const std::string& sent) {
    for (const auto& e : std::filesystem::directory_iterator(d / "Inbound")) {
      const std::string got = read_file(e.path());
      if (e.path().extension() == ".pkt" && got.size() == sent.size() &&
          got.substr(PacketHeader::kSize) == sent.substr(PacketHeader::kSize))
        return true;
    }
    return false;
  };
  EXPECT_TRUE(packet_in(b, to8)) << answering.log();
  EXPECT_TRUE(packet_in(a, to9)) << calling.log();
  EXPECT_EQ(read_file(b / "Inbound/report.txt"), "attached for node 8");
  EXPECT_EQ(read_file(a / "Inbound/answer.txt"), "attached for node 9");
  EXPECT_FALSE(std::filesystem::exists(a / "Outbound/03e70008.CUT"));
  EXPECT_FALSE(std::filesystem::exists(b / "Outbound/03e70009.HUT"));
  EXPECT_FALSE(std::filesystem::exists(a / "files/report.txt"));
  a.write("Flags/FORCEXIT.1", "");
  b.write("Flags/FORCEXIT.1", "");
  EXPECT_EQ(calling.wait_exit(20), 42);
  EXPECT_EQ(answering.wait_exit(20), 42);
}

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

// The names in the outbound directory, sorted, and the bytes of one of them.
std::vector<std::string> outbound_names(const TempDir& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir / "Outbound")) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// The operator at the keyboard of a running mailer: the zoomed outbound list moves a
// node's mail to crash, Alt-G requests a file from it and Alt-K kills all of its mail.
// The node (2:999/7) is not in the nodelist, so no call of the mailer's own touches it.
TEST(MailerMode, OutboundWindowsChangeTheOutboundAsTheOperatorTypes) {
  if (std::system("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux is not installed";
  TempDir dir;
  make_system(dir, 42);
  const std::string pkt = std::string(58, 'P') + "message" + std::string(2, '\0');
  dir.write("Outbound/03e70007.OUT", pkt);
  dir.write("Outbound/03e70007.FLO", "/srv/files/a.zip\r\n");
  dir.write("Outbound/03e70007.CUT", std::string(58, 'C') + "first" + std::string(2, '\0'));
  Tmux tmux(dir.path());
  const std::string port = std::to_string(test::unused_loopback_port());
  dir.write("start.sh", "cd '" + dir.path() + "' && TASK=1 TERM=xterm SORVATH_PORT1=tcp:listen=127.0.0.1:" + port +
                            " timeout --foreground 120 '" SV_BINARY_DIR "/sv'\necho \"ENDED WITH $?\"\nsleep 60\n");
  ASSERT_EQ(tmux.run("new -d -s m -x 80 -y 25 'sh " + (dir / "start.sh") + "'"), 0);
  ASSERT_TRUE(eventually([&] { return tmux.screen().find("Waiting") != std::string::npos; }, 20)) << tmux.screen();
  auto shows = [&](const std::string& text) {
    return eventually([&] { return tmux.screen().find(text) != std::string::npos; }, 10);
  };
  // Alt-Z: the list with the node, its normal and crash mail.
  tmux.run("send-keys -t m M-z");
  ASSERT_TRUE(shows("Zoomed Pending Outbound Mail")) << tmux.screen();
  ASSERT_TRUE(shows(" 2:999/7 ")) << tmux.screen();
  EXPECT_NE(tmux.screen().find(" N  C!"), std::string::npos) << tmux.screen();
  // C and Y: the normal mail becomes crash mail, the packet joined to the crash packet.
  tmux.run("send-keys -t m c");
  ASSERT_TRUE(shows("Change Mail for 2:999/7 to Crash")) << tmux.screen();
  tmux.run("send-keys -t m y");
  ASSERT_TRUE(eventually([&] { return outbound_names(dir) == std::vector<std::string>{"03e70007.CLO", "03e70007.CUT"}; },
                         10))
      << tmux.screen();
  EXPECT_EQ(read_file(dir / "Outbound/03e70007.CLO"), "/srv/files/a.zip\r\n");
  const std::string joined = read_file(dir / "Outbound/03e70007.CUT");
  EXPECT_EQ(joined.substr(58), "firstmessage" + std::string(2, '\0'));
  ASSERT_TRUE(shows("    C!")) << tmux.screen();
  // Space closes the list.
  tmux.run("send-keys -t m Space");
  ASSERT_TRUE(eventually([&] { return tmux.screen().find("Zoomed Pending") == std::string::npos; }, 10))
      << tmux.screen();
  // Alt-G: a request of FILES with a password, normal flavour; an empty address ends it.
  tmux.run("send-keys -t m M-g");
  ASSERT_TRUE(shows("GET a File")) << tmux.screen();
  tmux.run("send-keys -t m 999/7 Enter");
  ASSERT_TRUE(shows("Should I really use [2:999/7] ?")) << tmux.screen();
  tmux.run("send-keys -t m y");
  ASSERT_TRUE(shows("Filename to Get")) << tmux.screen();
  tmux.run("send-keys -t m files Enter");
  tmux.run("send-keys -t m '!secret' Enter");
  tmux.run("send-keys -t m n");
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(dir / "Outbound/03e70007.REQ"); }, 10)) << tmux.screen();
  tmux.run("send-keys -t m Enter");
  ASSERT_TRUE(eventually([&] { return tmux.screen().find("GET a File") == std::string::npos; }, 10)) << tmux.screen();
  EXPECT_EQ(read_file(dir / "Outbound/03e70007.REQ"), "FILES !SECRET\r\n");
  EXPECT_EQ(outbound_names(dir),
            (std::vector<std::string>{"03e70007.CLO", "03e70007.CUT", "03e70007.FLO", "03e70007.REQ"}));
  // Alt-K: every file of the node goes.
  tmux.run("send-keys -t m M-k");
  ASSERT_TRUE(shows("KILL outbound mail")) << tmux.screen();
  tmux.run("send-keys -t m 999/7 Enter");
  ASSERT_TRUE(shows("Kill ALL mail?")) << tmux.screen();
  tmux.run("send-keys -t m y");
  EXPECT_TRUE(eventually([&] { return outbound_names(dir).empty(); }, 10)) << tmux.screen();
  tmux.run("send-keys -t m M-x");
  EXPECT_TRUE(shows("ENDED WITH 1")) << tmux.screen();
  const std::string log = read_file(dir / "SORVATH.LOG");
  EXPECT_EQ(log.find("Could not do"), std::string::npos) << log;
}

}  // namespace
}  // namespace sv

namespace sv {
namespace {

// Alt-T leaves the status screen for terminal mode (the screen blank, the keys going to
// the line) and Alt-U brings the mailer back with its status screen whole.
TEST(MailerMode, AltTEntersTerminalModeAndAltUComesBack) {
  if (std::system("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux is not installed";
  TempDir dir;
  make_system(dir, 42);
  Tmux tmux(dir.path());
  const std::string port = std::to_string(test::unused_loopback_port());
  dir.write("start.sh", "cd '" + dir.path() + "' && TASK=1 TERM=xterm SORVATH_PORT1=tcp:listen=127.0.0.1:" + port +
                            " '" SV_BINARY_DIR "/sv'\necho \"ENDED WITH $?\"\nsleep 60\n");
  ASSERT_EQ(tmux.run("new -d -s m -x 80 -y 25 'sh " + (dir / "start.sh") + "'"), 0);
  ASSERT_TRUE(eventually([&] { return tmux.screen().find("Waiting") != std::string::npos; }, 20)) << tmux.screen();
  tmux.run("send-keys -t m Escape t");
  ASSERT_TRUE(eventually([&] { return tmux.screen().find("Recent Activity") == std::string::npos; }, 15))
      << tmux.screen();
  // The keys go to the line's modem, which answers them on the terminal's screen.
  tmux.run("send-keys -t m AT Enter");
  EXPECT_TRUE(eventually([&] { return tmux.screen().find("OK") != std::string::npos; }, 15)) << tmux.screen();
  tmux.run("send-keys -t m Escape u");
  EXPECT_TRUE(eventually([&] { return tmux.screen().find("Recent Activity") != std::string::npos; }, 15))
      << tmux.screen();
  EXPECT_TRUE(eventually([&] { return tmux.screen().find("Transfer Status") != std::string::npos; }, 5))
      << tmux.screen();
  EXPECT_NE(read_file(dir / "SORVATH.LOG").find("Keyboard request to enter terminal mode."), std::string::npos);
  tmux.run("send-keys -t m Escape x");
  EXPECT_TRUE(eventually([&] { return tmux.screen().find("ENDED WITH 1") != std::string::npos; }, 15)) << tmux.screen();
}

}  // namespace
}  // namespace sv
