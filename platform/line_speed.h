#pragma once
// How a line rate in bits per second is programmed on a Linux serial line: a standard
// termios speed where one exists, else an arbitrary rate through termios2 (BOTHER).
#include <cstdint>
#include <optional>
#include <string>

namespace sv {

struct LinuxLineSpeed {
  std::uint32_t bits_per_second = 0;
  bool standard = false;      // true: a Bnnn constant exists
  unsigned int speed_constant = 0;  // the Bnnn value when standard (speed_t)
};

// nullopt (with the reason) when the rate cannot be programmed at all.
std::optional<LinuxLineSpeed> linux_line_speed(std::uint32_t bits_per_second, std::string* reason = nullptr);

}  // namespace sv
