#pragma once
// The progress lines of file transfers: one line per direction with the file's name and
// size, the position reached and the time left at the link rate, a status text beside it,
// and the throughput line logged when a file is done. In the full-screen mailer display
// the lines are rows of the "Transfer Status" window; otherwise they stand on console rows
// that move up whenever the console scrolls. Log lines and file errors written through
// here keep that layout in order.
//
// A protocol uses the first group: open the lines once, then per file begin, update after
// every block (and a status text when something happens), end when the file is complete.
// The second group is what the first is made of, for protocols that place rows themselves.
#include <cstdint>
#include <string>

namespace sv {

struct Context;

enum class TransferDirection { kSend, kReceive };

// A file on its way: the values its line last showed and when it started.
struct TransferFile {
  TransferDirection direction = TransferDirection::kSend;
  std::int64_t size = 0;
  // Where the transfer began (a resumed file starts past 0); the throughput counts from it.
  std::int64_t start_position = 0;
  std::int64_t shown_position = -1;
  std::int64_t shown_estimate = -1;
  // Monotonic milliseconds at the start.
  std::int64_t start_ms = 0;
};

// Places the two lines before the first file: in the full-screen display the status window
// is cleared and its rows 0 (send) and 1 (receive) are used; on the console a new line is
// started and both lines follow the console from there.
void transfer_lines_open(Context& ctx);

// A file starts: its line shows "Send" or "Recv", the name (12 characters), the size, the
// start position and the time the whole rest will take.
TransferFile transfer_file_begin(Context& ctx, TransferDirection direction, const std::string& name,
                                 std::int64_t size, std::int64_t start_position = 0);
// After a block: the position reached in the file (the estimate follows from size - position).
void transfer_file_update(Context& ctx, TransferFile& file, std::int64_t position);
// A short status text beside the file's line ("Timeout", "Bad CRC", ...).
void transfer_file_status(Context& ctx, const TransferFile& file, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// The file is complete at position: logs "+CPS: %lu [%lu..%lu] (%lu bytes)  Efficiency: %lu%%"
// for the bytes moved since the start position and clears the line in the full-screen
// display. Returns the seconds the file took (at least 1).
std::uint16_t transfer_file_end(Context& ctx, TransferFile& file, std::int64_t position);

// The row a direction's line stands on now (status window row, or console row).
int transfer_row(const Context& ctx, TransferDirection direction);

// The file line of a direction: "%s %12.12s;         /%8ldb," with kind, name and size at
// column 2 of a console row or column 1 of a status window row, then position 0 and the
// estimate for the whole size.
void show_transfer_file_line(Context& ctx, const char* kind, const std::string& name, std::int64_t size,
                             int row);
// Position at column 20 and the estimate "%4d:%02d" at column 39, each only when it changed.
// rate: bits per second for the estimate (0: the connect rate).
void update_transfer_progress(Context& ctx, std::int64_t position, std::int64_t& last_position,
                              std::int64_t bytes_left, std::int64_t& last_estimate, int row,
                              std::uint32_t rate = 0);
// The rate a transfer's figures are given at: the connect rate, except on a network line,
// whose nominal rate says nothing of its pace: there the bits moved a second, once a
// second of the transfer has passed.
std::uint32_t transfer_rate(Context& ctx, std::int64_t moved, std::int64_t start_ms);
// A status text (at most 127 characters, padded to 25) at column 49 of the row.
void show_transfer_status(Context& ctx, int row, const char* format, ...) __attribute__((format(printf, 3, 4)));
// Blanks a status window row (nothing on the console).
void clear_transfer_row(Context& ctx, int row);
// Logs a formatted line (at most 255 characters; a '%' in an argument stays as it is)
// without breaking the console's progress lines.
void log_transfer_line(Context& ctx, const char* format, ...) __attribute__((format(printf, 2, 3)));
// When errno is set: the "!Error n, Can't <operation> <path>" line, placed like a log line.
// Returns the errno value found (0: nothing was reported).
int report_transfer_file_error(Context& ctx, const char* operation, const std::string& path);
// Logs the throughput of bytes moved since start_ms (monotonic); returns the seconds.
std::uint16_t log_transfer_throughput(Context& ctx, std::uint64_t bytes, std::int64_t start_ms);
// Seconds that bytes take at the link rate, taken as 95 % of it.
std::int64_t transfer_estimate_seconds(std::int64_t bytes_left, std::uint32_t rate);

}  // namespace sv
