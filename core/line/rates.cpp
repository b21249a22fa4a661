/*
 * Turns a wanted bit rate into a row of the configured rate table and programs the port through a
 * hook. The chosen row is kept in the run state, where the lock rule and the programming step read
 * it back. The reverse lookup turns a line code into a Linux speed.
 */
#include "core/line/rates.h"

#include "core/context.h"
#include "core/log/log.h"
#include "core/lang/message_ids.h"

namespace sv {

int find_rate_row(std::span<const RateEntry> table, std::uint32_t rate) {
  for (std::size_t i = 0; i < table.size() && table[i].rate != 0; ++i)
    if (table[i].rate == rate) return static_cast<int>(i);
  return -1;
}

std::size_t rate_row_count(std::span<const RateEntry> table) {
  std::size_t n = 0;
  while (n < table.size() && table[n].rate != 0) ++n;
  return n;
}

bool line_rate_locked(const Context& ctx) {
  const Settings& s = ctx.settings;
  if (ctx.run.lock_baud_connect) return true;
  if (s.lock_baud == 0) return false;
  // A negative index becomes a huge unsigned value here, so the range check below rejects it too.
  const auto row = static_cast<std::size_t>(ctx.run.rate_index);
  if (row >= rate_row_count(s.rate_table)) return false;
  return s.rate_table[row].rate >= s.lock_baud;
}

void apply_line_rate(Context& ctx) {
  const Settings& s = ctx.settings;
  const auto row = static_cast<std::size_t>(ctx.run.rate_index);
  if (row >= rate_row_count(s.rate_table)) return;
  const std::uint32_t code = line_rate_locked(ctx) ? s.baud_code : s.rate_table[row].code;
  if (ctx.rate_hooks.set_line_params) ctx.rate_hooks.set_line_params(ctx, code);
}

int set_port_rate(Context& ctx, std::uint32_t rate, int announce) {
  Settings& s = ctx.settings;
  RunState& r = ctx.run;
  // Baud caps the search: with Baud 38400, a wanted 57600 looks for 38400.
  const std::uint32_t search = rate > s.baud ? s.baud : rate;
  const std::size_t rows = rate_row_count(s.rate_table);
  std::size_t row = 0;
  while (row < rows && s.rate_table[row].rate < search) ++row;
  if (row == rows) return 0;
  // Rates up to 2400 must be in the table; faster ones take the next row up.
  if (s.rate_table[row].rate != search && search <= 2400) return 0;
  if (static_cast<std::size_t>(r.rate_index) != row) {
    if (announce && !s.mailer_mode) log_msg(ctx, msg::kSettingBaud, static_cast<unsigned>(rate));
    // Must be stored before apply_line_rate, which reads the row from here.
    r.rate_index = static_cast<std::int16_t>(row);
    apply_line_rate(ctx);
    r.current_rate_code = s.rate_table[row].code;
  }
  // Keeps the rate as asked for, not the row's: 14400 on the normal table runs at 19200 but is
  // recorded as 14400.
  r.current_rate = rate;
  if (s.mailer_mode && s.full_screen && ctx.rate_hooks.show_port_speed)
    ctx.rate_hooks.show_port_speed(ctx, rate);
  return 1;
}

std::optional<LinuxLineSpeed> linux_speed_for_code(std::span<const RateEntry> table, std::uint32_t code,
                                                   std::string* reason) {
  // The table is recognised by address, so a copy of the normal one would be compared on all eight
  // bits. With the mask, 0x83 matches 0x80, 1200.
  const bool normal = table.data() == kNormalRates;
  const std::uint32_t mask = normal ? kNormalRateBits : 0xFFu;
  for (std::size_t i = 0; i < table.size() && table[i].rate != 0; ++i) {
    if ((table[i].code & mask) == (code & mask)) return linux_line_speed(table[i].rate, reason);
  }
  if (reason) *reason = "no row of the rate table has this line code";
  return std::nullopt;
}

}  // namespace sv
