/*
 * Walks a flow list one line per call, moving the position past the whole line before cutting it,
 * and passes over lines without a name in the same loop.
 */
#include "core/outbound/flow_list.h"

#include <algorithm>
#include <cstring>

namespace sv {

std::optional<FlowEntry> next_flow_entry(std::string_view text, std::size_t& at, std::size_t line_limit) {
  while (at < text.size()) {
    const std::size_t start = at;
    const std::size_t nl = text.find('\n', start);
    const std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    at = nl == std::string_view::npos ? text.size() : nl + 1;
    std::string_view line = text.substr(start, std::min(end - start, line_limit));
    std::size_t cut = 0;
    while (cut < line.size() && static_cast<unsigned char>(line[cut]) > ' ') ++cut;
    line = line.substr(0, cut);
    FlowEntry e;
    e.offset = start;
    // The cut left only characters above ' ', so strchr is not handed a NUL, which would match its
    // terminator.
    if (!line.empty() && std::strchr("#-^@", line[0])) {
      e.prefix = line[0];
      line.remove_prefix(1);
    }
    if (line.empty() || line[0] == ';' || line[0] == '~') continue;
    e.name = line;
    return e;
  }
  return std::nullopt;
}

}  // namespace sv
