// Line input in a window field, with and without file-name completion, and the short
// pause that a key or a received byte ends.
#include "core/screen/line_input.h"

#include <gtest/gtest.h>

#include "core/context.h"
#include "core/line/serial.h"
#include "core/screen/virtual_screen.h"
#include "platform/fossil_memory.h"
#include "tests/core/screen/screen_fixture.h"

namespace sv {
namespace {

class LineInputTest : public test::ScreenTest {
 protected:
  LineInputTest() {
    screen_init(ctx(), 25, 80);
    w_ = window_alloc(10, 5, 3, 70);
  }
  void keys(const std::string& bytes) { ctx().serial.driver.keyboard().feed(bytes); }
  std::string field(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += static_cast<char>(cell_char(screen_cell(ctx(), 11, 7 + i)));
    return s;
  }
  int line(int length, std::string& text) { return window_input_line(ctx(), *w_, 1, 2, text, length); }
  int completing(int length, std::string& text) { return window_input_field(ctx(), *w_, 1, 2, text, length); }
  std::unique_ptr<TextWindow> w_;
};

TEST_F(LineInputTest, TypedTextIsUpperCasedAndEnterEndsItClearingTheRestOfTheField) {
  std::string text;
  keys("ab1-\r");
  EXPECT_EQ(line(8, text), 0);
  EXPECT_EQ(text, "AB1-");
  EXPECT_EQ(field(9), "AB1-     ");
}

TEST_F(LineInputTest, BackspaceAndLeftTakeTheLastCharacterBack) {
  std::string text;
  keys("abc\b\x1b[Dx\r");
  EXPECT_EQ(line(8, text), 0);
  EXPECT_EQ(text, "AX");
  keys("\bq\r");  // a backspace in an empty field does nothing
  EXPECT_EQ(line(8, text), 0);
  EXPECT_EQ(text, "Q");
}

TEST_F(LineInputTest, AnEmptyFieldOrEscapeAbandonsTheInput) {
  std::string text;
  keys("\r");
  EXPECT_EQ(line(8, text), 1);
  keys("ab\x1b");
  EXPECT_EQ(line(8, text), 1);
  EXPECT_EQ(field(8), "AB______");
}

TEST_F(LineInputTest, TypingPastTheFieldEndsTheInput) {
  std::string text;
  keys("abcd");
  EXPECT_EQ(line(3, text), 0);
  EXPECT_EQ(text, "ABC");
  EXPECT_NE(fossil_request(ctx(), 0x0D, 0), 0xFFFF) << "the fourth key is left for the next reader";
}

class CompletionTest : public LineInputTest {
 protected:
  CompletionTest() : cd_(dir_.path()) {
    dir_.write("MAIL/pkt1.zip", "");
    dir_.write("MAIL/PKT2.ZIP", "");
    dir_.write("MAIL/other", "");
  }
  test::TempDir dir_;
  test::ScopedChdir cd_;
};

TEST_F(CompletionTest, TabShowsTheFirstMatchAndTheNextTabTheNext) {
  std::string text;
  keys("mail\\pk\t\r");
  EXPECT_EQ(completing(47, text), 0);
  EXPECT_EQ(text, "MAIL\\PKT2.ZIP");
  keys("mail\\pk\t\t\r");
  EXPECT_EQ(completing(47, text), 0);
  EXPECT_EQ(text, "MAIL\\pkt1.zip");
  EXPECT_EQ(field(14), "MAIL\\pkt1.zip ");
}

TEST_F(CompletionTest, AnotherKeyStartsANewSearchFromTheTextAsItStands) {
  std::string text;
  keys("mail\\pk\t\bZ\t\r");  // MAIL\PKT2.ZI + Z: no match, the text stays
  EXPECT_EQ(completing(47, text), 0);
  EXPECT_EQ(text, "MAIL\\PKT2.ZIZ");
  keys("mail\\o\t\r");
  EXPECT_EQ(completing(47, text), 0);
  EXPECT_EQ(text, "MAIL\\other");
}

TEST_F(CompletionTest, ACompletionLongerThanTheFieldIsCutToIt) {
  std::string text;
  keys("mail\\pk\t");
  EXPECT_EQ(completing(8, text), 0);
  EXPECT_EQ(text, "MAIL\\PKT");
  EXPECT_EQ(field(9), "MAIL\\PKT ");
}

TEST_F(LineInputTest, APauseEndsOnAKeyOrWhenTheTimeRunsOut) {
  keys("x");
  EXPECT_EQ(pause_for_key(ctx(), 120), 0x2D78);
  const auto started = tc_.clock.monotonic_ms();
  EXPECT_EQ(pause_for_key(ctx(), 60), -1);
  EXPECT_GE(tc_.clock.monotonic_ms() - started, 600);
}

TEST_F(LineInputTest, APauseEndsAtOnceOnAReceivedByteAndLeavesItForTheReader) {
  auto pair = make_memory_line_pair();
  std::string err;
  ASSERT_TRUE(pair.b->open(tc_.clock, err));
  ctx().serial.driver.attach(std::move(pair.a));
  ASSERT_EQ(fossil_init(ctx(), 0, 6000), 0x1954);
  const std::uint8_t byte = 'Z';
  pair.b->write(&byte, 1);
  const auto started = tc_.clock.monotonic_ms();
  EXPECT_EQ(pause_for_key(ctx(), 500), -1);
  EXPECT_EQ(tc_.clock.monotonic_ms(), started);
  EXPECT_EQ(read_byte(ctx()), 'Z');
}

}  // namespace
}  // namespace sv
