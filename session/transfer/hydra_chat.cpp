/*
 * Runs the sysop's keyboard chat alongside a Hydra transfer. hydra_chat_attach hooks it to the
 * engine, whose keyboard hook drives the negotiation state, idle timeout, keys and outgoing text,
 * while the other hook delivers the remote's text to a window or the log. Typed and fixed texts
 * leave as CON device packets. chat.state is shared by nearly all of it: a positive value is the
 * second at which an open chat times out, the others are the named kChat states, and it must
 * change in step with the session's chat_open.
 */
#include "session/transfer/hydra_chat.h"

#include <algorithm>

#include "core/context.h"
#include "core/lang/message_ids.h"
#include "core/log/log.h"
#include "core/remote_input.h"
#include "core/screen/activity_window.h"
#include "core/screen/status_screen.h"
#include "session/transfer/hydra.h"

namespace sv {

namespace {

constexpr char kStartText[] = "\a\a * Chat mode start\r\n";
constexpr char kEndText[] = "\a\a\r\n * Chat mode end\r\n";
constexpr char kTimeoutText[] = "\a\a\r\n * Chat mode timeout\r\n";
// Shown in the local window only. The 10 is fixed text, so it has to be changed together with
// kChatWarnSeconds.
constexpr char kWarning[] = "\a\r\n * Warning: chat mode timeout in 10 seconds\r\n";
constexpr char kBellOn[] = " * Remote has chat facility (bell enabled)\n";
constexpr char kBellOff[] = " * Remote has chat facility (bell disabled)\n";
constexpr std::size_t kLogLineMax = 132;

// The low byte is zero, so this key must be tested as a whole word before ignored_key, which would
// drop it by its character.
constexpr std::uint16_t kAltC = 0x2E00;

// Monotonic, so setting the system clock neither ends a chat early nor prolongs it.
std::int32_t now_seconds(Context& ctx) { return static_cast<std::int32_t>(ctx.clock.monotonic_ms() / 1000); }

bool windows_allowed(const Context& ctx) {
  const Settings& s = ctx.settings;
  return s.no_hydra_chat == 0 && s.mailer_mode && s.full_screen;
}

int send_con(Context& ctx, HydraSession& s, std::string_view text) {
  return hydra_device_send(ctx, s, "CON", reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// Our own fixed texts in the local window, without the bells meant for the other side.
void show_local(Context& ctx, HydraChat& chat, std::string_view text) {
  if (!chat.local) return;
  while (!text.empty() && text.front() == '\a') text.remove_prefix(1);
  for (char c : text)
    if (c != '\r') window_putc(ctx, *chat.local, static_cast<std::uint8_t>(c));
  screen_flush(ctx);
}

// Of the control characters only bell, backspace, carriage return and escape pass; tab and line
// feed are dropped. The caller takes escape out beforehand.
bool ignored_key(std::uint8_t c) {
  return c <= 0x06 || (c >= 0x09 && c <= 0x0C) || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F) || c == 0x7F ||
         c == 0xFF;
}

// Needs chat.local to be open. Any key that gets here restarts the idle time and rearms the
// warning, even when the buffer is full and the key is answered with a bell.
void type_key(Context& ctx, HydraChat& chat, std::uint8_t c) {
  std::string& buf = chat.typed[static_cast<std::size_t>(chat.current)];
  chat.state = now_seconds(ctx) + kChatIdleSeconds;
  chat.last_seen = chat.state;
  chat.warned = false;
  TextWindow& w = *chat.local;
  if (buf.size() >= kChatTypedMax) {
    window_putc(ctx, w, 0x07);
    return;
  }
  // A character still in the buffer is simply taken back. With nothing to take back on this line,
  // the erase sequence itself is queued, so that the remote's window rubs out what it already
  // shows.
  if (c == 0x08) {
    if (!buf.empty() && buf.back() != '\n')
      buf.pop_back();
    else
      buf += "\b \b";
    window_puts(ctx, w, "\b \b");
  } else if (c == '\r') {
    buf.push_back('\n');
    window_putc(ctx, w, '\n');
  } else if (c == 0x07) {
    // Goes to the remote without an echo, so the local side stays silent.
    buf.push_back('\a');
  } else {
    buf.push_back(static_cast<char>(c));
    window_putc(ctx, w, c);
  }
}

// Follows what the engine learnt: the negotiation, and the end of the transfer.
void follow_engine(Context& ctx, HydraChat& chat, HydraSession& s) {
  // chat_possible is read only once the receive machine has reached state 2; until then the chat
  // stays in kChatBeforeInit.
  if (chat.state == kChatBeforeInit && s.rx_state >= 2) chat.state = s.chat_possible ? kChatPossible : kChatImpossible;
  if (chat.state > 0 && !s.chat_open) {
    // The remote ended the session while the chat was open.
    chat.state = chat.last_seen = kChatOver;
    hydra_chat_close(ctx, chat, &s);
  }
  if (chat.state == kChatPossible && (s.tx_state == 14 || s.tx_state == 15)) chat.state = kChatOver;
}

void remember(HydraChat& chat, std::int32_t state) {
  chat.state = state;
  chat.last_seen = state;
}

}  // namespace

void hydra_chat_reset(HydraChat& chat) {
  chat.typed[0].clear();
  chat.typed[1].clear();
  chat.current = 0;
  chat.state = kChatBeforeInit;
  chat.last_seen = 0;
  chat.warned = false;
}

bool hydra_chat_keys(Context& ctx, HydraChat& chat, HydraSession& s) {
  follow_engine(ctx, chat, s);
  bool escape = false;
  if (chat.state > 0) {
    const std::int32_t now = now_seconds(ctx);
    if (now >= chat.state) {
      // The state leaves the positive range together with chat_open. Were it left positive, the
      // next follow_engine would take this for an end by the remote and set kChatOver, and Alt-C
      // could not open the chat again.
      remember(chat, kChatPossible);
      send_con(ctx, s, kTimeoutText);
      show_local(ctx, chat, kTimeoutText);
      s.chat_open = false;
      hydra_chat_close(ctx, chat, &s);
    } else if (chat.state - now <= kChatWarnSeconds && !chat.warned) {
      show_local(ctx, chat, kWarning);
      show_elapsed_time(ctx, true);
      chat.warned = true;
    }
  } else if (chat.state != chat.last_seen) {
    // Announced on a change of state only; remember sets last_seen too, so closing a chat does not
    // repeat it.
    if (chat.state == kChatPossible) send_con(ctx, s, ctx.settings.gong ? kBellOn : kBellOff);
    chat.last_seen = chat.state;
  }

  // Empties the keyboard queue: 0x0D peeks, giving 0xFFFF when no key waits, and 0x0E takes the
  // key. Escape is noted but does not stop the loop.
  while (fossil_request(ctx, 0x0D, 0) != 0xFFFF) {
    const std::uint16_t key = fossil_request(ctx, 0x0E, 0);
    const std::uint8_t c = static_cast<std::uint8_t>(key & 0xFF);
    if (c == 0x1B) {
      escape = true;
    } else if (key == kAltC) {
      if (chat.state > 0) {
        remember(chat, kChatPossible);
        s.chat_open = false;
        hydra_chat_close(ctx, chat, &s);
      } else if (chat.state == kChatPossible && hydra_chat_open(ctx, chat, s)) {
        show_local(ctx, chat, kStartText);
        show_elapsed_time(ctx, true);
        remember(chat, now_seconds(ctx) + kChatIdleSeconds);
        s.chat_open = true;
      }
    } else if (ignored_key(c) || (c == 0xE0 && (key >> 8) != 0)) {
      // Keys without a character (function and cursor keys) are dropped with the rest.
    } else if (chat.state > 0 && chat.local) {
      type_key(ctx, chat, c);
    }
  }

  std::string& buf = chat.typed[static_cast<std::size_t>(chat.current)];
  if (!buf.empty()) {
    // When the packet is refused the text stays, and the next pass offers it again with whatever
    // was typed since.
    if (send_con(ctx, s, buf)) {
      buf.clear();
      chat.current ^= 1;
    }
    if (chat.local) screen_flush(ctx);
    show_elapsed_time(ctx, true);
  }
  return escape;
}

void hydra_chat_show(Context& ctx, HydraChat& chat, std::string_view text) {
  if (ctx.settings.no_hydra_chat) return;
  if (chat.remote) {
    // Line ends, bells and backspaces act inside our own window; every other byte is
    // made safe as all remote text is.
    std::string run;
    // Writes out pending text before a control byte acts, keeping the order: "ab", backspace, "c"
    // becomes three separate writes.
    auto put_run = [&] {
      if (!run.empty()) window_puts(ctx, *chat.remote, remote_text(run, kMaxRemoteText));
      run.clear();
    };
    for (char c : text) {
      const auto b = static_cast<std::uint8_t>(c);
      if (b == '\n' || b == 0x07 || b == 0x08) {
        put_run();
        window_putc(ctx, *chat.remote, b);
      } else if (b != '\r') {
        run.push_back(c);
        if (run.size() >= kMaxRemoteText) put_run();
      }
    }
    put_run();
    screen_flush(ctx);
    return;
  }
  std::string line;
  // Without a window the text is logged in pieces of at most kLogLineMax: a line of 300 characters
  // gives 132, 132 and 36. What is left at the end of a packet is logged too, so a line split over
  // two packets makes two entries.
  auto log_it = [&] {
    if (!line.empty()) log_line(ctx, "*HCON: %s", remote_text(line, kLogLineMax).c_str());
    line.clear();
  };
  for (char c : text) {
    const auto b = static_cast<std::uint8_t>(c);
    if (b == '\n') {
      log_it();
      continue;
    }
    if (b == 0x07 || b == 0x08 || b == '\r') continue;
    line.push_back(c);
    if (line.size() >= kLogLineMax) log_it();
  }
  log_it();
}

bool hydra_chat_open(Context& ctx, HydraChat& chat, HydraSession& s) {
  ScreenState& sc = ctx.screen;
  if (!windows_allowed(ctx) || chat.open || !sc.activity_window) return false;
  send_con(ctx, s, kStartText);
  const Settings& st = ctx.settings;
  // Eight rows stay free above the windows and five below. On 25 rows this leaves 12: activity 4,
  // local 4, remote 4. An odd remainder gives the remote the extra row, and below 23 screen rows
  // the chat windows would be too small.
  const int rows = sc.vs.rows - 13;
  const int cols = sc.vs.cols;
  const int activity_rows = rows >= 21 ? 7 : 4;
  const int rest = rows - activity_rows;
  const int local_rows = rest / 2;
  const int remote_rows = rest - local_rows;
  if (local_rows < 3 || remote_rows < 3) return false;
  const std::uint8_t fill = st.colors[4], border = st.colors[9];
  const std::string local_title =
      format_message(ctx.msg(msg::kLocal), st.sysop ? st.sysop->c_str() : "");
  const std::string remote_title = format_message(ctx.msg(msg::kRemote), chat.remote_sysop.c_str());
  chat.local = window_open(ctx, 8, 0, local_rows, cols, ' ', fill, st.box_type, border, local_title.c_str());
  chat.local->options |= kWindowScroll;
  chat.remote = window_open(ctx, 8 + local_rows, 0, remote_rows, cols, ' ', fill, st.box_type, border, remote_title.c_str());
  chat.remote->options |= kWindowScroll;
  chat.activity = window_open(ctx, 8 + rest, 0, activity_rows, cols, ' ', fill, st.box_type, border,
                              ctx.msg(msg::kRecentActivity));
  chat.activity->options = sc.activity_window->options;
  // The full-height window is parked here and the short one takes its place in the screen state
  // until hydra_chat_close.
  chat.saved_activity = std::move(sc.activity_window);
  sc.activity_window = std::move(chat.activity);
  redraw_activity_window(ctx);
  screen_flush(ctx);
  chat.open = true;
  return true;
}

// Does nothing when no chat is open, so repeated calls are harmless. With s null the remote gets
// no end text. The state and chat_open are left to the caller.
void hydra_chat_close(Context& ctx, HydraChat& chat, HydraSession* s) {
  if (!chat.open) return;
  ScreenState& sc = ctx.screen;
  if (s) send_con(ctx, *s, kEndText);
  show_local(ctx, chat, kEndText);
  chat.open = false;
  if (chat.saved_activity) {
    // The full-height window comes back with its frame, the chat windows under it.
    const TextWindow old = *chat.saved_activity;
    const Settings& st = ctx.settings;
    // Edges are inclusive, hence the + 1: top 8 and bottom 19 make 12 rows.
    sc.activity_window = window_open(ctx, old.top, old.left, old.bottom - old.top + 1, old.right - old.left + 1, ' ',
                                     st.colors[4], st.box_type, st.colors[9], ctx.msg(msg::kRecentActivity));
    sc.activity_window->options = old.options;
    chat.saved_activity.reset();
  }
  chat.local.reset();
  chat.remote.reset();
  chat.activity.reset();
  redraw_activity_window(ctx);
  screen_mark_dirty(ctx);
  screen_flush(ctx);
}

// Both hooks hold references, so chat and s must outlive them and stay at the same address; a
// copied session would still drive the old one.
void hydra_chat_attach(HydraChat& chat, HydraSession& s) {
  s.hooks.keyboard_abort = [&chat, &s](Context& ctx) { return hydra_chat_keys(ctx, chat, s); };
  s.hooks.show_chat = [&chat](Context& ctx, std::string_view text) { hydra_chat_show(ctx, chat, text); };
}

}  // namespace sv
