// The Zmodem receiver: ZRINIT, the sender's attention sequence, refused commands, free
// space, and per file the decision where it goes (already here, resumed from a partial
// file, renamed as a duplicate), the data with position requests, and the keeping of a
// broken file for the next session with the same remote.
#include <algorithm>
#include <cctype>
#include <cstring>

#include "core/context.h"
#include "core/file_helpers.h"
#include "core/lang/message_ids.h"
#include "core/line/serial.h"
#include "core/log/log.h"
#include "core/mailer/statistics.h"
#include "core/remote_input.h"
#include "core/text.h"
#include "core/timers.h"
#include "platform/dos_path.h"
#include "platform/fd_io.h"
#include "platform/inbound_file.h"
#include "session/transfer/zmodem.h"
#include "session/transfer/zmodem_link.h"

namespace sv {

using namespace zmodem;

namespace {

constexpr std::size_t kReceiveMax = 8192;
// Received data is written in blocks of this size, and whenever the sender is told a
// position or the file is closed: what the sender has been told is always on disk.
constexpr std::size_t kWriteBlock = 32768;
constexpr int kInitWaits = 12;
constexpr int kGuardHundredths = 12000;

// ZRINIT's flags: full duplex, overlapped I/O, CRC-32.
constexpr std::uint8_t kReceiverFlags = CANFDX | CANOVIO | CANFC32;

struct Receiver {
  Receiver(Context& c, ZmodemSession& s) : ctx(c), z(s), L(c, s) { unwritten.reserve(kWriteBlock + 2 * kReceiveMax); }

  Context& ctx;
  ZmodemSession& z;
  Link L;
  std::vector<std::uint8_t> buf = std::vector<std::uint8_t>(kReceiveMax + 2);

  int rx_init_type = ZRINIT;
  std::uint8_t conversion = 0;
  bool text_mode = false;
  bool text_eof = false;
  std::uint8_t last_written = 0;
  std::vector<std::uint8_t> unwritten;  // received, not yet on disk

  bool mail_session() const { return z.session_protocols != 0; }

  std::string receive_dir;  // native, ending in '/'
  InboundDir dir;
  std::string partial_list_path;
  std::uint64_t free_space = 0;  // 64-byte units

  // The file being received.
  int fd = -1;
  std::string remote_file_name;  // the stored form of the offered name
  std::string file_size_time;
  bool resumed_partial = false;
  std::string local_name;  // what is being written: a temporary or a partial file's name
  std::string final_name;  // the name it gets when complete
  bool replace_final = false;
  std::uint64_t size = 0;
  bool size_announced = false;
  bool discard = false;  // what came is no part of the file announced: never kept
  std::int64_t file_time = 0;
  std::uint32_t start_offset = 0;
  std::uint32_t position = 0;

  std::string display_name() const { return receive_dir + final_name; }

  void send_init_header() {
    L.tx_header = {0, 0, 0, kReceiverFlags};
    L.send_hex_header(rx_init_type, L.tx_header);
    if (rx_init_type == ZSKIP) rx_init_type = ZRINIT;
  }

  int init_problem(const std::string& reason) {
    L.log_status(format(ctx.msg(msg::kZmodemInitProblem), reason.c_str()));
    return -1;
  }

  int receive_init();
  int receive_files();
  int receive_file();
  int open_file();
  int receive_bytes();
  void receive_end();
  // Puts what is held back on disk; false (reported) when the write fails.
  bool write_out() {
    if (unwritten.empty()) return true;
    bool ok = write_all(fd, unwritten.data(), unwritten.size());
    unwritten.clear();
    if (!ok) report_file_error(ctx, ctx.msg(msg::kWrite), display_name());
    return ok;
  }
  void close_file() {
    if (!discard) write_out();
    unwritten.clear();
    fd_close(fd);
    fd = -1;
  }
  // A file that broke off: kept for a resume in a mail session, else deleted.
  void keep_or_delete();
  void complete_file();
};

int Receiver::receive_init() {
  int waits = 0;
  bool send = true;
  while (waits < kInitWaits) {
    if (send) send_init_header();
    send = true;
    Header h{};
    int c = L.get_header(h);
    ++waits;
    switch (c) {
      case ZSINIT: {
        Decoder& d = L.dec;
        std::uint8_t att[33] = {};
        int r = L.read_subpacket(att, 32);
        if (r == GOTCRCW) {
          z.attention.assign(att, att + d.count());
          L.send_hex_header(ZACK, position_header(1));
        } else {
          L.send_hex_header(ZNAK, position_header(0));
        }
        if (waits >= kInitWaits) return init_problem("ZSINIT");
        send = false;
        break;
      }
      case ZFILE: {
        conversion = L.dec.rx_header[ZF0];
        rx_init_type = ZRINIT;
        int r = L.read_subpacket(buf.data(), kReceiveMax);
        if (r == GOTCRCW) return ZFILE;
        L.send_hex_header(ZNAK, position_header(0));
        if (waits >= kInitWaits) return init_problem("ZFILE");
        send = false;
        break;
      }
      case ZFIN: receive_end(); return ZCOMPL;
      case ZCOMPL:
        if (waits >= kInitWaits) return init_problem("COMPL");
        send = false;
        break;
      case ZFREECNT: {
        std::uint64_t bytes = free_space * 64;
        L.send_hex_header(ZACK, position_header(bytes > 0x7FFFFFFF ? 0x7FFFFFFFu : static_cast<std::uint32_t>(bytes)));
        send = false;
        break;
      }
      case ZCOMMAND: {
        int r = L.read_subpacket(buf.data(), kReceiveMax);
        if (r != GOTCRCW) {
          L.send_hex_header(ZNAK, position_header(0));
          if (waits >= kInitWaits) return init_problem("CMD");
          send = false;
          break;
        }
        // A remote command is never run; its text is logged as data, never as a format.
        const std::size_t count = L.dec.count();
        const auto* p = reinterpret_cast<const char*>(buf.data());
        std::string text = remote_text(std::string_view(p, count).substr(0, std::string_view(p, count).find('\0')));
        log_line(ctx, ctx.msg(msg::kIgnoring), text.c_str());
        for (int i = 0; i < 10; ++i) {
          L.send_hex_header(ZCOMPL, position_header(0));
          Header h2{};
          if (L.get_header(h2) == ZFIN) break;
        }
        receive_end();
        return ZCOMPL;
      }
      case ZCAN: return init_problem(ctx.msg(msg::kTransferCancelled));
      case kCarrierLost:
        fossil_purge_input(ctx);
        return init_problem(ctx.msg_unmarked(msg::kLostCarrier));
      default: break;
    }
  }
  return init_problem("Timeout");
}

int Receiver::receive_files() {
  Timer guard = timer_set(ctx, kGuardHundredths);
  for (;;) {
    if (timer_expired(ctx, guard)) return -1;
    int c = receive_file();
    if (c == ZEOF) {
      complete_file();
      guard = timer_set(ctx, kGuardHundredths);
    } else if (c != ZSKIP && c != ZFERR) {
      keep_or_delete();
      return c;
    }
    int r = receive_init();
    if (r == ZFILE) continue;
    return r == ZCOMPL ? 0 : -1;
  }
}

void Receiver::keep_or_delete() {
  if (fd < 0) return;
  close_file();
  bool temporary = !resumed_partial || !is_partial_file_name(local_name);
  if (discard) {
    if (resumed_partial && !partial_list_path.empty()) remove_list_entries(ctx, partial_list_path, remote_file_name);
    dir.remove(local_name);
    return;
  }
  if (!mail_session() || partial_list_path.empty()) {
    if (temporary || !mail_session()) dir.remove(local_name);
    return;
  }
  // A resumed partial file keeps its line of the list; a new one is moved and listed.
  if (temporary) save_partial_file(ctx, partial_list_path, remote_file_name, receive_dir + local_name, receive_dir, file_size_time);
}

void Receiver::complete_file() {
  if (resumed_partial && !partial_list_path.empty()) remove_list_entries(ctx, partial_list_path, remote_file_name);
  // A name is taken when the rename onto it fails: the rename is the check, so that a file
  // another task stored meanwhile is never replaced.
  auto named = unique_name(final_name, [&](const std::string& n) { return !dir.rename_entry(local_name, n, replace_final); });
  if (!named) return;  // the file keeps the name it was written under
  const std::string name = *named;
  if (name != final_name) log_msg(ctx, msg::kDupeFileRenamed, (receive_dir + name).c_str());
  is_compressed_mail(ctx, name, static_cast<int>(name.size()) - 1);
  z.received_files.push_back(receive_dir + name);
}

int Receiver::open_file() {
  text_mode = conversion == ZCNL;
  resumed_partial = false;
  replace_final = false;
  ZmodemFileInfo info = parse_file_info(buf.data(), L.dec.count());
  size = info.has_size_time ? static_cast<std::uint64_t>(info.size) : 0;
  size_announced = info.has_size_time;
  discard = false;
  free_space = free_disk_space(receive_dir.empty() ? "." : receive_dir);
  file_time = info.has_size_time ? info.mtime : 0;

  if (size / 64 + 160 > free_space) {
    log_msg(ctx, msg::kOutDiskSpace);
    return ZFERR;
  }

  std::string name = inbound_name(info.name);
  bool request_list = false;
  if (mail_session() && name.size() > 4 && iends_with(name, ".REQ")) {
    request_list = true;
    std::string base = name.substr(0, name.size() - 4);
    log_line(ctx, ":Inbound request file %s.REQ received as %s.R%02x.", base.c_str(), base.c_str(),
             static_cast<unsigned>(ctx.run.task_number) & 0xFF);
    name = format("%s.R%02x", base.c_str(), static_cast<unsigned>(ctx.run.task_number) & 0xFF);
  }
  final_name = name;
  remote_file_name = name;
  file_size_time = format("%lld %llo", static_cast<long long>(size), static_cast<unsigned long long>(file_time));

  std::uint64_t start = 0;
  fd = -1;
  if (mail_session() && !partial_list_path.empty() && file_exists(partial_list_path)) {
    std::string partial;
    if (find_partial_file(ctx, partial_list_path, remote_file_name, file_size_time, partial)) {
      resumed_partial = true;
      fd = dir.open_existing(partial);
      if (fd >= 0) {
        local_name = partial;
        if (auto st = fd_stat(fd)) start = st->size;
      }
    }
  }
  if (!resumed_partial) {
    if (auto st = dir.entry_status(name)) {
      if (st->regular && st->size == size && st->mtime == file_time) {
        log_msg(ctx, msg::kAlready, display_name().c_str());
        return ZSKIP;
      }
      bool compressed = is_compressed_mail(ctx, name, -(static_cast<int>(name.size()) - 1)) != 0;
      // A request list under this task's name is this session's to answer: one left
      // behind by a broken session is replaced, never kept beside it under another name.
      if ((request_list || (ctx.settings.over_write && !compressed)) && st->regular) {
        replace_final = true;
      } else {
        auto free_name = unique_name(name, [&](const std::string& n) { return dir.entry_status(n).has_value(); });
        if (!free_name) {
          errno = EEXIST;
          report_file_error(ctx, ctx.msg(msg::kOpen), display_name());
          return kError;
        }
        final_name = *free_name;
      }
      if (final_name != name) log_msg(ctx, msg::kDupeFileRenamed, display_name().c_str());
    }
  }
  if (fd < 0) {
    // Written under the task's temporary name and renamed when complete, so that nothing
    // half-received ever carries the name a mail processor looks for.
    std::string temp = "SVXXXXXX";
    make_temp_name(ctx, temp);
    // A file left under the temporary name (a crash, or no final name free) is never
    // overwritten: the next free suffix is taken instead.
    local_name = temp;
    fd = dir.create_new(local_name);
    for (int k = 1; fd < 0 && errno == EEXIST && k < 1000; ++k) {
      local_name = format("%s.%03d", temp.c_str(), k);
      fd = dir.create_new(local_name);
    }
    if (fd < 0) {
      report_file_error(ctx, ctx.msg(msg::kOpen), display_name());
      return kError;
    }
    start = 0;
  }
  if (start > 0xFFFFFFFFu) start = 0;
  start_offset = static_cast<std::uint32_t>(start);
  if (resumed_partial && start_offset > 0) log_msg(ctx, msg::kSynchronizingOffset218, static_cast<long>(start_offset));
  if (!fd_seek(fd, start_offset)) {
    report_file_error(ctx, ctx.msg(msg::kOpen), display_name());
    close_file();
    return kError;
  }
  L.begin_file(TransferDirection::kReceive, final_name, size, start_offset);
  return 0;
}

int Receiver::receive_bytes() {
  if (L.source.escape_pressed()) {
    send_abort_sequence(ctx);
    for (;;) {
      int c = L.read_byte(20);
      fossil_purge_input(ctx);
      if (c == kTimeout || c == kCarrierLost) break;
    }
    send_abort_sequence(ctx);
    L.log_status(ctx.msg(msg::kKeyboardEscape));
    return -1;
  }
  std::size_t n = L.dec.count();
  // What arrives is held to what was announced and to the room there is, not only what
  // the announcement claimed.
  if (size_announced && position + static_cast<std::uint64_t>(n) > size) {
    log_line(ctx, "!%s: %s", display_name().c_str(), "More data than the announced size");
    discard = true;
    return -1;
  }
  if ((position - start_offset + static_cast<std::uint64_t>(n)) / 64 + 160 > free_space) {
    log_msg(ctx, msg::kOutDiskSpace);
    discard = true;
    return -1;
  }
  if (!text_mode) {
    unwritten.insert(unwritten.end(), buf.data(), buf.data() + n);
  } else if (!text_eof) {
    for (std::size_t i = 0; i < n; ++i) {
      std::uint8_t b = buf[i];
      if (b == 0x1A) {
        text_eof = true;
        break;
      }
      if (b == LF && last_written != CR) unwritten.push_back(CR);
      else if (b != LF && last_written == CR) unwritten.push_back(LF);
      unwritten.push_back(b);
      last_written = b;
    }
  }
  if (unwritten.size() >= kWriteBlock && !write_out()) return -1;
  position += static_cast<std::uint32_t>(n);
  L.update_file(position);
  return 0;
}

int Receiver::receive_file() {
  text_eof = false;
  last_written = 0;
  int r = open_file();
  if (r == kError || r == ZSKIP) {
    rx_init_type = ZSKIP;
    return ZSKIP;
  }
  if (r == ZFERR) {
    rx_init_type = ZFERR;
    return ZFERR;
  }
  position = start_offset;
  int n = 10;
  std::string reason;
  enum { kAsk, kWait, kData } step = kAsk;
  // The position last asked for, so that a frame answering an earlier, duplicated request
  // is not asked over again (each new request would bring one more stale frame).
  std::int64_t asked = -1;
  for (;;) {
    if (step == kAsk) {
      if (!write_out()) return kError;
      asked = position;
      L.tx_header = position_header(position);
      L.send_hex_header(ZRPOS, L.tx_header);
      step = kWait;
    }
    if (step == kWait) {
      Header h{};
      int c = L.get_header(h);
      switch (c) {
        case ZDATA:
          if (L.dec.rx_position != position) {
            if (--n < 0) {
              reason = ctx.msg(msg::kTooManyErrors);
              goto failed;
            }
            L.show_status(format("%s; %ld/%ld", ctx.msg(msg::kBadPosition), static_cast<long>(position),
                                 static_cast<long>(L.dec.rx_position)));
            if (asked == position) continue;  // our request is on its way: its frame comes
            L.send_attention(z.attention);
            step = kAsk;
            continue;
          }
          step = kData;
          break;
        case ZEOF: {
          if (L.dec.rx_position != position) continue;
          if (!write_out()) return kError;
          std::int64_t seconds = L.end_file(position, start_offset);
          if (file_time > 0) fd_set_times(fd, file_time);
          handle_commit(fd);
          close_file();
          z.remote_hold_left -= position;
          log_line(ctx, "%s-Z%s %s", ctx.msg(msg::kReceived), L.dec.rx_crc32 ? "/32" : "", display_name().c_str());
          record_file_transfer(ctx, false, display_name(), static_cast<std::int32_t>(position - start_offset),
                               static_cast<std::int32_t>(seconds), 0);
          return ZEOF;
        }
        case ZFILE:
          L.read_subpacket(buf.data(), kReceiveMax);
          step = kAsk;
          continue;
        case ZSKIP:
          // The sender gave the file up: what came is kept as a broken file.
          keep_or_delete();
          return ZSKIP;
        case kTimeout:
        case ZNAK:
          if (--n < 0) {
            reason = ctx.msg(msg::kJunkBlock);
            goto failed;
          }
          L.show_position(position, n);
          step = kAsk;
          continue;
        case kError:
          if (--n < 0) {
            reason = ctx.msg(msg::kJunkBlock);
            goto failed;
          }
          L.show_position(position, n);
          L.send_attention(z.attention);
          step = kAsk;
          continue;
        default:
          fossil_purge_input(ctx);
          reason = " ???";
          goto failed;
      }
    }
    // Data subpackets.
    int c = L.read_subpacket(buf.data(), kReceiveMax);
    switch (c) {
      case GOTCRCW:
      case GOTCRCQ:
      case GOTCRCG:
      case GOTCRCE:
        n = 10;
        if (receive_bytes() != 0) return kError;
        if (c == GOTCRCW || c == GOTCRCQ) {
          if (!write_out()) return kError;
          L.send_hex_header(ZACK, position_header(position));
        }
        step = (c == GOTCRCW || c == GOTCRCE) ? kWait : kData;
        continue;
      case ZCAN: reason = ctx.msg(msg::kTransferCancelled); goto failed;
      case kCarrierLost:
        fossil_purge_input(ctx);
        reason = ctx.msg_unmarked(msg::kLostCarrier);
        goto failed;
      case kError:
        if (--n < 0) {
          reason = ctx.msg(msg::kTooManyErrors);
          goto failed;
        }
        L.show_position(position, n);
        L.send_attention(z.attention);
        step = kAsk;
        continue;
      case kTimeout:
        if (--n < 0) {
          reason = "Timeout";
          goto failed;
        }
        L.show_position(position, n);
        step = kAsk;
        continue;
      default:
        if (--n < 0) {
          reason = ctx.msg(msg::kJunkBlock);
          goto failed;
        }
        L.show_position(position, n);
        step = kAsk;
        continue;
    }
  }
failed:
  L.log_status(format(ctx.msg(msg::kZmodemRecvProblem), reason.c_str()));
  return kError;
}

void Receiver::receive_end() {
  fossil_purge_output(ctx);
  fossil_purge_input(ctx);
  for (int i = 0; i < 3; ++i) {
    L.send_hex_header(ZFIN, position_header(0));
    int c = L.read_byte(100);
    if (c == kTimeout || c == kCarrierLost) return;
    if (c == 'O') {
      L.read_byte(1);
      return;
    }
  }
}

}  // namespace

int zmodem_receive(Context& ctx, ZmodemSession& z, const std::string& directory, const NetAddress* remote) {
  Receiver R(ctx, z);
  Link& L = R.L;
  z.received_files.clear();
  L.flow(static_cast<std::uint8_t>(L.flow_control() | 0x08));
  L.dec.rx_timeout = 100;

  std::string native = dos_to_native(directory);
  std::size_t slash = native.rfind('/');
  R.receive_dir = slash == std::string::npos ? std::string() : native.substr(0, slash + 1);
  if (auto found = find_existing(R.receive_dir.empty() ? "." : R.receive_dir)) {
    R.receive_dir = *found;
    if (!R.receive_dir.empty() && R.receive_dir.back() != '/') R.receive_dir += '/';
  }
  if (R.receive_dir == "./") R.receive_dir.clear();
  if (!R.dir.open_dir(R.receive_dir)) {
    report_file_error(ctx, ctx.msg(msg::kOpen), directory);
    L.abort_transfer();
    return 0;
  }
  if (remote && R.mail_session())
    if (auto p = outbound_file_name(ctx, *remote, ".Z")) R.partial_list_path = *p;
  R.free_space = free_disk_space(R.receive_dir.empty() ? "." : R.receive_dir);

  int r = R.receive_init();
  bool ok = r == ZCOMPL || (r == ZFILE && R.receive_files() == 0);
  if (ok) {
    L.flow(static_cast<std::uint8_t>(L.flow_control() & 0xFE));
    L.flow(L.flow_control());
    return 1;
  }
  L.abort_transfer();
  R.keep_or_delete();
  return 0;
}

}  // namespace sv
