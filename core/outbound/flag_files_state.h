#pragma once
// What the flag files keep for the whole run: the busy flags this task holds and the
// timers of the semaphore, rescan-request and alive checks.
#include <cstdint>
#include <string>
#include <vector>

#include "core/outbound/addresses.h"
#include "core/outbound/flags.h"
#include "core/timers.h"

namespace sv {

inline constexpr std::size_t kMaxHeldFlags = 100;

// A busy flag this task holds, in the order they were set.
struct HeldBusyFlag {
  NetAddress address{};
  // Made in the Flags directory because the outbound directory took no temporary.
  bool in_flags_dir = false;
  // The flag's directory and name as the mailer spells them.
  std::string dir;
  std::string name;
  HeldFlag flag;
  // Directories MakeDir created for this flag (outbound first, then the point's).
  std::vector<std::string> made_dirs;
};

// A timer that has never been set counts as expired.
inline constexpr Timer kTimerUnset = 0;

struct FlagFileState {
  std::vector<HeldBusyFlag> held;
  // The time of "SVRESCAN.FLG" last seen (seconds).
  std::uint32_t rescan_stamp_seen = 0;
  Timer semaphore_check = kTimerUnset;
  Timer rescan_check = kTimerUnset;
  Timer alive_check = kTimerUnset;
  // Exit requests that could not be removed, said in the log once each.
  std::vector<std::string> exit_requests_refused;
  // Listings of the Flags directory read by the semaphore checks (tests count them).
  std::size_t semaphore_listings = 0;
};

}  // namespace sv
