/*
 * Turns header fields, check bytes and resync requests into wire bytes and reads headers back,
 * without touching the line itself. Builders work on a whole block, whose data starts at offset 3,
 * while the parser takes a pointer to the data alone. A built header has no check bytes yet:
 * seal_block must come last, once kind and data are final.
 */
#include "session/transfer/xmodem_block.h"

#include <algorithm>
#include <cstring>

#include "core/checksums.h"

namespace sv::xmodem {

namespace {

std::uint32_t le32(const std::uint8_t* p) {
  // Each byte is widened before its shift, since a top byte of 0x80 or more would not fit a signed
  // int.
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

void put_le32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

std::size_t block_length(std::uint8_t kind, bool crc) { return kind == SYN || !crc ? 132 : 133; }

std::size_t seal_block(Block& b, bool crc) {
  const std::uint8_t* data = b.data() + 3;
  // The check covers the 128 data bytes only, not the kind or the block number. The CRC goes out
  // high byte first, the reverse of resync_request.
  if (b[0] == SYN || !crc) {
    b[131] = checksum8(data, kData);
    return 132;
  }
  std::uint16_t c = compute_crc16_xmodem(data, kData);
  b[131] = static_cast<std::uint8_t>(c >> 8);
  b[132] = static_cast<std::uint8_t>(c);
  return 133;
}

std::int64_t dos_time_to_unix(std::uint16_t time, std::uint16_t date) {
  std::tm tm{};
  // A date word of 0x2821 gives year 20 + 80 = 100 (2000), month 0 (January) and day 1; a time
  // word of 0x6000 gives 12:00:00. Seconds are stored halved, so odd ones are lost.
  tm.tm_year = (date >> 9) + 80;
  tm.tm_mon = ((date >> 5) & 15) - 1;
  tm.tm_mday = date & 31;
  tm.tm_hour = time >> 11;
  tm.tm_min = (time >> 5) & 63;
  tm.tm_sec = (time & 31) * 2;
  // The daylight flag is the one in force at that moment, as the local clock tells it.
  tm.tm_isdst = -1;
  std::time_t t = std::mktime(&tm);
  return t == static_cast<std::time_t>(-1) ? 0 : static_cast<std::int64_t>(t);
}

HeaderInfo parse_header_block(const std::uint8_t* d, std::uint8_t kind) {
  HeaderInfo h;
  h.kind = kind;
  // Read as signed 32 bits: four bytes of 0xFF give -1, so a size can come out negative.
  h.size = static_cast<std::int32_t>(le32(d));
  if (kind == SYN)
    h.file_time = dos_time_to_unix(static_cast<std::uint16_t>(d[4] | d[5] << 8),
                                   static_cast<std::uint16_t>(d[6] | d[7] << 8));
  else
    h.file_time = le32(d + 4);
  for (int i = 8; i < 24 && d[i] != ' ' && d[i] != 0; ++i) h.name += static_cast<char>(d[i]);
  for (int i = 25; i < 40 && d[i] != 0; ++i) h.program += static_cast<char>(d[i]);
  h.overdrive = d[40] != 0;
  h.resync = d[41] != 0;
  return h;
}

void build_header_block(Block& b, std::uint8_t kind, const HeaderFields& f) {
  b.fill(0);
  b[0] = kind;
  b[1] = 0;
  b[2] = 0xFF;
  std::uint8_t* d = b.data() + 3;
  put_le32(d, static_cast<std::uint32_t>(f.size));
  // At most 14 characters, so data byte 39 stays zero and ends the name before the flag at byte
  // 40.
  std::memcpy(d + 25, f.program.data(), std::min<std::size_t>(f.program.size(), 14));
  if (kind == SYN) {
    // The blanks must be laid down before the name is copied over them at the end; A.ZIP is then
    // followed by 11 blanks.
    std::memset(d + 8, ' ', 16);
    d[4] = static_cast<std::uint8_t>(f.dos_time);
    d[5] = static_cast<std::uint8_t>(f.dos_time >> 8);
    d[6] = static_cast<std::uint8_t>(f.dos_date);
    d[7] = static_cast<std::uint8_t>(f.dos_date >> 8);
    d[41] = 1;
  } else {
    put_le32(d + 4, static_cast<std::uint32_t>(f.file_time));
    d[40] = f.overdrive ? 1 : 0;
    d[41] = f.resync ? 1 : 0;
    d[42] = 1;
  }
  std::memcpy(d + 8, f.name.data(), std::min<std::size_t>(f.name.size(), 16));
}

std::vector<std::uint8_t> resync_request(std::int64_t block) {
  std::string digits = std::to_string(block);
  std::vector<std::uint8_t> out(digits.size() + 4);
  out[0] = SYN;
  std::memcpy(out.data() + 1, digits.data(), digits.size());
  out[digits.size() + 1] = ETX;
  // Cuts the buffer back to SYN, digits and ETX so that the CRC bytes can be appended. Block 12
  // gives six bytes: SYN, '1', '2', ETX, CRC low, CRC high.
  out.resize(digits.size() + 2);
  std::uint16_t c = compute_crc16_xmodem(reinterpret_cast<const std::uint8_t*>(digits.data()), digits.size());
  out.push_back(static_cast<std::uint8_t>(c));
  out.push_back(static_cast<std::uint8_t>(c >> 8));
  return out;
}

}  // namespace sv::xmodem
