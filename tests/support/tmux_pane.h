#pragma once
// A real terminal for interop tests: a tmux server of its own (a private socket in the
// test's directory) with one pane of a given size, and a poll for what it shows.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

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
};

}  // namespace sv::test
