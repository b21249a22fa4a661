#include "core/nodelist/nodelist_v7.h"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <span>
#include <unordered_map>

#include "core/config/config_syntax.h"
#include "core/context.h"
#include "platform/dos_path.h"
#include "core/file_helpers.h"
#include "core/lang/message_ids.h"
#include "core/log/log.h"
#include "core/nodelist/nodelist_v6.h"
#include "core/timers.h"
#include "platform/dir_list.h"
#include "platform/dos_path.h"
#include "platform/fd_io.h"
#include "platform/le_record.h"

namespace sv {

// ---------------------------------------------------------------------------------------
// Records.

Version7Header Version7Header::decode(const std::uint8_t* p) {
  LeReader r(p, kSize);
  Version7Header h;
  h.zone = r.i16();
  h.net = r.i16();
  h.node = r.i16();
  h.hub_node = r.i16();
  h.call_cost = r.i16();
  h.msg_fee = r.i16();
  h.flags = r.u16();
  h.modem = r.u8();
  h.phone_len = r.u8();
  h.password_len = r.u8();
  h.system_len = r.u8();
  h.sysop_len = r.u8();
  h.city_len = r.u8();
  h.packed_len = r.u8();
  h.rate_300 = r.u8();
  return h;
}

void Version7Header::encode(std::uint8_t* p) const {
  LeWriter w(kSize);
  w.i16(zone);
  w.i16(net);
  w.i16(node);
  w.i16(hub_node);
  w.i16(call_cost);
  w.i16(msg_fee);
  w.u16(flags);
  w.u8(modem);
  w.u8(phone_len);
  w.u8(password_len);
  w.u8(system_len);
  w.u8(sysop_len);
  w.u8(city_len);
  w.u8(packed_len);
  w.u8(rate_300);
  std::memcpy(p, w.data().data(), kSize);
}

std::string radix40_unpack(const std::uint8_t* packed, std::size_t bytes) {
  std::string out;
  out.reserve(bytes / 2 * 3);
  for (std::size_t i = 0; i + 1 < bytes; i += 2) {
    unsigned w = static_cast<unsigned>(packed[i]) | static_cast<unsigned>(packed[i + 1]) << 8;
    const unsigned c[3] = {w / 1600, (w / 40) % 40, w % 40};
    for (unsigned v : c) {
      if (v >= kRadix40Table.size()) break;
      out += kRadix40Table[v];
    }
  }
  return out;
}

namespace {

// A text of the record: cut at its first NUL and to its field.
std::string field(const std::uint8_t* p, std::size_t n, std::size_t max) {
  std::size_t len = 0;
  while (len < n && p[len] != 0) ++len;
  return std::string(reinterpret_cast<const char*>(p), std::min(len, max));
}

}  // namespace

std::optional<Version7Record> version7_read_record(Version7Source& data, std::uint64_t offset,
                                                   Version7Failure& failure) {
  const std::uint64_t size = data.size();
  if (offset > size) {
    failure = Version7Failure::kRecordPosition;
    return std::nullopt;
  }
  std::uint8_t head[Version7Header::kSize];
  if (size - offset < sizeof head || !data.read_at(offset, head, sizeof head)) {
    failure = Version7Failure::kRecordRead;
    return std::nullopt;
  }
  const Version7Header h = Version7Header::decode(head);
  const std::size_t rest = std::size_t{h.phone_len} + h.password_len + h.packed_len;
  if (size - offset - sizeof head < rest) {
    failure = Version7Failure::kRecordRead;
    return std::nullopt;
  }
  std::uint8_t body[3 * 255];
  if (rest > 0 && !data.read_at(offset + sizeof head, body, rest)) {
    failure = Version7Failure::kRecordRead;
    return std::nullopt;
  }
  Version7Record r;
  r.zone = h.zone;
  r.net = h.net;
  r.node = h.node;
  r.point = h.hub_node;
  r.cost = r.call_cost = h.call_cost;
  r.flags = h.flags;
  r.modem = h.modem;
  r.rate = static_cast<std::int32_t>(h.rate_300) * 300;
  r.offset = static_cast<std::int32_t>(offset);
  r.phone = field(body, h.phone_len, Version7Record::kPhoneMax);
  r.password = field(body + h.phone_len, h.password_len, Version7Record::kPasswordMax);
  // The lengths are those of the unpacked texts; a text shorter than they say gives what
  // it holds.
  const std::string text = radix40_unpack(body + h.phone_len + h.password_len, h.packed_len);
  std::string_view t(text);
  auto take = [&](std::size_t n, std::size_t max) {
    std::string_view part = t.substr(0, std::min(n, t.size()));
    t.remove_prefix(part.size());
    return std::string(part.substr(0, std::min(part.size(), max)));
  };
  r.system = take(h.system_len, Version7Record::kSystemMax);
  r.sysop = take(h.sysop_len, Version7Record::kSysopMax);
  r.city = take(h.city_len, Version7Record::kCityMax);
  return r;
}
// ---------------------------------------------------------------------------------------
// Keys and the descent.

namespace {

// Case folding as the name compare does it, one table look-up a character.
std::uint8_t fold(std::uint8_t c) {
  static const std::array<std::uint8_t, 256> table = [] {
    std::array<std::uint8_t, 256> t{};
    for (int i = 0; i < 256; ++i) t[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(std::toupper(i));
    return t;
  }();
  return table[c];
}

// An address key as one number: the parts in order, each moved by half its range, so
// that comparing the numbers compares the parts as signed numbers, part by part.
std::uint64_t address_word(const std::int16_t (&a)[4]) {
  std::uint64_t w = 0;
  for (std::int16_t part : a) w = w << 16 | (static_cast<std::uint16_t>(part) ^ 0x8000u);
  return w;
}

// An index block decoded once: the address keys as numbers, the name keys case-folded
// (names compare without regard to case), and each entry's link.
struct DecodedEntry {
  std::uint16_t key_at = 0, key_len = 0;
  bool outside = false;  // the key lies outside the block: a damaged index
  std::int32_t link = 0;  // the child block, or in a leaf the record's offset
  // In a held index: the record once read (its place in the held slots), -1 before.
  mutable std::int32_t slot = -1;
};

struct DecodedBlock {
  bool bad_count = false;  // the entries do not fit the block
  bool leaf = false;
  // Every key lies inside the block and the address keys are in order: an address
  // search may find its place by halving. Any other block is read entry by entry, so a
  // damaged one is searched as it always was.
  bool ordered = false;
  // The same for a name search: the names in order and none the beginning of another
  // but an equal one. Only then do the entries below any name, those that match it and
  // those above it come in three runs, which halving needs.
  bool names_ordered = false;
  std::int32_t first_child = 0;
  std::vector<DecodedEntry> entries;
  // The address keys of the entries, apart so that a search reads them in few lines; a
  // part a key lacks counts as 0.
  std::vector<std::uint64_t> addresses;
  std::vector<std::uint8_t> folded;  // the block, case-folded
};

void decode_block(const std::uint8_t* p, DecodedBlock& b) {
  LeReader head(p, kV7BlockHeader);
  b.first_child = head.i32();
  head.skip(8);
  const std::int16_t count = head.i16();
  b.leaf = b.first_child == kV7LeafMark;
  const std::size_t esize = b.leaf ? kV7LeafEntrySize : kV7IndexEntrySize;
  b.entries.clear();
  b.addresses.clear();
  b.ordered = b.names_ordered = false;
  b.bad_count = count < 0 || kV7BlockHeader + static_cast<std::size_t>(count) * esize > kV7BlockSize;
  if (b.bad_count) return;
  b.folded.resize(kV7BlockSize);
  for (std::size_t i = 0; i < kV7BlockSize; ++i) b.folded[i] = fold(p[i]);
  b.entries.resize(static_cast<std::size_t>(count));
  b.addresses.assign(b.entries.size(), 0);
  b.ordered = b.names_ordered = true;
  for (std::size_t j = 0; j < b.entries.size(); ++j) {
    DecodedEntry& e = b.entries[j];
    LeReader r(p + kV7BlockHeader + j * esize, esize);
    const std::int16_t off = r.i16();
    const std::int16_t len = r.i16();
    if (!b.leaf) r.skip(4);
    e.link = r.i32();
    e.outside = off < 0 || len < 0 || static_cast<std::size_t>(off) + static_cast<std::size_t>(len) > kV7BlockSize;
    if (e.outside) {
      b.ordered = b.names_ordered = false;
      continue;
    }
    e.key_at = static_cast<std::uint16_t>(off);
    e.key_len = static_cast<std::uint16_t>(len);
    std::int16_t parts[4] = {0, 0, 0, 0};
    for (std::size_t i = 0; i < 4 && e.key_len >= 2 * i + 2; ++i) {
      const std::uint8_t* k = p + e.key_at + 2 * i;
      parts[i] = static_cast<std::int16_t>(k[0] | k[1] << 8);
    }
    b.addresses[j] = address_word(parts);
    if (j == 0) continue;
    if (b.addresses[j - 1] > b.addresses[j]) b.ordered = false;
    if (!b.names_ordered) continue;
    const DecodedEntry& before = b.entries[j - 1];
    const int c = std::memcmp(b.folded.data() + before.key_at, b.folded.data() + e.key_at,
                              std::min(before.key_len, e.key_len));
    if (c > 0 || (c == 0 && before.key_len != e.key_len)) b.names_ordered = false;
  }
}

// The search key as the decoded blocks compare it.
class FoldedKey {
 public:
  explicit FoldedKey(const Version7Key& k) : by_name_(k.by_name) {
    const std::int16_t parts[4] = {k.zone, k.net, k.node, k.point};
    address_ = address_word(parts);
    if (!by_name_) return;
    std::uint8_t* to = room(k.name.size());
    for (std::size_t i = 0; i < k.name.size(); ++i)
      to[i] = fold(static_cast<std::uint8_t>(k.name[i]));
  }
  // A sysop name typed or given: searched by the "Last, First" form of the whole name,
  // cut (a long name is searched by the beginning of that form). Case does not count in
  // the compare, so the form is not capitalised first.
  struct SysopName {
    std::string_view name;
  };
  explicit FoldedKey(SysopName s) : by_name_(true) {
    static_assert(kV7SysopKeyMax <= sizeof small_);
    char ordered[kV7SysopKeyMax];
    name_len_ = order_sysop_name(s.name, ordered, sizeof ordered);
    for (std::size_t i = 0; i < name_len_; ++i) small_[i] = fold(static_cast<std::uint8_t>(ordered[i]));
    name_ = small_;
  }
  // The key of a block entry as a search for it: an address as its number, a name as its
  // case-folded bytes.
  explicit FoldedKey(std::uint64_t address) : by_name_(false), address_(address) {}
  FoldedKey(const std::uint8_t* folded, std::size_t len) : by_name_(true) {
    if (len) std::memcpy(room(len), folded, len);
  }
  FoldedKey(const FoldedKey&) = delete;
  FoldedKey& operator=(const FoldedKey&) = delete;

  bool by_name() const { return by_name_; }
  std::uint64_t address() const { return address_; }
  std::span<const std::uint8_t> name() const { return {name_, name_len_}; }

  // Block key minus search key: the address part by part as signed numbers; a name by as
  // many characters as the shorter of the two has.
  int compare(const DecodedBlock& b, std::size_t j) const {
    if (!by_name_) return b.addresses[j] < address_ ? -1 : (b.addresses[j] > address_ ? 1 : 0);
    const DecodedEntry& e = b.entries[j];
    const std::size_t n = std::min<std::size_t>(e.key_len, name_len_);
    const int c = n ? std::memcmp(b.folded.data() + e.key_at, name_, n) : 0;
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }

  // Where an entry-by-entry reading of the block would first find an entry not below
  // the key: found by halving where the block allows it, else 0 (the reading starts at
  // the beginning).
  std::size_t first_not_below(const DecodedBlock& b) const {
    if (by_name_) {
      if (!b.names_ordered) return 0;
      std::size_t lo = 0, hi = b.entries.size();
      while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (compare(b, mid) < 0)
          lo = mid + 1;
        else
          hi = mid;
      }
      return lo;
    }
    if (!b.ordered) return 0;
    return static_cast<std::size_t>(std::lower_bound(b.addresses.begin(), b.addresses.end(), address_) -
                                    b.addresses.begin());
  }

 private:
  bool by_name_;
  std::uint64_t address_ = 0;
  std::uint8_t small_[48] = {};
  std::vector<std::uint8_t> large_;
  const std::uint8_t* name_ = nullptr;
  std::size_t name_len_ = 0;

  // The name's bytes, in the key itself unless it is long.
  std::uint8_t* room(std::size_t len) {
    std::uint8_t* to = small_;
    if (len > sizeof small_) {
      large_.resize(len);
      to = large_.data();
    }
    name_ = to;
    name_len_ = len;
    return to;
  }
};

NodeRecord node_of(const Version7Record& r) {
  NodeRecord n;
  n.net = r.net;
  n.node = r.node;
  n.hub = r.point;
  n.baud = static_cast<std::uint8_t>(r.rate / 300);
  n.modem = r.modem;
  n.flags = r.flags;
  n.cost = n.real_cost = r.call_cost;
  n.name = r.system;
  capitalise_words(n.name);
  n.city = r.city;
  capitalise_words(n.city);
  n.phone = r.phone;
  n.password = r.password.substr(0, NodeRecord::kPasswordWidth);
  return n;
}

// What a lookup takes of a record (the node record made of it, the zone of its address)
// packed into two lines of memory, with why it could not be read: a lookup in a held
// index reads little more than the index.
struct alignas(64) PackedNode {
  static constexpr std::size_t kName = NodeRecord::kNameWidth - 1, kPhone = NodeRecord::kPhoneWidth - 1,
                               kCity = NodeRecord::kCityWidth - 1, kPassword = NodeRecord::kPasswordWidth;
  std::int16_t zone = 0, net = 0, node = 0, cost = 0, hub = 0;
  std::uint16_t flags = 0;
  std::uint8_t baud = 0, modem = 0;
  Version7Failure failure = Version7Failure::kNone;  // kNone: the rest holds the record
  std::uint8_t name_len = 0, phone_len = 0, city_len = 0, password_len = 0;
  char text[kName + kPhone + kCity + kPassword] = {};

  static PackedNode of(const Version7Record& r) {
    const NodeRecord n = node_of(r);
    PackedNode p;
    p.zone = r.zone;
    p.net = n.net;
    p.node = n.node;
    p.cost = n.cost;
    p.hub = n.hub;
    p.flags = n.flags;
    p.baud = n.baud;
    p.modem = n.modem;
    // One text after the other, so that a record of short texts is read in one line.
    char* to = p.text;
    auto put = [&to](const std::string& t, std::size_t max, std::uint8_t& len) {
      len = static_cast<std::uint8_t>(std::min(t.size(), max));
      std::memcpy(to, t.data(), len);
      to += len;
    };
    put(n.name, kName, p.name_len);
    put(n.phone, kPhone, p.phone_len);
    put(n.city, kCity, p.city_len);
    put(n.password, kPassword, p.password_len);
    return p;
  }
  // Into a node record, whose texts keep the room they had.
  void unpack(NodeRecord& n) const {
    n.net = net;
    n.node = node;
    n.cost = n.real_cost = cost;
    n.hub = hub;
    n.flags = flags;
    n.baud = baud;
    n.modem = modem;
    const char* from = text;
    for (auto [to, len] : {std::pair{&n.name, name_len}, {&n.phone, phone_len}, {&n.city, city_len},
                           {&n.password, password_len}}) {
      if (len)
        to->assign(from, len);
      else
        to->clear();
      from += len;
    }
  }
  // Zone, net, node and the point of a point entry; no domain.
  NetAddress address() const {
    return NetAddress{zone, net, node, (flags & kV7FlagPoint) ? hub : std::int16_t{0}, nullptr};
  }
};
static_assert(sizeof(PackedNode) == 128, "two lines of memory");

// A record as a search hands it out: what a lookup takes first, then the whole record.
struct Version7Slot {
  PackedNode hot;
  Version7Record record;
};
using Matches = std::span<const Version7Slot* const>;

// What a descent reads: the index's blocks and the records they lead to.
class Version7Tree {
 public:
  virtual ~Version7Tree() = default;
  // Block b (b >= 0), or nullptr when it cannot be read; valid while the descent is no
  // deeper than depth.
  virtual const DecodedBlock* block(std::int32_t b, int depth) = 0;
  // The record of a leaf entry (offset >= 0), or nullptr with why.
  virtual const Version7Slot* record(const DecodedEntry& e, Version7Failure& why) = 0;
  // A leaf entry a search found, where it stays while the search's outcome is read.
  virtual const DecodedEntry* keep(const DecodedEntry& e) = 0;
};

// The leaf entries whose keys compare equal, in index order, and whether a block on the
// way was damaged.
struct Descent {
  Version7Tree& tree;
  const FoldedKey& key;
  std::vector<const DecodedEntry*>& hits;
  std::size_t visits = 0;
  bool damaged = false;

  void descend(std::int32_t b, int depth) {
    if (depth > kV7MaxDepth) {
      damaged = true;
      return;
    }
    const DecodedBlock* blk = b < 0 || ++visits > kV7MaxBlockVisits ? nullptr : tree.block(b, depth);
    if (!blk || blk->bad_count) {
      damaged = true;
      return;
    }
    const std::vector<DecodedEntry>& entries = blk->entries;
    const int count = static_cast<int>(entries.size());
    if (blk->leaf) {
      for (std::size_t i = key.first_not_below(*blk); i < entries.size(); ++i) {
        if (entries[i].outside) {
          damaged = true;
          return;
        }
        const int c = key.compare(*blk, i);
        if (c < 0) continue;
        if (c > 0) break;
        hits.push_back(tree.keep(entries[i]));
      }
      return;
    }
    if (count == 0) return descend(blk->first_child, depth + 1);
    auto left_of = [&](int j) { return j == 0 ? blk->first_child : entries[static_cast<std::size_t>(j - 1)].link; };
    std::optional<std::int32_t> last;
    int j = static_cast<int>(key.first_not_below(*blk));
    int c = 1;
    for (; j < count; ++j) {
      const DecodedEntry& e = entries[static_cast<std::size_t>(j)];
      if (e.outside) {
        damaged = true;
        return;
      }
      c = key.compare(*blk, static_cast<std::size_t>(j));
      if (c < 0) continue;
      if (c > 0) break;
      const std::int32_t left = left_of(j);
      if (last != left) descend(left, depth + 1);
      descend(e.link, depth + 1);
      last = e.link;
    }
    if (c != 0) {
      const std::int32_t left = left_of(j);
      if (last != left) descend(left, depth + 1);
    }
  }
};

// The records of the hits, in order; a partial result is dropped (an unreadable record,
// or a damaged block on the way), and the failure says which came first.
Version7Failure take_records(Version7Tree& tree, std::span<const DecodedEntry* const> hits, bool damaged,
                             std::vector<const Version7Slot*>& found) {
  found.clear();
  Version7Failure failure = Version7Failure::kNone;
  for (const DecodedEntry* e : hits) {
    Version7Failure why = Version7Failure::kNone;
    const Version7Slot* rec = e->link < 0 ? nullptr : tree.record(*e, why);
    if (rec) {
      found.push_back(rec);
    } else if (failure == Version7Failure::kNone) {
      failure = why == Version7Failure::kNone ? Version7Failure::kRecordPosition : why;
    }
  }
  if (failure != Version7Failure::kNone || damaged) {
    if (failure == Version7Failure::kNone) failure = Version7Failure::kIndexBlock;
    found.clear();
  }
  return failure;
}

// The root block from the control block; false when the index is not one of 512-byte
// blocks, the only ones the format has.
bool control_root(const std::uint8_t* control, std::int32_t& root) {
  LeReader r(control, 6);
  const std::uint16_t block_size = r.u16();
  root = r.i32();
  return block_size == kV7BlockSize;
}

// Every entry whose key compares equal, in index order; a partial result is dropped.
Version7Failure run_search(Version7Tree& tree, std::int32_t root, const FoldedKey& key,
                           std::vector<const DecodedEntry*>& hits, std::vector<const Version7Slot*>& found) {
  hits.clear();
  Descent d{tree, key, hits};
  d.descend(root, 0);
  return take_records(tree, hits, d.damaged, found);
}

// A tree read block by block from its sources.
class SourceTree final : public Version7Tree {
 public:
  SourceTree(Version7Source& index, Version7Source& data) : index_(index), data_(data) {}
  const DecodedBlock* block(std::int32_t b, int depth) override {
    const std::uint64_t at = static_cast<std::uint64_t>(b) * kV7BlockSize;
    if (at > index_.size() || index_.size() - at < kV7BlockSize) return nullptr;
    std::uint8_t raw[kV7BlockSize];
    if (!index_.read_at(at, raw, kV7BlockSize)) return nullptr;
    DecodedBlock& out = by_depth_[static_cast<std::size_t>(depth)];
    decode_block(raw, out);
    return &out;
  }
  const Version7Slot* record(const DecodedEntry& e, Version7Failure& why) override {
    auto r = version7_read_record(data_, static_cast<std::uint64_t>(e.link), why);
    if (!r) return nullptr;
    PackedNode hot = PackedNode::of(*r);
    return &records_.emplace_back(Version7Slot{hot, std::move(*r)});
  }
  // The block the entry is in is read over by the next block at its depth.
  const DecodedEntry* keep(const DecodedEntry& e) override { return &kept_.emplace_back(e); }

 private:
  Version7Source& index_;
  Version7Source& data_;
  std::array<DecodedBlock, kV7MaxDepth + 1> by_depth_;
  std::deque<Version7Slot> records_;
  std::deque<DecodedEntry> kept_;
};

// Searches the sources and hands the outcome and the matches to use while they live.
template <typename Use>
void search_sources(Version7Source& index, Version7Source& data, const FoldedKey& key, Use&& use) {
  std::uint8_t control[kV7BlockSize];
  std::int32_t root = 0;
  std::vector<const Version7Slot*> found;
  if (index.size() < kV7BlockSize || !index.read_at(0, control, kV7BlockSize) || !control_root(control, root)) {
    use(Version7Failure::kIndexBlock, found);
    return;
  }
  SourceTree tree(index, data);
  std::vector<const DecodedEntry*> hits;
  const Version7Failure f = run_search(tree, root, key, hits, found);
  use(f, found);
}

}  // namespace

bool Version7MemorySource::read_at(std::uint64_t offset, void* out, std::size_t n) {
  if (offset > bytes_.size() || bytes_.size() - offset < n) return false;
  std::memcpy(out, bytes_.data() + offset, n);
  return true;
}

Version7Result version7_search(Version7Source& index, Version7Source& data, const Version7Key& key) {
  Version7Result result;
  search_sources(index, data, FoldedKey(key), [&](Version7Failure f, const std::vector<const Version7Slot*>& found) {
    result.failure = f;
    for (const Version7Slot* s : found) result.matches.push_back(s->record);
  });
  return result;
}

// ---------------------------------------------------------------------------------------
// Files and hooks.

namespace {

class FileSource final : public Version7Source {
 public:
  explicit FileSource(int fd) : fd_(fd) {
    if (fd_ >= 0) {
      auto fi = file_info_fd(fd_);
      size_ = fi && fi->is_regular ? fi->size : 0;
    }
  }
  ~FileSource() override { close_fd(fd_); }
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;
  bool ok() const { return fd_ >= 0; }
  std::uint64_t size() const override { return size_; }
  bool read_at(std::uint64_t offset, void* out, std::size_t n) override {
    if (offset > size_ || size_ - offset < n) return false;
    return read_exact_at(fd_, out, n, static_cast<off_t>(offset));
  }

 private:
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

// A file larger than this is searched on disk instead.
constexpr std::uint64_t kV7HeldMax = std::uint64_t{64} << 20;
// The names of the two files of a search, in their parts: the nodelist directory (with
// the separator it may lack), the index's and the data file's base names.
struct Version7Names {
  std::string_view dir, separator, index_base, data_base;
  std::string index() const { return cat(index_base, ".NDX"); }
  std::string data() const { return cat(data_base, ".DAT"); }
  // Whether the name is that of the index (or the data file), without building it.
  bool spells(std::string_view name, std::string_view base, std::string_view ext) const {
    const std::size_t at = dir.size() + separator.size();
    if (name.size() != at + base.size() + ext.size()) return false;
    // The base names tell the held indexes apart; the directory is mostly the same.
    return std::equal(base.begin(), base.end(), name.begin() + static_cast<std::ptrdiff_t>(at)) &&
           std::equal(ext.begin(), ext.end(), name.begin() + static_cast<std::ptrdiff_t>(at + base.size())) &&
           std::equal(separator.begin(), separator.end(), name.begin() + static_cast<std::ptrdiff_t>(dir.size())) &&
           std::equal(dir.begin(), dir.end(), name.begin());
  }

 private:
  std::string cat(std::string_view base, std::string_view ext) const {
    std::string s;
    s.reserve(dir.size() + separator.size() + base.size() + ext.size());
    s.append(dir).append(separator).append(base).append(ext);
    return s;
  }
};

Version7Names names_in(const Context& ctx, std::string_view index_base, std::string_view data_base) {
  static const std::string kCurrent = ".\\";
  const std::string& dir = ctx.settings.nodelist ? *ctx.settings.nodelist : kCurrent;
  const bool ends = !dir.empty() && (dir.back() == '\\' || dir.back() == '/');
  return {dir, dir.empty() || ends ? std::string_view() : std::string_view("\\"), index_base, data_base};
}

// The bytes of a file that can be held, with the version they were read at.
std::shared_ptr<const std::vector<std::uint8_t>> read_held(Context& ctx, const std::string& name, FileInfo& info) {
  const auto native = find_existing(name);
  const auto before = native ? file_info(*native) : std::nullopt;
  if (!before || !before->is_regular || before->size > kV7HeldMax) return nullptr;
  const int fd = open_shared(ctx, name, O_RDONLY, kShareDenyWrite);
  if (fd < 0) return nullptr;
  const auto held_info = file_info_fd(fd);
  FileSource src(fd);
  auto bytes = std::make_shared<std::vector<std::uint8_t>>(static_cast<std::size_t>(src.size()));
  if (!held_info || held_info->size > kV7HeldMax || !src.read_at(0, bytes->data(), bytes->size())) return nullptr;
  info = *held_info;
  return bytes;
}

bool unchanged(const std::string& name, const FileInfo& held) {
  const auto native = find_existing(name);
  const auto now = native ? file_info(*native) : std::nullopt;
  return now && now->is_regular && now->same_version(held);
}

// What a held index answers to every key its leaves hold, found by searching for each of
// them when the index is first searched by that kind of key: a lookup of a listed node or
// sysop is then one look-up in a table, as in a version-6 index, and finds what the search
// finds (the search found it). A key no leaf holds is searched for. An index whose searches
// meet a damaged block, or cost far more than a sound tree's, is not tabled: its keys are
// searched for, as they always were.
template <bool ByName>
class KeyTable {
 public:
  // What the search finds for a key in the table. A key of one hit comes with a place for
  // its record once read, so that the next lookup reads the record alone.
  struct Answer {
    std::span<const DecodedEntry* const> hits;
    const Version7Slot** record = nullptr;
  };
  // False when the key is not in the table.
  bool find(const FoldedKey& key, Answer& answer) const {
    if (tags_.empty()) return false;
    const std::uint64_t h = word_of(key);
    const std::span<const std::uint8_t> name = key.name();
    if (ByName && name.size() > kNameMax) return false;
    const std::uint32_t t = tag(h);
    for (std::size_t i = spread(h);; i = (i + 1) & mask_) {
      if (tags_[i] == 0) return false;
      if (tags_[i] != t) continue;
      const Bucket& b = buckets_[i];
      if (b.word != h) continue;
      if constexpr (ByName) {
        if (b.key[0] != name.size() || std::memcmp(b.key.data() + 1, name.data(), name.size()) != 0) continue;
      }
      answer.hits = b.count == 1 ? std::span<const DecodedEntry* const>(&b.one, 1)
                                 : std::span<const DecodedEntry* const>(many_.data() + b.more, b.count);
      // (The entry is read only until its record is.)
      answer.record = b.count == 1 && (b.record || b.one->link >= 0) ? &b.record : nullptr;
      return true;
    }
  }

  // Searches the tree for every key of its leaves; no table when that meets damage, or
  // for an index of more keys than any nodelist has (its table would cost more memory than
  // its lookups are worth).
  void build(Version7Tree& tree, std::int32_t root, const std::vector<DecodedBlock>& blocks) {
    std::size_t keys = 0;
    for (const DecodedBlock& b : blocks)
      if (b.leaf && !b.bad_count) keys += b.entries.size();
    if (keys > kMaxKeys) return;
    std::size_t capacity = 16;
    while (capacity < keys + keys / 2) capacity *= 2;
    buckets_.assign(capacity, Bucket{});
    tags_.assign(capacity, 0);
    mask_ = capacity - 1;
    std::size_t visits = 0;
    const std::size_t budget = 16 * keys + 4 * kV7MaxBlockVisits;
    std::vector<const DecodedEntry*> hits;
    for (const DecodedBlock& b : blocks) {
      if (!b.leaf || b.bad_count) continue;
      for (std::size_t j = 0; j < b.entries.size(); ++j) {
        const DecodedEntry& e = b.entries[j];
        if (e.outside || (ByName && e.key_len > kNameMax)) continue;
        const FoldedKey key = ByName ? FoldedKey(b.folded.data() + e.key_at, e.key_len) : FoldedKey(b.addresses[j]);
        Answer known;
        if (find(key, known)) continue;
        hits.clear();
        Descent d{tree, key, hits};
        d.descend(root, 0);
        visits += d.visits;
        if (d.damaged || visits > budget) {
          buckets_.clear();
          tags_.clear();
          many_.clear();
          return;
        }
        insert(key, hits);
      }
    }
  }

 private:
  // A name's length and bytes fill the rest of its bucket's line; an address is its word.
  static constexpr std::size_t kNameMax = ByName ? 31 : 0;
  static constexpr std::size_t kMaxKeys = std::size_t{1} << 18;
  struct alignas(32) AddressBucket {
    std::uint64_t word = 0;  // the address, or the name's hash
    const DecodedEntry* one = nullptr;  // the hit, when there is one
    mutable const Version7Slot* record = nullptr;  // and its record, once read
    std::uint32_t more = 0;  // else where the hits begin in many_
    std::uint32_t count = 0;
  };
  struct alignas(64) NameBucket : AddressBucket {
    std::array<std::uint8_t, 32> key{};  // the length, then the bytes
  };
  using Bucket = std::conditional_t<ByName, NameBucket, AddressBucket>;
  static_assert(sizeof(AddressBucket) == 32 && sizeof(NameBucket) == 64, "a bucket is read in one line");

  static std::uint64_t word_of(const FoldedKey& key) { return ByName ? name_hash(key.name()) : key.address(); }

  static std::uint64_t name_hash(std::span<const std::uint8_t> name) {
    std::uint64_t h = 14695981039346656037ull;
    for (std::uint8_t c : name) h = (h ^ c) * 1099511628211ull;
    return h;
  }
  std::size_t spread(std::uint64_t h) const { return static_cast<std::size_t>((h * 0x9E3779B97F4A7C15ull) >> 32) & mask_; }
  // A bucket's mark in the array probed before the buckets (small enough to stay in the
  // cache): never 0, which marks an empty bucket.
  static std::uint32_t tag(std::uint64_t h) {
    const std::uint32_t t = static_cast<std::uint32_t>((h * 0xC2B2AE3D27D4EB4Full) >> 32);
    return t ? t : 1;
  }

  void insert(const FoldedKey& key, const std::vector<const DecodedEntry*>& hits) {
    const std::uint64_t h = word_of(key);
    std::size_t i = spread(h);
    while (tags_[i] != 0) i = (i + 1) & mask_;
    tags_[i] = tag(h);
    Bucket& b = buckets_[i];
    b.word = h;
    b.count = static_cast<std::uint32_t>(hits.size());
    if (b.count == 1) {
      b.one = hits.front();
    } else {
      b.more = static_cast<std::uint32_t>(many_.size());
      many_.insert(many_.end(), hits.begin(), hits.begin() + b.count);
    }
    if constexpr (ByName) {
      b.key[0] = static_cast<std::uint8_t>(key.name().size());
      std::memcpy(b.key.data() + 1, key.name().data(), key.name().size());
    }
  }

  std::vector<Bucket> buckets_;
  std::vector<std::uint32_t> tags_;
  std::size_t mask_ = 0;
  std::vector<const DecodedEntry*> many_;
};

// An index held in memory, decoded, with the data file it is searched with and the
// records read from it so far. Both files are compared with the disk at most once a
// second; either of them changed means reading both again.
struct Version7Held final : Version7Tree {
  std::string index_name, data_name;
  FileInfo index_info, data_info;
  std::int64_t checked_ms = 0;
  bool control_ok = false;
  std::int32_t root = 0;
  std::vector<DecodedBlock> blocks;
  std::shared_ptr<const std::vector<std::uint8_t>> data;
  // The records read so far, in chunks that never move (a search holds pointers into
  // them) and that a lookup reaches in one step.
  static constexpr std::size_t kChunk = 256;
  std::vector<std::unique_ptr<Version7Slot[]>> chunks;
  std::size_t slot_count = 0;
  Version7Slot& slot_at(std::size_t i) { return chunks[i / kChunk][i % kChunk]; }
  std::vector<const DecodedEntry*> hits;  // the leaf entries of the last search
  std::vector<const Version7Slot*> found;  // and their records
  // The answers to the keys of the leaves, by address and by name, made at the first
  // search of each kind.
  KeyTable<false> by_address;
  KeyTable<true> by_name;
  bool tabled_address = false, tabled_name = false;

  Version7Failure search(const FoldedKey& key, Matches& out) {
    if (!control_ok) {
      out = {};
      return Version7Failure::kIndexBlock;
    }
    const Version7Failure f = key.by_name() ? search_in(by_name, tabled_name, key) : search_in(by_address, tabled_address, key);
    out = found;
    return f;
  }

  template <bool ByName>
  Version7Failure search_in(KeyTable<ByName>& table, bool& tabled, const FoldedKey& key) {
    if (!tabled) {
      tabled = true;
      table.build(*this, root, blocks);
    }
    typename KeyTable<ByName>::Answer known;
    if (!table.find(key, known)) return run_search(*this, root, key, hits, found);
    if (!known.record) return take_records(*this, known.hits, false, found);
    const Version7Slot*& record = *known.record;
    if (!record) record = &slot_of(*known.hits.front());
    found.clear();
    if (record->hot.failure == Version7Failure::kNone) found.push_back(record);
    return record->hot.failure;
  }

  const DecodedBlock* block(std::int32_t b, int) override {
    return static_cast<std::size_t>(b) < blocks.size() ? &blocks[static_cast<std::size_t>(b)] : nullptr;
  }
  const DecodedEntry* keep(const DecodedEntry& e) override { return &e; }
  const Version7Slot* record(const DecodedEntry& e, Version7Failure& why) override {
    const Version7Slot& s = slot_of(e);
    if (s.hot.failure != Version7Failure::kNone) {
      why = s.hot.failure;
      return nullptr;
    }
    return &s;
  }
  // The record of a leaf entry (offset >= 0) as it was read, or why it could not be.
  const Version7Slot& slot_of(const DecodedEntry& e) {
    if (e.slot < 0) {
      Version7MemorySource src(*data);
      if (slot_count % kChunk == 0) chunks.push_back(std::make_unique<Version7Slot[]>(kChunk));
      Version7Slot& s = slot_at(slot_count++);
      Version7Failure failure = Version7Failure::kNone;
      auto r = version7_read_record(src, static_cast<std::uint64_t>(e.link), failure);
      if (r) {
        s.hot = PackedNode::of(*r);
        s.record = std::move(*r);
      } else {
        s.hot.failure = failure == Version7Failure::kNone ? Version7Failure::kRecordPosition : failure;
      }
      e.slot = static_cast<std::int32_t>(slot_count - 1);
    }
    return slot_at(static_cast<std::size_t>(e.slot));
  }
};

}  // namespace

struct Version7Cache {
  std::vector<std::unique_ptr<Version7Held>> held;
};

namespace {

// The held index of the names, read again when the files changed; nullptr when they
// cannot be held (the search goes to the files then).
Version7Held* held_index(Context& ctx, const Version7Names& names) {
  auto& cache = ctx.nodelist.v7;
  if (!cache) cache = std::make_shared<Version7Cache>();
  auto& all = cache->held;
  auto it = std::find_if(all.begin(), all.end(), [&](const std::unique_ptr<Version7Held>& h) {
    return names.spells(h->index_name, names.index_base, ".NDX") && names.spells(h->data_name, names.data_base, ".DAT");
  });
  const std::int64_t now = ctx.clock.monotonic_ms();
  if (it != all.end()) {
    Version7Held& h = **it;
    if (now - h.checked_ms < kNodelistCheckIntervalMs) return &h;
    if (unchanged(h.index_name, h.index_info) && unchanged(h.data_name, h.data_info)) {
      h.checked_ms = now;
      return &h;
    }
    all.erase(it);
  }
  auto h = std::make_unique<Version7Held>();
  h->index_name = names.index();
  h->data_name = names.data();
  const auto index = read_held(ctx, h->index_name, h->index_info);
  if (!index) return nullptr;
  // Indexes searched with one data file share what was read of it.
  for (const auto& other : all)
    if (other->data_name == h->data_name && unchanged(h->data_name, other->data_info)) {
      h->data = other->data;
      h->data_info = other->data_info;
    }
  if (!h->data) h->data = read_held(ctx, h->data_name, h->data_info);
  if (!h->data) return nullptr;
  h->checked_ms = now;
  h->control_ok = index->size() >= kV7BlockSize && control_root(index->data(), h->root);
  h->blocks.resize(index->size() / kV7BlockSize);
  for (std::size_t b = 0; b < h->blocks.size(); ++b) decode_block(index->data() + b * kV7BlockSize, h->blocks[b]);
  all.push_back(std::move(h));
  return all.back().get();
}

void report_failure(Context& ctx, Version7Failure f, const std::string& data_name) {
  switch (f) {
    case Version7Failure::kNone: break;
    case Version7Failure::kIndexBlock: log_msg(ctx, msg::kFailedReadNodelistIndexInto); break;
    case Version7Failure::kRecordPosition: log_msg(ctx, msg::kUnablePositionNodeRecord, data_name.c_str()); break;
    case Version7Failure::kRecordRead: log_msg(ctx, msg::kNotAbleReadNodeRecord, data_name.c_str()); break;
  }
}

// Searches the index and the data file, held in memory when they can be (else opened and
// closed again), hands the matches to use while they live and logs what failed.
template <typename Use>
void search_files(Context& ctx, const Version7Names& names, const FoldedKey& key, bool quiet, Use&& use) {
  if (Version7Held* h = held_index(ctx, names)) {
    Matches found;
    const Version7Failure f = h->search(key, found);
    report_failure(ctx, f, h->data_name);
    use(found);
    return;
  }
  const std::string index_name = names.index(), data_name = names.data();
  FileSource index(open_shared(ctx, index_name, O_RDONLY, kShareDenyWrite));
  if (!index.ok()) {
    if (!quiet) log_msg(ctx, msg::kUnableOpen, dos_to_native(index_name).c_str());
    return;
  }
  FileSource data(open_shared(ctx, data_name, O_RDONLY, kShareDenyWrite));
  if (!data.ok()) {
    log_msg(ctx, msg::kUnableOpen, dos_to_native(data_name).c_str());
    return;
  }
  search_sources(index, data, key, [&](Version7Failure f, const std::vector<const Version7Slot*>& found) {
    report_failure(ctx, f, data_name);
    use(Matches(found));
  });
}

// The sysop index and the data file of the nodelist chosen last (our own domain's when
// none was chosen yet).
Version7Names sysop_files(Context& ctx) {
  if (ctx.nodelist.base_name.empty()) nodelist_select_domain(ctx, ctx.settings.real_address);
  return names_in(ctx, "SYSOP", ctx.nodelist.base_name);
}

void sysop_files(Context& ctx, std::string& index_name, std::string& data_name) {
  const Version7Names names = sysop_files(ctx);
  index_name = names.index();
  data_name = names.data();
}

// Every match of the files named in full, for the chooser.
Version7Result search_files(Context& ctx, const std::string& index_name, const std::string& data_name,
                            const FoldedKey& key, bool& opened) {
  auto base = [](std::string_view name) { return name.substr(0, name.size() >= 4 ? name.size() - 4 : 0); };
  Version7Result r;
  opened = false;
  search_files(ctx, Version7Names{{}, {}, base(index_name), base(data_name)}, key, false,
               [&](Matches found) {
                 opened = true;
                 for (const Version7Slot* s : found) r.matches.push_back(s->record);
               });
  return r;
}

// An empty node record, keeping what its texts hold room for.
void clear_node(NodeRecord& n) { PackedNode{}.unpack(n); }

void take_node(Context& ctx, const PackedNode& p, NetAddress& address) {
  p.unpack(ctx.nodelist.current_node);
  ctx.nodelist.found_zone = p.zone;
  ctx.nodelist.found_net = p.net;
  address = p.address();
}

}  // namespace

void version7_unpack_node(Context& ctx, const Version7Record& r, NetAddress& address) {
  take_node(ctx, PackedNode::of(r), address);
}

int version7_find_node(Context& ctx, NetAddress& a, int boss_mode) {
  clear_node(ctx.nodelist.current_node);
  if (!nodelist_select_domain(ctx, a)) return 0;
  Version7Key key;
  key.zone = a.zone;
  key.net = a.net;
  key.node = a.node;
  key.point = a.point;
  int found = 0;
  // Our boss with BossPhone and BossPwd set is made up when missing: no message then.
  const std::string& base = ctx.nodelist.base_name;
  search_files(ctx, names_in(ctx, base, base), FoldedKey(key), boss_mode == 2, [&](Matches m) {
    if (m.empty()) return;
    // The address keeps the domain it was looked up for: its outbound directory and the
    // address we present depend on it.
    const char* domain = a.domain;
    take_node(ctx, m.front()->hot, a);
    a.domain = domain;
    found = 1;
  });
  return found;
}

void version7_find_sysop(Context& ctx, std::string_view name, NetAddress& address) {
  address = NetAddress{-1, -1, -1, -1, nullptr};
  clear_node(ctx.nodelist.current_node);
  search_files(ctx, sysop_files(ctx), FoldedKey(FoldedKey::SysopName{name}), false, [&](Matches m) {
    if (!m.empty()) take_node(ctx, m.front()->hot, address);
  });
}


// ---------------------------------------------------------------------------------------
// The chooser.

std::vector<SysopChoice> sysop_choices(const std::vector<Version7Record>& matches) {
  std::vector<SysopChoice> lines;
  for (const Version7Record& r : matches) {
    SysopChoice c;
    c.sysop = r.sysop;
    const int point = (r.flags & kV7FlagPoint) ? r.point : 0;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%2d:%d/%d.%d", r.zone, r.net, r.node, point);
    c.address = buf;
    std::snprintf(buf, sizeof buf, "%4s  %5d  %3d  %c", (r.flags & kNodeFlagCM) ? "CM" : "  ",
                  static_cast<int>(r.rate), static_cast<int>(r.modem), r.password.empty() ? ' ' : '+');
    c.details = buf;
    lines.push_back(std::move(c));
  }
  return lines;
}

int choose_node_by_sysop(Context& ctx, std::string& text, const ChooserHooks& hooks) {
  std::size_t start = text.find_first_not_of(" \t");
  if (start == std::string::npos) start = text.size();
  if (start < text.size() && (std::isdigit(static_cast<unsigned char>(text[start])) || text[start] == '.')) return 0;

  std::string index_name, data_name;
  sysop_files(ctx, index_name, data_name);
  bool opened = false;
  const FoldedKey key(FoldedKey::SysopName{std::string_view(text).substr(start)});
  Version7Result r = search_files(ctx, index_name, data_name, key, opened);
  if (r.matches.empty()) return 1;
  // The version-6 index is read again when it is next needed.
  nodelist_drop_index(ctx);
  const std::vector<SysopChoice> lines = sysop_choices(r.matches);

  std::size_t top = 0, selected = 0;
  auto show = [&] {
    if (hooks.show) hooks.show(ctx, lines, top, selected);
  };
  show();
  int answer = 0;
  Timer idle = timer_set(ctx, 6000);
  for (;;) {
    if (timer_expired(ctx, idle)) break;  // the selected line is taken
    // A call coming in must not wait for the operator: the selected line is taken.
    if (ctx.idle.byte_waiting && ctx.idle.byte_waiting(ctx)) break;
    const int key = hooks.read_key ? hooks.read_key(ctx) : -1;
    if (key < 0) {
      give_time_slice(ctx);
      continue;
    }
    idle = timer_set(ctx, 3000);
    if (key == kKeyEscape || (key & 0xff) == 27) {
      answer = 1;
      break;
    }
    if (key == kKeyEnter || (key & 0xff) == '\r') break;
    if (key == kKeyDown && selected + 1 < lines.size()) {
      ++selected;
      if (selected >= top + kChooserRows) ++top;
      show();
    } else if (key == kKeyUp && selected > 0) {
      --selected;
      if (selected < top) --top;
      show();
    }
  }
  text = lines[selected].address;
  if (hooks.close_window) hooks.close_window(ctx);
  return answer;
}

}  // namespace sv
