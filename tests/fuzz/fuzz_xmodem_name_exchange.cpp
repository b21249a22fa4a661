// Arbitrary line bytes as the sender's side of the file-name exchange: the receiver ends
// within its tries, keeps at most 11 characters, and the file name they give is judged by
// the received-file rule into one component inside the inbound.
#include <cstdlib>
#include <string>

#include "core/remote_input.h"
#include "session/transfer/xmodem.h"
#include "tests/fuzz/fuzz_session_line.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  sv::fuzz::Bench b(data, size, 200'000);
  std::string eleven;
  int r = sv::receive_file_name(b.ctx, eleven);
  if (r != 0 && r != -1 && r != -9 && r != -10) std::abort();
  if (eleven.size() > 11) std::abort();
  if (b.clock.monotonic_ms() > 200'000 + 60'000) std::abort();
  std::string name = sv::file_name_of_exchange(eleven);
  if (name.size() > 12) std::abort();
  std::string stored = sv::inbound_name(name);
  if (stored.empty() || stored == "." || stored == "..") std::abort();
  for (char c : stored)
    if (c == '/' || c == '\\' || c == ':' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F) std::abort();
  // The exchange form of any name is 11 characters without blanks inside the parts.
  if (sv::exchange_name_of(name).size() != 11) std::abort();
  return 0;
}
