/*
 * Keeps the list of nodes with outbound mail, finds them through a hash index and decides which
 * may be called. Files are summed into entries by add_outbound_file, set_flags judges an entry
 * against the current event, callable_first orders the list, and next_node_to_call walks it with
 * the shared cursor. After a session update_after_session looks at the disk again and removes or
 * marks the entry the cursor or the remote's addresses name. Bad-call counters live as small files
 * beside the mail; changing one discards the cached directory listings, since they no longer match
 * the disk.
 */
#include "core/outbound/outbound_cache.h"

#include <fcntl.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <memory>

#include "core/context.h"
#include "core/file_helpers.h"
#include "core/log/log.h"
#include "core/text.h"
#include "core/outbound/rescan.h"
#include "core/text.h"
#include "platform/dir_list.h"
#include "platform/dos_path.h"
#include "platform/fd_io.h"
#include "platform/file_ops.h"
#include "core/lang/message_ids.h"

namespace sv {

namespace {

std::string upper(std::string_view s) {
  std::string r(s);
  // toupper is defined only for unsigned char values and EOF, so a byte above 127 must not reach
  // it as a negative char.
  for (char& c : r) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return r;
}

// A lone "/" is kept, as stripping it would turn the root into an empty path.
std::string strip_trailing_slash(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Takes hex digits only, without sign or prefix: "00f1" gives 241. Nothing stops a value over 32
// bits from wrapping, so callers bound the length first; they pass three or four digits.
bool parse_hex(std::string_view s, std::uint32_t& v) {
  if (s.empty()) return false;
  v = 0;
  for (char c : s) {
    if (!is_hex(c)) return false;
    v = v * 16 + static_cast<std::uint32_t>(std::isdigit(static_cast<unsigned char>(c))
                                                ? c - '0'
                                                : std::toupper(static_cast<unsigned char>(c)) - 'A' + 10);
  }
  return true;
}

// The time only moves down. A new entry starts at the current time, so a file stamped in the
// future leaves it alone.
void lower_oldest(OutboundCacheEntry& e, std::time_t t) {
  if (t < static_cast<std::time_t>(e.oldest)) e.oldest = static_cast<std::int32_t>(t);
}

// The directory and the file base of a node's outbound files, as the mailer spells them.
struct NodeFiles {
  std::string dir;   // ends in a separator
  std::string base;  // "00f10002" or "00000003" (in the point directory)
};

// A backslash in the outbound name means the files lie one directory deeper: that part moves to
// dir and the rest becomes the base. nullopt means the node has no outbound directory.
std::optional<NodeFiles> node_files(const Context& ctx, const NetAddress& a) {
  auto dir = get_outbound_dir(ctx, a);
  if (!dir) return std::nullopt;
  std::string name = make_outbound_name(a);
  std::size_t cut = name.find_last_of('\\');
  NodeFiles f;
  if (cut == std::string::npos) {
    f.dir = *dir;
    f.base = name;
  } else {
    f.dir = *dir + name.substr(0, cut + 1);
    f.base = name.substr(cut + 1);
  }
  return f;
}

// Found in one of two ways: by a look on disk, which fills path, or in a cached listing, which
// fills record and entry. Those two pointers are borrowed from the directory cache, so the object
// must not be used after the cache is discarded.
struct CounterFile {
  std::string path;  // native; empty when it was found in a listing (record and entry)
  int digit = -1;
  DirCacheRecord* record = nullptr;
  const DirCacheEntry* entry = nullptr;
  std::string native() const { return record ? record->native + "/" + std::string(entry->name()) : path; }
};

// The native directory of a node's files ("" when it is missing).
std::string native_dir_of(const NodeFiles& f) {
  std::string n = dos_to_native(f.dir);
  while (n.size() > 1 && n.back() == '/') n.pop_back();
  // The plain conversion is tried first and find_existing only when that names no directory. An
  // empty path stands for the current directory and becomes ".".
  if (auto fi = file_info(n.empty() ? "." : n); fi && fi->is_directory) return n.empty() ? "." : n;
  auto found = find_existing(f.dir);
  if (!found) return {};
  std::string r = *found;
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  return r;
}

// The spellings a node's file may have on disk: the base as the mailer writes it (lower
// case) or in upper case, the extension in upper or in lower case, as tools write them.
std::vector<std::string> spellings(const std::string& base, std::string_view ext) {
  std::string lower_base = base, upper_base = upper(base);
  for (char& c : lower_base) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string ue = upper(ext), le = ue;
  for (char& c : le) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::vector<std::string> v;
  for (const std::string* b : {&lower_base, &upper_base})
    for (const std::string* e : {&ue, &le}) {
      std::string n = *b + "." + *e;
      // Duplicates are left out so that no name is asked for twice: "00f10002" with "CUT" gives
      // four names, "00000003" with "$$1" just one, since neither part has letters.
      if (std::find(v.begin(), v.end(), n) == v.end()) v.push_back(std::move(n));
    }
  return v;
}

// Whether one of the spellings of the name exists as a file; its native path to out.
bool exact_name_exists(const DirHandle& d, const std::string& native_dir, const std::string& base,
                       std::string_view ext, std::string* out = nullptr) {
  // Each spelling costs one status call. A directory of that name does not count, and a base in
  // mixed case is not found.
  for (const std::string& n : spellings(base, ext)) {
    auto fi = d.entry_status(n);
    if (fi && fi->is_regular) {
      if (out) *out = native_dir + "/" + n;
      return true;
    }
  }
  return false;
}

std::optional<CounterFile> find_counter(Context& ctx, const NetAddress& a, const std::optional<NodeFiles>& nf) {
  DirCache& cache = ctx.outbound.dir_cache;
  if (cache.in_scope() && cache.active(ctx)) {
    // A rescan: the counters were indexed when the directory's listing was built.
    std::string base;
    DirCacheRecord* r = ctx.outbound.counter_dir(ctx, a, base);
    // Without a record the search goes on to the disk, which finds nothing if the caller passed no
    // NodeFiles, as bad_call_counter does for an indexed test. With a record the listing's answer
    // is final.
    if (r) {
      const DirCacheEntry* e = r->counter(base);
      if (!e) return std::nullopt;
      // The counter's digit is the last character of its name, so a name ending in ".$$3" gives 3.
      return CounterFile{{}, e->name().back() - '0', r, e};
    }
  }
  // Otherwise the node's few names are looked at, and no directory is listed.
  if (!nf) return std::nullopt;
  const NodeFiles& f = *nf;
  std::string native = native_dir_of(f);
  if (native.empty()) return std::nullopt;
  DirHandle d(native);
  if (!d.ok()) return std::nullopt;
  // Only one counter is meant to exist; should several, the highest digit holds.
  std::string path;
  // Going down from 9 makes the first hit the highest digit.
  for (int digit = 9; digit >= 0; --digit) {
    const char ext[4] = {'$', '$', static_cast<char>('0' + digit), '\0'};
    if (exact_name_exists(d, native, f.base, ext, &path)) return CounterFile{path, digit};
  }
  return std::nullopt;
}

// Returns 0 for a file that cannot be opened or holds fewer than four bytes. The digit in the name
// still counts then, as it needs no read.
std::int32_t read_count(Context& ctx, const CounterFile& c) {
  // A counter found in a listing is opened through its directory.
  const int fd = c.record ? c.record->dir().open_read(std::string(c.entry->name())) : open_read(c.path);
  if (fd < 0) {
    if (errno == kNotRegularFile) log_refused_file(ctx, c.native());
    return 0;
  }
  std::uint8_t b[4];
  const bool ok = read_exact_at(fd, b, sizeof b, 0);
  close_fd(fd);
  if (!ok) return 0;
  LeReader r(b, sizeof b);
  return r.i32();
}

// The counter is replaced whole through a temporary and a rename: a link planted at its
// name is replaced, never written through, and a crash leaves the old count or the new.
bool write_count(const std::string& path, std::int32_t count) {
  // Four little-endian bytes, the same form read_count takes back.
  LeWriter w;
  w.i32(count);
  return write_file_atomic(path, std::string_view(reinterpret_cast<const char*>(w.data().data()), 4));
}

// "%s%s.$$%d" in the node's directory, spelled as the mailer spells it.
std::string counter_create_path(const NodeFiles& f, int digit) {
  // The digit must be 0 to 9, since it becomes a single character: base "00f10002" and digit 1
  // make "00f10002.$$1".
  return path_for_create(f.dir + f.base + ".$$" + static_cast<char>('0' + digit));
}

// Whether a debug line reaches the screen (debug mode) or the status log (LogLevel 6).
bool debug_line_wanted(const Context& ctx) {
  constexpr int kDebugLevel = 6;
  // The level counts by its size without the sign, so -6 logs these lines just as 6 does.
  return ctx.settings.debug_mode || (ctx.log.log_file.is_open() && std::abs(static_cast<int>(ctx.settings.log_level)) >= kDebugLevel);
}

// An index outside the event table gives nullptr, which set_flags takes as having no event at all.
// The pointer leads into the schedule's own table.
const EventRecord* current_event(const Context& ctx) {
  int i = ctx.schedule.current_event;
  if (i < 0 || static_cast<std::size_t>(i) >= ctx.schedule.events.size()) return nullptr;
  return &ctx.schedule.events[static_cast<std::size_t>(i)];
}

// The hook is optional. A null entry is passed when no node is being called.
void show_list(Context& ctx, const OutboundCacheEntry* from) {
  if (ctx.outbound.hooks.show_list) ctx.outbound.hooks.show_list(ctx, from);
}

// The partial-file list of a remote: each line names a file in the inbound directory
// (the word between the first and the second blank). Those files and the list go.
void remove_partial_files(Context& ctx, const NodeFiles& f) {
  auto list = find_existing(f.dir + f.base + ".Z");
  if (!list) return;
  // Cleared so that an old errno is not reported if the read fails without setting one; EACCES
  // stands in then.
  errno = 0;
  const auto text = read_list_file(*list);
  if (!text) report_file_error(ctx, ctx.msg(msg::kOpen), *list, errno != 0 ? errno : EACCES);
  std::istringstream in(text.value_or(std::string()));
  const auto& inbound = ctx.run.session_limits.inbound_dir;
  // If the list was not read or no inbound directory is set, none of the named files is touched,
  // but the list itself still goes at the end.
  if (text && inbound && !inbound->empty()) {
    std::string line;
    while (read_line_bounded(in, line, 63)) {
      std::size_t b1 = line.find(' ');
      if (b1 == std::string::npos) continue;
      std::size_t b2 = line.find(' ', b1 + 1);
      if (b2 == std::string::npos) continue;
      // For "x FILE.001 y" the blanks are at 1 and 10, so 8 characters from position 2 make
      // "FILE.001". Lines with fewer than two blanks were passed over above.
      std::string name = line.substr(b1 + 1, b2 - b1 - 1);
      // The names came from a remote once: never a path out of the inbound directory.
      if (name.empty() || name == "." || name == ".." ||
          name.find_first_of("/\\:") != std::string::npos)
        continue;
      std::string dir = *inbound;
      if (!dir.empty() && dir.back() != '\\' && dir.back() != '/') dir += '\\';
      if (auto p = find_existing(dir + name)) remove_native_file(*p);
    }
  }
  remove_native_file(*list);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// The record.

void encode_cache_entry(LeWriter& w, const OutboundCacheEntry& e) {
  // The record is 36 bytes of fixed order and width. decode_cache_entry reads the same sequence,
  // so a field changed here must change there too.
  w.i16(e.address.zone);
  w.i16(e.address.net);
  w.i16(e.address.node);
  w.i16(e.address.point);
  w.zeros(4);  // the domain pointer: meaningless in a file
  w.u16(e.file_count);
  w.u8(e.mail_flags);
  w.u8(e.status_flags);
  w.u32(e.total_bytes);
  w.u32(e.callable_bytes);
  w.i32(e.oldest);
  w.zeros(8);  // the list links
}

// The domain bytes are skipped, so the address comes back with its default domain. A short
// remainder gives nullopt before anything is read from it.
std::optional<OutboundCacheEntry> decode_cache_entry(LeReader& r) {
  if (r.remaining() < OutboundCacheEntry::kSize) return std::nullopt;
  OutboundCacheEntry e;
  e.address.zone = r.i16();
  e.address.net = r.i16();
  e.address.node = r.i16();
  e.address.point = r.i16();
  r.skip(4);
  e.file_count = r.u16();
  e.mail_flags = r.u8();
  e.status_flags = r.u8();
  e.total_bytes = r.u32();
  e.callable_bytes = r.u32();
  e.oldest = r.i32();
  r.skip(8);
  if (!r.ok()) return std::nullopt;
  return e;
}

// ---------------------------------------------------------------------------------------
// The list.

std::uint64_t OutboundCache::key(const NetAddress& a) {
  // Each part goes through uint16_t first, or a negative value would extend its sign over its
  // neighbours. Net 241, node 2, point 3 gives 0xF100020003. Zone and domain are left out, so
  // nodes that differ only there share a key and must be told apart by the caller's test.
  return (static_cast<std::uint64_t>(static_cast<std::uint16_t>(a.net)) << 32) |
         (static_cast<std::uint64_t>(static_cast<std::uint16_t>(a.node)) << 16) |
         static_cast<std::uint16_t>(a.point);
}

void OutboundCache::index(List::iterator it) {
  // At most half the slots are used, so each probe run ends at an empty one. With 64 slots the
  // 33rd entry makes the table grow to 128. Starting at 64 and doubling keeps the size a power of
  // two, which the mask needs.
  if (2 * (indexed_ + 1) > slots_.size()) {
    std::vector<List::iterator> old = std::move(slots_);
    slots_.assign(std::max<std::size_t>(64, 2 * old.size()), entries.end());
    indexed_ = 0;
    // The old entries fill at most a quarter of the doubled table, so these nested calls do not
    // grow it again. entries.end() marks an empty slot; a std::list keeps that iterator valid
    // while elements come and go.
    for (List::iterator o : old)
      if (o != entries.end()) index(o);
  }
  const std::size_t mask = slots_.size() - 1;
  std::size_t at = slot_of(key(it->address));
  while (slots_[at] != entries.end()) at = (at + 1) & mask;
  slots_[at] = it;
  ++indexed_;
}

// Makes no check for an entry with the same address, so callers look with find_cache_entry first.
OutboundCacheEntry& OutboundCache::append(const NetAddress& a) {
  entries.emplace_back();
  auto it = std::prev(entries.end());
  // The address must be set before indexing, because the slot is computed from it. Changing net,
  // node or point later would leave the entry where searches and erase no longer look.
  it->address = a;
  index(it);
  return *it;
}

void OutboundCache::erase(List::iterator it) {
  if (!slots_.empty()) {
    const std::size_t mask = slots_.size() - 1;
    // Equal keys can sit in one run, so the search compares iterators and not addresses.
    std::size_t at = slot_of(key(it->address));
    while (slots_[at] != entries.end() && slots_[at] != it) at = (at + 1) & mask;
    if (slots_[at] == it) {
      // The entries behind it in its run move up where their own slot allows, so that no
      // search stops short at the hole.
      std::size_t hole = at;
      for (std::size_t j = (hole + 1) & mask; slots_[j] != entries.end(); j = (j + 1) & mask) {
        const std::size_t home = slot_of(key(slots_[j]->address));
        // An entry stays if its home slot lies after the hole and up to j, going round the end of
        // the table. With the hole at 5 and j at 7, home 6 stays and home 5 moves. With the hole
        // at 62 of 64 and j at 1, home 63 stays and home 62 moves.
        const bool stays = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
        if (stays) continue;
        slots_[hole] = slots_[j];
        hole = j;
      }
      slots_[hole] = entries.end();
      --indexed_;
    }
  }
  // The cursor steps back before its entry goes, so advancing it leads to the entry that followed.
  // If the first entry goes it becomes end(), from which next_node_to_call starts at the
  // beginning.
  if (cursor == it) cursor = (it == entries.begin()) ? entries.end() : std::prev(it);
  entries.erase(it);
}

void OutboundCache::clear() {
  entries.clear();
  // The slots hold iterators to entries that no longer exist, so they must be reset along with the
  // list. The table keeps its size.
  std::fill(slots_.begin(), slots_.end(), entries.end());
  indexed_ = 0;
  cursor = entries.end();
}

// The entry must still be alive, since its address is read to find the run. Comparing pointers
// then picks this very entry among others with the same key; null gives end().
OutboundCache::List::iterator OutboundCache::iterator_of(const OutboundCacheEntry* e) {
  if (!e) return entries.end();
  return find_candidate(e->address, [&](const OutboundCacheEntry& c) { return &c == e; });
}

std::vector<OutboundCache::List::iterator> OutboundCache::candidates(const NetAddress& a) {
  std::vector<List::iterator> v;
  if (slots_.empty()) return v;
  const std::uint64_t k = key(a);
  const std::size_t mask = slots_.size() - 1;
  // The run is read up to its first empty slot, because other keys can stand between two equal
  // ones.
  for (std::size_t at = slot_of(k); slots_[at] != entries.end(); at = (at + 1) & mask)
    if (key(slots_[at]->address) == k) v.push_back(slots_[at]);
  return v;
}

NodeLookupMemo OutboundCache::node_info(Context& ctx, const NetAddress& a) {
  ContextNodelistLookup own(ctx);
  NodelistLookup* l = lookup ? lookup : &own;
  // The lookup works on a copy, so the caller's address stays as it is whatever the lookup does to
  // its argument.
  NetAddress copy = a;
  NodeLookupMemo m;
  m.listed = l->lookup(copy, false) > 0;
  // Set whether or not the node was found, so listed must be tested before the record is used.
  m.record = &l->current_node();
  return m;
}

DirCacheRecord* OutboundCache::counter_dir(Context& ctx, const NetAddress& a, std::string& upper_base) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Four digits with leading zeros, taken from the unsigned value: 241 appends "00F1". Net 241,
  // node 2 thus makes "00F10002", while point 3 makes "00000003".
  auto hex4 = [&](std::int16_t v) {
    const auto u = static_cast<std::uint16_t>(v);
    for (int shift = 12; shift >= 0; shift -= 4) upper_base += kHex[(u >> shift) & 0xf];
  };
  upper_base.clear();
  if (a.point != 0) {
    hex4(0);
    hex4(a.point);
  } else {
    hex4(a.net);
    hex4(a.node);
  }
  auto u16 = [](std::int16_t v) { return static_cast<std::uint64_t>(static_cast<std::uint16_t>(v)); };
  // Nodes without a point share one key for the whole zone, so their directory is resolved once. A
  // point's key adds net and node of its boss, and bit 48 keeps the point directory of 0/0 apart
  // from the zone's own.
  const DirKey k{u16(a.zone) << 32 | (a.point != 0 ? (u16(a.net) << 16 | u16(a.node)) | (std::uint64_t{1} << 48) : 0),
                 a.domain};
  auto it = counter_dirs_.find(k);
  if (it != counter_dirs_.end()) return it->second;
  DirCacheRecord* r = nullptr;
  if (auto f = node_files(ctx, a)) {
    r = dir_cache.find(ctx, f->dir);
    if (r && !dir_cache.read_names(ctx, *r)) r = nullptr;
  }
  // A null result is remembered too, so a missing or unreadable directory is not searched for
  // again for each of its nodes.
  counter_dirs_.emplace(k, r);
  return r;
}


// Returns a pointer into the list, valid until that entry is erased, or nullptr.
OutboundCacheEntry* find_cache_entry(Context& ctx, const NetAddress& a) {
  const bool no_zones = ctx.settings.no_zones != 0;
  const char* own = main_domain(ctx);
  auto it = ctx.outbound.find_candidate(a, [&](const OutboundCacheEntry& c) {
    const NetAddress& e = c.address;
    if (e.zone != a.zone && !no_zones) return false;
    // Domains are compared as pointers, so both sides must use the same stored name. An address
    // without a domain also matches an entry of the main domain, but an address with the main
    // domain does not match an entry without one.
    return e.domain == a.domain || (!a.domain && e.domain == own);
  });
  return it == ctx.outbound.entries.end() ? nullptr : &*it;
}

// ---------------------------------------------------------------------------------------
// Filling.

bool add_outbound_file(Context& ctx, const NetAddress& a, const OutboundFile& file) {
  OutboundCacheEntry* e = find_cache_entry(ctx, a);
  bool made = false;
  if (!e) {
    e = &ctx.outbound.append(a);
    // Starting at the current time gives an age of 0 and lets lower_oldest take the time of any
    // older file.
    e->oldest = static_cast<std::int32_t>(ctx.clock.wall_seconds());
    made = true;
  }
  const std::string_view ext = file.extension;
  const bool request = iequal(ext, "REQ");
  const bool flow = ext.size() == 3 && iequal(ext.substr(1), "LO");
  const bool packet = ext.size() == 3 && iequal(ext.substr(1), "UT");
  const char first = ext.empty() ? '\0' : ext[0];
  // The flavour is the extension's first letter in upper case, so "hlo" gives 'H'.
  const char letter = request ? 'R' : first >= 'a' && first <= 'z' ? static_cast<char>(first - 'a' + 'A') : first;

  if (!ctx.settings.no_size) {
    std::uint64_t bytes = 0;
    std::optional<FileInfo> read_status;
    // Only a request list's own size and time count: a flow list's status is not asked for.
    if (flow || request)
      bytes += flow_list_size(ctx, *e, file, request && !file.status_known ? &read_status : nullptr);
    // A packet or request counts as one file here. A flow list does not, and its own bytes are not
    // added.
    if (packet || request) {
      e->file_count = saturating_add16(e->file_count, 1);
      if (file.status_known) {
        bytes += file.size;
        lower_oldest(*e, file.mtime);
      } else if (read_status) {
        // For a request whose status the caller did not know, flow_list_size may hand back the one
        // it found. With neither at hand the file is still counted, but adds no size of its own
        // and no time.
        bytes += read_status->size;
        lower_oldest(*e, static_cast<std::time_t>(read_status->mtime_sec));
      }
    }
    e->total_bytes = saturating_add32(e->total_bytes, bytes);
    // Hold mail counts in the total only. The cost and minimum size tests in set_flags use
    // callable_bytes, so waiting hold mail does not influence them.
    if (letter != 'H') e->callable_bytes = saturating_add32(e->callable_bytes, bytes);
  }
  switch (letter) {
    case 'C': e->mail_flags |= kMailCrash; break;
    case 'H': e->mail_flags |= kMailHold; break;
    case 'D': e->mail_flags |= kMailDirect; break;
    // F and O both mean normal mail.
    case 'F':
    case 'O': e->mail_flags |= kMailNormal; break;
    case 'R': e->mail_flags |= kMailRequest; break;
    default: break;
  }
  // True only when this file brought a new entry into the list.
  return made;
}

// ---------------------------------------------------------------------------------------
// The send decision.

void set_flags(Context& ctx, OutboundCacheEntry& e) {
  // Tens of thousands of entries are judged in a rescan: their debug lines are made only
  // when they go to the screen or the log.
  const bool wanted = debug_line_wanted(ctx);
  const std::string addr = wanted ? format_address(ctx, e.address) : std::string();
  // Only writes the log line. Where a refusal has a mark of its own, it is set before this is
  // called.
  auto refuse = [&](const char* why) {
    if (wanted) log_line(ctx, ">set_flags: %s : %s", addr.c_str(), why);
  };
  // A positive verdict also clears cost and size marks left from an earlier judgement.
  auto send = [&](const char* why) {
    e.mail_flags &= static_cast<std::uint8_t>(~kMailCallable);
    e.status_flags &= static_cast<std::uint8_t>(~(kStatusCost | kStatusTooLittle));
    e.mail_flags |= kMailCallable;
    if (wanted) log_line(ctx, ">set_flags: %s : %s", addr.c_str(), why);
  };

  // The tests run in order and the first that decides ends the judgement, so moving one changes
  // which nodes are called.
  const NodeLookupMemo node = ctx.outbound.node_info(ctx, e.address);
  if (!node.listed) {
    e.status_flags |= kStatusUnlisted;
    return refuse("system unlisted, no send.");
  }
  for (const ModemTranslation& t : ctx.settings.modem_translations) {
    // The first translation for the node's modem type decides; an empty prefix with an empty
    // suffix marks it undialable. A type without a translation passes.
    if (t.modem_type != node.record->modem) continue;
    if (t.prefix.empty() && t.suffix.empty()) return refuse("undialable modem type, no send.");
    break;
  }

  const EventRecord* ev = current_event(ctx);
  // Without an event the flavours are not looked at, so even an entry with only hold mail becomes
  // callable.
  if (!ev) return send("no event setup, send!");

  const bool crash = (e.mail_flags & kMailCrash) != 0;
  const bool cm = (node.record->flags & kNodeFlagCM) != 0;
  // This passes ahead of the cost, window, bad-call and size tests below, none of which is made
  // for such a node.
  if ((ev->behavior2 & kEventCmCrash) && crash && cm) return send("crash only event, crash mail, send!");
  if (!crash && (ev->behavior & kEventCrash)) return refuse("crash only event, no crash mail, no send.");

  if (ev->behavior & kEventCostLimit) {
    // A speed of zero or less falls back to 1024, which also avoids a division by zero: 2,048,000
    // callable bytes then take 2000 seconds. Without the cost hook the call costs 0.
    std::int32_t cps = ctx.settings.cost_cps > 0 ? ctx.settings.cost_cps : 1024;
    auto seconds = static_cast<std::int32_t>(e.callable_bytes / static_cast<std::uint32_t>(cps));
    std::int32_t cost = ctx.outbound.hooks.call_cost ? ctx.outbound.hooks.call_cost(ctx, *node.record, seconds) : 0;
    // The sign picks the kind of limit: 50 refuses calls costing more than 50, -50 refuses those
    // costing less than 50.
    if (ev->cost_limit >= 0) {
      if (cost > ev->cost_limit) {
        e.status_flags |= kStatusCost;
        e.mail_flags &= static_cast<std::uint8_t>(~kMailCallable);
        if (wanted)
          log_line(ctx, ">set_flags: %s : %s (%ld > %u)", addr.c_str(), "cost too high, no send.",
                 static_cast<long>(cost), static_cast<unsigned>(ev->cost_limit));
        return;
      }
    } else {
      unsigned minimum = static_cast<unsigned>(-static_cast<int>(ev->cost_limit));
      // Compared in 64 bits, since a negative cost set against an unsigned minimum would turn into
      // a huge number and pass.
      if (cost < static_cast<std::int64_t>(minimum)) {
        e.status_flags |= kStatusCost;
        e.mail_flags &= static_cast<std::uint8_t>(~kMailCallable);
        if (wanted)
          log_line(ctx, ">set_flags: %s : %s (%ld < %u)", addr.c_str(), "cost too low, no send.",
                 static_cast<long>(cost), minimum);
        return;
      }
    }
  }
  // Outside a mail window only nodes flagged CM go on.
  if (!(ev->behavior2 & kEventMailWindow) && !cm) return refuse("non-mail window, node not CM, no send.");
  if (ev->behavior & kEventReceiveOnly) return refuse("receive only event, no send.");
  if ((ev->behavior2 & kEventNoCm) && cm) return refuse("non-CM event, node is CM, no send.");
  if (bad_call_counter(ctx, e.address, kBadCallTest) == 1) {
    e.mail_flags |= kMailFailed;
    return refuse("calls to this node failed too often -> bad, no send.");
  }
  // Without size keeping callable_bytes is not filled, so any minimum above 0 would refuse all
  // mail.
  if (!ctx.settings.no_size &&
      static_cast<std::uint32_t>(ev->min_mail_size) > e.callable_bytes) {
    e.status_flags |= kStatusTooLittle;
    return refuse("mail size is too low, no send.");
  }
  // One callable flavour is enough, even if hold mail or a request waits beside it.
  if (e.mail_flags & (kMailCrash | kMailDirect | kMailNormal)) return send("nothing special, send!");
  // An entry with none of the five mail kinds gets past this line and leaves with no verdict, only
  // a debug line.
  if (e.mail_flags & (kMailHold | kMailRequest)) return refuse("only hold or req mail, no send.");
  if (wanted)
    log_line(ctx, ">set_flags: %s : mailtypes=%04x, event.behaviour=%04x", addr.c_str(),
           static_cast<unsigned>(e.mail_flags | (e.status_flags << 8)),
           static_cast<unsigned>(ev->behavior | (ev->behavior2 << 8)));
}

// ---------------------------------------------------------------------------------------
// Bad-call counters.

BadCallState read_bad_call_counter(Context& ctx, const NetAddress& a) {
  // The digit holds the failed sessions and the file's content the failed connects. Without a
  // directory or counter file the default state goes back.
  BadCallState s;
  auto f = node_files(ctx, a);
  if (!f) return s;
  auto c = find_counter(ctx, a, f);
  if (!c) return s;
  s.digit = c->digit;
  s.count = read_count(ctx, *c);
  return s;
}

// Returns 1 only for a test that finds the node bad. One failed session makes a file ending in
// ".$$1" with count 0; a failed connect after that raises the count to 1 and keeps the name.
int bad_call_counter(Context& ctx, const NetAddress& a, int mode, bool transfer_started) {
  // A test in a rescan is answered from the counters indexed with the listings.
  const bool indexed = mode == kBadCallTest && ctx.outbound.dir_cache.in_scope() && ctx.outbound.dir_cache.active(ctx);
  std::optional<NodeFiles> f;
  if (!indexed) {
    // An indexed test goes without the file names, so f stays empty for it; the modes that use *f
    // do not get past here without it.
    f = node_files(ctx, a);
    if (!f) return 0;
  }
  // A change, or a test outside a rescan, must see the directory as it is now.
  if (mode != kBadCallTest || !ctx.outbound.dir_cache.in_scope()) dir_cache_discard_all(ctx);
  // Must follow the discard, as the result may point into the cached listings.
  auto c = find_counter(ctx, a, f);
  const Schedule& sch = ctx.schedule;
  int result = 0;
  switch (mode) {
    case kBadCallFailedSession:
      if (!c) {
        write_count(counter_create_path(*f, 1), 0);
      } else if (c->digit < 9) {
        const std::string from = c->native();
        std::string to = from;
        // Only the last character changes, so the count inside and the spelling of the name
        // survive. At digit 9 the counter is left as it is.
        to.back() = static_cast<char>('0' + c->digit + 1);
        rename_no_replace(from, to);
      }
      break;
    case kBadCallNoConnect:
      if (!c) {
        // No session has failed yet, so the name gets 0 and the content 1.
        write_count(counter_create_path(*f, 0), 1);
      } else {
        std::int32_t n = read_count(ctx, *c);
        // Stops at the largest value, where one more would overflow a signed integer.
        if (n < INT32_MAX) ++n;
        write_count(c->native(), n);
      }
      break;
    case kBadCallTest:
      if (c) {
        // The digit is tested first, so the file is read only when the name does not settle it.
        // Digit 9 is bad whatever the limit, since the name cannot count further.
        if (c->digit >= sch.max_failed_sessions || c->digit == 9)
          result = 1;
        else if (read_count(ctx, *c) >= sch.max_connects)
          result = 1;
      }
      break;
    case kBadCallCompleted:
      // Removing the file clears both counts at once.
      if (c) remove_native_file(c->native());
      if (transfer_started) remove_partial_files(ctx, *f);
      break;
    default:
      break;
  }
  // The files just changed, so listings cached in the meantime are out of date.
  if (mode != kBadCallTest) dir_cache_discard_all(ctx);
  return result;
}

// Lists the directories where outbound files may lie, each with its zone and domain. Without a
// hold directory in the settings the result is empty.
std::vector<OutboundZoneDir> outbound_zone_dirs(Context& ctx) {
  std::vector<OutboundZoneDir> dirs;
  const Settings& s = ctx.settings;
  if (!s.hold || s.hold->empty()) return dirs;
  const std::int16_t own_zone = s.own_addresses[0].zone;

  auto visit = [&](const std::string& dos_parent, const std::string& name, const char* domain, bool main) {
    if (name.empty()) return;
    // An empty parent means the name stands in the current directory.
    auto parent = dos_parent.empty() ? std::optional<std::string>(".") : find_existing(dos_parent);
    if (!parent) return;
    std::string native_parent = strip_trailing_slash(*parent);
    DirHandle d(native_parent);
    std::vector<DirName> names;
    if (!d.read_names(names)) return;
    std::vector<DirName> found;
    for (DirName& e : names) {
      if (!istarts_with(e.name, name)) continue;
      // Behind the name only an extension may follow: for "OUT" both "OUT" and "out.002" pass,
      // "OUTSIDE" does not.
      if (e.name.size() != name.size() && e.name[name.size()] != '.') continue;
      found.push_back(std::move(e));
    }
    // Sorted by name, so the result does not depend on the order in which the file system lists
    // them.
    std::sort(found.begin(), found.end(), [](const DirName& a, const DirName& b) { return a.name < b.name; });
    for (const DirName& e : found) {
      const std::string& n = e.name;
      std::string path = native_parent == "/" ? "/" + n : native_parent + "/" + n;
      // An entry the listing does not call a directory gets a second look through its status
      // before it is dropped.
      if (e.kind != DirName::kDirectory) {
        auto fi = d.entry_status(n);
        if (!fi || !fi->is_directory) continue;
      }
      OutboundZoneDir z{path, own_zone, domain};
      if (n.size() == name.size()) {
        // The bare name belongs to the own zone of the main domain. Another domain's bare
        // directory counts only when zones are switched off.
        if (!main && !s.no_zones) continue;
      } else {
        std::string ext = n.substr(name.size() + 1);
        std::uint32_t zone = 0;
        // The extension is the zone in exactly three hex digits: ".002" is zone 2, ".00a" zone 10.
        if (ext.size() != 3 || !parse_hex(ext, zone)) continue;
        if (s.no_zones) continue;
        // The main domain's own zone is already covered by the directory without an extension.
        if (main && static_cast<std::int16_t>(zone) == own_zone) continue;
        z.zone = static_cast<std::int16_t>(zone);
      }
      dirs.push_back(std::move(z));
    }
  };

  std::string hold = *s.hold;
  while (!hold.empty() && (hold.back() == '\\' || hold.back() == '/')) hold.pop_back();
  // A colon separates as well: "C:\MAIL\OUT" splits into "C:\MAIL\" and "OUT", "C:OUT" into "C:"
  // and "OUT".
  std::size_t cut = hold.find_last_of("\\/:");
  std::string parent = cut == std::string::npos ? std::string() : hold.substr(0, cut + 1);
  std::string name = cut == std::string::npos ? hold : hold.substr(cut + 1);
  visit(parent, name, ctx.domains.empty() ? nullptr : ctx.domains.name_ptr(0), true);
  // The other domains are looked for beside the hold directory under their abbreviations; one
  // without an abbreviation has no directory to look for.
  for (std::size_t i = 1; i < ctx.domains.size(); ++i) {
    const DomainEntry& de = ctx.domains.entry(i);
    if (de.abbrev.empty()) continue;
    visit(parent, de.abbrev, ctx.domains.name_ptr(i), false);
  }
  return dirs;
}

bool parse_point_dir_name(std::string_view name, std::int16_t& net, std::int16_t& node) {
  // "00f10002.pnt" gives net 241 and node 2. On failure net and node keep what they had.
  if (name.size() != 12 || name[8] != '.' || !iequal(name.substr(9), "PNT")) return false;
  std::uint32_t a = 0, b = 0;
  if (!parse_hex(name.substr(0, 4), a) || !parse_hex(name.substr(4, 4), b)) return false;
  net = static_cast<std::int16_t>(a);
  node = static_cast<std::int16_t>(b);
  return true;
}

void delete_bad_call_counters(Context& ctx) {
  dir_cache_discard_all(ctx);
  auto delete_in = [&](const std::string& dir, std::vector<std::string>* point_dirs) {
    DirHandle d(dir);
    std::vector<DirName> names;
    if (!d.read_names(names)) return;
    for (const DirName& e : names) {
      const std::string& n = e.name;
      std::string path = dir + "/" + n;
      if (point_dirs) {
        std::int16_t net = 0, node = 0;
        if (parse_point_dir_name(n, net, node)) {
          // Point directories are gathered while the zone directory is listed and visited
          // afterwards. That second visit passes no vector, so it goes no deeper.
          point_dirs->push_back(path);
          continue;
        }
      }
      // Matches names ending in ".$$" and one digit; the length test keeps the offset from running
      // below zero.
      if (n.size() >= 4 && n.compare(n.size() - 4, 3, ".$$") == 0 &&
          std::isdigit(static_cast<unsigned char>(n.back()))) {
        log_line(ctx, ">Deleting %s", path.c_str());
        remove_native_file(path);
      }
    }
  };
  for (const OutboundZoneDir& z : outbound_zone_dirs(ctx)) {
    std::vector<std::string> points;
    delete_in(z.path, &points);
    // With a private net set, the point directories are left alone.
    if (ctx.settings.private_net > 0) continue;
    for (const std::string& p : points) delete_in(p, nullptr);
  }
}

// ---------------------------------------------------------------------------------------
// The call round.

int node_has_files(Context& ctx, const NetAddress& a) {
  // Returns 1 when a packet or flow list other than hold exists, -1 when there is only hold mail
  // and 0 for none. Requests are not looked for, and the size does not matter, so an empty file
  // counts too.
  auto f = node_files(ctx, a);
  if (!f) return 0;
  // The node's few names, each in the spellings tools give them; no directory is listed.
  std::string native = native_dir_of(*f);
  if (native.empty()) return 0;
  DirHandle d(native);
  if (!d.ok()) return 0;
  bool hold = false;
  for (const char* tail : {"UT", "LO"}) {
    for (char letter : std::string_view("CHDOF")) {
      const char ext[4] = {letter, tail[0], tail[1], '\0'};
      if (!exact_name_exists(d, native, f->base, ext)) continue;
      if (letter != 'H') return 1;
      // Hold mail is only remembered, as a later name may still turn the answer into 1.
      hold = true;
    }
  }
  return hold ? -1 : 0;
}

void update_after_session(Context& ctx, const std::vector<NetAddress>& remote_addresses) {
  OutboundCache& c = ctx.outbound;
  // With no cursor, no addresses and the flag already set there is nothing to judge or show.
  if (c.cursor == c.entries.end() && remote_addresses.empty() && ctx.run.session_no_emsi) return;
  dir_cache_discard_all(ctx);
  auto judge = [&](OutboundCache::List::iterator it) {
    // Hold mail alone gives -1 and keeps the entry too. A kept entry loses its callable mark, so
    // the call round passes over it until it is judged callable again.
    if (node_has_files(ctx, it->address) != 0) {
      log_msg(ctx, msg::kStillMail, format_address(ctx, it->address).c_str());
      it->mail_flags &= static_cast<std::uint8_t>(~kMailCallable);
      it->mail_flags |= kMailStillHas;
    } else {
      c.erase(it);
    }
  };
  if (remote_addresses.empty()) {
    if (c.cursor != c.entries.end()) judge(c.cursor);
  } else {
    // Going backwards leaves the cursor at the first address that has an entry, or just before it
    // if that entry was erased.
    for (auto a = remote_addresses.rbegin(); a != remote_addresses.rend(); ++a) {
      // Looked up anew on each turn, since an earlier one may have erased the entry; an address
      // given twice then simply finds nothing.
      OutboundCacheEntry* e = find_cache_entry(ctx, *a);
      if (!e) continue;
      c.cursor = c.iterator_of(e);
      judge(c.cursor);
    }
  }
  show_list(ctx, nullptr);
  ctx.run.session_no_emsi = 1;
}

// Runs the usual judgement on one entry by pointing the cursor at it for a moment. The entry goes
// only if the disk holds no more files for the node; otherwise it is kept and marked.
void drop_remote_entry(Context& ctx, const NetAddress& remote) {
  OutboundCache& c = ctx.outbound;
  OutboundCacheEntry* e = find_cache_entry(ctx, remote);
  if (!e) return;
  auto it = c.iterator_of(e);
  // Remember the cursor by its address: the entry it names may be the one that goes.
  const bool had_cursor = c.cursor != c.entries.end() && c.cursor != it;
  const NetAddress saved = had_cursor ? c.cursor->address : NetAddress{};
  c.cursor = it;
  // update_after_session leaves this flag at 1, so the caller's value is saved and put back.
  std::int16_t no_emsi = ctx.run.session_no_emsi;
  ctx.run.session_no_emsi = 1;
  update_after_session(ctx);
  ctx.run.session_no_emsi = no_emsi;
  if (had_cursor) {
    // If the saved address has no entry, the null result turns the cursor into end(). When the
    // cursor stood on the judged entry, nothing is restored and the step back made by erase holds.
    OutboundCacheEntry* back = find_cache_entry(ctx, saved);
    c.cursor = c.iterator_of(back);
  }
}

// Returns 1 with the address in out, leaving the cursor on that entry so that the next call goes
// on behind it and update_after_session can judge it. Returns 0 when two passes find nobody.
int next_node_to_call(Context& ctx, NetAddress& out) {
  OutboundCache& c = ctx.outbound;
  dir_cache_discard_all(ctx);
  // The first pass goes from the cursor to the end, the second from the start, so entries before
  // the cursor get their turn too.
  for (int pass = 0; pass < 2; ++pass) {
    // At the end or on the last entry the round starts over, and only there may an outdated cache
    // be rescanned, not in the middle of a walk.
    if (c.cursor == c.entries.end() || std::next(c.cursor) == c.entries.end()) {
      if (ctx.clock.wall_seconds() > c.cache_valid_until) rescan_outbound(ctx, true, false);
      c.cursor = c.entries.begin();
    } else {
      ++c.cursor;
    }
    while (c.cursor != c.entries.end()) {
      OutboundCacheEntry& e = *c.cursor;
      if (!e.callable() || (e.status_flags & kStatusUnlisted) || (e.mail_flags & kMailFailed)) {
        ++c.cursor;
        continue;
      }
      if (bad_call_counter(ctx, e.address, kBadCallTest) == 1) {
        // The mark is kept in the entry, so later rounds skip the node without asking for its
        // counter.
        e.mail_flags |= kMailFailed;
        ++c.cursor;
        continue;
      }
      if (ctx.run.task_number != 0) {
        // Other tasks can send from the same directories, so the files are looked for again before
        // the node is called.
        int has = node_has_files(ctx, e.address);
        if (has == 0) {
          update_after_session(ctx);
          // The update erased the entry and moved the cursor to the one before it, so one step
          // forward reaches the entry that followed. end() means the first entry was erased.
          c.cursor = c.cursor == c.entries.end() ? c.entries.begin() : std::next(c.cursor);
          continue;
        }
        // Only hold mail is left, which is no reason to call.
        if (has < 0) {
          ++c.cursor;
          continue;
        }
      }
      // Copied out, so the address outlasts the entry.
      out = e.address;
      show_list(ctx, &e);
      return 1;
    }
  }
  show_list(ctx, nullptr);
  return 0;
}

bool cache_order_less(const OutboundCacheEntry& a, const OutboundCacheEntry& b) {
  // Compared unsigned, so -1 sorts last, as 65535.
  auto u = [](std::int16_t v) { return static_cast<std::uint16_t>(v); };
  if (u(a.address.zone) != u(b.address.zone)) return u(a.address.zone) < u(b.address.zone);
  const char* da = a.address.domain;
  const char* db = b.address.domain;
  // Entries without a domain come first within their zone.
  if ((da == nullptr) != (db == nullptr)) return da == nullptr;
  // Equal pointers spare the comparison, and names that differ only in case count as one domain
  // and go on to the net.
  if (da && db && da != db) {
    int c = icompare(da, db);
    if (c != 0) return c < 0;
  }
  if (u(a.address.net) != u(b.address.net)) return u(a.address.net) < u(b.address.net);
  if (u(a.address.node) != u(b.address.node)) return u(a.address.node) < u(b.address.node);
  return u(a.address.point) < u(b.address.point);
}

void callable_first(Context& ctx) {
  OutboundCache& c = ctx.outbound;
  // Sorted as an array of keys in cache_order_less's order and relinked in that order:
  // sorting the links themselves jumps about the memory. The few domains are ranked first.
  std::vector<const char*> domains;
  for (const OutboundCacheEntry& e : c.entries)
    if (e.address.domain && std::find(domains.begin(), domains.end(), e.address.domain) == domains.end())
      domains.push_back(e.address.domain);
  std::stable_sort(domains.begin(), domains.end(), [](const char* a, const char* b) { return ::strcasecmp(a, b) < 0; });
  auto rank = [&](const char* d) -> std::uint64_t {
    if (!d) return 0;
    std::size_t i = static_cast<std::size_t>(std::find(domains.begin(), domains.end(), d) - domains.begin());
    // Names equal but for case rank alike.
    while (i > 0 && ::strcasecmp(domains[i - 1], d) == 0) --i;
    // 0 is kept for no domain. For "alpha", "Alpha" and "beta" the ranks are 1, 1 and 3; the gap
    // does no harm, as only the order counts.
    return i + 1;
  };
  struct Keyed {
    std::uint64_t high;  // zone, domain, net, node
    std::uint16_t point;
    OutboundCache::List::iterator it;
  };
  std::vector<Keyed> order;
  order.reserve(c.entries.size());
  const char* last_domain = nullptr;
  std::uint64_t last_rank = 0;
  for (auto it = c.entries.begin(); it != c.entries.end(); ++it) {
    const NetAddress& a = it->address;
    if (a.domain != last_domain || !a.domain) {
      last_domain = a.domain;
      last_rank = rank(a.domain);
    }
    auto u = [](std::int16_t v) { return static_cast<std::uint64_t>(static_cast<std::uint16_t>(v)); };
    // Zone, rank, net and node take 16 bits each from the top down, so one comparison of integers
    // orders all four. The rank must stay below 65536 or it would run into the zone.
    order.push_back(Keyed{u(a.zone) << 48 | last_rank << 32 | u(a.net) << 16 | u(a.node),
                          static_cast<std::uint16_t>(a.point), it});
  }
  // A stable sort leaves entries with equal keys in their former order.
  std::stable_sort(order.begin(), order.end(), [](const Keyed& a, const Keyed& b) {
    return a.high != b.high ? a.high < b.high : a.point < b.point;
  });
  OutboundCache::List front, back;
  for (const Keyed& k : order) {
    const auto it = k.it;
    // Mirrors the first test in next_node_to_call, so the entries it would pass over gather at the
    // back.
    const bool first = it->callable() && !(it->mail_flags & kMailFailed) && !(it->status_flags & kStatusUnlisted);
    OutboundCache::List& to = first ? front : back;
    // splice moves the node without copying it, so the iterators in the hash slots and the cursor
    // remain valid and no index needs rebuilding.
    to.splice(to.end(), c.entries, it);
  }
  c.entries.splice(c.entries.end(), front);
  c.entries.splice(c.entries.end(), back);
}

namespace {

// 3 characters and a unit: " ", "K", "M", "G".
std::string short_size(std::uint32_t bytes) {
  static const char units[] = " KMG";
  std::uint64_t v = bytes, prev = bytes;
  int steps = 0;
  // prev keeps the value one unit smaller, from which the decimal is taken: 5000 gives v 4 and
  // 5000 * 10 / 1024 = 48, whose last digit makes "4.8K".
  while (v >= 1024 && steps < 3) {
    prev = v;
    v /= 1024;
    ++steps;
  }
  char buf[16];
  // 1000 to 1023 would need four digits, so they appear as hundredths of the next unit: 1000 gives
  // ".97K". Other values fill three places, such as "512 " or " 19K".
  if (v > 999 && steps < 3) {
    std::snprintf(buf, sizeof buf, ".%2d%c", static_cast<int>(v * 100 / 1024), units[steps + 1]);
  } else if (v < 10 && steps > 0) {
    std::snprintf(buf, sizeof buf, "%c.%c%c", static_cast<char>('0' + v),
                  static_cast<char>('0' + (prev * 10 / 1024) % 10), units[steps]);
  } else {
    std::snprintf(buf, sizeof buf, "%3d%c", static_cast<int>(v), units[steps]);
  }
  return buf;
}

}  // namespace

std::string format_outbound_line(Context& ctx, const OutboundCacheEntry& e) {
  // Each flavour has its own column, so a missing one leaves a blank and the letters line up
  // between rows.
  char flav[6] = "     ";
  if (e.mail_flags & kMailHold) flav[0] = 'H';
  if (e.mail_flags & kMailNormal) flav[1] = 'N';
  if (e.mail_flags & kMailDirect) flav[2] = 'D';
  if (e.mail_flags & kMailRequest) flav[3] = 'R';
  if (e.mail_flags & kMailCrash) flav[4] = 'C';
  char status = '-';
  // One character has to do, so the first match wins: a callable node that failed too often shows
  // 'x' and not '*'.
  if (e.status_flags & kStatusUnlisted) status = '!';
  else if (e.mail_flags & kMailFailed) status = 'x';
  else if (e.mail_flags & kMailStillHas) status = '#';
  else if (e.mail_flags & kMailCallable) status = '*';
  else if (e.status_flags & kStatusTooLittle) status = '<';
  else if (e.status_flags & kStatusCost) status = '$';
  char buf[96];
  if (ctx.settings.no_size) {
    std::string a = format_address(ctx, e.address);
    std::snprintf(buf, sizeof buf, "%-30.30s %5s%c", a.c_str(), flav, status);
  } else {
    // The domain is dropped from a copy to save room in the 17 columns; the entry keeps its own.
    NetAddress plain = e.address;
    plain.domain = nullptr;
    std::string a = format_address(ctx, plain);
    // Whole days, rounded down: 172,799 seconds still count as 1.
    long age = (static_cast<long>(ctx.clock.wall_seconds()) - e.oldest) / 86400;
    // The count is capped at 999 to hold its three columns. Up to an age of 999 days the line has
    // 37 characters, as many as the form without sizes.
    std::snprintf(buf, sizeof buf, "%-17.17s %3d %4.4s %3ld %5s%c", a.c_str(),
                  std::min<int>(e.file_count, 999), short_size(e.total_bytes).c_str(), age, flav,
                  status);
  }
  return buf;
}

}  // namespace sv
