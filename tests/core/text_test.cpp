// The shared text helpers: the one decimal reader every number of the system goes
// through, and the case-insensitive compares.
#include "core/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace sv {
namespace {

TEST(ReadDecimal, EveryRuleAndEveryMaximum) {
  constexpr DecimalRules kDigits{};
  constexpr DecimalRules kSigned{.sign = true};
  constexpr DecimalRules kScan{.blanks = true, .sign = true};
  constexpr DecimalRules kWhole{.blanks = true, .sign = true, .whole = true};
  struct Case {
    const char* text;
    DecimalRules rules;
    bool ok;
    std::int64_t value;
    std::size_t end;
    bool saturated = false;
    bool negative = false;
  };
  const Case cases[] = {
      // Digits, where they stop, and what follows.
      {"0", kDigits, true, 0, 1},
      {"007", kDigits, true, 7, 3},
      {"1200/ARQ", kDigits, true, 1200, 4},
      {"", kDigits, false, 0, 0},
      {"x12", kDigits, false, 0, 0},
      {"\xb9" "2", kDigits, false, 0, 0},  // a superscript digit of a code page is no digit
      // Blanks only where they are taken.
      {" 12", kDigits, false, 0, 0},
      {" \t\r\n\v\f12", kScan, true, 12, 8},
      {"   ", kScan, false, 0, 0},
      // Signs only where they are taken; a sign alone is no number.
      {"-5", kDigits, false, 0, 0},
      {"-5", kSigned, true, -5, 2, false, true},
      {"+5", kSigned, true, 5, 2},
      {"-0", kSigned, true, 0, 2, false, true},
      {"-", kSigned, false, 0, 0},
      {"+-5", kSigned, false, 0, 0},
      {"- 5", kScan, false, 0, 0},
      {" -5 ", kScan, true, -5, 3, false, true},
      // The whole text, or no number.
      {" 42", kWhole, true, 42, 3},
      {"42 ", kWhole, false, 0, 0},
      {"10x", kWhole, false, 0, 0},
      // Each maximum holds itself exactly and stops one past it, the digits still read.
      {"4294967295", kDigits, true, 4294967295, 10},
      {"4294967296", kDigits, true, 4294967295, 10, true},
      {"99999999999999999999999:", kDigits, true, 4294967295, 23, true},
      {"-4294967296", kSigned, true, -4294967295, 11, true, true},
      {"32767", {.max = 32767}, true, 32767, 5},
      {"32768", {.max = 32767}, true, 32767, 5, true},
      {"2147483648", {.max = INT32_MAX}, true, INT32_MAX, 10, true},
      {"255", {.max = 255}, true, 255, 3},
      {"2550", {.max = 255}, true, 255, 4, true},
      {"9", {.max = 5}, true, 5, 1, true},
      {"0", {.max = 0}, true, 0, 1},
      {"1", {.max = 0}, true, 0, 1, true},
      {"9223372036854775807", {.max = INT64_MAX}, true, INT64_MAX, 19},
      {"9223372036854775808", {.max = INT64_MAX}, true, INT64_MAX, 19, true},
      {"-9223372036854775808", {.max = INT64_MAX, .sign = true}, true, -INT64_MAX, 20, true, true},
      // A maximum past the widest signed value is held to it.
      {"18446744073709551615", {.max = UINT64_MAX}, true, INT64_MAX, 20, true},
  };
  for (const Case& c : cases) {
    const Decimal d = read_decimal(c.text, c.rules);
    EXPECT_EQ(d.ok, c.ok) << '"' << c.text << '"';
    EXPECT_EQ(d.value, c.value) << '"' << c.text << '"';
    EXPECT_EQ(d.end, c.end) << '"' << c.text << '"';
    EXPECT_EQ(d.saturated, c.saturated) << '"' << c.text << '"';
    EXPECT_EQ(d.negative, c.negative) << '"' << c.text << '"';
  }
}

TEST(ReadDecimal, StopsAtTheEndOfTheViewNotAtANul) {
  const std::string text("12\0" "34", 5);
  EXPECT_EQ(read_decimal(text).value, 12);
  EXPECT_EQ(read_decimal(std::string_view(text).substr(0, 1)).value, 1);
  EXPECT_EQ(read_decimal(std::string_view(text).substr(3)).value, 34);
}

TEST(CaseInsensitive, EqualityPrefixSuffixAndOrder) {
  EXPECT_TRUE(iequal("Respawn", "RESPAWN"));
  EXPECT_TRUE(iequal("", ""));
  EXPECT_FALSE(iequal("NPU", "NPU "));
  EXPECT_FALSE(iequal("[", "{"));  // 5Bh and 7Bh differ by the case bit, but are no letters
  EXPECT_FALSE(iequal("@", "`"));

  EXPECT_TRUE(istarts_with("CONNECT 2400", "connect"));
  EXPECT_TRUE(istarts_with("x", ""));
  EXPECT_FALSE(istarts_with("CONN", "connect"));
  EXPECT_FALSE(istarts_with("_ONNECT", "\x7f" "onnect"));

  EXPECT_TRUE(iends_with("00010002.PKT", ".pkt"));
  EXPECT_TRUE(iends_with("a.Req", ".REQ"));
  EXPECT_FALSE(iends_with("REQ", ".REQ"));

  EXPECT_EQ(icompare("fidonet", "FIDONET"), 0);
  EXPECT_LT(icompare("Alpha", "beta"), 0);
  EXPECT_GT(icompare("beta", "Alpha"), 0);
  EXPECT_LT(icompare("net", "NETWORK"), 0);
  // Letters fold to lower case, so '_' (5Fh) sorts below 'a' and above 'Z' folded.
  EXPECT_LT(icompare("_", "A"), 0);
  EXPECT_GT(icompare("\xe4", "z"), 0) << "bytes above 7Fh compare unsigned";
}

}  // namespace
}  // namespace sv
