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
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/dir_list.h"

namespace sv {

struct Context;

// One name of a directory as the cache holds it. Its status is taken when first asked
// for, once per listing.
struct DirCacheEntry {
  std::string name;   // as on disk
  std::string upper;  // upper case, for the look-ups
  DirName::Kind kind = DirName::kUnknown;
  bool dos_8_3 = false;
  bool stat_taken = false;
  bool exists = false;  // the status call found it
  FileInfo info;
};

// The entries of a listing by upper-case name: open addressing over indexes into the
// entries, so that a listing of thousands of names costs no allocation per name. Of
// names that are equal in upper case the first is found.
class DirNameIndex {
 public:
  static constexpr std::uint32_t kNone = 0xffffffffu;
  void build(const std::vector<DirCacheEntry>& entries);
  std::uint32_t find(const std::vector<DirCacheEntry>& entries, std::string_view upper) const;
  void clear() {
    slots_.clear();
    slots_.shrink_to_fit();
  }

 private:
  static std::size_t hash(std::string_view s);
  std::vector<std::uint32_t> slots_;  // kNone where empty; the size a power of two
};

struct DirCacheRecord;

// A file a flow list named: its directory's record and its upper-cased name.
struct ListedFileRecord {
  DirCacheRecord* dir = nullptr;
  std::string upper;
  bool bundle = false;  // compressed mail: its time can lower the entry's oldest
};

// What a flow list named, with the flow list's status when it was read.
struct FlowListRecord {
  FileInfo info;
  std::vector<ListedFileRecord> files;
};

struct DirCacheRecord {
  std::string native;  // the directory on disk, without a trailing '/'; "" when missing
  DirHandle handle;    // open while its names are held
  bool read = false;   // names held since the last discard
  std::time_t read_time = 0;
  std::vector<DirCacheEntry> entries;  // in directory order
  DirNameIndex by_name;                // upper name -> entry
  // Bad-call counters found while the listing was built: upper base name -> the entry
  // of the counter with the highest digit.
  std::unordered_map<std::string, std::uint32_t> counters;
  // Remembered flow lists of this directory, by upper name; they outlive discards.
  std::unordered_map<std::string, FlowListRecord> flow_lists;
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
  // The status of the result (taken once per listing); nullopt when it has gone.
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

 private:
  DirCacheRecord* find_spelled(Context& ctx, std::string_view dir);
  bool listed_as_directory(const std::string& native) const;
  int scopes_ = 0;
  bool disabled_ = false;
  std::string last_spelling_;
  DirCacheRecord* last_found_ = nullptr;  // out of memory: off for the rest of the run
  std::size_t bytes_ = 0;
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
// The entry of an upper-cased name, null when the directory has none.
DirCacheEntry* dir_cache_lookup(DirCacheRecord& record, std::string_view upper);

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
bool dir_search_matches(std::string_view mask, std::string_view pattern, const DirCacheEntry& entry);

}  // namespace sv
