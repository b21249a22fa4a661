/*
 * Converts Bark requests between their text and packet forms, without touching the line. A line of
 * our request file becomes fields and the fields a packet; on the answering side the reader checks
 * a packet byte by byte and its text is rearranged for the request server. Only the reader keeps
 * state between calls.
 */
#include "session/bark_codec.h"

#include "core/checksums.h"

namespace sv {

namespace {

// Without the cast, characters from 0x80 up would be negative where char is signed and count as
// white space.
bool white(char c) { return static_cast<unsigned char>(c) <= 0x20; }

// The word at pos (after any white space), and pos moved past it.
std::string next_word(const std::string& text, std::size_t& pos) {
  while (pos < text.size() && white(text[pos])) ++pos;
  const std::size_t start = pos;
  while (pos < text.size() && !white(text[pos])) ++pos;
  return text.substr(start, pos - start);
}

}  // namespace

std::vector<std::uint8_t> build_bark_request(const std::string& name, const std::string& time,
                                             const std::string& password) {
  const std::string texts = name + time + password;
  std::vector<std::uint8_t> p;
  p.reserve(texts.size() + 4);
  p.push_back(kBarkAck);
  p.insert(p.end(), texts.begin(), texts.end());
  p.push_back(kBarkEtx);
  // The CRC covers the texts only, not the ACK or ETX. "FILES" with " 0" and no password gives 7
  // characters and a packet of 11 bytes.
  const std::uint16_t crc = compute_crc16_xmodem(reinterpret_cast<const std::uint8_t*>(texts.data()), texts.size());
  p.push_back(static_cast<std::uint8_t>(crc & 0xFF));
  p.push_back(static_cast<std::uint8_t>(crc >> 8));
  return p;
}

void BarkRequestReader::reset() {
  phase_ = Phase::text;
  text_.clear();
  crc_ = 0;
  low_ = 0;
}

BarkRequestReader::Step BarkRequestReader::feed(std::uint8_t byte) {
  switch (phase_) {
    case Phase::text:
      if (byte == kBarkAck && text_.empty()) return Step::more;
      if (byte == kBarkEtb && text_.empty()) {
        phase_ = Phase::done;
        return Step::ended;
      }
      if (byte == kBarkEtx) {
        phase_ = Phase::crc_low;
        return Step::more;
      }
      if (byte == kBarkSub) {
        phase_ = Phase::done;
        return Step::aborted;
      }
      if (text_.size() >= kBarkTextMax) {
        phase_ = Phase::done;
        return Step::garbage;
      }
      text_ += static_cast<char>(byte);
      crc_ = crc16_xmodem_byte(crc_, byte);
      // The hundredth character already ends the reading, so a good request holds at most 99.
      if (text_.size() >= kBarkTextMax) {
        phase_ = Phase::done;
        return Step::garbage;
      }
      return Step::more;
    case Phase::crc_low:
      low_ = byte;
      phase_ = Phase::crc_high;
      return Step::more;
    case Phase::crc_high:
      phase_ = Phase::done;
      // CRC bytes may have any value, so these phases look for no control bytes. Low 0x34 and then
      // high 0x12 give 0x1234.
      return static_cast<std::uint16_t>(low_ | (byte << 8)) == crc_ ? Step::good : Step::bad_crc;
    case Phase::done:
      break;
  }
  return Step::garbage;
}

std::optional<std::string> convert_bark_request(const std::string& text) {
  std::size_t pos = 0;
  const std::string name = next_word(text, pos);
  if (name.empty()) return std::nullopt;
  const std::string time = next_word(text, pos);
  const std::string password = next_word(text, pos);
  // The packet has the time before the password, the server line after it: "FILES 0 KEY" becomes
  // "FILES !KEY +0". Words go by position, so a password needs a time before it.
  std::string line = name;
  if (!password.empty()) line += " !" + password;
  if (!time.empty()) line += " +" + time;
  if (line.size() > kBarkRequestLineMax) return std::nullopt;
  return line;
}

std::optional<BarkRequestFields> parse_request_file_line(std::string line) {
  if (line.size() > kBarkFileLineMax) line.resize(kBarkFileLineMax);
  while (!line.empty() && white(line.back())) line.pop_back();
  std::size_t pos = 0;
  while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
  if (pos >= line.size() || line[pos] == ';') return std::nullopt;
  BarkRequestFields f;
  f.name = next_word(line, pos);
  if (f.name.empty()) return std::nullopt;
  bool have_password = false;
  for (; pos < line.size(); ++pos) {
    const char c = line[pos];
    if (c == '!' && !have_password) {
      have_password = true;
      std::size_t end = pos + 1;
      while (end < line.size() && !white(line[end])) ++end;
      f.password = " " + line.substr(pos + 1, end - pos - 1);
      // The loop's ++pos then lands just past the password, so a '-' or '+' inside it is not taken
      // as a mark.
      pos = end - 1;
    } else if (c == '+') {
      std::size_t end = pos + 1;
      while (end < line.size() && !white(line[end])) ++end;
      f.time = " " + line.substr(pos + 1, end - pos - 1);
      break;
    } else if (c == '-') {
      break;
    }
  }
  if (f.password == " ") f.password.clear();
  return f;
}

}  // namespace sv
