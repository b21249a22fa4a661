// Mail packet headers as a remote sends them in its first data block: read in each form,
// the remote's address taken from them, and written back byte for byte.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/context.h"
#include "session/fts0001.h"
#include "session/packet_header.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  sv::FakeClock clock;
  sv::Environment env;
  sv::FakeProcessRunner runner;
  sv::MemoryConsoleOut out;
  sv::Context ctx(clock, env, runner, out);
  ctx.domains.add("fidonet", "fidonet", "");
  const auto h = sv::PacketHeader::decode(data, size);
  if ((h != std::nullopt) != (size >= sv::PacketHeader::kSize)) std::abort();
  if (!h) return 0;
  const auto raw = h->encode();
  if (std::memcmp(raw.data(), data, raw.size()) != 0) std::abort();
  const auto a = sv::packet_origin(ctx, data, size);
  if (!a) std::abort();
  // A domain is one of the table's or none.
  if (a->domain != nullptr && ctx.domains.index_of(a->domain) < 0) std::abort();
  return 0;
}
