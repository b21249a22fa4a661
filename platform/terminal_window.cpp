/*
 * Drives a terminal emulator's window by writing escape sequences to its device and, for the few
 * questions asked of it, reading the reply from the same descriptor. Actions are fire and forget:
 * each builds a sequence and passes it to send. Queries go through report, which changes the
 * terminal's input mode for a moment and puts it back. The free functions supply what surrounds
 * this: the device name of the parent's terminal, a checked way to open such a name, and the
 * launch of a separate program.
 */
#include "platform/terminal_window.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/fd_io.h"

namespace sv {

TerminalWindow::~TerminalWindow() {
  if (fd_ >= 0) ::close(fd_);
}

void TerminalWindow::send(const std::string& bytes) { write_all(fd_, bytes.data(), bytes.size()); }

namespace {
std::string csi(const std::string& params) { return "\x1b[" + params + "t"; }
}  // namespace

void TerminalWindow::minimize() { send(csi("2")); }
void TerminalWindow::maximize() { send(csi("9;1")); }
// Out of the maximised state, and out of the icon.
void TerminalWindow::restore() { send(csi("9;0") + csi("1")); }
void TerminalWindow::move(std::int32_t x, std::int32_t y, std::int32_t, std::int32_t) {
  // Moving leaves the size alone on a terminal window; the size asked for is the one it has.
  send(csi("3;" + std::to_string(x) + ";" + std::to_string(y)));
}
void TerminalWindow::size(std::int32_t cx, std::int32_t cy) {
  // Height goes before width in this sequence: size(800, 600) sends ESC "[4;600;800t".
  send(csi("4;" + std::to_string(cy) + ";" + std::to_string(cx)));
}
// A terminal window cannot be hidden without an icon; iconifying is the nearest.
void TerminalWindow::hide() { send(csi("2")); }
void TerminalWindow::show() { send(csi("1")); }
// Reverse video draws the eye while it lasts; the bell marks the window urgent where the
// emulator is set to do so.
void TerminalWindow::flash(bool on) { send(on ? std::string("\x1b[?5h\a") : std::string("\x1b[?5l")); }
// Out of the icon first, then raised.
void TerminalWindow::activate() { send(csi("1") + csi("5")); }
void TerminalWindow::deactivate() { send(csi("6")); }
void TerminalWindow::top() { send(csi("5")); }
void TerminalWindow::bottom() { send(csi("6")); }

// a and b are written only when true is returned. Other input that arrives during the wait is read
// and dropped.
bool TerminalWindow::report(const char* request, int kind, std::int32_t& a, std::int32_t& b) {
  // The report arrives as input: take the terminal out of line mode and echo for the
  // moment, and give it back exactly as it was.
  termios saved{};
  const bool is_tty = ::tcgetattr(fd_, &saved) == 0;
  if (is_tty) {
    termios raw = saved;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    // With both at 0 a read returns at once; the waiting is done by poll, which can keep to the
    // deadline.
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    ::tcsetattr(fd_, TCSANOW, &raw);
  }
  send(csi(request));
  std::string got;
  bool ok = false;
  timespec start{};
  ::clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // The nanosecond part may be negative: from 10.9 s to 11.1 s gives 1000 - 800 = 200 ms.
    const long spent = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
    if (spent >= report_wait_ms || got.size() > 64) break;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(report_wait_ms - spent)) <= 0) break;
    char c;
    const ssize_t n = ::read(fd_, &c, 1);
    if (n <= 0) break;
    got += c;
    if (c == 't') {
      int k = 0, x = 0, y = 0;
      const auto at = got.rfind("\x1b[");
      // Searching from the back skips keys typed before the reply: "ab" ESC "[3;10;20t" is parsed
      // from index 2. A report of another kind is passed over and reading goes on.
      if (at != std::string::npos && std::sscanf(got.c_str() + at, "\x1b[%d;%d;%dt", &k, &x, &y) == 3 &&
          k == kind) {
        a = x;
        b = y;
        ok = true;
        break;
      }
    }
  }
  if (is_tty) ::tcsetattr(fd_, TCSANOW, &saved);
  return ok;
}

WindowRect TerminalWindow::query_position() {
  WindowRect r;
  std::int32_t h = 0, w = 0;
  // The second question is sent only if the first was answered, so a silent terminal costs one
  // wait. The size report gives height first.
  if (report("13", 3, r.x, r.y) && report("14", 4, h, w)) {
    r.cx = w;
    r.cy = h;
  }
  return r;
}

std::int32_t TerminalWindow::screen_height() {
  std::int32_t h = 0, w = 0;
  return report("15", 5, h, w) ? h : 0;
}

void TerminalWindow::sleep_ms(std::uint32_t ms) {
  timespec t{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  // nanosleep leaves the remaining time in t, so an interrupted sleep resumes instead of starting
  // over.
  while (::nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

void TerminalWindow::message_box(const std::string& title, const std::string& text) {
  send("\r\n" + title + ": " + text + "\r\n");
}

std::unique_ptr<TerminalWindow> open_terminal_window(const std::string& path) {
  // O_NOCTTY keeps this from becoming our controlling terminal; O_CLOEXEC keeps the descriptor out
  // of programs started later.
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) {
    ::close(fd);
    return nullptr;
  }
  return std::make_unique<TerminalWindow>(fd);
}

namespace {

// Pseudo-terminal followers: the terminals of windows.
bool is_pty_device(dev_t d) { return major(d) >= 136 && major(d) <= 143; }

}  // namespace

// kNoEntry stays when the parent's entry cannot be parsed or it has no terminal; kNoWindow means a
// terminal that is no pseudo-terminal or cannot be written.
ParentWindow find_parent_terminal() {
  ParentWindow w;
  const pid_t parent = ::getppid();
  std::ifstream stat_file("/proc/" + std::to_string(parent) + "/stat");
  std::stringstream ss;
  ss << stat_file.rdbuf();
  const std::string line = ss.str();
  // The command name stands in parentheses and may itself hold blanks or a ')', so fields are
  // counted from the last one.
  const auto close_paren = line.rfind(')');
  if (close_paren == std::string::npos) return w;
  std::istringstream fields(line.substr(close_paren + 1));
  std::string state;
  long ppid = 0, pgrp = 0, session = 0;
  unsigned long long tty = 0;
  if (!(fields >> state >> ppid >> pgrp >> session >> tty) || tty == 0) return w;
  const dev_t dev = static_cast<dev_t>(tty);
  w.status = ParentWindow::Status::kNoWindow;
  if (!is_pty_device(dev)) return w;
  // Prefer the name the parent itself uses for it.
  for (int fd : {0, 1, 2, 255}) {
    char buf[4096];
    const std::string link = "/proc/" + std::to_string(parent) + "/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
    if (n <= 0) continue;
    buf[n] = '\0';
    struct stat st{};
    // A redirected descriptor leads elsewhere; only a path to the very same device is taken.
    if (::stat(buf, &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == dev) {
      w.name = buf;
      break;
    }
  }
  // Each major number covers 256 terminals: major 137, minor 5 is /dev/pts/261.
  if (w.name.empty()) w.name = "/dev/pts/" + std::to_string((major(dev) - 136) * 256 + minor(dev));
  if (::access(w.name.c_str(), W_OK) != 0) {
    w.name.clear();
    return w;
  }
  w.status = ParentWindow::Status::kFound;
  return w;
}

void start_detached_program(const std::vector<std::string>& argv) {
  if (argv.empty()) return;
  const pid_t child = ::fork();
  if (child < 0) return;
  if (child == 0) {
    ::setsid();
    const pid_t grandchild = ::fork();
    // Also taken when the second fork fails. _exit skips the exit handlers and stdio buffers
    // copied from the parent.
    if (grandchild != 0) ::_exit(0);
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      // If 0 to 2 were closed, null may be one of them and must stay open.
      if (null > 2) ::close(null);
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  // Reaps the short-lived middle process only; a failed execv is not reported to the caller.
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
}

std::string program_beside_self(const std::string& name) {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return name;
  std::string self(buf, static_cast<std::size_t>(n));
  const auto slash = self.rfind('/');
  return slash == std::string::npos ? name : self.substr(0, slash + 1) + name;
}

}  // namespace sv
