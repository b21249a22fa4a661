/*
 * Formats each message, applies the user's text replacements, turns control characters into dots,
 * shows the line on screen and, if the level and carrier rules allow, appends it to the status
 * log. Lines gather in a LogFile buffer and reach the disk at once with line_update, otherwise
 * when the pending log is flushed or closed. The log files, the pending mark and the transfer
 * stamps live in ctx.log, so lines reach a file only after open_logs has run. With per-task logs,
 * merge_task_logs later moves their text into the main logs. Another program's log can be replayed
 * through the same cleaning, and finished transfers are reported as ordinary messages.
 */
#include "core/log/log.h"
#include "platform/fd_io.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "core/context.h"
#include "core/line/serial.h"
#include "core/timers.h"
#include "platform/dir_list.h"
#include "platform/dos_path.h"
#include "platform/lock_file.h"
#include "core/lang/message_ids.h"
#include "core/text.h"

namespace sv {

namespace {

constexpr const char* kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A commit that the file system cannot do (a pipe, /dev/null) is no failure of the log.
bool commit_fd(int fd) { return commit_data(fd, /*unsupported_ok=*/true); }

// Takes an unsigned char so that bytes from 0x80 up do not turn negative; they count as text. NUL
// is not matched here; read_piece replaces it for foreign lines.
bool is_control(unsigned char c) { return (c >= 0x01 && c <= 0x1f) || c == 0x7f; }

// Level of a mark, or -1 for a character that is no mark.
int mark_level(char c) {
  // strchr also finds the terminating NUL, so without this test a NUL would get a level one past
  // the last mark.
  if (c == '\0') return -1;
  // The position in kLogLevels is the level, so the order of that string decides what a given
  // log_level lets through.
  const char* p = std::strchr(kLogLevels, c);
  return p ? static_cast<int>(p - kLogLevels) : -1;
}

// Replaces one character by one, so the length stays the same. Replay passes ring as false, so a
// foreign log cannot sound the bell.
void replace_controls(Context& ctx, std::string& text, bool ring) {
  for (char& ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (!is_control(c)) continue;
    // The bell sounds only if the gong setting is on, but its character becomes a dot either way.
    if (c == 0x07 && ring && ctx.settings.gong) fossil_request(ctx, 0x13, 0x07);
    ch = '.';
  }
}

// An unset hook counts as no carrier, which keeps lines out of the file when log_level is zero or
// negative.
bool carrier(Context& ctx) { return ctx.log.carrier_present && ctx.log.carrier_present(ctx); }

std::string native_for_create(const std::string& dos_name) { return path_for_create(dos_name); }

}  // namespace

// LogFile ------------------------------------------------------------------------------

LogFile::~LogFile() { close_file(); }

bool LogFile::open_path(const std::string& native_path, bool truncate) {
  // The earlier file is flushed and closed even if the new one then fails to open; in that case
  // the object stays closed and path_ keeps its old value.
  close_file();
  int fd = open_append(native_path, truncate);
  if (fd < 0) return false;
  fd_ = fd;
  path_ = native_path;
  buffer_.clear();
  return true;
}

// The buffer is emptied even when the write fails, so those lines are dropped and not repeated by
// the next flush. False means that the write or the commit failed, or that no file is open.
bool LogFile::flush(bool commit) {
  if (fd_ < 0) {
    buffer_.clear();
    return false;
  }
  bool ok = true;
  if (!buffer_.empty()) {
    // Several tasks may append to the same file; the lock keeps this block of lines in one piece.
    lock_exclusive_wait(fd_);
    ok = write_all(fd_, buffer_.data(), buffer_.size());
    unlock_fd(fd_);
    buffer_.clear();
  }
  if (commit && !commit_fd(fd_)) ok = false;
  return ok;
}

// True if nothing was open. Otherwise a failed write, commit or close gives false, and the
// descriptor is forgotten in each case.
bool LogFile::close_file() {
  if (fd_ < 0) return true;
  bool ok = flush(true);
  if (!close_checked(fd_)) ok = false;
  fd_ = -1;
  return ok;
}

// Names ----------------------------------------------------------------------------------

std::string status_log_name(const Context& ctx) {
  const Settings& s = ctx.settings;
  if (!s.status_log) return {};
  // A per-task log has the task number as two or more hex digits in its extension: task 26 gives
  // L1A, task 300 gives L12C. The status_log setting still names the main log, which is where
  // merge_task_logs sends the text.
  if (s.local_log)
    return format("%s%s.L%02X", s.task_path.c_str(), "SORVATH",
                  static_cast<unsigned>(static_cast<std::uint16_t>(ctx.run.task_number)));
  return *s.status_log;
}

std::string cost_log_name(const Context& ctx) {
  const Settings& s = ctx.settings;
  if (!s.cost_log) return {};
  if (s.local_log)
    return format("%s%s.C%02X", s.task_path.c_str(), "SORVATH",
                  static_cast<unsigned>(static_cast<std::uint16_t>(ctx.run.task_number)));
  return *s.cost_log;
}

// StringRep -----------------------------------------------------------------------------

std::size_t find_text_nocase(std::string_view text, std::string_view pattern, std::size_t from) {
  // The order matters: from is checked before the subtraction, which would otherwise wrap around.
  // An empty pattern is never found.
  if (pattern.empty() || from > text.size() || pattern.size() > text.size() - from)
    return std::string_view::npos;
  for (std::size_t i = from; i + pattern.size() <= text.size(); ++i)
    if (istarts_with(text.substr(i), pattern)) return i;
  return std::string_view::npos;
}

// Splits at the first run of blanks, and the replacement may itself hold blanks: "foo  bar baz"
// turns foo into "bar baz". Without a second part the replacement is empty and matches are
// deleted.
void add_string_rep(Settings& settings, std::string_view argument) {
  std::size_t blank = argument.find(' ');
  std::string search(argument.substr(0, blank));
  std::string replacement;
  if (blank != std::string_view::npos) {
    std::size_t r = argument.find_first_not_of(' ', blank);
    if (r != std::string_view::npos) replacement = std::string(argument.substr(r));
  }
  settings.string_reps.emplace_back(std::move(search), std::move(replacement));
}

// The rules run in their stored order, each on the result of those before it. A leading '[' asks
// for a match at the start of the text or after a blank, a trailing ']' for one at the end:
// "[cat]" matches in "a cat" but not in "a cat sat" or "bobcat".
void apply_string_reps(const Settings& settings, std::string& text) {
  for (const auto& [raw_search, replacement] : settings.string_reps) {
    std::string_view search = raw_search;
    bool at_word = false, at_end = false;
    if (!search.empty() && search.front() == '[') {
      at_word = true;
      search.remove_prefix(1);
    }
    if (!search.empty() && search.back() == ']') {
      at_end = true;
      search.remove_suffix(1);
    }
    // A rule made of brackets alone, or one whose argument began with a blank, has nothing to
    // search for.
    if (search.empty()) continue;
    std::size_t pos = 0;
    for (;;) {
      std::size_t m = find_text_nocase(text, search, pos);
      if (m == std::string::npos) break;
      bool word_ok = !at_word || m == 0 || text[m - 1] == ' ';
      bool end_ok = !at_end || m + search.size() == text.size();
      if (word_ok && end_ok) {
        text.replace(m, search.size(), replacement);
        if (text.size() > kLogTextMax) text.resize(kLogTextMax);
        // The search goes on behind the inserted text. Otherwise a rule turning "a" into "aa"
        // would match its own output again and again.
        pos = m + replacement.size();
      } else {
        // The next match may begin inside this one.
        pos = m + 1;
      }
      // Cutting the text to kLogTextMax can leave pos beyond its end; the rule stops there.
      if (pos >= text.size()) break;
    }
  }
}

// Writing --------------------------------------------------------------------------------

std::string format_log_file_line(Context& ctx, const std::string& text) {
  return format_log_file_line(ctx, text, ctx.clock.wall_now());
}

// Date, time and hundredths all come from the one reading.
std::string format_log_file_line(Context& ctx, const std::string& text, const WallTime& at) {
  const std::tm tm = Clock::local_time_of(at.seconds);
  std::string hund = ctx.settings.no_hundredths ? std::string() : format(".%02i", at.centis);
  // A month outside the table falls back to the first entry, so the index stays in range.
  const char* month = kMonths[(tm.tm_mon >= 0 && tm.tm_mon < 12) ? tm.tm_mon : 0];
  // The mark moves to the first column and the rest follows the name: "+Calling" on 7 March
  // becomes "+ 07 Mar 09:05:02.40 SORV Calling".
  return format("%c %02i %s %02i:%02i:%02i%s SORV %s\n", text.empty() ? ' ' : text[0], tm.tm_mday,
                month, tm.tm_hour, tm.tm_min, tm.tm_sec, hund.c_str(), text.empty() ? "" : text.c_str() + 1);
}

void echo_log_line(Context& ctx, const std::string& time_text, const std::string& line) {
  char mark = line.empty() ? ' ' : line[0];
  const char* rest = line.empty() ? "" : line.c_str() + 1;
  if (ctx.settings.full_screen && ctx.settings.mailer_mode && ctx.log.activity_add_line) {
    // Mark, time and blanks take 11 columns, so on an 80-column screen the text is padded to 67
    // and the line fills 78. Longer text is not cut by this width.
    int width = ctx.log.screen_columns - 13;
    // printf takes a negative width as left alignment with the positive width, which would pad a
    // line on a very narrow screen.
    if (width < 0) width = 0;
    ctx.log.activity_add_line(ctx, format("%c %8s %-*s", mark, time_text.c_str(), width, rest));
    return;
  }
  // The line break comes first, so the cursor stays at the end of the newest line.
  ctx.out.write(format("\r\n%c %8s Sorv %s", mark, time_text.c_str(), rest));
}

void vlog_line(Context& ctx, const char* fmt, va_list ap) {
  // A format needs its mark and at least one more character; a lone mark logs nothing.
  if (!fmt || fmt[0] == '\0' || fmt[1] == '\0') return;
  std::string text = vformat(fmt, ap);
  if (text.size() > kLogTextMax) text.resize(kLogTextMax);
  // Replacements come before the control check, so control characters brought in by a rule are
  // caught too. A rule can also delete the whole text, hence the empty test below.
  apply_string_reps(ctx.settings, text);
  replace_controls(ctx, text, true);
  if (text.empty()) return;
  // Kept before the filters, so it holds the latest line even if that line reaches neither screen
  // nor file.
  ctx.log.log_text = text;

  // One clock reading serves both screen and file, so the two show the same time.
  const WallTime now = ctx.clock.wall_now();
  const std::tm tm = Clock::local_time_of(now.seconds);
  // Lines marked '>' are shown only in debug mode. This governs the screen alone; the file goes by
  // the level below.
  if (!(text[0] == '>' && !ctx.settings.debug_mode))
    echo_log_line(ctx, format("%02i:%02i:%02i", tm.tm_hour, tm.tm_min, tm.tm_sec), text);

  LogState& log = ctx.log;
  if (!log.log_file.is_open()) return;
  int level = mark_level(text[0]);
  int limit = std::abs(static_cast<int>(ctx.settings.log_level));
  // A line with an unknown mark has level -1 and passes whatever the limit is.
  if (level >= 0 && level > limit) return;
  // The sign of log_level is a switch of its own: 3 writes levels 0 to 3 at any time, -3 writes
  // the same levels only while carrier is present, and 0 writes level 0 under that same condition.
  if (ctx.settings.log_level <= 0 && !carrier(ctx)) return;
  log.log_file.append(format_log_file_line(ctx, text, now));
  if (ctx.settings.line_update) {
    log.log_file.flush(true);
    log.log_pending = false;
  } else {
    log.log_pending = true;
  }
}

void log_line(Context& ctx, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vlog_line(ctx, fmt, ap);
  va_end(ap);
}

void log_msg(Context& ctx, int n, ...) {
  va_list ap;
  va_start(ap, n);
  // The table text is the format, so the arguments must match the placeholders of message n; the
  // compiler cannot check this.
  vlog_line(ctx, ctx.msg(n), ap);
  va_end(ap);
}

void flush_pending_log(Context& ctx) {
  if (!ctx.log.log_pending) return;
  if (ctx.log.log_file.is_open()) ctx.log.log_file.flush(true);
  ctx.log.log_pending = false;
}

// Cost lines are written as given, without replacements, level or time stamp, and are committed at
// once, so they need no pending mark.
void cost_log_write(Context& ctx, std::string_view line) {
  if (!ctx.log.cost_log_file.is_open()) return;
  ctx.log.cost_log_file.append(line);
  ctx.log.cost_log_file.flush(true);
}

// Opening, closing, merging ----------------------------------------------------------------

void open_logs(Context& ctx, bool announce) {
  // Files already open are left alone, so a repeated call opens only what is closed.
  Settings& s = ctx.settings;
  LogState& log = ctx.log;
  if (s.status_log && !log.log_file.is_open()) {
    if (!log.log_file.open_path(native_for_create(status_log_name(ctx)))) {
      ctx.print("\n%s\n", ctx.msg(msg::kCannotReOpenLogfile49));
      // Clearing the setting turns this log off: later calls do not try again and status_log_name
      // returns an empty name.
      s.status_log.reset();
    } else if (announce) {
      log.log_file.append("\n");
      log.log_file.flush(true);
    }
  }
  if (s.cost_log && !log.cost_log_file.is_open()) {
    if (!log.cost_log_file.open_path(native_for_create(cost_log_name(ctx)))) {
      ctx.print("\n%s\n", ctx.msg(msg::kCannotReOpenLogfile412));
      s.cost_log.reset();
    }
  }
}

void close_logs(Context& ctx) {
  ctx.log.log_file.close_file();
  ctx.log.cost_log_file.close_file();
  ctx.log.log_pending = false;
}

namespace {

// Appends a per-task log to its main log under the main log's lock, so that the lines of
// other tasks (written or merged at the same moment) stay whole around the block. The
// per-task log is emptied only after everything reached the main log.
void merge_one(LogFile& task, const std::string& main_native) {
  if (!task.is_open()) return;
  std::string task_path = task.path();
  // Closing writes out the buffered lines, so the copy below reads the complete file.
  task.close_file();
  bool ok = false;
  int in = open_read(task_path);
  int out = in >= 0 ? open_append(main_native) : -1;
  if (in >= 0 && out >= 0) {
    ok = true;
    // The lock is held over the whole copy, not per block, so no other task's lines land in the
    // middle.
    lock_exclusive_wait(out);
    char buf[4096];
    for (;;) {
      const long n = read_some(in, buf, sizeof buf);
      if (n < 0) ok = false;
      if (n <= 0) break;
      if (!write_all(out, buf, static_cast<std::size_t>(n))) {
        ok = false;
        break;
      }
    }
    // The commit comes before the task log is emptied, so the text is on disk in one place before
    // it leaves the other.
    if (ok && !commit_fd(out)) ok = false;
    unlock_fd(out);
  }
  if (out >= 0 && !close_checked(out)) ok = false;
  close_fd(in);
  // The task log is reopened either way, so logging can go on. The ok flag is the truncate
  // argument: after a failure the old text is kept.
  task.open_path(task_path, ok);
}

}  // namespace

void merge_task_logs(Context& ctx) {
  const Settings& s = ctx.settings;
  // Without per-task logs the open files are the main logs themselves, and there is nothing to
  // merge.
  if (!s.local_log) return;
  if (s.status_log) {
    // Also clears the pending mark, which the close inside merge_one does not touch.
    flush_pending_log(ctx);
    merge_one(ctx.log.log_file, native_for_create(*s.status_log));
  }
  if (s.cost_log) merge_one(ctx.log.cost_log_file, native_for_create(*s.cost_log));
}

// Replay ------------------------------------------------------------------------------------

namespace {

// Takes the next word off the front of rest and leaves rest at the blank behind it. With only
// blanks left, both the result and rest are empty.
std::string next_word(std::string_view& rest) {
  std::size_t b = rest.find_first_not_of(' ');
  if (b == std::string_view::npos) {
    rest = {};
    return {};
  }
  rest.remove_prefix(b);
  std::size_t e = rest.find(' ');
  std::string w(rest.substr(0, e));
  rest.remove_prefix(e == std::string_view::npos ? rest.size() : e);
  return w;
}

// The longest piece of a foreign line taken at once; a longer line comes in pieces, so
// a file without line breaks cannot fill the memory.
constexpr std::size_t kReadLogPiece = 255;

// The next piece of a line without its line break; false at the end of the file.
bool read_piece(std::istream& in, std::string& piece) {
  piece.clear();
  // Tells an empty line, which returns true with an empty piece, from the end of the file.
  bool any = false;
  int c = 0;
  // The length is tested before a character is taken, so none is lost between pieces: a line of
  // 300 characters comes as 255 and then 45.
  while (piece.size() < kReadLogPiece && (c = in.get()) != std::char_traits<char>::eof()) {
    any = true;
    if (c == '\n') return true;
    // A NUL of the foreign file would reach our log raw or cut its line short.
    piece += c == '\0' ? '.' : static_cast<char>(c);
  }
  return any;
}

// A foreign line's time, "%d:%d:%d.%d" as a scan reads it: each part as far as it goes,
// the parts after the first that does not read left as they are. A part too large for
// an int stops at the int's end.
void read_clock_text(std::string_view text, std::array<int*, 4> parts) {
  static constexpr char kSeparators[] = {':', ':', '.'};
  // "9:05:07" sets the first three parts and leaves the fourth alone, so the caller must preset
  // them all.
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) {
      if (text.empty() || text[0] != kSeparators[i - 1]) return;
      text.remove_prefix(1);
    }
    const Decimal d = read_decimal(text, {.max = INT_MAX, .blanks = true, .sign = true});
    if (!d.ok) return;
    *parts[i] = static_cast<int>(d.value);
    text.remove_prefix(d.end);
  }
}

}  // namespace

void replay_read_log(Context& ctx) {
  const Settings& s = ctx.settings;
  if (!s.read_log) return;
  auto path = find_existing(*s.read_log);
  if (!path) return;
  std::ifstream in(*path, std::ios::binary);
  if (!in) return;
  std::string raw;
  while (read_piece(in, raw)) {
    // The foreign program's line end (CR LF or LF) goes.
    if (!raw.empty() && raw.back() == '\r') raw.pop_back();
    // Skips blank lines, and also the empty piece left when a line's text exactly filled the piece
    // before it.
    if (raw.empty()) continue;
    // A line is taken as mark, day, month, time, program name and text: "+ 07 Mar 09:05:02 NAME
    // Calling" gives the text "+Calling" and the name NAME. Missing fields come out as empty words
    // or zeros.
    char mark = raw[0];
    std::string_view rest(raw);
    rest.remove_prefix(1);
    std::string day = next_word(rest);
    std::string month = next_word(rest);
    std::string day_month = day + " " + month;
    std::string time_word = next_word(rest);
    int hh = 0, mm = 0, ss = 0, cc = 0;
    read_clock_text(time_word, {&hh, &mm, &ss, &cc});
    std::string product = next_word(rest);
    std::size_t b = rest.find_first_not_of(' ');
    rest.remove_prefix(b == std::string_view::npos ? rest.size() : b);

    // Foreign lines are treated like our own: StringRep, then no control character.
    std::string text = std::string(1, mark) + std::string(rest);
    if (text.size() > kLogTextMax) text.resize(kLogTextMax);
    apply_string_reps(ctx.settings, text);
    // Day, month and name are written to our log as well, so they are cleaned like the text.
    replace_controls(ctx, day_month, false);
    replace_controls(ctx, product, false);
    replace_controls(ctx, text, false);
    if (text.empty()) continue;
    const char* body = text.c_str() + 1;
    // Replayed lines skip the level and carrier tests and keep the foreign program's date and
    // time.
    if (ctx.log.log_file.is_open()) {
      ctx.log.log_file.append(format("%c %s %02d:%02d:%02d.%02d %-4s %s\n", text[0], day_month.c_str(),
                                     hh, mm, ss, cc, product.c_str(), body));
      if (s.line_update) {
        ctx.log.log_file.flush(true);
        ctx.log.log_pending = false;
      } else {
        ctx.log.log_pending = true;
      }
    }
    echo_log_line(ctx, format("%02d:%02d:%02d", hh, mm, ss), text);
  }
  // The file is closed before it is removed, as some systems refuse to delete an open file.
  // Removing it keeps the same lines from being replayed next time.
  in.close();
  remove_native_file(*path);
}

// Throughput ---------------------------------------------------------------------------------

Throughput measure_throughput(std::uint64_t bytes, std::int64_t start_ms, std::int64_t now_ms, std::uint32_t rate) {
  // Whole seconds between the two stamps, as a clock of seconds gives them.
  std::int64_t raw = now_ms / 1000 - start_ms / 1000;
  // A clock that ran backwards counts as no time at all.
  if (raw < 0) raw = 0;
  Throughput t;
  t.seconds = raw == 0 ? 1 : static_cast<std::uint64_t>(raw);
  t.cps = bytes / t.seconds;
  // Whole seconds can be off by nearly one either way, so lower and upper bound the true rate.
  // 10000 bytes from 1900 to 4100 ms count as 3 seconds: cps 3333, lower 2500, upper 5000, while
  // the real 2.2 seconds give about 4545.
  t.lower = bytes / (static_cast<std::uint64_t>(raw) + 1);
  // With one second or less the divisor would be zero or negative, so the plain rate stands in.
  t.upper = raw > 1 ? bytes / static_cast<std::uint64_t>(raw - 1) : t.cps;
  // Percent of the line rate at ten bits a byte, hence 10 times 100: 3333 cps on a rate of 38400
  // gives 86. A rate of zero gives 0.
  t.efficiency = rate ? t.cps * 1000 / rate : 0;
  return t;
}

// Mode 0 stamps the start of a transfer; any other mode logs the result and returns the whole
// seconds, at least 1.
std::int64_t log_throughput(Context& ctx, int mode, std::uint64_t bytes) {
  LogState& log = ctx.log;
  std::int64_t now_ms = ctx.clock.monotonic_ms();
  if (mode == 0) {
    log.transfer_running = true;
    log.transfer_start_ms = now_ms;
    return 0;
  }
  // With no transfer marked as running nothing is logged, and the last stored time is returned.
  if (!log.transfer_running) return log.transfer_elapsed;
  // A network line's nominal rate says nothing of its pace: the bits moved are the rate.
  const std::int64_t elapsed = now_ms - log.transfer_start_ms;
  const std::uint32_t rate = line_is_network(ctx) && bytes > 0 && elapsed >= 1000
                                 ? static_cast<std::uint32_t>(std::min<std::uint64_t>(bytes * 10 * 1000 / static_cast<std::uint64_t>(elapsed), UINT32_MAX))
                                 : ctx.run.current_rate;
  const Throughput t = measure_throughput(bytes, log.transfer_start_ms, now_ms, rate);
  // The casts fix the type of each variable argument, so the table's format must expect unsigned
  // long for all five.
  log_msg(ctx, msg::kCPSBytesEfficiency,
          static_cast<unsigned long>(t.cps), static_cast<unsigned long>(t.lower),
          static_cast<unsigned long>(t.upper), static_cast<unsigned long>(bytes),
          static_cast<unsigned long>(t.efficiency));
  log.transfer_elapsed = static_cast<std::int64_t>(t.seconds);
  return log.transfer_elapsed;
}

}  // namespace sv
