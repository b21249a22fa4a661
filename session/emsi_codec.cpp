/*
 * Builds checksummed frames from packet data and cuts received data back into fields, as plain
 * text work without line, clock or stored state. On the way in, one position moves through the
 * packet: a field is cut out of its brackets, doubled closers are reduced to one, and then the
 * result is unescaped. On the way out the order is reversed, with closers doubled first and
 * escapes added last. The two sides must stay mirror images, or a bracket sent as an escape would
 * end a field early.
 */
#include "session/emsi_codec.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "core/checksums.h"
#include "core/text.h"

namespace sv {

namespace {

int hex_value(char c) { return hex_digit_value(static_cast<unsigned char>(c)); }

// The raw text of a field whose opening bracket is at pos; pos moves behind its closing
// bracket. A doubled closing bracket is one literal character.
std::string take_field(std::string_view data, std::size_t& pos, char open, char close) {
  std::string raw;
  // Without an opening bracket pos stays put, so once a field is missing, later calls at the same
  // place give empty texts too. An unclosed field takes the rest of the data.
  if (pos >= data.size() || data[pos] != open) return raw;
  ++pos;
  while (pos < data.size()) {
    const char c = data[pos];
    if (c == close) {
      if (pos + 1 < data.size() && data[pos + 1] == close) {
        raw += close;
        pos += 2;
        continue;
      }
      ++pos;
      return raw;
    }
    raw += c;
    ++pos;
  }
  return raw;
}

std::vector<std::string> split(std::string_view text, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // The extra round at text.size() emits the last piece. Empty text therefore gives one empty
  // piece, and "a,,b" gives three.
  for (std::size_t i = 0; i <= text.size(); ++i)
    if (i == text.size() || text[i] == sep) {
      out.emplace_back(text.substr(start, i - start));
      start = i + 1;
    }
  return out;
}

}  // namespace

std::uint16_t emsi_crc16(std::string_view text) {
  return compute_crc16_xmodem(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

std::string emsi_encode_frame(std::string_view data) {
  char head[16];
  // The mask holds the length to four digits, so the head is 12 characters plus the NUL.
  std::snprintf(head, sizeof head, "EMSI_DAT%04X", static_cast<unsigned>(data.size() & 0xFFFF));
  std::string body = std::string(head) + std::string(data);
  char tail[8];
  std::snprintf(tail, sizeof tail, "%04X\r", emsi_crc16(body));
  return "**" + body + tail;
}

std::optional<std::uint16_t> emsi_parse_hex4(std::string_view four) {
  if (four.size() != 4) return std::nullopt;
  unsigned v = 0;
  for (char c : four) {
    const int h = hex_value(c);
    if (h < 0) return std::nullopt;
    v = v * 16 + static_cast<unsigned>(h);
  }
  return static_cast<std::uint16_t>(v);
}

std::optional<EmsiSequence> emsi_sequence_prefix(std::string_view text) {
  // The enumerators serve as indexes into kEmsiSequences, so both must keep the same order.
  for (int i = kEmsiReq; i <= kEmsiInq; ++i)
    if (istarts_with(text, kEmsiSequences[static_cast<std::size_t>(i)])) return static_cast<EmsiSequence>(i);
  return std::nullopt;
}

void emsi_append_escaped(std::string& dest, std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\\') {
      dest += "\\\\";
    } else if (c >= 0x80) {
      dest += '\\';
      dest += kHex[c >> 4];
      dest += kHex[c & 0x0F];
    } else {
      dest += ch;
    }
  }
}

void emsi_append_field(std::string& dest, std::string_view text) {
  std::string staged;
  staged.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size(); ++i) {
    staged += text[i];
    // The last character is the field's own closer and stays single: "{a}b}" becomes "{a}}b}".
    if ((text[i] == '}' || text[i] == ']') && i + 1 < text.size()) staged += text[i];
  }
  emsi_append_escaped(dest, staged);
}

std::string emsi_unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      // The doubled backslash is tested before the hex digits, so two backslashes and "41" give a
      // backslash and "41", not a backslash and 'A'.
      if (text[i + 1] == '\\') {
        out += '\\';
        ++i;
        continue;
      }
      if (i + 2 < text.size()) {
        const int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
        if (hi >= 0 && lo >= 0) {
          out += static_cast<char>(hi * 16 + lo);
          i += 2;
          continue;
        }
      }
    }
    out += text[i];
  }
  return out;
}

std::vector<std::string> emsi_split_items(std::string_view value) {
  std::vector<std::string> items;
  std::size_t pos = 0;
  while (pos < value.size() && value[pos] == '[') items.push_back(emsi_unescape(take_field(value, pos, '[', ']')));
  return items;
}

std::optional<EmsiDatFields> emsi_split_dat(std::string_view data) {
  if (!istarts_with(data, "{EMSI}")) return std::nullopt;
  EmsiDatFields f;
  std::size_t pos = 6;
  // Successive calls share pos, so the order of the calls below is the packet's field order.
  auto next = [&] { return emsi_unescape(take_field(data, pos, '{', '}')); };

  for (const std::string& a : split(next(), ' '))
    if (!a.empty()) f.addresses.push_back(a);
  f.password = next();
  f.link_codes = split(next(), ',');
  f.protocols = split(next(), ',');
  f.product_code = next();
  f.mailer_name = next();
  f.mailer_version = next();
  f.build_info = next();
  while (pos < data.size() && data[pos] == '{') {
    EmsiDatFields::Addon a;
    a.name = next();
    const std::size_t value_at = pos;
    // Kept escaped because the items must be split before unescaping; an escaped ']' would
    // otherwise end its item.
    const std::string raw = take_field(data, pos, '{', '}');
    if (pos == value_at) break;  // a name without a value ends the packet
    a.value = emsi_unescape(raw);
    a.items = emsi_split_items(raw);
    f.addons.push_back(std::move(a));
  }
  return f;
}

}  // namespace sv
