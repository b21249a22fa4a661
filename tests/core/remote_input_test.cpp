// What a remote sends, made safe: the stored name of a received file, the text shown and
// logged, and the name a duplicate is stored under.
#include "core/remote_input.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "tests/support/hostile_names.h"

namespace sv {
namespace {

using test::has_control_byte;
using test::kHostileNames;

TEST(InboundName, HostileNamesStayInTheInboundAndCarryNoControlByte) {
  // Both fall back to kBadFileName: "." names a directory and "" names nothing, so neither can
  // name a stored file.
  const test::HostileName more[] = {{".", kBadFileName}, {"", kBadFileName}};
  for (const auto& c : more) EXPECT_EQ(inbound_name(c.offered), c.stored);
  for (const auto& c : kHostileNames) {
    const std::string got = inbound_name(c.offered);
    EXPECT_EQ(got, c.stored) << c.offered;
    // These checks bind the shared table too: an expected name that itself kept a slash would pass
    // the comparison above but fail here.
    EXPECT_EQ(got.find('/'), std::string::npos);
    EXPECT_EQ(got.find('\\'), std::string::npos);
    EXPECT_FALSE(has_control_byte(got));
    EXPECT_NE(got, "..");
  }
}

TEST(InboundName, ALongNameIsCutBeforeItsExtension) {
  const std::string longer = std::string(300, 'n') + ".pkt";
  const std::string got = inbound_name(longer);
  EXPECT_EQ(got.size(), kMaxInboundName);
  EXPECT_EQ(got.substr(got.size() - 4), ".pkt");
  // An "extension" too long to be one is not kept.
  const std::string odd = "a." + std::string(300, 'x');
  EXPECT_EQ(inbound_name(odd).size(), kMaxInboundName);
  EXPECT_EQ(inbound_name(odd).substr(0, 2), "a.");
}

TEST(RemoteText, ControlBytesAreReplacedAndTheLengthBounded) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Each control byte becomes one '.', so the length does not change. A lone 0x9b, 0x9c or 0x9d
  // counts as control, while the UTF-8 pairs, 0xa0 and 0xff pass. The literal is split after
  // "\x9d" because the hex escape would otherwise swallow the '0' behind it, and the NUL case
  // needs its explicit length of 5.
  const Case cases[] = {
      {"Some BBS", "Some BBS"},
      {"\x9d" "0;PWNED\x9c", ".0;PWNED."},
      {"\x9b" "6n", ".6n"},
      {"\x1b[2J\x1b[H", ".[2J.[H"},
      {"tab\there\r\n", "tab.here.."},
      {"bell\x07\x7f", "bell.."},
      {std::string("nul\0x", 5), "nul.x"},
      {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
      {"\xff\xa0", "\xff\xa0"},
  };
  for (const auto& c : cases) {
    const std::string got = remote_text(c.in);
    EXPECT_EQ(got, c.out) << c.in;
    EXPECT_FALSE(has_control_byte(got));
  }
  EXPECT_EQ(remote_text(std::string(1000, 'a')).size(), kMaxRemoteText);
  EXPECT_EQ(remote_text("abcdef", 3), "abc");
}

struct Taken {
  std::set<std::string> names;
  bool operator()(const std::string& n) const { return names.count(n) != 0; }
};

TEST(UniqueName, DuplicatesFollowTheOneRule) {
  struct Case {
    std::set<std::string> taken;
    const char* name;
    const char* want;
  };
  // A missing extension becomes "001", a short one is filled to three characters, and a full one
  // gives up its last letter, so "txt" turns into "tx1". Trailing digits count up with a carry,
  // and 999 wraps to 000. Mail names do their counting in the stem.
  const Case cases[] = {
      {{}, "free.txt", "free.txt"},
      {{"readme"}, "readme", "readme.001"},
      {{"readme", "readme.001"}, "readme", "readme.002"},
      {{"file.a"}, "file.a", "file.a01"},
      {{"file.a", "file.a01"}, "file.a", "file.a02"},
      {{"file.ab"}, "file.ab", "file.ab1"},
      {{"file.txt"}, "file.txt", "file.tx1"},
      {{"file.009"}, "file.009", "file.010"},
      {{"file.999"}, "file.999", "file.000"},
      // Mail keeps the extension its processor looks for.
      {{"0000ab12.pkt"}, "0000ab12.pkt", "0000ab13.pkt"},
      {{"0000ab19.pkt"}, "0000ab19.pkt", "0000ab20.pkt"},
      {{"x.pkt"}, "x.pkt", "x00.pkt"},
      {{"x.pkt", "x00.pkt"}, "x.pkt", "x01.pkt"},
      {{"12345678.PKT"}, "12345678.PKT", "12345679.PKT"},
      {{"deadbeef.tic"}, "deadbeef.tic", "deadbee1.tic"},
      {{"00ff0010.mo0"}, "00ff0010.mo0", "00ff0011.mo0"},
      {{"00ff0010.SUa"}, "00ff0010.SUa", "00ff0011.SUa"},
      {{"NODE.R01"}, "NODE.R01", "NOD1.R01"},
  };
  for (const auto& c : cases) {
    auto got = unique_name(c.name, Taken{c.taken});
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(UniqueName, NothingWhenEveryNumberIsTaken) {
  int asked = 0;
  auto all = [&](const std::string&) {
    ++asked;
    return true;
  };
  EXPECT_FALSE(unique_name("busy.txt", all));
  // Three digits give 1000 numbers, so 1002 leaves room for them and the plain name. The check
  // stands before the next call because that one adds to the same counter.
  EXPECT_LE(asked, 1002);
  EXPECT_FALSE(unique_name("busy.pkt", all));
}

}  // namespace
}  // namespace sv
