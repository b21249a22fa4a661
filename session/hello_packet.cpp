/*
 * Converts the hello between its struct form and the 128 bytes that travel on the line, field by
 * field in a fixed order with the numbers little-endian. The texts sit in fixed-width fields
 * padded with NULs; the setters clear a field before they fill it, and the text getters stop at a
 * NUL or at the field's width. The checksum is taken over the encoded bytes, so it has to be
 * computed after the last field is set.
 */
#include "session/hello_packet.h"

#include <algorithm>

#include "core/checksums.h"
#include "platform/le_record.h"

namespace sv {

namespace {

template <std::size_t N>
std::string field_text(const std::array<char, N>& f, std::size_t from = 0) {
  std::string s;
  for (std::size_t i = from; i < N && f[i] != '\0'; ++i) s += f[i];
  return s;
}

// Copies without clearing or adding a NUL, so the caller fills the field with NULs first. The at
// offset must not exceed N, or the unsigned N - at wraps round.
template <std::size_t N>
void put_text(std::array<char, N>& f, std::size_t at, const std::string& s, std::size_t max) {
  const std::size_t n = std::min({s.size(), max, N - at});
  std::copy_n(s.begin(), n, f.begin() + static_cast<std::ptrdiff_t>(at));
}

}  // namespace

std::array<std::uint8_t, HelloPacket::kSize> HelloPacket::encode() const {
  LeWriter w(kSize);
  w.u16(marker);
  w.u16(layout_version);
  w.u16(product_code);
  w.u16(version_major);
  w.u16(version_minor);
  w.bytes(system_name.data(), kSystemField);
  w.bytes(sysop_name.data(), kSysopField);
  w.i16(zone);
  w.i16(net);
  w.i16(node);
  w.i16(point);
  w.bytes(session_password.data(), kPasswordField);
  // The zero runs of 8 and 12 bytes bring the sum to 128: 10 + 60 + 20 + 8 + 8 + 8 + 2 + 12.
  w.zeros(8);
  w.u16(capability_bits);
  w.zeros(12);
  const auto v = w.take();
  std::array<std::uint8_t, kSize> out{};
  std::copy_n(v.begin(), kSize, out.begin());
  return out;
}

HelloPacket HelloPacket::decode(const std::array<std::uint8_t, kSize>& bytes) {
  LeReader r(bytes.data(), bytes.size());
  HelloPacket p;
  p.marker = r.u16();
  p.layout_version = r.u16();
  p.product_code = r.u16();
  p.version_major = r.u16();
  p.version_minor = r.u16();
  for (char& c : p.system_name) c = static_cast<char>(r.u8());
  for (char& c : p.sysop_name) c = static_cast<char>(r.u8());
  p.zone = r.i16();
  p.net = r.i16();
  p.node = r.i16();
  p.point = r.i16();
  for (char& c : p.session_password) c = static_cast<char>(r.u8());
  // These 8 bytes and the 12 after the capability bits are not kept, so encoding a decoded hello
  // writes zeros there. The marker is not checked here either.
  r.skip(8);
  p.capability_bits = r.u16();
  return p;
}

std::string HelloPacket::system_text() const { return field_text(system_name); }

std::string HelloPacket::domain_text() const {
  const auto nul = std::find(system_name.begin(), system_name.end(), '\0');
  // Without a NUL the name fills the whole field and leaves no room for a domain.
  if (nul == system_name.end()) return {};
  return field_text(system_name, static_cast<std::size_t>(nul - system_name.begin()) + 1);
}

std::string HelloPacket::sysop_text() const { return field_text(sysop_name); }
std::string HelloPacket::password_text() const { return field_text(session_password); }

void HelloPacket::set_system(const std::string& name, const std::string& domain) {
  system_name.fill('\0');
  std::size_t max_name = 58;
  if (!domain.empty()) {
    // Name and domain share the field: together at most 57 characters.
    const std::size_t dom = std::min<std::size_t>(domain.size(), 56);
    // A 10-character domain leaves the name 47 characters; a domain cut to 56 leaves it one.
    max_name = std::min<std::size_t>(max_name, 57 - dom);
    const std::size_t n = std::min(name.size(), max_name);
    put_text(system_name, 0, name, n);
    // The domain starts right behind the NUL of the name as cut, where domain_text looks for it.
    put_text(system_name, n + 1, domain, dom);
    return;
  }
  put_text(system_name, 0, name, max_name);
}

void HelloPacket::set_sysop(const std::string& name) {
  sysop_name.fill('\0');
  // 19 of the 20 bytes, so a NUL always remains; the password below may use its full width.
  put_text(sysop_name, 0, name, 19);
}

void HelloPacket::set_password(const std::string& password) {
  session_password.fill('\0');
  put_text(session_password, 0, password, kPasswordField);
}

std::uint16_t hello_crc(const std::array<std::uint8_t, HelloPacket::kSize>& bytes) {
  return compute_crc16_xmodem(bytes.data(), bytes.size());
}

}  // namespace sv
