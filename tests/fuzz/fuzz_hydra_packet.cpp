// Drives Hydra's packet reader with arbitrary line bytes under arbitrary receive options,
// and the frame decoder of each of the four framings with arbitrary stored bytes. Reading
// stays in bounds, and every packet accepted frames again under the same options and
// reads back as the same type and data.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "session/transfer/hydra_codec.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void round_trip(const sv::HydraPacket& pkt, std::uint32_t options) {
  static std::vector<std::uint8_t> out(sv::hydra_max_framed(sv::kHydraRxRawSize));
  if (pkt.length > sv::kHydraRxRawSize - 8) return;
  // Only framings the same options choose for this type come back as they were.
  if (sv::hydra_choose_format(pkt.type, options) != pkt.format) return;
  sv::HydraEncoder enc{options, 0};
  std::size_t n = sv::hydra_frame_packet(enc, pkt.data.data(), pkt.length, pkt.type, out.data(), out.size());
  check(n > 0);
  static sv::HydraDecoder dec;
  static sv::HydraPacket again;
  dec.reset(options);
  int got = 0;
  for (std::size_t i = 0; i < n; ++i)
    if (int r = sv::hydra_decode_byte(dec, out[i], again); r > 0) got = r;
  check(got == static_cast<unsigned char>(pkt.type));
  check(again.length == pkt.length && std::memcmp(again.data.data(), pkt.data.data(), pkt.length) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::uint32_t options = (static_cast<std::uint32_t>(data[1]) << 8 | data[2]) & sv::kHydraNegotiable;
  static sv::HydraPacket pkt;
  if (data[0] & 1) {
    // One stored packet of the framing the selector names.
    const char format = static_cast<char>('b' + ((data[0] >> 1) & 3));
    if (size - 3 <= sv::kHydraRxRawSize && sv::hydra_decode_frame(format, data + 3, size - 3, options, pkt))
      round_trip(pkt, options);
    return 0;
  }
  static sv::HydraDecoder dec;
  dec.reset(options);
  for (std::size_t i = 3; i < size; ++i) {
    int r = sv::hydra_decode_byte(dec, data[i], pkt);
    check(r >= -1);
    check(dec.fill <= dec.raw.size());
    if (r > 0) round_trip(pkt, options);
  }
  return 0;
}
