#pragma once
// The blocks of the Xmodem family as bytes: the 128-byte data block with its CRC or sum,
// the header block 0 of SEAlink (SOH) and Telink (SYN), the DOS time of a Telink header,
// and the resync request a SEAlink receiver sends.
#include <array>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace sv::xmodem {

constexpr std::uint8_t SOH = 0x01, ETX = 0x03, EOT = 0x04, ACK = 0x06, NAK = 0x15, SYN = 0x16, SUB = 0x1A;
constexpr std::uint8_t XON = 0x11, XOFF = 0x13;
constexpr std::size_t kData = 128;
// Kind byte, number, complement, 128 data bytes and up to two check bytes.
using Block = std::array<std::uint8_t, 3 + kData + 2>;

// The length of a block on the wire: a SYN block and a block in checksum mode carry the
// sum (132 bytes), any other block the CRC (133).
std::size_t block_length(std::uint8_t kind, bool crc);
// Fills the check bytes behind the data by the block's kind and the mode; returns the length.
std::size_t seal_block(Block& b, bool crc);

// What a header block tells.
struct HeaderInfo {
  std::uint8_t kind = 0;
  std::int64_t size = 0;
  std::int64_t file_time = 0;  // seconds since 1970
  std::string name;            // up to its first blank or NUL, at most 16 characters, as sent
  std::string program;         // at most 15 characters, as sent
  bool overdrive = false;      // byte 40
  bool resync = false;         // byte 41
};
// The data bytes of a header block of the kind; a Telink time is read as local time.
HeaderInfo parse_header_block(const std::uint8_t* data, std::uint8_t kind);

// What goes into a header block.
struct HeaderFields {
  std::int64_t size = 0;
  std::int64_t file_time = 0;
  std::uint16_t dos_time = 0, dos_date = 0;
  std::string name;
  std::string program;
  bool overdrive = false;
  bool resync = true;
};
void build_header_block(Block& b, std::uint8_t kind, const HeaderFields& f);

// The local time that a DOS time and date word give (seconds since 1970).
std::int64_t dos_time_to_unix(std::uint16_t time, std::uint16_t date);

// SYN, the decimal digits of the block, ETX, the CRC of the digits low byte first.
std::vector<std::uint8_t> resync_request(std::int64_t block);

}  // namespace sv::xmodem
