#pragma once
// A line between two threads, each running one end of a protocol with its own context:
// the two ends share a locked pair of queues. A clock that runs faster than real time
// keeps protocol time-outs short in tests of damaged lines.
#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/clock.h"
#include "platform/fossil_driver.h"

namespace sv::test {

struct ThreadedLineOptions {
  std::size_t capacity = 65536;
  // The call ends once this many bytes reached side 1 (negative: never).
  std::int64_t hangup_after = -1;
};

struct ThreadedLinePair {
  std::unique_ptr<FossilBackend> a, b;
};
ThreadedLinePair make_threaded_line_pair(ThreadedLineOptions options = {});

// Monotonic time runs `factor` times as fast as real time; the calendar is real.
class ScaledClock final : public Clock {
 public:
  explicit ScaledClock(int factor) : factor_(factor) {}
  std::int64_t monotonic_ms() override { return real_.monotonic_ms() * factor_; }
  std::time_t wall_seconds() override { return real_.wall_seconds(); }
  int wall_centis() override { return real_.wall_centis(); }
  void sleep_ms(int ms) override { real_.sleep_ms(ms / factor_ > 0 ? ms / factor_ : 1); }

 private:
  RealClock real_;
  int factor_;
};

}  // namespace sv::test
