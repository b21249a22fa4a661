#pragma once
// The checksums of the transfer protocols: CRC-16/XMODEM (non-reflected, 1021h), the
// reflected CRC-16 tables a protocol builds for itself (Hydra: 8408h), CRC-32 (reflected,
// EDB88320h, as in IEEE 802.3) and the 8-bit sum of Xmodem.
#include <array>
#include <cstddef>
#include <cstdint>

namespace sv {

using Crc16Table = std::array<std::uint16_t, 256>;
using Crc32Table = std::array<std::uint32_t, 256>;

// The table of a reflected CRC-16 with the given polynomial.
void crc16_build_table(Crc16Table& table, std::uint16_t polynomial);
// Reflected update with the caller's table; no initial or final XOR.
std::uint16_t crc16_update_block(const Crc16Table& table, std::uint16_t crc, const std::uint8_t* buf,
                                 std::size_t len);
// Reflected 32-bit update with the caller's table; no initial or final XOR. With the
// CRC-32 table of crc32_table() it runs sixteen bytes per step.
std::uint32_t crc32_update_block(const Crc32Table& table, std::uint32_t crc, const std::uint8_t* buf,
                                 std::size_t len);

// The CRC-16/XMODEM and CRC-32 tables (constant data).
const Crc16Table& crc16_xmodem_table();
const Crc32Table& crc32_table();

// CRC-16/XMODEM: starts at 0, no final XOR.
std::uint16_t compute_crc16_xmodem(const std::uint8_t* buf, std::size_t len);
// The same rule continued from a crc (Zmodem and Janus check their blocks in pieces):
// carry-less multiplication where the processor has it, else slicing by eight.
std::uint16_t crc16_xmodem_update(std::uint16_t crc, const std::uint8_t* buf, std::size_t len);
// Its two methods, for tests that compare them (false: no carry-less multiplication).
std::uint16_t crc16_xmodem_update_tables(std::uint16_t crc, const std::uint8_t* buf, std::size_t len);
bool crc16_xmodem_update_clmul(std::uint16_t crc, const std::uint8_t* buf, std::size_t len, std::uint16_t& out);
// One byte of it.
inline std::uint16_t crc16_xmodem_byte(std::uint16_t crc, std::uint8_t b) {
  return static_cast<std::uint16_t>(crc16_xmodem_table()[((crc >> 8) ^ b) & 0xff] ^ (crc << 8));
}

// CRC-32 without initial or final XOR: carry-less multiplication where the processor
// has it (chosen at run time), else slicing by sixteen, then eight.
std::uint32_t crc32_update(std::uint32_t crc, const std::uint8_t* buf, std::size_t len);
inline std::uint32_t crc32_byte(std::uint32_t crc, std::uint8_t b) {
  return crc32_table()[(crc ^ b) & 0xff] ^ (crc >> 8);
}
// The two methods behind crc32_update, for tests that compare them: the tables, and
// carry-less multiplication (false when the processor lacks it).
std::uint32_t crc32_update_tables(std::uint32_t crc, const std::uint8_t* buf, std::size_t len);
bool crc32_update_clmul(std::uint32_t crc, const std::uint8_t* buf, std::size_t len, std::uint32_t& out);
// The whole IEEE 802.3 CRC-32: starts at FFFFFFFFh, inverted at the end.
std::uint32_t crc32_ieee(const std::uint8_t* buf, std::size_t len);

// The Xmodem checksum: the sum of the bytes, 8 bits.
std::uint8_t checksum8(const std::uint8_t* buf, std::size_t len);

}  // namespace sv
