// The mailer in terminal mode in a real terminal (tmux at 80x25) on its TCP line: the
// operator dials a scripted remote through the line's modem, the remote's coloured text
// is drawn, and lrzsz's sz started on the remote side starts a Zmodem download by itself
// into the DownLoads directory; a hang-up closes the connection.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "tests/support/loopback_port.h"
#include "tests/support/test_context.h"
#include "tests/support/tmux_pane.h"

namespace sv {
namespace {

using test::eventually;
using test::TempDir;
using test::Tmux;

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The remote: a BBS-like banner in colour, then sz sending one file over the socket.
constexpr const char* kRemoteScript = R"(
import socket, subprocess, sys, time
port, payload, ready = int(sys.argv[1]), sys.argv[2], sys.argv[3]
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", port))
s.listen(1)
open(ready, "w").close()
s.settimeout(60)
c, _ = s.accept()
c.sendall(b"\x1b[2J\x1b[1;31mRED TEXT\x1b[0m \x1b]0;remote title\x07plain\r\n")
time.sleep(1)
r = subprocess.run(["timeout", "60", "sz", "-q", payload], stdin=c.fileno(), stdout=c.fileno())
time.sleep(1)
c.sendall(b"\r\nSZ ENDED %d\r\n" % r.returncode)
c.settimeout(60)
try:
    while c.recv(4096):
        pass
    open(ready + ".closed", "w").close()
except OSError:
    pass
)";

TEST(TerminalMode, DialsAScriptedRemoteShowsColoursAutostartsAZmodemDownloadAndHangsUp) {
  if (std::system("command -v tmux >/dev/null 2>&1 && command -v sz >/dev/null 2>&1 && "
                  "command -v python3 >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "tmux, sz or python3 is not installed";
  TempDir dir;
  dir.mkdir("Down");
  dir.write("SORVATH.Cfg",
            "System Terminal Test\nSysop Test Sysop\nAddress 2:999/9\nDownLoads Down\nStatusLog SORVATH.LOG\n"
            "LogLevel 5\n");
  dir.write("SORVATH.Evt", "Event All 00:00 24:00 A=5\n");
  std::string payload(150000, '\0');
  std::mt19937 rng(44);
  for (char& c : payload) c = static_cast<char>(rng());
  dir.write("remote/file.bin", payload);
  dir.write("remote.py", kRemoteScript);

  const std::string port = std::to_string(test::unused_loopback_port());
  const std::string remote_cmd = "cd '" + dir.path() + "/remote' && timeout 120 python3 '" + (dir / "remote.py") +
                                 "' " + port + " file.bin '" + (dir / "ready") + "' >/dev/null 2>&1 &";
  ASSERT_EQ(std::system(remote_cmd.c_str()), 0);
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(dir / "ready"); }, 20));

  Tmux tmux(dir.path());
  dir.write("start.sh", "cd '" + dir.path() + "' && TASK=1 TERM=xterm SORVATH_PORT1=tcp:dial timeout --foreground 180 '" SV_BINARY_DIR
                        "/sv'\necho \"ENDED WITH $?\"\nsleep 60\n");
  ASSERT_EQ(tmux.run("new -d -s m -x 80 -y 25 'sh " + (dir / "start.sh") + "'"), 0);
  // Terminal mode takes the keys to the line's modem: the operator dials the remote.
  // Terminal mode reads the keys once the pane's terminal is in raw mode.
  const std::string raw_check = "timeout 10 tmux -S '" + tmux.socket +
                                "' display -p -t m '#{pane_tty}' | xargs -I{} stty -F {} -a 2>/dev/null | grep -q -- -icanon";
  ASSERT_TRUE(eventually([&] { return std::system(raw_check.c_str()) == 0; }, 20)) << tmux.screen();
  tmux.run("send-keys -t m AT Enter");
  ASSERT_TRUE(eventually([&] { return tmux.screen().find("OK") != std::string::npos; }, 20)) << tmux.screen();
  tmux.run("send-keys -t m 'ATD127.0.0.1:" + port + "' Enter");
  ASSERT_TRUE(eventually([&] { return tmux.screen().find("RED TEXT") != std::string::npos; }, 20)) << tmux.screen();

  // The colour came through our own interpreter; the remote's window title did not.
  const std::string coloured = tmux.screen(true);
  const std::size_t at = coloured.find("RED TEXT");
  ASSERT_NE(at, std::string::npos);
  const std::size_t sgr = coloured.rfind("\x1b[", at);
  ASSERT_NE(sgr, std::string::npos);
  EXPECT_NE(coloured.substr(sgr, at - sgr).find("91"), std::string::npos) << coloured.substr(sgr, at - sgr);
  EXPECT_NE(tmux.screen().find("plain"), std::string::npos);
  std::string title;
  if (FILE* p = ::popen(("timeout 10 tmux -S '" + tmux.socket + "' display -p -t m '#{pane_title}'").c_str(), "r")) {
    char buf[256];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) title.append(buf, n);
    ::pclose(p);
  }
  EXPECT_EQ(title.find("remote title"), std::string::npos) << title;

  // sz on the remote side: the download starts by itself and lands in DownLoads.
  EXPECT_TRUE(eventually([&] { return tmux.screen().find("Autodownload finished") != std::string::npos; }, 60))
      << tmux.screen();
  EXPECT_TRUE(eventually([&] { return tmux.screen().find("SZ ENDED 0") != std::string::npos; }, 20)) << tmux.screen();
  ASSERT_TRUE(std::filesystem::exists(dir / "Down/file.bin")) << tmux.screen();
  EXPECT_TRUE(read_file(dir / "Down/file.bin") == payload);
  EXPECT_FALSE(std::filesystem::exists(dir / "file.bin"));

  // Alt-H hangs up: on the TCP line the connection is closed.
  tmux.run("send-keys -t m Escape h");
  EXPECT_TRUE(eventually([&] { return std::filesystem::exists(dir / "ready.closed"); }, 15)) << tmux.screen();
  EXPECT_TRUE(eventually([&] { return read_file(dir / "SORVATH.LOG").find("Connection terminated.") != std::string::npos; }, 10));

  // Alt-X leaves the program with 1.
  tmux.run("send-keys -t m Escape x");
  EXPECT_TRUE(eventually([&] { return tmux.screen().find("ENDED WITH 1") != std::string::npos; }, 20)) << tmux.screen();
}

}  // namespace
}  // namespace sv
