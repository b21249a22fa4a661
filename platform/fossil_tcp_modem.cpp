// The TCP line under the virtual modem: the listening socket, the caller that rings, the
// call being dialled and the call that stands, carrier while it stands, and the data
// path, with the Hayes interpreter (fossil_hayes) for command state and the telnet
// codec (fossil_telnet) when the line speaks telnet. While the line rings, dials or
// holds a call it does not listen, so a further caller is refused at once: BUSY.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "platform/fossil_byte_queue.h"
#include "platform/fossil_driver.h"
#include "platform/fossil_hayes.h"
#include "platform/fossil_telnet.h"

namespace sv {

namespace {

constexpr std::int64_t kRingIntervalMs = 6000;
constexpr std::int64_t kRelistenRetryMs = 1000;
// Callers that may wait for the accept at once; more are refused by the kernel.
constexpr int kListenBacklog = 64;

bool split_host_port(const std::string& text, std::string& host, std::string& port) {
  if (!text.empty() && text[0] == '[') {
    std::size_t close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') return false;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    std::size_t colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  if (host.empty() || port.empty() || port.size() > 5) return false;
  for (char c : port)
    if (c < '0' || c > '9') return false;
  return std::stoul(port) <= 65535;
}

void tune_socket(int fd) {
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // The socket takes no more than this of bytes not yet sent: beyond it a write finds
  // the line full and poll() reports room only when the far end has taken some, so a
  // wait for room is a wait on the line, never a sleep. What is in flight waiting for the
  // far end's acknowledgement does not count.
  int unsent_limit = static_cast<int>(FossilDriver::kQueueSize);
  ::setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &unsent_limit, sizeof unsent_limit);
}

std::string address_text(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(a->sin_port));
  }
  const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
  ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
  return "[" + std::string(host) + "]:" + std::to_string(ntohs(a->sin6_port));
}

struct Address {
  sockaddr_storage addr{};
  socklen_t len = 0;
  int family = 0;
};

class TcpModem final : public FossilBackend, private HayesLine {
 public:
  TcpModem(std::string listen, bool telnet, std::uint32_t rate)
      : listen_spec_(std::move(listen)), telnet_(telnet), hayes_(*this, rate) {}
  ~TcpModem() override { close(); }

  bool open(Clock& clock, std::string& error) override {
    clock_ = &clock;
    if (!listen_spec_.empty() && listen_fd_ < 0 && !open_listener(error)) return false;
    dtr_ = true;
    return true;
  }

  void close() override {
    end_call();
    drop_waiting();
    if (listen_fd_ >= 0) ::close(listen_fd_);
    listen_fd_ = -1;
    listening_ = false;
  }

  std::size_t read(std::uint8_t* buf, std::size_t n) override {
    std::size_t k = hayes_.to_host().take(buf, n);
    if (k < n && conn_fd_ >= 0 && hayes_.online()) k += read_net(buf + k, n - k);
    return k;
  }

  std::size_t write(const std::uint8_t* buf, std::size_t n) override {
    if (!hayes_.online()) {
      // Typed in command state; the host reads its echo and results before it types on.
      std::size_t i = 0;
      for (; i < n && !hayes_.host_output_full(); ++i) hayes_.command_byte(buf[i]);
      return i;
    }
    // Bytes wait here only while the connection's send buffer is full.
    if (!flush_net()) return 0;
    // The call ended as the backlog went out: what was meant for it goes with it.
    if (conn_fd_ < 0 || !hayes_.online()) return n;
    const std::int64_t now = clock_->monotonic_ms();
    if (telnet_) {
      hayes_.online_data(buf, n, now);
      TelnetCodec::encode(buf, n, net_out_);
      flush_net();
      return n;
    }
    // Straight from the driver's queue to the socket, as much as it takes.
    ssize_t r = ::send(conn_fd_, buf, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (r < 0) {
      if (errno == EAGAIN || errno == EINTR) {
        out_blocked_ = true;
        return 0;
      }
      remote_hung_up();
      return n;
    }
    const auto took = static_cast<std::size_t>(r);
    if (took < n) out_blocked_ = true;
    hayes_.online_data(buf, took, now);
    return took;
  }

  bool carrier() override { return conn_fd_ >= 0; }

  std::size_t queued() override {
    int n = 0;
    std::size_t q = net_out_.size();
    if (conn_fd_ >= 0 && ::ioctl(conn_fd_, TIOCOUTQ, &n) == 0 && n > 0) q += static_cast<std::size_t>(n);
    return q;
  }

  // The socket holds at most a queue's worth unsent (tune_socket) and reports room by
  // poll(): only what waits here is a full buffer.
  std::size_t unsent() override { return net_out_.size(); }

  void set_dtr(bool high) override {
    // A dial under way is dropped as a call that stands.
    if (!high && (conn_fd_ >= 0 || dial_fd_ >= 0)) end_call();
    if (!high) hayes_.dtr_dropped();
    dtr_ = high;
  }

  bool set_line(const LineFormat& f) override {
    if (f.bits_per_second) hayes_.set_line_rate(f.bits_per_second);
    return true;
  }
  bool has_serial_signals() const override { return false; }

  void purge_input() override {
    hayes_.to_host().clear();
    if (conn_fd_ >= 0 && hayes_.online()) {
      std::uint8_t b[4096];
      in_ready_ = true;
      while (read_net(b, sizeof b) == sizeof b) {
      }
      in_ready_ = false;
    }
  }
  void purge_output() override { net_out_.clear(); }

  bool wakes_by_poll() const override { return true; }

  void watches(std::vector<LineWatch>& out) const override {
    if (listening_) out.push_back({listen_fd_, POLLIN, false});
    if (waiting_fd_ >= 0) out.push_back({waiting_fd_, POLLRDHUP, false});
    if (dial_fd_ >= 0) out.push_back({dial_fd_, POLLOUT, false});
    if (conn_fd_ >= 0 && !conn_broken_) {
      const short out_ev = (out_blocked_ || !net_out_.empty()) ? POLLOUT : 0;
      if (hayes_.online())
        out.push_back({conn_fd_, static_cast<short>(POLLIN | POLLRDHUP | out_ev), true});
      else if (!far_closed_ || out_ev)
        out.push_back({conn_fd_, static_cast<short>((far_closed_ ? 0 : POLLRDHUP) | out_ev), false});
    }
  }

  void ready(int fd, short revents) override {
    if (fd < 0) return;
    if (fd == listen_fd_ && listening_ && (revents & POLLIN)) take_callers();
    if (fd == waiting_fd_ && (revents & (POLLRDHUP | POLLHUP | POLLERR))) {
      // The caller hung up while it rang.
      drop_waiting();
      update_listening();
    }
    if (fd == dial_fd_) dial_progress();
    if (fd == conn_fd_) call_event(revents);
  }

  void service() override {
    if (!clock_) return;
    const std::int64_t now = clock_->monotonic_ms();
    if (waiting_fd_ >= 0 && dial_fd_ < 0 && conn_fd_ < 0 && now >= next_ring_ms_) {
      // No rings while we dial out; the call that connects first turns the other away.
      ++rings_;
      next_ring_ms_ = now + kRingIntervalMs;
      hayes_.ring(rings_);
      if (hayes_.auto_answer_rings() > 0 && rings_ >= hayes_.auto_answer_rings() && dtr_) answer();
    }
    if (dial_fd_ >= 0 && now >= attempt_deadline_ms_) {
      ::close(dial_fd_);
      dial_fd_ = -1;
      last_dial_errno_ = ETIMEDOUT;
      if (now >= dial_deadline_ms_) {
        addresses_.clear();
        hayes_.result(8, "NO ANSWER");
        update_listening();
      } else {
        try_next_address();
      }
    }
    hayes_.check_escape(now);
    if (listen_configured_ && !listening_ && now >= relisten_ms_) update_listening();
  }

  std::string name() const override { return "tcp modem"; }
  bool connect_noise_possible() const override { return false; }
  bool network_link() const override { return true; }
  std::string dial_failure() const override { return dial_failure_; }
  int line_fd() const override { return conn_fd_; }
  std::string local_address() const override { return listen_configured_ ? address_text(bound_) : std::string(); }

 private:
  // --- the listening side ---
  bool open_listener(std::string& error) {
    std::string host, port;
    if (!split_host_port(listen_spec_, host, port)) {
      error = "listen address \"" + listen_spec_ + "\" is not HOST:PORT";
      return false;
    }
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* res = nullptr;
    if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) {
      error = "listen address " + listen_spec_ + ": " + ::gai_strerror(rc);
      return false;
    }
    for (addrinfo* a = res; a && listen_fd_ < 0; a = a->ai_next) {
      int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
      if (fd < 0) continue;
      int one = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      if (::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, kListenBacklog) == 0) {
        listen_fd_ = fd;
        family_ = a->ai_family;
        socklen_t len = sizeof bound_;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound_), &len);
        bound_len_ = len;
        break;
      }
      error = "listen on " + listen_spec_ + ": " + std::strerror(errno);
      ::close(fd);
    }
    ::freeaddrinfo(res);
    if (listen_fd_ < 0) return false;
    error.clear();
    listen_configured_ = true;
    listening_ = true;
    return true;
  }

  // A socket bound to our address that does not listen: it keeps the port ours while
  // the line is busy, and listens again when the line is free.
  int bound_socket() const {
    int fd = ::socket(family_, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&bound_), bound_len_) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  bool line_free() const { return conn_fd_ < 0 && waiting_fd_ < 0 && dial_fd_ < 0; }

  void update_listening() {
    if (!listen_configured_) return;
    if (!line_free()) {
      if (!listening_) return;
      // Callers still queued for the accept are turned away with the old socket.
      ::close(listen_fd_);
      listen_fd_ = bound_socket();
      listening_ = false;
      return;
    }
    if (listening_) return;
    const std::int64_t now = clock_ ? clock_->monotonic_ms() : 0;
    if (now < relisten_ms_) return;
    if (listen_fd_ < 0) listen_fd_ = bound_socket();
    if (listen_fd_ >= 0 && ::listen(listen_fd_, kListenBacklog) == 0) {
      listening_ = true;
      return;
    }
    // Someone else took the port meanwhile: try again a little later.
    if (listen_fd_ >= 0) ::close(listen_fd_);
    listen_fd_ = -1;
    relisten_ms_ = now + kRelistenRetryMs;
  }

  void take_callers() {
    for (;;) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) break;
      if (!line_free()) {
        ::close(fd);
        continue;
      }
      tune_socket(fd);
      waiting_fd_ = fd;
      rings_ = 0;
      next_ring_ms_ = clock_->monotonic_ms();
    }
    update_listening();
  }

  void drop_waiting() {
    if (waiting_fd_ >= 0) ::close(waiting_fd_);
    waiting_fd_ = -1;
    rings_ = 0;
  }

  // --- HayesLine ---
  bool dialling() const override { return dial_fd_ >= 0; }
  void abandon_dial() override {
    if (dial_fd_ >= 0) ::close(dial_fd_);
    dial_fd_ = -1;
    addresses_.clear();
    update_listening();
  }
  void hang_up() override { end_call(); }
  bool answer() override {
    if (waiting_fd_ < 0) return false;
    int fd = waiting_fd_;
    waiting_fd_ = -1;
    go_online(fd);
    return true;
  }
  bool call_stands() const override { return conn_fd_ >= 0; }
  std::string address() const override { return local_address(); }

  void dial(const std::string& target) override {
    std::string host, port;
    dial_target_ = target;
    dial_failure_.clear();
    if (!split_host_port(target, host, port)) {
      dial_failure_ = target + " is not HOST:PORT";
      return hayes_.result(3, "NO CARRIER");
    }
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* res = nullptr;
    if (const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0 || !res) {
      dial_failure_ = host + ": " + (rc != 0 ? ::gai_strerror(rc) : "no address");
      return hayes_.result(3, "NO CARRIER");
    }
    addresses_.clear();
    for (addrinfo* a = res; a; a = a->ai_next) {
      if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
      Address ad;
      std::memcpy(&ad.addr, a->ai_addr, a->ai_addrlen);
      ad.len = a->ai_addrlen;
      ad.family = a->ai_family;
      addresses_.push_back(ad);
    }
    ::freeaddrinfo(res);
    next_address_ = 0;
    last_dial_errno_ = 0;
    dial_deadline_ms_ = clock_->monotonic_ms() + static_cast<std::int64_t>(hayes_.dial_wait_seconds()) * 1000;
    try_next_address();
  }

  // Each address of the name in turn, until one connects; the dial time is shared
  // among the addresses still to try.
  void try_next_address() {
    while (next_address_ < addresses_.size()) {
      const Address& a = addresses_[next_address_++];
      int fd = ::socket(a.family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (fd < 0) {
        last_dial_errno_ = errno;
        continue;
      }
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&a.addr), a.len) == 0) {
        addresses_.clear();
        go_online(fd);
        return;
      }
      if (errno == EINPROGRESS) {
        dial_fd_ = fd;
        const std::int64_t now = clock_->monotonic_ms();
        const auto left = static_cast<std::int64_t>(addresses_.size() - next_address_ + 1);
        attempt_deadline_ms_ = now + std::max<std::int64_t>(0, dial_deadline_ms_ - now) / left;
        update_listening();
        return;
      }
      last_dial_errno_ = errno;
      ::close(fd);
    }
    addresses_.clear();
    // The caller's modem answers as a telephone would; the log says what it was.
    if (last_dial_errno_ == ECONNREFUSED)
      dial_failure_ = dial_target_ + " refused the connection";
    else if (last_dial_errno_ != 0)
      dial_failure_ = dial_target_ + ": " + std::strerror(last_dial_errno_);
    if (last_dial_errno_ == ECONNREFUSED)
      hayes_.result(7, "BUSY");
    else
      hayes_.result(3, "NO CARRIER");
    update_listening();
  }

  std::string dial_target_, dial_failure_;

  void dial_progress() {
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(dial_fd_, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err == 0) {
      // Not connected yet after all (a spurious wake): wait on.
      sockaddr_storage peer{};
      socklen_t plen = sizeof peer;
      if (::getpeername(dial_fd_, reinterpret_cast<sockaddr*>(&peer), &plen) != 0) return;
      int fd = dial_fd_;
      dial_fd_ = -1;
      addresses_.clear();
      go_online(fd);
      return;
    }
    ::close(dial_fd_);
    dial_fd_ = -1;
    last_dial_errno_ = err;
    try_next_address();
  }

  // --- the call ---
  void go_online(int fd) {
    // Off hook for this call: a caller still ringing gets no answer.
    drop_waiting();
    tune_socket(fd);
    conn_fd_ = fd;
    in_ready_ = false;
    out_blocked_ = far_closed_ = conn_broken_ = false;
    net_out_.clear();
    if (telnet_) telnet_codec_.start(net_out_);
    hayes_.connected(clock_->monotonic_ms());
    update_listening();
  }

  void end_call() {
    if (dial_fd_ >= 0) ::close(dial_fd_);
    dial_fd_ = -1;
    addresses_.clear();
    if (conn_fd_ >= 0) ::close(conn_fd_);
    conn_fd_ = -1;
    net_out_.clear();
    hayes_.call_ended(false);
    update_listening();
  }

  void remote_hung_up() {
    end_call();
    hayes_.call_ended(true);
  }

  void call_event(short revents) {
    if (revents & POLLIN) in_ready_ = true;
    if (revents & (POLLOUT | POLLERR | POLLHUP)) {
      out_blocked_ = false;
      if (!net_out_.empty()) flush_net();
      if (conn_fd_ < 0) return;
    }
    if (revents & (POLLERR | POLLHUP)) {
      // Reset or gone both ways: online, the read finds out; in command state, now.
      if (!hayes_.online()) return remote_hung_up();
      in_ready_ = conn_broken_ = true;
      return;
    }
    if (revents & POLLRDHUP) {
      if (hayes_.online()) {
        in_ready_ = true;  // the data before the end, then the end
        return;
      }
      // In command state: data sent before the close is still worth reading once
      // online again; without any the call is over.
      char c;
      if (::recv(conn_fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) return remote_hung_up();
      far_closed_ = true;
    }
  }

  bool flush_net() {
    while (!net_out_.empty() && conn_fd_ >= 0) {
      if (out_blocked_) return false;
      ssize_t n = ::send(conn_fd_, net_out_.data(), net_out_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        if (static_cast<std::size_t>(n) < net_out_.size()) out_blocked_ = true;
        net_out_.consume(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        out_blocked_ = true;
        return false;
      }
      remote_hung_up();
      return true;
    }
    return true;
  }

  std::size_t read_net(std::uint8_t* buf, std::size_t n) {
    if (conn_fd_ < 0 || !in_ready_ || n == 0) return 0;
    ssize_t r = ::recv(conn_fd_, buf, n, MSG_DONTWAIT);
    if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) {
      remote_hung_up();
      return 0;
    }
    if (r < 0) {
      in_ready_ = false;
      return 0;
    }
    auto got = static_cast<std::size_t>(r);
    if (got < n) in_ready_ = false;
    if (!telnet_) return got;
    got = telnet_codec_.decode(buf, got, net_out_);
    if (!net_out_.empty()) flush_net();
    return got;
  }

  std::string listen_spec_;
  bool telnet_;
  HayesInterpreter hayes_;
  TelnetCodec telnet_codec_;
  Clock* clock_ = nullptr;
  int listen_fd_ = -1, conn_fd_ = -1, waiting_fd_ = -1, dial_fd_ = -1;
  bool listen_configured_ = false, listening_ = false;
  int family_ = AF_INET;
  sockaddr_storage bound_{};
  socklen_t bound_len_ = 0;
  std::int64_t relisten_ms_ = 0;
  std::vector<Address> addresses_;
  std::size_t next_address_ = 0;
  int last_dial_errno_ = 0;
  std::int64_t dial_deadline_ms_ = 0, attempt_deadline_ms_ = 0, next_ring_ms_ = 0;
  int rings_ = 0;
  bool dtr_ = true;
  // What the last poll said of the call: data to read, no room to send, the far side
  // closed (in command state), reset or gone.
  bool in_ready_ = false, out_blocked_ = false, far_closed_ = false, conn_broken_ = false;
  ByteQueue net_out_;
};

// A rate as the option gives it: decimal digits only, within 32 bits.
bool parse_rate(const std::string& text, std::uint32_t& rate) {
  if (text.empty() || text.size() > 10) return false;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > 0xFFFFFFFFu) return false;
  rate = static_cast<std::uint32_t>(v);
  return true;
}

}  // namespace

std::unique_ptr<FossilBackend> make_tcp_modem_backend(const std::string& options, std::string& error) {
  std::string listen;
  bool telnet = false;
  std::uint32_t rate = 0;
  std::string rest = options;
  while (!rest.empty()) {
    std::size_t c = rest.find(',');
    std::string opt = rest.substr(0, c);
    rest = c == std::string::npos ? std::string() : rest.substr(c + 1);
    if (opt.rfind("listen=", 0) == 0) {
      listen = opt.substr(7);
    } else if (opt == "listen") {
      listen = "127.0.0.1:60179";
    } else if (opt == "dial") {
      // Dialling out is always possible; the word names a line that only dials.
    } else if (opt == "telnet") {
      telnet = true;
    } else if (opt.rfind("rate=", 0) == 0) {
      if (!parse_rate(opt.substr(5), rate)) {
        error = "bad rate in \"" + opt + "\"";
        return nullptr;
      }
    } else if (!opt.empty()) {
      error = "unknown tcp option \"" + opt + "\"";
      return nullptr;
    }
  }
  return std::make_unique<TcpModem>(listen, telnet, rate ? rate : kTcpDefaultRate);
}

}  // namespace sv
