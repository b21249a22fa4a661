#pragma once
// The version-7 nodelist: a B-tree index of 512-byte blocks (by address, ".NDX", and by
// sysop name, "SYSOP.NDX") over a data file of records with a 22-byte header and
// radix-40 packed names. Every count, offset, length and block number read from the
// files is checked against the block and the file before it is used; a damaged file
// gives its log line and "not found".
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/nodelist/nodelist.h"
#include "core/outbound/addresses.h"

namespace sv {

struct Context;

inline constexpr std::size_t kV7BlockSize = 512;
inline constexpr std::size_t kV7BlockHeader = 16;
inline constexpr std::size_t kV7IndexEntrySize = 12;
inline constexpr std::size_t kV7LeafEntrySize = 8;
// A descent deeper than this, or visiting more blocks than this, is a damaged index.
inline constexpr int kV7MaxDepth = 24;
inline constexpr std::size_t kV7MaxBlockVisits = 4096;
inline constexpr std::int32_t kV7LeafMark = -1;
inline constexpr std::uint16_t kV7FlagPoint = 0x1000;
inline constexpr std::size_t kV7SysopKeyMax = 25;

// The 22-byte header of a data record.
struct Version7Header {
  static constexpr std::size_t kSize = 22;
  std::int16_t zone = 0, net = 0, node = 0, hub_node = 0, call_cost = 0, msg_fee = 0;
  std::uint16_t flags = 0;
  std::uint8_t modem = 0, phone_len = 0, password_len = 0, system_len = 0, sysop_len = 0, city_len = 0,
               packed_len = 0, rate_300 = 0;
  static Version7Header decode(const std::uint8_t* p);  // kSize bytes
  void encode(std::uint8_t* p) const;
};

// One entry as it comes out of the data file, texts cut to their fields.
struct Version7Record {
  static constexpr std::size_t kSysopMax = 25, kSystemMax = 33, kPhoneMax = 39, kCityMax = 29,
                               kPasswordMax = 8;
  std::int16_t zone = 0, net = 0, node = 0, cost = 0;
  std::string sysop, system, phone, city, password;
  std::int16_t call_cost = 0;
  std::int16_t point = 0;   // the hub-node field
  std::int32_t rate = 0;    // bit/s (the header's rate x 300, which 16 bits cannot hold)
  std::uint8_t modem = 0;
  std::uint16_t flags = 0;
  std::int32_t offset = 0;  // of the record in the data file
};

// Radix-40: three characters a little-endian word; a value outside the table gives no
// character and ends its word.
inline constexpr std::string_view kRadix40Table = " EANROSTILCHBDMUGPKYWFVJXZQ-'0123456789";
std::string radix40_unpack(const std::uint8_t* packed, std::size_t bytes);

// Where a search reads its files from: bounded reads that fail past the end.
class Version7Source {
 public:
  virtual ~Version7Source() = default;
  virtual std::uint64_t size() const = 0;
  // Exactly n bytes at the offset, which the caller has checked against size().
  virtual bool read_at(std::uint64_t offset, void* out, std::size_t n) = 0;
};

// A file already in memory; the bytes must outlive it.
class Version7MemorySource final : public Version7Source {
 public:
  explicit Version7MemorySource(const std::vector<std::uint8_t>& bytes) : bytes_(bytes) {}
  std::uint64_t size() const override { return bytes_.size(); }
  bool read_at(std::uint64_t offset, void* out, std::size_t n) override;

 private:
  const std::vector<std::uint8_t>& bytes_;
};

// A search key: an address (8 bytes: zone, net, node, point) or a sysop name.
struct Version7Key {
  bool by_name = false;
  std::int16_t zone = 0, net = 0, node = 0, point = 0;
  std::string name;  // "Last, First", at most 25 characters
};
// A search compares an address key part by part as signed numbers (a 6-byte key has
// point 0), and a name key without regard to case by as many characters as the shorter
// of the two has: an index key matches every name that begins with it and every name it
// begins with.

// Why a search found nothing (the log line it makes).
enum class Version7Failure : std::uint8_t { kNone, kIndexBlock, kRecordPosition, kRecordRead };

// Every entry whose key compares equal, in index order; failure says what was damaged
// (a partial result is dropped then).
struct Version7Result {
  std::vector<Version7Record> matches;
  Version7Failure failure = Version7Failure::kNone;
};
Version7Result version7_search(Version7Source& index, Version7Source& data, const Version7Key& key);

// Reads the record at the offset; nullopt with the failure when it cannot be had.
std::optional<Version7Record> version7_read_record(Version7Source& data, std::uint64_t offset,
                                                   Version7Failure& failure);

// Into the current node record; the address receives zone, net, node and the point of a
// point entry, and no domain.
void version7_unpack_node(Context& ctx, const Version7Record& r, NetAddress& address);

// The hooks of the lookup when Version7 is set.
int version7_find_node(Context& ctx, NetAddress& address, int boss_mode);
void version7_find_sysop(Context& ctx, std::string_view name, NetAddress& address);

// ---------------------------------------------------------------------------------------
// The window in which the user picks one of the nodes whose sysop bears a typed name.

struct SysopChoice {
  std::string sysop;
  std::string address;  // "%2d:%d/%d.%d"
  std::string details;  // "%4s  %5d  %3d  %c"
};

inline constexpr std::size_t kChooserRows = 12;
// Keys the chooser knows (keyboard codes: character low, scan code high).
inline constexpr int kKeyUp = 0x4800, kKeyDown = 0x5000, kKeyEnter = 0x1C0D, kKeyEscape = 0x011B;

// What the chooser draws on and reads from. An empty read_key gives no key; an empty
// show draws nothing.
struct ChooserHooks {
  // The window with rows top.. of the list, the selected line marked.
  std::function<void(Context&, const std::vector<SysopChoice>& lines, std::size_t top, std::size_t selected)> show;
  std::function<void(Context&)> close_window;
  // A key, or -1 when none waits.
  std::function<int(Context&)> read_key;
};

// The lines of the matches, in index order.
std::vector<SysopChoice> sysop_choices(const std::vector<Version7Record>& matches);

// 0 when the text is an address (nothing done) or a node was chosen (its address
// replaces the text: Enter, a minute without a key, or a byte arriving on the line takes
// the selected line); 1 when nothing matched, a file could not be read, or the user left
// with ESC.
int choose_node_by_sysop(Context& ctx, std::string& text, const ChooserHooks& hooks);

}  // namespace sv
