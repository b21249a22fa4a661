/*
 * Turns received bytes into Zmodem headers and subpackets, and headers and data into bytes to
 * send. On the way in, get_header() finds a frame start in the noise and hands over to the reader
 * for its form; read_subpacket() then relies on the frame kind that header left behind to pick the
 * CRC width. On the way out, the header written last sets tx_crc32, which subpacket() follows, so
 * a header has to come before its data in both directions. Every escaped byte written updates
 * last_sent, because one escape rule depends on the byte before.
 */
#include "session/transfer/zmodem_codec.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "core/checksums.h"
#include "core/text.h"

namespace sv::zmodem {

namespace {

// A CRC-32 run over the data and then over its own complemented CRC, low byte first, ends at this
// constant when nothing was damaged. The readers can therefore feed the received CRC bytes into
// the same run instead of assembling and comparing a value.
constexpr std::uint32_t kCrc32Residue = 0xDEBB20E3;

// 1: always escaped; 2: escaped right after an at sign (so "@\r" never reaches a modem
// as a command end); 0: sent as it is.
constexpr std::array<std::uint8_t, 256> kEscapeKind = [] {
  std::array<std::uint8_t, 256> t{};
  for (int b : {0x10, 0x11, 0x13, 0x18, 0x90, 0x91, 0x93}) t[static_cast<std::size_t>(b)] = 1;
  t[0x0D] = 2;
  t[0x8D] = 2;
  return t;
}();

// Bytes the escaped reader does more with than store: ZDLE, and the flow-control bytes
// it drops (with or without their eighth bit). Everything else is data as it stands.
constexpr std::array<bool, 256> kDecodeStops = [] {
  std::array<bool, 256> t{};
  for (int b : {0x18, 0x11, 0x13, 0x91, 0x93}) t[static_cast<std::size_t>(b)] = true;
  return t;
}();

constexpr char kHexDigits[] = "0123456789abcdef";

void put_hex(std::vector<std::uint8_t>& out, std::uint8_t b) {
  out.push_back(static_cast<std::uint8_t>(kHexDigits[b >> 4]));
  out.push_back(static_cast<std::uint8_t>(kHexDigits[b & 15]));
}

int hex_value(int c) { return hex_digit_value(c, /*upper_ok=*/false); }

// One test sorts data from every special result: negative codes have their high bits set and the
// GOT codes carry 0x100, so only 0 to 255 passes.
bool plain(int c) { return (c & ~0xFF) == 0; }

}  // namespace

// The previous byte is compared without its eighth bit, so 0xC0 counts as an at sign too. After
// either, 0x0D and 0x8D are escaped; after any other byte they go out as they are.
bool needs_escape(std::uint8_t b, std::uint8_t previous) {
  std::uint8_t k = kEscapeKind[b];
  return k == 1 || (k == 2 && (previous & 0x7F) == '@');
}

// Reading ----------------------------------------------------------------------------------

int Decoder::read_7bit() {
  for (;;) {
    int c = src_.next_byte(rx_timeout);
    // Codes must leave before the mask: kTimeout (-2) masked with 0x7F would turn into 0x7E, an
    // ordinary tilde.
    if (c < 0) return c;
    c &= 0x7F;
    if (c == XON || c == XOFF) continue;
    if (c < 0x20 && c != CR && c != LF && c != ZDLE) continue;
    return c;
  }
}

// Failure codes pass straight through the flow-control loop, since -1, -2 and -3 masked to seven
// bits give 0x7F, 0x7E and 0x7D, none of them XON or XOFF. A result of 0x100 or more is a decoded
// sequence, not data, so callers test it with plain() before storing it.
int Decoder::read_escaped() {
  int c = src_.next_byte(rx_timeout);
  // Flow control is always escaped in data: a bare XON or XOFF is the line's own (the
  // one that ends a hex header, before the subpacket of a hex ZSINIT, among them).
  while ((c & 0x7F) == XON || (c & 0x7F) == XOFF) c = src_.next_byte(rx_timeout);
  if (c != ZDLE) return c;
  c = src_.next_byte(rx_timeout);
  if (c < 0) return c;
  switch (c) {
    case ZCRCE:
    case ZCRCG:
    case ZCRCQ:
    case ZCRCW: return c | GOTOR;
    case ZRUB0: return 0x7F;
    case ZRUB1: return 0xFF;
    case CAN:
      // A cancel: up to three more reads while CANs keep coming.
      for (int i = 0; i < 3; ++i) {
        c = src_.next_byte(rx_timeout);
        if (c < 0) return c;
        if (c != CAN) break;
      }
      return GOTCAN;
    default:
      // Accepts 0x40 to 0x5F and 0xC0 to 0xDF, the range the escaper produces for control
      // characters with or without the eighth bit. For example ZDLE 0x58 decodes to 0x18, and ZDLE
      // 0xCD to 0x8D.
      if ((c & 0x60) == 0x40) return c ^ 0x40;
      return kError;
  }
}

int Decoder::read_hex_byte() {
  int hi = read_7bit();
  if (hi < 0) return hi;
  int h = hex_value(hi);
  if (h < 0) return kError;
  int lo = read_7bit();
  if (lo < 0) return lo;
  int l = hex_value(lo);
  if (l < 0) return kError;
  return h << 4 | l;
}

// The bytes go into h as they arrive, before the CRC is known, so after an error h may hold part
// of a damaged header and must not be used.
int Decoder::read_hex_header(Header& h) {
  int c = read_hex_byte();
  if (c < 0) return c;
  rx_type = c;
  std::uint16_t crc = crc16_xmodem_byte(0, static_cast<std::uint8_t>(c));
  for (auto& b : h) {
    c = read_hex_byte();
    if (c < 0) return c;
    b = static_cast<std::uint8_t>(c);
    crc = crc16_xmodem_byte(crc, b);
  }
  for (int i = 0; i < 2; ++i) {
    c = read_hex_byte();
    if (c < 0) return c;
    crc = crc16_xmodem_byte(crc, static_cast<std::uint8_t>(c));
  }
  // CRC-16 is sent uncomplemented with its high byte first, so running it over its own two bytes
  // brings a good header to zero.
  if (crc != 0) {
    fault = Fault::kCrc;
    return kError;
  }
  // The line end; a missing one costs a tenth of a second, no more.
  if (src_.next_byte(1) == CR) src_.next_byte(1);
  return rx_type;
}

int Decoder::read_binary_header(Header& h) {
  int c = read_escaped();
  if (!plain(c)) return c;
  rx_type = c;
  std::uint16_t crc = crc16_xmodem_byte(0, static_cast<std::uint8_t>(c));
  for (auto& b : h) {
    c = read_escaped();
    if (!plain(c)) return c;
    b = static_cast<std::uint8_t>(c);
    crc = crc16_xmodem_byte(crc, b);
  }
  for (int i = 0; i < 2; ++i) {
    c = read_escaped();
    if (!plain(c)) return c;
    crc = crc16_xmodem_byte(crc, static_cast<std::uint8_t>(c));
  }
  if (crc != 0) {
    fault = Fault::kCrc;
    return kError;
  }
  return rx_type;
}

int Decoder::read_binary32_header(Header& h) {
  int c = read_escaped();
  if (!plain(c)) return c;
  rx_type = c;
  // Starts from all ones, as the writer does; another start value would never reach the residue
  // checked below.
  std::uint32_t crc = crc32_byte(0xFFFFFFFFu, static_cast<std::uint8_t>(c));
  for (auto& b : h) {
    c = read_escaped();
    if (!plain(c)) return c;
    b = static_cast<std::uint8_t>(c);
    crc = crc32_byte(crc, b);
  }
  for (int i = 0; i < 4; ++i) {
    c = read_escaped();
    if (!plain(c)) return c;
    crc = crc32_byte(crc, static_cast<std::uint8_t>(c));
  }
  if (crc != kCrc32Residue) {
    fault = Fault::kCrc;
    return kError;
  }
  return rx_type;
}

int Decoder::get_header(Header& h) {
  fault = Fault::kNone;
  std::uint32_t allowance = garbage_allowance;
  // Five CANs close together make a cancel. Each one lowers the count, whether read at the top of
  // the loop or by the short read after a CAN, and a noise byte sets it back to five: four CANs,
  // an x and one more CAN do not cancel.
  int cancels = 5;
  int c = 0;
  for (;;) {
    // "Again": a fresh look for a header.
    if (src_.escape_pressed()) {
      // Both ways of cancelling return ZCAN; only the fault tells them apart, as a cancel from the
      // line leaves it at kNone.
      fault = Fault::kKeyboardEscape;
      return ZCAN;
    }
    rx_frame_kind = 0;
    rx_type = 0;
    c = read_7bit();
    bool garbage = false;
    bool cancel = false;
    if (c == ZPAD) {
      // A flood of pads is noise like any other: each one past the pair of a header
      // spends the allowance, so a peer cannot hold the reader here.
      int pads = 1;
      for (;;) {
        c = read_7bit();
        if (c != ZPAD) break;
        if (++pads > 2 && --allowance == 0) {
          fault = Fault::kTooManyErrors;
          return kError;
        }
      }
      if (c == kTimeout || c == kCarrierLost) return c;
      if (c != ZDLE) {
        garbage = true;
      } else {
        c = read_7bit();
        int r = 0;
        switch (c) {
          case ZBIN:
            rx_frame_kind = ZBIN;
            rx_crc32 = false;
            r = read_binary_header(h);
            break;
          case ZHEX:
            rx_frame_kind = ZHEX;
            rx_crc32 = false;
            r = read_hex_header(h);
            break;
          case ZBIN32:
            rx_frame_kind = ZBIN32;
            rx_crc32 = true;
            r = read_binary32_header(h);
            break;
          case CAN: cancel = true; break;
          case kTimeout:
          case kCarrierLost: return c;
          default: garbage = true; break;
        }
        // The header and position are stored even when the reader failed, so rx_header and
        // rx_position mean something only once the returned value has been checked.
        if (!cancel && !garbage) {
          rx_header = h;
          rx_position = header_position(h);
          return r;
        }
      }
    } else if (c == CAN) {
      cancel = true;
    } else if (c == kTimeout || c == kCarrierLost) {
      return c;
    } else {
      garbage = true;
    }
    if (cancel) {
      if (--cancels <= 0) return ZCAN;
      // Read raw and with a wait of a tenth of a second, so a lone CAN does not hold the loop for
      // the full time-out. A time-out here keeps the count, and the next CAN carries on from it.
      c = src_.next_byte(1);
      if (c == kTimeout) continue;
      // CAN and ZDLE are the same byte, so this pair is the tail of a data subpacket whose sender
      // now waits for an answer. Reporting an error at once lets the caller reply instead of
      // hunting for a header.
      if (c == ZCRCW) return kError;
      if (c == CAN) {
        if (--cancels <= 0) return ZCAN;
        continue;
      }
      if (c == kCarrierLost) return c;
      garbage = true;
    }
    if (garbage) {
      if (--allowance == 0) {
        fault = Fault::kTooManyErrors;
        return kError;
      }
      if (c != CAN) cancels = 5;
    }
  }
}

int Decoder::read_subpacket(std::uint8_t* buf, std::size_t max) {
  fault = Fault::kNone;
  rx_count = 0;
  // Clears the start of the buffer so that text from an earlier read is not taken for new when
  // this one brings no data.
  if (max >= 2) buf[0] = buf[1] = 0;
  std::size_t n = 0;
  for (;;) {
    // The run of plain data already received is stored in one go; the byte that stops
    // it (or the first one still to come) goes through the escaped reader.
    if (n < max) {
      const std::span<const std::uint8_t> w = src_.waiting();
      const std::size_t limit = std::min(w.size(), max - n);
      std::size_t k = 0;
      while (k < limit && !kDecodeStops[w[k]]) ++k;
      if (k > 0) {
        // Copy first, skip second: the span is only a view of bytes the source still holds, and
        // skip() hands them back.
        std::memcpy(buf + n, w.data(), k);
        n += k;
        src_.skip(k);
        // The whole view was plain data, so look for more before falling back to the reader that
        // may wait. The loop cannot spin here, because this point is reached only after at least
        // one byte was taken.
        if (k == w.size()) continue;
      }
    }
    int c = read_escaped();
    if (plain(c)) {
      // The limit is tested when a further data byte arrives, not when the buffer fills. With max
      // at 1024, a subpacket of exactly 1024 bytes still gets its frame end read, and the 1025th
      // byte is the fault.
      if (n >= max) {
        fault = Fault::kLongPacket;
        return kError;
      }
      buf[n++] = static_cast<std::uint8_t>(c);
      continue;
    }
    if (c >= GOTCRCE && c <= GOTCRCW) {
      // Dropping GOTOR gives back the byte that was on the line, 0x16B becoming 0x6B; the CRC
      // covers that byte after the data.
      std::uint8_t end = static_cast<std::uint8_t>(c);
      std::uint8_t crc_bytes[4];
      // Only the ZBIN32 form carries four CRC bytes; data after a ZBIN or ZHEX header has two. The
      // kind comes from the last get_header() call.
      int want = rx_frame_kind == ZBIN32 ? 4 : 2;
      for (int i = 0; i < want; ++i) {
        int b = read_escaped();
        if (b >= GOTCRCE && b <= GOTCRCW) {
          // A frame end where the CRC belongs is noise, not an empty subpacket: taking it
          // as the end would let the next subpacket land at the old offset.
          fault = Fault::kCrc;
          return kError;
        }
        if (!plain(b)) {
          c = b;
          goto failed;
        }
        crc_bytes[i] = static_cast<std::uint8_t>(b);
      }
      bool good;
      if (want == 4) {
        std::uint32_t crc = crc32_update(0xFFFFFFFFu, buf, n);
        crc = crc32_byte(crc, end);
        crc = crc32_update(crc, crc_bytes, 4);
        good = crc == kCrc32Residue;
      } else {
        std::uint16_t crc = crc16_xmodem_update(0, buf, n);
        crc = crc16_xmodem_byte(crc, end);
        crc = crc16_xmodem_update(crc, crc_bytes, 2);
        good = crc == 0;
      }
      if (!good) {
        fault = Fault::kCrc;
        return kError;
      }
      // Set only after the CRC holds, so count() stays 0 on every failure even though buf has been
      // partly overwritten.
      rx_count = n;
      return c;
    }
  failed:
    if (c == GOTCAN) {
      fault = Fault::kCancelled;
      return ZCAN;
    }
    if (c == kTimeout) {
      fault = Fault::kTimeout;
      return kTimeout;
    }
    if (c == kCarrierLost) {
      fault = Fault::kCarrierLost;
      return kCarrierLost;
    }
    fault = Fault::kDebris;
    return c;
  }
}

// Writing ----------------------------------------------------------------------------------

void Encoder::escaped(std::vector<std::uint8_t>& out, std::uint8_t b) {
  // With escape_controls on, 0x00 to 0x1F and 0x80 to 0x9F are escaped as well. last_sent keeps
  // the byte as it went out, after the XOR, since the at-sign rule concerns what the modem sees.
  if (needs_escape(b, last_sent) || (escape_controls && (b & 0x60) == 0)) {
    out.push_back(ZDLE);
    b ^= 0x40;
  }
  out.push_back(b);
  last_sent = b;
}

void Encoder::hex_header(std::vector<std::uint8_t>& out, int type, const Header& h) {
  // Subpackets after a hex header carry CRC-16, which matches the two bytes the Decoder expects
  // after ZHEX.
  tx_crc32 = false;
  out.insert(out.end(), {ZPAD, ZPAD, ZDLE, ZHEX});
  auto t = static_cast<std::uint8_t>(type);
  put_hex(out, t);
  std::uint16_t crc = crc16_xmodem_byte(0, t);
  for (std::uint8_t b : h) {
    put_hex(out, b);
    crc = crc16_xmodem_byte(crc, b);
  }
  put_hex(out, static_cast<std::uint8_t>(crc >> 8));
  put_hex(out, static_cast<std::uint8_t>(crc));
  out.push_back(CR);
  out.push_back(LF);
  if (type != ZFIN && type != ZACK) out.push_back(XON);
}

void Encoder::binary_header(std::vector<std::uint8_t>& out, int type, const Header& h) {
  out.push_back(ZPAD);
  out.push_back(ZDLE);
  tx_crc32 = crc32_allowed;
  auto t = static_cast<std::uint8_t>(type);
  if (tx_crc32) {
    out.push_back(ZBIN32);
    escaped(out, t);
    std::uint32_t crc = crc32_byte(0xFFFFFFFFu, t);
    for (std::uint8_t b : h) {
      escaped(out, b);
      crc = crc32_byte(crc, b);
    }
    // Complemented and sent low byte first, the order in which the Decoder's run arrives at its
    // residue.
    crc = ~crc;
    for (int i = 0; i < 4; ++i) escaped(out, static_cast<std::uint8_t>(crc >> (8 * i)));
  } else {
    out.push_back(ZBIN);
    escaped(out, t);
    std::uint16_t crc = crc16_xmodem_byte(0, t);
    for (std::uint8_t b : h) {
      escaped(out, b);
      crc = crc16_xmodem_byte(crc, b);
    }
    escaped(out, static_cast<std::uint8_t>(crc >> 8));
    escaped(out, static_cast<std::uint8_t>(crc));
  }
}

void Encoder::subpacket(std::vector<std::uint8_t>& out, const std::uint8_t* data, std::size_t n, std::uint8_t end) {
  // Room for every byte escaped, the end and the CRC escaped, and the XON.
  std::size_t at = out.size();
  // Only the data and the frame end are written through the pointer. The rest is capacity that
  // survives the shrink below, so appending the CRC and XON needs no new allocation. For 1024
  // bytes this asks for 2059.
  out.resize(at + 2 * n + 2 + 8 + 1);
  std::uint8_t* p = out.data() + at;
  std::uint8_t last = last_sent;
  for (std::size_t i = 0; i < n; ++i) {
    std::uint8_t b = data[i];
    // Has to decide exactly as escaped() does; the table lookup in front merely spares the call
    // for bytes that are never escaped.
    if ((kEscapeKind[b] != 0 && needs_escape(b, last)) || (escape_controls && (b & 0x60) == 0)) {
      *p++ = ZDLE;
      b ^= 0x40;
    }
    *p++ = b;
    last = b;
  }
  // Must be stored before the CRC goes out, because escaped() reads it to judge the first CRC
  // byte.
  last_sent = last;
  *p++ = ZDLE;
  *p++ = end;
  out.resize(static_cast<std::size_t>(p - out.data()));
  if (tx_crc32) {
    std::uint32_t crc = crc32_update(0xFFFFFFFFu, data, n);
    crc = ~crc32_byte(crc, end);
    for (int i = 0; i < 4; ++i) escaped(out, static_cast<std::uint8_t>(crc >> (8 * i)));
  } else {
    std::uint16_t crc = crc16_xmodem_update(0, data, n);
    crc = crc16_xmodem_byte(crc, end);
    escaped(out, static_cast<std::uint8_t>(crc >> 8));
    escaped(out, static_cast<std::uint8_t>(crc));
  }
  if (end == ZCRCW) out.push_back(XON);
}

// File information -------------------------------------------------------------------------

ZmodemFileInfo parse_file_info(const std::uint8_t* buf, std::size_t n) {
  ZmodemFileInfo info;
  std::size_t i = 0;
  while (i < n && buf[i] != 0) ++i;
  info.name.assign(reinterpret_cast<const char*>(buf), i);
  // Name only: the data stops at the NUL, or a second NUL follows it. The size and time then stay
  // 0 with has_size_time false.
  if (i + 1 >= n || buf[i + 1] == 0) return info;
  std::size_t p = i + 1;
  auto at = [&](std::size_t k) -> int { return k < n ? buf[k] : 0; };
  auto skip_blanks = [&] {
    while (p < n && (buf[p] == ' ' || buf[p] == '\t')) ++p;
  };
  skip_blanks();
  const Decimal size = read_decimal(std::string_view(reinterpret_cast<const char*>(buf) + p, n - p),
                                    {.max = INT64_MAX, .sign = true});
  if (!size.ok) return info;
  p += size.end;
  info.has_size_time = true;
  // A negative size is taken as 0, so users of the structure never see one.
  info.size = size.negative ? 0 : size.value;
  skip_blanks();
  std::int64_t t = 0;
  // Digits that would overflow are passed over without changing the value, which keeps the time
  // non-negative. The text "1024 17" gives size 1024 and time 15, the time being octal; a missing
  // time gives 0, and whatever follows it is ignored.
  for (; at(p) >= '0' && at(p) <= '7'; ++p)
    if (t < (INT64_MAX >> 3)) t = t << 3 | (buf[p] - '0');
  info.mtime = t;
  return info;
}

std::vector<std::uint8_t> build_file_info(const std::string& name, std::uint64_t size, std::int64_t mtime,
                                          unsigned mode) {
  std::vector<std::uint8_t> out(name.begin(), name.end());
  out.push_back(0);
  char text[80];
  // At most 54 characters come out of the three numbers, so 80 is enough. Size 1024, time 8 and
  // mode 0644 give "1024 10 644"; a time before 1970 is sent as 0.
  int k = std::snprintf(text, sizeof text, "%llu %llo %o", static_cast<unsigned long long>(size),
                        static_cast<unsigned long long>(mtime < 0 ? 0 : mtime), mode);
  out.insert(out.end(), text, text + (k > 0 ? k : 0));
  out.push_back(0);
  return out;
}

std::string announced_name(const std::string& path) {
  // Cuts at either kind of slash or a drive colon, so "C:\Out\File.ZIP" becomes "file.zip" on any
  // platform. A path that ends in a separator gives an empty name.
  std::size_t cut = path.find_last_of("/\\:");
  std::string name = cut == std::string::npos ? path : path.substr(cut + 1);
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

}  // namespace sv::zmodem
