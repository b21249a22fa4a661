/*
 * Text lines become entries, the entries become three byte images held in memory, and the images
 * are then written to disk, each stage being a separate call. The data image is filled first,
 * because each index key carries the offset of its record in it. Both indexes go through the same
 * tree builder, which relies on its keys being sorted already. Failures come back as text or as
 * false, and nothing here throws on its own account.
 */
#pragma once
// Builds version-7 nodelist files (the address index, "SYSOP.NDX" and the data file) for
// tests and benchmarks. It lays the bytes out on its own, without the mailer's reader,
// so that the two check each other; a small fan-out makes the trees several levels deep
// and spreads equal sysop names over several leaves.
//
// Text input: the lines of nodelist_v6_writer.h ("Zone,2,...", "Host,241,...", ",5,...",
// "Point,3,...", "!password TEXT", "!cost COST REAL", "!modem TYPE").
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "tests/tools/nodelist_v6_writer.h"

namespace sv::test {

// The phone and password are stored as plain bytes, while system, sysop and city are packed
// together. hub goes into the data record of every entry, but into the address key only when
// point_entry is set.
struct V7Entry {
  int zone = 0, net = 0, node = 0;
  bool point_entry = false;
  int hub = 0;  // the point number of a point entry
  int cost = 0, flags = 0, modem = 0, rate = 9600;
  std::string phone, password, system, sysop, city;
};

// When error is not empty the images may be incomplete: dat is filled by then, but one or both
// indexes can be empty.
struct V7Files {
  std::vector<std::uint8_t> ndx, sysop_ndx, dat;
  std::string error;
};

namespace v7_writer {

// A character's position is its code, so the order must not change. The blank has code 0, which
// also serves as padding.
constexpr std::string_view kTable = " EANROSTILCHBDMUGPKYWFVJXZQ-'0123456789";

// Three characters make one 16-bit word, low byte first. "Net" has the codes 3, 1 and 7, so 3*1600
// + 1*40 + 7 = 4847, stored as EF 12. Letter case is lost, and a character outside the table, such
// as a comma, becomes a blank.
inline std::vector<std::uint8_t> radix40_pack(std::string_view text) {
  std::vector<unsigned> idx;
  for (char ch : text) {
    char u = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    std::size_t p = kTable.find(u);
    idx.push_back(p == std::string_view::npos ? 0u : static_cast<unsigned>(p));
  }
  while (idx.size() % 3 != 0) idx.push_back(0);
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < idx.size(); i += 3) {
    unsigned w = idx[i] * 1600 + idx[i + 1] * 40 + idx[i + 2];
    out.push_back(static_cast<std::uint8_t>(w & 0xff));
    out.push_back(static_cast<std::uint8_t>(w >> 8));
  }
  return out;
}

// Low byte first; the caller must have sized the buffer already. Higher bits are dropped, and -1
// becomes FF FF.
inline void put16(std::vector<std::uint8_t>& b, std::size_t at, int v) {
  b[at] = static_cast<std::uint8_t>(v & 0xff);
  b[at + 1] = static_cast<std::uint8_t>((v >> 8) & 0xff);
}
inline void put32(std::vector<std::uint8_t>& b, std::size_t at, std::int64_t v) {
  for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>((v >> (8 * i)) & 0xff);
}

struct Key {
  std::vector<std::uint8_t> bytes;
  std::int64_t data_offset = 0;
};

// "Bloggs, Fred" from "Fred Bloggs".
inline std::string name_key(const std::string& sysop) {
  // The last blank divides the name, so "Fred J Bloggs" gives "Bloggs, Fred J". A single word
  // stays as it is.
  std::size_t last = sysop.rfind(' ');
  if (last == std::string::npos) return sysop;
  return sysop.substr(last + 1) + ", " + sysop.substr(0, last);
}

// A B-tree over sorted keys, all of them in the leaves; an index entry's key is the first
// key of the subtree right of it. At most fan_out entries a block (0: as many as fit).
inline bool build_tree(const std::vector<Key>& keys, int fan_out, std::vector<std::uint8_t>& file) {
  constexpr std::size_t kBlock = 512, kHead = 16;
  // Block 0 is kept free for the control data, so tree blocks count from 1 and a block's number is
  // its place in this vector.
  std::vector<std::vector<std::uint8_t>> blocks(1, std::vector<std::uint8_t>(kBlock, 0));
  struct Node {
    // One finished block of the level below, with the smallest key found anywhere under it.
    std::int32_t block;
    std::vector<std::uint8_t> first_key;
  };
  auto fits = [&](std::size_t count, std::size_t esize, std::size_t key_bytes) {
    return kHead + count * esize + key_bytes <= kBlock;
  };
  std::vector<Node> level;
  // Leaves.
  for (std::size_t i = 0; i < keys.size() || (keys.empty() && level.empty());) {
    std::size_t n = 0, key_bytes = 0;
    // Keys are taken while the 16-byte head, the 8-byte entries and the key texts fit. With 6-byte
    // keys and no fan-out limit that is 35 keys: 16 + 35*14 = 506, and one more would need 520.
    while (i + n < keys.size() && (fan_out <= 0 || n < static_cast<std::size_t>(fan_out)) &&
           fits(n + 1, 8, key_bytes + keys[i + n].bytes.size())) {
      key_bytes += keys[i + n].bytes.size();
      ++n;
    }
    // Not even one key fits, which means it is longer than 488 bytes. The caller's file is left
    // untouched.
    if (n == 0 && i < keys.size()) return false;
    std::vector<std::uint8_t> b(kBlock, 0);
    // A first field of -1 marks a leaf; an index block has its leftmost child there.
    put32(b, 0, -1);
    put16(b, 12, static_cast<int>(n));
    // Key texts follow the entry array without gaps, and each entry holds the text's offset within
    // the block and its length.
    std::size_t at = kHead + n * 8;
    for (std::size_t j = 0; j < n; ++j) {
      const Key& k = keys[i + j];
      put16(b, kHead + j * 8, static_cast<int>(at));
      put16(b, kHead + j * 8 + 2, static_cast<int>(k.bytes.size()));
      put32(b, kHead + j * 8 + 4, k.data_offset);
      std::copy(k.bytes.begin(), k.bytes.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
      at += k.bytes.size();
    }
    // The number must be read before the push below, while the size still equals the index of the
    // new block.
    level.push_back({static_cast<std::int32_t>(blocks.size()), n ? keys[i].bytes : std::vector<std::uint8_t>{}});
    blocks.push_back(std::move(b));
    i += n;
    if (keys.empty()) break;
  }
  // Index levels up to the root.
  while (level.size() > 1) {
    std::vector<Node> up;
    for (std::size_t i = 0; i < level.size();) {
      std::size_t n = 1, key_bytes = 0;  // children taken; entries = n - 1
      while (i + n < level.size() && (fan_out <= 0 || n - 1 < static_cast<std::size_t>(fan_out)) &&
             fits(n, 12, key_bytes + level[i + n].first_key.size())) {
        key_bytes += level[i + n].first_key.size();
        ++n;
      }
      std::vector<std::uint8_t> b(kBlock, 0);
      put32(b, 0, level[i].block);
      put16(b, 12, static_cast<int>(n - 1));
      std::size_t at = kHead + (n - 1) * 12;
      for (std::size_t j = 1; j < n; ++j) {
        const Node& c = level[i + j];
        std::size_t e = kHead + (j - 1) * 12;
        put16(b, e, static_cast<int>(at));
        put16(b, e + 2, static_cast<int>(c.first_key.size()));
        put32(b, e + 8, c.block);
        std::copy(c.first_key.begin(), c.first_key.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
        at += c.first_key.size();
      }
      // The leftmost child's key has no entry in this block, so it is passed up for the level
      // above to use as separator.
      up.push_back({static_cast<std::int32_t>(blocks.size()), level[i].first_key});
      blocks.push_back(std::move(b));
      i += n;
    }
    level = std::move(up);
  }
  // The control block comes last because the root's number is known only now.
  put16(blocks[0], 0, static_cast<int>(kBlock));
  put32(blocks[0], 2, level.front().block);
  file.clear();
  for (const auto& b : blocks) file.insert(file.end(), b.begin(), b.end());
  return true;
}

}  // namespace v7_writer

inline V7Files build_v7_nodelist(const std::vector<V7Entry>& entries, int fan_out = 0) {
  using namespace v7_writer;
  V7Files out;
  std::vector<Key> address_keys, name_keys;
  std::vector<std::string> names;
  for (const V7Entry& e : entries) {
    const std::int64_t offset = static_cast<std::int64_t>(out.dat.size());
    // The three texts are joined without separators; the lengths at 17 to 19 tell a reader where
    // to cut after unpacking.
    std::vector<std::uint8_t> packed = radix40_pack(e.system + e.sysop + e.city);
    std::vector<std::uint8_t> h(22, 0);
    put16(h, 0, e.zone);
    put16(h, 2, e.net);
    put16(h, 4, e.node);
    put16(h, 6, e.hub);
    put16(h, 8, e.cost);
    put16(h, 12, e.flags | (e.point_entry ? 0x1000 : 0));
    h[14] = static_cast<std::uint8_t>(e.modem);
    h[15] = static_cast<std::uint8_t>(e.phone.size());
    h[16] = static_cast<std::uint8_t>(e.password.size());
    h[17] = static_cast<std::uint8_t>(e.system.size());
    h[18] = static_cast<std::uint8_t>(e.sysop.size());
    h[19] = static_cast<std::uint8_t>(e.city.size());
    h[20] = static_cast<std::uint8_t>(packed.size());
    h[21] = static_cast<std::uint8_t>(e.rate / 300);
    out.dat.insert(out.dat.end(), h.begin(), h.end());
    out.dat.insert(out.dat.end(), e.phone.begin(), e.phone.end());
    out.dat.insert(out.dat.end(), e.password.begin(), e.password.end());
    out.dat.insert(out.dat.end(), packed.begin(), packed.end());

    Key a;
    a.data_offset = offset;
    a.bytes.resize(e.point_entry ? 8 : 6);
    put16(a.bytes, 0, e.zone);
    put16(a.bytes, 2, e.net);
    put16(a.bytes, 4, e.node);
    if (e.point_entry) put16(a.bytes, 6, e.hub);
    address_keys.push_back(std::move(a));
    if (!e.sysop.empty()) {
      Key n;
      n.data_offset = offset;
      std::string k = name_key(e.sysop);
      n.bytes.assign(k.begin(), k.end());
      name_keys.push_back(std::move(n));
    }
  }
  // Compares numbers, not bytes: with the low byte first, 256 would otherwise sort before 1.
  // Values are signed, so -1 precedes 0, and a missing point counts as 0.
  auto addr_less = [](const Key& x, const Key& y) {
    for (std::size_t i = 0; i < 4; ++i) {
      auto f = [&](const Key& k) {
        return 2 * i + 1 < k.bytes.size() ? static_cast<std::int16_t>(k.bytes[2 * i] | k.bytes[2 * i + 1] << 8)
                                          : std::int16_t{0};
      };
      if (f(x) != f(y)) return f(x) < f(y);
    }
    return false;
  };
  auto name_less = [](const Key& x, const Key& y) {
    return std::lexicographical_compare(x.bytes.begin(), x.bytes.end(), y.bytes.begin(), y.bytes.end(),
                                        [](std::uint8_t a, std::uint8_t b) { return std::toupper(a) < std::toupper(b); });
  };
  // Stable sorting keeps entries with equal keys in input order, and so in rising data offset.
  std::stable_sort(address_keys.begin(), address_keys.end(), addr_less);
  std::stable_sort(name_keys.begin(), name_keys.end(), name_less);
  if (!build_tree(address_keys, fan_out, out.ndx) || !build_tree(name_keys, fan_out, out.sysop_ndx))
    out.error = "a key does not fit a block";
  return out;
}

// The entries of a text nodelist.
inline std::vector<V7Entry> parse_v7_text(std::string_view text, std::string& error) {
  using nl_writer::blanks_for_underscores;
  // error is written only on failure, so pass it in empty; an empty result can also mean a text
  // without entries.
  std::vector<V7Entry> entries;
  std::istringstream in{std::string(text)};
  std::string line;
  int zone = 0, net = 0, last_node = 0;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == ';') continue;
    if (line[0] == '!') {
      if (entries.empty()) {
        error = "a setting before any entry";
        return {};
      }
      std::istringstream w(line.substr(1));
      std::string what;
      w >> what;
      V7Entry& e = entries.back();
      // Takes the second cost figure, which is read and dropped.
      int dummy = 0;
      if (what == "password") w >> e.password;
      else if (what == "cost") w >> e.cost >> dummy;
      else if (what == "modem") w >> e.modem;
      else if (what == "hub") w >> e.hub;
      else {
        error = "unknown setting " + what;
        return {};
      }
      continue;
    }
    std::vector<std::string> f = nl_writer::split_commas(line);
    if (f.size() < 7) {
      error = "short line: " + line;
      return {};
    }
    V7Entry e;
    const std::string kw = nl_writer::upper(f[0]);
    const int number = std::atoi(f[1].c_str());
    // A zone line also sets the net, so "Zone,2" is 2:2/0. After "Host,241" and ",5", a "Point,3"
    // line becomes point 3 of 2:241/5, since last_node remembers the 5.
    if (kw == "ZONE") {
      zone = net = number;
      last_node = 0;
    } else if (kw == "HOST" || kw == "REGION") {
      net = number;
      last_node = 0;
    } else if (kw == "POINT") {
      e.point_entry = true;
      e.hub = number;
    } else {
      last_node = number;
    }
    e.zone = zone;
    e.net = net;
    e.node = e.point_entry ? last_node : (kw == "ZONE" || kw == "HOST" || kw == "REGION" ? 0 : number);
    e.system = blanks_for_underscores(f[2]);
    e.city = blanks_for_underscores(f[3]);
    e.sysop = blanks_for_underscores(f[4]);
    e.phone = f[5];
    e.rate = std::atoi(f[6].c_str());
    for (std::size_t i = 7; i < f.size(); ++i)
      if (nl_writer::upper(f[i]) == "CM") e.flags |= 0x10;
    entries.push_back(std::move(e));
  }
  return entries;
}

// The directory must exist, and f.error is not looked at here. The sysop index has a fixed name,
// so two nodelists in one directory would overwrite each other's.
inline bool write_v7_nodelist(const V7Files& f, const std::string& dir, const std::string& base = "NODEX") {
  auto put = [&](const std::string& name, const std::vector<std::uint8_t>& b) {
    std::ofstream o(dir + "/" + name, std::ios::binary | std::ios::trunc);
    o.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    return static_cast<bool>(o);
  };
  return put(base + ".NDX", f.ndx) && put(base + ".DAT", f.dat) && put("SYSOP.NDX", f.sysop_ndx);
}

}  // namespace sv::test
