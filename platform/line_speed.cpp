/*
 * Looks the rate up among the termios constants and otherwise accepts it as an arbitrary rate up
 * to a ceiling. It only classifies: no line is opened or programmed here.
 */
#include "platform/line_speed.h"

#include <termios.h>

namespace sv {

std::optional<LinuxLineSpeed> linux_line_speed(std::uint32_t bps, std::string* reason) {
  struct Row {
    std::uint32_t bps;
    speed_t constant;
  };
  static constexpr Row kStandard[] = {
      {50, B50},       {75, B75},       {110, B110},       {134, B134},       {150, B150},
      {200, B200},     {300, B300},     {600, B600},       {1200, B1200},     {1800, B1800},
      {2400, B2400},   {4800, B4800},   {9600, B9600},     {19200, B19200},   {38400, B38400},
      {57600, B57600}, {115200, B115200}, {230400, B230400}, {460800, B460800}, {921600, B921600},
  };
  if (bps == 0) {
    if (reason) *reason = "a rate of 0 would hang up the line";
    return std::nullopt;
  }
  LinuxLineSpeed s;
  s.bits_per_second = bps;
  for (const auto& r : kStandard) {
    if (r.bps == bps) {
      s.standard = true;
      s.speed_constant = r.constant;
      return s;
    }
  }
  // Tested after the table, so the ceiling bounds only rates without a constant: 115200 has
  // already returned B115200, 250000 passes with standard left false, and 4000001 is refused.
  if (bps > 4'000'000) {
    if (reason) *reason = "above what serial drivers accept";
    return std::nullopt;
  }
  // Other rates go through termios2 with BOTHER.
  return s;
}

}  // namespace sv
