#pragma once
// The Hayes command interpreter of the virtual modem: AT command lines typed in command
// state, the S-registers, echo, verbose and quiet result lines, and the "+++" escape
// with its guard times in online state. It does no I/O: what it asks of the line goes
// through HayesLine, and what it says to the host is queued for the host to read.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/fossil_byte_queue.h"

namespace sv {

// What the interpreter asks of the line under it.
class HayesLine {
 public:
  virtual ~HayesLine() = default;
  // A dial is under way (any key abandons it).
  virtual bool dialling() const = 0;
  virtual void abandon_dial() = 0;
  // Ends the call that stands or is being placed.
  virtual void hang_up() = 0;
  // Takes the call that rings; false when nobody rings.
  virtual bool answer() = 0;
  // A call stands (online state may be resumed).
  virtual bool call_stands() const = 0;
  // Places a call to the target as typed (dial modifiers taken off); the result line
  // follows through HayesInterpreter::connected or result.
  virtual void dial(const std::string& target) = 0;
  // Where callers reach this line, for ATI1 (empty: not listening).
  virtual std::string address() const = 0;
};

class HayesInterpreter {
 public:
  // Host output beyond this is not taken: the host reads its echo before it types on.
  static constexpr std::size_t kHostOutputLimit = 65536;
  static constexpr std::size_t kCommandMax = 255;

  HayesInterpreter(HayesLine& line, std::uint32_t fixed_rate) : line_(line), fixed_rate_(fixed_rate) {
    factory_defaults();
  }

  // A byte the host typed in command state.
  void command_byte(std::uint8_t b);
  // Bytes the host sent in online state, at this time: the escape is looked for in them.
  void online_data(const std::uint8_t* p, std::size_t n, std::int64_t now_ms);
  // Called as time passes: a complete escape followed by the guard time returns to
  // command state ("OK"); true when it did.
  bool check_escape(std::int64_t now_ms);

  // The line reports: a call connected (online state, "CONNECT rate"), a ring, or a
  // result line (the numeric code for non-verbose mode).
  void connected(std::int64_t now_ms);
  void ring(int count);
  void result(int code, const char* text);
  // The call ended under us: command state, "NO CARRIER" when announce.
  void call_ended(bool announce);
  // DTR low: command state, the half-typed line dropped.
  void dtr_dropped();

  bool online() const { return online_; }
  std::uint8_t s(std::size_t reg) const { return s_[reg]; }
  // Rings after which a call is answered (0: never).
  int auto_answer_rings() const { return s_[0]; }
  // Seconds a dial may take.
  int dial_wait_seconds() const { return s_[7] ? s_[7] : 50; }
  void set_line_rate(std::uint32_t bps) { line_rate_ = bps; }
  std::uint32_t connect_rate() const { return fixed_rate_ ? fixed_rate_ : line_rate_; }

  // What the host is to read.
  ByteQueue& to_host() { return to_host_; }
  bool host_output_full() const { return to_host_.size() >= kHostOutputLimit; }

 private:
  void factory_defaults();
  std::int64_t guard_ms() const { return static_cast<std::int64_t>(s_[12]) * 20; }
  void info_line(const std::string& text);
  void run_line(const std::string& line);
  void dial(std::string target);

  HayesLine& line_;
  std::uint32_t fixed_rate_;
  std::uint32_t line_rate_ = 38400;
  std::array<std::uint8_t, 256> s_{};
  bool echo_ = true, verbose_ = true, quiet_ = false;
  bool online_ = false;
  int plus_count_ = 0;
  std::int64_t last_host_ms_ = 0;
  std::string cmd_, last_cmd_;
  ByteQueue to_host_;
};

}  // namespace sv
