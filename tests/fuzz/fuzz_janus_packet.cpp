// Drives Janus's packet reader with arbitrary line bytes, with a time-out wherever the
// selector byte's bits ask for one, and reads every accepted file name packet. Reading
// stays in bounds, and every packet of the protocol's types accepted frames again in both
// CRC forms and reads back as the same type and data.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "session/transfer/janus_codec.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void round_trip(const sv::JanusDecoder& got, int type) {
  static std::vector<std::uint8_t> out(sv::janus_max_framed(sv::kJanusRxBufferSize));
  for (bool crc32 : {false, true}) {
    sv::JanusEncoder enc;
    const std::size_t n =
        sv::janus_frame_packet(enc, got.buf.data(), got.length, static_cast<std::uint8_t>(type), crc32, out.data());
    check(n <= out.size());
    static sv::JanusDecoder again;
    again.reset();
    int result = 0;
    for (std::size_t i = 0; i < n; ++i)
      if (int r = sv::janus_decode_byte(again, out[i])) result = r;
    check(result == type);
    check(again.length == got.length && std::memcmp(again.buf.data(), got.buf.data(), got.length) == 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t timeouts = data[0];
  static sv::JanusDecoder dec;
  dec.reset();
  for (std::size_t i = 1; i < size; ++i) {
    int r = sv::janus_decode_byte(dec, data[i]);
    if (r == 0 && dec.waiting() && (timeouts >> (i & 7) & 1) && (i & 0x38) == 0) r = sv::janus_decode_timeout(dec);
    check(r >= 0 && r <= 0xff);
    check(dec.fill <= dec.buf.size());
    if (r != 0 && r != sv::kJanusBadPacket) {
      check(dec.length < dec.buf.size());
      if (r == sv::kJanusFileName) {
        const sv::JanusFileOffer o = sv::janus_parse_file_name(dec.buf.data(), dec.length);
        check(o.name.size() + o.info.size() <= dec.length);
      }
      // Senders write the type unescaped: only the packet types, A to J, can go out again
      // as they came (a remote may still escape any byte into the type's place).
      if (r >= 'A' && r <= 'J') round_trip(dec, r);
    }
  }
  return 0;
}
