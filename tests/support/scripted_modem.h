#pragma once
// A modem for tests that answers AT commands from a table. It sits under the line
// driver as a backend: command lines written to it are recorded and answered with the
// result lines of the first rule whose command they begin with; a CONNECT result raises
// the carrier, DTR low or ATH drops it. Replies arrive after a delay on the clock the
// line was opened with, so a FakeClock drives it without real waiting.
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "platform/fossil_driver.h"

namespace sv::test {

struct ScriptedModemRule {
  // The start of the command line (compared without regard to case), such as "ATD".
  std::string command;
  // Each use takes the next set of result lines; the last set repeats.
  std::vector<std::vector<std::string>> replies;
  // Milliseconds between the command and its first result line.
  std::int64_t delay_ms = 0;
  // Milliseconds between the result lines of one set.
  std::int64_t gap_ms = 0;
};

struct ScriptedModemState {
  std::vector<ScriptedModemRule> rules;
  // Whether command lines not in the table get "OK" (lines that begin with AT only).
  bool ok_by_default = true;
  // Every command line received (blanks at both ends removed), in order.
  std::vector<std::string> commands;
  // Every byte written, commands and data.
  std::string written;
  // Bytes written while the carrier stood.
  std::string online_data;
  // DTR changes in order (true high).
  std::vector<bool> dtr_changes;
  bool dtr = true;
  bool carrier = false;
  int breaks = 0;
  int input_purges = 0;
  int output_purges = 0;
  // Bytes the modem reports as not sent yet (a stuck transmitter when non-zero).
  std::size_t stuck_bytes = 0;
  // Uses of each rule, by index.
  std::vector<int> uses;

  // Bytes for the line after a delay (from now on the line's clock).
  void push_input(const std::string& bytes, std::int64_t delay_ms = 0);
  // Command lines that begin with the text (without regard to case).
  int count_commands(const std::string& start) const;

  // Internals shared with the backend.
  struct Timed {
    std::int64_t at_ms;
    std::uint8_t byte;
    bool raises_carrier;
  };
  std::deque<Timed> pending;
  std::string partial_command;
  Clock* clock = nullptr;
  std::int64_t now() const { return clock ? clock->monotonic_ms() : 0; }
};

class ScriptedModemBackend final : public FossilBackend {
 public:
  explicit ScriptedModemBackend(std::shared_ptr<ScriptedModemState> state) : state_(std::move(state)) {}
  bool open(Clock& clock, std::string& error) override;
  void close() override {}
  std::size_t read(std::uint8_t* buf, std::size_t n) override;
  std::size_t write(const std::uint8_t* buf, std::size_t n) override;
  bool carrier() override { return state_->carrier; }
  std::size_t queued() override { return state_->stuck_bytes; }
  void set_dtr(bool high) override;
  void set_break(bool on) override;
  void purge_input() override;
  void purge_output() override { ++state_->output_purges; }
  std::string name() const override { return "scripted modem"; }

 private:
  void command(const std::string& line);
  std::shared_ptr<ScriptedModemState> state_;
};

std::shared_ptr<ScriptedModemState> make_scripted_modem(std::vector<ScriptedModemRule> rules = {});

}  // namespace sv::test
