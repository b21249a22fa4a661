// A Hayes-style modem over TCP: AT commands in command state, result lines built here,
// RING for a connection that waits to be answered, carrier while a connection stands,
// "+++" with guard time back to command state, DTR low hangs up. Optional telnet IAC
// handling for peers that speak telnet.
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

#include <array>
#include <cctype>
#include <cstring>

#include "platform/fossil_driver.h"

namespace sv {

namespace {

constexpr std::uint8_t kIac = 255, kDont = 254, kDo = 253, kWont = 252, kWill = 251, kSb = 250, kSe = 240;
constexpr std::uint8_t kOptBinary = 0, kOptSga = 3;
constexpr std::int64_t kRingIntervalMs = 6000;
constexpr std::int64_t kServiceIntervalMs = 2;

bool split_host_port(const std::string& text, std::string& host, std::string& port) {
  std::size_t colon;
  if (!text.empty() && text[0] == '[') {
    std::size_t close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') return false;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  if (host.empty() || port.empty()) return false;
  if (port.size() > 5) return false;
  for (char c : port)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return std::stoul(port) <= 65535;
}

void set_nonblocking(int fd) {
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

class TcpModem final : public FossilBackend {
 public:
  TcpModem(std::string listen, bool telnet, std::uint32_t rate)
      : listen_spec_(std::move(listen)), telnet_(telnet), fixed_rate_(rate) {
    factory_defaults();
  }
  ~TcpModem() override { close(); }

  bool open(Clock& clock, std::string& error) override {
    clock_ = &clock;
    if (!listen_spec_.empty() && listen_fd_ < 0) {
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
      for (addrinfo* a = res; a; a = a->ai_next) {
        int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, 4) == 0) {
          listen_fd_ = fd;
          break;
        }
        error = "listen on " + listen_spec_ + ": " + std::strerror(errno);
        ::close(fd);
      }
      ::freeaddrinfo(res);
      if (listen_fd_ < 0) return false;
      set_nonblocking(listen_fd_);
      error.clear();
    }
    dtr_ = true;
    return true;
  }

  void close() override {
    hang_up(false);
    drop_waiting();
    if (listen_fd_ >= 0) ::close(listen_fd_);
    listen_fd_ = -1;
  }

  std::size_t read(std::uint8_t* buf, std::size_t n) override {
    service();
    std::size_t k = 0;
    while (k < n && !to_host_.empty()) {
      buf[k++] = static_cast<std::uint8_t>(to_host_.front());
      to_host_.erase(0, 1);
    }
    if (k < n && conn_fd_ >= 0 && online_) k += read_net(buf + k, n - k);
    return k;
  }

  std::size_t write(const std::uint8_t* buf, std::size_t n) override {
    service();
    if (!online_) {
      for (std::size_t i = 0; i < n; ++i) command_byte(buf[i]);
      return n;
    }
    // Bytes wait here only while the connection's send buffer is full.
    if (!flush_net()) return 0;
    // The call ended as the backlog went out: what was meant for it goes with it.
    if (!online_) return n;
    for (std::size_t i = 0; i < n; ++i) online_byte(buf[i]);
    flush_net();
    return n;
  }

  bool carrier() override {
    service();
    return conn_fd_ >= 0;
  }

  std::size_t queued() override {
    int n = 0;
    std::size_t q = net_out_.size();
    if (conn_fd_ >= 0 && ::ioctl(conn_fd_, TIOCOUTQ, &n) == 0 && n > 0) q += static_cast<std::size_t>(n);
    return q;
  }

  void set_dtr(bool high) override {
    // A dial under way is dropped as a call that stands.
    if (!high && (conn_fd_ >= 0 || dial_fd_ >= 0)) hang_up(false);
    if (!high) {
      online_ = false;
      cmd_.clear();
    }
    dtr_ = high;
  }

  bool set_line(const LineFormat& f) override {
    if (f.bits_per_second) line_rate_ = f.bits_per_second;
    return true;
  }

  void purge_input() override {
    to_host_.clear();
    if (conn_fd_ >= 0 && online_) {
      std::uint8_t b[512];
      while (read_net(b, sizeof b) > 0) {
      }
    }
  }
  void purge_output() override { net_out_.clear(); }

  std::vector<int> poll_fds() override {
    std::vector<int> v;
    if (conn_fd_ >= 0) v.push_back(conn_fd_);
    if (listen_fd_ >= 0) v.push_back(listen_fd_);
    return v;
  }

  std::string name() const override { return "tcp modem"; }
  int line_fd() const override { return conn_fd_; }

  std::string local_address() const override {
    if (listen_fd_ < 0) return {};
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
    char host[INET6_ADDRSTRLEN] = {};
    unsigned port = 0;
    if (ss.ss_family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
      port = ntohs(a->sin_port);
      return std::string(host) + ":" + std::to_string(port);
    }
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    port = ntohs(a->sin6_port);
    return "[" + std::string(host) + "]:" + std::to_string(port);
  }

  void service() override {
    if (!clock_) return;
    std::int64_t now = clock_->monotonic_ms();
    // Every driver call comes here; the accept, ring and hang-up checks need not run
    // more often than a few times per time slice.
    if (serviced_ms_ >= 0 && now - serviced_ms_ < kServiceIntervalMs && !online_pending_check()) return;
    serviced_ms_ = now;
    // A new call: take it when we are free, turn it away when we are not. While the
    // call that stands has been ended by the far side, a new caller waits at the door
    // until that call is cleaned up, rather than being taken for busy.
    if (listen_fd_ >= 0 && !(conn_fd_ >= 0 && far_side_closed(conn_fd_))) {
      for (;;) {
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) break;
        if (conn_fd_ >= 0 || waiting_fd_ >= 0 || dial_fd_ >= 0) {
          ::close(fd);
          continue;
        }
        set_nonblocking(fd);
        waiting_fd_ = fd;
        rings_ = 0;
        next_ring_ms_ = now;
      }
    }
    if (waiting_fd_ >= 0) {
      if (caller_gone(waiting_fd_, true)) {
        drop_waiting();
      } else if (dial_fd_ < 0 && conn_fd_ < 0 && now >= next_ring_ms_) {
        // No rings while we dial out; the call that connects first turns the other away.
        ++rings_;
        s_[1] = static_cast<std::uint8_t>(rings_);
        next_ring_ms_ = now + kRingIntervalMs;
        result(2, "RING");
        if (s_[0] > 0 && rings_ >= s_[0] && dtr_) answer();
      }
    }
    if (dial_fd_ >= 0) poll_dial(now);
    // "+++" then the guard time in silence: back to command state.
    if (online_ && plus_count_ == 3 && now - last_host_ms_ >= guard_ms()) {
      online_ = false;
      plus_count_ = 0;
      cmd_.clear();
      result(0, "OK");
    }
    // The far side ended the call.
    if (conn_fd_ >= 0 && !online_ && caller_gone(conn_fd_, false)) remote_hung_up();
  }

 private:
  // A dial in progress is looked at on every call, so CONNECT comes without delay.
  bool online_pending_check() const { return dial_fd_ >= 0; }

  // --- settings ---
  void factory_defaults() {
    s_.fill(0);
    s_[2] = '+';
    s_[3] = '\r';
    s_[4] = '\n';
    s_[5] = 8;
    s_[7] = 50;
    s_[12] = 50;
    echo_ = true;
    verbose_ = true;
    quiet_ = false;
  }
  std::int64_t guard_ms() const { return static_cast<std::int64_t>(s_[12]) * 20; }
  std::uint32_t connect_rate() const { return fixed_rate_ ? fixed_rate_ : line_rate_; }

  // --- results ---
  void result(int code, const std::string& text) {
    if (quiet_) return;
    std::string cr(1, static_cast<char>(s_[3])), lf(1, static_cast<char>(s_[4]));
    if (verbose_) {
      to_host_ += cr + lf + text + cr + lf;
    } else {
      to_host_ += std::to_string(code) + cr;
    }
  }
  void info_line(const std::string& text) {
    std::string cr(1, static_cast<char>(s_[3])), lf(1, static_cast<char>(s_[4]));
    to_host_ += cr + lf + text;
  }

  // --- command state ---
  void command_byte(std::uint8_t b) {
    if (dial_fd_ >= 0) {
      // Any key while dialling abandons the call.
      ::close(dial_fd_);
      dial_fd_ = -1;
      result(3, "NO CARRIER");
      return;
    }
    if (echo_) to_host_.push_back(static_cast<char>(b));
    if (b == s_[5] || b == 0x7F) {
      if (!cmd_.empty()) cmd_.pop_back();
      return;
    }
    if (b == s_[3]) {
      std::string line = cmd_;
      cmd_.clear();
      run_line(line);
      return;
    }
    if (b == '\n') return;
    if (cmd_.empty() && b != 'A' && b != 'a') return;  // noise before a command
    if (cmd_.size() == 1 && b == '/') {
      cmd_.clear();
      run_line(last_cmd_);
      return;
    }
    if (cmd_.size() == 1 && b != 'T' && b != 't') {
      cmd_.clear();
      if (b == 'A' || b == 'a') cmd_.push_back('A');
      return;
    }
    if (cmd_.size() < 255) cmd_.push_back(static_cast<char>(b));
  }

  static int number(const std::string& s, std::size_t& i, int dflt) {
    if (i >= s.size() || !std::isdigit(static_cast<unsigned char>(s[i]))) return dflt;
    int v = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) v = std::min(v * 10 + (s[i++] - '0'), 100000);
    return v;
  }

  void run_line(const std::string& line) {
    if (line.size() < 2) return;
    last_cmd_ = line;
    std::string s;
    for (char c : line.substr(2))
      if (c != ' ') s.push_back(c);
    std::size_t i = 0;
    while (i < s.size()) {
      char c = static_cast<char>(std::toupper(static_cast<unsigned char>(s[i++])));
      switch (c) {
        case 'Z':
          number(s, i, 0);
          hang_up(false);
          factory_defaults();
          break;
        case '&': {
          if (i >= s.size()) return result(4, "ERROR");
          char f = static_cast<char>(std::toupper(static_cast<unsigned char>(s[i++])));
          number(s, i, 0);
          if (f == 'F') factory_defaults();
          break;  // other & settings have no meaning here
        }
        case 'E': echo_ = number(s, i, 0) != 0; break;
        case 'V': verbose_ = number(s, i, 0) != 0; break;
        case 'Q': quiet_ = number(s, i, 0) != 0; break;
        case 'S': {
          int reg = number(s, i, -1);
          if (reg < 0 || reg > 255) return result(4, "ERROR");
          if (i < s.size() && s[i] == '=') {
            ++i;
            int v = number(s, i, 0);
            if (v > 255) return result(4, "ERROR");
            s_[static_cast<std::size_t>(reg)] = static_cast<std::uint8_t>(v);
          } else if (i < s.size() && s[i] == '?') {
            ++i;
            char buf[8];
            std::snprintf(buf, sizeof buf, "%03u", s_[static_cast<std::size_t>(reg)]);
            info_line(buf);
          } else {
            return result(4, "ERROR");
          }
          break;
        }
        case 'H':
          if (number(s, i, 0) == 0) hang_up(false);
          break;
        case 'A':
          if (waiting_fd_ < 0) return result(3, "NO CARRIER");
          answer();
          return;
        case 'O':
          number(s, i, 0);
          if (conn_fd_ < 0) return result(3, "NO CARRIER");
          online_ = true;
          plus_count_ = 0;
          result(1, "CONNECT " + std::to_string(connect_rate()));
          return;
        case 'D':
          dial(s.substr(i));
          return;
        case 'I': {
          int n = number(s, i, 0);
          if (n == 0) info_line("Sorvath virtual modem");
          else if (n == 1) info_line(local_address().empty() ? "not listening" : "listening on " + local_address());
          else info_line("");
          break;
        }
        case '+':
          return result(4, "ERROR");  // no fax or extended command set here
        case '\\': case '%': case '*': case '#':
          if (i < s.size()) ++i;
          number(s, i, 0);
          break;
        default:
          if (!std::isalpha(static_cast<unsigned char>(c))) return result(4, "ERROR");
          // X, M, L, B, W and the rest: accepted, nothing to set on a TCP line.
          number(s, i, 0);
          if (i < s.size() && s[i] == '=') {
            ++i;
            number(s, i, 0);
          }
          break;
      }
    }
    result(0, "OK");
  }

  // --- calls ---
  void dial(std::string target) {
    // Dial modifiers in front: pauses and one tone or pulse letter. Only one, so a host
    // name that begins with such a letter keeps it.
    std::size_t lead = target.find_first_not_of(',');
    if (lead != std::string::npos && std::strchr("TPtp", target[lead]) && target[lead] != '\0') ++lead;
    lead = target.find_first_not_of(',', lead == std::string::npos ? target.size() : lead);
    target.erase(0, lead == std::string::npos ? target.size() : lead);
    bool stay_command = !target.empty() && target.back() == ';';
    if (stay_command) target.pop_back();
    if (conn_fd_ >= 0) return result(4, "ERROR");
    std::string host, port;
    if (!split_host_port(target, host, port)) return result(3, "NO CARRIER");
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* res = nullptr;
    if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0 || !res) return result(3, "NO CARRIER");
    int fd = ::socket(res->ai_family, res->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, res->ai_protocol);
    if (fd < 0) {
      ::freeaddrinfo(res);
      return result(3, "NO CARRIER");
    }
    int rc = ::connect(fd, res->ai_addr, res->ai_addrlen);
    ::freeaddrinfo(res);
    if (rc != 0 && errno != EINPROGRESS) {
      int e = errno;
      ::close(fd);
      return result(e == ECONNREFUSED ? 7 : 3, e == ECONNREFUSED ? "BUSY" : "NO CARRIER");
    }
    dial_fd_ = fd;
    dial_deadline_ms_ = clock_->monotonic_ms() + static_cast<std::int64_t>(s_[7] ? s_[7] : 50) * 1000;
  }

  void poll_dial(std::int64_t now) {
    pollfd p{dial_fd_, POLLOUT, 0};
    if (::poll(&p, 1, 0) > 0) {
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(dial_fd_, SOL_SOCKET, SO_ERROR, &err, &len);
      int fd = dial_fd_;
      dial_fd_ = -1;
      if (err != 0) {
        ::close(fd);
        result(err == ECONNREFUSED ? 7 : 3, err == ECONNREFUSED ? "BUSY" : "NO CARRIER");
        return;
      }
      set_nonblocking(fd);
      go_online(fd);
      return;
    }
    if (now >= dial_deadline_ms_) {
      ::close(dial_fd_);
      dial_fd_ = -1;
      result(8, "NO ANSWER");
    }
  }

  void answer() {
    int fd = waiting_fd_;
    waiting_fd_ = -1;
    s_[1] = 0;
    go_online(fd);
  }

  void go_online(int fd) {
    // Off hook for this call: a caller still ringing gets no answer.
    drop_waiting();
    conn_fd_ = fd;
    online_ = true;
    plus_count_ = 0;
    iac_state_ = 0;
    net_out_.clear();
    last_host_ms_ = clock_->monotonic_ms();
    we_will_.fill(false);
    they_will_.fill(false);
    if (telnet_) {
      // Offered here, so the far side's agreement needs no answer.
      we_will_[kOptBinary] = we_will_[kOptSga] = they_will_[kOptBinary] = they_will_[kOptSga] = true;
      const std::uint8_t offer[] = {kIac, kWill, kOptBinary, kIac, kDo, kOptBinary,
                                    kIac, kWill, kOptSga,    kIac, kDo, kOptSga};
      net_out_.append(reinterpret_cast<const char*>(offer), sizeof offer);
    }
    result(1, "CONNECT " + std::to_string(connect_rate()));
  }

  void hang_up(bool announce) {
    if (dial_fd_ >= 0) ::close(dial_fd_);
    dial_fd_ = -1;
    if (conn_fd_ >= 0) ::close(conn_fd_);
    conn_fd_ = -1;
    online_ = false;
    plus_count_ = 0;
    net_out_.clear();
    if (announce) result(3, "NO CARRIER");
  }

  void remote_hung_up() { hang_up(true); }

  void drop_waiting() {
    if (waiting_fd_ >= 0) ::close(waiting_fd_);
    waiting_fd_ = -1;
    rings_ = 0;
    s_[1] = 0;
  }

  static bool far_side_closed(int fd) {
    pollfd p{fd, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLERR | POLLHUP | POLLRDHUP));
  }

  // True when the far side has closed (or reset) a connection we are not reading yet.
  static bool caller_gone(int fd, bool ringing) {
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    if (p.revents & (POLLERR | POLLHUP | POLLRDHUP)) {
      // Data sent before the close is still worth reading once online; a ringing call
      // whose caller left is gone either way.
      if (ringing) return true;
      char c;
      ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
      return n <= 0;
    }
    return false;
  }

  // --- online state ---
  void online_byte(std::uint8_t b) {
    std::int64_t now = clock_->monotonic_ms();
    if (b == s_[2] && s_[2] < 128) {
      bool guarded = plus_count_ > 0 ? now - last_host_ms_ < guard_ms() : now - last_host_ms_ >= guard_ms();
      plus_count_ = guarded && plus_count_ < 3 ? plus_count_ + 1 : 0;
    } else {
      plus_count_ = 0;
    }
    last_host_ms_ = now;
    if (telnet_ && b == kIac) net_out_.push_back(static_cast<char>(kIac));
    net_out_.push_back(static_cast<char>(b));
  }

  bool flush_net() {
    while (!net_out_.empty() && conn_fd_ >= 0) {
      ssize_t n = ::send(conn_fd_, net_out_.data(), net_out_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        net_out_.erase(0, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) return false;
      remote_hung_up();
      return true;
    }
    return true;
  }

  std::size_t read_net(std::uint8_t* buf, std::size_t n) {
    flush_net();
    if (conn_fd_ < 0) return 0;
    ssize_t r = ::recv(conn_fd_, buf, n, MSG_DONTWAIT);
    if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) {
      remote_hung_up();
      return 0;
    }
    if (r < 0) return 0;
    std::size_t got = static_cast<std::size_t>(r);
    return telnet_ ? strip_telnet(buf, got) : got;
  }

  // Removes telnet commands from received data and answers option requests: binary and
  // suppress-go-ahead are agreed to, everything else refused.
  std::size_t strip_telnet(std::uint8_t* buf, std::size_t n) {
    std::size_t out = 0;
    for (std::size_t i = 0; i < n; ++i) {
      std::uint8_t b = buf[i];
      switch (iac_state_) {
        case 0:
          if (b == kIac) iac_state_ = 1;
          else buf[out++] = b;
          break;
        case 1:
          if (b == kIac) {
            buf[out++] = b;
            iac_state_ = 0;
          } else if (b == kDo || b == kDont || b == kWill || b == kWont) {
            iac_verb_ = b;
            iac_state_ = 2;
          } else if (b == kSb) {
            iac_state_ = 3;
          } else {
            iac_state_ = 0;
          }
          break;
        case 2: {
          bool ok = b == kOptBinary || b == kOptSga;
          std::uint8_t reply = 0;
          if (iac_verb_ == kDo) reply = ok ? kWill : kWont;
          if (iac_verb_ == kWill) reply = ok ? kDo : kDont;
          if (reply) {
            // Each agreement is answered once, so two telnet ends do not loop.
            auto& agreed = iac_verb_ == kDo ? we_will_ : they_will_;
            if (!(ok && agreed[b])) {
              if (ok) agreed[b] = true;
              const char r[3] = {static_cast<char>(kIac), static_cast<char>(reply), static_cast<char>(b)};
              net_out_.append(r, 3);
            }
          }
          iac_state_ = 0;
          break;
        }
        case 3:
          if (b == kIac) iac_state_ = 4;
          break;
        case 4:
          iac_state_ = b == kSe ? 0 : 3;
          break;
      }
    }
    return out;
  }

  std::string listen_spec_;
  bool telnet_;
  std::uint32_t fixed_rate_;
  std::uint32_t line_rate_ = 38400;
  Clock* clock_ = nullptr;
  int listen_fd_ = -1, conn_fd_ = -1, waiting_fd_ = -1, dial_fd_ = -1;
  std::int64_t dial_deadline_ms_ = 0, next_ring_ms_ = 0, last_host_ms_ = 0;
  int rings_ = 0;
  std::int64_t serviced_ms_ = -1;
  bool online_ = false, dtr_ = true;
  bool echo_ = true, verbose_ = true, quiet_ = false;
  int plus_count_ = 0;
  std::array<std::uint8_t, 256> s_{};
  std::string cmd_, last_cmd_, to_host_, net_out_;
  int iac_state_ = 0;
  std::uint8_t iac_verb_ = 0;
  std::array<bool, 256> we_will_{}, they_will_{};
};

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
      try {
        rate = static_cast<std::uint32_t>(std::stoul(opt.substr(5)));
      } catch (...) {
        error = "bad rate in \"" + opt + "\"";
        return nullptr;
      }
    } else if (!opt.empty()) {
      error = "unknown tcp option \"" + opt + "\"";
      return nullptr;
    }
  }
  return std::make_unique<TcpModem>(listen, telnet, rate);
}

}  // namespace sv
