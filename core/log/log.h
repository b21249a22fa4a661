#pragma once
// The status log. The first character of every text is its level mark, one of "!*+:# >".
#include <cstdarg>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/clock.h"
#include <string_view>
#include <utility>
#include <vector>

#include "core/lang/message_id.h"

namespace sv {

struct Context;
struct Settings;

// The marks by level: '!' errors, '*' to '#' and ' ' information, '>' debug.
inline constexpr char kLogLevels[] = "!*+:# >";
// The longest text of a line, its mark included.
constexpr std::size_t kLogTextMax = 254;

// A log file opened for appending. Lines are gathered in memory and reach the file in
// one write() each flush, under an exclusive advisory lock: several tasks appending to
// one file (directly or by merging their own logs into it) never split a line.
class LogFile {
 public:
  LogFile() = default;
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;
  ~LogFile();

  // Opens a native path for appending (emptied first with truncate). False on failure.
  bool open_path(const std::string& native_path, bool truncate = false);
  bool is_open() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }
  int fd() const { return fd_; }
  void append(std::string_view text) { buffer_.append(text); }
  // Writes what is gathered; with commit the data also reaches the disk (fdatasync).
  // False when a write failed (the lines are lost, as a line that cannot be written is).
  bool flush(bool commit);
  // Flushes, commits and closes; false when anything failed.
  bool close_file();

 private:
  int fd_ = -1;
  std::string path_;
  std::string buffer_;
};

struct LogState {
  LogFile log_file;
  LogFile cost_log_file;
  // A line went to log_file and is not yet flushed and committed.
  bool log_pending = false;
  // The text of the last line written, level mark first.
  std::string log_text;
  // Whether carrier is present; the serial layer sets it. Without it there is no carrier.
  std::function<bool(Context&)> carrier_present;
  // The activity window of the status screen; without it lines go to the console.
  std::function<void(Context&, const std::string& text)> activity_add_line;
  // Columns of the screen, for the width of an activity line.
  int screen_columns = 80;
  // The clock of the current file transfer (monotonic milliseconds).
  bool transfer_running = false;
  std::int64_t transfer_start_ms = 0;
  std::int64_t transfer_elapsed = 0;
};

void log_line(Context& ctx, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Message n of the table as the format.
void log_msg(Context& ctx, int n, ...);
// A message named by its id, its arguments checked against its conversions when compiled.
template <int N, class... A>
void log_msg(Context& ctx, MessageId<N>, A... args) {
  static_assert(detail::message_arguments_fit<N, A...>(), "the arguments do not fit the message's conversions");
  log_msg(ctx, N, args...);
}
void vlog_line(Context& ctx, const char* fmt, va_list ap);

// Shows a line (level mark first) with its time text, in the activity window or on the
// console.
void echo_log_line(Context& ctx, const std::string& time_text, const std::string& line);

// Opens the status and cost logs when they are set and not open; announce writes an
// empty line first. A log that cannot be opened is switched off for the run.
void open_logs(Context& ctx, bool announce);
void close_logs(Context& ctx);
// With LocalLog: appends the per-task logs to the main logs.
void merge_task_logs(Context& ctx);
// Copies the ReadLog file into the status log and deletes it.
void replay_read_log(Context& ctx);
// The idle step's part: flushes and commits a pending status-log line.
void flush_pending_log(Context& ctx);
// Appends one line to the cost log (flushed and committed at once).
void cost_log_write(Context& ctx, std::string_view line);

// The figures of a throughput line for bytes moved between two monotonic stamps: whole
// seconds (at least 1), characters per second with the bounds a second either way gives,
// and the efficiency in per cent of the link rate (0 without a rate).
struct Throughput {
  std::uint64_t seconds = 1, cps = 0, lower = 0, upper = 0, efficiency = 0;
};
Throughput measure_throughput(std::uint64_t bytes, std::int64_t start_ms, std::int64_t now_ms, std::uint32_t rate);

// Mode 0 starts the clock of a transfer; any other mode logs the throughput of the
// bytes moved since. Returns the elapsed seconds.
std::int64_t log_throughput(Context& ctx, int mode, std::uint64_t bytes);

// The StringRep keyword's argument: search text, a blank, the replacement.
void add_string_rep(Settings& settings, std::string_view argument);
// Applies the StringRep pairs to a line (mark first); the result is cut at 254.
void apply_string_reps(const Settings& settings, std::string& text);
// Position of the pattern in the text from a start, without regard to case; npos if none.
std::size_t find_text_nocase(std::string_view text, std::string_view pattern, std::size_t from = 0);

// Names to open, as the mailer spells them (DOS form); empty when the log is not set.
std::string status_log_name(const Context& ctx);
std::string cost_log_name(const Context& ctx);

// The file form of a line: mark, day, month, time (hundredths unless Nohundredths), text.
std::string format_log_file_line(Context& ctx, const std::string& text);
// The same at a given reading of the clock.
std::string format_log_file_line(Context& ctx, const std::string& text, const WallTime& at);

}  // namespace sv
