/*
 * Checks how the text of an event line becomes an EventRecord, its 190-byte form and an entry in
 * the schedule. The record tests parse a line, encode the result and compare it with bytes laid
 * out by hand, then decode those bytes back. The failure tests tie each bad field to its message
 * number. The last tests go through parse_event_line and the configuration reader, where a
 * TestContext holds the message texts, the event table and the captured output.
 */
#include "core/schedule/events.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/config/config_syntax.h"
#include "core/context.h"
#include "tests/support/test_context.h"

namespace sv {
namespace {

using test::TempDir;
using test::TestContext;

// Spaces are dropped first, so the digits may be grouped freely. The loop takes whole pairs, which
// means an odd last digit is ignored without an error.
std::vector<std::uint8_t> from_hex(const std::string& hex) {
  std::vector<std::uint8_t> out;
  std::string digits;
  for (char c : hex)
    if (c != ' ') digits.push_back(c);
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

std::string to_hex(const std::vector<std::uint8_t>& v) {
  std::string s;
  // Two hex digits and the closing NUL need three bytes, so a byte value always fits.
  char b[4];
  for (auto x : v) {
    std::snprintf(b, sizeof b, "%02x", x);
    s += b;
  }
  return s;
}

// The bytes of a record written from the layout: 190 bytes holding the defaults (length
// 60 at 2, AvgWait 120 at 6, tries 3 at 10 and 10000 at 12), then the case's bytes laid
// over them at their offsets.
struct Patch {
  std::size_t offset;
  const char* hex;
};

std::vector<std::uint8_t> golden(std::initializer_list<Patch> patches) {
  std::vector<std::uint8_t> r(190, 0);
  auto put = [&r](std::size_t at, const std::string& hex) {
    auto b = from_hex(hex);
    // The checked at() makes a patch that runs past byte 189 throw instead of writing outside the
    // record.
    for (std::size_t i = 0; i < b.size(); ++i) r.at(at + i) = b[i];
  };
  // Numbers are stored low byte first: "3c00" is 0x003c, or 60, and "1027" is 0x2710, or 10000.
  put(2, "3c00");
  put(6, "7800");
  put(10, "0300");
  put(12, "1027");
  // The patches must come after the defaults so that they can replace them: {2, "a005"} turns the
  // length of 60 into 0x05a0, or 1440 minutes.
  for (const auto& p : patches) put(p.offset, p.hex);
  return r;
}

struct GoldenCase {
  const char* line;
  std::vector<std::uint8_t> bytes;
};

TEST(EventRecord, EventLinesGiveTheirRecords) {
  // Offset 14 is a day mask with Sunday as bit 0, so Monday, Wednesday and Friday give 0x02 + 0x08
  // + 0x20 = 0x2a. Offset 8 holds the cost limit with its comparison folded in: L=5 stores 5, L<5
  // stores 4, and L>5 stores -1 - 5 = -6, written "faff". Extensions take four bytes including the
  // NUL, which is why ARCHIVE is kept as "ARC".
  const GoldenCase cases[] = {
      // Start 480, every day, nothing else.
      {"all 08:00", golden({{0, "e001"}, {14, "7f"}})},
      {"all 00:00 24:00", golden({{2, "a005"}, {14, "7f"}})},
      // The length is not cut at midnight.
      {"all 23:30", golden({{0, "8205"}, {14, "7f"}})},
      {"mon|wed|fri 10:00", golden({{0, "5802"}, {14, "2a"}})},
      {"monwedfri 10:00", golden({{0, "5802"}, {14, "2a"}})},
      {"WEEK 10:00", golden({{0, "5802"}, {14, "3e"}})},
      {"wkend|mon 10:00", golden({{0, "5802"}, {14, "43"}})},
      // Minutes are only added up: 10:75 is minute 675.
      {"sun 10:75", golden({{0, "a302"}, {14, "01"}})},
      {"all 08:00,12,25", golden({{0, "e001"}, {14, "7f"}, {64, "0c19"}})},
      {"\"Nightly mail\" week 02:00 03:30 C M A=30 E1=50",
       golden({{0, "7800"}, {2, "5a00"}, {4, "0102"}, {6, "1e00"}, {14, "3e"}, {23, "32"},
               {158, "4e696768746c79206d61696c00"}})},
      {"all 01:00 D F S R N B X K H $", golden({{0, "3c00"}, {4, "7e3c"}, {14, "7f"}})},
      // A flag letter stands for its whole word.
      {"all 08:00 Crash", golden({{0, "e001"}, {4, "01"}, {14, "7f"}})},
      {"all 08:00 CM", golden({{0, "e001"}, {4, "01"}, {14, "7f"}})},
      {"all 08:00 L>5", golden({{0, "e001"}, {4, "80"}, {8, "faff"}, {14, "7f"}})},
      {"all 08:00 L<5", golden({{0, "e001"}, {4, "80"}, {8, "0400"}, {14, "7f"}})},
      {"all 08:00 L=5", golden({{0, "e001"}, {4, "80"}, {8, "0500"}, {14, "7f"}})},
      {"all 08:00 L", golden({{0, "e001"}, {4, "80"}, {14, "7f"}})},
      {"all 08:00 T=8,0", golden({{0, "e001"}, {10, "0800"}, {12, "0000"}, {14, "7f"}})},
      {"all 08:00 Q=100000", golden({{0, "e001"}, {14, "7f"}, {19, "a0860100"}})},
      {"all 08:00 E2=50", golden({{0, "e001"}, {14, "7f"}, {24, "32"}})},
      {"all 08:00 E5=60,PKT", golden({{0, "e001"}, {14, "7f"}, {27, "3c"}, {70, "504b5400"}})},
      {"all 08:00 e9=9,ARCHIVE EF=7",
       golden({{0, "e001"}, {14, "7f"}, {31, "09"}, {86, "41524300"}, {154, "07"}})},
      // A missing extension is an empty one.
      {"all 08:00 E4=40", golden({{0, "e001"}, {14, "7f"}, {26, "28"}})},
      {"all 08:00 \"-p night\" B", golden({{0, "e001"}, {4, "04"}, {14, "7f"}, {32, "202d70206e6967687400"}})},
      // A cost event clears the flags given before it, not those after it.
      {"all 08:00 18:00 C !=5", golden({{0, "e001"}, {2, "5802"}, {5, "40"}, {14, "7f"}, {90, "0500"}})},
      {"all 08:00 !=1,2,-3 B",
       golden({{0, "e001"}, {4, "04"}, {5, "40"}, {14, "7f"}, {90, "01000200fdff"}})},
      {"all 08:00 A=0 ; B", golden({{0, "e001"}, {6, "0000"}, {14, "7f"}})},
      // Later values win.
      {"all 08:00 A=10 A=20", golden({{0, "e001"}, {6, "1400"}, {14, "7f"}})},
  };
  for (const auto& c : cases) {
    EventRecord e;
    EventParse r = parse_event_text(c.line, e);
    ASSERT_TRUE(r.ok) << c.line << " message " << r.message;
    ASSERT_EQ(c.bytes.size(), EventRecord::kSize);
    EXPECT_EQ(to_hex(encode_event(e)), to_hex(c.bytes)) << c.line;
    // Decoding starts from the handwritten bytes and not from the encoder's output, so the same
    // mistake made in both directions cannot cancel out.
    auto back = decode_event(c.bytes.data(), c.bytes.size());
    ASSERT_TRUE(back) << c.line;
    EXPECT_EQ(*back, e) << c.line;
  }
}

TEST(EventRecord, WholeRecordAndShortInput) {
  // Every field set, written out whole in the order of the layout.
  const std::string hex =
      "1e00" "1e00" "8102" "3c00" "0b00" "0500" "2c01" "41" "03000000" "10270000"
      "010203040506070809"
      "20612062" "00000000000000000000000000000000000000000000000000000000"
      "0704"
      "41410000" "42420000" "43430000" "44440000" "45450000" "46460000"
      "0100" "0200" "0300" "0400" "0500" "0600" "0700" "0800" "0900" "0a00" "0b00" "0c00"
      "0d00" "0e00" "0f00" "1000" "1100" "1200" "1300" "1400" "1500" "1600" "1700" "1800"
      "1900" "1a00" "1b00" "1c00" "1d00" "1e00" "1f00" "2000"
      "ff" "000000"
      "6e616d65" "00000000000000000000000000000000000000000000000000000000";
  EventRecord e;
  e.start_minute = 30;
  e.length = 30;
  e.behavior = 0x81;
  e.behavior2 = 0x02;
  e.avg_wait = 60;
  e.cost_limit = 11;
  e.max_failed_sessions = 5;
  e.max_connects = 300;
  e.days = 0x41;
  e.last_run_day = 3;
  e.min_mail_size = 10000;
  e.errorlevels = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  e.extra_text = " a b";
  e.month = 7;
  e.month_day = 4;
  // These belong to E4 up to E9, the last six of the nine errorlevels. E5, for instance, has its
  // level at offset 27 and its extension at 70.
  e.errorlevel_exts = {"AA", "BB", "CC", "DD", "EE", "FF"};
  // Each slot holds its index plus one, so a table shifted by a single entry shows up in the
  // comparison.
  for (int i = 0; i < 32; ++i) e.cost_table[static_cast<std::size_t>(i)] = static_cast<std::int16_t>(i + 1);
  e.fax_errorlevel = 255;
  e.name = "name";
  auto bytes = from_hex(hex);
  ASSERT_EQ(bytes.size(), EventRecord::kSize);
  auto enc = encode_event(e);
  EXPECT_EQ(to_hex(enc), to_hex(bytes));
  auto back = decode_event(enc.data(), enc.size());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, e);
  // One byte less than a full record yields nothing, not a partly filled event.
  EXPECT_FALSE(decode_event(enc.data(), enc.size() - 1));
}

struct FailCase {
  const char* line;
  // The number tells which field failed: 141 the days, 135 the start, 136 the end, 137 A=, 138 E,
  // 139 T=, 351 Q=, 493 a cost event, 496 an unclosed name, and 140 whatever else cannot be read,
  // a bad L limit included.
  int message;
  // Set when the end is a valid time that lies before the start, as in 08:00 to 07:00. It
  // separates this case from the other failures that share message 136.
  bool wrapped;
};

TEST(EventLine, FailuresNameTheirField) {
  // The huge values are chosen so that a 32-bit wrap would make them look legal: 4294967304 is
  // 2^32 + 8 and would read as hour 8. The L cases test the stored value, not just the typed one:
  // L>32768 would need -32769, which 16 bits cannot hold.
  const FailCase cases[] = {
      {"\"Unclosed all 08:00", 496, false},
      {"xyz 08:00", 141, false},
      {"all08:00", 141, false},
      {"", 141, false},
      {"all", 135, false},
      {"all 24:01", 135, false},
      {"all 8", 135, false},
      {"all -1:00", 135, false},
      {"all 08:00 07:00", 136, true},
      {"all 08:00 24:01", 136, false},
      {"all 08:00 9", 136, false},
      {"all 08:00 A=1801", 137, false},
      {"all 08:00 A=-1", 137, false},
      {"all 08:00 A", 137, false},
      {"all 08:00 E0=5", 138, false},
      {"all 08:00 E2", 138, false},
      {"all 08:00 E2=x", 138, false},
      {"all 08:00 E", 138, false},
      {"all 08:00 T=9,5", 139, false},
      {"all 08:00 T=3", 139, false},
      {"all 08:00 T=0,5", 139, false},
      {"all 08:00 Q=", 351, false},
      {"all 08:00 Q", 351, false},
      {"all 08:00 !=", 493, false},
      {"all 08:00 !5", 493, false},
      {"all 08:00 Z", 140, false},
      {"all 08:00 #", 140, false},
      // Numbers that their field cannot hold are illegal, not wrapped into other values.
      {"all 4294967304:00", 135, false},
      {"all 08:00,300", 135, false},
      {"all 08:00,1,256", 135, false},
      {"all 08:00 4294967304:00", 136, false},
      {"all 08:00 A=4294967396", 137, false},
      {"all 08:00 E1=300", 138, false},
      {"all 08:00 EF=256", 138, false},
      {"all 08:00 E5=4294967297,PKT", 138, false},
      {"all 08:00 T=3,70000", 139, false},
      {"all 08:00 T=4294967299,5", 139, false},
      {"all 08:00 Q=4294967296", 351, false},
      {"all 08:00 L=40000", 140, false},
      {"all 08:00 L>32768", 140, false},
      {"all 08:00 L<-32768", 140, false},
      {"all 08:00 L<-2147483648", 140, false},
      {"all 08:00 !=1,40000", 493, false},
      {"all 99999999999999999999:00", 135, false},
  };
  for (const auto& c : cases) {
    EventRecord e;
    EventParse r = parse_event_text(c.line, e);
    EXPECT_FALSE(r.ok) << c.line;
    EXPECT_EQ(r.message, c.message) << c.line;
    EXPECT_EQ(r.wrapped, c.wrapped) << c.line;
  }
}

TEST(EventLine, DefaultsAndLongTexts) {
  // One record serves all the parses below, so the exact values expected later also show that a
  // parse starts from the defaults and leaves nothing of the line before.
  EventRecord e;
  ASSERT_TRUE(parse_event_text("all 08:00", e).ok);
  EXPECT_EQ(e.length, 60);
  EXPECT_EQ(e.avg_wait, 120);
  EXPECT_EQ(e.max_failed_sessions, 3);
  EXPECT_EQ(e.max_connects, 10000);
  EXPECT_EQ(e.behavior, 0);
  EXPECT_EQ(e.cost_limit, 0);

  // An end equal to the start is accepted and gives a length of zero; it is neither a wrap nor a
  // reason to use the default of 60.
  ASSERT_TRUE(parse_event_text("all 14:00 14:00", e).ok);
  EXPECT_EQ(e.length, 0);

  // Both texts have 32-byte fields that keep a closing NUL, leaving 31 characters. The option text
  // also gets a leading space, so only 30 of its 40 letters remain. Its missing end quote is
  // accepted here, although an unclosed name at the start of a line is an error.
  ASSERT_TRUE(parse_event_text("\"" + std::string(40, 'n') + "\" all 08:00 \"" + std::string(40, 'x'), e).ok);
  EXPECT_EQ(e.name, std::string(31, 'n'));
  EXPECT_EQ(e.extra_text, " " + std::string(30, 'x'));
  auto enc = encode_event(e);
  EXPECT_EQ(enc[32], ' ');
  EXPECT_EQ(enc[62], 'x');
  EXPECT_EQ(enc[63], 0);
  EXPECT_EQ(enc[188], 'n');
  EXPECT_EQ(enc[189], 0);

  // The widest limits the 16-bit field holds, and the widest values of the other fields.
  ASSERT_TRUE(parse_event_text("all 08:00 L>32767", e).ok);
  // Both lines reach the same lowest value: -1 - 32767 for L>32767, and -32767 - 1 for L<-32767.
  EXPECT_EQ(e.cost_limit, -32768);
  EXPECT_EQ(e.behavior, kEventCostLimit);
  ASSERT_TRUE(parse_event_text("all 08:00 L<-32767", e).ok);
  EXPECT_EQ(e.cost_limit, -32768);
  ASSERT_TRUE(parse_event_text("all 08:00,12,255 E1=255 T=8,32767 Q=2147483647", e).ok);
  EXPECT_EQ(e.errorlevels[0], 255);
  EXPECT_EQ(e.max_connects, 32767);
  EXPECT_EQ(e.min_mail_size, 2147483647);
  // The day is bounded by its byte and not by the calendar, so 255 passes while 256 is refused.
  EXPECT_EQ(e.month_day, 255);

  // The text behind a quoted option goes on at once.
  ASSERT_TRUE(parse_event_text("all 08:00 \"x\"B", e).ok);
  EXPECT_EQ(e.extra_text, " x");
  EXPECT_EQ(e.behavior, kEventBbs);
}

// Call this before parsing lines whose output is compared. Where a text has %s, the event line is
// filled in; 493 has neither %s nor a line end and is printed as it stands.
void set_event_messages(Context& ctx) {
  ctx.messages.set_for_test(134, "Ending time wraps through midnight - not allowed.\n");
  ctx.messages.set_for_test(135, "'%s' has an invalid START-TIME.\n");
  ctx.messages.set_for_test(136, "'%s' has an invalid END-TIME.\n");
  ctx.messages.set_for_test(140, "'%s' has something indecipherable.\n");
  ctx.messages.set_for_test(493, ":Invalid definition of Cost Event (!=...).");
}

TEST(EventLine, AppendsOrPrintsOneMessage) {
  TestContext t;
  set_event_messages(t.ctx);
  EXPECT_EQ(parse_event_line(t.ctx, "all 08:00 C"), 0);
  ASSERT_EQ(t.ctx.schedule.events.size(), 1u);
  EXPECT_EQ(t.ctx.schedule.events[0].behavior, kEventCrash);
  EXPECT_EQ(t.out.out, "");

  // A wrapped line prints two texts, 134 with the reason and then 136 with the line itself, yet
  // counts as one failure.
  EXPECT_EQ(parse_event_line(t.ctx, "all 08:00 07:00"), 1);
  EXPECT_EQ(t.out.out,
            "Ending time wraps through midnight - not allowed.\n"
            "'all 08:00 07:00' has an invalid END-TIME.\n");
  // The captured output keeps growing, so it is emptied before the next exact comparison.
  t.out.out.clear();
  EXPECT_EQ(parse_event_line(t.ctx, "all 08:00 !="), 1);
  EXPECT_EQ(t.out.out, ":Invalid definition of Cost Event (!=...).");
  EXPECT_EQ(t.ctx.schedule.events.size(), 1u);

  // Lines are ignored while the compiled table is in use.
  t.ctx.schedule.compiled_events_taken = true;
  t.out.out.clear();
  // The line would fail with message 141 if it were parsed. Returning 0 with no output shows that
  // it is skipped before any parsing.
  EXPECT_EQ(parse_event_line(t.ctx, "bogus"), 0);
  EXPECT_EQ(t.ctx.schedule.events.size(), 1u);
  EXPECT_EQ(t.out.out, "");
}

TEST(EventLine, TableHoldsAtMost256) {
  TestContext t;
  for (int i = 0; i < kMaxEvents; ++i) ASSERT_EQ(parse_event_line(t.ctx, "all 08:00"), 0);
  // The line itself is valid, so the full table alone causes the failure. The table keeps its size
  // and the refused line is quoted in the output.
  EXPECT_EQ(parse_event_line(t.ctx, "all 09:00"), 1);
  EXPECT_EQ(t.ctx.schedule.events.size(), static_cast<std::size_t>(kMaxEvents));
  EXPECT_NE(t.out.out.find("'all 09:00'"), std::string::npos);
}

TEST(EventFile, ReadWithTheConfigurationSyntax) {
  TempDir dir;
  TestContext t({"TASK=1"});
  set_event_messages(t.ctx);
  t.ctx.settings.config_dir = dir.path() + "/";
  // The lines differ on purpose: a comment line, a comment behind an event, a keyword in lower
  // case, and a bad flag in the middle to show that reading goes on after an error.
  dir.write("SORVATH.Evt",
            "; the day\n"
            "Event \"Mail\" all 02:00 03:00 E1=50   ; nightly exit\n"
            "event week 08:00 18:00 B\n"
            "Event all 08:00 Z\n"
            "Event all 00:00 24:00 !=1,2\n");
  static constexpr ConfigKeyword kTable[] = {{{5, "Event"}, event_keyword}, {{1, "["}, nullptr}};
  read_config_with(t.ctx, "SORVATH.Evt", kTable);
  const auto& ev = t.ctx.schedule.events;
  // Four event lines give three entries because the one with Z is dropped, so ev[2] comes from the
  // last line of the file.
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[0].name, "Mail");
  EXPECT_EQ(ev[0].errorlevels[0], 50);
  EXPECT_EQ(ev[1].behavior, kEventBbs);
  // 0x3e is 2 + 4 + 8 + 16 + 32, the bits of Monday to Friday.
  EXPECT_EQ(ev[1].days, 0x3e);
  EXPECT_TRUE(ev[2].is_cost_event());
  // The quoted text starts at "all": the keyword has been taken off before the line reaches the
  // parser.
  EXPECT_NE(t.out.out.find("'all 08:00 Z' has something indecipherable."), std::string::npos);
}

}  // namespace
}  // namespace sv
