#pragma once
// The class-2 fax modem's side of a call without a line or a clock: the response lines of
// both response sets (class 2 and 2.0) read into the fax state, the page data stream with
// its DLE escapes and bit order, and the names of the page files. The receiver (fax.h)
// drives it; the fuzz target uses it alone.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sv {

constexpr std::uint8_t kFaxDle = 0x10;
constexpr std::uint8_t kFaxEtx = 0x03;
constexpr std::uint8_t kFaxDc2 = 0x12;

// Names per task: the numbers 0 to 254.
constexpr int kFaxPageNames = 255;
// A page file of this size or less holds no page and is removed.
constexpr std::uint32_t kFaxShortPage = 256;
// The page data is written in blocks of this size.
constexpr std::size_t kFaxBlock = 1024;

// The session parameters of a +FDCS or +FCS line, in their order.
enum FaxParam : std::size_t { kFaxVr, kFaxBr, kFaxWd, kFaxLn, kFaxDf, kFaxEc, kFaxBf, kFaxSt, kFaxParamCount };

// What the modem's responses have told so far.
struct FaxResponses {
  // The remote's identification, as long as the line that carried it.
  std::string remote_id;
  // -1 none; the number of a +FHNG / +FHS line; 0 after NO CARRIER or ERROR.
  std::int16_t hangup_code = -1;
  // -1 none; the number of a +FPTS / +FPS line.
  std::int16_t page_status = -1;
  // -1 none; the number of a +FET line.
  std::int16_t post_page = -1;
  bool connect_seen = false;
  bool ok_seen = false;
  // A NO CARRIER or ERROR line was read.
  bool error = false;
  std::array<std::int16_t, kFaxParamCount> params{};
};

// One response line read into the state. Returns the response's word padded to ten
// characters for the progress spot, or an empty view when it shows nothing (also for a
// line that is none of the responses, which changes nothing).
std::string_view parse_fax_response(FaxResponses& state, std::string_view line);

// " vr%d br%d wd%d ln%d df%d ec%d bf%d st%d" of the parameters.
std::string format_fax_params(const std::array<std::int16_t, kFaxParamCount>& params);

// Entry i is i with its eight bits in reverse order.
extern const std::array<std::uint8_t, 256> kFaxBitReverse;

// The page data between CONNECT and DLE ETX: DLE DLE is one DLE, DLE ETX ends the page,
// DLE and any other byte is that byte; every data byte is stored bit-reversed. Bytes may
// arrive in any pieces.
class FaxPageDecoder {
 public:
  // Takes bytes until the page ends; returns how many were taken (the rest belong to
  // what follows the page). Data bytes are appended to out.
  std::size_t feed(const std::uint8_t* in, std::size_t n, std::vector<std::uint8_t>& out);
  // One byte; true when it ended the page.
  bool feed_byte(std::uint8_t b, std::vector<std::uint8_t>& out);
  bool ended() const { return ended_; }
  // A DLE was the last byte: its partner is still to come.
  bool dle_pending() const { return dle_; }

 private:
  bool dle_ = false;
  bool ended_ = false;
};

// The page file's name for a task and a number: "PAGE%02x%02x.FAX" with the whole task
// number, so that no two tasks share a name (task 0 gives "PAGE00nn.FAX").
std::string fax_page_name(unsigned task, int number);

}  // namespace sv
