#pragma once
// The serial layer: one open port behind a 128-byte receive and a 128-byte transmit
// buffer of our own, timed and untimed reads, single, buffered, block and paced sends,
// purges, line status with the carrier test, line parameters, break, flow control, the
// driver information block and the one-line driver description.
#include <array>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "platform/fossil_driver.h"

namespace sv {

struct Context;

// The driver information block (19 bytes in the classic layout; the identification is
// held as text here, not as a pointer).
struct FossilInfo {
  std::uint16_t strsiz = 19;
  std::uint8_t majver = 0;
  std::uint8_t minver = 0;
  std::string ident;
  std::uint16_t ibufr = 0, ifree = 0, obufr = 0, ofree = 0;
  std::uint8_t swidth = 0, sheight = 0, baud = 0;
};

constexpr std::size_t kLineBufferSize = 128;

struct SerialState {
  FossilDriver driver;
  std::uint16_t open_port = 0;
  std::array<std::uint8_t, kLineBufferSize> line_in_buffer{};
  // The next byte to hand out, and how many are left, each a full word of its own: a
  // transfer takes a byte per call, and a narrow or shared field stalls every one of
  // them on the store of the one before.
  const std::uint8_t* line_in_next = line_in_buffer.data();
  std::uint32_t line_in_count = 0;
  std::array<std::uint8_t, kLineBufferSize> line_out_buffer{};
  std::uint16_t line_out_count = 0;
  std::int16_t fossil_char_mode = 1;
  std::uint16_t tx_timeout = 0;
  std::uint16_t line_word_length = 3;
  std::uint16_t line_parity = 0;
  std::uint16_t line_stop_bits = 0;
  FossilInfo fossil_info;
  // Descriptors handed to the idle step, so they can be taken back when they change.
  std::vector<int> watched_fds;
  std::uint64_t watch_generation = ~std::uint64_t{0};
  int watched_keyboard = -1;
  // The screen layer's cursor and character output; unset, the console gets ANSI.
  std::function<void(Context&, int column, int row)> screen_set_cursor;
  std::function<int(Context&)> screen_cursor_row, screen_cursor_col;
  std::function<void(Context&, std::uint8_t ch, bool ansi)> screen_put;
  int cursor_row = 0, cursor_col = 0;
};

// One driver function with AH = function, AL = value; returns AX.
std::uint16_t fossil_request(Context& ctx, std::uint8_t function, std::uint8_t value);

std::uint16_t fossil_init(Context& ctx, std::uint16_t port, std::uint16_t tx_timeout);
void fossil_deinit(Context& ctx);
void fossil_get_info(Context& ctx);
// The one-line driver description (with its leading blank).
std::string fossil_ident_text(Context& ctx);
void fossil_ident_line(Context& ctx, int to_log);
std::uint16_t set_line_params(Context& ctx, std::uint8_t code);
std::uint16_t fossil_restart_flow(Context& ctx);
std::uint16_t line_status(Context& ctx);
// A received byte waits to be read, by the status word.
bool byte_waiting(Context& ctx);
// Carrier present by the status word and the Carrier mask.
bool line_has_carrier(Context& ctx);
// The line is a call that already stands on standard input and output: it is answered
// at once, and standard output carries the call alone.
bool line_is_standing_call(Context& ctx);
// The line is a network connection (the TCP line).
bool line_is_network(Context& ctx);
// Why the line's last dial failed, when the line knows (a refused connection).
std::string line_dial_failure(Context& ctx);

// Every byte of a transfer passes these, so a byte in the local buffer is handed out
// in the caller (the definitions follow the context, in core/context.h); the waits and
// refills are here.
inline int timed_read_byte(Context& ctx, unsigned seconds);
inline int read_byte(Context& ctx);
inline int peek_byte(Context& ctx);
int timed_read_byte_wait(Context& ctx, unsigned seconds);
int read_byte_wait(Context& ctx);
int peek_byte_fill(Context& ctx);
inline int take_buffered_byte(SerialState& s) {
  --s.line_in_count;
  return *s.line_in_next++;
}
void fossil_purge_input(Context& ctx);
void fossil_purge_output(Context& ctx);
void send_byte(Context& ctx, std::uint8_t byte);
void buffered_send_byte(Context& ctx, std::uint8_t byte);
void flush_send_buffer(Context& ctx);
void fossil_block_write(Context& ctx, const std::uint8_t* buffer, std::size_t length, bool watch_carrier);
std::size_t paced_block_send(Context& ctx, const std::uint8_t* buffer, std::size_t length, std::time_t deadline);
std::uint16_t output_pending(Context& ctx);
std::uint16_t output_room(Context& ctx);
void fossil_send_break(Context& ctx, int on);
void fossil_set_cursor(Context& ctx, int column, int row);
int fossil_cursor_row(Context& ctx);
int fossil_cursor_col(Context& ctx);

}  // namespace sv
