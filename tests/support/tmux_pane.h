#pragma once
// A real terminal for interop tests: a tmux server of its own (a private socket in the
// test's directory) with one pane of a given size, and a poll for what it shows.
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace sv::test {

// Polls until the condition holds or the seconds are over.
template <class F>
bool eventually(F f, int seconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return f();
}

// tmux draws what a program writes into a real terminal; pane "m".
struct Tmux {
  std::string socket;
  explicit Tmux(const std::string& dir) : socket(dir + "/tmux.sock") {}
  ~Tmux() { run("kill-server"); }
  int run(const std::string& args) const {
    return std::system(("timeout 10 tmux -S '" + socket + "' " + args + " >/dev/null 2>&1").c_str());
  }
  // The pane's text; with escapes, its colours as SGR sequences too.
  std::string screen(bool escapes = false) const {
    const std::string cmd =
        "timeout 10 tmux -S '" + socket + "' capture-pane -p " + (escapes ? "-e " : "") + "-t m 2>/dev/null";
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      char buf[4096];
      for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
      ::pclose(p);
    }
    return out;
  }
  // The pane row by row, one character a cell (UTF-8 decoded; tmux leaves trailing
  // blanks out, they come back here), so that a test can look at rows and columns.
  std::vector<std::u32string> cells(std::size_t rows, std::size_t cols) const {
    std::vector<std::u32string> grid(rows, std::u32string(cols, U' '));
    const std::string text = screen();
    std::size_t row = 0, col = 0;
    for (std::size_t i = 0; i < text.size() && row < rows;) {
      const auto b = static_cast<unsigned char>(text[i]);
      const std::size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
      char32_t c = static_cast<char32_t>(n == 1 ? b : b & (0x7F >> n));
      for (std::size_t k = 1; k < n && i + k < text.size(); ++k)
        c = (c << 6) | static_cast<char32_t>(text[i + k] & 0x3F);
      i += n;
      if (c == U'\n') {
        ++row;
        col = 0;
      } else if (col < cols) {
        grid[row][col++] = c;
      }
    }
    return grid;
  }
};

// One row of cells back in UTF-8, for messages and searches.
inline std::string utf8(const std::u32string& cells) {
  std::string out;
  for (const char32_t c : cells) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

}  // namespace sv::test
