#pragma once
// Finds the window of the session that ran it and hands the actions to veldrapm.
#include <string>
#include <vector>

#include "platform/window_system.h"

namespace sv {

class VeldraHost {
 public:
  virtual ~VeldraHost() = default;
  virtual ParentWindow find_parent_window() = 0;
  // Starts the program in a session of its own and does not wait for it.
  virtual void start_detached(const std::vector<std::string>& argv) = 0;
  virtual void print(const std::string& text) = 0;
};

// The argument text: the words behind the program name as one text, leading blanks removed
// (tabs are kept).
std::string veldra_argument_text(const std::vector<std::string>& argv);
// The argument text split at blanks into the words veldrapm receives.
std::vector<std::string> split_at_blanks(const std::string& text);

// argv as main receives it; veldrapm is the program started. Always 0.
int veldra_run(const std::vector<std::string>& argv, const std::string& veldrapm, VeldraHost& host);

}  // namespace sv
