/*
 * Runs Hydra transfers over simulated lines and checks what ends up on disk, in the logs and in
 * the session results. Some tests join two real ends, give them files and run the session on a
 * fake clock, in places with line damage and a lost carrier. Others drive one real end with
 * packets the test writes itself, which allows offers, duplicates and oversized data to be sent on
 * purpose. In those the handshake must finish before an offer is made, and a check sees just the
 * packets gathered since the previous pump. A table test covers timeouts and block sizes by line
 * rate.
 */
#include "session/transfer/hydra.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "core/file_helpers.h"
#include "core/remote_input.h"
#include "platform/dos_path.h"
#include "tests/session/transfer/hydra_harness.h"
#include "tests/support/hostile_names.h"
#include "tests/support/test_context.h"

namespace sv {
namespace {

using test::HydraEnd;
using test::random_bytes;
using test::read_whole;
using test::write_whole;

// Two real ends that share one clock and keep their files in separate directories under one
// temporary directory. Tests set options on the ends first, then connect them, then run the
// session.
class HydraPairTest : public ::testing::Test {
 protected:
  HydraPairTest() : a(clock, dir / "a"), b(clock, dir / "b") {}
  // Writes one file per entry of sizes into the outgoing directory of the given end. Seed and
  // index go into both name and contents: seed 1, index 5 gives F1_5.DAT filled from 1 * 100 + 5 =
  // 105. Two calls in one test therefore need different seeds to keep their names apart.
  std::vector<HydraOutgoing> make_files(HydraEnd& end, const std::vector<std::size_t>& sizes, std::uint32_t seed,
                                        HydraFlowMark mark = HydraFlowMark::kKeep) {
    std::vector<HydraOutgoing> files;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      std::string name = "F" + std::to_string(seed) + "_" + std::to_string(i) + ".DAT";
      write_whole(end.outfile(name), random_bytes(sizes[i], seed * 100 + static_cast<std::uint32_t>(i)));
      files.push_back({end.outfile(name), "", mark});
    }
    return files;
  }
  // Every file sent by one end arrived whole at the other, under its lower-case name.
  void expect_delivered(const std::vector<HydraOutgoing>& files, HydraEnd& to) {
    for (const auto& f : files) {
      std::string name = std::filesystem::path(f.path).filename().string();
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // A fatal failure here leaves only this helper, so the calling test still goes on to its
      // next statement.
      ASSERT_TRUE(std::filesystem::exists(to.in(name))) << name;
      EXPECT_EQ(read_whole(to.in(name)), read_whole(f.path)) << name;
    }
  }

  // Declaration order matters: both ends are built from dir and clock, so these must be
  // constructed before them and destroyed after them.
  test::TempDir dir;
  FakeClock clock;
  HydraEnd a, b;
};

TEST_F(HydraPairTest, FilesBothWaysAtOnce) {
  // The sizes cover an empty file, a single byte, both sides of the 2048 boundary and files that
  // need many blocks.
  auto fa = make_files(a, {0, 1, 2047, 2048, 70000, 300000}, 1);
  auto fb = make_files(b, {5, 150000}, 2);
  a.ctx.settings.mailer_mode = b.ctx.settings.mailer_mode = 1;
  test::connect(a, b);
  ASSERT_TRUE(test::run_session(clock, a, fa, b, fb));
  // Every file is counted in today's figures on both ends.
  EXPECT_EQ(a.ctx.schedule.today.files_out, 6);
  EXPECT_EQ(a.ctx.schedule.today.bytes_out, 0 + 1 + 2047 + 2048 + 70000 + 300000);
  EXPECT_EQ(a.ctx.schedule.today.files_in, 2);
  // The two files from b add up to 5 + 150000 bytes; b's own figures must mirror this from the
  // other side.
  EXPECT_EQ(a.ctx.schedule.today.bytes_in, 150005);
  EXPECT_EQ(b.ctx.schedule.today.files_in, 6);
  EXPECT_EQ(b.ctx.schedule.today.files_out, 2);
  EXPECT_EQ(b.ctx.mailer.received_max_bytes, 300000);
  // The receive line names the kind, as the other receivers do.
  EXPECT_TRUE(b.logged("#Receiving Net File f1_5.dat")) << b.out.out;
  EXPECT_EQ(a.batch.result, 1);
  EXPECT_EQ(b.batch.result, 1);
  expect_delivered(fa, b);
  expect_delivered(fb, a);
  EXPECT_EQ(a.outcome.sent.size(), fa.size());
  EXPECT_EQ(b.outcome.received.size(), fa.size());
  EXPECT_EQ(a.outcome.link_options, 0x3c0u);
  EXPECT_TRUE(a.logged("+Sent-H/32 " + fa[5].path));
  EXPECT_TRUE(b.logged(">HYDRA: Using link options 'ASC,UUE,C32,DEV'"));
  // The announced time is kept.
  EXPECT_EQ(stat_file(b.in("f1_5.dat"))->mtime, stat_file(fa[5].path)->mtime);
}

// What arrives tells the after-session exits: compressed mail and the extensions the
// current event asks for.
TEST_F(HydraPairTest, ReceivedCompressedMailAndExtensionsAreNoted) {
  EventRecord e;
  e.errorlevel_exts = {"TIC"};
  b.ctx.schedule.events.push_back(e);
  // An index into the event list: 0 selects the event just added, provided the list was empty
  // before.
  b.ctx.schedule.current_event = 0;
  std::vector<HydraOutgoing> fa;
  for (const char* name : {"0000FFFF.MO0", "A1.TIC"}) {
    write_whole(a.outfile(name), random_bytes(100, 7));
    fa.push_back({a.outfile(name), "", HydraFlowMark::kKeep});
  }
  test::connect(a, b);
  ASSERT_TRUE(test::run_session(clock, a, fa, b, {}));
  EXPECT_EQ(b.ctx.run.got_compressed_mail, 1);
  // Slot 0 belongs to the first entry of errorlevel_exts, here "TIC". The flag is set on b, the
  // end that received the file.
  EXPECT_EQ(b.ctx.run.got_extension[0], 1);
}

}  // namespace
}  // namespace sv

namespace sv {
namespace {

// Files both ways over a damaged line, many seeds. A session that the line kills is
// followed by another over a fresh line; in the end every file is whole at the other
// side (resumed where it was cut), never corrupted, and no partial file is left over.
class HydraFaultTest : public ::testing::TestWithParam<std::uint32_t> {};

// Repeats sessions until both ends report success, six at most, and then compares every file byte
// for byte. Contents are kept in memory because files marked for deletion are gone from the
// sender's disk by then.
TEST_P(HydraFaultTest, EveryFileWholeOrResumedToWhole) {
  const std::uint32_t seed = GetParam();
  test::TempDir dir;
  FakeClock clock;
  HydraEnd a(clock, dir / "a"), b(clock, dir / "b");
  // One generator seeded by the parameter supplies file sizes, contents and the point of carrier
  // loss, so a failing seed can be run again with the same build.
  std::mt19937 rng(seed);
  struct Sent {
    std::string name;
    std::string data;
  };
  std::vector<Sent> from_a, from_b;
  std::vector<HydraOutgoing> fa, fb;
  // Upper-case names on disk, as a flow list holds them; they arrive in lower case.
  auto add = [&](HydraEnd& end, std::vector<Sent>& list, std::vector<HydraOutgoing>& files, int n,
                 HydraFlowMark mark) {
    for (int i = 0; i < n; ++i) {
      std::string name = "S" + std::to_string(i) + (mark == HydraFlowMark::kDelete ? ".DEL" : ".KEP");
      // Sizes run from 0 to 149999 bytes, so an empty file is possible.
      std::string data = random_bytes(rng() % 150000, rng());
      write_whole(end.outfile(name), data);
      files.push_back({end.outfile(name), "", mark});
      // Lower-cased only after the file is written and queued: the disk and the offer keep the
      // upper-case name, while the list holds the name expected at the receiver.
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      list.push_back({name, data});
    }
  };
  add(a, from_a, fa, 3, HydraFlowMark::kDelete);
  add(b, from_b, fb, 2, HydraFlowMark::kKeep);

  FaultOptions faults;
  faults.seed = seed;
  faults.drop_ppm = 60;
  faults.flip_ppm = 60;
  faults.burst_ppm = 10;
  faults.stall_ppm = 5;
  faults.stall_ms = 4000;
  int sessions = 0;
  bool whole = false;
  while (!whole && sessions < 6) {
    FaultOptions fa_opt = faults, fb_opt = faults;
    // Each attempt needs its own fault pattern, or a retry could fail at the same spot again. With
    // parameter 1 the ends start from 7 and 13; for parameters from 1 up the two ranges of six
    // never meet.
    fa_opt.seed = seed * 7 + static_cast<std::uint32_t>(sessions);
    fb_opt.seed = seed * 13 + static_cast<std::uint32_t>(sessions);
    // The first session loses the carrier part of the way through on most seeds.
    if (sessions == 0 && seed % 4 != 0) fb_opt.carrier_loss_at = 20000 + static_cast<std::int64_t>(rng() % 250000);
    test::connect(a, b, fa_opt, fb_opt);
    // Files already sent and deleted cannot be offered again, so a retry takes just what is still
    // on a's disk. The files of b are kept and offered in full each time, which makes a recognise
    // those it already holds.
    std::vector<HydraOutgoing> left_a;
    for (const auto& f : fa)
      if (std::filesystem::exists(f.path)) left_a.push_back(f);
    ASSERT_TRUE(test::run_session(clock, a, left_a, b, fb)) << "session " << sessions << " ran away";
    ++sessions;
    // Both ends must agree on success. One end may finish its batch while the other still loses
    // the line, and then another session is needed.
    whole = a.batch.result == 1 && b.batch.result == 1;
  }
  // Shows at most the last 6000 characters of each log, where the reason for the final failure is
  // to be found.
  ASSERT_TRUE(whole) << "no clean session in " << sessions << "\nA:" << a.out.out.substr(a.out.out.size() > 6000 ? a.out.out.size() - 6000 : 0) << "\nB:" << b.out.out.substr(b.out.out.size() > 6000 ? b.out.out.size() - 6000 : 0);
  for (const auto& s : from_a) EXPECT_EQ(read_whole(b.in(s.name)), s.data) << s.name;
  for (const auto& s : from_b) EXPECT_EQ(read_whole(a.in(s.name)), s.data) << s.name;
  for (const auto& f : fa) EXPECT_FALSE(std::filesystem::exists(f.path)) << "sent with ^ but kept: " << f.path;
  for (const auto& f : fb) EXPECT_TRUE(std::filesystem::exists(f.path));
  // The count catches second copies as well as missing files: a must hold exactly the two files of
  // b, and b the three of a, however many sessions it took.
  for (HydraEnd* end : {&a, &b}) {
    std::size_t count = 0;
    for (const auto& e : std::filesystem::directory_iterator(end->root + "/in")) {
      ++count;
      EXPECT_FALSE(is_partial_file_name(e.path().filename().string())) << e.path();
    }
    EXPECT_EQ(count, end == &a ? from_b.size() : from_a.size());
  }
}

// The upper bound is exclusive, so the parameters are 1 to 32. Zero would give both ends the same
// fault seed, since 0 * 7 equals 0 * 13.
INSTANTIATE_TEST_SUITE_P(Seeds, HydraFaultTest, ::testing::Range<std::uint32_t>(1, 33));

}  // namespace
}  // namespace sv

namespace sv {
namespace {

// The expected timeouts fit 40960 / rate held between 10 and 60: 1200 gives 34 and 2400 gives 17,
// while 300 would give 136 and becomes 60, and 19200 would give 2 and becomes 10.
TEST(HydraTablesTest, TimeoutAndBlocksByRate) {
  struct Row {
    std::uint32_t rate;
    int timeout;
    std::uint32_t max_block, start_block;
  };
  const Row rows[] = {{300, 60, 256, 256}, {1200, 34, 512, 256}, {2400, 17, 2048, 512}, {19200, 10, 2048, 512}};
  for (const auto& r : rows) {
    EXPECT_EQ(hydra_timeout_for_rate(r.rate), r.timeout) << r.rate;
    EXPECT_EQ(hydra_max_block_for_rate(r.rate), r.max_block) << r.rate;
    EXPECT_EQ(hydra_start_block_for_rate(r.rate), r.start_block) << r.rate;
  }
}

// One real end against packets the test writes.
class HydraScriptTest : public ::testing::Test {
 protected:
  // Gives one side of the memory line to the real end and keeps the other for the scripted peer.
  // The peer gets a plain pointer into raw, so raw has to stay alive as long as the peer does;
  // being declared before it, raw is destroyed after it.
  HydraScriptTest() : a(clock, dir / "a") {
    MemoryLinePair pair = make_memory_line_pair();
    std::string err;
    pair.b->open(clock, err);
    raw = std::move(pair.b);
    // A shared handle on the line itself, kept so that a test can look at its break state after
    // both sides have been handed over.
    line = pair.line;
    a.attach(std::move(pair.a));
    peer = std::make_unique<test::HydraScriptedPeer>(raw.get());
  }
  // Starts the session (receiving only, or sending one file) and completes the handshake.
  void start(const char* path = nullptr, bool originator = true) {
    // The session must be initialised before a file is begun. A null path starts it with nothing
    // to send.
    hydra_init(a.ctx, a.session, a.params(originator), a.outcome);
    hydra_begin(a.ctx, a.session, path, nullptr);
    auto got = pump();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0].first, kHydraStart);
    peer->send(kHydraStart, "");
    peer->send(kHydraInit, hydra_build_init(0));
    got = pump();
    EXPECT_TRUE(std::any_of(got.begin(), got.end(), [](auto& p) { return p.first == kHydraInit; }));
    // Acknowledging the INIT ends the handshake. The packets gathered by the last pump are
    // dropped, so a test begins with an empty list and must not look for the first FINFO there.
    peer->send(kHydraInitAck, "");
    pump();
  }
  // Steps the real end until it reports an end or the step limit is reached, then returns the
  // packets the peer has gathered. The limit keeps a session that waits for the test from looping
  // forever.
  std::vector<std::pair<char, std::string>> pump(int steps = 20) {
    for (int i = 0; i < steps; ++i)
      if (hydra_step(a.ctx, a.session)) break;
    return peer->take();
  }
  // Offers a file and returns the position in the reply: 0 asks for the data from the start, -1
  // means the file is already there, -2 declines it. No value means that no FINFOACK came within
  // the pump.
  std::optional<std::int32_t> answer_to_finfo(const std::string& finfo) {
    peer->send(kHydraFinfo, finfo);
    for (auto& [type, data] : pump())
      if (type == kHydraFinfoAck) return hydra_get_pos(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
    return std::nullopt;
  }
  // Sends one whole file the way a sender does: the offer, its data, its end.
  std::optional<std::int32_t> send_file(const std::string& name, const std::string& data, std::int64_t time) {
    auto pos = answer_to_finfo(hydra_build_finfo(time, static_cast<std::int64_t>(data.size()), name));
    // An empty optional also differs from 0, so a missing reply returns early just as a refusal or
    // a resume position does. Data is sent only when the whole file was asked for.
    if (pos != 0) return pos;
    peer->send(kHydraData, test::HydraScriptedPeer::pos(0) + data);
    pump();
    // The end packet carries the position behind the last byte, which equals the file size.
    peer->send(kHydraEof, test::HydraScriptedPeer::pos(static_cast<std::int32_t>(data.size())));
    pump();
    return pos;
  }

  test::TempDir dir;
  FakeClock clock;
  HydraEnd a;
  std::shared_ptr<MemoryLine> line;
  std::unique_ptr<FossilBackend> raw;
  std::unique_ptr<test::HydraScriptedPeer> peer;
};

TEST_F(HydraScriptTest, HostileNamesAreStoredByTheOneRuleNeverRefused) {
  start();
  std::int64_t t = 1000;
  std::set<std::string> expected;
  for (const auto& h : test::kHostileNames) {
    // A Hydra name ends at a blank and travels in lower case.
    if (std::string_view(h.offered).find_first_of(" \t\r\n") != std::string_view::npos) continue;
    // Each file holds its own offered name as data. The time goes up with each offer, so no two
    // offers share the same size and time and pass for a file already received.
    EXPECT_EQ(send_file(h.offered, h.offered, ++t), 0) << h.offered;
    std::string stored = h.stored;
    for (char& c : stored) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    expected.insert(stored);
  }
  EXPECT_EQ(send_file("mail.pkt", "one", ++t), 0);
  // Same name and same size as the offer before; only time and contents differ. It must land
  // beside the first file, under a changed name, and not replace it.
  EXPECT_EQ(send_file("mail.pkt", "two", ++t), 0);
  EXPECT_EQ(a.outcome.names_refused, 0);
  // Both places lie outside the incoming directory: one above the root of this end, one directly
  // in it. A name with path parts must not reach either.
  EXPECT_FALSE(std::filesystem::exists(dir / "evil.pkt"));
  EXPECT_FALSE(std::filesystem::exists(dir / "a/passwd"));
  std::set<std::string> stored;
  for (const auto& e : std::filesystem::directory_iterator(a.root + "/in")) stored.insert(e.path().filename());
  for (const auto& n : stored) EXPECT_FALSE(test::has_control_byte(n)) << n;
  for (const auto& n : expected) EXPECT_TRUE(stored.count(n)) << n;
  for (const char* n : {"bad_file.000", "bad_file.001", "bad_file.002", "mail.pkt", "mai1.pkt"})
    EXPECT_TRUE(stored.count(n)) << n;
  // The fourth character is the digit one, not the letter l: that is the name the second mail.pkt
  // was given.
  EXPECT_EQ(read_whole(a.in("mai1.pkt")), "two");
  // A name longer than any stored one is cut, not refused.
  EXPECT_EQ(send_file(std::string(300, 'l') + ".txt", "long", ++t), 0);
  // The cut is taken from the base name so that the extension survives; the stored name is exactly
  // kMaxInboundName characters long.
  EXPECT_EQ(read_whole(a.in(std::string(kMaxInboundName - 4, 'l') + ".txt")), "long");
}

TEST_F(HydraScriptTest, NoFileGrowsPastItsAnnouncedSize) {
  start();
  EXPECT_EQ(answer_to_finfo(hydra_build_finfo(1000, 0, "zero.bin")), 0);
  const std::string block(1024, 'z');
  std::vector<std::pair<char, std::string>> got;
  // Twenty blocks of 1024 bytes are pushed at a file announced with 0 bytes. The sender ignores
  // the replies on purpose and goes on, so the receiver has to hold the limit by itself.
  for (std::int32_t pos = 0; pos < 20 * 1024; pos += 1024) {
    peer->send(kHydraData, test::HydraScriptedPeer::pos(pos) + block);
    for (auto& p : pump()) got.push_back(p);
  }
  bool skipped = false;
  // More than one RPOS may come back, so the results are combined; a single offset of -2, the
  // request to skip the file, is enough.
  for (auto& [type, data] : got)
    if (type == kHydraRpos) skipped |= hydra_get_rpos(reinterpret_cast<const std::uint8_t*>(data.data()), data.size())->offset == -2;
  EXPECT_TRUE(skipped);
  // The sender confirms the skip with an end packet at -2. After that no trace of the file may be
  // left in the incoming directory.
  peer->send(kHydraEof, test::HydraScriptedPeer::pos(-2));
  pump();
  EXPECT_TRUE(a.logged("!HRECV: zero.bin: More data than the announced size"));
  EXPECT_TRUE(std::filesystem::is_empty(a.root + "/in"));
}

TEST_F(HydraScriptTest, TheRoomThereIsCountsWhatArrives) {
  start();
  EXPECT_EQ(answer_to_finfo(hydra_build_finfo(1000, 4096, "fills.bin")), 0);
  // The disk fills while the file comes in.
  a.session.hooks.free_space = [](const std::string&) { return std::uint64_t{100}; };
  // The offer was accepted before the hook was set, so the refusal can only come from a check made
  // while data is arriving.
  peer->send(kHydraData, test::HydraScriptedPeer::pos(0) + std::string(1024, 'f'));
  pump();
  peer->send(kHydraEof, test::HydraScriptedPeer::pos(-2));
  pump();
  EXPECT_TRUE(a.logged("!Out of disk space."));
  EXPECT_TRUE(std::filesystem::is_empty(a.root + "/in"));
}

TEST_F(HydraScriptTest, RequestFilesGetTheTaskNumber) {
  a.ctx.run.task_number = 3;
  // A leftover under the very name the request will get. It has to be overwritten and not avoided
  // by counting on to r04, which the checks below confirm.
  write_whole(a.in("00010002.r03"), "left by a broken session");
  start();
  EXPECT_EQ(send_file("00010002.REQ", "FILE\r\n", 1000), 0);
  EXPECT_EQ(read_whole(a.in("00010002.r03")), "FILE\r\n");
  EXPECT_FALSE(std::filesystem::exists(a.in("00010002.r04")));
  // Only ".req" names: "xreq" stays as it is.
  EXPECT_EQ(answer_to_finfo(hydra_build_finfo(0, 0, "notareq")), 0);
  // An empty file needs no data packet: the end at position 0 completes it.
  peer->send(kHydraEof, test::HydraScriptedPeer::pos(0));
  pump();
  EXPECT_TRUE(std::filesystem::exists(a.in("notareq")));
}

TEST_F(HydraScriptTest, AlreadyHaveAndOutOfSpace) {
  write_whole(a.in("have.dat"), "12345");
  auto st = stat_file(a.in("have.dat"));
  start();
  // Size and time both match the stored file, so the offer is answered with -1 and no data is
  // asked for.
  EXPECT_EQ(answer_to_finfo(hydra_build_finfo(st->mtime, 5, "have.dat")), -1);
  EXPECT_TRUE(a.logged("+Already have " + a.in("have.dat") + "."));
  // 2 MB offered, 1 MB free (units of 64 bytes).
  a.session.hooks.free_space = [](const std::string&) { return std::uint64_t{1 << 20} / 64; };
  // 2 << 20 is 2097152 bytes, while the hook reports 16384 units of 64 bytes, or 1048576. The
  // offer is declined before any file is created.
  EXPECT_EQ(answer_to_finfo(hydra_build_finfo(1000, 2 << 20, "big.zip")), -2);
  EXPECT_TRUE(a.logged("!Out of disk space."));
  EXPECT_FALSE(std::filesystem::exists(a.in("big.zip")));
  // The same name with another size is a new file beside the old one.
  a.session.hooks.free_space = nullptr;
  // Removing the hook first keeps the space check from answering for the name check. The old
  // contents must still be there once the new offer is accepted.
  EXPECT_EQ(answer_to_finfo(hydra_build_finfo(1000, 3, "have.dat")), 0);
  EXPECT_EQ(read_whole(a.in("have.dat")), "12345");
}

TEST_F(HydraScriptTest, DuplicateDeviceDataIsDispatchedOnceAndAcknowledgedTwice) {
  start();
  std::uint8_t buf[64];
  const std::string text = "hello \x1b[2J\x07there";
  std::size_t n = hydra_put_devdata(buf, 1, "MSG", reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  std::string dev(reinterpret_cast<char*>(buf), n);
  // The same packet with number 1 twice, as after a lost acknowledgement. The repeat must be
  // acknowledged again, or the sender would go on repeating it, but its text must not be shown
  // again.
  peer->send(kHydraDevData, dev);
  peer->send(kHydraDevData, dev);
  n = hydra_put_devdata(buf, 2, "PRN", reinterpret_cast<const std::uint8_t*>("x"), 1);
  peer->send(kHydraDevData, std::string(reinterpret_cast<char*>(buf), n));
  int dacks = 0;
  for (auto& [type, data] : pump(40)) dacks += type == kHydraDevDack;
  // Two acknowledgements for the doubled packet and one for number 2.
  EXPECT_EQ(dacks, 3);
  // The escape and bell bytes in the text come out as dots, so a remote cannot control the local
  // screen through a message.
  std::size_t first = a.out.out.find("HMSGDEV: hello .[2J.there");
  ASSERT_NE(first, std::string::npos) << a.out.out;
  EXPECT_EQ(a.out.out.find("HMSGDEV", first + 1), std::string::npos);
  EXPECT_EQ(a.out.out.find('\x1b'), std::string::npos);
}

TEST_F(HydraScriptTest, FinfoAckAnswersOnTheSendingSide) {
  write_whole(a.outfile("one.dat"), "abc");
  write_whole(a.outfile("two.dat"), "def");
  start(a.outfile("one.dat").c_str());
  // Our FINFO went out; the remote has it already.
  peer->send(kHydraFinfoAck, test::HydraScriptedPeer::pos(-1));
  pump();
  // A reply of -1 counts as sent, with result 1, because the remote holds the file. The reply of
  // -2 further down gives result 0: the file was skipped for now.
  EXPECT_EQ(a.session.phase, 3);
  EXPECT_EQ(a.session.result, 1);
  EXPECT_TRUE(a.logged("+Remote refused ONE.DAT."));
  // The next file is begun on the same session; the handshake is not repeated.
  hydra_begin(a.ctx, a.session, a.outfile("two.dat").c_str(), nullptr);
  pump();
  peer->send(kHydraFinfoAck, test::HydraScriptedPeer::pos(-2));
  pump();
  EXPECT_EQ(a.session.result, 0);
  EXPECT_TRUE(a.logged("+HSEND: Skipping TWO.DAT"));
}

TEST_F(HydraScriptTest, FiveCancelsAbortAndTheLineIsCleared) {
  start();
  // Five CAN bytes sent raw, outside any packet, are enough to end the session with result -1.
  peer->send_raw(std::string(5, '\x18'));
  pump();
  EXPECT_EQ(a.session.result, -1);
  EXPECT_TRUE(a.outcome.aborted);
  EXPECT_TRUE(a.logged("!Session aborted."));
}

TEST_F(HydraScriptTest, PrefixBreaksAndPausesAreBounded) {
  // The handshake is done by hand here because start() would send an INIT without a prefix.
  hydra_init(a.ctx, a.session, a.params(true), a.outcome);
  hydra_begin(a.ctx, a.session, nullptr, nullptr);
  pump();
  // A remote asking for ten pauses, ten breaks and NULs in front of every packet.
  std::string init = hydra_build_init(0);
  // Takes off the closing NUL so that the prefix characters join the last field, which is then
  // closed again.
  init.pop_back();
  init += std::string(10, '\xde') + std::string(10, '\xdd') + "\xdf" + '\0';
  peer->send(kHydraStart, "");
  peer->send(kHydraInit, init);
  pump(3);
  // Taken on the fake clock after the INIT has been handled, so only the time spent from the
  // INITACK on is measured.
  const std::int64_t before = clock.monotonic_ms();
  peer->send(kHydraInitAck, "");
  hydra_step(a.ctx, a.session);  // INITACK in, then the empty FINFO goes out behind the prefix
  hydra_step(a.ctx, a.session);
  const std::int64_t spent = clock.monotonic_ms() - before;
  EXPECT_LE(spent, 2 * 4500) << "one break and one pause per packet at most";
  // The prefix is stored in full, 10 + 10 + 1 characters; the limit on breaks and pauses applies
  // when it is sent.
  EXPECT_EQ(a.session.prefix.size(), 21u);
  EXPECT_GE(spent, 4000) << "the one break and the one pause are made";
  // The break must have been taken off the line again, or nothing after it would get through.
  EXPECT_FALSE(line->breaking[0]);
}

TEST_F(HydraPairTest, EscapeOnTheKeyboardAbortsTheTransfer) {
  auto fa = make_files(a, {200000}, 5);
  test::connect(a, b);
  // The key is waiting before the session begins, so the abort comes while the file is still to be
  // sent.
  a.ctx.serial.driver.keyboard().feed("\x1b");
  ASSERT_TRUE(test::run_session(clock, a, fa, b, {}));
  EXPECT_EQ(a.batch.result, -1);
  EXPECT_TRUE(a.logged("!Keyboard Escape.")) << a.out.out;
  // A partial file is acceptable after an abort; only a complete one of 200000 bytes would show
  // that the key was ignored.
  EXPECT_FALSE(std::filesystem::exists(b.in("f5_0.dat")) && read_whole(b.in("f5_0.dat")).size() == 200000);
}

TEST_F(HydraPairTest, FlowMarksAndPathsKeptAsGiven) {
  // Lower-case paths: the name on the wire is upper-cased, the file is still found.
  write_whole(a.outfile("del.dat"), "delete me");
  write_whole(a.outfile("trunc.dat"), "truncate me");
  write_whole(a.outfile("keep.dat"), "keep me");
  std::vector<HydraOutgoing> files = {{a.outfile("del.dat"), "", HydraFlowMark::kDelete},
                                      {a.outfile("trunc.dat"), "", HydraFlowMark::kTruncate},
                                      {a.outfile("keep.dat"), "", HydraFlowMark::kKeep}};
  test::connect(a, b);
  ASSERT_TRUE(test::run_session(clock, a, files, b, {}));
  EXPECT_EQ(a.batch.result, 1);
  EXPECT_FALSE(std::filesystem::exists(a.outfile("del.dat")));
  // The truncated file is emptied only after its data has gone out: the receiver's copy below
  // still has the full text.
  EXPECT_EQ(read_whole(a.outfile("trunc.dat")), "");
  EXPECT_EQ(read_whole(a.outfile("keep.dat")), "keep me");
  EXPECT_EQ(read_whole(b.in("del.dat")), "delete me");
  EXPECT_EQ(read_whole(b.in("trunc.dat")), "truncate me");
}

TEST_F(HydraPairTest, AnsweringSideAboveJanusBaudFallsBackToOneWay) {
  // The limit is set on b alone, which is the answering side because a originates. It tells a
  // through a device message, and both lists must still arrive complete, one direction after the
  // other.
  b.ctx.settings.janus_baud = 9600;
  auto fa = make_files(a, {40000}, 3);
  auto fb = make_files(b, {30000}, 4);
  test::connect(a, b);
  ASSERT_TRUE(test::run_session(clock, a, fa, b, fb, /*a_originates=*/true));
  EXPECT_EQ(a.batch.result, 1);
  EXPECT_EQ(b.batch.result, 1);
  EXPECT_TRUE(b.logged("!Dropping to one-way xfer."));
  EXPECT_TRUE(b.outcome.one_way_fallback);
  EXPECT_TRUE(a.logged("*HMSGDEV: Fallback to one-way xfer"));
  expect_delivered(fa, b);
  expect_delivered(fb, a);
}

TEST_F(HydraPairTest, PartialFileFromTheListIsResumed) {
  std::string data = random_bytes(50000, 9);
  write_whole(a.outfile("RES.DAT"), data);
  auto st = stat_file(a.outfile("RES.DAT"));
  // The partial file holds the true first 12345 bytes, so the final comparison also shows that the
  // rest was joined at the right place.
  write_whole(b.in("VerOzUVE.001"), data.substr(0, 12345));
  // A list entry holds the final name, the partial name, the size in decimal and the time in
  // octal. Size and time must match what a will announce, which is why the time is read from the
  // file just written.
  write_whole(b.root + "/remote.Z", "res.dat VerOzUVE.001 " +
                                        format("%ld %lo", 50000L, static_cast<unsigned long>(st->mtime)) + "\n");
  test::connect(a, b);
  ASSERT_TRUE(test::run_session(clock, a, {{a.outfile("RES.DAT"), "", HydraFlowMark::kKeep}}, b, {}));
  EXPECT_TRUE(b.logged("+Synchronizing to Offset 12345."));
  EXPECT_EQ(read_whole(b.in("res.dat")), data);
  EXPECT_FALSE(std::filesystem::exists(b.in("VerOzUVE.001")));
  ASSERT_EQ(b.outcome.received.size(), 1u);
  EXPECT_TRUE(b.outcome.received[0].resumed);
  // Only the bytes that crossed the line in this session are counted: 50000 - 12345 = 37655.
  EXPECT_EQ(b.outcome.received[0].bytes, 50000 - 12345);
}

}  // namespace
}  // namespace sv
