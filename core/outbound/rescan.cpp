#include "core/outbound/rescan.h"
#include "platform/fd_io.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "core/context.h"
#include "core/log/log.h"
#include "core/nodelist/nodelist_v6.h"
#include "core/outbound/dir_cache.h"
#include "core/outbound/flags.h"
#include "core/text.h"
#include "platform/dir_list.h"
#include "platform/dos_path.h"
#include "platform/file_ops.h"
#include "platform/lock_file.h"
#include "core/lang/message_ids.h"

namespace sv {

namespace {

std::string hex2(int v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02x", static_cast<unsigned>(v) & 0xffu);
  return buf;
}

std::optional<std::string> flags_dir(const Context& ctx) {
  const auto& f = ctx.settings.flags;
  if (!f || f->empty()) return std::nullopt;
  std::string d = *f;
  if (d.back() != '\\' && d.back() != '/') d += '\\';
  return d;
}

timespec clock_now(Context& ctx) {
  timespec t{};
  t.tv_sec = ctx.clock.wall_seconds();
  t.tv_nsec = static_cast<long>(ctx.clock.wall_centis()) * 10'000'000L;
  return t;
}

bool later(const timespec& a, const timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

// Flag times follow the mailer's clock, so that every task judges them on one scale.
void set_times(int fd, const timespec& t) {
  sv::set_times(fd, t.tv_sec, t.tv_nsec);
}

std::string flag_path(const std::string& dir, const std::string& ext) {
  return path_for_create(dir + kRescanName + "." + ext);
}

bool valid_flow_ext(std::string_view ext) {
  if (ext.size() != 3) return false;
  if (ext == "REQ") return true;
  if (ext.compare(1, 2, "LO") == 0) return std::strchr("FDCH", ext[0]) != nullptr;
  if (ext.compare(1, 2, "UT") == 0) return std::strchr("ODCH", ext[0]) != nullptr;
  return false;
}

bool hex8(std::string_view s, std::uint32_t& v) {
  if (s.size() != 8) return false;
  v = 0;
  for (char c : s) {
    const int d = hex_digit_value(static_cast<unsigned char>(c));
    if (d < 0) return false;
    v = v * 16 + static_cast<std::uint32_t>(d);
  }
  return true;
}

void say(Context& ctx, bool verbose, int status_msg, int log_msg_n, const char* debug) {
  if (verbose && ctx.settings.full_screen && ctx.outbound.hooks.show_status)
    ctx.outbound.hooks.show_status(ctx, ctx.msg(status_msg));
  else
    log_msg(ctx, log_msg_n);
  log_line(ctx, "%s", debug);
}

// Judges the entries from this one on, once their files are all known, while the
// listings they were found in are held.
void judge_from(Context& ctx, OutboundCache::List::iterator from) {
  OutboundCache& c = ctx.outbound;
  for (auto it = from; it != c.entries.end(); ++it) set_flags(ctx, *it);
}

void judge_all(Context& ctx) { judge_from(ctx, ctx.outbound.entries.begin()); }

// What a rescan holds while it runs: the directory listings (read once per directory,
// whatever CacheHold says) and the loaded nodelist (compared with the disk once).
struct RescanScope {
  Context& ctx;
  NodelistCheckHold nodelist;
  explicit RescanScope(Context& c) : ctx(c), nodelist(c) { ctx.outbound.dir_cache.begin_scope(); }
  ~RescanScope() { ctx.outbound.dir_cache.end_scope(ctx); }
  RescanScope(const RescanScope&) = delete;
  RescanScope& operator=(const RescanScope&) = delete;
};

bool read_dump(Context& ctx, const std::string& flags, bool verbose) {
  auto dump = find_existing(flags + kRescanName + "." + kRescanDumpExt);
  if (!dump) return false;
  const auto ds = file_info(*dump);
  if (!ds || !ds->is_regular || ds->size == 0) return false;
  if (auto flg = find_existing(flags + kRescanName + "." + kRescanFlagExt)) {
    const auto fs = file_info(*flg);
    if (fs && later(timespec{fs->mtime_sec, fs->mtime_nsec}, timespec{ds->mtime_sec, ds->mtime_nsec})) return false;
  }
  if (static_cast<std::int64_t>(ds->mtime_sec) + ctx.settings.read_hold_time <
      static_cast<std::int64_t>(ctx.clock.wall_seconds()))
    return false;
  // A dump larger than any outbound could fill is not ours to trust: the scan builds
  // the cache afresh instead of reading it whole into memory.
  if (ds->size > kMaxDumpRecords * RescanDumpRecord::kSize) {
    log_line(ctx, "!%s holds %llu bytes, more than %zu records: not read", dump->c_str(),
             static_cast<unsigned long long>(ds->size), kMaxDumpRecords);
    return false;
  }
  std::vector<std::uint8_t> bytes;
  {
    const int fd = open_read(*dump);
    if (fd < 0) return false;
    bytes.resize(static_cast<std::size_t>(ds->size));
    long got = 0;
    std::size_t at = 0;
    while (at < bytes.size() && (got = read_some(fd, bytes.data() + at, bytes.size() - at)) > 0)
      at += static_cast<std::size_t>(got);
    close_fd(fd);
    bytes.resize(at);
  }
  if (bytes.empty()) return false;

  say(ctx, verbose, msg::kReading, msg::kReadingOutboundDump, ">Reading Outbound");
  OutboundCache& c = ctx.outbound;
  LeReader r(bytes);
  while (auto rec = decode_dump_record(r)) {
    OutboundCacheEntry e = rec->entry;
    e.address.domain = nullptr;
    if (!rec->abbrev.empty()) {
      // Compared over the width the dump keeps, as C texts.
      const auto kept = [](const std::string& t) {
        return std::string_view(t.c_str()).substr(0, RescanDumpRecord::kAbbrevWidth);
      };
      for (std::size_t i = 0; i < ctx.domains.size(); ++i) {
        const std::string& ab = ctx.domains.entry(i).abbrev;
        if (!ab.empty() && iequal(kept(ab), kept(rec->abbrev))) {
          e.address.domain = ctx.domains.name_ptr(i);
          break;
        }
      }
    }
    e.mail_flags &= static_cast<std::uint8_t>(~(kMailCallable | kMailFailed));
    e.status_flags = 0;
    OutboundCacheEntry& added = c.append(e.address);
    added = e;
  }
  judge_all(ctx);
  return true;
}

void write_dump(Context& ctx, const std::string& flags, const timespec& started) {
  // Readers must never see a half-written dump: it is written aside and renamed over.
  const std::string temp = flag_path(flags, "D" + hex2(ctx.run.task_number));
  const std::string dump = flag_path(flags, kRescanDumpExt);
  int fd = open_write_new(temp);
  if (fd < 0) return;
  // Written in pieces of a few hundred records, so a large outbound needs no buffer of
  // its whole dump.
  constexpr std::size_t kRecordsAtOnce = 512;
  bool ok = true;
  auto it = ctx.outbound.entries.begin();
  const auto end = ctx.outbound.entries.end();
  while (ok && it != end) {
    LeWriter w(kRecordsAtOnce * RescanDumpRecord::kSize);
    for (std::size_t n = 0; n < kRecordsAtOnce && it != end; ++n, ++it) {
      RescanDumpRecord rec{*it, {}};
      if (const DomainEntry* d = ctx.domains.find_by_pointer(it->address.domain)) rec.abbrev = d->abbrev;
      encode_dump_record(w, rec);
    }
    ok = write_all(fd, w.data().data(), w.size());
  }
  set_times(fd, started);
  ok = close_checked(fd) && ok;
  if (!ok || !rename_file(temp, dump)) remove_native_file(temp);
}

void scan_area(Context& ctx, bool verbose, HeldFlag* lock) {
  say(ctx, verbose, msg::kRescanning, msg::kRescanningOutbound, ">Rescanning Outbound");
  OutboundCache& c = ctx.outbound;
  // An outbound that cannot be read holds mail the mailer cannot see: that is an error,
  // not an empty area.
  if (ctx.settings.hold && !ctx.settings.hold->empty()) {
    std::string native = dos_to_native(*ctx.settings.hold);
    while (native.size() > 1 && native.back() == '/') native.pop_back();
    errno = 0;
    const DirHandle d(native);
    // Its first names tell that it can be read; the scan lists it whole.
    if (!d.ok() || !d.for_each_name([](std::string_view, DirName::Kind) { return false; }))
      log_line(ctx, "!Outbound %s cannot be read: %s", native.c_str(), std::strerror(errno ? errno : EIO));
  }
  const std::vector<OutboundZoneDir> zones = outbound_zone_dirs(ctx);
  // The entries of a domain are judged before its listings are discarded.
  auto domain_start = c.entries.end();
  bool any = false;
  auto end_domain = [&] {
    judge_from(ctx, any ? std::next(domain_start) : c.entries.begin());
    domain_start = c.entries.empty() ? c.entries.end() : std::prev(c.entries.end());
    any = !c.entries.empty();
    dir_cache_discard_all(ctx);
  };
  for (std::size_t i = 0; i < zones.size(); ++i) {
    const OutboundZoneDir& z = zones[i];
    NetAddress za{z.zone, 0, 0, 0, z.domain};
    scan_outbound_dir(ctx, z.path, za);
    if (ctx.settings.private_net <= 0) {
      std::vector<std::pair<std::string, NetAddress>> points;
      DirSearch s;
      for (int r = dir_search_first(ctx, s, z.path + "/*.PNT"); r == 0; r = dir_search_next(ctx, s)) {
        NetAddress pa = za;
        if (s.attribute != 0x10 || !parse_point_dir_name(s.name, pa.net, pa.node)) continue;
        pa.point = 1;  // marks a point directory
        points.emplace_back(s.path(), pa);
      }
      dir_search_close(ctx, s);
      for (const auto& [path, pa] : points) scan_outbound_dir(ctx, path, pa);
    }
    if (lock) lock->refresh(ctx);
    if (i + 1 == zones.size() || zones[i + 1].domain != z.domain) end_domain();
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------

void encode_dump_record(LeWriter& w, const RescanDumpRecord& r) {
  encode_cache_entry(w, r.entry);
  std::size_t n = std::min(r.abbrev.size(), RescanDumpRecord::kAbbrevWidth);
  w.bytes(r.abbrev.data(), n);
  w.zeros(RescanDumpRecord::kAbbrevWidth - n);
}

std::optional<RescanDumpRecord> decode_dump_record(LeReader& r) {
  if (r.remaining() < RescanDumpRecord::kSize) return std::nullopt;
  RescanDumpRecord rec;
  auto e = decode_cache_entry(r);
  if (!e) return std::nullopt;
  rec.entry = *e;
  rec.abbrev = r.text(RescanDumpRecord::kAbbrevWidth);
  if (!r.ok()) return std::nullopt;
  return rec;
}

void touch_rescan_flag(Context& ctx) {
  auto flags = flags_dir(ctx);
  if (!flags) return;
  delete_flag(ctx, *flags, kRescanName, kRescanFlagExt);
  create_flag(ctx, *flags, kRescanName, kRescanFlagExt);
}

void scan_outbound_dir(Context& ctx, const std::string& native_dir, const NetAddress& dir_address) {
  const bool point_dir = dir_address.point != 0;
  DirSearch s;
  for (int r = dir_search_first(ctx, s, native_dir + "/*.*"); r == 0; r = dir_search_next(ctx, s)) {
    const std::string_view n = s.entry->name();
    if (n.size() != 12 || n[8] != '.') continue;
    const char ext[4] = {dos_upper(n[9]), dos_upper(n[10]), dos_upper(n[11]), '\0'};
    if (!valid_flow_ext(std::string_view(ext, 3))) continue;
    std::uint32_t v = 0;
    if (!hex8(n.substr(0, 8), v)) continue;
    NetAddress a = dir_address;
    if (point_dir) {
      if (v == 0 || v > 0xffffu) continue;
      a.point = static_cast<std::int16_t>(static_cast<std::uint16_t>(v));
    } else {
      a.net = static_cast<std::int16_t>(static_cast<std::uint16_t>(v >> 16));
      a.node = static_cast<std::int16_t>(static_cast<std::uint16_t>(v & 0xffffu));
      a.point = 0;
    }
    OutboundFile f;
    std::optional<FileInfo> fi;
    // Only a packet's or a request list's own size and time count; a flow list that the
    // listing shows to be a file is read without a status call of its own (unless its
    // remembered contents are judged by it).
    const bool flow = ext[1] == 'L';
    const bool request = ext[0] == 'R';
    if (request && s.entry->kind == DirName::kFile && !ctx.settings.no_size) {
      // Its status comes with reading it.
      f.status_known = false;
    } else if (!flow || s.entry->kind != DirName::kFile || ctx.settings.cache_hold >= 2) {
      fi = s.file_status(ctx);
      if (!fi || !fi->is_regular) continue;
      f.size = fi->size;
      f.mtime = static_cast<std::time_t>(fi->mtime_sec);
      f.status = &*fi;
    }
    // Found by its listing entry: lists are opened through the directory, so no path is
    // spelled out.
    f.extension = ext;
    f.dir = s.record;
    f.entry = s.entry;
    add_outbound_file(ctx, a, f);
  }
  dir_search_close(ctx, s);
}

int rescan_outbound(Context& ctx, bool verbose, bool touch) {
  OutboundCache& c = ctx.outbound;
  if (touch) touch_rescan_flag(ctx);

  // Without a Flags directory there is no lock and no dump: this is the only task.
  auto flags = flags_dir(ctx);
  HeldFlag lock;
  if (flags) {
    const std::int64_t busy_age = max_busy_age_seconds(ctx);
    FlagRefusal why = FlagRefusal::none;
    lock = take_general_flag(ctx, *flags, kRescanName, kRescanLockExt,
                             busy_age > 0 ? busy_age : kRescanLockStaleSeconds, &why);
    if (!lock && why == FlagRefusal::no_temp) {
      // Not another task's lock but a fault here (a link at our temporary name, a Flags
      // directory we cannot write): said once per cause, since it stops every rescan.
      const int e = errno;
      if (c.lock_fault_logged != e) {
        c.lock_fault_logged = e;
        log_line(ctx, "!Rescan lock %s%s.$%02x cannot be made: %s", flags->c_str(), kRescanName,
                 static_cast<unsigned>(ctx.run.task_number) & 0xffu, std::strerror(e));
      }
    } else if (lock) {
      c.lock_fault_logged = 0;
    }
    if (!lock) {
      create_flag(ctx, *flags, kRescanName);
      return kRescanLocked;
    }
    delete_flag(ctx, *flags, kRescanName);
  }
  RescanScope scope(ctx);
  dir_cache_discard_all(ctx);
  c.clear();
  c.forget_lookups();

  int result = kRescanScanned;
  if (flags && read_dump(ctx, *flags, verbose)) {
    result = kRescanFromDump;
  } else {
    const timespec started = clock_now(ctx);
    scan_area(ctx, verbose, flags ? &lock : nullptr);
    if (flags) write_dump(ctx, *flags, started);
  }

  c.cursor = c.entries.end();
  callable_first(ctx);
  if (verbose) {
    if (c.hooks.show_list) c.hooks.show_list(ctx, nullptr);
    if (c.hooks.show_status) c.hooks.show_status(ctx, nullptr);
  }
  lock.release();
  c.cache_valid_until = ctx.clock.wall_seconds() + ctx.settings.read_hold_time;
  return result;
}

int rescan_and_report(Context& ctx, bool touch) {
  OutboundCache& c = ctx.outbound;
  const std::int64_t started = ctx.clock.monotonic_ms();
  int r = rescan_outbound(ctx, true, touch);
  NetAddress next = ctx.schedule.today.next_call_address;
  const OutboundCacheEntry* from = nullptr;
  c.cursor = c.entries.end();
  ctx.run.poll_address = NetAddress{};
  if (next.net != 0) {
    next.domain = nullptr;
    ctx.run.poll_address = next;
    auto it = c.iterator_of(find_cache_entry(ctx, next));
    if (it != c.entries.end() && it != c.entries.begin()) {
      c.cursor = std::prev(it);
      from = &*c.cursor;
    }
  }
  if (c.hooks.show_list) c.hooks.show_list(ctx, from);

  const std::int64_t centis = (ctx.clock.monotonic_ms() - started) / 10;
  c.rescan_total_centis += centis;
  ++c.rescan_count;
  if (ctx.settings.cache_stats) {
    const std::int64_t avg = c.rescan_total_centis / c.rescan_count;
    const long kb = ctx.settings.cache_hold > 0
                        ? static_cast<long>((c.dir_cache.memory_bytes() + 512) / 1024)
                        : 0L;
    log_msg(ctx, msg::kRescannedSecondsKBCacheAverage,
            static_cast<int>(centis / 100), static_cast<int>(centis % 100), kb,
            static_cast<int>(avg / 100), static_cast<int>(avg % 100));
  }
  return r;
}

}  // namespace sv
