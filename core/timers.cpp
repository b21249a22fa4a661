#include "core/timers.h"

#include <algorithm>

#include "core/context.h"
#include "core/log/log.h"
#include "platform/fd_io.h"

namespace sv {

Timer timer_set(Context& ctx, std::uint32_t hundredths) {
  return ctx.clock.monotonic_ms() + static_cast<std::int64_t>(hundredths) * 10;
}

bool timer_expired(Context& ctx, Timer t) { return ctx.clock.monotonic_ms() >= t; }

Timer timer_after_ms(Context& ctx, std::int64_t ms) { return ctx.clock.monotonic_ms() + ms; }

void watch_fd(Context& ctx, int fd, short events, std::function<void(Context&, short)> on_ready) {
  if (fd < 0) return;
  for (auto& w : ctx.idle.watched)
    if (w.fd == fd) {
      w.events = events;
      w.on_ready = std::move(on_ready);
      return;
    }
  ctx.idle.watched.push_back({fd, events, std::move(on_ready)});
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
// The longest a wait with a deadline sleeps at once: what is checked between steps (the
// screen's clock, flag files) is looked at at least this often.
constexpr std::int64_t kLongestSleepMs = 1000;

// Hands what a poll found to the owners that take it; true when one did.
bool hand_over(Context& ctx, const std::vector<pollfd>& fds) {
  bool taken = false;
  for (const auto& p : fds) {
    if (p.revents == 0) continue;
    for (const auto& w : ctx.idle.watched) {
      if (w.fd != p.fd || !w.on_ready) continue;
      // A copy: the owner may change what is watched while it takes its bytes.
      auto take = w.on_ready;
      take(ctx, p.revents);
      taken = true;
      break;
    }
  }
  return taken;
}

// Gives up the processor until one of the watched descriptors becomes ready or the slice
// is over. A descriptor that is ready already and has no taker (a key nobody reads yet)
// does not end the slice, or a wait would spin on it.
void release_slice(Context& ctx, int timeout_ms) {
  // Kept between steps: the idle step runs a hundred times a second.
  static thread_local std::vector<pollfd> fds;
  fds.clear();
  for (const auto& w : ctx.idle.watched) fds.push_back({w.fd, w.events, 0});
  if (!fds.empty() && ctx.clock.wait_ready(fds.data(), fds.size(), 0) > 0) {
    if (hand_over(ctx, fds)) return;
    std::size_t kept = 0;
    for (const auto& p : fds)
      if (p.revents == 0) fds[kept++] = {p.fd, p.events, 0};
    fds.resize(kept);
  }
  if (timeout_ms <= 0) return;
  if (ctx.clock.wait_ready(fds.empty() ? nullptr : fds.data(), fds.size(), timeout_ms) > 0) hand_over(ctx, fds);
}

}  // namespace

void give_time_slice(Context& ctx) {
  ++ctx.idle.slices;
  flush_pending_log(ctx);
  release_slice(ctx, kSliceMs);
}

void give_time_slice_until(Context& ctx, Timer deadline) {
  ++ctx.idle.slices;
  flush_pending_log(ctx);
  const std::int64_t longest = ctx.idle.sleeps_on_descriptors ? kLongestSleepMs : kSliceMs;
  const std::int64_t left = deadline - ctx.clock.monotonic_ms();
  release_slice(ctx, static_cast<int>(std::clamp<std::int64_t>(left, 0, longest)));
}

void pause_tenths(Context& ctx, unsigned n) {
  Timer t = timer_set(ctx, n * 10);
  while (!timer_expired(ctx, t)) give_time_slice_until(ctx, t);
}

void wait_seconds_or_byte(Context& ctx, unsigned n) {
  Timer t = timer_set(ctx, n * 100);
  for (;;) {
    if (timer_expired(ctx, t)) return;
    if (ctx.idle.byte_waiting && ctx.idle.byte_waiting(ctx)) return;
    give_time_slice_until(ctx, t);
  }
}

void select_multitasker(Context& ctx) { ctx.idle.multitasker_name = "None"; }

int handle_commit(int fd) { return commit_data(fd) ? 0 : 1; }

}  // namespace sv
