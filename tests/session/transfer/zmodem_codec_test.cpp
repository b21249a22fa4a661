#include "session/transfer/zmodem_codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <span>
#include <string>
#include <vector>

namespace sv::zmodem {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

struct Reader {
  explicit Reader(Bytes b) : data(std::move(b)), src(data.data(), data.size()), dec(src) {}
  Bytes data;
  MemorySource src;
  Decoder dec;
};

TEST(ZmodemHexHeader, GoldenFormsAsPeersWriteThem) {
  Encoder e;
  Bytes out;
  e.hex_header(out, ZRINIT, {0, 0, 0, CANFDX | CANOVIO | CANFC32});
  EXPECT_EQ(std::string(out.begin(), out.end()), "**\x18" "B0100000023be50\r\n\x11");
  out.clear();
  e.hex_header(out, ZRQINIT, {0, 0, 0, 0});
  EXPECT_EQ(std::string(out.begin(), out.end()), "**\x18" "B00000000000000\r\n\x11");
  // No XON after ZFIN and ZACK.
  out.clear();
  e.hex_header(out, ZFIN, {0, 0, 0, 0});
  EXPECT_EQ(out.back(), LF);
}

TEST(ZmodemHexHeader, ReadsLowerCaseRefusesUpperCase) {
  // The line end as lrzsz writes it (CR, LF with its high bit) is taken whole.
  Reader good(bytes("**\x18" "B0100000023be50\r\x8a\x11" "X"));
  Header h{};
  EXPECT_EQ(good.dec.get_header(h), ZRINIT);
  EXPECT_EQ(h[ZF0], 0x23);
  EXPECT_EQ(good.dec.rx_frame_kind, ZHEX);
  EXPECT_EQ(good.src.consumed(), 20u);

  Reader upper(bytes("**\x18" "B0100000023BE50\r\n"));
  EXPECT_EQ(upper.dec.get_header(h), kError);

  Reader bad_crc(bytes("**\x18" "B0100000023be51\r\n"));
  EXPECT_EQ(bad_crc.dec.get_header(h), kError);
  EXPECT_EQ(bad_crc.dec.fault, Fault::kCrc);
}

TEST(ZmodemBinaryHeader, BothCrcFormsRoundTrip) {
  for (bool crc32 : {false, true}) {
    Encoder e;
    e.crc32_allowed = crc32;
    Bytes out;
    // Bytes that need escaping in the header itself.
    e.binary_header(out, ZDATA, {0x18, 0x11, 0x0D, 0x98});
    EXPECT_EQ(out[2], crc32 ? ZBIN32 : ZBIN);
    EXPECT_EQ(e.tx_crc32, crc32);
    Reader r(out);
    Header h{};
    EXPECT_EQ(r.dec.get_header(h), ZDATA) << crc32;
    EXPECT_EQ(r.dec.rx_position, 0x980D1118u);
    EXPECT_EQ(r.dec.rx_crc32, crc32);

    // One flipped bit in the type.
    Bytes bad = out;
    bad[3] ^= 0x01;
    Reader b(bad);
    EXPECT_EQ(b.dec.get_header(h), kError) << crc32;
  }
  // A hex header clears the CRC-32 of the subpackets that follow.
  Encoder e;
  e.crc32_allowed = true;
  Bytes out;
  e.binary_header(out, ZDATA, {});
  e.hex_header(out, ZACK, {});
  EXPECT_FALSE(e.tx_crc32);
}

TEST(ZmodemEscaping, TheProgramsEscapeSet) {
  struct Case {
    std::uint8_t byte, previous;
    bool escaped;
  };
  const Case cases[] = {
      {0x18, 0, true},    {0x10, 0, true},    {0x11, 0, true},    {0x13, 0, true},
      {0x90, 0, true},    {0x91, 0, true},    {0x93, 0, true},    {0x98, 0, false},
      {0x7F, 0, false},   {0xFF, 0, false},   {0x0D, 'A', false}, {0x0D, '@', true},
      {0x8D, 0xC0, true}, {0x8D, 0x41, false}, {0x00, 0, false},  {0x1B, 0, false},
  };
  for (const Case& c : cases) EXPECT_EQ(needs_escape(c.byte, c.previous), c.escaped) << int(c.byte) << " after " << int(c.previous);

  // The escaper remembers the byte it put on the line: "@" then CR escapes the CR.
  Encoder e;
  Bytes out;
  e.subpacket(out, bytes("@\r\x98").data(), 3, ZCRCG);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 6), (Bytes{'@', ZDLE, 0x4D, 0x98, ZDLE, ZCRCG}));
}

TEST(ZmodemSubpacket, EveryByteAndBothCrcsRoundTrip) {
  Bytes all(256);
  for (int i = 0; i < 256; ++i) all[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
  for (bool crc32 : {false, true}) {
    for (std::uint8_t end : {ZCRCE, ZCRCG, ZCRCQ, ZCRCW}) {
      Encoder e;
      e.tx_crc32 = crc32;
      Bytes out;
      e.subpacket(out, all.data(), all.size(), end);
      EXPECT_EQ(out.back() == XON, end == ZCRCW);
      Reader r(out);
      r.dec.rx_frame_kind = crc32 ? ZBIN32 : ZBIN;
      Bytes got(300);
      EXPECT_EQ(r.dec.read_subpacket(got.data(), got.size()), GOTOR | end);
      ASSERT_EQ(r.dec.count(), 256u);
      EXPECT_EQ(Bytes(got.begin(), got.begin() + 256), all);
    }
  }
}

TEST(ZmodemSubpacket, ExactlyTheMaximumFitsOneMoreIsLong) {
  Bytes data(1024, 0x55);
  Encoder e;
  Bytes out;
  e.subpacket(out, data.data(), data.size(), ZCRCW);
  {
    Reader r(out);
    Bytes buf(1024);
    EXPECT_EQ(r.dec.read_subpacket(buf.data(), 1024), GOTCRCW);
  }
  {
    Reader r(out);
    Bytes buf(1023 + 16, 0xEE);
    EXPECT_EQ(r.dec.read_subpacket(buf.data(), 1023), kError);
    EXPECT_EQ(r.dec.fault, Fault::kLongPacket);
    for (std::size_t i = 1023; i < buf.size(); ++i) ASSERT_EQ(buf[i], 0xEE) << "written past the maximum at " << i;
  }
}

TEST(ZmodemSubpacket, CancelCrcAndTimeout) {
  Bytes buf(64);
  // ZDLE CAN and any byte: a cancel inside data.
  Reader cancel(Bytes{'a', ZDLE, CAN, 'x', 'b'});
  EXPECT_EQ(cancel.dec.read_escaped(), 'a');
  EXPECT_EQ(cancel.dec.read_escaped(), GOTCAN);
  Reader cancel2(Bytes{'a', ZDLE, CAN, CAN, CAN, CAN});
  EXPECT_EQ(cancel2.dec.read_subpacket(buf.data(), buf.size()), ZCAN);
  EXPECT_EQ(cancel2.dec.fault, Fault::kCancelled);

  Encoder e;
  Bytes out;
  e.subpacket(out, bytes("hello").data(), 5, ZCRCE);
  out[1] ^= 0x20;
  Reader crc(out);
  EXPECT_EQ(crc.dec.read_subpacket(buf.data(), buf.size()), kError);
  EXPECT_EQ(crc.dec.fault, Fault::kCrc);

  Reader cut(bytes("hel"));
  EXPECT_EQ(cut.dec.read_subpacket(buf.data(), buf.size()), kTimeout);
  EXPECT_EQ(cut.dec.fault, Fault::kTimeout);

  Reader debris(Bytes{'a', ZDLE, 0x05});
  EXPECT_EQ(debris.dec.read_subpacket(buf.data(), buf.size()), kError);
  EXPECT_EQ(debris.dec.fault, Fault::kDebris);
}

// Offers at most `chunk` waiting bytes at a time (0: none, every byte through
// next_byte), as the line's receive buffer does between refills.
class ChunkedSource final : public ByteSource {
 public:
  ChunkedSource(const Bytes& b, std::size_t chunk) : b_(b), chunk_(chunk) {}
  int next_byte(int) override { return at_ < b_.size() ? b_[at_++] : kTimeout; }
  std::span<const std::uint8_t> waiting() override {
    return {b_.data() + at_, std::min(chunk_, b_.size() - at_)};
  }
  void skip(std::size_t n) override { at_ += n; }
  std::size_t at_ = 0;

 private:
  const Bytes& b_;
  std::size_t chunk_;
};

TEST(ZmodemSubpacket, DataTakenInRunsReadsAsByteByByte) {
  // Streams thick with the bytes the reader must stop at (ZDLE, bare flow control with
  // and without the eighth bit, frame ends), cut at every run length: each subpacket read
  // gives the same result, data and bytes consumed as reading one byte at a time.
  std::mt19937 rng(37);
  const std::uint8_t special[] = {ZDLE, XON, XOFF, 0x91, 0x93, 0x98, ZCRCG, ZCRCW, 0x40, 0xFF};
  for (int round = 0; round < 200; ++round) {
    Bytes payload(rng() % 300);
    for (auto& b : payload) b = rng() % 3 ? static_cast<std::uint8_t>(rng()) : special[rng() % std::size(special)];
    Encoder e;
    e.tx_crc32 = round % 2;
    Bytes wire;
    e.subpacket(wire, payload.data(), payload.size(), round % 3 ? ZCRCG : ZCRCW);
    wire.insert(wire.begin() + static_cast<std::ptrdiff_t>(rng() % (wire.size() + 1)), special[rng() % std::size(special)]);
    e.subpacket(wire, payload.data(), payload.size() / 2, ZCRCE);
    const std::size_t max = round % 5 == 0 ? payload.size() / 2 : 300;
    auto read_all = [&](std::size_t chunk) {
      ChunkedSource src(wire, chunk);
      Decoder d(src);
      d.rx_frame_kind = e.tx_crc32 ? ZBIN32 : ZBIN;
      std::vector<Bytes> got;
      for (int i = 0; i < 4; ++i) {
        Bytes buf(max + 8, 0xEE);
        int r = d.read_subpacket(buf.data(), max);
        EXPECT_EQ(buf[max], 0xEE);
        buf.resize(r >= GOTCRCE && r <= GOTCRCW ? d.count() : 0);
        buf.push_back(static_cast<std::uint8_t>(r));
        buf.push_back(static_cast<std::uint8_t>(r >> 8));
        buf.push_back(static_cast<std::uint8_t>(src.at_));
        buf.push_back(static_cast<std::uint8_t>(src.at_ >> 8));
        got.push_back(buf);
      }
      return got;
    };
    const auto one_by_one = read_all(0);
    for (std::size_t chunk : {1u, 2u, 7u, 127u, 4096u}) ASSERT_EQ(read_all(chunk), one_by_one) << "round " << round << " chunk " << chunk;
  }
}

TEST(ZmodemSubpacket, AFrameEndWhereTheCrcBelongsIsACrcError) {
  // Noise that reads as ZDLE and a frame-end letter in the CRC position must not end the
  // subpacket with no data: the receiver would write the next one at the old offset.
  Bytes buf(64);
  for (bool crc32 : {false, true}) {
    for (std::size_t at : {std::size_t{0}, std::size_t{1}}) {
      for (std::uint8_t end : {ZCRCE, ZCRCG, ZCRCQ, ZCRCW}) {
        Bytes wire = bytes("data");
        wire.push_back(ZDLE);
        wire.push_back(ZCRCG);
        if (at == 1) wire.push_back(0x12);
        wire.push_back(ZDLE);
        wire.push_back(end);
        wire.insert(wire.end(), 4, 0x00);
        Reader r(wire);
        r.dec.rx_frame_kind = crc32 ? ZBIN32 : ZBIN;
        EXPECT_EQ(r.dec.read_subpacket(buf.data(), buf.size()), kError) << crc32 << at << end;
        EXPECT_EQ(r.dec.fault, Fault::kCrc);
        EXPECT_EQ(r.dec.count(), 0u);
      }
    }
  }
}

TEST(ZmodemHeaderReader, AFloodOfPadsSpendsTheGarbageAllowance) {
  Header h{};
  for (std::uint8_t pad : {ZPAD, std::uint8_t{0xAA}}) {
    Reader flood(Bytes(5000, pad));
    flood.dec.garbage_allowance = 2400;
    EXPECT_EQ(flood.dec.get_header(h), kError);
    EXPECT_EQ(flood.dec.fault, Fault::kTooManyErrors);
    EXPECT_LT(flood.src.consumed(), 2500u);
  }
  // Pads before a header within the allowance still lead to it.
  Bytes pads(100, ZPAD);
  Encoder e;
  e.hex_header(pads, ZRPOS, position_header(7));
  Reader fits(pads);
  EXPECT_EQ(fits.dec.get_header(h), ZRPOS);
}

TEST(ZmodemHeaderReader, CancelsAndGarbage) {
  Header h{};
  Reader five(Bytes(5, CAN));
  EXPECT_EQ(five.dec.get_header(h), ZCAN);
  Reader four(Bytes{CAN, CAN, CAN, CAN});
  EXPECT_NE(four.dec.get_header(h), ZCAN);
  Reader can_k(Bytes{CAN, 'k'});
  EXPECT_EQ(can_k.dec.get_header(h), kError);

  // At 2400 bit/s: 2,400 bytes of noise use the allowance up; a header after 2,399 is read.
  Bytes noise(2400, 'n');
  Reader too_much(noise);
  too_much.dec.garbage_allowance = 2400;
  EXPECT_EQ(too_much.dec.get_header(h), kError);
  EXPECT_EQ(too_much.dec.fault, Fault::kTooManyErrors);

  Bytes just(2399, 'n');
  Encoder e;
  e.hex_header(just, ZRPOS, position_header(12345));
  Reader fits(just);
  fits.dec.garbage_allowance = 2400;
  EXPECT_EQ(fits.dec.get_header(h), ZRPOS);
  EXPECT_EQ(fits.dec.rx_position, 12345u);
}

TEST(ZmodemFileInfo, ParsedOnlyWithinTheBytesReceived) {
  Bytes b = build_file_info("file.bin", 123456, 01234567, 0644);
  EXPECT_EQ(std::string(b.begin(), b.end()), std::string("file.bin\0" "123456 1234567 644\0", 28));
  ZmodemFileInfo f = parse_file_info(b.data(), b.size());
  EXPECT_EQ(f.name, "file.bin");
  EXPECT_TRUE(f.has_size_time);
  EXPECT_EQ(f.size, 123456);
  EXPECT_EQ(f.mtime, 01234567);

  // No NUL at all, or digits running to the end: nothing read past the count.
  Bytes only_name = bytes("abcdef");
  EXPECT_EQ(parse_file_info(only_name.data(), 3).name, "abc");
  Bytes digits = bytes(std::string("n\0" "99999", 7));
  ZmodemFileInfo d = parse_file_info(digits.data(), 4);
  EXPECT_EQ(d.size, 99);
  Bytes no_info = bytes(std::string("n\0\0" "5", 4));
  EXPECT_FALSE(parse_file_info(no_info.data(), no_info.size()).has_size_time);
}

TEST(ZmodemFileInfo, AnnouncedNameIsTheLastComponentInLowerCase) {
  EXPECT_EQ(announced_name("C:\\OUT\\0000FFFE.MO1"), "0000fffe.mo1");
  EXPECT_EQ(announced_name("/var/spool/Mail.PKT"), "mail.pkt");
  EXPECT_EQ(announced_name("plain"), "plain");
}

}  // namespace
}  // namespace sv::zmodem
