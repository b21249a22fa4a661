// Temporary: deadlines on the monotonic clock; the full timer layer replaces this file.
#include "core/timers.h"

#include "core/context.h"

namespace sv {

Timer timer_set(Context& ctx, std::uint32_t hundredths) {
  return ctx.clock.monotonic_ms() + static_cast<std::int64_t>(hundredths) * 10;
}

bool timer_expired(Context& ctx, Timer t) { return ctx.clock.monotonic_ms() >= t; }

void give_time_slice(Context& ctx) { ctx.clock.sleep_ms(10); }

}  // namespace sv
