#include "core/timers.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>

#include "core/context.h"
#include "core/log/log.h"

namespace sv {

Timer timer_set(Context& ctx, std::uint32_t hundredths) {
  return ctx.clock.monotonic_ms() + static_cast<std::int64_t>(hundredths) * 10;
}

bool timer_expired(Context& ctx, Timer t) { return ctx.clock.monotonic_ms() >= t; }

void watch_fd(Context& ctx, int fd, short events) {
  if (fd < 0) return;
  for (auto& w : ctx.idle.watched)
    if (w.fd == fd) {
      w.events = events;
      return;
    }
  ctx.idle.watched.push_back({fd, events});
}

void unwatch_fd(Context& ctx, int fd) {
  auto& v = ctx.idle.watched;
  v.erase(std::remove_if(v.begin(), v.end(), [fd](const IdleState::Watched& w) { return w.fd == fd; }),
          v.end());
}

void read_clock(Context& ctx, int& hour, int& minute, int& second, int& hundredths) {
  const WallTime now = ctx.clock.wall_now();
  const std::tm tm = Clock::local_time_of(now.seconds);
  hour = tm.tm_hour;
  minute = tm.tm_min;
  second = tm.tm_sec;
  hundredths = now.centis;
}

namespace {

constexpr int kSliceMs = 10;

// Gives up the processor until one of the watched descriptors becomes ready or the slice
// is over. A descriptor that is ready already (a key nobody reads yet, a connection the
// caller has not accepted) does not end the slice, or a wait would spin on it.
void release_slice(Context& ctx) {
  if (auto* fake = dynamic_cast<FakeClock*>(&ctx.clock)) {
    fake->sleep_ms(kSliceMs);
    return;
  }
  // Kept between steps: the idle step runs a hundred times a second.
  static thread_local std::vector<pollfd> fds;
  fds.clear();
  for (const auto& w : ctx.idle.watched) fds.push_back({w.fd, w.events, 0});
  if (!fds.empty() && ::poll(fds.data(), fds.size(), 0) > 0) {
    std::size_t kept = 0;
    for (const auto& p : fds)
      if (p.revents == 0) fds[kept++] = {p.fd, p.events, 0};
    fds.resize(kept);
  }
  ::poll(fds.empty() ? nullptr : fds.data(), fds.size(), kSliceMs);
}

}  // namespace

void give_time_slice(Context& ctx) {
  ++ctx.idle.slices;
  flush_pending_log(ctx);
  release_slice(ctx);
}

void pause_tenths(Context& ctx, unsigned n) {
  Timer t = timer_set(ctx, n * 10);
  while (!timer_expired(ctx, t)) give_time_slice(ctx);
}

void wait_seconds_or_byte(Context& ctx, unsigned n) {
  Timer t = timer_set(ctx, n * 100);
  for (;;) {
    if (timer_expired(ctx, t)) return;
    if (ctx.idle.byte_waiting && ctx.idle.byte_waiting(ctx)) return;
    give_time_slice(ctx);
  }
}

void select_multitasker(Context& ctx) { ctx.idle.multitasker_name = "None"; }

int handle_commit(int fd) { return (fd >= 0 && ::fdatasync(fd) == 0) ? 0 : 1; }

}  // namespace sv
