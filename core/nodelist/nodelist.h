#pragma once
// The nodelist as the rest of the mailer sees it: the record of the node being called or
// answered, the lookup hooks (by address and by sysop name), and an interface that users
// of the lookup (the send decision, for one) take so that tests can give them a fake.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/outbound/addresses.h"
#include "platform/dir_list.h"

namespace sv {

struct Context;
struct Version7Cache;

// Node flags of the nodelist record.
inline constexpr std::uint16_t kNodeFlagCM = 0x10;  // continuous mail

// One record of the version-6 data file, and the current node record. Text fields hold
// the field's bytes up to the first NUL (a field filled to its width has none).
struct NodeRecord {
  static constexpr std::size_t kSize = 128;
  static constexpr std::size_t kNameWidth = 34;
  static constexpr std::size_t kPhoneWidth = 40;
  static constexpr std::size_t kCityWidth = 30;
  static constexpr std::size_t kPasswordWidth = 8;

  std::int16_t net = 0;
  std::int16_t node = 0;
  std::int16_t cost = 0;
  std::string name;
  std::string phone;
  std::string city;
  std::string password;  // session password; 8 characters fill the field unterminated
  std::int16_t real_cost = 0;
  std::int16_t hub = 0;
  std::uint8_t baud = 0;   // line rate / 300
  std::uint8_t modem = 0;  // modem type
  std::uint16_t flags = 0;

  // Decodes 128 bytes; nullopt when fewer are given.
  static std::optional<NodeRecord> decode(const std::uint8_t* data, std::size_t size);
  // The 128 bytes of the record: texts cut to their field (name, phone and location keep
  // a terminating NUL, the password may fill its 8 bytes), the reserved bytes zero.
  std::array<std::uint8_t, kSize> encode() const;
};

// One entry of the version-6 index: {node, net}; {-2, zone} marks a zone, {point, -1} a
// point of the node entry before it.
struct Version6IndexEntry {
  std::int16_t node = 0;
  std::int16_t net = 0;
};

// Where the search rules lead in a version-6 index, by key: the entry number (also the
// data record number) and the zone of the last zone marker before it. One table for
// searches within a zone and one for searches in every zone (NoZones, or no main zone).
struct Version6Hit {
  std::uint32_t ordinal = 0;
  std::int16_t zone = 0;
};
struct Version6Hash {
  std::unordered_map<std::uint64_t, Version6Hit> zoned;
  std::unordered_map<std::uint64_t, Version6Hit> any_zone;
};

// The version-6 nodelist held in memory between lookups: the index, what its search
// rules lead to, and the data records (128 bytes each, whatever the file's stride).
struct Version6Index {
  bool loaded = false;
  std::vector<Version6IndexEntry> entries;
  Version6Hash hash;
  std::vector<std::uint8_t> records;
  FileInfo index_info;  // both files as they were when read
  FileInfo data_info;
  const char* domain = nullptr;  // the domain it was loaded for
  std::uint64_t stride = 0;      // bytes from one data record to the next in the file
  std::string index_name;        // as the mailer spells it
  std::string data_name;
  // When the files were last compared with what was read (monotonic ms); a lookup looks
  // at most once a second, and a rescan once for all its lookups.
  std::int64_t checked_ms = 0;
  bool hold_checks = false;
};

// By-address lookup: non-zero when found, with the current node record filled.
// boss_mode 2 (our boss, with BossPhone and BossPwd both set) keeps a missing index quiet.
using NodeAddressLookup = std::function<int(Context& ctx, NetAddress& address, int boss_mode)>;

struct NodelistState {
  // The last node looked up (net and node 0 when the lookup failed).
  NodeRecord current_node;
  // Zone marker and net field of the index entry last found (-1 for a point).
  std::int16_t found_zone = 0;
  std::int16_t found_net = 0;

  // The domain the lookup is made for and the base name of its nodelist files.
  const char* lookup_domain = nullptr;
  std::string base_name;

  Version6Index v6;
  // The version-7 indexes held in memory between lookups, decoded, with their data
  // files (nodelist_v7.cpp).
  std::shared_ptr<Version7Cache> v7;
  // FIDOUSER.LST: the line length, taken from its first line once per run (0: not yet).
  std::size_t sysop_line_length = 0;

  // The hooks; empty means the version-6 lookups (Version7 installs its own).
  NodeAddressLookup find_node_by_address;
  NodeNameLookup find_node_by_name;
};

// What a user of the lookup needs: look a node up, then read its record.
class NodelistLookup {
 public:
  virtual ~NodelistLookup() = default;
  // 1 listed, 0 not listed, -1 refused (an unknown caller under CurMudgeon). May fill in
  // the address's zone.
  virtual int lookup(NetAddress& address, bool verbose) = 0;
  // The record of the node last looked up.
  virtual const NodeRecord& current_node() const = 0;
};

// The mailer's own lookup (nodelist_lookup over the context's nodelist state).
class ContextNodelistLookup final : public NodelistLookup {
 public:
  explicit ContextNodelistLookup(Context& ctx) : ctx_(ctx) {}
  int lookup(NetAddress& address, bool verbose) override;
  const NodeRecord& current_node() const override;

 private:
  Context& ctx_;
};

}  // namespace sv
