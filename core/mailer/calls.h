#pragma once
// Placing one call and answering the modem while the mailer waits: the checks before a
// dial, the busy flag, the dial, the session (through the session layer's dispatch) and
// its booking; rings, the caller ID, the callback list, the acceptance rules, Answer, and
// the routes of an answered call (fax, external mailer, session). Both leave the modem
// hung up and initialised again, and today's figures kept.
#include <cstdint>

#include "core/outbound/addresses.h"

namespace sv {

struct Context;

// Modes of place_call.
inline constexpr int kCallManual = 1;
inline constexpr int kCallScheduled = 0;
inline constexpr int kCallCrashOnly = -1;

// Results of place_call.
inline constexpr std::int16_t kCallNotPlaced = 0;
inline constexpr std::int16_t kCallSession = 1;
inline constexpr std::int16_t kCallNoConnect = 2;

// The longest caller-ID line kept, and the room of the modem response it is added to.
inline constexpr std::size_t kCallerIdLineMax = 79;
inline constexpr std::size_t kModemResponseMax = 127;

// 1 a session ran, 2 dialled without a connection, 0 no call placed, negative the dial's
// own result when it gave up (-1 a ring or collision, -2 an incoming call; the busy flag
// is cleared again then).
std::int16_t place_call(Context& ctx, const NetAddress& address, int mode);

// Mode 0 looks only when something happens on the line; 1 answers at once (after a dial
// that a ring cut short). 1 when a call was handled or a key waits, else 0.
std::int16_t handle_incoming(Context& ctx, int mode);

// Whether a scheduled call of mode 0 to the current node is refused by the current
// event's cost limit or mail window.
bool call_refused_by_event(const Context& ctx);

}  // namespace sv
