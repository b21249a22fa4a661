#pragma once
// The line side shared by the Zmodem receiver and sender: bytes from the serial layer
// with time-outs in tenths, the codec's frames written to the line, the drain waits, the
// attention sequence and the status field.
#include <cstdint>
#include <string>
#include <vector>

#include "session/transfer/progress_lines.h"
#include "session/transfer/zmodem.h"
#include "session/transfer/zmodem_codec.h"

namespace sv::zmodem {

class LineSource final : public ByteSource {
 public:
  LineSource(Context& ctx, bool watch_keyboard) : ctx_(ctx), keyboard_(watch_keyboard) {}
  int next_byte(int tenths) override;
  bool escape_pressed() override;
  // What the serial layer's receive buffer holds: purged with it, so nothing is kept
  // past a purge of the input.
  std::span<const std::uint8_t> waiting() override;
  void skip(std::size_t n) override;

 private:
  Context& ctx_;
  bool keyboard_;
};

struct Link {
  Link(Context& c, ZmodemSession& s);

  Context& ctx;
  ZmodemSession& z;
  LineSource source;
  Decoder dec;
  Encoder enc;
  std::vector<std::uint8_t> out;
  Header tx_header{};
  // The file whose progress line the status texts stand beside.
  TransferFile file;
  bool file_shown = false;

  // The header reader with its faults shown and logged; the garbage allowance follows
  // the link rate.
  int get_header(Header& h);
  int read_subpacket(std::uint8_t* buf, std::size_t max);
  // One byte from the line within tenths of a second (-2 time-out, -3 carrier lost).
  int read_byte(int tenths) { return source.next_byte(tenths); }

  void send_hex_header(int type, const Header& h);
  void send_binary_header(int type, const Header& h);
  void send_subpacket(const std::uint8_t* data, std::size_t n, std::uint8_t end);
  void send_attention(const std::vector<std::uint8_t>& seq);
  void send_raw(const std::uint8_t* data, std::size_t n);
  // Waits for the driver's transmitter to empty: at most half the read time-out, then
  // the flow is restarted (a stray XOFF).
  void wait_drain();
  // Waits for the transmitter to empty or the carrier to go, at most the transmit
  // time-out; a transmitter that never empties is given up (output purged, call dropped).
  bool wait_sent();
  // Waits at most the seconds for the transmitter to empty or the carrier to go.
  void wait_sent_seconds(int seconds);
  bool carrier();
  void flow(std::uint8_t bits);
  std::uint8_t flow_control() const;

  void show_status(const std::string& text);
  void log_status(const std::string& text);
  void show_position(std::uint32_t pos, int retries);
  // The progress line of a file: begun, moved on, ended (the throughput is logged and its
  // seconds returned).
  void begin_file(TransferDirection d, const std::string& name, std::uint64_t size, std::uint32_t start);
  void update_file(std::uint32_t position);
  std::int64_t end_file(std::uint32_t position, std::uint32_t start);
  // The failure path of both ends: abort sequence with the flow restored around it.
  void abort_transfer();
  // Keyboard Escape: abort sequence and its log line.
  void keyboard_escape();
};

}  // namespace sv::zmodem
