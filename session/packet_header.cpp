/*
 * Reads and writes the 58-byte packet header as little-endian fields, with encode and decode
 * walking the same order so that a header survives the round trip unchanged. Both header forms
 * share one layout: the date words and the points occupy the same stamp field, and the baud word
 * tells which is meant. The setters change only their own fields, so whichever of the date and the
 * point form is set last decides what stamp holds.
 */
#include "session/packet_header.h"

#include "platform/le_record.h"

namespace sv {

std::array<std::uint8_t, PacketHeader::kSize> PacketHeader::encode() const {
  LeWriter w(kSize);
  w.u16(orig_node);
  w.u16(dest_node);
  for (std::uint16_t v : stamp) w.u16(v);
  w.u16(baud);
  w.u16(packet_type);
  w.u16(orig_net);
  w.u16(dest_net);
  w.u8(product);
  w.u8(revision);
  w.bytes(password.data(), password.size());
  w.u16(orig_zone);
  w.u16(dest_zone);
  w.bytes(tail.data(), tail.size());
  std::array<std::uint8_t, kSize> out{};
  const auto& d = w.data();
  for (std::size_t i = 0; i < kSize && i < d.size(); ++i) out[i] = d[i];
  return out;
}

std::optional<PacketHeader> PacketHeader::decode(const std::uint8_t* data, std::size_t size) {
  // A longer block is fine: only its first 58 bytes are read, so the start of a packet can be
  // passed as it is. The packet type is not checked.
  if (data == nullptr || size < kSize) return std::nullopt;
  LeReader r(data, kSize);
  PacketHeader h;
  h.orig_node = r.u16();
  h.dest_node = r.u16();
  for (std::uint16_t& v : h.stamp) v = r.u16();
  h.baud = r.u16();
  h.packet_type = r.u16();
  h.orig_net = r.u16();
  h.dest_net = r.u16();
  h.product = r.u8();
  h.revision = r.u8();
  r.bytes(h.password.data(), h.password.size());
  h.orig_zone = r.u16();
  h.dest_zone = r.u16();
  r.bytes(h.tail.data(), h.tail.size());
  if (!r.ok()) return std::nullopt;
  return h;
}

void PacketHeader::set_point_form(std::uint16_t orig_point, std::uint16_t dest_point, const std::string& orig_domain,
                                  const std::string& dest_domain) {
  // Overwrites any date set before; packet_type stays as it is, since baud alone marks this form.
  stamp = {orig_point, dest_point, 0, 0, 0, 0};
  baud = 2;
  tail.fill(0);
  for (std::size_t i = 0; i < 8 && i < orig_domain.size(); ++i) tail[i] = static_cast<std::uint8_t>(orig_domain[i]);
  // The destination domain starts at tail[8], offset 46 of the header; a shorter name keeps the
  // zeros of the fill behind it.
  for (std::size_t i = 0; i < 8 && i < dest_domain.size(); ++i) tail[8 + i] = static_cast<std::uint8_t>(dest_domain[i]);
}

void PacketHeader::set_date(int year, int month0, int day, int hour, int minute, int second) {
  // Leaves baud alone, so on a header already in point form the year and month would be read as
  // the two points.
  stamp = {static_cast<std::uint16_t>(year),   static_cast<std::uint16_t>(month0),
           static_cast<std::uint16_t>(day),    static_cast<std::uint16_t>(hour),
           static_cast<std::uint16_t>(minute), static_cast<std::uint16_t>(second)};
}

void PacketHeader::set_password(const std::string& text) {
  password.fill(0);
  for (std::size_t i = 0; i < password.size() && i < text.size(); ++i) password[i] = static_cast<std::uint8_t>(text[i]);
}

std::string PacketHeader::password_text() const {
  std::string s;
  for (std::uint8_t c : password) {
    // A password of the full 8 characters has no zero byte, and the loop then ends at the field's
    // width.
    if (c == 0) break;
    s += static_cast<char>(c);
  }
  return s;
}

std::vector<std::uint8_t> empty_packet(const PacketHeader& h) {
  const auto head = h.encode();
  std::vector<std::uint8_t> v(head.begin(), head.end());
  // These two zero bytes stand where the next message would begin and bring the packet to
  // kEmptyPacketSize, 60 bytes.
  v.push_back(0);
  v.push_back(0);
  return v;
}

}  // namespace sv
