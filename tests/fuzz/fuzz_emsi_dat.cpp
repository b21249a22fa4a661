// Arbitrary EMSI_DAT packets into the parser: the remote's texts stay within their
// widths and hold no control characters, and the address list stays in its table.
#include <cstdlib>
#include <string>
#include <string_view>

#include "session/emsi.h"
#include "session/emsi_codec.h"
#include "tests/fuzz/fuzz_session_line.h"

namespace {

void check_text(const std::string& t, std::size_t max) {
  if (t.size() > max) std::abort();
  for (unsigned char c : t)
    if (c < 0x20 || c == 0x7F) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  sv::fuzz::Bench b(nullptr, 0);
  b.ctx.settings.cur_mudgeon = size > 0 && (data[0] & 1);
  sv::Session s;
  s.outbound_address = {2, 999, 1, 0, nullptr};
  sv::build_our_protocols(b.ctx, s);
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  sv::emsi_parse_dat(b.ctx, s, text, size > 0 && (data[0] & 2));
  sv::emsi_parse_dat(b.ctx, s, "{EMSI}" + std::string(text), 0);
  for (const std::string* t : {&s.remote_system, &s.remote_sysop, &s.remote_location, &s.remote_phone, &s.remote_mailer})
    check_text(*t, sv::kRemoteTextMax);
  if (s.remote_password.size() > sv::kRemotePasswordMax) std::abort();
  if (s.remote_address_count < 0 || s.remote_address_count > static_cast<std::int16_t>(sv::kRemoteAddressSlots))
    std::abort();
  // The escaping round-trips whatever the text holds.
  std::string escaped;
  sv::emsi_append_escaped(escaped, text);
  if (sv::emsi_unescape(escaped) != text) std::abort();
  return 0;
}
