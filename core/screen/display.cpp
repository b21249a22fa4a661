#include "core/screen/display.h"

#include <algorithm>
#include <vector>

#include "core/context.h"
#include "core/file_helpers.h"
#include "core/line/serial.h"
#include "core/screen/virtual_screen.h"

namespace sv {

namespace {

void choose_backend(Context& ctx) {
  ScreenState& sc = ctx.screen;
  if (sc.video) return;
  // A call standing on standard input and output leaves the display to standard error.
  const int fd = line_is_standing_call(ctx) ? kStandardError : kStandardOutput;
  sc.video = make_video_backend(fd, ctx.env.get("TERM"));
}

}  // namespace

bool display_can_show_screen(Context& ctx) {
  choose_backend(ctx);
  return dynamic_cast<PlainVideo*>(ctx.screen.video.get()) == nullptr;
}

VideoMode display_init(Context& ctx) {
  ScreenState& sc = ctx.screen;
  choose_backend(ctx);
  sc.video->open_screen();
  return sc.video->mode();
}

void display_close(Context& ctx) {
  if (!ctx.screen.video || !ctx.screen.video->is_open()) return;
  ctx.screen.video->set_cursor_visible(1);
  ctx.screen.video->close_screen();
}

bool display_open(const Context& ctx) { return ctx.screen.video && ctx.screen.video->is_open(); }

void clear_display(Context& ctx) {
  if (!display_open(ctx)) return;
  VideoBackend& v = *ctx.screen.video;
  const VideoMode m = v.mode();
  const std::vector<Cell> blanks(static_cast<std::size_t>(std::max(m.columns, 0)), kBlankCell);
  for (int r = 0; r < m.rows; ++r) v.write_cells(blanks.data(), blanks.size(), r, 0);
  v.set_cursor(0, 0);
  v.flush();
}

void clear_display_to_end_of_line(Context& ctx, int row, int col) {
  if (!display_open(ctx)) return;
  VideoBackend& v = *ctx.screen.video;
  const int n = v.mode().columns - col;
  if (n <= 0) return;
  const std::vector<Cell> blanks(static_cast<std::size_t>(n), kBlankCell);
  v.write_cells(blanks.data(), blanks.size(), row, col);
  v.flush();
}

void set_cursor_visible(Context& ctx, int on) {
  if (!display_open(ctx)) return;
  ctx.screen.video->set_cursor_visible(on);
  ctx.screen.video->flush();
}

void clear_screen_for_redraw(Context& ctx) {
  clear_screen(ctx);
  if (ctx.screen.vs.ready()) screen_mark_dirty(ctx);
}

void release_display(Context& ctx) {
  ctx.screen.display_released = display_open(ctx);
  if (ctx.screen.display_released) display_close(ctx);
}

void reclaim_display(Context& ctx) {
  if (!ctx.screen.display_released) return;
  ctx.screen.display_released = false;
  display_init(ctx);
  set_cursor_visible(ctx, 0);
  clear_screen_for_redraw(ctx);
}

}  // namespace sv
