#pragma once
// Timers, pauses and waits. Every wait polls and performs the idle step on each pass.
#include <cstdint>

namespace sv {

struct Context;

// A deadline on the monotonic clock. timer_set takes hundredths of a second (at most
// 655.35 s, as the callers give it); an expired timer stays expired.
using Timer = std::int64_t;
Timer timer_set(Context& ctx, std::uint32_t hundredths);
bool timer_expired(Context& ctx, Timer t);

// The idle step of every wait: flush the log when due, then give up the processor for
// about 10 ms while watching the line, the keyboard and any listening socket.
void give_time_slice(Context& ctx);

}  // namespace sv
