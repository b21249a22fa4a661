// The serial-device backend over a pseudo-terminal pair made by socat: raw bytes both
// ways, line settings through termios2, carrier declared for lines without modem lines.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "core/context.h"
#include "core/line/serial.h"
#include "platform/process.h"
#include "tests/support/test_context.h"

extern char** environ;

namespace sv {
namespace {

using Steady = std::chrono::steady_clock;

bool have_socat() { return ::access("/usr/bin/socat", X_OK) == 0 || ::access("/bin/socat", X_OK) == 0; }

// socat joining two pseudo-terminals whose slave ends appear as links a and b.
class PtyPair {
 public:
  explicit PtyPair(const std::string& dir) : a(dir + "/a"), b(dir + "/b") {
    std::string la = "pty,raw,echo=0,link=" + a, lb = "pty,raw,echo=0,link=" + b;
    const char* argv[] = {"socat", la.c_str(), lb.c_str(), nullptr};
    if (::posix_spawnp(&pid_, "socat", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) pid_ = -1;
  }
  ~PtyPair() { stop(); }
  bool ready() {
    auto end = Steady::now() + std::chrono::seconds(20);
    struct stat st{};
    while (Steady::now() < end) {
      if (::stat(a.c_str(), &st) == 0 && ::stat(b.c_str(), &st) == 0) return true;
      if (pid_ < 0) return false;
      ::usleep(10000);  // socat is starting; nothing to poll on yet
    }
    return false;
  }
  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  std::string a, b;

 private:
  pid_t pid_ = -1;
};

struct Port {
  explicit Port(const std::string& description) : env(Environment::from_list({"SORVATH_PORT1=" + description})), ctx(clock, env, runner, out) {}
  RealClock clock;
  Environment env;
  FakeProcessRunner runner;
  MemoryConsoleOut out;
  Context ctx;
};

std::string pattern(std::size_t n, int salt) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 13 + salt + i / 251) & 0xFF);
  return s;
}

// Moves what each side has to send in pieces that fit, while both keep reading.
void exchange(Port& x, const std::string& to_y, std::string& got_x, Port& y, const std::string& to_x,
              std::string& got_y) {
  std::size_t sx = 0, sy = 0;
  auto end = Steady::now() + std::chrono::seconds(60);
  while ((got_y.size() < to_y.size() || got_x.size() < to_x.size()) && Steady::now() < end) {
    if (sx < to_y.size()) {
      std::size_t n = std::min<std::size_t>(512, to_y.size() - sx);
      sx += paced_block_send(x.ctx, reinterpret_cast<const std::uint8_t*>(to_y.data() + sx), n,
                             x.clock.wall_seconds() + 1);
    }
    if (sy < to_x.size()) {
      std::size_t n = std::min<std::size_t>(512, to_x.size() - sy);
      sy += paced_block_send(y.ctx, reinterpret_cast<const std::uint8_t*>(to_x.data() + sy), n,
                             y.clock.wall_seconds() + 1);
    }
    bool any = false;
    while (peek_byte(y.ctx) >= 0) got_y.push_back(static_cast<char>(read_byte(y.ctx))), any = true;
    while (peek_byte(x.ctx) >= 0) got_x.push_back(static_cast<char>(read_byte(x.ctx))), any = true;
    if (!any) give_time_slice(x.ctx);
  }
}

TEST(SerialDevice, PtyPairCarriesBytesBothWays) {
  if (!have_socat()) GTEST_SKIP() << "socat is not installed";
  test::TempDir dir;
  PtyPair pty(dir.path());
  ASSERT_TRUE(pty.ready());
  Port x(pty.a + ",carrier=always"), y(pty.b + ",carrier=always");
  ASSERT_EQ(fossil_init(x.ctx, 0, 6000), kDriverPresent) << x.ctx.serial.driver.last_error();
  ASSERT_EQ(fossil_init(y.ctx, 0, 6000), kDriverPresent) << y.ctx.serial.driver.last_error();
  fossil_get_info(x.ctx);
  fossil_get_info(y.ctx);
  EXPECT_TRUE(line_has_carrier(x.ctx));
  // Standard and extended rates program the line (a pty takes any rate).
  EXPECT_NE(set_line_params(x.ctx, 0xE0), 0);
  y.ctx.settings.ext_baud_rates = 1;
  EXPECT_NE(set_line_params(y.ctx, 0x84), 0);

  // Every byte value, both ways at once, with flow control off for binary data.
  fossil_request(x.ctx, 0x0F, 0);
  fossil_request(y.ctx, 0x0F, 0);
  std::string to_y = pattern(200000, 1), to_x = pattern(150000, 7), got_x, got_y;
  exchange(x, to_y, got_x, y, to_x, got_y);
  EXPECT_EQ(got_y.size(), to_y.size());
  EXPECT_EQ(got_x.size(), to_x.size());
  EXPECT_TRUE(got_y == to_y);
  EXPECT_TRUE(got_x == to_x);

  // The far end going away is a lost carrier, even on a line that declares it.
  pty.stop();
  auto end = Steady::now() + std::chrono::seconds(20);
  while (line_has_carrier(x.ctx) && Steady::now() < end) {
    peek_byte(x.ctx);
    give_time_slice(x.ctx);
  }
  EXPECT_FALSE(line_has_carrier(x.ctx));
  fossil_deinit(x.ctx);
  fossil_deinit(y.ctx);
}

TEST(SerialDevice, WithoutModemLinesAPtyHasNoCarrier) {
  if (!have_socat()) GTEST_SKIP() << "socat is not installed";
  test::TempDir dir;
  PtyPair pty(dir.path());
  ASSERT_TRUE(pty.ready());
  Port x(pty.a);
  ASSERT_EQ(fossil_init(x.ctx, 0, 6000), kDriverPresent);
  EXPECT_FALSE(line_has_carrier(x.ctx));
  EXPECT_EQ(timed_read_byte(x.ctx, 5), -1);  // gives up at once on the missing carrier
}

TEST(SerialDevice, MissingDeviceIsNoDriver) {
  Port x("/nonexistent/ttyS9");
  EXPECT_NE(fossil_init(x.ctx, 0, 6000), kDriverPresent);
  EXPECT_NE(x.ctx.serial.driver.last_error().find("/nonexistent/ttyS9"), std::string::npos);
  test::TempDir dir;
  dir.write("plain", "x");
  Port y(dir / "plain");
  EXPECT_NE(fossil_init(y.ctx, 0, 6000), kDriverPresent);  // not a serial line
}

// One program on a device at a time: a second opener (another mailer, a getty) gets a
// clear error instead of sharing the bytes.
TEST(SerialDevice, SecondOpenerIsRefused) {
  if (!have_socat()) GTEST_SKIP() << "socat is not installed";
  test::TempDir dir;
  PtyPair pty(dir.path());
  ASSERT_TRUE(pty.ready());
  Port first(pty.a + ",carrier=always"), second(pty.a + ",carrier=always");
  ASSERT_EQ(fossil_init(first.ctx, 0, 6000), kDriverPresent) << first.ctx.serial.driver.last_error();
  EXPECT_NE(fossil_init(second.ctx, 0, 6000), kDriverPresent);
  EXPECT_NE(second.ctx.serial.driver.last_error().find(pty.a), std::string::npos)
      << second.ctx.serial.driver.last_error();
  fossil_deinit(first.ctx);
  EXPECT_EQ(fossil_init(second.ctx, 0, 6000), kDriverPresent) << second.ctx.serial.driver.last_error();
}

// A line that cannot take the settings: both the classic and the extended call say so.
TEST(SerialDevice, RefusedLineSettingsAreReported) {
  class Refusing final : public FossilBackend {
   public:
    bool open(Clock&, std::string&) override { return true; }
    void close() override {}
    std::size_t read(std::uint8_t*, std::size_t) override { return 0; }
    std::size_t write(const std::uint8_t*, std::size_t n) override { return n; }
    bool carrier() override { return true; }
    bool set_line(const LineFormat&) override { return false; }
    std::string name() const override { return "refusing"; }
  };
  test::TestContext tc;
  tc.ctx.serial.driver.attach(std::make_unique<Refusing>());
  ASSERT_EQ(fossil_init(tc.ctx, 0, 6000), kDriverPresent);
  EXPECT_EQ(set_line_params(tc.ctx, 0xE0), 0);
  tc.ctx.settings.ext_baud_rates = 1;
  EXPECT_EQ(set_line_params(tc.ctx, 0x84), 0);
}

}  // namespace
}  // namespace sv
