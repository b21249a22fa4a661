#pragma once
// Taking and giving back the display: the back end is chosen at the first display_init
// (an ANSI terminal when standard output is one, plain text otherwise), opened whenever
// the mailer takes the screen (at the status screen, after another program ran) and
// closed before another program gets it and at the end.
#include "platform/video.h"

namespace sv {

struct Context;

// Opens the display (choosing the back end the first time) and returns its size.
VideoMode display_init(Context& ctx);
// Whether the display chosen is one that shows the full-screen view (not plain text).
bool display_can_show_screen(Context& ctx);
// Shows the cursor and gives the display back as it was found.
void display_close(Context& ctx);
// Whether the full-screen display is on the display now.
bool display_open(const Context& ctx);
// Blanks the whole display and puts the cursor at the top left.
void clear_display(Context& ctx);
// Blanks a display row from a column to its end.
void clear_display_to_end_of_line(Context& ctx, int row, int col);
// 1 shows the cursor, 0 hides it; other values do nothing.
void set_cursor_visible(Context& ctx, int on);
// The real screen cleared; the virtual one drawn whole at the next flush.
void clear_screen_for_redraw(Context& ctx);
// The display given up while a program takes the terminal, and taken back after it
// (cleared, cursor hidden) when it was given up.
void release_display(Context& ctx);
void reclaim_display(Context& ctx);

}  // namespace sv
