/*
 * Runs a dial script against the modem, line by line, until it declares the line ready or fails.
 * run_dial_script splits the quoted number and gives the parts to one ScriptRun, whose run loop
 * reads the next line that begins with a letter and calls the first handler in kCommands whose
 * word it begins with. A handler answers 0 to fail the script and non-zero to go on, and only the
 * session handler lets the run succeed. Patterns must be set before a wait; wait leaves the
 * matching slot in last_match for a later if. The master timer is checked after each command.
 */
#include "core/mailer/scripts.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <optional>
#include <vector>

#include "core/config/config_syntax.h"
#include "core/context.h"
#include "core/file_helpers.h"
#include "core/lang/message_ids.h"
#include "core/line/modem.h"
#include "core/line/rates.h"
#include "core/line/serial.h"
#include "core/log/log.h"
#include "core/mailer/handoff.h"
#include "core/mailer/programs.h"
#include "core/screen/display.h"
#include "core/screen/virtual_screen.h"
#include "core/text.h"
#include "core/timers.h"
#include "platform/dos_path.h"

namespace sv {

namespace {

constexpr std::size_t kAreaCodeMax = 10;
constexpr std::size_t kLineMax = 255;
constexpr std::size_t kLabelNameMax = 20;
constexpr std::size_t kLabelMax = 50;
// One slot for each digit that pattern accepts, '0' to '8'. The check there and this size must
// change together, or the index runs past the array.
constexpr std::size_t kPatternSlots = 9;
constexpr std::size_t kPatternMax = 20;
constexpr std::size_t kShownLineMax = 99;
// Hundredths: the wait without seconds, the longest a timer counts, a dial's result.
constexpr std::uint32_t kDefaultWait = 4000;
constexpr std::uint32_t kLongestTimer = 0xFFFF;
constexpr std::uint32_t kDialWait = 7500;
constexpr std::uint16_t kTransmitTimeout = 6000;
// Only looks whether a key is there and leaves it in the buffer, so a key that ends a wait can
// still be read afterwards.
constexpr std::uint8_t kKeyPeek = 0x0D;
constexpr std::uint8_t kScreenOut = 0x15;
constexpr std::uint8_t kSetDtr = 0x06;

// What the text of an argument reads as a number the way "%ld" reads it: blanks
// skipped, a sign, digits. nullopt when no digit is there.
std::optional<long> leading_number(std::string_view text, std::size_t* end = nullptr) {
  std::size_t p = 0;
  while (p < text.size() && std::isspace(static_cast<unsigned char>(text[p]))) ++p;
  bool negative = false;
  if (p < text.size() && (text[p] == '-' || text[p] == '+')) negative = text[p++] == '-';
  if (p >= text.size() || !std::isdigit(static_cast<unsigned char>(text[p]))) return std::nullopt;
  long v = 0;
  while (p < text.size() && std::isdigit(static_cast<unsigned char>(text[p]))) {
    // From nine digits on, further digits are skipped but not added, so the value stays within
    // 999999999 and fits a 32-bit long. "1234567890" reads as 123456789, and p still ends behind
    // the last digit.
    if (v < 100000000) v = v * 10 + (text[p] - '0');
    ++p;
  }
  // Set only when a number was found, so a caller must test the result before it uses the
  // position.
  if (end) *end = p;
  return negative ? -v : v;
}

// Seconds as the 16-bit hundredths the timers take: never more than 655.35 seconds.
std::uint32_t seconds_to_hundredths(long seconds) {
  // Zero, negative and absent numbers all end up as 0 here, which wait takes as its default and
  // timer as no timer at all. At the other end 700 seconds would be 70000 and becomes 65535.
  if (seconds <= 0) return 0;
  return static_cast<std::uint32_t>(std::min<long>(seconds * 100, kLongestTimer));
}

// The text behind the first blank after `from`, its blanks skipped.
std::string_view after_first_blank(std::string_view text, std::size_t from) {
  std::size_t p = text.find(' ', std::min(from, text.size()));
  if (p == std::string_view::npos) return {};
  while (p < text.size() && text[p] == ' ') ++p;
  return text.substr(p);
}

// A label that the run has already read past. Jumping back to it needs both values: position for
// the file and line for the number shown in the log and on the screen.
struct Label {
  std::string name;
  long position = 0;  // in the file, after the label line
  int line = 0;
};

struct PatternSlot {
  std::string text;
  // Stays below text.size() between bytes, because a full match ends the wait and every slot is
  // then set back to 0. The comparison in wait relies on this when it indexes text.
  std::size_t matched = 0;  // characters of text matched so far
};

class ScriptRun;
using Handler = int (ScriptRun::*)(std::string_view argument);

struct Command {
  std::string_view word;
  Handler run;
};

// The state of one script run. It owns the open file, so it is used in place and not copied: a
// second instance would close the same file again.
class ScriptRun {
 public:
  ScriptRun(Context& c, ScriptNumber n) : ctx(c), number(std::move(n)) {}
  ~ScriptRun() {
    if (file) std::fclose(file);
  }
  int run();

  int download(std::string_view);
  int upload(std::string_view);
  int baud(std::string_view);
  int xmit(std::string_view);
  int rawxmit(std::string_view);
  int pattern(std::string_view);
  int wait(std::string_view);
  int dial(std::string_view);
  int areacode(std::string_view);
  int phone(std::string_view);
  int carrier(std::string_view);
  int session(std::string_view);
  int if_(std::string_view);
  int goto_(std::string_view);
  int timer(std::string_view);
  int speed(std::string_view);
  int break_(std::string_view);
  int comm(std::string_view);
  int dos(std::string_view);
  int abort(std::string_view);
  int port(std::string_view);
  int no_wazoo(std::string_view);
  int no_emsi(std::string_view);

 private:
  Context& ctx;
  ScriptNumber number;
  // Open between open_script and the end of run. run sets it back to null after closing, which
  // keeps the destructor from closing it twice.
  std::FILE* file = nullptr;
  int line_number = 0;
  // The slot that ended the latest wait, or -1 when that wait ended without a match or no wait has
  // run yet.
  int last_match = -1;
  std::vector<Label> labels;
  bool labels_overflowed = false;
  std::array<PatternSlot, kPatternSlots> slots{};
  // Empty until a timer command with a positive number sets it; a later one replaces it. Without
  // it a script has no overall time limit.
  std::optional<Timer> master;
  bool done = false;
  bool network_noted = false;

  bool open_script();
  bool read_line(std::string& line);
  bool next_command(std::string& line);
  bool record_label(const std::string& line);
  int go_to_label(std::string_view name);
  void show_line(const std::string& line);
  bool master_expired() { return master && timer_expired(ctx, *master); }
  // BREAK, the data format and the rate mean nothing on a network line: said once.
  bool network_line(const char* what);
};

// In this order: a line runs the first command it begins with.
constexpr Command kCommands[] = {
    {"download", &ScriptRun::download}, {"upload", &ScriptRun::upload},     {"baud", &ScriptRun::baud},
    {"xmit", &ScriptRun::xmit},         {"rawxmit", &ScriptRun::rawxmit},   {"pattern", &ScriptRun::pattern},
    {"wait", &ScriptRun::wait},         {"dial", &ScriptRun::dial},         {"areacode", &ScriptRun::areacode},
    {"phone", &ScriptRun::phone},       {"carrier", &ScriptRun::carrier},   {"session", &ScriptRun::session},
    {"if", &ScriptRun::if_},            {"goto", &ScriptRun::goto_},        {"timer", &ScriptRun::timer},
    {"speed", &ScriptRun::speed},       {"break", &ScriptRun::break_},      {"comm", &ScriptRun::comm},
    {"dos", &ScriptRun::dos},           {"abort", &ScriptRun::abort},       {"port", &ScriptRun::port},
    {"NoWaZOO", &ScriptRun::no_wazoo},  {"NoEMSI", &ScriptRun::no_emsi},
};

// Texts sent with these carry gateway passwords: never shown.
bool masked_command(std::string_view line) { return istarts_with(line, "xmit") || istarts_with(line, "rawxmit"); }

// Puts the line on the first row of the status window in full-screen mailer or single-poll
// operation, and on the console otherwise. The text is padded and cut to script_text_width, so a
// shorter line wipes out the longer one before it.
void ScriptRun::show_line(const std::string& line) {
  std::string text = line;
  if (masked_command(line)) {
    // The length of the command word, which stays readable while the rest is replaced: "xmit
    // secret" is shown as "xmit ********". A bare command gets no stars.
    const std::size_t word = istarts_with(line, "xmit") ? 4 : 7;
    text = line.substr(0, word) + (line.size() > word ? " ********" : "");
  }
  const int width = std::max(ctx.screen.vs.script_text_width, 0);
  std::string shown = format("Script Line %03d: %-*.*s", line_number, width, width, text.c_str());
  if (shown.size() > kShownLineMax) shown.resize(kShownLineMax);
  const Settings& s = ctx.settings;
  if (s.full_screen && (s.mailer_mode || ctx.run.single_poll) && ctx.screen.status_window) {
    window_puts_at(ctx, *ctx.screen.status_window, 1, 1, shown);
    return;
  }
  console_print_line(ctx, shown.c_str());
}

bool ScriptRun::read_line(std::string& line) {
  // Every line is read through here, by the run loop and by label searches alike, so line_number
  // and the display also follow lines that a jump skips over.
  if (!read_line_bounded(file, line, kLineMax)) return false;
  ++line_number;
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  show_line(line);
  return true;
}

bool ScriptRun::record_label(const std::string& line) {
  // Names are cut to 20 characters here and in go_to_label in the same way, so a longer name still
  // finds its label. Two labels that differ only after that count as one, and the first one is
  // kept.
  const std::string name = line.substr(1, kLabelNameMax);
  // A label met again (a loop passes it each time) is known already.
  for (const Label& l : labels)
    if (iequal(l.name, name)) return true;
  if (labels.size() >= kLabelMax) {
    log_msg(ctx, msg::kTooManyLabelsScript);
    labels_overflowed = true;
    return false;
  }
  // The line has just been read, so ftell gives the start of the line after the label. A jump
  // therefore goes on with the next command and does not meet the label again.
  labels.push_back({name, std::ftell(file), line_number});
  return true;
}

// Lines that begin with neither a letter nor a ':' are passed over, which leaves room for comments
// and blank lines. False means the end of the file or a full label table, and both end the run.
bool ScriptRun::next_command(std::string& line) {
  while (read_line(line)) {
    if (!line.empty() && std::isalpha(static_cast<unsigned char>(line[0]))) return true;
    if (!line.empty() && line[0] == ':' && !record_label(line)) return false;
  }
  return false;
}

// Looks among the labels already passed first, then reads on from the current position. That is
// enough because both reading loops record each label they meet, so an unknown one can only lie
// ahead. The search moves the file to its end when the label does not exist, and the 0 then fails
// the script.
int ScriptRun::go_to_label(std::string_view wanted) {
  const std::string name(wanted.substr(0, kLabelNameMax));
  for (const Label& l : labels) {
    if (!iequal(l.name, name)) continue;
    if (std::fseek(file, l.position, SEEK_SET) != 0) return 0;
    // Without this the numbers in the log would keep counting up after a jump back.
    line_number = l.line;
    return 1;
  }
  std::string line;
  while (read_line(line)) {
    if (line.empty() || line[0] != ':') continue;
    if (!record_label(line)) return 0;
    if (iequal(line.substr(1, kLabelNameMax), name)) return 1;
  }
  return 0;
}

// True tells the caller to skip its work and answer 1, so one script can serve both a modem and a
// network line. The flag is shared by baud, break and comm, so only the first of them is logged in
// a run.
bool ScriptRun::network_line(const char* what) {
  if (ctx.serial.driver.has_serial_signals()) return false;
  if (!network_noted) log_line(ctx, "#Script line %d: %s does nothing on a network line.", line_number, what);
  network_noted = true;
  return true;
}

// --- The commands ----------------------------------------------------------------------

// The terminal's transfers (SEAlink or Zmodem), reached through the terminal's hooks.
int ScriptRun::download(std::string_view a) {
  a = skip_blanks(a);
  const char letter = a.empty() ? 0 : static_cast<char>(std::toupper(static_cast<unsigned char>(a[0])));
  // Only S and Z, in either case, are accepted. Another letter, an empty argument or a hook that
  // is not set fails the script.
  if ((letter != 'S' && letter != 'Z') || !ctx.terminal.hooks.receive_files) return 0;
  return ctx.terminal.hooks.receive_files(ctx, std::string(), static_cast<std::uint8_t>(letter), false);
}

int ScriptRun::upload(std::string_view a) {
  a = skip_blanks(a);
  const char letter = a.empty() ? 0 : static_cast<char>(std::toupper(static_cast<unsigned char>(a[0])));
  const std::size_t blank = a.find(' ');
  // The file name is whatever follows the first blank after the letter, so "Z file.zip" sends
  // file.zip. Unlike download, an upload without a name fails.
  const std::string_view name = blank == std::string_view::npos ? std::string_view() : skip_blanks(a.substr(blank));
  if ((letter != 'S' && letter != 'Z') || name.empty() || !ctx.terminal.hooks.send_files) return 0;
  return ctx.terminal.hooks.send_files(ctx, std::string(name), static_cast<std::uint8_t>(letter), false);
}

int ScriptRun::baud(std::string_view a) {
  if (network_line("baud")) return 1;
  const long rate = leading_number(a).value_or(0);
  // No number, or 0, leaves the rate as it is and the script goes on.
  if (rate == 0) return 1;
  return set_port_rate(ctx, static_cast<std::uint32_t>(rate), 0) ? 1 : 0;
}

int ScriptRun::xmit(std::string_view a) {
  send_modem_string(ctx, a, true);
  return 1;
}

int ScriptRun::rawxmit(std::string_view a) {
  // Each character goes out as it stands, while xmit passes its text through send_modem_string
  // first.
  for (char c : a) send_byte(ctx, static_cast<std::uint8_t>(c));
  return 1;
}

int ScriptRun::pattern(std::string_view a) {
  if (a.empty() || a[0] < '0' || a[0] > '8') return 0;
  PatternSlot& slot = slots[static_cast<std::size_t>(a[0] - '0')];
  // The character after the digit is skipped as the separator: "1 CONNECT" puts "CONNECT" into
  // slot 1. A digit alone empties the slot, and wait passes over empty slots. Text beyond 20
  // characters is dropped.
  slot.text = std::string(a.size() > 2 ? a.substr(2, kPatternMax) : std::string_view());
  slot.matched = 0;
  return 1;
}

// Waits until a slot's text has arrived in full. Silence for the given time, a key or the master
// timer ends it without a match; it then jumps to the label behind the number, or fails when none
// is given. "wait 30 busy" goes to busy after 30 quiet seconds, and "wait busy" does so after the
// default 40.
int ScriptRun::wait(std::string_view a) {
  last_match = -1;
  const std::uint32_t given = seconds_to_hundredths(leading_number(a).value_or(0));
  const std::uint32_t hundredths = given ? given : kDefaultWait;
  Timer quiet = timer_set(ctx, hundredths);
  console_puts(ctx, "\r\n");
  clear_to_end_of_line(ctx);
  // Ten columns are kept free, so an 80-column screen breaks the echo after 70 characters. The
  // lower bound of 1 covers very narrow screens.
  const int wrap = std::max((ctx.screen.vs.cols > 0 ? ctx.screen.vs.cols : 80) - 10, 1);
  int echoed = 0;
  int matched = -1;
  while (matched < 0 && !timer_expired(ctx, quiet) && fossil_request(ctx, kKeyPeek, 0) == kNoKey && !master_expired()) {
    // With nothing to read, the time slice is given away so that the loop does not keep the
    // processor busy.
    if (ctx.serial.line_in_count == 0 && !byte_waiting(ctx)) {
      give_time_slice(ctx);
      continue;
    }
    // Restarted with each arriving byte, so the time measures silence and not the length of the
    // wait. A remote that keeps sending is bounded only by the master timer, a match or a key.
    quiet = timer_set(ctx, hundredths);
    const int b = read_byte(ctx);
    if (b <= 0) continue;
    // What the remote sends reaches the screen as plain text only.
    const int shown = b & 0x7F;
    if (shown >= 0x20 && shown < 0x7F) {
      fossil_request(ctx, kScreenOut, static_cast<std::uint8_t>(shown));
      if (++echoed >= wrap) {
        console_puts(ctx, "\r");
        clear_to_end_of_line(ctx);
        console_puts(ctx, "(cont): ");
        echoed = 0;
      }
    }
    // All slots are followed at the same time on the same byte. When two would be complete
    // together, the lower number wins because the loop stops at the first. The byte is compared
    // with all eight bits, not with the seven that are shown.
    for (std::size_t i = 0; i < slots.size() && matched < 0; ++i) {
      PatternSlot& slot = slots[i];
      if (slot.text.empty()) continue;
      if (static_cast<char>(b) != slot.text[slot.matched]) {
        slot.matched = 0;
        continue;
      }
      if (++slot.matched == slot.text.size()) matched = static_cast<int>(i);
    }
  }
  // Progress does not carry over: the next wait starts each pattern from its first character.
  for (PatternSlot& slot : slots) slot.matched = 0;
  if (matched >= 0) {
    last_match = matched;
    return 1;
  }
  std::size_t p = 0;
  while (p < a.size() && std::isdigit(static_cast<unsigned char>(a[p]))) ++p;
  while (p < a.size() && a[p] == ' ') ++p;
  return p < a.size() ? go_to_label(a.substr(p)) : 0;
}

int ScriptRun::dial(std::string_view) {
  send_modem_string(ctx, std::string_view(number.dial_text), false);
  send_modem_char(ctx, '\r');
  // Bounded by the master timer as every wait of a script is.
  std::uint32_t limit = kDialWait;
  if (master) {
    // The timer holds milliseconds and the limit hundredths, hence the division: 12340 ms left
    // gives 1234. The clamp turns an expired timer into 0 and keeps a long one at 75 seconds.
    const std::int64_t left = (*master - ctx.clock.monotonic_ms()) / 10;
    limit = static_cast<std::uint32_t>(std::clamp<std::int64_t>(left, 0, kDialWait));
  }
  if (wait_modem_result(ctx, limit) != kModemConnect) return 0;
  // Two seconds of rest after the connect before the next command runs.
  pause_tenths(ctx, 20);
  return 1;
}

int ScriptRun::areacode(std::string_view) {
  send_modem_string(ctx, std::string_view(number.area_code), false);
  return 1;
}

int ScriptRun::phone(std::string_view) {
  send_modem_string(ctx, std::string_view(number.phone), false);
  return 1;
}

// The masked status bits are the answer themselves: with none of them set the result is 0 and the
// script fails.
int ScriptRun::carrier(std::string_view) { return line_status(ctx) & ctx.settings.carrier_mask; }

int ScriptRun::session(std::string_view) {
  // Makes the run loop stop after this command. It is also the mark that run needs before it
  // reports success.
  done = true;
  return 1;
}

// A condition that does not hold, or cannot be read, answers 1 and the script goes on with the
// next line. With "2 busy" the jump to busy is taken when slot 2 ended the last wait; with
// "BPS9600 fast" it is taken at a current rate of 9600. A condition that holds but names an
// unknown label fails the script.
int ScriptRun::if_(std::string_view a) {
  std::size_t p = 0;
  while (p < a.size() && a[p] == ' ') ++p;
  const std::string_view arg = a.substr(p);
  if (istarts_with(arg, "BPS")) {
    const auto rate = leading_number(arg.substr(3));
    if (!rate || static_cast<unsigned long>(*rate) != ctx.run.current_rate) return 1;
    return go_to_label(after_first_blank(arg, 3));
  }
  std::size_t end = 0;
  const auto slot = leading_number(arg, &end);
  if (!slot) return 1;
  if (*slot != last_match) return 1;
  return go_to_label(after_first_blank(arg, end));
}

int ScriptRun::goto_(std::string_view a) { return go_to_label(a); }

int ScriptRun::timer(std::string_view a) {
  const std::uint32_t h = seconds_to_hundredths(leading_number(a).value_or(0));
  if (h) master = timer_set(ctx, h);
  return 1;
}

int ScriptRun::speed(std::string_view) {
  // Sent in hundreds: a current rate of 9600 goes out as "96".
  const std::string rate = format("%ld", static_cast<long>(ctx.run.current_rate / 100));
  send_modem_string(ctx, std::string_view(rate), false);
  return 1;
}

int ScriptRun::break_(std::string_view a) {
  if (network_line("break")) return 1;
  if (ctx.serial.fossil_char_mode) {
    log_msg(ctx, msg::kRevision3FossilDoesNot);
    return 1;
  }
  const long h = leading_number(a).value_or(0);
  // The argument is in hundredths of a second. Without a positive number the break lasts 100,
  // which is one second.
  send_break_for(ctx, h > 0 ? static_cast<std::uint32_t>(std::min<long>(h, kLongestTimer)) : 100);
  return 1;
}

int ScriptRun::comm(std::string_view a) {
  if (network_line("comm")) return 1;
  SerialState& s = ctx.serial;
  std::size_t end = 0;
  const auto bits = leading_number(a, &end);
  // Encoded as the line settings expect it: 7 data bits become 2, and any other number becomes 3.
  // "7E1" gives word length 2, parity 0x18 and stop bits 0. Parts that are left out keep their
  // earlier setting.
  if (bits) s.line_word_length = *bits == 7 ? 2 : 3;
  if (bits && end < a.size()) {
    switch (std::toupper(static_cast<unsigned char>(a[end]))) {
      case 'N': s.line_parity = 0; break;
      case 'O': s.line_parity = 0x08; break;
      case 'E': s.line_parity = 0x18; break;
      default: break;
    }
    if (const auto stop = leading_number(a.substr(end + 1))) s.line_stop_bits = *stop == 1 ? 0 : 0x04;
  }
  // The fields above only hold the wanted format; this call brings them to the port.
  apply_line_rate(ctx);
  return 1;
}

int ScriptRun::dos(std::string_view a) {
  // Must be paired with resume_after_spawn around the command, or the mailer would not get back
  // what it released. The outcome of the command does not affect the script.
  release_for_spawn(ctx);
  set_cursor_visible(ctx, 1);
  run_command(ctx, std::string(a));
  resume_after_spawn(ctx);
  return 1;
}

int ScriptRun::abort(std::string_view a) {
  int h1 = 0, m1 = 0, h2 = 0, m2 = 0;
  const std::string text(a);
  if (std::sscanf(text.c_str(), "%d:%d %d:%d", &h1, &m1, &h2, &m2) != 4) return 0;
  const std::tm now = ctx.clock.local_time();
  // Inside the window the answer is 0 and the script fails, and outside it the script goes on. A
  // window that cannot be read as two times fails it as well.
  return in_time_window(h1 * 60 + m1, h2 * 60 + m2, now.tm_hour * 60 + now.tm_min) ? 0 : 1;
}

int ScriptRun::port(std::string_view a) {
  const long wanted = leading_number(a).value_or(0);
  if (wanted < 1 || wanted > 0xFFFF) return 0;
  Settings& s = ctx.settings;
  const auto previous = s.port;
  fossil_deinit(ctx);
  // Scripts count ports from 1, while the setting counts from 0.
  s.port = static_cast<decltype(s.port)>(wanted - 1);
  if (fossil_init(ctx, static_cast<std::uint16_t>(s.port), kTransmitTimeout) != kDriverPresent) {
    // When the new port has no driver, the old one is set up again before the script fails, so the
    // mailer is not left without a line.
    s.port = previous;
    fossil_init(ctx, static_cast<std::uint16_t>(s.port), kTransmitTimeout);
    return 0;
  }
  apply_line_rate(ctx);
  // The new port has just been opened, so the line format and rate are applied and DTR is raised
  // here before the script goes on.
  fossil_request(ctx, kSetDtr, 1);
  return 1;
}

int ScriptRun::no_wazoo(std::string_view) {
  ++ctx.run.session_no_wazoo;
  return 1;
}

int ScriptRun::no_emsi(std::string_view) {
  ++ctx.run.session_no_emsi;
  return 1;
}

// --- The run ---------------------------------------------------------------------------

bool ScriptRun::open_script() {
  const Settings& s = ctx.settings;
  // Nothing is put between directory and name, so the directory has to end in a separator.
  const std::string dir = s.script_path.value_or(s.config_dir);
  const std::string path = dir + number.name;
  // The name comes from the nodelist: a plain file name, looked up in the directory only.
  if (!plain_script_name(number.name)) {
    log_line(ctx, "!Script name '%s' refused: not a plain file name.", number.name.c_str());
    return false;
  }
  // Opened in binary mode so that the positions kept for labels are plain byte offsets. read_line
  // strips the line ends for the same reason.
  file = fopen_shared(ctx, path, "rb", kShareDenyNone);
  if (!file) log_msg(ctx, msg::kCouldNotOpenScript, path.c_str());
  return file != nullptr;
}

int ScriptRun::run() {
  log_msg(ctx, msg::kDialingScript, number.dial_text.c_str(), number.name.c_str());
  if (!open_script()) return 0;
  int result = 0;
  std::string line;
  while (next_command(line)) {
    result = 0;
    bool known = false;
    for (const Command& c : kCommands) {
      if (!istarts_with(line, c.word)) continue;
      // One character after the word is dropped as the separator, whatever it is; "goto top"
      // leaves "top". A word with nothing behind it gets an empty argument.
      const std::string_view argument =
          line.size() > c.word.size() ? std::string_view(line).substr(c.word.size() + 1) : std::string_view();
      result = (this->*c.run)(argument);
      known = true;
      break;
    }
    if (!known) result = 0;
    // Checked after the handler, so an expired timer also turns a session or a successful jump
    // into a failure.
    if (master_expired()) {
      log_msg(ctx, msg::kMasterScriptTimerExpired);
      result = 0;
    }
    if (result == 0 || done) break;
  }
  // A script that reaches the end of its file without session has failed, even when its last
  // command succeeded.
  if (!done) result = 0;
  std::fclose(file);
  file = nullptr;
  if (result == 0) {
    log_msg(ctx, msg::kScriptFailedLine, number.name.c_str(), line_number);
    fossil_request(ctx, kSetDtr, 0);
    pause_tenths(ctx, 1);
  }
  return result;
}

}  // namespace

// For "\"bbs\"040-123456" the name is bbs, the dial text 040-123456, the area code 040 and the
// phone 123456. Only the first '-' divides, so later ones stay in the phone. Without a '-' the
// area code is the first ten characters of the dial text and the phone stays empty.
std::optional<ScriptNumber> split_script_number(std::string_view number) {
  number = number.substr(0, number.find_first_of("\r\n"));
  if (number.empty() || number[0] != '"') return std::nullopt;
  const std::size_t close = number.find('"', 1);
  if (close == std::string_view::npos) return std::nullopt;
  ScriptNumber n;
  n.name = std::string(number.substr(1, std::min<std::size_t>(close - 1, kScriptNameMax)));
  n.dial_text = std::string(number.substr(close + 1));
  const std::size_t dash = n.dial_text.find('-');
  n.area_code = n.dial_text.substr(0, std::min(dash, kAreaCodeMax));
  if (dash != std::string::npos) n.phone = n.dial_text.substr(dash + 1);
  return n;
}

// Times before start are moved to the next day. For 23:00 to 01:00 the window is 1380 to 1500, and
// 00:30 becomes 1470 and lies inside. For 09:00 to 17:00, 08:00 becomes 1920 and lies outside.
// Equal start and end cover just that one minute.
bool in_time_window(int start, int end, int now) {
  if (end < start) end += 1440;
  if (now < start) now += 1440;
  return start <= now && now <= end;
}

int run_dial_script(Context& ctx, std::string_view number) {
  auto parts = split_script_number(number);
  // Without its closing quote the script fails before it starts, silently.
  if (!parts) return 0;
  ScriptRun run(ctx, std::move(*parts));
  return run.run();
}

}  // namespace sv
