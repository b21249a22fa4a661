#pragma once
// The 128-byte hello of the YooHoo handshake: what each side says of itself, and its
// framing on the line (1Fh, the packet, CRC-16/XMODEM high byte first).
#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace sv {

inline constexpr std::uint8_t kHelloStart = 0x1F;
inline constexpr std::uint8_t kHelloAck = 0x06;
inline constexpr std::uint8_t kHelloRetry = '?';

struct HelloPacket {
  static constexpr std::size_t kSize = 128;
  static constexpr std::size_t kSystemField = 60;
  static constexpr std::size_t kSysopField = 20;
  static constexpr std::size_t kPasswordField = 8;

  std::uint16_t marker = 0x6F;
  std::uint16_t layout_version = 1;
  std::uint16_t product_code = 0x1B;
  std::uint16_t version_major = 2;
  std::uint16_t version_minor = 60;
  // The raw fields: a text without a NUL ends at its width. The system field may carry
  // a domain behind the name's NUL.
  std::array<char, kSystemField> system_name{};
  std::array<char, kSysopField> sysop_name{};
  std::int16_t zone = 0, net = 0, node = 0, point = 0;
  std::array<char, kPasswordField> session_password{};
  std::uint16_t capability_bits = 0;

  std::array<std::uint8_t, kSize> encode() const;
  static HelloPacket decode(const std::array<std::uint8_t, kSize>& bytes);

  // The name: up to the first NUL, never past the field.
  std::string system_text() const;
  // The text behind the name's NUL, up to the next NUL or the field's end.
  std::string domain_text() const;
  std::string sysop_text() const;
  std::string password_text() const;

  // Writes the name (and a domain behind its NUL); both are cut to fit the field with
  // the name's NUL inside it.
  void set_system(const std::string& name, const std::string& domain = "");
  void set_sysop(const std::string& name);
  void set_password(const std::string& password);
};

// The CRC the packet travels with.
std::uint16_t hello_crc(const std::array<std::uint8_t, HelloPacket::kSize>& bytes);

}  // namespace sv
