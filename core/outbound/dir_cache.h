#pragma once
// The directory cache: the listings of the outbound directories (and of the directories
// flow lists name files in), kept in memory and answering the outbound searches and
// file look-ups; with CacheHold 2 or more also what each flow list named, so that an
// unchanged flow list is not read again. A rescan always works from listings read once
// per directory (each file's status taken once); CacheHold decides whether they are kept
// between rescans. Without CacheHold every other search reads the directory itself,
// through the same interface.
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <deque>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/dir_list.h"

namespace sv {

struct Context;

// One name of a directory as the cache holds it. The name lives in its record's block of
// names (so a listing of a hundred thousand names is a few allocations, not one per
// name); its status is taken when first asked for, once per listing.
struct DirCacheEntry {
  static constexpr std::uint32_t kNoStatus = 0xffffffffu;
  const char* text = nullptr;  // in the record's names; not terminated
  std::uint8_t size = 0;       // a name on disk has at most 255 characters
  DirName::Kind kind = DirName::kUnknown;
  bool dos_8_3 = false;
  std::uint32_t status = kNoStatus;  // index into the record's statuses, once taken

  std::string_view name() const { return {text, size}; }
};

// Names compared as DOS compared them: ASCII letters without regard to case.
inline char dos_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
bool dos_name_equal(std::string_view a, std::string_view b);

// Names by number, case ignored: open addressing over the numbers, so that a listing of
// thousands of names costs no allocation per name. name_at(i) gives the name of number i.
// Of names that are equal in upper case the first inserted is found.
class DirNameIndex {
 public:
  static constexpr std::uint32_t kNone = 0xffffffffu;

  template <typename NameAt>
  void build(std::uint32_t count, NameAt&& name_at) {
    std::size_t size = 16;
    while (size < count + count / 2) size *= 2;
    fill(size, count, name_at);
  }
  // Adds number i (the numbers before it are in already); the table doubles when it is
  // half full, so adding n numbers one by one costs O(n).
  template <typename NameAt>
  void insert(std::uint32_t i, NameAt&& name_at) {
    if (slots_.empty())
      fill(16, i, name_at);
    else if (2 * (used_ + 1) > slots_.size())
      fill(2 * slots_.size(), i, name_at);
    place(i, name_at);
  }
  template <typename NameAt>
  std::uint32_t find(std::string_view name, NameAt&& name_at) const {
    if (slots_.empty()) return kNone;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = hash(name) & mask;; at = (at + 1) & mask) {
      const std::uint32_t i = slots_[at];
      if (i == kNone || dos_name_equal(name_at(i), name)) return i;
    }
  }
  void clear() {
    slots_.clear();
    slots_.shrink_to_fit();
    used_ = 0;
  }
  std::size_t bytes() const { return slots_.capacity() * sizeof(std::uint32_t); }

 private:
  static std::size_t hash(std::string_view s) {
    std::uint64_t h = 14695981039346656037ull;
    for (char c : s) h = (h ^ static_cast<unsigned char>(dos_upper(c))) * 1099511628211ull;
    return static_cast<std::size_t>(h ^ (h >> 29));
  }
  template <typename NameAt>
  void fill(std::size_t size, std::uint32_t count, NameAt& name_at) {
    slots_.assign(size, kNone);
    used_ = 0;
    for (std::uint32_t i = 0; i < count; ++i) place(i, name_at);
  }
  template <typename NameAt>
  void place(std::uint32_t i, NameAt& name_at) {
    const std::string_view name = name_at(i);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = hash(name) & mask;; at = (at + 1) & mask) {
      if (slots_[at] == kNone) {
        slots_[at] = i;
        ++used_;
        return;
      }
      if (dos_name_equal(name_at(slots_[at]), name)) return;  // the first of equal names stays
    }
  }
  std::vector<std::uint32_t> slots_;  // kNone where empty; the size a power of two
  std::size_t used_ = 0;
};

// An 8.3 name (at most 12 characters) held in place, upper case.
struct ShortName {
  char text[12] = {};
  std::uint8_t size = 0;
  // False when the name is longer than 12 characters.
  bool assign(std::string_view name);
  std::string_view view() const { return {text, size}; }
};

struct DirCacheRecord;
class DirCache;

// A file a flow list named: its directory's record and its upper-cased name.
struct ListedFileRecord {
  DirCacheRecord* dir = nullptr;
  ShortName name;
  bool bundle = false;  // compressed mail: its time can lower the entry's oldest
};

// What a flow list named, with the flow list's status when it was read; its files are
// the record's listed files from first on.
struct FlowListRecord {
  FileInfo info;
  ShortName name;
  bool live = false;  // false: forgotten (its place is taken again by the same name)
  std::uint32_t first = 0;
  std::uint32_t count = 0;
};

struct DirCacheRecord {
  std::string native;  // the directory on disk, without a trailing '/'; "" when missing
  bool read = false;   // names held since the last discard
  std::time_t read_time = 0;
  std::vector<DirCacheEntry> entries;  // in directory order
  std::string names;                   // the text of the entries' names
  DirNameIndex by_name;
  std::vector<FileInfo> statuses;  // the statuses taken through the cache
  // Bad-call counters found while the listing was built: the base name read as eight
  // hexadecimal digits, and the entry of the counter with the highest digit; sorted.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> counters;
  // Remembered flow lists of this directory; they outlive discards.
  std::vector<FlowListRecord> flow_lists;
  std::vector<ListedFileRecord> listed;
  DirNameIndex flow_index;  // over flow_lists, by name
  std::size_t listing_bytes = 0;  // what the names held now are counted as
  std::size_t flow_bytes = 0;     // and the remembered flow lists

  // The open directory (opened again when it had to be closed); a bad handle when the
  // directory is not there.
  const DirHandle& dir();
  // The entry of the counter of an upper-case base name; null when there is none.
  const DirCacheEntry* counter(std::string_view upper_base) const;
  // The live flow-list record of an upper-case name, null when none.
  FlowListRecord* find_flow(std::string_view upper_name);
  // The record of the name made empty and live, to be filled (its files appended behind
  // every other); null when the name is longer than 8.3 allows.
  FlowListRecord* remember_flow(std::string_view upper_name);
  std::string_view flow_name(const FlowListRecord& f) const { return f.name.view(); }

 private:
  friend class DirCache;
  DirCache* owner_ = nullptr;
  DirHandle handle_;
  bool in_open_list_ = false;
};

// A search in progress (dir_search_first / next / close).
struct DirSearch {
  int mode = 0;  // 0 read for this search alone, 1 from the cache
  DirCacheRecord* record = nullptr;
  std::unique_ptr<DirCacheRecord> own;  // mode 0
  std::size_t next = 0;
  std::string pattern;  // the name part
  std::string mask;     // 11 characters
  // The result.
  DirCacheEntry* entry = nullptr;
  std::uint8_t attribute = 0;  // 10h directory, 20h file
  std::string name;
  // The status of the result, nullopt when it has gone. Taken afresh unless the cache
  // holds it: a search visits each name once, and what it finds is used there.
  std::optional<FileInfo> file_status(Context& ctx);
  // The native path of the result.
  std::string path() const;
};

class DirCache {
 public:
  // Memory the cache may take before it is switched off ("out of memory").
  std::size_t memory_limit = std::size_t{256} << 20;

  // The rescan's scope: listings are read once per directory while it stands, whatever
  // CacheHold says; at its end, without CacheHold, nothing is kept.
  void begin_scope() { ++scopes_; }
  void end_scope(Context& ctx);
  bool in_scope() const { return scopes_ > 0; }

  // Whether searches go through the cache now.
  bool active(const Context& ctx) const;
  // Bytes held, for the rescan's timing line.
  std::size_t memory_bytes() const { return bytes_; }
  // Directory reads made (tests count them).
  std::size_t directory_reads = 0;
  // Flow lists opened and read (tests count them).
  std::size_t flow_list_reads = 0;

  // The record of a directory, spelled as the mailer spells it (trailing separator or
  // not), found or made; null when memory ran out.
  DirCacheRecord* find(Context& ctx, std::string_view dir);
  // Reads the record's names unless they are held; false when the directory cannot be
  // read or memory ran out.
  bool read_names(Context& ctx, DirCacheRecord& record);
  // Drops the names of every directory; the records and their flow lists stay.
  void discard_all();
  // Drops everything.
  void clear();

  bool disabled() const { return disabled_; }
  // Counts memory; past the limit the cache is switched off with its message for the
  // rest of the run (what it holds stays valid until the next discard). False then.
  bool charge(Context& ctx, std::size_t bytes);
  // Takes back what was counted for memory given up.
  void release(std::size_t bytes) { bytes_ = bytes > bytes_ ? 0 : bytes_ - bytes; }

  // Directories held open at most at once: the rest are opened again when needed, so an
  // outbound of thousands of point directories never runs out of descriptors.
  static constexpr std::size_t kOpenDirectories = 16;

 private:
  friend struct DirCacheRecord;
  void open_handle(DirCacheRecord& record);
  DirCacheRecord* find_spelled(Context& ctx, std::string_view dir);
  bool listed_as_directory(const std::string& native) const;
  int scopes_ = 0;
  bool disabled_ = false;
  std::string last_spelling_;
  DirCacheRecord* last_found_ = nullptr;  // out of memory: off for the rest of the run
  std::size_t bytes_ = 0;
  std::deque<DirCacheRecord*> open_;  // records whose directory is open, oldest first
  std::list<DirCacheRecord> records_;
  std::unordered_map<std::string, DirCacheRecord*> by_native_;
  std::unordered_map<std::string, DirCacheRecord*> by_spelling_;
};

// ---------------------------------------------------------------------------------------
// The interface of the outbound Parts.

// 0 with the result filled, 1 when there is none (more). The pattern is a directory as
// the mailer spells it and a DOS wildcard name ("*.*", "00640005.$$?").
int dir_search_first(Context& ctx, DirSearch& search, const std::string& pattern);
int dir_search_next(Context& ctx, DirSearch& search);
void dir_search_close(Context& ctx, DirSearch& search);

// The status of a file, from the cache when possible. With a known size other than 0 no
// file is consulted: that size and now. Not 8.3, or no cache: the file itself answers.
// Entry and record handed out when asked for (null when answered without the cache).
std::optional<FileInfo> cached_stat(Context& ctx, std::string_view path, DirCacheRecord** record = nullptr,
                                    DirCacheEntry** entry = nullptr, std::uint64_t known_size = 0);

DirCacheRecord* dir_cache_find(Context& ctx, std::string_view path_in_dir);
bool dir_cache_read(Context& ctx, DirCacheRecord& record);
void dir_cache_discard_all(Context& ctx);

// The status of a cached name (taken once).
const FileInfo* dir_cache_stat(DirCacheRecord& record, DirCacheEntry& entry);
// The entry of a name (case ignored), null when the directory has none.
DirCacheEntry* dir_cache_lookup(DirCacheRecord& record, std::string_view name);

// Counts and sizes of the outbound cache stop at their largest value.
inline std::uint32_t saturating_add32(std::uint32_t a, std::uint64_t b) {
  std::uint64_t s = static_cast<std::uint64_t>(a) + b;
  return s > 0xffffffffu ? 0xffffffffu : static_cast<std::uint32_t>(s);
}
inline std::uint16_t saturating_add16(std::uint16_t a, std::uint32_t b) {
  std::uint32_t s = static_cast<std::uint32_t>(a) + b;
  return s > 0xffffu ? 0xffffu : static_cast<std::uint16_t>(s);
}

// 1 to 8 characters, or those and a dot with at most 3 more.
bool is_dos_8_3(std::string_view name);
// What follows the last '\', '/' or ':'.
std::string_view file_name_part(std::string_view path);
// Eight hexadecimal digits, '.', a weekday's two letters and a digit: compressed mail.
bool is_bundle_name(std::string_view name);
// The 11-character mask of a DOS wildcard name, and whether a name matches it. A name
// that is not 8.3 is matched by the wildcard rules themselves, so it is never lost.
std::string dir_search_mask(std::string_view pattern);
bool dir_search_matches(std::string_view mask, std::string_view pattern, std::string_view name);

}  // namespace sv
