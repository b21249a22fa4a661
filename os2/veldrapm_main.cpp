// veldrapm: applies window actions to the terminal window veldra names.
#include <cstdio>

#include "os2/veldrapm.h"
#include "platform/terminal_window.h"

namespace {

// Run by hand without a window: the usage box becomes a line on standard output.
class NoWindow final : public sv::WindowSystem {
 public:
  void minimize() override {}
  void maximize() override {}
  void restore() override {}
  void move(std::int32_t, std::int32_t, std::int32_t, std::int32_t) override {}
  void size(std::int32_t, std::int32_t) override {}
  void hide() override {}
  void show() override {}
  void flash(bool) override {}
  void activate() override {}
  void deactivate() override {}
  void top() override {}
  void bottom() override {}
  sv::WindowRect query_position() override { return {}; }
  std::int32_t screen_height() override { return 0; }
  void sleep_ms(std::uint32_t) override {}
  void message_box(const std::string& title, const std::string& text) override {
    std::printf("%s: %s\n", title.c_str(), text.c_str());
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  std::unique_ptr<sv::TerminalWindow> window;
  if (args.size() >= 2) window = sv::open_terminal_window(args[1]);
  if (!window) {
    // A window that cannot be reached is like a handle that reads as 0: nothing is done.
    if (args.size() >= 3) return 0;
    NoWindow none;
    return sv::veldrapm_run(args, none);
  }
  return sv::veldrapm_run(args, *window);
}
