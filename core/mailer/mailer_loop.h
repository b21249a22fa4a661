#pragma once
// Unattended mailer mode: the one loop that lets the scheduler start and end events,
// keeps the blank, re-init, rescan and clock timers, waits a random time while it answers
// incoming calls, calls at most one node after each wait, and acts on the keys of the
// mailer key table between waits.
#include <cstdint>

#include "core/outbound/addresses.h"
#include "core/timers.h"

namespace sv {

struct Context;

// Results of mailer_loop.
inline constexpr int kLoopTerminalMode = 0;
inline constexpr int kLoopEndProgram = 1;

// The mailer commands: a translated key FE00h + n.
inline constexpr std::uint16_t kMailerCommandBase = 0xFE00;
inline constexpr std::uint16_t kMailerCommandLast = 0x7B;

int mailer_loop(Context& ctx);
// The answer guard starts again: a call seen before it ends is not answered.
void restart_answer_guard(Context& ctx);

// The scheduled call of the node; the result of place_call (or of the answer that a ring
// cutting the dial short led to).
std::int16_t call_next_node(Context& ctx, const NetAddress& address, bool no_answer);
// One manual call of the address, or of a node asked for (null). 0, or -1 when no node
// was chosen.
int poll_node(Context& ctx, const NetAddress* address);
// The Reader command, with the modem busy and the display given away around it.
void run_reader(Context& ctx);
// A deadline after (r mod (avg + 1)) + avg / 2 seconds; already expired for avg 0.
Timer random_wait(Context& ctx, std::int64_t avg_seconds);
// The seed of the waits: the time, the task and the process, so that lines and nodes
// started in the same second do not wait and dial in step.
std::uint32_t random_seed(std::int64_t wall_seconds, int task, long pid);
// "SORVATH.BAN" of the current directory, at most 1024 bytes (empty when missing).
void read_banner_file(Context& ctx);

}  // namespace sv
