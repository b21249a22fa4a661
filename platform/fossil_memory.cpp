/*
 * Joins two backends back to back in memory, and can wrap a backend to damage what it reads. Both
 * ends share one MemoryLine: a write queues bytes in outbound, deliver() moves them to the other
 * side's inbound, and a read takes them from there. Nothing runs in the background, so bytes move
 * only when deliver() is called, as read, write and carrier do.
 */
#include "platform/fossil_memory.h"

#include <algorithm>

namespace sv {

void MemoryLine::deliver() {
  for (int i = 0; i < 2; ++i) {
    auto& out = outbound[i];
    auto& in = inbound[1 - i];
    std::size_t n = out.size();
    if (options.bytes_per_second && clock) {
      // Elapsed time buys bytes, and the mark advances only by what those bytes cost, so the
      // remainder counts next time. At 300 bytes a second, 5 ms release 1 byte and move the mark 3
      // ms. An empty queue restarts the mark, so idle time earns no credit.
      std::int64_t now = clock->monotonic_ms();
      if (released_ms[i] < 0 || out.empty()) released_ms[i] = now;
      std::int64_t due = (now - released_ms[i]) * options.bytes_per_second / 1000;
      n = std::min<std::size_t>(n, static_cast<std::size_t>(due));
      if (n) released_ms[i] += static_cast<std::int64_t>(n) * 1000 / options.bytes_per_second;
    }
    // A line without carrier loses what is on it.
    if (!carrier()) {
      out.clear();
      continue;
    }
    if (swallow[1 - i])
      swallowed[1 - i] += n;
    else
      in.insert(in.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n));
    out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n));
  }
}

namespace {

class MemoryEnd final : public FossilBackend {
 public:
  MemoryEnd(std::shared_ptr<MemoryLine> line, int side) : line_(std::move(line)), side_(side) {}
  bool open(Clock& clock, std::string&) override {
    if (!line_->clock) line_->clock = &clock;
    line_->open[side_] = true;
    line_->dtr[side_] = true;
    return true;
  }
  void close() override {
    line_->open[side_] = false;
    // open() leaves this false, so reopening an end does not bring the call back.
    line_->connected = false;
  }
  std::size_t read(std::uint8_t* buf, std::size_t n) override {
    line_->deliver();
    auto& in = line_->inbound[side_];
    std::size_t k = std::min(n, in.size());
    std::copy_n(in.begin(), k, buf);
    in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(k));
    return k;
  }
  std::size_t write(const std::uint8_t* buf, std::size_t n) override {
    // Must come before the new bytes are queued: it restarts the mark of an empty queue, or they
    // would be credited with the idle time.
    line_->deliver();
    auto& out = line_->outbound[side_];
    // Unread bytes at the far end count too, so a slow reader holds back the sender: with capacity
    // 100, 70 queued and 20 unread, a write of 30 takes 10.
    std::size_t held = out.size() + line_->inbound[1 - side_].size();
    std::size_t room = held >= line_->options.capacity ? 0 : line_->options.capacity - held;
    std::size_t k = std::min(n, room);
    if (!line_->carrier()) return n;  // into the void, as a UART without a call
    out.insert(out.end(), buf, buf + k);
    line_->deliver();
    return k;
  }
  bool carrier() override {
    line_->deliver();
    return line_->carrier();
  }
  std::size_t queued() override { return line_->outbound[side_].size(); }
  void set_dtr(bool high) override {
    line_->dtr[side_] = high;
    if (!high) line_->connected = false;
  }
  void set_break(bool on) override { line_->breaking[side_] = on; }
  void set_flow(std::uint8_t bits) override { line_->flow[side_] = bits; }
  bool set_line(const LineFormat& f) override {
    line_->format[side_] = f;
    return true;
  }
  void purge_input() override { line_->inbound[side_].clear(); }
  void purge_output() override { line_->outbound[side_].clear(); }
  std::string name() const override { return "memory"; }

 private:
  std::shared_ptr<MemoryLine> line_;
  int side_;
};

}  // namespace

MemoryLinePair make_memory_line_pair(MemoryLineOptions options) {
  MemoryLinePair p;
  p.line = std::make_shared<MemoryLine>();
  p.line->options = options;
  p.a = std::make_unique<MemoryEnd>(p.line, 0);
  p.b = std::make_unique<MemoryEnd>(p.line, 1);
  return p;
}

FaultInjectingBackend::FaultInjectingBackend(std::unique_ptr<FossilBackend> inner, FaultOptions options)
    : inner_(std::move(inner)), options_(options), rng_(options.seed) {}

bool FaultInjectingBackend::open(Clock& clock, std::string& error) {
  clock_ = &clock;
  return inner_->open(clock, error);
}

// Zero returns without a draw, so a disabled fault does not shift the random sequence of the
// others.
bool FaultInjectingBackend::chance(std::uint32_t ppm) {
  if (ppm == 0) return false;
  return std::uniform_int_distribution<std::uint32_t>(0, 999'999)(rng_) < ppm;
}

std::size_t FaultInjectingBackend::read(std::uint8_t* buf, std::size_t n) {
  if (counts_.carrier_lost) return 0;
  if (clock_ && stalled_until_ >= 0) {
    if (clock_->monotonic_ms() < stalled_until_) return 0;
    stalled_until_ = -1;
  }
  if (options_.carrier_loss_at >= 0) {
    auto left = options_.carrier_loss_at - static_cast<std::int64_t>(counts_.received);
    if (left <= 0) {
      counts_.carrier_lost = true;
      return 0;
    }
    // Stops the read at the loss point: with a limit of 100 and 90 received, at most 10 are asked
    // for.
    n = std::min<std::size_t>(n, static_cast<std::size_t>(left));
  }
  std::size_t got = inner_->read(buf, n);
  std::size_t out = 0;
  for (std::size_t i = 0; i < got; ++i) {
    std::uint8_t b = buf[i];
    ++counts_.received;
    // A burst can run on into later reads; its bytes are exempt from drops and flips.
    if (burst_left_ == 0 && chance(options_.burst_ppm)) burst_left_ = options_.burst_length;
    if (burst_left_ > 0) {
      --burst_left_;
      ++counts_.burst_bytes;
      b = static_cast<std::uint8_t>(rng_());
    } else if (chance(options_.drop_ppm)) {
      ++counts_.dropped;
      continue;
    } else if (chance(options_.flip_ppm)) {
      ++counts_.flipped;
      b ^= static_cast<std::uint8_t>(1u << (rng_() % 8));
    }
    // out never passes i, so closing the gaps of dropped bytes in place overwrites nothing unread.
    buf[out++] = b;
    if (clock_ && chance(options_.stall_ppm)) {
      ++counts_.stalls;
      stalled_until_ = clock_->monotonic_ms() + options_.stall_ms;
      // The rest of this read is held back, as a line that stops delivering.
      // Bytes already taken from the inner line are not lost: keep them by
      // returning what was produced so far and dropping nothing further.
      for (std::size_t j = i + 1; j < got; ++j) buf[out++] = buf[j];
      // The tail passes undamaged but still counts: a stall on the fourth of 10 bytes adds 6.
      counts_.received += got - i - 1;
      break;
    }
  }
  // Makes carrier() false as soon as the limit is reached, while the bytes of this read are still
  // returned.
  if (options_.carrier_loss_at >= 0 && static_cast<std::int64_t>(counts_.received) >= options_.carrier_loss_at)
    counts_.carrier_lost = true;
  return out;
}

std::size_t FaultInjectingBackend::write(const std::uint8_t* buf, std::size_t n) {
  // Reports everything as taken, so a sender does not wait on a dead line.
  if (counts_.carrier_lost) return n;
  return inner_->write(buf, n);
}

}  // namespace sv
