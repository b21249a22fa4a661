#pragma once
// Bark file requests on the wire, without the line: the request packet a requester sends
// (ACK, the name, " time", " password", ETX, the CRC-16/XMODEM of the texts low byte
// first), its reader, the request line the request server takes, and the lines of our
// own request file.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sv {

inline constexpr std::uint8_t kBarkEtx = 0x03;
inline constexpr std::uint8_t kBarkEnq = 0x05;
inline constexpr std::uint8_t kBarkAck = 0x06;
inline constexpr std::uint8_t kBarkNak = 0x15;
inline constexpr std::uint8_t kBarkEtb = 0x17;
inline constexpr std::uint8_t kBarkCan = 0x18;
inline constexpr std::uint8_t kBarkSub = 0x1A;

// The longest request text a reader keeps; more is garbage.
inline constexpr std::size_t kBarkTextMax = 100;
// The longest request line handed to the request server.
inline constexpr std::size_t kBarkRequestLineMax = 53;
// The longest line of our request file that is read.
inline constexpr std::size_t kBarkFileLineMax = 79;

// The packet for a name, a time text and a password text, each as given (the time and
// the password begin with their blank; the password may be empty).
std::vector<std::uint8_t> build_bark_request(const std::string& name, const std::string& time,
                                             const std::string& password);

// Reads the packet byte by byte after its leading ACK (a repeated ACK before the text
// is skipped).
class BarkRequestReader {
 public:
  enum class Step {
    more,     // give the next byte
    good,     // text() holds the request
    bad_crc,  // the check did not match
    garbage,  // kBarkTextMax characters and no end
    aborted,  // the requester sent SUB
    // ETB before any character: the ACK was a late one (of the batch just ended) and the
    // requester has no more requests.
    ended,
  };
  Step feed(std::uint8_t byte);
  const std::string& text() const { return text_; }
  // Back to the start, for the next packet.
  void reset();

 private:
  enum class Phase { text, crc_low, crc_high, done };
  Phase phase_ = Phase::text;
  std::string text_;
  std::uint16_t crc_ = 0;
  std::uint8_t low_ = 0;
};

// The request-server line of a received request text: the name (up to its first white
// space), " !" and the password when one was given, " +" and the update time. Nothing
// when the text has no name or the line would be longer than kBarkRequestLineMax.
std::optional<std::string> convert_bark_request(const std::string& text);

// One request of our request file, as the packet carries its texts.
struct BarkRequestFields {
  std::string name;
  std::string time = " 0";  // a blank and the seconds since 1970
  std::string password;     // empty, or a blank and the password
};
// One line of the request file; nothing for an empty line or a comment.
std::optional<BarkRequestFields> parse_request_file_line(std::string line);

}  // namespace sv
