#pragma once
// Loopback TCP ports for tests and benches that run in parallel with others.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

namespace sv::test {

// A loopback port held by a bound socket that does not listen: while it is held nobody
// else can listen there, so a call to it is refused.
class ReservedPort {
 public:
  ReservedPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port_ = ntohs(a.sin_port);
  }
  ~ReservedPort() { release(); }
  ReservedPort(const ReservedPort&) = delete;
  ReservedPort& operator=(const ReservedPort&) = delete;
  int port() const { return port_; }
  // Lets another program bind the port (it may lose it to a parallel test: retry then).
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A loopback port that is free when asked, for a program that binds it itself. A
// parallel test may take it first: start the program with start_loopback_listener
// below, which tries another port then, or hold the port with ReservedPort.
inline int unused_loopback_port() { return ReservedPort().port(); }

// Whether something listens on the loopback port (from the kernel's socket table).
inline bool loopback_port_listening(int port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  char want[16];
  std::snprintf(want, sizeof want, ":%04X", static_cast<unsigned>(port));
  while (std::getline(in, line)) {
    // "  sl  local_address rem_address   st ..."; LISTEN is state 0A.
    std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::size_t local = line.find_first_not_of(' ', colon + 1);
    std::size_t end = line.find(' ', local);
    if (local == std::string::npos || end == std::string::npos) continue;
    std::string addr = line.substr(local, end - local);
    std::size_t st = line.find_first_not_of(' ', line.find(' ', end + 1));
    if (addr.size() > 5 && addr.compare(addr.size() - 5, 5, want) == 0 && st != std::string::npos &&
        line.compare(st, 2, "0A") == 0)
      return true;
  }
  return false;
}

// Starts a program that listens on a loopback port of its own choosing by us: spawn
// starts it for a port (its pid, or -1). A program that ends at once lost the port to
// a parallel test and is started again on another. The pid once it listens, else -1.
inline pid_t start_loopback_listener(const std::function<pid_t(int port)>& spawn, int& port, int seconds = 30) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    ReservedPort reserved;
    port = reserved.port();
    reserved.release();
    const pid_t pid = spawn(port);
    if (pid < 0) return -1;
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) break;  // gone: another port
      if (loopback_port_listening(port)) return pid;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  return -1;
}

}  // namespace sv::test
