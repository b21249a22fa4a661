#pragma once
// The places where start-up and the end of the program reach the subsystems (logs, line,
// modes, calls, screen, status file). install_subsystems fills every one for the real
// program (a test of the production wiring holds it to that); the tests of start-up fill
// them to watch its order.
#include <functional>
#include <string>

#include "core/outbound/addresses.h"

namespace sv {

struct Context;

struct ModeHooks {
  // Start-up, in the order it calls them.
  std::function<void(Context&, const std::string& argv0)> load_messages;
  std::function<void(Context&)> clear_today;
  std::function<void(Context&)> load_schedule;
  std::function<void(Context&)> open_logs;
  std::function<void(Context&)> reset_flag_files;
  std::function<void(Context&)> build_protocol_menu;
  // Opens the line driver; false when no driver answers.
  std::function<bool(Context&)> open_line;
  // Whether the display can show the full-screen view (a terminal); without it the log
  // lines go to the console instead.
  std::function<bool(Context&)> full_screen_possible;
  // DTR raised and flow control set once the line rate is programmed.
  std::function<void(Context&)> after_line_open;
  std::function<void(Context&, const char* status)> write_ipc_status;
  std::function<bool(Context&, const std::string& text, NetAddress& out)> parse_poll_address;
  std::function<void(Context&)> load_phone_set;
  std::function<void(Context&)> open_main_windows;
  std::function<void(Context&)> copy_today_at_connect;

  // Mailer mode and terminal mode: 0 switches to the other mode, anything else ends.
  std::function<int(Context&)> mailer_loop;
  std::function<int(Context&)> terminal_mode;
  // A one-off call placed from the command line (manual mode).
  std::function<void(Context&, const NetAddress&)> show_polling;
  std::function<void(Context&, const NetAddress&)> place_call;
  // Before a one-off poll: hang up and re-initialise unless a call stands.
  std::function<void(Context&)> hang_up_without_carrier;

  // Screen and keyboard.
  std::function<void(Context&)> clear_screen;
  std::function<void(Context&)> redraw_status;
  std::function<int(Context&)> read_key;
  std::function<void(Context&)> discard_typeahead;
  // Shows the line driver's identification line; false when the driver reports no
  // driver version (the banner then assumes revision 3).
  std::function<bool(Context&)> show_fossil_ident;

  // The end of the program.
  std::function<void(Context&)> save_activity_window;
  // Gives the terminal back (full-screen view left, cursor shown) before the farewell.
  std::function<void(Context&)> close_display;
  std::function<void(Context&)> modem_busy_and_drop_dtr;
  std::function<void(Context&)> close_line;
  std::function<void(Context&)> merge_task_logs;
};

}  // namespace sv
