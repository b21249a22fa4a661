#pragma once
// Plain text output of the mailer before (and beside) its windows: start-up lines,
// configuration reports, the farewell. Tests capture it in memory.
#include <cstdarg>
#include <cstdio>
#include <string>
#include <string_view>

namespace sv {

class ConsoleOut {
 public:
  virtual ~ConsoleOut() = default;
  virtual void write(std::string_view text) = 0;
  virtual void write_error(std::string_view text) = 0;
};

class StdConsoleOut final : public ConsoleOut {
 public:
  void write(std::string_view text) override {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  }
  void write_error(std::string_view text) override {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
  }
};

class MemoryConsoleOut final : public ConsoleOut {
 public:
  void write(std::string_view text) override { out.append(text); }
  void write_error(std::string_view text) override { err.append(text); }
  std::string out;
  std::string err;
};

// printf-style formatting into a string, bounded by vsnprintf.
std::string vformat(const char* fmt, va_list ap);
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// The same for formats that come from the message table (checked when it loads).
std::string format_message(const char* fmt, ...);

}  // namespace sv
