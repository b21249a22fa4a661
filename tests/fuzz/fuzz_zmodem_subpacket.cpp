// Drives the Zmodem subpacket reader with arbitrary data after a header of either CRC
// form: nothing may be written past the buffer's maximum (guard bytes around it), and an
// accepted subpacket encodes back to bytes that read as the same data.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "session/transfer/zmodem_codec.h"

using namespace sv::zmodem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const bool crc32 = data[0] & 1;
  const std::size_t max = 1 + (static_cast<std::size_t>(data[1]) << 4);
  MemorySource src(data + 2, size - 2);
  Decoder d(src);
  d.rx_frame_kind = crc32 ? ZBIN32 : ZBIN;
  std::vector<std::uint8_t> buf(max + 32, 0xA5);
  for (int i = 0; i < 16; ++i) {
    int r = d.read_subpacket(buf.data() + 16, max);
    for (std::size_t k = 0; k < 16; ++k)
      if (buf[k] != 0xA5 || buf[16 + max + k] != 0xA5) std::abort();
    if (r == kTimeout) break;
    if (r < GOTCRCE || r > GOTCRCW) continue;
    if (d.count() > max) std::abort();
    Encoder e;
    e.tx_crc32 = crc32;
    std::vector<std::uint8_t> again;
    e.subpacket(again, buf.data() + 16, d.count(), static_cast<std::uint8_t>(r));
    MemorySource src2(again.data(), again.size());
    Decoder d2(src2);
    d2.rx_frame_kind = d.rx_frame_kind;
    std::vector<std::uint8_t> buf2(max);
    if (d2.read_subpacket(buf2.data(), max) != r || d2.count() != d.count() ||
        std::memcmp(buf2.data(), buf.data() + 16, d.count()) != 0)
      std::abort();
  }
  return 0;
}
