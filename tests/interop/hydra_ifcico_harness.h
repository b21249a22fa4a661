#pragma once
// Our Hydra end against ifcico over loopback TCP. ifcico answers under socat as 2:999/2;
// we call through the TCP virtual modem as 2:999/1. Until the mailer's own EMSI lands,
// the handshake in front of Hydra is played from a recorded caller's EMSI_DAT (its
// addresses match the nodes set up here), which is all ifcico needs to start Hydra.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/line/serial.h"
#include "session/transfer/hydra.h"
#include "tests/session/transfer/hydra_harness.h"

namespace sv::test {

inline constexpr const char* kIfcico = "/usr/lib/ifmail/ifcico";
inline constexpr const char* kIfindex = "/usr/lib/ifmail/ifindex";

inline bool have_ifcico() {
  return ::access(kIfcico, X_OK) == 0 && ::access(kIfindex, X_OK) == 0 && std::system("command -v socat >/dev/null 2>&1") == 0;
}

// The caller's EMSI_DAT of 2:999/1 (no password), as ifcico sent it.
inline constexpr const char kCallerEmsiDat[] =
    "**EMSI_DAT00D4{EMSI}{2:999/1@fidonet}{}{RH1,PUA}{HYD,ZAP,ZMO,XMA,EII}{FE}{ifcico}{2.14-tx8.10}"
    "{Thu Mar 23 09:30:41 2023}{TRX#}{[6B29002E]}{TZUTC}{[+0000]}{IDENT}"
    "{[Peer_B][Loopback][Test Sysop][-Unpublished-][33600][XA,V34,CM]}5942\r";

inline constexpr const char kNodelist[] =
    ";A Test nodelist for ifcico peers\r\n"
    "Zone,2,Test_Zone,Loopback,Zone_Sysop,-Unpublished-,300,XA\r\n"
    "Host,999,Test_Net,Loopback,Net_Sysop,-Unpublished-,300,XA\r\n"
    ",1,Peer_B,Loopback,Sysop_B,7-000-0000001,33600,CM,XA,V34\r\n"
    ",2,Peer_A,Loopback,Sysop_A,7-000-0000002,33600,CM,XA,V34\r\n";

// An ifcico node's tree and configuration, with files for the other node in a flow list.
inline void write_ifcico_node(const std::string& root, const std::string& address, const std::string& name,
                              const std::string& flo, const std::vector<std::string>& files) {
  for (const char* d : {"inb", "outb", "log", "pub", "nl"}) std::filesystem::create_directories(root + "/" + d);
  write_whole(root + "/nl/nodelist", kNodelist);
  std::ofstream cfg(root + "/config");
  cfg << "logfile " << root << "/log/iflog\n"
      << "debugfile " << root << "/log/ifdebug\n"
      << "address " << address << "@fidonet\n"
      << "inbound " << root << "/inb\n"
      << "outbound " << root << "/outb\n"
      << "public " << root << "/pub\n"
      << "nodelist " << root << "/nl/nodelist\n"
      << "sequencer " << root << "/seq\n"
      << "options NoTcp\n"
      << "Name " << name << "\nLocation Loopback\nSysOp Test Sysop\nPhone -Unpublished-\nSpeed 33600\nFlags XA,V34,CM\n";
  cfg.close();
  std::string list;
  for (const auto& f : files) list += f + "\n";
  write_whole(root + "/outb/" + flo, list);
  std::system(("timeout 30 " + std::string(kIfindex) + " -I " + root + "/config >/dev/null 2>&1").c_str());
}

// The answering ifcico node: its tree, the files it sends us, the server under socat.
struct IfcicoAnswerer {
  std::string root;
  int port = 0;
  pid_t socat = -1;

  void setup(const std::string& dir, int listen_port, const std::vector<std::string>& files_to_us) {
    root = dir + "/ifcico";
    port = listen_port;
    write_ifcico_node(root, "2:999/2", "Peer_A", "03e70001.flo", files_to_us);
  }
  void start() {
    socat = ::fork();
    if (socat == 0) {
      std::string listen = "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr";
      std::string exec = "EXEC:timeout 120 " + std::string(kIfcico) + " -I " + root + "/config";
      ::execlp("timeout", "timeout", "150", "socat", "-d", listen.c_str(), exec.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::usleep(300'000);
  }
  // Waits for the answering side to end; its exit status.
  int wait() {
    if (socat <= 0) return -1;
    int status = 0;
    ::waitpid(socat, &status, 0);
    socat = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  ~IfcicoAnswerer() {
    if (socat > 0) {
      ::kill(socat, SIGTERM);
      wait();
    }
  }
};

// Bytes from the line until the text is seen (or the seconds pass).
inline bool read_until(Context& ctx, const std::string& want, std::string& seen, int seconds) {
  const std::int64_t end = ctx.clock.monotonic_ms() + seconds * 1000LL;
  while (ctx.clock.monotonic_ms() < end) {
    if (seen.find(want) != std::string::npos) return true;
    int c = timed_read_byte(ctx, 1);
    if (c >= 0) seen += static_cast<char>(c);
    else if (!line_has_carrier(ctx) && seen.find("CONNECT") != std::string::npos) return false;
  }
  return seen.find(want) != std::string::npos;
}

inline void send_text(Context& ctx, const std::string& s) {
  paced_block_send(ctx, reinterpret_cast<const std::uint8_t*>(s.data()), s.size(), ctx.clock.wall_seconds() + 10);
}

// Dials the answerer through the virtual modem and plays the caller's EMSI handshake.
// False when ifcico did not come to its Hydra start.
inline bool call_and_handshake(Context& ctx, int port, std::string& log) {
  std::string seen;
  const std::string dial = "ATD127.0.0.1:" + std::to_string(port) + "\r";
  fossil_block_write(ctx, reinterpret_cast<const std::uint8_t*>(dial.data()), dial.size(), false);
  if (!read_until(ctx, "CONNECT", seen, 10)) {
    log = "no CONNECT: " + seen;
    return false;
  }
  seen.clear();
  if (!read_until(ctx, "EMSI_REQ", seen, 20)) {
    log = "no EMSI_REQ: " + seen;
    return false;
  }
  send_text(ctx, "**EMSI_INQC816\r");
  send_text(ctx, std::string("\x11") + kCallerEmsiDat);
  seen.clear();
  for (int tries = 0; tries < 5; ++tries) {
    if (read_until(ctx, "**EMSI_DAT", seen, 10)) break;
    if (seen.find("EMSI_NAK") != std::string::npos) {
      seen.clear();
      send_text(ctx, std::string("\x11") + kCallerEmsiDat);
    }
  }
  std::size_t at = seen.find("**EMSI_DAT");
  if (at == std::string::npos) {
    log = "no EMSI_DAT: " + seen;
    return false;
  }
  // The remote's EMSI_DAT ends with its CRC and CR.
  std::string rest = seen.substr(at);
  if (!read_until(ctx, "}", rest, 5)) return false;
  while (rest.find('\r', rest.rfind('}')) == std::string::npos) {
    int c = timed_read_byte(ctx, 2);
    if (c < 0) break;
    rest += static_cast<char>(c);
  }
  log = rest;
  send_text(ctx, "\x11**EMSI_ACKA490\r\x11**EMSI_ACKA490\r");
  return true;
}

// Hydra sessions until ifcico hangs up: the first carries our files, later ones (its
// request answers) only receive. The result of the first session.
inline int hydra_with_ifcico(Context& ctx, const std::string& inbound, std::vector<HydraOutgoing> files,
                             HydraOutcome& total) {
  int first = 0;
  for (int n = 0; n < 4 && line_has_carrier(ctx); ++n) {
    HydraParams p;
    p.mail_session = true;
    p.originator = true;
    p.inbound_dir = inbound;
    HydraOutcome outcome;
    int r = hydra_session(ctx, p, n == 0 ? files : std::vector<HydraOutgoing>{}, outcome);
    if (n == 0) first = r;
    total.sent.insert(total.sent.end(), outcome.sent.begin(), outcome.sent.end());
    total.received.insert(total.received.end(), outcome.received.begin(), outcome.received.end());
    total.link_options = total.link_options ? total.link_options : outcome.link_options;
    if (r < 0) break;
  }
  return first;
}

}  // namespace sv::test
