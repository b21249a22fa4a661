// Drives the Zmodem header reader with arbitrary line bytes, as a remote sends them: it
// must stay in bounds, end on every input, and report a type only for a header whose CRC
// held (checked by writing the header again and reading it back).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "session/transfer/zmodem_codec.h"

using namespace sv::zmodem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  MemorySource src(data, size);
  Decoder d(src);
  d.garbage_allowance = 2400;
  for (int i = 0; i < 64; ++i) {
    Header h{};
    int r = d.get_header(h);
    if (r == kTimeout) break;
    if (r < 0 || r == ZCAN) continue;
    // A binary header broken by a ZDLE sequence hands the escaped reader's code up.
    if (r > 0x1FF) std::abort();
    if (r > 0xFF) continue;
    // A header that was accepted reads back the same from our own encoding of it.
    Encoder e;
    e.crc32_allowed = d.rx_crc32;
    std::vector<std::uint8_t> again;
    if (d.rx_frame_kind == ZHEX) e.hex_header(again, r, h);
    else e.binary_header(again, r, h);
    MemorySource src2(again.data(), again.size());
    Decoder d2(src2);
    Header h2{};
    if (d2.get_header(h2) != r || h2 != h) std::abort();
  }
  return 0;
}
