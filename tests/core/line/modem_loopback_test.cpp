// Two of our own processes place a call to each other through the TCP virtual modem on
// loopback: the caller initialises and dials, the answerer reads RING and answers, both
// see CONNECT with the rate, and the caller's hang-up is NO CARRIER at the answerer.
// Over TCP the caller's CONNECT comes when the far modem takes the call and rings (TCP
// has no sign of the answer that a foreign peer would not see as data): what the caller
// sends meanwhile waits for the answer and is the first the answerer reads.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <gtest/gtest.h>

#include "core/context.h"
#include "core/line/modem.h"
#include "core/line/serial.h"
#include "platform/clock.h"

namespace sv {
namespace {

constexpr std::uint32_t kRate = 14400;

struct Station {
  explicit Station(const std::string& port_spec)
      : env(Environment::from_list({"SORVATH_PORT1=" + port_spec})), ctx(clock, env, runner, out) {
    Settings& s = ctx.settings;
    s.modem_responses = default_modem_responses(false);
    s.ring_tries = 4;
    s.poll_tries = 1;
    s.baud = 38400;
    s.init = "ATZ|";
    s.prefix = "ATD";
    ctx.messages.set_for_test(24, "#Modem hang up sequence initiated.");
    ctx.messages.set_for_test(61, "#Setting baud to %u.");
    ctx.messages.set_for_test(130, "Dialing");
    ctx.messages.set_for_test(133, ":Dialing %s");
  }
  bool open() {
    if (fossil_init(ctx, 0, 6000) != kDriverPresent) return false;
    ctx.serial.driver.keyboard().open(-1, &clock, nullptr);
    return true;
  }
  // Reads result lines until one begins with the text or the seconds run out.
  bool wait_line(const std::string& text, unsigned seconds) {
    const Timer t = timer_set(ctx, seconds * 100);
    while (!timer_expired(ctx, t))
      if (read_modem_line(ctx, t, true).rfind(text, 0) == 0) return true;
    return false;
  }

  RealClock clock;
  Environment env;
  FakeProcessRunner runner;
  MemoryConsoleOut out;
  Context ctx;
};

// The calling process; its exit code names the step that failed.
int caller(const std::string& address) {
  Station call("tcp:rate=" + std::to_string(kRate));
  if (!call.open()) return 10;
  init_modem(call.ctx, call.ctx.settings.init);
  const int result = dial_once(call.ctx, address);
  if (result <= 0) return 11;
  if (call.ctx.modem.connect_rate != kRate) return 12;
  if (call.ctx.modem.connect_line != "CONNECT " + std::to_string(kRate)) return 13;
  if (!line_has_carrier(call.ctx)) return 14;
  for (char c : std::string("early")) send_byte(call.ctx, static_cast<std::uint8_t>(c));
  // The answerer's sign that it has seen the connect too: then hang up.
  bool signalled = false;
  for (int i = 0; i < 30 && !signalled; ++i) signalled = timed_read_byte(call.ctx, 1) == 'H';
  if (!signalled) return 15;
  hang_up(call.ctx);
  if (line_has_carrier(call.ctx)) return 16;
  fossil_deinit(call.ctx);
  return 0;
}

TEST(ModemLoopback, DialAnswerConnectAndHangUpBetweenTwoProcesses) {
  Station answer("tcp:listen=127.0.0.1:0,rate=" + std::to_string(kRate));
  ASSERT_TRUE(answer.open());
  const std::string address = answer.ctx.serial.driver.backend()->local_address();
  ASSERT_FALSE(address.empty());
  init_modem(answer.ctx, answer.ctx.settings.init);
  // No noise filter after this CONNECT (it would take the caller's first bytes).
  answer.ctx.settings.no_filter = {""};

  std::fflush(nullptr);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    fossil_deinit(answer.ctx);  // the listening socket stays with the answerer
    const int code = caller(address);
    ::_exit(code);
  }

  EXPECT_TRUE(answer.wait_line("RING", 30));
  send_modem_string(answer.ctx, std::string_view("ATA|"), false);
  // On a busy machine the next RING may come before the modem has taken the ATA.
  std::int16_t kind = kModemRinging;
  for (int i = 0; i < 3 && kind == kModemRinging; ++i) kind = wait_modem_result(answer.ctx, 3000);
  EXPECT_EQ(kind, kModemConnect);
  EXPECT_EQ(answer.ctx.modem.connect_rate, kRate);
  EXPECT_EQ(answer.ctx.modem.connect_line, "CONNECT " + std::to_string(kRate));
  EXPECT_TRUE(line_has_carrier(answer.ctx));
  // The caller spoke while we rang: its bytes waited for the answer, in order.
  std::string early;
  for (int i = 0; i < 5; ++i) {
    const int c = timed_read_byte(answer.ctx, 10);
    if (c < 0) break;
    early.push_back(static_cast<char>(c));
  }
  EXPECT_EQ(early, "early");

  // Tell the caller to hang up, until its hang-up arrives here as NO CARRIER.
  bool no_carrier = false;
  const Timer t = timer_set(answer.ctx, 3000);
  while (!no_carrier && !timer_expired(answer.ctx, t)) {
    if (line_has_carrier(answer.ctx)) send_byte(answer.ctx, 'H');
    no_carrier = read_modem_line(answer.ctx, timer_set(answer.ctx, 50), true) == "NO CARRIER";
  }
  EXPECT_TRUE(no_carrier);
  EXPECT_FALSE(line_has_carrier(answer.ctx));
  EXPECT_EQ(answer.ctx.modem.last_modem_response, "NO CARRIER");

  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the caller's step that failed";
  fossil_deinit(answer.ctx);
}

// A foreign TCP mailer has no modem and no noise filter: it sends EMSI_INQ the moment it
// connects, while our line still rings. The answerer's connect filter must not take it.
TEST(ModemLoopback, InquirySentAtConnectIsTheFirstTheAnswererReads) {
  Station answer("tcp:listen=127.0.0.1:0,rate=" + std::to_string(kRate));
  ASSERT_TRUE(answer.open());
  const std::string address = answer.ctx.serial.driver.backend()->local_address();
  const std::size_t colon = address.rfind(':');
  ASSERT_NE(colon, std::string::npos);
  init_modem(answer.ctx, answer.ctx.settings.init);

  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(std::stoi(address.substr(colon + 1))));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  const std::string inq = "**EMSI_INQC816\r";
  ASSERT_EQ(::send(fd, inq.data(), inq.size(), 0), static_cast<ssize_t>(inq.size()));

  EXPECT_TRUE(answer.wait_line("RING", 30));
  send_modem_string(answer.ctx, std::string_view("ATA|"), false);
  std::int16_t kind = kModemRinging;
  for (int i = 0; i < 3 && kind == kModemRinging; ++i) kind = wait_modem_result(answer.ctx, 3000);
  ASSERT_EQ(kind, kModemConnect);
  std::string first;
  for (std::size_t i = 0; i < inq.size(); ++i) {
    const int c = timed_read_byte(answer.ctx, 5);
    if (c < 0) break;
    first.push_back(static_cast<char>(c));
  }
  EXPECT_EQ(first, inq);
  ::close(fd);
  fossil_deinit(answer.ctx);
}

}  // namespace
}  // namespace sv
