// A modem with a gateway behind it, on a fresh pseudo-terminal, for dial-script tests:
//
//   gateway_modem LINK LOG PASSWORD PORT [SECONDS]
//
// The program under test opens LINK (a link to the pty's slave) as its modem. Every AT
// line gets OK; ATD... gets "CONNECT 9600" and reaches the gateway, which waits for a
// carriage return, asks "login:" (echoing the name) and "Password:" (no echo). With the
// right password it says "Connecting" and joins the line to 127.0.0.1:PORT, relaying
// both ways until either side ends; a wrong one gets "Access denied". LOG records what
// happened, never the password itself.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::FILE* g_log = nullptr;
std::chrono::steady_clock::time_point g_deadline;

void note(const std::string& text) {
  std::fprintf(g_log, "%s\n", text.c_str());
  std::fflush(g_log);
}

bool out_of_time() { return std::chrono::steady_clock::now() > g_deadline; }

void say(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n > 0) done += static_cast<std::size_t>(n);
    else if (out_of_time()) return;
    else ::usleep(1000);
  }
}

// One byte from the caller, or -1 when the time is over.
int next_byte(int fd) {
  while (!out_of_time()) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    unsigned char c;
    const ssize_t n = ::read(fd, &c, 1);
    if (n == 1) return c;
    ::usleep(20000);  // nobody has the slave open yet
  }
  return -1;
}

// A line up to CR (LF dropped); echoed when asked.
bool read_line(int fd, std::string& line, bool echo) {
  line.clear();
  for (;;) {
    const int c = next_byte(fd);
    if (c < 0) return false;
    if (c == '\r') return true;
    if (c == '\n') continue;
    line.push_back(static_cast<char>(c));
    if (echo) say(fd, std::string(1, static_cast<char>(c)));
  }
}

int connect_local(int port) {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

void relay(int line, int net) {
  long to_net = 0, to_line = 0;
  char buf[8192];
  while (!out_of_time()) {
    pollfd p[2] = {{line, POLLIN, 0}, {net, POLLIN, 0}};
    if (::poll(p, 2, 200) <= 0) continue;
    if (p[0].revents & POLLIN) {
      const ssize_t n = ::read(line, buf, sizeof buf);
      if (n > 0) {
        say(net, std::string(buf, static_cast<std::size_t>(n)));
        to_net += n;
      }
    }
    if (p[1].revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = ::read(net, buf, sizeof buf);
      if (n <= 0) break;
      say(line, std::string(buf, static_cast<std::size_t>(n)));
      to_line += n;
    }
  }
  note("relay ended: " + std::to_string(to_net) + " bytes to the node, " + std::to_string(to_line) + " back");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: gateway_modem LINK LOG PASSWORD PORT [SECONDS]\n");
    return 2;
  }
  const std::string link = argv[1], password = argv[3];
  const int port = std::atoi(argv[4]);
  g_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(argc > 5 ? std::atoi(argv[5]) : 120);
  g_log = std::fopen(argv[2], "w");
  if (!g_log) return 2;

  int master = -1, slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return 3;
  termios t{};
  ::tcgetattr(slave, &t);
  ::cfmakeraw(&t);
  ::tcsetattr(slave, TCSANOW, &t);
  ::unlink(link.c_str());
  if (::symlink(::ttyname(slave), link.c_str()) != 0) return 3;
  ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);

  std::string line;
  for (;;) {
    if (!read_line(master, line, false)) {
      note("no call");
      return 1;
    }
    const auto b = line.find_first_not_of(" \n");
    if (b == std::string::npos) continue;
    line = line.substr(b);
    note("command " + line);
    if (line.rfind("ATD", 0) == 0 || line.rfind("atd", 0) == 0) break;
    say(master, line.rfind("AT", 0) == 0 || line.rfind("at", 0) == 0 ? "\r\nOK\r\n" : "\r\nERROR\r\n");
  }
  say(master, "\r\nCONNECT 9600\r\n");
  note("connected");

  // The gateway speaks once the caller has pressed Enter.
  if (!read_line(master, line, false)) return 1;
  say(master, "\r\nGateway login: ");
  if (!read_line(master, line, true)) return 1;
  note("login " + line);
  say(master, "\r\nPassword: ");
  std::string given;
  if (!read_line(master, given, false)) return 1;
  if (given != password) {
    note("password wrong");
    say(master, "\r\nAccess denied\r\n");
    ::usleep(500000);
    return 1;
  }
  note("password right");
  const int net = connect_local(port);
  if (net < 0) {
    note("node unreachable");
    say(master, "\r\nNode unreachable\r\n");
    return 1;
  }
  say(master, "\r\nConnecting to the node\r\n");
  relay(master, net);
  ::close(net);
  ::unlink(link.c_str());
  return 0;
}
