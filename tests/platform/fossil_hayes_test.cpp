// The Hayes interpreter alone, over a line that only records what it is asked.
#include "platform/fossil_hayes.h"

#include <gtest/gtest.h>

#include <cstring>

#include <string>
#include <vector>

namespace sv {
namespace {

// The tests set the state of the call by hand. A dial never connects by itself: dialling_ stays
// true until the dial is abandoned or the line hung up.
class RecordingLine final : public HayesLine {
 public:
  bool dialling() const override { return dialling_; }
  void abandon_dial() override { dialling_ = false; }
  void hang_up() override { ++hang_ups; stands = dialling_ = false; }
  // Without a ring the call state is left as it was; with one, the assignment both starts the call
  // and gives the result.
  bool answer() override { return ringing && (stands = true); }
  bool call_stands() const override { return stands; }
  void dial(const std::string& target) override { dialled.push_back(target); dialling_ = true; }
  std::string address() const override { return "127.0.0.1:60179"; }
  std::vector<std::string> dialled;
  bool dialling_ = false, stands = false, ringing = false;
  int hang_ups = 0;
};

struct Modem {
  // Must stay ahead of hayes, which is built from it: members are initialised in the order they
  // are declared.
  RecordingLine line;
  HayesInterpreter hayes{line, 0};
  // Returns what was queued since the last call and empties the queue. An empty string types
  // nothing and just collects what other calls have queued.
  std::string type(const std::string& s) {
    for (char c : s) hayes.command_byte(static_cast<std::uint8_t>(c));
    std::string out(reinterpret_cast<const char*>(hayes.to_host().data()), hayes.to_host().size());
    hayes.to_host().clear();
    return out;
  }
};

TEST(HayesInterpreter, CommandLinesAndResults) {
  Modem m;
  EXPECT_EQ(m.type("AT\r"), "AT\r\r\nOK\r\n");
  // The line is echoed as it is typed, before E0 takes effect, so the echo is missing only from
  // the next command on.
  EXPECT_EQ(m.type("ATE0S7=30S0=2\r"), "ATE0S7=30S0=2\r\r\nOK\r\n");
  EXPECT_EQ(m.hayes.auto_answer_rings(), 2);
  EXPECT_EQ(m.type("ATS7?\r"), "\r\n030\r\nOK\r\n");
  EXPECT_EQ(m.type("ATS300=1\r"), "\r\nERROR\r\n");
  EXPECT_EQ(m.type("ATA\r"), "\r\nNO CARRIER\r\n");  // nobody rings
  EXPECT_EQ(m.type("ATI1\r"), "\r\nlistening on 127.0.0.1:60179\r\nOK\r\n");
  // V0 already applies to its own result: the digit 0 and a bare CR in place of OK.
  EXPECT_EQ(m.type("ATV0\r"), "0\r");
  EXPECT_EQ(m.type("AT&F\r"), "\r\nOK\r\n");  // factory settings: words again
  EXPECT_EQ(m.type("AT\r"), "AT\r\r\nOK\r\n");     // and the echo
}

TEST(HayesInterpreter, DialTakesOneModifierAndAnyKeyAbandonsIt) {
  Modem m;
  m.type("ATE0\r");
  // Only the T right after ATD is a modifier. The commas are dropped, but the t that begins the
  // host name must survive.
  m.type("ATDT,,tfido-gate.example.net:24554\r");
  ASSERT_EQ(m.line.dialled.size(), 1u);
  EXPECT_EQ(m.line.dialled[0], "tfido-gate.example.net:24554");
  EXPECT_EQ(m.type("x"), "\r\nNO CARRIER\r\n");
  EXPECT_FALSE(m.line.dialling());
  // Works without a CR.
  m.type("A/");  // repeats the last command line
  EXPECT_EQ(m.line.dialled.size(), 2u);
}

TEST(HayesInterpreter, EscapeNeedsGuardTimesAndPlusesInDataAreData) {
  Modem m;
  m.type("ATE0\r");
  m.hayes.connected(0);
  EXPECT_EQ(m.type(""), "\r\nCONNECT 38400\r\n");
  auto send = [&](const char* s, std::int64_t at) {
    m.hayes.online_data(reinterpret_cast<const std::uint8_t*>(s), std::strlen(s), at);
  };
  // The pluses come with other data around them, so no later silence turns them into an escape.
  send("a+++b", 2000);  // inside data
  EXPECT_FALSE(m.hayes.check_escape(5000));
  send("+++", 6000);  // a second of quiet before, and after
  EXPECT_FALSE(m.hayes.check_escape(6500));
  // The last data came at 2000, so the quiet before is 4000 ms. After the pluses 500 ms is too
  // short, while exactly 1000 is enough.
  EXPECT_TRUE(m.hayes.check_escape(7000));
  EXPECT_FALSE(m.hayes.online());
  EXPECT_EQ(m.type(""), "\r\nOK\r\n");
}

TEST(HayesInterpreter, HostOutputIsBounded) {
  Modem m;  // echo on: a host that types and never reads fills the queue to its limit
  std::size_t typed = 0;
  // The second condition ends the loop if the queue never reports full, so a missing limit fails
  // the test instead of hanging it.
  while (!m.hayes.host_output_full() && typed < 10 * HayesInterpreter::kHostOutputLimit) {
    m.hayes.command_byte('x');
    ++typed;
  }
  EXPECT_TRUE(m.hayes.host_output_full());
  // Fullness is checked before each byte, so the queue may pass the limit by what one byte adds;
  // 64 is the room allowed for that.
  EXPECT_LE(m.hayes.to_host().size(), HayesInterpreter::kHostOutputLimit + 64);
}

}  // namespace
}  // namespace sv
