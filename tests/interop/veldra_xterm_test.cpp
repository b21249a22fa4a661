// veldra against a real terminal emulator: xterm on a virtual X display, its window read
// back from outside with xwininfo.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace {

bool have(const char* program) { return ::access(program, X_OK) == 0; }

std::string run_capture(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[512];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

pid_t spawn(const std::string& cmd) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    ::execl("/bin/sh", "sh", "-c", ("exec " + cmd).c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

void stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(-pid, SIGTERM);
  ::kill(pid, SIGTERM);
  int st;
  ::waitpid(pid, &st, 0);
}

// One xwininfo field of the xterm window, or -1.
int field(const std::string& info, const std::string& name) {
  const auto at = info.find(name);
  if (at == std::string::npos) return -1;
  return std::atoi(info.c_str() + at + name.size());
}

TEST(VeldraXterm, MoveAndSizeTheSessionWindow) {
  if (!have("/usr/bin/Xvfb") || !have("/usr/bin/xterm") || !have("/usr/bin/xwininfo") ||
      !have("/usr/bin/xdotool"))
    GTEST_SKIP() << "Xvfb, xterm, xwininfo or xdotool not installed";
  const int display = 200 + static_cast<int>(::getpid() % 500);
  const std::string d = ":" + std::to_string(display);
  const pid_t x = spawn("Xvfb " + d + " -nolisten tcp -screen 0 1280x1024x24 >/dev/null 2>&1");
  const std::string sock = "/tmp/.X11-unix/X" + std::to_string(display);
  struct stat st{};
  for (int i = 0; i < 100 && ::stat(sock.c_str(), &st) != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(::stat(sock.c_str(), &st), 0) << "Xvfb did not start";

  // Window operations are off by default in xterm; a sysop who wants these tools turns them on.
  const std::string veldra = std::string(SV_BINARY_DIR) + "/veldra";
  const pid_t term = spawn("env DISPLAY=" + d +
                           " xterm -xrm 'XTerm*allowWindowOps: true' -geometry 80x24+100+100 -e sh -c '" + veldra +
                           " MOVE 10 20 SIZE 400 300; sleep 30' >/dev/null 2>&1");
  std::string info;
  int width = -1, height = -1, left = -1, top = -1;
  for (int i = 0; i < 100; ++i) {
    const std::string id =
        run_capture("DISPLAY=" + d + " timeout 5 xdotool search --class xterm 2>/dev/null | head -1");
    if (!id.empty()) {
      info = run_capture("DISPLAY=" + d + " timeout 5 xwininfo -id " + id);
      width = field(info, "Width: ");
      height = field(info, "Height: ");
      left = field(info, "Absolute upper-left X: ");
      top = field(info, "Absolute upper-left Y: ");
      if (width == 400 && height == 300) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  stop(term);
  stop(x);
  EXPECT_EQ(width, 400) << info;
  EXPECT_EQ(height, 300) << info;
  EXPECT_EQ(left, 10) << info;
  // y 20 counts from the bottom of the 1024-pixel screen to the window's lower edge, taken
  // with the height the window had when it was moved.
  EXPECT_GT(top, 500) << info;
  EXPECT_LT(top, 1024 - 20 - 100) << info;
}

}  // namespace
