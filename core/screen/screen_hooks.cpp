/*
 * Plugs the screen routines into the callback slots of the other parts, and draws the outbound
 * list in the pending window. install_screen only stores functions, so nothing is drawn until a
 * slot is called. Routines that fit a slot go in as they are; small lambdas add a flush, a fixed
 * argument or a null check where one is needed.
 */
#include "core/screen/screen_hooks.h"

#include "core/context.h"
#include "core/file_helpers.h"
#include "core/lang/message_ids.h"
#include "core/outbound/addresses.h"
#include "core/screen/activity_window.h"
#include "core/screen/display.h"
#include "core/screen/ipc_status.h"
#include "core/screen/status_screen.h"
#include "core/screen/virtual_screen.h"

namespace sv {

namespace {

// The pending window: the outbound cache from an entry on, as many nodes as fit.
void show_outbound_list(Context& ctx, const OutboundCacheEntry* from) {
  ScreenState& sc = ctx.screen;
  if (!ctx.settings.full_screen || !sc.pending_window) return;
  TextWindow& w = *sc.pending_window;
  // Only characters are blanked, so a row coloured by mark_pending_row keeps its colour.
  window_fill_chars(ctx, w, ' ');
  auto& list = ctx.outbound.entries;
  if (list.empty()) {
    window_puts_at(ctx, w, 2, 4, ctx.msg(msg::kNothingOutboundArea));
  } else {
    window_puts_at(ctx, w, 0, 0, ctx.msg(msg::kAddressFilesSizeAgeStatus));
    auto it = from ? ctx.outbound.iterator_of(from) : list.begin();
    // When the lookup yields the end, the list starts from its first entry instead of staying
    // empty.
    if (it == list.end()) it = list.begin();
    // Row 0 holds the headings: with an inner_height of 5, rows 1 to 4 show four nodes and the
    // rest of the cache is left out.
    for (int row = 1; row < w.inner_height && it != list.end(); ++row, ++it)
      window_puts_at(ctx, w, row, 0, format_outbound_line(ctx, *it));
  }
  screen_flush(ctx);
}

}  // namespace

void install_screen(Context& ctx) {
  ModeHooks& h = ctx.hooks;
  h.clear_screen = clear_screen_for_redraw;
  h.redraw_status = redraw_status;
  h.open_main_windows = build_status_screen;
  h.save_activity_window = save_activity_window;
  h.close_display = display_close;
  h.write_ipc_status = [](Context& c, const char* text) { write_ipc_status(c, text ? text : ""); };
  h.show_polling = [](Context& c, const NetAddress& a) {
    refresh_status_window(c);
    show_polling_window(c, format_address(c, a));
  };

  ctx.modem.hooks.show_status = set_status;
  // show_bottom_line only changes the virtual screen, so the flush is what makes the line appear.
  ctx.modem.hooks.redraw_bottom_line = [](Context& c) {
    show_bottom_line(c);
    screen_flush(c);
  };
  ctx.modem.hooks.redraw_screen = [](Context& c) {
    clear_screen_for_redraw(c);
    screen_flush(c);
  };
  ctx.rate_hooks.show_port_speed = [](Context& c, std::uint32_t rate) {
    show_port_speed(c, rate);
    screen_flush(c);
  };
  ctx.outbound.hooks.show_status = show_rescan_status;
  ctx.outbound.hooks.show_list = show_outbound_list;

  ctx.schedule.hooks.show_event = show_current_event;
  ctx.schedule.hooks.redraw_today = [](Context& c) { show_today_at_a_glance(c, true); };
  ctx.schedule.hooks.wake_screen = wake_screen;

  ctx.serial.screen_cursor_row = [](Context& c) { return c.out.cursor().row(); };
  ctx.serial.screen_cursor_col = [](Context& c) { return c.out.cursor().column(); };
}

}  // namespace sv
