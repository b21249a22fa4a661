#include "core/screen/line_input.h"

#include <cctype>

#include "core/context.h"
#include "core/file_helpers.h"
#include "core/line/serial.h"
#include "core/screen/virtual_screen.h"
#include "core/timers.h"
#include "platform/keyboard.h"

namespace sv {

namespace {

constexpr std::uint16_t kKeyLeft = 0x4B00;
// The grey arrow key, which the keyboard gives with E0h as its character.
constexpr std::uint16_t kKeyLeftGrey = 0x4BE0;
constexpr std::uint16_t kKeyBackslash = 0x0C00;

std::uint16_t wait_key(Context& ctx) {
  while (fossil_request(ctx, 0x0D, 0) == kNoKey) {
    give_time_slice(ctx);
    if (ctx.screen.hooks.show_alive) ctx.screen.hooks.show_alive(ctx);
  }
  return fossil_request(ctx, 0x0E, 0);
}

// The directory part of a name: up to its last separator.
std::string directory_part(const std::string& text) {
  const std::size_t p = text.find_last_of("\\/:");
  return p == std::string::npos ? std::string() : text.substr(0, p + 1);
}

int input(Context& ctx, TextWindow& w, int row, int col, std::string& text, int length, bool complete,
          bool keep_case) {
  if (length < 0) length = 0;
  text.clear();
  const std::string underscores(static_cast<std::size_t>(length), '_');
  window_puts_at(ctx, w, row, col, underscores);
  window_goto(ctx, w, row, col);

  FindEntry found;
  bool searching = false;
  std::string pattern, directory;
  auto end_search = [&] {
    if (searching) find_file(found, pattern, 2);
    searching = false;
  };

  while (static_cast<int>(text.size()) < length) {
    screen_flush(ctx);
    const std::uint16_t key = wait_key(ctx);
    std::uint8_t ch = static_cast<std::uint8_t>(key & 0xFF);
    if (ch == 0xE0 && (key >> 8) != 0) ch = 0;

    if (complete && ch == '\t') {
      int r;
      if (!searching) {
        pattern = text;
        if (pattern.find('*') == std::string::npos) pattern += '*';
        directory = directory_part(text);
        r = find_file(found, pattern, 0);
        searching = true;
      } else {
        r = find_file(found, pattern, 1);
      }
      if (r == 0) {
        text = (directory + found.name).substr(0, static_cast<std::size_t>(length));
        window_puts_at(ctx, w, row, col, underscores);
        window_puts_at(ctx, w, row, col, text);
        window_goto(ctx, w, row, col + static_cast<int>(text.size()));
      }
      continue;
    }
    end_search();

    if (ch != 0) {
      if (!keep_case) ch = static_cast<std::uint8_t>(std::toupper(ch));
      if (ch >= 0x20 && ch < 0x7F) {
        window_putc(ctx, w, ch);
        text += static_cast<char>(ch);
        continue;
      }
    }
    if (ch == 0x08 || key == kKeyLeft || key == kKeyLeftGrey) {
      if (!text.empty()) {
        window_goto(ctx, w, row, col + static_cast<int>(text.size()) - 1);
        window_putc(ctx, w, '_');
        window_goto(ctx, w, row, col + static_cast<int>(text.size()) - 1);
        text.pop_back();
      }
    } else if (key == kKeyBackslash) {
      window_putc(ctx, w, '\\');
      text += '\\';
    } else if (ch == '\r' || ch == '\n') {
      window_puts_at(ctx, w, row, col + static_cast<int>(text.size()),
                     std::string(static_cast<std::size_t>(length) - text.size(), ' '));
      return text.empty() ? 1 : 0;
    } else if (ch == 0x1B) {
      return 1;
    }
  }
  end_search();
  screen_flush(ctx);
  return 0;
}

}  // namespace

int window_input_line(Context& ctx, TextWindow& w, int row, int col, std::string& text, int length) {
  return input(ctx, w, row, col, text, length, false, false);
}

int window_input_field(Context& ctx, TextWindow& w, int row, int col, std::string& text, int length,
                       bool keep_case) {
  return input(ctx, w, row, col, text, length, true, keep_case);
}

int pause_for_key(Context& ctx, std::uint16_t hundredths) {
  screen_flush(ctx);
  const Timer t = timer_set(ctx, hundredths);
  for (;;) {
    if (timer_expired(ctx, t)) return -1;
    if (peek_byte(ctx) != -1) return -1;
    if (fossil_request(ctx, 0x0D, 0) != kNoKey) return fossil_request(ctx, 0x0E, 0);
    give_time_slice(ctx);
  }
}

}  // namespace sv
