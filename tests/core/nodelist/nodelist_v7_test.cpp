#include "core/nodelist/nodelist_v7.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/nodelist/nodelist_v6.h"
#include "tests/support/test_context.h"
#include "tests/tools/nodelist_v7_writer.h"

namespace sv {
namespace {

using test::read_hex;
using test::TempDir;
using test::TestContext;
using test::write_bytes;

const std::string kFixtures = std::string(SV_SOURCE_DIR) + "/tests/core/nodelist/fixtures/";

NetAddress addr(int zone, int net, int node, int point = 0) {
  return NetAddress{static_cast<std::int16_t>(zone), static_cast<std::int16_t>(net),
                    static_cast<std::int16_t>(node), static_cast<std::int16_t>(point), nullptr};
}

class NodelistV7 : public ::testing::Test {
 protected:
  NodelistV7() {
    ctx.messages.set_for_test(87, "!Couldn't find Address: %s");
    ctx.messages.set_for_test(89, "!No BOSS in the nodelist.");
    ctx.messages.set_for_test(90, "!Unable to open %s.");
    ctx.messages.set_for_test(92, "!Failed to read nodelist index into memory.");
    ctx.messages.set_for_test(93, "!Unable to position to node record in %s.");
    ctx.messages.set_for_test(94, "!Not able to read node record from %s.");
    Settings& s = ctx.settings;
    s.version7 = 1;
    s.nodelist = dir.path() + "\\";
    s.nodelist_base = "NODEX";
    s.own_addresses[0] = addr(2, 241, 1);
    s.real_address = s.own_addresses[0];
    s.boss = addr(2, 241, 0);
  }
  void install_hand_fixtures() {
    write_bytes(dir / "NODEX.NDX", read_hex(kFixtures + "NODEX.NDX.hex"));
    write_bytes(dir / "NODEX.DAT", read_hex(kFixtures + "NODEX.DAT.hex"));
    write_bytes(dir / "SYSOP.NDX", read_hex(kFixtures + "SYSOP.NDX.hex"));
  }
  void install(const std::vector<test::V7Entry>& entries, int fan_out) {
    test::V7Files f = test::build_v7_nodelist(entries, fan_out);
    ASSERT_EQ(f.error, "");
    ASSERT_TRUE(test::write_v7_nodelist(f, dir.path()));
  }
  int lookup(NetAddress a) { return nodelist_lookup(ctx, a, 0); }
  const NodeRecord& node() const { return ctx.nodelist.current_node; }
  bool logged(const std::string& s) const { return t.out.out.find(s) != std::string::npos; }

  TestContext t;
  Context& ctx = t.ctx;
  TempDir dir;
};

std::vector<test::V7Entry> hand_entries() {
  test::V7Entry a;
  a.zone = 2, a.net = 241, a.node = 5, a.cost = 25, a.flags = kNodeFlagCM, a.modem = 4, a.rate = 9600;
  a.phone = "49-30-555", a.password = "SECRET12", a.system = "FIVE", a.sysop = "Ann Smith", a.city = "BER";
  test::V7Entry b;
  b.zone = 2, b.net = 241, b.node = 5, b.point_entry = true, b.hub = 3, b.rate = 2400;
  b.system = "PT", b.sysop = "Bob", b.city = "X";
  return {a, b};
}

TEST_F(NodelistV7, HandWrittenFilesAreReadAsTheirTablesSay) {
  install_hand_fixtures();
  // A node listed with a 6-byte key, found by the 8-byte search with point 0.
  ASSERT_EQ(lookup(addr(2, 241, 5)), 1);
  EXPECT_EQ(node().net, 241);
  EXPECT_EQ(node().node, 5);
  EXPECT_EQ(node().name, "Five");
  EXPECT_EQ(node().city, "Ber");
  EXPECT_EQ(node().phone, "49-30-555");
  EXPECT_EQ(node().password, "SECRET12");
  EXPECT_EQ(node().cost, 25);
  EXPECT_EQ(node().real_cost, 25);
  EXPECT_EQ(node().flags, kNodeFlagCM);
  EXPECT_EQ(node().modem, 4);
  EXPECT_EQ(node().baud, 32);
  EXPECT_EQ(ctx.nodelist.found_zone, 2);
  // The point entry only with its point.
  NetAddress p = addr(2, 241, 5, 3);
  ASSERT_EQ(lookup(p), 1);
  EXPECT_EQ(node().name, "Pt");
  EXPECT_EQ(node().hub, 3);
  EXPECT_EQ(lookup(addr(2, 241, 5, 4)), 0);
  EXPECT_EQ(lookup(addr(2, 241, 6)), 0);
  // The address looked up keeps its domain.
  const char* fido = ctx.domains.add("fidonet", "fidonet", "NODEX");
  NetAddress in_domain = addr(2, 241, 5);
  in_domain.domain = fido;
  ASSERT_EQ(nodelist_lookup(ctx, in_domain, 0), 1);
  EXPECT_EQ(in_domain.domain, fido);

  NetAddress by_name;
  find_node_by_name(ctx, "ann smith", by_name);
  EXPECT_EQ(format_address(ctx, by_name), "2:241/5");
  find_node_by_name(ctx, "BOB", by_name);  // one word, searched as typed
  EXPECT_EQ(format_address(ctx, by_name), "2:241/5.3");
  find_node_by_name(ctx, "Nobody Here", by_name);
  EXPECT_EQ(by_name.net, -1);
}

TEST_F(NodelistV7, GeneratorLaysOutTheHandWrittenBytes) {
  test::V7Files f = test::build_v7_nodelist(hand_entries());
  EXPECT_EQ(f.ndx, read_hex(kFixtures + "NODEX.NDX.hex"));
  EXPECT_EQ(f.dat, read_hex(kFixtures + "NODEX.DAT.hex"));
  EXPECT_EQ(f.sysop_ndx, read_hex(kFixtures + "SYSOP.NDX.hex"));
}

TEST_F(NodelistV7, GeneratorProgramWritesTheSameFiles) {
  dir.write("net.txt", "Zone,2,Europe,Brussels,Zone_Coord,32-2-1,9600,CM\nHost,241,Net,Berlin,Host_Sysop,49,2400\n"
                       ",5,Five,Berlin,John_Smith,49-30-555,9600,CM\n!password SECRET\nPoint,3,Pt,Berlin,Bob,-,2400\n");
  dir.mkdir("out");
  std::string cmd = std::string(SV_BINARY_DIR) + "/make_nodelist_v7 " + (dir / "net.txt") + " " + (dir / "out") + " NODEX 2";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  ctx.settings.nodelist = dir.path() + "/out/";
  ASSERT_EQ(lookup(addr(2, 241, 5)), 1);
  EXPECT_EQ(node().password, "SECRET");
  ASSERT_EQ(lookup(addr(2, 241, 5, 3)), 1);
  ASSERT_EQ(lookup(addr(2, 241, 0)), 1);
  EXPECT_EQ(node().name, "Net");
  ASSERT_EQ(lookup(addr(2, 2, 0)), 1);
  EXPECT_EQ(node().name, "Europe");
}

// Many nodes in blocks of three entries: trees several levels deep; one sysop on many
// nodes, spread over several leaves, found on every one.
TEST_F(NodelistV7, DeepTreesAndOneSysopInManyLeaves) {
  std::vector<test::V7Entry> entries;
  for (int n = 1; n <= 200; ++n) {
    test::V7Entry e;
    e.zone = 1 + n % 3, e.net = 100 + n % 7, e.node = n;
    e.system = "Sys " + std::to_string(n);
    e.sysop = n % 10 == 0 ? "Jane Doe" : "Op" + std::string(1, static_cast<char>('A' + n % 26)) + " Name" + std::to_string(n);
    e.city = "Town";
    e.phone = "1-555-" + std::to_string(n);
    entries.push_back(e);
  }
  install(entries, 3);
  test::V7Files f = test::build_v7_nodelist(entries, 3);
  // A deep tree: the root's first child is an index block, and so is its first child.
  auto first_child = [&](std::int32_t b) {
    const std::uint8_t* p = f.ndx.data() + static_cast<std::size_t>(b) * kV7BlockSize;
    return static_cast<std::int32_t>(p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24);
  };
  const std::int32_t root = static_cast<std::int32_t>(f.ndx[2] | f.ndx[3] << 8);
  ASSERT_NE(first_child(root), kV7LeafMark);
  ASSERT_NE(first_child(first_child(root)), kV7LeafMark);
  ASSERT_NE(first_child(first_child(first_child(root))), kV7LeafMark);
  for (const test::V7Entry& e : entries) {
    SCOPED_TRACE(e.node);
    ASSERT_EQ(lookup(addr(e.zone, e.net, e.node)), 1);
    EXPECT_EQ(node().phone, e.phone);
  }
  Version7MemorySource idx(f.sysop_ndx), dat(f.dat);
  Version7Key k;
  k.by_name = true;
  k.name = "Doe, Jane";
  Version7Result r = version7_search(idx, dat, k);
  EXPECT_EQ(r.failure, Version7Failure::kNone);
  ASSERT_EQ(r.matches.size(), 20u);
  k.name = "Doe, J";  // the beginning of the name finds them too
  EXPECT_EQ(version7_search(idx, dat, k).matches.size(), 20u);
}

TEST_F(NodelistV7, LongTextsAreCutToTheirFields) {
  test::V7Entry e;
  e.zone = 2, e.net = 241, e.node = 9;
  e.system = std::string(40, 'S');
  e.sysop = "Maximilian Alexander Featherstonehaugh";
  e.city = std::string(35, 'C');
  e.phone = std::string(60, '5');
  e.password = "LONGPASSWORD";
  install({e}, 0);
  ASSERT_EQ(lookup(addr(2, 241, 9)), 1);
  EXPECT_EQ(node().name.size(), 33u);
  EXPECT_EQ(node().city.size(), 29u);
  EXPECT_EQ(node().phone.size(), 39u);
  EXPECT_EQ(node().password, "LONGPASS");
  // A name over 25 characters is searched by the first 25 of its "Last, First" form.
  NetAddress by_name;
  find_node_by_name(ctx, "Maximilian Alexander Featherstonehaugh", by_name);
  EXPECT_EQ(format_address(ctx, by_name), "2:241/9");
}

TEST(Radix40, TableAndValuesOutsideIt) {
  const std::uint8_t fiv[] = {0x96, 0x84};
  EXPECT_EQ(radix40_unpack(fiv, 2), "FIV");
  // 39 * 1600 ends the word at once; 0xffff is outside the table; an odd byte is no word.
  const std::uint8_t odd[] = {0xc0, 0xf3, 0xff, 0xff, 0x96, 0x84, 0x01};
  EXPECT_EQ(radix40_unpack(odd, sizeof odd), "FIV");
  // 'E' then index 39: the word ends after its first character.
  const unsigned w = 1 * 1600 + 39 * 40;
  const std::uint8_t e39[] = {static_cast<std::uint8_t>(w & 0xff), static_cast<std::uint8_t>(w >> 8)};
  EXPECT_EQ(radix40_unpack(e39, 2), "E");
}

// Damaged files: the log line of the failure and "not found", never a read outside the
// files or an endless descent.
TEST_F(NodelistV7, DamagedFiles) {
  const std::vector<std::uint8_t> ndx = read_hex(kFixtures + "NODEX.NDX.hex");
  const std::vector<std::uint8_t> dat = read_hex(kFixtures + "NODEX.DAT.hex");
  auto with = [](std::vector<std::uint8_t> v, std::size_t at, std::vector<std::uint8_t> bytes) {
    std::copy(bytes.begin(), bytes.end(), v.begin() + static_cast<std::ptrdiff_t>(at));
    return v;
  };
  std::vector<std::uint8_t> loop = ndx;  // the root made an index block whose children are itself
  loop = with(loop, 512, {0x01, 0x00, 0x00, 0x00});
  loop = with(loop, 512 + 16 + 8, {0x01, 0x00, 0x00, 0x00});
  loop = with(loop, 512 + 12, {0x01, 0x00});
  struct Case {
    const char* what;
    std::vector<std::uint8_t> ndx, dat;
    const char* log;
  } cases[] = {
      {"block size not 512", with(ndx, 0, {0x00, 0x04}), dat, "Failed to read nodelist index"},
      {"root past the end", with(ndx, 2, {0x09, 0x00, 0x00, 0x00}), dat, "Failed to read nodelist index"},
      {"negative root", with(ndx, 2, {0xff, 0xff, 0xff, 0xff}), dat, "Failed to read nodelist index"},
      {"count past the block", with(ndx, 512 + 12, {0xff, 0x7f}), dat, "Failed to read nodelist index"},
      {"key outside the block", with(ndx, 512 + 16, {0xfe, 0x01}), dat, "Failed to read nodelist index"},
      {"negative key length", with(ndx, 512 + 18, {0xff, 0xff}), dat, "Failed to read nodelist index"},
      {"a block its own child", loop, dat, "Failed to read nodelist index"},
      {"record past the end", with(ndx, 512 + 20, {0x00, 0x10, 0x00, 0x00}), dat, "Unable to position to node record"},
      {"header cut", ndx, std::vector<std::uint8_t>(dat.begin(), dat.begin() + 10), "Not able to read node record"},
      {"phone past the end", ndx, with(dat, 15, {0xff}), "Not able to read node record"},
      {"short index", std::vector<std::uint8_t>(ndx.begin(), ndx.begin() + 100), dat, "Failed to read nodelist index"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_bytes(dir / "NODEX.NDX", c.ndx);
    write_bytes(dir / "NODEX.DAT", c.dat);
    t.clock.advance_ms(kNodelistCheckIntervalMs);  // a changed file is noticed within this
    t.out.out.clear();
    EXPECT_EQ(lookup(addr(2, 241, 5)), 0);
    EXPECT_TRUE(logged(c.log)) << t.out.out;
    EXPECT_EQ(node().net, 0);
  }
  std::remove((dir / "NODEX.NDX").c_str());
  t.clock.advance_ms(kNodelistCheckIntervalMs);
  t.out.out.clear();
  EXPECT_EQ(lookup(addr(2, 241, 5)), 0);
  EXPECT_TRUE(logged("Unable to open")) << t.out.out;
  // Our boss with BossPhone and BossPwd is made up, without the message.
  ctx.settings.boss_phone = "1-555-0100";
  ctx.settings.boss_pwd = "BOSSPW";
  t.out.out.clear();
  EXPECT_EQ(lookup(addr(2, 241, 0)), 1);
  EXPECT_FALSE(logged("Unable to open")) << t.out.out;
  EXPECT_EQ(node().phone, "1-555-0100");
}

// A held nodelist gives the same record, the same failure and its log line on every
// lookup of a key, until the files change.
TEST_F(NodelistV7, RepeatedLookupsAndChangedFiles) {
  auto entry = [](const char* phone) {
    test::V7Entry e;
    e.zone = 2, e.net = 241, e.node = 9, e.system = "Nine", e.sysop = "Ann Smith", e.phone = phone;
    return e;
  };
  install({entry("1-555-1")}, 0);
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(lookup(addr(2, 241, 9)), 1);
    EXPECT_EQ(node().phone, "1-555-1");
    EXPECT_EQ(node().name, "Nine");
    NetAddress by_name;
    find_node_by_name(ctx, "ANN SMITH", by_name);
    EXPECT_EQ(format_address(ctx, by_name), "2:241/9");
    EXPECT_EQ(node().phone, "1-555-1");
  }
  install({entry("1-555-2")}, 0);
  t.clock.advance_ms(kNodelistCheckIntervalMs);
  ASSERT_EQ(lookup(addr(2, 241, 9)), 1);
  EXPECT_EQ(node().phone, "1-555-2");
  NetAddress by_name;
  find_node_by_name(ctx, "Ann Smith", by_name);
  EXPECT_EQ(node().phone, "1-555-2");

  std::vector<std::uint8_t> ndx = read_hex(kFixtures + "NODEX.NDX.hex");
  ndx[512 + 21] = 0x10;  // the record of 2:241/5 past the end of the data file
  write_bytes(dir / "NODEX.NDX", ndx);
  write_bytes(dir / "NODEX.DAT", read_hex(kFixtures + "NODEX.DAT.hex"));
  t.clock.advance_ms(kNodelistCheckIntervalMs);
  for (int i = 0; i < 2; ++i) {
    t.out.out.clear();
    EXPECT_EQ(lookup(addr(2, 241, 5)), 0);
    EXPECT_TRUE(logged("Unable to position to node record")) << t.out.out;
    EXPECT_EQ(node().net, 0);
  }
}

// The plain reading of an index: every block entry by entry, as the format is searched
// (skip the keys below, take the equal ones with the subtrees left and right of them, stop
// at the first above). The offsets of the records found, or nothing when a block is
// damaged.
struct PlainSearch {
  const std::vector<std::uint8_t>& ndx;
  bool by_name;
  std::string name;            // case-folded
  std::int16_t address[4];
  std::vector<std::int32_t> found;
  bool damaged = false;

  static int i16(const std::uint8_t* p) { return static_cast<std::int16_t>(p[0] | p[1] << 8); }
  static std::int32_t i32(const std::uint8_t* p) {
    return static_cast<std::int32_t>(p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24);
  }
  int compare(const std::uint8_t* block, int off, int len) const {
    if (!by_name) {
      for (int i = 0; i < 4; ++i) {
        const int part = 2 * i + 2 <= len ? i16(block + off + 2 * i) : 0;
        if (part != address[i]) return part < address[i] ? -1 : 1;
      }
      return 0;
    }
    const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(len), name.size());
    for (std::size_t i = 0; i < n; ++i) {
      const int a = std::toupper(block[static_cast<std::size_t>(off) + i]), b = static_cast<unsigned char>(name[i]);
      if (a != b) return a < b ? -1 : 1;
    }
    return 0;
  }
  void descend(std::int32_t b, int depth) {
    if (damaged || depth > kV7MaxDepth || b < 0 || (static_cast<std::size_t>(b) + 1) * kV7BlockSize > ndx.size()) {
      damaged = true;
      return;
    }
    const std::uint8_t* blk = ndx.data() + static_cast<std::size_t>(b) * kV7BlockSize;
    const std::int32_t first = i32(blk);
    const bool leaf = first == kV7LeafMark;
    const int count = i16(blk + 12);
    const std::size_t esize = leaf ? kV7LeafEntrySize : kV7IndexEntrySize;
    if (count < 0 || kV7BlockHeader + static_cast<std::size_t>(count) * esize > kV7BlockSize) {
      damaged = true;
      return;
    }
    auto link = [&](int j) { return j < 0 ? first : i32(blk + kV7BlockHeader + static_cast<std::size_t>(j) * esize + (leaf ? 4 : 8)); };
    std::optional<std::int32_t> last;
    int c = 1, j = 0;
    for (; j < count; ++j) {
      const std::uint8_t* e = blk + kV7BlockHeader + static_cast<std::size_t>(j) * esize;
      const int off = i16(e), len = i16(e + 2);
      if (off < 0 || len < 0 || static_cast<std::size_t>(off + len) > kV7BlockSize) {
        damaged = true;
        return;
      }
      c = compare(blk, off, len);
      if (c < 0) continue;
      if (c > 0) break;
      if (leaf) {
        found.push_back(link(j));
        continue;
      }
      if (last != link(j - 1)) descend(link(j - 1), depth + 1);
      descend(link(j), depth + 1);
      last = link(j);
    }
    if (!leaf && c != 0 && last != link(j - 1)) descend(link(j - 1), depth + 1);
  }
  std::vector<std::int32_t> run() {
    descend(i32(ndx.data() + 2), 0);
    if (damaged) found.clear();
    return found;
  }
};

// The searches, held in memory or read from the files, find what the plain reading finds
// in trees full of equal keys and of names that begin other names (where the entries
// equal to a name need not come together in a block), also when entries of a block were
// put out of order.
TEST_F(NodelistV7, SearchesFindWhatAnEntryByEntryReadingFinds) {
  const std::vector<std::string> words = {"A",  "AA",  "AB",  "ABA", "ABB",          "B",
                                          "BA", "BAB", "O'N", "Ab",  "ABABABABABAB", "ABABABABABBA"};
  for (unsigned seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    std::vector<test::V7Entry> entries;
    for (int i = 0; i < 150; ++i) {
      test::V7Entry e;
      e.zone = 1 + pick(2), e.net = pick(2) ? 1 + pick(3) : -1 - pick(2), e.node = pick(6);
      e.point_entry = pick(4) == 0;
      e.hub = e.point_entry ? 1 + pick(2) : 0;
      e.system = "S" + std::to_string(i);
      e.phone = std::to_string(i);
      auto word = [&] { return words[static_cast<std::size_t>(pick(static_cast<int>(words.size())))]; };
      e.sysop = pick(3) ? word() : word() + " " + word();
      entries.push_back(e);
    }
    test::V7Files f = test::build_v7_nodelist(entries, 2 + static_cast<int>(seed % 4));
    ASSERT_EQ(f.error, "");
    // Odd seeds put two entries of every fourth block out of order.
    if (seed % 2) {
      for (std::vector<std::uint8_t>* ndx : {&f.ndx, &f.sysop_ndx})
        for (std::size_t b = 1; b * kV7BlockSize < ndx->size(); b += 4) {
          std::uint8_t* blk = ndx->data() + b * kV7BlockSize;
          const std::size_t esize = PlainSearch::i32(blk) == kV7LeafMark ? kV7LeafEntrySize : kV7IndexEntrySize;
          if (PlainSearch::i16(blk + 12) >= 2) std::swap_ranges(blk + 16, blk + 16 + 4, blk + 16 + esize);
        }
    }
    ASSERT_TRUE(test::write_v7_nodelist(f, dir.path()));
    t.clock.advance_ms(kNodelistCheckIntervalMs);
    Version7MemorySource ndx(f.ndx), sysop_ndx(f.sysop_ndx), dat(f.dat);
    auto offsets = [](const Version7Result& r) {
      std::vector<std::int32_t> o;
      for (const Version7Record& rec : r.matches) o.push_back(rec.offset);
      return o;
    };
    std::vector<std::string> names = words;
    for (const std::string& w : words) names.push_back(w + ", " + words[w.size() % words.size()]);
    names.push_back("ABAB");
    // Typed as the sysops' names are listed, which the held index is searched by.
    for (const std::string& w : words) names.push_back(w + " " + words[(w.size() * 7) % words.size()]);
    auto plain_search = [&](std::string_view key) {
      PlainSearch plain{f.sysop_ndx, true, "", {}, {}};
      for (char ch : key) plain.name += static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      return plain.run();
    };
    for (const std::string& name : names) {
      SCOPED_TRACE(name);
      Version7Key k;
      k.by_name = true;
      k.name = name;
      EXPECT_EQ(offsets(version7_search(sysop_ndx, dat, k)), plain_search(name));
      // The held index, searched by the "Last, First" form: the first match is taken.
      char key[kV7SysopKeyMax];
      const std::vector<std::int32_t> want = plain_search({key, order_sysop_name(name, key, sizeof key)});
      NetAddress by_name;
      find_node_by_name(ctx, name, by_name);
      if (want.empty()) {
        EXPECT_EQ(by_name.net, -1);
      } else {
        Version7Failure why = Version7Failure::kNone;
        const auto first = version7_read_record(dat, static_cast<std::uint64_t>(want.front()), why);
        ASSERT_TRUE(first);
        EXPECT_EQ(by_name.zone, first->zone);
        EXPECT_EQ(by_name.net, first->net);
        EXPECT_EQ(by_name.node, first->node);
      }
    }
    for (int zone = 1; zone <= 2; ++zone)
      for (int net = -2; net <= 3; ++net)
        for (int node = 0; node < 6; ++node)
          for (int point = 0; point <= 2; ++point) {
            PlainSearch plain{f.ndx, false, "", {static_cast<std::int16_t>(zone), static_cast<std::int16_t>(net),
                                                 static_cast<std::int16_t>(node), static_cast<std::int16_t>(point)}, {}};
            const std::vector<std::int32_t> want = plain.run();
            Version7Key k;
            k.zone = static_cast<std::int16_t>(zone), k.net = static_cast<std::int16_t>(net);
            k.node = static_cast<std::int16_t>(node), k.point = static_cast<std::int16_t>(point);
            ASSERT_EQ(offsets(version7_search(ndx, dat, k)), want) << zone << ":" << net << "/" << node << "." << point;
            NetAddress a = addr(zone, net, node, point);
            t.out.out.clear();
            ASSERT_EQ(version7_find_node(ctx, a, 0), want.empty() ? 0 : 1);
            if (!want.empty()) {
              Version7Failure why = Version7Failure::kNone;
              EXPECT_EQ(this->node().phone, version7_read_record(dat, static_cast<std::uint64_t>(want.front()), why)->phone);
              EXPECT_EQ(ctx.nodelist.found_net, net);
            }
          }
  }
}

// The files the mailer holds in memory, damaged at random: every lookup by address and by
// name ends, in bounds (the sanitizer build checks), with a record or with nothing; a
// record found is one the data file holds.
TEST_F(NodelistV7, HeldFilesDamagedAtRandomAreSearchedInBounds) {
  std::vector<test::V7Entry> entries;
  for (int n = 1; n <= 120; ++n) {
    test::V7Entry e;
    e.zone = 2, e.net = 240 + n % 3, e.node = n, e.system = "Sys" + std::to_string(n);
    e.sysop = "Op" + std::to_string(n % 17) + " Name" + std::to_string(n % 5);
    e.phone = "1-555-" + std::to_string(n);
    e.point_entry = n % 9 == 0, e.hub = n % 9 == 0 ? 1 : 0;
    entries.push_back(e);
  }
  const test::V7Files clean = test::build_v7_nodelist(entries, 4);
  ASSERT_EQ(clean.error, "");
  std::mt19937 rng(2026);
  for (int round = 0; round < 150; ++round) {
    SCOPED_TRACE(round);
    test::V7Files f = clean;
    for (std::vector<std::uint8_t>* file : {&f.ndx, &f.sysop_ndx, &f.dat})
      for (int k = static_cast<int>(rng() % 6); k > 0 && !file->empty(); --k) {
        const std::size_t at = rng() % file->size();
        (*file)[at] = static_cast<std::uint8_t>(rng() % 3 == 0 ? 0xFF : rng());
      }
    if (round % 10 == 0) f.dat.resize(f.dat.size() / 2);  // cut short as well
    ASSERT_TRUE(test::write_v7_nodelist(f, dir.path()));
    t.clock.advance_ms(kNodelistCheckIntervalMs);
    for (const test::V7Entry& e : entries) {
      NetAddress a = addr(e.zone, e.net, e.node, e.point_entry ? e.hub : 0);
      if (version7_find_node(ctx, a, 0) == 1) {
        EXPECT_LE(node().phone.size(), 39u);
        EXPECT_LE(node().name.size(), 33u);
      } else {
        EXPECT_EQ(node().net, 0);
        EXPECT_EQ(node().phone, "");
      }
      NetAddress by_name;
      find_node_by_name(ctx, e.sysop, by_name);
      if (by_name.net == -1) {
        EXPECT_EQ(node().phone, "");
      }
    }
  }
}

// A hostile sysop index: index blocks of keys of length 0, which every name matches, over
// 1,681 leaves of 40 names each, so that every search reads all 1,723 blocks. The mailer
// gives up tabling its keys within its budget and searches each name as before: every
// listed name is found, an unlisted one is not, and the first lookup ends.
TEST_F(NodelistV7, AnIndexEverySearchReadsWholeIsSearchedAndFindsItsNames) {
  install(hand_entries(), 0);  // the data file: a record at offset 0
  constexpr int kFan = 40;
  constexpr std::size_t kBlocks = 1 + 1 + (kFan + 1) + (kFan + 1) * (kFan + 1);  // control, root, index, leaves
  std::vector<std::uint8_t> ndx(kBlocks * kV7BlockSize, 0);
  auto put16 = [](std::uint8_t* p, int v) { p[0] = static_cast<std::uint8_t>(v), p[1] = static_cast<std::uint8_t>(v >> 8); };
  auto put32 = [&](std::uint8_t* p, std::int32_t v) { put16(p, v & 0xFFFF), put16(p + 2, (v >> 16) & 0xFFFF); };
  std::int32_t blocks = 1;
  auto add_block = [&] { return blocks++; };
  auto name_of = [](int i) {
    std::string n(4, 'A');
    for (int k = 3; k >= 0; --k, i /= 26) n[static_cast<std::size_t>(k)] = static_cast<char>('A' + i % 26);
    return n;
  };
  int names = 0;
  auto leaf = [&] {
    const std::int32_t b = add_block();
    std::uint8_t* p = ndx.data() + static_cast<std::size_t>(b) * kV7BlockSize;
    put32(p, kV7LeafMark);
    put16(p + 12, kFan);
    for (int j = 0; j < kFan; ++j, ++names) {
      std::uint8_t* e = p + kV7BlockHeader + static_cast<std::size_t>(j) * kV7LeafEntrySize;
      const int key_at = static_cast<int>(kV7BlockHeader + kFan * kV7LeafEntrySize) + 4 * j;
      put16(e, key_at), put16(e + 2, 4), put32(e + 4, 0);
      std::memcpy(p + key_at, name_of(names).data(), 4);
    }
    return b;
  };
  auto index_block = [&](auto&& child) {
    const std::int32_t b = add_block();
    const std::int32_t first = child();
    std::vector<std::int32_t> links;
    for (int j = 0; j < kFan; ++j) links.push_back(child());
    std::uint8_t* p = ndx.data() + static_cast<std::size_t>(b) * kV7BlockSize;
    put32(p, first);
    put16(p + 12, kFan);
    for (int j = 0; j < kFan; ++j) {
      std::uint8_t* e = p + kV7BlockHeader + static_cast<std::size_t>(j) * kV7IndexEntrySize;
      put16(e, 0), put16(e + 2, 0), put32(e + 8, links[static_cast<std::size_t>(j)]);
    }
    return b;
  };
  const std::int32_t root = index_block([&] { return index_block(leaf); });
  put16(ndx.data(), static_cast<int>(kV7BlockSize));
  put32(ndx.data() + 2, root);
  ASSERT_EQ(static_cast<std::size_t>(blocks), kBlocks);
  write_bytes(dir / "SYSOP.NDX", ndx);

  for (int i : {0, 1, 977, names - 1}) {
    SCOPED_TRACE(name_of(i));
    NetAddress by_name;
    find_node_by_name(ctx, name_of(i), by_name);
    EXPECT_EQ(format_address(ctx, by_name), "2:241/5");
    EXPECT_EQ(node().phone, "49-30-555");
  }
  NetAddress by_name;
  find_node_by_name(ctx, "ZZZZ", by_name);
  EXPECT_EQ(by_name.net, -1);
}

// ---------------------------------------------------------------------------------------
// The chooser.

struct ScriptedChooser {
  std::vector<int> keys;
  std::size_t next = 0;
  std::size_t shown_top = 0, shown_selected = 0, shows = 0, lines = 0;
  bool closed = false;
  ChooserHooks hooks() {
    ChooserHooks h;
    h.show = [this](Context&, const std::vector<SysopChoice>& l, std::size_t top, std::size_t sel) {
      shown_top = top;
      shown_selected = sel;
      lines = l.size();
      ++shows;
    };
    h.close_window = [this](Context&) { closed = true; };
    h.read_key = [this](Context&) { return next < keys.size() ? keys[next++] : -1; };
    return h;
  }
};

class Chooser : public NodelistV7 {
 protected:
  void SetUp() override {
    std::vector<test::V7Entry> entries;
    for (int n = 1; n <= 15; ++n) {
      test::V7Entry e;
      e.zone = 2, e.net = 241, e.node = n, e.rate = 9600, e.modem = 2;
      e.sysop = "Jane Doe";
      e.system = "S";
      e.flags = n == 1 ? kNodeFlagCM : 0;
      if (n == 2) e.password = "PW";
      entries.push_back(e);
    }
    test::V7Entry p;
    p.zone = 2, p.net = 241, p.node = 15, p.point_entry = true, p.hub = 7, p.sysop = "Jane Doe", p.rate = 2400;
    entries.push_back(p);
    install(entries, 4);
  }
};

TEST_F(Chooser, MoreThanTwelveMatchesScrollAndEnterChooses) {
  ScriptedChooser s;
  for (int i = 0; i < 15; ++i) s.keys.push_back(kKeyDown);
  s.keys.push_back(kKeyUp);
  s.keys.push_back(kKeyEnter);
  std::string text = "  jane doe";
  EXPECT_EQ(choose_node_by_sysop(ctx, text, s.hooks()), 0);
  EXPECT_EQ(s.lines, 16u);
  EXPECT_EQ(s.shown_selected, 14u);
  EXPECT_EQ(s.shown_top, 4u);  // scrolled down to the last line, then one up
  EXPECT_EQ(text, " 2:241/15.0");
  EXPECT_TRUE(s.closed);

  ScriptedChooser last;
  for (int i = 0; i < 20; ++i) last.keys.push_back(kKeyDown);
  last.keys.push_back('\r');
  text = "Jane Doe";
  EXPECT_EQ(choose_node_by_sysop(ctx, text, last.hooks()), 0);
  EXPECT_EQ(text, " 2:241/15.7");  // the point entry shows its point
}

TEST_F(Chooser, EscapeLeavesALineByteAndATimeOutChoose) {
  ScriptedChooser esc;
  esc.keys = {kKeyDown, kKeyEscape};
  std::string text = "Jane Doe";
  EXPECT_EQ(choose_node_by_sysop(ctx, text, esc.hooks()), 1);
  EXPECT_TRUE(esc.closed);

  // A byte on the line (a call coming in): the selected line is taken at once.
  ScriptedChooser call;
  call.keys = {kKeyDown};
  int looks = 0;
  ctx.idle.byte_waiting = [&](Context&) { return ++looks > 2; };
  text = "Jane Doe";
  EXPECT_EQ(choose_node_by_sysop(ctx, text, call.hooks()), 0);
  EXPECT_EQ(text, " 2:241/2.0");
  ctx.idle.byte_waiting = nullptr;

  // A minute without a key takes the selected line.
  ScriptedChooser quiet;
  text = "Jane Doe";
  EXPECT_EQ(choose_node_by_sysop(ctx, text, quiet.hooks()), 0);
  EXPECT_EQ(text, " 2:241/1.0");

  // An address is no name; an unknown name finds nothing.
  text = " 2:241/5";
  EXPECT_EQ(choose_node_by_sysop(ctx, text, quiet.hooks()), 0);
  EXPECT_EQ(text, " 2:241/5");
  text = "Nobody";
  EXPECT_EQ(choose_node_by_sysop(ctx, text, quiet.hooks()), 1);
}

TEST(SysopChoiceLines, DetailsColumns) {
  Version7Record r;
  r.zone = 2, r.net = 241, r.node = 5, r.rate = 9600, r.modem = 4, r.flags = kNodeFlagCM, r.password = "x";
  r.sysop = "Jane Doe";
  auto l = sysop_choices({r});
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0].address, " 2:241/5.0");
  EXPECT_EQ(l[0].details, "  CM   9600    4  +");
}

}  // namespace
}  // namespace sv
