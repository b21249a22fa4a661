// Feeds what a telnet caller sends to the telnet decoder in pieces: the data left is
// never longer than what came in, replies stay within their bound however the caller
// floods, and every IAC of encoded data survives a decode.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/fossil_telnet.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  sv::TelnetCodec codec;
  sv::ByteQueue replies;
  codec.start(replies);
  const std::size_t offer = replies.size();
  std::vector<std::uint8_t> buf(data, data + size);
  // Split where the first byte says, so commands cut across reads are exercised.
  const std::size_t cut = size ? data[0] % (size + 1) : 0;
  std::size_t kept = codec.decode(buf.data(), cut, replies);
  kept += codec.decode(buf.data() + cut, size - cut, replies);
  if (kept > size) std::abort();
  if (replies.size() - offer > sv::TelnetCodec::kMaxReplyBytes) std::abort();

  // Data through the encoder comes back unchanged through a fresh decoder.
  sv::ByteQueue wire;
  sv::TelnetCodec::encode(data, size, wire);
  std::vector<std::uint8_t> back(wire.data(), wire.data() + wire.size());
  sv::TelnetCodec other;
  sv::ByteQueue ignored;
  const std::size_t n = other.decode(back.data(), back.size(), ignored);
  if (n != size || (size && std::memcmp(back.data(), data, size) != 0)) std::abort();
  return 0;
}
