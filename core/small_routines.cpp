/*
 * Four independent helpers that share no state beyond the Context: correcting the clock, rewriting
 * a request list on disk, filling a block's check bytes and squeezing blanks out of a string. The
 * clock and list routines return nothing, so a failure shows only in the log. In the list rewrite
 * the order matters: the copy is filled, synced and closed before it is renamed, and the directory
 * is synced last.
 */
#include "core/small_routines.h"

#include "core/checksums.h"
#include "platform/fd_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/config/config_syntax.h"
#include "core/context.h"
#include "core/file_helpers.h"
#include "core/log/log.h"
#include "platform/dir_list.h"
#include "platform/dos_path.h"
#include "platform/file_ops.h"
#include "core/lang/message_ids.h"

namespace sv {

namespace {


// Makes a rename inside a directory durable.
void sync_parent_dir(const std::string& native_path) {
  // "a/b" gives "a", "/b" gives "/", and a bare "b" gives ".".
  const std::size_t slash = native_path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : native_path.substr(0, slash));
  commit_directory(dir);
}

}  // namespace

bool set_system_clock(std::time_t t) {
  timespec ts{};
  ts.tv_sec = t;
  ts.tv_nsec = 0;
  // On failure errno stays as the call left it; apply_clock_offset reads it for its log line.
  return ::clock_settime(CLOCK_REALTIME, &ts) == 0;
}

void apply_clock_offset(Context& ctx, bool password_checked, const SystemClockSetter& set_clock) {
  const std::int32_t offset = ctx.run.clock_offset;
  // Cleared before the checks, so an offset refused below is dropped and a later call cannot apply
  // it.
  ctx.run.clock_offset = 0;
  if (offset == 0) return;
  // Widened before negating, because the smallest 32-bit value has no positive counterpart in 32
  // bits.
  const std::int64_t magnitude = offset < 0 ? -static_cast<std::int64_t>(offset) : offset;
  if (ctx.settings.time_sync_max != 0 && magnitude > ctx.settings.time_sync_max) return;
  // Anyone can claim to be the time source; only a session that proved its password
  // may move our clock.
  if (!password_checked) {
    log_line(ctx, "!Clock correction of %ld seconds not applied: session password not checked.",
             static_cast<long>(offset));
    return;
  }

  const std::time_t now = ctx.clock.wall_seconds();
  const std::time_t then = now + static_cast<std::time_t>(offset);
  std::tm tm{};
  localtime_r(&then, &tm);
  log_msg(ctx, msg::kSynchronizingMyClock, tm.tm_year,
          tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  // Zeroed so that a setter failing without an error code gets the fallback text and not the
  // message of some earlier error.
  errno = 0;
  if (!set_clock || !set_clock(then)) {
    const int err = errno;
    log_line(ctx, "!Clock correction of %ld seconds not applied: %s.", static_cast<long>(offset),
             err != 0 ? std::strerror(err) : "the clock cannot be set");
  }
}

// The first word is skipped untested, so a file name that starts with '$' survives. "A.ZIP $500
// +12\n" becomes "A.ZIP +12\n": the blank before the option goes with it, the one after it stays.
std::string strip_request_size_line(const std::string& line) {
  std::size_t i = 0;
  while (i < line.size() && is_blank(line[i])) ++i;
  while (i < line.size() && !is_blank(line[i])) ++i;  // the file name
  while (i < line.size()) {
    const std::size_t gap = i;
    while (i < line.size() && is_blank(line[i])) ++i;
    if (i >= line.size()) break;
    std::size_t end = i;
    while (end < line.size() && !is_blank(line[end])) ++end;
    if (line[i] == '$') return line.substr(0, gap) + line.substr(end);
    i = end;
  }
  return line;
}

void strip_request_sizes(Context& ctx, const std::string& path) {
  // The rewritten list is built complete in the "RQQ" copy and synced, then renamed over
  // the list in one step: at no moment is the list missing or half written.
  std::string temp = path.size() >= 3 ? path.substr(0, path.size() - 3) + "RQQ" : path + "RQQ";
  if (auto stale = find_existing(temp)) remove_native_file(*stale);

  const auto list = find_existing(path);
  std::FILE* in = list ? fopen_shared(ctx, *list, "r", kShareDenyNone) : nullptr;
  if (!in) {
    log_line(ctx, "!Can't open %s.", path.c_str());
    return;
  }
  const std::string temp_native = path_for_create(temp);
  const int fd = open_write_new(temp_native, 0644);
  if (fd < 0) {
    std::fclose(in);
    log_line(ctx, "!Can't open %s.", temp.c_str());
    return;
  }
  // The rename replaces the list's permissions along with its contents, so the copy takes them
  // over first.
  if (const auto mode = fd_mode(::fileno(in))) set_fd_mode(fd, *mode);

  std::string out;
  std::string line;
  bool read_ok = true;
  for (;;) {
    const int c = std::fgetc(in);
    if (c == EOF) break;
    line += static_cast<char>(c);
    if (c == '\n') {
      out += strip_request_size_line(line);
      line.clear();
    }
  }
  // fgetc returns EOF for a read error too; without this test a list cut short would replace the
  // full one.
  if (std::ferror(in)) read_ok = false;
  // A last line without a line end is still processed.
  if (!line.empty()) out += strip_request_size_line(line);
  std::fclose(in);

  const bool written = read_ok && write_all(fd, out.data(), out.size()) && commit_all(fd);
  // Closed even when writing failed, and a failing close also counts as a failed write.
  const bool closed = close_checked(fd);
  if (!written || !closed) {
    remove_native_file(temp_native);
    log_line(ctx, "!Can't write %s.", temp.c_str());
    return;
  }
  if (!rename_file(temp_native, *list)) {
    remove_native_file(temp_native);
    log_line(ctx, "!Unable to rename %s to %s.", temp.c_str(), path.c_str());
    return;
  }
  sync_parent_dir(*list);
}

void set_block_check(XmodemBlock& block, int use_crc) {
  if (use_crc == 0) {
    unsigned sum = 0;
    // The sum is kept modulo 256: 128 bytes of 0xff add up to 0x7f80, so 0x80 is stored. Byte 132
    // is left as it was.
    for (std::size_t i = 3; i < 131; ++i) sum += block[i];
    block[131] = static_cast<std::uint8_t>(sum & 0xff);
    return;
  }
  // CRC-16/XMODEM, high byte first on the wire.
  const std::uint16_t crc = compute_crc16_xmodem(block.data() + 3, 128);
  block[131] = static_cast<std::uint8_t>(crc >> 8);
  block[132] = static_cast<std::uint8_t>(crc & 0xff);
}

void remove_blanks(std::string& text) {
  // The write index never passes the read position, so the text can be compacted while it is being
  // read.
  std::size_t w = 0;
  for (char c : text)
    if (!is_blank(c)) text[w++] = c;
  text.resize(w);
}

}  // namespace sv
