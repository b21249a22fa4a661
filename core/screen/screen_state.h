#pragma once
// The state of the full-screen display for the whole run: the display back end, the
// virtual screen, the six windows of the status screen, the recent-activity history,
// the progress indicator and the console rows of the transfer progress lines.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/screen/virtual_screen.h"
#include "platform/video.h"

namespace sv {

struct Context;

// The recent-activity history: lines of line_length bytes, each NUL-terminated text.
// next is the line written next (it stays on the last line once the history is full,
// the oldest line then dropping out); top is the line shown on the window's bottom row.
struct ActivityHistory {
  int lines = 0;
  int line_length = 0;
  std::vector<char> buffer;
  int next = 0;
  int top = 0;

  bool ready() const { return lines > 0 && line_length > 0; }
  const char* line(int i) const { return buffer.data() + static_cast<std::size_t>(i) * static_cast<std::size_t>(line_length); }
  char* line(int i) { return buffer.data() + static_cast<std::size_t>(i) * static_cast<std::size_t>(line_length); }
};

// The session's progress indicator (in the place of the pending window).
struct ProgressIndicator {
  std::unique_ptr<SavedRegion> saved;
  // Left end, filled cell, empty cell, right end.
  std::array<std::uint8_t, 4> bar_chars{{'[', '*', ' ', ']'}};
  // Filled cells last drawn per bar row (1 to 4); -1 draws at the next update.
  std::array<int, 5> last_cells{{-1, -1, -1, -1, -1}};
};

// The console rows of the two transfer progress lines, and the row after the last console
// line written through them.
struct TransferRows {
  int send_row = 0;
  int receive_row = 0;
  int last_row = 0;
};

// What the screen needs from parts built elsewhere. Empty hooks do nothing.
struct ScreenHooks {
  // The alive-flag step of the multi-line flags (production: the flag layer's
  // show_alive), taken while line input and the windows wait for a key and with the
  // elapsed-time lines. The windows' tests type their keys here.
  std::function<void(Context&)> show_alive;
  // The rest of the "Last:" line of "Today at a Glance" (the last session).
  std::function<void(Context&)> show_last_session;
};

struct ScreenState {
  // Chosen at the first display_init; tests put a MemoryVideo here first.
  std::unique_ptr<VideoBackend> video;
  VirtualScreen vs;
  // screen_blanked: the main loop's screen saver is on.
  bool blanked = false;
  // The display was given up for a program and is taken back after it.
  bool display_released = false;

  std::unique_ptr<TextWindow> screen_window;
  std::unique_ptr<TextWindow> settings_window;
  std::unique_ptr<TextWindow> today_window;
  std::unique_ptr<TextWindow> pending_window;
  std::unique_ptr<TextWindow> activity_window;
  std::unique_ptr<TextWindow> status_window;
  ActivityHistory history;

  ProgressIndicator progress;
  TransferRows transfer;
  // The console position after the last console_print_line.
  int progress_col = 0;
  int progress_row = 0;
  // When the current call connected (monotonic milliseconds), for the elapsed time.
  std::int64_t connect_ms = 0;
  // The status word last shown, and the one a running rescan's own word covers.
  std::string status_word;
  std::string status_under_rescan;

  ScreenHooks hooks;

  bool built() const { return screen_window != nullptr; }
};

}  // namespace sv
