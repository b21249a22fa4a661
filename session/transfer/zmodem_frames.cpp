#include <cstring>

#include "core/screen/progress_window.h"
#include "core/context.h"
#include "core/file_helpers.h"
#include "core/lang/message_ids.h"
#include "core/line/serial.h"
#include "core/log/log.h"
#include "core/timers.h"
#include "platform/fossil_driver.h"
#include "session/transfer/zmodem_link.h"

namespace sv::zmodem {

int LineSource::next_byte(int tenths) {
  // The byte the serial layer's receive buffer already holds, without a call per byte.
  if (ctx_.serial.line_in_count > 0) return take_buffered_byte(ctx_.serial);
  if (peek_byte(ctx_) >= 0) return read_byte(ctx_);
  Timer t = timer_set(ctx_, static_cast<std::uint32_t>(tenths < 0 ? 0 : tenths) * 10);
  for (;;) {
    if (peek_byte(ctx_) >= 0) return read_byte(ctx_);
    if (!line_has_carrier(ctx_)) return kCarrierLost;
    if (escape_pressed()) return kError;
    give_time_slice(ctx_);
    if (timer_expired(ctx_, t)) return kTimeout;
  }
}

std::span<const std::uint8_t> LineSource::waiting() {
  return {ctx_.serial.line_in_next, ctx_.serial.line_in_count};
}

void LineSource::skip(std::size_t n) {
  ctx_.serial.line_in_next += n;
  ctx_.serial.line_in_count -= static_cast<std::uint32_t>(n);
}

bool LineSource::escape_pressed() {
  if (!keyboard_) return false;
  std::uint16_t key = fossil_request(ctx_, 0x0D, 0);
  if (key == 0xFFFF || (key & 0xFF) != 0x1B) return false;
  fossil_request(ctx_, 0x0E, 0);
  return true;
}

Link::Link(Context& c, ZmodemSession& s) : ctx(c), z(s), source(c, s.watch_keyboard), dec(source) {
  enc.crc32_allowed = s.tx_crc32_allowed;
  enc.escape_controls = (s.receiver_flags & (ESCCTL | ESC8)) != 0;
  out.reserve(2 * 8192 + 64);
}

int Link::get_header(Header& h) {
  dec.garbage_allowance = ctx.run.current_rate ? ctx.run.current_rate : 2400;
  int r = dec.get_header(h);
  switch (dec.fault) {
    case Fault::kKeyboardEscape: keyboard_escape(); break;
    case Fault::kTooManyErrors: log_status(ctx.msg(msg::kTooManyErrors)); break;
    case Fault::kCrc: show_status("CRC"); break;
    default: break;
  }
  return r;
}

int Link::read_subpacket(std::uint8_t* buf, std::size_t max) {
  int r = dec.read_subpacket(buf, max);
  switch (dec.fault) {
    case Fault::kCrc: show_status("CRC"); break;
    case Fault::kLongPacket: show_status("Long pkt"); break;
    case Fault::kTimeout: show_status("Timeout"); break;
    case Fault::kCancelled: log_status(ctx.msg(msg::kTransferCancelled)); break;
    case Fault::kCarrierLost:
      log_status(ctx.msg(msg::kLostCarrier));
      fossil_purge_input(ctx);
      break;
    case Fault::kDebris:
      show_status("Debris");
      fossil_purge_input(ctx);
      break;
    default: break;
  }
  return r;
}

bool Link::carrier() { return line_has_carrier(ctx); }

std::uint8_t Link::flow_control() const { return static_cast<std::uint8_t>(ctx.settings.flow_control); }

void Link::flow(std::uint8_t bits) { fossil_request(ctx, 0x0F, bits); }

void Link::send_raw(const std::uint8_t* data, std::size_t n) {
  flush_send_buffer(ctx);
  fossil_block_write(ctx, data, n, true);
}

void Link::send_hex_header(int type, const Header& h) {
  wait_drain();
  out.clear();
  enc.hex_header(out, type, h);
  send_raw(out.data(), out.size());
  if (!carrier()) fossil_purge_output(ctx);
}

void Link::send_binary_header(int type, const Header& h) {
  out.clear();
  enc.binary_header(out, type, h);
  send_raw(out.data(), out.size());
  // Data follows a ZDATA header at once; after any other header the answer is awaited.
  if (type != ZDATA) wait_sent();
}

void Link::send_subpacket(const std::uint8_t* data, std::size_t n, std::uint8_t end) {
  out.clear();
  enc.subpacket(out, data, n, end);
  send_raw(out.data(), out.size());
  if (end == ZCRCW) wait_sent();
}

void Link::send_attention(const std::vector<std::uint8_t>& seq) {
  for (std::uint8_t b : seq) {
    if (b == 0) break;
    if (b == 0xDD) continue;
    if (b == 0xDE) {
      wait_seconds_or_byte(ctx, 2);
      continue;
    }
    send_byte(ctx, b);
  }
  wait_drain();
}

namespace {

bool transmitter_empty(Context& ctx) { return (line_status(ctx) & kStatusTxEmpty) != 0; }

}  // namespace

void Link::wait_drain() {
  if (transmitter_empty(ctx) || !carrier()) return;
  Timer t = timer_set(ctx, static_cast<std::uint32_t>(dec.rx_timeout) * 5);
  while (!transmitter_empty(ctx) && carrier() && !timer_expired(ctx, t)) give_time_slice(ctx);
  fossil_restart_flow(ctx);
}

bool Link::wait_sent() {
  std::uint32_t limit = ctx.serial.tx_timeout ? ctx.serial.tx_timeout : 6000;
  Timer t = timer_set(ctx, limit);
  for (;;) {
    if (!carrier()) {
      fossil_purge_output(ctx);
      return false;
    }
    if (transmitter_empty(ctx)) return true;
    if (timer_expired(ctx, t)) {
      // A transmitter that never empties (flow held for ever): the call is given up,
      // as the serial layer gives up a stuck block.
      fossil_purge_output(ctx);
      fossil_request(ctx, 0x06, 0);
      return false;
    }
    give_time_slice(ctx);
  }
}

void Link::wait_sent_seconds(int seconds) {
  Timer t = timer_set(ctx, static_cast<std::uint32_t>(seconds) * 100);
  while (!transmitter_empty(ctx) && carrier() && !timer_expired(ctx, t)) give_time_slice(ctx);
}

void Link::show_status(const std::string& text) {
  if (file_shown) transfer_file_status(ctx, file, "%s", text.c_str());
}

void Link::log_status(const std::string& text) {
  show_status(text);
  if (text.size() < 2) return;
  if (z.show_progress) log_transfer_line(ctx, "%s", text.c_str());
  else log_line(ctx, "%s", text.c_str());
}

void Link::show_position(std::uint32_t pos, int retries) {
  if (file_shown) transfer_file_status(ctx, file, "Ofs=%lu Retries=%d", static_cast<unsigned long>(pos), retries);
}

void Link::begin_file(TransferDirection d, const std::string& name, std::uint64_t size, std::uint32_t start) {
  file.direction = d;
  file.size = static_cast<std::int64_t>(size);
  if (!z.show_progress) {
    log_throughput(ctx, 0, 0);
    return;
  }
  if (!file_shown) transfer_lines_open(ctx);
  file = transfer_file_begin(ctx, d, name, static_cast<std::int64_t>(size), start);
  file_shown = true;
}

void Link::update_file(std::uint32_t position) {
  if (file_shown) transfer_file_update(ctx, file, position);
  // The session's progress window: this file and what is on hold on its side.
  const std::int64_t at = position;
  if (file.direction == TransferDirection::kSend) {
    progress_update(ctx, file.size, at, kProgressTxCurrent);
    progress_update(ctx, z.local_hold_bytes, at + z.local_hold_bytes - z.local_hold_left, kProgressTxHold);
  } else {
    progress_update(ctx, file.size, at, kProgressRxCurrent);
    progress_update(ctx, z.remote_hold_bytes, at + z.remote_hold_bytes - z.remote_hold_left, kProgressRxHold);
  }
}

std::int64_t Link::end_file(std::uint32_t position, std::uint32_t start) {
  if (!file_shown) return log_throughput(ctx, 1, position - start);
  file_shown = false;
  return transfer_file_end(ctx, file, position);
}

void Link::abort_transfer() {
  fossil_purge_output(ctx);
  flow(static_cast<std::uint8_t>(flow_control() & 0xFE));
  send_abort_sequence(ctx);
  wait_sent_seconds(2);
  flow(flow_control());
}

void Link::keyboard_escape() {
  send_abort_sequence(ctx);
  log_status(ctx.msg(msg::kKeyboardEscape));
}

}  // namespace sv::zmodem
