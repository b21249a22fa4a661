// The 128 data bytes of a header block 0 (SEAlink or Telink) as a remote fills them: the
// reader stays within them, and the name it gives becomes a stored name that is one
// component without control bytes.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/remote_input.h"
#include "session/transfer/xmodem_block.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 + sv::xmodem::kData) return 0;
  // A copy of exactly the block's data, so that a read past it is caught.
  std::vector<std::uint8_t> block(data + 1, data + 1 + sv::xmodem::kData);
  const std::uint8_t kind = (data[0] & 1) ? sv::xmodem::SYN : sv::xmodem::SOH;
  sv::xmodem::HeaderInfo h = sv::xmodem::parse_header_block(block.data(), kind);
  if (h.name.size() > 16 || h.program.size() > 15) std::abort();
  if (h.name.find(' ') != std::string::npos || h.name.find('\0') != std::string::npos) std::abort();
  std::string stored = sv::inbound_name(h.name);
  if (stored.empty() || stored == "." || stored == ".." || stored.size() > sv::kMaxInboundName) std::abort();
  for (char c : stored)
    if (c == '/' || c == '\\' || c == ':' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F) std::abort();
  // What we would send for the same fields reads back the same.
  sv::xmodem::HeaderFields f;
  f.size = h.size;
  f.file_time = h.file_time;
  f.name = h.name;
  f.program = h.program.substr(0, 14);
  f.overdrive = h.overdrive;
  sv::xmodem::Block b{};
  sv::xmodem::build_header_block(b, sv::xmodem::SOH, f);
  sv::xmodem::HeaderInfo again = sv::xmodem::parse_header_block(b.data() + 3, sv::xmodem::SOH);
  if (again.name != h.name || again.size != h.size || again.program != f.program) std::abort();
  return 0;
}
