// Drives the ZFILE information parser and the received-name rule with what a remote
// offers: reads stay within the bytes received, and the stored name is one component
// inside the inbound directory, without control bytes and not longer than allowed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/remote_input.h"
#include "session/transfer/zmodem.h"
#include "session/transfer/zmodem_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A copy of exactly the bytes received, so that a read past them is caught.
  std::vector<std::uint8_t> copy(data, data + size);
  sv::zmodem::ZmodemFileInfo f = sv::zmodem::parse_file_info(copy.data(), copy.size());
  if (f.name.size() > size) std::abort();
  if (f.size < 0) std::abort();
  std::string name = sv::inbound_name(f.name);
  if (name.empty() || name == "." || name == ".." || name.size() > sv::kMaxInboundName) std::abort();
  for (char c : name)
    if (c == '/' || c == '\\' || c == ':' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F ||
        (static_cast<unsigned char>(c) >= 0x80 && static_cast<unsigned char>(c) <= 0x9F))
      std::abort();
  return 0;
}
