// The Xmodem-family sender of one file: a SEAlink header first, a Telink header when that
// keeps being refused, plain Xmodem when the Telink one is refused too; blocks sent inside
// the window that numbered acknowledgements open, overdrive above 9,600 bit/s, NAKs that
// go back, and resync requests that resume a file the receiver partly has.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/checksums.h"
#include "core/context.h"
#include "core/file_helpers.h"
#include "core/lang/message_ids.h"
#include "core/line/serial.h"
#include "core/log/log.h"
#include "core/mailer/statistics.h"
#include "core/timers.h"
#include "session/transfer/xmodem.h"
#include "session/transfer/xmodem_block.h"
#include "session/transfer/xmodem_line.h"

namespace sv {

using namespace xmodem;

// The window in blocks, from the line rate: 9600 gives 24, 2400 gives 6, and 300 would give 0 and
// is raised to 2. The small window setting caps it at 6.
int sealink_window_size(std::uint32_t rate, bool small_window) {
  int w = static_cast<int>(rate / 400);
  if (w == 0) w = 2;
  return std::min(w, small_window ? 6 : 2000);
}

namespace {

constexpr int kResyncBadByte = -38;
constexpr int kResyncBadCrc = -37;
// Acknowledgement numbers count modulo 256 and name a block only within 128 of the
// next one: a wider window could not tell which block an acknowledgement means.
constexpr int kWidestWindow = 127;

// The state of one outgoing file. block holds the unit that is to go out next, prepared in
// advance, so code that changes next_block must call prepare_block() afterwards or the old content
// is sent under the new count.
struct Sender {
  Sender(Context& c, XmodemSession& s) : ctx(c), x(s), progress(c, s) {}
  ~Sender() {
    if (file) std::fclose(file);
  }

  Context& ctx;
  XmodemSession& x;
  Progress progress;

  std::string path, announce, dos_name;
  std::FILE* file = nullptr;
  std::int64_t size = 0, blocks = 0, file_time = 0;
  std::uint16_t dos_time = 0, dos_date = 0;
  bool sealink = false, overdrive = false, resync = false, crc = false;
  // Block 0 is the header and blocks + 1 is the EOT. last_acked starts at -1, as not even the
  // header is confirmed; file_block is the block at which the file position stands.
  std::int64_t next_block = 1, file_block = 1, last_acked = -1, acked_block = 0, resync_block = 0;
  std::int64_t offset = 0, resume_offset = 0;
  int window = 1;
  // ack_state is 0 when idle, 1 after an ACK, 2 after a NAK or 'C', and 3 or 4 when the number has
  // come and its complement is awaited. nak_count starts again at an ACK.
  int nak_count = 0, ack_count = 0, ack_state = 0, corrected = 0;
  std::uint8_t ack_number = 0, header_kind = SOH;
  int last_byte = 0;
  Timer step_timer = 0;
  Block block{};

  bool open_file();
  void set_up(std::uint8_t kind);
  void build_header(std::uint8_t kind);
  void prepare_block();
  void send_block();
  int window_size() const {
    return std::min(sealink_window_size(ctx.run.current_rate, ctx.settings.small_window != 0), kWidestWindow);
  }
  int parse_resync_request();
  void acknowledgements();
  int run(std::uint8_t kind);
};

bool Sender::open_file() {
  FindEntry e;
  int found = find_file(e, path, 0);
  find_file(e, path, 2);
  // 0x10 is the DOS directory attribute, so a directory counts as no file.
  if (found != 0 || (e.attribute & 0x10)) return false;
  size = static_cast<std::int64_t>(e.size);
  file_time = e.mtime;
  dos_time = e.dos_time;
  dos_date = e.dos_date;
  dos_name = e.name;
  // Writers are shut out while the file is open, because its size has been announced in the
  // header.
  file = fopen_shared(ctx, path, "rb", kShareDenyWrite);
  return file != nullptr;
}

// The name a header announces: the file's own when it fits the 16 characters and has no
// blank (a receiver cuts at the first one), else its 8.3 form.
std::string header_name(const std::string& name) {
  // Cuts the path at the last slash of either kind.
  std::string own = name.substr(name.find_last_of("/\\") == std::string::npos ? 0 : name.find_last_of("/\\") + 1);
  if (own.size() <= 16 && own.find(' ') == std::string::npos && !own.empty()) return own;
  return file_name_of_exchange(exchange_name_of(own));
}

void Sender::build_header(std::uint8_t kind) {
  // Remembered so that prepare_block() can rebuild the same kind when the receiver asks for the
  // header again.
  header_kind = kind;
  HeaderFields f;
  f.size = size;
  f.file_time = file_time;
  f.dos_time = dos_time;
  f.dos_date = dos_date;
  f.name = header_name(announce.empty() ? dos_name : announce);
  f.program = ctx.run.short_version_text;
  f.overdrive = ctx.run.current_rate >= 9600 && ctx.settings.no_slo == 0;
  f.resync = ctx.settings.no_resync == 0;
  build_header_block(block, kind, f);
}

// Resets the transfer for a header of the given kind; run() calls it again for the switch to
// Telink. With next_block 1, last_acked -1 and window 1 nothing is sent at first: the receiver's
// first NAK or 'C' sets next_block to 0 and thereby releases the header.
void Sender::set_up(std::uint8_t kind) {
  if (ctx.settings.no_sealink) {
    overdrive = resync = false;
  } else {
    overdrive = ctx.run.current_rate >= 9600 && ctx.settings.no_slo == 0;
    resync = ctx.settings.no_resync == 0;
  }
  next_block = 1;
  offset = 0;
  file_block = 1;
  ack_state = 0;
  last_acked = -1;
  window = 1;
  ack_count = 0;
  nak_count = 0;
  sealink = false;
  step_timer = timer_set(ctx, 3000);
  build_header(kind);
}

void Sender::prepare_block() {
  if (next_block == 0) {
    build_header(header_kind);
    // The file position no longer fits any block, which forces a seek for the next one.
    file_block = -1;
    return;
  }
  // Fills the block with SUB first, so a short last block is padded: 300 bytes leave 44 of data
  // and 84 of padding in block 3.
  std::memset(block.data(), SUB, block.size());
  block[0] = SOH;
  block[1] = static_cast<std::uint8_t>(next_block);
  block[2] = static_cast<std::uint8_t>(~next_block);
  // Seeks only after a jump; blocks in sequence are read on from where the file stands.
  if (file_block != next_block) std::fseek(file, static_cast<long>((next_block - 1) * 128), SEEK_SET);
  file_block = next_block + 1;
  std::size_t n = std::fread(block.data() + 3, 1, kData, file);
  (void)n;
}

// Sends the block prepared earlier and then prepares the one after it, so next_block and offset
// must be advanced before the call. The check bytes are added at this late point because a 'C' may
// have switched to CRC since the block was built.
void Sender::send_block() {
  std::size_t n = seal_block(block, crc);
  fossil_block_write(ctx, block.data(), n, true);
  flush_send_buffer(ctx);
  progress.update(std::min<std::int64_t>(offset, size));
  prepare_block();
}

// Reads the rest of a request after its SYN: decimal digits, ETX and two CRC bytes. resync_block
// changes only when the CRC fits.
int Sender::parse_resync_request() {
  std::string digits;
  for (;;) {
    int c = timed_read_byte(ctx, 1);
    if (c == ETX) break;
    // A number of more digits than any file has blocks is no request.
    if (c < '0' || c > '9' || digits.size() >= 18) {
      log_line(ctx, ">SEAlink Send: Resync bad byte '%02x'", static_cast<unsigned>(c) & 0xFFu);
      return kResyncBadByte;
    }
    digits += static_cast<char>(c);
  }
  int lo = timed_read_byte(ctx, 1);
  int hi = timed_read_byte(ctx, 1);
  std::uint16_t want = compute_crc16_xmodem(reinterpret_cast<const std::uint8_t*>(digits.data()), digits.size());
  // The low byte comes first here, the reverse of the order in data blocks.
  std::uint16_t got = static_cast<std::uint16_t>((lo & 0xFF) | (hi & 0xFF) << 8);
  if (lo < 0 || hi < 0 || got != want) {
    log_line(ctx, ">SEAlink Send: Resync bad crc %04hx/%04hx", want, got);
    return kResyncBadCrc;
  }
  // A request without digits becomes block 0, which acknowledgements() turns down as out of range.
  resync_block = digits.empty() ? 0 : std::stoll(digits);
  log_line(ctx, ">SEAlink Send: Resync to %lld", static_cast<long long>(resync_block));
  return 0;
}

// Reads whatever the receiver sent, until no byte waits.
void Sender::acknowledgements() {
  // A small state machine over single bytes: a control byte, then possibly a number and its
  // complement. ack_state outlives the call, so an answer may arrive in pieces.
  for (;;) {
    if (peek_byte(ctx) < 0) return;
    last_byte = read_byte(ctx);
    if (ack_state > 2) {
      if (last_byte == static_cast<std::uint8_t>(~ack_number)) {
        // Rebuilds the full number from its low byte as the nearest one not above next_block: with
        // next_block 300 and number 40 the difference is 260 & 0xFF = 4, so block 296 is meant.
        acked_block = next_block - ((next_block - ack_number) & 0xFF);
        const bool was_ack = ack_state == 3;
        ack_state = 0;
        if (acked_block < 0 || acked_block > next_block || acked_block <= next_block - 128) continue;  // stale
        if (was_ack) {
          // A number with a fitting complement shows that the receiver speaks SEAlink, which opens
          // the window.
          sealink = ctx.settings.no_sealink == 0;
          window = window_size();
          ++ack_count;
          // A late acknowledgement for an older block must not move the mark back.
          last_acked = std::max(last_acked, acked_block);
          // An overdrive receiver stays silent during the data. Ten numbered acknowledgements show
          // that this one does answer, so the sender returns to the window.
          if (overdrive && ack_count >= 10) overdrive = false;
          return;
        }
        next_block = acked_block;
        offset = std::max<std::int64_t>((acked_block - 1) * 128, 0);
        if (acked_block > 0) ++corrected;
        prepare_block();
        // From the fourth NAK in a row on, the sender goes block by block without numbers, which
        // suits a poor line better.
        if (nak_count < 4) {
          sealink = ctx.settings.no_sealink == 0;
          window = window_size();
        } else {
          window = 1;
          sealink = false;
        }
        return;
      }
      // No complement, so the bytes were not a numbered answer. The sender falls back to plain
      // answers and still treats this byte as a possible control byte below.
      window = 1;
      ack_state = 0;
      sealink = false;
    }
    if (ack_state == 1 || ack_state == 2) {
      // Before SEAlink is established the byte is stored as a number and also goes through the
      // switch, since a plain receiver's next NAK may stand in this place.
      ack_number = static_cast<std::uint8_t>(last_byte);
      ack_state += 2;
      if (sealink) continue;  // the complement follows
    }
    switch (last_byte) {
      case ACK:
        ack_state = 1;
        nak_count = 0;
        // A plain ACK names no block and confirms the next one in line. If number and complement
        // follow, the maximum above keeps the block from being counted twice.
        if (!sealink) ++last_acked;
        break;
      case 'C':
      case NAK:
        if (last_byte == 'C') crc = true;
        ack_state = 2;
        ++nak_count;
        // Blocks queued behind the refused one would only arrive out of order, so they are thrown
        // away before going back.
        fossil_purge_output(ctx);
        pause_tenths(ctx, 6);
        if (!sealink) {
          next_block = last_acked + 1;
          offset = std::max<std::int64_t>(last_acked * 128, 0);
          if (next_block > 0) ++corrected;
          prepare_block();
        }
        break;
      case SYN: {
        fossil_purge_output(ctx);
        if (ctx.settings.no_resync) break;
        int r = parse_resync_request();
        ack_state = 0;
        fossil_purge_output(ctx);
        // The block asked for must be one of the file's, or its EOT.
        if (r == 0 && (resync_block < 1 || resync_block > blocks + 1)) r = kResyncBadByte;
        if (r != 0) {
          send_byte(ctx, NAK);
          return;
        }
        // No data block has gone out yet, so this is a resume and not an error. Block 8 means 896
        // bytes are there already; for a 300-byte file block 4 would give 384, capped to 300.
        if (next_block == 1) {
          resume_offset = std::min((resync_block - 1) * 128, size);
          log_msg(ctx, msg::kSynchronizingOffset214, static_cast<long>(resume_offset));
        } else {
          ++corrected;
        }
        sealink = true;
        window = window_size();
        next_block = resync_block;
        offset = std::max<std::int64_t>((resync_block - 1) * 128, 0);
        prepare_block();
        // Everything before the requested block counts as confirmed, which puts it inside the
        // window at once. The receiver accepts the ACK only with an SOH or EOT behind it, and the
        // main loop sends that next.
        last_acked = resync_block - 1;
        send_byte(ctx, ACK);
        return;
      }
      case XOFF:
        // The driver's own XOFF handling was switched off, so it is done here, for 10 seconds at
        // most. With ack_state nonzero the same value could be a block number.
        if (sealink && ack_state == 0) {
          Timer t = timer_set(ctx, 1000);
          while (carrier(ctx) && !timer_expired(ctx, t)) {
            if (peek_byte(ctx) >= 0 && read_byte(ctx) == XON) break;
            give_time_slice(ctx);
          }
        }
        break;
      default: break;
    }
  }
}

// Each pass reads the answers first, then checks the ends, and sends at most one unit. That order
// lets a NAK or resync move next_block before the next block goes out.
int Sender::run(std::uint8_t kind) {
  transmit_flow_off(ctx);
  if (!open_file()) return kXmodemNoFile;
  blocks = (size + 127) / 128;
  std::string text = format(ctx.msg(msg::kSendBlksBytes), static_cast<long>(blocks), path.c_str(), static_cast<long>(size));
  progress.log("+" + text);
  progress.begin(TransferDirection::kSend, announce.empty() ? dos_name : announce, size, 0);
  set_up(kind);
  int result = 0;
  for (;;) {
    acknowledgements();
    // The EOT's acknowledgement may come with the end of the call.
    if (next_block > blocks + 1 && last_acked >= blocks + 1) break;
    if (!carrier(ctx)) {
      // What the receiver sent before it hung up is still read: its last
      // acknowledgements may complete the file.
      while (peek_byte(ctx) >= 0) acknowledgements();
      if (next_block > blocks + 1 && last_acked >= blocks + 1) break;
      result = kXmodemCarrierLost;
      break;
    }
    if (keyboard_escape(ctx, x)) {
      progress.log(ctx.msg(msg::kKeyboardEscape));
      result = kXmodemEscape;
      break;
    }
    // The fifth refusal of the header. A SEAlink header gives way to a Telink one, and after five
    // more refusals to none.
    if (nak_count > 4 && next_block == 0) {
      if (header_kind == SOH) {
        set_up(SYN);
        continue;
      }
      // The Telink header is refused too: plain Xmodem from block 1.
      header_kind = kHeaderNone;
      nak_count = 0;
      // Block 0 now counts as confirmed, so a further NAK leads back to block 1 and not to the
      // header.
      last_acked = 0;
      next_block = 1;
      prepare_block();
    }
    if (nak_count > 10) {
      result = kXmodemTooManyNaks;
      break;
    }
    if (timer_expired(ctx, step_timer)) {
      result = kXmodemTimeout;
      break;
    }
    if (next_block > blocks + 1) {
      // The EOT went out: its acknowledgement is awaited.
      give_time_slice(ctx);
      continue;
    }
    // With last_acked 10 and window 6, blocks up to 16 may go out and block 17 waits.
    if (next_block > last_acked + window) {
      give_time_slice(ctx);
      continue;
    }
    // The EOT takes the number after the last block. Afterwards next_block is blocks + 2, which
    // the tests above read as sent and awaiting its acknowledgement.
    if (next_block == blocks + 1) {
      send_byte(ctx, EOT);
      ++next_block;
      step_timer = timer_set(ctx, 3000);
      give_time_slice(ctx);
      continue;
    }
    // Counts the block as confirmed in advance, so the window does not close. The EOT does not
    // pass here, so its acknowledgement must really arrive.
    if (overdrive && sealink) last_acked = next_block;
    ++next_block;
    offset += 128;
    send_block();
    step_timer = timer_set(ctx, 6000);
  }
  if (file) {
    std::fclose(file);
    file = nullptr;
  }
  if (corrected > 3) log_msg(ctx, msg::kCorrectedErrorsBlocks, corrected, static_cast<long>(blocks));
  if (result == 0) {
    std::int64_t seconds = progress.end(size, resume_offset);
    log_line(ctx, "%s: %s", ctx.msg(msg::kSent), path.c_str());
    // Only what was sent in this session is counted, without the part the receiver already had.
    record_file_transfer(ctx, true, path, static_cast<std::int32_t>(std::min<std::int64_t>(size - resume_offset, INT32_MAX)),
                         static_cast<std::int32_t>(seconds), 0);
    x.sent_files.push_back(path);
  } else {
    progress.shown = false;
  }
  return result;
}

}  // namespace

namespace xmodem {

int send_one(Context& ctx, XmodemSession& x, const std::string& path, const char* announce, std::uint8_t kind) {
  Sender S(ctx, x);
  S.path = path;
  if (announce) S.announce = announce;
  // Kinds other than SYN start with the SEAlink header.
  return S.run(kind == SYN ? SYN : SOH);
}

}  // namespace xmodem

int xmodem_send_with_header(Context& ctx, XmodemSession& x, const std::string& path, const char* announce,
                            std::uint8_t header_kind) {
  // Cleared here and not in send_one(), which only appends, so its direct callers can gather
  // several files.
  x.sent_files.clear();
  return send_one(ctx, x, path, announce, header_kind);
}

int xmodem_send(Context& ctx, XmodemSession& x, const std::string& path, const char* announce) {
  return xmodem_send_with_header(ctx, x, path, announce, SOH);
}

int telink_send(Context& ctx, XmodemSession& x, const std::string& path, const char* announce) {
  return xmodem_send_with_header(ctx, x, path, announce, SYN);
}

}  // namespace sv
