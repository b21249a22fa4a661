/*
 * Looks up nodes by address or by sysop name and works out what a session with them needs.
 * nodelist_lookup calls find_node_by_address, which picks a hook, the version-7 code or
 * version6_find_node; the last loads index and data file into memory, finds the entry through hash
 * tables and decodes its record. Results are left in shared state (current_node, found_zone and
 * found_net in ctx.nodelist, the limits and the presented address in ctx.run), so they hold only
 * until the next lookup. The files are compared with the loaded copy from time to time, and a
 * change drops the copy for the next lookup to reload. Sysop names are found by a binary search in
 * FIDOUSER.LST.
 */
#include "core/nodelist/nodelist_v6.h"
#include "core/nodelist/nodelist_v7.h"

#include <fcntl.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <new>
#include <optional>

#include "core/context.h"
#include "core/file_helpers.h"
#include "core/log/log.h"
#include "core/lang/message_ids.h"
#include "core/line/rates.h"
#include "platform/dir_list.h"
#include "platform/dos_path.h"
#include "platform/fd_io.h"
#include "platform/le_record.h"

namespace sv {

// ---------------------------------------------------------------------------------------
// NodeRecord codec.

std::optional<NodeRecord> NodeRecord::decode(const std::uint8_t* data, std::size_t size) {
  // Bytes beyond the first 128 are ignored.
  if (size < kSize) return std::nullopt;
  LeReader r(data, kSize);
  NodeRecord n;
  // The order of these reads is the layout of the record and has to match encode. The widths add
  // up to 128: 6 for the three numbers, 34 + 40 + 30 + 8 for the texts, 8 for the remaining
  // numbers and 2 reserved.
  n.net = r.i16();
  n.node = r.i16();
  n.cost = r.i16();
  n.name = r.text(kNameWidth);
  n.phone = r.text(kPhoneWidth);
  n.city = r.text(kCityWidth);
  n.password = r.text(kPasswordWidth);
  n.real_cost = r.i16();
  n.hub = r.i16();
  n.baud = r.u8();
  n.modem = r.u8();
  n.flags = r.u16();
  r.skip(2);
  if (!r.ok()) return std::nullopt;
  return n;
}

std::array<std::uint8_t, NodeRecord::kSize> NodeRecord::encode() const {
  LeWriter w(kSize);
  w.i16(net);
  w.i16(node);
  w.i16(cost);
  w.text(name, kNameWidth);
  w.text(phone, kPhoneWidth);
  w.text(city, kCityWidth);
  // The password alone may fill its field without a terminator.
  std::size_t pw = password.size() < kPasswordWidth ? password.size() : kPasswordWidth;
  w.bytes(password.data(), pw);
  // Fills up the field, so the numbers after it keep their offsets: a password of 5 characters is
  // followed by 3 zeros.
  w.zeros(kPasswordWidth - pw);
  w.i16(real_cost);
  w.i16(hub);
  w.u8(baud);
  w.u8(modem);
  w.u16(flags);
  w.zeros(2);
  std::array<std::uint8_t, kSize> out{};
  // Copies exactly 128 bytes, so the fields written above must add up to the full record.
  std::memcpy(out.data(), w.data().data(), kSize);
  return out;
}

int ContextNodelistLookup::lookup(NetAddress& address, bool verbose) {
  return nodelist_lookup(ctx_, address, verbose ? 1 : 0);
}

const NodeRecord& ContextNodelistLookup::current_node() const { return ctx_.nodelist.current_node; }

// ---------------------------------------------------------------------------------------
// Index walk.

namespace {

constexpr std::int16_t kZoneMarker = -2;
constexpr std::int16_t kPointNet = -1;

}  // namespace

// Each entry is two 16-bit numbers, node first and then net. Bytes at the end that do not make a
// whole entry are left out.
std::vector<Version6IndexEntry> decode_version6_index(const std::uint8_t* data, std::size_t size) {
  std::vector<Version6IndexEntry> entries;
  std::size_t n = size / kIndexEntrySize;
  entries.reserve(n);
  LeReader r(data, n * kIndexEntrySize);
  for (std::size_t i = 0; i < n; ++i) {
    Version6IndexEntry e;
    e.node = r.i16();
    e.net = r.i16();
    entries.push_back(e);
  }
  return entries;
}

// Walks the index in file order and returns the first match. For a point it first finds the node
// and then looks through the point entries that follow it: after node 5 of net 280, the entries
// {1, -1} and {2, -1} are its points 1 and 2. build_version6_hash has to give the same answers.
IndexMatch search_version6_index(const std::vector<Version6IndexEntry>& entries,
                                 const NetAddress& a) {
  IndexMatch m;
  std::int16_t zone = 0;
  bool boss_matched = false;
  for (std::size_t k = 0; k < entries.size(); ++k) {
    const Version6IndexEntry& e = entries[k];
    if (e.node == kZoneMarker) zone = e.net;
    // The zone is updated before this test, so a zone marker already belongs to the zone it opens.
    // Entries of other zones are passed over without ending a run of points.
    if (a.zone != 0 && a.zone != zone) continue;
    // Node 0 also matches an entry of that net with a negative node. A zone marker holds the zone
    // number as its net, so {-2, 2} answers to 2:2/0.
    bool node_match = e.net == a.net && (e.node == a.node || (a.node == 0 && e.node <= 0));
    if (node_match) {
      if (a.point == 0) {
        m = {true, k, zone, e.net};
        return m;
      }
      // The node itself is not the answer when a point is wanted; the entries after it are.
      boss_matched = true;
      continue;
    }
    if (boss_matched) {
      if (e.net == kPointNet) {
        if (e.node == a.point) {
          m = {true, k, zone, e.net};
          return m;
        }
      } else {
        // Another node's entry ends the run, so its points are not taken for those of the node
        // sought.
        boss_matched = false;
      }
    }
  }
  return m;
}

namespace {

// Packs the four numbers into 16 bits each, so different addresses never share a key. 2:280/5
// becomes 0002 0118 0005 0000 in hex. Going through the unsigned type keeps a negative value such
// as net -1 from spreading its sign into the other fields.
std::uint64_t hash_key(std::int16_t zone, std::int16_t net, std::int16_t node, std::int16_t point) {
  auto u = [](std::int16_t v) { return static_cast<std::uint64_t>(static_cast<std::uint16_t>(v)); };
  return u(zone) << 48 | u(net) << 32 | u(node) << 16 | u(point);
}

}  // namespace

// Tables in one pass what search_version6_index would find. try_emplace leaves an existing key
// alone, so the first entry in the file wins, as it does in the walk.
Version6Hash build_version6_hash(const std::vector<Version6IndexEntry>& entries) {
  Version6Hash h;
  h.zoned.reserve(entries.size() * 2);
  h.any_zone.reserve(entries.size() * 2);
  // The mark a point search follows is set by the last entry before the point's run of
  // point entries that is not itself a point: per zone for searches within a zone (the
  // other zones' entries are passed over), and over all entries for the others.
  std::unordered_map<std::int16_t, std::int64_t> owner_in_zone;
  std::int64_t owner_any = -1;
  std::int16_t zone = 0;
  for (std::size_t k = 0; k < entries.size(); ++k) {
    const Version6IndexEntry& e = entries[k];
    if (e.node == kZoneMarker) zone = e.net;
    const Version6Hit hit{static_cast<std::uint32_t>(k), zone};
    // What a search matches by net and node: the node itself, and for node 0 the first
    // entry of the net whose node is 0 or less (the host).
    auto add_node_keys = [&](const Version6IndexEntry& owner, std::int16_t point) {
      h.zoned.try_emplace(hash_key(zone, owner.net, owner.node, point), hit);
      // Files an entry with a negative node under node 0 as well. For node 0 itself the key is
      // already there and nothing changes.
      if (owner.node <= 0) h.zoned.try_emplace(hash_key(zone, owner.net, 0, point), hit);
    };
    auto add_any_keys = [&](const Version6IndexEntry& owner, std::int16_t point) {
      // Zone 0 in the key is what an address without a zone asks for; the hit still carries the
      // real zone.
      h.any_zone.try_emplace(hash_key(0, owner.net, owner.node, point), hit);
      if (owner.node <= 0) h.any_zone.try_emplace(hash_key(0, owner.net, 0, point), hit);
    };
    add_node_keys(e, 0);
    add_any_keys(e, 0);
    // An entry that is not a point becomes the owner of the points that follow, both for its zone
    // and for the whole list.
    if (e.net != kPointNet) {
      owner_in_zone[zone] = static_cast<std::int64_t>(k);
      owner_any = static_cast<std::int64_t>(k);
      continue;
    }
    auto z = owner_in_zone.find(zone);
    // A point is filed under its owner's net and node with its own number as the point, and leads
    // to the point's own entry. A point with no owner before it gets no such key.
    if (z != owner_in_zone.end()) add_node_keys(entries[static_cast<std::size_t>(z->second)], e.node);
    if (owner_any >= 0) add_any_keys(entries[static_cast<std::size_t>(owner_any)], e.node);
  }
  return h;
}

IndexMatch find_in_version6_hash(const Version6Hash& hash, const std::vector<Version6IndexEntry>& entries,
                                 const NetAddress& a) {
  // A point of "net -1" would be found through point entries themselves: too odd to
  // table, so it is walked.
  if (a.point != 0 && a.net == kPointNet) return search_version6_index(entries, a);
  // The key is built with a.zone, so for zone 0 it agrees with the zone 0 stored in any_zone.
  const auto& table = a.zone == 0 ? hash.any_zone : hash.zoned;
  auto it = table.find(hash_key(a.zone, a.net, a.node, a.point));
  if (it == table.end()) return {};
  const Version6Hit& hit = it->second;
  // The net comes from the entry and not from the address, so a point reports -1, just as the walk
  // does.
  return IndexMatch{true, hit.ordinal, hit.zone, entries[hit.ordinal].net};
}

// ---------------------------------------------------------------------------------------
// Files.

namespace {

// An open file, closed on every way out.
class File {
 public:
  // Takes over the descriptor; a negative one is allowed and makes ok() false.
  explicit File(int fd) : fd_(fd) {}
  ~File() {
    if (fd_ >= 0) close_fd(fd_);
  }
  // A copy would close the same descriptor a second time.
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  bool ok() const { return fd_ >= 0; }
  // Status of a regular file.
  std::optional<FileInfo> info() const {
    // Something other than a regular file, such as a directory, counts as having no status, so the
    // callers treat it as unreadable.
    auto fi = file_info_fd(fd_);
    if (!fi || !fi->is_regular) return std::nullopt;
    return fi;
  }
  std::optional<std::uint64_t> size() const {
    auto fi = info();
    if (!fi) return std::nullopt;
    return fi->size;
  }
  // Reads exactly n bytes at the offset; false on a short read.
  bool read_at(std::uint64_t off, void* buf, std::size_t n) const {
    return read_exact_at(fd_, buf, n, static_cast<off_t>(off));
  }

 private:
  int fd_ = -1;
};

// Opens a nodelist file for reading while others may read it but not write it.
std::unique_ptr<File> open_dos(Context& ctx, const std::string& dos_name) {
  int fd = open_shared(ctx, dos_name, O_RDONLY, kShareDenyWrite);
  if (fd < 0) return nullptr;
  return std::make_unique<File>(fd);
}

// Ends the directory with a separator so that callers can append a file name directly. An unset
// directory means the current one, and an empty one stays empty.
std::string nodelist_dir(const Context& ctx) {
  std::string dir = ctx.settings.nodelist.value_or(".\\");
  if (!dir.empty() && dir.back() != '\\' && dir.back() != '/') dir += '\\';
  return dir;
}

std::string_view default_base_name(const Context& ctx) {
  if (!ctx.settings.nodelist_base.empty()) return ctx.settings.nodelist_base;
  return ctx.settings.version7 ? "NODEX" : "NODELIST";
}

// The domain a lookup of the address is made for: its own, else the default domain,
// replaced by the DomainKludge of its zone.
const char* lookup_domain_of(const Context& ctx, const NetAddress& a) {
  // Returns a pointer that version6_find_node later compares by address, not by text.
  if (a.domain) return a.domain;
  const DomainTable& t = ctx.domains;
  const char* d = t.empty() ? nullptr : t.name_ptr(0);
  for (const DomainKludgeEntry& k : t.kludges) {
    if (k.zone == a.zone) {
      // The first entry for the zone decides. If its index lies outside the table, the default
      // domain stands, and later entries are not tried.
      if (k.domain_index >= 0 && static_cast<std::size_t>(k.domain_index) < t.size())
        d = t.name_ptr(static_cast<std::size_t>(k.domain_index));
      break;
    }
  }
  return d;
}

// Without a hook the answer is that there is no carrier.
bool carrier_present(Context& ctx) {
  return ctx.log.carrier_present && ctx.log.carrier_present(ctx);
}

// Reads the index and the data file of the selected nodelist whole: the index into the
// tables of its search rules, the data file's records into memory.
bool load_index(Context& ctx, int boss_mode) {
  // Expects base_name and lookup_domain to be set by nodelist_select_domain. A failure can leave
  // entries half replaced, so the caller has to drop the index then; loaded is set only at the
  // very end.
  NodelistState& st = ctx.nodelist;
  std::string dir = nodelist_dir(ctx);
  std::string idx_name = dir + st.base_name + ".IDX";
  std::string dat_name = dir + st.base_name + ".DAT";

  auto idx = open_dos(ctx, idx_name);
  if (!idx) {
    if (boss_mode != 2) log_msg(ctx, msg::kUnableOpen, dos_to_native(idx_name).c_str());
    return false;
  }
  auto idx_info = idx->info();
  if (!idx_info) {
    log_msg(ctx, msg::kFailedReadNodelistIndexInto);
    return false;
  }
  const std::uint64_t idx_size = idx_info->size;
  // The stride comes from the entry count, so an index that is not whole entries cannot
  // be matched with its data file.
  if (idx_size < kIndexEntrySize || idx_size % kIndexEntrySize != 0) {
    log_line(ctx, "!Nodelist index %s is damaged (%llu bytes).", idx_name.c_str(),
             static_cast<unsigned long long>(idx_size));
    return false;
  }
  std::size_t want = idx_size < kMaxIndexBytes ? static_cast<std::size_t>(idx_size) : kMaxIndexBytes;
  if (want < idx_size)
    log_line(ctx, "!Nodelist index %s holds %llu entries: only the first %zu are loaded.", idx_name.c_str(),
             static_cast<unsigned long long>(idx_size / kIndexEntrySize), want / kIndexEntrySize);
  std::unique_ptr<std::uint8_t[]> buf(new (std::nothrow) std::uint8_t[want]);
  if (!buf) {
    log_msg(ctx, msg::kUnableAllocateMemoryNodelistIndex);
    return false;
  }
  if (!idx->read_at(0, buf.get(), want)) {
    log_msg(ctx, msg::kFailedReadNodelistIndexInto);
    return false;
  }

  auto dat = open_dos(ctx, dat_name);
  std::optional<FileInfo> dat_info = dat ? dat->info() : std::nullopt;
  if (!dat_info) {
    log_msg(ctx, msg::kUnableOpen, dos_to_native(dat_name).c_str());
    return false;
  }
  // Counts the entries of the whole file and not only those loaded, because the data file has a
  // record for each one. With 1000 entries, 128000 bytes give a stride of 128 and 130000 bytes one
  // of 130. The size check above rules out a division by zero.
  std::uint64_t count = idx_size / kIndexEntrySize;
  std::uint64_t stride = dat_info->size / count;
  if (stride < NodeRecord::kSize) {
    log_line(ctx, "!Nodelist data file %s is too short for its index (%llu records).",
             dat_name.c_str(), static_cast<unsigned long long>(count));
    return false;
  }

  Version6Index& v = st.v6;
  v.entries = decode_version6_index(buf.get(), want);
  // Frees the raw index before the much larger record table is allocated.
  buf.reset();
  // Only the records the index reaches are kept, each without the file's padding.
  const std::size_t kept = v.entries.size();
  // Read straight into the table that is kept, so the records are never held twice.
  std::vector<std::uint8_t> records;
  try {
    records.resize(kept * NodeRecord::kSize);
  } catch (const std::bad_alloc&) {
    log_msg(ctx, msg::kUnableAllocateMemoryNodelistIndex);
    return false;
  }
  // Reads about 1 MiB at a time, but at least one record: a stride of 128 makes chunks of 8192
  // records.
  const std::size_t chunk_records = std::max<std::size_t>(1, (std::size_t{1} << 20) / stride);
  std::vector<std::uint8_t> chunk(chunk_records * stride);
  for (std::size_t k = 0; k < kept; k += chunk_records) {
    const std::size_t n = std::min(chunk_records, kept - k);
    // The last record needs its 128 bytes only, not the whole stride.
    const std::size_t bytes = (n - 1) * stride + NodeRecord::kSize;
    if (!dat->read_at(static_cast<std::uint64_t>(k) * stride, chunk.data(), bytes)) {
      log_msg(ctx, msg::kNotAbleReadNodeRecord, dat_name.c_str());
      return false;
    }
    // Packs the records at 128 bytes each, so read_record can find record k without knowing the
    // stride.
    for (std::size_t i = 0; i < n; ++i)
      std::memcpy(records.data() + (k + i) * NodeRecord::kSize, chunk.data() + i * stride, NodeRecord::kSize);
  }
  v.records = std::move(records);
  v.hash = build_version6_hash(v.entries);
  // The status was taken from the open files before their contents were read, and later checks
  // compare against it.
  v.index_info = *idx_info;
  v.data_info = *dat_info;
  v.domain = st.lookup_domain;
  v.stride = stride;
  v.index_name = idx_name;
  v.data_name = dat_name;
  v.checked_ms = ctx.clock.monotonic_ms();
  v.loaded = true;
  return true;
}

// Data record k, from memory, into the current node record.
bool read_record(Context& ctx, std::size_t k) {
  const Version6Index& v = ctx.nodelist.v6;
  // k is the entry number in the index, which is also the number of the data record.
  if ((k + 1) * NodeRecord::kSize > v.records.size()) {
    log_msg(ctx, msg::kUnablePositionNodeRecord, v.data_name.c_str());
    return false;
  }
  auto node = NodeRecord::decode(v.records.data() + k * NodeRecord::kSize, NodeRecord::kSize);
  if (!node) return false;
  ctx.nodelist.current_node = std::move(*node);
  return true;
}

}  // namespace

void nodelist_drop_index(Context& ctx) {
  Version6Index& v = ctx.nodelist.v6;
  // The hold belongs to a NodelistCheckHold that may still be alive, not to the loaded files, so
  // it outlasts the drop.
  const bool hold = v.hold_checks;
  v = Version6Index{};
  v.hold_checks = hold;
}

// Returns 1 when the files have changed and the index was dropped, otherwise 0. Reloading is left
// to the next lookup.
int nodelist_check_index(Context& ctx) {
  Version6Index& v = ctx.nodelist.v6;
  if (!v.loaded) return 0;
  // Set before the comparison, so unchanged files are left alone for a full interval from now.
  v.checked_ms = ctx.clock.monotonic_ms();
  // Both files are in memory, so either of them changing means reading both again.
  auto idx = find_existing(v.index_name);
  auto dat = find_existing(v.data_name);
  auto idx_now = idx ? file_info(*idx) : std::nullopt;
  auto dat_now = dat ? file_info(*dat) : std::nullopt;
  // A file that can no longer be found counts as changed.
  if (idx_now && dat_now && idx_now->same_version(v.index_info) && dat_now->same_version(v.data_info)) return 0;
  log_msg(ctx, msg::kNodelistIndexRefreshNecessary);
  nodelist_drop_index(ctx);
  return 1;
}

namespace {

// The check made by the lookups: at most once a second, and not while a rescan holds it.
void nodelist_check_index_when_due(Context& ctx) {
  const Version6Index& v = ctx.nodelist.v6;
  if (!v.loaded || v.hold_checks) return;
  if (ctx.clock.monotonic_ms() - v.checked_ms < kNodelistCheckIntervalMs) return;
  nodelist_check_index(ctx);
}

}  // namespace

// Checks once at the start and then keeps the lookups from checking for as long as the object
// lives.
NodelistCheckHold::NodelistCheckHold(Context& ctx) : ctx_(ctx) {
  nodelist_check_index(ctx);
  // Has to be read before the flag is set. An object made while another holds the checks notes
  // false here and leaves the release to the outer one.
  held_ = !ctx.nodelist.v6.hold_checks;
  ctx.nodelist.v6.hold_checks = true;
}

NodelistCheckHold::~NodelistCheckHold() {
  if (held_) ctx_.nodelist.v6.hold_checks = false;
}

// Sets the domain and the base name of its files for the next load. Returns 0 only when domains
// are configured and this one is not among them; with no domains at all the default name serves.
int nodelist_select_domain(Context& ctx, const NetAddress& a) {
  NodelistState& st = ctx.nodelist;
  const DomainTable& t = ctx.domains;
  const char* d = lookup_domain_of(ctx, a);
  st.lookup_domain = d;
  st.base_name.assign(default_base_name(ctx));
  int i = d ? t.index_of(d) : -1;
  if (i >= 0) {
    const DomainEntry& e = t.entry(static_cast<std::size_t>(i));
    if (!e.nodelist.empty()) st.base_name = e.nodelist;
    return 1;
  }
  return t.empty() ? 1 : 0;
}

int version6_find_node(Context& ctx, NetAddress& a, int boss_mode) {
  NodelistState& st = ctx.nodelist;
  const Settings& s = ctx.settings;
  // Cleared first, so that a failed lookup does not leave the net and node of the previous one.
  st.current_node.net = 0;
  st.current_node.node = 0;

  // An address without a domain may belong to another domain's list by its zone
  // (DomainKludge): the index is kept only when it is the list of that domain.
  bool usable = st.v6.loaded && st.v6.domain == lookup_domain_of(ctx, a);
  if (!usable) {
    if (!nodelist_select_domain(ctx, a)) {
      nodelist_drop_index(ctx);
      return 0;
    }
    // Domains that share one nodelist share what was read of it.
    if (st.v6.loaded && st.v6.index_name == nodelist_dir(ctx) + st.base_name + ".IDX") {
      st.v6.domain = st.lookup_domain;
    } else {
      // The old list goes before the new one is read, so two lists are not held at once.
      nodelist_drop_index(ctx);
      if (!load_index(ctx, boss_mode)) {
        nodelist_drop_index(ctx);
        return 0;
      }
    }
  }

  // Zone 0 selects the table for all zones. The address belongs to the caller, who sees the zone
  // cleared as well.
  if (s.own_addresses[0].zone == 0 || s.no_zones) a.zone = 0;
  IndexMatch m = find_in_version6_hash(st.v6.hash, st.v6.entries, a);
  if (!m.found) return 0;
  st.found_zone = m.zone;
  st.found_net = m.net;
  if (!read_record(ctx, m.ordinal)) {
    // Take the stride again from the files at the next lookup.
    nodelist_drop_index(ctx);
    st.current_node.net = 0;
    st.current_node.node = 0;
    return 0;
  }
  return 1;
}

int find_node_by_address(Context& ctx, NetAddress& a, int boss_mode) {
  // An installed hook comes first, then the version setting decides between the two formats.
  if (ctx.nodelist.find_node_by_address) return ctx.nodelist.find_node_by_address(ctx, a, boss_mode);
  if (ctx.settings.version7) return version7_find_node(ctx, a, boss_mode);
  return version6_find_node(ctx, a, boss_mode);
}

void find_node_by_name(Context& ctx, std::string_view name, NetAddress& out) {
  if (ctx.nodelist.find_node_by_name) {
    ctx.nodelist.find_node_by_name(ctx, name, out);
    return;
  }
  if (ctx.settings.version7) {
    version7_find_sysop(ctx, name, out);
    return;
  }
  fidouser_find_sysop(ctx, name, out);
}

// ---------------------------------------------------------------------------------------
// Sysop list.

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

char upper(char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); }
char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// All numbers -1 and no domain mark an address that was not found.
void set_unknown(NetAddress& out) { out = NetAddress{-1, -1, -1, -1, nullptr}; }

}  // namespace

// Turns a name into the order of the sysop list: "John Q. Public" becomes "Public, John Q.", and a
// single word stays as it is. Returns the length written; the output is cut at cap and gets no
// terminating NUL.
std::size_t order_sysop_name(std::string_view name, char* out, std::size_t cap) {
  while (!name.empty() && is_blank(name.front())) name.remove_prefix(1);
  while (!name.empty() && (is_blank(name.back()) || name.back() == '\r' || name.back() == '\n'))
    name.remove_suffix(1);
  std::size_t n = 0;
  auto put = [&](std::string_view part) {
    const std::size_t k = std::min(part.size(), cap - n);
    std::memcpy(out + n, part.data(), k);
    n += k;
  };
  std::size_t word = name.size();  // where the last word begins
  while (word > 0 && !is_blank(name[word - 1])) --word;
  if (word > 0) {
    // Leaves out the blank in front of the last word; the loop after it removes any further ones.
    std::string_view before = name.substr(0, word - 1);
    while (!before.empty() && is_blank(before.back())) before.remove_suffix(1);
    put(name.substr(word));
    put(", ");
    put(before);
  } else {
    put(name);
  }
  return n;
}

std::string make_sysop_key(std::string_view name) {
  // One character more is enough, because a blank between words turns into a comma and a blank:
  // "john public" has 11 characters, "Public, John" has 12.
  std::string key(name.size() + 1, '\0');
  key.resize(order_sysop_name(name, key.data(), key.size()));
  bool start = true;
  for (char& c : key) {
    if (is_blank(c)) {
      start = true;
      continue;
    }
    // Each word starts with a capital and goes on in lower case, so "McDONALD" becomes "Mcdonald".
    c = start ? upper(c) : lower(c);
    start = false;
  }
  return key;
}

// Binary search over lines of equal length, which needs the list to be sorted by name. The result
// starts as unknown, so the early returns report that nothing was found.
void fidouser_find_sysop(Context& ctx, std::string_view name, NetAddress& out) {
  NodelistState& st = ctx.nodelist;
  set_unknown(out);
  std::string key = make_sysop_key(name);
  if (key.empty()) return;

  std::string list_name = nodelist_dir(ctx) + "FIDOUSER.LST";
  auto f = open_dos(ctx, list_name);
  auto size = f ? f->size() : std::nullopt;
  if (!size) {
    // Forgets the line length, so that a list that appears later is measured anew.
    st.sysop_line_length = 0;
    return;
  }
  if (st.sysop_line_length == 0) {
    char probe[kMaxSysopLineProbe];
    std::size_t n = *size < sizeof probe ? static_cast<std::size_t>(*size) : sizeof probe;
    if (n == 0 || !f->read_at(0, probe, n)) return;
    const void* nl = std::memchr(probe, '\n', n);
    if (!nl) {
      log_line(ctx, "!%s has no line end in its first %zu bytes.", list_name.c_str(), n);
      return;
    }
    // Includes the line feed: one at offset 60 makes lines of 61 bytes, and line k starts at k *
    // 61.
    st.sysop_line_length = static_cast<std::size_t>(static_cast<const char*>(nl) - probe) + 1;
  }
  const std::size_t len = st.sysop_line_length;
  // The count from the list as it is now: the list is rebuilt with each new nodelist.
  const std::uint64_t count = *size / len;

  std::string line(len, '\0');
  std::uint64_t lo = 0, hi = count;
  while (lo < hi) {
    std::uint64_t mid = lo + (hi - lo) / 2;
    if (!f->read_at(mid * len, line.data(), len)) return;
    int cmp = 0;
    // Compares without regard to case and only over the length of the key, so a line that merely
    // begins with the key counts as a match.
    for (std::size_t i = 0; i < key.size() && cmp == 0; ++i) {
      // Past the line's end counts as less than any character.
      int lc = i < len - 1 ? static_cast<unsigned char>(upper(line[i])) : -1;
      int kc = static_cast<unsigned char>(upper(key[i]));
      cmp = kc < lc ? -1 : (kc > lc ? 1 : 0);
    }
    if (cmp < 0) {
      hi = mid;
    } else if (cmp > 0) {
      lo = mid + 1;
    } else {
      std::string_view text;
      if (len > kSysopAddressColumn) text = std::string_view(line).substr(kSysopAddressColumn);
      std::size_t end = text.find_first_of("\r\n");
      if (end != std::string_view::npos) text = text.substr(0, end);
      while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
      // Replaces the -1 left by set_unknown before the text is parsed.
      out.point = 0;
      // An address only: a name in that column must not start another name lookup.
      const NodeNameLookup no_names = [](Context&, std::string_view, NetAddress&) {};
      if (!parse_address_or_name(ctx, text, out, no_names)) set_unknown(out);
      return;
    }
  }
}

// ---------------------------------------------------------------------------------------
// The lookup.

namespace {

// Own addresses end at the first entry without a net.
bool own_address_in_use(const Settings& s, std::size_t i) {
  return i == 0 || s.own_addresses[i].net != 0;
}

// Picks which of our own addresses to present. It reads found_zone, found_net and current_node, so
// it has to run after the search.
void choose_presented_aka(Context& ctx, const NetAddress& a) {
  const Settings& s = ctx.settings;
  const NodelistState& st = ctx.nodelist;
  const char* own_domain = s.real_address.domain;
  const char* lookup_domain = lookup_domain_of(ctx, a);
  ctx.run.presented_aka = 0;
  bool any = false, zone_taken = false;
  for (std::size_t i = 0; i < s.own_addresses.size() && own_address_in_use(s, i); ++i) {
    const NetAddress& o = s.own_addresses[i];
    // One of our point addresses is considered only towards the node it is a point of.
    if (o.point != 0 && !(o.zone == st.found_zone && o.net == st.found_net &&
                          o.node == st.current_node.node))
      continue;
    // Domains are compared as pointers. A missing domain on either side stands for the domain of
    // our real address.
    bool domain_ok = o.domain == lookup_domain ||
                     (o.domain == nullptr && lookup_domain == own_domain) ||
                     (lookup_domain == nullptr && o.domain == own_domain);
    if (!domain_ok) continue;
    auto take = [&] { ctx.run.presented_aka = static_cast<std::int16_t>(i); };
    // The choice improves step by step: the first address of a fitting domain, then the first in
    // the same zone, then one in the same net, which ends the search. With 2:280/1, 1:100/2 and
    // 1:200/3 and a node found in 1:200, the index goes from 0 to 1 to 2.
    if (!any) {
      take();
      any = true;
    }
    if (o.zone == st.found_zone) {
      if (!zone_taken) {
        take();
        zone_taken = true;
      }
      if (o.net == st.found_net) {
        take();
        break;
      }
    }
  }
}

// Gives 1 or 0 so that the boss settings can be added up; a text of two characters or fewer counts
// as not set.
std::size_t count_long(const std::optional<std::string>& v) { return v && v->size() > 2 ? 1 : 0; }

}  // namespace

// Returns 1 when listed, 0 when not and -1 when the caller is to be refused. It sets current_node,
// the session limits and the presented address on the way.
int nodelist_lookup(Context& ctx, NetAddress& a, int verbose) {
  NodelistState& st = ctx.nodelist;
  const Settings& s = ctx.settings;
  const NetAddress& main = s.own_addresses[0];

  nodelist_check_index_when_due(ctx);
  st.found_zone = 0;
  st.found_net = 0;
  st.current_node.net = 0;
  st.current_node.node = 0;
  ctx.run.session_limits = s.normal_limits;

  const bool is_boss = a.net == s.boss.net && a.node == s.boss.node && a.zone == main.zone &&
                       (a.domain == s.boss.domain || a.domain == nullptr);
  // Reaches 2 only when both phone and password are set, and then the boss can be called without
  // being in the nodelist.
  const int boss_mode = is_boss ? static_cast<int>(count_long(s.boss_phone) + count_long(s.boss_pwd)) : 0;

  int found = 0;
  bool zone_was_zero = a.zone == 0;
  if (zone_was_zero) {
    // The main zone is written into the caller's address, not into a copy.
    a.zone = main.zone;
    found = find_node_by_address(ctx, a, boss_mode);
  }
  if (!found) found = find_node_by_address(ctx, a, boss_mode);

  // Runs before the returns below, so an address to present is chosen for unlisted nodes too.
  choose_presented_aka(ctx, a);

  // A point of the boss that is not listed is reported as such without a log line.
  if (!found && is_boss && a.point != 0) return 0;
  if (!found && boss_mode != 2) {
    if (verbose) log_msg(ctx, msg::kCouldntFindAddress, format_address(ctx, a).c_str());
    // Refusal applies only while a carrier is present and the address is a real one outside our
    // own net; an unlisted node of our own net is let through.
    if (s.cur_mudgeon && carrier_present(ctx) && a.net != -1 && a.node != -1 && a.node != 9999 &&
        (a.zone != main.zone || a.net != main.net))
      return -1;
  }
  if (a.zone == -1) return found;

  if (found) {
    // A node with a password gets the protected limits, any other listed node the known ones.
    // Unlisted nodes keep the normal limits set at the start.
    ctx.run.session_limits = st.current_node.password.empty() ? s.known_limits : s.prot_limits;
  }

  if (is_boss) {
    if (!found) {
      if (boss_mode != 2) {
        log_msg(ctx, msg::kNoBossNodelist);
        return 0;
      }
      // Makes up a record for an unlisted boss; the phone and password are filled in below. The
      // rate is stored in units of 300, so 9600 becomes 32.
      NodeRecord made;
      made.net = a.net;
      made.node = a.node;
      made.name = "Sorvathmail's Boss";
      made.city = "Somewhere out There";
      made.baud = static_cast<std::uint8_t>(s.baud / 300);
      made.flags = kNodeFlagCM;
      st.current_node = std::move(made);
      found = 1;
    }
    // The configured values override those of the nodelist for a listed boss too. The phone is cut
    // to 39 characters to leave room for its NUL, while the password may use all 8.
    if (count_long(s.boss_phone)) st.current_node.phone = s.boss_phone->substr(0, NodeRecord::kPhoneWidth - 1);
    if (count_long(s.boss_pwd)) st.current_node.password = s.boss_pwd->substr(0, NodeRecord::kPasswordWidth);
    return found;
  }
  return found;
}

// Turns typed text, an address or a sysop name, into a node that is ready to be called. Returns 0
// when the text cannot be resolved, or when the node is unlisted or refused.
int nodelist_prepare_call(Context& ctx, std::string_view text, NetAddress* out) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  NetAddress a{};
  NodeNameLookup by_name = [](Context& c, std::string_view n, NetAddress& o) { find_node_by_name(c, n, o); };
  if (!parse_address_or_name(ctx, text, a, by_name)) return 0;
  if (nodelist_lookup(ctx, a, 1) <= 0) return 0;
  const NodeRecord& n = ctx.nodelist.current_node;
  log_msg(ctx, msg::kProcessingNode, format_address(ctx, a).c_str(), n.name.c_str());
  // The port rate is left alone while a connection stands. Otherwise auto_baud takes the
  // configured rate, and without it the node's own is used: a stored 8 means 2400.
  if (!carrier_present(ctx)) {
    std::uint32_t rate = ctx.settings.auto_baud ? ctx.settings.baud : static_cast<std::uint32_t>(n.baud) * 300;
    set_port_rate(ctx, rate, 0);
  }
  // Written only on success, and with the changes the lookup made to the address; the caller may
  // pass null.
  if (out) *out = a;
  return 1;
}

}  // namespace sv
