#pragma once
// The local keyboard: standard input in raw mode (signals kept, so Ctrl-C stays SIGINT),
// and a decoder that turns terminal key sequences into PC BIOS key codes: the character
// in the low byte, the scan code in the high byte.
#include <atomic>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include "platform/clock.h"

namespace sv {

constexpr std::uint16_t kNoKey = 0xFFFF;

// One decoding step over the bytes received so far.
struct KeyDecodeResult {
  enum Kind { kKey, kNeedMore, kNothing } kind = kNothing;
  std::uint16_t key = 0;
  std::size_t consumed = 0;
};

// Decodes the first key of bytes. With final_bytes set a lone or unfinished sequence is
// taken as it stands (ESC alone is the Esc key) instead of waiting for more.
KeyDecodeResult decode_key(std::string_view bytes, bool final_bytes);

// The BIOS code of a plain character (its scan code from the US layout).
std::uint16_t bios_key_for_char(std::uint8_t c);

class Keyboard {
 public:
  Keyboard() = default;
  ~Keyboard();
  Keyboard(const Keyboard&) = delete;
  Keyboard& operator=(const Keyboard&) = delete;

  // Reads from fd (standard input by default); a terminal is put in raw mode on first
  // use and restored at close. -1 disables the keyboard.
  void open(int fd, Clock* clock, std::atomic<std::uint8_t>* ctrl_c);
  void close();
  int fd() const { return fd_; }

  std::uint16_t peek();
  // The next key, waiting for it.
  std::uint16_t read();
  // Bytes handed in directly (tests, and tools without a terminal).
  void feed(std::string_view bytes);

 private:
  void fill();
  void decode();

  int fd_ = -1;
  bool raw_set_ = false;
  bool eof_ = false;
  Clock* clock_ = nullptr;
  std::atomic<std::uint8_t>* ctrl_c_ = nullptr;
  std::string pending_;
  std::int64_t pending_since_ = 0;
  std::deque<std::uint16_t> keys_;
  // Terminal settings before raw mode (struct termios, kept opaque here).
  alignas(8) unsigned char saved_[128] = {};
};

}  // namespace sv
