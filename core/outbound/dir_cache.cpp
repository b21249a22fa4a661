#include "core/outbound/dir_cache.h"
#include "core/outbound/flow_list.h"
#include "platform/fd_io.h"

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

// Names are compared in ASCII upper case, as DOS did.
char upper_char(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

std::string upper(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = upper_char(c);
  return r;
}

// "dir/" or "dir\" or "dir" to the native directory text without a trailing '/'.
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

// Upper-case base name of a counter "XXXXXXXX.$$d" and its digit; -1 when it is none.
int counter_digit(const std::string& u, std::string& base) {
  if (u.size() < 5) return -1;
  std::size_t n = u.size();
  if (u[n - 4] != '.' || u[n - 3] != '$' || u[n - 2] != '$' || !std::isdigit(static_cast<unsigned char>(u[n - 1])))
    return -1;
  base = u.substr(0, n - 4);
  return u[n - 1] - '0';
}

constexpr std::size_t kEntryOverhead = sizeof(DirCacheEntry) + 32;

DirCacheEntry make_entry(DirName& d) {
  DirCacheEntry e;
  e.upper = upper(d.name);
  e.name = std::move(d.name);
  e.kind = d.kind;
  e.dos_8_3 = is_dos_8_3(e.name);
  return e;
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
  const char a = upper_char(n[9]), b = upper_char(n[10]);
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
      mask[at + i] = upper_char(part[i]);
    }
  };
  fill(base, 0, 8);
  fill(ext, 8, 3);
  return mask;
}

bool dir_search_matches(std::string_view mask, std::string_view pattern, const DirCacheEntry& e) {
  if (!e.dos_8_3) return dos_wildcard_match(pattern, e.name);
  if (mask == "???????????") return true;  // "*.*": every 8.3 name
  const std::string& u = e.upper;
  std::size_t dot = u.find('.');
  std::size_t base_len = dot == std::string::npos ? u.size() : dot;
  for (std::size_t i = 0; i < 11; ++i) {
    char c = ' ';
    if (i < 8) {
      if (i < base_len) c = u[i];
    } else if (dot != std::string::npos && dot + 1 + (i - 8) < u.size()) {
      c = u[dot + 1 + (i - 8)];
    }
    if (mask[i] != '?' && mask[i] != c) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------
// The index of a listing.

std::size_t DirNameIndex::hash(std::string_view s) {
  std::uint64_t h = 14695981039346656037ull;
  for (char c : s) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  return static_cast<std::size_t>(h ^ (h >> 29));
}

void DirNameIndex::build(const std::vector<DirCacheEntry>& entries) {
  std::size_t size = 16;
  while (size < 2 * entries.size()) size *= 2;
  slots_.assign(size, kNone);
  const std::size_t mask = size - 1;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::string& u = entries[i].upper;
    for (std::size_t at = hash(u) & mask;; at = (at + 1) & mask) {
      if (slots_[at] == kNone) {
        slots_[at] = static_cast<std::uint32_t>(i);
        break;
      }
      if (entries[slots_[at]].upper == u) break;  // the first of equal names stays
    }
  }
}

std::uint32_t DirNameIndex::find(const std::vector<DirCacheEntry>& entries, std::string_view upper) const {
  if (slots_.empty()) return kNone;
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t at = hash(upper) & mask;; at = (at + 1) & mask) {
    const std::uint32_t i = slots_[at];
    if (i == kNone || entries[i].upper == upper) return i;
  }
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

void DirCache::discard_all() {
  if (disabled_) {
    clear();
    return;
  }
  for (DirCacheRecord& r : records_) {
    r.read = false;
    r.read_time = 0;
    r.entries.clear();
    r.entries.shrink_to_fit();
    r.by_name.clear();
    r.counters.clear();
    r.handle = DirHandle();
  }
  // What a spelling resolves to is looked at again after a discard, too.
  by_spelling_.clear();
  last_found_ = nullptr;
  bytes_ = 0;
  for (const DirCacheRecord& r : records_) {
    bytes_ += sizeof(DirCacheRecord) + r.native.size();
    for (const auto& [name, f] : r.flow_lists) bytes_ += sizeof(FlowListRecord) + name.size() + f.files.size() * 48;
  }
}

void DirCache::clear() {
  last_found_ = nullptr;
  records_.clear();
  by_native_.clear();
  by_spelling_.clear();
  bytes_ = 0;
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
  const DirCacheEntry* e = dir_cache_lookup(*p->second, upper(name));
  return e && e->kind == DirName::kDirectory && e->name == name;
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
        DirCacheEntry* e = dir_cache_lookup(*parent, upper(std::string_view(spelled).substr(cut + 1)));
        const FileInfo* fi = e ? dir_cache_stat(*parent, *e) : nullptr;
        if (fi && fi->is_directory) native = parent->native == "/" ? "/" + e->name : parent->native + "/" + e->name;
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
    if (!native.empty()) by_native_.emplace(native, r);
  }
  by_spelling_.emplace(std::move(spelled), r);
  return r;
}

bool DirCache::read_names(Context& ctx, DirCacheRecord& r) {
  if (r.read) return true;
  if (r.native.empty()) return false;
  r.handle = DirHandle(r.native);
  std::vector<DirName> names;
  if (!r.handle.ok() || !r.handle.read_names(names)) {
    r.handle = DirHandle();
    return false;
  }
  ++directory_reads;
  std::size_t bytes = names.size() * kEntryOverhead;
  for (const DirName& d : names) bytes += 2 * d.name.size();
  if (!charge(ctx, bytes)) return false;
  r.entries.clear();
  r.entries.reserve(names.size());
  r.counters.clear();
  std::string base;
  for (DirName& d : names) {
    DirCacheEntry e = make_entry(d);
    const auto index = static_cast<std::uint32_t>(r.entries.size());
    int digit = counter_digit(e.upper, base);
    if (digit >= 0) {
      auto [it, fresh] = r.counters.try_emplace(base, index);
      if (!fresh && r.entries[it->second].upper.back() - '0' < digit) it->second = index;
    }
    r.entries.push_back(std::move(e));
  }
  r.by_name.build(r.entries);
  r.read = true;
  r.read_time = ctx.clock.wall_seconds();
  // A flow list that is gone takes what it named with it; one that is there is compared
  // with what it was when it is next used.
  for (auto it = r.flow_lists.begin(); it != r.flow_lists.end();) {
    if (r.by_name.find(r.entries, it->first) == DirNameIndex::kNone)
      it = r.flow_lists.erase(it);
    else
      ++it;
  }
  return true;
}

const FileInfo* dir_cache_stat(DirCacheRecord& r, DirCacheEntry& e) {
  if (!e.stat_taken) {
    e.stat_taken = true;
    auto fi = r.handle.entry_status(e.name);
    e.exists = fi.has_value();
    if (fi) e.info = *fi;
  }
  return e.exists ? &e.info : nullptr;
}

DirCacheEntry* dir_cache_lookup(DirCacheRecord& r, std::string_view upper_name) {
  const std::uint32_t i = r.by_name.find(r.entries, upper_name);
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
  const FileInfo* fi = dir_cache_stat(*record, *entry);
  if (!fi) return std::nullopt;
  return *fi;
}

std::string DirSearch::path() const {
  if (!record || !entry) return {};
  return record->native == "/" ? "/" + entry->name : record->native + "/" + entry->name;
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
    s.own->handle = DirHandle(s.own->native);
    std::vector<DirName> names;
    if (s.own->native.empty() || !s.own->handle.ok() || !s.own->handle.read_names(names)) return 1;
    for (DirName& d : names) s.own->entries.push_back(make_entry(d));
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
    if (!dir_search_matches(s.mask, s.pattern, e)) continue;
    s.entry = &e;
    s.name = e.name;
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
      DirCacheEntry* e = dir_cache_lookup(*r, upper(name));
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
bool tally_remembered(Context& ctx, const FlowListRecord& f, Tally& t) {
  Tally local;
  for (const ListedFileRecord& l : f.files) {
    if (!l.dir) continue;  // its directory was not there when the list was read
    if (!ctx.outbound.dir_cache.read_names(ctx, *l.dir)) {
      if (l.dir->native.empty()) continue;
      return false;
    }
    DirCacheEntry* e = dir_cache_lookup(*l.dir, l.upper);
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
  const FileInfo* own_info = remember && rec && own ? dir_cache_stat(*rec, *own) : nullptr;

  Tally t;
  if (remember && own_info) {
    auto it = rec->flow_lists.find(own->upper);
    if (it != rec->flow_lists.end()) {
      if (it->second.info.same_version(*own_info) && tally_remembered(ctx, it->second, t)) {
        e.file_count = saturating_add16(e.file_count, t.count);
        if (t.have_oldest && t.oldest < e.oldest) e.oldest = static_cast<std::int32_t>(t.oldest);
        return t.total;
      }
      // Rewritten (or a directory it names unreadable): read it again.
      rec->flow_lists.erase(it);
      t = Tally{};
    }
  }

  ShortFileText list;
  FileInfo opened_info;
  FileInfo* want_info = own_status ? &opened_info : nullptr;
  bool opened = rec && own ? read_short_file_at(rec->handle, own->name, list, kMaxFlowListBytes, kFlowListLine, want_info)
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

  FlowListRecord* kept = nullptr;
  if (remember && own_info) {
    if (cache.charge(ctx, sizeof(FlowListRecord) + own->upper.size())) {
      kept = &rec->flow_lists[own->upper];
      kept->info = *own_info;
      kept->files.clear();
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
    if (!is_dos_8_3(part)) {
      log_line(ctx, "MNot DOS 8.3 name: %s", std::string(path).c_str());
      rec->flow_lists.erase(own->upper);
      kept = nullptr;
      continue;
    }
    // Also a file that is missing now: it is counted once it appears.
    if (!in_dir) in_dir = dir_cache_find(ctx, path);
    if (in_dir && in_dir->native.empty()) in_dir = nullptr;
    if (!cache.charge(ctx, 48 + part.size())) {
      kept = nullptr;
      continue;
    }
    kept->files.push_back(ListedFileRecord{in_dir, upper(part), bundle});
  }
  e.file_count = saturating_add16(e.file_count, t.count);
  if (t.have_oldest && t.oldest < e.oldest) e.oldest = static_cast<std::int32_t>(t.oldest);
  return t.total;
}

}  // namespace sv
