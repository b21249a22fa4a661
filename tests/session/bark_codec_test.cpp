/*
 * Checks the coding of Bark file requests in both directions. build_bark_request makes a packet
 * from a name, time and password, and BarkRequestReader takes one apart byte by byte until it
 * reaches a verdict. convert_bark_request then turns the text read into a line for the request
 * server, while parse_request_file_line splits a line of our own request file into the parts a
 * packet needs.
 */
#include "session/bark_codec.h"

#include <gtest/gtest.h>

#include "core/checksums.h"
#include "tests/support/test_context.h"

namespace sv {
namespace {

// Starts at index 1 by default, which leaves out the packet's leading ACK. The loop stops at the
// first verdict, so later bytes are not fed; if the bytes run out first, the result is Step::more.
BarkRequestReader::Step feed_all(BarkRequestReader& r, const std::vector<std::uint8_t>& bytes, std::size_t from = 1) {
  auto step = BarkRequestReader::Step::more;
  for (std::size_t i = from; i < bytes.size() && step == BarkRequestReader::Step::more; ++i) step = r.feed(bytes[i]);
  return step;
}

TEST(BarkCodec, ThePacketCarriesItsTextsAndTheirCrcLowByteFirst) {
  const auto p = build_bark_request("FILES", " 0", "");
  const std::string texts = "FILES 0";
  // The CRC covers the joined texts alone, without the ACK before them or the ETX after them.
  const std::uint16_t crc = compute_crc16_xmodem(reinterpret_cast<const std::uint8_t*>(texts.data()), texts.size());
  std::vector<std::uint8_t> want{0x06, 'F', 'I', 'L', 'E', 'S', ' ', '0', 0x03};
  want.push_back(static_cast<std::uint8_t>(crc & 0xFF));
  want.push_back(static_cast<std::uint8_t>(crc >> 8));
  EXPECT_EQ(test::hex(p), test::hex(want));

  BarkRequestReader r;
  EXPECT_EQ(r.feed(0x06), BarkRequestReader::Step::more);  // a repeated ACK is skipped
  EXPECT_EQ(feed_all(r, p), BarkRequestReader::Step::good);
  EXPECT_EQ(r.text(), "FILES 0");
  EXPECT_EQ(convert_bark_request(r.text()), "FILES +0");

  // The CRC sent high byte first is refused.
  auto swapped = p;
  std::swap(swapped[swapped.size() - 1], swapped[swapped.size() - 2]);
  // If both CRC bytes were equal the swap would change nothing, and the refusal below would prove
  // nothing.
  ASSERT_NE(swapped, p);
  r.reset();
  EXPECT_EQ(feed_all(r, swapped), BarkRequestReader::Step::bad_crc);
}

TEST(BarkCodec, GarbageAndSubEndAReading) {
  BarkRequestReader r;
  // A hundred bytes without an end make garbage: 99 still ask for more and the next one gives the
  // verdict.
  for (int i = 0; i < 99; ++i) ASSERT_EQ(r.feed('x'), BarkRequestReader::Step::more);
  EXPECT_EQ(r.feed('x'), BarkRequestReader::Step::garbage);
  r.reset();
  EXPECT_EQ(r.feed('a'), BarkRequestReader::Step::more);
  EXPECT_EQ(r.feed(0x1A), BarkRequestReader::Step::aborted);
}

TEST(BarkCodec, RequestLinesForTheServer) {
  struct Case {
    std::string text;
    std::optional<std::string> want;
  };
  // The second word becomes the +time and the third the !password, which moves in front of the
  // time. The length limit applies to the converted line: 50 letters and " +0" make 53 characters
  // and pass, while 51 letters make 54 and give no line.
  const Case cases[] = {
      {"FILES 0", "FILES +0"},
      {"NODEDIFF.A23 812345678 secret", "NODEDIFF.A23 !secret +812345678"},
      {"ABOUT", "ABOUT"},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"A\tB", "A +B"},
      {"..\\..\\etc 0", "..\\..\\etc +0"},  // the server answers a path with nothing
      {std::string(50, 'N') + " 0", std::string(50, 'N') + " +0"},  // 53 characters
      {std::string(51, 'N') + " 0", std::nullopt},                  // 54
  };
  for (const Case& k : cases) EXPECT_EQ(convert_bark_request(k.text), k.want) << k.text;
}

TEST(BarkCodec, OurRequestFileLines) {
  struct Case {
    const char* line;
    const char* name;
    const char* time;
    const char* password;
  };
  // Time and password keep a leading blank so that they can be joined straight onto the name. A
  // missing time becomes " 0", while a missing password stays empty. A '-' inside a password
  // belongs to it and does not end the scan.
  const Case cases[] = {
      {"FILES", "FILES", " 0", ""},
      {"  NODEDIFF.A23 !secret +812345678  \r", "NODEDIFF.A23", " 812345678", " secret"},
      {"FILE.ZIP +5 !late", "FILE.ZIP", " 5", ""},  // '+' ends the scan
      {"FILE.ZIP -7 !late", "FILE.ZIP", " 0", ""},  // so does '-'
      {"FILE.ZIP !a-b", "FILE.ZIP", " 0", " a-b"},
  };
  for (const Case& k : cases) {
    const auto f = parse_request_file_line(k.line);
    ASSERT_TRUE(f) << k.line;
    EXPECT_EQ(f->name, k.name) << k.line;
    EXPECT_EQ(f->time, k.time) << k.line;
    EXPECT_EQ(f->password, k.password) << k.line;
  }
  for (const char* skipped : {"", "   ", "; a comment", "  ;x"}) EXPECT_FALSE(parse_request_file_line(skipped));
  // The packet holds name, time, password in that order, each led by its blank.
  const auto f = parse_request_file_line("NAME !pw +12");
  const auto p = build_bark_request(f->name, f->time, f->password);
  // Cutting one byte in front (ACK) and three behind (ETX and the two CRC bytes) leaves only the
  // texts.
  EXPECT_EQ(std::string(p.begin() + 1, p.end() - 3), "NAME 12 pw");
}

}  // namespace
}  // namespace sv
