#pragma once
// Lines for tests: a pair of connected in-memory ends, and a wrapper that damages what
// a line delivers (drops, bit flips, bursts, stalls, carrier loss) from a seed.
#include <cstdint>
#include <deque>
#include <memory>
#include <random>

#include "platform/fossil_driver.h"

namespace sv {

struct MemoryLineOptions {
  // Bytes each end can have on its way to the other before writes are refused.
  std::size_t capacity = 65536;
  // 0: bytes arrive at once; else they leave the sender's queue at this rate (clock time).
  std::uint32_t bytes_per_second = 0;
};

// The state both ends share; tests reach into it to steer the line.
struct MemoryLine {
  MemoryLineOptions options;
  std::deque<std::uint8_t> outbound[2];  // written by end i, not yet delivered
  std::deque<std::uint8_t> inbound[2];   // delivered to end i, not yet read
  bool open[2] = {false, false};
  bool dtr[2] = {true, true};
  bool connected = true;
  bool breaking[2] = {false, false};
  std::uint8_t flow[2] = {0, 0};
  LineFormat format[2];
  std::int64_t released_ms[2] = {-1, -1};
  // An end that takes everything at once: what reaches it is counted and dropped.
  bool swallow[2] = {false, false};
  std::uint64_t swallowed[2] = {0, 0};
  Clock* clock = nullptr;

  // The call ends (a hang-up at the far side).
  void drop_carrier() { connected = false; }
  bool carrier() const { return connected && open[0] && open[1] && dtr[0] && dtr[1]; }
  // Moves bytes from the senders' queues to the receivers by the rate.
  void deliver();
};

struct MemoryLinePair {
  std::shared_ptr<MemoryLine> line;
  std::unique_ptr<FossilBackend> a, b;
};
MemoryLinePair make_memory_line_pair(MemoryLineOptions options = {});

struct FaultOptions {
  std::uint32_t seed = 1;
  // Chances per million received bytes.
  std::uint32_t drop_ppm = 0;
  std::uint32_t flip_ppm = 0;
  std::uint32_t burst_ppm = 0;
  std::uint32_t burst_length = 16;
  std::uint32_t stall_ppm = 0;
  std::uint32_t stall_ms = 2000;
  // The carrier drops once this many bytes were received (negative: never).
  std::int64_t carrier_loss_at = -1;
};

struct FaultCounts {
  std::uint64_t received = 0, dropped = 0, flipped = 0, burst_bytes = 0, stalls = 0;
  bool carrier_lost = false;
};

class FaultInjectingBackend final : public FossilBackend {
 public:
  FaultInjectingBackend(std::unique_ptr<FossilBackend> inner, FaultOptions options);
  bool open(Clock& clock, std::string& error) override;
  void close() override { inner_->close(); }
  std::size_t read(std::uint8_t* buf, std::size_t n) override;
  std::size_t write(const std::uint8_t* buf, std::size_t n) override;
  bool carrier() override { return !counts_.carrier_lost && inner_->carrier(); }
  std::size_t queued() override { return inner_->queued(); }
  std::size_t unsent() override { return inner_->unsent(); }
  void set_dtr(bool high) override { inner_->set_dtr(high); }
  void set_break(bool on) override { inner_->set_break(on); }
  void set_flow(std::uint8_t bits) override { inner_->set_flow(bits); }
  bool set_line(const LineFormat& f) override { return inner_->set_line(f); }
  void purge_input() override { inner_->purge_input(); }
  void purge_output() override { inner_->purge_output(); }
  void watches(std::vector<LineWatch>& out) const override { inner_->watches(out); }
  void ready(int fd, short revents) override { inner_->ready(fd, revents); }
  void service() override { inner_->service(); }
  bool uses_stdin() const override { return inner_->uses_stdin(); }
  std::string name() const override { return inner_->name(); }
  std::string local_address() const override { return inner_->local_address(); }
  int line_fd() const override { return inner_->line_fd(); }
  const FaultCounts& counts() const { return counts_; }

 private:
  bool chance(std::uint32_t ppm);

  std::unique_ptr<FossilBackend> inner_;
  FaultOptions options_;
  FaultCounts counts_;
  std::mt19937 rng_;
  Clock* clock_ = nullptr;
  std::int64_t stalled_until_ = -1;
  std::uint32_t burst_left_ = 0;
};

}  // namespace sv
