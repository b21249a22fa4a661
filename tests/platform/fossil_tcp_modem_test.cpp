// The TCP virtual modem: Hayes commands and results, and real calls between two of our
// own drivers on loopback (two processes for the call itself).
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "core/context.h"
#include "tests/support/loopback_port.h"
#include "core/line/serial.h"
#include "core/timers.h"
#include "platform/fossil_telnet.h"
#include "platform/process.h"
#include "tests/support/test_context.h"

extern char** environ;

namespace sv {
namespace {

using Steady = std::chrono::steady_clock;
constexpr int kWaitSeconds = 30;

// A mailer context on the real clock with one port description.
struct Line {
  explicit Line(const std::string& description) : env(Environment::from_list({"SORVATH_PORT1=" + description})), ctx(clock, env, runner, out) {}
  bool open() {
    if (fossil_init(ctx, 0, 6000) != kDriverPresent) return false;
    fossil_get_info(ctx);
    return true;
  }
  std::string address() { return ctx.serial.driver.backend()->local_address(); }
  void send(const std::string& s) {
    fossil_block_write(ctx, reinterpret_cast<const std::uint8_t*>(s.data()), s.size(), false);
  }
  // Takes what has arrived into seen.
  void poll() {
    while (peek_byte(ctx) >= 0) seen.push_back(static_cast<char>(read_byte(ctx)));
  }
  // Reads until the text has been seen (and consumes through it); other lines keep
  // being serviced meanwhile.
  bool wait_for(const std::string& text, std::vector<Line*> others = {}) {
    auto end = Steady::now() + std::chrono::seconds(kWaitSeconds);
    while (Steady::now() < end) {
      poll();
      std::size_t at = seen.find(text);
      if (at != std::string::npos) {
        seen.erase(0, at + text.size());
        return true;
      }
      for (Line* o : others) line_status(o->ctx);
      give_time_slice(ctx);
    }
    std::fprintf(stderr, "waited for \"%s\", saw \"%s\"\n", text.c_str(), seen.c_str());
    return false;
  }
  bool wait_bytes(std::size_t n, std::string& into) {
    auto end = Steady::now() + std::chrono::seconds(kWaitSeconds);
    while (into.size() < n && Steady::now() < end) {
      int c = timed_read_byte(ctx, 1);
      if (c >= 0) into.push_back(static_cast<char>(c));
      else if (!line_has_carrier(ctx)) return false;
    }
    return into.size() == n;
  }
  bool wait_carrier(bool want, std::vector<Line*> others = {}) {
    auto end = Steady::now() + std::chrono::seconds(kWaitSeconds);
    while (Steady::now() < end) {
      if (line_has_carrier(ctx) == want) return true;
      for (Line* o : others) line_status(o->ctx);
      give_time_slice(ctx);
    }
    return false;
  }

  RealClock clock;
  Environment env;
  FakeProcessRunner runner;
  MemoryConsoleOut out;
  Context ctx;
  std::string seen;
};

std::string block(std::size_t n, int salt) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + salt) & 0xFF);
  return s;
}


TEST(TcpModem, AnswersCommandsWithLocalResults) {
  Line m("tcp:dial");
  ASSERT_TRUE(m.open());
  EXPECT_FALSE(line_has_carrier(m.ctx));
  m.send("AT\r");
  EXPECT_TRUE(m.wait_for("AT\r\r\nOK\r\n"));  // echo, then the result
  m.send("ATE0 X4 &C1 &D2 M0 S7=30\r");         // the usual init string is accepted
  EXPECT_TRUE(m.wait_for("\r\nOK\r\n"));
  m.send("ATS7?\r");
  EXPECT_TRUE(m.wait_for("030"));
  EXPECT_TRUE(m.wait_for("OK\r\n"));
  m.send("AT+FCLASS=2\r");
  EXPECT_TRUE(m.wait_for("ERROR\r\n"));
  m.send("ATDT5551234\r");  // a number without a host
  EXPECT_TRUE(m.wait_for("NO CARRIER\r\n"));
  m.send("ATD127.0.0.1:99999999999999999999999\r");  // a port out of every range
  EXPECT_TRUE(m.wait_for("NO CARRIER\r\n"));
  test::ReservedPort nobody;  // bound, never listening: every call to it is refused
  m.send("ATDlocalhost:" + std::to_string(nobody.port()) + "\r");
  EXPECT_TRUE(m.wait_for("BUSY\r\n"));
  m.send("ATI\r");
  EXPECT_TRUE(m.wait_for("virtual modem"));
  m.send("ATA\r");  // nothing to answer
  EXPECT_TRUE(m.wait_for("NO CARRIER\r\n"));
  m.send("ATV0\r");
  EXPECT_TRUE(m.wait_for("0\r"));
  m.send("ATQ1\r");
  m.send("AT&F\r");  // factory settings: results are back
  EXPECT_TRUE(m.wait_for("\r\nOK\r\n"));
  m.send("ATE0\r");
  m.wait_for("OK\r\n");
  m.send("AT\r");
  EXPECT_TRUE(m.wait_for("\r\nOK\r\n"));
  EXPECT_EQ(m.seen, "");
}

TEST(TcpModem, BadDescriptionsAreRefused) {
  std::string err;
  EXPECT_EQ(make_fossil_backend("tcp:speed=9", err), nullptr);
  EXPECT_NE(err.find("speed=9"), std::string::npos);
  EXPECT_EQ(make_fossil_backend("/dev/ttyS0,carrier=sometimes", err), nullptr);
  EXPECT_EQ(make_fossil_backend("com1", err), nullptr);
  // A rate is decimal digits within 32 bits: a minus sign does not wrap into a huge rate.
  for (const char* bad : {"tcp:rate=-1", "tcp:rate=4294967296", "tcp:rate=", "tcp:rate=12k"})
    EXPECT_EQ(make_fossil_backend(bad, err), nullptr) << bad;
  EXPECT_NE(make_fossil_backend("tcp:rate=33600", err), nullptr);
  Line m("tcp:listen=nohostport");
  EXPECT_FALSE(m.open());
}

// Without ",rate=N" both sides show a rate of the link's order, not the port's 2400; the
// connection counts as one that may carry traffic both ways at once.
TEST(TcpModem, WithoutARateTheConnectShowsTheDefaultOfTheLink) {
  Line answer("tcp:listen=127.0.0.1:0");
  ASSERT_TRUE(answer.open());
  Line call("tcp:dial");
  ASSERT_TRUE(call.open());
  answer.send("ATE0S0=1\r");
  ASSERT_TRUE(answer.wait_for("OK\r\n"));
  call.send("ATE0\r");
  ASSERT_TRUE(call.wait_for("OK\r\n"));
  call.send("ATD" + answer.address() + "\r");
  ASSERT_TRUE(answer.wait_for("CONNECT 115200\r\n", {&call}));
  ASSERT_TRUE(call.wait_for("CONNECT 115200", {&answer}));
  EXPECT_TRUE(line_is_network(call.ctx));
}

// One process, two lines: auto-answer, the escape to command state and back, hang-up.
TEST(TcpModem, AutoAnswerEscapeAndHangUp) {
  Line answer("tcp:listen=127.0.0.1:0,rate=33600");
  ASSERT_TRUE(answer.open());
  Line call("tcp:dial");
  ASSERT_TRUE(call.open());
  answer.send("ATE0S0=2\r");
  ASSERT_TRUE(answer.wait_for("OK\r\n"));
  call.send("ATE0\r");
  ASSERT_TRUE(call.wait_for("OK\r\n"));
  call.send("ATD" + answer.address() + "\r");
  ASSERT_TRUE(answer.wait_for("RING", {&call}));
  ASSERT_TRUE(answer.wait_for("CONNECT 33600\r\n", {&call}));  // the second ring answers
  ASSERT_TRUE(call.wait_for("CONNECT", {&answer}));
  EXPECT_TRUE(line_has_carrier(answer.ctx));
  EXPECT_TRUE(line_has_carrier(call.ctx));

  // "+++" with a second of quiet on both sides: command state, the call still stands.
  call.send("data");
  ASSERT_TRUE(answer.wait_for("data", {&call}));
  pause_tenths(call.ctx, 12);
  call.send("+++");
  ASSERT_TRUE(call.wait_for("OK\r\n", {&answer}));
  EXPECT_TRUE(line_has_carrier(call.ctx));
  call.send("ATO\r");
  ASSERT_TRUE(call.wait_for("CONNECT", {&answer}));
  call.send("more");
  ASSERT_TRUE(answer.wait_for("+++more", {&call}));  // the escape itself went out as data
  // Pluses inside data are data.
  call.send("a+++b");
  ASSERT_TRUE(answer.wait_for("a+++b", {&call}));

  pause_tenths(call.ctx, 12);
  call.send("+++");
  ASSERT_TRUE(call.wait_for("OK\r\n", {&answer}));
  call.send("ATH\r");
  ASSERT_TRUE(call.wait_for("OK\r\n", {&answer}));
  EXPECT_FALSE(line_has_carrier(call.ctx));
  ASSERT_TRUE(answer.wait_for("NO CARRIER\r\n", {&call}));
  EXPECT_FALSE(line_has_carrier(answer.ctx));
}

// Everything that arrives until one of the texts has been seen (or the wait is over).
std::string collect_until(Line& l, const std::string& end_text, std::vector<std::string> texts = {}) {
  if (texts.empty()) texts.push_back(end_text);
  std::string all;
  auto end = Steady::now() + std::chrono::seconds(kWaitSeconds);
  auto seen = [&] {
    for (const auto& t : texts) {
      std::size_t at = all.find(t);
      if (at != std::string::npos && all.find(end_text, at) != std::string::npos) return true;
    }
    return false;
  };
  while (!seen() && Steady::now() < end) {
    l.poll();
    all += l.seen;
    l.seen.clear();
    give_time_slice(l.ctx);
  }
  return all;
}

// The caller's side of the two-process call; returns 0 when every step worked.
int caller_process(const std::string& address) {
  Line call("tcp:dial");
  if (!call.open()) return 10;
  call.send("ATD" + address + "\r");
  if (!call.wait_for("CONNECT")) return 11;
  if (!line_has_carrier(call.ctx)) return 12;
  if (!call.wait_for("hello caller")) return 13;
  call.send("hello answerer");
  std::string got;
  if (!call.wait_bytes(65536, got) || got != block(65536, 1)) return 14;
  call.send(block(65536, 2));
  if (!call.wait_for("hang up now")) return 15;
  fossil_request(call.ctx, 0x06, 0);  // DTR low
  if (line_has_carrier(call.ctx)) return 16;
  fossil_request(call.ctx, 0x06, 1);

  // The answerer is busy until it has seen the hang-up: dial again on BUSY.
  bool connected = false;
  for (int i = 0; i < 50 && !connected; ++i) {
    call.seen.clear();
    call.send("ATD" + address + "\r");
    // What follows CONNECT stays in seen: the answerer may speak at once.
    auto end = Steady::now() + std::chrono::seconds(kWaitSeconds);
    while (Steady::now() < end && !connected && call.seen.find("BUSY\r\n") == std::string::npos) {
      call.poll();
      connected = call.seen.find("CONNECT") != std::string::npos;
      if (!connected) give_time_slice(call.ctx);
    }
    if (!connected) pause_tenths(call.ctx, 1);
  }
  if (!connected) return 17;
  if (!call.wait_for("second call")) return 18;
  call.send("ready");
  if (!call.wait_carrier(false)) return 19;
  if (!call.wait_for("NO CARRIER")) return 20;
  fossil_deinit(call.ctx);
  return 0;
}

TEST(TcpModem, TwoProcessesCallEachOtherOnLoopback) {
  Line answer("tcp:listen=127.0.0.1:0");
  ASSERT_TRUE(answer.open());
  std::string address = answer.address();
  ASSERT_FALSE(address.empty());
  std::fflush(nullptr);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    fossil_deinit(answer.ctx);  // the listening socket stays with the answerer
    ::_exit(caller_process(address));
  }

  // ATD at the caller rings here; ATA answers, CONNECT on both sides.
  EXPECT_TRUE(answer.wait_for("RING"));
  answer.send("ATA\r");
  EXPECT_TRUE(answer.wait_for("CONNECT"));
  EXPECT_TRUE(line_has_carrier(answer.ctx));
  // Data both ways.
  answer.send("hello caller");
  EXPECT_TRUE(answer.wait_for("hello answerer"));
  answer.send(block(65536, 1));
  std::string got;
  EXPECT_TRUE(answer.wait_bytes(65536, got));
  EXPECT_TRUE(got == block(65536, 2));
  // DTR low at the caller hangs up: carrier lost and NO CARRIER here.
  answer.send("hang up now");
  EXPECT_TRUE(answer.wait_carrier(false));
  EXPECT_TRUE(answer.wait_for("NO CARRIER"));

  // A second call, ended by closing this side: the caller sees NO CARRIER.
  EXPECT_TRUE(answer.wait_for("RING"));
  answer.send("ATA\r");
  EXPECT_TRUE(answer.wait_for("CONNECT"));
  answer.send("second call");
  EXPECT_TRUE(answer.wait_for("ready"));
  fossil_deinit(answer.ctx);

  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the caller's step that failed (see its output)";
}

// A plain loopback listener standing in for a far side we control byte by byte.
struct RawListener {
  RawListener() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    address = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  }
  ~RawListener() { ::close(fd); }
  int fd = -1;
  std::string address;
};

// The far side vanishes while our output is backed up: the call ends and nothing is
// left that could pass for output still on its way (a drain wait would take the port
// for stuck and open it again).
TEST(TcpModem, PeerVanishingMidTransferLeavesNoOutputPending) {
  RawListener far;
  Line call("tcp:dial");
  ASSERT_TRUE(call.open());
  call.send("ATE0\r");
  ASSERT_TRUE(call.wait_for("OK\r\n"));
  call.send("ATD" + far.address + "\r");
  ASSERT_TRUE(call.wait_for("CONNECT"));
  int peer = ::accept(far.fd, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  // Fill the connection and the driver: the far side reads nothing.
  std::string chunk = block(4096, 3);
  FossilDriver& d = call.ctx.serial.driver;
  auto end = Steady::now() + std::chrono::seconds(kWaitSeconds);
  while (d.write_block(reinterpret_cast<const std::uint8_t*>(chunk.data()), 4096) > 0 && Steady::now() < end) {
  }
  ASSERT_NE(output_pending(call.ctx), 0);
  ::close(peer);  // gone, with our data unread: a reset
  EXPECT_TRUE(call.wait_carrier(false));
  EXPECT_EQ(output_pending(call.ctx), 0);
  EXPECT_NE(line_status(call.ctx) & kStatusTxEmpty, 0);
}

// A line the far end does not read fills up; waiting for room is then a wait on the line
// itself: the idle step watches the connection for room, and the first step after the far
// end has taken the bytes finds the line taking more.
TEST(TcpModem, AFullLineWaitsForRoomOnTheLine) {
  RawListener far;
  Line call("tcp:dial");
  ASSERT_TRUE(call.open());
  call.send("ATE0\r");
  ASSERT_TRUE(call.wait_for("OK\r\n"));
  call.send("ATD" + far.address + "\r");
  ASSERT_TRUE(call.wait_for("CONNECT"));
  int peer = ::accept(far.fd, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  std::string chunk = block(4096, 5);
  FossilDriver& d = call.ctx.serial.driver;
  auto end = Steady::now() + std::chrono::seconds(kWaitSeconds);
  std::size_t accepted = 0;
  while (Steady::now() < end) {
    const std::size_t n = d.write_block(reinterpret_cast<const std::uint8_t*>(chunk.data()), 4096);
    if (n == 0) break;
    accepted += n;
  }
  ASSERT_GT(accepted, 0u);
  line_status(call.ctx);  // as a sender looks before it waits
  bool watching_for_room = false;
  for (const IdleState::Watched& w : call.ctx.idle.watched) watching_for_room |= (w.events & POLLOUT) != 0;
  EXPECT_TRUE(watching_for_room);
  EXPECT_TRUE(call.ctx.idle.sleeps_on_descriptors);
  // The far end takes everything there is; the driver's queue follows as the line finds
  // room (a line not watched for room would keep it).
  std::vector<char> buf(1 << 16);
  std::size_t drained = 0;
  while (drained < accepted && Steady::now() < end) {
    pollfd p{peer, POLLIN, 0};
    if (::poll(&p, 1, 10) > 0) {
      const ssize_t r = ::read(peer, buf.data(), buf.size());
      if (r <= 0) break;
      drained += static_cast<std::size_t>(r);
    }
    give_time_slice_until(call.ctx, timer_after_ms(call.ctx, 10));
  }
  EXPECT_EQ(drained, accepted);
  EXPECT_EQ(output_pending(call.ctx), 0);
  EXPECT_GT(d.write_block(reinterpret_cast<const std::uint8_t*>(chunk.data()), 4096), 0u);
  ::close(peer);
}

// DTR low ends a dial that is still under way, as it ends a call that stands.
TEST(TcpModem, DtrLowAbandonsADialInProgress) {
  RawListener far;
  // The listener's queue is kept full, so a further call gets no answer at all.
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(std::stoi(far.address.substr(far.address.find(':') + 1))));
    ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(c);
  }
  Line call("tcp:dial");
  ASSERT_TRUE(call.open());
  call.send("ATE0\r");
  ASSERT_TRUE(call.wait_for("OK\r\n"));
  call.send("ATD" + far.address + "\r");
  pause_tenths(call.ctx, 5);
  call.poll();
  ASSERT_EQ(call.seen.find("CONNECT"), std::string::npos) << "the listener answered after all";
  fossil_request(call.ctx, 0x06, 0);
  fossil_request(call.ctx, 0x06, 1);
  call.seen.clear();
  call.send("AT\r");  // a command, not a key that abandons a dial
  std::string reply = collect_until(call, "\r\nOK\r\n");
  EXPECT_NE(reply.find("\r\nOK\r\n"), std::string::npos);
  EXPECT_EQ(reply.find("NO CARRIER"), std::string::npos) << reply;
  for (int c : fillers) ::close(c);
}

// One tone or pulse letter (and pauses) may stand in front of the address; a letter
// behind it belongs to the host name (pc1.example.net, tfido.org, www...).
TEST(TcpModem, DialTakesOneModifierAndLeavesTheHostName) {
  RawListener far;
  Line call("tcp:dial");
  ASSERT_TRUE(call.open());
  call.send("ATE0\r");
  ASSERT_TRUE(call.wait_for("OK\r\n"));
  call.send("ATDT," + far.address + "\r");
  ASSERT_TRUE(call.wait_for("CONNECT"));
  fossil_request(call.ctx, 0x06, 0);
  fossil_request(call.ctx, 0x06, 1);
  int taken = ::accept(far.fd, nullptr, nullptr);
  ::close(taken);
  call.seen.clear();
  call.send("ATDTt" + far.address + "\r");  // the host "t127.0.0.1" does not exist
  std::string reply = collect_until(call, "NO CARRIER\r\n");
  EXPECT_NE(reply.find("NO CARRIER\r\n"), std::string::npos);
  EXPECT_EQ(reply.find("CONNECT"), std::string::npos) << reply;
}

// A call that rang while we dialled out is not ours once the dial connects: its rings
// never reach the call that stands, and it is never answered on top of it.
TEST(TcpModem, RingingCallIsDroppedWhenADialConnects) {
  test::TestContext tc;  // the modem's ring timer runs on the fake clock
  std::string err;
  auto backend = make_fossil_backend("tcp:listen=127.0.0.1:0", err);
  ASSERT_NE(backend, nullptr);
  tc.ctx.serial.driver.attach(std::move(backend));
  ASSERT_EQ(fossil_init(tc.ctx, 0, 6000), kDriverPresent);
  fossil_get_info(tc.ctx);
  std::string address = tc.ctx.serial.driver.backend()->local_address();
  auto read_all = [&](const std::string& until) {
    std::string got;
    auto end = Steady::now() + std::chrono::seconds(kWaitSeconds);
    while (got.find(until) == std::string::npos && Steady::now() < end) {
      int c = peek_byte(tc.ctx) >= 0 ? read_byte(tc.ctx) : -1;
      if (c >= 0) got.push_back(static_cast<char>(c));
      if (c < 0) {
        ::usleep(1000);  // real sockets on loopback
        tc.clock.advance_ms(1);
      }
    }
    return got;
  };
  auto send = [&](const std::string& t) {
    fossil_block_write(tc.ctx, reinterpret_cast<const std::uint8_t*>(t.data()), t.size(), false);
  };
  send("ATE0S0=2\r");
  ASSERT_NE(read_all("OK\r\n").find("OK"), std::string::npos);
  int caller = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(std::stoi(address.substr(address.find(':') + 1))));
  ASSERT_EQ(::connect(caller, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_NE(read_all("RING\r\n").find("RING"), std::string::npos);

  RawListener far;
  send("ATD" + far.address + "\r");
  ASSERT_NE(read_all("CONNECT").find("CONNECT"), std::string::npos);
  int peer = ::accept(far.fd, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  tc.clock.advance_ms(7000);  // a second ring would be due, and would answer
  line_status(tc.ctx);
  ASSERT_EQ(::write(peer, "far end", 7), 7);
  std::string got = read_all("far end");
  EXPECT_NE(got.find("far end"), std::string::npos) << got;
  EXPECT_EQ(got.find("RING"), std::string::npos) << got;
  // The caller who rang was turned away.
  char c;
  EXPECT_EQ(::recv(caller, &c, 1, 0), 0);
  ::close(caller);
  ::close(peer);
}

// A line that rings or holds a call does not listen: a further caller is refused at
// once, which our dialler reports as BUSY. Once the call is over the line listens again
// and the next caller rings.
TEST(TcpModem, CallerToABusyLineGetsBusyAndTheNextCallRings) {
  Line answer("tcp:listen=127.0.0.1:0");
  ASSERT_TRUE(answer.open());
  Line first("tcp:dial"), second("tcp:dial");
  ASSERT_TRUE(first.open());
  ASSERT_TRUE(second.open());
  for (Line* l : {&first, &second}) {
    l->send("ATE0\r");
    ASSERT_TRUE(l->wait_for("OK\r\n"));
  }
  first.send("ATD" + answer.address() + "\r");
  ASSERT_TRUE(answer.wait_for("RING", {&first}));
  second.send("ATD" + answer.address() + "\r");  // while the first caller rings
  EXPECT_TRUE(second.wait_for("BUSY\r\n", {&answer, &first}));
  answer.send("ATA\r");
  ASSERT_TRUE(answer.wait_for("CONNECT", {&first}));
  second.seen.clear();
  second.send("ATD" + answer.address() + "\r");  // while the call stands
  EXPECT_TRUE(second.wait_for("BUSY\r\n", {&answer, &first}));
  fossil_request(first.ctx, 0x06, 0);  // the first caller hangs up
  ASSERT_TRUE(answer.wait_carrier(false, {&first}));
  ASSERT_TRUE(answer.wait_for("NO CARRIER", {&first}));
  second.seen.clear();
  second.send("ATD" + answer.address() + "\r");
  EXPECT_TRUE(answer.wait_for("RING", {&second}));
  answer.send("ATA\r");
  EXPECT_TRUE(answer.wait_for("CONNECT", {&second}));
  EXPECT_TRUE(second.wait_for("CONNECT", {&answer}));
  second.send("x");
  EXPECT_TRUE(answer.wait_for("x", {&second}));
}

// A caller who hangs up while it rings is gone, even when it had sent something.
TEST(TcpModem, RingingStopsWhenTheCallerLeaves) {
  Line answer("tcp:listen=127.0.0.1:0");
  ASSERT_TRUE(answer.open());
  std::string address = answer.address();
  int c = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(std::stoi(address.substr(address.find(':') + 1))));
  ASSERT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_TRUE(answer.wait_for("RING"));
  ASSERT_EQ(::write(c, "\r\r", 2), 2);
  ::close(c);
  pause_tenths(answer.ctx, 3);
  line_status(answer.ctx);
  answer.seen.clear();
  answer.send("ATA\r");
  std::string reply = collect_until(answer, "NO CARRIER\r\n");
  EXPECT_NE(reply.find("NO CARRIER\r\n"), std::string::npos);
  EXPECT_EQ(reply.find("CONNECT"), std::string::npos) << reply;
  EXPECT_FALSE(line_has_carrier(answer.ctx));
}

TEST(TcpModem, TelnetCommandsAreTakenOutAndIacEscaped) {
  // A raw TCP peer speaking telnet to a modem with the telnet option.
  Line answer("tcp:listen=127.0.0.1:0,telnet");
  ASSERT_TRUE(answer.open());
  Line call("tcp:dial");  // no telnet here: sees the bytes on the wire
  ASSERT_TRUE(call.open());
  answer.send("ATS0=1\r");
  ASSERT_TRUE(answer.wait_for("OK\r\n"));
  call.send("ATE0\r");
  ASSERT_TRUE(call.wait_for("OK\r\n"));
  call.send("ATD" + answer.address() + "\r");
  ASSERT_TRUE(answer.wait_for("CONNECT", {&call}));
  ASSERT_TRUE(call.wait_for("CONNECT", {&answer}));
  // The answering side offers binary and suppress-go-ahead.
  ASSERT_TRUE(call.wait_for(std::string("\xff\xfb\x00\xff\xfd\x00", 6), {&answer}));
  call.seen.clear();
  call.send(std::string("x\xff\xfd\x18y\xff\xffz", 9));  // DO TERMINAL-TYPE, an escaped FF
  ASSERT_TRUE(answer.wait_for(std::string("xy\xffz", 4), {&call}));
  ASSERT_TRUE(call.wait_for(std::string("\xff\xfc\x18", 3), {&answer}));  // WONT
  answer.send(std::string("\xff", 1));
  ASSERT_TRUE(call.wait_for(std::string("\xff\xff", 2), {&answer}));
}

// A name with several addresses: each is tried until one answers (localhost is ::1 and
// 127.0.0.1; the listener has only one of them).
TEST(TcpModem, DialTriesEveryAddressOfAName) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int count = 0;
  if (::getaddrinfo("localhost", "1", &hints, &res) == 0)
    for (addrinfo* a = res; a; a = a->ai_next) ++count;
  if (res) ::freeaddrinfo(res);
  if (count < 2) GTEST_SKIP() << "localhost has one address here";
  for (const char* listen : {"127.0.0.1:0", "[::1]:0"}) {
    Line answer(std::string("tcp:listen=") + listen);
    if (!answer.open()) {
      std::fprintf(stderr, "no %s here\n", listen);
      continue;
    }
    const std::string address = answer.address();
    Line call("tcp:dial");
    ASSERT_TRUE(call.open());
    call.send("ATE0\r");
    ASSERT_TRUE(call.wait_for("OK\r\n"));
    call.send("ATDlocalhost:" + address.substr(address.rfind(':') + 1) + "\r");
    EXPECT_TRUE(answer.wait_for("RING", {&call})) << listen;
    std::string reply = collect_until(call, "\r\n", {"CONNECT", "BUSY", "NO CARRIER"});
    EXPECT_NE(reply.find("CONNECT"), std::string::npos) << listen << ": " << reply;
  }
}

// A telnet caller that floods option requests and never reads: the replies waiting for
// it stay within a fixed bound, and its data still comes through.
TEST(TcpModem, TelnetFloodLeavesTheOutputBounded) {
  Line answer("tcp:listen=127.0.0.1:0,telnet");
  ASSERT_TRUE(answer.open());
  answer.send("ATS0=1\r");
  ASSERT_TRUE(answer.wait_for("OK\r\n"));
  const std::string address = answer.address();
  int c = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(std::stoi(address.substr(address.find(':') + 1))));
  ASSERT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_TRUE(answer.wait_for("CONNECT"));
  std::string flood;
  for (int opt = 0; opt < 256; ++opt) flood += std::string("\xff\xfd", 2) + static_cast<char>(opt);
  for (int opt = 0; opt < 256; ++opt) flood += std::string("\xff\xfb", 2) + static_cast<char>(opt);
  std::size_t worst = 0;
  for (int round = 0; round < 2000; ++round) {
    ASSERT_EQ(::send(c, flood.data(), flood.size(), 0), static_cast<ssize_t>(flood.size()));
    answer.poll();
    worst = std::max(worst, answer.ctx.serial.driver.backend()->queued());
  }
  const std::string end = "data after the flood";
  ASSERT_EQ(::send(c, end.data(), end.size(), 0), static_cast<ssize_t>(end.size()));
  EXPECT_TRUE(answer.wait_for(end));
  EXPECT_LE(worst, TelnetCodec::kMaxReplyBytes + 12);  // the replies and our own offer
  ::close(c);
}

// An independent peer: socat listening on loopback and echoing through cat.
TEST(TcpModem, DialsAnEchoingSocat) {
  if (::access("/usr/bin/socat", X_OK) != 0) GTEST_SKIP() << "socat is not installed";
  int port = 0;
  pid_t pid = test::start_loopback_listener(
      [](int p) {
        std::string listen = "TCP-LISTEN:" + std::to_string(p) + ",bind=127.0.0.1,reuseaddr";
        const char* argv[] = {"socat", listen.c_str(), "EXEC:cat", nullptr};
        pid_t child = -1;
        return ::posix_spawnp(&child, "socat", nullptr, nullptr, const_cast<char* const*>(argv), environ) == 0
                   ? child
                   : -1;
      },
      port);
  ASSERT_GT(pid, 0) << "socat did not listen";
  Line m("tcp:dial");
  ASSERT_TRUE(m.open());
  m.send("ATE0\r");
  ASSERT_TRUE(m.wait_for("OK\r\n"));
  m.send("ATD127.0.0.1:" + std::to_string(port) + "\r");
  const bool connected = m.wait_for("CONNECT");
  ASSERT_TRUE(connected);
  ASSERT_TRUE(m.wait_for("\r\n"));
  std::string data = block(20000, 5), got;
  m.send(data);
  EXPECT_TRUE(m.wait_bytes(data.size(), got));
  EXPECT_TRUE(got == data);
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  EXPECT_TRUE(m.wait_carrier(false));
  EXPECT_TRUE(m.wait_for("NO CARRIER"));
}

}  // namespace
}  // namespace sv
