#pragma once
// Small services that several parts of the mailer share: the TimeSync clock correction,
// the request-list rewrite, the Xmodem block check and blank removal.
#include <array>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>

namespace sv {

struct Context;

// Sets the system clock to a time in seconds since 1970; false when it was not set
// (the process may not set the clock, for one).
using SystemClockSetter = std::function<bool(std::time_t)>;
// clock_settime(CLOCK_REALTIME).
bool set_system_clock(std::time_t t);

// Takes ctx.run.clock_offset (clearing it) and, when it is non-zero, within
// TimeSync's limit and came from a session whose password was checked, sets the clock
// that far ahead. A clock that cannot be set is logged as not applied.
void apply_clock_offset(Context& ctx, bool password_checked,
                        const SystemClockSetter& set_clock = set_system_clock);

// Removes the first '$' option of every line of a request list (path as the mailer
// spells it). The list is rewritten through a copy with the extension "RQQ"; the
// original is kept until the new list is complete and on disk.
void strip_request_sizes(Context& ctx, const std::string& path);
// One line of it (the line end kept).
std::string strip_request_size_line(const std::string& line);

// An Xmodem block: 133 bytes, data in 3..130, the check in 131 (sum) or 131..132 (CRC).
constexpr std::size_t kXmodemBlockSize = 133;
using XmodemBlock = std::array<std::uint8_t, kXmodemBlockSize>;
void set_block_check(XmodemBlock& block, int use_crc);

// Removes all blanks (space, tab, CR, LF, VT, FF) in place.
void remove_blanks(std::string& text);

}  // namespace sv
