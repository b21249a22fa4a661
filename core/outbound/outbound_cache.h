#pragma once
// The outbound cache: one entry per node with mail packets, flow lists or request lists
// waiting, the send decision that judges each entry under the current event, the
// bad-call counters beside each node's mail, and the order in which nodes are called.
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/outbound/addresses.h"
#include "core/outbound/dir_cache.h"
#include "core/nodelist/nodelist.h"
#include "platform/le_record.h"

namespace sv {

struct Context;

// OutboundCacheEntry::mail_flags.
inline constexpr std::uint8_t kMailCrash = 0x01;
inline constexpr std::uint8_t kMailHold = 0x02;
inline constexpr std::uint8_t kMailDirect = 0x04;
inline constexpr std::uint8_t kMailNormal = 0x08;
inline constexpr std::uint8_t kMailRequest = 0x10;
inline constexpr std::uint8_t kMailCallable = 0x20;
inline constexpr std::uint8_t kMailStillHas = 0x40;
inline constexpr std::uint8_t kMailFailed = 0x80;
// OutboundCacheEntry::status_flags.
inline constexpr std::uint8_t kStatusUnlisted = 0x01;
inline constexpr std::uint8_t kStatusCost = 0x02;
inline constexpr std::uint8_t kStatusTooLittle = 0x04;

struct OutboundCacheEntry {
  // On disk: zone, net, node, point, 4 bytes where the domain pointer was, the counts,
  // and 8 bytes where the list links were (both written as zeros, ignored on reading).
  static constexpr std::size_t kSize = 36;

  NetAddress address{};
  std::uint16_t file_count = 0;
  std::uint8_t mail_flags = 0;
  std::uint8_t status_flags = 0;
  std::uint32_t total_bytes = 0;
  std::uint32_t callable_bytes = 0;
  std::int32_t oldest = 0;

  bool callable() const { return (mail_flags & kMailCallable) != 0; }
};

void encode_cache_entry(LeWriter& w, const OutboundCacheEntry& e);
// The domain comes back null; nullopt when fewer than kSize bytes remain.
std::optional<OutboundCacheEntry> decode_cache_entry(LeReader& r);

// What the cache needs from the parts around it. An empty call_cost makes every call
// free; empty screen hooks show nothing.
struct OutboundHooks {
  // The cost of an outgoing call of this many seconds to the node.
  std::function<std::int32_t(Context&, const NodeRecord& node, std::int32_t seconds)> call_cost;
  // The pending window: the list shown from this entry (null: from the head).
  std::function<void(Context&, const OutboundCacheEntry* from)> show_list;
  // The status word of the full-screen display (null: reset it).
  std::function<void(Context&, const char* word)> show_status;
};

// One file of the outbound area as the rescan found it.
struct OutboundFile {
  std::string path;       // native path, as found on disk
  std::string extension;  // without the dot, upper case: "CUT", "FLO", "REQ"
  std::uint64_t size = 0;
  std::time_t mtime = 0;
  // false: size and mtime are not known yet (a request list the listing shows to be a
  // file: its status comes with reading it).
  bool status_known = true;
  // Where the rescan found it in the directory cache (null: found otherwise).
  DirCacheRecord* dir = nullptr;
  DirCacheEntry* entry = nullptr;
  // The file's status as the rescan took it (null: not taken, or found otherwise).
  const FileInfo* status = nullptr;
};

// The nodelist data of a node as the send decision sees it: the record is the lookup's
// own, valid until the next lookup.
struct NodeLookupMemo {
  bool listed = false;
  const NodeRecord* record = nullptr;
};

class OutboundCache {
 public:
  using List = std::list<OutboundCacheEntry>;

  List entries;
  // The node the call round has reached; entries.end() when unset.
  List::iterator cursor = entries.end();
  // The cache counts as fresh until then (seconds).
  std::time_t cache_valid_until = 0;
  // The errno of the last rescan-lock fault said in the log (0: none), so one cause is
  // said once and not at every pass of the loop.
  int lock_fault_logged = 0;
  // Timed rescans of this run: hundredths of a second in all, and their number.
  std::int64_t rescan_total_centis = 0;
  std::int64_t rescan_count = 0;

  OutboundHooks hooks;
  // The nodelist as the send decision sees it; null: the mailer's own lookup.
  NodelistLookup* lookup = nullptr;

  OutboundCache() = default;
  OutboundCache(const OutboundCache&) = delete;
  OutboundCache& operator=(const OutboundCache&) = delete;

  // Appends an entry (zero counts) for the address and indexes it.
  OutboundCacheEntry& append(const NetAddress& a);
  // Unlinks an entry; the cursor moves to the previous entry, or is unset at the head.
  void erase(List::iterator it);
  void clear();
  List::iterator iterator_of(const OutboundCacheEntry* e);

  // Candidates by net, node and point (the zone and domain rule is find_cache_entry's).
  std::vector<List::iterator> candidates(const NetAddress& a);
  template <typename F>
  List::iterator find_candidate(const NetAddress& a, F&& accept) {
    if (slots_.empty()) return entries.end();
    const std::uint64_t k = key(a);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = slot_of(k); slots_[at] != entries.end(); at = (at + 1) & mask)
      if (key(slots_[at]->address) == k && accept(*slots_[at])) return slots_[at];
    return entries.end();
  }

  // The node's nodelist data (each entry is judged once a rescan, so once looked up).
  NodeLookupMemo node_info(Context& ctx, const NetAddress& a);
  void forget_lookups() { counter_dirs_.clear(); }

  // The directory record of a node's outbound files and the upper-case base name of its
  // bad-call counter, during a rescan; null when the directory is not there.
  DirCacheRecord* counter_dir(Context& ctx, const NetAddress& a, std::string& upper_base);

  // The directory listings the outbound searches are answered from.
  DirCache dir_cache;

 private:
  static std::uint64_t key(const NetAddress& a);
  struct DirKey {
    std::uint64_t where;  // zone, and for a point directory its node's net and node
    const char* domain;
    bool operator==(const DirKey&) const = default;
  };
  struct DirKeyHash {
    std::size_t operator()(const DirKey& k) const {
      return std::hash<std::uint64_t>()(k.where) ^ (std::hash<const void*>()(k.domain) << 1);
    }
  };
  std::size_t slot_of(std::uint64_t k) const {
    k ^= k >> 31;
    k *= 0x9e3779b97f4a7c15ull;
    k ^= k >> 29;
    return static_cast<std::size_t>(k) & (slots_.size() - 1);
  }
  void index(List::iterator it);
  // The entries by net, node and point: open addressing (linear probing) over the list's
  // iterators, entries.end() where a slot is empty; at most half full.
  std::vector<List::iterator> slots_;
  std::size_t indexed_ = 0;
  // Discarded with the listings (the records they point at go then).
  std::unordered_map<DirKey, DirCacheRecord*, DirKeyHash> counter_dirs_;
  friend void dir_cache_discard_all(Context& ctx);
};

// The entry of the node: net, node and point equal, the zones equal (any zone with
// NoZones), and the same domain, or an entry in our own domain for an address with none.
OutboundCacheEntry* find_cache_entry(Context& ctx, const NetAddress& a);

// Adds one file to the node's entry (made when absent): its count, size, age and flavour.
// True when a new entry was made. The send decision is left to the caller (set_flags),
// so that a node with many files is judged once.
bool add_outbound_file(Context& ctx, const NetAddress& a, const OutboundFile& file);

// The total size of the files a flow list (or request list) names; adds their number to
// the entry's file count and lowers its oldest time by the compressed mail among them.
// A request list found without its own status (see OutboundFile) gets it, when it could be
// read, in own_status.
std::uint32_t flow_list_size(Context& ctx, OutboundCacheEntry& e, const OutboundFile& file,
                             std::optional<FileInfo>* own_status = nullptr);

// The send decision for the current event.
void set_flags(Context& ctx, OutboundCacheEntry& e);

// 1 with the address copied out, 0 when nobody can be called now.
int next_node_to_call(Context& ctx, NetAddress& out);

// Modes of bad_call_counter.
inline constexpr int kBadCallTest = 0;
inline constexpr int kBadCallFailedSession = 1;
inline constexpr int kBadCallNoConnect = 2;
inline constexpr int kBadCallCompleted = -1;
// 1 when calls to the node must stop, else 0. With kBadCallCompleted and a transfer
// begun, the remote's partial-file list is worked off in the session's inbound directory.
int bad_call_counter(Context& ctx, const NetAddress& a, int mode, bool transfer_started = false);
// The digit of the node's counter file (-1 when none) and its stored count.
struct BadCallState {
  int digit = -1;
  std::int32_t count = 0;
};
BadCallState read_bad_call_counter(Context& ctx, const NetAddress& a);

void delete_bad_call_counters(Context& ctx);

// 1 when a packet or flow list not on hold waits, -1 when only hold ones, else 0.
int node_has_files(Context& ctx, const NetAddress& a);

// After an outgoing session: each remote address (last presented first) that has an
// entry is kept with 0x40 when mail remains, else dropped. With no addresses (a session
// without EMSI) the cursor's entry is judged.
void update_after_session(Context& ctx, const std::vector<NetAddress>& remote_addresses = {});
// After an answered session: the same for the remote's main address.
void drop_remote_entry(Context& ctx, const NetAddress& remote);

// Sorts the list and moves the callable entries to its front.
void callable_first(Context& ctx);
// The sort order: zone, no domain before a domain, domain name (case ignored), net,
// node, point; all unsigned.
bool cache_order_less(const OutboundCacheEntry& a, const OutboundCacheEntry& b);

// A zone directory of the outbound area: the main outbound directory and its zone
// siblings, then those of every further domain, in the order the rescan visits them.
struct OutboundZoneDir {
  std::string path;  // native, without a trailing '/'
  std::int16_t zone = 0;
  const char* domain = nullptr;
};
std::vector<OutboundZoneDir> outbound_zone_dirs(Context& ctx);
// "%04hx%04hx.PNT" (net and node), case ignored.
bool parse_point_dir_name(std::string_view name, std::int16_t& net, std::int16_t& node);

// One line of the pending window for an entry.
std::string format_outbound_line(Context& ctx, const OutboundCacheEntry& e);

}  // namespace sv
