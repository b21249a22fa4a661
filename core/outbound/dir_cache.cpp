#include "core/outbound/dir_cache.h"
#include "core/outbound/flow_list.h"
#include "platform/fd_io.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "core/context.h"
#include "core/file_helpers.h"
#include "core/lang/message_ids.h"
#include "core/log/log.h"
#include "core/text.h"
#include "core/outbound/outbound_cache.h"
#include "core/text.h"
#include "platform/dos_path.h"

namespace sv {

namespace {

// "dir/" or "dir\\" or "dir" to the native directory text without a trailing '/'.
std::string native_dir_text(std::string_view dir) {
  std::string n = dos_to_native(dir);
  while (n.size() > 1 && n.back() == '/') n.pop_back();
  return n;
}

// Where the name of a path begins: after the last '\\', '/' or ':' (0 when none).
// (find_last_of looks each character up in the set with a call of its own.)
std::size_t name_start(std::string_view path) {
  for (std::size_t i = path.size(); i > 0; --i) {
    const char c = path[i - 1];
    if (c == '\\' || c == '/' || c == ':') return i;
  }
  return 0;
}

// Splits a path as the mailer spells it into its directory part (with the separator)
// and its name.
void split_path(std::string_view path, std::string_view& dir, std::string_view& name) {
  const std::size_t start = name_start(path);
  dir = path.substr(0, start);
  name = path.substr(start);
}

std::string join(const std::string& dir, std::string_view name) {
  std::string p = dir == "/" ? std::string() : dir;
  p += '/';
  p += name;
  return p;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = dos_upper(c);
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A counter "XXXXXXXX.$$d" whose base reads as eight hexadecimal digits: the base as a
// number and the digit; false for any other name.
bool counter_name(std::string_view n, std::uint32_t& base, int& digit) {
  if (n.size() != 12 || n[8] != '.' || n[9] != '$' || n[10] != '$' || n[11] < '0' || n[11] > '9') return false;
  base = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    const int v = hex_value(n[i]);
    if (v < 0) return false;
    base = base * 16 + static_cast<std::uint32_t>(v);
  }
  digit = n[11] - '0';
  return true;
}

// A status taken and found nothing.
constexpr std::uint32_t kStatusMissing = 0xfffffffeu;

// What a name of a listing is counted as (its entry, its text, its slot in the index).
constexpr std::size_t kEntryBytes = sizeof(DirCacheEntry) + 6;

// Reads the names of the directory into the record (its entries, their text, the index).
// They are gathered in pieces of bounded size and laid out once at their exact size, so a
// listing of a hundred thousand names is never copied while it grows.
bool list_names(DirCacheRecord& r, const DirHandle& d) {
  constexpr std::size_t kPieceNames = 2048;
  struct Piece {
    std::vector<DirCacheEntry> entries;
    std::string names;
  };
  std::vector<Piece> pieces(1);
  std::size_t entry_count = 0, name_bytes = 0;
  const bool ok = d.for_each_name([&](std::string_view name, DirName::Kind kind) {
    if (pieces.back().entries.size() == kPieceNames) {
      pieces.emplace_back();
      pieces.back().entries.reserve(kPieceNames);
      pieces.back().names.reserve(kPieceNames * 16);
    }
    Piece& p = pieces.back();
    DirCacheEntry e;
    e.size = static_cast<std::uint8_t>(std::min<std::size_t>(name.size(), 255));
    e.kind = kind;
    e.dos_8_3 = is_dos_8_3(name);
    e.status = static_cast<std::uint32_t>(p.names.size());  // the text's offset, until it is placed
    p.names.append(name.substr(0, e.size));
    p.entries.push_back(e);
    ++entry_count;
    name_bytes += e.size;
    return true;
  });
  if (!ok) return false;
  std::vector<DirCacheEntry> entries;
  std::string names;
  if (pieces.size() == 1) {
    entries = std::move(pieces.front().entries);
    names = std::move(pieces.front().names);
    entries.shrink_to_fit();
    names.shrink_to_fit();
  } else {
    entries.reserve(entry_count);
    names.reserve(name_bytes);
    for (Piece& p : pieces) {
      const auto base = static_cast<std::uint32_t>(names.size());
      for (DirCacheEntry& e : p.entries) e.status += base;
      entries.insert(entries.end(), p.entries.begin(), p.entries.end());
      names += p.names;
      Piece().entries.swap(p.entries);
      std::string().swap(p.names);
    }
  }
  r.names = std::move(names);
  for (DirCacheEntry& e : entries) {
    e.text = r.names.data() + e.status;
    e.status = DirCacheEntry::kNoStatus;
  }
  r.entries = std::move(entries);
  r.statuses.clear();
  r.by_name.build(static_cast<std::uint32_t>(r.entries.size()),
                  [&](std::uint32_t i) { return r.entries[i].name(); });
  return true;
}

// Every name of the listing that is a bad-call counter, the highest digit of each base.
void index_counters(DirCacheRecord& r) {
  r.counters.clear();
  std::vector<std::pair<std::uint64_t, std::uint32_t>> found;  // base, 9 - digit, and the entry
  for (std::uint32_t i = 0; i < r.entries.size(); ++i) {
    std::uint32_t base = 0;
    int digit = 0;
    if (counter_name(r.entries[i].name(), base, digit))
      found.emplace_back(std::uint64_t{base} << 8 | static_cast<std::uint64_t>(9 - digit), i);
  }
  std::sort(found.begin(), found.end());
  for (const auto& [key, entry] : found) {
    const auto base = static_cast<std::uint32_t>(key >> 8);
    if (r.counters.empty() || r.counters.back().first != base) r.counters.emplace_back(base, entry);
  }
  r.counters.shrink_to_fit();
}

std::size_t flow_bytes_of(const DirCacheRecord& r) {
  return r.flow_lists.capacity() * sizeof(FlowListRecord) + r.listed.capacity() * sizeof(ListedFileRecord) +
         r.flow_index.bytes();
}

// The flow lists remembered and still live keep their files, in vectors of their size;
// what was forgotten, and what lists read again left behind, go.
void compact_flow_lists(DirCacheRecord& r) {
  std::size_t flows = 0, files = 0;
  for (const FlowListRecord& f : r.flow_lists)
    if (f.live) ++flows, files += f.count;
  if (flows == r.flow_lists.size() && files == r.listed.size() && r.flow_lists.capacity() == flows &&
      r.listed.capacity() == files)
    return;
  std::vector<FlowListRecord> kept_flows;
  std::vector<ListedFileRecord> kept_files;
  kept_flows.reserve(flows);
  kept_files.reserve(files);
  for (const FlowListRecord& f : r.flow_lists) {
    if (!f.live) continue;
    FlowListRecord k = f;
    k.first = static_cast<std::uint32_t>(kept_files.size());
    kept_files.insert(kept_files.end(), r.listed.begin() + f.first, r.listed.begin() + f.first + f.count);
    kept_flows.push_back(k);
  }
  r.flow_lists = std::move(kept_flows);
  r.listed = std::move(kept_files);
  r.flow_index.build(static_cast<std::uint32_t>(r.flow_lists.size()),
                     [&](std::uint32_t i) { return r.flow_lists[i].name.view(); });
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Names.

bool is_dos_8_3(std::string_view name) {
  std::size_t dot = name.find('.');
  if (dot == std::string_view::npos) return !name.empty() && name.size() <= 8;
  return dot >= 1 && dot <= 8 && name.size() - dot <= 4 && name.find('.', dot + 1) == std::string_view::npos;
}

std::string_view file_name_part(std::string_view path) { return path.substr(name_start(path)); }

bool is_bundle_name(std::string_view n) {
  if (n.size() != 12 || n[8] != '.') return false;
  for (std::size_t i = 0; i < 8; ++i)
    if (!std::isxdigit(static_cast<unsigned char>(n[i]))) return false;
  if (!std::isdigit(static_cast<unsigned char>(n[11]))) return false;
  static constexpr std::string_view kDays = "MOTUWETHFRSASU";
  const char a = dos_upper(n[9]), b = dos_upper(n[10]);
  for (std::size_t i = 0; i < kDays.size(); i += 2)
    if (kDays[i] == a && kDays[i + 1] == b) return true;
  return false;
}

std::string dir_search_mask(std::string_view pattern) {
  std::string mask(11, ' ');
  std::size_t dot = pattern.find('.');
  std::string_view base = pattern.substr(0, dot);
  std::string_view ext = dot == std::string_view::npos ? std::string_view("???") : pattern.substr(dot + 1);
  auto fill = [&](std::string_view part, std::size_t at, std::size_t width) {
    for (std::size_t i = 0; i < width && i < part.size(); ++i) {
      if (part[i] == '*') {
        for (std::size_t j = i; j < width; ++j) mask[at + j] = '?';
        return;
      }
      mask[at + i] = dos_upper(part[i]);
    }
  };
  fill(base, 0, 8);
  fill(ext, 8, 3);
  return mask;
}

namespace {

bool mask_matches(std::string_view mask, std::string_view pattern, std::string_view name, bool dos_8_3) {
  if (!dos_8_3) return dos_wildcard_match(pattern, name);
  if (mask == "???????????") return true;  // "*.*": every 8.3 name
  const std::size_t dot = name.find('.');
  const std::size_t base_len = dot == std::string_view::npos ? name.size() : dot;
  for (std::size_t i = 0; i < 11; ++i) {
    char c = ' ';
    if (i < 8) {
      if (i < base_len) c = dos_upper(name[i]);
    } else if (dot != std::string_view::npos && dot + 1 + (i - 8) < name.size()) {
      c = dos_upper(name[dot + 1 + (i - 8)]);
    }
    if (mask[i] != '?' && mask[i] != c) return false;
  }
  return true;
}

}  // namespace

bool dir_search_matches(std::string_view mask, std::string_view pattern, std::string_view name) {
  return mask_matches(mask, pattern, name, is_dos_8_3(name));
}

bool dos_name_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i] && dos_upper(a[i]) != dos_upper(b[i])) return false;
  return true;
}

bool ShortName::assign(std::string_view name) {
  if (name.size() > sizeof text) return false;
  for (std::size_t i = 0; i < name.size(); ++i) text[i] = dos_upper(name[i]);
  size = static_cast<std::uint8_t>(name.size());
  return true;
}

// ---------------------------------------------------------------------------------------
// The cache.

bool DirCache::active(const Context& ctx) const {
  return !disabled_ && (in_scope() || ctx.settings.cache_hold > 0);
}

void DirCache::end_scope(Context& ctx) {
  if (scopes_ > 0) --scopes_;
  if (scopes_ == 0 && ctx.settings.cache_hold <= 0) clear();
}

bool DirCache::charge(Context& ctx, std::size_t bytes) {
  if (disabled_) return false;
  bytes_ += bytes;
  if (bytes_ <= memory_limit) return true;
  // The searches go to the directories for the rest of the run; what is held now is
  // dropped at the next discard, when nobody walks it any more.
  ctx.settings.cache_hold = 0;
  disabled_ = true;
  log_msg(ctx, msg::kOutMemoryOutboundCachingDisabled);
  return false;
}

namespace {

// Gives the memory of a vector back.
template <typename T>
void drop(T& v) {
  T().swap(v);
}

}  // namespace

void DirCache::discard_all() {
  if (disabled_) {
    clear();
    return;
  }
  for (DirCacheRecord& r : records_) {
    r.read = false;
    r.read_time = 0;
    drop(r.entries);
    drop(r.names);
    drop(r.statuses);
    drop(r.counters);
    r.by_name.clear();
    r.handle_ = DirHandle();
    r.in_open_list_ = false;
    release(r.listing_bytes);
    r.listing_bytes = 0;
    if (!r.flow_lists.empty()) {
      compact_flow_lists(r);
      release(r.flow_bytes);
      r.flow_bytes = flow_bytes_of(r);
      bytes_ += r.flow_bytes;
    }
  }
  open_.clear();
  // What a spelling resolves to is looked at again after a discard, too.
  by_spelling_.clear();
  last_found_ = nullptr;
}

void DirCache::clear() {
  last_found_ = nullptr;
  open_.clear();
  records_.clear();
  by_native_.clear();
  by_spelling_.clear();
  bytes_ = 0;
}

void DirCache::open_handle(DirCacheRecord& r) {
  r.handle_ = DirHandle(r.native);
  if (!r.handle_.ok() || r.in_open_list_) return;
  r.in_open_list_ = true;
  open_.push_back(&r);
  while (open_.size() > kOpenDirectories) {
    DirCacheRecord* oldest = open_.front();
    open_.pop_front();
    oldest->in_open_list_ = false;
    oldest->handle_ = DirHandle();
  }
}

const DirHandle& DirCacheRecord::dir() {
  if (!handle_.ok() && !native.empty()) {
    if (owner_)
      owner_->open_handle(*this);
    else
      handle_ = DirHandle(native);
  }
  return handle_;
}

const DirCacheEntry* DirCacheRecord::counter(std::string_view upper_base) const {
  std::uint32_t base = 0;
  if (upper_base.size() != 8) return nullptr;
  for (char c : upper_base) {
    const int v = hex_value(c);
    if (v < 0) return nullptr;
    base = base * 16 + static_cast<std::uint32_t>(v);
  }
  auto it = std::lower_bound(counters.begin(), counters.end(), base,
                             [](const std::pair<std::uint32_t, std::uint32_t>& p, std::uint32_t b) { return p.first < b; });
  if (it == counters.end() || it->first != base) return nullptr;
  return &entries[it->second];
}

FlowListRecord* DirCacheRecord::find_flow(std::string_view upper_name) {
  const std::uint32_t i = flow_index.find(upper_name, [&](std::uint32_t k) { return flow_lists[k].name.view(); });
  return i == DirNameIndex::kNone || !flow_lists[i].live ? nullptr : &flow_lists[i];
}

FlowListRecord* DirCacheRecord::remember_flow(std::string_view upper_name) {
  ShortName n;
  if (!n.assign(upper_name)) return nullptr;
  auto name_at = [&](std::uint32_t k) { return flow_lists[k].name.view(); };
  std::uint32_t i = flow_index.find(upper_name, name_at);
  if (i == DirNameIndex::kNone) {
    i = static_cast<std::uint32_t>(flow_lists.size());
    flow_lists.emplace_back();
    flow_lists.back().name = n;
    flow_index.insert(i, name_at);
  }
  FlowListRecord& f = flow_lists[i];
  f.live = true;
  f.first = static_cast<std::uint32_t>(listed.size());
  f.count = 0;
  return &f;
}

DirCacheRecord* DirCache::find(Context& ctx, std::string_view dir) {
  // The files a flow list names mostly lie in one directory: the last one asked for is
  // answered without spelling it out again.
  if (last_found_ && dir == last_spelling_) return last_found_;
  DirCacheRecord* r = find_spelled(ctx, dir);
  last_spelling_.assign(dir);
  last_found_ = r;
  return r;
}

bool DirCache::listed_as_directory(const std::string& native) const {
  // A point directory found in its zone's listing, spelled as it is there, needs no
  // status call of its own.
  const std::size_t cut = native.find_last_of('/');
  if (cut == std::string::npos || cut + 1 == native.size()) return false;
  auto p = by_native_.find(cut == 0 ? std::string("/") : native.substr(0, cut));
  if (p == by_native_.end() || !p->second->read) return false;
  const std::string_view name = std::string_view(native).substr(cut + 1);
  const DirCacheEntry* e = dir_cache_lookup(*p->second, name);
  return e && e->kind == DirName::kDirectory && e->name() == name;
}

DirCacheRecord* DirCache::find_spelled(Context& ctx, std::string_view dir) {
  std::string spelled = native_dir_text(dir);
  auto s = by_spelling_.find(spelled);
  if (s != by_spelling_.end()) return s->second;
  // The directory as it is on disk: the exact spelling first, then without regard to case.
  std::string native;
  const std::string probe = spelled.empty() ? std::string(".") : spelled;
  if (listed_as_directory(spelled)) {
    native = spelled;
  } else if (auto fi = file_info(probe); fi && fi->is_directory) {
    native = spelled;
  } else {
    // Another case on disk: the name is looked up in the parent's listing, which the
    // cache mostly holds already, rather than reading the parent again for every name.
    std::size_t cut = spelled.find_last_of('/');
    if (cut != std::string::npos && cut > 0 && cut + 1 < spelled.size()) {
      DirCacheRecord* parent = find(ctx, std::string_view(spelled).substr(0, cut));
      if (parent && read_names(ctx, *parent)) {
        DirCacheEntry* e = dir_cache_lookup(*parent, std::string_view(spelled).substr(cut + 1));
        const FileInfo* fi = e ? dir_cache_stat(*parent, *e) : nullptr;
        if (fi && fi->is_directory) native = join(parent->native, e->name());
      }
    } else if (auto found = find_existing(probe)) {
      if (auto fi2 = file_info(*found); fi2 && fi2->is_directory) native = native_dir_text(*found);
    }
  }
  DirCacheRecord* r = nullptr;
  auto n = native.empty() ? by_native_.end() : by_native_.find(native);
  if (n != by_native_.end()) {
    r = n->second;
  } else {
    if (!charge(ctx, sizeof(DirCacheRecord) + native.size())) return nullptr;
    records_.emplace_front();
    r = &records_.front();
    r->native = native;
    r->owner_ = this;
    if (!native.empty()) by_native_.emplace(native, r);
  }
  by_spelling_.emplace(std::move(spelled), r);
  return r;
}

bool DirCache::read_names(Context& ctx, DirCacheRecord& r) {
  if (r.read) return true;
  if (r.native.empty()) return false;
  const DirHandle& d = r.dir();
  if (!d.ok() || !list_names(r, d)) {
    drop(r.entries);
    drop(r.names);
    r.by_name.clear();
    return false;
  }
  ++directory_reads;
  const std::size_t bytes = r.entries.size() * kEntryBytes + r.names.size();
  if (!charge(ctx, bytes)) return false;
  r.listing_bytes = bytes;
  index_counters(r);
  r.read = true;
  r.read_time = ctx.clock.wall_seconds();
  // A flow list that is gone takes what it named with it (its memory goes at the next
  // discard); one that is there is compared with what it was when it is next used.
  for (FlowListRecord& f : r.flow_lists)
    if (f.live && r.by_name.find(f.name.view(), [&](std::uint32_t i) { return r.entries[i].name(); }) ==
                      DirNameIndex::kNone)
      f.live = false;
  return true;
}

const FileInfo* dir_cache_stat(DirCacheRecord& r, DirCacheEntry& e) {
  if (e.status == DirCacheEntry::kNoStatus) {
    auto fi = r.dir().entry_status(std::string(e.name()));
    if (fi) {
      e.status = static_cast<std::uint32_t>(r.statuses.size());
      r.statuses.push_back(*fi);
    } else {
      e.status = kStatusMissing;
    }
  }
  return e.status == kStatusMissing ? nullptr : &r.statuses[e.status];
}

DirCacheEntry* dir_cache_lookup(DirCacheRecord& r, std::string_view name) {
  const std::uint32_t i = r.by_name.find(name, [&](std::uint32_t k) { return r.entries[k].name(); });
  return i == DirNameIndex::kNone ? nullptr : &r.entries[i];
}

DirCacheRecord* dir_cache_find(Context& ctx, std::string_view path_in_dir) {
  std::string_view dir, name;
  split_path(path_in_dir, dir, name);
  return ctx.outbound.dir_cache.find(ctx, dir);
}

bool dir_cache_read(Context& ctx, DirCacheRecord& record) { return ctx.outbound.dir_cache.read_names(ctx, record); }

void dir_cache_discard_all(Context& ctx) {
  ctx.outbound.counter_dirs_.clear();
  ctx.outbound.dir_cache.discard_all();
}

// ---------------------------------------------------------------------------------------
// Searches.

std::optional<FileInfo> DirSearch::file_status(Context&) {
  if (!entry || !record) return std::nullopt;
  if (entry->status != DirCacheEntry::kNoStatus) {
    const FileInfo* fi = dir_cache_stat(*record, *entry);
    if (!fi) return std::nullopt;
    return *fi;
  }
  return record->dir().entry_status(std::string(entry->name()));
}

std::string DirSearch::path() const {
  if (!record || !entry) return {};
  return join(record->native, entry->name());
}

int dir_search_first(Context& ctx, DirSearch& s, const std::string& pattern) {
  dir_search_close(ctx, s);
  std::string_view dir, name;
  split_path(pattern, dir, name);
  s.pattern = std::string(name);
  s.mask = dir_search_mask(name);
  DirCache& cache = ctx.outbound.dir_cache;
  DirCacheRecord* r = cache.active(ctx) ? cache.find(ctx, dir) : nullptr;
  if (r && cache.read_names(ctx, *r)) {
    s.mode = 1;
    s.record = r;
  } else {
    // Read for this search alone.
    s.mode = 0;
    s.own = std::make_unique<DirCacheRecord>();
    std::string spelled = native_dir_text(dir);
    const std::string probe = spelled.empty() ? std::string(".") : spelled;
    if (auto fi = file_info(probe); fi && fi->is_directory) {
      s.own->native = spelled.empty() ? std::string(".") : spelled;
    } else if (auto found = find_existing(probe)) {
      s.own->native = native_dir_text(*found);
    }
    if (s.own->native.empty()) return 1;
    const DirHandle& d = s.own->dir();
    if (!d.ok() || !list_names(*s.own, d)) return 1;
    s.record = s.own.get();
  }
  s.next = 0;
  return dir_search_next(ctx, s);
}

int dir_search_next(Context&, DirSearch& s) {
  s.entry = nullptr;
  s.name.clear();
  if (!s.record) return 1;
  auto& entries = s.record->entries;
  while (s.next < entries.size()) {
    DirCacheEntry& e = entries[s.next++];
    if (!mask_matches(s.mask, s.pattern, e.name(), e.dos_8_3)) continue;
    s.entry = &e;
    s.name = e.name();
    DirName::Kind k = e.kind;
    if (k == DirName::kUnknown) {
      const FileInfo* fi = dir_cache_stat(*s.record, e);
      k = !fi ? DirName::kOther : fi->is_directory ? DirName::kDirectory : DirName::kFile;
    }
    s.attribute = k == DirName::kDirectory ? 0x10 : 0x20;
    return 0;
  }
  return 1;
}

void dir_search_close(Context&, DirSearch& s) {
  s.own.reset();
  s.record = nullptr;
  s.entry = nullptr;
  s.next = 0;
}

std::optional<FileInfo> cached_stat(Context& ctx, std::string_view path, DirCacheRecord** record,
                                    DirCacheEntry** entry, std::uint64_t known_size) {
  if (record) *record = nullptr;
  if (entry) *entry = nullptr;
  if (known_size != 0) {
    FileInfo f;
    f.size = known_size;
    f.mtime_sec = ctx.clock.wall_seconds();
    f.is_regular = true;
    return f;
  }
  std::string_view dir, name;
  split_path(path, dir, name);
  DirCache& cache = ctx.outbound.dir_cache;
  if (cache.active(ctx) && is_dos_8_3(name)) {
    DirCacheRecord* r = cache.find(ctx, dir);
    if (r && cache.read_names(ctx, *r)) {
      DirCacheEntry* e = dir_cache_lookup(*r, name);
      if (!e) return std::nullopt;
      const FileInfo* fi = dir_cache_stat(*r, *e);
      if (!fi) return std::nullopt;
      if (record) *record = r;
      if (entry) *entry = e;
      return *fi;
    }
    if (cache.active(ctx) && r) return std::nullopt;  // the directory is not there
  }
  auto found = find_existing(path);
  if (!found) return std::nullopt;
  return file_info(*found);
}

// ---------------------------------------------------------------------------------------
// Flow lists.

namespace {

struct Tally {
  std::uint32_t count = 0;
  std::uint32_t total = 0;
  std::int64_t oldest = 0;
  bool have_oldest = false;
  void add(const FileInfo& fi, bool bundle) {
    ++count;
    total = saturating_add32(total, fi.size);
    if (bundle && (!have_oldest || fi.mtime_sec < oldest)) {
      oldest = fi.mtime_sec;
      have_oldest = true;
    }
  }
};

// The remembered result of a flow list; false when a directory cannot be read now.
bool tally_remembered(Context& ctx, const DirCacheRecord& in, const FlowListRecord& f, Tally& t) {
  Tally local;
  for (std::uint32_t i = f.first; i < f.first + f.count; ++i) {
    const ListedFileRecord& l = in.listed[i];
    if (!l.dir) continue;  // its directory was not there when the list was read
    if (!ctx.outbound.dir_cache.read_names(ctx, *l.dir)) {
      if (l.dir->native.empty()) continue;
      return false;
    }
    DirCacheEntry* e = dir_cache_lookup(*l.dir, l.name.view());
    if (!e) continue;
    const FileInfo* fi = dir_cache_stat(*l.dir, *e);
    if (fi && fi->is_regular) local.add(*fi, l.bundle);
  }
  t = local;
  return true;
}

// The next line of a list, cut at the line length.
std::string_view next_list_line(std::string_view& rest) {
  const std::size_t end = rest.find('\n');
  std::string_view line = rest.substr(0, std::min(end, kFlowListLine));
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  return line;
}

// A request list's expected sizes: the first '$' word of each line, 1 when none.
std::uint32_t request_list_total(std::string_view text) {
  std::uint32_t total = 0;
  while (!text.empty()) {
    const std::string_view line = next_list_line(text);
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    std::size_t p = 0;
    while (p < line.size() && blank(line[p])) ++p;
    if (p == line.size()) continue;
    if (line[p] == '+') ++p;
    while (p < line.size() && !blank(line[p])) ++p;
    std::int64_t size = 0;
    while (p < line.size()) {
      while (p < line.size() && blank(line[p])) ++p;
      if (p == line.size()) break;
      std::size_t w = p;
      while (p < line.size() && !blank(line[p])) ++p;
      if (line[w] == '$') {
        size = read_decimal(line.substr(w + 1, p - w - 1), {.blanks = true, .sign = true}).value;
        break;
      }
    }
    total = saturating_add32(total, size > 0 ? static_cast<std::uint64_t>(size) : 1u);
  }
  return total;
}

}  // namespace

std::uint32_t flow_list_size(Context& ctx, OutboundCacheEntry& e, const OutboundFile& file,
                             std::optional<FileInfo>* own_status) {
  DirCache& cache = ctx.outbound.dir_cache;
  const bool request = iequal(file.extension, "REQ");
  const bool remember = !request && ctx.settings.cache_hold >= 2 && cache.active(ctx);

  // The flow list's own listing entry, when it was found through the cache.
  DirCacheRecord* rec = file.dir;
  DirCacheEntry* own = file.entry;
  if (remember && (!rec || !own)) {
    cached_stat(ctx, file.path, &rec, &own);
  }
  const FileInfo* own_info = nullptr;
  if (remember && rec && own) own_info = file.status ? file.status : dir_cache_stat(*rec, *own);
  ShortName own_name;
  const bool short_name = own && own_name.assign(own->name());

  Tally t;
  if (own_info && short_name) {
    if (FlowListRecord* known = rec->find_flow(own_name.view())) {
      if (known->info.same_version(*own_info) && tally_remembered(ctx, *rec, *known, t)) {
        e.file_count = saturating_add16(e.file_count, t.count);
        if (t.have_oldest && t.oldest < e.oldest) e.oldest = static_cast<std::int32_t>(t.oldest);
        return t.total;
      }
      // Rewritten (or a directory it names unreadable): read it again.
      known->live = false;
      t = Tally{};
    }
  }

  ShortFileText list;
  FileInfo opened_info;
  FileInfo* want_info = own_status ? &opened_info : nullptr;
  bool opened = rec && own ? read_short_file_at(rec->dir(), std::string(own->name()), list, kMaxFlowListBytes,
                                                kFlowListLine, want_info)
                           : [&] {
                               auto p = find_existing(file.path);
                               return read_short_native_file(p ? *p : file.path, list, kMaxFlowListBytes,
                                                             kFlowListLine, want_info);
                             }();
  if (!opened) {
    if (errno == kNotRegularFile) log_refused_file(ctx, file.path);
    return 0;
  }
  if (own_status) *own_status = opened_info;
  if (request) return request_list_total(list.text());
  ++cache.flow_list_reads;

  // What this list names is remembered in its directory's record, its files behind all
  // others there (nothing else is added to that record while the list is read).
  FlowListRecord* kept = nullptr;
  std::size_t kept_bytes = 0;
  if (own_info && short_name && cache.charge(ctx, sizeof(FlowListRecord))) {
    kept = rec->remember_flow(own_name.view());
    if (kept) {
      kept->info = *own_info;
      kept_bytes = sizeof(FlowListRecord);
    }
  }
  const std::string_view text = list.text();
  std::size_t at = 0;
  while (const auto entry = next_flow_entry(text, at)) {
    const std::string_view path = entry->name;
    const std::string_view part = file_name_part(path);
    const bool bundle = is_bundle_name(part);
    DirCacheRecord* in_dir = nullptr;
    auto fi = cached_stat(ctx, path, &in_dir);
    if (fi && fi->is_regular) t.add(*fi, bundle);
    if (!kept) continue;
    ListedFileRecord l;
    if (!is_dos_8_3(part) || !l.name.assign(part)) {
      log_line(ctx, "MNot DOS 8.3 name: %s", std::string(path).c_str());
      kept->live = false;
      kept = nullptr;
      continue;
    }
    // Also a file that is missing now: it is counted once it appears.
    if (!in_dir) in_dir = dir_cache_find(ctx, path);
    if (in_dir && in_dir->native.empty()) in_dir = nullptr;
    if (!cache.charge(ctx, sizeof(ListedFileRecord))) {
      kept->live = false;
      kept = nullptr;
      continue;
    }
    kept_bytes += sizeof(ListedFileRecord);
    l.dir = in_dir;
    l.bundle = bundle;
    rec->listed.push_back(l);
    ++kept->count;
  }
  if (kept_bytes != 0) rec->flow_bytes += kept_bytes;
  e.file_count = saturating_add16(e.file_count, t.count);
  if (t.have_oldest && t.oldest < e.oldest) e.oldest = static_cast<std::int32_t>(t.oldest);
  return t.total;
}

}  // namespace sv
