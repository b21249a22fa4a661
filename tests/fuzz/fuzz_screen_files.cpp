// Drives the readers of the activity window file and of a Squish message base with
// arbitrary bytes: they must stay in bounds, end on any frame chain, and whatever the
// activity reader accepts must encode back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/screen/activity_window.h"
#include "core/screen/netmail_check.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The activity file, for the geometry its own header claims and for a fixed one.
  if (size >= 8) {
    const int lines = data[4] | (data[5] << 8);
    const int length = data[6] | (data[7] << 8);
    for (auto [l, n] : {std::pair{lines, length}, std::pair{10, 80}}) {
      sv::ActivityHistory h;
      if (sv::decode_activity_file(data, size, l, n, h) == sv::ActivityFault::kNone) {
        check(h.next >= 0 && h.next < h.lines && h.top >= 0 && h.top < h.lines);
        const auto again = sv::encode_activity_file(h);
        check(again.size() == size && std::memcmp(again.data(), data, size) == 0);
      }
    }
  }

  // The same bytes as a Squish base.
  std::uint64_t reads = 0;
  const sv::SquishScan scan = sv::scan_squish_base(
      [&](std::uint64_t at, std::uint8_t* out, std::size_t n) {
        ++reads;
        if (at > size || n > size - at) return false;
        std::memcpy(out, data + at, n);
        return true;
      },
      size);
  check(reads <= size / sv::kSquishFrameHeaderSize + 3);
  check(scan.unread >= 0 && static_cast<std::uint64_t>(scan.unread) <= reads);
  check(scan.fault == sv::SquishFault::kNone || scan.unread == 0);
  return 0;
}
