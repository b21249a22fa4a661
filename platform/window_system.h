#pragma once
// What the window tools need of a window system: one call per action, a position query
// for MOVE, a pause, and a way to tell the user about an error.
#include <cstdint>
#include <string>

namespace sv {

// The window of the session a tool was started from, as found from its parent process.
struct ParentWindow {
  enum class Status { kFound, kNoEntry, kNoWindow };
  Status status = Status::kNoEntry;
  std::string name;  // how the window is found again (a terminal device path here)
};

struct WindowRect {
  std::int32_t x = 0;   // left edge, pixels
  std::int32_t y = 0;   // top edge, pixels, counted from the top of the screen
  std::int32_t cx = 0;  // width, pixels (0: unknown)
  std::int32_t cy = 0;  // height, pixels (0: unknown)
};

class WindowSystem {
 public:
  virtual ~WindowSystem() = default;
  virtual void minimize() = 0;
  virtual void maximize() = 0;
  virtual void restore() = 0;
  // Places the window's top-left corner at x, y (counted from the top) keeping size cx, cy.
  virtual void move(std::int32_t x, std::int32_t y, std::int32_t cx, std::int32_t cy) = 0;
  virtual void size(std::int32_t cx, std::int32_t cy) = 0;
  virtual void hide() = 0;
  virtual void show() = 0;
  virtual void flash(bool on) = 0;
  virtual void activate() = 0;
  virtual void deactivate() = 0;
  virtual void top() = 0;
  virtual void bottom() = 0;
  // The window's position and size; fields it cannot learn stay 0.
  virtual WindowRect query_position() = 0;
  // Height of the screen in pixels, 0 when unknown.
  virtual std::int32_t screen_height() = 0;
  virtual void sleep_ms(std::uint32_t ms) = 0;
  virtual void message_box(const std::string& title, const std::string& text) = 0;
};

}  // namespace sv
