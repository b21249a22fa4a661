/*
 * Turns Hydra packets into framed bytes and back, and builds and reads the records they carry. To
 * send, hydra_frame_packet picks a framing from type and options, adds the CRC and feeds data,
 * type and CRC through FrameWriter into a bounded Sink. To receive, hydra_decode_byte undoes the
 * Ctrl-X pairs and stores bytes in HydraDecoder until the end mark; hydra_decode_frame then undoes
 * the framing and checks the CRC. Both ends must hold the same C32 option, or the CRC check fails
 * in every framing but hex. The encoder's last character is carried from one packet to the next.
 */
#include "session/transfer/hydra_codec.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "core/checksums.h"
#include "core/remote_input.h"
#include "platform/le_record.h"
#include "core/text.h"

namespace sv {

namespace {

// The table is built on the first call and kept; the initialisation of a function-local static
// runs once even with several threads.
const Crc16Table& hydra_crc16_table() {
  static const Crc16Table table = [] {
    Crc16Table t{};
    crc16_build_table(t, 0x8408);
    return t;
  }();
  return table;
}

// The encoder escapes by this test and the decoder drops by it under CTL, so the two must agree on
// the set: a byte escaped too little would vanish on the way in.
bool is_control(std::uint8_t t) { return t < 0x20 || t == 0x7f; }

// Bytes into a fixed buffer; a write past its end marks it spoilt instead.
struct Sink {
  std::uint8_t* out;
  std::size_t size;
  std::size_t n = 0;
  bool full = false;
  // n never passes size, and full stays set once raised, so hydra_frame_packet can write on
  // without checks and test the flag once at the end.
  void put(std::uint8_t b) {
    if (n < size)
      out[n++] = b;
    else
      full = true;
  }
};

// The escaper of the binary and ASCII framings.
void put_escaped(Sink& s, HydraEncoder& enc, std::uint8_t c) {
  const std::uint32_t o = enc.options;
  // Under HIC the tests look at the low seven bits but the whole byte is sent: 98h counts as 18h
  // and goes out as 18h D8h, which the reader turns back into 98h.
  std::uint8_t t = (o & kHydraHic) ? static_cast<std::uint8_t>(c & 0x7f) : c;
  bool escape = t == kHydraDle || ((o & kHydraXon) && (t == 0x11 || t == 0x13)) ||
                ((o & kHydraTln) && t == 0x0d && enc.last_sent == '@') || ((o & kHydraCtl) && is_control(t));
  if (escape) {
    s.put(kHydraDle);
    s.put(static_cast<std::uint8_t>(c ^ 0x40));
  } else {
    s.put(c);
  }
  // Stored without its high bit under HIC and also when the byte was escaped. Hex and UU bytes go
  // straight to the Sink and leave it alone.
  enc.last_sent = t;
}

constexpr char kHexDigits[] = "0123456789abcdef";

// The encoders take the bytes of data, type and CRC one by one.
struct FrameWriter {
  Sink& s;
  HydraEncoder& enc;
  char format;
  std::uint32_t bits = 0;  // ASCII: pending bits; UU: pending bytes
  int nbits = 0;
  std::uint8_t uu[3] = {0, 0, 0};

  // Takes one byte of the packet. ASCII and UU may hold part of it back, so finish must follow the
  // last byte.
  void byte(std::uint8_t c) {
    switch (format) {
      case kHydraFormatBinary:
        put_escaped(s, enc, c);
        break;
      case kHydraFormatHex:
        // A high byte becomes a backslash and two digits, 9Ch as \9c. These three bytes are the
        // worst case that hydra_max_framed counts with.
        if (c >= 0x80) {
          s.put('\\');
          s.put(static_cast<std::uint8_t>(kHexDigits[c >> 4]));
          s.put(static_cast<std::uint8_t>(kHexDigits[c & 0x0f]));
        } else if (is_control(c)) {
          // The Ctrl-X pair is undone by the stream reader, while the backslash forms stay in its
          // store for hydra_decode_frame.
          s.put(kHydraDle);
          s.put(static_cast<std::uint8_t>(c ^ 0x40));
        } else if (c == '\\') {
          s.put('\\');
          s.put('\\');
        } else {
          s.put(c);
        }
        break;
      case kHydraFormatAscii:
        // Bits queue up with the lowest first. FFh sends 7Fh and leaves one set bit as the lowest
        // of the next character; seven bytes make exactly eight characters.
        bits |= static_cast<std::uint32_t>(c) << nbits;
        nbits += 8;
        while (nbits >= 7) {
          put_escaped(s, enc, static_cast<std::uint8_t>(bits & 0x7f));
          bits >>= 7;
          nbits -= 7;
        }
        break;
      default:  // UU
        uu[nbits++] = c;
        if (nbits == 3) {
          uu_group(3);
          nbits = 0;
        }
        break;
    }
  }
  // Spreads one to three bytes over count + 1 characters of six bits each. A lone FFh gives 3Fh
  // and 30h, sent as 60h and 51h. The output lies in 21h to 60h, so it holds no control byte and
  // needs no escaping.
  void uu_group(int count) {
    std::uint8_t b0 = uu[0], b1 = count > 1 ? uu[1] : 0, b2 = count > 2 ? uu[2] : 0;
    std::uint8_t c[4] = {static_cast<std::uint8_t>(b0 >> 2),
                         static_cast<std::uint8_t>(((b0 & 0x03) << 4) | (b1 >> 4)),
                         static_cast<std::uint8_t>(((b1 & 0x0f) << 2) | (b2 >> 6)),
                         static_cast<std::uint8_t>(b2 & 0x3f)};
    for (int i = 0; i < count + 1; ++i) s.put(static_cast<std::uint8_t>(c[i] + 0x21));
  }
  // Sends what is held back: at most six bits in ASCII, one or two bytes in UU. It has to run
  // before the closing pair, or the end of the CRC would be lost.
  void finish() {
    if (format == kHydraFormatAscii && nbits > 0) put_escaped(s, enc, static_cast<std::uint8_t>(bits & 0x7f));
    if (format == kHydraFormatUu && nbits > 0) uu_group(nbits);
    bits = 0;
    nbits = 0;
  }
};

int hex_value(std::uint8_t c) { return hex_digit_value(c, /*upper_ok=*/false); }

// Reads up to 8 hexadecimal digits after blanks, as a scanf "%08lx" does.
bool scan_hex8(const std::string& s, std::size_t& at, std::uint32_t& value) {
  while (at < s.size() && std::isspace(static_cast<unsigned char>(s[at]))) ++at;
  // Counting starts behind the blanks, so fields written without separators come apart at eight
  // digits: "0000000a0000000b" gives 10, then 11.
  std::size_t start = at;
  value = 0;
  while (at < s.size() && at - start < 8) {
    unsigned char c = static_cast<unsigned char>(s[at]);
    // Both cases are accepted here, so the digit is lower-cased before hex_value, which is asked
    // for lower case only.
    int v = std::isxdigit(c) ? hex_value(static_cast<std::uint8_t>(std::tolower(c))) : -1;
    if (v < 0) break;
    value = (value << 4) | static_cast<std::uint32_t>(v);
    ++at;
  }
  // False when no digit was found; value is then 0, and at may still have moved over blanks.
  return at > start;
}

}  // namespace

// Options -------------------------------------------------------------------------------

std::uint32_t hydra_options_from_text(std::string_view text) {
  std::uint32_t bits = 0;
  while (!text.empty()) {
    std::size_t comma = text.find(',');
    // Without a comma find gives npos and substr takes the whole rest, which is the last name; the
    // break below then ends the loop.
    std::string_view name = text.substr(0, comma);
    for (const HydraOptionRow* row = kHydraOptionTable; row->name; ++row)
      if (name == row->name) bits |= row->bit;
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return bits;
}

std::string hydra_options_to_text(std::uint32_t bits) {
  std::string text;
  for (const HydraOptionRow* row = kHydraOptionTable; row->name; ++row) {
    if (!(bits & row->bit)) continue;
    if (!text.empty()) text += ',';
    text += row->name;
  }
  return text;
}

// An option is used when either side wants it, or it is one of the four added here, and the remote
// can do it. With asked 0, remote_can 0340h and remote_wants 0004h the result is 0340h: CTL drops
// out because the remote cannot do it. FPT is always masked off.
std::uint32_t hydra_negotiate(std::uint32_t asked, std::uint32_t remote_can, std::uint32_t remote_wants) {
  std::uint32_t wanted = asked | kHydraAsc | kHydraUue | kHydraC32 | kHydraDev | remote_wants;
  return wanted & remote_can & kHydraNegotiable;
}

// The five types listed go out in hex whatever the options, and hex always carries CRC-16, so
// reading them does not depend on what was negotiated. For the rest, HI8 rules out binary; UU
// needs both CTL and UUE, then ASCII is tried, then hex.
char hydra_choose_format(char type, std::uint32_t options) {
  switch (type) {
    case kHydraStart:
    case kHydraInit:
    case kHydraInitAck:
    case kHydraEnd:
    case kHydraIdle:
      return kHydraFormatHex;
    default:
      break;
  }
  if (!(options & kHydraHi8)) return kHydraFormatBinary;
  if ((options & kHydraCtl) && (options & kHydraUue)) return kHydraFormatUu;
  if (options & kHydraAsc) return kHydraFormatAscii;
  return kHydraFormatHex;
}

// The crc argument continues an earlier run, which lets the type byte be added behind the data
// without joining the two in a buffer.
std::uint16_t hydra_crc16(const std::uint8_t* data, std::size_t len, std::uint16_t crc) {
  return crc16_update_block(hydra_crc16_table(), crc, data, len);
}

std::uint32_t hydra_crc32(const std::uint8_t* data, std::size_t len, std::uint32_t crc) {
  return crc32_update(crc, data, len);
}

// Framing -------------------------------------------------------------------------------

std::size_t hydra_frame_packet(HydraEncoder& enc, const std::uint8_t* data, std::size_t len, char type,
                               std::uint8_t* out, std::size_t out_size) {
  const char format = hydra_choose_format(type, enc.options);
  const auto type_byte = static_cast<std::uint8_t>(type);
  std::uint8_t crc_bytes[4];
  std::size_t crc_len;
  if (hydra_uses_crc32(format, enc.options)) {
    // The CRC runs over the data and then the type. The complement sent low byte first is what
    // makes the receiver's run over everything end in the fixed residue.
    std::uint32_t crc = ~hydra_crc32(&type_byte, 1, hydra_crc32(data, len));
    for (int i = 0; i < 4; ++i) crc_bytes[i] = static_cast<std::uint8_t>(crc >> (8 * i));
    crc_len = 4;
  } else {
    auto crc = static_cast<std::uint16_t>(~hydra_crc16(&type_byte, 1, hydra_crc16(data, len)));
    crc_bytes[0] = static_cast<std::uint8_t>(crc);
    crc_bytes[1] = static_cast<std::uint8_t>(crc >> 8);
    crc_len = 2;
  }

  Sink s{out, out_size};
  // The opening and closing pairs bypass the escaper, because a bare Ctrl-X followed by a letter
  // from 'a' to 'e' is what marks a packet's edges.
  s.put(kHydraDle);
  s.put(static_cast<std::uint8_t>(format));
  FrameWriter w{s, enc, format};
  for (std::size_t i = 0; i < len; ++i) w.byte(data[i]);
  w.byte(type_byte);
  for (std::size_t i = 0; i < crc_len; ++i) w.byte(crc_bytes[i]);
  w.finish();
  s.put(kHydraDle);
  s.put('a');
  // The line end lies outside the packet; the reader ignores it because its format is 0 again
  // after the closing 'a'.
  if (type != kHydraData && format != kHydraFormatBinary) {
    s.put('\r');
    s.put('\n');
  }
  return s.full ? 0 : s.n;
}

bool hydra_decode_frame(char format, const std::uint8_t* raw, std::size_t n, std::uint32_t options,
                        HydraPacket& pkt) {
  // pkt.data doubles as the work area and holds data, type and CRC at first, so its content is
  // overwritten even when the result is false. Type, format and length are set on success alone.
  std::uint8_t* out = pkt.data.data();
  const std::size_t cap = pkt.data.size();
  std::size_t len = 0;
  switch (format) {
    case kHydraFormatBinary:
      if (n > cap) return false;
      std::memcpy(out, raw, n);
      len = n;
      break;
    case kHydraFormatHex:
      for (std::size_t i = 0; i < n; ++i) {
        std::uint8_t c = raw[i];
        if (c == '\\') {
          // Two backslashes stand for one; otherwise two hex digits must follow inside the packet,
          // or it is spoilt.
          if (i + 1 < n && raw[i + 1] == '\\') {
            ++i;
          } else {
            if (i + 2 >= n) return false;
            int hi = hex_value(raw[i + 1]), lo = hex_value(raw[i + 2]);
            if (hi < 0 || lo < 0) return false;
            c = static_cast<std::uint8_t>((hi << 4) | lo);
            i += 2;
          }
        }
        if (len >= cap) return false;
        out[len++] = c;
      }
      break;
    case kHydraFormatAscii: {
      std::uint32_t bits = 0;
      int nbits = 0;
      for (std::size_t i = 0; i < n; ++i) {
        // Reverses the encoder's seven-bit split. Fewer than eight bits can remain at the end;
        // they are padding and are dropped.
        bits |= static_cast<std::uint32_t>(raw[i] & 0x7f) << nbits;
        nbits += 7;
        if (nbits >= 8) {
          if (len >= cap) return false;
          out[len++] = static_cast<std::uint8_t>(bits & 0xff);
          bits >>= 8;
          nbits -= 8;
        }
      }
      break;
    }
    case kHydraFormatUu: {
      std::size_t i = 0;
      while (i < n) {
        std::size_t group = n - i < 4 ? n - i : 4;
        // One character carries six bits, less than a byte, so the encoder never ends on a single
        // one. A group of two, three or four yields one, two or three bytes.
        if (group == 1) return false;
        std::uint8_t c[4] = {0, 0, 0, 0};
        for (std::size_t k = 0; k < group; ++k) {
          std::uint8_t ch = raw[i + k];
          if (ch < 0x21 || ch > 0x60) return false;
          c[k] = static_cast<std::uint8_t>(ch - 0x21);
        }
        std::uint8_t b[3] = {static_cast<std::uint8_t>((c[0] << 2) | (c[1] >> 4)),
                             static_cast<std::uint8_t>(((c[1] & 0x0f) << 4) | (c[2] >> 2)),
                             static_cast<std::uint8_t>(((c[2] & 0x03) << 6) | c[3])};
        for (std::size_t k = 0; k + 1 < group; ++k) {
          if (len >= cap) return false;
          out[len++] = b[k];
        }
        i += group;
      }
      break;
    }
    default:
      return false;
  }
  if (hydra_uses_crc32(format, options)) {
    // A run over the data, the type and the received CRC gives the residue when all is intact.
    // Five bytes are the least: the type and four of CRC. Empty data is thus valid.
    if (len < 5 || hydra_crc32(out, len) != kHydraCrc32Residue) return false;
    len -= 4;
  } else {
    if (len < 3 || hydra_crc16(out, len) != kHydraCrc16Residue) return false;
    len -= 2;
  }
  pkt.format = format;
  pkt.type = static_cast<char>(out[len - 1]);
  pkt.length = len - 1;
  return true;
}

int hydra_decode_byte(HydraDecoder& dec, std::uint8_t byte, HydraPacket& pkt) {
  // HI8 strips the high bit from the byte itself, while HIC strips it from the copy used for the
  // filter tests.
  std::uint8_t c = (dec.options & kHydraHi8) ? static_cast<std::uint8_t>(byte & 0x7f) : byte;
  std::uint8_t t = (dec.options & kHydraHic) ? static_cast<std::uint8_t>(c & 0x7f) : c;
  if (t != kHydraDle) {
    // The sender escapes these bytes when they are data, so bare ones were put in by the line.
    // They are dropped before can_count is touched, so one landing inside an escape pair does not
    // break the pair.
    if ((dec.options & kHydraXon) && (t == 0x11 || t == 0x13)) return 0;
    if ((dec.options & kHydraCtl) && is_control(t)) return 0;
  }
  std::uint8_t store;
  if (c == kHydraDle) {
    // The count runs over consecutive Ctrl-X bytes; the fifth discards any packet in progress and
    // reports the abort.
    if (++dec.can_count >= 5) {
      dec.can_count = 0;
      dec.format = 0;
      return -1;
    }
    return 0;
  }
  if (dec.can_count) {
    dec.can_count = 0;
    if (c == 'a') {
      char format = dec.format;
      // An overflowed packet was already counted as bad when it overflowed, so its end mark only
      // closes it.
      bool whole = format != 0 && !dec.overflow;
      dec.format = 0;
      if (!whole) return 0;
      if (hydra_decode_frame(format, dec.raw.data(), dec.fill, dec.options, pkt))
        return static_cast<unsigned char>(pkt.type);
      ++dec.bad_packets;
      return 0;
    }
    // A start mark also drops a half-received packet. It cannot be mistaken for an escaped byte:
    // 00h to 1Fh and 7Fh escape to 40h to 5Fh and 3Fh, outside 'a' to 'e'.
    if (c >= 'b' && c <= 'e') {
      dec.format = static_cast<char>(c);
      dec.fill = 0;
      dec.overflow = false;
      return 0;
    }
    store = static_cast<std::uint8_t>(c ^ 0x40);
  } else {
    store = c;
  }
  if (dec.format == 0 || dec.overflow) return 0;
  if (dec.fill >= dec.raw.size()) {
    // format stays set, so the bytes up to the end mark are swallowed and the next start mark
    // clears the flag.
    dec.overflow = true;
    ++dec.bad_packets;
    return 0;
  }
  dec.raw[dec.fill++] = store;
  return 0;
}

// Records -------------------------------------------------------------------------------

std::string hydra_build_init(std::uint32_t wants) {
  char first[64];
  std::snprintf(first, sizeof first, "%08lx%s,%s %s", static_cast<unsigned long>(kHydraRevision), "Sorvathmail",
                "2.60QR", "PC");
  std::string data = first;
  data += '\0';
  data += hydra_options_to_text(kHydraNegotiable);
  data += '\0';
  // Only the six lowest options are announced as wanted; hydra_negotiate adds ASC, UUE, C32 and
  // DEV by itself.
  data += hydra_options_to_text(wants & 0x3f);
  data += '\0';
  data += "0000000000000000";
  data += '\0';
  data += '\0';  // no prefix wanted
  return data;
}

bool hydra_parse_init(const std::uint8_t* data, std::size_t len, HydraInit& out) {
  if (len == 0) return false;
  std::string texts[5];
  std::size_t at = 0;
  for (auto& text : texts) {
    while (at < len && data[at] != 0) text += static_cast<char>(data[at++]);
    if (at < len) ++at;  // its NUL
  }
  out = HydraInit{};
  std::size_t pos = 0;
  std::uint32_t stamp = 0;
  // The stamp is optional. pos stops behind at most eight digits, and what follows directly is the
  // application text.
  if (scan_hex8(texts[0], pos, stamp)) out.revision = stamp;
  out.app_info = texts[0].substr(pos);
  out.can = hydra_options_from_text(texts[1]);
  out.wants = hydra_options_from_text(texts[2]);
  std::uint32_t tx = 0, rx = 0;
  pos = 0;
  // Both window fields must be readable, otherwise both keep the 0 of a fresh HydraInit.
  if (scan_hex8(texts[3], pos, tx) && scan_hex8(texts[3], pos, rx)) {
    out.tx_window = static_cast<std::int32_t>(tx);
    out.rx_window = static_cast<std::int32_t>(rx);
  }
  out.prefix = texts[4].substr(0, kHydraMaxPrefix);
  return true;
}

// The date is in UTC: stamp 0 gives "01 Jan 1970". A time that cannot be converted gives "?".
std::string hydra_revision_date(std::uint32_t stamp) {
  static constexpr const char* kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t t = static_cast<std::time_t>(stamp);
  std::tm tm{};
  if (!gmtime_r(&t, &tm)) return "?";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d %s %d", tm.tm_mday, kMonths[tm.tm_mon % 12], tm.tm_year + 1900);
  return buf;
}

std::string hydra_app_info_text(std::string_view app_info) {
  std::string text = remote_text(app_info);
  // The first comma becomes a blank and the second a slash, so "a,b,c" reads "a b/c"; further
  // commas stay.
  std::size_t comma = text.find(',');
  if (comma != std::string::npos) {
    text[comma] = ' ';
    comma = text.find(',', comma + 1);
    if (comma != std::string::npos) text[comma] = '/';
  }
  return text;
}

std::string hydra_build_finfo(std::int64_t time, std::int64_t size, std::string_view name) {
  char head[48];
  // The masks keep each field at eight digits. The parser relies on that width, since neither the
  // fields nor the name have a separator.
  std::snprintf(head, sizeof head, "%08lx%08lx%08lx%08lx%08lx", static_cast<unsigned long>(time & 0xffffffff),
                static_cast<unsigned long>(size & 0xffffffff), 0ul, 0ul, 0ul);
  std::string text = head;
  text.append(name);
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  text += '\0';
  return text;
}

HydraFinfoParse hydra_parse_finfo(const std::uint8_t* data, std::size_t len) {
  HydraFinfoParse r;
  // No data or a leading NUL ends the batch; a damaged record leaves both flags false, so callers
  // can tell the two apart.
  if (len == 0 || data[0] == 0) {
    r.end_of_batch = true;
    return r;
  }
  std::string text;
  for (std::size_t i = 0; i < len && data[i] != 0; ++i) text += static_cast<char>(data[i]);
  std::size_t at = 0;
  std::uint32_t time = 0, size = 0, skip = 0;
  if (!scan_hex8(text, at, time) || !scan_hex8(text, at, size)) return r;
  // The three spare fields are read and ignored, but a record that lacks one is refused.
  for (int i = 0; i < 3; ++i)
    if (!scan_hex8(text, at, skip)) return r;
  while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
  // The name ends at the first blank and whatever follows is ignored; an empty name leaves ok
  // false.
  std::size_t end = at;
  while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end]))) ++end;
  r.info.time = time;
  r.info.size = size;
  r.info.name = text.substr(at, end - at);
  r.ok = !r.info.name.empty();
  return r;
}

// The caller provides at least kHydraPosSize bytes; the return value is the length written.
std::size_t hydra_put_pos(std::uint8_t* out, std::int32_t pos) {
  LeWriter w(kHydraPosSize);
  w.i32(pos);
  std::memcpy(out, w.data().data(), kHydraPosSize);
  return kHydraPosSize;
}

std::optional<std::int32_t> hydra_get_pos(const std::uint8_t* data, std::size_t len) {
  if (len < kHydraPosSize) return std::nullopt;
  LeReader r(data, len);
  return r.i32();
}

std::size_t hydra_put_rpos(std::uint8_t* out, const HydraRpos& rpos) {
  LeWriter w(kHydraRposSize);
  w.i32(rpos.offset);
  w.i32(rpos.block);
  w.u32(rpos.id);
  std::memcpy(out, w.data().data(), kHydraRposSize);
  return kHydraRposSize;
}

std::optional<HydraRpos> hydra_get_rpos(const std::uint8_t* data, std::size_t len) {
  if (len < kHydraRposSize) return std::nullopt;
  LeReader r(data, len);
  HydraRpos rpos;
  rpos.offset = r.i32();
  // Only the low 16 bits of the block length are kept, so it cannot come out negative.
  rpos.block = r.i32() & 0xffff;
  rpos.id = r.u32();
  return rpos;
}

std::size_t hydra_put_devdata(std::uint8_t* out, std::uint32_t id, std::string_view device,
                              const std::uint8_t* data, std::size_t len) {
  LeWriter w(kHydraDevHeaderSize);
  w.u32(id);
  // The fourth byte stays 0 even for a long name, and hydra_get_devdata needs that NUL to find the
  // payload.
  char name[4] = {0, 0, 0, 0};
  for (std::size_t i = 0; i < 3 && i < device.size(); ++i)
    name[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(device[i])));
  w.bytes(name, 4);
  std::memcpy(out, w.data().data(), kHydraDevHeaderSize);
  // Excess data is cut without notice; the returned length shows how much went in. out needs room
  // for the header and kHydraMaxDeviceData.
  if (len > kHydraMaxDeviceData) len = kHydraMaxDeviceData;
  if (len) std::memcpy(out + kHydraDevHeaderSize, data, len);
  return kHydraDevHeaderSize + len;
}

std::optional<HydraDevData> hydra_get_devdata(const std::uint8_t* data, std::size_t len) {
  if (len < kHydraDevHeaderSize) return std::nullopt;
  LeReader r(data, len);
  HydraDevData d;
  d.id = r.u32();
  std::size_t name_end = 4;
  while (name_end < len && data[name_end] != 0) ++name_end;
  if (name_end >= len) return std::nullopt;  // no NUL behind the name
  d.device.assign(reinterpret_cast<const char*>(data + 4), name_end - 4 > 3 ? 3 : name_end - 4);
  // The payload is a view into data, so it must be used or copied before that buffer takes another
  // packet.
  d.payload = std::string_view(reinterpret_cast<const char*>(data + name_end + 1), len - name_end - 1);
  return d;
}

// Anything above 512 becomes 1024, larger lengths too, and 0 becomes 64.
std::uint32_t hydra_round_block(std::uint32_t len) {
  if (len <= 64) return 64;
  if (len <= 128) return 128;
  if (len <= 256) return 256;
  if (len <= 512) return 512;
  return 1024;
}

}  // namespace sv
