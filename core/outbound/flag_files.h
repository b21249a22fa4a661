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
#include "core/outbound/flag_files_state.h"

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
