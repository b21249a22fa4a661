// Arbitrary bytes into the EMSI packet receiver (the answering side): it never reads
// past its buffers, and gives up within its one-minute limit (and the few seconds a
// packet under way may take beyond it).
#include <cstdlib>

#include "session/emsi.h"
#include "tests/fuzz/fuzz_session_line.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  sv::fuzz::Bench b(data, size);
  sv::Session s;
  sv::build_our_protocols(b.ctx, s);
  const int r = sv::emsi_recv_dat(b.ctx, s, size > 0 && (data[0] & 1));
  if (r != 0 && r != 1) std::abort();
  if (s.remote_address_count > static_cast<std::int16_t>(sv::kRemoteAddressSlots)) std::abort();
  if (b.clock.monotonic_ms() > 90'000) std::abort();
  return 0;
}
