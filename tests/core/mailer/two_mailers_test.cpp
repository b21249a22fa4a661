// Two of our own mailers on loopback over the TCP line: one places the call to the other
// (found in its nodelist as host:port), the other answers it on RING. Each runs a short
// exchange in place of the session, hangs up, and books the call in its figures and log.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>

#include "core/context.h"
#include "core/log/log.h"
#include "core/mailer/calls.h"
#include "core/mailer/statistics.h"
#include "core/line/modem.h"
#include "core/line/serial.h"
#include "tests/support/english_messages.h"
#include "tests/support/test_context.h"
#include "tests/tools/nodelist_v6_writer.h"

namespace sv {
namespace {

using test::TempDir;

NetAddress node(int n) { return NetAddress{2, 241, static_cast<std::int16_t>(n), 0, nullptr}; }

struct Mailer {
  Mailer(const std::string& port_spec, const TempDir& dir, const std::string& name)
      : env(Environment::from_list({"SORVATH_PORT1=" + port_spec})), ctx(clock, env, runner, out) {
    test::install_english_messages(ctx.messages);
    Settings& s = ctx.settings;
    dir.mkdir(name + "/out");
    dir.mkdir(name + "/task");
    s.hold = dir / (name + "/out/");
    s.task_path = dir / (name + "/task/");
    s.status_log = dir / (name + "/SV.LOG");
    s.nodelist = dir.path() + "/nl\\";
    s.nodelist_base = "NODELIST";
    s.own_addresses[0] = name == "caller" ? node(1) : node(5);
    s.own_address_count = 1;
    s.modem_responses = default_modem_responses(false);
    s.poll_tries = 1;
    s.baud = 38400;
    s.init = "ATZ|";
    s.prefix = "ATD";
    s.answer = "ATA|";
    s.mailer_mode = 1;
    ctx.run.task_number = 1;
    ctx.run.system_configured = 1;
  }
  bool open() {
    if (fossil_init(ctx, 0, 6000) != kDriverPresent) return false;
    ctx.serial.driver.keyboard().open(-1, &clock, nullptr);
    open_logs(ctx, false);
    return true;
  }
  // Reads the line until the text has come, or the seconds run out.
  bool expect(const std::string& text, int seconds) {
    std::string seen;
    for (int i = 0; i < seconds * 10 && seen.find(text) == std::string::npos; ++i) {
      const int b = timed_read_byte(ctx, 1);
      if (b >= 0) seen.push_back(static_cast<char>(b));
      if (!line_has_carrier(ctx) && b < 0) return false;
    }
    return seen.find(text) != std::string::npos;
  }
  void say(const std::string& text) {
    fossil_block_write(ctx, reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), true);
  }
  std::string log(const TempDir& dir, const std::string& name) {
    ctx.log.log_file.flush(true);
    return dir.read(name + "/SV.LOG");
  }

  RealClock clock;
  Environment env;
  FakeProcessRunner runner;
  MemoryConsoleOut out;
  Context ctx;
};

// The calling process; its exit code names the step that failed.
int caller(const std::string& port_spec, const TempDir& dir) {
  Mailer m(port_spec, dir, "caller");
  if (!m.open()) return 10;
  init_modem(m.ctx, m.ctx.settings.init);
  bool exchanged = false;
  m.ctx.mailer.hooks.session_dispatch = [&](Context& c, int originator) {
    if (originator != 1) return;
    m.say("HELLO FROM 2:241/1\r");
    exchanged = m.expect("HELLO FROM 2:241/5", 30);
    show_last_session(c, kLastWazoo, node(5));
  };
  const std::int16_t result = place_call(m.ctx, node(5), kCallScheduled);
  if (result != kCallSession) return 20 + result;
  if (!exchanged) return 11;
  if (line_has_carrier(m.ctx)) return 12;
  if (m.ctx.schedule.today.good_calls_out != 1) return 13;
  const std::string log = m.log(dir, "caller");
  if (log.find("System: 2:241/5") == std::string::npos) return 14;
  fossil_deinit(m.ctx);
  return 0;
}

TEST(TwoMailers, OneCallsTheOtherAnswersOnRingBothBookTheCall) {
  TempDir dir;
  Mailer answerer("tcp:listen=127.0.0.1:0,rate=14400", dir, "answerer");
  ASSERT_TRUE(answerer.open());
  const std::string address = answerer.ctx.serial.driver.backend()->local_address();
  ASSERT_FALSE(address.empty());
  // The caller finds the answerer in its nodelist: its number is host:port.
  const std::string text =
      "Zone,2,Europe,Brussels,Zone_Coord,32-2-1,9600\n"
      "Host,241,Berlin_Net,Berlin,Host_Sysop,49-30-1,2400\n"
      ",5,Answerer,Loopback,Sysop_Five," + address + ",9600,CM\n";
  test::TextNodelist n = test::compile_text_nodelist(text);
  ASSERT_EQ(n.error, "");
  dir.mkdir("nl");
  ASSERT_TRUE(test::write_text_nodelist(n, dir / "nl"));
  init_modem(answerer.ctx, answerer.ctx.settings.init);

  std::fflush(nullptr);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    fossil_deinit(answerer.ctx);  // the listening socket stays with the answerer
    ::_exit(caller("tcp:rate=14400", dir));
  }

  bool exchanged = false, caller_hung_up = false;
  answerer.ctx.mailer.hooks.session_dispatch = [&](Context& c, int originator) {
    if (originator != 0) return;
    exchanged = answerer.expect("HELLO FROM 2:241/1", 30);
    c.mailer.remote_address = node(1);
    show_last_session(c, kLastWazoo, node(1));
    answerer.say("HELLO FROM 2:241/5\r");
    // The caller hangs up once it has its answer.
    for (int i = 0; i < 300 && line_has_carrier(c); ++i) pause_tenths(c, 1);
    caller_hung_up = !line_has_carrier(c);
  };
  std::int16_t handled = 0;
  for (int i = 0; i < 6000 && !handled; ++i) {
    handled = handle_incoming(answerer.ctx, 0);
    if (!handled) give_time_slice(answerer.ctx);
  }
  EXPECT_EQ(handled, 1);
  EXPECT_TRUE(exchanged);
  EXPECT_TRUE(caller_hung_up);
  EXPECT_FALSE(line_has_carrier(answerer.ctx));
  EXPECT_EQ(answerer.ctx.modem.connect_rate, 14400u);
  const std::string log = answerer.log(dir, "answerer");
  EXPECT_NE(log.find("System: 2:241/1"), std::string::npos) << log;
  EXPECT_NE(log.find(" Received: 0/0K Sent: 0/0K"), std::string::npos) << log;

  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the caller's step that failed";
  fossil_deinit(answerer.ctx);
}

}  // namespace
}  // namespace sv
