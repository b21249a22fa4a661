// A serial device: raw termios, non-blocking, carrier from DCD, DTR, break, RTS/CTS and
// XON/XOFF as the flow bits say, the output queue from the kernel; rates without a
// termios constant through termios2.
#include <asm/termbits.h>  // termios2, BOTHER
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstring>

#include "platform/fossil_driver.h"
#include "platform/line_speed.h"

// <asm/termbits.h> brings the kernel's struct termios; the calls below take it through
// ioctl only, so it does not meet the C library's termios.

namespace sv {

namespace {

class SerialDeviceBackend final : public FossilBackend {
 public:
  SerialDeviceBackend(std::string path, bool carrier_always)
      : path_(std::move(path)), carrier_always_(carrier_always) {}

  bool open(Clock& clock, std::string& error) override {
    clock_ = &clock;
    fd_ = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) {
      error = path_ + ": " + std::strerror(errno);
      return false;
    }
    termios2 t{};
    if (::ioctl(fd_, TCGETS2, &t) != 0) {
      error = path_ + ": not a serial line: " + std::strerror(errno);
      ::close(fd_);
      fd_ = -1;
      return false;
    }
    // One program on a line at a time: an advisory lock for programs that ask, and the
    // kernel's exclusive mode for those that do not (a second open gets EBUSY).
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      error = path_ + ": in use by another program";
      ::close(fd_);
      fd_ = -1;
      return false;
    }
    if (::ioctl(fd_, TIOCEXCL) != 0) {
      error = path_ + ": cannot be opened exclusively: " + std::strerror(errno);
      ::close(fd_);
      fd_ = -1;
      return false;
    }
    // Raw: no line editing, no translation, no signals; 8N1; keep the rate.
    t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY);
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
    t.c_cflag |= CS8 | CREAD | CLOCAL;
    // The line stays up when we close it while another program has it.
    t.c_cflag &= ~static_cast<tcflag_t>(HUPCL);
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    if (::ioctl(fd_, TCSETS2, &t) != 0) {
      error = path_ + ": " + std::strerror(errno);
      ::close(fd_);
      fd_ = -1;
      return false;
    }
    return true;
  }
  void close() override {
    if (fd_ >= 0) {
      ::ioctl(fd_, TIOCNXCL);
      ::close(fd_);
    }
    fd_ = -1;
  }
  std::size_t read(std::uint8_t* buf, std::size_t n) override {
    if (fd_ < 0 || !in_ready_) return 0;
    ssize_t r = ::read(fd_, buf, n);
    if (r > 0) {
      // A short read took what there was; a full one may have left more.
      if (static_cast<std::size_t>(r) < n) in_ready_ = false;
      return static_cast<std::size_t>(r);
    }
    in_ready_ = false;
    if (r < 0 && errno != EAGAIN && errno != EINTR) gone_ = true;
    return 0;
  }
  std::size_t write(const std::uint8_t* buf, std::size_t n) override {
    if (fd_ < 0 || gone_) return n;
    if (out_blocked_ || n == 0) return 0;
    ssize_t r = ::write(fd_, buf, n);
    if (r >= 0) {
      if (static_cast<std::size_t>(r) < n) out_blocked_ = true;
      return static_cast<std::size_t>(r);
    }
    if (errno == EAGAIN || errno == EINTR) {
      out_blocked_ = true;
      return 0;
    }
    // A line that went away (EIO on a pty whose other side closed) swallows output.
    gone_ = true;
    return n;
  }
  bool wakes_by_poll() const override { return true; }
  void watches(std::vector<LineWatch>& out) const override {
    if (fd_ < 0 || hung_up_) return;
    out.push_back({fd_, static_cast<short>(POLLIN | (out_blocked_ ? POLLOUT : 0)), true});
  }
  void ready(int, short revents) override {
    if (revents & (POLLIN | POLLHUP | POLLERR)) in_ready_ = true;
    if (revents & (POLLOUT | POLLHUP | POLLERR)) out_blocked_ = false;
    // The other side of a pseudo-terminal (or a vanished USB adapter) shows as a hangup;
    // what it sent before can still be read.
    if (revents & (POLLHUP | POLLERR | POLLNVAL)) hung_up_ = true;
  }
  bool carrier() override {
    if (fd_ < 0 || gone_ || hung_up_) return false;
    if (carrier_always_) return true;
    // The modem lines are read at most once a millisecond: callers ask around every byte.
    std::int64_t now = clock_ ? clock_->monotonic_ms() : 0;
    if (dcd_read_ms_ < 0 || now != dcd_read_ms_) {
      int bits = 0;
      dcd_ = ::ioctl(fd_, TIOCMGET, &bits) == 0 && (bits & TIOCM_CAR) != 0;
      dcd_read_ms_ = now;
    }
    return dcd_;
  }
  std::size_t queued() override {
    int n = 0;
    if (fd_ >= 0 && ::ioctl(fd_, TIOCOUTQ, &n) == 0 && n > 0) return static_cast<std::size_t>(n);
    return 0;
  }
  void set_dtr(bool high) override {
    if (fd_ < 0) return;
    int bit = TIOCM_DTR;
    ::ioctl(fd_, high ? TIOCMBIS : TIOCMBIC, &bit);
  }
  void set_break(bool on) override {
    if (fd_ >= 0) ::ioctl(fd_, on ? TIOCSBRK : TIOCCBRK);
  }
  void set_flow(std::uint8_t bits) override {
    termios2 t{};
    if (fd_ < 0 || ::ioctl(fd_, TCGETS2, &t) != 0) return;
    t.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
    t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF);
    if (bits & kFlowCtsRts) t.c_cflag |= CRTSCTS;
    if (bits & kFlowTxXon) t.c_iflag |= IXON;   // we obey XOFF from the remote
    if (bits & kFlowRxXon) t.c_iflag |= IXOFF;  // we send XOFF when full
    ::ioctl(fd_, TCSETS2, &t);
  }
  bool set_line(const LineFormat& f) override {
    termios2 t{};
    if (fd_ < 0 || ::ioctl(fd_, TCGETS2, &t) != 0) return false;
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB);
    t.c_cflag |= f.data_bits == 5 ? CS5 : f.data_bits == 6 ? CS6 : f.data_bits == 7 ? CS7 : CS8;
    if (f.parity == 'O') t.c_cflag |= PARENB | PARODD;
    if (f.parity == 'E') t.c_cflag |= PARENB;
    if (f.stop_bits == 2) t.c_cflag |= CSTOPB;
    if (f.bits_per_second) {
      auto speed = linux_line_speed(f.bits_per_second);
      if (!speed) return false;
      t.c_cflag &= ~static_cast<tcflag_t>(CBAUD);
      if (speed->standard) {
        t.c_cflag |= speed->speed_constant;
        t.c_ispeed = t.c_ospeed = f.bits_per_second;
      } else {
        t.c_cflag |= BOTHER;
        t.c_ispeed = t.c_ospeed = f.bits_per_second;
      }
      t.c_cflag &= ~static_cast<tcflag_t>(CIBAUD);
    }
    return ::ioctl(fd_, TCSETS2, &t) == 0;
  }
  void purge_input() override {
    if (fd_ >= 0) ::ioctl(fd_, TCFLSH, TCIFLUSH);
  }
  void purge_output() override {
    if (fd_ >= 0) ::ioctl(fd_, TCFLSH, TCOFLUSH);
    out_blocked_ = false;
  }
  std::string name() const override { return "serial"; }
  int line_fd() const override { return fd_; }

 private:
  std::string path_;
  bool carrier_always_;
  Clock* clock_ = nullptr;
  int fd_ = -1;
  bool gone_ = false, hung_up_ = false;
  // What the last poll() said: data to read, and no room to write.
  bool in_ready_ = false, out_blocked_ = false;
  bool dcd_ = false;
  std::int64_t dcd_read_ms_ = -1;
};

}  // namespace

std::unique_ptr<FossilBackend> make_serial_device_backend(const std::string& description, std::string& error) {
  std::string path = description;
  bool always = false;
  std::size_t comma = description.find(',');
  if (comma != std::string::npos) {
    path = description.substr(0, comma);
    std::string rest = description.substr(comma + 1);
    while (!rest.empty()) {
      std::size_t c = rest.find(',');
      std::string opt = rest.substr(0, c);
      rest = c == std::string::npos ? std::string() : rest.substr(c + 1);
      if (opt == "carrier=always") {
        always = true;
      } else if (opt == "carrier=dcd") {
        always = false;
      } else {
        error = "unknown serial option \"" + opt + "\"";
        return nullptr;
      }
    }
  }
  return std::make_unique<SerialDeviceBackend>(path, always);
}

}  // namespace sv
