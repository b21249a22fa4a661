/*
 * Checks the Hydra packet codec without a line: packets are framed into memory, fed back to a
 * decoder byte by byte and compared. Option negotiation comes first in the chain, since the agreed
 * set decides the format, the escapes and the CRC width, and both ends must use the same set. The
 * INIT, FINFO, position and device records that travel inside packets are built and parsed
 * separately, against literal bytes.
 */
#include "session/transfer/hydra_codec.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tests/support/test_context.h"

namespace sv {
namespace {

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

std::vector<std::uint8_t> frame(std::uint32_t options, char type, const std::vector<std::uint8_t>& data,
                                std::uint8_t last = 0) {
  HydraEncoder enc{options, last};
  // The buffer has the worst-case size for this data length and is then cut to what the encoder
  // really wrote.
  std::vector<std::uint8_t> out(hydra_max_framed(data.size()));
  std::size_t n = hydra_frame_packet(enc, data.data(), data.size(), type, out.data(), out.size());
  out.resize(n);
  return out;
}

// Feeds bytes to a decoder; the packets it completed.
std::vector<HydraPacket> feed(HydraDecoder& dec, const std::vector<std::uint8_t>& in, int* abort_at = nullptr) {
  std::vector<HydraPacket> got;
  HydraPacket pkt;
  for (std::size_t i = 0; i < in.size(); ++i) {
    // A positive result means pkt now holds a complete packet, so it is copied before the next one
    // overwrites it. A negative result is the abort sequence.
    int r = hydra_decode_byte(dec, in[i], pkt);
    if (r > 0) got.push_back(pkt);
    if (r < 0 && abort_at) *abort_at = static_cast<int>(i);
  }
  return got;
}

TEST(HydraCodecTest, CrcCheckValues) {
  const auto check = bytes("123456789");
  // Both functions return the CRC before its final complement. The cast is needed because ~ widens
  // a 16-bit value to int.
  EXPECT_EQ(static_cast<std::uint16_t>(~hydra_crc16(check.data(), check.size())), 0x906e);
  EXPECT_EQ(~hydra_crc32(check.data(), check.size()), 0xcbf43926u);
}

TEST(HydraCodecTest, OptionTexts) {
  EXPECT_EQ(hydra_options_from_text("XON,TLN,CTL,HIC,HI8,BRK,ASC,UUE,C32,DEV"), 0x03ffu);
  // ZAP is no option name and is passed over without spoiling the others: C32 is 0x100 and DEV
  // 0x200, together 0x300.
  EXPECT_EQ(hydra_options_from_text("DEV,C32,ZAP"), 0x0300u);
  EXPECT_EQ(hydra_options_from_text("dev,C32"), 0x0100u);  // names are case-sensitive
  EXPECT_EQ(hydra_options_to_text(0), "");
  EXPECT_EQ(hydra_options_to_text(0x0300), "C32,DEV");
  EXPECT_EQ(hydra_options_to_text(0x03ff), "XON,TLN,CTL,HIC,HI8,BRK,ASC,UUE,C32,DEV");
}

TEST(HydraCodecTest, NegotiationAndFormats) {
  // A remote that can use only XON, CTL, HI8 and ASC: what it wants of those, and ASC.
  const std::uint32_t can = hydra_options_from_text("XON,CTL,HI8,ASC");
  // The arguments are our wants, what the remote can do and what it wants. ASC is in the result
  // though neither side asked for it, because the remote can use it.
  EXPECT_EQ(hydra_negotiate(0, can, 0), kHydraAsc);
  std::uint32_t o = hydra_negotiate(0, can, kHydraXon | kHydraCtl | kHydraHi8);
  EXPECT_EQ(o, kHydraXon | kHydraCtl | kHydraHi8 | kHydraAsc);
  EXPECT_EQ(hydra_choose_format(kHydraData, o), kHydraFormatAscii);
  EXPECT_EQ(hydra_choose_format(kHydraFinfo, o), kHydraFormatAscii);
  EXPECT_FALSE(hydra_uses_crc32(kHydraFormatAscii, o));
  // HI8 with CTL and UUE: UU.
  std::uint32_t uu = hydra_negotiate(0, kHydraHi8 | kHydraCtl | kHydraUue | kHydraC32, kHydraHi8 | kHydraCtl);
  // Without ASC in the set, UUE is the next choice for data that must avoid high bytes.
  EXPECT_EQ(hydra_choose_format(kHydraData, uu), kHydraFormatUu);
  EXPECT_TRUE(hydra_uses_crc32(kHydraFormatUu, uu));
  // HI8 alone: hex, and never CRC-32 in hex.
  EXPECT_EQ(hydra_choose_format(kHydraData, kHydraHi8 | kHydraC32), kHydraFormatHex);
  // These types go out in hex whatever was agreed. 0x3c0 includes C32, yet hex still carries a
  // CRC-16.
  for (char t : {kHydraStart, kHydraInit, kHydraInitAck, kHydraEnd, kHydraIdle}) {
    EXPECT_EQ(hydra_choose_format(t, 0x3c0), kHydraFormatHex);
    EXPECT_FALSE(hydra_uses_crc32(hydra_choose_format(t, 0x3c0), 0x3c0));
  }
  EXPECT_EQ(hydra_choose_format(kHydraData, 0x3c0), kHydraFormatBinary);
  // FPT is never part of a negotiated set; bits the remote cannot use are dropped.
  EXPECT_EQ(hydra_negotiate(0, 0x7ff, kHydraFpt | kHydraXon), kHydraXon | 0x3c0u);
  // Our own wish for HI8 is dropped as well when the remote cannot do it.
  EXPECT_EQ(hydra_negotiate(kHydraHi8, 0x3c0, 0), 0x3c0u);
}

TEST(HydraCodecTest, BinaryEscapes) {
  // 18h in data is 18h 58h; CR after '@' under TLN is 18h 4Dh.
  auto f = frame(0, kHydraData, {0x18});
  // The type byte follows the data, so index 2 is the first data byte. Its escape is 18h and the
  // byte XOR 40h: 18h becomes 58h.
  ASSERT_GE(f.size(), 4u);
  EXPECT_EQ(f[0], 0x18);
  EXPECT_EQ(f[1], 'b');
  EXPECT_EQ(f[2], 0x18);
  EXPECT_EQ(f[3], 0x58);
  auto t = frame(kHydraTln, kHydraData, {'@', 0x0d, 0x0d});
  EXPECT_EQ(t[2], '@');
  EXPECT_EQ(t[3], 0x18);
  EXPECT_EQ(t[4], 0x4d);
  EXPECT_EQ(t[5], 0x0d);  // not behind '@'
  // Binary packets end without CR LF; hex packets with it.
  EXPECT_EQ(f[f.size() - 2], 0x18);
  EXPECT_EQ(f.back(), 'a');
  auto h = frame(0, kHydraStart, {});
  EXPECT_EQ(h[h.size() - 2], '\r');
  EXPECT_EQ(h.back(), '\n');
}

TEST(HydraCodecTest, GoldenHexStart) {
  // START: 18h 'c', type 'A', CRC-16 of "A" complemented, low byte first, 18h 'a' CR LF.
  auto h = frame(kHydraStartOptions, kHydraStart, {});
  // With no data the CRC covers the type byte alone.
  std::uint8_t a = 'A';
  auto crc = static_cast<std::uint16_t>(~hydra_crc16(&a, 1));
  std::vector<std::uint8_t> want = {0x18, 'c', 'A'};
  for (std::uint8_t b : {static_cast<std::uint8_t>(crc & 0xff), static_cast<std::uint8_t>(crc >> 8)}) {
    // The CRC bytes are escaped like data in a hex packet: FFh becomes \ff, 0Dh becomes 18h 4Dh,
    // and a backslash is doubled.
    if (b >= 0x80) {
      static const char d[] = "0123456789abcdef";
      want.insert(want.end(), {'\\', static_cast<std::uint8_t>(d[b >> 4]), static_cast<std::uint8_t>(d[b & 15])});
    } else if (b < 0x20 || b == 0x7f) {
      want.insert(want.end(), {0x18, static_cast<std::uint8_t>(b ^ 0x40)});
    } else if (b == '\\') {
      want.insert(want.end(), {'\\', '\\'});
    } else {
      want.push_back(b);
    }
  }
  want.insert(want.end(), {0x18, 'a', '\r', '\n'});
  EXPECT_EQ(test::hex(h), test::hex(want));
}

TEST(HydraCodecTest, CancelCountAndPacketStart) {
  HydraDecoder dec;
  dec.reset(0x3c0);
  // Four Ctrl-X and 'b' open a packet.
  std::vector<std::uint8_t> in = {0x18, 0x18, 0x18, 0x18, 'b'};
  auto body = frame(0x3c0, kHydraEofAck, {});
  // The frame's first two bytes are left out because the vector already holds an opening, here
  // with extra Ctrl-X in front.
  in.insert(in.end(), body.begin() + 2, body.end());  // the packet without its own opening
  auto got = feed(dec, in);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].type, kHydraEofAck);
  // Five in a row abort.
  HydraDecoder d2;
  int at = -1;
  feed(d2, {'x', 0x18, 0x18, 0x18, 0x18, 0x18}, &at);
  // 'x' is at index 0 and the five Ctrl-X at 1 to 5, so the abort comes on the fifth itself,
  // without waiting for another byte.
  EXPECT_EQ(at, 5);
}

TEST(HydraCodecTest, ForcedHexDataOfHighBytesFitsAndDecodes) {
  // A remote that wants HI8 without ASC or UUE forces hex DATA: 2,048 FFh bytes triple.
  const std::uint32_t o = hydra_negotiate(0, kHydraHi8 | kHydraC32 | kHydraDev, kHydraHi8);
  ASSERT_EQ(hydra_choose_format(kHydraData, o), kHydraFormatHex);
  // A DATA packet starts with a four-byte position, so this is 2,052 bytes. At three characters
  // apiece they need 6,156, which is why more than 6,000 proves the hex format.
  std::vector<std::uint8_t> data(kHydraPosSize + kHydraMaxBlock, 0xff);
  std::vector<std::uint8_t> out(kHydraFrameBufferSize);
  HydraEncoder enc{o, 0};
  std::size_t n = hydra_frame_packet(enc, data.data(), data.size(), kHydraData, out.data(), out.size());
  ASSERT_GT(n, 6000u);
  ASSERT_LE(n, out.size());
  out.resize(n);
  HydraDecoder dec;
  dec.reset(o);
  auto got = feed(dec, out);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].length, data.size());
  EXPECT_TRUE(std::equal(data.begin(), data.end(), got[0].data.begin()));
  // Too small an output area is refused, never overrun.
  HydraEncoder e2{o, 0};
  // Zero is the sign of refusal. 4,122 bytes cannot hold the 6,156 that the data alone takes.
  EXPECT_EQ(hydra_frame_packet(e2, data.data(), data.size(), kHydraData, out.data(), 4122), 0u);
}

// Every option set and every packet type round-trips through its framing, with data that
// holds every byte value, lengths from empty to the largest packet.
TEST(HydraCodecTest, RoundTripEveryOptionSet) {
  // The fixed seed gives the same lengths and data in each run, so a failing option set can be
  // repeated.
  std::mt19937 rng(7);
  const char types[] = {kHydraStart, kHydraInit, kHydraFinfo, kHydraData, kHydraRpos, kHydraDevData, kHydraEnd};
  const std::size_t lengths[] = {0, 1, 2, 3, 6, 7, 255, 2052};
  for (std::uint32_t o = 0; o <= kHydraNegotiable; ++o) {
    // One encoder and one decoder serve the whole stream of an option set, so state kept from one
    // packet to the next is tested too.
    HydraEncoder enc{o, 0};
    HydraDecoder dec;
    dec.reset(o);
    std::vector<std::uint8_t> stream;
    std::vector<std::pair<char, std::vector<std::uint8_t>>> sent;
    for (char t : types) {
      std::size_t len = lengths[rng() % std::size(lengths)];
      // Option sets 0, 97, 194 and so on use the largest length for all their packets instead of
      // leaving it to chance.
      if (o % 97 == 0) len = 2052;
      std::vector<std::uint8_t> data(len);
      // Every third byte is its own index, cut to eight bits. As 3 and 256 share no factor, the
      // 684 such bytes in a 2,052-byte block cover all byte values.
      for (std::size_t i = 0; i < len; ++i) data[i] = static_cast<std::uint8_t>(i % 3 ? rng() : i);
      std::vector<std::uint8_t> out(hydra_max_framed(len));
      std::size_t n = hydra_frame_packet(enc, data.data(), len, t, out.data(), out.size());
      ASSERT_GT(n, 0u) << "options " << o;
      stream.insert(stream.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n));
      sent.emplace_back(t, std::move(data));
    }
    auto got = feed(dec, stream);
    // A lost or an extra packet shows up here, before the loop pairs the two lists by index.
    ASSERT_EQ(got.size(), sent.size()) << "options " << hydra_options_to_text(o);
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].type, sent[i].first);
      ASSERT_EQ(got[i].length, sent[i].second.size());
      EXPECT_TRUE(std::equal(sent[i].second.begin(), sent[i].second.end(), got[i].data.begin()));
    }
  }
}

TEST(HydraCodecTest, SpoiltAndDamagedPacketsAreDropped) {
  auto f = frame(0x3c0, kHydraData, bytes("hello world, a block"));
  // One bit is flipped at a time, between the two opening and the two closing bytes. A fresh
  // decoder per flip keeps one damaged packet from affecting the next.
  for (std::size_t i = 2; i + 2 < f.size(); ++i) {
    auto bad = f;
    bad[i] ^= 0x01;
    HydraDecoder dec;
    dec.reset(0x3c0);
    auto got = feed(dec, bad);
    for (auto& p : got) EXPECT_NE(p.type, kHydraData) << "flip at " << i;
  }
  // Hex with a bad digit, UU with a character out of range.
  HydraPacket p;
  EXPECT_FALSE(hydra_decode_frame(kHydraFormatHex, bytes("\\zz").data(), 3, 0, p));
  EXPECT_FALSE(hydra_decode_frame(kHydraFormatUu, bytes("!!~!").data(), 4, 0, p));
  // Two bytes are too few for a type and a CRC-16, which need three.
  EXPECT_FALSE(hydra_decode_frame(kHydraFormatBinary, bytes("ab").data(), 2, 0, p));
  // An overlong packet is dropped and the next one is read.
  HydraDecoder dec;
  dec.reset(0x3c0);
  std::vector<std::uint8_t> in = {0x18, 'b'};
  // The packet never closes and runs ten bytes past the raw limit. The opening of the IDLE packet
  // behind it must still be recognised.
  in.insert(in.end(), kHydraRxRawSize + 10, 'x');
  auto good = frame(0x3c0, kHydraIdle, {});
  in.insert(in.end(), good.begin(), good.end());
  auto got = feed(dec, in);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].type, kHydraIdle);
}

TEST(HydraCodecTest, InitRecord) {
  std::string init = hydra_build_init(0);
  // The length is spelled out because the text holds NULs: 30 for revision and program, 40 for the
  // ten options, 1 for the empty wants, 17 for two windows and 1 for the empty prefix. The literal
  // is split after \0 because digits that follow directly would be read as part of the octal
  // escape.
  EXPECT_EQ(init, std::string("2b1aab00Sorvathmail,2.60QR PC\0XON,TLN,CTL,HIC,HI8,BRK,ASC,UUE,C32,DEV\0\0"
                              "0000000000000000\0\0",
                              30 + 40 + 1 + 17 + 1));
  HydraInit parsed;
  ASSERT_TRUE(hydra_parse_init(reinterpret_cast<const std::uint8_t*>(init.data()), init.size(), parsed));
  EXPECT_EQ(parsed.revision, kHydraRevision);
  EXPECT_EQ(parsed.app_info, "Sorvathmail,2.60QR PC");
  EXPECT_EQ(hydra_app_info_text(parsed.app_info), "Sorvathmail 2.60QR PC");
  // The first comma becomes a blank, the second a slash, and the escape byte a dot.
  EXPECT_EQ(hydra_app_info_text("ifcico,3.0,beta\x1b[2J"), "ifcico 3.0/beta.[2J");
  EXPECT_EQ(parsed.can, 0x3ffu);
  EXPECT_EQ(parsed.wants, 0u);
  // The revision counts seconds from 1970: 2b1aab00h is 723,168,000, or 8,370 whole days.
  EXPECT_EQ(hydra_revision_date(kHydraRevision), "01 Dec 1992");
  // Windows, a long prefix cut to 31, missing texts empty.
  std::string other = std::string("2b0c3f00x\0XON\0HI8\0" "0000100000000200\0", 35) + std::string(40, 'p');
  // The prefix has no closing NUL here, so the end of the record ends it as well.
  ASSERT_TRUE(hydra_parse_init(reinterpret_cast<const std::uint8_t*>(other.data()), other.size(), parsed));
  EXPECT_EQ(parsed.tx_window, 0x1000);
  EXPECT_EQ(parsed.rx_window, 0x200);
  EXPECT_EQ(parsed.wants, kHydraHi8);
  EXPECT_EQ(parsed.prefix.size(), kHydraMaxPrefix);
  std::string bare = "x";
  // A record shorter than the eight revision digits is still accepted; its missing option list
  // reads as an empty set.
  EXPECT_TRUE(hydra_parse_init(reinterpret_cast<const std::uint8_t*>(bare.data()), 1, parsed));
  EXPECT_EQ(parsed.can, 0u);
}

TEST(HydraCodecTest, FinfoRecordAndNames) {
  std::string t = hydra_build_finfo(0x5f5e1000, 12345, "FILE.ZIP");
  // Five fields of eight hex digits come before the name: time, size and three zeros. 12345 is
  // 3039h.
  EXPECT_EQ(t.substr(0, 40), "5f5e1000000030390000000000000000" "00000000");
  // The name goes out in lower case and with its closing NUL, hence nine bytes for FILE.ZIP.
  EXPECT_EQ(t.substr(40), std::string("file.zip\0", 9));
  auto p = hydra_parse_finfo(reinterpret_cast<const std::uint8_t*>(t.data()), t.size());
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.info.time, 0x5f5e1000);
  EXPECT_EQ(p.info.size, 12345);
  EXPECT_EQ(p.info.name, "file.zip");
  // The name ends at the first blank; the empty text ends the batch.
  std::string two = "0000000100000002000000000000000000000000a b";
  p = hydra_parse_finfo(reinterpret_cast<const std::uint8_t*>(two.data()), two.size());
  EXPECT_EQ(p.info.name, "a");
  std::uint8_t nul = 0;
  EXPECT_TRUE(hydra_parse_finfo(&nul, 1).end_of_batch);
  std::string junk = "zz";
  EXPECT_FALSE(hydra_parse_finfo(reinterpret_cast<const std::uint8_t*>(junk.data()), 2).ok);
}

TEST(HydraCodecTest, PositionRposAndDeviceRecords) {
  std::uint8_t b[kHydraDevHeaderSize + 16];
  EXPECT_EQ(hydra_put_pos(b, -2), kHydraPosSize);
  // Positions are 32-bit, low byte first, so -2 starts with feh.
  EXPECT_EQ(test::hex({b, b + 4}), "feffffff");
  EXPECT_EQ(*hydra_get_pos(b, 4), -2);
  EXPECT_FALSE(hydra_get_pos(b, 3));
  EXPECT_EQ(hydra_put_rpos(b, {0x1234, 0x10400, 7}), kHydraRposSize);
  EXPECT_EQ(test::hex({b, b + kHydraRposSize}), "34120000" "00040100" "07000000");
  auto r = hydra_get_rpos(b, kHydraRposSize);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->offset, 0x1234);
  // All 32 bits of the block size are written, but reading keeps the lower half: 10400h comes back
  // as 400h.
  EXPECT_EQ(r->block, 0x400);  // the low 16 bits
  EXPECT_EQ(r->id, 7u);
  const std::uint8_t text[] = {'h', 'i'};
  // The device name is cut to three characters, put in upper case and closed with a NUL, so "msgx"
  // becomes 4d 53 47 00.
  std::size_t n = hydra_put_devdata(b, 3, "msgx", text, 2);
  EXPECT_EQ(n, kHydraDevHeaderSize + 2);
  EXPECT_EQ(test::hex({b, b + n}), "03000000" "4d534700" "6869");
  auto d = hydra_get_devdata(b, n);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->id, 3u);
  EXPECT_EQ(d->device, "MSG");
  EXPECT_EQ(d->payload, "hi");
  // Seven bytes are one short of the header, a four-byte id and a four-byte name.
  EXPECT_FALSE(hydra_get_devdata(b, 7));
}

TEST(HydraCodecTest, BlockRounding) {
  // Sizes go up to the next power of two, held between 64 and 1,024: 200 gives 256, while 0 and
  // 2,048 land on the limits.
  const std::pair<std::uint32_t, std::uint32_t> cases[] = {{0, 64},    {64, 64},    {65, 128},  {200, 256},
                                                           {512, 512}, {513, 1024}, {2048, 1024}};
  for (auto [in, out] : cases) EXPECT_EQ(hydra_round_block(in), out) << in;
}

}  // namespace
}  // namespace sv
