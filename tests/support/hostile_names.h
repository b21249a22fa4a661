#pragma once
// File names a hostile remote offers, and what the inbound stores each under. The table
// runs through the one name rule and through every receiver with its scripted end.
#include <string>
#include <string_view>

#include "core/remote_input.h"

namespace sv::test {

struct HostileName {
  const char* offered;
  const char* stored;
};

inline constexpr HostileName kHostileNames[] = {
    {"plain.txt", "plain.txt"},
    {"../../etc/passwd", "passwd"},
    {"/etc/shadow", "shadow"},
    {"C:\\DOS\\COMMAND.COM", "COMMAND.COM"},
    {"a:b", "b"},
    {"dir/", kBadFileName},
    {"..", kBadFileName},
    {"x/..", kBadFileName},
    {"esc\x1b]0;pwned\x07.txt", "esc_]0;pwned_.txt"},
    {"c1\x9b" "6n\x9d.txt", "c1_6n_.txt"},
    {"del\x7f.txt", "del_.txt"},
    {"nl\r\n.pkt", "nl__.pkt"},
    {"utf8-\xc3\xa9.txt", "utf8-\xc3\xa9.txt"},
};

// A byte no stored name or shown text may carry: C0, DEL or C1.
inline bool has_control_byte(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F)) return true;
  return false;
}

}  // namespace sv::test
