/*
 * Turns a packet's data and type into an escaped frame with a CRC, and takes such frames apart
 * again one received byte at a time. What must last between calls lives in the encoder and decoder
 * passed in, so two sessions can run side by side. Both directions have to agree on the escape by
 * XOR 40h, on a CRC over the data and then the type, and on sending that CRC high byte first. The
 * rest builds and parses file name packets and derives time-out and block size from the line rate.
 */
#include "session/transfer/janus_codec.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "core/checksums.h"

namespace sv {

namespace {

constexpr std::uint8_t kXon = 0x11;
constexpr std::uint8_t kXoff = 0x13;
constexpr std::uint8_t kCr = 0x0d;

// One byte through the escape rule.
inline std::uint8_t* put_escaped(JanusEncoder& enc, std::uint8_t b, std::uint8_t* out) {
  // last_sent carries over between packets, so a CR opening one is judged by the last CRC byte of
  // the packet before; type and marks bypass it.
  if (b == kJanusDle || b == kXon || b == kXoff || (b == kCr && enc.last_sent == '@')) {
    *out++ = kJanusDle;
    b ^= 0x40;
  }
  *out++ = b;
  enc.last_sent = b;
  return out;
}

int bad(JanusDecoder& d) {
  ++d.bad_packets;
  return kJanusBadPacket;
}

// The CRC start values must match the defaults of janus_crc16 and janus_crc32. The next data byte
// overwrites buf, so a finished packet must be used before more bytes are fed.
void begin(JanusDecoder& d, bool crc32) {
  d.stage = JanusDecoder::kData;
  d.crc32 = crc32;
  d.crc16_value = 0;
  d.crc32_value = 0xffffffffu;
  d.fill = 0;
  d.crc_in = 0;
  d.crc_got = 0;
}

}  // namespace

std::uint16_t janus_crc16(const std::uint8_t* data, std::size_t len, std::uint16_t crc) {
  return crc16_xmodem_update(crc, data, len);
}

std::uint32_t janus_crc32(const std::uint8_t* data, std::size_t len, std::uint32_t crc) {
  return crc32_update(crc, data, len);
}

std::size_t janus_frame_packet(JanusEncoder& enc, const std::uint8_t* data, std::size_t len, std::uint8_t type,
                               bool crc32, std::uint8_t* out) {
  if (type == kJanusFileName) crc32 = false;
  std::uint8_t* p = out;
  *p++ = kJanusDle;
  *p++ = crc32 ? kJanusStart32 : kJanusStart16;
  for (std::size_t i = 0; i < len; ++i) p = put_escaped(enc, data[i], p);
  *p++ = type;
  *p++ = kJanusDle;
  *p++ = kJanusEnd;
  if (crc32) {
    const std::uint32_t c = janus_crc32(&type, 1, janus_crc32(data, len));
    for (int shift = 24; shift >= 0; shift -= 8) p = put_escaped(enc, static_cast<std::uint8_t>(c >> shift), p);
  } else {
    // The type continues the CRC of the data. A result of 1011h leaves as 10h 50h 10h 51h.
    const std::uint16_t c = janus_crc16(&type, 1, janus_crc16(data, len));
    p = put_escaped(enc, static_cast<std::uint8_t>(c >> 8), p);
    p = put_escaped(enc, static_cast<std::uint8_t>(c), p);
  }
  return static_cast<std::size_t>(p - out);
}

int janus_decode_byte(JanusDecoder& d, std::uint8_t b) {
  if (!d.escape && b == kJanusDle) {
    d.escape = true;
    return 0;
  }
  if (d.escape) {
    d.escape = false;
    b ^= 0x40;
    // The marks have been through the XOR too: '!' 21h shows as 61h, '"' 22h as 62h, '#' 23h as
    // 63h. Other escaped bytes go on as plain ones, 50h as 10h.
    if (b == 0x61 || b == 0x63) {
      // A new start: whatever was being assembled is lost, the new packet goes on.
      const bool cut = d.stage != JanusDecoder::kIdle;
      // The new packet is already open when the cut one is reported as bad, so the reader must not
      // be reset on that result.
      begin(d, b == 0x63);
      return cut ? bad(d) : 0;
    }
    if (b == 0x62) {
      if (d.stage == JanusDecoder::kData) {
        d.stage = JanusDecoder::kCrc;
        return 0;
      }
      if (d.stage == JanusDecoder::kCrc) {
        d.stage = JanusDecoder::kIdle;
        return bad(d);
      }
      return 0;
    }
  }
  switch (d.stage) {
    case JanusDecoder::kIdle:
      return 0;
    case JanusDecoder::kData:
      // The type is stored like data, as the end mark follows it, so 2056 bytes hold at most 2055
      // of data. One more drops the packet, and idle skips its remainder.
      if (d.fill >= d.buf.size()) {
        d.stage = JanusDecoder::kIdle;
        return bad(d);
      }
      d.buf[d.fill++] = b;
      if (d.crc32)
        d.crc32_value = crc32_byte(d.crc32_value, b);
      else
        d.crc16_value = crc16_xmodem_byte(d.crc16_value, b);
      return 0;
    case JanusDecoder::kCrc: {
      d.crc_in = (d.crc_in << 8) | b;
      if (++d.crc_got < (d.crc32 ? 4 : 2)) return 0;
      d.stage = JanusDecoder::kIdle;
      const bool ok = d.crc32 ? d.crc_in == d.crc32_value : d.crc_in == d.crc16_value;
      // A packet needs its type; a type of 0 would read as "nothing yet".
      if (!ok || d.fill == 0 || d.buf[d.fill - 1] == 0) return bad(d);
      d.length = d.fill - 1;
      return d.buf[d.fill - 1];
    }
  }
  return 0;
}

int janus_decode_timeout(JanusDecoder& d) {
  // Cleared even when idle, or the next byte would be taken as escaped.
  d.escape = false;
  if (d.stage == JanusDecoder::kIdle) return 0;
  d.stage = JanusDecoder::kIdle;
  return bad(d);
}

void janus_put32(std::uint8_t* out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint32_t janus_get32(const std::uint8_t* in) {
  return static_cast<std::uint32_t>(in[0]) | static_cast<std::uint32_t>(in[1]) << 8 |
         static_cast<std::uint32_t>(in[2]) << 16 | static_cast<std::uint32_t>(in[3]) << 24;
}

std::size_t janus_build_file_name(std::uint8_t* out, std::size_t room, std::string_view name, std::uint64_t size,
                                  std::uint64_t time, unsigned mode, std::uint8_t caps) {
  char info[64];
  const int n = std::snprintf(info, sizeof info, "%" PRIu64 " %" PRIo64 " %o", size, time, mode);
  const std::size_t info_len = n > 0 ? static_cast<std::size_t>(n) : 0;
  // Only the name is cut; room must hold the information and 3 bytes more. Room 300 with "1024 0
  // 644" (10 bytes) leaves 287 for the name.
  const std::size_t name_len = std::min(name.size(), room > info_len + 3 ? room - info_len - 3 : 0);
  std::uint8_t* p = out;
  std::memcpy(p, name.data(), name_len);
  p += name_len;
  *p++ = 0;
  std::memcpy(p, info, info_len);
  p += info_len;
  *p++ = 0;
  *p++ = caps;
  return static_cast<std::size_t>(p - out);
}

std::size_t janus_build_no_more_files(std::uint8_t* out, std::uint8_t caps) {
  out[0] = 0;
  out[1] = 0;
  out[2] = caps;
  return 3;
}

JanusFileOffer janus_parse_file_name(const std::uint8_t* data, std::size_t len) {
  JanusFileOffer o;
  const char* p = reinterpret_cast<const char*>(data);
  std::size_t i = 0;
  while (i < len && data[i] != 0) ++i;
  o.name.assign(p, i);
  if (i < len) ++i;
  const std::size_t info_start = i;
  while (i < len && data[i] != 0) ++i;
  o.info.assign(p + info_start, i - info_start);
  if (i < len) ++i;
  if (i < len) o.caps = data[i];
  long long size = -1;
  unsigned long long time = 0;
  // A size alone is enough and leaves time 0. Empty information, as in the no-more-files packet,
  // keeps size at -1.
  if (std::sscanf(o.info.c_str(), "%lld %llo", &size, &time) >= 1 && size >= 0) {
    o.size = size;
    o.time = time;
  }
  return o;
}

int janus_timeout_for_rate(std::uint32_t rate) {
  if (rate > 9600) return 30;
  // 1200 bit/s gives 34 seconds; 2400 gives 17, raised to 30. Rate 0 must not reach the division.
  const std::uint32_t t = rate ? 40960u / rate : 0;
  return static_cast<int>(std::max<std::uint32_t>(t, 30));
}

// 2400 bit/s gives 8 * 128 = 1024 bytes; 4800 reaches the limit of 2048.
std::uint32_t janus_max_block_for_rate(std::uint32_t rate) {
  if (rate > 9600) return kJanusMaxBlock;
  // Below 300 bit/s the rule gives nothing; a block of 128 still moves data there.
  return std::clamp<std::uint32_t>((rate / 300) * 128, 128, kJanusMaxBlock);
}

}  // namespace sv
