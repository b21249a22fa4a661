// The call already stands on standard input and output (inetd, socat, an ssh or getty
// hand-off): carrier until end of file or hangup.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "platform/fossil_driver.h"

namespace sv {

namespace {

class StdioBackend final : public FossilBackend {
 public:
  bool open(Clock&, std::string&) override {
    in_flags_ = ::fcntl(STDIN_FILENO, F_GETFL);
    out_flags_ = ::fcntl(STDOUT_FILENO, F_GETFL);
    if (in_flags_ >= 0) ::fcntl(STDIN_FILENO, F_SETFL, in_flags_ | O_NONBLOCK);
    if (out_flags_ >= 0) ::fcntl(STDOUT_FILENO, F_SETFL, out_flags_ | O_NONBLOCK);
    if (::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &saved_) == 0) {
      termios raw = saved_;
      ::cfmakeraw(&raw);
      if (::tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0) raw_ = true;
    }
    hung_up_ = false;
    in_ready_ = out_blocked_ = false;
    return true;
  }
  void close() override {
    if (raw_) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
    raw_ = false;
    if (in_flags_ >= 0) ::fcntl(STDIN_FILENO, F_SETFL, in_flags_);
    if (out_flags_ >= 0) ::fcntl(STDOUT_FILENO, F_SETFL, out_flags_);
  }
  std::size_t read(std::uint8_t* buf, std::size_t n) override {
    if (hung_up_ || !in_ready_) return 0;
    ssize_t r = ::read(STDIN_FILENO, buf, n);
    if (r > 0) {
      if (static_cast<std::size_t>(r) < n) in_ready_ = false;
      return static_cast<std::size_t>(r);
    }
    in_ready_ = false;
    if (r == 0 || (errno != EAGAIN && errno != EINTR)) hung_up_ = true;
    return 0;
  }
  std::size_t write(const std::uint8_t* buf, std::size_t n) override {
    if (hung_up_) return n;
    if (out_blocked_ || n == 0) return 0;
    ssize_t r = ::write(STDOUT_FILENO, buf, n);
    if (r >= 0) {
      if (static_cast<std::size_t>(r) < n) out_blocked_ = true;
      return static_cast<std::size_t>(r);
    }
    if (errno != EAGAIN && errno != EINTR) {
      hung_up_ = true;
      return n;
    }
    out_blocked_ = true;
    return 0;
  }
  bool wakes_by_poll() const override { return true; }
  void watches(std::vector<LineWatch>& out) const override {
    if (hung_up_) return;
    out.push_back({STDIN_FILENO, POLLIN, true});
    if (out_blocked_) out.push_back({STDOUT_FILENO, POLLOUT, false});
  }
  void ready(int fd, short revents) override {
    if (fd == STDIN_FILENO) {
      // End of file is found by the read; a hangup with nothing left to read ends here.
      if (revents & (POLLIN | POLLHUP | POLLERR)) in_ready_ = true;
      if ((revents & (POLLHUP | POLLERR | POLLNVAL)) && !(revents & POLLIN)) hung_up_ = true;
    }
    if (fd == STDOUT_FILENO && (revents & (POLLOUT | POLLHUP | POLLERR))) out_blocked_ = false;
  }
  bool carrier() override { return !hung_up_; }
  std::size_t queued() override {
    int n = 0;
    if (::ioctl(STDOUT_FILENO, TIOCOUTQ, &n) == 0 && n > 0) return static_cast<std::size_t>(n);
    return 0;
  }
  // What the system took is on its way: the room for more is what a write takes, and a
  // full pipe or socket is watched for room (POLLOUT), not counted as a full buffer.
  std::size_t unsent() override { return 0; }
  void set_dtr(bool high) override {
    // Nothing to hang up but our side of the call: stop using it.
    if (!high) hung_up_ = true;
  }
  void purge_input() override {
    std::uint8_t buf[512];
    while (!hung_up_ && read(buf, sizeof buf) > 0) {
    }
  }
  bool uses_stdin() const override { return true; }
  std::string name() const override { return "stdio"; }
  int line_fd() const override { return STDIN_FILENO; }

 private:
  int in_flags_ = -1, out_flags_ = -1;
  termios saved_{};
  bool raw_ = false;
  bool hung_up_ = false;
  bool in_ready_ = false, out_blocked_ = false;
};

}  // namespace

std::unique_ptr<FossilBackend> make_stdio_backend() { return std::make_unique<StdioBackend>(); }

}  // namespace sv
