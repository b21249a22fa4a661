// The Zmodem sender: the receiver woken and its ZRINIT awaited, one file per call as
// ZFILE and ZDATA frames from the position the receiver asks for, block lengths that
// follow the link rate and shrink on errors, ZEOF, and at the end of the batch ZFIN.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/context.h"
#include "core/file_helpers.h"
#include "core/lang/message_ids.h"
#include "core/line/serial.h"
#include "core/log/log.h"
#include "core/mailer/statistics.h"
#include "core/screen/progress_window.h"
#include "core/timers.h"
#include "platform/fossil_driver.h"
#include "platform/inbound_file.h"
#include "session/transfer/zmodem.h"
#include "session/transfer/zmodem_link.h"

namespace sv {

using namespace zmodem;

namespace {

constexpr std::size_t kSendMax = 8192;
// A receiver gets as many tries at each exchange as it gets to send its ZRINIT: a peer
// that never answers properly ends the file (and the batch) in bounded time.
constexpr int kAnswerTries = 10;

struct Sender {
  Sender(Context& c, ZmodemSession& s) : ctx(c), z(s), L(c, s) {}

  Context& ctx;
  ZmodemSession& z;
  Link L;
  std::vector<std::uint8_t> buf = std::vector<std::uint8_t>(kSendMax);
  std::FILE* file = nullptr;
  std::string path;
  std::uint64_t size = 0;
  std::uint32_t tx_position = 0;
  std::uint32_t last_rpos = 0;
  std::int32_t same_rpos_left = 10;
  std::uint32_t start_position = 0;

  bool data_waiting() { return (line_status(ctx) & kStatusDataWaiting) != 0; }

  bool seek(std::uint32_t pos) {
    std::clearerr(file);
    return std::fseek(file, static_cast<long>(pos), SEEK_SET) == 0;
  }

  void escape_abort() {
    fossil_purge_output(ctx);
    L.flow(static_cast<std::uint8_t>(L.flow_control() & 0xFE));
    send_abort_sequence(ctx);
    L.wait_sent_seconds(2);
    L.flow(L.flow_control());
    L.log_status(ctx.msg(msg::kKeyboardEscape));
  }

  void show_progress(std::size_t block) {
    (void)block;
    L.update_file(tx_position);
  }

  int get_receiver_init();
  int send_file_header(const std::vector<std::uint8_t>& info, int big);
  int send_data(int big);
  int resync(int k);
  void send_end();
};

int Sender::get_receiver_init() {
  for (int i = 0; i < kAnswerTries; ++i) {
    Header h{};
    int c = L.get_header(h);
    switch (c) {
      case ZRINIT:
        z.rx_buffer_length = static_cast<std::uint16_t>(h[ZP0] | h[ZP1] << 8);
        z.receiver_flags = h[ZF0];
        z.tx_crc32_allowed = (h[ZF0] & CANFC32) != 0;
        L.enc.crc32_allowed = z.tx_crc32_allowed;
        // A receiver on a line that eats control characters asks for them escaped.
        L.enc.escape_controls = (h[ZF0] & (ESCCTL | ESC8)) != 0;
        return 0;
      case ZCHALLENGE: L.send_hex_header(ZACK, position_header(L.dec.rx_position)); break;
      case ZCOMMAND: L.send_hex_header(ZRQINIT, position_header(0)); break;
      case ZRQINIT:
        if (h[ZF0] != ZCOMMAND) L.send_hex_header(ZNAK, position_header(0));
        break;
      case ZCAN: return -1;
      case kTimeout: log_line(ctx, "!Zmodem: no ZRINIT from the receiver"); return -1;
      case kCarrierLost: return -1;
      default: L.send_hex_header(ZNAK, position_header(0)); break;
    }
  }
  log_line(ctx, "!Zmodem: no ZRINIT from the receiver in %d headers", kAnswerTries);
  return -1;
}

int Sender::send_file_header(const std::vector<std::uint8_t>& info, int big) {
  for (int tries = 0;; ++tries) {
    if (tries == kAnswerTries) {
      log_line(ctx, "!Zmodem: the receiver did not take ZFILE in %d tries", kAnswerTries);
      return -1;
    }
    if (L.source.escape_pressed()) {
      escape_abort();
      return -1;
    }
    if (!L.carrier()) return -1;
    L.send_binary_header(ZFILE, position_header(0));
    L.send_subpacket(info.data(), info.size(), ZCRCW);
    bool resend = false;
    while (!resend) {
      Header h{};
      int c = L.get_header(h);
      switch (c) {
        case kCarrierLost:
        case kTimeout:
        case ZABORT:
        case ZFIN:
        case ZFERR:
        case ZCAN: return -1;
        case ZRINIT:
          // The receiver has not seen the ZFILE yet: look for the next header's pad,
          // over no more noise than a header read passes over.
          for (std::uint32_t left = L.dec.garbage_allowance;; --left) {
            int b = L.read_byte(50);
            if (b == kTimeout || b == kCarrierLost || b == 0 || left == 0) {
              resend = true;
              break;
            }
            if (b == ZPAD) break;
          }
          break;
        case ZSKIP: return ZSKIP;
        case ZRPOS: {
          std::uint32_t pos = L.dec.rx_position;
          seek(pos);
          if (pos != 0) {
            log_msg(ctx, msg::kSynchronizingOffset214, static_cast<long>(pos));
            fossil_purge_output(ctx);
            L.flow(static_cast<std::uint8_t>(L.flow_control() & 0xFE));
            send_byte(ctx, XON);
            L.flow(L.flow_control());
          }
          same_rpos_left = 10;
          tx_position = last_rpos = start_position = pos;
          L.file.start_position = pos;
          fossil_purge_input(ctx);
          return send_data(big);
        }
        default: resend = true; break;
      }
    }
  }
}

int Sender::resync(int k) {
  int timeouts = 0;
  int unexpected = 0;
  for (;;) {
    Header h{};
    int c = L.get_header(h);
    fossil_purge_input(ctx);
    switch (c) {
      case kTimeout:
        L.show_status("Timeout");
        if (++timeouts <= k + 1) continue;
        [[fallthrough]];
      case kCarrierLost:
      case ZABORT:
      case ZFIN:
      case ZCAN: L.log_status(ctx.msg(msg::kError)); return -1;
      case ZRPOS: {
        std::uint32_t pos = L.dec.rx_position;
        if (pos == last_rpos) {
          if (--same_rpos_left <= 0) {
            log_line(ctx, "!Zmodem: the receiver asked for offset %lu ten times", static_cast<unsigned long>(pos));
            return -1;
          }
        } else {
          same_rpos_left = 10;
        }
        last_rpos = pos;
        seek(pos);
        tx_position = pos;
        L.show_status(format("Resending from %lu.", static_cast<unsigned long>(tx_position)));
        show_progress(0);
        return ZRPOS;
      }
      case ZSKIP: L.log_status(ctx.msg(msg::kSkipCommandReceived)); return ZSKIP;
      case ZRINIT: return ZRINIT;
      case ZACK: L.show_status(""); return ZACK;
      default:
        if (++unexpected > kAnswerTries) {
          L.log_status(ctx.msg(msg::kTooManyErrors));
          return -1;
        }
        L.show_status(" ???");
        L.send_binary_header(ZNAK, position_header(0));
        continue;
    }
  }
}

int Sender::send_data(int big) {
  const std::size_t max = zmodem_max_block(ctx.run.current_rate, big != 0, z.rx_buffer_length, z.session_protocols);
  std::size_t length = ctx.settings.start_blk_len > 0 ? static_cast<std::size_t>(ctx.settings.start_blk_len) : max;
  int good_needed = ctx.settings.start_blk_len > 0 ? 8 : 1;
  int good_count = 0;
  enum { kFrame, kBlock, kEof, kResync, kDrain, kDone, kCancel } step = data_waiting() ? kResync : kFrame;
  std::int64_t window_left = 0;
  for (;;) {
    switch (step) {
      case kFrame:
        window_left = z.rx_buffer_length;
        L.send_binary_header(ZDATA, position_header(tx_position));
        step = kBlock;
        break;
      case kBlock: {
        if (L.source.escape_pressed()) {
          escape_abort();
          step = kCancel;
          break;
        }
        if (!L.carrier()) {
          step = kCancel;
          break;
        }
        std::size_t n = std::fread(buf.data(), 1, std::min(length, buf.size()), file);
        std::uint8_t end = ZCRCG;
        if (n < length) {
          end = ZCRCE;
        } else if (z.rx_buffer_length != 0) {
          window_left -= static_cast<std::int64_t>(n);
          if (window_left <= 0) end = ZCRCW;
        }
        L.send_subpacket(buf.data(), n, end);
        show_progress(n);
        tx_position += static_cast<std::uint32_t>(n);
        if (length < max && ++good_count > good_needed) {
          length = std::min(length * 2, max);
          good_count = 0;
        }
        if (end == ZCRCE) {
          step = kEof;
          break;
        }
        if (end == ZCRCW) {
          step = kResync;
          break;
        }
        while (data_waiting()) {
          int b = read_byte(ctx);
          if (b == CAN || b == ZPAD) {
            L.show_status(ctx.msg(msg::kTrouble));
            fossil_purge_output(ctx);
            L.send_subpacket(buf.data(), 0, ZCRCE);
            step = kResync;
            break;
          }
          if (b < 0) break;
        }
        break;
      }
      case kEof: {
        L.send_binary_header(ZEOF, position_header(tx_position));
        int r = resync(7);
        if (r == ZRINIT) step = kDone;
        else if (r == ZACK) step = kEof;
        else if (r == ZRPOS) step = data_waiting() ? kResync : kFrame;
        else if (r == ZSKIP) return ZSKIP;  // thrown away at its end: the caller keeps the file
        else step = kCancel;
        break;
      }
      case kResync: {
        int r = resync(1);
        if (r == ZACK) {
          step = kDrain;
        } else if (r == ZRPOS) {
          length = std::max<std::size_t>(length / 4, 64);
          good_needed = std::min(good_needed * 2, 16);
          good_count = 0;
          step = kDrain;
        } else if (r == ZRINIT) {
          step = kDone;
        } else if (r == ZSKIP) {
          return ZSKIP;
        } else {
          step = kCancel;
        }
        break;
      }
      case kDrain:
        L.wait_drain();
        send_byte(ctx, XON);
        step = kFrame;
        while (data_waiting()) {
          int b = read_byte(ctx);
          if (b == CAN || b == ZPAD) {
            step = kResync;
            break;
          }
          if (b < 0) break;
        }
        break;
      case kDone: {
        std::uint64_t bytes = tx_position - start_position;
        std::int64_t seconds = L.end_file(tx_position, start_position);
        log_line(ctx, "%s-Z%s %s", ctx.msg(msg::kSent), L.enc.tx_crc32 ? "/32" : "", path.c_str());
        record_file_transfer(ctx, true, path, static_cast<std::int32_t>(bytes), static_cast<std::int32_t>(seconds), 0);
        return 0;
      }
      case kCancel: L.log_status(ctx.msg(msg::kTransferCancelled)); return -1;
    }
  }
}

void Sender::send_end() {
  for (int tries = 0;; ++tries) {
    if (tries == kAnswerTries) {
      log_line(ctx, "!Zmodem: no ZFIN from the receiver in %d tries", kAnswerTries);
      return;
    }
    fossil_purge_output(ctx);
    fossil_purge_input(ctx);
    L.send_binary_header(ZFIN, position_header(0));
    Header h{};
    int c = L.get_header(h);
    if (c == ZFIN) {
      send_byte(ctx, 'O');
      send_byte(ctx, 'O');
      L.wait_sent();
      return;
    }
    if (c == ZCAN || c == kTimeout || c == kCarrierLost) return;
  }
}

}  // namespace

std::size_t zmodem_max_block(std::uint32_t rate, bool big, std::uint16_t rx_buffer_length,
                             std::uint16_t session_protocols) {
  std::size_t max;
  if (rate < 300) max = 128;
  else if (rate < 9600) max = static_cast<std::size_t>(rate / 300) * 256;
  else max = 8192;
  if (max > 8192) max = 8192;
  if (!big) max = std::min<std::size_t>(max, 1024);
  if (rx_buffer_length != 0 && max > rx_buffer_length) max = rx_buffer_length;
  if (big && (session_protocols & kProtoZedZip)) max = 1024;
  return max;
}

int zmodem_send(Context& ctx, ZmodemSession& z, const char* path, const char* alias, int mode, int big) {
  Sender S(ctx, z);
  Link& L = S.L;
  L.flow(static_cast<std::uint8_t>(L.flow_control() | 0x08));
  int result = kZmodemSent;
  std::uint64_t sent_size = 0;
  if (mode == 0) {
    L.send_attention({'r', 'z', '\r'});
    L.send_hex_header(ZRQINIT, position_header(0));
  }
  if (mode == 0 || mode == -2) {
    L.dec.rx_timeout = 200;
    if (S.get_receiver_init() != 0) {
      L.flow(static_cast<std::uint8_t>(L.flow_control() & 0xFE));
      fossil_purge_output(ctx);
      fossil_purge_input(ctx);
      L.flow(L.flow_control());
      return kZmodemSendFailed;
    }
  }
  std::uint32_t rate = ctx.run.current_rate ? ctx.run.current_rate : 2400;
  L.dec.rx_timeout = std::max<int>(400, static_cast<int>(614400 / rate));

  if (path) {
    S.path = path;
    errno = 0;
    S.file = fopen_shared(ctx, S.path, "rb", kShareDenyWrite);
    std::optional<InboundStat> st;
    if (!S.file) {
      report_file_error(ctx, ctx.msg(msg::kOpen), S.path);
      result = kZmodemSendFailed;
    } else if (!(st = fd_stat(fileno(S.file))) || !st->regular) {
      errno = 1;
      report_file_error(ctx, ctx.msg(msg::kOpenCharacterDevice), S.path);
      result = kZmodemSendFailed;
    } else if (st->size > 0xFFFFFFFFu) {
      // Positions on the wire are 32 bits: such a file would arrive wrapped.
      log_line(ctx, "!File too large for Zmodem: %s", S.path.c_str());
      result = kZmodemSendFailed;
    } else {
      S.size = sent_size = st->size;
      std::string name = announced_name(alias ? std::string(alias) : S.path);
      // Only the permission bits: the receiver makes a plain file whatever we have.
      std::vector<std::uint8_t> info = build_file_info(name, S.size, st->mtime, static_cast<unsigned>(st->mode & 07777));
      L.begin_file(TransferDirection::kSend, name, S.size, 0);
      int r = S.send_file_header(info, big);
      if (r == ZSKIP) {
        log_msg(ctx, msg::kRemoteRefused, S.path.c_str());
        result = kZmodemRefused;
      } else if (r != 0) {
        result = kZmodemSendFailed;
      }
    }
    if (S.file) std::fclose(S.file);
    S.file = nullptr;
  }
  if (mode < 0) S.send_end();
  L.flow(static_cast<std::uint8_t>(L.flow_control() & 0xFE));
  L.flow(L.flow_control());
  if (path) {
    progress_update(ctx, static_cast<std::int64_t>(sent_size), static_cast<std::int64_t>(sent_size), kProgressTxCurrent);
    z.local_hold_left -= static_cast<std::int64_t>(sent_size);
  }
  return result;
}

}  // namespace sv
