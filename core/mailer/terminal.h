#pragma once
// Terminal mode: the mailer as a dumb terminal on its line. Bytes from the line are drawn
// through the terminal's own interpreter, typed keys go to the line, and the keys of the
// terminal key table run the commands (line settings, dialling, polls, transfers,
// capture, doorway mode, macros, a shell, leaving). A Zmodem or Hydra start seen on the
// line begins a download by itself.
#include <cstdint>
#include <optional>
#include <string>

#include "core/outbound/addresses.h"

namespace sv {

struct Context;

// Terminal command codes.
inline constexpr std::uint16_t kTermNextRate = 0xFD00;
inline constexpr std::uint16_t kTermLineFormat = 0xFD01;
inline constexpr std::uint16_t kTermBreak = 0xFD02;
inline constexpr std::uint16_t kTermNextPort = 0xFD03;
inline constexpr std::uint16_t kTermInitModem = 0xFD10;
inline constexpr std::uint16_t kTermHangUp = 0xFD11;
inline constexpr std::uint16_t kTermDial = 0xFD20;
inline constexpr std::uint16_t kTermPhoneList = 0xFD21;
inline constexpr std::uint16_t kTermPollBoss = 0xFD22;
inline constexpr std::uint16_t kTermPollNode = 0xFD23;
inline constexpr std::uint16_t kTermReceive = 0xFD30;
inline constexpr std::uint16_t kTermSend = 0xFD31;
inline constexpr std::uint16_t kTermCapture = 0xFD32;
inline constexpr std::uint16_t kTermDoorway = 0xFD33;
inline constexpr std::uint16_t kTermMacro1 = 0xFD41;
inline constexpr std::uint16_t kTermMacro9 = 0xFD49;
inline constexpr std::uint16_t kTermClear = 0xFD50;
inline constexpr std::uint16_t kTermHelp = 0xFD51;
inline constexpr std::uint16_t kTermVersion = 0xFD52;
inline constexpr std::uint16_t kTermToMailer = 0xFD60;
inline constexpr std::uint16_t kTermExit = 0xFD61;
inline constexpr std::uint16_t kTermShell = 0xFD62;

// Autostart patterns: a Zmodem ZRQINIT header and a Hydra START packet.
inline constexpr char kZmodemAutostart[] = "**\x18" "B00";
inline constexpr char kHydraAutostart[] = "\x18" "cA\\f5\\a3\x18" "a";

// Follows one autostart pattern through the bytes of the line.
class AutostartMatcher {
 public:
  explicit AutostartMatcher(std::string_view pattern) : pattern_(pattern) {}
  // True when this byte completes the pattern (the matcher starts over).
  bool feed(std::uint8_t byte);
  void reset() { pos_ = 0; }

 private:
  std::string_view pattern_;
  std::size_t pos_ = 0;
};

// Runs terminal mode until a command ends it: 0 goes on in mailer mode, 1 ends the program.
int terminal_mode(Context& ctx);
// The commands that terminal_mode does not handle itself; 1 for a code that is not one.
int terminal_command(Context& ctx, std::uint16_t code);
// A poll of one node from terminal mode.
void terminal_poll(Context& ctx, const NetAddress& address);
// Sends the language block's bytes for a key, when it has some.
void send_key_sequence(Context& ctx, std::uint16_t key);

// Text of our own on the terminal's screen (or the console outside terminal mode).
void terminal_show(Context& ctx, std::string_view text);
// Reads a line typed on the keyboard (echoed), at most max characters; Enter ends it,
// Esc abandons it (an empty line).
std::string terminal_read_line(Context& ctx, std::size_t max);
// Waits for one key, giving up time slices; the key read.
std::uint16_t terminal_wait_key(Context& ctx);

}  // namespace sv
