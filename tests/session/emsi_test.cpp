#include "session/emsi.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "session/emsi_codec.h"
#include "tests/support/session_peer.h"

namespace sv {
namespace {

std::string fixture(const char* name) {
  std::ifstream f(std::string(SV_SOURCE_DIR) + "/tests/session/fixtures/" + name, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

// The end of the first EMSI_DAT frame at or after from (just behind its CR).
std::size_t frame_end(const std::string& bytes, std::size_t from = 0) {
  std::size_t p = bytes.find("**EMSI_DAT", from);
  const unsigned len = std::stoul(bytes.substr(p + 10, 4), nullptr, 16);
  return p + 14 + len + 5;
}

const std::string kRemoteData = "{EMSI}{2:999/1}{}{8N1,PUA}{ZAP,ZMO}{FE}{peer}{1.0}{}{IDENT}{[Remote][][][][][]}";

void stub_session(test::SessionBench& b, std::vector<int>& wazoo) {
  b.session.handlers.wazoo_session = [&wazoo](Context&, Session&, int o) { wazoo.push_back(o); };
  b.ctx().settings.janus_baud = 38400;  // Hydra offered
}

TEST(EmsiExchangeTest, IfcicoCallerIntoOurAnsweringSide) {
  const std::string bytes = fixture("ifcico-emsi-caller.bin");
  ASSERT_FALSE(bytes.empty());
  test::SessionBench b;
  std::vector<int> wazoo;
  stub_session(b, wazoo);
  const std::size_t first = frame_end(bytes);
  b.peer->at(100, bytes.substr(0, first));
  bool rest_sent = false;
  b.peer->on_write = [&](test::ScriptedPeer& p, const std::string&) {
    if (!rest_sent && p.written.find("EMSI_DAT") != std::string::npos && p.written.back() == '\r') {
      rest_sent = true;
      // ifcico's acknowledgements of our packet (its own resend of its packet is left out).
      p.send(bytes.substr(bytes.find("**EMSI_ACKA490", first)));
    }
  };
  session_dispatch(b.ctx(), b.session, 0);
  ASSERT_EQ(wazoo, std::vector<int>{0}) << b.everything_logged();
  Session& s = b.session;
  ASSERT_EQ(s.remote_address_count, 1);
  EXPECT_EQ(format_address(b.ctx(), s.remote_addresses[0]), "2:999/1");
  EXPECT_EQ(s.remote_system, "Peer_B");
  EXPECT_EQ(s.remote_sysop, "Test Sysop");
  EXPECT_EQ(s.remote_location, "Loopback");
  EXPECT_EQ(s.remote_mailer, "ifcico 2.14-tx8.10/Thu Mar 23 09:30:41 2023");
  EXPECT_EQ(s.session_protocols & 0xFF, PROTO_HYDRA);
  EXPECT_EQ(count(b.peer->written, "**EMSI_ACKA490\r"), 2u);
  EXPECT_NE(b.peer->written.find("}{HYD,NRQ,ARC,XMA,FNC}"), std::string::npos);
  EXPECT_EQ(b.ctx().schedule.today.mail_sessions_in, 1);
}

TEST(EmsiExchangeTest, IfcicoAnswererIntoOurCallingSide) {
  const std::string bytes = fixture("ifcico-emsi-answerer.bin");
  ASSERT_FALSE(bytes.empty());
  test::SessionBench b;
  std::vector<int> wazoo;
  stub_session(b, wazoo);
  b.session.outbound_address = b.address("2:999/2");
  b.peer->at(100, bytes.substr(0, bytes.find('\r') + 1));
  const std::size_t acks = bytes.find("**EMSI_ACKA490");
  const std::string reply = bytes.substr(acks, frame_end(bytes, acks) - acks);
  bool replied = false;
  b.peer->on_write = [&](test::ScriptedPeer& p, const std::string&) {
    if (!replied && p.written.find("EMSI_DAT") != std::string::npos && p.written.back() == '\r') {
      replied = true;
      p.send(reply);
    }
  };
  session_dispatch(b.ctx(), b.session, 1);
  ASSERT_EQ(wazoo, std::vector<int>{1}) << b.everything_logged();
  Session& s = b.session;
  EXPECT_EQ(format_address(b.ctx(), s.remote_address), "2:999/2");
  EXPECT_EQ(s.remote_system, "Peer_A");
  EXPECT_EQ(s.remote_sysop, "Test Sysop");
  EXPECT_EQ(s.session_protocols & 0xFF, PROTO_HYDRA);
  // We offered Hydra first and asked for EMSI with the inquiry.
  EXPECT_NE(b.peer->written.find("**EMSI_INQC816\r"), std::string::npos);
  EXPECT_NE(b.peer->written.find("}{HYD,JAN,ZAP,ZMO,NRQ,ARC,XMA,FNC}"), std::string::npos) << b.peer->written;
}

TEST(EmsiExchangeTest, BadCrcIsReportedAfterTheNextRequestAndTheResendIsTaken) {
  test::SessionBench b;
  build_our_protocols(b.ctx(), b.session);
  std::string bad = emsi_encode_frame(kRemoteData);
  bad[bad.size() - 2] = bad[bad.size() - 2] == '0' ? '1' : '0';
  b.peer->at(100, bad);
  std::size_t console_at_second_req = std::string::npos;
  b.peer->on_write = [&](test::ScriptedPeer& p, const std::string&) {
    if (console_at_second_req == std::string::npos && count(p.written, "**EMSI_REQA77E\r") == 2) {
      console_at_second_req = b.console().size();
      p.send(emsi_encode_frame(kRemoteData));
    }
  };
  ASSERT_EQ(emsi_recv_dat(b.ctx(), b.session, 0), 1);
  ASSERT_NE(console_at_second_req, std::string::npos);
  const std::size_t crc_line = b.console().find("! ");
  ASSERT_NE(crc_line, std::string::npos);
  EXPECT_GT(crc_line, console_at_second_req);
  EXPECT_NE(b.console().find("CRC", crc_line), std::string::npos);
  EXPECT_EQ(b.session.remote_system, "Remote");
}

TEST(EmsiExchangeTest, ControlBytesOfACallersFieldsReachNeitherLogNorConsole) {
  test::SessionBench b;
  build_our_protocols(b.ctx(), b.session);
  // Raw and escaped: C1 CSI, OSC and ST, ESC, BEL; in the texts, the mailer's name and an
  // unknown addon.
  const std::string data =
      "{EMSI}{2:999/1}{}{8N1,PUA}{ZAP,ZMO}{FE}{peer\x1b]0;x\x07}{1.0\\9B6n}{}{IDENT}"
      "{[Evil\x9d" "0;PWNED\x9c][\\9B6n][\x1b[2JOp][\\1B[H][][\x9b" "6n]}{ZZZ}{[\x9d" "2;t\x9c]}";
  b.peer->at(100, emsi_encode_frame(data));
  ASSERT_EQ(emsi_recv_dat(b.ctx(), b.session, 0), 1) << b.everything_logged();
  const std::string logged = b.everything_logged();
  for (const std::string* text : {&logged, &b.console()})
    for (unsigned char c : *text)
      EXPECT_FALSE(c == 0x1B || c == 0x07 || (c >= 0x80 && c <= 0x9F)) << static_cast<int>(c) << "\n" << *text;
  EXPECT_NE(logged.find("PWNED"), std::string::npos);
  for (const std::string& f : {b.session.remote_system, b.session.remote_location, b.session.remote_sysop,
                               b.session.remote_mailer})
    for (unsigned char c : f) EXPECT_FALSE(c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F)) << f;
}

TEST(EmsiExchangeTest, ADroppedByteIsRecoveredByAResend) {
  test::SessionBench b;
  build_our_protocols(b.ctx(), b.session);
  std::string damaged = emsi_encode_frame(kRemoteData);
  damaged.erase(40, 1);
  b.peer->at(100, damaged);
  // The remote resends its packet whenever it is asked again.
  std::size_t reqs = 1;
  b.peer->on_write = [&](test::ScriptedPeer& p, const std::string&) {
    if (count(p.written, "**EMSI_REQA77E\r") > reqs) {
      reqs = count(p.written, "**EMSI_REQA77E\r");
      p.send(emsi_encode_frame(kRemoteData));
    }
  };
  ASSERT_EQ(emsi_recv_dat(b.ctx(), b.session, 0), 1);
  EXPECT_EQ(reqs, 2u);
}

TEST(EmsiExchangeTest, LengthAboveTheBufferOrNotHexMakesThePacketBad) {
  for (const std::string& head : {std::string("**EMSI_DAT1001"), std::string("**EMSI_DAT 0FF")}) {
    test::SessionBench b;
    build_our_protocols(b.ctx(), b.session);
    b.peer->at(100, head + std::string(5000, 'x') + "0000\r");
    std::size_t reqs = 1;
    b.peer->on_write = [&](test::ScriptedPeer& p, const std::string&) {
      if (count(p.written, "**EMSI_REQA77E\r") > reqs) {
        reqs = count(p.written, "**EMSI_REQA77E\r");
        p.send(emsi_encode_frame(kRemoteData));
      }
    };
    ASSERT_EQ(emsi_recv_dat(b.ctx(), b.session, 0), 1) << head;
    EXPECT_NE(b.console().find("! "), std::string::npos) << head;
  }
}

// Every failure writes its one line: a carrier that goes while the packet's length or its
// data is read is logged once.
TEST(EmsiExchangeTest, ACarrierLostInsideThePacketIsLoggedOnce) {
  for (const std::string& part : {std::string("**EMSI_DAT00"), std::string("**EMSI_DAT0040{EMSI}{2:1/1}")}) {
    test::SessionBench b;
    build_our_protocols(b.ctx(), b.session);
    b.peer->at(100, part);
    b.peer->drop_carrier_at(500);
    EXPECT_EQ(emsi_recv_dat(b.ctx(), b.session, 0), 0) << part;
    EXPECT_EQ(count(b.console(), "Lost Carrier."), 1u) << part << b.console();
  }
}

struct SendRun {
  int result;
  std::string written;
  std::int64_t ended_ms;
  std::string console;
};

template <class Setup>
SendRun run_send(Setup setup) {
  test::SessionBench b;
  b.session.outbound_address = b.session.remote_address = b.address("2:999/1");
  build_our_protocols(b.ctx(), b.session);
  setup(b, *b.peer);
  SendRun r;
  r.result = emsi_send_dat(b.ctx(), b.session, 1);
  r.written = b.peer->written;
  r.ended_ms = b.now_ms();
  r.console = b.console();
  return r;
}

TEST(EmsiExchangeTest, SendResendsOnNakAtOnceIgnoresRequestsAndGivesUpAfterAMinute) {
  // NAK: sent again at once; ACK without its CR ends the send.
  SendRun nak = run_send([](test::SessionBench& b, test::ScriptedPeer& p) {
    p.on_write = [&b](test::ScriptedPeer& q, const std::string&) {
      if (q.written.back() != '\r') return;
      if (count(q.written, "**EMSI_DAT") == 1) q.send("**EMSI_NAKEEC3\r");
      if (count(q.written, "**EMSI_DAT") == 2) q.send("**EMSI_ACKA490");
      (void)b;
    };
  });
  EXPECT_EQ(nak.result, 1);
  EXPECT_EQ(count(nak.written, "**EMSI_DAT"), 2u);
  EXPECT_LT(nak.ended_ms, 1000);

  // REQ: still asking, no resend; silence: resent after 20 s.
  SendRun req = run_send([](test::SessionBench&, test::ScriptedPeer& p) {
    p.at(1000, "**EMSI_REQA77E\r");
    p.at(25000, "**EMSI_ACKA490\r");
  });
  EXPECT_EQ(req.result, 1);
  EXPECT_EQ(count(req.written, "**EMSI_DAT"), 2u);

  SendRun silent = run_send([](test::SessionBench&, test::ScriptedPeer&) {});
  EXPECT_EQ(silent.result, 0);
  EXPECT_EQ(count(silent.written, "**EMSI_DAT"), 3u);
  EXPECT_GE(silent.ended_ms, 60000);
  EXPECT_LT(silent.ended_ms, 61000);
  EXPECT_NE(silent.console.find("Timeout"), std::string::npos);
}

// The caller's purge at the start of the exchange can cut one of the answerer's requests
// after its first '*': what is left reads as no sequence at all. Taking it for a refusal
// and sending again would purge the acknowledgement already on its way (the send purges
// between the data and the CRC), and the two sides would then answer each other's packet
// with their own until the minute is over.
TEST(EmsiExchangeTest, APieceOfASequenceIsNoiseAndTheAcknowledgementBehindItIsTaken) {
  SendRun r = run_send([](test::SessionBench&, test::ScriptedPeer& p) {
    p.on_write = [](test::ScriptedPeer& q, const std::string&) {
      if (q.written.back() != '\r' || count(q.written, "**EMSI_DAT") != 1) return;
      q.send("*EMSI_REQA77E\r**EMSI_ACKA490\r**EMSI_ACKA490\r");
    };
  });
  EXPECT_EQ(r.result, 1) << r.console;
  EXPECT_EQ(count(r.written, "**EMSI_DAT"), 1u);
  EXPECT_LT(r.ended_ms, 1000);
}

TEST(EmsiExchangeTest, AnAcknowledgementFollowedByTheHangUpStillCounts) {
  SendRun r = run_send([](test::SessionBench&, test::ScriptedPeer& p) {
    p.on_write = [](test::ScriptedPeer& q, const std::string&) {
      if (q.written.back() != '\r') return;
      q.send("**EMSI_ACKA490\r**EMSI_ACKA490\r");
      q.drop_carrier_at(0);
    };
  });
  EXPECT_EQ(r.result, 1) << r.console;
}

TEST(EmsiExchangeTest, ReceiveTriesAndHeartbeats) {
  // The caller waits 20 s before its first NAK; a heartbeat restarts that wait.
  for (int hbt = 0; hbt < 2; ++hbt) {
    test::SessionBench b;
    build_our_protocols(b.ctx(), b.session);
    std::int64_t first_nak = -1;
    if (hbt) b.peer->at(15000, "**EMSI_HBTEAEE\r");
    b.peer->on_write = [&](test::ScriptedPeer& p, const std::string&) {
      if (first_nak < 0 && p.written.find("**EMSI_NAKEEC3\r") != std::string::npos) {
        first_nak = b.now_ms();
        p.send(emsi_encode_frame(kRemoteData));
      }
    };
    ASSERT_EQ(emsi_recv_dat(b.ctx(), b.session, 1), 1);
    EXPECT_GE(first_nak, hbt ? 35000 : 20000);
    EXPECT_LT(first_nak, hbt ? 35100 : 20100);
  }
  // The answerer asks at once and every 20 s, and gives up after a minute.
  test::SessionBench a;
  build_our_protocols(a.ctx(), a.session);
  EXPECT_EQ(emsi_recv_dat(a.ctx(), a.session, 0), 0);
  EXPECT_EQ(a.peer->written.substr(0, 15), "**EMSI_REQA77E\r");
  EXPECT_EQ(count(a.peer->written, "**EMSI_REQA77E\r"), 3u);
  EXPECT_GE(a.now_ms(), 60000);
}

}  // namespace
}  // namespace sv
