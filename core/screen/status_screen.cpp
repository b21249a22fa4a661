/*
 * Builds the framed windows of the mailer display and rewrites single fields in them as events,
 * calls and time move on. The field routines read the Context, format a text, often of fixed
 * width, and write it into the virtual screen; a screen_flush then sends the changes to the
 * display. Some flush themselves, while show_date_time, show_port_speed, show_bottom_line and
 * refresh_status_window leave that to the caller. The last row of the settings window is shared by
 * the multitasker's name and the elapsed time, so the one written last is seen.
 */
#include "core/screen/status_screen.h"

#include <algorithm>
#include <cstring>

#include "core/context.h"
#include "core/file_helpers.h"
#include "core/lang/message_ids.h"
#include "core/line/rates.h"
#include "core/outbound/addresses.h"
#include "core/schedule/scheduler.h"
#include "core/screen/activity_window.h"
#include "core/screen/display.h"
#include "core/screen/ipc_status.h"
#include "core/screen/netmail_check.h"
#include "core/screen/virtual_screen.h"

namespace sv {

namespace {

// A display smaller than this still gets the whole status screen (the rest is cut off);
// a larger one is used up to the second bound.
constexpr int kMinColumns = 80;
constexpr int kMinRows = 24;
constexpr int kMaxSide = 1024;

bool mailer_display(const Context& ctx) { return ctx.settings.full_screen && ctx.settings.mailer_mode; }
// Also true for a single poll, so the clock and the elapsed time are shown there without mailer
// mode.
bool call_display(const Context& ctx) {
  return ctx.settings.full_screen && (ctx.settings.mailer_mode || ctx.run.single_poll);
}

std::uint8_t colour(const Context& ctx, int n) { return ctx.settings.colors[static_cast<std::size_t>(n)]; }

// Events are stored from 0 and shown from 1, so a current_event of -1 shows as 0.
int current_event_number(const Context& ctx) { return ctx.schedule.current_event + 1; }

// Padded and cut to a fixed width, so that a short value wipes a longer one: index 2 with the
// flags CN gives "3 /CN    ".
std::string event_line(const Context& ctx) {
  return format("%-2d/%-6.6s", current_event_number(ctx),
                format_event_flags(ctx, ctx.schedule.current_event, false).c_str());
}

void write_mtask_line(Context& ctx) {
  TextWindow& w = *ctx.screen.settings_window;
  // Blanks across the 18 inner columns remove a longer name or an elapsed time left on this row.
  window_puts_at(ctx, w, 4, 0, std::string(18, ' '));
  window_puts_at(ctx, w, 4, 0, format("M'Task: %s", ctx.idle.multitasker_name.c_str()));
}

// The IPC text of a status word, by the status word's message.
struct StatusIpc {
  int word;
  int ipc;  // -1: the IPC file is left as it is
};
constexpr StatusIpc kStatusIpc[] = {
    {msg::kInit, msg::kInitializing}, {msg::kWaiting, msg::kWaitingCall}, {msg::kDialing130, -1},
    {msg::kHangUp, msg::kHangingUp},  {msg::kConnect, msg::kConnecting},  {msg::kFAXRcv, msg::kReceivingFAX},
};

}  // namespace

// The order matters: the display gives its size, the virtual screen is made to match, and only
// then can windows be drawn into it. The routine ends without a flush, which is left to callers
// such as show_status_screen.
void build_status_screen(Context& ctx) {
  ScreenState& sc = ctx.screen;
  const Settings& s = ctx.settings;
  const VideoMode mode = display_init(ctx);
  const int cols = std::clamp(mode.columns, kMinColumns, kMaxSide);
  const int rows = std::clamp(mode.rows, kMinRows, kMaxSide);
  clear_screen(ctx);
  screen_init(ctx, rows, cols);

  sc.screen_window = window_alloc(0, 0, rows, cols);
  TextWindow& top = *sc.screen_window;
  window_fill(ctx, top, ' ', colour(ctx, 0));
  window_puts_at(ctx, top, 0, 0,
                 format("[%02x]  Node: %s", static_cast<unsigned>(ctx.run.task_number & 0xFF),
                        format_address(ctx, s.real_address).c_str()));
  const std::string system = s.system ? *s.system : std::string();
  // Right-aligned: on 80 columns a name of 10 characters starts at column 70, and one wider than
  // the screen starts at 0.
  window_puts_at(ctx, top, 0, std::max(cols - static_cast<int>(system.size()), 0), system);
  show_bottom_line(ctx);

  const int box = s.box_type;
  const std::uint8_t border = colour(ctx, 9);
  // The windows tile the screen between the top and bottom lines. With 24 rows the three upper
  // boxes take rows 1 to 7, the activity box is 24 - 13 = 11 high on rows 8 to 18, the transfer
  // box takes rows 19 to 22, and row 23 stays free for the bottom line. A change to one height
  // means moving its neighbours.
  sc.settings_window = window_open(ctx, 1, 0, 7, 20, ' ', colour(ctx, 1), box, border, ctx.msg(msg::kCurrentSettings));
  window_puts_at(ctx, *sc.settings_window, 1, 0, ctx.msg(msg::kEvent));
  window_puts_at(ctx, *sc.settings_window, 2, 0, ctx.msg(msg::kPort));
  window_puts_at(ctx, *sc.settings_window, 3, 0, ctx.msg(msg::kStatusInit));
  sc.today_window = window_open(ctx, 1, 20, 7, 21, ' ', colour(ctx, 2), box, border, ctx.msg(msg::kTodayGlance));
  show_today_at_a_glance(ctx, false);
  sc.pending_window =
      window_open(ctx, 1, 41, 7, cols - 41, ' ', colour(ctx, 3), box, border, ctx.msg(msg::kPendingOutboundMail));
  window_puts_at(ctx, *sc.pending_window, 2, 6, ctx.msg(msg::kInitializingSystem));
  sc.status_window = window_open(ctx, rows - 5, 0, 4, cols, ' ', colour(ctx, 5), box, border, ctx.msg(msg::kTransferStatus));
  sc.activity_window =
      window_open(ctx, 8, 0, rows - 13, cols, ' ', colour(ctx, 4), box, border, ctx.msg(msg::kRecentActivity));

  setup_activity_history(ctx);
  load_activity_window(ctx);
  // Connected last, so that a log line finds the window and the history already in place.
  ctx.log.activity_add_line = activity_add_line;
}

// The windows are built on the first call; later calls reuse them and only reopen a display that
// was closed in between.
void show_status_screen(Context& ctx) {
  if (!ctx.settings.full_screen) return;
  if (!ctx.screen.built()) build_status_screen(ctx);
  if (!display_open(ctx)) display_init(ctx);
  ScreenState& sc = ctx.screen;
  // A reopened display no longer matches the virtual screen, so every row is sent again and not
  // just the changed fields.
  screen_mark_dirty(ctx);
  show_date_time(ctx);
  window_puts_at(ctx, *sc.settings_window, 1, 8, event_line(ctx));
  show_port_speed(ctx, ctx.run.current_rate);
  write_mtask_line(ctx);
  show_today_at_a_glance(ctx, false);
  show_bottom_line(ctx);
  screen_flush(ctx);
}

// The counts are written only in the mailer display, but the last-session hook runs in every mode.
// It comes after the label, since both belong to the same row.
void show_today_at_a_glance(Context& ctx, bool flush) {
  ScreenState& sc = ctx.screen;
  if (mailer_display(ctx) && sc.today_window) {
    const TodayStats& t = ctx.schedule.today;
    TextWindow& w = *sc.today_window;
    window_puts_at(ctx, w, 0, 0,
                   format_message(ctx.msg(msg::kMBF),
                                  format("%d/%d/%d", t.mail_sessions_in, t.bbs_calls, t.faxes_in).c_str()));
    window_puts_at(ctx, w, 1, 0, format_message(ctx.msg(msg::kOut), static_cast<int>(t.calls_out)));
    window_puts_at(ctx, w, 2, 0,
                   format_message(ctx.msg(msg::kGoodCost),
                                  format("%d/%ld", t.good_calls_out, static_cast<long>(t.cost_total)).c_str()));
    window_puts_at(ctx, w, 3, 0,
                   format_message(ctx.msg(msg::kFilesIO), format("%d/%d", t.files_in, t.files_out).c_str()));
    window_puts_at(ctx, w, 4, 0, ctx.msg(msg::kLast));
  }
  if (sc.hooks.show_last_session) sc.hooks.show_last_session(ctx);
  if (flush && mailer_display(ctx)) screen_flush(ctx);
}

void show_bottom_line(Context& ctx) {
  ScreenState& sc = ctx.screen;
  if (!ctx.settings.full_screen || !sc.screen_window) return;
  TextWindow& w = *sc.screen_window;
  // Counted from the window's top: 23 on a screen of 24 rows. The help text ends in the
  // bottom-right cell, and in a window with kWindowScroll set, filling that cell would scroll the
  // whole screen.
  const int last = w.bottom - w.top;
  window_puts_at(ctx, w, last, 0, ctx.run.version_text);
  const char* help = ctx.msg(msg::kHitAltF10Help);
  window_puts_at(ctx, w, last, std::max(w.right - w.left + 1 - static_cast<int>(std::strlen(help)), 0), help);
}

void show_clock(Context& ctx) {
  if (!call_display(ctx)) return;
  show_date_time(ctx);
  screen_flush(ctx);
}

// The text is 18 characters long, the inner width of the window, so it replaces the whole row. A
// weekday outside 0 to 6 is shown as Sun.
void show_date_time(Context& ctx) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  if (!ctx.screen.settings_window) return;
  const std::tm tm = ctx.clock.local_time();
  // The year of the century: the full count of years since 1900 no longer fits in two places.
  window_puts_at(ctx, *ctx.screen.settings_window, 0, 0,
                 format("%02d/%02d/%02d %s %02d:%02d", tm.tm_year % 100, tm.tm_mon + 1, tm.tm_mday,
                        kDays[(tm.tm_wday >= 0 && tm.tm_wday < 7) ? tm.tm_wday : 0], tm.tm_hour, tm.tm_min));
}

// Only the event number is rewritten, two columns wide, so the flags after it stay. Setting the
// port rate lies outside the display check and therefore happens in every mode.
void refresh_status_window(Context& ctx) {
  ScreenState& sc = ctx.screen;
  if (mailer_display(ctx) && sc.settings_window) {
    set_cursor_visible(ctx, 0);
    window_puts_at(ctx, *sc.settings_window, 1, 8, format("%-2d", current_event_number(ctx)));
    show_port_speed(ctx, ctx.run.current_rate);
    clear_status_window(ctx);
    write_mtask_line(ctx);
  }
  set_port_rate(ctx, ctx.settings.baud, 0);
}

// A scroll by 0 blanks the window's characters and keeps its colours and its cursor.
void clear_status_window(Context& ctx) {
  if (mailer_display(ctx) && ctx.screen.status_window) window_scroll(ctx, *ctx.screen.status_window, 0);
}

void status_window_text(Context& ctx, int row, int col, std::string_view text) {
  if (!ctx.screen.status_window) return;
  window_puts_at(ctx, *ctx.screen.status_window, row, col, text);
  screen_flush(ctx);
}

void redraw_status(Context& ctx) {
  refresh_status_window(ctx);
  screen_flush(ctx);
}

// The text also starts at column 0 and the label is then written over its beginning, so callers
// must leave room for the label there.
void show_last_text(Context& ctx, const std::string& text) {
  if (!ctx.screen.today_window) return;
  TextWindow& w = *ctx.screen.today_window;
  window_puts_at(ctx, w, 4, 0, text);
  window_puts_at(ctx, w, 4, 0, ctx.msg(msg::kLast));
}

void wake_screen(Context& ctx) {
  // Cleared before the flush, which would otherwise keep the blank screen up. Flushes made while
  // the screen was blank marked every row as changed, so this one draws it whole.
  ctx.screen.blanked = false;
  screen_flush(ctx);
}

// Row 1 is the first node, below the headings. Only colours change, over 37 columns, which is the
// inner width of this window on an 80-column screen (80 - 41 - 2). The mask keeps the colour index
// in 0 to 15.
void mark_pending_row(Context& ctx, int colour) {
  if (!ctx.screen.pending_window) return;
  TextWindow& w = *ctx.screen.pending_window;
  window_goto(ctx, w, 1, 0);
  window_attr_run(ctx, w, ctx.settings.colors[static_cast<std::size_t>(colour) & 0x0f], 37);
  screen_flush(ctx);
}

// The IPC text and status_word are updated before the display check, so show_rescan_status has a
// word to return to even when no window is up. A null word counts as empty and matches no table
// entry.
void set_status(Context& ctx, const char* word) {
  const std::string text = word ? word : "";
  for (const StatusIpc& s : kStatusIpc)
    if (word && text == ctx.msg(s.word)) {
      if (s.ipc >= 0) write_ipc_status(ctx, ctx.msg(s.ipc));
      break;
    }
  ScreenState& sc = ctx.screen;
  sc.status_word = text;
  if (!mailer_display(ctx) || !sc.settings_window) return;
  // A single poll keeps the texts of its transfer window when the word changes.
  if (!ctx.run.single_poll) clear_status_window(ctx);
  window_puts_at(ctx, *sc.settings_window, 1, 8, event_line(ctx));
  // Padding to 10 columns fills the row to its end and wipes a longer word.
  window_puts_at(ctx, *sc.settings_window, 3, 8, format("%-10s", text.c_str()));
  screen_flush(ctx);
}

// A mailer that was waiting when the rescan began goes on saying so once it is over.
void show_rescan_status(Context& ctx, const char* word) {
  ScreenState& sc = ctx.screen;
  if (word) {
    // Saved first, because set_status overwrites status_word with the rescan's word.
    sc.status_under_rescan = sc.status_word;
    set_status(ctx, word);
    return;
  }
  // Going through set_status also brings back the IPC text that belongs to the word. It may clear
  // the transfer window, so the next event is written after it.
  set_status(ctx, sc.status_under_rescan.c_str());
  show_next_event(ctx);
}

void show_current_event(Context& ctx) {
  if (!mailer_display(ctx) || !ctx.screen.settings_window) return;
  window_puts_at(ctx, *ctx.screen.settings_window, 1, 8, event_line(ctx));
  screen_flush(ctx);
}

// Letters come out in table order, whatever the order of the bits. The short form leaves out F, M
// and X, which are marked long_only; the long form puts a space after each entry except X, the
// last one.
std::string format_event_flags(const Context& ctx, int index, bool long_form) {
  const auto& events = ctx.schedule.events;
  if (index < 0 || static_cast<std::size_t>(index) >= events.size()) return {};
  const EventRecord& e = events[static_cast<std::size_t>(index)];
  struct Letter {
    char letter;
    bool second;  // in behavior2
    std::uint8_t bit;
    bool long_only;
  };
  static constexpr Letter kLetters[] = {
      {'B', false, kEventBbs, false},        {'C', false, kEventCrash, false},
      {'D', false, kEventDynamic, false},    {'F', false, kEventForced, true},
      {'H', true, kEventCmCrash, false},     {'K', true, kEventNoCm, false},
      {'L', false, kEventCostLimit, false},  {'M', true, kEventMailWindow, true},
      {'N', false, kEventNoRequests, false}, {'S', false, kEventSendOnly, false},
      {'R', false, kEventReceiveOnly, false}, {'X', true, kEventNoOwnRequests, true},
  };
  std::string out;
  for (const Letter& l : kLetters) {
    if (!((l.second ? e.behavior2 : e.behavior) & l.bit)) continue;
    if (l.long_only && !long_form) continue;
    out += l.letter;
    if (!long_form) continue;
    // The sign of the limit picks the comparison and the number moves by one: a cost_limit of 4
    // gives "<5 ", and -5 gives ">4 ".
    if (l.letter == 'L')
      out += e.cost_limit >= 0 ? format("<%d ", e.cost_limit + 1) : format(">%d ", -e.cost_limit - 1);
    else if (l.letter != 'X')
      out += ' ';
  }
  return out;
}

// Nothing is drawn when next_event is below 0. The time is split into hours and minutes, so 135
// minutes show as 2 and 15.
void show_next_event(Context& ctx) {
  const int minutes = minutes_to_next_event(ctx, false);
  const int next = ctx.schedule.next_event;
  ScreenState& sc = ctx.screen;
  if (next < 0 || !ctx.settings.full_screen || !sc.status_window) return;
  TextWindow& w = *sc.status_window;
  if (ctx.settings.mailer_mode) clear_status_window(ctx);
  const EventRecord& e = ctx.schedule.events[static_cast<std::size_t>(next)];
  window_puts_at(ctx, w, 0, 1,
                 format_message(ctx.msg(msg::kEventStartsHMin), next + 1, e.name.c_str(), minutes / 60, minutes % 60));
  const std::string flags = format_event_flags(ctx, next, true);
  if (!flags.empty()) window_puts_at(ctx, w, 1, 1, format_message(ctx.msg(msg::kFlagsNextEvent), flags.c_str()));
  // This text shares row 1 with the flags and is written after them, so it wins where the two
  // meet.
  if (ctx.settings.net_mail && unread_netmail_waiting(ctx))
    window_puts_at(ctx, w, 1, 49, ctx.msg(msg::kUnreadNetmailPending));
  screen_flush(ctx);
}

// Ten columns wide, which fills the row to its end: port 0 at 19200 gives "1    19200".
void show_port_speed(Context& ctx, std::uint32_t rate) {
  if (!ctx.screen.settings_window) return;
  window_puts_at(ctx, *ctx.screen.settings_window, 2, 8,
                 format("%-2d  %6lu", ctx.settings.port + 1, static_cast<unsigned long>(rate)));
}

void start_elapsed_time(Context& ctx) { ctx.screen.connect_ms = ctx.clock.monotonic_ms(); }

// The alive hook runs before the display check, so it is called in every mode. A clock reading
// below connect_ms counts as 0 seconds, and 3725 seconds show as 01:02:05.
void show_elapsed_time(Context& ctx, bool flush) {
  ScreenState& sc = ctx.screen;
  if (ctx.screen.hooks.show_alive) ctx.screen.hooks.show_alive(ctx);
  if (!call_display(ctx) || !sc.settings_window) return;
  const std::int64_t seconds = std::max<std::int64_t>((ctx.clock.monotonic_ms() - sc.connect_ms) / 1000, 0);
  window_puts_at(ctx, *sc.settings_window, 4, 0,
                 format("%s:  %02ld:%02ld:%02ld", ctx.msg(msg::kElapsed), static_cast<long>(seconds / 3600),
                        static_cast<long>(seconds / 60 % 60), static_cast<long>(seconds % 60)));
  if (flush) screen_flush(ctx);
}

void show_polling_window(Context& ctx, const std::string& address_text) {
  ScreenState& sc = ctx.screen;
  if (!ctx.settings.full_screen || !sc.pending_window) return;
  TextWindow& w = *sc.pending_window;
  // The fill sets colours as well as characters, which also removes the mark left by
  // mark_pending_row.
  window_fill(ctx, w, ' ', colour(ctx, 3));
  window_puts_at(ctx, w, 1, 11, ctx.msg(msg::kPolling));
  // Centres the address around column 15: 12 characters start at column 9, and 30 or more start at
  // 0.
  window_puts_at(ctx, w, 3, std::max(15 - static_cast<int>(address_text.size()) / 2, 0), address_text);
  screen_flush(ctx);
}

}  // namespace sv
