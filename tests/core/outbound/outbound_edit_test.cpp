// The operator's changes to a node's outbound files: request and flow lines, killing,
// re-flavouring and readdressing, and the joins that must lose nothing.
#include "core/outbound/outbound_edit.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/outbound/flag_files.h"
#include "platform/fd_io.h"
#include "tests/core/mailer/mailer_bench.h"

namespace sv {
namespace {

using test::addr;

// A packet: a 58-byte header of one letter, the messages, the terminating zero word.
std::string packet(char header, const std::string& messages) {
  // The count is given to std::string because a literal would end at its first zero byte. With one
  // message byte the packet is 58 + 1 + 2 = 61 bytes, the size the append_packet calls below pass.
  return std::string(58, header) + messages + std::string(2, '\0');
}

class OutboundEditTest : public ::testing::Test, public test::MailerBench {
 protected:
  std::string out(const std::string& name) { return dir.read("out/" + name); }
  bool exists(const std::string& name) { return std::filesystem::exists(dir / ("out/" + name)); }
  // Outbound names carry net and node as four hex digits each: net 241 is 00f1 and node 5 is 0005,
  // hence 00f10005 throughout. The zone is not part of the name.
  const NetAddress node = addr(2, 241, 5);
};

TEST_F(OutboundEditTest, RequestLinesAndTheFlowListThatSendsThem) {
  EXPECT_EQ(add_request_line(ctx, node, "FILES", "!SECRET", "N"), 0);
  EXPECT_EQ(add_request_line(ctx, node, "NEWS.ZIP", "", "N"), 0);
  // The second request is added after the first, and an empty password leaves neither a "!" nor a
  // trailing space.
  EXPECT_EQ(out("00f10005.REQ"), "FILES !SECRET\r\nNEWS.ZIP\r\n");
  EXPECT_EQ(out("00f10005.FLO"), "");
  // An empty flavour is normal; another letter writes nothing.
  EXPECT_EQ(add_request_line(ctx, addr(2, 241, 6), "A", "", ""), 0);
  EXPECT_TRUE(exists("00f10006.FLO"));
  EXPECT_EQ(add_request_line(ctx, addr(2, 241, 7), "A", "", "X"), -3);
  EXPECT_EQ(add_to_flow_file(ctx, addr(2, 241, 7), "/tmp/x", "X"), -3);
  // The flavour must be checked before anything is opened: a request file left behind by a refused
  // call would ask for files the operator was told had failed.
  EXPECT_FALSE(exists("00f10007.REQ") || exists("00f10007.XLO") || exists("00f10007.FLO"));
  // A lower-case flavour is accepted, but the list it makes has an upper-case name.
  EXPECT_EQ(add_to_flow_file(ctx, node, "/srv/files/a.zip", "h"), 0);
  EXPECT_EQ(out("00f10005.HLO"), "/srv/files/a.zip\r\n");
  // A list that cannot be made.
  ctx.settings.hold = dir.path() + "/missing/";
  // The flavour is valid here, so the result is -2 for the failed open and not -3.
  EXPECT_EQ(add_to_flow_file(ctx, node, "", "C"), -2);
}

TEST_F(OutboundEditTest, PollingACrashFlaggedNodeKeepsItsList) {
  dir.write("out/00f10005.clo", "^/srv/a.zip\r\n");
  // An empty line is a poll: the list has to exist, and nothing is added to it.
  EXPECT_EQ(add_to_flow_file(ctx, node, "", "C"), 0);
  EXPECT_EQ(out("00f10005.clo"), "^/srv/a.zip\r\n");
  // On a file system that tells case apart, a second list in upper case would split the node's
  // mail, so the existing lower-case name has to be found first.
  EXPECT_FALSE(exists("00f10005.CLO"));
}

TEST_F(OutboundEditTest, KillLeavesTheBusyFlagAndTheListedFiles) {
  dir.write("attached.zip", "data");
  // The path has no "^" before it, and the file must outlive the kill all the same.
  dir.write("out/00f10005.CLO", dir / "attached.zip" + "\r\n");
  dir.write("out/00f10005.OUT", packet('O', "m"));
  dir.write("out/00f10005.REQ", "A\r\n");
  dir.write("out/00f10005.$$2", "");
  dir.write("out/00f10006.OUT", packet('O', "other node"));
  // Mail in the point directory is addressed to a point of the node, so killing the node's own
  // mail must not reach into it.
  dir.mkdir("out/00f10005.PNT");
  dir.write("out/00f10005.PNT/00000001.OUT", packet('O', "point"));
  ctx.settings.max_busy_age = 0;
  // The flag of the task that kills: held while it deletes, and gone afterwards; a
  // flag of another program in lower case stays.
  dir.write("out/00f10005.bsy", "");
  EXPECT_EQ(kill_node_mail(ctx, "2:241/5"), -1);  // busy
  EXPECT_TRUE(exists("00f10005.OUT"));
  std::filesystem::remove(dir / "out/00f10005.bsy");
  EXPECT_EQ(kill_node_mail(ctx, "2:241/5"), 0);
  EXPECT_FALSE(exists("00f10005.CLO") || exists("00f10005.OUT") || exists("00f10005.REQ") ||
               exists("00f10005.$$2"));
  EXPECT_EQ(dir.read("attached.zip"), "data");
  EXPECT_TRUE(exists("00f10006.OUT"));
  EXPECT_TRUE(exists("00f10005.PNT/00000001.OUT"));
  EXPECT_EQ(kill_node_mail(ctx, "not an address"), -1);
}

TEST_F(OutboundEditTest, WithoutBusyFlagsAKillStillSparesTheFlagFile) {
  // A single task takes no busy flags; a flag file of another program still stays.
  ctx.run.task_number = 0;
  dir.write("out/00f10005.bsy", "");
  dir.write("out/00f10005.OUT", packet('O', "m"));
  EXPECT_EQ(kill_node_mail(ctx, node), 0);
  // The same flag made the kill return -1 in the test above; with task number 0 it does not block,
  // yet it must not be swept up with the node's other files.
  EXPECT_TRUE(exists("00f10005.bsy"));
  EXPECT_FALSE(exists("00f10005.OUT"));
}

TEST_F(OutboundEditTest, NormalToCrashRenamesAndJoinsOntoAnExistingPacket) {
  dir.write("out/00f10005.FLO", "/srv/a\r\n");
  dir.write("out/00f10005.OUT", packet('O', "out-msg"));
  dir.write("out/00f10005.CUT", packet('C', "cut-msg"));
  dir.write("out/00f10005.DUT", packet('D', ""));  // no messages: stays
  std::vector<std::string> shown;
  // No .CLO exists, so the flow list can be renamed; a .CUT does, so the packet has to be joined
  // to it.
  EXPECT_TRUE(change_node_flavour(ctx, node, 'C', [&](const std::string& s) { shown.push_back(s); }));
  EXPECT_EQ(out("00f10005.CLO"), "/srv/a\r\n");
  EXPECT_FALSE(exists("00f10005.FLO") || exists("00f10005.OUT"));
  // The joined messages must replace the target's zero word, and the source's header must be
  // dropped. A zero word left between "cut-msg" and "out-msg" would end the packet early for its
  // reader.
  EXPECT_EQ(out("00f10005.CUT").substr(58), "cut-msgout-msg" + std::string(2, '\0'));
  EXPECT_EQ(out("00f10005.DUT"), packet('D', ""));
  EXPECT_EQ(shown, (std::vector<std::string>{"Renaming mail attach... ", "Appending mail packet..."}));
}

TEST_F(OutboundEditTest, ReaddressedRequestsJoinTheTargetsRequests) {
  dir.write("out/00f10005.REQ", "B.ZIP\r\n");
  dir.write("out/00f10005.HLO", "/srv/b\r\n");
  dir.write("out/00f10006.REQ", "A.ZIP\r\n");
  const NetAddress to = addr(2, 241, 6);
  EXPECT_TRUE(move_node_files(ctx, node, to, "REQ", "request files"));
  // The "?" stands for any flavour letter, and the file keeps its own: .HLO stays .HLO under the
  // new address.
  EXPECT_TRUE(move_node_files(ctx, node, to, "?LO", "mail attaches"));
  EXPECT_EQ(out("00f10006.REQ"), "A.ZIP\r\nB.ZIP\r\n");
  EXPECT_EQ(out("00f10006.HLO"), "/srv/b\r\n");
  EXPECT_FALSE(exists("00f10005.REQ") || exists("00f10005.HLO"));
}

TEST_F(OutboundEditTest, APacketJoinsOnlyAWholePacketThatNobodySends) {
  const std::string p = dir.path() + "/out/00f10005.OUT";
  dir.write("out/00f10005.OUT", packet('O', "m"));
  struct Case {
    const char* why;
    std::string target;
  } cases[] = {
      {"short", std::string(40, 'C')},
      {"no zero word", std::string(58, 'C') + "xx"},
  };
  for (const Case& c : cases) {
    dir.write("out/00f10005.CUT", c.target);
    // 40 bytes cannot hold the 58-byte header, and "xx" is no terminator to write over, so both
    // targets are refused with neither file changed.
    EXPECT_FALSE(append_packet(ctx, 61, p, dir.path() + "/out/00f10005.CUT")) << c.why;
    EXPECT_EQ(out("00f10005.CUT"), c.target) << c.why;
    EXPECT_EQ(out("00f10005.OUT"), packet('O', "m")) << c.why;
  }
  // Another task is sending the node's mail.
  dir.write("out/00f10005.CUT", packet('C', ""));
  dir.write("out/00f10005.BSY", "");
  EXPECT_FALSE(append_packet(ctx, 61, p, dir.path() + "/out/00f10005.CUT"));
  // This target is a whole packet of 60 bytes without messages, so the busy flag alone accounts
  // for the refusal.
  EXPECT_EQ(out("00f10005.CUT"), packet('C', ""));
  EXPECT_TRUE(logged("!Error appending mail packet!"));
  // Our own flag does not stand in the way.
  std::filesystem::remove(dir / "out/00f10005.BSY");
  // The other task's flag has to be gone before ours can be set. ASSERT stops the test here, since
  // the join below would otherwise run without our flag and prove nothing.
  ASSERT_EQ(flag_file(ctx, FLAG_SET, false, node), 0);
  EXPECT_TRUE(append_packet(ctx, 61, p, dir.path() + "/out/00f10005.CUT"));
  flag_file(ctx, FLAG_CLEAR, false, node);
  EXPECT_EQ(out("00f10005.CUT").substr(58), "m" + std::string(2, '\0'));
  EXPECT_FALSE(exists("00f10005.OUT"));
}

TEST_F(OutboundEditTest, AFullDiskLosesNothing) {
  const std::string big(200'000, 'b');
  dir.write("out/00f10005.CLO", "crash\r\n");
  dir.write("out/00f10005.FLO", big);
  dir.write("out/00f10005.CUT", packet('C', "cut"));
  dir.write("out/00f10005.OUT", packet('O', big));
  // The disk fills part-way into the copy.
  std::size_t room = 70'000;
  ctx.mailer.append_writer = [&](int fd, const void* data, std::size_t n) {
    if (n > room) {
      write_all(fd, data, room);
      room = 0;
      return false;
    }
    room -= n;
    return write_all(fd, data, n);
  };
  EXPECT_FALSE(append_file(ctx, dir.path() + "/out/00f10005.FLO", dir.path() + "/out/00f10005.CLO", "mail attach"));
  // The failed append used the room up; without a refill the packet would fail at its first byte
  // and never test a partial copy.
  room = 70'000;
  EXPECT_FALSE(append_packet(ctx, big.size() + 60, dir.path() + "/out/00f10005.OUT",
                             dir.path() + "/out/00f10005.CUT"));
  EXPECT_EQ(out("00f10005.CLO"), "crash\r\n");
  EXPECT_EQ(out("00f10005.FLO"), big);
  // Cutting the target back to its old length is not enough for a packet: its zero word was
  // written over by the join and must be there again.
  EXPECT_EQ(out("00f10005.CUT"), packet('C', "cut"));
  EXPECT_EQ(out("00f10005.OUT"), packet('O', big));
  EXPECT_TRUE(logged("!Error appending mail attach!"));
  EXPECT_TRUE(logged("!Error appending mail packet!"));
  // Room again: everything arrives, and only then the sources go.
  ctx.mailer.append_writer = {};
  EXPECT_TRUE(change_node_flavour(ctx, node, 'C'));
  EXPECT_EQ(out("00f10005.CLO"), "crash\r\n" + big);
  // "cut" and the 200,000 bytes appear once each, so the failed attempt left nothing behind that a
  // retry would send twice.
  EXPECT_EQ(out("00f10005.CUT").substr(58), "cut" + big + std::string(2, '\0'));
  EXPECT_FALSE(exists("00f10005.FLO") || exists("00f10005.OUT"));
}

}  // namespace
}  // namespace sv
