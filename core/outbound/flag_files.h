#pragma once
// The files through which the tasks of one system (one per line) and the programs around
// them talk to a running mailer: the busy flags of the nodes this task calls or holds a
// session with, the task's session flag, the semaphores left for it (forced exit, exit
// requests, freeze, rescan) and the alive flag it keeps fresh. Every flag is made through
// the one primitive of flags.h.
#include <cstdint>
#include <string>
#include <vector>

#include "core/outbound/addresses.h"
#include "core/outbound/flags.h"
#include "core/timers.h"

namespace sv {

struct Context;

// Operations of flag_file.
enum FlagOp : int {
  FLAG_RESET = 0,       // forget the held busy flags (files left), then FLAG_TASK_CLEAR
  FLAG_SET = 1,         // 0: this task holds the node's busy flag; 1: another does
  FLAG_CLEAR = 2,       // deletes a busy flag this task holds; 0 when the delete failed
  FLAG_TASK_SET = 3,    // the task flag "Task.nn" in Flags
  FLAG_TASK_CLEAR = 4,
};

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
};

int flag_file(Context& ctx, int op, bool verbose, const NetAddress& address);

// The busy flag's directory and name for an address (point flags in the boss's point
// directory), as the mailer spells them; false when the node has no outbound directory.
bool busy_flag_place(const Context& ctx, const NetAddress& a, std::string& dir, std::string& name);

// The semaphores: at most every 2 seconds. May end the program (FORCEXIT, SVEXITee.tt) or
// hold it frozen while SvFrozen.nn exists.
void check_semaphores(Context& ctx);
// 1 when the outbound must be rescanned (SVRESCAN.FLG newer than last seen, or this
// task's SVRESCAN.nn), else 0.
int check_rescan_flag(Context& ctx);
// Keeps "I_ALIVE.nn" in Flags (ShowAlive), looked at every 30 seconds.
void show_alive(Context& ctx);

// Gives the line, the display and the logs up for a freeze, and takes them back.
void freeze_task(Context& ctx);
void unfreeze_task(Context& ctx);

}  // namespace sv
