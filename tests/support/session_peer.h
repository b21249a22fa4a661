#pragma once
// The far end of a call for session tests: a line whose bytes arrive at chosen times on
// the fake clock (or in answer to what we send), and a mailer context set up for a
// session over it with the whole message table.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/context.h"
#include "platform/fossil_driver.h"
#include "session/session.h"
#include "tests/support/test_context.h"

namespace sv::test {

// Whether a console shows the log line (its level mark, the time, then the text).
inline bool logged(const std::string& console, const std::string& line) {
  const std::string rest = " Sorv " + line.substr(1);
  for (auto at = console.find(rest); at != std::string::npos; at = console.find(rest, at + 1))
    if (at >= 10 && console[at - 10] == line[0]) return true;
  return false;
}

class ScriptedPeer final : public FossilBackend {
 public:
  explicit ScriptedPeer(Clock& clock) : clock_(clock) {}
  bool open(Clock&, std::string&) override { return true; }
  void close() override {}
  std::size_t read(std::uint8_t* buf, std::size_t n) override;
  std::size_t write(const std::uint8_t* buf, std::size_t n) override;
  bool carrier() override;
  void set_dtr(bool high) override { dtr_ = high; }
  void purge_input() override {}
  std::string name() const override { return "scripted"; }
  // Keeps the driver off the terminal: tests feed keys through keyboard().feed().
  bool uses_stdin() const override { return true; }

  // Bytes that reach us at a clock time (ms on the monotonic scale), in order.
  void at(std::int64_t ms, std::string bytes) { script_.push_back({ms, std::move(bytes)}); }
  // Bytes that reach us now.
  void send(std::string bytes) { at(clock_.monotonic_ms(), std::move(bytes)); }
  // Called with every block we write (and everything written so far).
  std::function<void(ScriptedPeer&, const std::string& block)> on_write;
  void drop_carrier_at(std::int64_t ms) { carrier_until_ = ms; }

  std::string written;  // everything we sent
  bool refuse_writes = false;  // a line that takes nothing
  bool dtr_ = true;

 private:
  struct Due {
    std::int64_t at;
    std::string bytes;
  };
  Clock& clock_;
  std::deque<Due> script_;
  std::string ready_;
  std::int64_t carrier_until_ = -1;
};

// A context over a scripted peer, line open, our address 2:999/3, debug lines on.
struct SessionBench {
  SessionBench();
  // Fails the test when a password the test used (a listed node's, or one named in
  // secrets) appears in anything logged or printed.
  ~SessionBench();
  std::vector<std::string> secrets;
  TestContext tc;
  ScriptedPeer* peer = nullptr;
  Session session;
  Context& ctx() { return tc.ctx; }
  // Everything logged and printed so far.
  const std::string& console() const { return tc.out.out; }
  NetAddress address(const char* text);
  // The nodelist: listed nodes by their text form (zone:net/node.point), with their
  // session passwords ("" for none).
  std::map<std::string, std::string> listed;
  // Everything logged and printed, and the status log file's lines.
  std::string everything_logged();
  TempDir dir;
  std::int64_t now_ms() { return tc.clock.monotonic_ms(); }
};

}  // namespace sv::test
