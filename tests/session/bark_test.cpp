/*
 * Plays both sides of a Bark request exchange against a scripted peer. receive_bark_requests asks
 * with ENQ and reads what the remote wants; send_outbound_requests works through our own request
 * file when the remote asks. The peer's on_write hook acts as the remote and answers each block as
 * it is written, so the code under test sets the pace.
 */
#include "session/bark.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "session/bark_codec.h"
#include "tests/support/session_peer.h"

namespace sv {
namespace {

using test::logged;

// Building from the iterator range keeps zero bytes, which a CRC may contain.
std::string bytes(const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); }

TEST(BarkRequests, ARequesterWithNothingEndsAtOnce) {
  test::SessionBench b;
  b.peer->on_write = [](test::ScriptedPeer& q, const std::string& block) {
    if (block == "\x05") q.send("\x17");
  };
  EXPECT_EQ(receive_bark_requests(b.ctx(), b.session), 0);
  EXPECT_EQ(b.session.request_kind, 2);
  EXPECT_TRUE(logged(b.console(), ":Inbound File Requests"));
  EXPECT_TRUE(logged(b.console(), ":End of Inbound File Requests"));
}

TEST(BarkRequests, ACrcSentHighByteFirstIsRefusedAndAskedForAgain) {
  test::SessionBench b;
  auto packet = build_bark_request("FILES", " 0", "");
  std::swap(packet[packet.size() - 1], packet[packet.size() - 2]);
  int enqs = 0;
  b.peer->on_write = [&](test::ScriptedPeer& q, const std::string& block) {
    // Only a lone ENQ is answered, so enqs counts the rounds of asking and nothing else.
    if (block != "\x05") return;
    // The bad packet once, then nothing more to ask.
    q.send(++enqs == 1 ? bytes(packet) : std::string("\x17"));
  };
  // The ETB in the second round ends the exchange in order, so the earlier bad packet leaves no
  // error in the result.
  EXPECT_EQ(receive_bark_requests(b.ctx(), b.session), 0);
  EXPECT_EQ(enqs, 2);
  EXPECT_TRUE(logged(b.console(), "!Bad CRC - trying again."));
  EXPECT_EQ(b.peer->written.find('\x06'), std::string::npos);  // never acknowledged
}

TEST(BarkRequests, RefusedWithNoRequestsAndSilenceTimesOut) {
  {
    test::SessionBench b;
    b.ctx().settings.no_requests = 1;
    EXPECT_EQ(receive_bark_requests(b.ctx(), b.session), 0);
    // CAN is the whole output: a refusal comes without any ENQ before it.
    EXPECT_EQ(b.peer->written, "\x18");
    EXPECT_TRUE(logged(b.console(), "*Refusing inbound file requests."));
  }
  test::SessionBench b;
  EXPECT_EQ(receive_bark_requests(b.ctx(), b.session), -3);
  // An ENQ every 2 s for 20 s.
  EXPECT_GE(std::count(b.peer->written.begin(), b.peer->written.end(), '\x05'), 9);
}

TEST(BarkRequests, OurRequestFileGoesOutLineByLineThenEtb) {
  test::SessionBench b;
  Settings& st = b.ctx().settings;
  st.hold = b.dir / "out/";
  b.dir.mkdir("out");
  // The file name is made from net and node in hex: 999 is 03e7 and 1 is 0001, hence 03e70001.REQ.
  b.session.outbound_address = {2, 999, 1, 0, nullptr};
  b.dir.write("out/03e70001.REQ", "; wanted\nNODEDIFF.A23 !Secret +812345678\n");
  b.secrets = {"Secret"};
  std::string packets;
  b.peer->on_write = [&](test::ScriptedPeer& q, const std::string& block) {
    // Request packets start with ACK, so other blocks, such as the closing ETB, are neither
    // collected nor refused.
    if (block[0] == '\x06') {
      packets += block;
      q.send("\x15");  // refused each time: it goes out seven times
    }
  };
  b.peer->send("\x05");
  send_outbound_requests(b.ctx(), b.session);
  const std::string one = bytes(build_bark_request("NODEDIFF.A23", " 812345678", " Secret"));
  ASSERT_FALSE(packets.empty());
  EXPECT_EQ(packets.substr(0, one.size()), one);
  EXPECT_EQ(packets.size(), 7 * one.size());
  EXPECT_EQ(b.peer->written.back(), '\x17');
  EXPECT_TRUE(logged(b.console(), "*Making file request. 'NODEDIFF.A23' with password"));
  EXPECT_TRUE(logged(b.console(), ":End of outbound file requests."));
  // The request file is gone afterwards even though each copy of the packet was refused.
  EXPECT_FALSE(std::filesystem::exists(b.dir / "out/03e70001.REQ"));
}

}  // namespace
}  // namespace sv
