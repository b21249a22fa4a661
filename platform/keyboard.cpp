/*
 * Turns terminal bytes into 16-bit BIOS key words, scan code in the high byte and character in the
 * low. fill() and feed() bring bytes into pending_, decode() cuts keys off its front into keys_,
 * and peek() and read() take them from there. decode_key() depends only on the bytes and a flag
 * saying that no more are to be waited for; the class sets that flag from the clock and the end of
 * input. open() puts a terminal into raw mode and close() restores it.
 */
#include "platform/keyboard.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>

namespace sv {

namespace {

constexpr std::uint8_t kEsc = 0x1B;
// How long a lone ESC waits for the rest of a sequence before it counts as the Esc key.
constexpr std::int64_t kEscapeWaitMs = 60;

static_assert(sizeof(termios) <= 128, "saved terminal settings do not fit");

// Scan codes of the US layout, by character.
std::uint8_t scan_for_char(std::uint8_t c) {
  // A character's position in its row is added to the row's first scan code: s is second, so 0x1E
  // + 1 = 0x1F. The backquote ends the third row because its code, 0x29, follows the quote's 0x28.
  static const char kRow1[] = "1234567890-=";
  static const char kRow1Shift[] = "!@#$%^&*()_+";
  static const char kRow2[] = "qwertyuiop[]";
  static const char kRow2Shift[] = "QWERTYUIOP{}";
  static const char kRow3[] = "asdfghjkl;'`";
  static const char kRow3Shift[] = "ASDFGHJKL:\"~";
  static const char kRow4[] = "zxcvbnm,./";
  static const char kRow4Shift[] = "ZXCVBNM<>?";
  auto in = [c](const char* row, std::uint8_t first) -> int {
    const char* p = std::strchr(row, c);
    // strchr also finds the terminating zero, so c == 0 has to be ruled out here.
    return (p && c) ? first + static_cast<int>(p - row) : -1;
  };
  int s;
  if ((s = in(kRow1, 0x02)) >= 0 || (s = in(kRow1Shift, 0x02)) >= 0) return static_cast<std::uint8_t>(s);
  if ((s = in(kRow2, 0x10)) >= 0 || (s = in(kRow2Shift, 0x10)) >= 0) return static_cast<std::uint8_t>(s);
  if ((s = in(kRow3, 0x1E)) >= 0 || (s = in(kRow3Shift, 0x1E)) >= 0) return static_cast<std::uint8_t>(s);
  if ((s = in(kRow4, 0x2C)) >= 0 || (s = in(kRow4Shift, 0x2C)) >= 0) return static_cast<std::uint8_t>(s);
  if (c == '\\' || c == '|') return 0x2B;
  if (c == ' ') return 0x39;
  return 0;
}

std::uint16_t scan_only(std::uint8_t scan) { return static_cast<std::uint16_t>(scan << 8); }

// Function key n (1..12) with a modifier (xterm numbering: 1 none, 2 shift, 3 alt,
// 5 ctrl; combinations take the strongest of alt, ctrl, shift).
std::uint16_t function_key(int n, int mod) {
  // The parameter is one more than the bit mask: 6 gives 5, shift and ctrl, and ctrl is tested
  // before shift, so F1 becomes 0x5E00.
  int m = mod > 1 ? mod - 1 : 0;  // bit 0 shift, bit 1 alt, bit 2 ctrl
  if (n <= 10) {
    if (m & 2) return scan_only(static_cast<std::uint8_t>(0x68 + n - 1));
    if (m & 4) return scan_only(static_cast<std::uint8_t>(0x5E + n - 1));
    if (m & 1) return scan_only(static_cast<std::uint8_t>(0x54 + n - 1));
    return scan_only(static_cast<std::uint8_t>(0x3B + n - 1));
  }
  int k = n - 11;  // 0 F11, 1 F12
  if (m & 2) return scan_only(static_cast<std::uint8_t>(0x8B + k));
  if (m & 4) return scan_only(static_cast<std::uint8_t>(0x89 + k));
  if (m & 1) return scan_only(static_cast<std::uint8_t>(0x87 + k));
  return scan_only(static_cast<std::uint8_t>(0x85 + k));
}

enum class Nav { kUp, kDown, kLeft, kRight, kHome, kEnd, kPgUp, kPgDn, kIns, kDel, kCenter };

std::uint16_t nav_key(Nav k, int mod) {
  struct Codes {
    std::uint8_t plain, alt, ctrl;
  };
  // Rows follow the order of Nav, which indexes them; a new enumerator needs its row in the same
  // place.
  static constexpr Codes kCodes[] = {
      {0x48, 0x98, 0x8D}, {0x50, 0xA0, 0x91}, {0x4B, 0x9B, 0x73}, {0x4D, 0x9D, 0x74},
      {0x47, 0x97, 0x77}, {0x4F, 0x9F, 0x75}, {0x49, 0x99, 0x84}, {0x51, 0xA1, 0x76},
      {0x52, 0xA2, 0x92}, {0x53, 0xA3, 0x93}, {0x4C, 0x4C, 0x8F},
  };
  const Codes& c = kCodes[static_cast<int>(k)];
  // Shift has no column of its own: Shift+Up gives the plain 0x48E0.
  int m = mod > 1 ? mod - 1 : 0;
  if (m & 2) return scan_only(c.alt);
  if (m & 4) return scan_only(c.ctrl);
  // The BIOS gives the grey keys E0h as their character.
  return static_cast<std::uint16_t>(scan_only(c.plain) | 0xE0);
}

// Alt with a plain character: the scan code alone; digits and - = have their own codes.
std::uint16_t alt_char(std::uint8_t c) {
  if (c >= '1' && c <= '9') return scan_only(static_cast<std::uint8_t>(0x78 + c - '1'));
  if (c == '0') return scan_only(0x81);
  if (c == '-') return scan_only(0x82);
  if (c == '=') return scan_only(0x83);
  std::uint8_t s = scan_for_char(c);
  // Zero tells decode_key() that c has no Alt code, as with control characters.
  return s ? scan_only(s) : 0;
}

// Applies Alt to a key already decoded (ESC in front of a sequence).
std::uint16_t with_alt(std::uint16_t key) {
  // Codes other than those of the plain function and navigation keys stay as they are: Ctrl+Up,
  // 0x8D00, is returned unchanged.
  std::uint8_t scan = static_cast<std::uint8_t>(key >> 8);
  if (scan >= 0x3B && scan <= 0x44) return scan_only(static_cast<std::uint8_t>(scan - 0x3B + 0x68));
  if (scan == 0x85 || scan == 0x86) return scan_only(static_cast<std::uint8_t>(scan - 0x85 + 0x8B));
  switch (scan) {
    case 0x48: return nav_key(Nav::kUp, 3);
    case 0x50: return nav_key(Nav::kDown, 3);
    case 0x4B: return nav_key(Nav::kLeft, 3);
    case 0x4D: return nav_key(Nav::kRight, 3);
    case 0x47: return nav_key(Nav::kHome, 3);
    case 0x4F: return nav_key(Nav::kEnd, 3);
    case 0x49: return nav_key(Nav::kPgUp, 3);
    case 0x51: return nav_key(Nav::kPgDn, 3);
    case 0x52: return nav_key(Nav::kIns, 3);
    case 0x53: return nav_key(Nav::kDel, 3);
    default: return key;
  }
}

KeyDecodeResult key(std::uint16_t k, std::size_t n) { return {KeyDecodeResult::kKey, k, n}; }
KeyDecodeResult skip(std::size_t n) { return {KeyDecodeResult::kNothing, 0, n}; }
KeyDecodeResult need_more() { return {KeyDecodeResult::kNeedMore, 0, 0}; }

// ESC [ ... (bytes start at the '[').
KeyDecodeResult decode_csi(std::string_view s, bool final_bytes) {
  // Linux console function keys: ESC [ [ A..E.
  if (s.size() >= 2 && s[1] == '[') {
    // When nothing more will come, only the ESC is used up, as the Esc key, and the bytes behind
    // it are decoded as typed characters.
    if (s.size() < 3) return final_bytes ? key(0x011B, 1) : need_more();
    char c = s[2];
    if (c >= 'A' && c <= 'E') return key(function_key(c - 'A' + 1, 1), 4);
    return skip(4);
  }
  // Four numbers are kept; later ones are still scanned, so that the final byte is found. ESC [ 1
  // ; 5 A gives params 1 and 5, np 2, i 4 and n 6, which is Ctrl+Up.
  int params[4] = {0, 0, 0, 0};
  int np = 0;
  std::size_t i = 1;
  bool any = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c >= '0' && c <= '9') {
      // A parameter past any key's number stops growing (a pasted run of digits).
      if (np < 4 && params[np] < 100000) params[np] = params[np] * 10 + (c - '0');
      any = true;
    } else if (c == ';') {
      ++np;
    } else {
      break;
    }
  }
  if (i >= s.size()) return final_bytes ? key(0x011B, 1) : need_more();
  // np counted separators so far; one more makes it the number of parameters, and it stays 0 if
  // there were none.
  if (any || np) ++np;
  char f = s[i];
  std::size_t n = i + 2;  // with the ESC
  if (f < 0x40 || f > 0x7E) return skip(n);
  int mod = np >= 2 ? params[1] : 1;
  switch (f) {
    case 'A': return key(nav_key(Nav::kUp, mod), n);
    case 'B': return key(nav_key(Nav::kDown, mod), n);
    case 'C': return key(nav_key(Nav::kRight, mod), n);
    case 'D': return key(nav_key(Nav::kLeft, mod), n);
    case 'H': return key(nav_key(Nav::kHome, mod), n);
    case 'F': return key(nav_key(Nav::kEnd, mod), n);
    case 'E': return key(nav_key(Nav::kCenter, mod), n);
    case 'P': return key(function_key(1, mod), n);
    case 'Q': return key(function_key(2, mod), n);
    case 'R': return key(function_key(3, mod), n);
    case 'S': return key(function_key(4, mod), n);
    case 'Z': return key(scan_only(0x0F), n);  // Shift-Tab
    case '~': break;
    default: return skip(n);
  }
  switch (params[0]) {
    case 1: case 7: return key(nav_key(Nav::kHome, mod), n);
    case 2: return key(nav_key(Nav::kIns, mod), n);
    case 3: return key(nav_key(Nav::kDel, mod), n);
    case 4: case 8: return key(nav_key(Nav::kEnd, mod), n);
    case 5: return key(nav_key(Nav::kPgUp, mod), n);
    case 6: return key(nav_key(Nav::kPgDn, mod), n);
    // The numbering skips 16 and 22, so each block subtracts one more: 15 is F5, 17 is F6, 23 is
    // F11.
    case 11: case 12: case 13: case 14: case 15:
      return key(function_key(params[0] - 10, mod), n);
    case 17: case 18: case 19: case 20: case 21:
      return key(function_key(params[0] - 11, mod), n);
    case 23: case 24: return key(function_key(params[0] - 12, mod), n);
    // rxvt: shifted F3..F10 as 25..34 (F1, F2 shifted are F11, F12 there).
    case 25: case 26: return key(function_key(params[0] - 22, 2), n);
    case 28: case 29: return key(function_key(params[0] - 23, 2), n);
    case 31: case 32: case 33: case 34: return key(function_key(params[0] - 24, 2), n);
    default: return skip(n);
  }
}

// ESC O x (bytes start at the 'O').
KeyDecodeResult decode_ss3(std::string_view s, bool final_bytes) {
  std::size_t i = 1;
  int mod = 1;
  // Some terminals put a modifier digit between O and the final letter.
  if (i < s.size() && s[i] >= '2' && s[i] <= '8') mod = s[i++] - '0';
  if (i >= s.size()) return final_bytes ? key(0x011B, 1) : need_more();
  std::size_t n = i + 2;
  switch (s[i]) {
    case 'P': return key(function_key(1, mod), n);
    case 'Q': return key(function_key(2, mod), n);
    case 'R': return key(function_key(3, mod), n);
    case 'S': return key(function_key(4, mod), n);
    case 'A': return key(nav_key(Nav::kUp, mod), n);
    case 'B': return key(nav_key(Nav::kDown, mod), n);
    case 'C': return key(nav_key(Nav::kRight, mod), n);
    case 'D': return key(nav_key(Nav::kLeft, mod), n);
    case 'H': return key(nav_key(Nav::kHome, mod), n);
    case 'F': return key(nav_key(Nav::kEnd, mod), n);
    case 'E': return key(nav_key(Nav::kCenter, mod), n);
    case 'M': return key(0x1C0D, n);  // keypad Enter
    default: return skip(n);
  }
}

}  // namespace

std::uint16_t bios_key_for_char(std::uint8_t c) {
  switch (c) {
    case 0x00: return 0x0300;
    case 0x08: case 0x7F: return 0x0E08;
    case 0x09: return 0x0F09;
    case 0x0A: return 0x1C0A;
    case 0x0D: return 0x1C0D;
    case 0x1B: return 0x011B;
    default: break;
  }
  // Ctrl with a letter takes that letter's scan code: byte 3 becomes 0x2E03, from c.
  if (c >= 1 && c <= 26) return static_cast<std::uint16_t>((scan_for_char(static_cast<std::uint8_t>('a' + c - 1)) << 8) | c);
  // A byte found in no row, such as 0xE9, gets scan code 0: 0x00E9.
  return static_cast<std::uint16_t>((scan_for_char(c) << 8) | c);
}

KeyDecodeResult decode_key(std::string_view s, bool final_bytes) {
  if (s.empty()) return {};
  auto b0 = static_cast<std::uint8_t>(s[0]);
  if (b0 != kEsc) return key(bios_key_for_char(b0), 1);
  if (s.size() == 1) return final_bytes ? key(0x011B, 1) : need_more();
  char b1 = s[1];
  if (b1 == '[') return decode_csi(s.substr(1), final_bytes);
  if (b1 == 'O') {
    // ESC O alone may be Alt+O when nothing follows.
    if (s.size() == 2 && final_bytes) return key(alt_char('o'), 2);
    return decode_ss3(s.substr(1), final_bytes);
  }
  if (static_cast<std::uint8_t>(b1) == kEsc) {
    // ESC in front of a sequence: the key with Alt.
    if (s.size() == 2) return final_bytes ? key(0x011B, 1) : need_more();
    // Only the first ESC is taken; the second is judged again together with what follows it.
    if (s[2] != '[' && s[2] != 'O') return key(0x011B, 1);
    KeyDecodeResult r = decode_key(s.substr(1), final_bytes);
    // More than one byte consumed means a sequence was recognised, not the Esc key alone. For ESC
    // ESC [ A the inner call gives 0x48E0 and 3, so the result is Alt+Up, 0x9800, and 4.
    if (r.kind == KeyDecodeResult::kKey && r.consumed > 1) return key(with_alt(r.key), r.consumed + 1);
    if (r.kind == KeyDecodeResult::kNeedMore) return r;
    // The sequence is unknown or broken off: Esc is reported now, and the second ESC starts afresh
    // on the next pass.
    return key(0x011B, 1);
  }
  std::uint16_t a = alt_char(static_cast<std::uint8_t>(b1));
  if (a) return key(a, 2);
  return key(0x011B, 1);
}

Keyboard::~Keyboard() { close(); }

void Keyboard::open(int fd, Clock* clock, std::atomic<std::uint8_t>* ctrl_c) {
  // Restores a terminal opened earlier before its descriptor and settings are overwritten.
  close();
  fd_ = fd;
  clock_ = clock;
  ctrl_c_ = ctrl_c;
  eof_ = false;
  if (fd_ >= 0 && ::isatty(fd_)) {
    termios t{};
    if (::tcgetattr(fd_, &t) == 0) {
      std::memcpy(saved_, &t, sizeof t);
      termios raw = t;
      // ISIG is left as it was, so the terminal can still turn Ctrl-C into a signal. Without IXON,
      // Ctrl-S and Ctrl-Q arrive as keys; without ICRNL, Enter arrives as 0x0D.
      raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO | IEXTEN));
      raw.c_iflag &= static_cast<tcflag_t>(~(IXON | ICRNL | INLCR | IGNCR));
      raw.c_cc[VMIN] = 1;
      raw.c_cc[VTIME] = 0;
      if (::tcsetattr(fd_, TCSANOW, &raw) == 0) raw_set_ = true;
    }
  }
}

void Keyboard::close() {
  if (raw_set_) {
    termios t{};
    std::memcpy(&t, saved_, sizeof t);
    ::tcsetattr(fd_, TCSANOW, &t);
    raw_set_ = false;
  }
  fd_ = -1;
}

void Keyboard::feed(std::string_view bytes) {
  // The wait is measured from the first byte of an unfinished sequence; bytes added to it do not
  // restart it.
  if (pending_.empty() && clock_) pending_since_ = clock_->monotonic_ms();
  for (char c : bytes) {
    // A Ctrl-C that reaches us as a byte (no terminal signals) counts like the signal.
    if (c == 0x03 && ctrl_c_) {
      // Counted and dropped, so it never becomes a key; without a counter it is kept like other
      // bytes.
      ctrl_c_->fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    pending_.push_back(c);
  }
  decode();
}

void Keyboard::fill() {
  if (fd_ < 0 || eof_) return;
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    // Timeout 0 takes only what is already waiting, so peek() does not block.
    if (::poll(&p, 1, 0) <= 0 || !(p.revents & (POLLIN | POLLHUP))) break;
    char buf[256];
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n <= 0) {
      // From here on decode() stops waiting for the rest of a sequence, and read() can report the
      // end.
      eof_ = true;
      break;
    }
    feed(std::string_view(buf, static_cast<std::size_t>(n)));
    if (static_cast<std::size_t>(n) < sizeof buf) break;
  }
}

void Keyboard::decode() {
  while (!pending_.empty()) {
    // Without a clock nothing waits: a lone ESC is the Esc key at once.
    bool late = !clock_ || clock_->monotonic_ms() - pending_since_ >= kEscapeWaitMs;
    KeyDecodeResult r = decode_key(pending_, late || eof_);
    if (r.kind == KeyDecodeResult::kNeedMore) return;
    if (r.kind == KeyDecodeResult::kKey) keys_.push_back(r.key);
    // At least one byte goes each time, or the loop might never end.
    pending_.erase(0, r.consumed ? r.consumed : 1);
    if (clock_) pending_since_ = clock_->monotonic_ms();
  }
}

std::uint16_t Keyboard::peek() {
  fill();
  // Needed even when no bytes came in, because this is what turns a lone ESC into a key once its
  // wait is over.
  decode();
  return keys_.empty() ? kNoKey : keys_.front();
}

std::uint16_t Keyboard::read() {
  for (;;) {
    std::uint16_t k = peek();
    if (k != kNoKey) {
      keys_.pop_front();
      return k;
    }
    // Pending bytes keep the loop going after input has ended: their wait runs out, they decode,
    // and only then is the end reported.
    if ((fd_ < 0 || eof_) && pending_.empty()) return kNoKey;
    if (clock_) clock_->sleep_ms(5);
  }
}

}  // namespace sv
