#pragma once
// Nodelist lookup over the version-6 files: the index of node numbers (".IDX"), the data
// file of 128-byte records (".DAT") and the sysop list "FIDOUSER.LST"; the rules for our
// boss, for points and for unknown callers; and the request limits a node earns.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/outbound/addresses.h"
#include "core/nodelist/nodelist.h"

namespace sv {

struct Context;

// Entries are 4 bytes; the index holds at most this many bytes in memory (a longer
// file is searched only in its first part).
inline constexpr std::size_t kIndexEntrySize = 4;
// The most of an index that is loaded: 262,144 entries, several times the largest lists
// in use, so a damaged or hostile index costs at most 32 MiB of records in memory.
inline constexpr std::size_t kMaxIndexBytes = std::size_t{1} << 20;

// The sysop list's first line must end within this many bytes.
inline constexpr std::size_t kMaxSysopLineProbe = 80;
// Column of the address text in a sysop-list line.
inline constexpr std::size_t kSysopAddressColumn = 40;

// ---------------------------------------------------------------------------------------
// The lookups (the hooks dispatch to the version-6 routines unless others are installed).

// 1 listed, 0 not listed, -1 refused. Fills the current node record, found_zone and
// found_net, the presented own address and the session's request limits. A zone of 0
// in the address becomes our main zone.
int nodelist_lookup(Context& ctx, NetAddress& address, int verbose);

// Parses the text (an address or a sysop name), looks it up verbosely, logs the node and
// sets the port rate for the dial. 1 when ready to dial, 0 when the node is unknown.
int nodelist_prepare_call(Context& ctx, std::string_view text, NetAddress* out = nullptr);

// Drops the loaded index when its file changed (size or time); 1 when dropped.
int nodelist_check_index(Context& ctx);

// Chooses the lookup domain and the nodelist base name for the address; 0 when the
// address's domain is not in a non-empty domain table.
int nodelist_select_domain(Context& ctx, const NetAddress& address);

// The by-address and by-name hooks.
int find_node_by_address(Context& ctx, NetAddress& address, int boss_mode);
void find_node_by_name(Context& ctx, std::string_view name, NetAddress& out);

// The version-6 defaults of those hooks.
int version6_find_node(Context& ctx, NetAddress& address, int boss_mode);
void fidouser_find_sysop(Context& ctx, std::string_view name, NetAddress& out);

// Forgets the loaded index.
void nodelist_drop_index(Context& ctx);

// The lookups compare the loaded files with the disk at most this often.
inline constexpr std::int64_t kNodelistCheckIntervalMs = 1000;

// While one stands (a rescan), the files are compared once, when it is made, and the
// lookups do not look again until it goes.
class NodelistCheckHold {
 public:
  explicit NodelistCheckHold(Context& ctx);
  ~NodelistCheckHold();
  NodelistCheckHold(const NodelistCheckHold&) = delete;
  NodelistCheckHold& operator=(const NodelistCheckHold&) = delete;

 private:
  Context& ctx_;
  bool held_ = false;
};

// ---------------------------------------------------------------------------------------
// The pieces of the version-6 reader, apart from the files.

// The entries of an index image (a trailing partial entry is not an entry).
std::vector<Version6IndexEntry> decode_version6_index(const std::uint8_t* data, std::size_t size);

struct IndexMatch {
  bool found = false;
  std::size_t ordinal = 0;  // entry number, which is also the data record number
  std::int16_t zone = 0;    // zone of the last zone marker before it
  std::int16_t net = 0;     // the entry's net field (-1 for a point)
};

// Walks the index for zone:net/node.point; zone 0 matches every zone, node 0 finds the
// first entry of the net whose node is 0 or less (the host), and a point must follow its
// node directly (other points of that node may stand between).
IndexMatch search_version6_index(const std::vector<Version6IndexEntry>& entries,
                                 const NetAddress& address);

// The tables that answer the search rules above without walking the index: the first
// match kept, a point only right after its node, the zone-less form for searches in
// every zone.
Version6Hash build_version6_hash(const std::vector<Version6IndexEntry>& entries);
// The same answer as search_version6_index, from the tables (zone 0: every zone).
IndexMatch find_in_version6_hash(const Version6Hash& hash, const std::vector<Version6IndexEntry>& entries,
                                 const NetAddress& address);

// The name as FIDOUSER.LST sorts it: "Last, First", each word capitalised.
std::string make_sysop_key(std::string_view name);
// The same order without the change of case, at most cap characters of it written to
// out; gives how many were written.
std::size_t order_sysop_name(std::string_view name, char* out, std::size_t cap);

}  // namespace sv
