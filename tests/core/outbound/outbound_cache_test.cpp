#include "core/outbound/outbound_cache.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/outbound/rescan.h"
#include "platform/dos_path.h"
#include "tests/support/hostile_input.h"
#include "tests/support/test_context.h"

namespace sv {
namespace {

using test::TempDir;
using test::TestContext;

using test::hex;

// A nodelist that answers from a table and counts its lookups.
class FakeNodelist final : public NodelistLookup {
 public:
  std::map<std::string, NodeRecord> nodes;  // by "zone:net/node.point"
  int lookups = 0;
  bool list_everything = false;
  NodeRecord everything;

  static std::string key(const NetAddress& a) {
    return std::to_string(a.zone) + ":" + std::to_string(a.net) + "/" + std::to_string(a.node) + "." +
           std::to_string(a.point);
  }
  void add(const NetAddress& a, std::uint16_t flags = 0, std::uint8_t modem = 0) {
    NodeRecord r;
    r.net = a.net;
    r.node = a.node;
    r.flags = flags;
    r.modem = modem;
    nodes[key(a)] = r;
  }
  int lookup(NetAddress& a, bool) override {
    ++lookups;
    if (list_everything) {
      current_ = everything;
      return 1;
    }
    auto it = nodes.find(key(a));
    if (it == nodes.end()) return 0;
    current_ = it->second;
    return 1;
  }
  const NodeRecord& current_node() const override { return current_; }

 private:
  NodeRecord current_;
};

// A mailer with an outbound area in a temporary directory: own address 1:100/1,
// domains fidonet (fido, the main outbound) and othernet (othnet).
struct OutboundArea : ::testing::Test {
  TestContext t;
  TempDir dir;
  FakeNodelist nodelist;
  Context& ctx = t.ctx;

  void SetUp() override {
    // Configured as start-up does it: the main address names no domain, so the first
    // Domain line is the main outbound's.
    dir.mkdir("out");
    dir.mkdir("flags");
    ctx.run.task_number = 1;
    test::configure(ctx, dir,
                    "Address 1:100/1\n"
                    "Domain fidonet fido\n"
                    "Domain othernet othnet\n"
                    "Hold " + dir.path() + "/out/\n"
                    "Flags " + dir.path() + "/flags/\n"
                    "Debug\n");
    t.clock.set_wall(::time(nullptr));
    ctx.outbound.lookup = &nodelist;
    ctx.messages.set_for_test(146, "!Still have mail for %s.");
    ctx.messages.set_for_test(491, ":Rescanning outbound");
    ctx.messages.set_for_test(495, ":Reading outbound dump.");
    ctx.messages.set_for_test(540, ":Ignoring %s. It is %lu minutes old.");
  }
  NetAddress addr(std::int16_t zone, std::int16_t net, std::int16_t node, std::int16_t point = 0) {
    return NetAddress{zone, net, node, point, ctx.domains.name_ptr(0)};
  }
  bool logged(const std::string& s) const { return t.out.out.find(s) != std::string::npos; }
  EventRecord& event(std::uint8_t behavior, std::uint8_t behavior2) {
    ctx.schedule.events.push_back(EventRecord{});
    ctx.schedule.current_event = static_cast<int>(ctx.schedule.events.size()) - 1;
    EventRecord& e = ctx.schedule.events.back();
    e.behavior = behavior;
    e.behavior2 = behavior2;
    return e;
  }
};

TEST(OutboundCacheEntry, GoldenBytesAndRoundTrip) {
  OutboundCacheEntry e;
  e.address = NetAddress{2, 241, 2, 3, "ignored"};
  e.file_count = 0x0105;
  e.mail_flags = 0x29;
  e.status_flags = 0x04;
  e.total_bytes = 0x01020304;
  e.callable_bytes = 0x0a0b0c0d;
  e.oldest = 0x5f001122;
  LeWriter w;
  encode_cache_entry(w, e);
  ASSERT_EQ(w.size(), OutboundCacheEntry::kSize);
  EXPECT_EQ(hex(w.data()),
            "0200f10002000300"  // zone, net, node, point
            "00000000"          // domain pointer
            "0501" "29" "04"    // file count, mail flags, status flags
            "04030201" "0d0c0b0a" "2211005f"
            "0000000000000000");  // list links
  LeReader r(w.data());
  auto d = decode_cache_entry(r);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->address.zone, 2);
  EXPECT_EQ(d->address.point, 3);
  EXPECT_EQ(d->address.domain, nullptr);
  EXPECT_EQ(d->file_count, 0x0105);
  EXPECT_EQ(d->mail_flags, 0x29);
  EXPECT_EQ(d->status_flags, 0x04);
  EXPECT_EQ(d->total_bytes, 0x01020304u);
  EXPECT_EQ(d->callable_bytes, 0x0a0b0c0du);
  EXPECT_EQ(d->oldest, 0x5f001122);
  LeReader short_r(w.data().data(), 35);
  EXPECT_FALSE(decode_cache_entry(short_r));
}

// ---------------------------------------------------------------------------------------
// The send decision.

struct DecisionCase {
  const char* name;
  bool event;
  std::uint8_t behavior, behavior2;
  std::int16_t cost_limit;
  std::int32_t min_size;
  bool listed;
  std::uint16_t node_flags;
  std::uint8_t modem;
  std::uint8_t mail;
  const char* counter;  // a counter file to leave beside the mail ("" none)
  bool callable;
  std::uint8_t status;
  const char* reason;
};

TEST_F(OutboundArea, SendDecisionTable) {
  const std::uint8_t M = kEventMailWindow;
  const DecisionCase cases[] = {
      {"unlisted", true, 0, M, 0, 0, false, 0, 0, kMailNormal, "", false, kStatusUnlisted,
       "system unlisted, no send."},
      {"undialable", true, 0, M, 0, 0, true, 0, 7, kMailNormal, "", false, 0,
       "undialable modem type, no send."},
      {"no event", false, 0, 0, 0, 0, true, 0, 0, kMailHold, "", true, 0, "no event setup, send!"},
      {"H crash CM", true, kEventCrash, kEventCmCrash, 0, 0, true, kNodeFlagCM, 0, kMailCrash, "", true,
       0, "crash only event, crash mail, send!"},
      {"C no crash", true, kEventCrash, M, 0, 0, true, 0, 0, kMailNormal, "", false, 0,
       "crash only event, no crash mail, no send."},
      {"L<100 cost 100", true, kEventCostLimit, M, 99, 0, true, 0, 0, kMailNormal, "", false, kStatusCost,
       "cost too high, no send. (100 > 99)"},
      {"L>100 cost 100", true, kEventCostLimit, M, ~100, 0, true, 0, 0, kMailNormal, "", false,
       kStatusCost, "cost too low, no send. (100 < 101)"},
      {"L=100 cost 100", true, kEventCostLimit, M, 100, 0, true, 0, 0, kMailNormal, "", true, 0,
       "nothing special, send!"},
      {"not M not CM", true, 0, 0, 0, 0, true, 0, 0, kMailNormal, "", false, 0,
       "non-mail window, node not CM, no send."},
      {"not M but CM", true, 0, 0, 0, 0, true, kNodeFlagCM, 0, kMailNormal, "", true, 0,
       "nothing special, send!"},
      {"R", true, kEventReceiveOnly, M, 0, 0, true, 0, 0, kMailCrash, "", false, 0,
       "receive only event, no send."},
      {"K and CM", true, 0, static_cast<std::uint8_t>(M | kEventNoCm), 0, 0, true, kNodeFlagCM, 0,
       kMailNormal, "", false, 0, "non-CM event, node is CM, no send."},
      {"failed sessions", true, 0, M, 0, 0, true, 0, 0, kMailNormal, ".$$3", false, 0,
       "calls to this node failed too often -> bad, no send."},
      {"two failed sessions of three", true, 0, M, 0, 0, true, 0, 0, kMailNormal, ".$$2", true, 0,
       "nothing special, send!"},
      {"counter at 9", true, 0, M, 0, 0, true, 0, 0, kMailNormal, ".$$9", false, 0,
       "calls to this node failed too often -> bad, no send."},
      {"too little mail", true, 0, M, 0, 5000, true, 0, 0, kMailNormal, "", false, kStatusTooLittle,
       "mail size is too low, no send."},
      {"hold only", true, 0, M, 0, 0, true, 0, 0, kMailHold, "", false, 0,
       "only hold or req mail, no send."},
      {"request only", true, 0, M, 0, 0, true, 0, 0, kMailRequest, "", false, 0,
       "only hold or req mail, no send."},
      {"direct", true, 0, M, 0, 0, true, 0, 0, kMailDirect, "", true, 0, "nothing special, send!"},
      {"dialable modem type", true, 0, M, 0, 0, true, 0, 3, kMailNormal, "", true, 0,
       "nothing special, send!"},
  };
  // Modem type 7 is undialable; the first entry for type 3 has a prefix and decides.
  ctx.settings.modem_translations = {{3, "ATX3", ""}, {7, "", ""}, {3, "", ""}};
  ctx.outbound.hooks.call_cost = [](Context&, const NodeRecord&, std::int32_t seconds) {
    return seconds == 2 ? 100 : -1;  // 2048 callable bytes at 1024 cps
  };
  std::int16_t node = 10;
  for (const DecisionCase& c : cases) {
    SCOPED_TRACE(c.name);
    ctx.schedule.events.clear();
    ctx.schedule.current_event = -1;
    if (c.event) {
      EventRecord& e = event(c.behavior, c.behavior2);
      e.cost_limit = c.cost_limit;
      e.min_mail_size = c.min_size;
    }
    NetAddress a = addr(1, 100, ++node);
    if (c.listed) nodelist.add(a, c.node_flags, c.modem);
    if (*c.counter) {
      char name[32];
      std::snprintf(name, sizeof name, "out/%04x%04x%s", 100, node, c.counter);
      dir.write(name, std::string(4, '\0'));
    }
    OutboundCacheEntry& e = ctx.outbound.append(a);
    e.mail_flags = c.mail;
    e.callable_bytes = 2048;
    e.status_flags = kStatusCost | kStatusTooLittle;  // a send clears both
    if (!c.callable) e.status_flags = 0;
    t.out.out.clear();
    set_flags(ctx, e);
    EXPECT_EQ(e.callable(), c.callable);
    EXPECT_EQ(e.status_flags, c.status);
    EXPECT_EQ((e.mail_flags & kMailFailed) != 0, std::string(c.reason).find("bad") != std::string::npos);
    char line[128];
    std::snprintf(line, sizeof line, "set_flags: 1:100/%d@fidonet : %s", node, c.reason);
    EXPECT_TRUE(logged(line)) << t.out.out;
  }
}

TEST_F(OutboundArea, NoFlavourAtAllLogsTheMailTypes) {
  event(0x10, kEventMailWindow);
  NetAddress a = addr(1, 100, 5);
  nodelist.add(a);
  OutboundCacheEntry& e = ctx.outbound.append(a);
  e.status_flags = 0;
  set_flags(ctx, e);
  EXPECT_TRUE(logged("set_flags: 1:100/5@fidonet : mailtypes=0000, event.behaviour=0210")) << t.out.out;
  EXPECT_FALSE(e.callable());
}

TEST_F(OutboundArea, HoldPacketThenCrashPacketMakesTheNodeCallable) {
  event(0, kEventMailWindow);
  NetAddress a = addr(1, 100, 5);
  nodelist.add(a);
  dir.write("out/00640005.HUT", std::string(300, 'x'));
  OutboundFile hut{dir / "out/00640005.HUT", "HUT", 300, 1000};
  EXPECT_TRUE(add_outbound_file(ctx, a, hut));
  OutboundCacheEntry* e = find_cache_entry(ctx, a);
  ASSERT_TRUE(e);
  set_flags(ctx, *e);
  EXPECT_TRUE(logged("only hold or req mail, no send."));
  EXPECT_EQ(e->mail_flags, kMailHold);
  EXPECT_EQ(e->total_bytes, 300u);
  EXPECT_EQ(e->callable_bytes, 0u);
  EXPECT_EQ(e->oldest, 1000);

  OutboundFile cut{dir / "out/00640005.cut", "cut", 200, 2000};
  EXPECT_FALSE(add_outbound_file(ctx, a, cut));
  set_flags(ctx, *e);
  EXPECT_TRUE(logged("nothing special, send!"));
  EXPECT_EQ(e->mail_flags, kMailHold | kMailCrash | kMailCallable);
  EXPECT_EQ(e->file_count, 2);
  EXPECT_EQ(e->total_bytes, 500u);
  EXPECT_EQ(e->callable_bytes, 200u);
  EXPECT_EQ(e->oldest, 1000);
  EXPECT_EQ(ctx.outbound.entries.size(), 1u);
}

TEST_F(OutboundArea, FlowAndRequestListsCountWhatTheyName) {
  NetAddress a = addr(1, 100, 5);
  dir.write("files/a.zip", std::string(1000, 'a'));
  dir.write("files/0000FFFE.MO1", std::string(50, 'm'));
  t.clock.set_wall(::time(nullptr) + 100);
  struct stat st{};
  ::stat((dir / "files/0000FFFE.MO1").c_str(), &st);
  std::string flo = "^" + (dir / "files/a.zip") + "\r\n#" + (dir / "files/0000fffe.mo1") +
                    "\r\n;comment\r\n~" + (dir / "files/a.zip") + "\r\n" + (dir / "files/gone.zip") +
                    "\r\n\r\n";
  dir.write("out/00640005.FLO", flo);
  dir.write("out/00640005.REQ", "FILES\r\n\r\n+NEWFILES SECRET $2048\r\nX.ZIP $0\r\n");
  add_outbound_file(ctx, a, OutboundFile{dir / "out/00640005.FLO", "FLO", flo.size(), 5});
  OutboundCacheEntry* e = find_cache_entry(ctx, a);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->file_count, 2);           // the flow list itself is not counted
  EXPECT_EQ(e->total_bytes, 1050u);
  EXPECT_EQ(e->oldest, static_cast<std::int32_t>(st.st_mtime));  // compressed mail's age
  add_outbound_file(ctx, a, OutboundFile{dir / "out/00640005.REQ", "REQ", 44, 5});
  EXPECT_EQ(e->file_count, 3);
  EXPECT_EQ(e->total_bytes, 1050u + 1 + 2048 + 1 + 44);
  EXPECT_EQ(e->mail_flags, kMailNormal | kMailRequest);
  EXPECT_EQ(e->oldest, 5);

  ctx.settings.no_size = 1;
  NetAddress b = addr(1, 100, 6);
  add_outbound_file(ctx, b, OutboundFile{dir / "out/00640005.FLO", "DLO", 9, 5});
  OutboundCacheEntry* f = find_cache_entry(ctx, b);
  EXPECT_EQ(f->file_count, 0);
  EXPECT_EQ(f->total_bytes, 0u);
  EXPECT_EQ(f->mail_flags, kMailDirect);
}

// A list line of any length costs no more than the list's line length: the rest is dropped.
TEST_F(OutboundArea, EndlessListLinesAreCutAndTheirRestDropped) {
  NetAddress a = addr(1, 100, 5);
  dir.write("files/a.zip", std::string(1000, 'a'));
  const std::string flo = std::string(std::size_t{64} << 20, 'x') + "\n" + (dir / "files/a.zip") + "\n";
  dir.write("out/00640005.FLO", flo);
  const std::string req = "A.ZIP $" + std::string(std::size_t{64} << 20, '1') + "\nB.ZIP $7\n";
  dir.write("out/00640005.REQ", req);
  const std::size_t growth = test::peak_memory_growth([&] {
    add_outbound_file(ctx, a, OutboundFile{dir / "out/00640005.FLO", "FLO", flo.size(), 5});
    add_outbound_file(ctx, a, OutboundFile{dir / "out/00640005.REQ", "REQ", 10, 5});
  });
  EXPECT_LT(growth, std::size_t{16} << 20);
  OutboundCacheEntry* e = find_cache_entry(ctx, a);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->file_count, 2);  // a.zip and the request list
  // The first request line names an enormous size within its first 127 characters.
  EXPECT_EQ(e->total_bytes, 0xffffffffu);  // saturated
}

TEST_F(OutboundArea, FindCacheEntryRules) {
  OutboundCacheEntry& e = ctx.outbound.append(addr(1, 100, 5));
  NetAddress plain{1, 100, 5, 0, nullptr};
  EXPECT_EQ(find_cache_entry(ctx, plain), &e);  // our own domain matches none
  NetAddress other{1, 100, 5, 0, ctx.domains.name_ptr(1)};
  EXPECT_EQ(find_cache_entry(ctx, other), nullptr);
  NetAddress zone2 = addr(2, 100, 5);
  EXPECT_EQ(find_cache_entry(ctx, zone2), nullptr);
  ctx.settings.no_zones = 1;
  EXPECT_EQ(find_cache_entry(ctx, zone2), &e);
  EXPECT_EQ(find_cache_entry(ctx, addr(1, 100, 5, 1)), nullptr);
}

TEST_F(OutboundArea, BadCallCounterSequence) {
  event(0, kEventMailWindow);
  ctx.schedule.max_failed_sessions = 2;
  ctx.schedule.max_connects = 3;
  NetAddress a = addr(1, 100, 5);
  auto state = [&] { return read_bad_call_counter(ctx, a); };
  EXPECT_EQ(bad_call_counter(ctx, a, kBadCallTest), 0);
  EXPECT_EQ(bad_call_counter(ctx, a, kBadCallNoConnect), 0);
  EXPECT_EQ(dir.read("out/00640005.$$0"), std::string("\x01\0\0\0", 4));
  EXPECT_EQ(bad_call_counter(ctx, a, kBadCallFailedSession), 0);
  EXPECT_EQ(state().digit, 1);
  EXPECT_EQ(state().count, 1);
  EXPECT_EQ(bad_call_counter(ctx, a, kBadCallTest), 0);
  EXPECT_EQ(bad_call_counter(ctx, a, kBadCallFailedSession), 0);
  EXPECT_EQ(state().digit, 2);
  EXPECT_EQ(bad_call_counter(ctx, a, kBadCallTest), 1);
  EXPECT_EQ(bad_call_counter(ctx, a, kBadCallCompleted), 0);
  EXPECT_EQ(state().digit, -1);

  // Calls without a connection, up to max_connects.
  for (int i = 0; i < 3; ++i) bad_call_counter(ctx, a, kBadCallNoConnect);
  EXPECT_EQ(state().count, 3);
  EXPECT_EQ(bad_call_counter(ctx, a, kBadCallTest), 1);
  bad_call_counter(ctx, a, kBadCallCompleted);

  // A counter at 9 stays at 9 and stops calls under any event.
  ctx.schedule.max_failed_sessions = 8;
  dir.write("out/00640005.$$9", std::string(4, '\0'));
  bad_call_counter(ctx, a, kBadCallFailedSession);
  EXPECT_EQ(state().digit, 9);
  EXPECT_EQ(bad_call_counter(ctx, a, kBadCallTest), 1);
}

TEST_F(OutboundArea, CompletedSessionWorksOffThePartialFileList) {
  NetAddress a = addr(1, 100, 5);
  dir.write("in/part1.zip", "x");
  dir.write("in/part2.zip", "x");
  dir.write("secret.txt", "x");
  ctx.run.session_limits.inbound_dir = dir.path() + "/in/";
  dir.write("out/00640005.$$1", std::string(4, '\0'));
  dir.write("out/00640005.Z", "1 part1.zip 123\r\n2 ../secret.txt 5\r\nnoblanks\r\n3 PART2.ZIP 9\r\n");
  bad_call_counter(ctx, a, kBadCallCompleted, true);
  EXPECT_FALSE(file_exists(dir / "in/part1.zip"));
  EXPECT_FALSE(file_exists(dir / "in/part2.zip"));
  EXPECT_TRUE(file_exists(dir / "secret.txt"));
  EXPECT_FALSE(file_exists(dir / "out/00640005.Z"));
  EXPECT_FALSE(file_exists(dir / "out/00640005.$$1"));

  // A list that is there but cannot be opened is reported, and goes all the same.
  ctx.messages.set_for_test(39, "Open");
  ctx.messages.set_for_test(229, "!Error");
  ctx.messages.set_for_test(230, "Can't");
  ASSERT_EQ(::symlink((dir / "nowhere").c_str(), (dir / "out/00640005.z").c_str()), 0);
  t.out.out.clear();
  bad_call_counter(ctx, a, kBadCallCompleted, true);
  EXPECT_TRUE(logged("Can't Open " + (dir / "out/00640005.z"))) << t.out.out;
  struct stat st{};
  EXPECT_NE(::lstat((dir / "out/00640005.z").c_str(), &st), 0);
}

TEST_F(OutboundArea, DeleteBadCallCountersEverywhere) {
  dir.write("out/00640005.$$1", "");
  dir.write("out/00640005.PNT/00000003.$$2", "");
  dir.write("out.002/00010002.$$0", "");
  dir.write("othnet.005/00010002.$$9", "");
  dir.write("out/00640005.CUT", "");
  delete_bad_call_counters(ctx);
  EXPECT_FALSE(file_exists(dir / "out/00640005.$$1"));
  EXPECT_FALSE(file_exists(dir / "out/00640005.PNT/00000003.$$2"));
  EXPECT_FALSE(file_exists(dir / "out.002/00010002.$$0"));
  EXPECT_FALSE(file_exists(dir / "othnet.005/00010002.$$9"));
  EXPECT_TRUE(file_exists(dir / "out/00640005.CUT"));
}

TEST_F(OutboundArea, SortAndCallableFirst) {
  auto& a = ctx.outbound.append(addr(2, 241, 2));
  auto& b = ctx.outbound.append(addr(1, 100, 5));
  auto& c = ctx.outbound.append(addr(2, 241, 1, 1));
  auto& d = ctx.outbound.append(NetAddress{1, 1, 1, 0, ctx.domains.name_ptr(1)});
  auto& n = ctx.outbound.append(NetAddress{1, 50, 1, 0, nullptr});
  (void)a;
  (void)b;
  callable_first(ctx);
  std::vector<std::string> order;
  for (auto& e : ctx.outbound.entries) order.push_back(format_address(ctx, e.address));
  EXPECT_EQ(order, (std::vector<std::string>{"1:50/1", "1:100/5@fidonet", "1:1/1@othernet",
                                             "2:241/1.1@fidonet", "2:241/2@fidonet"}));
  c.mail_flags = kMailCallable;
  n.mail_flags = kMailCallable | kMailFailed;
  d.mail_flags = kMailCallable;
  callable_first(ctx);
  order.clear();
  for (auto& e : ctx.outbound.entries) order.push_back(format_address(ctx, e.address));
  EXPECT_EQ(order, (std::vector<std::string>{"1:1/1@othernet", "2:241/1.1@fidonet", "1:50/1",
                                             "1:100/5@fidonet", "2:241/2@fidonet"}));
}

// The list is sorted through keys: the order is cache_order_less's, stable for equal
// entries, with numbers unsigned and domains told apart by name without regard to case.
TEST_F(OutboundArea, SortedOrderIsTheComparisonsOrder) {
  const char* upper_other = ctx.domains.add("OTHERNET", "oth2", "");
  const char* alpha = ctx.domains.add("alphanet", "alpha", "");
  const std::vector<const char*> domains = {nullptr, ctx.domains.name_ptr(0), ctx.domains.name_ptr(1), upper_other, alpha};
  const std::vector<std::int16_t> numbers = {-1, 0, 1, 2, 300};
  std::uint32_t seed = 7;
  auto pick = [&](std::size_t n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) % n;
  };
  for (int i = 0; i < 400; ++i) {
    NetAddress a{numbers[pick(3)], numbers[pick(5)], numbers[pick(5)], numbers[pick(3)], domains[pick(domains.size())]};
    OutboundCacheEntry& e = ctx.outbound.append(a);
    e.file_count = static_cast<std::uint16_t>(i);  // tells equal addresses apart
    if (pick(3) == 0) e.mail_flags = kMailCallable;
  }
  std::vector<OutboundCacheEntry> expected(ctx.outbound.entries.begin(), ctx.outbound.entries.end());
  std::stable_sort(expected.begin(), expected.end(), cache_order_less);
  std::stable_partition(expected.begin(), expected.end(), [](const OutboundCacheEntry& e) { return e.callable(); });
  callable_first(ctx);
  ASSERT_EQ(ctx.outbound.entries.size(), expected.size());
  std::size_t i = 0;
  for (const OutboundCacheEntry& e : ctx.outbound.entries) {
    EXPECT_EQ(e.file_count, expected[i].file_count) << "at " << i << ": " << format_address(ctx, e.address);
    ++i;
  }
}

TEST_F(OutboundArea, NextNodeToCallSkipsAndDropsEntries) {
  t.clock.set_wall(::time(nullptr));
  ctx.outbound.cache_valid_until = ctx.clock.wall_seconds() + 600;
  ctx.schedule.max_failed_sessions = 3;
  auto& gone = ctx.outbound.append(addr(1, 100, 2));  // callable, but its files are gone
  gone.mail_flags = kMailNormal | kMailCallable;
  auto& hold = ctx.outbound.append(addr(1, 100, 3));  // only hold files left
  hold.mail_flags = kMailNormal | kMailCallable;
  dir.write("out/00640003.HUT", "x");
  auto& bad = ctx.outbound.append(addr(1, 100, 4));
  bad.mail_flags = kMailNormal | kMailCallable;
  dir.write("out/00640004.OUT", "x");
  dir.write("out/00640004.$$3", std::string(4, '\0'));
  auto& good = ctx.outbound.append(addr(1, 100, 5));
  good.mail_flags = kMailNormal | kMailCallable;
  dir.write("out/00640005.flo", "");

  NetAddress out{};
  ASSERT_EQ(next_node_to_call(ctx, out), 1);
  EXPECT_EQ(out.node, 5);
  EXPECT_EQ(ctx.outbound.entries.size(), 3u);  // 100/2 dropped
  EXPECT_TRUE(bad.mail_flags & kMailFailed);

  // After the session the node's mail is gone: its entry goes, and nobody is left.
  ::unlink((dir / "out/00640005.flo").c_str());
  update_after_session(ctx, {addr(1, 100, 5)});
  EXPECT_EQ(ctx.outbound.entries.size(), 2u);
  EXPECT_EQ(next_node_to_call(ctx, out), 0);

  // Mail that stays is kept and marked.
  ctx.outbound.cursor = ctx.outbound.iterator_of(&hold);
  update_after_session(ctx, {addr(1, 100, 3)});
  EXPECT_TRUE(logged("Still have mail for 1:100/3@fidonet."));
  EXPECT_EQ(hold.mail_flags & (kMailCallable | kMailStillHas), kMailStillHas);
}

TEST_F(OutboundArea, TaskZeroTakesTheEntryWithoutLookingAtFiles) {
  ctx.run.task_number = 0;
  ctx.outbound.cache_valid_until = ctx.clock.wall_seconds() + 600;
  auto& only = ctx.outbound.append(addr(1, 100, 2));
  only.mail_flags = kMailNormal | kMailCallable;
  NetAddress out{};
  EXPECT_EQ(next_node_to_call(ctx, out), 1);
  EXPECT_EQ(out.node, 2);
}

TEST_F(OutboundArea, PendingWindowLine) {
  auto& e = ctx.outbound.append(addr(1, 100, 5));
  e.file_count = 1234;
  e.total_bytes = 2048;
  e.oldest = static_cast<std::int32_t>(ctx.clock.wall_seconds() - 3 * 86400 - 5);
  e.mail_flags = kMailHold | kMailCrash | kMailCallable;
  EXPECT_EQ(format_outbound_line(ctx, e), "1:100/5           999 2.0K   3 H   C*");
  e.status_flags = kStatusUnlisted;
  ctx.settings.no_size = 1;
  EXPECT_EQ(format_outbound_line(ctx, e), "1:100/5@fidonet                H   C!");
}

// ---------------------------------------------------------------------------------------
// A generated tree.

struct Expected {
  int zone, net, node, point;
  std::string domain;
  unsigned files, flags;
  std::uint64_t total, callable;
};

std::vector<Expected> read_expected(const std::string& path) {
  std::vector<Expected> v;
  std::ifstream in(path);
  Expected e;
  while (in >> e.zone >> e.net >> e.node >> e.point >> e.domain >> e.files >> e.flags >> e.total >>
         e.callable)
    v.push_back(e);
  return v;
}

TEST_F(OutboundArea, GeneratedTreeGivesTheExpectedCache) {
  std::string cmd = std::string(SV_BINARY_DIR) + "/make_outbound_tree " + dir.path() + " 400 7";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  auto expected = read_expected(dir / "expected.txt");
  ASSERT_GT(expected.size(), 300u);
  nodelist.list_everything = true;
  event(0, kEventMailWindow);

  ASSERT_EQ(rescan_outbound(ctx, false, false), kRescanScanned);
  EXPECT_EQ(ctx.outbound.entries.size(), expected.size());
  // One nodelist look-up per node, however many files it has.
  EXPECT_EQ(nodelist.lookups, static_cast<int>(expected.size()));
  std::size_t callable = 0;
  for (const Expected& x : expected) {
    const char* domain = x.domain == "-" ? ctx.domains.name_ptr(0) : ctx.domains.name_ptr(1);
    NetAddress a{static_cast<std::int16_t>(x.zone), static_cast<std::int16_t>(x.net),
                 static_cast<std::int16_t>(x.node), static_cast<std::int16_t>(x.point), domain};
    SCOPED_TRACE(format_address(ctx, a));
    OutboundCacheEntry* e = find_cache_entry(ctx, a);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->address.domain, domain);
    EXPECT_EQ(e->file_count, x.files);
    EXPECT_EQ(e->mail_flags & 0x1f, x.flags);
    EXPECT_EQ(e->total_bytes, x.total);
    EXPECT_EQ(e->callable_bytes, x.callable);
    if (e->callable()) ++callable;
  }
  // Callable nodes lead the list, each group in address order.
  auto it = ctx.outbound.entries.begin();
  for (std::size_t i = 0; i < callable; ++i, ++it) EXPECT_TRUE(it->callable());
  for (; it != ctx.outbound.entries.end(); ++it) EXPECT_FALSE(it->callable());
  EXPECT_GT(callable, 0u);
}

}  // namespace
}  // namespace sv

namespace sv {
namespace {

// ---------------------------------------------------------------------------------------
// The directory cache.

std::string cache_dump(Context& ctx) {
  std::ostringstream o;
  for (const OutboundCacheEntry& e : ctx.outbound.entries)
    o << format_address(ctx, e.address) << ' ' << e.file_count << ' ' << int(e.mail_flags) << ' '
      << int(e.status_flags) << ' ' << e.total_bytes << ' ' << e.callable_bytes << ' ' << e.oldest << '\n';
  return o.str();
}

TEST_F(OutboundArea, CacheHoldTwoAnswersAsWithoutItOnAGeneratedTree) {
  std::string cmd = std::string(SV_BINARY_DIR) + "/make_outbound_tree " + dir.path() + " 300 11";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  nodelist.list_everything = true;
  event(0, kEventMailWindow);
  // Each rescan scans (the dump of the one before is taken away) and writes its dump.
  auto scan = [&] {
    std::remove((dir / "flags/SVRESCAN.DMP").c_str());
    return rescan_outbound(ctx, false, false);
  };
  ASSERT_EQ(scan(), kRescanScanned);
  const std::string plain = cache_dump(ctx);
  const std::string plain_dump = dir.read("flags/SVRESCAN.DMP");
  ASSERT_FALSE(plain_dump.empty());
  EXPECT_EQ(ctx.outbound.dir_cache.memory_bytes(), 0u);  // nothing kept without CacheHold

  ctx.settings.cache_hold = 2;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const std::size_t before = ctx.outbound.dir_cache.flow_list_reads;
    ASSERT_EQ(scan(), kRescanScanned);
    EXPECT_EQ(cache_dump(ctx), plain);
    EXPECT_EQ(dir.read("flags/SVRESCAN.DMP"), plain_dump);
    if (round > 0) {
      EXPECT_EQ(ctx.outbound.dir_cache.flow_list_reads, before);  // remembered
    }
  }
  EXPECT_GT(ctx.outbound.dir_cache.memory_bytes(), 0u);
}

TEST_F(OutboundArea, RewrittenFlowListIsReadAgainAndNewFilesCount) {
  ctx.settings.cache_hold = 2;
  ctx.settings.flags.reset();
  nodelist.list_everything = true;
  dir.write("files/a.zip", std::string(100, 'a'));
  dir.write("files/b.zip", std::string(200, 'b'));
  dir.write("out/00640005.flo", (dir / "files/a.zip") + "\r\n" + (dir / "files/late.zip") + "\r\n");
  NetAddress a = addr(1, 100, 5);
  ASSERT_EQ(rescan_outbound(ctx, false, false), kRescanScanned);
  EXPECT_EQ(find_cache_entry(ctx, a)->total_bytes, 100u);

  // A file it names appears later: the remembered list still counts it.
  dir.write("files/late.zip", std::string(7, 'l'));
  ASSERT_EQ(rescan_outbound(ctx, false, false), kRescanScanned);
  EXPECT_EQ(find_cache_entry(ctx, a)->total_bytes, 107u);
  EXPECT_EQ(find_cache_entry(ctx, a)->file_count, 2);

  // Rewritten within the same second at the same size: read again all the same.
  const std::size_t reads = ctx.outbound.dir_cache.flow_list_reads;
  struct stat before{};
  ::stat((dir / "out/00640005.flo").c_str(), &before);
  std::string again = (dir / "files/b.zip") + "\r\n" + (dir / "files/late.zip") + "\r\n";
  ASSERT_EQ(again.size(), (dir / "files/a.zip").size() + 2 + (dir / "files/late.zip").size() + 2);
  dir.write("out/00640005.flo", again);
  timespec same[2] = {before.st_mtim, {before.st_mtim.tv_sec, (before.st_mtim.tv_nsec + 1) % 1000000000}};
  same[0] = same[1];
  ::utimensat(AT_FDCWD, (dir / "out/00640005.flo").c_str(), same, 0);
  ASSERT_EQ(rescan_outbound(ctx, false, false), kRescanScanned);
  EXPECT_EQ(ctx.outbound.dir_cache.flow_list_reads, reads + 1);
  EXPECT_EQ(find_cache_entry(ctx, a)->total_bytes, 207u);
}

TEST_F(OutboundArea, NamesThatAreNotEightThreeAreNeverLost) {
  ctx.settings.cache_hold = 2;
  ctx.settings.flags.reset();
  ctx.settings.debug_mode = 0;
  nodelist.list_everything = true;
  dir.write("files/a-long-name.zip", std::string(10, 'a'));
  dir.write("FILES/LOWER.ZIP", std::string(5, 'x'));
  dir.write("files/lower.zip", std::string(20, 'y'));
  dir.write("out/00640005.FLO", (dir / "files/a-long-name.zip") + "\r\n" + (dir / "files/LOWER.ZIP") + "\r\n");
  for (int round = 0; round < 2; ++round) {
    t.out.out.clear();
    ASSERT_EQ(rescan_outbound(ctx, false, false), kRescanScanned);
    const OutboundCacheEntry* e = find_cache_entry(ctx, addr(1, 100, 5));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->total_bytes, 30u);  // the long name, and the name found in lower case
    EXPECT_TRUE(logged("Not DOS 8.3 name: " + (dir / "files/a-long-name.zip"))) << t.out.out;
  }
  DirSearch s;
  ASSERT_EQ(dir_search_first(ctx, s, dir / "files/*.zip"), 0);
  std::vector<std::string> names;
  do names.push_back(s.name); while (dir_search_next(ctx, s) == 0);
  dir_search_close(ctx, s);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a-long-name.zip", "lower.zip"}));
}

TEST(DirCacheNames, MasksAndTests) {
  EXPECT_EQ(dir_search_mask("*.PNT"), "????????PNT");
  EXPECT_EQ(dir_search_mask("*"), "???????????");
  EXPECT_EQ(dir_search_mask("0064*.$$?"), "0064????$$?");
  const std::string_view e = "00F10002.PNT";
  EXPECT_TRUE(dir_search_matches(dir_search_mask("*.PNT"), "*.PNT", e));
  EXPECT_TRUE(dir_search_matches(dir_search_mask("*.pnt"), "*.pnt", "00f10002.pnt"));
  EXPECT_TRUE(dir_search_matches(dir_search_mask("*"), "*", e));
  EXPECT_FALSE(dir_search_matches(dir_search_mask("*.CUT"), "*.CUT", e));
  EXPECT_TRUE(is_dos_8_3("00640005.CUT"));
  EXPECT_TRUE(is_dos_8_3("README"));
  EXPECT_FALSE(is_dos_8_3("a-long-name.zip"));
  EXPECT_FALSE(is_dos_8_3(".profile"));
  EXPECT_TRUE(is_bundle_name("0000fffe.mo1"));
  EXPECT_TRUE(is_bundle_name("0000FFFE.SU9"));
  EXPECT_FALSE(is_bundle_name("0000FFFE.XX1"));
  EXPECT_FALSE(is_bundle_name("0000FFFE.MOX"));
  EXPECT_EQ(file_name_part("D:\\OUT\\00640005.CUT"), "00640005.CUT");
}

TEST_F(OutboundArea, OutOfMemorySwitchesTheCacheOff) {
  ctx.settings.cache_hold = 1;
  ctx.settings.flags.reset();
  ctx.messages.set_for_test(19, "!Out of memory - outbound caching disabled.");
  nodelist.list_everything = true;
  for (int i = 0; i < 50; ++i) dir.write("out/006400" + std::to_string(10 + i) + ".CUT", "c");
  ctx.outbound.dir_cache.memory_limit = 2000;
  ASSERT_EQ(rescan_outbound(ctx, false, false), kRescanScanned);
  EXPECT_TRUE(logged("Out of memory - outbound caching disabled.")) << t.out.out;
  EXPECT_EQ(ctx.settings.cache_hold, 0);
  EXPECT_EQ(ctx.outbound.entries.size(), 50u);  // nothing lost: the directory itself answers
  ASSERT_EQ(rescan_outbound(ctx, false, false), kRescanScanned);
  EXPECT_EQ(ctx.outbound.entries.size(), 50u);
}

TEST_F(OutboundArea, TheCallRoundLooksAtExactNamesOnly) {
  ctx.outbound.cache_valid_until = ctx.clock.wall_seconds() + 600;
  // 00640005 written in lower case by a tool, its counter in upper-case hexadecimal.
  auto& e = ctx.outbound.append(addr(1, 100, 0x5a));
  e.mail_flags = kMailNormal | kMailCallable;
  dir.write("out/0064005a.out", "x");
  EXPECT_EQ(node_has_files(ctx, addr(1, 100, 0x5a)), 1);
  dir.write("out/0064005A.$$4", std::string(4, '\0'));
  ctx.schedule.max_failed_sessions = 3;
  EXPECT_EQ(bad_call_counter(ctx, addr(1, 100, 0x5a), kBadCallTest), 1);
  const std::size_t reads = ctx.outbound.dir_cache.directory_reads;
  NetAddress out{};
  EXPECT_EQ(next_node_to_call(ctx, out), 0);
  EXPECT_EQ(ctx.outbound.dir_cache.directory_reads, reads);  // no directory was listed
}

}  // namespace
}  // namespace sv
