#pragma once
// The outbound rescan: rebuilds the outbound cache from the files of the outbound area.
// Several lines (tasks) share one outbound area: a lock in the Flags directory lets one
// task scan at a time, and the task that scanned leaves the result in a dump that the
// others read instead of scanning again while it is fresh.
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

#include "core/outbound/outbound_cache.h"
#include "platform/le_record.h"

namespace sv {

struct Context;

// One record of "SVRESCAN.DMP": the 36 bytes of the cache entry, then the abbreviation of
// its domain (NUL-padded, unterminated when 8 long; empty when the entry has no domain).
struct RescanDumpRecord {
  static constexpr std::size_t kSize = 44;
  static constexpr std::size_t kAbbrevWidth = 8;
  OutboundCacheEntry entry;
  std::string abbrev;
};

void encode_dump_record(LeWriter& w, const RescanDumpRecord& r);
// nullopt when fewer than kSize bytes remain (a partial record at the end of a dump).
std::optional<RescanDumpRecord> decode_dump_record(LeReader& r);
// The most records a dump is read with: far more nodes than any outbound holds.
inline constexpr std::size_t kMaxDumpRecords = 1u << 20;

// Results of rescan_outbound.
inline constexpr int kRescanLocked = 0;    // another task holds the lock: nothing done
inline constexpr int kRescanFromDump = 1;  // the cache was read from the dump
inline constexpr int kRescanScanned = 2;   // the outbound area was scanned

// A rescan lock that no live task holds is taken over once it is older than this when
// MaxBusyAge is 0 (with MaxBusyAge set, after MaxBusyAge minutes): a task that died in a
// rescan must not stop every task's rescans for good. A live holder is never taken over,
// and refreshes the lock's time after every directory for machines that share no locks.
inline constexpr std::int32_t kRescanLockStaleSeconds = 600;

inline constexpr const char* kRescanName = "SVRESCAN";
inline constexpr const char* kRescanLockExt = "BSY";
inline constexpr const char* kRescanFlagExt = "FLG";
inline constexpr const char* kRescanDumpExt = "DMP";

int rescan_outbound(Context& ctx, bool verbose, bool touch);

// rescan_outbound(verbose, touch), then the call round is set back to the node it had
// reached (today's next-call address, which becomes the poll address; without one the
// poll address is cleared) so that node is called next.
int rescan_and_report(Context& ctx, bool touch);

// Asks every task to rescan: "SVRESCAN.FLG" is deleted and created again.
void touch_rescan_flag(Context& ctx);

// Adds the files of one directory (native path) to the cache; the address gives the
// zone and domain, and for a point directory the boss's net and node (point non-zero).
void scan_outbound_dir(Context& ctx, const std::string& native_dir, const NetAddress& dir_address);

}  // namespace sv
