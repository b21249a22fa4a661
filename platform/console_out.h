#pragma once
// Plain text output of the mailer before (and beside) its windows: start-up lines,
// configuration reports, the farewell. Tests capture it in memory.
#include <cstdarg>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

namespace sv {

// Where the console's cursor stands, followed through the text written to it as a terminal
// would move it: printable characters (UTF-8 sequences count once) advance and wrap, CR,
// LF, BS and TAB act, a line feed on the last row scrolls, and the cursor-position
// sequence ESC [ row ; column H moves it. Other sequences leave it alone.
class ConsoleCursor {
 public:
  void set_size(int rows, int columns);
  void advance(std::string_view text);
  int row() const { return row_; }
  int column() const { return column_; }
  // Where another writer of the same screen left the cursor.
  void place(int row, int column) {
    row_ = row;
    column_ = column;
    wrap_pending_ = false;
  }
  int rows() const { return rows_; }
  int columns() const { return columns_; }

 private:
  void printable();
  void finish_sequence(char final_byte);
  int rows_ = 25, columns_ = 80;
  int row_ = 0, column_ = 0;
  bool wrap_pending_ = false;
  // 0 plain text, 1 after ESC, 2 inside ESC [ ...
  int state_ = 0;
  std::string params_;
};

class ConsoleOut {
 public:
  virtual ~ConsoleOut() = default;
  virtual void write(std::string_view text) = 0;
  virtual void write_error(std::string_view text) = 0;
  ConsoleCursor& cursor() { return cursor_; }
  const ConsoleCursor& cursor() const { return cursor_; }
  // True when the output is no terminal (a file or a pipe): it takes lines only, never a
  // cursor move or a clear.
  bool plain() const { return plain_; }
  void set_plain(bool plain) { plain_ = plain; }
  // While set, the text goes here in place of the console (terminal mode draws it on its
  // own screen).
  std::function<void(std::string_view)> redirect;
  // While standard output carries a call, the console's text goes to standard error.
  void divert_to_error(bool on) { diverted_ = on; }
  bool diverted() const { return diverted_; }

 protected:
  ConsoleCursor cursor_;
  bool plain_ = false;
  bool diverted_ = false;
};

class StdConsoleOut final : public ConsoleOut {
 public:
  // The cursor follows a terminal of the size standard output has; output that is no
  // terminal is plain.
  StdConsoleOut();
  void write(std::string_view text) override {
    if (redirect) {
      redirect(text);
      return;
    }
    cursor_.advance(text);
    std::FILE* f = diverted_ ? stderr : stdout;
    std::fwrite(text.data(), 1, text.size(), f);
    std::fflush(f);
  }
  void write_error(std::string_view text) override {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
  }
};

class MemoryConsoleOut final : public ConsoleOut {
 public:
  void write(std::string_view text) override {
    if (redirect) {
      out.append(text);
      redirect(text);
      return;
    }
    cursor_.advance(text);
    (diverted_ ? err : out).append(text);
  }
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
