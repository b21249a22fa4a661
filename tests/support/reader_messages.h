#pragma once
// The message texts the configuration reader prints or compares with, for programs and
// tests that do not load the language block.
#include <utility>

#include "core/lang/message_table.h"

namespace sv::test {

inline void set_reader_messages(sv::MessageTable& m) {
  static const std::pair<int, const char*> kTexts[] = {
      {6, "Macro number"},
      {7, "is out of range 1-9."},
      {8, "Shell number"},
      {9, "Illegal zone: %s\n"},
      {10, "Requests Allowed."},
      {11, "LogLevel must be 1..5 or -1..-5 - %s is unknown.\n"},
      {12, "Ridiculous MAXport value: %s\n"},
      {13, "Illegal port: %s\n"},
      {14, "Illegal CARRIER mask: %s\n"},
      {15, "key"},
      {16, "call"},
      {17, "Unknown or illegal config line in %s, line %d:\n'%s'\n"},
      {431, "ErrLevelShell number %d out of range 1 - 255.\n"},
      {433, "Primary number missing from AltNumber.\n"},
      {434, "Alternate number missing from AltNumber.\n"},
  };
  for (const auto& [n, t] : kTexts) m.set_for_test(n, t);
}

}  // namespace sv::test
