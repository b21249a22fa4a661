/*
 * Runs Janus transfers between two complete mailer ends, and between one end and hand-written
 * packets, and judges them by the files left on disk, the logs and the session state. A pair test
 * fills outbound and request files, joins the ends with connect, then lets run_session build new
 * sessions and step both ends in turn until they finish. A scripted test opens a memory line,
 * begins the session and pumps steps, reading the decoded replies between them. Time comes from a
 * fake clock, so slow rates and long timeouts cost no real waiting. A line that has lost its
 * carrier must be replaced before the next session.
 */
#include "session/transfer/janus.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "core/file_helpers.h"
#include "core/text.h"
#include "platform/dos_path.h"
#include "tests/session/transfer/janus_harness.h"
#include "tests/support/test_context.h"

namespace sv {
namespace {

using test::JanusEnd;
using test::random_bytes;
using test::read_whole;
using test::write_whole;

// Two ends whose addresses mirror each other, so what one queues for its remote is queued for the
// other. A test changes settings and fills the directories first, then connects, then runs.
class JanusPairTest : public ::testing::Test {
 protected:
  JanusPairTest() : a(clock, dir / "a", "2:999/1", "2:999/2"), b(clock, dir / "b", "2:999/2", "2:999/1") {}
  test::TempDir dir;
  FakeClock clock;
  // Declared after the directory and the clock because members are built in this order, and both
  // ends take a path and the clock in their constructors.
  JanusEnd a, b;
};

// An exchange with empty outbounds still counts as a successful session for both sides, not as an
// abort.
TEST_F(JanusPairTest, NothingToSendEitherWay) {
  test::connect(a, b);
  ASSERT_TRUE(test::run_session(clock, a, b));
  for (JanusEnd* e : {&a, &b}) {
    EXPECT_FALSE(e->janus->aborted) << e->tail();
    EXPECT_EQ(e->session->session_ok, 1);
    EXPECT_TRUE(e->logged(std::string("+Nothing to send to ") + (e == &a ? "2:999/2." : "2:999/1."))) << e->tail();
  }
}

// Covers one session in which both sides send at once: a mail packet, flow files with the
// different line marks, an empty file and hold mail. Afterwards it checks what became of the
// sources as well as what arrived.
TEST_F(JanusPairTest, PacketsAndFlowFilesBothWaysAtOnce) {
  const std::string big = random_bytes(300000, 1), back = random_bytes(120000, 2);
  write_whole(a.outbound(".OUT"), "packet from a");
  write_whole(a.file("BIG.BIN"), big);
  write_whole(a.file("TRUNC.TXT"), "truncate me");
  write_whole(a.file("KILL.TXT"), "delete me");
  write_whole(a.file("EMPTY.TXT"), "");
  // The first character of a flow line decides the fate of the source after sending: none keeps
  // it, # truncates it, ^ deletes it. Lines starting with ; or ~ are passed over, which is why
  // GONE.TXT need not exist.
  write_whole(a.outbound(".FLO"), a.file("BIG.BIN") + "\n#" + a.file("TRUNC.TXT") + "\n^" + a.file("KILL.TXT") +
                                      "\n;comment\n~" + a.file("GONE.TXT") + "\n" + a.file("EMPTY.TXT") + "\n");
  write_whole(b.file("BACK.DAT"), back);
  write_whole(b.outbound(".CLO"), "^" + b.file("BACK.DAT") + "\n");
  // Hold mail waits while we call.
  write_whole(b.outbound(".HUT"), "held for a");
  write_whole(a.outbound(".HLO"), a.file("BIG.BIN") + "\n");
  a.ctx.settings.mailer_mode = b.ctx.settings.mailer_mode = 1;  // the day's figures count
  test::connect(a, b);
  ASSERT_TRUE(test::run_session(clock, a, b));
  SCOPED_TRACE(a.tail() + "\n----\n" + b.tail());
  EXPECT_FALSE(a.janus->aborted);
  EXPECT_FALSE(b.janus->aborted);
  // Names arrive with each word capitalised.
  EXPECT_EQ(read_whole(b.in("Big.Bin")), big);
  EXPECT_EQ(read_whole(b.in("Trunc.Txt")), "truncate me");
  EXPECT_EQ(read_whole(b.in("Kill.Txt")), "delete me");
  EXPECT_TRUE(std::filesystem::exists(b.in("Empty.Txt")));
  EXPECT_EQ(read_whole(a.in("Back.Dat")), back);
  EXPECT_EQ(read_whole(a.file("TRUNC.TXT")), "");
  EXPECT_FALSE(std::filesystem::exists(a.file("KILL.TXT")));
  EXPECT_TRUE(std::filesystem::exists(a.file("BIG.BIN")));
  EXPECT_FALSE(std::filesystem::exists(b.file("BACK.DAT")));
  EXPECT_FALSE(std::filesystem::exists(a.outbound(".OUT")));
  EXPECT_FALSE(std::filesystem::exists(a.outbound(".FLO")));
  EXPECT_FALSE(std::filesystem::exists(b.outbound(".CLO")));
  // The answering side sends its hold mail; the caller keeps its own.
  EXPECT_FALSE(std::filesystem::exists(b.outbound(".HUT")));
  EXPECT_TRUE(std::filesystem::exists(a.outbound(".HLO")));
  // A mail packet is stored under a name the sender does not choose, so it is found by its
  // extension and recognised by its content. The count proves that the hold packet came exactly
  // once.
  int packets = 0;
  for (const auto& n : a.inbound())
    if (n.size() > 4 && iends_with(n, ".pkt")) {
      ++packets;
      EXPECT_EQ(read_whole(a.in(n)), "held for a");
    }
  EXPECT_EQ(packets, 1);
  for (const auto& n : b.inbound())
    if (iends_with(n, ".pkt")) {
      EXPECT_EQ(read_whole(b.in(n)), "packet from a");
    }
  EXPECT_EQ(a.session->session_ok, 1);
  EXPECT_EQ(b.session->session_ok, 1);
  EXPECT_EQ(a.session->got_mail_packet, 1);
  EXPECT_TRUE(a.logged("+Sent-J/32 " + a.file("BIG.BIN")));
  EXPECT_TRUE(b.logged("+Received-J/32 " + b.in("Big.Bin")));
  EXPECT_TRUE(a.logged(" File " + a.file("TRUNC.TXT") + " truncated."));
  // Five files: the packet, BIG, TRUNC, KILL and the empty one. The commented line and the one
  // already marked ~ add nothing.
  EXPECT_EQ(a.ctx.schedule.today.files_out, 5);
  EXPECT_EQ(b.ctx.schedule.today.files_in, 5);
  // The announced time is kept.
  EXPECT_EQ(stat_file(b.in("Big.Bin"))->mtime, stat_file(a.file("BIG.BIN"))->mtime);
}

// Both ends ask and serve in the same session, while ordinary flow mail from the answering side
// travels along with the answers.
TEST_F(JanusPairTest, RequestsAnsweredBothWays) {
  // The line starting with ; is skipped as already done, and the text after ! is the password for
  // that one file.
  write_whole(a.outbound(".REQ"), ";done before\nSERVED.TXT !secret\nOTHER.TXT\n");
  write_whole(b.root + "/public/SERVED.TXT", "answered");
  write_whole(b.root + "/public/OTHER.TXT", "other");
  write_whole(b.root + "/okfile.lst", b.root + "/public/*.*\n");
  // The calling end has no okfile.lst, so this request cannot be met. The request file must still
  // go, because a line counts as done once it has been asked, found or not.
  write_whole(b.outbound(".REQ"), "MISSING.TXT\n");
  write_whole(b.file("MAIL.DAT"), random_bytes(50000, 3));
  write_whole(b.outbound(".FLO"), b.file("MAIL.DAT") + "\n");
  test::connect(a, b);
  ASSERT_TRUE(test::run_session(clock, a, b));
  SCOPED_TRACE(a.tail() + "\n----\n" + b.tail());
  EXPECT_FALSE(a.janus->aborted);
  EXPECT_EQ(read_whole(a.in("Served.Txt")), "answered");
  EXPECT_EQ(read_whole(a.in("Other.Txt")), "other");
  EXPECT_EQ(read_whole(a.in("Mail.Dat")), read_whole(b.file("MAIL.DAT")));
  // Every line was asked for: the request file is gone, and so are the answer lists.
  EXPECT_FALSE(std::filesystem::exists(a.outbound(".REQ")));
  EXPECT_FALSE(std::filesystem::exists(b.outbound(".REQ")));
  EXPECT_TRUE(std::filesystem::is_empty(b.root + "/flags"));
  EXPECT_TRUE(b.logged("*File Request (SERVED.TXT)"));
  // The password travels to the server, never into a log.
  EXPECT_EQ(a.out.out.find("secret"), std::string::npos);
  EXPECT_EQ(b.out.out.find("secret"), std::string::npos);
}

// Three requested names against a limit of two: the first two are served in list order and the
// third is not. A count restarted for every line would let all three through.
TEST_F(JanusPairTest, RequestCountLimitHoldsAcrossTheRemotesLines) {
  write_whole(a.outbound(".REQ"), "ONE.TXT\nTWO.TXT\nTHREE.TXT\n");
  // Each file holds its own name, so the content shows which one was served.
  for (const char* n : {"ONE.TXT", "TWO.TXT", "THREE.TXT"}) write_whole(b.root + "/public/" + n, n);
  write_whole(b.root + "/okfile.lst", b.root + "/public/*.*\n");
  b.ctx.settings.normal_limits.max_requests = 2;
  test::connect(a, b);
  ASSERT_TRUE(test::run_session(clock, a, b));
  SCOPED_TRACE(a.tail() + "\n----\n" + b.tail());
  EXPECT_EQ(read_whole(a.in("One.Txt")), "ONE.TXT");
  EXPECT_EQ(read_whole(a.in("Two.Txt")), "TWO.TXT");
  EXPECT_FALSE(std::filesystem::exists(a.in("Three.Txt")));
}

// With several addresses presented, the calling end works through the outbound of each in turn.
// Mail, flow files and requests queued for the second address must go out in the same session as
// those for the first.
TEST_F(JanusPairTest, EmsiSessionServesEveryAddressOfTheRemote) {
  NetAddress aka2{}, aka3{};
  parse_address_domain(a.ctx, "2:999/2", aka2);
  parse_address_domain(a.ctx, "2:999/3", aka3);
  // Set on the calling end alone; the answering end keeps the non-EMSI setting and knows its
  // remote by a single address.
  a.ctx.run.session_no_emsi = 0;
  a.remote_akas = {aka2, aka3};
  write_whole(a.outbound_of(aka2, ".OUT"), "for node 2");
  write_whole(a.file("FOR3.TXT"), "for node 3");
  write_whole(a.outbound_of(aka3, ".FLO"), a.file("FOR3.TXT") + "\n");
  // Requests of ours to the second address go out once the first has none.
  write_whole(a.outbound_of(aka3, ".REQ"), "SERVED.TXT\n");
  write_whole(b.root + "/public/SERVED.TXT", "answered");
  write_whole(b.root + "/okfile.lst", b.root + "/public/*.*\n");
  test::connect(a, b);
  ASSERT_TRUE(test::run_session(clock, a, b));
  SCOPED_TRACE(a.tail() + "\n----\n" + b.tail());
  EXPECT_FALSE(a.janus->aborted);
  EXPECT_TRUE(a.logged(">Processing: " + a.root + "/out/ (2:999/2)"));
  EXPECT_TRUE(a.logged(">Processing: " + a.root + "/out/ (2:999/3)"));
  EXPECT_EQ(read_whole(b.in("For3.Txt")), "for node 3");
  EXPECT_EQ(read_whole(a.in("Served.Txt")), "answered");
  EXPECT_FALSE(std::filesystem::exists(a.outbound_of(aka2, ".OUT")));
  EXPECT_FALSE(std::filesystem::exists(a.outbound_of(aka3, ".FLO")));
  EXPECT_FALSE(std::filesystem::exists(a.outbound_of(aka3, ".REQ")));
}

TEST_F(JanusPairTest, RemoteWithoutRequestsAllowedKeepsOurList) {
  write_whole(a.outbound(".REQ"), "SERVED.TXT\n");
  test::connect(a, b);
  a.begin(true);
  // begin grants file requests, so the right is taken away after it and before the first step.
  // run_session calls begin itself and would restore it, hence the loop written out below.
  a.session->session_protocols = PROTO_JANUS;
  b.begin(false);
  bool da = false, db = false;
  while (!(da && db)) {
    if (!da) da = a.step();
    if (!db) db = b.step();
  }
  EXPECT_TRUE(a.logged("*Remote doesn't allow File Requests now."));
  // A list that could not be asked stays as it was, ready for a session in which the remote
  // accepts requests.
  EXPECT_EQ(read_whole(a.outbound(".REQ")), "SERVED.TXT\n");
}

TEST_F(JanusPairTest, CutSessionResumesToIdentical) {
  const std::string one = random_bytes(100000, 4), two = random_bytes(400000, 5);
  write_whole(a.file("ONE.BIN"), one);
  write_whole(a.file("TWO.BIN"), two);
  write_whole(a.outbound(".FLO"), "^" + a.file("ONE.BIN") + "\n^" + a.file("TWO.BIN") + "\n");
  // The line dies in the middle of the second file.
  FaultOptions cut;
  // Counted in bytes of the receiver's input: the first file uses up about 100,000, so the cut
  // falls somewhat under 150,000 bytes into the 400,000 of the second.
  cut.carrier_loss_at = 250000;
  test::connect(a, b, {}, cut);
  ASSERT_TRUE(test::run_session(clock, a, b));
  EXPECT_TRUE(b.janus->aborted);
  EXPECT_TRUE(b.logged("*Saving partial file " + b.in("Two.Bin") + "."));
  EXPECT_EQ(read_whole(b.in("One.Bin")), one);
  // The line sent is marked in place; the one cut off waits for the next session.
  EXPECT_EQ(read_whole(a.outbound(".FLO")), "~" + a.file("ONE.BIN") + "\n^" + a.file("TWO.BIN") + "\n");
  EXPECT_FALSE(std::filesystem::exists(a.file("ONE.BIN")));
  EXPECT_TRUE(std::filesystem::exists(a.file("TWO.BIN")));
  EXPECT_TRUE(std::filesystem::exists(b.in("VerOzUVE.001")));

  test::connect(a, b);
  // run_session builds new session and Janus objects, so the resume position has to come from the
  // partial file and the list kept on disk.
  ASSERT_TRUE(test::run_session(clock, a, b));
  SCOPED_TRACE(a.tail() + "\n----\n" + b.tail());
  EXPECT_NE(a.out.out.find("Synchronizing to Offset"), std::string::npos);
  EXPECT_TRUE(b.logged("*Finished partial file Two.Bin."));
  EXPECT_EQ(read_whole(b.in("Two.Bin")), two);
  // Exactly two names: the partial was turned into the finished file, and the first file was not
  // sent again under another name.
  EXPECT_EQ(b.inbound(), (std::vector<std::string>{"One.Bin", "Two.Bin"}));
  // The .Z list records the partial files from this remote and goes away when its last entry is
  // finished.
  EXPECT_FALSE(std::filesystem::exists(b.root + "/out/" + make_outbound_name(b.remote) + ".Z"));
  EXPECT_FALSE(std::filesystem::exists(a.outbound(".FLO")));
  EXPECT_FALSE(std::filesystem::exists(a.file("TWO.BIN")));
}

// A refusal because the file is already there settles the flow line, but the ^ does not delete the
// source, since nothing was transferred.
TEST_F(JanusPairTest, AlreadyHaveIsRefusedAndTheFlowLineMarkedButTheFileKept) {
  write_whole(a.file("HAVE.DAT"), "same");
  write_whole(b.in("Have.Dat"), "same");
  // Name, size and time must all agree for a file to count as already received. Two separate
  // writes could differ in time, so it is copied after both files exist.
  std::filesystem::last_write_time(b.in("Have.Dat"), std::filesystem::last_write_time(a.file("HAVE.DAT")));
  write_whole(a.outbound(".FLO"), "^" + a.file("HAVE.DAT") + "\n");
  test::connect(a, b);
  ASSERT_TRUE(test::run_session(clock, a, b));
  EXPECT_TRUE(b.logged("+Already have " + b.in("Have.Dat") + "."));
  EXPECT_TRUE(a.logged("+Remote refused HAVE.DAT."));
  EXPECT_TRUE(std::filesystem::exists(a.file("HAVE.DAT")));
  EXPECT_FALSE(std::filesystem::exists(a.outbound(".FLO")));
  EXPECT_EQ(b.inbound(), std::vector<std::string>{"Have.Dat"});
}

// Files both ways over a damaged line, many seeds, at a fast and a slow rate. A session
// the line kills is followed by another over a fresh line; in the end every file is whole
// at the other side (resumed where it was cut), never corrupted, and no partial is left.
class JanusFaultTest : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(JanusFaultTest, EveryFileWholeOrResumedToWhole) {
  const std::uint32_t seed = GetParam();
  test::TempDir dir;
  FakeClock clock;
  JanusEnd a(clock, dir / "a", "2:999/1", "2:999/2"), b(clock, dir / "b", "2:999/2", "2:999/1");
  // Every third seed runs slowly: 3, 6 and so on up to 24, which is 8 of the 24. Those use smaller
  // files and an earlier cut.
  const std::uint32_t rate = seed % 3 == 0 ? 2400 : 115200;
  std::mt19937 rng(seed);
  struct Sent {
    std::string name, data;
  };
  std::vector<Sent> from_a, from_b;
  // Queues n random files and records what should arrive, under the name as the receiver will
  // store it. A mark of 0 writes a plain flow line, which leaves the source in place.
  auto add = [&](JanusEnd& end, std::vector<Sent>& list, const char* ext, int n, char mark) {
    std::string flo;
    for (int i = 0; i < n; ++i) {
      const std::string name = "S" + std::to_string(i) + ".DAT";
      std::string data = random_bytes(rng() % (rate > 9600 ? 150000 : 20000), rng());
      // Bytes the escape rule must handle, in runs.
      for (std::size_t k = 0; k + 3 < data.size(); k += 997) data.replace(k, 3, "@\r\x10");
      write_whole(end.file(name), data);
      flo += std::string(mark ? 1 : 0, mark) + end.file(name) + "\n";
      list.push_back({"S" + std::to_string(i) + ".Dat", data});
    }
    write_whole(end.outbound(ext), flo);
  };
  add(a, from_a, ".FLO", 3, '^');
  add(b, from_b, ".FLO", 2, 0);

  FaultOptions faults;
  faults.drop_ppm = 60;
  faults.flip_ppm = 60;
  faults.burst_ppm = 10;
  faults.stall_ppm = 5;
  faults.stall_ms = 4000;
  int sessions = 0;
  bool whole = false;
  // Up to eight sessions may be needed, as noise can end later ones too. Success takes both ends
  // finishing without abort and both flow files gone; a session that merely ended is not enough.
  while (!whole && sessions < 8) {
    FaultOptions fa = faults, fb = faults;
    // The session number goes into the fault seeds, so a retry meets different damage instead of
    // repeating the pattern that stopped the last one.
    fa.seed = seed * 7 + static_cast<std::uint32_t>(sessions);
    fb.seed = seed * 13 + static_cast<std::uint32_t>(sessions);
    // Seeds not divisible by 4 lose the carrier once, in the first session, after 5,000 to 254,999
    // bytes at the fast rate or 5,000 to 34,999 at the slow one. The rest meet line noise alone.
    if (sessions == 0 && seed % 4 != 0) fb.carrier_loss_at = 5000 + static_cast<std::int64_t>(rng() % (rate > 9600 ? 250000 : 30000));
    test::connect(a, b, fa, fb, rate);
    ASSERT_TRUE(test::run_session(clock, a, b)) << "session " << sessions << " ran away\n" << a.tail() << "\n----\n" << b.tail();
    ++sessions;
    whole = !a.janus->aborted && !b.janus->aborted && !std::filesystem::exists(a.outbound(".FLO")) &&
            !std::filesystem::exists(b.outbound(".FLO"));
  }
  ASSERT_TRUE(whole) << "no clean session in " << sessions << "\n" << a.tail() << "\n----\n" << b.tail();
  for (const auto& s : from_a) EXPECT_EQ(read_whole(b.in(s.name)), s.data) << s.name;
  for (const auto& s : from_b) EXPECT_EQ(read_whole(a.in(s.name)), s.data) << s.name;
  for (JanusEnd* end : {&a, &b}) {
    for (const auto& e : std::filesystem::directory_iterator(end->root + "/in"))
      EXPECT_FALSE(is_partial_file_name(e.path().filename().string())) << e.path();
    // Equal counts show that a file sent again after a broken session did not end up as a second,
    // renamed copy.
    EXPECT_EQ(end->inbound().size(), end == &a ? from_b.size() : from_a.size());
  }
}

// The upper bound is exclusive, so the seeds are 1 to 24.
INSTANTIATE_TEST_SUITE_P(Seeds, JanusFaultTest, ::testing::Range<std::uint32_t>(1, 25));

}  // namespace
}  // namespace sv

namespace sv {
namespace {

using test::JanusScriptedPeer;

// One real end against packets the test writes.
class JanusScriptTest : public ::testing::Test {
 protected:
  JanusScriptTest() : a(clock, dir / "a", "2:999/1", "2:999/2") {}
  // Gives the real end one side of a new memory line and the peer the other. The peer holds a
  // plain pointer into raw, so it must be rebuilt whenever raw is replaced; that also gives it a
  // fresh encoder and decoder. Calling this again in a test stands for a new call.
  void open_line(std::uint32_t rate = 115200) {
    MemoryLinePair pair = make_memory_line_pair();
    std::string err;
    pair.b->open(clock, err);
    raw = std::move(pair.b);
    line = pair.line;
    a.attach(std::move(pair.a), rate);
    peer = std::make_unique<JanusScriptedPeer>(raw.get());
  }
  // Steps the end and gathers its packets after each step, stopping early when the session is
  // over. Packets sent in that final step are not collected.
  std::vector<std::pair<int, std::string>> pump(int steps = 20) {
    std::vector<std::pair<int, std::string>> got;
    for (int i = 0; i < steps; ++i) {
      if (a.step()) break;
      for (auto& p : peer->take()) got.push_back(std::move(p));
    }
    return got;
  }
  static std::vector<std::string> of_type(const std::vector<std::pair<int, std::string>>& got, int type) {
    std::vector<std::string> out;
    for (const auto& [t, d] : got)
      if (t == type) out.push_back(d);
    return out;
  }
  // Offers a file and answers what the end asks: the position it wants (-1 refused).
  std::int32_t offer(const std::string& name, std::int64_t size, std::uint64_t time = 1000) {
    // The answer begins with a 32-bit position: 0 for a new file, more to resume, and all bits set
    // for a refusal, which reads as -1. Packets of other types seen meanwhile are dropped.
    peer->send(kJanusFileName, JanusScriptedPeer::offer(name, size, time));
    for (const std::string& b : of_type(pump(3), kJanusNameAnswer))
      if (b.size() >= 4) return static_cast<std::int32_t>(janus_get32(reinterpret_cast<const std::uint8_t*>(b.data())));
    ADD_FAILURE() << "no answer to " << name;
    // Differs from -1, so a missing answer cannot pass for a refusal.
    return -2;
  }
  // A data packet carries the position of its first byte in the file, then the bytes themselves.
  void send_block(std::uint32_t pos, const std::string& data, bool crc32 = true) {
    peer->send(kJanusData, JanusScriptedPeer::u32(pos) + data, crc32);
  }

  test::TempDir dir;
  FakeClock clock;
  JanusEnd a;
  std::shared_ptr<MemoryLine> line;
  std::unique_ptr<FossilBackend> raw;
  std::unique_ptr<JanusScriptedPeer> peer;
};

// Follows the block size after resend requests. A block shrinks to a quarter, then doubles each
// time enough bytes have gone out at the current size, and a further request raises that amount.
TEST_F(JanusScriptTest, ResendRequestQuartersTheBlockAtTwoThousandFourHundredAndItRegrows) {
  write_whole(a.file("SLOW.DAT"), random_bytes(60000, 8));
  write_whole(a.outbound(".FLO"), a.file("SLOW.DAT") + "\n");
  open_line(2400);
  a.begin(true);
  ASSERT_EQ(of_type(pump(2), kJanusFileName).size(), 1u);
  peer->send(kJanusNameAnswer, JanusScriptedPeer::u32(0) + "\xc0");
  std::vector<std::size_t> sizes;
  auto blocks = [&](int steps) {
    // The four position bytes are taken off, leaving the count of file bytes in each block.
    for (const std::string& c : of_type(pump(steps), kJanusData)) sizes.push_back(c.size() - 4);
  };
  blocks(3);
  ASSERT_GE(sizes.size(), 2u);
  EXPECT_EQ(sizes[0], 1024u);
  sizes.clear();
  // The position to go back to, followed by a number identifying the request. The end uses that
  // number to tell a repeated request from a new one.
  const std::string resend = JanusScriptedPeer::u32(2048) + JanusScriptedPeer::u32(77);
  peer->send(kJanusResend, resend);
  blocks(1);  // the block already on its way, then the request is read
  sizes.clear();
  blocks(8);
  // 1024 / 4 = 256. Four blocks of 256 make 1024 bytes and the size doubles; two of 512 make
  // another 1024 and it is back at full size.
  const std::vector<std::size_t> expected = {256, 256, 256, 256, 512, 512, 1024, 1024};
  EXPECT_EQ(sizes, expected);
  EXPECT_TRUE(a.logged("+Synchronizing to Offset 2048."));
  // The same request again is not acted on; a new one quarters again, with a higher bar.
  peer->send(kJanusResend, resend);
  sizes.clear();
  blocks(2);
  EXPECT_EQ(sizes, (std::vector<std::size_t>{1024, 1024}));
  peer->send(kJanusResend, JanusScriptedPeer::u32(4096) + JanusScriptedPeer::u32(78));
  blocks(1);
  sizes.clear();
  blocks(9);
  // Eight blocks of 256 make 2048 bytes before the first doubling, twice what was needed after the
  // earlier request.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{256, 256, 256, 256, 256, 256, 256, 256, 512}));
}

TEST_F(JanusScriptTest, MissingCrcByteTimesOutIntoAResendRequest) {
  open_line();
  a.begin(false);
  // Lets the end send its opening packets and discards them, so that later pumps return replies to
  // the test's own packets.
  pump(2);
  ASSERT_EQ(offer("X.DAT", 10), 0);
  const std::string data = "0123456789";
  // The damaged frame is built with a copy, so the peer's own encoder stands as if this packet had
  // not been sent when the whole block follows.
  JanusEncoder enc = peer->enc;
  std::vector<std::uint8_t> frame(janus_max_framed(14));
  const std::string body = JanusScriptedPeer::u32(0) + data;
  const std::size_t n = janus_frame_packet(enc, reinterpret_cast<const std::uint8_t*>(body.data()), body.size(),
                                           kJanusData, true, frame.data());
  // Leaves off the final byte of the frame, so the end sits waiting inside a packet rather than
  // seeing a wrong checksum.
  peer->send_raw(std::string(reinterpret_cast<char*>(frame.data()), n - 1));
  const std::int64_t before = clock.monotonic_ms();
  // One step is enough: it waits out at least 30 seconds of fake time for the missing byte, then
  // asks for the data again from position 0, as nothing was accepted.
  auto got = pump(1);
  EXPECT_GE(clock.monotonic_ms() - before, 30'000);
  const auto resends = of_type(got, kJanusResend);
  ASSERT_EQ(resends.size(), 1u);
  EXPECT_EQ(janus_get32(reinterpret_cast<const std::uint8_t*>(resends[0].data())), 0u);
  // The block sent whole completes the file.
  send_block(0, data);
  // The ten bytes reach the announced size, and that alone completes the file; the test sends no
  // end packet.
  EXPECT_EQ(of_type(pump(2), kJanusEofAnswer).size(), 1u);
  EXPECT_EQ(read_whole(a.in("X.Dat")), data);
}

// Names a hostile remote offers: each is stored as a plain name inside the inbound.
TEST_F(JanusScriptTest, HostileNamesStayInsideTheInbound) {
  open_line();
  a.begin(false);
  pump(2);
  struct Row {
    const char* offered;
    const char* stored;
  };
  // Everything up to the last slash, backslash or drive colon is dropped, control characters
  // become underscores, and words are capitalised. A name with nothing usable left becomes
  // BAD_FILE with a number that rises while the name is taken.
  const Row rows[] = {
      {"../../evil.txt", "Evil.Txt"},
      {"..\\..\\X", "X"},
      {"/etc/passwd", "Passwd"},
      {"c:\\autoexec.bat", "Autoexec.Bat"},
      {"sub/dir/inner.txt", "Inner.Txt"},
      {"\x1b[2Jansi\x07.txt", "_[2Jansi_.Txt"},
      {"..", "BAD_FILE.000"},
      {"...\\..", "BAD_FILE.001"},
  };
  std::uint32_t time = 5000;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.offered);
    // A new time for each offer keeps it from matching a stored file of the same size, which
    // matters for the two BAD_FILE rows.
    ASSERT_EQ(offer(r.offered, 3, ++time), 0);
    send_block(0, "abc");
    pump(2);
    EXPECT_EQ(read_whole(a.in(r.stored)), "abc");
  }
  // One stored file per row, so no name displaced another.
  EXPECT_EQ(a.inbound().size(), std::size(rows));
  // Every file the session wrote is in the inbound.
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path()))
    if (e.is_regular_file()) {
      EXPECT_EQ(e.path().parent_path(), std::filesystem::path(a.root + "/in")) << e.path();
    }
  // Nothing of the escape sequence reached the console.
  EXPECT_EQ(a.out.out.find("\x1b[2J"), std::string::npos);
}

TEST_F(JanusScriptTest, NameWithBlanksBreaksOffAndResumes) {
  open_line();
  a.begin(false);
  pump(2);
  const std::string data = random_bytes(1000, 11);
  ASSERT_EQ(offer("my file.txt", 1000, 4242), 0);
  send_block(0, data.substr(0, 500));
  pump(2);
  line->drop_carrier();
  // Steps enough for the end to notice the lost carrier, save the partial and finish; pump returns
  // as soon as it has.
  pump(40);
  EXPECT_TRUE(a.janus->aborted);
  const std::string list = a.root + "/out/" + make_outbound_name(a.remote) + ".Z";
  const std::string listed = read_whole(list);
  // Fields are parted by blanks, so the blank in the name is written as an underscore. They are
  // the name, the partial file, the size and the time in octal: 4242 is 10222.
  EXPECT_EQ(listed, "My_File.Txt VerOzUVE.001 1000 10222\n");
  EXPECT_EQ(read_whole(a.in("VerOzUVE.001")), data.substr(0, 500));

  open_line();
  a.begin(false);
  pump(2);
  // The same name, size and time find the listed partial, and its length of 500 becomes the
  // position asked for.
  ASSERT_EQ(offer("my file.txt", 1000, 4242), 500);
  send_block(500, data.substr(500));
  pump(3);
  EXPECT_EQ(read_whole(a.in("My File.Txt")), data);
  EXPECT_FALSE(std::filesystem::exists(list));
  EXPECT_FALSE(std::filesystem::exists(a.in("VerOzUVE.001")));
}

// An offer whose name is taken by a different file is stored under a new name by default, leaving
// the old one alone; with over_write set it replaces the old file.
TEST_F(JanusScriptTest, DifferentFileOfTheSameNameIsKeptOrOverwritten) {
  open_line();
  a.begin(false);
  pump(2);
  write_whole(a.in("Dupe.Txt"), "older");
  ASSERT_EQ(offer("DUPE.TXT", 3, 7000), 0);
  send_block(0, "new");
  pump(2);
  EXPECT_EQ(read_whole(a.in("Dupe.Txt")), "older");
  const auto names = a.inbound();
  ASSERT_EQ(names.size(), 2u);
  // The new name is not fixed here, so it is taken as whichever of the two is not the original.
  const std::string renamed = names[0] == "Dupe.Txt" ? names[1] : names[0];
  EXPECT_EQ(read_whole(a.in(renamed)), "new");
  EXPECT_TRUE(a.logged("+Dupe file renamed: " + a.in(renamed)));
  // With OverWrite the old file goes.
  a.ctx.settings.over_write = 1;
  // Five bytes, the same size as the old content, so the differing time is what marks this as
  // another file.
  ASSERT_EQ(offer("DUPE.TXT", 5, 7001), 0);
  send_block(0, "newer");
  pump(2);
  EXPECT_EQ(read_whole(a.in("Dupe.Txt")), "newer");
  // Still two: the original was replaced and the copy renamed earlier remains.
  EXPECT_EQ(a.inbound().size(), 2u);
}

TEST_F(JanusScriptTest, UnknownPacketTypeAborts) {
  open_line();
  a.begin(false);
  pump(2);
  peer->send('Z', "");
  pump(3);
  EXPECT_TRUE(a.janus->aborted);
  EXPECT_TRUE(a.logged("!Unknown packet type 90."));
  EXPECT_TRUE(a.logged("!Session aborted."));
}

TEST_F(JanusScriptTest, OfferBiggerThanTheDiskIsRefused) {
  open_line();
  a.begin(false);
  pump(2);
  a.janus->free_space = 1000;  // 64,000 bytes
  // Free space is counted in units of 64 bytes, so 1000 units are 64,000. An offer of exactly that
  // much is refused; it may not use up the whole disk.
  EXPECT_EQ(offer("BIG.ZIP", 64000), -1);
  EXPECT_TRUE(a.logged("!Out of disk space."));
  EXPECT_TRUE(a.inbound().empty());
  // More than the 32-bit positions reach, whatever the disk holds.
  a.janus->free_space = ~std::uint64_t{0} >> 8;
  // 5 << 30 is 5,368,709,120, above the 4,294,967,296 values of a 32-bit position. The free space
  // set above is huge, yet still fits 64 bits when multiplied by 64, so the disk is not the cause
  // of this refusal.
  EXPECT_EQ(offer("HUGE.ISO", std::int64_t{5} << 30), -1);
  EXPECT_TRUE(a.logged("+Refusing " + a.in("Huge.Iso") + "."));
  a.janus->free_space = 1000;
  // Refusals leave the session running, and 50,000 bytes fit in the 64,000 free, so this offer is
  // taken from the start.
  EXPECT_EQ(offer("SMALL.ZIP", 50000), 0);
}

}  // namespace
}  // namespace sv
