/*
 * Joins two backends through one shared, locked state, so that two threads can each drive an end.
 * A write goes into the other side's queue and a read empties the reader's own. Closing either
 * end, or lowering its DTR, ends the call for both, and nothing here connects it again.
 */
#include "tests/support/threaded_line.h"

#include <algorithm>
#include <deque>

namespace sv::test {

namespace {

struct Shared {
  std::mutex m;
  std::deque<std::uint8_t> to[2];  // bytes on their way to side i
  bool connected = true;
  ThreadedLineOptions options;
  std::int64_t delivered_to_b = 0;
};

class ThreadedEnd final : public FossilBackend {
 public:
  ThreadedEnd(std::shared_ptr<Shared> s, int side) : s_(std::move(s)), side_(side) {}
  bool open(Clock&, std::string&) override { return true; }
  void close() override {
    std::lock_guard<std::mutex> g(s_->m);
    s_->connected = false;
  }
  std::size_t read(std::uint8_t* buf, std::size_t n) override {
    std::lock_guard<std::mutex> g(s_->m);
    auto& q = s_->to[side_];
    std::size_t k = std::min(n, q.size());
    if (side_ == 1 && s_->options.hangup_after >= 0) {
      // With a limit of 10 and 12 bytes queued, side 1 gets 10. Its next read finds nothing left
      // of the limit and ends the call, leaving 2 bytes in the queue.
      std::int64_t left = s_->options.hangup_after - s_->delivered_to_b;
      if (left <= 0) {
        s_->connected = false;
        return 0;
      }
      k = std::min<std::size_t>(k, static_cast<std::size_t>(left));
      s_->delivered_to_b += static_cast<std::int64_t>(k);
    }
    std::copy_n(q.begin(), k, buf);
    q.erase(q.begin(), q.begin() + static_cast<std::ptrdiff_t>(k));
    return k;
  }
  std::size_t write(const std::uint8_t* buf, std::size_t n) override {
    std::lock_guard<std::mutex> g(s_->m);
    // Once the call is over, bytes are reported as taken but dropped, so a sender does not wait
    // for room that never comes.
    if (!s_->connected) return n;
    auto& q = s_->to[1 - side_];
    std::size_t room = q.size() >= s_->options.capacity ? 0 : s_->options.capacity - q.size();
    std::size_t k = std::min(n, room);
    q.insert(q.end(), buf, buf + k);
    return k;
  }
  bool carrier() override {
    std::lock_guard<std::mutex> g(s_->m);
    return s_->connected;
  }
  void set_dtr(bool high) override {
    // close() takes the lock itself. The mutex is not recursive, so it must not be held here.
    if (!high) close();
  }
  void purge_input() override {
    std::lock_guard<std::mutex> g(s_->m);
    s_->to[side_].clear();
  }
  std::string name() const override { return "threaded"; }

 private:
  std::shared_ptr<Shared> s_;
  int side_;
};

}  // namespace

ThreadedLinePair make_threaded_line_pair(ThreadedLineOptions options) {
  auto s = std::make_shared<Shared>();
  s->options = options;
  return {std::make_unique<ThreadedEnd>(s, 0), std::make_unique<ThreadedEnd>(s, 1)};
}

}  // namespace sv::test
