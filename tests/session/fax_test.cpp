// The fax receiver against a class-2 modem of the test's own on the fake clock: each
// AT+FDR takes the next scripted answer, and the page data follows only the DC2.
#include "session/fax.h"

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include "core/line/serial.h"
#include "core/subsystems.h"
#include "tests/support/english_messages.h"
#include "tests/support/session_peer.h"
#include "tests/support/test_context.h"

namespace sv {
namespace {

// The modem's answer in two halves, so that a receiver which never sends the DC2 gets its CONNECT
// but no page data.
struct FdrAnswer {
  std::string before_dc2;  // sent when AT+FDR arrives
  std::string after_dc2;   // sent when the DC2 arrives
};

// The sending side of the escapes the decoder removes: each DLE is doubled and DLE ETX closes the
// page. The bits are not reversed here, which is why the stored files are compared with
// reversed().
std::string stuffed(const std::string& data) {
  std::string s;
  for (char c : data) {
    s.push_back(c);
    if (c == '\x10') s.push_back(c);
  }
  return s + "\x10\x03";
}

std::string lines(std::initializer_list<const char*> ls) {
  std::string s;
  for (const char* l : ls) s += std::string("\r\n") + l + "\r\n";
  return s;
}

// The status lines are queued directly behind the page's DLE ETX, so the receiver may read them
// together with the data and has to keep them for its response reader.
FdrAnswer page(const std::string& data, const char* fpts = "+FPTS:1", const char* fet = "+FET:0") {
  return {lines({"CONNECT"}), stuffed(data) + lines({fpts, fet, "OK"})};
}

// Plays the modem from a script. The answer to the call is queued at construction, before the
// receiver reads anything; after that each AT+FDR takes the next entry of answers. Commands other
// than AT+FDR get no reply.
class FakeClass2Modem final : public FossilBackend {
 public:
  FakeClass2Modem(std::string at_answer, std::vector<FdrAnswer> answers, bool carrier = true)
      : answers_(std::move(answers)), carrier_(carrier) {
    push(at_answer);
  }
  bool open(Clock&, std::string&) override { return true; }
  void close() override {}
  std::size_t read(std::uint8_t* buf, std::size_t n) override {
    std::size_t got = 0;
    // A negative drop_after_ means no limit. Otherwise sent_ counts over the whole call, and bytes
    // beyond the limit stay queued and are never delivered.
    while (got < n && !out_.empty() && (drop_after_ < 0 || sent_ < drop_after_)) {
      buf[got++] = out_.front();
      out_.pop_front();
      ++sent_;
    }
    return got;
  }
  std::size_t write(const std::uint8_t* buf, std::size_t n) override {
    for (std::size_t i = 0; i < n; ++i) {
      const char c = static_cast<char>(buf[i]);
      written += c;
      // A DC2 counts only after an AT+FDR has been answered; at other times it is collected as
      // part of the command text.
      if (c == '\x12' && waiting_dc2_) {
        waiting_dc2_ = false;
        ++dc2_count;
        // next_ was already advanced when the AT+FDR was answered, so the page in progress is the
        // entry before it.
        push(answers_[next_ - 1].after_dc2);
        continue;
      }
      if (c != '\r') {
        command_ += c;
        continue;
      }
      if (command_ == "AT+FDR") {
        if (next_ < answers_.size()) {
          push(answers_[next_++].before_dc2);
          waiting_dc2_ = true;
        } else {
          // The script is used up, so the modem reports a hang-up with code 0. This is how a fax
          // ends normally in these tests.
          push(lines({"+FHNG:0", "OK"}));
        }
      }
      command_.clear();
    }
    return n;
  }
  bool carrier() override {
    // The loss shows only after the last permitted byte has been read, and carrier_ then stays
    // false for the rest of the call.
    if (drop_after_ >= 0 && sent_ >= drop_after_) carrier_ = false;
    return carrier_;
  }
  std::string name() const override { return "fake class 2"; }
  // The carrier goes once this many bytes have reached the receiver.
  void drop_carrier_after(long bytes) { drop_after_ = bytes; }
  std::string written;
  int dc2_count = 0;

 private:
  void push(const std::string& s) { out_.insert(out_.end(), s.begin(), s.end()); }
  std::deque<std::uint8_t> out_;
  std::vector<FdrAnswer> answers_;
  std::size_t next_ = 0;
  bool waiting_dc2_ = false;
  std::string command_;
  bool carrier_;
  long drop_after_ = -1;
  long sent_ = 0;
};

// The closing OK matters: without it the receiver waits until its time-out and takes no page.
const std::string kAnswered = lines({"+FTSI:\"+1 555 0100\"", "+FDCS:1,5,0,2,0,0,0,0", "OK"});

// Data of n bytes with DLEs in it.
std::string page_data(std::size_t n, unsigned seed) {
  // As 7 is odd, any 256 bytes in a row hold every value once, DLE and ETX included. With seed 1
  // the first DLE is at index 185: 185 * 7 + 1 = 1296, which is 16 modulo 256.
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + seed) % 256);
  return s;
}

// Works bit by bit, moving bit b to bit 7 - b, and does not use kFaxBitReverse, so a wrong entry
// in that table cannot hide itself.
std::string reversed(const std::string& s) {
  std::string r = s;
  for (char& c : r) {
    unsigned v = static_cast<unsigned char>(c), o = 0;
    for (int b = 0; b < 8; ++b)
      if (v & (1u << b)) o |= 0x80u >> b;
    c = static_cast<char>(o);
  }
  return r;
}

class FaxReceive : public ::testing::Test {
 protected:
  void SetUp() override {
    test::install_english_messages(ctx().messages);
    dir_.mkdir("Fax");
    // The closing slash is needed, since the page name is appended directly to this text.
    ctx().settings.fax_in_dir = dir_.path() + "/Fax/";
    ctx().settings.mailer_mode = 1;
    ctx().settings.full_screen = 0;
    ctx().run.task_number = 1;
  }
  Context& ctx() { return tc_.ctx; }
  // Runs one whole call and returns the receiver's result. The driver takes over the modem, so
  // modem_ is only a borrowed pointer, fetched before the move, through which a test can read what
  // was written.
  int receive(std::string at_answer, std::vector<FdrAnswer> answers, bool carrier = true, long drop_after = -1) {
    auto modem = std::make_unique<FakeClass2Modem>(std::move(at_answer), std::move(answers), carrier);
    modem_ = modem.get();
    modem_->drop_carrier_after(drop_after);
    ctx().serial.driver.attach(std::move(modem));
    EXPECT_EQ(fossil_init(ctx(), 0, 6000), kDriverPresent);
    fossil_get_info(ctx());
    return fax_receive(ctx(), 16);
  }
  std::vector<std::string> fax_files() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_ / "Fax")) names.push_back(e.path().filename());
    // The directory iterator gives no fixed order, so the names are sorted before they are
    // compared.
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string fax_file(const std::string& name) const { return dir_.read("Fax/" + name); }
  const std::string& shown() const { return tc_.out.out; }
  bool logged(const std::string& line) const { return test::logged(shown(), line); }

  test::TestContext tc_;
  test::TempDir dir_;
  FakeClass2Modem* modem_ = nullptr;
};

TEST_F(FaxReceive, TwoPagesArriveBitReversedEachInAFileOfItsOwn) {
  const std::string p1 = page_data(3000, 1), p2 = page_data(1500, 2);
  EXPECT_EQ(receive(kAnswered, {page(p1), page(p2, "+FPTS:1", "+FET:2")}), 2);
  EXPECT_EQ(fax_files(), (std::vector<std::string>{"PAGE0100.FAX", "PAGE0101.FAX"}));
  EXPECT_EQ(fax_file("PAGE0100.FAX"), reversed(p1));
  EXPECT_EQ(fax_file("PAGE0101.FAX"), reversed(p2));
  EXPECT_EQ(modem_->dc2_count, 2);
  // One DC2 for each page. The third AT+FDR is sent even though the second page came with +FET:2;
  // it gets the hang-up instead of a CONNECT, so no DC2 follows.
  EXPECT_EQ(modem_->written, "AT+FDR\r\x12" "AT+FDR\r\x12" "AT+FDR\r");
  EXPECT_NE(shown().find(" FAX Connect with \"+1 555 0100\"."), std::string::npos) << shown();
  // The size is that of the decoded page: the doubled DLEs and the closing DLE ETX are not
  // counted.
  EXPECT_NE(shown().find("FAX File received " + *ctx().settings.fax_in_dir + "PAGE0100.FAX (3000b)."), std::string::npos);
  EXPECT_NE(shown().find(" FAX Received 2 pages."), std::string::npos);
}

// The removed page is left out of the result but still uses up its number, so the page that is
// kept is PAGE0101.
TEST_F(FaxReceive, APageOf256BytesIsRemovedAndOneOf257Kept) {
  EXPECT_EQ(receive(kAnswered, {page(page_data(256, 3)), page(page_data(257, 4))}), 1);
  EXPECT_EQ(fax_files(), (std::vector<std::string>{"PAGE0101.FAX"}));
  EXPECT_EQ(fax_file("PAGE0101.FAX").size(), 257u);
}

TEST_F(FaxReceive, ExistingPagesAreNeverReplacedAndTasksDoNotShareNames) {
  ctx().run.task_number = 3;
  dir_.write("Fax/PAGE0300.FAX", "old 0");
  dir_.write("Fax/PAGE0301.FAX", "old 1");
  // Another task whose number has the same low byte.
  dir_.write("Fax/PAGE10302.FAX", "task 259");
  // The names ending in 00 and 01 are taken, so the pages go to the next free numbers, 02 and 03.
  EXPECT_EQ(receive(kAnswered, {page(page_data(400, 5)), page(page_data(500, 6))}), 2);
  EXPECT_EQ(fax_file("PAGE0300.FAX"), "old 0");
  EXPECT_EQ(fax_file("PAGE0301.FAX"), "old 1");
  EXPECT_EQ(fax_file("PAGE10302.FAX"), "task 259");
  EXPECT_EQ(fax_file("PAGE0302.FAX").size(), 400u);
  EXPECT_EQ(fax_file("PAGE0303.FAX").size(), 500u);
}

TEST_F(FaxReceive, TheLastNameIsNeverUsed) {
  ctx().run.task_number = 0;
  // Fills the numbers 00 to fd. The first page gets fe, the last one allowed, and the second finds
  // no name left and ends the fax with an error.
  for (int n = 0; n < 254; ++n) dir_.write(format("Fax/PAGE%04x.FAX", n), "x");
  EXPECT_EQ(receive(kAnswered, {page(page_data(400, 7)), page(page_data(400, 8))}), 1);
  EXPECT_EQ(fax_file("PAGE00fe.FAX").size(), 400u);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "Fax/PAGE00ff.FAX"));
  EXPECT_TRUE(logged("!FAX Couldn't create output file ."));
  EXPECT_NE(shown().find(" FAX Error during transmission."), std::string::npos);
}

TEST_F(FaxReceive, AFailureAtPageTwoGivesTwo) {
  // Pages are counted from zero, so page two is the third. Its +FPTS:0 makes it fail, and the two
  // pages before it are the result.
  EXPECT_EQ(receive(kAnswered, {page(page_data(600, 1)), page(page_data(600, 2)), page(page_data(600, 3), "+FPTS:0")}),
            2);
  EXPECT_NE(shown().find(" FAX Error during transmission."), std::string::npos);
}

TEST_F(FaxReceive, ACarrierLostInThePageDataKeepsThePagesBefore) {
  const std::string p1 = page_data(2000, 1), p2 = page_data(3000, 2);
  const std::string answered = kAnswered;
  const FdrAnswer first = page(p1), second = page(p2);
  // The call ends in the middle of the second page's data.
  const long cut = static_cast<long>(answered.size() + first.before_dc2.size() + first.after_dc2.size() +
                                     second.before_dc2.size() + 1500);
  const auto start = tc_.clock.monotonic_ms();
  EXPECT_EQ(receive(answered, {first, second}, true, cut), 1);
  EXPECT_LT(tc_.clock.monotonic_ms() - start, 60000);
  EXPECT_EQ(fax_file("PAGE0100.FAX"), reversed(p1));
  EXPECT_TRUE(logged(" FAX Error during transmission."));
}

TEST_F(FaxReceive, NoCarrierOrErrorBeforeTheFirstPageIsNoFax) {
  for (const char* line : {"NO CARRIER", "ERROR"}) {
    EXPECT_EQ(receive(lines({line}), {}), 0) << line;
    EXPECT_TRUE(fax_files().empty());
    EXPECT_NE(shown().find(" FAX Received 0 pages."), std::string::npos);
    // The next round attaches a new modem and initialises the driver again, so this one is closed
    // first.
    fossil_deinit(ctx());
  }
}

TEST_F(FaxReceive, NoOkIsATimeOutOnTheClock) {
  const auto start = tc_.clock.monotonic_ms();
  EXPECT_EQ(receive(lines({"+FCON"}), {}), 0);
  // The time is that of the fake clock, which moves on as the receiver waits. A +FCON alone does
  // not end the wait for OK, which lasts about ten seconds.
  EXPECT_GE(tc_.clock.monotonic_ms() - start, 10000);
  EXPECT_LT(tc_.clock.monotonic_ms() - start, 12000);
  EXPECT_NE(shown().find(" FAX Error during transmission."), std::string::npos);
}

TEST_F(FaxReceive, PageDataThatStopsWithTheCarrierUpEndsTheFax) {
  // The data never ends: no DLE ETX, no further byte, the carrier stays.
  FdrAnswer stuck{lines({"CONNECT"}), page_data(2000, 9).substr(0, 2000)};
  // With each DLE replaced, nothing in the data can be read as an escape or an end, so only the
  // silence can stop the page.
  for (char& c : stuck.after_dc2)
    if (c == '\x10') c = 0x11;
  const auto start = tc_.clock.monotonic_ms();
  EXPECT_EQ(receive(kAnswered, {stuck}), 0);
  EXPECT_LT(tc_.clock.monotonic_ms() - start, 30000);
  EXPECT_TRUE(logged("!FAX Error receiving page."));
}

TEST_F(FaxReceive, ADleThatNothingFollowsLosesThePage) {
  // At 1000 bytes the page is well above the 256 that are discarded as too short, so it is the
  // unfinished DLE that loses it. The carrier is down from the start, yet the queued bytes are
  // still delivered.
  FdrAnswer cut{lines({"CONNECT"}), std::string(1000, 'a') + "\x10"};
  EXPECT_EQ(receive(kAnswered, {cut}, false), 0);
  EXPECT_TRUE(fax_files().empty());
  EXPECT_TRUE(logged("!FAX Error receiving page."));
}

TEST_F(FaxReceive, TheRemotesIdentificationIsShownWithoutControlBytes) {
  // Longer than the 49 characters the identification once had room for.
  const std::string id(70, 'A');
  const std::string answered = lines({("+FTSI:" + id + "\x1b[2J\x07").c_str(), "OK"});
  EXPECT_EQ(receive(answered, {page(page_data(300, 1))}), 1);
  // ESC and BEL each appear as a dot while the printable [2J stays. The last dot is the full stop
  // of the message itself.
  EXPECT_NE(shown().find(" FAX Connect with " + id + ".[2J.."), std::string::npos) << shown();
  EXPECT_EQ(shown().find("\x1b[2J"), std::string::npos);
}

TEST_F(FaxReceive, WithoutFaxInDirNothingHappens) {
  ctx().settings.fax_in_dir.reset();
  // No driver is attached here; the unchanged rate and the empty output show that the receiver
  // returns before it does any work.
  const auto rate = ctx().run.rate_index;
  EXPECT_EQ(fax_receive(ctx(), 16), 0);
  EXPECT_EQ(ctx().run.rate_index, rate);
  EXPECT_TRUE(shown().empty());
}

// The other tests call fax_receive directly and would still pass if the mailer's hook were left
// unset.
TEST(FaxWiring, ProductionBindsTheReceiver) {
  test::TestContext tc;
  install_subsystems(tc.ctx);
  EXPECT_TRUE(tc.ctx.mailer.hooks.fax_receive);
}

}  // namespace
}  // namespace sv
