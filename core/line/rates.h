#pragma once
// Line rates: the two tables of rates the port can run at, each with the driver's code
// for it, the choice of a row for a wanted rate, and the lock that keeps fast modems at
// the configured rate.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "platform/line_speed.h"

namespace sv {

struct Context;

struct RateEntry {
  std::uint32_t rate;  // bit/s; 0 ends a table
  std::uint32_t code;  // the driver's line code for the rate (low byte used)
};

// Line-settings codes (the rate in bits 7..5).
inline constexpr RateEntry kNormalRates[] = {
    {300, 0x40},  {1200, 0x80},  {2400, 0xA0},  {4800, 0xC0},
    {9600, 0xE0}, {19200, 0x00}, {38400, 0x20}, {0, 0},
};

// Extended line-control codes, used with ExtBaudRates.
inline constexpr RateEntry kExtendedRates[] = {
    {150, 0x01},   {300, 0x02},   {600, 0x03},   {1200, 0x04},  {2400, 0x05},  {4800, 0x06},
    {9600, 0x07},  {19200, 0x08}, {38400, 0x81}, {57600, 0x82}, {76800, 0x83}, {115200, 0x84},
    {0, 0},
};

// The bits of a normal-table code that carry the rate (the rest are word length, parity
// and stop bits).
constexpr std::uint32_t kNormalRateBits = 0xE0;

// Row of the table whose rate is exactly this one, or -1.
int find_rate_row(std::span<const RateEntry> table, std::uint32_t rate);
// Rows before the end row.
std::size_t rate_row_count(std::span<const RateEntry> table);

// What the line layer needs from the parts around it. Empty hooks do nothing.
struct RateHooks {
  // Programs the port with a line code (the serial layer).
  std::function<void(Context&, std::uint32_t code)> set_line_params;
  // Shows the rate on the status window's port-and-speed line and flushes the screen.
  std::function<void(Context&, std::uint32_t rate)> show_port_speed;
};

// Sets the port for a wanted rate. Returns 1 when a row was taken, 0 when the rate is
// refused (the port keeps its rate). announce logs a change outside mailer mode.
int set_port_rate(Context& ctx, std::uint32_t rate, int announce);
// Programs the port for the row in use, with the lock rule.
void apply_line_rate(Context& ctx);
// Whether the port is locked at Baud for the row in use.
bool line_rate_locked(const Context& ctx);

// The Linux speed for a code that set_line_params was given: the rate of the table row
// whose code it is. nullopt, with the reason, when no row has the code or Linux cannot
// run the rate.
std::optional<LinuxLineSpeed> linux_speed_for_code(std::span<const RateEntry> table,
                                                   std::uint32_t code, std::string* reason = nullptr);

}  // namespace sv
