/*
 * Checks the fax codec with no line or modem: page bytes go through FaxPageDecoder, modem response
 * lines through parse_fax_response, and page names and parameters through their formatters. The
 * decoder keeps state between calls, so a split escape is tested by feeding one object in pieces,
 * while the decode helper takes a fresh one for each input. The parser accumulates in the same
 * way: several lines go into one FaxResponses, and the checks then read what the earlier lines
 * left there.
 */
#include "session/fax_codec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sv {
namespace {

// Feeds the whole input in a single call. The count in taken can be smaller than the input,
// because the decoder stops behind DLE ETX.
std::vector<std::uint8_t> decode(const std::vector<std::uint8_t>& in, std::size_t* taken = nullptr,
                                 bool* ended = nullptr) {
  FaxPageDecoder d;
  std::vector<std::uint8_t> out;
  const std::size_t n = d.feed(in.data(), in.size(), out);
  if (taken) *taken = n;
  if (ended) *ended = d.ended();
  return out;
}

TEST(FaxPageDecoder, EscapesAndBitOrder) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> in;
    std::vector<std::uint8_t> out;
    bool ended;
  };
  // Escapes are resolved before the bits are reversed: 0x10 0x41 drops the DLE, and 0x41
  // (01000001) is stored as 0x82 (10000010).
  const Case cases[] = {
      {"DLE DLE is one DLE, reversed", {0x10, 0x10}, {0x08}, false},
      {"DLE ETX ends and stores nothing", {0x10, 0x03}, {}, true},
      {"DLE and another byte is that byte", {0x10, 0x41}, {0x82}, false},
      {"bits reversed", {0x01, 0x0F, 0x80, 0xFF, 0x00}, {0x80, 0xF0, 0x01, 0xFF, 0x00}, false},
      {"ETX alone is data", {0x03}, {0xC0}, false},
      {"DLE DLE ETX is a DLE then ETX as data", {0x10, 0x10, 0x03}, {0x08, 0xC0}, false},
  };
  for (const Case& c : cases) {
    bool ended = false;
    EXPECT_EQ(decode(c.in, nullptr, &ended), c.out) << c.name;
    EXPECT_EQ(ended, c.ended) << c.name;
  }
}

TEST(FaxPageDecoder, StopsAtTheEndAndKeepsADleAcrossPieces) {
  std::size_t taken = 0;
  const auto out = decode({0x01, 0x10, 0x03, 'O', 'K'}, &taken);
  EXPECT_EQ(out, std::vector<std::uint8_t>{0x80});
  EXPECT_EQ(taken, 3u);  // what follows the page is left for the response reader

  FaxPageDecoder d;
  std::vector<std::uint8_t> got;
  // The DLE that ends a pairs with the first byte of b and gives one 0x08. The second byte of b is
  // then a new pending DLE, which the ETX in c turns into the end of the page.
  const std::uint8_t a[] = {0x02, 0x10};
  const std::uint8_t b[] = {0x10, 0x10};
  const std::uint8_t c[] = {0x03};
  d.feed(a, sizeof a, got);
  EXPECT_TRUE(d.dle_pending());
  d.feed(b, sizeof b, got);
  EXPECT_TRUE(d.dle_pending());
  d.feed(c, sizeof c, got);
  EXPECT_TRUE(d.ended());
  EXPECT_EQ(got, (std::vector<std::uint8_t>{0x40, 0x08}));
}

TEST(FaxPageDecoder, BitReverseTableIsAnInvolution) {
  for (unsigned i = 0; i < 256; ++i) EXPECT_EQ(kFaxBitReverse[kFaxBitReverse[i]], i);
  // A table that maps each value to itself would also pass the loop above, so one real reversal is
  // pinned here.
  EXPECT_EQ(kFaxBitReverse[0x10], 0x08);
}

TEST(FaxResponses, EachResponseOfBothSets) {
  struct Case {
    const char* line;
    const char* shown;
  };
  FaxResponses s;
  // The returned tag is padded with blanks to ten characters. OK and CONNECT return an empty text
  // and are only visible through their flags.
  const Case cases[] = {
      {"+FCON", "+FCO      "},  {"+FTSI:\"+1 555 0100\"", "+FTSI     "}, {"+FDCS:1,5,0,2,0,0,0,0", "+FDCS     "},
      {"+FPTS:1", "+FPTS     "}, {"+FET:0", "+FET      "}, {"OK", ""}, {"CONNECT", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_fax_response(s, c.line), c.shown) << c.line;
  EXPECT_EQ(s.remote_id, "\"+1 555 0100\"");
  EXPECT_EQ(s.params, (std::array<std::int16_t, 8>{1, 5, 0, 2, 0, 0, 0, 0}));
  EXPECT_EQ(s.page_status, 1);
  EXPECT_EQ(s.post_page, 0);
  EXPECT_TRUE(s.ok_seen);
  EXPECT_TRUE(s.connect_seen);
  // Still -1, as no hang-up line came; 0 would be a real hang-up code.
  EXPECT_EQ(s.hangup_code, -1);
  EXPECT_FALSE(s.error);

  // Class 2.0 fills the same fields.
  FaxResponses t;
  EXPECT_EQ(parse_fax_response(t, "+FCS:0,3,0,2,0,1,0,0"), "+FCS      ");
  EXPECT_EQ(parse_fax_response(t, "+FTI:REMOTE"), "+FTI      ");
  EXPECT_EQ(parse_fax_response(t, "+FPS:2"), "+FPS      ");
  EXPECT_EQ(parse_fax_response(t, "+FHS:10"), "+FHS      ");
  EXPECT_EQ(t.params, (std::array<std::int16_t, 8>{0, 3, 0, 2, 0, 1, 0, 0}));
  EXPECT_EQ(t.remote_id, "REMOTE");
  EXPECT_EQ(t.page_status, 2);
  EXPECT_EQ(t.hangup_code, 10);
}

TEST(FaxResponses, HangupsErrorsAndNumbersThatAreNotThere) {
  FaxResponses s;
  // The line carries no number, so the code becomes 0 and differs from the -1 of a call that has
  // not hung up.
  parse_fax_response(s, "NO CARRIER");
  EXPECT_TRUE(s.error);
  EXPECT_EQ(s.hangup_code, 0);

  FaxResponses e;
  parse_fax_response(e, "ERROR");
  EXPECT_TRUE(e.error);
  EXPECT_EQ(e.hangup_code, 0);

  // A number that is not there leaves the old value; a short parameter list fills what
  // it has.
  FaxResponses p;
  p.page_status = 7;
  parse_fax_response(p, "+FPTS:");
  parse_fax_response(p, "+FPTS");
  EXPECT_EQ(p.page_status, 7);
  // Reading stops at the x: 1 and 2 are stored, and the 4 behind it is not taken into any place.
  parse_fax_response(p, "+FDCS:1,2,x,4");
  EXPECT_EQ(p.params, (std::array<std::int16_t, 8>{1, 2, 0, 0, 0, 0, 0, 0}));
  parse_fax_response(p, "+FHNG: -3");
  EXPECT_EQ(p.hangup_code, -3);

  // Case counts, and a line that is no response changes nothing.
  FaxResponses n;
  EXPECT_EQ(parse_fax_response(n, "ok"), "");
  EXPECT_EQ(parse_fax_response(n, "RING"), "");
  EXPECT_FALSE(n.ok_seen);
  // The tag is recognised without a colon or value, and the identification stays empty.
  EXPECT_EQ(parse_fax_response(n, "+FTSI"), "+FTSI     ");
  EXPECT_EQ(n.remote_id, "");
}

TEST(FaxPageNames, WholeTaskNumberAndLowerCaseDigits) {
  EXPECT_EQ(fax_page_name(0, 0), "PAGE0000.FAX");
  EXPECT_EQ(fax_page_name(0, 254), "PAGE00fe.FAX");
  // Task and page are both hexadecimal with at least two digits each. Task 259 is 0x103, so its
  // name grows by one digit instead of being cut to 03.
  EXPECT_EQ(fax_page_name(3, 2), "PAGE0302.FAX");
  // Tasks 3 and 259 share the low byte, not a name.
  EXPECT_EQ(fax_page_name(259, 2), "PAGE10302.FAX");
  EXPECT_NE(fax_page_name(259, 2), fax_page_name(3, 2));
}

TEST(FaxParams, Text) {
  EXPECT_EQ(format_fax_params({1, 5, 0, 2, 0, 0, 0, 7}), " vr1 br5 wd0 ln2 df0 ec0 bf0 st7");
}

}  // namespace
}  // namespace sv
