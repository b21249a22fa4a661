/*
 * Follows where a terminal's cursor would stand after the text sent to it, and builds printf-style
 * strings. The text passes byte by byte through a small state machine in advance: visible
 * characters go to printable, and a completed ESC [ sequence goes to finish_sequence, which acts
 * on cursor positions alone. State and parameters stay in the object between calls, so a sequence
 * split over two writes is still recognised.
 */
#include "platform/console_out.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <vector>

namespace sv {

StdConsoleOut::StdConsoleOut() {
  plain_ = ::isatty(STDOUT_FILENO) != 1;
  winsize ws{};
  if (::isatty(STDOUT_FILENO) && ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_row && ws.ws_col)
    cursor_.set_size(ws.ws_row, ws.ws_col);
}

void ConsoleCursor::set_size(int rows, int columns) {
  rows_ = std::max(rows, 1);
  columns_ = std::max(columns, 1);
  row_ = std::min(row_, rows_ - 1);
  column_ = std::min(column_, columns_ - 1);
}

void ConsoleCursor::printable() {
  // A character in the last column leaves the cursor there, and the wrap waits for the next one.
  // With 80 columns, the 80th sets the flag at column 79; the 81st starts the next row and leaves
  // the cursor at column 1.
  if (wrap_pending_) {
    wrap_pending_ = false;
    column_ = 0;
    if (row_ < rows_ - 1) ++row_;
  }
  if (column_ < columns_ - 1)
    ++column_;
  else
    wrap_pending_ = true;
}

void ConsoleCursor::finish_sequence(char final_byte) {
  if (final_byte != 'H' && final_byte != 'f') return;
  // Missing or empty parameters stay 1: ";5" means row 1, column 5, stored from zero as 0 and 4.
  int values[2] = {1, 1};
  int n = 0;
  int v = 0;
  bool any = false;
  for (char c : params_) {
    if (c == ';') {
      if (n < 2 && any) values[n] = v;
      ++n;
      v = 0;
      any = false;
    } else if (std::isdigit(static_cast<unsigned char>(c))) {
      // The cap keeps a long run of digits from overflowing int.
      v = std::min(v * 10 + (c - '0'), 100000);
      any = true;
    }
  }
  if (n < 2 && any) values[n] = v;
  row_ = std::clamp(values[0], 1, rows_) - 1;
  column_ = std::clamp(values[1], 1, columns_) - 1;
  wrap_pending_ = false;
}

void ConsoleCursor::advance(std::string_view text) {
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (state_ == 1) {
      state_ = c == '[' ? 2 : 0;
      params_.clear();
      continue;
    }
    if (state_ == 2) {
      if (c >= 0x40 && c <= 0x7E) {
        finish_sequence(static_cast<char>(c));
        state_ = 0;
      } else if (params_.size() < 32) {
        params_ += static_cast<char>(c);
      }
      continue;
    }
    switch (c) {
      case 0x1B: state_ = 1; break;
      case '\r': column_ = 0; wrap_pending_ = false; break;
      case '\n':
        // Output keeps its newline translation, so a line feed also returns the carriage.
        column_ = 0;
        wrap_pending_ = false;
        if (row_ < rows_ - 1) ++row_;
        break;
      case '\b':
        wrap_pending_ = false;
        if (column_ > 0) --column_;
        break;
      case '\t':
        column_ = std::min((column_ / 8 + 1) * 8, columns_ - 1);
        break;
      default:
        // UTF-8 continuation bytes belong to the character before them.
        if (c >= 0x20 && c != 0x7F && (c & 0xC0) != 0x80) printable();
        break;
    }
  }
}

std::string vformat(const char* fmt, va_list ap) {
  va_list copy;
  // The first vsnprintf uses up the list it is given, so it gets a copy and ap stays fresh for the
  // second pass.
  va_copy(copy, ap);
  char small[512];
  int n = std::vsnprintf(small, sizeof small, fmt, copy);
  va_end(copy);
  if (n < 0) return {};
  // A length of 512 already needs the larger buffer, since the NUL takes a byte too.
  if (static_cast<std::size_t>(n) < sizeof small) return std::string(small, static_cast<std::size_t>(n));
  std::vector<char> big(static_cast<std::size_t>(n) + 1);
  std::vsnprintf(big.data(), big.size(), fmt, ap);
  return std::string(big.data(), static_cast<std::size_t>(n));
}

std::string format(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = vformat(fmt, ap);
  va_end(ap);
  return s;
}

std::string format_message(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = vformat(fmt, ap);
  va_end(ap);
  return s;
}

}  // namespace sv
