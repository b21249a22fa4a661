// Feeds whatever a fax modem (or the remote behind it) could send to the response parser
// and the page-data decoder: the state takes only what a line holds, and a page never
// yields more bytes than came in.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "session/fax_codec.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  sv::FaxResponses state;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\r', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    const std::string before = state.remote_id;
    const std::string_view shown = sv::parse_fax_response(state, line);
    check(shown.empty() || shown.size() == 10);
    // An identification comes from the line that carried it, and from nowhere else.
    check(state.remote_id == before || state.remote_id.size() < line.size());
    start = end + 1;
  }

  sv::FaxPageDecoder decoder;
  std::vector<std::uint8_t> out;
  const std::size_t taken = decoder.feed(data, size, out);
  check(taken <= size && out.size() <= taken);
  check(!decoder.ended() || (taken >= 2 && data[taken - 1] == sv::kFaxEtx));
  return 0;
}
