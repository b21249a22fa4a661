#pragma once
// Janus's packet layer without a line or a clock: the framing with its escapes and its
// two CRC forms, the resumable packet reader, the little-endian fields and the file
// information text. The machine (janus.h) drives it; the fuzz target and the bench use it
// alone.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sv {

// Packet types: the byte in front of the end mark.
enum JanusPacketType : std::uint8_t {
  kJanusFileName = 'A',
  kJanusNameAnswer = 'B',
  kJanusData = 'C',
  kJanusResend = 'D',
  kJanusEofAnswer = 'E',
  kJanusHalt = 'F',
  kJanusHaltAnswer = 'G',
  kJanusRequest = 'H',
  kJanusRequestDone = 'I',
  kJanusRequestDoneAnswer = 'J',
};
// The reader's result for a packet that did not check out.
constexpr int kJanusBadPacket = 0x40;

constexpr std::uint8_t kJanusDle = 0x10;
constexpr std::uint8_t kJanusStart16 = '!';
constexpr std::uint8_t kJanusEnd = '"';
constexpr std::uint8_t kJanusStart32 = '#';

// Capability bits of the file name packet.
constexpr std::uint8_t kJanusCapCrc32 = 0x80;
constexpr std::uint8_t kJanusCapRequests = 0x40;
constexpr std::uint8_t kJanusOurCaps = kJanusCapCrc32 | kJanusCapRequests;

// Sizes: a data block, the received packet (data and type), the packet being sent.
constexpr std::size_t kJanusMaxBlock = 2048;
constexpr std::size_t kJanusRxBufferSize = 2056;
constexpr std::size_t kJanusTxBufferSize = 4104;
// The framing of len data bytes at its worst: every data and CRC byte escaped.
constexpr std::size_t janus_max_framed(std::size_t len) { return 2 + 2 * len + 1 + 2 + 8; }

// CRC-16/XMODEM from 0, and the IEEE CRC-32 from FFFFFFFFh without the final complement.
std::uint16_t janus_crc16(const std::uint8_t* data, std::size_t len, std::uint16_t crc = 0);
std::uint32_t janus_crc32(const std::uint8_t* data, std::size_t len, std::uint32_t crc = 0xffffffffu);

// What the sender remembers across packets: the last byte put on the line through the
// escape rule (a CR right behind '@' is escaped).
struct JanusEncoder {
  std::uint8_t last_sent = 0;
};
// Frames data and type into out (room for janus_max_framed(len)); returns the length.
// 'A' packets always go with CRC-16, whatever crc32 asks.
std::size_t janus_frame_packet(JanusEncoder& enc, const std::uint8_t* data, std::size_t len, std::uint8_t type,
                               bool crc32, std::uint8_t* out);

// The reader of the byte stream. A packet cut off between reads is continued by the next
// byte; waiting() tells the caller that a byte must be waited for (inside an escape or
// the CRC), and janus_decode_timeout() that it did not come.
struct JanusDecoder {
  enum Stage : std::uint8_t { kIdle, kData, kCrc };
  Stage stage = kIdle;
  bool escape = false;
  bool crc32 = false;
  std::uint16_t crc16_value = 0;
  std::uint32_t crc32_value = 0;
  std::uint32_t crc_in = 0;
  std::uint8_t crc_got = 0;
  std::size_t fill = 0;
  // Data bytes of the last good packet (its type not counted), at the start of buf.
  std::size_t length = 0;
  std::array<std::uint8_t, kJanusRxBufferSize> buf{};
  // Packets dropped (bad CRC, too long, cut by a new start or a time-out).
  std::uint64_t bad_packets = 0;

  bool waiting() const { return escape || stage == kCrc; }
  void reset() {
    stage = kIdle;
    escape = false;
    fill = 0;
  }
};
// One byte from the line: the type of a packet it completed, kJanusBadPacket, or 0.
int janus_decode_byte(JanusDecoder& dec, std::uint8_t byte);
// The awaited byte did not come: kJanusBadPacket when a packet was in progress, else 0.
int janus_decode_timeout(JanusDecoder& dec);

// Little-endian 32-bit fields (positions and stamps).
void janus_put32(std::uint8_t* out, std::uint32_t v);
std::uint32_t janus_get32(const std::uint8_t* in);

// The file name packet: name, NUL, "%lu %lo %o" (size, time, mode), NUL, capability
// byte. An empty name and empty information offer nothing (the end of our files).
std::size_t janus_build_file_name(std::uint8_t* out, std::size_t room, std::string_view name, std::uint64_t size,
                                  std::uint64_t time, unsigned mode, std::uint8_t caps);
std::size_t janus_build_no_more_files(std::uint8_t* out, std::uint8_t caps);
struct JanusFileOffer {
  std::string name;
  std::string info;
  // The capability byte behind the information, when the packet holds one.
  std::optional<std::uint8_t> caps;
  // Size (-1 unreadable) and time read with "%ld %lo".
  std::int64_t size = -1;
  std::uint64_t time = 0;
};
JanusFileOffer janus_parse_file_name(const std::uint8_t* data, std::size_t len);

// The rate tables: the wait for a byte inside a packet, and the largest block (never 0).
int janus_timeout_for_rate(std::uint32_t rate);
std::uint32_t janus_max_block_for_rate(std::uint32_t rate);

}  // namespace sv
