// The telnet codec alone: commands out of the data, IAC doubling, options agreed or
// refused once each, and a caller that floods requests gets a bounded answer.
#include "platform/fossil_telnet.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sv {
namespace {

std::string text(const ByteQueue& q) { return std::string(reinterpret_cast<const char*>(q.data()), q.size()); }

std::string decode(TelnetCodec& c, std::string in, ByteQueue& replies) {
  std::size_t n = c.decode(reinterpret_cast<std::uint8_t*>(in.data()), in.size(), replies);
  return in.substr(0, n);
}

TEST(TelnetCodec, TakesCommandsOutAndAnswersOptionsOnce) {
  TelnetCodec c;
  ByteQueue out;
  c.start(out);
  EXPECT_EQ(text(out), std::string("\xff\xfb\x00\xff\xfd\x00\xff\xfb\x03\xff\xfd\x03", 12));
  out.clear();
  // DO TERMINAL-TYPE refused; an escaped FF is data; a subnegotiation is skipped; our
  // own offers agreed to by the far side need no answer.
  EXPECT_EQ(decode(c, std::string("x\xff\xfd\x18y\xff\xffz\xff\xfa\x18\x01\xff\xf0w\xff\xfb\x00", 18), out),
            std::string("xy\xffzw", 5));
  EXPECT_EQ(text(out), std::string("\xff\xfc\x18", 3));
  // A command split across two reads.
  out.clear();
  EXPECT_EQ(decode(c, std::string("a\xff", 2), out), "a");
  EXPECT_EQ(decode(c, std::string("\xfb\x1f" "b", 3), out), "b");
  EXPECT_EQ(text(out), std::string("\xff\xfe\x1f", 3));  // DONT NAWS
}

TEST(TelnetCodec, FloodOfRequestsGetsABoundedAnswer) {
  TelnetCodec c;
  ByteQueue out;
  c.start(out);
  out.clear();
  std::string flood;
  for (int round = 0; round < 200; ++round)
    for (int opt = 0; opt < 256; ++opt) {
      flood += std::string("\xff\xfd", 2) + static_cast<char>(opt);
      flood += std::string("\xff\xfb", 2) + static_cast<char>(opt);
    }
  EXPECT_EQ(decode(c, flood, out), "");
  EXPECT_LE(out.size(), TelnetCodec::kMaxReplyBytes);
  EXPECT_EQ(out.size(), (256u - 2u) * 2u * 3u);  // each option answered once each way
}

TEST(TelnetCodec, EncodingDoublesEveryIac) {
  ByteQueue wire;
  const std::string data("a\xff\xff" "b\xff", 5);
  TelnetCodec::encode(reinterpret_cast<const std::uint8_t*>(data.data()), data.size(), wire);
  EXPECT_EQ(text(wire), std::string("a\xff\xff\xff\xff" "b\xff\xff", 8));
  TelnetCodec c;
  ByteQueue ignored;
  EXPECT_EQ(decode(c, text(wire), ignored), data);
}

TEST(ByteQueue, TakesFromTheFrontInPieces) {
  ByteQueue q;
  std::string all;
  for (int i = 0; i < 100000; ++i) {
    q.push_back(static_cast<std::uint8_t>(i));
    all.push_back(static_cast<char>(i));
  }
  std::string got;
  std::uint8_t b[7];
  for (std::size_t n; (n = q.take(b, sizeof b)) > 0;) got.append(reinterpret_cast<char*>(b), n);
  EXPECT_EQ(got, all);
  EXPECT_TRUE(q.empty());
}

}  // namespace
}  // namespace sv
