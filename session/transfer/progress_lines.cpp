#include "session/transfer/progress_lines.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>

#include "core/context.h"
#include "core/file_helpers.h"
#include "core/lang/message_ids.h"
#include "core/line/serial.h"
#include "core/log/log.h"
#include "core/remote_input.h"
#include "core/screen/status_screen.h"
#include "core/screen/virtual_screen.h"

namespace sv {

namespace {

constexpr std::size_t kStatusTextMax = 127;
constexpr std::size_t kTransferLogMax = 255;

bool full_screen_mode(const Context& ctx) { return ctx.settings.full_screen && ctx.settings.mailer_mode; }

// Names and texts from the remote reach the console as text only, by the one rule for
// remote text. The status window needs nothing of the kind, its cells reach the terminal
// as glyphs.
std::string console_safe(const std::string& text) { return remote_text(text, text.size()); }

// Text at a column of a row: the status window in full-screen mode, the console otherwise.
// Output that is no terminal takes the log lines alone: a display updated in place would
// run on as one endless line there.
void put_at(Context& ctx, int row, int col, const std::string& text) {
  if (!full_screen_mode(ctx) && ctx.out.plain()) return;
  if (full_screen_mode(ctx)) {
    if (ctx.screen.status_window) window_puts_at(ctx, *ctx.screen.status_window, row, col, text);
    return;
  }
  fossil_set_cursor(ctx, col, row);
  console_puts(ctx, console_safe(text).c_str());
}

// After a new console line: the console scrolled when the line did not move down, and
// the rows written before moved up with it. True when it scrolled.
bool follow_console(Context& ctx) {
  TransferRows& t = ctx.screen.transfer;
  if (ctx.screen.progress_row == t.last_row) {
    if (t.send_row > 1) --t.send_row;
    if (t.receive_row > 1) --t.receive_row;
    return true;
  }
  t.last_row = ctx.screen.progress_row;
  return false;
}

bool new_console_line(Context& ctx) {
  if (ctx.out.plain()) return false;
  console_print_line(ctx, nullptr);
  return follow_console(ctx);
}

// The console cursor where a log line begins: column 1 of the row above the last line.
void before_console_line(Context& ctx) {
  if (!full_screen_mode(ctx)) fossil_set_cursor(ctx, 1, std::max(ctx.screen.transfer.last_row - 1, 0));
}

std::string vtext(const char* fmt, va_list ap, std::size_t max) {
  std::string s = vformat(fmt, ap);
  if (s.size() > max) s.resize(max);
  return s;
}

void status_text(Context& ctx, int row, std::string text) {
  if (text.size() < 25) text.append(25 - text.size(), ' ');
  put_at(ctx, row, 49, text);
  if (full_screen_mode(ctx)) screen_flush(ctx);
}

void log_text(Context& ctx, const std::string& text) {
  before_console_line(ctx);
  log_line(ctx, "%s", text.c_str());
  if (!full_screen_mode(ctx)) new_console_line(ctx);
}

}  // namespace

// --- The small API --------------------------------------------------------------------

void transfer_lines_open(Context& ctx) {
  TransferRows& t = ctx.screen.transfer;
  if (full_screen_mode(ctx)) {
    clear_status_window(ctx);
    t.send_row = 0;
    t.receive_row = 1;
    return;
  }
  console_print_line(ctx, nullptr);
  t.send_row = t.receive_row = 0;
  t.last_row = ctx.screen.progress_row;
}

int transfer_row(const Context& ctx, TransferDirection direction) {
  const TransferRows& t = ctx.screen.transfer;
  return direction == TransferDirection::kSend ? t.send_row : t.receive_row;
}

TransferFile transfer_file_begin(Context& ctx, TransferDirection direction, const std::string& name,
                                 std::int64_t size, std::int64_t start_position) {
  TransferRows& t = ctx.screen.transfer;
  int& row = direction == TransferDirection::kSend ? t.send_row : t.receive_row;
  // On the console a file's line is the next one; in the window each direction has its row.
  if (!full_screen_mode(ctx)) row = t.last_row;
  TransferFile f;
  f.direction = direction;
  f.size = size;
  f.start_position = start_position;
  f.start_ms = ctx.clock.monotonic_ms();
  show_transfer_file_line(ctx, ctx.msg(direction == TransferDirection::kSend ? msg::kSend : msg::kRecv), name, size,
                          row);
  // The line shows position 0 and the estimate for the whole size now.
  f.shown_position = 0;
  f.shown_estimate = transfer_estimate_seconds(size, ctx.run.current_rate);
  if (start_position != 0) transfer_file_update(ctx, f, start_position);
  return f;
}

void transfer_file_update(Context& ctx, TransferFile& f, std::int64_t position) {
  update_transfer_progress(ctx, position, f.shown_position, f.size - position, f.shown_estimate,
                           transfer_row(ctx, f.direction), transfer_rate(ctx, position - f.start_position, f.start_ms));
}

std::uint32_t transfer_rate(Context& ctx, std::int64_t moved, std::int64_t start_ms) {
  const std::int64_t elapsed = ctx.clock.monotonic_ms() - start_ms;
  if (!line_is_network(ctx) || moved <= 0 || elapsed < 1000) return ctx.run.current_rate;
  return static_cast<std::uint32_t>(std::min<std::int64_t>(moved * 10 * 1000 / elapsed, UINT32_MAX));
}

void transfer_file_status(Context& ctx, const TransferFile& f, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string text = vtext(fmt, ap, kStatusTextMax);
  va_end(ap);
  status_text(ctx, transfer_row(ctx, f.direction), std::move(text));
}

std::uint16_t transfer_file_end(Context& ctx, TransferFile& f, std::int64_t position) {
  const std::int64_t moved = std::max<std::int64_t>(position - f.start_position, 0);
  const std::uint16_t seconds = log_transfer_throughput(ctx, static_cast<std::uint64_t>(moved), f.start_ms);
  clear_transfer_row(ctx, transfer_row(ctx, f.direction));
  return seconds;
}

// --- The routines underneath ----------------------------------------------------------

void show_transfer_file_line(Context& ctx, const char* kind, const std::string& name, std::int64_t size, int row) {
  // Fixed columns wide enough for every size a file can have (ten digits): the name to
  // column 18, the position in 19 to 28, the size in 30 to 39, the estimate in 41 to 48.
  std::string head = format("%s %12.12s;", kind ? kind : "", name.c_str());
  head.resize(18, ' ');
  const std::string text = head + format("%10s/%10lldb%-32s", "", static_cast<long long>(size), "");
  if (full_screen_mode(ctx)) {
    put_at(ctx, row, 1, text);
  } else {
    put_at(ctx, row, 2, text);
    clear_to_end_of_line(ctx);
    // The position and estimate go on the line just written, wherever the scroll put it.
    if (new_console_line(ctx) && row > 1) --row;
  }
  std::int64_t last_position = -1, last_estimate = -1;
  update_transfer_progress(ctx, 0, last_position, size, last_estimate, row);
}

std::int64_t transfer_estimate_seconds(std::int64_t bytes_left, std::uint32_t rate) {
  if (bytes_left <= 0 || rate == 0) return 0;
  return bytes_left * 10 / rate * 100 / 95;
}

void update_transfer_progress(Context& ctx, std::int64_t position, std::int64_t& last_position,
                              std::int64_t bytes_left, std::int64_t& last_estimate, int row, std::uint32_t rate) {
  show_elapsed_time(ctx, false);
  // The console line starts a column further right than the window's.
  const int shift = full_screen_mode(ctx) ? 0 : 1;
  if (position != last_position) {
    last_position = position;
    put_at(ctx, row, 19 + shift, format("%10lld", static_cast<long long>(position)));
  }
  const std::int64_t estimate = transfer_estimate_seconds(bytes_left, rate ? rate : ctx.run.current_rate);
  if (estimate != last_estimate) {
    last_estimate = estimate;
    // Four digits of minutes (a week) at most, so that a blank always leads the field.
    const std::int64_t shown = std::min<std::int64_t>(estimate, 9999 * 60 + 59);
    put_at(ctx, row, 41 + shift,
           format("%5lld:%02lld", static_cast<long long>(shown / 60), static_cast<long long>(shown % 60)));
  }
  if (full_screen_mode(ctx)) screen_flush(ctx);
}

void show_transfer_status(Context& ctx, int row, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string text = vtext(fmt, ap, kStatusTextMax);
  va_end(ap);
  status_text(ctx, row, std::move(text));
}

void clear_transfer_row(Context& ctx, int row) {
  if (!full_screen_mode(ctx)) return;
  put_at(ctx, row, 1, std::string(72, ' '));
  screen_flush(ctx);
}

void log_transfer_line(Context& ctx, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const std::string text = vtext(fmt, ap, kTransferLogMax);
  va_end(ap);
  log_text(ctx, text);
}

int report_transfer_file_error(Context& ctx, const char* operation, const std::string& path) {
  const int err = errno;
  if (err == 0) return 0;
  before_console_line(ctx);
  report_file_error(ctx, operation, path, err);
  if (!full_screen_mode(ctx)) new_console_line(ctx);
  return err;
}

std::uint16_t log_transfer_throughput(Context& ctx, std::uint64_t bytes, std::int64_t start_ms) {
  const Throughput t = measure_throughput(bytes, start_ms, ctx.clock.monotonic_ms(),
                                          transfer_rate(ctx, static_cast<std::int64_t>(bytes), start_ms));
  log_text(ctx, format_message(ctx.msg(msg::kCPSBytesEfficiency), static_cast<unsigned long>(t.cps),
                               static_cast<unsigned long>(t.lower), static_cast<unsigned long>(t.upper),
                               static_cast<unsigned long>(bytes), static_cast<unsigned long>(t.efficiency)));
  return static_cast<std::uint16_t>(t.seconds & 0xFFFF);
}

}  // namespace sv
