/*
 * Plays a modem on a fake line. Bytes written collect into command lines until the carrier stands,
 * and after that they are plain data. A finished line is matched against the rules, and its reply
 * goes into the pending queue with due times, from which reads and input purges take what is due.
 * The state object is shared with the test, which can look at the records or queue input while the
 * line is in use.
 */
#include "tests/support/scripted_modem.h"

#include <algorithm>
#include <cctype>

namespace sv::test {

namespace {

bool starts_nocase(const std::string& text, const std::string& head) {
  if (head.size() > text.size()) return false;
  for (std::size_t i = 0; i < head.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(head[i])))
      return false;
  return true;
}

std::string trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  const auto e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

}  // namespace

// The whole text gets one due time. Only the front of the queue is checked for time, so bytes
// pushed for now behind some due in 500 ms wait those 500 ms too.
void ScriptedModemState::push_input(const std::string& bytes, std::int64_t delay_ms) {
  const std::int64_t at = now() + delay_ms;
  for (char c : bytes) pending.push_back({at, static_cast<std::uint8_t>(c), false});
}

int ScriptedModemState::count_commands(const std::string& start) const {
  return static_cast<int>(std::count_if(commands.begin(), commands.end(),
                                        [&](const std::string& c) { return starts_nocase(c, start); }));
}

std::shared_ptr<ScriptedModemState> make_scripted_modem(std::vector<ScriptedModemRule> rules) {
  auto s = std::make_shared<ScriptedModemState>();
  s->rules = std::move(rules);
  s->uses.assign(s->rules.size(), 0);
  return s;
}

bool ScriptedModemBackend::open(Clock& clock, std::string&) {
  state_->clock = &clock;
  // Keeps the counts already there and adds zeros for rules put in since the state was made. Rules
  // have to be complete by this point, because command() indexes uses by rule number.
  state_->uses.resize(state_->rules.size(), 0);
  return true;
}

std::size_t ScriptedModemBackend::read(std::uint8_t* buf, std::size_t n) {
  std::size_t got = 0;
  const std::int64_t now = state_->now();
  while (got < n && !state_->pending.empty() && state_->pending.front().at_ms <= now) {
    const auto t = state_->pending.front();
    state_->pending.pop_front();
    // The carrier rises when the first byte of a CONNECT reply is taken out, not when it falls
    // due, so until then written bytes still count as commands.
    if (t.raises_carrier) state_->carrier = true;
    buf[got++] = t.byte;
  }
  return got;
}

std::size_t ScriptedModemBackend::write(const std::uint8_t* buf, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    const char c = static_cast<char>(buf[i]);
    state_->written.push_back(c);
    if (state_->carrier) {
      state_->online_data.push_back(c);
      continue;
    }
    if (c == '\r') {
      std::string line = trim(state_->partial_command);
      state_->partial_command.clear();
      if (!line.empty()) command(line);
    } else if (c != '\n') {
      state_->partial_command.push_back(c);
    }
  }
  return n;
}

void ScriptedModemBackend::command(const std::string& line) {
  state_->commands.push_back(line);
  if (!starts_nocase(line, "AT")) return;
  if (starts_nocase(line, "ATH")) state_->carrier = false;
  const ScriptedModemRule* rule = nullptr;
  std::size_t index = 0;
  // The first match wins, so a rule for "ATDT" has to stand before one for "AT".
  for (; index < state_->rules.size(); ++index)
    if (starts_nocase(line, state_->rules[index].command)) {
      rule = &state_->rules[index];
      break;
    }
  std::vector<std::string> replies;
  std::int64_t at = state_->now();
  std::int64_t gap = 0;
  if (rule) {
    const int use = state_->uses[index]++;
    // With two reply sets, uses 0, 1 and 2 give sets 0, 1 and 1. A rule without sets stays silent,
    // and the default OK is not sent either.
    if (!rule->replies.empty())
      replies = rule->replies[std::min<std::size_t>(static_cast<std::size_t>(use), rule->replies.size() - 1)];
    at += rule->delay_ms;
    gap = rule->gap_ms;
  } else if (state_->ok_by_default) {
    replies = {"OK"};
  }
  for (const auto& r : replies) {
    const std::string text = "\r\n" + r + "\r\n";
    const bool connect = starts_nocase(r, "CONNECT");
    for (std::size_t i = 0; i < text.size(); ++i)
      state_->pending.push_back({at, static_cast<std::uint8_t>(text[i]), connect && i == 0});
    // With a delay of 100 and a gap of 50, three result lines fall due 100, 150 and 200 ms after
    // the command.
    at += gap;
  }
}

void ScriptedModemBackend::set_dtr(bool high) {
  if (high != state_->dtr) state_->dtr_changes.push_back(high);
  state_->dtr = high;
  if (!high) state_->carrier = false;
}

void ScriptedModemBackend::set_break(bool on) {
  if (on) ++state_->breaks;
}

void ScriptedModemBackend::purge_input() {
  ++state_->input_purges;
  // What the modem has not sent yet is still to come; only what arrived is thrown away.
  const std::int64_t now = state_->now();
  while (!state_->pending.empty() && state_->pending.front().at_ms <= now) {
    if (state_->pending.front().raises_carrier) state_->carrier = true;
    state_->pending.pop_front();
  }
}

}  // namespace sv::test
