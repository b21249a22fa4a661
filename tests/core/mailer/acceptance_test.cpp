/*
 * Checks how a call is accepted or refused from its caller text, how much mail waits for a system,
 * and how that mail is moved to another flavour. accept_call answers 0 to accept and 1 to refuse;
 * it goes through the rules in the settings and looks at the time of a marker file and at the size
 * of the waiting mail. These files lie in the out directory under the net and node in hexadecimal,
 * so 2:241/5 is 00f10005. Tests prepare the files and rules, make the call, then compare the
 * answer, the log lines and what is left on disk.
 */
#include "core/mailer/acceptance.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platform/fd_io.h"
#include "tests/core/mailer/mailer_bench.h"

namespace sv {
namespace {

using test::addr;

class AcceptanceTest : public ::testing::Test, public test::MailerBench {
 protected:
  AcceptanceTest() {
    t.clock.set_local(2026, 12, 7, 10, 0, 0);
    // Marker times are compared with this value, so markers have to be stamped from the mailer's
    // clock and not from that of the file system.
    now = t.clock.wall_seconds();
  }
  // Fills slot i and raises the rule count to cover it. The count does not go down again, so
  // rewriting slot 0 leaves the later rules in force.
  void rule(int i, const char* text, NetAddress a, std::int32_t min_kb, std::uint32_t window, int and_flag = 0) {
    ConditionalPoll& r = ctx.settings.conditional_polls[static_cast<std::size_t>(i)];
    r.address = a;
    // A null text leaves the rule without one, which is a different case from a rule whose text
    // does not match.
    r.cid_text = text ? std::optional<std::string>(text) : std::nullopt;
    r.min_hold_kb = min_kb;
    r.window_seconds = window;
    r.and_flag = static_cast<std::int16_t>(and_flag);
    ctx.settings.conditional_poll_count = static_cast<std::int16_t>(std::max<int>(ctx.settings.conditional_poll_count, i + 1));
  }
  std::string marker(const char* base) { return dir / (std::string("out/") + base + ".TRX"); }
  // Returns 0 for a missing marker, which no comparison with the fixture's time can mistake for a
  // fresh one.
  std::time_t marker_time(const char* base) {
    struct stat st{};
    return ::stat(marker(base).c_str(), &st) == 0 ? st.st_mtime : 0;
  }
  std::time_t now = 0;
};

TEST_F(AcceptanceTest, NoRuleAppliesAnswersSilently) {
  EXPECT_EQ(accept_call(ctx, "RING NMBR = 5551234"), 0);
  rule(0, "999", addr(2, 241, 5), 0, 300);
  EXPECT_EQ(accept_call(ctx, "RING NMBR = 5551234"), 0);
  // A rule without text ends the walk: the rule behind it is never looked at.
  rule(0, nullptr, addr(2, 241, 5), 0, 300);
  rule(1, "555", addr(2, 241, 5), 0, 300);
  EXPECT_EQ(accept_call(ctx, "RING NMBR = 5551234"), 0);
  // When no rule applies, the call leaves no trace: neither a log line nor a marker.
  EXPECT_TRUE(log().empty());
  EXPECT_FALSE(std::filesystem::exists(marker("00f10005")));
}

TEST_F(AcceptanceTest, FirstCallThenTheWindowThenTheMailOnHold) {
  rule(0, "5551234", addr(2, 241, 5), 2, 300);
  // First call: accepted whatever waits, and the marker made.
  EXPECT_EQ(accept_call(ctx, "NMBR = 5551234"), 0);
  EXPECT_EQ(log(), (std::vector<std::string>{":Acceptance of 2:241/5. First call. [OR TRUE]",
                                             ":Accepting call. [Total acceptance = TRUE]"}));
  EXPECT_EQ(marker_time("00f10005"), now);
  // Within the window of the previous call (not of the first).
  clear_log();
  // 200 s after the first call, inside the window of 300. This call also renews the marker.
  t.clock.advance_ms(200'000);
  EXPECT_EQ(accept_call(ctx, "NMBR = 5551234"), 0);
  EXPECT_TRUE(logged(":Acceptance of 2:241/5. 2nd call within 300 s. [OR TRUE]"));
  // Now 400 s after the first call but 200 s after the previous one, so it passes only because the
  // marker was renewed.
  t.clock.advance_ms(200'000);
  EXPECT_EQ(accept_call(ctx, "NMBR = 5551234"), 0);
  // Outside it: the mail on hold decides, exactly 2 KB accepted, one byte less refused.
  t.clock.advance_ms(301'000);
  // The letter count is the packet size: 2048 bytes are exactly the minimum of 2 KB.
  dir.write("out/00f10005.CUT", std::string(2048, 'm'));
  clear_log();
  EXPECT_EQ(accept_call(ctx, "NMBR = 5551234"), 0);
  EXPECT_TRUE(logged(":Acceptance of 2:241/5. KB Hold: 2 >= min. 2. [OR TRUE]"));
  // The accepted call renewed the marker again, so the window has to run out once more before the
  // mail decides.
  t.clock.advance_ms(301'000);
  // The size is rounded down to whole KB, so 2047 bytes count as 1.
  dir.write("out/00f10005.CUT", std::string(2047, 'm'));
  clear_log();
  EXPECT_EQ(accept_call(ctx, "NMBR = 5551234"), 1);
  EXPECT_EQ(log(), (std::vector<std::string>{":No acceptance of 2:241/5. KB Hold: 1 < min. 2. [OR FALSE]",
                                             ":Rejecting call. [Total acceptance = FALSE]"}));
  // No minimum: accepted outside the window too.
  ctx.settings.conditional_polls[0].min_hold_kb = 0;
  t.clock.advance_ms(301'000);
  EXPECT_EQ(accept_call(ctx, "NMBR = 5551234"), 0);
}

TEST_F(AcceptanceTest, MarkerInTheFutureIsNotWithinTheWindow) {
  rule(0, "555", addr(2, 241, 5), 1, 300);
  dir.write("out/00f10005.TRX", "");
  // The age comes out as -100 s. Taken simply as less than 300 it would accept the call; here no
  // mail waits, so the minimum of 1 KB refuses it and the marker is set back to the present.
  touch_file_at(marker("00f10005"), now + 100);
  EXPECT_EQ(accept_call(ctx, "555"), 1);
  EXPECT_EQ(marker_time("00f10005"), now);
}

TEST_F(AcceptanceTest, AMarkerNeverGoesThroughALinkPlantedAtItsName) {
  rule(0, "555", addr(2, 241, 5), 1, 300);
  dir.mkdir("outside");
  dir.write("outside/old", "kept");
  const std::time_t old_time = now - 5000;
  touch_file_at(dir / "outside/old", old_time);
  // The first target does not exist and would be created by following the link; the second exists
  // and would have its time changed.
  for (const char* target : {"outside/made", "outside/old"}) {
    // Removes the link of the previous round, not the file it points to.
    std::filesystem::remove(marker("00f10005"));
    ASSERT_EQ(::symlink((dir / target).c_str(), marker("00f10005").c_str()), 0);
    accept_call(ctx, "555");
    EXPECT_TRUE(std::filesystem::is_symlink(marker("00f10005")));
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "outside/made"));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "outside/old").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, old_time);
}

// The flag of a rule joins it to the result of the rules before it. Rule 0 has flag 1 in both
// rounds, yet the answer follows the flag of rule 1: accept OR refuse gives 0, accept AND refuse
// gives 1.
TEST_F(AcceptanceTest, AndOrJoinEveryApplyingRule) {
  const struct {
    int and_flag;
    std::int16_t answer;
  } cases[] = {{0, 0}, {1, 1}};
  for (const auto& c : cases) {
    // Without its marker, rule 0 sees a first call again in the second round and accepts in spite
    // of the 99 KB minimum.
    std::filesystem::remove(marker("00f10005"));
    // Rule 0 accepts (a first call), rule 1 refuses (outside its window, too little mail).
    rule(0, "555", addr(2, 241, 5), 99, 300, 1);
    rule(1, "NMBR", addr(2, 241, 6), 99, 300, c.and_flag);
    dir.write("out/00f10006.TRX", "");
    // Set anew in each round because the call before brought this marker up to date; 1000 s lie
    // well outside the window of 300.
    touch_file_at(marker("00f10006"), now - 1000);
    EXPECT_EQ(accept_call(ctx, "NMBR = 555"), c.answer) << c.and_flag;
    // Both markers are brought up to date either way.
    EXPECT_EQ(marker_time("00f10005"), now);
    EXPECT_EQ(marker_time("00f10006"), now);
  }
}

TEST_F(AcceptanceTest, MailOnHoldCountsPacketsAndListedFiles) {
  // The sizes double from file to file, so a wrong total tells which one was missed or counted by
  // mistake.
  dir.write("files/a", std::string(100, 'a'));
  dir.write("files/b", std::string(200, 'b'));
  dir.write("files/c", std::string(400, 'c'));
  dir.write("files/d", std::string(800, 'd'));
  dir.write("files/e", std::string(1600, 'e'));
  dir.write("files/f", std::string(3200, 'f'));
  const std::string f = dir.path() + "/files/";
  // The prefixes ^, #, - and @ are taken off the name, and text after the name is ignored. Lines
  // starting with ; or ~ do not count, and empty lines and missing files add nothing: 100 + 200 +
  // 400 + 800 + 1600 = 3100.
  dir.write("out/00f10005.FLO", "^" + f + "a\r\n#" + f + "b\n-" + f + "c\n@" + f + "d\n" + f + "e trailing text\n;" +
                                    f + "f\n~" + f + "f\n\n" + f + "missing\n");
  dir.write("out/00f10005.hut", std::string(7, 'h'));  // another program's lower case
  // Large enough to show up in the total if requests were counted as mail on hold.
  dir.write("out/00f10005.REQ", std::string(5000, 'r'));
  EXPECT_EQ(sum_flow_file_sizes(ctx, addr(2, 241, 5), "FLO"), 3100u);
  EXPECT_EQ(count_mail_on_hold(ctx, addr(2, 241, 5)), 3107);
  EXPECT_EQ(count_mail_on_hold(ctx, addr(2, 241, 6)), 0);
  // The rest of a line longer than a flow line is dropped, never taken as a name.
  dir.write("out/00f10007.CLO", std::string(300, 'x') + "\n" + std::string(127, 'y') + f + "b\n" + f + "a\n");
  EXPECT_EQ(sum_flow_file_sizes(ctx, addr(2, 241, 7), "CLO"), 100u);
  // Sizes add up in 64 bits: a file over 4 GiB is not wrapped.
  ASSERT_EQ(::truncate((f + "f").c_str(), (off_t{1} << 32) + 7), 0);
  // File f was stretched to 2^32 + 7 bytes, and a adds its 100. A 32-bit sum would give 107.
  dir.write("out/00f10008.FLO", f + "f\n" + f + "a\n");
  EXPECT_EQ(count_mail_on_hold(ctx, addr(2, 241, 8)), (std::int64_t{1} << 32) + 107);
}

// A packet: a 58-byte header of one letter, the messages, the terminating zero word.
std::string packet(char header, const std::string& messages) {
  return std::string(58, header) + messages + std::string(2, '\0');
}

class ReflavourTest : public AcceptanceTest {
 protected:
  std::string out(const std::string& name) { return dir.read("out/" + name); }
  // Asks for the exact spelling, so .clo and .CLO are different files in these tests.
  bool exists(const std::string& name) { return std::filesystem::exists(dir / ("out/" + name)); }
};

TEST_F(ReflavourTest, OntoExistingCrashListAndPacketKeepsEveryByte) {
  dir.write("out/00f10005.CLO", "crash-list\n");
  dir.write("out/00f10005.FLO", "normal-list\n");
  dir.write("out/00f10005.hlo", "hold-list\n");
  // An empty list has nothing to append but still has to disappear.
  dir.write("out/00f10005.DLO", "");
  dir.write("out/00f10005.CUT", packet('C', "cut-msg"));
  dir.write("out/00f10005.HUT", packet('H', "hut-msg"));
  dir.write("out/00f10005.OUT", packet('O', "out-msg"));
  dir.write("out/00f10005.DUT", packet('D', ""));  // a header alone: left where it is
  ctx.settings.change_mail_to = 'C';
  reflavour_mail(ctx, addr(2, 241, 5));
  EXPECT_TRUE(logged("*Call rejected."));
  EXPECT_EQ(out("00f10005.CLO"), "crash-list\nnormal-list\nhold-list\n");
  EXPECT_FALSE(exists("00f10005.FLO") || exists("00f10005.hlo") || exists("00f10005.DLO"));
  const std::string joined = out("00f10005.CUT");
  // One header, three messages of seven bytes and one terminator: the headers and terminators of
  // the appended packets are left out, or a reader would stop at the first zero word.
  ASSERT_EQ(joined.size(), 58u + 21u + 2u);
  EXPECT_EQ(joined.substr(58), "cut-msghut-msgout-msg" + std::string(2, '\0'));
  // The header carries the time of the join (year, month from 0, day ...) and our code.
  EXPECT_EQ(static_cast<unsigned char>(joined[4]) | static_cast<unsigned char>(joined[5]) << 8, 2026);
  // Month 11 is December counted from 0; day 7 and hour 10 follow from the fixture's clock.
  EXPECT_EQ(joined[6], 11);
  EXPECT_EQ(joined[8], 7);
  EXPECT_EQ(joined[10], 10);
  EXPECT_EQ(joined[24], 0x1B);
  // The rest of the header stays that of the packet appended to, here its letter C.
  EXPECT_EQ(joined.substr(0, 4), "CCCC");
  EXPECT_FALSE(exists("00f10005.HUT") || exists("00f10005.OUT"));
  EXPECT_EQ(out("00f10005.DUT"), packet('D', ""));
}

TEST_F(ReflavourTest, NormalFlavourRenamesWithoutReplacing) {
  dir.write("out/00f10005.CUT", packet('C', "one"));
  dir.write("out/00f10005.HLO", "hold\n");
  // Normal flavour has two extensions: lists become FLO, but packets become OUT.
  ctx.settings.change_mail_to = 'F';
  reflavour_mail(ctx, addr(2, 241, 5));
  // A plain rename leaves the packet as it was, header included, unlike a join, which stamps it
  // anew.
  EXPECT_EQ(out("00f10005.OUT"), packet('C', "one"));
  EXPECT_EQ(out("00f10005.FLO"), "hold\n");
  // An existing list in another case is found and appended to, never replaced.
  dir.write("out/00f10005.clo", "kept\n");
  ctx.settings.change_mail_to = 'C';
  reflavour_mail(ctx, addr(2, 241, 5));
  EXPECT_EQ(out("00f10005.clo"), "kept\nhold\n");
  EXPECT_FALSE(exists("00f10005.CLO"));
}

TEST_F(ReflavourTest, FailedAppendKeepsTheSourceAndTheTarget) {
  dir.write("out/00f10005.CLO", "crash-list\n");
  // Long enough to need more than one write, so the failure strikes with part of the data already
  // in the target.
  dir.write("out/00f10005.FLO", std::string(100'000, 'f'));
  dir.write("out/00f10005.CUT", packet('C', "cut-msg"));
  dir.write("out/00f10005.HUT", packet('H', std::string(100'000, 'h')));
  // The disk fills after the first piece.
  int writes = 0;
  ctx.mailer.append_writer = [&](int fd, const void* p, std::size_t n) {
    // The counter runs on through lists and packets, so after the first successful write all later
    // ones fail.
    if (++writes > 1) return false;
    return write_all(fd, p, n);
  };
  ctx.settings.change_mail_to = 'C';
  reflavour_mail(ctx, addr(2, 241, 5));
  // The piece already written has to be taken off again, and the source stays as the one complete
  // copy. Otherwise a later attempt would append the same entries twice.
  EXPECT_EQ(out("00f10005.CLO"), "crash-list\n");
  EXPECT_EQ(out("00f10005.FLO"), std::string(100'000, 'f'));
  // The old header is unchanged too: a failed join leaves no new time stamp behind.
  EXPECT_EQ(out("00f10005.CUT"), packet('C', "cut-msg"));
  EXPECT_EQ(out("00f10005.HUT"), packet('H', std::string(100'000, 'h')));
  EXPECT_TRUE(logged("!Error appending mail packet!"));
}

}  // namespace
}  // namespace sv
