#include "core/line/serial.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "core/context.h"
#include "core/ctrl_c.h"
#include "core/log/log.h"
#include "core/timers.h"
#include "core/lang/message_ids.h"

namespace sv {

namespace {

SerialState& S(Context& ctx) { return ctx.serial; }

void take_ready(Context& ctx, int fd, short revents);

// Keeps the idle step watching what the line waits on now (a TCP call comes and goes, a
// listening socket stays, a blocked transmitter waits for room), and the keyboard.
void refresh_watch(Context& ctx) {
  SerialState& s = S(ctx);
  const int keyboard = s.driver.keyboard_fd();
  if (s.watch_generation == s.driver.watch_generation() && s.watched_keyboard == keyboard) return;
  for (int fd : s.watched_fds) unwatch_fd(ctx, fd);
  s.watched_fds.clear();
  for (const LineWatch& w : s.driver.line_watches()) {
    const int fd = w.fd;
    watch_fd(ctx, fd, w.events, [fd](Context& c, short revents) { take_ready(c, fd, revents); });
    s.watched_fds.push_back(w.fd);
  }
  // Only a terminal is watched: a standard input that is a file or /dev/null is always
  // "ready" and would end every wait at once.
  if (keyboard >= 0 && ::isatty(keyboard)) {
    watch_fd(ctx, keyboard);
    s.watched_fds.push_back(keyboard);
  }
  s.watch_generation = s.driver.watch_generation();
  s.watched_keyboard = keyboard;
  ctx.idle.sleeps_on_descriptors = s.driver.backend() && s.driver.backend()->wakes_by_poll();
}

// The idle step found a line descriptor ready: the driver takes what is there now.
void take_ready(Context& ctx, int fd, short revents) {
  S(ctx).driver.note_ready(fd, revents);
  refresh_watch(ctx);
}

void forget_watch(Context& ctx) {
  for (int fd : S(ctx).watched_fds) unwatch_fd(ctx, fd);
  S(ctx).watched_fds.clear();
  S(ctx).watch_generation = ~std::uint64_t{0};
  S(ctx).watched_keyboard = -1;
  ctx.idle.sleeps_on_descriptors = false;
}

void empty_receive_buffer(Context& ctx) {
  S(ctx).line_in_count = 0;
  S(ctx).line_in_next = S(ctx).line_in_buffer.data();
}

bool no_carrier(Context& ctx, std::uint16_t status) { return (status & ctx.settings.carrier_mask) == 0; }

// Refills the local receive buffer, only when it is empty.
void fill_receive_buffer(Context& ctx) {
  SerialState& s = S(ctx);
  if (s.line_in_count > 0) return;
  s.line_in_next = s.line_in_buffer.data();
  if (s.fossil_char_mode == 0) {
    s.line_in_count = s.driver.read_block(s.line_in_buffer.data(), kLineBufferSize - 1);
  } else if (std::uint16_t c = s.driver.peek(); c != 0xFFFF) {
    s.line_in_buffer[0] = static_cast<std::uint8_t>(c);
    s.line_in_count = 1;
    s.driver.read_wait();
  }
  refresh_watch(ctx);
}

std::uint8_t take_byte(Context& ctx) { return static_cast<std::uint8_t>(take_buffered_byte(S(ctx))); }

// A transmit time-out: output thrown away and the call dropped.
void give_up_transmit(Context& ctx) {
  S(ctx).line_out_count = 0;
  S(ctx).driver.purge_output();
  S(ctx).driver.set_dtr(false);
}

}  // namespace

bool byte_waiting(Context& ctx) { return (line_status(ctx) & kStatusDataWaiting) != 0; }

std::uint16_t fossil_request(Context& ctx, std::uint8_t function, std::uint8_t value) {
  FossilDriver& d = S(ctx).driver;
  switch (function) {
    case 0x03: return d.status();
    case 0x06: d.set_dtr(value != 0); return d.status();
    case 0x09: d.purge_output(); return 0;
    case 0x0A: d.purge_input(); return 0;
    case 0x0D: return d.key_peek();
    case 0x0E: return d.key_read();
    case 0x0F: return d.set_flow(value);
    case 0x13:
    case 0x15:
      if (S(ctx).screen_put) {
        S(ctx).screen_put(ctx, value, function == 0x13);
      } else {
        char c = static_cast<char>(value);
        ctx.out.write(std::string_view(&c, 1));
      }
      return 0;
    case 0x1A: d.set_break(value != 0); return 0;
    default: return 0;
  }
}

std::uint16_t fossil_init(Context& ctx, std::uint16_t port, std::uint16_t tx_timeout) {
  SerialState& s = S(ctx);
  empty_receive_buffer(ctx);
  s.open_port = port;
  std::uint16_t ax = s.driver.init(port, ctx.env, ctx.clock, &ctrl_c_count);
  if (ax == kDriverPresent) {
    s.tx_timeout = tx_timeout;
    s.driver.set_flow(kFlowTxXon);
    refresh_watch(ctx);
    ctx.idle.byte_waiting = byte_waiting;
    ctx.log.carrier_present = line_has_carrier;
  }
  return ax;
}

void fossil_deinit(Context& ctx) {
  empty_receive_buffer(ctx);
  forget_watch(ctx);
  ctx.idle.byte_waiting = nullptr;
  ctx.log.carrier_present = nullptr;
  S(ctx).driver.deinit();
}

void fossil_get_info(Context& ctx) {
  SerialState& s = S(ctx);
  FossilDriverInfo i = s.driver.info();
  s.fossil_info.strsiz = 19;
  s.fossil_info.majver = i.majver;
  s.fossil_info.minver = i.minver;
  s.fossil_info.ident = i.ident;
  s.fossil_info.ibufr = i.ibufr;
  s.fossil_info.ifree = i.ifree;
  s.fossil_info.obufr = i.obufr;
  s.fossil_info.ofree = i.ofree;
  s.fossil_info.swidth = i.swidth;
  s.fossil_info.sheight = i.sheight;
  s.fossil_info.baud = i.baud;
  if (s.fossil_info.majver > 0 && !ctx.settings.rev3) s.fossil_char_mode = 0;
}

std::string fossil_ident_text(Context& ctx) {
  const FossilInfo& info = S(ctx).fossil_info;
  std::string ident = info.ident.substr(0, 80);
  for (char& c : ident) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  // Alternating keys and names, split at blanks, commas and colons.
  std::vector<std::string> words;
  const char* list = ctx.msg(msg::kVx00Vx00X00X00BNU);
  std::string w;
  for (const char* p = list ? list : ""; ; ++p) {
    if (*p == 0 || *p == ' ' || *p == ',' || *p == ':') {
      if (!w.empty()) words.push_back(w);
      w.clear();
      if (*p == 0) break;
    } else {
      w.push_back(*p);
    }
  }
  std::string name = "?", version = "?";
  for (std::size_t k = 0; k + 1 < words.size(); k += 2) {
    std::size_t at = ident.find(words[k]);
    if (at == std::string::npos) continue;
    name = words[k + 1];
    std::size_t end = at;
    while (end < ident.size() && (std::isalnum(static_cast<unsigned char>(ident[end])) || ident[end] == '/' || ident[end] == '!'))
      ++end;
    // The text is cut at the end of the run; the version is looked for behind the cut.
    std::string rest = end < ident.size() ? ident.substr(end + 1) : std::string();
    std::size_t dot = rest.find('.');
    if (dot != std::string::npos && dot > 0) {
      std::size_t stop = dot + 1;
      while (stop < rest.size() && std::isalnum(static_cast<unsigned char>(rest[stop]))) ++stop;
      version = rest.substr(dot - 1, stop - (dot - 1));
    }
    break;
  }
  const char* label = ctx.msg(msg::kFossil);
  return format("%s %s V%s (%u/%u)", label ? label : "", name.c_str(), version.c_str(),
                static_cast<unsigned>(info.ibufr), static_cast<unsigned>(info.obufr));
}

void fossil_ident_line(Context& ctx, int to_log) {
  std::string line = fossil_ident_text(ctx);
  if (to_log) {
    log_line(ctx, "%s", line.c_str());
    return;
  }
  line += "\r\n";
  ctx.out.write(std::string_view(line).substr(line.empty() ? 0 : 1));
}

std::uint16_t set_line_params(Context& ctx, std::uint8_t code) {
  SerialState& s = S(ctx);
  empty_receive_buffer(ctx);
  s.driver.purge_input();
  if (ctx.settings.ext_baud_rates) {
    std::uint8_t word = s.line_word_length == 3 ? 3 : 2;
    std::uint8_t stop = s.line_stop_bits == 0x04 ? 1 : 0;
    std::uint8_t parity = s.line_parity == 0x08 ? 1 : s.line_parity == 0x18 ? 2 : 0;
    return s.driver.set_line_extended(code, word, stop, parity);
  }
  return s.driver.set_line_classic(
      static_cast<std::uint8_t>(code | s.line_word_length | s.line_parity | s.line_stop_bits));
}

std::uint16_t fossil_restart_flow(Context& ctx) {
  auto flow = static_cast<std::uint8_t>(ctx.settings.flow_control);
  S(ctx).driver.set_flow(static_cast<std::uint8_t>(flow & ~1u));
  return S(ctx).driver.set_flow(flow);
}

std::uint16_t line_status(Context& ctx) {
  std::uint16_t st = S(ctx).driver.status();
  refresh_watch(ctx);
  if (S(ctx).line_in_count > 0) st |= kStatusDataWaiting;
  return st;
}

bool line_has_carrier(Context& ctx) { return !no_carrier(ctx, S(ctx).driver.status()); }

std::string line_dial_failure(Context& ctx) {
  FossilBackend* line = S(ctx).driver.backend();
  return line ? line->dial_failure() : std::string();
}

bool line_is_network(Context& ctx) {
  FossilBackend* line = S(ctx).driver.backend();
  return line && line->network_link();
}

bool line_is_standing_call(Context& ctx) {
  FossilBackend* line = S(ctx).driver.backend();
  return line && line->uses_stdin();
}

// The waits of the readers, apart from their quick path (a byte in the local buffer),
// which is taken for every byte of a transfer and so is kept in the caller.
int timed_read_byte_wait(Context& ctx, unsigned seconds) {
  // What the driver holds already is handed over from memory, without a look at the line.
  if (S(ctx).driver.input_queued()) {
    fill_receive_buffer(ctx);
    if (S(ctx).line_in_count > 0) return take_byte(ctx);
  }
  if (!(line_status(ctx) & kStatusDataWaiting)) {
    Timer t = timer_set(ctx, 100 * seconds);
    for (;;) {
      std::uint16_t st = line_status(ctx);
      if (st & kStatusDataWaiting) break;
      if (timer_expired(ctx, t)) return -1;
      if (no_carrier(ctx, st)) return -1;
      give_time_slice(ctx);
    }
  }
  for (;;) {
    fill_receive_buffer(ctx);
    if (S(ctx).line_in_count > 0) return take_byte(ctx);
    give_time_slice(ctx);
  }
}

int read_byte_wait(Context& ctx) {
  for (;;) {
    fill_receive_buffer(ctx);
    if (S(ctx).line_in_count > 0) return take_byte(ctx);
    // A call that has ended sends nothing more: do not wait for ever.
    if (!line_has_carrier(ctx)) return -1;
    give_time_slice(ctx);
  }
}

int peek_byte_fill(Context& ctx) {
  fill_receive_buffer(ctx);
  if (S(ctx).line_in_count == 0) return -1;
  return *S(ctx).line_in_next;
}

void fossil_purge_input(Context& ctx) {
  empty_receive_buffer(ctx);
  S(ctx).driver.purge_input();
}

void fossil_purge_output(Context& ctx) {
  S(ctx).line_out_count = 0;
  S(ctx).driver.purge_output();
}

void send_byte(Context& ctx, std::uint8_t byte) {
  SerialState& s = S(ctx);
  if (s.line_out_count > 0) {
    fossil_block_write(ctx, s.line_out_buffer.data(), s.line_out_count, true);
    s.line_out_count = 0;
  }
  while (!s.driver.send_nowait(byte)) {
    fill_receive_buffer(ctx);
    refresh_watch(ctx);
    if (!s.driver.tx_room()) give_time_slice(ctx);
    // The driver refuses and the call has ended: the byte has nowhere to go.
    if (!line_has_carrier(ctx)) return;
  }
}

void buffered_send_byte(Context& ctx, std::uint8_t byte) {
  SerialState& s = S(ctx);
  if (s.line_out_count >= kLineBufferSize) {
    fossil_block_write(ctx, s.line_out_buffer.data(), s.line_out_count, true);
    s.line_out_count = 0;
  }
  s.line_out_buffer[s.line_out_count++] = byte;
}

void flush_send_buffer(Context& ctx) {
  SerialState& s = S(ctx);
  if (s.line_out_count > 0) fossil_block_write(ctx, s.line_out_buffer.data(), s.line_out_count, true);
  s.line_out_count = 0;
}

void fossil_block_write(Context& ctx, const std::uint8_t* buffer, std::size_t length, bool watch_carrier) {
  SerialState& s = S(ctx);
  bool armed = false;
  Timer deadline = 0;
  // After a refusal or a short write: the time-out rule, then keep receiving, idle,
  // and watch the carrier. False when the write is to stop.
  auto stalled = [&]() -> bool {
    if (s.tx_timeout) {
      if (!armed) {
        deadline = timer_set(ctx, s.tx_timeout);
        armed = true;
      } else if (timer_expired(ctx, deadline)) {
        give_up_transmit(ctx);
        return false;
      }
    }
    // Taking what arrived looks at the line, which may have made room already: then
    // there is nothing to wait for.
    fill_receive_buffer(ctx);
    refresh_watch(ctx);
    if (!s.driver.tx_room()) give_time_slice(ctx);
    if (watch_carrier && !line_has_carrier(ctx)) return false;
    return true;
  };
  std::size_t pos = 0;
  if (s.fossil_char_mode) {
    while (pos < length) {
      if (s.driver.send_nowait(buffer[pos], pos + 1 < length)) {
        ++pos;
        continue;
      }
      if (!stalled()) return;
    }
    return;
  }
  while (pos < length) {
    std::size_t chunk = std::min<std::size_t>(length - pos, 0xFFFF);
    std::uint16_t took = s.driver.write_block(buffer + pos, static_cast<std::uint16_t>(chunk));
    pos += took;
    if (pos >= length) return;
    if (took == chunk) continue;
    if (!stalled()) return;
  }
}

std::size_t paced_block_send(Context& ctx, const std::uint8_t* buffer, std::size_t length, std::time_t deadline) {
  std::size_t pos = 0;
  for (;;) {
    if (deadline != 0 && ctx.clock.wall_seconds() > deadline) break;
    if (!line_has_carrier(ctx)) break;
    if (pos >= length) break;
    // One byte is kept free in the driver; a one-character driver reports a room of
    // 1 and gets its byte at a time.
    int room = S(ctx).fossil_char_mode ? 1 : static_cast<int>(output_room(ctx)) - 1;
    if (room <= 0) {
      give_time_slice(ctx);
      continue;
    }
    std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(room), length - pos);
    fossil_block_write(ctx, buffer + pos, n, true);
    pos += n;
  }
  return pos;
}

std::uint16_t output_pending(Context& ctx) {
  if (S(ctx).fossil_char_mode) return 0;
  fossil_get_info(ctx);
  const FossilInfo& i = S(ctx).fossil_info;
  return static_cast<std::uint16_t>(i.obufr - i.ofree);
}

std::uint16_t output_room(Context& ctx) {
  if (S(ctx).fossil_char_mode) return 1;
  fossil_get_info(ctx);
  return S(ctx).fossil_info.ofree;
}

void fossil_send_break(Context& ctx, int on) { S(ctx).driver.set_break(on != 0); }

void fossil_set_cursor(Context& ctx, int column, int row) {
  if (S(ctx).screen_set_cursor) {
    S(ctx).screen_set_cursor(ctx, column, row);
    return;
  }
  S(ctx).cursor_col = column;
  S(ctx).cursor_row = row;
  if (!ctx.out.plain()) ctx.out.write(format("\x1b[%d;%dH", row + 1, column + 1));
}

int fossil_cursor_row(Context& ctx) {
  return S(ctx).screen_cursor_row ? S(ctx).screen_cursor_row(ctx) : S(ctx).cursor_row;
}

int fossil_cursor_col(Context& ctx) {
  return S(ctx).screen_cursor_col ? S(ctx).screen_cursor_col(ctx) : S(ctx).cursor_col;
}

}  // namespace sv
