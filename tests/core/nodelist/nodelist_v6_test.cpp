#include "core/nodelist/nodelist_v6.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/context.h"
#include "tests/support/test_context.h"
#include "tests/tools/nodelist_v6_writer.h"

namespace sv {
namespace {

using test::TempDir;
using test::TestContext;

const std::string kFixtures = std::string(SV_SOURCE_DIR) + "/tests/core/nodelist/fixtures/";

using test::read_hex;
using test::write_bytes;

std::vector<std::uint8_t> bytes_of_hex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size();) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<std::uint8_t>(std::stoul(std::string(hex.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}


NetAddress addr(int zone, int net, int node, int point = 0, const char* domain = nullptr) {
  return NetAddress{static_cast<std::int16_t>(zone), static_cast<std::int16_t>(net),
                    static_cast<std::int16_t>(node), static_cast<std::int16_t>(point), domain};
}

class NodelistV6 : public ::testing::Test {
 protected:
  NodelistV6() {
    ctx.messages.set_for_test(86, "*Processing node %s -- %s.");
    ctx.messages.set_for_test(87, "!Couldn't find Address: %s");
    ctx.messages.set_for_test(89, "!No BOSS in the nodelist.");
    ctx.messages.set_for_test(90, "!Unable to open %s.");
    ctx.messages.set_for_test(91, "!Unable to allocate memory for Nodelist Index.");
    ctx.messages.set_for_test(92, "!Failed to read nodelist index into memory.");
    ctx.messages.set_for_test(93, "!Unable to position to node record in %s.");
    ctx.messages.set_for_test(94, "!Not able to read node record from %s.");
    ctx.messages.set_for_test(343, " Nodelist index refresh necessary.");
    Settings& s = ctx.settings;
    s.nodelist = dir.path() + "\\";
    s.nodelist_base = "NODELIST";
    s.own_addresses[0] = addr(2, 241, 1);
    s.real_address = s.own_addresses[0];
    s.boss = addr(2, 241, 0);
    s.baud = 9600;
    s.normal_limits.max_requests = 1;
    s.known_limits.max_requests = 2;
    s.prot_limits.max_requests = 3;
  }

  void install_hand_fixture(const std::string& base = "NODELIST") {
    write_bytes(dir / (base + ".IDX"), read_hex(kFixtures + "NODELIST.IDX.hex"));
    write_bytes(dir / (base + ".DAT"), read_hex(kFixtures + "NODELIST.DAT.hex"));
    std::filesystem::copy_file(kFixtures + "FIDOUSER.LST", dir / "FIDOUSER.LST",
                               std::filesystem::copy_options::overwrite_existing);
  }

  int lookup(NetAddress a, int verbose = 0) { return nodelist_lookup(ctx, a, verbose); }
  const NodeRecord& node() const { return ctx.nodelist.current_node; }
  // The log lines shown so far, each as its mark and text and a line end.
  std::string log() const {
    std::string lines;
    std::size_t at = 0;
    const std::string& o = t.out.out;
    while ((at = o.find("\r\n", at)) != std::string::npos) {
      at += 2;
      std::size_t end = o.find("\r\n", at);
      std::string chunk = o.substr(at, end == std::string::npos ? std::string::npos : end - at);
      // "%c %8s Sorv %s": the mark, the time, then the text.
      if (chunk.size() >= 16) lines += chunk[0] + chunk.substr(16) + "\n";
    }
    return lines;
  }
  void clear_log() { t.out.out.clear(); }

  TestContext t;
  Context& ctx = t.ctx;
  TempDir dir;
};

// One record laid out from the record table: 2:241/5, cost 25, "Five Node", "49-30-555",
// "Berlin", password "SECRET12" filling its field, real cost 3, hub 1, 9600 bit/s,
// modem 4, CM.
constexpr std::string_view kGoldenRecord =
    "f100 0500 1900"
    " 46697665204e6f6465 00000000000000000000000000000000000000000000000000"
    " 34392d33302d353535 00000000000000000000000000000000000000000000000000000000000000"
    " 4265726c696e 000000000000000000000000000000000000000000000000"
    " 5345435245543132"
    " 0300 0100 20 04 1000 0000";

TEST(NodeRecordCodec, GoldenHex) {
  std::vector<std::uint8_t> golden = bytes_of_hex(kGoldenRecord);
  ASSERT_EQ(golden.size(), NodeRecord::kSize);
  auto n = NodeRecord::decode(golden.data(), golden.size());
  ASSERT_TRUE(n);
  EXPECT_EQ(n->net, 241);
  EXPECT_EQ(n->node, 5);
  EXPECT_EQ(n->cost, 25);
  EXPECT_EQ(n->name, "Five Node");
  EXPECT_EQ(n->phone, "49-30-555");
  EXPECT_EQ(n->city, "Berlin");
  EXPECT_EQ(n->password, "SECRET12");
  EXPECT_EQ(n->real_cost, 3);
  EXPECT_EQ(n->hub, 1);
  EXPECT_EQ(n->baud, 0x20);
  EXPECT_EQ(n->modem, 4);
  EXPECT_EQ(n->flags, kNodeFlagCM);
  auto e = n->encode();
  EXPECT_EQ(std::vector<std::uint8_t>(e.begin(), e.end()), golden);

  EXPECT_FALSE(NodeRecord::decode(golden.data(), NodeRecord::kSize - 1));
}

TEST(NodeRecordCodec, FullFieldsAndReservedBytes) {
  std::vector<std::uint8_t> b(NodeRecord::kSize, 0);
  for (std::size_t i = 6; i < 40; ++i) b[i] = 'N';  // name without a terminator
  b[126] = 0xab;                                    // reserved, not read
  auto n = NodeRecord::decode(b.data(), b.size());
  ASSERT_TRUE(n);
  EXPECT_EQ(n->name, std::string(34, 'N'));
  EXPECT_EQ(n->phone, "");  // the name does not run into the phone
  auto e = n->encode();
  EXPECT_EQ(e[38], 'N');
  EXPECT_EQ(e[39], 0);  // written back terminated
  EXPECT_EQ(e[126], 0);
}

struct Case {
  NetAddress a;
  int result;
  const char* name;  // expected system name when found
  int found_zone;
  int found_net;
};

TEST_F(NodelistV6, HandWrittenFixtureLookups) {
  install_hand_fixture();
  const Case cases[] = {
      {addr(2, 241, 5), 1, "Five Node", 2, 241},
      {addr(2, 241, 0), 1, "Net 241 Host", 2, 241},          // the host
      {addr(2, 2, 0), 1, "Zone 2 Coordination", 2, 2},       // the zone's own entry
      {addr(2, 241, 5, 3), 1, "Point Three", 2, -1},         // past another point of 241/5
      {addr(2, 241, 5, 1), 1, "Pw1", 2, -1},
      {addr(2, 241, 7, 3), 1, "Seven Three", 2, -1},
      {addr(2, 241, 9, 3), 0, "", 0, 0},                      // 241/7 stands between
      {addr(1, 241, 5), 1, "Other Zone Five", 1, 241},
      {addr(2, 241, 6), 0, "", 0, 0},
      {addr(3, 241, 5), 0, "", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(format_address(ctx, c.a));
    EXPECT_EQ(lookup(c.a), c.result);
    EXPECT_EQ(node().name, c.result ? c.name : node().name);
    if (!c.result) {
      EXPECT_EQ(node().net, 0);
      EXPECT_EQ(node().node, 0);
    }
    EXPECT_EQ(ctx.nodelist.found_zone, c.found_zone);
    EXPECT_EQ(ctx.nodelist.found_net, c.found_net);
  }
  EXPECT_EQ(ctx.nodelist.v6.stride, 132u);
  EXPECT_EQ(log(), "");

  // Every field of a full record, through the stride and past its padding.
  ASSERT_EQ(lookup(addr(2, 241, 5)), 1);
  EXPECT_EQ(node().phone, "49-30-555");
  EXPECT_EQ(node().city, "Berlin");
  EXPECT_EQ(node().password, "SECRET12");
  EXPECT_EQ(node().cost, 25);
  EXPECT_EQ(node().real_cost, 3);
  EXPECT_EQ(node().hub, 1);
  EXPECT_EQ(node().baud * 300, 9600);
  EXPECT_EQ(node().modem, 4);
  EXPECT_EQ(node().flags, kNodeFlagCM);
  ASSERT_EQ(lookup(addr(1, 241, 5)), 1);
  EXPECT_EQ(node().phone, "1-555-0105");
  EXPECT_EQ(node().real_cost, 1);
  EXPECT_EQ(node().baud * 300, 19200);
}

TEST_F(NodelistV6, ZoneZeroAndNoZones) {
  install_hand_fixture();
  // A zone of 0 is our main zone.
  NetAddress a = addr(0, 241, 5);
  EXPECT_EQ(nodelist_lookup(ctx, a, 0), 1);
  EXPECT_EQ(a.zone, 2);
  EXPECT_EQ(node().name, "Five Node");
  // With NoZones the zone markers do not restrict the search: zone 1's 241/5 is
  // preceded by zone 2's.
  ctx.settings.no_zones = 1;
  EXPECT_EQ(lookup(addr(1, 241, 5)), 1);
  EXPECT_EQ(node().name, "Five Node");
  EXPECT_EQ(ctx.nodelist.found_zone, 2);
}

TEST_F(NodelistV6, GeneratedNodelist) {
  const char* text =
      "; test net\n"
      "Zone,2,Europe,Brussels,Zone_Coord,32-2-1,9600,CM\n"
      "Host,241,Berlin_Net,Berlin,Host_Sysop,49-30-1,2400\n"
      ",5,Five_Node,Berlin,John_Smith,49-30-555,9600,CM,XA\n"
      "!password SECRET12\n"
      "!cost 25 3\n"
      "!modem 4\n"
      "Point,3,Point_Three,Berlin,Alice_Jones,-Unpublished-,2400\n"
      "Pvt,7,Seven,Berlin,Bob_Miller,-Unpublished-,300\n"
      "Zone,1,America,Boston,Z1_Coord,1-555-1,9600\n"
      "Host,241,Boston_Net,Boston,H_Sysop,1-555-2,9600\n"
      ",5,Other_Five,Boston,Eva_Weber,1-555-0105,19200\n";
  test::TextNodelist n = test::compile_text_nodelist(text, 140);
  ASSERT_EQ(n.error, "");
  ASSERT_TRUE(test::write_text_nodelist(n, dir.path()));

  ASSERT_EQ(lookup(addr(2, 241, 5)), 1);
  EXPECT_EQ(node().name, "Five Node");
  EXPECT_EQ(node().password, "SECRET12");
  EXPECT_EQ(node().cost, 25);
  EXPECT_EQ(node().real_cost, 3);
  EXPECT_EQ(node().modem, 4);
  EXPECT_EQ(node().flags, kNodeFlagCM);
  EXPECT_EQ(node().baud * 300, 9600);
  EXPECT_EQ(ctx.nodelist.v6.stride, 140u);
  ASSERT_EQ(lookup(addr(2, 241, 5, 3)), 1);
  EXPECT_EQ(node().name, "Point Three");
  ASSERT_EQ(lookup(addr(2, 241, 7)), 1);
  EXPECT_EQ(node().flags, 0);
  ASSERT_EQ(lookup(addr(1, 241, 5)), 1);
  EXPECT_EQ(node().name, "Other Five");
  ASSERT_EQ(lookup(addr(2, 241, 0)), 1);
  EXPECT_EQ(node().name, "Berlin Net");
  EXPECT_EQ(lookup(addr(2, 241, 8)), 0);

  NetAddress by_name;
  fidouser_find_sysop(ctx, "john smith", by_name);
  EXPECT_TRUE(same_address(by_name, addr(2, 241, 5))) << format_address(ctx, by_name);
  fidouser_find_sysop(ctx, "Alice Jones", by_name);
  EXPECT_TRUE(same_address(by_name, addr(2, 241, 5, 3))) << format_address(ctx, by_name);
}

TEST_F(NodelistV6, GeneratorProgramWritesTheSameFiles) {
  const char* text =
      "Zone,2,Europe,Brussels,Zone_Coord,32-2-1,9600,CM\n"
      "Host,241,Berlin_Net,Berlin,Host_Sysop,49-30-1,2400\n"
      ",5,Five_Node,Berlin,John_Smith,49-30-555,9600,CM\n";
  dir.write("net.txt", text);
  dir.mkdir("out");
  std::string cmd = std::string(SV_BINARY_DIR) + "/make_nodelist_v6 " + (dir / "net.txt") + " " +
                    (dir / "out") + " NODELIST 130";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  test::TextNodelist n = test::compile_text_nodelist(text, 130);
  EXPECT_EQ(dir.read("out/NODELIST.IDX"), std::string(n.idx.begin(), n.idx.end()));
  EXPECT_EQ(dir.read("out/NODELIST.DAT"), std::string(n.dat.begin(), n.dat.end()));
  EXPECT_EQ(dir.read("out/FIDOUSER.LST"), n.fidouser);
}

TEST_F(NodelistV6, VerboseLogsAnUnlistedNode) {
  install_hand_fixture();
  EXPECT_EQ(lookup(addr(2, 241, 6), 0), 0);
  EXPECT_EQ(log(), "");
  EXPECT_EQ(lookup(addr(2, 241, 6), 1), 0);
  EXPECT_EQ(log(), "!Couldn't find Address: 2:241/6\n");
}

TEST_F(NodelistV6, RequestLimitsFollowTheNode) {
  install_hand_fixture();
  struct {
    NetAddress a;
    int max_requests;
  } cases[] = {
      {addr(2, 241, 5), 3},   // listed with a password: Prot
      {addr(2, 241, 0), 2},   // listed without: Known
      {addr(2, 241, 6), 1},   // unlisted: normal
  };
  for (auto& c : cases) {
    ctx.run.session_limits.max_requests = 99;
    lookup(c.a);
    EXPECT_EQ(ctx.run.session_limits.max_requests, c.max_requests) << format_address(ctx, c.a);
  }
}

TEST_F(NodelistV6, BossListedTakesBossPhoneAndPassword) {
  install_hand_fixture();
  ctx.settings.boss = addr(2, 241, 5);
  ctx.settings.boss_phone = "00-11-22";
  ctx.settings.boss_pwd = "NEWPW";
  EXPECT_EQ(lookup(addr(2, 241, 5)), 1);
  EXPECT_EQ(node().name, "Five Node");
  EXPECT_EQ(node().phone, "00-11-22");
  EXPECT_EQ(node().password, "NEWPW");
  // Values of two characters or less do not count.
  ctx.settings.boss_phone = "xx";
  ctx.settings.boss_pwd = "PASSWORD-TOO-LONG";
  EXPECT_EQ(lookup(addr(2, 241, 5)), 1);
  EXPECT_EQ(node().phone, "49-30-555");
  EXPECT_EQ(node().password, "PASSWORD");
}

TEST_F(NodelistV6, BossUnlisted) {
  // No nodelist files at all: with both BossPhone and BossPwd the boss is made up, and
  // the missing index is not reported.
  ctx.settings.boss = addr(2, 241, 99);
  ctx.settings.boss_phone = "00-11-22";
  ctx.settings.boss_pwd = "BOSSPW";
  EXPECT_EQ(lookup(addr(2, 241, 99)), 1);
  EXPECT_EQ(node().name, "Sorvathmail's Boss");
  EXPECT_EQ(node().city, "Somewhere out There");
  EXPECT_EQ(node().net, 241);
  EXPECT_EQ(node().node, 99);
  EXPECT_EQ(node().flags, kNodeFlagCM);
  EXPECT_EQ(node().baud, 32);
  EXPECT_EQ(node().modem, 0);
  EXPECT_EQ(node().phone, "00-11-22");
  EXPECT_EQ(node().password, "BOSSPW");
  EXPECT_EQ(log(), "");
  // A point of the boss is not made up.
  EXPECT_EQ(lookup(addr(2, 241, 99, 4)), 0);

  // With only one of them the boss is missing.
  install_hand_fixture();
  clear_log();
  ctx.settings.boss_pwd.reset();
  EXPECT_EQ(lookup(addr(2, 241, 99)), 0);
  EXPECT_EQ(log(), "!No BOSS in the nodelist.\n");
}

TEST_F(NodelistV6, CurMudgeonRefusesStrangersDuringACall) {
  install_hand_fixture();
  ctx.settings.cur_mudgeon = 1;
  bool carrier = true;
  ctx.log.carrier_present = [&](Context&) { return carrier; };
  EXPECT_EQ(lookup(addr(1, 100, 1)), -1);    // another zone and net
  EXPECT_EQ(lookup(addr(2, 100, 1)), -1);    // our zone, another net
  EXPECT_EQ(lookup(addr(2, 241, 77)), 0);    // our zone and net
  EXPECT_EQ(lookup(addr(1, 100, 9999)), 0);  // node 9999 is let through
  EXPECT_EQ(lookup(addr(1, 241, 5)), 1);     // listed
  carrier = false;
  EXPECT_EQ(lookup(addr(1, 100, 1)), 0);
}

TEST_F(NodelistV6, PresentedAka) {
  install_hand_fixture();
  Settings& s = ctx.settings;
  s.own_addresses[0] = addr(1, 100, 1);
  s.own_addresses[1] = addr(2, 241, 5, 7);  // a point of 2:241/5
  s.own_addresses[2] = addr(1, 241, 2);
  s.own_addresses[3] = addr(2, 300, 1);
  struct {
    NetAddress a;
    int aka;
  } cases[] = {
      {addr(2, 241, 5), 1},  // our point address under the node looked up
      {addr(1, 241, 5), 2},  // zone and net
      {addr(2, 241, 0), 3},  // the zone only: the first address of zone 2 that counts
      {addr(3, 1, 1), 0},    // not listed: the first
  };
  for (auto& c : cases) {
    ctx.run.presented_aka = -1;
    lookup(c.a);
    EXPECT_EQ(ctx.run.presented_aka, c.aka) << format_address(ctx, c.a);
  }
}

TEST_F(NodelistV6, ChangedIndexIsReadAgain) {
  install_hand_fixture();
  ASSERT_EQ(lookup(addr(2, 241, 6)), 0);
  ASSERT_TRUE(ctx.nodelist.v6.loaded);
  // A new nodelist with 2:241/6 in it, of another size.
  test::TextNodelist n = test::compile_text_nodelist(
      "Zone,2,Europe,Brussels,Z,1,9600\nHost,241,Net,Berlin,H,2,9600\n,6,Six,Berlin,S,3,9600\n");
  ASSERT_TRUE(test::write_text_nodelist(n, dir.path()));
  EXPECT_EQ(nodelist_check_index(ctx), 1);
  EXPECT_EQ(log(), " Nodelist index refresh necessary.\n");
  EXPECT_EQ(nodelist_check_index(ctx), 0);
  EXPECT_EQ(lookup(addr(2, 241, 6)), 1);
  EXPECT_EQ(node().name, "Six");
}

TEST_F(NodelistV6, DomainsChooseTheNodelist) {
  install_hand_fixture();
  const char* fido = ctx.domains.add("fidonet", "fidonet", "");
  const char* other = ctx.domains.add("othernet", "othernt", "OTHERNL");
  ctx.settings.real_address.domain = fido;
  test::TextNodelist n = test::compile_text_nodelist(
      "Zone,2,Other,X,Z,1,9600\nHost,241,Net,X,H,2,9600\n,5,Other_Net_Five,X,S,3,9600\n");
  ASSERT_TRUE(test::write_text_nodelist(n, dir.path(), "OTHERNL"));
  ASSERT_EQ(lookup(addr(2, 241, 5, 0, other)), 1);
  EXPECT_EQ(node().name, "Other Net Five");
  ASSERT_EQ(lookup(addr(2, 241, 5)), 1);  // no domain: ours
  EXPECT_EQ(node().name, "Five Node");
  ASSERT_EQ(lookup(addr(2, 241, 5, 0, fido)), 1);
  EXPECT_EQ(node().name, "Five Node");

  // A zone without a domain of its own may be given one by DomainKludge.
  ctx.domains.kludges.push_back({2, 1});
  EXPECT_EQ(nodelist_select_domain(ctx, addr(2, 241, 5)), 1);
  EXPECT_EQ(ctx.nodelist.lookup_domain, other);
  EXPECT_EQ(ctx.nodelist.base_name, "OTHERNL");
  EXPECT_EQ(nodelist_select_domain(ctx, addr(1, 241, 5)), 1);
  EXPECT_EQ(ctx.nodelist.lookup_domain, fido);
  EXPECT_EQ(ctx.nodelist.base_name, "NODELIST");
}

TEST_F(NodelistV6, ZoneOfAnotherDomainWithoutADomainText) {
  // Zone 3 is othernet's by DomainKludge; an address of it that names no domain is
  // looked up in othernet's list and answered with our othernet address, whichever
  // list was loaded before.
  install_hand_fixture();
  const char* fido = ctx.domains.add("fidonet", "fidonet", "");
  const char* other = ctx.domains.add("othernet", "othernt", "OTHERNL");
  ctx.domains.kludges.push_back({3, 1});
  ctx.settings.real_address.domain = fido;
  ctx.settings.own_addresses[1] = addr(3, 5, 9, 0, other);
  test::TextNodelist n = test::compile_text_nodelist(
      "Zone,3,Other,X,Z,1,9600\nHost,5,Net,X,H,2,9600\n,1,Three_Five_One,X,S,3,9600\n");
  ASSERT_TRUE(test::write_text_nodelist(n, dir.path(), "OTHERNL"));

  ASSERT_EQ(lookup(addr(2, 241, 5)), 1);  // loads our own list
  EXPECT_EQ(ctx.run.presented_aka, 0);
  ASSERT_EQ(lookup(addr(3, 5, 1)), 1);
  EXPECT_EQ(node().name, "Three Five One");
  EXPECT_EQ(ctx.run.presented_aka, 1);
  ASSERT_EQ(lookup(addr(2, 241, 5)), 1);  // and back
  EXPECT_EQ(node().name, "Five Node");
}

// Damaged files: a '!' line and no match, never a read outside the files.
TEST_F(NodelistV6, DamagedFiles) {
  std::vector<std::uint8_t> idx = read_hex(kFixtures + "NODELIST.IDX.hex");
  std::vector<std::uint8_t> dat = read_hex(kFixtures + "NODELIST.DAT.hex");
  auto cut = [](std::vector<std::uint8_t> v, std::size_t n) {
    v.resize(n);
    return v;
  };
  struct {
    const char* what;
    std::optional<std::vector<std::uint8_t>> idx, dat;
    const char* log_start;
  } cases[] = {
      {"index missing", std::nullopt, dat, "!Unable to open "},
      {"data file missing", idx, std::nullopt, "!Unable to open "},
      {"empty index", std::vector<std::uint8_t>{}, dat, "!Nodelist index "},
      {"partial index entry", [&] { auto v = idx; v.push_back(0); return v; }(), dat, "!Nodelist index "},
      {"data file shorter than its records", idx, cut(dat, 10 * 128 - 1), "!Nodelist data file "},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(dir / "NODELIST.IDX");
    std::filesystem::remove(dir / "NODELIST.DAT");
    if (c.idx) write_bytes(dir / "NODELIST.IDX", *c.idx);
    if (c.dat) write_bytes(dir / "NODELIST.DAT", *c.dat);
    nodelist_drop_index(ctx);
    clear_log();
    EXPECT_EQ(lookup(addr(2, 241, 5)), 0);
    EXPECT_EQ(log().rfind(c.log_start, 0), 0u) << log();
    EXPECT_EQ(node().net, 0);
  }
}

TEST_F(NodelistV6, DataFileCutAfterTheIndexWasRead) {
  install_hand_fixture();
  ASSERT_EQ(lookup(addr(2, 241, 5)), 1);
  // The index stays as it was; the data file loses its tail. The records in memory
  // answer until the files are compared again, at most a second later.
  std::filesystem::resize_file(dir / "NODELIST.DAT", 300);
  EXPECT_EQ(lookup(addr(2, 241, 7, 3)), 1);
  t.clock.advance_ms(kNodelistCheckIntervalMs);
  clear_log();
  EXPECT_EQ(lookup(addr(2, 241, 7, 3)), 0);
  EXPECT_EQ(log().rfind(" Nodelist index refresh necessary.\n!Nodelist data file ", 0), 0u) << log();
  EXPECT_EQ(node().net, 0);
}

TEST_F(NodelistV6, FilesAreComparedAtMostOnceASecondAndOncePerHold) {
  install_hand_fixture();
  ASSERT_EQ(lookup(addr(2, 241, 5)), 1);
  test::TextNodelist n = test::compile_text_nodelist(
      "Zone,2,Europe,Brussels,Z,1,9600\nHost,241,Net,Berlin,H,2,9600\n,5,New_Five,Berlin,S,3,9600\n");
  ASSERT_TRUE(test::write_text_nodelist(n, dir.path()));
  t.clock.advance_ms(kNodelistCheckIntervalMs - 1);
  ASSERT_EQ(lookup(addr(2, 241, 5)), 1);
  EXPECT_EQ(node().name, "Five Node");
  {
    // A rescan compares once when it starts, then never while it runs.
    NodelistCheckHold hold(ctx);
    ASSERT_EQ(lookup(addr(2, 241, 5)), 1);
    EXPECT_EQ(node().name, "New Five");
    test::TextNodelist o = test::compile_text_nodelist(
        "Zone,2,Europe,Brussels,Z,1,9600\nHost,241,Net,Berlin,H,2,9600\n,5,Other_Five,Berlin,S,3,9600\n,6,Six,B,S,4,9600\n");
    ASSERT_TRUE(test::write_text_nodelist(o, dir.path()));
    t.clock.advance_ms(5 * kNodelistCheckIntervalMs);
    ASSERT_EQ(lookup(addr(2, 241, 5)), 1);
    EXPECT_EQ(node().name, "New Five");
  }
  ASSERT_EQ(lookup(addr(2, 241, 5)), 1);
  EXPECT_EQ(node().name, "Other Five");
}

TEST(Version6Index, SearchRules) {
  // {node, net}: zone 2, 241/5, point 3, 241/4 with node -1 host of net 300 later.
  std::vector<Version6IndexEntry> e = {{-2, 2}, {5, 241}, {3, -1}, {-1, 300}, {1, 300}};
  auto m = search_version6_index(e, addr(2, 300, 0));
  EXPECT_TRUE(m.found);
  EXPECT_EQ(m.ordinal, 3u);  // a host entry with node -1
  m = search_version6_index(e, addr(0, 241, 5, 3));
  EXPECT_TRUE(m.found);
  EXPECT_EQ(m.ordinal, 2u);
  EXPECT_EQ(m.net, -1);
  EXPECT_FALSE(search_version6_index(e, addr(2, 241, 5, 4)).found);
  EXPECT_FALSE(search_version6_index({}, addr(2, 241, 5)).found);
  // A trailing partial entry is not an entry.
  const std::uint8_t raw[] = {0xfe, 0xff, 0x02, 0x00, 0x05, 0x00, 0xf1, 0x00, 0x07};
  auto d = decode_version6_index(raw, sizeof raw);
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0].node, -2);
  EXPECT_EQ(d[0].net, 2);
  EXPECT_EQ(d[1].net, 241);
}

// The tables answer exactly as the walk: on random indexes full of zone markers, hosts,
// regions, points, duplicates and zones that come back, for every address the entries
// name and their neighbours, in one zone and in every zone.
TEST(Version6Index, TablesAnswerAsTheWalk) {
  std::uint64_t seed = 12345;
  auto rnd = [&](int n) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<int>((seed >> 33) % static_cast<std::uint64_t>(n));
  };
  for (int round = 0; round < 40; ++round) {
    std::vector<Version6IndexEntry> e;
    const int n = 1 + rnd(120);
    for (int i = 0; i < n; ++i) {
      const int kind = rnd(10);
      auto v = [](int x) { return static_cast<std::int16_t>(x); };
      if (kind == 0) e.push_back({-2, v(1 + rnd(3))});        // zone marker
      else if (kind == 1) e.push_back({v(-1), v(1 + rnd(4))});  // region
      else if (kind == 2) e.push_back({0, v(1 + rnd(4))});      // host
      else if (kind <= 5) e.push_back({v(1 + rnd(3)), -1});     // point
      else e.push_back({v(rnd(5)), v(1 + rnd(4))});             // node (0 now and then)
    }
    Version6Hash h = build_version6_hash(e);
    for (int zone = 0; zone <= 4; ++zone)
      for (int net = -1; net <= 5; ++net)
        for (int node = -2; node <= 5; ++node)
          for (int point = 0; point <= 4; ++point) {
            NetAddress a = addr(zone, net, node, point);
            IndexMatch walk = search_version6_index(e, a);
            IndexMatch table = find_in_version6_hash(h, e, a);
            SCOPED_TRACE(::testing::Message() << "round " << round << " " << zone << ":" << net << "/"
                                              << node << "." << point);
            ASSERT_EQ(table.found, walk.found);
            if (!walk.found) continue;
            EXPECT_EQ(table.ordinal, walk.ordinal);
            EXPECT_EQ(table.zone, walk.zone);
            EXPECT_EQ(table.net, walk.net);
          }
  }
}

TEST(SysopKey, Forms) {
  EXPECT_EQ(make_sysop_key("john smith"), "Smith, John");
  EXPECT_EQ(make_sysop_key("  JOHN VAN DER BERG "), "Berg, John Van Der");
  EXPECT_EQ(make_sysop_key("smith"), "Smith");
  EXPECT_EQ(make_sysop_key(""), "");
}

TEST_F(NodelistV6, SysopList) {
  install_hand_fixture();
  struct {
    const char* name;
    NetAddress want;
  } cases[] = {
      {"John Smith", addr(2, 241, 5)},
      {"alice jones", addr(2, 241, 5, 3)},
      {"Bob Miller", addr(1, 241, 5)},
      {"Smith", addr(2, 241, 5)},             // a prefix of the line's name
      {"Eva Weber", addr(-1, -1, -1, -1)},    // no address in the line
      {"Nobody Here", addr(-1, -1, -1, -1)},
      {"Zack Zed", addr(-1, -1, -1, -1)},     // after the last line
      {"Aaron Aal", addr(-1, -1, -1, -1)},    // before the first
  };
  for (auto& c : cases) {
    NetAddress got = addr(9, 9, 9, 9);
    fidouser_find_sysop(ctx, c.name, got);
    EXPECT_TRUE(same_address(got, c.want)) << c.name << ": " << format_address(ctx, got);
  }
  EXPECT_EQ(ctx.nodelist.sysop_line_length, 52u);
}

TEST_F(NodelistV6, SysopListMissingOrUnreadable) {
  NetAddress got;
  fidouser_find_sysop(ctx, "John Smith", got);
  EXPECT_EQ(got.net, -1);
  // A first line without a line end in its first 80 bytes is refused.
  dir.write("FIDOUSER.LST", std::string(200, 'x'));
  fidouser_find_sysop(ctx, "John Smith", got);
  EXPECT_EQ(got.net, -1);
  EXPECT_EQ(log().rfind("!", 0), 0u);
  // A list shorter than one line holds nobody.
  dir.write("FIDOUSER.LST", "Smith, John");
  clear_log();
  fidouser_find_sysop(ctx, "John Smith", got);
  EXPECT_EQ(got.net, -1);
}

TEST_F(NodelistV6, PrepareCall) {
  install_hand_fixture();
  // The line's own rate setting, as before a dial.
  ctx.settings.baud = 38400;
  NetAddress a;
  EXPECT_EQ(nodelist_prepare_call(ctx, "  2:241/5", &a), 1);
  EXPECT_EQ(log(), "*Processing node 2:241/5 -- Five Node.\n");
  EXPECT_EQ(ctx.run.current_rate, 9600u);
  // By sysop name, at Baud with AutoBaud.
  clear_log();
  ctx.settings.auto_baud = 1;
  EXPECT_EQ(nodelist_prepare_call(ctx, "bob miller", &a), 1);
  EXPECT_TRUE(same_address(a, addr(1, 241, 5)));
  EXPECT_EQ(ctx.run.current_rate, 38400u);
  // While a call stands the rate is left alone.
  ctx.log.carrier_present = [](Context&) { return true; };
  ctx.run.current_rate = 1200;
  EXPECT_EQ(nodelist_prepare_call(ctx, "2:241/0"), 1);
  EXPECT_EQ(ctx.run.current_rate, 1200u);
  clear_log();
  EXPECT_EQ(nodelist_prepare_call(ctx, "2:241/6"), 0);
  EXPECT_EQ(log(), "!Couldn't find Address: 2:241/6\n");
  EXPECT_EQ(nodelist_prepare_call(ctx, "Nobody Here"), 0);
}

TEST_F(NodelistV6, HooksReplaceTheVersion6Routines) {
  int calls = 0;
  ctx.nodelist.find_node_by_address = [&](Context& c, NetAddress& a, int) {
    ++calls;
    c.nodelist.current_node.net = a.net;
    c.nodelist.current_node.node = a.node;
    c.nodelist.current_node.name = "From Hook";
    return 1;
  };
  ContextNodelistLookup l(ctx);
  NodelistLookup& iface = l;
  NetAddress a = addr(2, 241, 5);
  EXPECT_EQ(iface.lookup(a, false), 1);
  EXPECT_EQ(iface.current_node().name, "From Hook");
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace sv
