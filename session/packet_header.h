#pragma once
// The 58-byte header of a mail packet, in its two forms: type 2 with the date of writing,
// and the point form 2.2 with both points and both domains. The same bytes are read from
// a packet a remote sends us (its address and password) and written into the packets we
// make or re-address.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sv {

struct PacketHeader {
  static constexpr std::size_t kSize = 58;
  // A packet ends with two zero bytes after its messages.
  static constexpr std::size_t kEmptyPacketSize = kSize + 2;
  static constexpr std::uint8_t kProductCode = 0x1B;

  std::uint16_t orig_node = 0;  // 0
  std::uint16_t dest_node = 0;  // 2
  // Offsets 4 to 15. Type 2: year (full), month (0-11), day, hour, minute, second.
  // Type 2.2: origin point, destination point, then zeros.
  std::array<std::uint16_t, 6> stamp{};
  // 16. Type 2: the baud word (0); type 2.2: the sub-version, 2.
  std::uint16_t baud = 0;
  std::uint16_t packet_type = 2;  // 18
  std::uint16_t orig_net = 0;     // 20
  std::uint16_t dest_net = 0;     // 22
  std::uint8_t product = kProductCode;  // 24
  std::uint8_t revision = 0;            // 25
  std::array<std::uint8_t, 8> password{};  // 26, NUL-padded, no NUL needed
  std::uint16_t orig_zone = 0;  // 34
  std::uint16_t dest_zone = 0;  // 36
  // 38 to 57. Type 2: zeros (other writers keep their own fields here, left as found);
  // type 2.2: origin domain [8], destination domain [8], 4 zeros.
  std::array<std::uint8_t, 20> tail{};

  std::array<std::uint8_t, kSize> encode() const;
  // Nothing when fewer than kSize bytes are given.
  static std::optional<PacketHeader> decode(const std::uint8_t* data, std::size_t size);

  bool point_form() const { return baud == 2; }
  // The point form's fields: points, zeroed date words, sub-version 2 and the domains'
  // abbreviations (at most 8 characters each, no NUL needed).
  void set_point_form(std::uint16_t orig_point, std::uint16_t dest_point, const std::string& orig_domain,
                      const std::string& dest_domain);
  void set_date(int year, int month0, int day, int hour, int minute, int second);
  // At most 8 characters; the rest of the field zeros.
  void set_password(const std::string& text);
  std::string password_text() const;
};

// A new packet with no messages: the header and the two zero bytes.
std::vector<std::uint8_t> empty_packet(const PacketHeader& h);

}  // namespace sv
