/*
 * Turns modem response lines into fields of FaxResponses and the escaped page stream into stored
 * bytes, without touching a line or a clock. parse_fax_response looks a line up in a table of
 * prefixes and lets the matching row choose the field. FaxPageDecoder keeps its escape state
 * between calls, so a page needs a decoder of its own.
 */
#include "session/fax_codec.h"

#include <cstdio>

#include "platform/console_out.h"

namespace sv {

namespace {

// Bit 0 moves to bit 7, bit 1 to bit 6 and so on: 0x01 becomes 0x80, and 0x12 becomes 0x48.
constexpr std::array<std::uint8_t, 256> build_bit_reverse() {
  std::array<std::uint8_t, 256> t{};
  for (unsigned i = 0; i < 256; ++i) {
    unsigned r = 0;
    for (unsigned bit = 0; bit < 8; ++bit)
      if (i & (1u << bit)) r |= 0x80u >> bit;
    t[i] = static_cast<std::uint8_t>(r);
  }
  return t;
}

enum class Act { none, ok, connect, error, params, hangup, page_status, remote_id, post_page };

struct ResponseRow {
  std::string_view start;  // compared over its own length, case counting
  // Rows with a value skip one character more than their start, for the separator: "+FHNG:0"
  // matches over 5, skips 6 and leaves "0".
  std::size_t skip;        // characters before the value
  Act act;
  std::string_view shown;  // the word for the progress spot, or empty
};

// In this order: the first row that matches acts.
constexpr ResponseRow kResponses[] = {
    {"+FCO", 4, Act::none, "+FCO      "},
    {"OK", 2, Act::ok, ""},
    {"CONNECT", 7, Act::connect, ""},
    {"NO CARRIER", 10, Act::error, ""},
    {"ERROR", 5, Act::error, ""},
    {"+FDCS", 6, Act::params, "+FDCS     "},
    {"+FHNG", 6, Act::hangup, "+FHNG     "},
    {"+FPTS", 6, Act::page_status, "+FPTS     "},
    {"+FTSI", 6, Act::remote_id, "+FTSI     "},
    {"+FET", 5, Act::post_page, "+FET      "},
    {"+FHS", 5, Act::hangup, "+FHS      "},
    {"+FCS", 5, Act::params, "+FCS      "},
    {"+FPS", 5, Act::page_status, "+FPS      "},
    {"+FTI", 5, Act::remote_id, "+FTI      "},
};

// A decimal number as "%d" reads it: blanks skipped, an optional sign, digits. False
// (and the position kept) when no digit is there. Values beyond 16 bits wrap as the
// 16-bit fields they are stored in would.
bool read_number(std::string_view text, std::size_t& pos, std::int16_t& out) {
  std::size_t p = pos;
  while (p < text.size() && (text[p] == ' ' || text[p] == '\t')) ++p;
  bool negative = false;
  if (p < text.size() && (text[p] == '-' || text[p] == '+')) negative = text[p++] == '-';
  if (p >= text.size() || text[p] < '0' || text[p] > '9') return false;
  // Masking after each digit keeps the product within 32 bits and gives the same result as
  // wrapping at the end: 70000 becomes 4464, and 40000 is stored as -25536.
  std::uint32_t v = 0;
  while (p < text.size() && text[p] >= '0' && text[p] <= '9') v = (v * 10 + static_cast<std::uint32_t>(text[p++] - '0')) & 0xFFFF;
  out = static_cast<std::int16_t>(static_cast<std::uint16_t>(negative ? (0x10000u - v) & 0xFFFF : v));
  pos = p;
  return true;
}

// Without a digit the field keeps its earlier value.
void read_one(std::string_view value, std::int16_t& field) {
  std::size_t pos = 0;
  read_number(value, pos, field);
}

// "%d,%d,%d,%d,%d,%d,%d,%d": the fields up to the first that is not there.
void read_params(std::string_view value, std::array<std::int16_t, kFaxParamCount>& params) {
  std::size_t pos = 0;
  // A short list such as "1,3,0" sets three fields and leaves the other five as an earlier line
  // set them.
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (i > 0) {
      if (pos >= value.size() || value[pos] != ',') return;
      ++pos;
    }
    if (!read_number(value, pos, params[i])) return;
  }
}

}  // namespace

const std::array<std::uint8_t, 256> kFaxBitReverse = build_bit_reverse();

std::string_view parse_fax_response(FaxResponses& s, std::string_view line) {
  for (const ResponseRow& row : kResponses) {
    if (line.substr(0, row.start.size()) != row.start) continue;
    // A line with nothing behind the skipped part gives an empty value: numbers stay as they were,
    // but the remote's identification is emptied.
    const std::string_view value = line.size() > row.skip ? line.substr(row.skip) : std::string_view();
    switch (row.act) {
      case Act::none: break;
      case Act::ok: s.ok_seen = true; break;
      case Act::connect: s.connect_seen = true; break;
      case Act::error:
        s.error = true;
        // Set along with the error, so a caller that tests only the hangup code stops as well.
        s.hangup_code = 0;
        break;
      case Act::params: read_params(value, s.params); break;
      case Act::hangup: read_one(value, s.hangup_code); break;
      case Act::page_status: read_one(value, s.page_status); break;
      case Act::post_page: read_one(value, s.post_page); break;
      case Act::remote_id: s.remote_id = std::string(value); break;
    }
    return row.shown;
  }
  return {};
}

std::string format_fax_params(const std::array<std::int16_t, kFaxParamCount>& p) {
  return format(" vr%d br%d wd%d ln%d df%d ec%d bf%d st%d", p[kFaxVr], p[kFaxBr], p[kFaxWd], p[kFaxLn], p[kFaxDf],
                p[kFaxEc], p[kFaxBf], p[kFaxSt]);
}

// Bytes 10 10 store one 0x08, which is 0x10 reversed; 10 03 stores nothing and ends the page.
// After the end a byte is ignored and the result stays true.
bool FaxPageDecoder::feed_byte(std::uint8_t b, std::vector<std::uint8_t>& out) {
  if (ended_) return true;
  if (dle_) {
    dle_ = false;
    if (b == kFaxEtx) {
      ended_ = true;
      return true;
    }
    out.push_back(kFaxBitReverse[b]);
    return false;
  }
  if (b == kFaxDle) {
    dle_ = true;
    return false;
  }
  out.push_back(kFaxBitReverse[b]);
  return false;
}

// The count includes the closing ETX; once the page has ended it is 0.
std::size_t FaxPageDecoder::feed(const std::uint8_t* in, std::size_t n, std::vector<std::uint8_t>& out) {
  std::size_t i = 0;
  while (i < n && !ended_) feed_byte(in[i++], out);
  return i;
}

// Both numbers are in hex: task 10 and number 3 give "PAGE0a03.FAX".
std::string fax_page_name(unsigned task, int number) {
  return format("PAGE%02x%02x.FAX", task, static_cast<unsigned>(number) & 0xFFu);
}

}  // namespace sv
