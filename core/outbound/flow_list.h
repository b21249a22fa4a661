#pragma once
// The lines of a flow list (the files to send to a node, one per line), read one way by
// the rescan, the mail-on-hold sum and the session: a line is cut at the line length and
// the rest of a longer line is dropped (never taken as a line of its own), the name ends
// at the first blank or control character.
#include <cstddef>
#include <optional>
#include <string_view>

namespace sv {

// The characters of a line that count, by whoever reads it.
inline constexpr std::size_t kFlowListLine = 127;
// A session reads one character less of a line.
inline constexpr std::size_t kSessionFlowLine = 126;
// The most of a flow list that is read.
inline constexpr std::size_t kMaxFlowListBytes = std::size_t{4} << 20;

struct FlowEntry {
  std::size_t offset = 0;  // of the line's first byte in the text
  char prefix = 0;         // a leading '#', '-', '^' or '@'; 0 without one
  std::string_view name;   // behind the prefix; never empty
};

// The next line of the text that names a file, rest moved behind it; lines that are
// empty or begin with ';' or '~' (sent) are passed over. nullopt at the end.
std::optional<FlowEntry> next_flow_entry(std::string_view text, std::size_t& at,
                                         std::size_t line_limit = kFlowListLine);

}  // namespace sv
