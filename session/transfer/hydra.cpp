/*
 * Moves files in both directions at once with the Hydra protocol. Two state machines, tx_state for
 * sending and rx_state for receiving, share one HydraSession with its packet buffers, options and
 * idle deadline. After hydra_init, hydra_batch_step starts each file with hydra_begin and repeats
 * hydra_step until that call is over. A step sends what tx_state asks for, polls for one packet or
 * event, lets on_packet or on_event change the states, and then follow_ups makes the moves that
 * depend on both directions. A call without a file ends our batch, while receiving carries on
 * across all the calls.
 */
#include "session/transfer/hydra.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "core/context.h"
#include "core/file_helpers.h"
#include "core/lang/message_ids.h"
#include "core/line/serial.h"
#include "core/log/log.h"
#include "core/mailer/statistics.h"
#include "core/screen/progress_window.h"
#include "core/outbound/addresses.h"
#include "core/remote_input.h"
#include "core/text.h"
#include "core/timers.h"
#include "session/transfer/progress_lines.h"
#include "platform/dos_path.h"

namespace sv {

using namespace msg;

namespace {

// The session is given up when nothing has called idle_bump for two minutes.
constexpr std::int64_t kIdleMs = 120'000;
// The eleventh failure in a row ends the session; progress sets the counters back.
constexpr int kMaxRetries = 10;

// Results of the packet poll besides a type letter.
constexpr int kEvRemoteAbort = -1;
// The events are negative so that hydra_step can tell them from a packet type by the sign alone.
// get_packet does not name -1 itself; that value can only reach on_event as a result of
// hydra_decode_byte.
constexpr int kEvCarrier = -2;
constexpr int kEvKeyboard = -3;
constexpr int kEvProtocolTimer = -4;
constexpr int kEvDeviceTimer = -5;
constexpr int kEvIdleTimer = -6;

std::int64_t now_ms(Context& ctx) { return ctx.clock.monotonic_ms(); }
std::int64_t after_ms(Context& ctx, std::int64_t ms) { return now_ms(ctx) + ms; }
// A deadline of 0 means the timer is off.
bool passed(Context& ctx, std::int64_t deadline) { return deadline != 0 && now_ms(ctx) > deadline; }

// There is one protocol timer for the sending side, so setting it replaces the wait that was
// running before.
void set_timer_s(Context& ctx, HydraSession& s, int seconds) { s.proto_deadline = after_ms(ctx, seconds * 1000LL); }
void idle_bump(Context& ctx, HydraSession& s) { s.idle_deadline = after_ms(ctx, kIdleMs); }

// The status text beside a direction's progress line; an empty text clears the row.
void progress(Context& ctx, HydraSession&, int side, const std::string& text) {
  const int row = transfer_row(ctx, side == 0 ? TransferDirection::kSend : TransferDirection::kReceive);
  if (text.empty())
    clear_transfer_row(ctx, row);
  else
    show_transfer_status(ctx, row, "%s", text.c_str());
}

std::string lower(std::string text) {
  // tolower is undefined for negative values, which bytes above 0x7F give where char is signed,
  // hence the cast.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}
std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}


// Cuts behind the last slash, backslash or colon, so C:\OUT\A.ZIP and C:A.ZIP both give A.ZIP.
std::string base_name(const std::string& path) {
  std::size_t cut = path.find_last_of("/\\:");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

// The size is decimal and the time octal: size 1000 and time 8 give "1000 10". keep_partial stores
// this key and rx_finfo searches with it, so a changed format would no longer match the entries of
// earlier sessions.
std::string list_key(std::int64_t size, std::int64_t time) {
  return format("%ld %lo", static_cast<long>(size), static_cast<unsigned long>(time));
}

const char* crc_mark(HydraSession& s) { return (s.enc.options & kHydraC32) ? "/32" : " "; }

// The name a duplicate is stored under in dir, by the one rule.
std::optional<std::string> free_name(const std::string& dir, const std::string& name) {
  return unique_name(name, [&](const std::string& n) { return file_exists(dir + n); });
}


// Sending -------------------------------------------------------------------------------

void send_prefix(Context& ctx, HydraSession& s) {
  // A remote's prefix may ask for one break and one pause before each packet; more
  // requests in the same prefix are not acted on, so a hostile INIT cannot hold the line.
  bool broke = false, paused = false;
  // 0xdd stands for a break, 0xde for a pause and 0xdf for a zero byte; other bytes go out as they
  // are.
  for (char ch : s.prefix) {
    auto c = static_cast<std::uint8_t>(ch);
    if (c == 0xdd) {
      if (broke) continue;
      broke = true;
      // Bytes written earlier must leave our buffer before the break starts.
      flush_send_buffer(ctx);
      fossil_send_break(ctx, 1);
      pause_tenths(ctx, 20);
      fossil_send_break(ctx, 0);
    } else if (c == 0xde) {
      if (paused) continue;
      paused = true;
      pause_tenths(ctx, 20);
    } else {
      std::uint8_t b = c == 0xdf ? 0 : c;
      paced_block_send(ctx, &b, 1, 0);
    }
  }
}

// Turns the monotonic idle deadline into the wall-clock limit that paced_block_send is given. With
// 90500 ms left it is 90 seconds from now; a deadline already past still gives one second, and no
// deadline gives the full 120.
std::time_t idle_wall_deadline(Context& ctx, HydraSession& s) {
  std::int64_t left = s.idle_deadline ? (s.idle_deadline - now_ms(ctx)) / 1000 : kIdleMs / 1000;
  return ctx.clock.wall_seconds() + std::max<std::int64_t>(left, 1);
}

// Frames the first len bytes of s.data and sends them. All outgoing packets share that buffer, so
// a caller fills it immediately before the call and cannot expect an earlier payload to be there
// still. A framed length of 0 sends no frame.
void send_packet(Context& ctx, HydraSession& s, std::size_t len, char type) {
  std::size_t n = hydra_frame_packet(s.enc, s.data.data(), len, type, s.frame.data(), s.frame.size());
  if (!s.prefix.empty()) send_prefix(ctx, s);
  if (n) paced_block_send(ctx, s.frame.data(), n, idle_wall_deadline(ctx, s));
}

void send_pos(Context& ctx, HydraSession& s, char type, std::int32_t pos) {
  send_packet(ctx, s, hydra_put_pos(s.data.data(), pos), type);
}

// A negative pos asks the sender to skip the file, and a block of 0 names no length; on_rpos and
// shrink_tx_block show how this end reads the same fields.
void send_rpos(Context& ctx, HydraSession& s, std::int32_t pos, std::uint32_t block, std::uint32_t id) {
  send_packet(ctx, s, hydra_put_rpos(s.data.data(), HydraRpos{pos, static_cast<std::int32_t>(block), id}),
              kHydraRpos);
}

// Files ---------------------------------------------------------------------------------

void close_file(HydraFileSide& f) {
  // Clearing the pointer lets several paths close the same side without closing a file twice.
  if (f.file) std::fclose(f.file);
  f.file = nullptr;
}

// Without an open file this is false, so tx_seek_or_fail handles a closed file like a failed seek.
bool seek_file(HydraFileSide& f, std::int64_t pos) { return f.file && fseeko(f.file, pos, SEEK_SET) == 0; }

// A receive that did not finish: in a mail session the file waits in the partial-file
// list for the same offer; a file already resumed from the list stays where it is.
void keep_partial(Context& ctx, HydraSession& s) {
  // A finished or dropped file is already closed and leaves nothing to keep, so this can be called
  // at the end of every session.
  if (!s.rx.file) return;
  close_file(s.rx);
  // Without a list no later session could find the piece again, so it is deleted.
  if (!s.params.mail_session || s.params.partial_list_path.empty()) {
    std::error_code ec;
    std::filesystem::remove(s.rx.path, ec);
    return;
  }
  if (s.rx_resumed) return;
  save_partial_file(ctx, s.params.partial_list_path, s.rx.name, s.rx.path, s.params.inbound_dir, s.rx_list_key);
}

// Device packets ------------------------------------------------------------------------

void send_device_packet(Context& ctx, HydraSession& s) {
  std::size_t n = hydra_put_devdata(s.data.data(), s.dev_id, s.dev_name, s.dev_data.data(), s.dev_data.size());
  send_packet(ctx, s, n, kHydraDevData);
  // State 1 is a packet to send, 2 one waiting for its acknowledgement, 0 none. The device timer
  // puts 2 back to 1, and the same id and data go out again.
  s.dev_state = 2;
  int t = s.timeout_s;
  // With no files left in either direction the session waits only for this packet, so it is
  // repeated after half the time.
  if (s.tx_state == 13 && s.rx_state == 0) t /= 2;
  s.dev_deadline = after_ms(ctx, t * 1000LL);
}

void dispatch_device(Context& ctx, HydraSession& s, const HydraDevData& d) {
  // The text ends at the first zero byte; without one, find gives npos and substr takes the whole
  // payload.
  const std::string_view raw = d.payload.substr(0, d.payload.find('\0'));
  if (d.device == "MSG") {
    log_line(ctx, "*HMSGDEV: %s", remote_text(raw, kHydraMaxDeviceData).c_str());
  } else if (d.device == "CON") {
    // The chat keeps the line ends and bells of the text and makes the rest safe itself.
    if (s.hooks.show_chat) s.hooks.show_chat(ctx, raw);
  }
  // PRN, ERR and unknown devices: acknowledged and dropped.
}

}  // namespace

// Tables --------------------------------------------------------------------------------

int hydra_timeout_for_rate(std::uint32_t rate) {
  // The slower the line, the longer the wait: 2400 gives 17 seconds, 9600 gives 4 and is raised to
  // 10, 300 gives 136 and is cut to 60. An unknown rate of 0 takes the longest wait.
  std::uint32_t t = rate ? 40960u / rate : 60u;
  return static_cast<int>(std::clamp<std::uint32_t>(t, 10, 60));
}

std::uint32_t hydra_max_block_for_rate(std::uint32_t rate) {
  if (rate >= 2400) return 2048;
  // 1200 gives 4 * 128 = 512, while 300 gives 128 and is raised to 256.
  return std::max<std::uint32_t>((rate / 300) * 128, 256);
}

// Sending starts with small blocks, and tx_action doubles them once enough bytes have gone out
// without a complaint.
std::uint32_t hydra_start_block_for_rate(std::uint32_t rate) { return rate >= 2400 ? 512 : 256; }

std::string hydra_partial_list_path(Context& ctx, const NetAddress& remote) {
  auto path = outbound_file_name(ctx, remote, ".Z");
  // An empty path means there is no list: rx_finfo then resumes nothing and keep_partial deletes
  // what is unfinished.
  return path ? dos_to_native(*path) : std::string();
}

// Device send ---------------------------------------------------------------------------

int hydra_device_send(Context& ctx, HydraSession& s, std::string_view device, const std::uint8_t* data,
                      std::size_t len) {
  // A result of 1 means queued, not delivered: hydra_step sends the packet once tx_state is above
  // 5. With 0 nothing was taken.
  if (device.empty() || !data || len == 0) return 0;
  // One packet is under way at a time, so a second is turned away until the first is acknowledged.
  // States 14 and 15 are the closing exchange, too late for a new packet.
  if (s.dev_state != 0 || !(s.enc.options & kHydraDev) || s.tx_state == 14 || s.tx_state == 15) return 0;
  s.dev_name = upper(std::string(device.substr(0, 3)));
  s.dev_data.assign(data, data + std::min(len, kHydraMaxDeviceData));
  // The new id lets the receiver tell this packet from a repeat of the last one.
  ++s.dev_id;
  s.dev_retries = 0;
  s.dev_state = 1;
  // Typing in the chat counts as activity, so a conversation after the last file is not cut off by
  // the idle deadline.
  if (s.chat_open && s.dev_name == "CON" && s.tx_state == 13) idle_bump(ctx, s);
  return 1;
}

// Init ----------------------------------------------------------------------------------

void hydra_init(Context& ctx, HydraSession& s, const HydraParams& params, HydraOutcome& outcome,
                std::uint32_t asked) {
  // The hooks may have been set before this call, so they are carried over the reset of the
  // session.
  HydraHooks hooks = std::move(s.hooks);
  s = HydraSession{};
  s.hooks = std::move(hooks);
  s.params = params;
  // Only a pointer is kept, so the outcome must outlive the session.
  s.outcome = &outcome;
  // Only the low six bits of the request are kept.
  s.asked_options = asked & 0x3f;
  s.frame.assign(kHydraFrameBufferSize, 0);
  s.data.assign(kHydraMaxData + 8, 0);
  // Only the answering side of a mail session may hold back its own sending, so that the two ends
  // do not both stop to let the other go first.
  s.no_fall_back = !(params.mail_session && !params.originator);
  std::uint32_t rate = ctx.run.current_rate;
  // Such a side starts in one-way mode when the rate is above janus_baud and the modem reports no
  // bidirectional connection; a negative setting turns this off.
  s.one_way = !s.no_fall_back && ctx.settings.janus_baud >= 0 &&
              rate > static_cast<std::uint32_t>(ctx.settings.janus_baud) && !ctx.modem.bidi_connect;
  s.timeout_s = hydra_timeout_for_rate(rate);
  s.max_block = hydra_max_block_for_rate(rate);
  s.tx_block = s.rx_block = hydra_start_block_for_rate(rate);
  s.good_bytes = 0;
  // The first doubling of the block needs this many bytes; shrink_tx_block raises the number after
  // errors.
  s.good_needed = s.max_block;
  s.tx_state = 0;
  // FOSSIL function 0Fh sets the flow control. Bit 0, XON/XOFF obeyed while sending, is left out
  // so that a stray XOFF byte cannot stop the transfer.
  fossil_request(ctx, 0x0f, static_cast<std::uint8_t>(ctx.settings.flow_control & ~1u));
  transfer_lines_open(ctx);
}

void hydra_deinit(Context& ctx, HydraSession& s) {
  (void)ctx;
  close_file(s.tx);
  // In phase 0 a further hydra_step returns at once.
  s.phase = 0;
}

// One call ------------------------------------------------------------------------------

namespace {

// Ends the current call only. tx_state is left alone, so a running session stays open and the next
// hydra_begin goes on without a new handshake.
void settle(HydraSession& s, int result) {
  s.result = result;
  s.phase = 3;
}

// The phase is not set here: tx_state 0 makes hydra_step call end_of_call, which still has to
// close the files and tell the remote.
void abort_session(HydraSession& s) {
  s.result = -1;
  s.tx_state = 0;
  if (s.outcome) s.outcome->aborted = true;
}

void too_many_errors(Context& ctx, HydraSession& s) {
  log_msg(ctx, kTooManyErrors);
  abort_session(s);
}

// may_idle: the pass moved nothing else, so with no byte waiting the time slice goes.
int get_packet(Context& ctx, HydraSession& s, bool may_idle) {
  // The keyboard check of every poll: Escape aborts, with or without a chat open; with
  // the chat bound its keys are read there (and Escape still aborts).
  if (s.hooks.keyboard_abort ? s.hooks.keyboard_abort(ctx) : escape_pressed(ctx) != 0) return kEvKeyboard;
  if (!line_has_carrier(ctx)) return kEvCarrier;
  // The timers are looked at before the input. Their handlers must end the session, clear the
  // deadline or set it anew, or the same event would come back on each poll and no byte would be
  // read.
  if (passed(ctx, s.idle_deadline)) return kEvIdleTimer;
  if (passed(ctx, s.proto_deadline)) return kEvProtocolTimer;
  if (passed(ctx, s.dev_deadline)) return kEvDeviceTimer;
  bool any = false;
  while (peek_byte(ctx) >= 0) {
    any = true;
    int r = hydra_decode_byte(s.dec, static_cast<std::uint8_t>(read_byte(ctx)), s.pkt);
    // Reading stops at the first result and leaves later bytes waiting, because the next packet
    // would overwrite s.pkt before this one is handled.
    if (r != 0) return r;
  }
  if (!any && may_idle) give_time_slice(ctx);
  return 0;
}

// The block length after an RPOS asked for one, and the growth that follows.
void shrink_tx_block(HydraSession& s, std::uint32_t asked) {
  // A requested length counts only when it is smaller than the present one; otherwise the block is
  // halved. Growing back gets harder each time: with a largest block of 2048 the bytes needed go
  // from 2048 to 6144, 10240, 14336 and then stay at 16384.
  std::uint32_t len = (asked && asked < s.tx_block) ? asked : s.tx_block / 2;
  s.tx_block = hydra_round_block(len);
  s.good_needed = std::min(s.good_needed + 2 * s.max_block, 8 * s.max_block);
  s.good_bytes = 0;
}

void tx_seek_or_fail(Context& ctx, HydraSession& s) {
  if (!seek_file(s.tx, s.tx.pos)) {
    report_transfer_file_error(ctx, ctx.msg(kSeek), s.tx.path);
    close_file(s.tx);
    // State 11 then sends an EOF with the offset -2, which the receiver reads as a skipped file
    // and not as a complete one.
    s.tx.pos = -2;
    s.tx_state = 11;
  }
}

// True when a DATA block went out (the loop then goes round again without idling: one
// block per idle step would hold a fast line to a hundred blocks a second).
bool tx_action(Context& ctx, HydraSession& s) {
  bool sent = false;
  // States 1, 3, 6, 8, 11 and 14 send. Their waiting states are 2, 4, 7, 9, 12 and 15, left when
  // the answer comes or, on a timeout, back to the sending state. State 8 repeats itself and goes
  // to 9 only when the window is full. State 5 waits for the remote's INIT, 10 holds the data back
  // in one-way mode, and 13 waits for the remote to finish.
  switch (s.tx_state) {
    case 1: {
      // A remote still at a command prompt can take this plain text as the command that starts its
      // own Hydra.
      static const std::uint8_t kAutostart[] = {'h', 'y', 'd', 'r', 'a', '\r'};
      paced_block_send(ctx, kAutostart, sizeof kAutostart, idle_wall_deadline(ctx, s));
      send_packet(ctx, s, 0, kHydraStart);
      s.tx_state = 2;
      set_timer_s(ctx, s, 5);
      break;
    }
    case 3: {
      std::string init = hydra_build_init(s.asked_options);
      std::memcpy(s.data.data(), init.data(), init.size());
      send_packet(ctx, s, init.size(), kHydraInit);
      s.tx_state = 4;
      set_timer_s(ctx, s, s.timeout_s / 2);
      break;
    }
    case 6: {
      // Without a file the information is a single zero byte, which announces the end of our
      // batch.
      std::size_t n = 1;
      s.data[0] = 0;
      if (s.has_file) {
        std::string text = hydra_build_finfo(s.tx.time, s.tx.size, s.tx.name);
        n = std::min(text.size(), s.data.size());
        std::memcpy(s.data.data(), text.data(), n);
      }
      send_packet(ctx, s, n, kHydraFinfo);
      s.tx_state = 7;
      // The first wait takes the full time, and repeats wait half of it.
      set_timer_s(ctx, s, s.tx.retries ? s.timeout_s / 2 : s.timeout_s);
      break;
    }
    case 8: {
      // While more than one largest block is still queued nothing is added, so data already
      // overtaken by an RPOS does not pile up ahead of the resent part.
      if (output_pending(ctx) > s.max_block) break;
      std::uint8_t* block = s.data.data() + kHydraPosSize;
      // The data is read directly behind the room for the offset, so the packet is built in place.
      std::size_t n = s.tx.file ? std::fread(block, 1, s.tx_block, s.tx.file) : 0;
      // A failed read and the end of the file both give 0 bytes, and only ferror tells them apart.
      // A failure must not look like a complete file, hence the offset -2.
      if (n == 0 && s.tx.file && std::ferror(s.tx.file)) {
        report_transfer_file_error(ctx, ctx.msg(kRead), s.tx.path);
        close_file(s.tx);
        s.tx.pos = -2;
        s.tx_state = 11;
        break;
      }
      if (n == 0) {
        s.tx_state = 11;
        break;
      }
      hydra_put_pos(s.data.data(), s.tx.pos);
      send_packet(ctx, s, kHydraPosSize + n, kHydraData);
      sent = true;
      // 0 means that the clock has not started, so a reading of 0 is stored as 1.
      if (s.tx.start_ms == 0) s.tx.start_ms = now_ms(ctx) ? now_ms(ctx) : 1;
      s.tx.pos += static_cast<std::int32_t>(n);
      progress(ctx, s, 0, format("%s %ld", ctx.msg(kSend), static_cast<long>(s.tx.pos)));
      progress_update(ctx, s.tx.size, s.tx.pos, kProgressTxCurrent);
      if (s.tx_block < s.max_block) {
        s.good_bytes += static_cast<std::uint32_t>(n);
        // The bytes counted are those sent since the last change or RPOS. With blocks of 512 and a
        // need of 2048, four blocks double the length to 1024 and two more bring it to 2048.
        if (s.good_bytes >= s.good_needed) {
          s.tx_block = std::min(s.tx_block * 2, s.max_block);
          s.good_bytes = 0;
        }
      }
      // With a window of 8192 and 4096 acknowledged, sending stops at 12288 until a DATAACK moves
      // the limit. A window of 0 sends without waiting.
      if (s.tx_window && s.tx.pos >= s.tx_last_ack + s.tx_window) {
        s.tx_state = 9;
        set_timer_s(ctx, s, s.tx.retries ? s.timeout_s / 2 : s.timeout_s);
      }
      break;
    }
    case 11:
      send_pos(ctx, s, kHydraEof, s.tx.pos);
      s.tx_state = 12;
      set_timer_s(ctx, s, s.tx.retries ? s.timeout_s / 2 : s.timeout_s);
      break;
    case 14:
      // Two copies go out, so losing one does not cost a wait for the timer.
      send_packet(ctx, s, 0, kHydraEnd);
      send_packet(ctx, s, 0, kHydraEnd);
      s.tx_state = 15;
      set_timer_s(ctx, s, s.timeout_s / 2);
      break;
    default:
      break;
  }
  return sent;
}

// A DATA or EOF packet that is not the one expected: ask for the position again, no
// more often than the RPOS timer allows.
void rx_out_of_place(Context& ctx, HydraSession& s, std::int32_t offset, bool is_eof) {
  // An offset at or below the last one seen shows that the sender has gone back, so the errors are
  // counted afresh and the next request may go out at once.
  if (offset <= s.rx_last_seen) {
    s.rx_rpos_deadline = 0;
    s.rx.retries = 0;
  }
  s.rx_last_seen = offset;
  if (s.rx_rpos_deadline != 0 && !passed(ctx, s.rx_rpos_deadline)) return;
  // After repeated failures while our own files are still going out, our sending is held back to
  // leave the line to the remote; follow_ups makes the actual move to state 10.
  if (!is_eof && s.rx.retries > 4 && s.tx_state < 13 && !s.no_fall_back && !s.one_way) {
    s.one_way = true;
    s.rx.retries = 0;
  }
  if (++s.rx.retries > kMaxRetries) {
    too_many_errors(ctx, s);
    return;
  }
  // Repeats keep their id, so the sender can recognise them as copies and need not seek again. The
  // fourth try takes a new id, which makes on_rpos act at once.
  if (s.rx.retries == 1 || s.rx.retries == 4) ++s.rx_rpos_id;
  s.rx_block = hydra_round_block(s.rx_block / 2);
  if (is_eof)
    log_line(ctx, "-HRECV: Bad EOF at %ld - Retry %u (newblklen=%u)", static_cast<long>(s.rx.pos),
             static_cast<unsigned>(s.rx.retries), static_cast<unsigned>(s.rx_block));
  else
    progress(ctx, s, 1, format_message(ctx.msg(kBadPacket), static_cast<long>(s.rx.pos)));
  send_rpos(ctx, s, s.rx.pos, s.rx_block, s.rx_rpos_id);
  s.rx_rpos_deadline = after_ms(ctx, s.timeout_s * 1000LL);
}

std::uint64_t free_space(HydraSession& s) {
  if (s.hooks.free_space) return s.hooks.free_space(s.params.inbound_dir);
  return free_disk_space(s.params.inbound_dir);
}

}  // namespace

namespace {

// Receiving a file --------------------------------------------------------------------------

std::int32_t rx_finfo(Context& ctx, HydraSession& s) {
  // The result is sent back in the FINFOACK: 0 or more is the offset to start from, -1 says the
  // file is not wanted at all, and -2 that it cannot be taken now and should stay with the sender.
  idle_bump(ctx, s);
  HydraFinfoParse parsed = hydra_parse_finfo(s.pkt.data.data(), s.pkt.length);
  // The remote has no more files. rx_state 0 is what follow_ups waits for before it closes the
  // session or ends a one-way hold.
  if (parsed.end_of_batch) {
    progress(ctx, s, 1, "");
    s.rx.pos = 0;
    s.rx_state = 0;
    return 0;
  }
  // A name is never a reason to refuse a file (the sender would count it delivered): its
  // last component is stored by the one rule. Only a record that is no file information
  // is refused.
  if (!parsed.ok) {
    log_line(ctx, "!HRECV: Refused file name '%s'", remote_text(parsed.info.name).c_str());
    if (s.outcome) ++s.outcome->names_refused;
    return -1;
  }
  std::string name = lower(inbound_name(parsed.info.name));
  const bool request_list = iends_with(name, ".req");
  // The last three letters are replaced, so for task 5 the list 00010002.req is stored as
  // 00010002.r05. write_srif looks for a list by the same two hex digits.
  if (request_list) name = name.substr(0, name.size() - 3) + format("r%02x", ctx.run.task_number & 0xff);

  // The assignment does not close a file, so an earlier one must be closed before rx_state returns
  // to 2; rx_finish and keep_partial do that.
  s.rx = HydraFileSide{};
  s.rx.name = name;
  s.rx.size = parsed.info.size;
  s.rx.time = parsed.info.time;
  s.rx_resumed = false;
  s.rx_list_key = list_key(parsed.info.size, parsed.info.time);
  const std::string& dir = s.params.inbound_dir;
  std::string local = name;
  std::string partial;
  // A piece is resumed only when name, size and time all match its entry and the piece is still
  // there, so a newer file of the same name is not joined to an old beginning.
  if (s.params.mail_session && !s.params.partial_list_path.empty() && file_exists(s.params.partial_list_path) &&
      find_partial_file(ctx, s.params.partial_list_path, name, s.rx_list_key, partial) && file_exists(dir + partial)) {
    s.rx_resumed = true;
    local = partial;
  } else if (auto st = stat_file(dir + name)) {
    // The same size and time count as the same file, and -1 lets the sender tick it off.
    if (static_cast<std::int64_t>(st->size) == parsed.info.size && st->mtime == parsed.info.time) {
      log_msg(ctx, kAlready, (dir + name).c_str());
      return -1;
    }
    // A request list under this task's name is this session's to answer: one left behind
    // by a broken session is replaced, never kept beside it under another name.
    if (!request_list &&
        (!ctx.settings.over_write || is_compressed_mail(ctx, name, -static_cast<int>(name.size() - 1)))) {
      // The old file stays and the new one takes a free name; when there is none the file is put
      // off with -2.
      auto unique = free_name(dir, name);
      if (!unique) return -2;
      local = *unique;
    } else if (auto existing = find_existing(dir + name)) {
      // The old file has to go first, because the open mode below fails on an existing name.
      std::error_code ec;
      std::filesystem::remove(*existing, ec);
    }
  }

  if (free_space(s) < static_cast<std::uint64_t>(parsed.info.size) / 64 + 160) {
    log_msg(ctx, kOutDiskSpace);
    return -2;
  }
  std::string path = s.rx_resumed ? find_existing(dir + local).value_or(dir + local) : path_for_create(dir + local);
  // A new file is created, never opened through a link or over another file.
  s.rx.file = std::fopen(path.c_str(), s.rx_resumed ? "r+b" : "w+bx");
  if (!s.rx.file) {
    report_transfer_file_error(ctx, ctx.msg(kOpen), path);
    return -2;
  }
  s.rx.path = path;
  // The word the receivers share for what came (and the received-mail flags it raises).
  log_line(ctx, "#%s %s %s", ctx.msg(kReceiving), classify_received_file(ctx, name).c_str(), name.c_str());
  progress(ctx, s, 1, format("%s %s", ctx.msg(kRecv), name.c_str()));
  // The end of the file is where receiving starts: 0 for a new file, the length of the piece for a
  // resumed one.
  if (fseeko(s.rx.file, 0, SEEK_END) != 0) {
    report_transfer_file_error(ctx, ctx.msg(kSeek), path);
    keep_partial(ctx, s);
    return -2;
  }
  // start keeps this offset, so that rx_finish counts only the bytes that came in this session.
  s.rx.pos = s.rx.start = static_cast<std::int32_t>(ftello(s.rx.file));
  if (free_space(s) < static_cast<std::uint64_t>(std::max<std::int64_t>(parsed.info.size - s.rx.pos, 0)) / 64 + 160) {
    log_msg(ctx, kOutDiskSpace);
    keep_partial(ctx, s);
    return -2;
  }
  s.rx.retries = 0;
  s.rx_last_seen = -1;
  s.rx_rpos_deadline = 0;
  s.rx.start_ms = 0;
  if (s.rx.pos > 0) log_msg(ctx, kSynchronizingOffset214, static_cast<long>(s.rx.pos));
  s.rx_state = 3;
  return s.rx.pos;
}

void rx_data(Context& ctx, HydraSession& s) {
  auto offset = hydra_get_pos(s.pkt.data.data(), s.pkt.length);
  // Data outside an open receive is ignored without an answer.
  if (!offset || s.rx_state != 3) return;
  const std::uint8_t* block = s.pkt.data.data() + kHydraPosSize;
  std::size_t n = s.pkt.length - kHydraPosSize;
  // A negative position marks a file we asked to skip; data still under way ends up here too and
  // makes the request go out again when its timer allows.
  if (*offset != s.rx.pos || s.rx.pos < 0) {
    rx_out_of_place(ctx, s, *offset, false);
    return;
  }
  idle_bump(ctx, s);
  // What arrives is held to the size announced and to the room there is: more is no part
  // of the file, which is dropped and skipped.
  const bool too_long = s.rx.pos + static_cast<std::int64_t>(n) > s.rx.size;
  if (too_long || (n && free_space(s) < n / 64 + 160)) {
    if (too_long)
      log_line(ctx, "!HRECV: %s: %s", s.rx.name.c_str(), "More data than the announced size");
    else
      log_msg(ctx, kOutDiskSpace);
    close_file(s.rx);
    std::error_code ec;
    std::filesystem::remove(s.rx.path, ec);
    // The entry would otherwise name a piece that no longer exists.
    if (s.rx_resumed) remove_list_entries(ctx, s.params.partial_list_path, s.rx.name);
    // rx_state stays 3 with this position until the sender confirms the skip with a negative EOF.
    s.rx.pos = -2;
    s.rx.retries = 1;
    ++s.rx_rpos_id;
    send_rpos(ctx, s, -2, 0, s.rx_rpos_id);
    s.rx_rpos_deadline = after_ms(ctx, s.timeout_s * 1000LL);
    return;
  }
  // The length of the last accepted block is what rx_out_of_place halves when it asks for smaller
  // ones.
  s.rx_block = static_cast<std::uint32_t>(n);
  if (n && (!s.rx.file || std::fwrite(block, 1, n, s.rx.file) != n)) {
    report_transfer_file_error(ctx, ctx.msg(kWrite), s.rx.path);
    // The file stays open here, unlike above, so keep_partial deals with it when the negative EOF
    // arrives or the session ends.
    s.rx.pos = -2;
    s.rx.retries = 1;
    ++s.rx_rpos_id;
    send_rpos(ctx, s, -2, 0, s.rx_rpos_id);
    s.rx_rpos_deadline = after_ms(ctx, s.timeout_s * 1000LL);
    return;
  }
  s.rx_rpos_deadline = 0;
  s.rx.retries = 0;
  s.rx_last_seen = *offset;
  s.rx.pos += static_cast<std::int32_t>(n);
  if (s.rx_window) send_pos(ctx, s, kHydraDataAck, s.rx.pos);
  if (s.rx.start_ms == 0) {
    std::uint32_t rate = ctx.run.current_rate ? ctx.run.current_rate : 1;
    // The first block is complete only now, so its own time on the line is taken off, at ten bits
    // a byte: 512 bytes at 2400 are 2133 ms.
    s.rx.start_ms = now_ms(ctx) - static_cast<std::int64_t>(n) * 10 * 1000 / rate;
    if (s.rx.start_ms == 0) s.rx.start_ms = 1;
  }
  progress(ctx, s, 1, format("%s %ld", ctx.msg(kRecv), static_cast<long>(s.rx.pos)));
  progress_update(ctx, s.rx.size, s.rx.pos, kProgressRxCurrent);
}

std::int32_t log_transfer(Context& ctx, std::int64_t start_ms, std::int64_t bytes) {
  // A negative count would become a huge number in the unsigned cast, so it is held at 0.
  return log_transfer_throughput(ctx, static_cast<std::uint64_t>(std::max<std::int64_t>(bytes, 0)), start_ms);
}

void rx_finish(Context& ctx, HydraSession& s) {
  bool ok = std::fflush(s.rx.file) == 0;
  close_file(s.rx);
  if (!ok) report_transfer_file_error(ctx, ctx.msg(kWrite), s.rx.path);
  std::string final_path = s.rx.path;
  const std::string& dir = s.params.inbound_dir;
  if (s.rx_resumed) {
    // A resumed piece may lie under another name, so it leaves the list and is then given the name
    // it was offered under, or a free one if that is taken.
    remove_list_entries(ctx, s.params.partial_list_path, s.rx.name);
    std::string target = s.rx.name;
    if (file_exists(dir + target)) {
      auto unique = free_name(dir, target);
      if (unique) target = *unique;
    }
    std::string to = path_for_create(dir + target);
    // An existing target is not replaced. If the rename fails, the file keeps the piece's name and
    // final_path goes on pointing to it.
    if (rename_no_replace(s.rx.path, to)) {
      final_path = to;
      if (target != s.rx.name) log_msg(ctx, kDupeFileRenamed, target.c_str());
    } else {
      log_msg(ctx, kCouldNotRename, s.rx.path.c_str(), to.c_str());
    }
  }
  // The date is set after the file is closed, since a later write would change it. A time of 0
  // leaves the time of arrival.
  if (s.rx.time > 0) {
    std::error_code ec;
    auto when = std::chrono::system_clock::from_time_t(static_cast<std::time_t>(s.rx.time));
    std::filesystem::last_write_time(final_path, std::chrono::file_clock::from_sys(when), ec);
  }
  // A file of 5000 bytes resumed at 1000 counts as 4000.
  std::int64_t bytes = s.rx.pos - s.rx.start;
  const std::int32_t seconds = log_transfer(ctx, s.rx.start_ms, bytes);
  log_line(ctx, "%s-H%s %s", ctx.msg(kReceived), crc_mark(s), final_path.c_str());
  // The after-session exits learn of compressed mail and of the extensions asked for.
  const std::string stored = final_path.substr(final_path.find_last_of("/\\") + 1);
  is_compressed_mail(ctx, stored, static_cast<int>(stored.size()) - 1);
  progress(ctx, s, 1, "");
  progress_update(ctx, s.rx.size, s.rx.size, kProgressRxCurrent);
  record_file_transfer(ctx, false, final_path, static_cast<std::int32_t>(bytes), seconds, 0);
  if (s.outcome) s.outcome->received.push_back({final_path, s.rx.name, bytes, s.rx_resumed});
  s.rx_resumed = false;
  s.rx_state = 2;
}

void rx_eof(Context& ctx, HydraSession& s) {
  auto offset = hydra_get_pos(s.pkt.data.data(), s.pkt.length);
  if (!offset) return;
  if (s.rx_state == 3) {
    // The sender gave the file up or confirms our request to skip it.
    if (*offset < 0) {
      keep_partial(ctx, s);
      log_line(ctx, "+HRECV: Skipping %s", s.rx.name.c_str());
      s.rx_state = 2;
    } else if (*offset == s.rx.pos) {
      rx_finish(ctx, s);
    } else {
      rx_out_of_place(ctx, s, *offset, true);
    }
  }
  // State 2 is also met when an EOF is repeated after the file was finished. It is acknowledged
  // again, because the first answer may have been lost.
  if (s.rx_state == 2 && s.tx_state != 0) send_packet(ctx, s, 0, kHydraEofAck);
}

// Packets and events ------------------------------------------------------------------------

void on_init(Context& ctx, HydraSession& s) {
  // Only the first valid INIT sets the link up; a repeat is merely acknowledged, so options in use
  // do not change.
  if (s.rx_state == 1) {
    HydraInit init;
    if (hydra_parse_init(s.pkt.data.data(), s.pkt.length, init)) {
      std::uint32_t options = hydra_negotiate(s.asked_options, init.can, init.wants);
      // The windows cross over: the remote's sending window governs what we receive, its receiving
      // window what we send. Negative values count as no window.
      s.rx_window = std::max<std::int32_t>(init.tx_window, 0);
      s.tx_window = std::max<std::int32_t>(init.rx_window, 0);
      s.prefix = init.prefix;
      log_line(ctx, ">HYDRA: Other's HydraRev=%s", hydra_revision_date(init.revision).c_str());
      log_line(ctx, ">HYDRA: Other's App.Info '%s'", hydra_app_info_text(init.app_info).c_str());
      log_line(ctx, ">HYDRA: Using link options '%s'", hydra_options_to_text(options).c_str());
      if (s.tx_window || s.rx_window)
        log_line(ctx, ">HYDRA: Window tx=%ld rx=%ld", static_cast<long>(s.tx_window), static_cast<long>(s.rx_window));
      s.chat_possible = (options & kHydraDev) != 0;
      // Encoder and decoder change together, before the acknowledgement below is framed.
      s.enc.options = options;
      s.dec.options = options;
      if (s.outcome) s.outcome->link_options = options;
      // Every option we asked for must have survived the negotiation; if a single one is missing
      // the session ends.
      if ((options & s.asked_options) != s.asked_options) {
        log_line(ctx, "!HYDRA: Incompatible on this link");
        abort_session(s);
        return;
      }
      s.rx_state = 2;
    }
  }
  send_packet(ctx, s, 0, kHydraInitAck);
}

void on_finfoack(Context& ctx, HydraSession& s) {
  if (s.tx_state != 6 && s.tx_state != 7) return;
  auto pos = hydra_get_pos(s.pkt.data.data(), s.pkt.length);
  if (!pos) return;
  idle_bump(ctx, s);
  s.tx.retries = 0;
  // This answers the empty file information, so we have nothing more to send. State 13 waits for
  // the remote and sends an IDLE every 20 seconds.
  if (!s.has_file) {
    s.tx_state = 13;
    set_timer_s(ctx, s, 20);
    return;
  }
  // -1 settles as 1, so the batch treats the file as delivered and applies its flow mark. Other
  // negative answers settle as 0 and leave the file as it is.
  if (*pos == -1) {
    close_file(s.tx);
    log_msg(ctx, kRemoteRefused, s.tx.name.c_str());
    settle(s, 1);
    return;
  }
  if (*pos < 0) {
    close_file(s.tx);
    log_line(ctx, "+HSEND: Skipping %s", s.tx.name.c_str());
    settle(s, 0);
    return;
  }
  s.tx.pos = s.tx.start = *pos;
  if (*pos > 0) log_msg(ctx, kSynchronizingOffset214, static_cast<long>(*pos));
  s.tx_state = 8;
  tx_seek_or_fail(ctx, s);
}

void on_rpos(Context& ctx, HydraSession& s) {
  if (s.tx_state < 8 || s.tx_state > 12) return;
  auto rpos = hydra_get_rpos(s.pkt.data.data(), s.pkt.length);
  if (!rpos) return;
  // The seen flag is needed because the stored id starts at 0, and a first request with the id 0
  // would pass for a repeat.
  if (s.tx_rpos_seen && rpos->id == s.tx_last_rpos_id) {
    if (++s.tx.retries > kMaxRetries) {
      too_many_errors(ctx, s);
      return;
    }
    // The second and third copies are taken as echoes of a request already served. The fourth is
    // acted on again, since the data sent for the first evidently did not help.
    if (s.tx.retries != 4) return;
  } else {
    s.tx.retries = 1;
    s.tx_last_rpos_id = rpos->id;
    s.tx_rpos_seen = true;
  }
  s.proto_deadline = 0;
  s.tx.pos = rpos->offset;
  if (rpos->offset < 0) {
    if (s.tx.file) {
      log_line(ctx, "+HSEND: Skipping %s", s.tx.name.c_str());
      // With the file closed, state 11 reports the skip at offset -2 and on_eofack settles the
      // call as not sent.
      close_file(s.tx);
      s.tx_state = 11;
    }
    s.tx.pos = -2;
    return;
  }
  shrink_tx_block(s, static_cast<std::uint32_t>(rpos->block));
  log_msg(ctx, kSynchronizingOffset214, static_cast<long>(s.tx.pos));
  int state = s.tx_state;
  s.tx_state = 8;
  tx_seek_or_fail(ctx, s);
  // The hold of one-way mode is put back only after a good seek; a failed one has set state 11,
  // which must stand.
  if (state == 10 && s.tx_state == 8) s.tx_state = 10;
}

void on_eofack(Context& ctx, HydraSession& s) {
  if (s.tx_state != 11 && s.tx_state != 12) return;
  idle_bump(ctx, s);
  // A file closed before its EOF was skipped or could not be read, so nothing is logged or
  // recorded as sent.
  if (!s.tx.file) {
    settle(s, 0);
    return;
  }
  close_file(s.tx);
  std::int64_t bytes = s.tx.pos - s.tx.start;
  const std::int32_t seconds = log_transfer(ctx, s.tx.start_ms, bytes);
  log_line(ctx, "%s-H%s %s", ctx.msg(kSent), crc_mark(s), s.tx.path.c_str());
  progress(ctx, s, 0, "");
  progress_update(ctx, s.tx.size, s.tx.size, kProgressTxCurrent);
  record_file_transfer(ctx, true, s.tx.path, static_cast<std::int32_t>(bytes), seconds, 0);
  if (s.outcome) s.outcome->sent.push_back({s.tx.path, s.tx.name, bytes, s.tx.start > 0});
  settle(s, 1);
}

// Most answers are accepted in the sending state as well as in its waiting state: a timeout may
// have moved 4 back to 3 just before the INITACK came in, and it is still valid then.
void on_packet(Context& ctx, HydraSession& s, char type) {
  switch (type) {
    case kHydraStart:
      if (s.tx_state == 1 || s.tx_state == 2) {
        s.tx_state = 3;
        idle_bump(ctx, s);
      }
      break;
    case kHydraInit:
      on_init(ctx, s);
      break;
    case kHydraInitAck:
      if (s.tx_state == 3 || s.tx_state == 4) {
        s.tx_state = 5;
        idle_bump(ctx, s);
      }
      break;
    case kHydraFinfo: {
      // In state 3 the offer is a repeat whose answer was lost. It gets the present position
      // again, and the file is not opened twice.
      std::int32_t answer = s.rx.pos;
      if (s.rx_state == 2)
        answer = rx_finfo(ctx, s);
      else if (s.rx_state == 0)
        answer = (s.pkt.length == 0 || s.pkt.data[0] == 0) ? 0 : -2;
      send_pos(ctx, s, kHydraFinfoAck, answer);
      break;
    }
    case kHydraFinfoAck:
      on_finfoack(ctx, s);
      break;
    case kHydraData:
      rx_data(ctx, s);
      break;
    case kHydraDataAck:
      if (s.tx_state >= 8 && s.tx_state <= 12 && s.tx_window) {
        // The mark only moves forward, so an old acknowledgement arriving late cannot narrow the
        // window again.
        if (auto pos = hydra_get_pos(s.pkt.data.data(), s.pkt.length); pos && *pos > s.tx_last_ack) s.tx_last_ack = *pos;
        if (s.tx_state == 9 && s.tx.pos < s.tx_last_ack + s.tx_window) s.tx_state = 8;
      }
      break;
    case kHydraRpos:
      on_rpos(ctx, s);
      break;
    case kHydraEof:
      rx_eof(ctx, s);
      break;
    case kHydraEofAck:
      on_eofack(ctx, s);
      break;
    case kHydraEnd:
      // The remote is ready to close, so the chat ends here and follow_ups can move on to state
      // 14.
      if (s.tx_state == 13 && s.chat_open) s.chat_open = false;
      if (s.tx_state == 14 || s.tx_state == 15) {
        // We leave after this and answer no more repeats, so three copies give the remote a good
        // chance to see one.
        for (int i = 0; i < 3; ++i) send_packet(ctx, s, 0, kHydraEnd);
        s.result = 1;
        s.tx_state = 0;
      }
      break;
    case kHydraIdle:
      // An IDLE during our hold shows that the remote is waiting too. The hold is lifted, or
      // neither side would send.
      if (s.tx_state == 10) {
        s.one_way = false;
        s.proto_deadline = 0;
        s.tx.retries = 0;
        s.tx_state = 8;
      }
      // In state 13 an IDLE does not count as activity, so a remote that does nothing else there
      // still runs into the idle deadline.
      if (s.tx_state >= 6 && s.tx_state <= 12) idle_bump(ctx, s);
      break;
    case kHydraDevData:
      if (auto d = hydra_get_devdata(s.pkt.data.data(), s.pkt.length)) {
        // A repeated id is not shown twice but is acknowledged again below, because the sender
        // repeats until an answer reaches it.
        if (!s.dev_rx_seen || d->id != s.dev_last_rx) dispatch_device(ctx, s, *d);
        s.dev_rx_seen = true;
        s.dev_last_rx = d->id;
        std::size_t n = hydra_put_pos(s.data.data(), static_cast<std::int32_t>(d->id));
        send_packet(ctx, s, n, kHydraDevDack);
      }
      break;
    case kHydraDevDack:
      // The id must be that of the packet under way, so a late answer to an earlier one does not
      // release it.
      if (auto id = hydra_get_pos(s.pkt.data.data(), s.pkt.length);
          id && s.dev_state == 2 && static_cast<std::uint32_t>(*id) == s.dev_id) {
        s.dev_state = 0;
        s.dev_deadline = 0;
      }
      break;
    default:
      break;
  }
}

void on_event(Context& ctx, HydraSession& s, int ev) {
  switch (ev) {
    case kEvProtocolTimer:
      // These two states wait for the remote's files, which may take long, so the timer sends a
      // sign of life and counts no error.
      if (s.tx_state == 10 || s.tx_state == 13) {
        send_packet(ctx, s, 0, kHydraIdle);
        set_timer_s(ctx, s, 20);
        break;
      }
      if (++s.tx.retries > kMaxRetries) {
        too_many_errors(ctx, s);
        break;
      }
      progress(ctx, s, 0, ctx.msg(kTimeout));
      s.proto_deadline = 0;
      // Each waiting state goes back to the one that sends. From 9 one more block goes out
      // although the window is full, which gives the remote cause to acknowledge or to ask for a
      // position.
      switch (s.tx_state) {
        case 2: s.tx_state = 1; break;
        case 4: s.tx_state = 3; break;
        case 7: s.tx_state = 6; break;
        case 9: s.tx_state = 8; break;
        case 12: s.tx_state = 11; break;
        case 15: s.tx_state = 14; break;
        default: break;
      }
      break;
    case kEvDeviceTimer:
      s.dev_deadline = 0;
      if (++s.dev_retries > kMaxRetries) {
        too_many_errors(ctx, s);
        break;
      }
      progress(ctx, s, 0, ctx.msg(kTimeout));
      s.dev_state = 1;
      break;
    case kEvIdleTimer:
      log_msg(ctx, kOtherEndDied);
      abort_session(s);
      break;
    case kEvKeyboard:
      log_line(ctx, "!%s", ctx.msg_unmarked(kKeyboardEscape));
      abort_session(s);
      break;
    case kEvCarrier:
      log_line(ctx, "!%s", ctx.msg_unmarked(kLostCarrier));
      abort_session(s);
      break;
    case kEvRemoteAbort:
      log_msg(ctx, kSessionAborted);
      abort_session(s);
      break;
    default:
      break;
  }
}

// Makes the moves that hang on the receiving side or on device packets, which no single packet of
// the sending side could trigger. It runs after every step of a running call, so a condition met
// earlier is still noticed.
void follow_ups(Context& ctx, HydraSession& s) {
  switch (s.tx_state) {
    case 1:
    case 2:
      // An INIT from the remote proves that it is running, so its START need not be waited for.
      if (s.rx_state == 2) s.tx_state = 3;
      break;
    case 5:
      // Files are offered only after both INITs: ours acknowledged, theirs received.
      if (s.rx_state == 2) s.tx_state = 6;
      break;
    case 8:
      if (s.one_way && s.rx_state != 0) {
        log_msg(ctx, kDroppingOneWayXfer);
        static const char kText[] = "Fallback to one-way xfer";
        // The notice is dropped if another device packet is still under way or the link has no
        // device option; the hold does not depend on it.
        hydra_device_send(ctx, s, "MSG", reinterpret_cast<const std::uint8_t*>(kText), sizeof kText - 1);
        if (s.outcome) s.outcome->one_way_fallback = true;
        s.tx_state = 10;
        set_timer_s(ctx, s, 20);
      }
      break;
    case 10:
      if (s.rx_state == 0) s.tx_state = 8;
      break;
    case 13:
      // The session closes only when the remote's batch has ended, our last device packet is
      // acknowledged and no chat is open.
      if (s.rx_state == 0 && s.dev_state == 0 && !s.chat_open) s.tx_state = 14;
      break;
    default:
      break;
  }
}

// After the loop: the files closed, and on an abort the line cleared and the remote told.
void end_of_call(Context& ctx, HydraSession& s) {
  close_file(s.tx);
  keep_partial(ctx, s);
  if (s.result < 0) {
    // Queued data is thrown away first, or the cancel sequence would have to wait behind it.
    fossil_purge_output(ctx);
    // FOSSIL function 06h with 0 lowers DTR; the cancel bytes follow only if the carrier is still
    // there.
    if (s.params.mail_session) fossil_request(ctx, 0x06, 0);
    if (line_has_carrier(ctx)) {
      std::uint8_t cancel[18];
      // A run of DLE bytes is Hydra's abort signal. The backspaces rub it out where the remote
      // shows it as text.
      std::memset(cancel, kHydraDle, 8);
      std::memset(cancel + 8, 0x08, 10);
      paced_block_send(ctx, cancel, sizeof cancel, ctx.clock.wall_seconds() + 10);
    }
  }
  s.drain_deadline = after_ms(ctx, 10'000);
  s.phase = 2;
}

bool drained(Context& ctx, HydraSession& s) {
  flush_send_buffer(ctx);
  // Each step checks once and returns, so the caller is not blocked. The wait ends when the output
  // is empty, the carrier is gone or ten seconds have passed.
  if (output_pending(ctx) != 0 && line_has_carrier(ctx) && !passed(ctx, s.drain_deadline)) {
    give_time_slice(ctx);
    return false;
  }
  // After an abort leftovers in both directions are dropped, so that what uses the line next does
  // not read pieces of packets.
  if (s.result < 0) {
    fossil_purge_output(ctx);
    fossil_purge_input(ctx);
  }
  return true;
}

}  // namespace

void hydra_begin(Context& ctx, HydraSession& s, const char* path, const char* alias) {
  s.result = 0;
  s.phase = 1;
  // The file is opened before any state changes, so a file that cannot be sent leaves a
  // session that has not started as it was.
  HydraFileSide tx;
  tx.retries = 0;
  if (path) {
    tx.path = path;
    std::error_code ec;
    auto status = std::filesystem::status(dos_to_native(path), ec);
    // A device has no length to announce and a read from it may not end, so it settles as not
    // sent.
    if (!ec && std::filesystem::is_character_file(status)) {
      log_msg(ctx, kOpenCharacterDevice);
      settle(s, 0);
      return;
    }
    auto st = stat_file(path);
    tx.file = fopen_shared(ctx, path, "rb", kShareDenyWrite);
    // Offsets travel as signed 32-bit numbers with negative values for skipping, so 0x7fffffff is
    // the largest size that can be sent.
    if (!tx.file || !st || st->is_directory || st->size > 0x7fffffffu) {
      // If the open itself worked, errno holds no reason for the refusal, so one is supplied.
      if (tx.file) errno = EFBIG;
      report_transfer_file_error(ctx, ctx.msg(kOpen), path);
      close_file(tx);
      settle(s, 0);
      return;
    }
    tx.size = static_cast<std::int64_t>(st->size);
    tx.time = st->mtime;
    // The name on the wire is upper-cased on a copy; the path is the caller's, unchanged,
    // so a flow list's delete or truncate still finds the file.
    tx.name = upper(alias && *alias ? std::string(alias) : base_name(path));
  }
  if (s.tx_state != 0) {
    // The link is already up, so only the next file is offered. Receiving, device packets and
    // options carry on as they are.
    s.tx_state = 6;
  } else {
    s.tx_state = 1;
    // A new session starts with the fixed start options, since nothing has been agreed before the
    // INIT packets.
    s.enc = HydraEncoder{kHydraStartOptions, 0};
    s.dec.reset(kHydraStartOptions);
    s.prefix.clear();
    s.rx_state = 1;
    close_file(s.rx);
    s.rx = HydraFileSide{};
    s.dev_id = 0;
    s.dev_last_rx = 0;
    s.dev_rx_seen = false;
    s.dev_deadline = 0;
    s.dev_state = 0;
    idle_bump(ctx, s);
  }
  s.proto_deadline = 0;
  close_file(s.tx);
  s.tx = std::move(tx);
  s.has_file = path != nullptr;
  // A new file must act on its first RPOS even if its id equals the last one of the file before.
  s.tx_rpos_seen = false;
  s.tx_last_rpos_id = 0;
}

bool hydra_step(Context& ctx, HydraSession& s) {
  // Phase 1 is a running call, 2 the drain after the session's end, and 3 a finished call. True
  // means that s.result can be read.
  if (s.phase == 3 || s.phase == 0) return true;
  if (s.phase == 2) {
    if (!drained(ctx, s)) return false;
    s.phase = 3;
    return true;
  }
  // Device packets wait for the end of the handshake, because only then are the options agreed.
  if (s.dev_state == 1 && s.tx_state > 5) send_device_packet(ctx, s);
  bool sent = tx_action(ctx, s);
  int r = get_packet(ctx, s, !sent);
  if (r > 0)
    on_packet(ctx, s, static_cast<char>(r));
  else if (r < 0)
    on_event(ctx, s, r);
  if (s.phase == 3) return true;  // the call's own file is settled; the session goes on
  if (s.tx_state != 0) follow_ups(ctx, s);
  // Both an abort and a regular END leave tx_state at 0. The call is not over yet: end_of_call
  // sets phase 2, and later steps drain the output.
  if (s.tx_state == 0) end_of_call(ctx, s);
  return false;
}

int hydra(Context& ctx, HydraSession& s, const char* path, const char* alias) {
  hydra_begin(ctx, s, path, alias);
  while (!hydra_step(ctx, s)) {
  }
  return s.result;
}

// Batches -------------------------------------------------------------------------------

namespace {

void apply_flow_mark(Context& ctx, const HydraOutgoing& f) {
  std::error_code ec;
  std::string native = find_existing(f.path).value_or(dos_to_native(f.path));
  if (f.mark == HydraFlowMark::kDelete) {
    // remove gives false without an error when the file was already gone, which is not reported.
    if (!std::filesystem::remove(native, ec) && ec) {
      errno = ec.value();
      report_transfer_file_error(ctx, "Delete", f.path);
    }
  } else if (f.mark == HydraFlowMark::kTruncate) {
    std::filesystem::resize_file(native, 0, ec);
    if (ec) {
      errno = ec.value();
      report_transfer_file_error(ctx, "Truncate", f.path);
    }
  }
}

}  // namespace

bool hydra_batch_step(Context& ctx, HydraSession& s, HydraBatch& b) {
  if (b.done) return true;
  if (!b.in_call) {
    const char* path = nullptr;
    const char* alias = nullptr;
    if (b.next < b.files.size()) {
      path = b.files[b.next].path.c_str();
      alias = b.files[b.next].alias.empty() ? nullptr : b.files[b.next].alias.c_str();
    } else {
      // After the last file one more call without a path ends our batch and waits for the remote
      // to end its own. An empty list therefore still receives.
      b.ending = true;
    }
    hydra_begin(ctx, s, path, alias);
    b.in_call = true;
  }
  if (!hydra_step(ctx, s)) return false;
  b.in_call = false;
  // A negative result ends the batch at once, and the files not yet offered keep their marks
  // unapplied.
  if (s.result < 0 || b.ending) {
    b.result = s.result;
    b.done = true;
    return true;
  }
  // The mark is applied only after the call, when the file is closed again, and only for result 1.
  // A skipped file stays untouched.
  if (s.result == 1) apply_flow_mark(ctx, b.files[b.next]);
  // A file that was not sent is passed over as well and is not offered again in this batch.
  ++b.next;
  return false;
}

int hydra_session(Context& ctx, const HydraParams& params, std::vector<HydraOutgoing> files,
                  HydraOutcome& outcome, const HydraHooks& hooks) {
  HydraSession s;
  // The hooks go in before hydra_init, which keeps them through its reset.
  s.hooks = hooks;
  hydra_init(ctx, s, params, outcome);
  HydraBatch b;
  b.files = std::move(files);
  while (!hydra_batch_step(ctx, s, b)) {
  }
  hydra_deinit(ctx, s);
  return b.result;
}

}  // namespace sv
