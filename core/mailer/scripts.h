#pragma once
// Dial scripts: a number of the form "name"area-phone runs the script file of that name
// from ScriptPath instead of a plain dial. The script sends to the modem, waits for
// patterns, branches, changes line settings and finally declares the line ready for a
// mail session.
#include <optional>
#include <string>
#include <string_view>

namespace sv {

struct Context;

// The parts of a script number (only its first line counts).
struct ScriptNumber {
  std::string name;       // between the quotes, at most 63 characters
  std::string dial_text;  // everything after the closing quote
  std::string area_code;  // the dial text up to a '-', at most 10 characters
  std::string phone;      // the dial text after that '-'; empty without one
};
// nullopt when the number has no closing quote.
std::optional<ScriptNumber> split_script_number(std::string_view number);

// Whether the time of day (minutes) lies in the window from start to end, both included;
// a window whose end is before its start passes midnight.
bool in_time_window(int start_minutes, int end_minutes, int now_minutes);

// Runs the script a number names: the one entry point for the dialler and the phone-list
// scan. Non-zero when the script ended with `session` (the line is ready for a session),
// 0 when it failed; a failure is logged, and DTR is lowered.
int run_dial_script(Context& ctx, std::string_view number);

}  // namespace sv
