/*
 * Pins the hello packet's byte layout, then runs both sides of the handshake against a scripted
 * peer. The peer's on_write hook sees the blocks our side writes and replies at once or at times
 * set on the bench's clock. The session tests then check the return code (1 for success, 0 for
 * failure), the bytes written, the session fields and the console. ENQ (05h) asks for a hello, ACK
 * (06h) accepts it, '?' asks for a repeat, and F1h is the YooHoo byte.
 */
#include "session/yoohoo.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/checksums.h"
#include "core/line/serial.h"
#include "session/sync.h"
#include "tests/support/session_peer.h"

namespace sv {
namespace {

using test::logged;

// The remote's hello on the wire: 1Fh, the packet, the CRC high byte first.
std::string frame(const HelloPacket& p) {
  const auto raw = p.encode();
  // The CRC covers the packet alone, not the 1Fh in front. A whole frame is therefore 128 + 3 =
  // 131 bytes, the length later tests compare the written total with.
  const std::uint16_t crc = hello_crc(raw);
  std::string f(1, '\x1F');
  f.append(reinterpret_cast<const char*>(raw.data()), raw.size());
  f += static_cast<char>(crc >> 8);
  f += static_cast<char>(crc & 0xFF);
  return f;
}

HelloPacket remote_hello(std::uint16_t caps = PROTO_ZEDZAP) {
  HelloPacket p;
  p.product_code = 0x1B;
  p.set_system("Remote System");
  p.set_sysop("Remote Sysop");
  p.zone = 2;
  p.net = 999;
  p.node = 1;
  p.capability_bits = caps;
  return p;
}

int count(const std::string& s, char c) { return static_cast<int>(std::count(s.begin(), s.end(), c)); }

TEST(HelloPacket, GoldenBytesAndRoundTrip) {
  HelloPacket p;
  p.set_system("Sys");
  p.set_sysop("Op");
  p.zone = 2;
  p.net = 999;
  p.node = 3;
  p.point = 0;
  p.set_password("PASSWORD");
  p.capability_bits = PROTO_ZEDZAP | PROTO_HYDRA | FILE_REQUESTS_OK;
  const auto raw = p.encode();
  const std::vector<std::uint8_t> v(raw.begin(), raw.end());
  // Two hex digits stand for one byte, so each substr position is twice the packet offset: 140 is
  // offset 70. Numbers go low byte first: net 999 is 03E7h and appears as e703.
  const std::string h = test::hex(v);
  EXPECT_EQ(h.substr(0, 20), "6f000100" "1b000200" "3c00");
  EXPECT_EQ(h.substr(20, 8), "53797300");                  // "Sys" NUL at offset 10
  EXPECT_EQ(h.substr(140, 6), "4f7000");                   // "Op" at offset 70
  EXPECT_EQ(h.substr(180, 16), "0200e70303000000");        // 2:999/3.0 at offset 90
  EXPECT_EQ(h.substr(196, 16), "50415353574f5244");        // eight bytes, no NUL, at 98
  EXPECT_EQ(h.substr(212, 16), std::string(16, '0'));      // reserved at 106
  EXPECT_EQ(h.substr(228, 4), "2880");                     // capabilities at 114
  EXPECT_EQ(h.substr(232), std::string(24, '0'));
  const HelloPacket back = HelloPacket::decode(raw);
  EXPECT_EQ(back.encode(), raw);
  EXPECT_EQ(back.password_text(), "PASSWORD");
  // CRC-16/XMODEM of the standard check text, the table the hello uses.
  const std::string check = "123456789";
  EXPECT_EQ(compute_crc16_xmodem(reinterpret_cast<const std::uint8_t*>(check.data()), check.size()), 0x31C3);
}

TEST(HelloPacket, TextsStayInTheirFields) {
  HelloPacket p;
  p.set_system(std::string(70, 'S'));
  EXPECT_EQ(p.system_text().size(), 58u);
  EXPECT_EQ(p.domain_text(), "");
  p.set_system(std::string(70, 'S'), "fidonet");
  EXPECT_EQ(p.system_text().size(), 50u);  // 57 minus the domain's 7
  EXPECT_EQ(p.domain_text(), "fidonet");
  // A remote field with no NUL at all ends at its width.
  HelloPacket full;
  full.system_name.fill('X');
  full.sysop_name.fill('Y');
  full.session_password.fill('Z');
  const HelloPacket back = HelloPacket::decode(full.encode());
  EXPECT_EQ(back.system_text(), std::string(60, 'X'));
  EXPECT_EQ(back.domain_text(), "");
  EXPECT_EQ(back.sysop_text(), std::string(20, 'Y'));
  EXPECT_EQ(back.password_text(), std::string(8, 'Z'));
}

TEST(YooHoo, ProtocolRankPutsHydraFirst) {
  struct Case {
    std::uint16_t theirs, ours, want;
  };
  // Janus beats ZedZap when both sides have the two, Hydra beats Janus, DietIfna wins as the only
  // shared bit, and no shared bit gives 0.
  const Case cases[] = {
      {PROTO_JANUS | PROTO_ZEDZAP, PROTO_JANUS | PROTO_ZEDZAP | PROTO_ZEDZIP, PROTO_JANUS},
      {PROTO_HYDRA | PROTO_JANUS, PROTO_HYDRA | PROTO_JANUS, PROTO_HYDRA},
      {PROTO_ZEDZIP | PROTO_DIETIFNA, PROTO_ZEDZAP | PROTO_DIETIFNA, PROTO_DIETIFNA},
      {PROTO_HYDRA, PROTO_ZEDZAP, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(yoohoo_protocol_choice(c.theirs, c.ours), c.want);
}

// The receive machine against a remote that sends the given frames, one per ENQ or '?'.
struct Receive {
  std::int16_t result;
  test::SessionBench* b;
};

TEST(YooHoo, ReceiveTakesTheRemotesHelloAndAcks) {
  test::SessionBench b;
  b.session.our_protocols = PROTO_ZEDZAP | PROTO_ZEDZIP | PROTO_JANUS | PROTO_DIETIFNA;
  HelloPacket p = remote_hello(PROTO_JANUS | PROTO_ZEDZAP | FILE_REQUESTS_OK);
  p.set_system(std::string(58, 'N'));
  p.system_name[3] = '\x1b';  // an escape in the name never reaches the log
  p.system_name[5] = '\x9b';  // nor a C1 control
  p.version_minor = 5;
  b.peer->on_write = [&](test::ScriptedPeer& q, const std::string& block) {
    if (block == "\x05") q.send(frame(p));
  };
  EXPECT_EQ(receive_hello(b.ctx(), b.session, 0), 1);
  EXPECT_EQ(b.peer->written.back(), '\x06');
  EXPECT_EQ(b.session.remote_address.net, 999);
  EXPECT_EQ(b.session.remote_address.node, 1);
  // The 58 characters are cut to 42, and the control bytes at 3 and 5 each become a dot: 6 + 36 =
  // 42.
  EXPECT_EQ(b.session.remote_system, "NNN.N." + std::string(36, 'N'));
  EXPECT_EQ(b.session.remote_sysop, "Remote Sysop");
  // Both protocols are shared, but only the higher-ranked Janus bit stays. The file request flag
  // is not a protocol and is kept beside it.
  EXPECT_EQ(b.session.session_protocols, PROTO_JANUS | FILE_REQUESTS_OK);
  EXPECT_EQ(b.console().find('\x1b'), std::string::npos);
  EXPECT_EQ(b.console().find('\x9b'), std::string::npos);
  EXPECT_TRUE(logged(b.console(), "*NNN.N."));
}

TEST(YooHoo, SendIsRepeatedOnQuestionMarks) {
  // With 5 retries, '?' answers hellos 1 to 5 and the ACK follows the sixth. With 100, send_hello
  // gives up after ten hellos, long before an ACK.
  for (const int retries : {5, 100}) {
    test::SessionBench b;
    // A frame may go out in several blocks, so the hook watches the total length. This needs
    // nothing but whole hellos on the line: one extra byte would shift every later frame end.
    constexpr std::size_t kFrame = HelloPacket::kSize + 3;
    int hellos = 0;
    b.peer->on_write = [&](test::ScriptedPeer& q, const std::string&) {
      // Once a whole frame is out: '?' until the retries are used up, then ACK.
      if (q.written.size() % kFrame != 0) return;
      hellos = static_cast<int>(q.written.size() / kFrame);
      q.send(hellos <= retries ? "?" : "\x06");
    };
    const std::int16_t r = send_hello(b.ctx(), b.session, 1);
    if (retries == 5) {
      EXPECT_EQ(r, 1);
      EXPECT_EQ(hellos, 6);
    } else {
      EXPECT_EQ(r, 0);
      EXPECT_EQ(hellos, 10);
      EXPECT_TRUE(logged(b.console(), " Too many errors."));
    }
    EXPECT_TRUE(logged(b.console(), "!drats"));
  }
}

TEST(YooHoo, AnswererSendsYooHooFourTimesThenGivesUp) {
  test::SessionBench b;
  std::vector<std::int64_t> yoohoos;
  // This remote delivers its hello but never reacts to F1h, so each YooHoo has to time out.
  b.peer->on_write = [&](test::ScriptedPeer& q, const std::string& block) {
    if (block == "\x05") q.send(frame(remote_hello()));
    if (block == "\xF1") yoohoos.push_back(b.now_ms());
  };
  EXPECT_EQ(yoohoo_answer(b.ctx(), b.session), 0);
  ASSERT_EQ(yoohoos.size(), 4u);
  // Times count from the first YooHoo, so lateness cannot add up: the fourth must fall from 60000
  // to just under 65100 ms.
  for (std::size_t i = 1; i < 4; ++i) {
    EXPECT_GE(yoohoos[i] - yoohoos[0], static_cast<std::int64_t>(i) * 20000);
    EXPECT_LT(yoohoos[i] - yoohoos[0], static_cast<std::int64_t>(i) * 20000 + 5100);
  }
  // The last YooHoo gets its full 20 seconds too, hence 4 * 20000.
  EXPECT_GE(b.now_ms() - yoohoos[0], 80000);
  EXPECT_LT(b.now_ms() - yoohoos[0], 86000);
  EXPECT_TRUE(logged(b.console(), " Too many errors."));
}

TEST(YooHoo, CallerWaitsThirtySecondsForYooHooDespiteNoise) {
  test::SessionBench b;
  b.session.outbound_address = b.address("2:999/1");
  std::int64_t acked = -1;
  b.peer->on_write = [&](test::ScriptedPeer& q, const std::string&) {
    // ACK our hello, then chatter every second without ever sending YOOHOO.
    if (acked < 0 && q.written.size() == HelloPacket::kSize + 3) {
      q.send("\x06");
      acked = b.now_ms();
      // The noise lasts 59 seconds, well past the limit. A timer that restarted on each byte would
      // break the 32-second bound below.
      for (int s = 1; s < 60; ++s) q.at(acked + s * 1000, "x");
    }
  };
  EXPECT_EQ(yoohoo_call(b.ctx(), b.session), 0);
  EXPECT_GE(b.now_ms() - acked, 30000);
  EXPECT_LT(b.now_ms() - acked, 32000);
  EXPECT_TRUE(logged(b.console(), "!No YOOHOO/2U2."));
}

TEST(YooHoo, CallerEndsAtOnceWhenTheCarrierGoesWhileItWaitsForYooHoo) {
  test::SessionBench b;
  b.session.outbound_address = b.address("2:999/1");
  std::int64_t acked = -1;
  b.peer->on_write = [&](test::ScriptedPeer& q, const std::string&) {
    if (acked < 0 && q.written.size() == HelloPacket::kSize + 3) {
      q.send("\x06");
      acked = b.now_ms();
      // The carrier goes half a second into the wait. The 6-second bound tells an early end from
      // the plain 30-second timeout.
      q.drop_carrier_at(acked + 500);
    }
  };
  EXPECT_EQ(yoohoo_call(b.ctx(), b.session), 0);
  EXPECT_LT(b.now_ms() - acked, 6000);
  EXPECT_TRUE(logged(b.console(), "*Lost Carrier.")) << b.console();
}

TEST(YooHoo, NoiseBeforeTheHelloIsEatenAndAnsweredWithEnq) {
  test::SessionBench b;
  int enqs = 0;
  const std::int64_t start = b.now_ms();
  // A burst of noise, then FFh bytes (never noise), then the hello.
  b.peer->at(start + 1000, "noise");
  for (int i = 2; i < 5; ++i) b.peer->at(start + i * 1000, "\xFF");
  b.peer->at(start + 6000, frame(remote_hello()));
  b.peer->on_write = [&](test::ScriptedPeer&, const std::string& block) {
    if (block == "\x05") ++enqs;
  };
  EXPECT_EQ(receive_hello(b.ctx(), b.session, 0), 1);
  // Two for the whole wait: five noise bytes do not bring five ENQs, and the three FFh bytes do
  // not add one each.
  EXPECT_EQ(enqs, 2);
}

TEST(YooHoo, AStallInThePacketIsAnsweredWithQuestionMark) {
  test::SessionBench b;
  const std::string f = frame(remote_hello());
  int enq = 0;
  b.peer->on_write = [&](test::ScriptedPeer& q, const std::string& block) {
    // 60 of the 131 bytes arrive, then nothing. Only the first ENQ triggers this and later ones
    // get no reply, so recovery depends on '?', which brings the frame again from its 1Fh.
    if (block == "\x05" && enq++ == 0) q.send(f.substr(0, 60));  // then silence
    if (block == "?") q.send(f);
  };
  EXPECT_EQ(receive_hello(b.ctx(), b.session, 0), 1);
  EXPECT_EQ(count(b.peer->written, '?'), 1);
  EXPECT_EQ(b.peer->written.back(), '\x06');
}

// A listed node with a session password, for the password rules.
void list_with_password(test::SessionBench& b, const char* password) {
  // The hook reports every address it is asked about as listed. It keeps the bare pointer, so the
  // password must outlive the lookups, as a string literal does.
  b.ctx().nodelist.find_node_by_address = [password](Context& ctx, NetAddress& a, int) {
    ctx.nodelist.current_node.net = a.net;
    ctx.nodelist.current_node.node = a.node;
    ctx.nodelist.current_node.password = password;
    return 1;
  };
}

TEST(YooHoo, PasswordRulesOnTheRemotesHello) {
  struct Case {
    const char* sent;
    std::int16_t we_called;
    std::int16_t want;
    const char* logged;
  };
  // The listed password is SECRET, so the first row shows that case does not matter. A wrong
  // password fails in both directions; an empty one passes only when we placed the call.
  const Case cases[] = {
      {"secret", 1, 1, "*Password-protected session."},
      {"WRONG", 1, 0, "!Password error"},
      {"WRONG", 0, 0, "!Password error"},
      {"", 1, 1, "!Password override for outgoing call."},
      {"", 0, 0, "!Password error"},
  };
  for (const auto& c : cases) {
    test::SessionBench b;
    list_with_password(b, "SECRET");
    HelloPacket p = remote_hello();
    p.set_password(c.sent);
    b.peer->on_write = [&](test::ScriptedPeer& q, const std::string& block) {
      if (block == "\x05") q.send(frame(p));
    };
    EXPECT_EQ(receive_hello(b.ctx(), b.session, c.we_called), c.want) << c.sent << c.we_called;
    EXPECT_TRUE(logged(b.console(), c.logged)) << c.sent << c.we_called << b.console();
    EXPECT_EQ(b.console().find("SECRET"), std::string::npos);
    EXPECT_EQ(b.console().find("WRONG"), std::string::npos);
    if (c.want == 0) {
      // A refused session also hangs up: DTR is already down when receive_hello returns.
      EXPECT_FALSE(b.peer->dtr_);
    }
  }
}

TEST(YooHoo, OurHelloCarriesWhatWeAreAndOffer) {
  test::SessionBench b;
  b.ctx().settings.system = "Our System";
  b.ctx().settings.sysop = std::string(30, 'o');
  b.ctx().run.local_capabilities = FILE_REQUESTS_OK;
  b.session.our_protocols = PROTO_ZEDZAP | PROTO_HYDRA;
  b.session.session_password = "LONGPASSWORD";
  HelloPacket call = build_hello(b.ctx(), b.session, true);
  EXPECT_EQ(call.capability_bits, PROTO_ZEDZAP | PROTO_HYDRA);  // no ReqOnUs: no requests on our call
  EXPECT_EQ(call.system_text(), "Our System");
  // The sysop keeps 19 characters and a NUL in its 20 bytes, while the password fills all eight of
  // its bytes without one.
  EXPECT_EQ(call.sysop_text(), std::string(19, 'o'));
  EXPECT_EQ(call.password_text(), "LONGPASS");
  EXPECT_EQ(call.net, 999);
  EXPECT_EQ(call.node, 3);
  b.session.session_protocols = PROTO_ZEDZAP | PROTO_HYDRA;
  HelloPacket answer = build_hello(b.ctx(), b.session, false);
  // An answer names one protocol: Hydra outranks ZedZap, and the file request flag left out of our
  // call is back.
  EXPECT_EQ(answer.capability_bits, PROTO_HYDRA | FILE_REQUESTS_OK);
}

}  // namespace
}  // namespace sv
