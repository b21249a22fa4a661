#pragma once
// The Zmodem codec: headers in their three forms, data subpackets with either CRC, the
// escape rule, and the file information of ZFILE. It does no I/O and reads no clock:
// bytes come from a ByteSource the caller supplies (the line, or a buffer in tests and
// fuzzers) and frames go out as bytes appended to a buffer.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace sv::zmodem {

constexpr std::uint8_t ZPAD = 0x2A;
constexpr std::uint8_t ZDLE = 0x18;
constexpr std::uint8_t CAN = 0x18;
constexpr std::uint8_t ZBIN = 'A';
constexpr std::uint8_t ZHEX = 'B';
constexpr std::uint8_t ZBIN32 = 'C';
constexpr std::uint8_t ZCRCE = 'h';
constexpr std::uint8_t ZCRCG = 'i';
constexpr std::uint8_t ZCRCQ = 'j';
constexpr std::uint8_t ZCRCW = 'k';
constexpr std::uint8_t ZRUB0 = 'l';
constexpr std::uint8_t ZRUB1 = 'm';
constexpr std::uint8_t XON = 0x11;
constexpr std::uint8_t XOFF = 0x13;
constexpr std::uint8_t CR = 0x0D;
constexpr std::uint8_t LF = 0x0A;

// Frame types.
enum : int {
  ZRQINIT = 0, ZRINIT = 1, ZSINIT = 2, ZACK = 3, ZFILE = 4, ZSKIP = 5, ZNAK = 6, ZABORT = 7,
  ZFIN = 8, ZRPOS = 9, ZDATA = 10, ZEOF = 11, ZFERR = 12, ZCRC = 13, ZCHALLENGE = 14,
  ZCOMPL = 15, ZCAN = 16, ZFREECNT = 17, ZCOMMAND = 18,
};

// Reader results beside the frame types and plain bytes.
constexpr int kError = -1;
constexpr int kTimeout = -2;
constexpr int kCarrierLost = -3;
constexpr int GOTOR = 0x100;
constexpr int GOTCRCE = GOTOR | ZCRCE;
constexpr int GOTCRCG = GOTOR | ZCRCG;
constexpr int GOTCRCQ = GOTOR | ZCRCQ;
constexpr int GOTCRCW = GOTOR | ZCRCW;
constexpr int GOTCAN = GOTOR | CAN;

// ZRINIT flags (ZF0).
constexpr std::uint8_t CANFDX = 0x01;
constexpr std::uint8_t CANOVIO = 0x02;
constexpr std::uint8_t CANFC32 = 0x20;
constexpr std::uint8_t ESCCTL = 0x40;  // the receiver wants every control character escaped
constexpr std::uint8_t ESC8 = 0x80;    // the receiver wants the eighth bit escaped
// ZFILE conversion option (ZF0): newline conversion.
constexpr std::uint8_t ZCNL = 2;

// Header bytes: as a position byte 0 is the lowest; as flags ZF0 is byte 3, ZP0 byte 0.
using Header = std::array<std::uint8_t, 4>;
constexpr int ZF0 = 3, ZF1 = 2, ZF2 = 1, ZF3 = 0, ZP0 = 0, ZP1 = 1;

inline std::uint32_t header_position(const Header& h) {
  return static_cast<std::uint32_t>(h[0]) | static_cast<std::uint32_t>(h[1]) << 8 |
         static_cast<std::uint32_t>(h[2]) << 16 | static_cast<std::uint32_t>(h[3]) << 24;
}
inline Header position_header(std::uint32_t pos) {
  return {static_cast<std::uint8_t>(pos), static_cast<std::uint8_t>(pos >> 8),
          static_cast<std::uint8_t>(pos >> 16), static_cast<std::uint8_t>(pos >> 24)};
}

// Where received bytes come from. next_byte() gives a byte 0..255 within the tenths of a
// second, or kTimeout, kCarrierLost, or kError for the Escape key.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual int next_byte(int tenths) = 0;
  // Polled at the start of every header read.
  virtual bool escape_pressed() { return false; }
  // The bytes already received and not yet taken, had without a wait: a subpacket's
  // plain data is copied from here in runs, and the bytes copied are given back to
  // skip(). Bytes that need decoding are still taken one by one through next_byte().
  virtual std::span<const std::uint8_t> waiting() { return {}; }
  virtual void skip(std::size_t n) { (void)n; }
};

// Bytes from memory; its end reads as a time-out (tests, fuzzers, benchmarks).
class MemorySource final : public ByteSource {
 public:
  MemorySource(const std::uint8_t* data, std::size_t n) : data_(data), n_(n) {}
  int next_byte(int) override { return at_ < n_ ? data_[at_++] : kTimeout; }
  std::span<const std::uint8_t> waiting() override { return {data_ + at_, n_ - at_}; }
  void skip(std::size_t n) override { at_ += n; }
  std::size_t consumed() const { return at_; }

 private:
  const std::uint8_t* data_;
  std::size_t n_;
  std::size_t at_ = 0;
};

// What went wrong in the last read, for the status field and the log.
enum class Fault {
  kNone,
  kCrc,            // "CRC" shown
  kLongPacket,     // "Long pkt" shown
  kTimeout,        // "Timeout" shown
  kDebris,         // "Debris" shown, input purged
  kCancelled,      // " Transfer cancelled." logged
  kCarrierLost,    // "*Lost Carrier." logged, input purged
  kTooManyErrors,  // " Too many errors." logged (garbage allowance used up)
  kKeyboardEscape, // abort sequence sent, " Keyboard Escape." logged
};

class Decoder {
 public:
  explicit Decoder(ByteSource& source) : src_(source) {}

  // The next byte that matters in a header: 7 bits, flow control and most controls dropped.
  int read_7bit();
  // The next data byte with ZDLE sequences decoded (GOTCRCx, GOTCAN, or kError).
  int read_escaped();
  // Two lower-case hexadecimal digits.
  int read_hex_byte();
  // The type of the next valid header (its four bytes into h), a negative code, or ZCAN.
  int get_header(Header& h);
  int read_hex_header(Header& h);
  int read_binary_header(Header& h);
  int read_binary32_header(Header& h);
  // One data subpacket of at most max bytes: GOTCRCE..GOTCRCW with count() set, or
  // kError, kTimeout, kCarrierLost, ZCAN. Nothing is written past max.
  int read_subpacket(std::uint8_t* buf, std::size_t max);

  std::size_t count() const { return rx_count; }

  // Read time-out of every header and subpacket byte, tenths of a second.
  int rx_timeout = 100;
  // Bytes of noise a header read may pass over (the link rate taken as bytes).
  std::uint32_t garbage_allowance = 2400;
  Header rx_header{};
  std::uint32_t rx_position = 0;
  int rx_type = 0;
  int rx_frame_kind = 0;  // 0, 'A', 'B' or 'C'
  bool rx_crc32 = false;
  std::size_t rx_count = 0;
  Fault fault = Fault::kNone;

 private:
  ByteSource& src_;
};

class Encoder {
 public:
  // Appends one escaped byte.
  void escaped(std::vector<std::uint8_t>& out, std::uint8_t b);
  void hex_header(std::vector<std::uint8_t>& out, int type, const Header& h);
  // CRC-32 form when crc32_allowed; sets tx_crc32 accordingly.
  void binary_header(std::vector<std::uint8_t>& out, int type, const Header& h);
  // Data, ZDLE and the end byte, the CRC; an XON after ZCRCW.
  void subpacket(std::vector<std::uint8_t>& out, const std::uint8_t* data, std::size_t n, std::uint8_t end);

  bool crc32_allowed = false;  // the receiver announced CANFC32
  bool escape_controls = false;  // the receiver asked for ESCCTL (or ESC8)
  bool tx_crc32 = false;       // the subpackets being sent carry CRC-32
  std::uint8_t last_sent = 0;  // the last byte the escaper put on the line
};

// Whether the escaper sends a byte as ZDLE and the byte XOR 40h, after the byte before it.
bool needs_escape(std::uint8_t b, std::uint8_t previous);

// The ZFILE information subpacket: the name up to its NUL, then "size mtime" (decimal,
// octal) when the byte after the NUL is not NUL. Only the bytes received are read.
struct ZmodemFileInfo {
  std::string name;
  bool has_size_time = false;
  std::int64_t size = 0;
  std::int64_t mtime = 0;
};
ZmodemFileInfo parse_file_info(const std::uint8_t* buf, std::size_t n);
// The sender's form: name, NUL, "%lu %lo %o", NUL.
std::vector<std::uint8_t> build_file_info(const std::string& name, std::uint64_t size, std::int64_t mtime,
                                          unsigned mode);
// The name a sender announces: the last component of the path, in lower case.
std::string announced_name(const std::string& path);

}  // namespace sv::zmodem
