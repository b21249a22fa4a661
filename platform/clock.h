#pragma once
// The clock of the seam: monotonic time for timers and waits, calendar time for
// everything the sysop reads (events, log stamps, statistics).
#include <poll.h>

#include <cstddef>
#include <cstdint>
#include <ctime>

namespace sv {

// One reading of the wall clock: the seconds and the hundredths within that second.
struct WallTime {
  std::time_t seconds = 0;
  int centis = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  // Milliseconds on a monotonic scale with an arbitrary origin.
  virtual std::int64_t monotonic_ms() = 0;
  // Seconds since the epoch and the hundredths within the current second.
  virtual std::time_t wall_seconds() = 0;
  virtual int wall_centis() = 0;
  // Seconds and hundredths from one reading, so that a stamp made of both (and of the
  // date they give) never mixes two moments.
  virtual WallTime wall_now() { return {wall_seconds(), wall_centis()}; }
  // Local calendar time of the wall clock (the user's TZ).
  virtual std::tm local_time();
  static std::tm local_time_of(std::time_t t);
  // Gives up the processor for about this long; a fake clock advances instead.
  virtual void sleep_ms(int ms) = 0;
  // Waits up to timeout_ms for one of the descriptors to become ready (revents set); the
  // number ready. With no descriptors it only gives up the processor that long. A fake
  // clock sees no descriptor ready and advances by the timeout instead.
  virtual int wait_ready(pollfd* fds, std::size_t n, int timeout_ms);
};

class RealClock final : public Clock {
 public:
  std::int64_t monotonic_ms() override;
  std::time_t wall_seconds() override;
  int wall_centis() override;
  WallTime wall_now() override;
  void sleep_ms(int ms) override;
};

// Time moves only when a test advances it or when code sleeps on it.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(std::time_t start_wall = 1'000'000'000) : wall_ms_(static_cast<std::int64_t>(start_wall) * 1000) {}
  std::int64_t monotonic_ms() override { return mono_ms_; }
  std::time_t wall_seconds() override { return static_cast<std::time_t>(wall_ms_ / 1000); }
  int wall_centis() override { return static_cast<int>((wall_ms_ % 1000) / 10); }
  WallTime wall_now() override { return {wall_seconds(), wall_centis()}; }
  void sleep_ms(int ms) override { advance_ms(ms > 0 ? ms : 1); ++sleeps_; }
  int wait_ready(pollfd*, std::size_t, int timeout_ms) override {
    if (timeout_ms > 0) sleep_ms(timeout_ms);
    return 0;
  }

  void advance_ms(std::int64_t ms) { mono_ms_ += ms; wall_ms_ += ms; }
  void set_wall(std::time_t t) { wall_ms_ = static_cast<std::int64_t>(t) * 1000; }
  // Sets the wall clock to a local calendar time.
  void set_local(int year, int month, int day, int hour, int minute, int second = 0);
  long sleeps() const { return sleeps_; }

 private:
  std::int64_t mono_ms_ = 0;
  std::int64_t wall_ms_;
  long sleeps_ = 0;
};

}  // namespace sv
