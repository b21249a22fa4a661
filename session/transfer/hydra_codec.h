#pragma once
// Hydra's packet layer without a line or a clock: the four framings with their escaping
// and CRCs, the streaming packet reader, the link options and their negotiation, and the
// INIT, FINFO, position and device records. The engine (hydra.h) drives it; fuzz targets
// and benchmarks use it alone.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sv {

// Packet types: the letter travels as the last byte of the data.
enum HydraPacketType : char {
  kHydraStart = 'A',
  kHydraInit = 'B',
  kHydraInitAck = 'C',
  kHydraFinfo = 'D',
  kHydraFinfoAck = 'E',
  kHydraData = 'F',
  kHydraDataAck = 'G',
  kHydraRpos = 'H',
  kHydraEof = 'I',
  kHydraEofAck = 'J',
  kHydraEnd = 'K',
  kHydraIdle = 'L',
  kHydraDevData = 'M',
  kHydraDevDack = 'N',
};

// Framing letters behind the 18h that opens a packet; 'a' ends one.
enum HydraFormat : char {
  kHydraFormatBinary = 'b',
  kHydraFormatHex = 'c',
  kHydraFormatAscii = 'd',
  kHydraFormatUu = 'e',
};

constexpr std::uint8_t kHydraDle = 0x18;

// Link options.
constexpr std::uint32_t kHydraXon = 0x0001;
constexpr std::uint32_t kHydraTln = 0x0002;
constexpr std::uint32_t kHydraCtl = 0x0004;
constexpr std::uint32_t kHydraHic = 0x0008;
constexpr std::uint32_t kHydraHi8 = 0x0010;
constexpr std::uint32_t kHydraBrk = 0x0020;
constexpr std::uint32_t kHydraAsc = 0x0040;
constexpr std::uint32_t kHydraUue = 0x0080;
constexpr std::uint32_t kHydraC32 = 0x0100;
constexpr std::uint32_t kHydraDev = 0x0200;
constexpr std::uint32_t kHydraFpt = 0x0400;
// What may ever be negotiated, and what the receiver filters with before INIT.
constexpr std::uint32_t kHydraNegotiable = 0x03ff;
constexpr std::uint32_t kHydraStartOptions = 0x001f;

struct HydraOptionRow {
  const char* name;
  std::uint32_t bit;
};
inline constexpr HydraOptionRow kHydraOptionTable[] = {
    {"XON", kHydraXon}, {"TLN", kHydraTln}, {"CTL", kHydraCtl}, {"HIC", kHydraHic},
    {"HI8", kHydraHi8}, {"BRK", kHydraBrk}, {"ASC", kHydraAsc}, {"UUE", kHydraUue},
    {"C32", kHydraC32}, {"DEV", kHydraDev}, {"FPT", kHydraFpt}, {nullptr, 0},
};

// Names split at commas, matched exactly; unknown names are ignored.
std::uint32_t hydra_options_from_text(std::string_view text);
// The names of the set bits in table order, joined by commas.
std::string hydra_options_to_text(std::uint32_t bits);
// The set both sides use once the remote's INIT is in.
std::uint32_t hydra_negotiate(std::uint32_t asked, std::uint32_t remote_can, std::uint32_t remote_wants);

// The framing a packet of this type goes out in under these options.
char hydra_choose_format(char type, std::uint32_t options);
// Whether a packet in this framing carries CRC-32 under these options.
inline bool hydra_uses_crc32(char format, std::uint32_t options) {
  return format != kHydraFormatHex && (options & kHydraC32) != 0;
}

// Hydra's CRC-16: reflected 8408h from FFFFh; the complement goes out low byte first.
std::uint16_t hydra_crc16(const std::uint8_t* data, std::size_t len, std::uint16_t crc = 0xffff);
// Reflected CRC-32 from FFFFFFFFh, without the final complement.
std::uint32_t hydra_crc32(const std::uint8_t* data, std::size_t len, std::uint32_t crc = 0xffffffffu);
constexpr std::uint16_t kHydraCrc16Residue = 0xf0b8;
constexpr std::uint32_t kHydraCrc32Residue = 0xdebb20e3u;

// Sizes. A packet's data is at most a position and a block (or a device header and
// its data); the received-packet store is what its hex framing can grow to.
constexpr std::size_t kHydraMaxBlock = 2048;
constexpr std::size_t kHydraMaxDeviceData = 2048;
constexpr std::size_t kHydraMaxData = 8 + kHydraMaxBlock;
constexpr std::size_t kHydraRxRawSize = 6183;
// The worst framing of data of this length: every byte of data, type and CRC-32
// escaped three-fold (hex), the opening and closing pairs, CR LF.
constexpr std::size_t hydra_max_framed(std::size_t data_len) { return 3 * (data_len + 5) + 6; }
constexpr std::size_t kHydraFrameBufferSize = hydra_max_framed(kHydraMaxData);

// What the sender remembers between packets (the last character, for TLN).
struct HydraEncoder {
  std::uint32_t options = 0;
  std::uint8_t last_sent = 0;
};

// Frames data and type into out; returns the framed length, or 0 when out is too small
// (a caller that sizes out by hydra_max_framed never sees that).
std::size_t hydra_frame_packet(HydraEncoder& enc, const std::uint8_t* data, std::size_t len, char type,
                               std::uint8_t* out, std::size_t out_size);

// One received, checked packet.
struct HydraPacket {
  char type = 0;
  char format = 0;
  std::size_t length = 0;  // data without type and CRC
  std::array<std::uint8_t, kHydraRxRawSize> data{};
};

// The reader of the byte stream.
struct HydraDecoder {
  std::uint32_t options = kHydraStartOptions;
  int can_count = 0;
  char format = 0;  // 0: outside a packet
  bool overflow = false;
  std::size_t fill = 0;
  std::array<std::uint8_t, kHydraRxRawSize> raw{};
  // Packets dropped for a bad CRC or a spoilt encoding (for the bench and the tests).
  std::uint64_t bad_packets = 0;

  void reset(std::uint32_t rx_options) {
    options = rx_options;
    can_count = 0;
    format = 0;
    overflow = false;
    fill = 0;
  }
};

// Takes one byte from the line. Returns the type letter when it completed a good
// packet (then in pkt), 0 otherwise, -1 on the fifth Ctrl-X in a row.
int hydra_decode_byte(HydraDecoder& dec, std::uint8_t byte, HydraPacket& pkt);
// Decodes a stored packet of a framing and checks its CRC; false when spoilt or bad.
bool hydra_decode_frame(char format, const std::uint8_t* raw, std::size_t n, std::uint32_t options,
                        HydraPacket& pkt);

// Records -------------------------------------------------------------------------------

// INIT: five NUL-terminated texts.
struct HydraInit {
  std::uint32_t revision = 0;
  std::string app_info;  // behind the stamp
  std::uint32_t can = 0;
  std::uint32_t wants = 0;
  std::int32_t tx_window = 0, rx_window = 0;
  std::string prefix;
};
constexpr std::uint32_t kHydraRevision = 0x2b1aab00u;
constexpr std::size_t kHydraMaxPrefix = 31;
// Our INIT data: this program's stamp and name, what we can use, what we want.
std::string hydra_build_init(std::uint32_t wants);
// Missing texts read as empty; false only when there is no text at all.
bool hydra_parse_init(const std::uint8_t* data, std::size_t len, HydraInit& out);
// The stamp as a date "%02d %s %d", and the application text as logged.
std::string hydra_revision_date(std::uint32_t stamp);
std::string hydra_app_info_text(std::string_view app_info);

// FINFO: time, size, three zero fields and the name, in lower case.
struct HydraFileInfo {
  std::int64_t time = 0;
  std::int64_t size = 0;
  std::string name;
};
std::string hydra_build_finfo(std::int64_t time, std::int64_t size, std::string_view name);
// nullopt for the empty FINFO (end of batch) is told apart by end_of_batch.
struct HydraFinfoParse {
  bool end_of_batch = false;
  bool ok = false;
  HydraFileInfo info;
};
HydraFinfoParse hydra_parse_finfo(const std::uint8_t* data, std::size_t len);

// A position record (FINFOACK, DATAACK, EOF): int32.
constexpr std::size_t kHydraPosSize = 4;
// RPOS: int32 offset, int32 block length, uint32 id.
constexpr std::size_t kHydraRposSize = 12;
struct HydraRpos {
  std::int32_t offset = 0;
  std::int32_t block = 0;
  std::uint32_t id = 0;
};
// DEVDATA header: uint32 id, char[4] device name.
constexpr std::size_t kHydraDevHeaderSize = 8;
struct HydraDevData {
  std::uint32_t id = 0;
  std::string device;        // the three letters
  std::string_view payload;  // points into the packet
};

std::size_t hydra_put_pos(std::uint8_t* out, std::int32_t pos);
std::optional<std::int32_t> hydra_get_pos(const std::uint8_t* data, std::size_t len);
std::size_t hydra_put_rpos(std::uint8_t* out, const HydraRpos& r);
std::optional<HydraRpos> hydra_get_rpos(const std::uint8_t* data, std::size_t len);
// Writes id, name (cut to 3 letters and upper-cased, NUL) and data cut to 2,048 bytes.
std::size_t hydra_put_devdata(std::uint8_t* out, std::uint32_t id, std::string_view device,
                              const std::uint8_t* data, std::size_t len);
std::optional<HydraDevData> hydra_get_devdata(const std::uint8_t* data, std::size_t len);

// The block length after an error, rounded up to 64, 128, 256, 512 or 1,024.
std::uint32_t hydra_round_block(std::uint32_t len);

}  // namespace sv
