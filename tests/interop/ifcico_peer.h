#pragma once
// Helpers shared by the tests that hold sessions against ifcico over loopback TCP.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace sv::test {

inline constexpr const char* kIfcico = "/usr/lib/ifmail/ifcico";
inline constexpr const char* kIfindex = "/usr/lib/ifmail/ifindex";

inline bool have(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

inline bool have_socat() { return std::system("command -v socat >/dev/null 2>&1") == 0; }

inline std::string sh_quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Shell words that wait (up to 5 s) until something listens on the loopback port; a
// probe connection would use up socat's one accept.
inline std::string wait_listening(int port) {
  char hex[8];
  std::snprintf(hex, sizeof hex, "%04X", port);
  return std::string("for i in $(seq 100); do grep -q ':") + hex +
         " 00000000:0000 0A' /proc/net/tcp && break; sleep 0.05; done; ";
}

}  // namespace sv::test
