// veldra: changes the window of the terminal session that runs it.
#include <cstdio>

#include "os2/veldra.h"
#include "platform/terminal_window.h"

namespace {

class Host final : public sv::VeldraHost {
 public:
  sv::ParentWindow find_parent_window() override { return sv::find_parent_terminal(); }
  void start_detached(const std::vector<std::string>& argv) override { sv::start_detached_program(argv); }
  void print(const std::string& text) override {
    // Written by length and not as a format, so a percent sign in the text prints as itself.
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  }
};

}  // namespace

int main(int argc, char** argv) {
  Host host;
  // The range ends before argv[argc], whose null pointer cannot be made into a std::string.
  return sv::veldra_run(std::vector<std::string>(argv, argv + argc), sv::program_beside_self("veldrapm"),
                        host);
}
