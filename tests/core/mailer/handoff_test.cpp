/*
 * Tests how the mailer gives its line to another program, be it a BBS, an external mailer or a
 * transfer protocol, and takes it back. The first group really starts a shell script over a
 * pseudo-terminal or a TCP connection, while a thread plays the caller. The second group uses the
 * scripted modem and a fake runner, and checks argument lists, batch files and exit codes. Both
 * work inside a temporary directory, because the script and the batch files are found and written
 * by relative name.
 */
#include "core/mailer/handoff.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "core/program_exit.h"
#include "tests/core/mailer/mailer_bench.h"

namespace sv {
namespace {

// The stub BBS: greets with its arguments, reads one line, says goodbye.
constexpr const char* kStubBbs =
    "#!/bin/sh\n"
    "stty min 1 time 0 2>/dev/null\n"
    "printf 'HELLO %s %s\\r\\n' \"$1\" \"$5\"\n"
    "IFS= read -r reply\n"
    "printf '%s' \"$reply\" > got_reply\n"
    "printf '%s' \"$5\" > arg5\n"
    "printf 'BYE\\r\\n'\n";

// The far end of a call: answers the greeting, and notes whether the line ever hung up
// before the goodbye.
struct FarEnd {
  std::string seen;
  bool hung_up = false;
  // Runs in its own thread until the goodbye, a hang-up or 20 seconds. The results are plain
  // members without a lock, so they may be read only after the thread has been joined.
  void run(int fd, bool socket) {
    bool replied = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline && seen.find("BYE") == std::string::npos) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      // Looked at before the data, so a line that drops together with the goodbye still counts as
      // hung up.
      if (p.revents & POLLHUP) {
        hung_up = true;
        return;
      }
      char buf[256];
      const ssize_t n = socket ? ::recv(fd, buf, sizeof buf, 0) : ::read(fd, buf, sizeof buf);
      if (n <= 0) {
        hung_up = true;
        return;
      }
      seen.append(buf, static_cast<std::size_t>(n));
      // The greeting may arrive in pieces, so the answer waits for the line end after HELLO. It is
      // sent once, since the script reads a single line.
      if (!replied && seen.find("HELLO") != std::string::npos && seen.find("\r\n", seen.find("HELLO")) != std::string::npos) {
        const char reply[] = "pong\n";
        if (socket)
          ::send(fd, reply, sizeof reply - 1, MSG_NOSIGNAL);
        else
          ::write(fd, reply, sizeof reply - 1);
        replied = true;
      }
    }
  }
};

// A mailer on a real line with a real clock, whose programs really run.
class LineHandOff : public ::testing::Test {
 protected:
  LineHandOff() : env(Environment::from_list({"PATH=/usr/bin:/bin"})), ctx(clock, env, runner, out), cd(dir.path()) {
    test::install_english_messages(ctx.messages);
    // With the BBS set to "spawn", the mailer starts SPAWNBBS from the current directory, so the
    // script needs this name and the execute permission.
    dir.write("SPAWNBBS", kStubBbs);
    ::chmod((dir / "SPAWNBBS").c_str(), 0755);
    ctx.settings.bbs = "spawn";
    ctx.settings.bbs_note = "Welcome";
    ctx.modem.connect_suffix = "/ARQ";
  }
  // The backend has to be attached before the port is initialised. The keyboard gets no
  // descriptor, which keeps input at the test's own terminal out of the session. A failed assert
  // leaves only this helper, not the calling test.
  void open_line(std::unique_ptr<FossilBackend> b) {
    ctx.serial.driver.attach(std::move(b));
    ASSERT_EQ(fossil_init(ctx, 0, 6000), kDriverPresent);
    ctx.serial.driver.keyboard().open(-1, &clock, nullptr);
  }
  void check(const FarEnd& far) {
    EXPECT_FALSE(far.hung_up) << far.seen;
    EXPECT_NE(far.seen.find("\r\nWelcome\r\n"), std::string::npos) << far.seen;
    EXPECT_NE(far.seen.find("HELLO 2400 /ARQ\r\n"), std::string::npos) << far.seen;
    EXPECT_NE(far.seen.find("BYE\r\n"), std::string::npos) << far.seen;
    EXPECT_EQ(dir.read("got_reply"), "pong");
    EXPECT_NE(out.out.find("Spawning BBS."), std::string::npos);
    EXPECT_NE(out.out.find("Returned from BBS."), std::string::npos);
  }

  // The order of the members matters. The context is built from the four before it, and cd needs
  // the path of dir. Destruction runs the other way, so cd goes before the directory does.
  RealClock clock;
  Environment env;
  PosixProcessRunner runner;
  MemoryConsoleOut out;
  Context ctx;
  test::TempDir dir;
  test::ScopedChdir cd;
};

TEST_F(LineHandOff, BbsTakesThePseudoTerminalAndGivesItBack) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  std::string error;
  auto line = make_serial_device_backend(std::string(::ptsname(master)) + ",carrier=always", error);
  ASSERT_TRUE(line) << error;
  open_line(std::move(line));
  FarEnd far;
  // Has to be running before the hand-off, which returns only when the script has ended, and the
  // script waits for the caller's answer.
  std::thread t([&] { far.run(master, false); });
  hand_off_to_bbs(ctx);
  t.join();
  check(far);
  // The line is the mailer's again, and still up.
  EXPECT_TRUE(line_has_carrier(ctx));
  send_byte(ctx, '!');
  char c = 0;
  pollfd p{master, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 2000), 1);
  EXPECT_EQ(::read(master, &c, 1), 1);
  EXPECT_EQ(c, '!');
  fossil_deinit(ctx);
  ::close(master);
}

TEST_F(LineHandOff, BbsTakesTheTcpConnectionAndGivesItBack) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  std::string error;
  open_line(make_tcp_modem_backend("", error));
  const std::string dial = "ATD127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "|";
  send_modem_string(ctx, std::string_view(dial), false);
  const int conn = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(conn, 0);
  // The accepted socket alone is not enough: the modem side needs time slices to notice the
  // connection and raise the carrier. The limit keeps a failed connect from looping forever.
  for (int i = 0; i < 200 && !line_has_carrier(ctx); ++i) give_time_slice(ctx);
  ASSERT_TRUE(line_has_carrier(ctx));
  pause_tenths(ctx, 2);
  // Throws away what the connect left in the input, so the BBS starts with an empty line.
  fossil_purge_input(ctx);
  FarEnd far;
  std::thread t([&] { far.run(conn, true); });
  hand_off_to_bbs(ctx);
  t.join();
  check(far);
  EXPECT_TRUE(line_has_carrier(ctx));
  fossil_deinit(ctx);
  ::close(conn);
  ::close(listener);
}

TEST_F(LineHandOff, HostileConnectTextIsNeitherRunNorWrittenRaw) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ::grantpt(master);
  ::unlockpt(master);
  std::string error;
  open_line(make_serial_device_backend(std::string(::ptsname(master)) + ",carrier=always", error));
  const std::string hostile = "$(touch x); rm -rf /";
  ctx.modem.connect_suffix = hostile;
  ctx.settings.bbs_note.reset();
  // Spawned: the text is one argument of the program, taken literally.
  FarEnd far;
  std::thread t([&] { far.run(master, false); });
  hand_off_to_bbs(ctx);
  t.join();
  EXPECT_EQ(dir.read("arg5"), hostile);
  EXPECT_FALSE(std::filesystem::exists(dir / "x"));
  // Written to a batch file: only what a batch line may hold is left of it.
  ctx.settings.bbs = "batch";
  EXPECT_THROW(hand_off_to_bbs(ctx), ExitRequest);
  // The dollar sign, brackets, semicolon and blanks are dropped while letters, '-' and '/' stay,
  // so the text shrinks to the single word "touchxrm-rf/". The two digits in the file name are the
  // task number in hex.
  EXPECT_EQ(dir.read("BBSBAT00.BAT"), "SPAWNBBS 2400 2400 1 " +
                                          std::to_string(minutes_to_next_event(ctx, true)) + " touchxrm-rf/\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "x"));
  fossil_deinit(ctx);
  ::close(master);
}

// --- The rest over the scripted modem ---------------------------------------------------

class HandOffTest : public ::testing::Test, public test::MailerBench {
 protected:
  HandOffTest() : cd(dir.path()) {
    start_modem();
    modem->carrier = true;
    // Gives the batch file of the BBS the name BBSBAT1A.BAT.
    ctx.run.task_number = 0x1A;
  }
  int exit_code(const std::function<void()>& f) {
    try {
      f();
    } catch (const ExitRequest& e) {
      return e.code;
    }
    return -1;
  }
  test::ScopedChdir cd;
};

TEST_F(HandOffTest, BbsErrorlevelFromThePortRate) {
  const struct {
    // The level is the port rate divided by 100. 38,400 gives 384, and 384 - 256 = 128 is what the
    // exit code keeps. In the last row the call reaches LockBaud, so the level comes from Baud and
    // not from 9,600.
    std::uint32_t rate;
    std::uint32_t lock_baud;
    const char* logged_line;
    int code;
  } cases[] = {
      {2400, 0, ":Exiting to BBS with errorlevel 24.", 24},
      {19200, 0, ":Exiting to BBS with errorlevel 192.", 192},
      // Above 25,500 bit/s the level outgrows a byte: logged whole, exited with its low 8 bits.
      {38400, 0, ":Exiting to BBS with errorlevel 384.", 128},
      // LockBaud: the port stays at Baud (38,400) whatever the call's rate.
      {9600, 9600, ":Exiting to BBS with errorlevel 384.", 128},
  };
  ctx.settings.bbs = "Exit";
  for (const auto& c : cases) {
    clear_log();
    ctx.run.current_rate = c.rate;
    ctx.run.rate_index = static_cast<std::int16_t>(find_rate_row(ctx.settings.rate_table, c.rate));
    ctx.settings.lock_baud = c.lock_baud;
    EXPECT_EQ(exit_code([&] { hand_off_to_bbs(ctx); }), c.code) << c.rate;
    EXPECT_TRUE(logged(c.logged_line)) << c.logged_line;
  }
  // Each of the four rows counted, so the call is booked before the exit is thrown. The lock of
  // the last row stays in force for the batch part below.
  EXPECT_EQ(ctx.schedule.today.bbs_calls, 4);
  // The batch line names the locked port rate first and the call's rate second.
  ctx.settings.bbs = "batch";
  ctx.modem.connect_suffix = "/V42BIS";
  EXPECT_EQ(exit_code([&] { hand_off_to_bbs(ctx); }), 128);
  const std::string minutes = std::to_string(minutes_to_next_event(ctx, true));
  EXPECT_EQ(dir.read("BBSBAT1A.BAT"), "SPAWNBBS 38400 9600 1 " + minutes + " /V42BIS\n");
}

TEST_F(HandOffTest, NothingHandedWithoutCarrierOrBbs) {
  ctx.settings.bbs = "spawn";
  modem->carrier = false;
  hand_off_to_bbs(ctx);
  EXPECT_TRUE(logged("*Lost Carrier."));
  EXPECT_TRUE(t.runner.calls.empty());
  // Without a carrier the hand-off stops before the call is counted.
  EXPECT_EQ(ctx.schedule.today.bbs_calls, 0);
  // No BBS configured: the caller hears the note and is counted, nothing more.
  modem->carrier = true;
  ctx.settings.bbs.reset();
  ctx.settings.bbs_note = "No BBS here";
  hand_off_to_bbs(ctx);
  EXPECT_NE(modem->online_data.find("\r\nNo BBS here\r\n"), std::string::npos);
  EXPECT_EQ(ctx.schedule.today.bbs_calls, 1);
  EXPECT_TRUE(t.runner.calls.empty());
}

TEST_F(HandOffTest, ExternalMailerBySpawnAndByBatch) {
  ctx.settings.extern_mode = "Spawn";
  ctx.settings.mail_note = "Mail only";
  ctx.modem.connect_suffix = "$(reboot)";
  hand_off_to_external_mailer(ctx, 77, 1);
  ASSERT_EQ(t.runner.calls.size(), 1u);
  const auto& call = t.runner.calls[0];
  // The arguments are port rate, call rate, port, minutes to the next event, level and connect
  // text. The text stays one argument with its brackets, since no shell reads it.
  EXPECT_EQ(call.argv, (std::vector<std::string>{"EXTMAIL", "2400", "2400", "1",
                                                 std::to_string(minutes_to_next_event(ctx, true)), "77", "$(reboot)"}));
  EXPECT_NE(modem->online_data.find("\r\nMail only\r\n"), std::string::npos);
  EXPECT_TRUE(logged(":Returned from external mailer."));
  // From the answer loop the carrier is not watched and no note is sent.
  ctx.settings.extern_mode.reset();
  modem->online_data.clear();
  modem->carrier = false;
  // Without a mode the mailer writes MAILBAT.BAT and exits. The file gets the full level 300,
  // while the exit code is 300 - 256 = 44.
  EXPECT_EQ(exit_code([&] { hand_off_to_external_mailer(ctx, 300, 0); }), 44);
  EXPECT_TRUE(logged(":Exiting to external mailer with errorlevel 300."));
  EXPECT_EQ(modem->online_data, "");
  const std::string minutes = std::to_string(minutes_to_next_event(ctx, true));
  EXPECT_EQ(dir.read("MAILBAT.BAT"), "EXTMAIL 2400 2400 1 " + minutes + " 300 reboot\n");
}

TEST_F(HandOffTest, BatchFileNeverFollowsAPlantedLink) {
  dir.write("victim", "precious\n");
  std::filesystem::create_symlink(dir / "victim", dir / "MAILBAT.BAT");
  EXPECT_EQ(exit_code([&] { hand_off_to_external_mailer(ctx, 5, 0); }), 5);
  EXPECT_EQ(dir.read("victim"), "precious\n");
  // The link itself is replaced by a regular file, so its target keeps its contents.
  EXPECT_FALSE(std::filesystem::is_symlink(dir / "MAILBAT.BAT"));
  EXPECT_EQ(dir.read("MAILBAT.BAT").substr(0, 8), "EXTMAIL ");
}

TEST_F(HandOffTest, ProtocolMenu) {
  for (const char* f : {"DSZ.EXE", "hslink.exe", "Dup.exe", "Z", "Kermit.exe", "Gee.exe", "Moby.exe"}) dir.write(f, "");
  // The first letter of the file name is the key, so Dup.exe clashes with DSZ.EXE. Only the first
  // five lines are considered, which leaves out hslink.exe and Moby.exe although their letters are
  // free.
  ctx.settings.protocols = {dir / "DSZ.EXE", "/missing/X.EXE", dir / "Z", dir / "Dup.exe",
                            dir / "Kermit.exe", dir / "hslink.exe", dir / "Moby.exe"};
  build_protocol_menu(ctx);
  // Missing and duplicate modules are reported; a one-letter name and the sixth line are left out.
  EXPECT_NE(t.out.out.find("Duplicate protocol name: " + dir / "Dup.exe"), std::string::npos);
  EXPECT_NE(t.out.out.find("Can't find protocol module: /missing/X.EXE"), std::string::npos);
  ASSERT_TRUE(ctx.mailer.protocol_menu);
  // Each entry is padded to 12 columns.
  EXPECT_EQ(*ctx.mailer.protocol_menu, "D)sz        K)ermit     ");
  ASSERT_EQ(ctx.mailer.protocol_letters.size(), 2u);
  EXPECT_EQ(ctx.mailer.protocol_letters[1].letter, 'K');
  // The module number is the index in the settings, not in the menu: Kermit is the second entry
  // but the fifth configured line.
  EXPECT_EQ(ctx.mailer.protocol_letters[1].module, 4);
  ctx.settings.protocols.clear();
  build_protocol_menu(ctx);
  EXPECT_FALSE(ctx.mailer.protocol_menu);
}

TEST_F(HandOffTest, ExternalProtocolControlFile) {
  dir.write("DSZ.EXE", "");
  ctx.settings.protocols = {dir / "DSZ.EXE"};
  build_protocol_menu(ctx);
  ctx.run.current_rate = 19200;
  ctx.run.current_rate_code = 0x00;
  std::string ctl_seen;
  // Reads the control file while the program would be running, which is when its contents matter.
  t.runner.on_call = [&](const FakeProcessRunner::Call&) { ctl_seen = dir.read("DSZ.ctl"); };
  run_external_protocol(ctx, "Get", 'D', "/in/");
  ASSERT_EQ(t.runner.calls.size(), 1u);
  EXPECT_EQ(t.runner.calls[0].argv,
            (std::vector<std::string>{dir / "DSZ.EXE", dir / "DSZ.EXE", "-p1", "-b19200", dir / "DSZ.ctl"}));
  // The rate on the Modem line is in hex: 19200 is 4b00, and 38400 below is 9600. The last field
  // is the rate code, also in hex, so 0x20 appears as 20.
  EXPECT_EQ(ctl_seen, "Port 1\nModem 1 4b00 3 80 0\nBaud 19200\nGet /in/\n");
  // With LockBaud reached, the configured Baud row.
  ctx.settings.lock_baud = 9600;
  ctx.settings.baud_code = 0x20;
  run_external_protocol(ctx, "Send", 'D', "file.zip");
  EXPECT_EQ(ctl_seen, "Port 1\nModem 1 9600 3 80 20\nBaud 38400\nSend file.zip\n");
  // An unknown letter runs nothing.
  run_external_protocol(ctx, "Get", 'Q', "x");
  EXPECT_EQ(t.runner.calls.size(), 2u);
}

}  // namespace
}  // namespace sv
