#include "core/outbound/rescan.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/context.h"
#include "platform/dos_path.h"
#include "tests/support/test_context.h"

namespace sv {
namespace {

using test::TempDir;
using test::TestContext;

using test::hex;

// Lists every node; a look-up can be made to stop and wait (the middle of a rescan).
class AllListed final : public NodelistLookup {
 public:
  int lookups = 0;
  std::function<void()> on_lookup;  // runs at every look-up (time passing in a rescan)
  int reached_fd = -1;  // written once when the first look-up begins
  int release_fd = -1;  // read before that look-up answers
  int lookup(NetAddress&, bool) override {
    if (on_lookup) on_lookup();
    if (lookups++ == 0 && release_fd >= 0) {
      char c = 'r';
      if (::write(reached_fd, &c, 1) != 1) return 0;
      if (::read(release_fd, &c, 1) != 1) return 0;
    }
    return 1;
  }
  const NodeRecord& current_node() const override { return node_; }

 private:
  NodeRecord node_;
};

// One task of a mailer: outbound in DIR/out, flags in DIR/flags, own address 1:100/1.
struct Task {
  TestContext t;
  AllListed nodelist;
  Context& ctx = t.ctx;
  Task(const TempDir& dir, int task, std::time_t now) {
    // Configured as start-up does it: the main address names no domain, so the first
    // Domain line is the main outbound's.
    dir.mkdir("out");
    dir.mkdir("flags");
    ctx.run.task_number = static_cast<std::int16_t>(task);
    test::configure(ctx, dir,
                    "Address 1:100/1\n"
                    "Domain fidonet fido\n"
                    "Domain othernet othnet\n"
                    "Hold " + dir.path() + "/out/\n"
                    "Flags " + dir.path() + "/flags/\n"
                    "Debug\n");
    t.clock.set_wall(now);
    ctx.outbound.lookup = &nodelist;
    ctx.messages.set_for_test(491, ":Rescanning outbound");
    ctx.messages.set_for_test(495, ":Reading outbound dump.");
    ctx.messages.set_for_test(540, ":Ignoring %s. It is %lu minutes old.");
    ctx.schedule.events.push_back(EventRecord{});
    ctx.schedule.events.back().behavior2 = kEventMailWindow;
    ctx.schedule.current_event = 0;
  }
  bool logged(const std::string& s) const { return t.out.out.find(s) != std::string::npos; }
  std::vector<std::string> addresses() {
    std::vector<std::string> v;
    for (auto& e : ctx.outbound.entries) v.push_back(format_address(ctx, e.address));
    return v;
  }
};

struct Rescan : ::testing::Test {
  TempDir dir;
  std::time_t now = ::time(nullptr);
  void SetUp() override {
    dir.mkdir("flags");
    dir.write("out/00640005.CUT", std::string(100, 'c'));
    dir.write("out/00640006.hut", std::string(50, 'h'));
    dir.write("out/00640007.flo", "");
    dir.write("othnet.005/00010002.OUT", "o");
  }
  std::string flag(const std::string& ext) const { return dir / ("flags/SVRESCAN." + ext); }
  void age(const std::string& path, std::time_t t) const {
    timespec ts[2] = {{t, 0}, {t, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), ts, 0);
  }
};

TEST(RescanDumpRecord, GoldenBytesAndPartialRecord) {
  RescanDumpRecord r;
  r.entry.address = NetAddress{5, 1, 2, 0, nullptr};
  r.entry.file_count = 3;
  r.entry.mail_flags = 0x28;
  r.entry.status_flags = 0x01;
  r.entry.total_bytes = 0x1234;
  r.entry.callable_bytes = 0x34;
  r.entry.oldest = 0x61000000;
  r.abbrev = "othnet";
  LeWriter w;
  encode_dump_record(w, r);
  r.abbrev = "eightchr";  // fills the field unterminated
  encode_dump_record(w, r);
  ASSERT_EQ(w.size(), 2 * RescanDumpRecord::kSize);
  EXPECT_EQ(hex(std::vector<std::uint8_t>(w.data().begin(), w.data().begin() + 44)),
            "0500010002000000" "00000000" "0300" "28" "01" "34120000" "34000000" "00000061"
            "0000000000000000" "6f74686e65740000");
  EXPECT_EQ(hex(std::vector<std::uint8_t>(w.data().begin() + 80, w.data().end())), "6569676874636872");
  std::vector<std::uint8_t> bytes = w.data();
  bytes.resize(bytes.size() + 20);  // a partial third record
  LeReader rd(bytes);
  auto a = decode_dump_record(rd);
  auto b = decode_dump_record(rd);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->abbrev, "othnet");
  EXPECT_EQ(b->abbrev, "eightchr");
  EXPECT_EQ(a->entry.oldest, 0x61000000);
  EXPECT_FALSE(decode_dump_record(rd));
}

TEST_F(Rescan, OneTaskScansTheOtherReadsTheDumpAndJudgesItself) {
  Task one(dir, 1, now);
  Task two(dir, 2, now + 5);
  two.ctx.schedule.events[0].behavior = kEventCrash;  // task 2 sends crash mail only

  EXPECT_EQ(rescan_outbound(one.ctx, false, false), kRescanScanned);
  EXPECT_TRUE(one.logged("Rescanning outbound"));
  ASSERT_TRUE(file_exists(flag("DMP")));
  EXPECT_FALSE(file_exists(flag("BSY")));
  struct stat st{};
  ::stat(flag("DMP").c_str(), &st);
  EXPECT_EQ(st.st_size, 4 * 44);
  EXPECT_EQ(st.st_mtime, now);  // the time the scan started
  EXPECT_EQ(one.addresses(), (std::vector<std::string>{"1:100/5@fidonet", "1:100/7@fidonet",
                                                       "5:1/2@othernet", "1:100/6@fidonet"}));

  EXPECT_EQ(rescan_outbound(two.ctx, false, false), kRescanFromDump);
  EXPECT_TRUE(two.logged("Reading outbound dump."));
  EXPECT_EQ(two.nodelist.lookups, 4);
  // The same cache, judged under task 2's own event: only the crash mail is callable.
  EXPECT_EQ(two.addresses(), (std::vector<std::string>{"1:100/5@fidonet", "1:100/6@fidonet",
                                                       "1:100/7@fidonet", "5:1/2@othernet"}));
  const OutboundCacheEntry* e = find_cache_entry(two.ctx, NetAddress{1, 100, 5, 0, nullptr});
  ASSERT_TRUE(e);
  EXPECT_EQ(e->total_bytes, 100u);
  EXPECT_TRUE(e->callable());
  EXPECT_FALSE(find_cache_entry(two.ctx, NetAddress{5, 1, 2, 0, two.ctx.domains.name_ptr(1)})->callable());
  EXPECT_TRUE(find_cache_entry(one.ctx, NetAddress{5, 1, 2, 0, one.ctx.domains.name_ptr(1)})->callable());

  // A rescan request of any task makes the next rescan scan.
  two.t.clock.advance_ms(1000);
  touch_rescan_flag(two.ctx);
  two.t.clock.advance_ms(1000);
  EXPECT_EQ(rescan_outbound(two.ctx, false, false), kRescanScanned);
  // The dump is fresh again: task 1 takes it.
  one.t.clock.set_wall(now + 10);
  EXPECT_EQ(rescan_outbound(one.ctx, false, false), kRescanFromDump);
  // Until ReadHoldTime has passed.
  one.t.clock.set_wall(now + 7 + 601);
  EXPECT_EQ(rescan_outbound(one.ctx, false, false), kRescanScanned);
}

TEST_F(Rescan, TouchFirstScansEvenWithAFreshDump) {
  Task one(dir, 1, now);
  EXPECT_EQ(rescan_outbound(one.ctx, false, false), kRescanScanned);
  one.t.clock.advance_ms(1500);
  EXPECT_EQ(rescan_outbound(one.ctx, false, false), kRescanFromDump);
  one.t.clock.advance_ms(1500);
  EXPECT_EQ(rescan_outbound(one.ctx, false, true), kRescanScanned);
}

TEST_F(Rescan, HeldLockLeavesTheTasksOwnRequest) {
  Task one(dir, 1, now);
  dir.write("flags/SVRESCAN.BSY", "held");
  age(flag("BSY"), now - 30);
  EXPECT_EQ(rescan_outbound(one.ctx, false, false), kRescanLocked);
  EXPECT_TRUE(file_exists(flag("01")));
  EXPECT_EQ(dir.read("flags/SVRESCAN.BSY"), "held");  // never replaced
  EXPECT_TRUE(one.ctx.outbound.entries.empty());
  ::unlink(flag("BSY").c_str());
  EXPECT_EQ(rescan_outbound(one.ctx, false, false), kRescanScanned);
  EXPECT_FALSE(file_exists(flag("01")));
  EXPECT_FALSE(file_exists(flag("BSY")));
}

TEST_F(Rescan, StaleLockIsTakenOver) {
  struct Case {
    std::int32_t max_busy_age;
    std::time_t age;
    int result;
  };
  const Case cases[] = {{0, 600, kRescanLocked}, {0, 601, kRescanScanned},
                        {2, 120, kRescanLocked}, {2, 121, kRescanScanned},
                        // 136 years in minutes: in seconds more than 32 bits hold.
                        {71582800, 1000, kRescanLocked}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.max_busy_age) + " " + std::to_string(c.age));
    Task one(dir, 1, now);
    one.ctx.settings.max_busy_age = c.max_busy_age;
    dir.write("flags/SVRESCAN.BSY", "");
    age(flag("BSY"), now - c.age);
    EXPECT_EQ(rescan_outbound(one.ctx, false, false), c.result);
    EXPECT_EQ(one.logged("Ignoring"), c.result != kRescanLocked);
    EXPECT_EQ(file_exists(flag("BSY")), c.result == kRescanLocked);
    ::unlink(flag("BSY").c_str());
    ::unlink(flag("DMP").c_str());
  }
}

TEST_F(Rescan, PointDirectoriesAndFilesThatMakeNoEntry) {
  dir.write("out/00f10002.PNT/00000003.CUT", "p");
  dir.write("OUT.002/00F10002.pnt/00000004.hlo", "");
  dir.write("out/0001000F.XYZ", "x");
  dir.write("out/0001000F.BSY", "");
  dir.write("out/0001000F.$$1", "");
  dir.write("out/00010010.OLO", "");  // no flow list has the letter O
  dir.write("out/00010010.FUT", "");  // nor a packet F
  Task one(dir, 1, now);
  EXPECT_EQ(rescan_outbound(one.ctx, false, false), kRescanScanned);
  auto& c = one.ctx;
  EXPECT_TRUE(find_cache_entry(c, NetAddress{1, 241, 2, 3, nullptr}));
  EXPECT_TRUE(find_cache_entry(c, NetAddress{2, 241, 2, 4, c.domains.name_ptr(0)}));
  EXPECT_FALSE(find_cache_entry(c, NetAddress{1, 1, 15, 0, nullptr}));
  EXPECT_FALSE(find_cache_entry(c, NetAddress{1, 1, 16, 0, nullptr}));
  EXPECT_EQ(c.outbound.entries.size(), 6u);

  Task priv(dir, 2, now);
  priv.ctx.settings.private_net = 5;
  priv.ctx.settings.flags.reset();
  EXPECT_EQ(rescan_outbound(priv.ctx, false, false), kRescanScanned);
  EXPECT_EQ(priv.ctx.outbound.entries.size(), 4u);
}

// A sysop's service often runs with 1024 descriptors: an outbound of more point
// directories than that is still scanned whole, and the counters beside the points'
// mail are still read once the scan has moved on past their directory.
TEST_F(Rescan, MorePointDirectoriesThanDescriptors) {
  constexpr int kPoints = 300;
  for (int i = 0; i < kPoints; ++i) {
    char pdir[32];
    std::snprintf(pdir, sizeof pdir, "out/%04x%04x.PNT/", 0x0100 + i / 100, 1 + i % 100);
    dir.write(std::string(pdir) + "00000001.CUT", "p");
    if (i % 10 == 0) dir.write(std::string(pdir) + "00000001.$$0", std::string("\x05\0\0\0", 4));
  }
  std::size_t open_now = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++open_now;
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  for (int hold : {0, 2}) {
    SCOPED_TRACE(hold);
    Task one(dir, 1, now);
    one.ctx.settings.cache_hold = static_cast<std::int16_t>(hold);
    one.ctx.schedule.max_connects = 3;
    one.ctx.settings.flags.reset();
    rlimit low = old;
    low.rlim_cur = open_now + 64;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    const int r = rescan_outbound(one.ctx, false, false);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
    EXPECT_EQ(r, kRescanScanned);
    int points = 0, failed = 0;
    for (const OutboundCacheEntry& e : one.ctx.outbound.entries) {
      if (e.address.point == 0) continue;
      ++points;
      if (e.mail_flags & kMailFailed) ++failed;
    }
    EXPECT_EQ(points, kPoints);
    EXPECT_EQ(failed, kPoints / 10);
  }
}

// Lists as the rescan reads them through their directory: an empty one, one that cannot
// be opened, and lines at and past the line length, in a list that fits the read buffer,
// one of exactly its size and one past it.
TEST_F(Rescan, ListsOfEveryLengthAndListsThatCannotBeRead) {
  dir.write("files/a.zip", std::string(1000, 'a'));
  // "./" steps make a path to a.zip of any length: at the 127-character line length it
  // counts, one character longer it is cut and names nothing.
  auto path_of_length = [&](std::size_t n) {
    std::string p = dir / "files/a.zip";
    const std::string tail = "files/a.zip";
    std::string head = p.substr(0, p.size() - tail.size());
    while (head.size() + tail.size() + 2 <= n) head += "./";
    if (head.size() + tail.size() < n) head += "/";
    return head + tail;
  };
  const std::string fits = path_of_length(127), cut = path_of_length(128);
  ASSERT_EQ(fits.size(), 127u);
  ASSERT_EQ(cut.size(), 128u);
  const std::string lines = fits + "\r\n" + cut + "\n" + "#" + path_of_length(126) + "\n";
  const std::size_t buffer = 16384;
  // Comment lines first, so that the counted lines end the list.
  auto padded = [&](std::size_t size) {
    std::string text;
    while (text.size() + lines.size() + 2 <= size)
      text += ";" + std::string(std::min<std::size_t>(size - text.size() - lines.size() - 2, 300), 'c') + "\n";
    return text + lines;
  };
  const std::string exact = padded(buffer);
  ASSERT_EQ(exact.size(), buffer);
  dir.write("out/00010001.FLO", lines);              // fits the buffer
  dir.write("out/00010002.FLO", exact);              // exactly the buffer
  dir.write("out/00010003.FLO", padded(3 * buffer)); // past it
  dir.write("out/00010004.FLO", "");
  dir.write("out/00010004.REQ", "");
  dir.write("out/00010005.REQ", "A.ZIP $" + std::string(200, '1') + "\nB.ZIP $7\n");
  dir.write("out/00010006.REQ", std::string(buffer, '\n') + "C.ZIP $5\n");
  dir.write("out/00010007.DLO", fits + "\n");
  dir.write("out/00010007.REQ", "D.ZIP $9\n");
  age(dir / "out/00010004.REQ", now - 1000);
  ::chmod((dir / "out/00010007.DLO").c_str(), 0);
  ::chmod((dir / "out/00010007.REQ").c_str(), 0);
  const bool unreadable = ::access((dir / "out/00010007.DLO").c_str(), R_OK) != 0;

  Task one(dir, 1, now);
  EXPECT_EQ(rescan_outbound(one.ctx, false, false), kRescanScanned);
  auto entry = [&](std::int16_t node) { return find_cache_entry(one.ctx, NetAddress{1, 1, node, 0, nullptr}); };
  for (std::int16_t node : {1, 2, 3}) {
    const OutboundCacheEntry* e = entry(node);
    ASSERT_TRUE(e) << node;
    EXPECT_EQ(e->file_count, 2) << node;  // the line of 127 characters and the '#' one
    EXPECT_EQ(e->total_bytes, 2000u) << node;
  }
  const OutboundCacheEntry* empty = entry(4);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->file_count, 1);  // the request list counts itself
  EXPECT_EQ(empty->total_bytes, 0u);
  EXPECT_EQ(empty->mail_flags & (kMailNormal | kMailRequest), kMailNormal | kMailRequest);
  EXPECT_EQ(empty->oldest, static_cast<std::int32_t>(now - 1000));  // its time, taken without reading it
  const OutboundCacheEntry* big = entry(5);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->total_bytes, 0xffffffffu);  // the size word within the line length saturates
  const OutboundCacheEntry* blank = entry(6);
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->total_bytes, buffer + 9 + 5);  // the list's own size and C.ZIP's
  if (unreadable) {
    const OutboundCacheEntry* locked = entry(7);
    ASSERT_TRUE(locked);
    EXPECT_EQ(locked->file_count, 1);  // the request list itself; nothing it or the flow list names
    EXPECT_EQ(locked->total_bytes, 0u);
    EXPECT_EQ(locked->mail_flags & (kMailDirect | kMailRequest), kMailDirect | kMailRequest);
  }
  // A list gone since it was listed (also where permissions do not stop this user).
  OutboundFile gone{dir / "out/00010008.REQ", "REQ"};
  gone.status_known = false;
  add_outbound_file(one.ctx, NetAddress{1, 1, 8, 0, nullptr}, gone);
  const OutboundCacheEntry* missing = entry(8);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->file_count, 1);
  EXPECT_EQ(missing->total_bytes, 0u);
  EXPECT_EQ(missing->oldest, static_cast<std::int32_t>(now));
}

// Two packets whose names differ only in case are two files of the node.
TEST_F(Rescan, NamesThatDifferOnlyInCaseCountAsTwoFiles) {
  dir.write("out/00640005.CUT", "12345");
  dir.write("out/00640005.cut", "123");
  Task one(dir, 1, now);
  EXPECT_EQ(rescan_outbound(one.ctx, false, false), kRescanScanned);
  const OutboundCacheEntry* e = find_cache_entry(one.ctx, NetAddress{1, 100, 5, 0, nullptr});
  ASSERT_TRUE(e);
  EXPECT_EQ(e->file_count, 2);
  EXPECT_EQ(e->total_bytes, 8u);
}

TEST_F(Rescan, DumpsThatCannotBeTrusted) {
  Task one(dir, 1, now);
  dir.write("flags/SVRESCAN.DMP", "");
  age(flag("DMP"), now);
  EXPECT_EQ(rescan_outbound(one.ctx, false, false), kRescanScanned);

  // One whole record and a partial one: the whole one is read.
  RescanDumpRecord r;
  r.entry.address = NetAddress{1, 100, 9, 0, nullptr};
  r.entry.mail_flags = kMailNormal | kMailCallable | kMailFailed;
  r.entry.status_flags = kStatusCost;
  r.abbrev = "FIDO";
  LeWriter w;
  encode_dump_record(w, r);
  w.zeros(30);
  std::string bytes(w.data().begin(), w.data().end());
  dir.write("flags/SVRESCAN.DMP", bytes);
  age(flag("DMP"), now);
  one.t.clock.advance_ms(1000);
  EXPECT_EQ(rescan_outbound(one.ctx, false, false), kRescanFromDump);
  ASSERT_EQ(one.ctx.outbound.entries.size(), 1u);
  const OutboundCacheEntry& e = one.ctx.outbound.entries.front();
  EXPECT_EQ(e.address.domain, one.ctx.domains.name_ptr(0));  // abbreviation, case ignored
  EXPECT_EQ(e.status_flags, 0);
  EXPECT_EQ(e.mail_flags, kMailNormal | kMailCallable);  // judged afresh
}

TEST_F(Rescan, WithoutAFlagsDirectoryEveryRescanScans) {
  Task one(dir, 1, now);
  one.ctx.settings.flags.reset();
  EXPECT_EQ(rescan_outbound(one.ctx, false, false), kRescanScanned);
  EXPECT_EQ(rescan_outbound(one.ctx, false, false), kRescanScanned);
  EXPECT_FALSE(file_exists(flag("DMP")));
}

TEST_F(Rescan, CallRoundResumesAtTheNodeItHadReached) {
  Task one(dir, 1, now);
  one.ctx.schedule.today.next_call_address = NetAddress{1, 100, 7, 0, one.ctx.domains.name_ptr(0)};
  rescan_and_report(one.ctx, false);
  ASSERT_NE(one.ctx.outbound.cursor, one.ctx.outbound.entries.end());
  // The node reached, without its domain, is the poll address.
  EXPECT_TRUE(same_address(one.ctx.run.poll_address, NetAddress{1, 100, 7, 0, nullptr}));
  NetAddress out{};
  ASSERT_EQ(next_node_to_call(one.ctx, out), 1);
  EXPECT_EQ(out.node, 7);

  // The timed form reports with CacheHold's "stat": the time the rescan took, and the
  // average of this run's rescans.
  one.ctx.messages.set_for_test(544, ":Rescanned: %d.%02d seconds, %ld KB cache. Average %d.%02d seconds.");
  one.ctx.settings.cache_stats = 1;
  bool first = true;
  one.nodelist.on_lookup = [&] {
    if (first) one.t.clock.advance_ms(1230);
    first = false;
  };
  rescan_and_report(one.ctx, false);
  EXPECT_TRUE(one.logged("Rescanned: 1.23 seconds, 0 KB cache. Average 0.61 seconds.")) << one.t.out.out;

  // Without a node reached, the poll address is cleared.
  one.ctx.schedule.today.next_call_address = NetAddress{};
  rescan_and_report(one.ctx, false);
  EXPECT_TRUE(same_address(one.ctx.run.poll_address, NetAddress{}));
  EXPECT_EQ(one.ctx.outbound.cursor, one.ctx.outbound.entries.end());
  // With CacheHold the listings stay between rescans, and the line counts what they hold.
  one.ctx.settings.cache_hold = 2;
  one.t.out.out.clear();
  one.t.clock.advance_ms(2000);
  touch_rescan_flag(one.ctx);
  one.t.clock.advance_ms(10);
  rescan_and_report(one.ctx, false);
  const std::size_t kb = (one.ctx.outbound.dir_cache.memory_bytes() + 512) / 1024;
  EXPECT_GE(kb, 1u);
  EXPECT_TRUE(one.logged("seconds, " + std::to_string(kb) + " KB cache.")) << one.t.out.out;
}

// Two processes with their own task numbers on one outbound area.
struct Child {
  pid_t pid = -1;
  int reached = -1;
  int release = -1;
};

Child start_holder(const TempDir& dir, std::time_t now) {
  int to_parent[2], to_child[2];
  if (::pipe(to_parent) != 0 || ::pipe(to_child) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(to_parent[0]);
    ::close(to_child[1]);
    auto* task = new Task(dir, 1, now);
    task->nodelist.reached_fd = to_parent[1];
    task->nodelist.release_fd = to_child[0];
    int r = rescan_outbound(task->ctx, false, false);
    ::_exit(r);
  }
  ::close(to_parent[1]);
  ::close(to_child[0]);
  return Child{pid, to_parent[0], to_child[1]};
}

int wait_exit(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

TEST_F(Rescan, TwoProcessesOneRescansTheOtherReadsTheDump) {
  Child c = start_holder(dir, now);
  ASSERT_GT(c.pid, 0);
  char b = 0;
  ASSERT_EQ(::read(c.reached, &b, 1), 1);  // the holder is in the middle of its rescan

  Task two(dir, 2, now);
  EXPECT_EQ(rescan_outbound(two.ctx, false, false), kRescanLocked);
  EXPECT_TRUE(file_exists(flag("02")));

  ASSERT_EQ(::write(c.release, "g", 1), 1);
  EXPECT_EQ(wait_exit(c.pid), kRescanScanned);
  EXPECT_FALSE(file_exists(flag("BSY")));
  EXPECT_EQ(rescan_outbound(two.ctx, false, false), kRescanFromDump);
  EXPECT_EQ(two.ctx.outbound.entries.size(), 4u);
  EXPECT_FALSE(file_exists(flag("02")));
  ::close(c.reached);
  ::close(c.release);
}

TEST_F(Rescan, AHolderKilledMidRescanIsTakenOver) {
  // A dump of an earlier scan, soon out of date.
  {
    Task one(dir, 1, now);
    ASSERT_EQ(rescan_outbound(one.ctx, false, false), kRescanScanned);
  }
  dir.write("out/00640008.DUT", "new mail");
  Child c = start_holder(dir, now + 1);
  ASSERT_GT(c.pid, 0);
  char b = 0;
  ASSERT_EQ(::read(c.reached, &b, 1), 1);
  ::kill(c.pid, SIGKILL);
  EXPECT_EQ(wait_exit(c.pid), -SIGKILL);
  ::close(c.reached);
  ::close(c.release);
  ASSERT_TRUE(file_exists(flag("BSY")));

  Task two(dir, 2, now + 2);
  EXPECT_EQ(rescan_outbound(two.ctx, false, false), kRescanLocked);
  two.t.clock.set_wall(now + 1 + kRescanLockStaleSeconds + 1);
  EXPECT_EQ(rescan_outbound(two.ctx, false, false), kRescanScanned);
  EXPECT_TRUE(find_cache_entry(two.ctx, NetAddress{1, 100, 8, 0, nullptr}));
  EXPECT_FALSE(file_exists(flag("BSY")));
  EXPECT_FALSE(file_exists(flag("02")));
  EXPECT_FALSE(file_exists(flag("$01")));
}

}  // namespace
}  // namespace sv

namespace sv {
namespace {

// An outbound that cannot be read is an error in the log, not an empty area.
TEST_F(Rescan, AnOutboundThatCannotBeReadIsAnError) {
  Task a(dir, 1, now);
  std::filesystem::remove_all(dir / "out");
  dir.write("out", "a file where the outbound should be");
  rescan_outbound(a.ctx, true, true);
  EXPECT_TRUE(a.logged("/out cannot be read: Not a directory")) << a.t.out.out;
}

}  // namespace
}  // namespace sv
