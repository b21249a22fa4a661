#pragma once
// The window of a terminal session, changed through the window-manipulation control
// sequences that xterm defines and many terminal emulators follow.
#include <memory>
#include <string>
#include <vector>

#include "platform/window_system.h"

namespace sv {

class TerminalWindow final : public WindowSystem {
 public:
  // Takes an open descriptor of the terminal (closed at the end).
  explicit TerminalWindow(int fd) : fd_(fd) {}
  ~TerminalWindow() override;
  TerminalWindow(const TerminalWindow&) = delete;
  TerminalWindow& operator=(const TerminalWindow&) = delete;

  void minimize() override;
  void maximize() override;
  void restore() override;
  void move(std::int32_t x, std::int32_t y, std::int32_t cx, std::int32_t cy) override;
  void size(std::int32_t cx, std::int32_t cy) override;
  void hide() override;
  void show() override;
  void flash(bool on) override;
  void activate() override;
  void deactivate() override;
  void top() override;
  void bottom() override;
  WindowRect query_position() override;
  std::int32_t screen_height() override;
  void sleep_ms(std::uint32_t ms) override;
  void message_box(const std::string& title, const std::string& text) override;

  // How long a query waits for the terminal's report.
  int report_wait_ms = 500;

 private:
  void send(const std::string& bytes);
  // Sends a report request and reads "ESC [ kind ; a ; b t"; false when no such answer came.
  bool report(const char* request, int kind, std::int32_t& a, std::int32_t& b);
  int fd_;
};

// Opens the terminal named by path for the window actions; null when it cannot be opened.
std::unique_ptr<TerminalWindow> open_terminal_window(const std::string& path);

// The session window of this process's parent: its controlling terminal, when that is a
// pseudo-terminal (the terminal of a window); a console or serial line is no window.
ParentWindow find_parent_terminal();

// Starts argv in a session of its own, with its standard files on /dev/null, and does not
// wait for it (a grandchild, so nothing is left for us to reap).
void start_detached_program(const std::vector<std::string>& argv);

// The path of a program that lives beside this executable.
std::string program_beside_self(const std::string& name);

}  // namespace sv
