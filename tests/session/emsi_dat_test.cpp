/*
 * Tests the EMSI data packet we build and what we take from the remote's. build_our_protocols has
 * to run before either step, since it prepares the protocols we offer; when we answer, the build
 * also uses the addresses and protocols known from the remote. Results are read from the session,
 * the run state and the log. Several tests also check that something is kept out: passwords from
 * the log, refused addresses from the session and unverified clocks from our time.
 */
#include <gtest/gtest.h>

#include <string>

#include "build_info.h"
#include "session/emsi.h"
#include "tests/support/session_peer.h"
#include "tests/support/test_context.h"

namespace sv {
namespace {

// A remote's packet from its fields.
std::string packet(const std::string& addresses, const std::string& password, const std::string& protocols,
                   const std::string& ident = "[Remote BBS][Somewhere][Jo Sysop][-Unpublished-][9600][CM]",
                   const std::string& addons = "{TRX#}{[3B9ACA64]}", const std::string& link = "8N1,PUA,RH1") {
  // The arguments are inserted as they stand, without escaping, so a test can place raw control
  // characters or its own escape codes in the packet.
  return "{EMSI}{" + addresses + "}{" + password + "}{" + link + "}{" + protocols +
         "}{FE}{peer}{1.0}{beta}{IDENT}{" + ident + "}" + addons;
}

struct Parsed {
  int result;
  std::string logged;
};

// One bench per case; setup prepares it before the parse.
template <class Setup>
Parsed parse(test::SessionBench& b, const std::string& data, int originator, Setup setup) {
  b.session.outbound_address = b.address("2:999/1");
  b.session.connect_time = 1'000'000'000;  // 3B9ACA00
  build_our_protocols(b.ctx(), b.session);
  // setup runs after build_our_protocols, so settings that shape our offer have to be made on the
  // bench before parse is called.
  setup(b);
  int r = emsi_parse_dat(b.ctx(), b.session, data, originator);
  return {r, b.everything_logged()};
}

TEST(EmsiDatTest, OurPacketGolden) {
  // An originator of 1 means that we placed the call, 0 that we answer it.
  for (int originator = 0; originator < 2; ++originator) {
    test::SessionBench b;
    Settings& st = b.ctx().settings;
    // The high byte has to come out as \E9 and the closing bracket doubled, while the opening
    // bracket stays single.
    st.system = "Caf\xE9 ]BBS[";
    st.my_location = "Here";
    st.sysop = "Op";
    st.my_phone = "-Unpublished-";
    st.my_maxbaud = "33600";
    st.my_list_flags = "CM,XA";
    st.own_addresses[1] = b.address("2:999/30");
    // The listed password has 14 characters and the packet carries only the first eight, SECRETPA.
    // The key includes the point number, here .0.
    b.listed["2:999/1.0"] = "SECRETPASSWORD";
    b.session.outbound_address = b.session.remote_address = b.address("2:999/1");
    b.session.connect_time = 0x3B9ACA00;
    // 0x1234 bytes of mail on hold for the remote in our outbound.
    test::TempDir dir;
    dir.mkdir("out");
    // The name is net 999 and node 1 in hex. The size shows up as hex 1234 in MOH# and as 4660 in
    // the log.
    dir.write("out/03e70001.OUT", std::string(0x1234, 'm'));
    st.hold = dir.path() + "/out/";
    build_our_protocols(b.ctx(), b.session);
    if (!originator) {
      b.session.remote_addresses[0] = b.session.remote_address;
      b.session.remote_address_count = 1;
      // Both bits are set, yet our answer names only HYD, so Hydra comes before ZedZap when both
      // are possible.
      b.session.session_protocols = PROTO_ZEDZAP | PROTO_HYDRA;
    }
    const std::string d = emsi_build_dat(b.ctx(), b.session, originator);
    const std::string link = originator ? "8N1,PUP,RH1" : "8N1,HRQ,RH1";
    const std::string protocols = originator ? "ZAP,ZMO,NRQ,ARC,XMA,FNC" : "HYD,NRQ,ARC,XMA,FNC";
    EXPECT_EQ(d, "{EMSI}{2:999/3 2:999/30}{SECRETPA}{" + link + "}{" + protocols +
                     "}{1B}{SV}{2.60QR}{Gamma9612240000/" SV_BUILD_TAG
                     "}{IDENT}{[Caf\\E9 ]]BBS[][Here][Op][-Unpublished-][33600][CM,XA]}{TRX#}{[3B9ACA00]}"
                     "{MOH#}{[1234]}");
    EXPECT_EQ(b.session.local_hold_bytes, 0x1234);
    EXPECT_NE(b.everything_logged().find("Local Mail on Hold: 4660b"), std::string::npos);
    // The search is for the first six letters, so it would also find the password as cut to eight
    // characters.
    EXPECT_EQ(b.everything_logged().find("SECRET"), std::string::npos);
  }
}

TEST(EmsiDatTest, LinkCodesCountInAnyPosition) {
  // ifcico leaves the line format out: its first word is already a code.
  struct Case {
    const char* link;
    std::int16_t pickup;
    std::int16_t rh1;
  };
  // PUA gives pickup mode 2, PUP gives 1 and NPU gives 0. RH1 sets its own flag, whatever the
  // pickup code beside it.
  for (const Case c : {Case{"RH1,PUA", 2, 1}, Case{"PUP,RH1", 1, 1}, Case{"8N1,NPU", 0, 0}, Case{"NPU", 0, 0},
                       Case{"8N1,PUA,RH1", 2, 1}}) {
    test::SessionBench b;
    b.ctx().settings.janus_baud = 38400;
    // The mode starts at -5, which no row expects, so a row passes only if the parse really sets
    // it.
    Parsed p = parse(b, packet("2:999/1", "", "HYD,ZAP", "[a][b][c][d][9600][CM]", "", c.link), 1,
                     [](test::SessionBench& bench) { bench.session.pickup_mode = -5; });
    ASSERT_EQ(p.result, 1) << c.link;
    EXPECT_EQ(b.session.pickup_mode, c.pickup) << c.link;
    EXPECT_EQ(b.session.hydra_rh1, c.rh1) << c.link;
  }
}

TEST(EmsiDatTest, ProtocolChoice) {
  struct Case {
    const char* what;
    int originator;
    const char* offered;
    bool no_zedzap, bidi;
    std::uint16_t chosen;
  };
  // When we answer, the first protocol in the remote's list that we also have is chosen.
  // FILE_REQUESTS_OK is separate from that choice: it stays on even when no protocol fits, and NRQ
  // alone takes it away.
  const Case cases[] = {
      {"the remote's order wins: ZAP before JAN", 0, "ZAP,JAN,HYD", false, true, PROTO_ZEDZAP | FILE_REQUESTS_OK},
      {"Hydra first", 0, "HYD,ZAP,ZMO,XMA", false, true, PROTO_HYDRA | FILE_REQUESTS_OK},
      {"Janus first: Janus", 0, "JAN,ZAP,ZMO", false, true, PROTO_JANUS | FILE_REQUESTS_OK},
      {"NRQ switches requests off", 0, "ZMO,NRQ", false, false, PROTO_ZEDZIP},
      {"nothing offered that we have", 0, "JAN,XMA", false, false, FILE_REQUESTS_OK},
      {"lone comma caller takes ZMO", 1, "ZMO", true, false, PROTO_ZEDZIP | FILE_REQUESTS_OK},
  };
  for (const Case& k : cases) {
    test::SessionBench b;
    b.ctx().settings.no_zedzap = k.no_zedzap;
    // JAN is taken in the row with 38400 and passed over in the one with 0, where nothing else
    // fits either.
    b.ctx().settings.janus_baud = k.bidi ? 38400 : 0;
    // The steps of parse are spelled out here because the settings have to precede
    // build_our_protocols, and a caller builds its packet before it reads the remote's.
    b.session.outbound_address = b.session.remote_address = b.address("2:999/1");
    build_our_protocols(b.ctx(), b.session);
    if (k.originator) {
      // What we offered: only the comma before the fixed part.
      const std::string ours = emsi_build_dat(b.ctx(), b.session, 1);
      // With no protocol names to list, the field starts with the comma that would have followed
      // them. The remote's ZMO is accepted all the same.
      EXPECT_NE(ours.find("}{,NRQ,ARC,XMA,FNC}"), std::string::npos) << ours;
    }
    ASSERT_EQ(emsi_parse_dat(b.ctx(), b.session, packet("2:999/1", "", k.offered), k.originator), 1) << k.what;
    EXPECT_EQ(b.session.session_protocols, k.chosen) << k.what;
    if (!k.originator && (k.chosen & PROTO_ZEDZAP)) {
      // Our reply has to name just the protocol chosen by the parse, not the whole list we could
      // offer.
      b.session.remote_address_count = 1;
      const std::string reply = emsi_build_dat(b.ctx(), b.session, 0);
      EXPECT_NE(reply.find("}{ZAP,NRQ,ARC,XMA,FNC}"), std::string::npos) << reply;
    }
  }
}

TEST(EmsiDatTest, AddressesIdentAndAddons) {
  test::SessionBench b;
  Parsed p = parse(b, packet("2:999/4 2:999/1 2:999/1 1:2/3@othernet", "", "ZAP"), 1, [](test::SessionBench&) {});
  ASSERT_EQ(p.result, 1);
  // The called address listed second is the remote's address; its duplicate goes.
  EXPECT_EQ(format_address(b.ctx(), b.session.remote_address), "2:999/1");
  // Four listed addresses become three. The called one moves to the front and the others keep
  // their order.
  ASSERT_EQ(b.session.remote_address_count, 3);
  EXPECT_EQ(format_address(b.ctx(), b.session.remote_addresses[0]), "2:999/1");
  EXPECT_EQ(format_address(b.ctx(), b.session.remote_addresses[1]), "2:999/4");
  EXPECT_EQ(format_address(b.ctx(), b.session.remote_addresses[2]), "1:2/3");  // no domains configured
  EXPECT_NE(p.logged.find("dupe AKA removed: '2:999/1'"), std::string::npos);
  EXPECT_NE(p.logged.find("Remote BBS (2:999/1)"), std::string::npos);
  EXPECT_NE(p.logged.find("Aka: 2:999/4 1:2/3 "), std::string::npos);
  EXPECT_NE(p.logged.find("Remote Uses peer 1.0/beta"), std::string::npos);
  EXPECT_NE(p.logged.find("SysOp: Jo Sysop from Somewhere"), std::string::npos);
  EXPECT_NE(p.logged.find("Flags: CM"), std::string::npos);
  EXPECT_EQ(p.logged.find("Phone:"), std::string::npos);  // "-Unpublished-"
  EXPECT_EQ(b.session.remote_phone, "Unknown phone");
  EXPECT_EQ(b.session.remote_sysop, "Jo Sysop");
  EXPECT_EQ(b.session.remote_mailer, "peer 1.0/beta");
  EXPECT_EQ(b.session.pickup_mode, 2);
  EXPECT_EQ(b.session.hydra_rh1, 1);
  // 3B9ACA64 less 3B9ACA00 is hex 64, so the remote's clock is 100 seconds ahead.
  EXPECT_NE(p.logged.find("Tranx: 3B9ACA00 / 3B9ACA64 (+100)"), std::string::npos);
  EXPECT_EQ(b.ctx().run.clock_offset, 0);  // no TimeSync address
}

TEST(EmsiDatTest, AnAddressThatDoesNotFitItsFieldsIsRefusedNeverWrapped) {
  struct Case {
    const char* listed;
    int result;
    const char* kept;  // the only address taken, or null
  };
  // In 16 bits 65538 would wrap to 2, 65536 to 0 and 70000 to 4464, each a different but
  // valid-looking number. 65535 is the largest value taken. A bad address is dropped on its own,
  // and the parse fails only when no address is left.
  const Case cases[] = {
      {"2:999/65538 2:999/7", 1, "2:999/7"},
      {"2:999/7.65536 2:999/8", 1, "2:999/8"},
      {"70000:1/1 2:999/9", 1, "2:999/9"},
      {"2:999/1234567", 0, nullptr},
      {"2::999/1 2:/1 2:999/ 2:999/1x", 0, nullptr},
      {"2:999/65535.65535@fidonet", 1, "2:999/65535.65535"},
  };
  for (const Case& c : cases) {
    test::SessionBench b;
    Parsed p = parse(b, packet(c.listed, "", "ZAP"), 0, [](test::SessionBench&) {});
    EXPECT_EQ(p.result, c.result) << c.listed << p.logged;
    // Rows without a usable address have nothing more to compare.
    if (!c.kept) continue;
    ASSERT_EQ(b.session.remote_address_count, 1) << c.listed;
    EXPECT_EQ(format_address(b.ctx(), b.session.remote_addresses[0]), c.kept);
    EXPECT_EQ(format_address(b.ctx(), b.session.remote_address), c.kept);
    // Among the rows that get here, a blank means that a bad address stood beside the good one. A
    // refusal has to be logged for those, and none for the single valid address.
    EXPECT_EQ(p.logged.find("refused") != std::string::npos, std::string(c.listed).find(' ') != std::string::npos);
  }
}

TEST(EmsiDatTest, ARefusedProtectedAddressIsNeverThePickupAddress) {
  // A caller offers a protected node's address first, without its password, and one of
  // its own: the session goes on for its own address alone.
  for (const char* link : {"PUP", "PUA"}) {
    test::SessionBench b;
    std::string data = packet("2:999/5 2:999/1", "", "ZAP");
    // Swaps the pickup code in the packet's default link field; for PUA the text stays as it was.
    data.replace(data.find("PUA"), 3, link);
    Parsed p = parse(b, data, 0, [](test::SessionBench& x) { x.listed["2:999/5.0"] = "SECRET"; });
    ASSERT_EQ(p.result, 1) << link;
    EXPECT_NE(p.logged.find("Password error for 2:999/5."), std::string::npos);
    // The refused address is taken out of the list altogether, and the remote's main address
    // becomes the next one that passed.
    ASSERT_EQ(b.session.remote_address_count, 1) << link;
    EXPECT_EQ(format_address(b.ctx(), b.session.remote_addresses[0]), "2:999/1");
    EXPECT_EQ(format_address(b.ctx(), b.session.remote_address), "2:999/1") << link;
  }
}

TEST(EmsiDatTest, TrxMohAndUnknownAddons) {
  test::SessionBench b;
  Parsed p = parse(b, packet("2:999/1", "", "ZAP", "[S][L][O][555-1212][9600][]", "{TRX#}{[3B9ACA6]}{MOH#}{[1FFFFFFFFF]}{ZZZ}{[q]}"), 0,
                   [](test::SessionBench&) {});
  ASSERT_EQ(p.result, 1);
  EXPECT_NE(p.logged.find("Tranx: 3B9ACA00 / 3B9ACA6"), std::string::npos);
  EXPECT_EQ(b.ctx().run.clock_offset, 0);
  // The value needs 37 bits, so a 32-bit count would lose its top digits.
  EXPECT_EQ(b.session.remote_hold_bytes, 0x1FFFFFFFFFLL);
  EXPECT_NE(p.logged.find("Unknown EMSI Addon: ZZZ: {[q]}"), std::string::npos);
  EXPECT_NE(p.logged.find("Phone: 555-1212"), std::string::npos);
  EXPECT_EQ(b.session.remote_phone, "555-1212");
}

TEST(EmsiDatTest, RemoteTextsAreBoundedAndControlCharactersBlanked) {
  test::SessionBench b;
  const std::string longname(200, 'N');
  Parsed p = parse(b, packet("2:999/1", "", "ZAP", "[Bad\x1b[2J\\07sys][" + longname + "][Op\r\nX][][][]"), 0,
                   [](test::SessionBench&) {});
  ASSERT_EQ(p.result, 1);
  // The ESC was sent raw and the 07 as an escape code, and both end up as dots. The replacement
  // therefore has to come after unescaping, or the second one would slip through.
  EXPECT_EQ(b.session.remote_system, "Bad.[2J.sys");
  // The 200 letters are cut to 79.
  EXPECT_EQ(b.session.remote_location, std::string(79, 'N'));
  EXPECT_EQ(b.session.remote_sysop, "Op..X");
  EXPECT_EQ(p.logged.find('\x1b'), std::string::npos);
}

TEST(EmsiDatTest, NodeRefusedByCurMudgeonIsANuisance) {
  test::SessionBench b;
  Parsed p = parse(b, packet("1:234/5", "", "ZAP"), 0, [](test::SessionBench& x) { x.ctx().settings.cur_mudgeon = 1; });
  EXPECT_EQ(p.result, 0);
  EXPECT_NE(p.logged.find("addr '1:234/5' will be curmudgeoned"), std::string::npos);
  EXPECT_NE(p.logged.find("Disconnecting nuisance caller."), std::string::npos);
  // The parse itself hangs up by dropping DTR, in addition to returning 0.
  EXPECT_FALSE(b.peer->dtr_);
}

TEST(EmsiDatTest, PasswordsDecideTheSessionWhoeverCalled) {
  struct Case {
    const char* what;
    int originator;
    const char* sent;
    int result;
    std::int16_t level;
    std::int16_t protected_session;
    const char* line;  // expected in the log, or null
  };
  // Level 2 stands for a matching password, 1 for the override on an outgoing call and 0 for a
  // refusal. Case and trailing blanks do not count, so "secret" and "SECRET  " both match. Sending
  // no password is accepted only when we placed the call, because then we chose whom to reach; a
  // wrong one is refused either way.
  const Case cases[] = {
      {"answering, right password", 0, "secret", 1, 2, 1, "Password-protected session."},
      {"calling, right password", 1, "SECRET  ", 1, 2, 1, "Password-protected session."},
      {"answering, wrong password", 0, "WRONGPW", 0, 0, 0, "Password error for 2:999/1."},
      {"calling, wrong password ends the call too", 1, "WRONGPW", 0, 0, 0, "Password error for 2:999/1."},
      {"answering, none sent", 0, "", 0, 0, 0, "Password error for 2:999/1."},
      {"calling, none sent: unprotected override", 1, "", 1, 1, 0, "Password override for outgoing call."},
  };
  for (const Case& k : cases) {
    test::SessionBench b;
    b.secrets = {k.sent, "secret"};
    Parsed p = parse(b, packet("2:999/1", k.sent, "ZAP"), k.originator,
                     [](test::SessionBench& x) { x.listed["2:999/1.0"] = "SECRET"; });
    EXPECT_EQ(p.result, k.result) << k.what;
    EXPECT_EQ(b.session.remote_primary_level, k.level) << k.what;
    EXPECT_EQ(b.session.session_protected, k.protected_session) << k.what;
    // The override lets the session go on but does not count as a checked password.
    EXPECT_EQ(b.session.password_checked, k.level == 2) << k.what;
    EXPECT_NE(p.logged.find(k.line), std::string::npos) << k.what;
    // The listed and the sent spelling differ in case, so each is searched for on its own.
    EXPECT_EQ(p.logged.find("SECRET"), std::string::npos) << k.what;
    EXPECT_EQ(p.logged.find("secret"), std::string::npos) << k.what;
    EXPECT_EQ(p.logged.find("WRONGPW"), std::string::npos) << k.what;
  }
}

TEST(EmsiDatTest, ClockFollowsOnlyAPasswordCheckedTimeSyncRemote) {
  // Both runs use the same address, set as the time sync address, and a remote clock 100 seconds
  // ahead. Only the run with a matching password may move our clock.
  for (int with_password = 0; with_password < 2; ++with_password) {
    test::SessionBench b;
    Parsed p = parse(b, packet("2:999/1", with_password ? "SECRET" : "", "ZAP"), 0, [&](test::SessionBench& x) {
      x.ctx().settings.time_sync_address = x.address("2:999/1");
      x.session.connect_time = 1'000'000'000;
      if (with_password) x.listed["2:999/1.0"] = "SECRET";
    });
    // The session is accepted in both runs, so an offset of 0 comes from the missing password
    // check and not from a failed parse.
    ASSERT_EQ(p.result, 1);
    EXPECT_EQ(b.ctx().run.clock_offset, with_password ? 100 : 0);
  }
}

}  // namespace
}  // namespace sv
