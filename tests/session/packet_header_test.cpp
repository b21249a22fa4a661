/*
 * Pins the 58-byte packet header in its two layouts, one carrying a date and one carrying points
 * in the same stamp words, so what stamp means depends on point_form. Headers are filled by hand,
 * by new_packet_header or by readdress_packet_header from the session, then go through encode and
 * decode. packet_origin goes the opposite way and reads the sender's address out of raw bytes.
 */
#include "session/packet_header.h"

#include <gtest/gtest.h>

#include <vector>

#include "core/outbound/addresses.h"
#include "session/fts0001.h"
#include "session/session.h"
#include "tests/support/test_context.h"

namespace sv {
namespace {

std::string hex_of(const std::array<std::uint8_t, PacketHeader::kSize>& a) {
  return test::hex(std::vector<std::uint8_t>(a.begin(), a.end()));
}

TEST(PacketHeader, GoldenBytesOfBothFormsAndRoundTrip) {
  PacketHeader t2;
  t2.orig_node = 3;
  t2.dest_node = 1;
  t2.set_date(1996, 4, 6, 7, 8, 9);
  t2.orig_net = t2.dest_net = 999;
  t2.orig_zone = t2.dest_zone = 2;
  t2.set_password("SECRET");
  // Numbers go out low byte first: 1996 is 07CCh and gives cc07, 999 is 03E7h and gives e703.
  EXPECT_EQ(hex_of(t2.encode()),
            "0300" "0100" "cc07" "0400" "0600" "0700" "0800" "0900"  // nodes, date (month from 0)
            "0000" "0200" "e703" "e703" "1b00"                        // baud, type, nets, product
            "5345435245540000" "0200" "0200"                          // password, zones
            + std::string(40, '0'));
  PacketHeader p;
  p.orig_node = 3;
  p.dest_node = 1;
  p.orig_net = p.dest_net = 999;
  p.orig_zone = p.dest_zone = 2;
  // The nine-character domain is cut to its eight-byte field, so othernet9 is stored as othernet
  // with no NUL.
  p.set_point_form(7, 0, "fidonet", "othernet9");
  p.set_password("EIGHTCHR");
  EXPECT_EQ(hex_of(p.encode()),
            "0300" "0100" "0700" "0000" "0000000000000000"  // nodes, points, 8 zero bytes
            "0200" "0200" "e703" "e703" "1b00"              // sub-version 2, type 2
            "4549474854434852" "0200" "0200"                // eight characters, no NUL
            "6669646f6e657400" "6f746865726e6574" "00000000");
  for (const PacketHeader& h : {t2, p}) {
    const auto raw = h.encode();
    const auto back = PacketHeader::decode(raw.data(), raw.size());
    ASSERT_TRUE(back);
    // Comparing the encoded bytes again catches a field that decode drops or misplaces in either
    // form.
    EXPECT_EQ(back->encode(), raw);
  }
  EXPECT_TRUE(p.point_form());
  EXPECT_FALSE(t2.point_form());
  EXPECT_EQ(p.password_text(), "EIGHTCHR");
  const auto raw = t2.encode();
  EXPECT_FALSE(PacketHeader::decode(raw.data(), PacketHeader::kSize - 1));
  EXPECT_EQ(empty_packet(t2).size(), PacketHeader::kEmptyPacketSize);
  EXPECT_EQ(empty_packet(t2).back(), 0);
}

struct Fixture {
  test::TestContext tc;
  Session s;
  // Bound to the context inside tc of this same object, so a copied Fixture would still refer to
  // the first one's context.
  Context& ctx = tc.ctx;
  Fixture() {
    ctx.settings.own_addresses[0] = {2, 999, 3, 0, nullptr};
    ctx.settings.own_address_count = 1;
    ctx.settings.real_address = ctx.settings.own_addresses[0];
    s.outbound_address = {2, 999, 1, 0, nullptr};
  }
};

TEST(PacketHeader, NewPacketsTakeTheirFormFromTheAddresses) {
  Fixture f;
  f.s.session_password = "secret";
  PacketHeader h = new_packet_header(f.ctx, f.s);
  EXPECT_FALSE(h.point_form());
  EXPECT_EQ(h.orig_node, 3);
  EXPECT_EQ(h.dest_node, 1);
  EXPECT_EQ(h.password_text(), "SECRET");
  EXPECT_EQ(*f.s.session_password, "secret");  // upper-cased on a copy only
  const std::tm t = f.ctx.clock.local_time();
  EXPECT_EQ(h.stamp[0], t.tm_year + 1900);
  EXPECT_EQ(h.stamp[1], t.tm_mon);

  // A point calling, with domains off: the point form with both point fields.
  f.ctx.settings.own_addresses[0].point = 7;
  f.s.outbound_address.point = 4;
  h = new_packet_header(f.ctx, f.s);
  EXPECT_TRUE(h.point_form());
  // Our own point goes first and the remote's second; the four words left over must be zero, not
  // remains of a date.
  EXPECT_EQ(h.stamp[0], 7);
  EXPECT_EQ(h.stamp[1], 4);
  for (int i = 2; i < 6; ++i) EXPECT_EQ(h.stamp[static_cast<std::size_t>(i)], 0);
  EXPECT_EQ(h.baud, 2);
}

TEST(PacketHeader, AnExistingPacketKeepsItsDateAndDestination) {
  Fixture f;
  f.s.session_password = "Pw";
  PacketHeader h;
  h.set_date(1995, 4, 5, 10, 20, 30);
  h.orig_node = 77;
  h.orig_net = 88;
  h.orig_zone = 9;
  h.dest_node = 1;
  h.dest_net = 999;
  h.dest_zone = 5;
  h.set_password("old");
  // The origin is replaced by our own address, 9:88/77 becoming 2:999/3, and the destination zone
  // follows the outbound address, 5 becoming 2. Node and net of the destination already agree with
  // it.
  readdress_packet_header(f.ctx, f.s, h);
  EXPECT_EQ(h.stamp, (std::array<std::uint16_t, 6>{1995, 4, 5, 10, 20, 30}));
  EXPECT_EQ(h.orig_node, 3);
  EXPECT_EQ(h.orig_net, 999);
  EXPECT_EQ(h.orig_zone, 2);
  EXPECT_EQ(h.dest_zone, 2);
  EXPECT_EQ(h.dest_node, 1);
  EXPECT_EQ(h.password_text(), "PW");
  // Without a session password the field is cleared, so the one stored by the earlier call does
  // not stay in the packet.
  f.s.session_password.reset();
  readdress_packet_header(f.ctx, f.s, h);
  EXPECT_EQ(h.password_text(), "");
}

TEST(PacketHeader, TheRemoteIsReadFromEachForm) {
  Fixture f;
  struct Case {
    const char* what;
    PacketHeader h;
    NetAddress want;
  };
  PacketHeader t2;
  t2.orig_node = 5;
  t2.orig_net = 600;
  t2.orig_zone = 3;
  t2.tail[2] = 0x00;  // capability word 0001h and its swapped copy 0100h
  t2.tail[3] = 0x01;
  t2.tail[6] = 0x01;
  // The tail starts at offset 38, so tail[8] is byte 46. The zone 4 found there is expected over
  // the 3 in orig_zone.
  PacketHeader plus = t2;
  plus.tail[8] = 4;   // zone at 46
  plus.tail[12] = 9;  // point at 50
  PacketHeader plain = t2;
  plain.tail.fill(0);
  plain.tail[6] = 0x01;  // a capability word without its copy: plain type 2
  PacketHeader zeros = t2;
  zeros.tail.fill(0);  // what most writers leave: no capability word at all
  PacketHeader point;
  point.orig_node = 5;
  point.orig_net = 600;
  point.orig_zone = 3;
  point.set_point_form(12, 0, "", "");
  const Case cases[] = {
      {"type 2", plain, {3, 600, 5, 0, nullptr}},
      {"type 2, zero tail", zeros, {3, 600, 5, 0, nullptr}},
      {"type 2+", plus, {4, 600, 5, 9, nullptr}},
      {"type 2.2", point, {3, 600, 5, 12, nullptr}},
  };
  for (const Case& k : cases) {
    // The header sits at the front of a larger block; the bytes after its 58 are filler that must
    // not reach the address.
    std::vector<std::uint8_t> block(128, 0x1A);
    const auto raw = k.h.encode();
    std::copy(raw.begin(), raw.end(), block.begin());
    const auto a = packet_origin(f.ctx, block.data(), block.size());
    ASSERT_TRUE(a) << k.what;
    EXPECT_TRUE(same_address(*a, k.want)) << k.what << ": " << format_address(f.ctx, *a);
  }
  // One byte short of a header gives no address.
  EXPECT_FALSE(packet_origin(f.ctx, cases[0].h.encode().data(), 57));
}

}  // namespace
}  // namespace sv
