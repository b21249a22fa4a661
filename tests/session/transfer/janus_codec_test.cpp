/*
 * Checks the Janus packet codec in both directions, along with its file name record and its tables
 * by line rate. Packets are framed into strings, compared with exact wire bytes and then fed back
 * to a decoder one byte at a time. The decoder keeps its state between calls, so tests can split,
 * cut or damage a packet at a chosen place and go on with the same decoder. An encoder can
 * likewise be shared between packets, because an escape may depend on the byte sent before.
 */
#include "session/transfer/janus_codec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sv {
namespace {

// The length is given explicitly because packets contain NUL bytes, at which a plain C string
// would end.
std::string bytes(const std::uint8_t* p, std::size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }
// The pointer looks into the string, so a temporary may be passed only when the result is used
// within the same expression.
const std::uint8_t* u8(const std::string& s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

// Frames one packet into a buffer of worst-case size and returns just the bytes written. Without
// an encoder a fresh one is used, so nothing carries over from earlier packets; tests of that
// memory pass their own.
std::string frame(const std::string& data, std::uint8_t type, bool crc32, JanusEncoder* enc = nullptr) {
  JanusEncoder local;
  std::vector<std::uint8_t> out(janus_max_framed(data.size()));
  const std::size_t n = janus_frame_packet(enc ? *enc : local, u8(data), data.size(), type, crc32, out.data());
  return bytes(out.data(), n);
}

// Feeds bytes; the results other than 0, in order.
std::vector<int> feed(JanusDecoder& d, const std::string& wire) {
  // State stays in the decoder, so a packet may be spread over several calls; an empty result
  // means that nothing was completed or rejected yet.
  std::vector<int> got;
  for (char c : wire)
    if (int r = janus_decode_byte(d, static_cast<std::uint8_t>(c))) got.push_back(r);
  return got;
}

TEST(JanusCodecTest, Crc32IsTheComplementOfTheIeeeCheck) {
  const std::string check = "123456789";
  // The usual CRC-32 of these nine digits is 0xCBF43926, and inverting all its bits gives
  // 0x340BC6D9. The 16-bit value is the known check result for polynomial 0x1021 with a start
  // value of 0.
  EXPECT_EQ(janus_crc32(u8(check), check.size()), 0x340BC6D9u);
  EXPECT_EQ(janus_crc16(u8(check), check.size()), 0x31C3u);
}

// Every packet type in both forms, written out from the framing table: DLE '!' or DLE
// '#', the escaped data, the type, DLE '"', the CRC escaped and most significant first.
TEST(JanusCodecTest, EveryPacketTypeInBothCrcForms) {
  struct Row {
    const char* name;
    std::uint8_t type;
    std::size_t len;
    const char* data;
    std::size_t wire_len;
    const char* wire;
  };
  // An escaped byte is sent as DLE and the byte XOR 0x40. In the name answer the data byte 10
  // becomes 10 50, so its wire length is 2 + 6 + 1 + 2 + 2 = 13. The CRC follows the same rule:
  // the file name's 10 f3 goes out as 10 50 f3. Both file name rows are equal because that type
  // ignores the request for 32 bits.
  const Row rows[] = {
      {"A file name", 0x41, 31, "\x46\x49\x4c\x45\x2e\x54\x58\x54\x00\x31\x32\x33\x34\x20\x31\x32\x33\x34\x35\x36\x37\x30\x20\x31\x30\x30\x36\x34\x34\x00\xc0", 39, "\x10\x21\x46\x49\x4c\x45\x2e\x54\x58\x54\x00\x31\x32\x33\x34\x20\x31\x32\x33\x34\x35\x36\x37\x30\x20\x31\x30\x30\x36\x34\x34\x00\xc0\x41\x10\x22\x10\x50\xf3"},
      {"A file name /32", 0x41, 31, "\x46\x49\x4c\x45\x2e\x54\x58\x54\x00\x31\x32\x33\x34\x20\x31\x32\x33\x34\x35\x36\x37\x30\x20\x31\x30\x30\x36\x34\x34\x00\xc0", 39, "\x10\x21\x46\x49\x4c\x45\x2e\x54\x58\x54\x00\x31\x32\x33\x34\x20\x31\x32\x33\x34\x35\x36\x37\x30\x20\x31\x30\x30\x36\x34\x34\x00\xc0\x41\x10\x22\x10\x50\xf3"},
      {"B name answer", 0x42, 5, "\x00\x10\x00\x00\xc0", 13, "\x10\x21\x00\x10\x50\x00\x00\xc0\x42\x10\x22\x7a\x88"},
      {"B name answer /32", 0x42, 5, "\x00\x10\x00\x00\xc0", 15, "\x10\x23\x00\x10\x50\x00\x00\xc0\x42\x10\x22\x7d\xf5\x3e\x2c"},
      {"C data block", 0x43, 14, "\x00\x00\x00\x00\x10\x11\x13\x40\x0d\x91\x90\x93\x8d\x0d", 25, "\x10\x21\x00\x00\x00\x00\x10\x50\x10\x51\x10\x53\x40\x10\x4d\x91\x90\x93\x8d\x0d\x43\x10\x22\x4b\xb3"},
      {"C data block /32", 0x43, 14, "\x00\x00\x00\x00\x10\x11\x13\x40\x0d\x91\x90\x93\x8d\x0d", 27, "\x10\x23\x00\x00\x00\x00\x10\x50\x10\x51\x10\x53\x40\x10\x4d\x91\x90\x93\x8d\x0d\x43\x10\x22\x88\xee\x45\x94"},
      {"D resend request", 0x44, 8, "\x34\x12\x00\x00\x78\x56\x34\x12", 15, "\x10\x21\x34\x12\x00\x00\x78\x56\x34\x12\x44\x10\x22\xe3\xc2"},
      {"D resend request /32", 0x44, 8, "\x34\x12\x00\x00\x78\x56\x34\x12", 17, "\x10\x23\x34\x12\x00\x00\x78\x56\x34\x12\x44\x10\x22\x59\x56\x0f\xbf"},
      {"E end-of-file answer", 0x45, 0, "", 7, "\x10\x21\x45\x10\x22\x18\x61"},
      {"E end-of-file answer /32", 0x45, 0, "", 9, "\x10\x23\x45\x10\x22\x2b\x4b\xa5\x6d"},
      {"F halt", 0x46, 0, "", 7, "\x10\x21\x46\x10\x22\x28\x02"},
      {"F halt /32", 0x46, 0, "", 9, "\x10\x23\x46\x10\x22\xb2\x42\xf4\xd7"},
      {"G halt answer", 0x47, 0, "", 7, "\x10\x21\x47\x10\x22\x38\x23"},
      {"G halt answer /32", 0x47, 0, "", 9, "\x10\x23\x47\x10\x22\xc5\x45\xc4\x41"},
      {"H file request", 0x48, 7, "\x46\x49\x4c\x45\x53\x00\xc0", 14, "\x10\x21\x46\x49\x4c\x45\x53\x00\xc0\x48\x10\x22\xe2\x88"},
      {"H file request /32", 0x48, 7, "\x46\x49\x4c\x45\x53\x00\xc0", 16, "\x10\x23\x46\x49\x4c\x45\x53\x00\xc0\x48\x10\x22\x26\x70\x78\xd8"},
      {"I request finished", 0x49, 0, "", 7, "\x10\x21\x49\x10\x22\xd9\xed"},
      {"I request finished /32", 0x49, 0, "", 9, "\x10\x23\x49\x10\x22\x22\xfd\xe9\x46"},
      {"J request finished answer", 0x4a, 0, "", 7, "\x10\x21\x4a\x10\x22\xe9\x8e"},
      {"J request finished answer /32", 0x4a, 0, "", 9, "\x10\x23\x4a\x10\x22\xbb\xf4\xb8\xfc"},
  };
  for (const Row& r : rows) {
    const std::string data(r.data, r.len);
    // The row's label selects the CRC form, so "/32" has to stay in the name of each 32-bit row.
    const bool crc32 = std::string(r.name).find("/32") != std::string::npos;
    const std::string wire = frame(data, r.type, crc32);
    EXPECT_EQ(wire, std::string(r.wire, r.wire_len)) << r.name;
    // And back.
    JanusDecoder d;
    EXPECT_EQ(feed(d, wire), std::vector<int>{r.type}) << r.name;
    // The type byte is reported as the result and is not counted in the length; the buffer then
    // starts with the plain data.
    EXPECT_EQ(bytes(d.buf.data(), d.length), data) << r.name;
  }
}

TEST(JanusCodecTest, EscapesAndTheRawHighForms) {
  // 91h and its high-bit kin go raw; DLE, XON, XOFF always escaped; CR only behind '@',
  // and the memory of '@' carries over into the next packet.
  JanusEncoder enc;
  // Skipping two bytes passes over the start mark, so the comparison begins with the first data
  // byte.
  EXPECT_EQ(frame("\x91\x90\x93\x8d", kJanusData, false, &enc).substr(2, 4), "\x91\x90\x93\x8d");
  EXPECT_EQ(frame("\x10\x11\x13", kJanusData, false, &enc).substr(2, 6), "\x10\x50\x10\x51\x10\x53");
  // The first CR follows something other than '@' and goes raw; the second follows '@' and becomes
  // 10 4d.
  EXPECT_EQ(frame("\x0d@\x0d", kJanusData, false, &enc).substr(2, 4), "\x0d@\x10\x4d");
  // The CRC passes the escape rule too: what the line saw last is its last byte.
  JanusEncoder at;
  const std::string wire = frame(std::string("\0\0\0\0@", 5), kJanusData, true, &at);
  EXPECT_EQ(at.last_sent, static_cast<std::uint8_t>(wire.back()));
}

TEST(JanusCodecTest, APacketAlwaysGoesWithCrc16) {
  // The character behind DLE tells the decoder which CRC to expect: '!' for 16 bits, '#' for 32.
  // The file name packet takes the first even though 32 bits were asked for.
  EXPECT_EQ(frame("x", kJanusFileName, true).substr(0, 2), "\x10!");
  EXPECT_EQ(frame("x", kJanusNameAnswer, true).substr(0, 2), "\x10#");
}

TEST(JanusCodecTest, PacketSplitAcrossReadsIsCompleted) {
  // Every one of the 2000 DLE bytes is escaped, so the run takes 4000 bytes on the wire and the
  // middle cut falls among escapes.
  const std::string data = "\x01\x02\x03\x04" + std::string(2000, '\x10') + "end";
  for (bool crc32 : {false, true}) {
    const std::string wire = frame(data, kJanusData, crc32);
    // The cuts fall inside the start mark, right behind it, after one data byte, in the middle,
    // and near or within the CRC. Nothing may be reported before the second part arrives.
    for (std::size_t cut : {std::size_t{1}, std::size_t{2}, std::size_t{3}, wire.size() / 2, wire.size() - 5,
                            wire.size() - 3, wire.size() - 1}) {
      JanusDecoder d;
      EXPECT_TRUE(feed(d, wire.substr(0, cut)).empty()) << cut;
      EXPECT_EQ(feed(d, wire.substr(cut)), std::vector<int>{kJanusData}) << cut;
      EXPECT_EQ(bytes(d.buf.data(), d.length), data);
    }
  }
}

TEST(JanusCodecTest, SecondStartDropsThePacketAndBeginsTheNext) {
  JanusDecoder d;
  const std::string good = frame("\x05\x06", kJanusEofAnswer, false);
  // Five bytes keep the start mark and "abc", so the packet is still open when the next start
  // arrives. The decoder reports it as bad and reads the new packet from its beginning.
  const std::string cut = frame("abcdef", kJanusData, false).substr(0, 5);
  EXPECT_EQ(feed(d, cut + good), (std::vector<int>{kJanusBadPacket, kJanusEofAnswer}));
  EXPECT_EQ(bytes(d.buf.data(), d.length), "\x05\x06");
  EXPECT_EQ(d.bad_packets, 1u);
  // A start in place of a CRC byte as well.
  const std::string in_crc = frame("abc", kJanusData, true);
  // Without its last two bytes the CRC is incomplete, and the start mark must not be taken for the
  // bytes it lacks.
  EXPECT_EQ(feed(d, in_crc.substr(0, in_crc.size() - 2) + good), (std::vector<int>{kJanusBadPacket, kJanusEofAnswer}));
}

TEST(JanusCodecTest, MissingCrcByteTimesOut) {
  for (bool crc32 : {false, true}) {
    JanusDecoder d;
    const std::string wire = frame("abc", kJanusData, crc32);
    EXPECT_TRUE(feed(d, wire.substr(0, wire.size() - 1)).empty());
    EXPECT_TRUE(d.waiting()) << "the last CRC byte is waited for";
    // A decoder cannot notice silence by itself; its caller reports it through this call, which
    // gives up the open packet and returns to idle.
    EXPECT_EQ(janus_decode_timeout(d), kJanusBadPacket);
    EXPECT_FALSE(d.waiting());
    // Nothing in progress: a time-out is nothing.
    EXPECT_EQ(janus_decode_timeout(d), 0);
    // The late byte is then noise, and the next packet reads.
    EXPECT_EQ(feed(d, wire.substr(wire.size() - 1) + frame("x", kJanusHalt, crc32)), std::vector<int>{kJanusHalt});
  }
}

TEST(JanusCodecTest, BadCrcTooLongAndNoisyInput) {
  JanusDecoder d;
  std::string wire = frame("abcd", kJanusData, false);
  // Index 3 is the second data byte, behind the two start bytes and 'a': 'b' becomes 'c' while the
  // CRC stays as it was.
  wire[3] ^= 1;
  EXPECT_EQ(feed(d, wire), std::vector<int>{kJanusBadPacket});
  // One byte more than the buffer holds.
  EXPECT_EQ(feed(d, frame(std::string(kJanusRxBufferSize, 'x'), kJanusData, true)), std::vector<int>{kJanusBadPacket});
  // The largest real packet fits: position, block, type.
  EXPECT_EQ(feed(d, frame(std::string(4 + kJanusMaxBlock, 'y'), kJanusData, true)), std::vector<int>{kJanusData});
  // The type byte needs room in the buffer but is not part of the length. The same decoder has
  // just rejected two packets, so this also shows that it recovers.
  EXPECT_EQ(d.length, 4 + kJanusMaxBlock);
  // Bytes and end marks outside a packet are dropped; an empty packet has no type.
  EXPECT_TRUE(feed(d, "garbage\x10\x22more").empty());
  // The CRC of no data at all is 0, so the two zero bytes match; the packet is bad because it
  // lacks a type.
  EXPECT_EQ(feed(d, std::string("\x10\x21\x10\x22\x00\x00", 6)), std::vector<int>{kJanusBadPacket});
}

TEST(JanusCodecTest, FileNameRecord) {
  std::uint8_t buf[300];
  // The leading zeros make time and mode octal literals. The record writes both in octal digits,
  // and the size in decimal.
  const std::size_t n = janus_build_file_name(buf, sizeof buf, "FILE.TXT", 1234, 012345670, 0100644, kJanusOurCaps);
  // The literal is split after \0 because "\01234" would be read as the octal escape \012 followed
  // by "34".
  EXPECT_EQ(bytes(buf, n), std::string("FILE.TXT\0" "1234 12345670 100644\0\xc0", 31));
  JanusFileOffer o = janus_parse_file_name(buf, n);
  EXPECT_EQ(o.name, "FILE.TXT");
  EXPECT_EQ(o.size, 1234);
  EXPECT_EQ(o.time, 012345670u);
  EXPECT_EQ(o.caps, std::optional<std::uint8_t>(0xc0));
  // With no file left, name and details are both empty, and only their two NULs and the capability
  // byte remain.
  EXPECT_EQ(bytes(buf, janus_build_no_more_files(buf, 0xc0)), std::string("\0\0\xc0", 3));
  // No capability byte, unreadable or negative sizes.
  o = janus_parse_file_name(u8(std::string("X\0" "12 7", 6)), 6);
  EXPECT_FALSE(o.caps);
  EXPECT_EQ(o.size, 12);
  EXPECT_EQ(janus_parse_file_name(u8(std::string("X\0junk", 6)), 6).size, -1);
  EXPECT_EQ(janus_parse_file_name(u8(std::string("X\0-5 0", 6)), 6).size, -1);
  EXPECT_TRUE(janus_parse_file_name(nullptr, 0).name.empty());
}

TEST(JanusCodecTest, RateTables) {
  struct Row {
    std::uint32_t rate;
    int timeout;
    std::uint32_t block;
  };
  // The timeouts fit 40960 / rate with a lower limit of 30: 110 gives 372, 300 gives 136 and 1200
  // gives 34, while 2400 would give 17 and is raised. Rate 0 must not be divided by; it gives 30
  // and the smallest block.
  const Row rows[] = {{0, 30, 128},     {110, 372, 128},  {300, 136, 128},   {1200, 34, 512},
                      {2400, 30, 1024}, {4800, 30, 2048}, {9600, 30, 2048}, {38400, 30, 2048}};
  for (const Row& r : rows) {
    EXPECT_EQ(janus_timeout_for_rate(r.rate), r.timeout) << r.rate;
    EXPECT_EQ(janus_max_block_for_rate(r.rate), r.block) << r.rate;
  }
}

}  // namespace
}  // namespace sv
