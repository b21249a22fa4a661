// The EMSI exchange: the caller sends its packet first and then receives, the answerer
// receives first. Each side resends or asks again until its limits run out.
#include "session/emsi.h"

#include <cstring>

#include "core/checksums.h"
#include "core/context.h"
#include "core/lang/message_ids.h"
#include "core/mailer/statistics.h"
#include "core/screen/status_screen.h"
#include "core/remote_input.h"
#include "session/emsi_codec.h"
#include "session/sync_io.h"

namespace sv {

namespace {

constexpr std::size_t kSequenceMax = 15;  // characters after the '*' that starts it

void log_timeout(Context& ctx) { log_line(ctx, "!%s", ctx.msg(msg::kTimeout)); }

void show_step(Context& ctx, int full_screen_msg, int console_msg) {
  if (ctx.settings.mailer_mode && ctx.settings.full_screen)
    status_window_text(ctx, 1, 1, ctx.msg(full_screen_msg));
  else
    ctx.print("\r\n%s", ctx.msg(console_msg));
}

void xon_transmit_off(Context& ctx) {
  fossil_request(ctx, 0x0F, static_cast<std::uint8_t>(ctx.settings.flow_control & ~kFlowTxXon & 0xFF));
}

void send_text(Context& ctx, const std::string& t) {
  fossil_block_write(ctx, reinterpret_cast<const std::uint8_t*>(t.data()), t.size(), true);
}

// Waits for the next byte within a deadline; -1 on time-out or lost carrier.
int byte_within(Context& ctx, unsigned seconds) { return timed_read_byte(ctx, seconds); }

enum class Outcome { kOk, kRetry, kFail };

// One step of waiting for the remote's control sequence: the time slice goes when
// nothing waits, a byte other than '*' is dropped. True when a sequence was read
// (which is empty for one the table does not know).
bool poll_sequence(Context& ctx, std::optional<EmsiSequence>& which);

}  // namespace

int emsi_read_sequence(Context& ctx, std::string& text) {
  text = "*";
  Timer t = timer_set(ctx, 500);
  for (;;) {
    // Bytes that arrived before the carrier went are still read: a remote that hangs
    // up right after its acknowledgement has still acknowledged.
    if (!line_has_carrier(ctx) && !(line_status(ctx) & kStatusDataWaiting)) {
      log_timeout(ctx);
      return 0;
    }
    while (!(line_status(ctx) & kStatusDataWaiting)) {
      if (timer_expired(ctx, t)) {
        log_timeout(ctx);
        return 0;
      }
      if (escape_pressed(ctx)) {
        log_msg(ctx, msg::kKeyboardEscape);
        return 0;
      }
      if (!line_has_carrier(ctx)) {
        log_msg(ctx, msg::kLostCarrier);
        return 0;
      }
      give_time_slice(ctx);
    }
    const int c = read_byte(ctx);
    if (c < 0) continue;
    if (c == '\r') break;
    text += static_cast<char>(c);
    if (emsi_sequence_prefix(text) || text.size() > kSequenceMax - 1) break;
  }
  log_line(ctx, ">EMSI: '%s'", remote_text(text, kSequenceMax + 1).c_str());
  return 1;
}

namespace {

bool poll_sequence(Context& ctx, std::optional<EmsiSequence>& which) {
  if (!(line_status(ctx) & kStatusDataWaiting)) {
    give_time_slice(ctx);
    return false;
  }
  if (read_byte(ctx) != '*') return false;
  std::string seq;
  if (!emsi_read_sequence(ctx, seq)) return false;
  which = emsi_sequence_prefix(seq);
  return true;
}

}  // namespace

int emsi_send_dat(Context& ctx, Session& s, int originator) {
  const std::string data = emsi_build_dat(ctx, s, originator);
  const std::string frame = emsi_encode_frame(data);
  const std::size_t crc_at = frame.size() - 5;
  xon_transmit_off(ctx);
  Timer overall = timer_set(ctx, 6000);
  int sends = 0;
  for (;;) {
    // Send the frame; the remote's noise before the CRC is thrown away.
    send_text(ctx, frame.substr(0, crc_at));
    fossil_purge_input(ctx);
    send_text(ctx, frame.substr(crc_at));
    if (sends++ == 7) {
      log_timeout(ctx);
      return 0;
    }
    Timer reply = timer_set(ctx, 2000);
    bool again = false;
    while (!again) {
      const bool waiting = (line_status(ctx) & kStatusDataWaiting) != 0;
      if (timer_expired(ctx, overall) || (!line_has_carrier(ctx) && !waiting)) {
        if (line_has_carrier(ctx))
          log_timeout(ctx);
        else
          log_msg(ctx, msg::kLostCarrier);
        return 0;
      }
      if (timer_expired(ctx, reply)) break;
      if (escape_pressed(ctx)) {
        fossil_request(ctx, 0x06, 0);
        log_msg(ctx, msg::kKeyboardEscape);
        return 0;
      }
      std::optional<EmsiSequence> which;
      if (!poll_sequence(ctx, which)) continue;
      // A piece that is none of the sequences (a request cut by a purge) is noise, as a
      // byte other than '*' is: sending again on it would purge the acknowledgement
      // behind it.
      if (!which || which == kEmsiReq) continue;
      if (which == kEmsiAck) return 1;
      again = true;
    }
  }
}

int emsi_recv_dat(Context& ctx, Session& s, int originator) {
  s.session_password.reset();
  s.pickup_mode = 2;
  std::string pending;
  Timer try_timer = timer_set(ctx, 2000);
  Timer overall = timer_set(ctx, 6000);
  int tries = 0;

  auto fail = [&](auto&& log_it) {
    log_it();
    session_reset(ctx, s);
    return 0;
  };
  auto fail_timeout = [&] { return fail([&] { log_timeout(ctx); }); };
  auto fail_carrier = [&] { return fail([&] { log_msg(ctx, msg::kLostCarrier); }); };
  auto fail_escape = [&] { return fail([&] { log_msg(ctx, msg::kKeyboardEscape); }); };

  // Reads n characters, each within 3 seconds; false when one is missing.
  auto read_chars = [&](std::string& out, std::size_t n) {
    out.clear();
    while (out.size() < n) {
      const int c = byte_within(ctx, 3);
      if (c < 0) return false;
      out += static_cast<char>(c);
    }
    return true;
  };

  // One packet after "**EMSI_DAT"; kOk leaves its data in `data`.
  std::string data;
  auto receive_packet = [&]() -> Outcome {
    if (ctx.settings.mailer_mode && ctx.settings.full_screen)
      status_window_text(ctx, 1, 1, ctx.msg(msg::kReceivingEmsiHandshakePacket));
    Timer packet = timer_set(ctx, 6000);
    std::string len_text;
    if (!read_chars(len_text, 4)) {
      if (!line_has_carrier(ctx)) return Outcome::kFail;
      pending = ctx.msg(msg::kEmsiPacketIncomplete);
      return Outcome::kRetry;
    }
    const auto length = emsi_parse_hex4(len_text);
    // A length that is not four hex digits, or one above the buffer, makes the packet bad.
    if (!length || *length > kEmsiDataMax) {
      pending = std::string("!") + ctx.msg(msg::kCRC);
      return Outcome::kRetry;
    }
    std::uint16_t crc = emsi_crc16("EMSI_DAT" + len_text);
    data.clear();
    while (data.size() < *length) {
      if (line_status(ctx) & kStatusDataWaiting) {
        const int c = read_byte(ctx);
        if (c < 0) continue;
        data += static_cast<char>(c);
        crc = crc16_xmodem_byte(crc, static_cast<std::uint8_t>(c));
        continue;
      }
      if (timer_expired(ctx, overall) || timer_expired(ctx, packet)) {
        fail_timeout();
        return Outcome::kFail;
      }
      if (escape_pressed(ctx)) {
        fail_escape();
        return Outcome::kFail;
      }
      // (Logged where the packet's failure is taken, as a carrier lost in the length is.)
      if (!line_has_carrier(ctx)) return Outcome::kFail;
      give_time_slice(ctx);
    }
    std::string crc_text;
    if (!read_chars(crc_text, 4)) {
      if (!line_has_carrier(ctx)) return Outcome::kFail;
      pending = ctx.msg(msg::kEmsiPacketIncomplete);
      return Outcome::kRetry;
    }
    byte_within(ctx, 1);
    if (!line_has_carrier(ctx)) return Outcome::kFail;
    const auto theirs = emsi_parse_hex4(crc_text);
    if (!theirs || *theirs != crc) {
      pending = std::string("!") + ctx.msg(msg::kCRC);
      return Outcome::kRetry;
    }
    if (!emsi_split_dat(data)) {
      pending = ctx.msg(msg::kPacketDoesntStartEmsi);
      return Outcome::kRetry;
    }
    return Outcome::kOk;
  };

  show_step(ctx, msg::kWaitingEmsiHandshakePacket, msg::kEmsiRecv);
  for (;;) {
    // The next try: the answerer asks at every try, the caller waits once, then NAKs.
    if (tries == 7) return fail_timeout();
    if (!originator)
      send_sequence(ctx, kEmsiReq);
    else if (tries > 0)
      send_sequence(ctx, kEmsiNak);
    ++tries;
    try_timer = timer_set(ctx, 2000);

    Outcome got = Outcome::kRetry;
    bool next_try = false;
    while (!next_try) {
      if (timer_expired(ctx, overall)) return fail_timeout();
      if (!line_has_carrier(ctx)) return fail_carrier();
      if (!pending.empty()) {
        log_line(ctx, "%s", pending.c_str());
        pending.clear();
      }
      if (timer_expired(ctx, try_timer)) break;
      if (escape_pressed(ctx)) {
        fossil_request(ctx, 0x06, 0);
        return fail_escape();
      }
      std::optional<EmsiSequence> which;
      if (!poll_sequence(ctx, which)) continue;
      if (which == kEmsiHbt) {
        try_timer = timer_set(ctx, 2000);
        continue;
      }
      if (which != kEmsiDat) continue;
      got = receive_packet();
      if (got == Outcome::kFail) {
        // The carrier went while the length or the CRC was read.
        if (!line_has_carrier(ctx)) return fail_carrier();
        return 0;
      }
      if (got == Outcome::kOk) break;
      if (timer_expired(ctx, overall)) return fail_timeout();
      fossil_purge_input(ctx);
      next_try = true;
    }
    if (got != Outcome::kOk) continue;

    if (!emsi_parse_dat(ctx, s, data, originator)) {
      session_reset(ctx, s);
      return 0;
    }
    nodelist_find_password(ctx, s, s.remote_addresses[static_cast<std::size_t>(s.remote_primary_index)]);
    // A session whose password was not verified keeps the limits of an unprotected one.
    if (s.remote_primary_level < 2 && s.session_password) ctx.run.session_limits = ctx.settings.known_limits;
    fossil_purge_input(ctx);
    fossil_purge_output(ctx);
    send_sequence(ctx, kEmsiAck);
    send_sequence(ctx, kEmsiAck);
    Timer drain = timer_set(ctx, 1000);
    for (;;) {
      if (line_status(ctx) & kStatusTxEmpty) return 1;
      if (!line_has_carrier(ctx)) return fail_carrier();
      if (timer_expired(ctx, drain)) return fail_timeout();
      give_time_slice(ctx);
    }
  }
}

int emsi_call(Context& ctx, Session& s) {
  s.remote_address_count = 0;
  s.remote_primary_index = 0;
  s.remote_primary_level = 0;
  show_step(ctx, msg::kSendingEmsiHandshakePacket, msg::kEmsiSend);
  fossil_purge_input(ctx);
  xon_transmit_off(ctx);
  if (!emsi_send_dat(ctx, s, 1)) {
    log_msg(ctx, msg::kNoSendRemoteHungUp);
    return 0;
  }
  return emsi_recv_dat(ctx, s, 1);
}

int emsi_answer(Context& ctx, Session& s) {
  s.remote_address_count = 0;
  s.remote_primary_index = 0;
  s.remote_primary_level = 0;
  fossil_purge_output(ctx);
  xon_transmit_off(ctx);
  if (!emsi_recv_dat(ctx, s, 0)) return 0;
  show_step(ctx, msg::kSendingEmsiHandshakePacket, msg::kEmsiSend);
  const int r = emsi_send_dat(ctx, s, 0);
  if (!r) session_reset(ctx, s);
  return r;
}

}  // namespace sv
