#include "core/remote_input.h"

#include "core/text.h"

#include <cctype>

namespace sv {

namespace {

bool control_byte(unsigned char c) { return c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F); }

// Counts the last three characters of text up by one: a character that is not a digit
// counts as '0' once it is reached, "999" wraps to "000".
void count_up(std::string& text, std::size_t end) {
  for (std::size_t i = end; i-- > end - 3;) {
    char& c = text[i];
    if (c < '0' || c > '9') c = '0';
    if (c != '9') {
      ++c;
      return;
    }
    c = '0';
  }
}

// Extensions a mail processor looks for: a packet, a file-echo ticket, a compressed mail
// bundle (a weekday and one character) and a request list stored under its task's number
// (R and two hex digits). A duplicate of these keeps its extension.
bool extension_kept(std::string_view ext) {
  if (ext.size() != 3) return false;
  if (iequal(ext, "pkt") || iequal(ext, "tic")) return true;
  static constexpr const char* kDays[] = {"mo", "tu", "we", "th", "fr", "sa", "su"};
  for (const char* day : kDays)
    if (iequal(ext.substr(0, 2), day) && std::isalnum(static_cast<unsigned char>(ext[2]))) return true;
  auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  return (ext[0] == 'R' || ext[0] == 'r') && hex(ext[1]) && hex(ext[2]);
}

}  // namespace

std::string inbound_name(std::string_view remote_name) {
  const std::size_t cut = remote_name.find_last_of("/\\:");
  std::string name(cut == std::string_view::npos ? remote_name : remote_name.substr(cut + 1));
  for (char& c : name)
    if (control_byte(static_cast<unsigned char>(c))) c = '_';
  if (name.empty() || name == "." || name == "..") return kBadFileName;
  if (name.size() > kMaxInboundName) {
    const std::size_t dot = name.rfind('.');
    std::string ext = (dot != std::string::npos && name.size() - dot <= 16) ? name.substr(dot) : std::string();
    name = name.substr(0, kMaxInboundName - ext.size()) + ext;
  }
  return name;
}

std::string remote_text(std::string_view text, std::size_t limit) {
  std::string out;
  const std::size_t n = text.size() < limit ? text.size() : limit;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    out += control_byte(c) ? '.' : static_cast<char>(c);
  }
  return out;
}

std::optional<std::string> unique_name(std::string_view name,
                                       const std::function<bool(const std::string&)>& taken) {
  std::string candidate(name);
  if (!taken(candidate)) return candidate;
  const std::size_t dot = candidate.rfind('.');
  const bool has_ext = dot != std::string::npos;
  std::size_t end;  // one past the three characters that count
  if (has_ext && extension_kept(std::string_view(candidate).substr(dot + 1))) {
    // Mail a processor finds by its extension keeps it: the base name carries the number.
    std::string base = candidate.substr(0, dot);
    while (base.size() < 3) base += '0';
    candidate = base + candidate.substr(dot);
    end = base.size();
  } else {
    const std::size_t ext = has_ext ? candidate.size() - dot - 1 : 0;
    if (!has_ext)
      candidate += ".001";
    else if (ext < 3)
      candidate += std::string("001").substr(ext);
    end = candidate.size();
  }
  // Every one of the thousand numbers is tried once at most.
  for (int tries = 0; tries <= 1000; ++tries) {
    if (!taken(candidate)) return candidate;
    count_up(candidate, end);
  }
  return std::nullopt;
}

}  // namespace sv
