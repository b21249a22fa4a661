#pragma once
// The status screen of the full-screen display: a top line with the task and our address,
// a bottom line, "Current Settings", "Today at a Glance", "Pending Outbound Mail",
// "Recent Activity" and "Transfer Status", and the routines that keep their lines up to
// date (clock, event and flags, port and rate, status word, elapsed time, next event).
#include <cstdint>
#include <string>

namespace sv {

struct Context;

// Builds the screen on the display: the back end opened, the virtual screen sized from it
// (at least 80 x 24), the six windows, the history and its file.
void build_status_screen(Context& ctx);
// The whole status screen for the mailer loop: built when it is not, every line brought up
// to date, everything drawn again.
void show_status_screen(Context& ctx);

// The five lines of "Today at a Glance" (mailer mode); with flush the screen is flushed.
void show_today_at_a_glance(Context& ctx, bool flush);
// The long version text and "Hit Alt-F10 For Help" on the bottom row.
void show_bottom_line(Context& ctx);
// The date and time line, and a flush (mailer mode or a single poll).
void show_clock(Context& ctx);
// "%02d/%02d/%02d %s %02d:%02d" (year of the century, month, day, weekday, hour, minute)
// on the first row of "Current Settings".
void show_date_time(Context& ctx);
// The event number, the port and rate, a blank transfer window and the multitasker's name
// (mailer mode); then the line goes back to the configured rate.
void refresh_status_window(Context& ctx);
void clear_status_window(Context& ctx);
// A step text at a row and column of the "Transfer Status" window, flushed; nothing when
// the window is not up.
void status_window_text(Context& ctx, int row, int col, std::string_view text);
// The status window drawn again and flushed.
void redraw_status(Context& ctx);
// The "Last:" field of Today at a Glance: the text under its label.
void show_last_text(Context& ctx, const std::string& text);
// The screen saver ends: the screen is drawn again at once.
void wake_screen(Context& ctx);
// The pending window's first node row in a colour entry: the node being called stands
// out until the call is over.
void mark_pending_row(Context& ctx, int colour);
// A status word ("Init", "Waiting", "Dialing", ...): the IPC file's text where it has one;
// in the mailer display the event with its flags and the word.
void set_status(Context& ctx, const char* status_word);
// The rescan's word ("Rescanning", "Reading") while it runs; with none, the rescan is over
// and the word it covered comes back, with the next event.
void show_rescan_status(Context& ctx, const char* status_word);
// The current event and its short flags (an event started).
void show_current_event(Context& ctx);
// The option letters of an event: the short form ("CNR") or the long one ("C N R ", with
// L followed by its cost limit, "L<5 " or "L>4 "); empty for an index below 0 or past the table.
std::string format_event_flags(const Context& ctx, int event_index, bool long_form);
// When an event follows: its number, name and the time until it, its flags, and the
// unread-netmail line.
void show_next_event(Context& ctx);
// "%-2d  %6lu" of the port (counted from 1) and the rate on the "Port:" line.
void show_port_speed(Context& ctx, std::uint32_t rate);
// The time since the call connected on the last row of "Current Settings" (mailer mode or
// a single poll); with flush the screen is flushed.
void show_elapsed_time(Context& ctx, bool flush);
// The clock of show_elapsed_time starts: the call has connected.
void start_elapsed_time(Context& ctx);
// A one-off poll from the command line: "Polling:" and the address in the pending window.
void show_polling_window(Context& ctx, const std::string& address_text);

}  // namespace sv
