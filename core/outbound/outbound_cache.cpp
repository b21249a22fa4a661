#include "core/outbound/outbound_cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>

#include "core/context.h"
#include "core/file_helpers.h"
#include "core/log/log.h"
#include "core/outbound/rescan.h"
#include "platform/dos_path.h"

namespace sv {

namespace {

std::string upper(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return r;
}

std::string strip_trailing_slash(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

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

std::uint32_t add_sat(std::uint32_t a, std::uint64_t b) {
  std::uint64_t s = static_cast<std::uint64_t>(a) + b;
  return s > 0xffffffffu ? 0xffffffffu : static_cast<std::uint32_t>(s);
}

std::uint16_t add_sat16(std::uint16_t a, std::uint32_t b) {
  std::uint32_t s = static_cast<std::uint32_t>(a) + b;
  return s > 0xffffu ? 0xffffu : static_cast<std::uint16_t>(s);
}

void lower_oldest(OutboundCacheEntry& e, std::time_t t) {
  if (t < static_cast<std::time_t>(e.oldest)) e.oldest = static_cast<std::int32_t>(t);
}

// 8 hexadecimal digits, a character, two letters of a weekday and a digit: compressed mail.
bool is_compressed_mail_name(std::string_view name) {
  static constexpr const char* kDays[] = {"MO", "TU", "WE", "TH", "FR", "SA", "SU"};
  if (name.size() < 12) return false;
  std::string_view t = name.substr(name.size() - 12);
  if (!std::isdigit(static_cast<unsigned char>(t[11]))) return false;
  for (int i = 0; i < 8; ++i)
    if (!is_hex(t[static_cast<std::size_t>(i)])) return false;
  for (const char* d : kDays)
    if (std::toupper(static_cast<unsigned char>(t[9])) == d[0] &&
        std::toupper(static_cast<unsigned char>(t[10])) == d[1])
      return true;
  return false;
}

std::string file_part(std::string_view path) {
  std::size_t cut = path.find_last_of("\\/:");
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

// A file named in a flow list: the exact name first, then without regard to case (from
// the rescan's listing of its directory when one is kept).
std::optional<struct stat> stat_listed(Context& ctx, const std::string& dos_name) {
  struct stat st{};
  std::string native = dos_to_native(dos_name);
  if (::stat(native.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return st;
  std::optional<std::string> found;
  std::size_t cut = native.find_last_of('/');
  if (ctx.outbound.use_listings && cut != std::string::npos && cut + 1 < native.size()) {
    std::string dir;
    const OutboundCache::Listing* l = ctx.outbound.listing(dos_name.substr(0, cut + 1), &dir);
    if (!l) return std::nullopt;
    auto it = l->find(upper(std::string_view(native).substr(cut + 1)));
    if (it == l->end()) return std::nullopt;
    found = dir + "/" + it->second;
  } else {
    found = find_existing(dos_name);
  }
  if (found && ::stat(found->c_str(), &st) == 0 && S_ISREG(st.st_mode)) return st;
  return std::nullopt;
}

bool read_listing(const std::string& native_dir, OutboundCache::Listing& out) {
  out.clear();
  DIR* d = ::opendir(native_dir.empty() ? "." : native_dir.c_str());
  if (!d) return false;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.' && (e->d_name[1] == '\0' || (e->d_name[1] == '.' && e->d_name[2] == '\0')))
      continue;
    out.emplace(upper(e->d_name), e->d_name);
  }
  ::closedir(d);
  return true;
}

// The directory and the file base of a node's outbound files, as the mailer spells them.
struct NodeFiles {
  std::string dir;   // ends in a separator
  std::string base;  // "00f10002" or "00000003" (in the point directory)
};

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

struct CounterFile {
  std::string path;  // native
  int digit = -1;
};

std::optional<CounterFile> find_counter(Context& ctx, const NodeFiles& f) {
  std::string native;
  const OutboundCache::Listing* l = ctx.outbound.listing(f.dir, &native);
  if (!l) return std::nullopt;
  std::string stem = upper(f.base) + ".$$";
  // Only one counter is meant to exist; should several, the highest digit holds.
  for (int d = 9; d >= 0; --d) {
    auto it = l->find(stem + static_cast<char>('0' + d));
    if (it != l->end()) return CounterFile{native + "/" + it->second, d};
  }
  return std::nullopt;
}

std::int32_t read_count(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  std::uint8_t b[4] = {0, 0, 0, 0};
  ssize_t n = ::read(fd, b, 4);
  ::close(fd);
  if (n != 4) return 0;
  LeReader r(b, 4);
  return r.i32();
}

bool write_count(const std::string& path, std::int32_t count) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  LeWriter w;
  w.i32(count);
  bool ok = ::write(fd, w.data().data(), 4) == 4;
  ok = ::close(fd) == 0 && ok;
  return ok;
}

// "%s%s.$$%d" in the node's directory, spelled as the mailer spells it.
std::string counter_create_path(const NodeFiles& f, int digit) {
  return path_for_create(f.dir + f.base + ".$$" + static_cast<char>('0' + digit));
}

const EventRecord* current_event(const Context& ctx) {
  int i = ctx.schedule.current_event;
  if (i < 0 || static_cast<std::size_t>(i) >= ctx.schedule.events.size()) return nullptr;
  return &ctx.schedule.events[static_cast<std::size_t>(i)];
}

void show_list(Context& ctx, const OutboundCacheEntry* from) {
  if (ctx.outbound.hooks.show_list) ctx.outbound.hooks.show_list(ctx, from);
}

// The partial-file list of a remote: each line names a file in the inbound directory
// (the word between the first and the second blank). Those files and the list go.
void remove_partial_files(Context& ctx, const NodeFiles& f) {
  auto list = find_existing(f.dir + f.base + ".Z");
  if (!list) return;
  errno = 0;
  std::ifstream in(*list, std::ios::binary);
  if (!in) report_file_error(ctx, ctx.msg(39 /* Open */), *list, errno != 0 ? errno : EACCES);
  const auto& inbound = ctx.run.session_limits.inbound_dir;
  if (in && inbound && !inbound->empty()) {
    std::string line;
    while (read_line_bounded(in, line, 63)) {
      std::size_t b1 = line.find(' ');
      if (b1 == std::string::npos) continue;
      std::size_t b2 = line.find(' ', b1 + 1);
      if (b2 == std::string::npos) continue;
      std::string name = line.substr(b1 + 1, b2 - b1 - 1);
      // The names came from a remote once: never a path out of the inbound directory.
      if (name.empty() || name == "." || name == ".." ||
          name.find_first_of("/\\:") != std::string::npos)
        continue;
      std::string dir = *inbound;
      if (!dir.empty() && dir.back() != '\\' && dir.back() != '/') dir += '\\';
      if (auto p = find_existing(dir + name)) ::unlink(p->c_str());
    }
  }
  in.close();
  ::unlink(list->c_str());
}

}  // namespace

// ---------------------------------------------------------------------------------------
// The record.

void encode_cache_entry(LeWriter& w, const OutboundCacheEntry& e) {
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
  return (static_cast<std::uint64_t>(static_cast<std::uint16_t>(a.net)) << 32) |
         (static_cast<std::uint64_t>(static_cast<std::uint16_t>(a.node)) << 16) |
         static_cast<std::uint16_t>(a.point);
}

std::string OutboundCache::memo_key(const NetAddress& a) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "%d:%d/%d.%d@%p", a.zone, a.net, a.node, a.point,
                static_cast<const void*>(a.domain));
  return buf;
}

OutboundCacheEntry& OutboundCache::append(const NetAddress& a) {
  entries.emplace_back();
  auto it = std::prev(entries.end());
  it->address = a;
  index_.emplace(key(a), it);
  return *it;
}

void OutboundCache::erase(List::iterator it) {
  auto range = index_.equal_range(key(it->address));
  for (auto i = range.first; i != range.second; ++i) {
    if (i->second == it) {
      index_.erase(i);
      break;
    }
  }
  if (cursor == it) cursor = (it == entries.begin()) ? entries.end() : std::prev(it);
  entries.erase(it);
}

void OutboundCache::clear() {
  entries.clear();
  index_.clear();
  cursor = entries.end();
}

OutboundCache::List::iterator OutboundCache::iterator_of(const OutboundCacheEntry* e) {
  if (!e) return entries.end();
  auto range = index_.equal_range(key(e->address));
  for (auto i = range.first; i != range.second; ++i)
    if (&*i->second == e) return i->second;
  return entries.end();
}

std::vector<OutboundCache::List::iterator> OutboundCache::candidates(const NetAddress& a) {
  std::vector<List::iterator> v;
  auto range = index_.equal_range(key(a));
  for (auto i = range.first; i != range.second; ++i) v.push_back(i->second);
  return v;
}

const NodeLookupMemo& OutboundCache::node_info(Context& ctx, const NetAddress& a) {
  std::string k = memo_key(a);
  auto it = memo_.find(k);
  if (it != memo_.end()) return it->second;
  NodeLookupMemo m;
  std::unique_ptr<NodelistLookup> own;
  NodelistLookup* l = lookup;
  if (!l) {
    own = std::make_unique<ContextNodelistLookup>(ctx);
    l = own.get();
  }
  NetAddress copy = a;
  m.listed = l->lookup(copy, false) > 0;
  if (m.listed) m.record = l->current_node();
  return memo_.emplace(std::move(k), std::move(m)).first->second;
}

const OutboundCache::Listing* OutboundCache::listing(const std::string& dos_dir, std::string* native_dir) {
  if (use_listings) {
    std::string native = resolve_dir(dos_dir);
    if (native.empty()) return nullptr;
    if (native_dir) *native_dir = native;
    auto l = listings_.find(native);
    if (l != listings_.end()) return &l->second;
    Listing fresh;
    if (!read_listing(native, fresh)) return nullptr;
    return &listings_.emplace(native, std::move(fresh)).first->second;
  }
  auto found = find_existing(dos_dir);
  if (!found) return nullptr;
  std::string native = strip_trailing_slash(*found);
  if (!read_listing(native, scratch_)) return nullptr;
  if (native_dir) *native_dir = native;
  return &scratch_;
}

std::string OutboundCache::resolve_dir(const std::string& dos_dir) {
  auto r = resolved_.find(dos_dir);
  if (r != resolved_.end()) return r->second;
  std::string result;
  std::string native = strip_trailing_slash(dos_to_native(dos_dir));
  struct stat st{};
  if (::stat(native.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    result = native;
  } else {
    // Another case on disk: look the name up in the parent's listing, which a rescan has
    // mostly read already, rather than reading the parent again for every name.
    std::size_t cut = native.find_last_of('/');
    if (cut != std::string::npos && cut > 0) {
      std::string parent;
      if (const Listing* pl = listing(dos_dir.substr(0, cut + 1), &parent)) {
        auto it = pl->find(upper(std::string_view(native).substr(cut + 1)));
        if (it != pl->end() && ::stat((parent + "/" + it->second).c_str(), &st) == 0 && S_ISDIR(st.st_mode))
          result = parent + "/" + it->second;
      }
    } else if (auto found = find_existing(dos_dir)) {
      result = strip_trailing_slash(*found);
    }
  }
  resolved_.emplace(dos_dir, result);
  return result;
}

void OutboundCache::keep_listing(const std::string& native_dir, Listing l) {
  listings_[strip_trailing_slash(native_dir)] = std::move(l);
}

OutboundCacheEntry* find_cache_entry(Context& ctx, const NetAddress& a) {
  for (auto it : ctx.outbound.candidates(a)) {
    const NetAddress& e = it->address;
    if (e.zone != a.zone && !ctx.settings.no_zones) continue;
    if (e.domain == a.domain || (!a.domain && e.domain == main_domain(ctx)))
      return &*it;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------------------
// Filling.

constexpr std::size_t kFlowListLine = 127;

std::uint32_t flow_list_size(Context& ctx, OutboundCacheEntry& e, const OutboundFile& file) {
  std::ifstream in(file.path, std::ios::binary);
  if (!in) return 0;
  const bool request = upper(file.extension) == "REQ";
  std::uint32_t total = 0;
  std::uint32_t count = 0;
  std::string line;
  // Lines of the list's length; whatever a line holds beyond it is dropped.
  while (read_line_bounded(in, line, kFlowListLine)) {
    if (request) {
      std::size_t p = line.find_first_not_of(" \t\r\n");
      if (p == std::string::npos) continue;
      if (line[p] == '+') ++p;
      std::size_t end = line.find_first_of(" \t\r\n", p);
      std::int64_t size = 0;
      while (end != std::string::npos) {
        std::size_t w = line.find_first_not_of(" \t\r\n", end);
        if (w == std::string::npos) break;
        end = line.find_first_of(" \t\r\n", w);
        if (line[w] == '$') {
          size = std::strtoll(line.c_str() + w + 1, nullptr, 10);
          break;
        }
      }
      total = add_sat(total, size > 0 ? static_cast<std::uint64_t>(size) : 1u);
      continue;
    }
    std::size_t cut = 0;
    while (cut < line.size() && static_cast<unsigned char>(line[cut]) > ' ') ++cut;
    std::string name = line.substr(0, cut);
    if (!name.empty() && std::strchr("#-^@", name[0])) name.erase(0, 1);
    if (name.empty() || name[0] == ';' || name[0] == '~') continue;
    auto st = stat_listed(ctx, name);
    if (!st) continue;
    ++count;
    total = add_sat(total, static_cast<std::uint64_t>(st->st_size));
    if (is_compressed_mail_name(file_part(name))) lower_oldest(e, st->st_mtime);
  }
  e.file_count = add_sat16(e.file_count, count);
  return total;
}

bool add_outbound_file(Context& ctx, const NetAddress& a, const OutboundFile& file) {
  OutboundCacheEntry* e = find_cache_entry(ctx, a);
  bool made = false;
  if (!e) {
    e = &ctx.outbound.append(a);
    e->oldest = static_cast<std::int32_t>(ctx.clock.wall_seconds());
    made = true;
  }
  const std::string ext = upper(file.extension);
  const bool request = ext == "REQ";
  const bool flow = ext.size() == 3 && ext.compare(1, 2, "LO") == 0;
  const bool packet = ext.size() == 3 && ext.compare(1, 2, "UT") == 0;
  const char letter = request ? 'R' : (ext.empty() ? '\0' : ext[0]);

  if (!ctx.settings.no_size) {
    std::uint64_t bytes = 0;
    if (flow || request) bytes += flow_list_size(ctx, *e, file);
    if (packet || request) {
      e->file_count = add_sat16(e->file_count, 1);
      bytes += file.size;
      lower_oldest(*e, file.mtime);
    }
    e->total_bytes = add_sat(e->total_bytes, bytes);
    if (letter != 'H') e->callable_bytes = add_sat(e->callable_bytes, bytes);
  }
  switch (letter) {
    case 'C': e->mail_flags |= kMailCrash; break;
    case 'H': e->mail_flags |= kMailHold; break;
    case 'D': e->mail_flags |= kMailDirect; break;
    case 'F':
    case 'O': e->mail_flags |= kMailNormal; break;
    case 'R': e->mail_flags |= kMailRequest; break;
    default: break;
  }
  return made;
}

// ---------------------------------------------------------------------------------------
// The send decision.

void set_flags(Context& ctx, OutboundCacheEntry& e) {
  const std::string addr = format_address(ctx, e.address);
  auto refuse = [&](const char* why) { log_line(ctx, ">set_flags: %s : %s", addr.c_str(), why); };
  auto send = [&](const char* why) {
    e.mail_flags &= static_cast<std::uint8_t>(~kMailCallable);
    e.status_flags &= static_cast<std::uint8_t>(~(kStatusCost | kStatusTooLittle));
    e.mail_flags |= kMailCallable;
    log_line(ctx, ">set_flags: %s : %s", addr.c_str(), why);
  };

  const NodeLookupMemo& node = ctx.outbound.node_info(ctx, e.address);
  if (!node.listed) {
    e.status_flags |= kStatusUnlisted;
    return refuse("system unlisted, no send.");
  }
  for (const ModemTranslation& t : ctx.settings.modem_translations) {
    if (t.modem_type != node.record.modem) continue;
    if (t.prefix.empty() && t.suffix.empty()) return refuse("undialable modem type, no send.");
    break;
  }

  const EventRecord* ev = current_event(ctx);
  if (!ev) return send("no event setup, send!");

  const bool crash = (e.mail_flags & kMailCrash) != 0;
  const bool cm = (node.record.flags & kNodeFlagCM) != 0;
  if ((ev->behavior2 & kEventCmCrash) && crash && cm) return send("crash only event, crash mail, send!");
  if (!crash && (ev->behavior & kEventCrash)) return refuse("crash only event, no crash mail, no send.");

  if (ev->behavior & kEventCostLimit) {
    std::int32_t cps = ctx.settings.cost_cps > 0 ? ctx.settings.cost_cps : 1024;
    auto seconds = static_cast<std::int32_t>(e.callable_bytes / static_cast<std::uint32_t>(cps));
    std::int32_t cost = ctx.outbound.hooks.call_cost ? ctx.outbound.hooks.call_cost(ctx, node.record, seconds) : 0;
    if (ev->cost_limit >= 0) {
      if (cost > ev->cost_limit) {
        e.status_flags |= kStatusCost;
        e.mail_flags &= static_cast<std::uint8_t>(~kMailCallable);
        log_line(ctx, ">set_flags: %s : %s (%ld > %u)", addr.c_str(), "cost too high, no send.",
                 static_cast<long>(cost), static_cast<unsigned>(ev->cost_limit));
        return;
      }
    } else {
      unsigned minimum = static_cast<unsigned>(-static_cast<int>(ev->cost_limit));
      if (cost < static_cast<std::int64_t>(minimum)) {
        e.status_flags |= kStatusCost;
        e.mail_flags &= static_cast<std::uint8_t>(~kMailCallable);
        log_line(ctx, ">set_flags: %s : %s (%ld < %u)", addr.c_str(), "cost too low, no send.",
                 static_cast<long>(cost), minimum);
        return;
      }
    }
  }
  if (!(ev->behavior2 & kEventMailWindow) && !cm) return refuse("non-mail window, node not CM, no send.");
  if (ev->behavior & kEventReceiveOnly) return refuse("receive only event, no send.");
  if ((ev->behavior2 & kEventNoCm) && cm) return refuse("non-CM event, node is CM, no send.");
  if (bad_call_counter(ctx, e.address, kBadCallTest) == 1) {
    e.mail_flags |= kMailFailed;
    return refuse("calls to this node failed too often -> bad, no send.");
  }
  if (!ctx.settings.no_size &&
      static_cast<std::uint32_t>(ev->min_mail_size) > e.callable_bytes) {
    e.status_flags |= kStatusTooLittle;
    return refuse("mail size is too low, no send.");
  }
  if (e.mail_flags & (kMailCrash | kMailDirect | kMailNormal)) return send("nothing special, send!");
  if (e.mail_flags & (kMailHold | kMailRequest)) return refuse("only hold or req mail, no send.");
  log_line(ctx, ">set_flags: %s : mailtypes=%04x, event.behaviour=%04x", addr.c_str(),
           static_cast<unsigned>(e.mail_flags | (e.status_flags << 8)),
           static_cast<unsigned>(ev->behavior | (ev->behavior2 << 8)));
}

// ---------------------------------------------------------------------------------------
// Bad-call counters.

BadCallState read_bad_call_counter(Context& ctx, const NetAddress& a) {
  BadCallState s;
  auto f = node_files(ctx, a);
  if (!f) return s;
  auto c = find_counter(ctx, *f);
  if (!c) return s;
  s.digit = c->digit;
  s.count = read_count(c->path);
  return s;
}

int bad_call_counter(Context& ctx, const NetAddress& a, int mode, bool transfer_started) {
  auto f = node_files(ctx, a);
  if (!f) return 0;
  // A change, or a test outside a rescan, must see the directory as it is now.
  if (mode != kBadCallTest || !ctx.outbound.use_listings) ctx.outbound.drop_listings();
  auto c = find_counter(ctx, *f);
  const Schedule& sch = ctx.schedule;
  int result = 0;
  switch (mode) {
    case kBadCallFailedSession:
      if (!c) {
        write_count(counter_create_path(*f, 1), 0);
      } else if (c->digit < 9) {
        std::string to = c->path;
        to.back() = static_cast<char>('0' + c->digit + 1);
        rename_no_replace(c->path, to);
      }
      break;
    case kBadCallNoConnect:
      if (!c) {
        write_count(counter_create_path(*f, 0), 1);
      } else {
        std::int32_t n = read_count(c->path);
        if (n < INT32_MAX) ++n;
        write_count(c->path, n);
      }
      break;
    case kBadCallTest:
      if (c) {
        if (c->digit >= sch.max_failed_sessions || c->digit == 9)
          result = 1;
        else if (read_count(c->path) >= sch.max_connects)
          result = 1;
      }
      break;
    case kBadCallCompleted:
      if (c) ::unlink(c->path.c_str());
      if (transfer_started) remove_partial_files(ctx, *f);
      break;
    default:
      break;
  }
  if (mode != kBadCallTest) ctx.outbound.drop_listings();
  return result;
}

std::vector<OutboundZoneDir> outbound_zone_dirs(Context& ctx) {
  std::vector<OutboundZoneDir> dirs;
  const Settings& s = ctx.settings;
  if (!s.hold || s.hold->empty()) return dirs;
  const std::int16_t own_zone = s.own_addresses[0].zone;

  auto visit = [&](const std::string& dos_parent, const std::string& name, const char* domain, bool main) {
    if (name.empty()) return;
    auto parent = dos_parent.empty() ? std::optional<std::string>(".") : find_existing(dos_parent);
    if (!parent) return;
    std::string native_parent = strip_trailing_slash(*parent);
    DIR* d = ::opendir(native_parent.c_str());
    if (!d) return;
    std::vector<std::string> found;
    const std::string uname = upper(name);
    while (dirent* e = ::readdir(d)) {
      std::string u = upper(e->d_name);
      if (u.compare(0, uname.size(), uname) != 0) continue;
      if (u.size() != uname.size() && u[uname.size()] != '.') continue;
      found.emplace_back(e->d_name);
    }
    ::closedir(d);
    std::sort(found.begin(), found.end());
    for (const std::string& n : found) {
      std::string path = native_parent == "/" ? "/" + n : native_parent + "/" + n;
      struct stat st{};
      if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
      OutboundZoneDir z{path, own_zone, domain};
      if (n.size() == name.size()) {
        if (!main && !s.no_zones) continue;
      } else {
        std::string ext = n.substr(name.size() + 1);
        std::uint32_t zone = 0;
        if (ext.size() != 3 || !parse_hex(ext, zone)) continue;
        if (s.no_zones) continue;
        if (main && static_cast<std::int16_t>(zone) == own_zone) continue;
        z.zone = static_cast<std::int16_t>(zone);
      }
      dirs.push_back(std::move(z));
    }
  };

  std::string hold = *s.hold;
  while (!hold.empty() && (hold.back() == '\\' || hold.back() == '/')) hold.pop_back();
  std::size_t cut = hold.find_last_of("\\/:");
  std::string parent = cut == std::string::npos ? std::string() : hold.substr(0, cut + 1);
  std::string name = cut == std::string::npos ? hold : hold.substr(cut + 1);
  visit(parent, name, ctx.domains.empty() ? nullptr : ctx.domains.name_ptr(0), true);
  for (std::size_t i = 1; i < ctx.domains.size(); ++i) {
    const DomainEntry& de = ctx.domains.entry(i);
    if (de.abbrev.empty()) continue;
    visit(parent, de.abbrev, ctx.domains.name_ptr(i), false);
  }
  return dirs;
}

bool parse_point_dir_name(std::string_view name, std::int16_t& net, std::int16_t& node) {
  if (name.size() != 12 || name[8] != '.' || upper(name.substr(9)) != "PNT") return false;
  std::uint32_t a = 0, b = 0;
  if (!parse_hex(name.substr(0, 4), a) || !parse_hex(name.substr(4, 4), b)) return false;
  net = static_cast<std::int16_t>(a);
  node = static_cast<std::int16_t>(b);
  return true;
}

void delete_bad_call_counters(Context& ctx) {
  ctx.outbound.drop_listings();
  auto delete_in = [&](const std::string& dir, std::vector<std::string>* point_dirs) {
    OutboundCache::Listing l;
    if (!read_listing(dir, l)) return;
    for (const auto& [u, n] : l) {
      std::string path = dir + "/" + n;
      if (point_dirs) {
        std::int16_t net = 0, node = 0;
        if (parse_point_dir_name(n, net, node)) {
          point_dirs->push_back(path);
          continue;
        }
      }
      if (u.size() >= 4 && u.compare(u.size() - 4, 3, ".$$") == 0 &&
          std::isdigit(static_cast<unsigned char>(u.back()))) {
        log_line(ctx, ">Deleting %s", path.c_str());
        ::unlink(path.c_str());
      }
    }
  };
  for (const OutboundZoneDir& z : outbound_zone_dirs(ctx)) {
    std::vector<std::string> points;
    delete_in(z.path, &points);
    if (ctx.settings.private_net > 0) continue;
    for (const std::string& p : points) delete_in(p, nullptr);
  }
}

// ---------------------------------------------------------------------------------------
// The call round.

int node_has_files(Context& ctx, const NetAddress& a) {
  auto f = node_files(ctx, a);
  if (!f) return 0;
  const OutboundCache::Listing* l = ctx.outbound.listing(f->dir);
  if (!l) return 0;
  const std::string stem = upper(f->base) + ".";
  bool hold = false;
  for (const char* tail : {"UT", "LO"}) {
    for (char letter : std::string("CHDOF")) {
      std::string n = stem + letter + tail;
      if (l->find(n) == l->end()) continue;
      if (letter != 'H') return 1;
      hold = true;
    }
  }
  return hold ? -1 : 0;
}

void update_after_session(Context& ctx, const std::vector<NetAddress>& remote_addresses) {
  OutboundCache& c = ctx.outbound;
  if (c.cursor == c.entries.end() && remote_addresses.empty() && ctx.run.session_no_emsi) return;
  c.drop_listings();
  auto judge = [&](OutboundCache::List::iterator it) {
    if (node_has_files(ctx, it->address) != 0) {
      log_msg(ctx, 146 /* !Still have mail for %s. */, format_address(ctx, it->address).c_str());
      it->mail_flags &= static_cast<std::uint8_t>(~kMailCallable);
      it->mail_flags |= kMailStillHas;
    } else {
      c.erase(it);
    }
  };
  if (remote_addresses.empty()) {
    if (c.cursor != c.entries.end()) judge(c.cursor);
  } else {
    for (auto a = remote_addresses.rbegin(); a != remote_addresses.rend(); ++a) {
      OutboundCacheEntry* e = find_cache_entry(ctx, *a);
      if (!e) continue;
      c.cursor = c.iterator_of(e);
      judge(c.cursor);
    }
  }
  show_list(ctx, nullptr);
  ctx.run.session_no_emsi = 1;
}

void drop_remote_entry(Context& ctx, const NetAddress& remote) {
  OutboundCache& c = ctx.outbound;
  OutboundCacheEntry* e = find_cache_entry(ctx, remote);
  if (!e) return;
  auto it = c.iterator_of(e);
  // Remember the cursor by its address: the entry it names may be the one that goes.
  const bool had_cursor = c.cursor != c.entries.end() && c.cursor != it;
  const NetAddress saved = had_cursor ? c.cursor->address : NetAddress{};
  c.cursor = it;
  std::int16_t no_emsi = ctx.run.session_no_emsi;
  ctx.run.session_no_emsi = 1;
  update_after_session(ctx);
  ctx.run.session_no_emsi = no_emsi;
  if (had_cursor) {
    OutboundCacheEntry* back = find_cache_entry(ctx, saved);
    c.cursor = c.iterator_of(back);
  }
}

int next_node_to_call(Context& ctx, NetAddress& out) {
  OutboundCache& c = ctx.outbound;
  c.drop_listings();
  for (int pass = 0; pass < 2; ++pass) {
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
        e.mail_flags |= kMailFailed;
        ++c.cursor;
        continue;
      }
      if (ctx.run.task_number != 0) {
        int has = node_has_files(ctx, e.address);
        if (has == 0) {
          update_after_session(ctx);
          c.cursor = c.cursor == c.entries.end() ? c.entries.begin() : std::next(c.cursor);
          continue;
        }
        if (has < 0) {
          ++c.cursor;
          continue;
        }
      }
      out = e.address;
      show_list(ctx, &e);
      return 1;
    }
  }
  show_list(ctx, nullptr);
  return 0;
}

bool cache_order_less(const OutboundCacheEntry& a, const OutboundCacheEntry& b) {
  auto u = [](std::int16_t v) { return static_cast<std::uint16_t>(v); };
  if (u(a.address.zone) != u(b.address.zone)) return u(a.address.zone) < u(b.address.zone);
  const char* da = a.address.domain;
  const char* db = b.address.domain;
  if ((da == nullptr) != (db == nullptr)) return da == nullptr;
  if (da && db && da != db) {
    int c = ::strcasecmp(da, db);
    if (c != 0) return c < 0;
  }
  if (u(a.address.net) != u(b.address.net)) return u(a.address.net) < u(b.address.net);
  if (u(a.address.node) != u(b.address.node)) return u(a.address.node) < u(b.address.node);
  return u(a.address.point) < u(b.address.point);
}

void callable_first(Context& ctx) {
  OutboundCache& c = ctx.outbound;
  c.entries.sort(cache_order_less);
  OutboundCache::List front;
  for (auto it = c.entries.begin(); it != c.entries.end();) {
    auto next = std::next(it);
    if (it->callable() && !(it->mail_flags & kMailFailed) && !(it->status_flags & kStatusUnlisted))
      front.splice(front.end(), c.entries, it);
    it = next;
  }
  c.entries.splice(c.entries.begin(), front);
}

namespace {

// 3 characters and a unit: " ", "K", "M", "G".
std::string short_size(std::uint32_t bytes) {
  static const char units[] = " KMG";
  std::uint64_t v = bytes, prev = bytes;
  int steps = 0;
  while (v >= 1024 && steps < 3) {
    prev = v;
    v /= 1024;
    ++steps;
  }
  char buf[16];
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
  char flav[6] = "     ";
  if (e.mail_flags & kMailHold) flav[0] = 'H';
  if (e.mail_flags & kMailNormal) flav[1] = 'N';
  if (e.mail_flags & kMailDirect) flav[2] = 'D';
  if (e.mail_flags & kMailRequest) flav[3] = 'R';
  if (e.mail_flags & kMailCrash) flav[4] = 'C';
  char status = '-';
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
    NetAddress plain = e.address;
    plain.domain = nullptr;
    std::string a = format_address(ctx, plain);
    long age = (static_cast<long>(ctx.clock.wall_seconds()) - e.oldest) / 86400;
    std::snprintf(buf, sizeof buf, "%-17.17s %3d %4.4s %3ld %5s%c", a.c_str(),
                  std::min<int>(e.file_count, 999), short_size(e.total_bytes).c_str(), age, flav,
                  status);
  }
  return buf;
}

}  // namespace sv
