#include "platform/fossil_hayes.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

namespace sv {

namespace {

char upper(char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); }
bool digit(char c) { return c >= '0' && c <= '9'; }

// A decimal number at i (saturating), or dflt when none stands there.
int number(const std::string& s, std::size_t& i, int dflt) {
  if (i >= s.size() || !digit(s[i])) return dflt;
  int v = 0;
  while (i < s.size() && digit(s[i])) v = std::min(v * 10 + (s[i++] - '0'), 100000);
  return v;
}

}  // namespace

void HayesInterpreter::factory_defaults() {
  s_.fill(0);
  s_[2] = '+';
  s_[3] = '\r';
  s_[4] = '\n';
  s_[5] = 8;
  s_[7] = 50;
  s_[12] = 50;
  echo_ = true;
  verbose_ = true;
  quiet_ = false;
}

void HayesInterpreter::result(int code, const char* text) {
  if (quiet_) return;
  const char cr = static_cast<char>(s_[3]), lf = static_cast<char>(s_[4]);
  if (verbose_) {
    to_host_.push_back(static_cast<std::uint8_t>(cr));
    to_host_.push_back(static_cast<std::uint8_t>(lf));
    to_host_.append(text);
    to_host_.push_back(static_cast<std::uint8_t>(cr));
    to_host_.push_back(static_cast<std::uint8_t>(lf));
  } else {
    to_host_.append(std::to_string(code));
    to_host_.push_back(static_cast<std::uint8_t>(cr));
  }
}

void HayesInterpreter::info_line(const std::string& text) {
  to_host_.push_back(s_[3]);
  to_host_.push_back(s_[4]);
  to_host_.append(text);
}

void HayesInterpreter::connected(std::int64_t now_ms) {
  online_ = true;
  plus_count_ = 0;
  last_host_ms_ = now_ms;
  result(1, ("CONNECT " + std::to_string(connect_rate())).c_str());
}

void HayesInterpreter::ring(int count) {
  s_[1] = static_cast<std::uint8_t>(std::min(count, 255));
  result(2, "RING");
}

void HayesInterpreter::call_ended(bool announce) {
  online_ = false;
  plus_count_ = 0;
  s_[1] = 0;
  if (announce) result(3, "NO CARRIER");
}

void HayesInterpreter::dtr_dropped() {
  online_ = false;
  plus_count_ = 0;
  cmd_.clear();
}

void HayesInterpreter::online_data(const std::uint8_t* p, std::size_t n, std::int64_t now_ms) {
  const std::uint8_t esc = s_[2];
  if (n == 0) return;
  // A block that does not end in the escape character leaves no escape begun (pluses
  // inside it follow data without the guard time before them).
  if (esc >= 128 || p[n - 1] != esc) {
    plus_count_ = 0;
    last_host_ms_ = now_ms;
    return;
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (p[i] == esc && esc < 128) {
      // The first plus needs the guard time of silence before it, the others follow
      // within it.
      bool guarded = plus_count_ > 0 ? now_ms - last_host_ms_ < guard_ms() : now_ms - last_host_ms_ >= guard_ms();
      plus_count_ = guarded && plus_count_ < 3 ? plus_count_ + 1 : 0;
    } else {
      plus_count_ = 0;
    }
    last_host_ms_ = now_ms;
  }
}

bool HayesInterpreter::check_escape(std::int64_t now_ms) {
  if (!online_ || plus_count_ != 3 || now_ms - last_host_ms_ < guard_ms()) return false;
  online_ = false;
  plus_count_ = 0;
  cmd_.clear();
  result(0, "OK");
  return true;
}

void HayesInterpreter::command_byte(std::uint8_t b) {
  if (line_.dialling()) {
    // Any key while dialling abandons the call.
    line_.abandon_dial();
    result(3, "NO CARRIER");
    return;
  }
  if (echo_) to_host_.push_back(b);
  if (b == s_[5] || b == 0x7F) {
    if (!cmd_.empty()) cmd_.pop_back();
    return;
  }
  if (b == s_[3]) {
    std::string line;
    line.swap(cmd_);
    run_line(line);
    return;
  }
  if (b == '\n') return;
  if (cmd_.empty() && b != 'A' && b != 'a') return;  // noise before a command
  if (cmd_.size() == 1 && b == '/') {
    cmd_.clear();
    run_line(last_cmd_);
    return;
  }
  if (cmd_.size() == 1 && b != 'T' && b != 't') {
    cmd_.clear();
    if (b == 'A' || b == 'a') cmd_.push_back('A');
    return;
  }
  if (cmd_.size() < kCommandMax) cmd_.push_back(static_cast<char>(b));
}

void HayesInterpreter::run_line(const std::string& line) {
  if (line.size() < 2) return;
  last_cmd_ = line;
  std::string s;
  for (std::size_t k = 2; k < line.size(); ++k)
    if (line[k] != ' ') s.push_back(line[k]);
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = upper(s[i++]);
    switch (c) {
      case 'Z':
        number(s, i, 0);
        line_.hang_up();
        call_ended(false);
        factory_defaults();
        break;
      case '&': {
        if (i >= s.size()) return result(4, "ERROR");
        const char f = upper(s[i++]);
        number(s, i, 0);
        if (f == 'F') factory_defaults();
        break;  // other & settings have no meaning here
      }
      case 'E': echo_ = number(s, i, 0) != 0; break;
      case 'V': verbose_ = number(s, i, 0) != 0; break;
      case 'Q': quiet_ = number(s, i, 0) != 0; break;
      case 'S': {
        const int reg = number(s, i, -1);
        if (reg < 0 || reg > 255) return result(4, "ERROR");
        if (i < s.size() && s[i] == '=') {
          ++i;
          const int v = number(s, i, 0);
          if (v > 255) return result(4, "ERROR");
          s_[static_cast<std::size_t>(reg)] = static_cast<std::uint8_t>(v);
        } else if (i < s.size() && s[i] == '?') {
          ++i;
          char buf[8];
          std::snprintf(buf, sizeof buf, "%03u", s_[static_cast<std::size_t>(reg)]);
          info_line(buf);
        } else {
          return result(4, "ERROR");
        }
        break;
      }
      case 'H':
        if (number(s, i, 0) == 0) {
          line_.hang_up();
          call_ended(false);
        }
        break;
      case 'A':
        if (!line_.answer()) return result(3, "NO CARRIER");
        return;
      case 'O':
        number(s, i, 0);
        if (!line_.call_stands()) return result(3, "NO CARRIER");
        online_ = true;
        plus_count_ = 0;
        result(1, ("CONNECT " + std::to_string(connect_rate())).c_str());
        return;
      case 'D':
        dial(s.substr(i));
        return;
      case 'I': {
        const int n = number(s, i, 0);
        if (n == 0) {
          info_line("Sorvath virtual modem");
        } else if (n == 1) {
          const std::string a = line_.address();
          info_line(a.empty() ? "not listening" : "listening on " + a);
        } else {
          info_line("");
        }
        break;
      }
      case '+':
        return result(4, "ERROR");  // no fax or extended command set here
      case '\\': case '%': case '*': case '#':
        if (i < s.size()) ++i;
        number(s, i, 0);
        break;
      default:
        if (!std::isalpha(static_cast<unsigned char>(c))) return result(4, "ERROR");
        // X, M, L, B, W and the rest: accepted, nothing to set on a TCP line.
        number(s, i, 0);
        if (i < s.size() && s[i] == '=') {
          ++i;
          number(s, i, 0);
        }
        break;
    }
  }
  result(0, "OK");
}

void HayesInterpreter::dial(std::string target) {
  // Dial modifiers in front: pauses and one tone or pulse letter. Only one, so a host
  // name that begins with such a letter keeps it.
  std::size_t lead = target.find_first_not_of(',');
  if (lead != std::string::npos && std::strchr("TPtp", target[lead])) ++lead;
  lead = target.find_first_not_of(',', lead == std::string::npos ? target.size() : lead);
  target.erase(0, lead == std::string::npos ? target.size() : lead);
  // A trailing ';' (stay in command state) has no meaning for a TCP call.
  if (!target.empty() && target.back() == ';') target.pop_back();
  if (line_.call_stands()) return result(4, "ERROR");
  line_.dial(target);
}

}  // namespace sv
