#include "core/nodelist/nodelist_v7.h"

#include <fcntl.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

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

int compare_address_key(const std::uint8_t* key, std::size_t key_len, const Version7Key& s) {
  const std::int16_t want[4] = {s.zone, s.net, s.node, s.point};
  for (std::size_t i = 0; i < 4; ++i) {
    std::int16_t have = 0;  // a 6-byte key has no point: point 0
    if (key_len >= 2 * i + 2) have = static_cast<std::int16_t>(key[2 * i] | key[2 * i + 1] << 8);
    if (have != want[i]) return have < want[i] ? -1 : 1;
  }
  return 0;
}

int compare_name_key(const std::uint8_t* key, std::size_t key_len, const Version7Key& s) {
  const std::size_t n = std::min(key_len, s.name.size());
  for (std::size_t i = 0; i < n; ++i) {
    const int a = std::toupper(key[i]);
    const int b = std::toupper(static_cast<unsigned char>(s.name[i]));
    if (a != b) return a < b ? -1 : 1;
  }
  return 0;
}

namespace {

struct Descent {
  Version7Source& index;
  Version7Source& data;
  const Version7Key& key;
  Version7Result& result;
  std::size_t visits = 0;
  bool damaged = false;

  bool read_block(std::int32_t b, std::uint8_t* block) {
    if (b < 0 || ++visits > kV7MaxBlockVisits) return false;
    const std::uint64_t at = static_cast<std::uint64_t>(b) * kV7BlockSize;
    if (at > index.size() || index.size() - at < kV7BlockSize) return false;
    return index.read_at(at, block, kV7BlockSize);
  }

  // The key of entry i, or -2 when its place is outside the block.
  int compare(const std::uint8_t* block, std::size_t entry_at) {
    LeReader r(block + entry_at, 4);
    const std::int16_t off = r.i16();
    const std::int16_t len = r.i16();
    if (off < 0 || len < 0 || static_cast<std::size_t>(off) + static_cast<std::size_t>(len) > kV7BlockSize) {
      damaged = true;
      return -2;
    }
    const std::uint8_t* k = block + off;
    const int c = key.by_name ? compare_name_key(k, static_cast<std::size_t>(len), key)
                              : compare_address_key(k, static_cast<std::size_t>(len), key);
    return c;
  }

  // Failures below the block.
  int descend(std::int32_t b, int depth) {
    if (depth > kV7MaxDepth) {
      damaged = true;
      return 1;
    }
    std::uint8_t block[kV7BlockSize];
    if (!read_block(b, block)) {
      damaged = true;
      return 1;
    }
    LeReader head(block, kV7BlockHeader);
    const std::int32_t first_child = head.i32();
    head.skip(8);
    const std::int16_t count = head.i16();
    const bool leaf = first_child == kV7LeafMark;
    const std::size_t esize = leaf ? kV7LeafEntrySize : kV7IndexEntrySize;
    if (count < 0 || kV7BlockHeader + static_cast<std::size_t>(count) * esize > kV7BlockSize) {
      damaged = true;
      return 1;
    }
    int failures = 0;
    auto entry_at = [&](int j) { return kV7BlockHeader + static_cast<std::size_t>(j) * esize; };
    if (leaf) {
      for (int j = 0; j < count; ++j) {
        const int c = compare(block, entry_at(j));
        if (c == -2) return failures + 1;
        if (c < 0) continue;
        if (c > 0) break;
        LeReader e(block + entry_at(j) + 4, 4);
        const std::int32_t offset = e.i32();
        Version7Failure why = Version7Failure::kNone;
        auto rec = offset < 0 ? std::nullopt : version7_read_record(data, static_cast<std::uint64_t>(offset), why);
        if (!rec) {
          if (result.failure == Version7Failure::kNone)
            result.failure = why == Version7Failure::kNone ? Version7Failure::kRecordPosition : why;
          ++failures;
          continue;
        }
        result.matches.push_back(std::move(*rec));
      }
      return failures;
    }
    if (count == 0) return descend(first_child, depth + 1);
    auto child_of = [&](int j) {
      LeReader e(block + entry_at(j) + 8, 4);
      return e.i32();
    };
    auto left_of = [&](int j) { return j == 0 ? first_child : child_of(j - 1); };
    std::optional<std::int32_t> last;
    int j = 0;
    int c = 1;
    for (; j < count; ++j) {
      c = compare(block, entry_at(j));
      if (c == -2) return failures + 1;
      if (c < 0) continue;
      if (c > 0) break;
      const std::int32_t left = left_of(j);
      if (last != left) failures += descend(left, depth + 1);
      const std::int32_t right = child_of(j);
      failures += descend(right, depth + 1);
      last = right;
    }
    if (c != 0) {
      const std::int32_t left = left_of(j);
      if (last != left) failures += descend(left, depth + 1);
    }
    return failures;
  }
};

}  // namespace

Version7Result version7_search(Version7Source& index, Version7Source& data, const Version7Key& key) {
  Version7Result result;
  std::uint8_t control[kV7BlockSize];
  if (index.size() < kV7BlockSize || !index.read_at(0, control, kV7BlockSize)) {
    result.failure = Version7Failure::kIndexBlock;
    return result;
  }
  LeReader r(control, 6);
  const std::uint16_t block_size = r.u16();
  const std::int32_t root = r.i32();
  // Only the 512-byte blocks of the format are read.
  if (block_size != kV7BlockSize) {
    result.failure = Version7Failure::kIndexBlock;
    return result;
  }
  Descent d{index, data, key, result};
  int failures = d.descend(root, 0);
  if (failures > 0 || d.damaged) {
    if (result.failure == Version7Failure::kNone) result.failure = Version7Failure::kIndexBlock;
    result.matches.clear();
  }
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

class MemorySource final : public Version7Source {
 public:
  explicit MemorySource(const std::vector<std::uint8_t>& bytes) : bytes_(bytes) {}
  std::uint64_t size() const override { return bytes_.size(); }
  bool read_at(std::uint64_t offset, void* out, std::size_t n) override {
    if (offset > bytes_.size() || bytes_.size() - offset < n) return false;
    std::memcpy(out, bytes_.data() + offset, n);
    return true;
  }

 private:
  const std::vector<std::uint8_t>& bytes_;
};

// A file larger than this is searched on disk instead.
constexpr std::uint64_t kV7HeldMax = std::uint64_t{64} << 20;

// The bytes of a nodelist file, read once and again only when the file changed (compared
// at most once a second, as the version-6 index is); empty when it cannot be held, and
// the search goes to the file then.
std::shared_ptr<const std::vector<std::uint8_t>> held_file(Context& ctx, const std::string& name) {
  auto& files = ctx.nodelist.v7_files;
  auto it = std::find_if(files.begin(), files.end(), [&](const NodelistState::Version7File& f) { return f.name == name; });
  const std::int64_t now = ctx.clock.monotonic_ms();
  if (it != files.end() && now - it->checked_ms < kNodelistCheckIntervalMs) return it->bytes;
  auto forget = [&] {
    if (it != files.end()) files.erase(it);
    return nullptr;
  };
  const auto native = find_existing(name);
  const auto info = native ? file_info(*native) : std::nullopt;
  if (!info || !info->is_regular || info->size > kV7HeldMax) return forget();
  if (it != files.end() && info->same_version(it->info)) {
    it->checked_ms = now;
    return it->bytes;
  }
  const int fd = open_shared(ctx, name, O_RDONLY, kShareDenyWrite);
  if (fd < 0) return forget();
  const auto held_info = file_info_fd(fd);
  FileSource src(fd);
  auto bytes = std::make_shared<std::vector<std::uint8_t>>(static_cast<std::size_t>(src.size()));
  if (!held_info || held_info->size > kV7HeldMax || !src.read_at(0, bytes->data(), bytes->size())) return forget();
  if (it == files.end()) it = files.insert(files.end(), NodelistState::Version7File{name, {}, {}, 0});
  it->info = *held_info;
  it->bytes = std::move(bytes);
  it->checked_ms = now;
  return it->bytes;
}

std::string nodelist_directory(const Context& ctx) {
  std::string dir = ctx.settings.nodelist.value_or(".\\");
  if (!dir.empty() && dir.back() != '\\' && dir.back() != '/') dir += '\\';
  return dir;
}

Version7Result report_failure(Context& ctx, Version7Result r, const std::string& data_name) {
  switch (r.failure) {
    case Version7Failure::kNone: break;
    case Version7Failure::kIndexBlock: log_msg(ctx, msg::kFailedReadNodelistIndexInto); break;
    case Version7Failure::kRecordPosition: log_msg(ctx, msg::kUnablePositionNodeRecord, data_name.c_str()); break;
    case Version7Failure::kRecordRead: log_msg(ctx, msg::kNotAbleReadNodeRecord, data_name.c_str()); break;
  }
  return r;
}

// Opens the index and the data file, searches and closes them; logs what failed.
Version7Result search_files(Context& ctx, const std::string& index_name, const std::string& data_name,
                            const Version7Key& key, bool& opened, bool quiet = false) {
  opened = false;
  // Both files in memory, as they are after the first lookup: no file is opened.
  if (auto held_index = held_file(ctx, index_name)) {
    if (auto held_data = held_file(ctx, data_name)) {
      opened = true;
      MemorySource index(*held_index), data(*held_data);
      return report_failure(ctx, version7_search(index, data, key), data_name);
    }
  }
  FileSource index(open_shared(ctx, index_name, O_RDONLY, kShareDenyWrite));
  if (!index.ok()) {
    if (!quiet) log_msg(ctx, msg::kUnableOpen, dos_to_native(index_name).c_str());
    return {};
  }
  FileSource data(open_shared(ctx, data_name, O_RDONLY, kShareDenyWrite));
  if (!data.ok()) {
    log_msg(ctx, msg::kUnableOpen, dos_to_native(data_name).c_str());
    return {};
  }
  opened = true;
  return report_failure(ctx, version7_search(index, data, key), data_name);
}

Version7Key name_key(std::string_view name) {
  Version7Key k;
  k.by_name = true;
  // The "Last, First" form of the whole name, cut: a long name is searched by the
  // beginning of that form.
  k.name = make_sysop_key(name);
  if (k.name.size() > kV7SysopKeyMax) k.name.resize(kV7SysopKeyMax);
  return k;
}

// The sysop index and the data file of the nodelist chosen last (our own domain's when
// none was chosen yet).
void sysop_files(Context& ctx, std::string& index_name, std::string& data_name) {
  if (ctx.nodelist.base_name.empty()) nodelist_select_domain(ctx, ctx.settings.real_address);
  const std::string dir = nodelist_directory(ctx);
  index_name = dir + "SYSOP.NDX";
  data_name = dir + ctx.nodelist.base_name + ".DAT";
}

}  // namespace

void version7_unpack_node(Context& ctx, const Version7Record& r, NetAddress& address) {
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
  ctx.nodelist.current_node = std::move(n);
  ctx.nodelist.found_zone = r.zone;
  ctx.nodelist.found_net = r.net;
  address = NetAddress{r.zone, r.net, r.node, (r.flags & kV7FlagPoint) ? r.point : std::int16_t{0}, nullptr};
}

int version7_find_node(Context& ctx, NetAddress& a, int boss_mode) {
  ctx.nodelist.current_node = NodeRecord{};
  if (!nodelist_select_domain(ctx, a)) return 0;
  const std::string dir = nodelist_directory(ctx);
  Version7Key key;
  key.zone = a.zone;
  key.net = a.net;
  key.node = a.node;
  key.point = a.point;
  bool opened = false;
  // Our boss with BossPhone and BossPwd set is made up when missing: no message then.
  Version7Result r = search_files(ctx, dir + ctx.nodelist.base_name + ".NDX", dir + ctx.nodelist.base_name + ".DAT",
                                  key, opened, boss_mode == 2);
  if (r.matches.empty()) return 0;
  // The address keeps the domain it was looked up for: its outbound directory and the
  // address we present depend on it.
  const char* domain = a.domain;
  version7_unpack_node(ctx, r.matches.front(), a);
  a.domain = domain;
  return 1;
}

void version7_find_sysop(Context& ctx, std::string_view name, NetAddress& address) {
  address = NetAddress{-1, -1, -1, -1, nullptr};
  ctx.nodelist.current_node = NodeRecord{};
  std::string index_name, data_name;
  sysop_files(ctx, index_name, data_name);
  bool opened = false;
  Version7Result r = search_files(ctx, index_name, data_name, name_key(name), opened);
  if (r.matches.empty()) return;
  version7_unpack_node(ctx, r.matches.front(), address);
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
  Version7Result r = search_files(ctx, index_name, data_name, name_key(std::string_view(text).substr(start)), opened);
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
