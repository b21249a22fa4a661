/*
 * Runs the session layer against a scripted peer, from password check and protocol offer through
 * banner, intro and dispatch to cleanup. A SessionBench holds the context, session, peer and
 * console text, and its clock lets long waits be measured with now_ms. In most dispatch tests the
 * handshakes and hand-offs are stubs that write into a DispatchLog, so the order of the log is the
 * path taken. Handlers have to be set before session_dispatch; session_cleanup comes after it and
 * resets the per-session state.
 */
#include "session/session.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/dos_path.h"
#include "session/sync.h"
#include "tests/support/session_peer.h"

namespace sv {
namespace {

TEST(SessionPasswordTest, FirstEightCharactersWithoutCaseOrTrailingBlanks) {
  struct Case {
    const char* theirs;  // null: none given
    const char* ours;    // null: none needed
    int result;
  };
  // 0 stands for a match or no password needed, 1 for a wrong one and 2 for none given. SECRETXY9
  // passes against SECRETXY because only eight characters count, while SECRETX has seven and
  // fails. An empty password of ours counts as none needed.
  const Case cases[] = {
      {"SECRET", "SECRET", 0},     {"secret", "SeCrEt", 0},   {"SECRET  ", "SECRET", 0},
      {"SECRET", "SECRET   ", 0},  {"SECRETXY9", "SECRETXY", 0}, {"SECRETXYZ", "SECRETXY", 0},
      {"SECRETX", "SECRETXY", 1},  {"WRONG", "SECRET", 1},    {"", "SECRET", 2},
      {nullptr, "SECRET", 2},      {"ANY", "", 0},            {"ANY", nullptr, 0},
  };
  for (const Case& k : cases) {
    test::SessionBench b;
    b.session.remote_address = b.address("2:999/1");
    std::string theirs = k.theirs ? k.theirs : "", ours = k.ours ? k.ours : "";
    b.secrets = {theirs, ours};
    bool announce = true;
    int r = check_session_password(b.ctx(), b.session, k.theirs ? &theirs : nullptr, k.ours ? &ours : nullptr,
                                   announce);
    EXPECT_EQ(r, k.result) << (k.theirs ? k.theirs : "(none)") << " / " << (k.ours ? k.ours : "(none)");
    if (r == 0 && k.ours && *k.ours) {
      EXPECT_EQ(b.session.session_protected, 1);
      EXPECT_FALSE(announce);
      EXPECT_NE(b.console().find("Password-protected session."), std::string::npos);
    }
    if (r != 0) {
      EXPECT_NE(b.console().find("! "), std::string::npos);
    }
    // The error line names the address, never a password.
    EXPECT_EQ(b.console().find("SECRET"), std::string::npos) << b.console();
    EXPECT_EQ(b.console().find("WRONG"), std::string::npos);
  }
}

TEST(SessionPasswordTest, AnnouncesOncePerSession) {
  test::SessionBench b;
  bool announce = true;
  std::string a = "PW", o = "pw";
  check_session_password(b.ctx(), b.session, &a, &o, announce);
  // The first match has cleared announce through its reference, so this call must not print the
  // line again. find and rfind give the same position as long as the line is not repeated.
  check_session_password(b.ctx(), b.session, &a, &o, announce);
  const std::string& out = b.console();
  EXPECT_EQ(out.find("Password-protected"), out.rfind("Password-protected"));
}

TEST(SessionProtocolsTest, OfferFollowsSettingsRateAndPreference) {
  struct Case {
    const char* what;
    std::int32_t janus_baud;
    bool bidi;
    bool no_zedzap, no_janus, no_hydra, no_diet;
    const char* preference;
    std::uint16_t protocols;
    const char* list;
  };
  // Comparing the rows gives the bits: 01h is DietIFNA, 0Ch the ZedZap pair, 10h Janus and 20h
  // Hydra. JanusBaud 0 at rate 38400 leaves 0Dh; raising it to 38400 adds 30h and gives 3Dh. A
  // bidirectional connect brings in Hydra even at JanusBaud 0: with Janus and DietIFNA switched
  // off that gives 2Ch.
  const Case cases[] = {
      // Every protocol has its handler in this build: the settings and the rate decide.
      {"rate above JanusBaud", 0, false, false, false, false, false, nullptr, 0x0D, "ZAP,ZMO"},
      {"JanusBaud at the rate", 38400, false, false, false, false, false, nullptr, 0x3D, "HYD,JAN,ZAP,ZMO"},
      {"BiDiOK connect", 0, true, false, true, false, true, nullptr, 0x2C, "HYD,ZAP,ZMO"},
      {"nothing but DietIFNA", 0, false, true, false, false, false, nullptr, 0x01, ""},
      {"preference wins the list", 0, false, true, true, true, true, "JAN,ZMO", 0x00, "JAN,ZMO"},
      {"preference keeps what runs", 38400, false, false, false, false, false, "jan,HYD,ZAP", 0x3D, "jan,HYD,ZAP"},
  };
  for (const Case& k : cases) {
    test::SessionBench b;
    Settings& s = b.ctx().settings;
    s.janus_baud = k.janus_baud;
    b.ctx().run.current_rate = 38400;
    b.ctx().modem.bidi_connect = k.bidi;
    s.no_zedzap = k.no_zedzap;
    s.no_janus = k.no_janus;
    s.no_hydra = k.no_hydra;
    s.no_diet_ifna = k.no_diet;
    // A preference goes into the list word for word, letter case included, and leaves the mask
    // alone: JAN,ZMO is listed with a mask of 0.
    if (k.preference) s.protocol_preference = k.preference;
    build_our_protocols(b.ctx(), b.session);
    EXPECT_EQ(b.session.our_protocols, k.protocols) << k.what;
    EXPECT_EQ(b.session.emsi_protocol_list, k.list) << k.what;
  }
  // With the FTS-0001 session bound, DietIFNA is offered again.
  test::SessionBench b;
  b.session.handlers.fts0001_send_session = b.session.handlers.fts0001_recv_session = [](Context&, Session&) {};
  build_our_protocols(b.ctx(), b.session);
  EXPECT_EQ(b.session.our_protocols & PROTO_DIETIFNA, PROTO_DIETIFNA);
  // With no handler set only these two remain; the other protocols are offered only when theirs is
  // present.
  EXPECT_EQ(protocols_with_handlers(SessionHandlers{}), PROTO_ZEDZAP | PROTO_ZEDZIP);
}

TEST(SessionBannerTest, BannerByCallerId) {
  struct Case {
    const char* caller_id;
    std::optional<std::string> banner;
  };
  const Case cases[] = {
      {"", std::string("Default")},
      {"5551234", std::string("Local")},
      {"5559999", std::string("Local")},
      {"4441234", std::string("Exact")},
      {"44412345", std::string("Anyone")},
      {"777", std::nullopt},
  };
  for (const Case& k : cases) {
    test::SessionBench b;
    Settings& s = b.ctx().settings;
    s.banner = "Default";
    // Read from the top, the first entry that matches gives the result, so the catch-all stands
    // last. 44412345 is one digit longer than the exact entry and falls through to the catch-all.
    // 777 hits an entry without text, which means no banner at all, not the default. An empty
    // caller ID takes the default although the catch-all is listed.
    s.banner_cids = {{"555*", "Local"}, {"4441234", "Exact"}, {"777", std::nullopt}, {"*", "Anyone"}};
    b.session.caller_id = k.caller_id;
    select_banner(b.ctx(), b.session);
    EXPECT_EQ(b.session.selected_banner, k.banner) << k.caller_id;
  }
}

TEST(SessionTextTest, TextStopsAtNulOrCtrlZAndAStuckLineDropsDtr) {
  test::SessionBench b;
  EXPECT_EQ(send_text_to_remote(b.ctx(), "Note\x1Arest"), 1);
  EXPECT_EQ(b.peer->written, "Note");

  test::SessionBench stuck;
  stuck.peer->refuse_writes = true;
  std::string big(8000, 'x');
  // With writes refused the call has to give up by itself: it returns 0, drops DTR and has waited
  // at least six seconds of bench time.
  EXPECT_EQ(send_text_to_remote(stuck.ctx(), big), 0);
  EXPECT_FALSE(stuck.peer->dtr_);
  EXPECT_GE(stuck.now_ms(), 6000);
}

struct IntroCase {
  const char* what;
  std::string remote;  // sent at 0.5 s
  int result;
  const char* shown;  // null: no "Intro:" line
};

TEST(SessionIntroTest, WakeUpExchange) {
  const IntroCase cases[] = {
      {"a line", "  Hello there\r", 0, "Intro: Hello there"},
      {"blank lines only", "\r\r   \r", 0, nullptr},
      {"EMSI at once", "**EMSI_REQA77E\r", 0, nullptr},
      {"cut to the screen width", std::string(100, 'z') + "\r", 0, nullptr},
      {"silence", "", -1, nullptr},
  };
  for (const IntroCase& k : cases) {
    test::SessionBench b;
    b.ctx().log.screen_columns = 40;
    if (!k.remote.empty()) b.peer->at(500, k.remote);
    EXPECT_EQ(exchange_intro(b.ctx()), k.result) << k.what;
    if (k.shown) {
      EXPECT_NE(b.console().find(k.shown), std::string::npos) << k.what;
    } else if (k.remote.size() < 50) {
      EXPECT_EQ(b.console().find("Intro:"), std::string::npos) << k.what;
    }
    if (k.result < 0) {
      EXPECT_NE(b.console().find("Remote didn't respond."), std::string::npos);
      EXPECT_GE(b.now_ms(), 30000);
    }
    // The long row has no shown text in the table although a line does appear; its cut is compared
    // here. Of 40 columns, 6 stay unused and the label takes 7, which leaves 27 characters. substr
    // runs to the end of the console, so nothing may follow the line.
    if (k.remote.size() >= 100) {
      const std::string& out = b.console();
      std::size_t p = out.find("Intro: ");
      ASSERT_NE(p, std::string::npos);
      EXPECT_EQ(out.substr(p), "Intro: " + std::string(40 - 6 - 7, 'z'));
    }
    // The wake-up begins with two XONs and alternates CR and blank.
    EXPECT_EQ(b.peer->written.substr(0, 2), "\x11\r");
  }
}

// Both sides of the dispatch with the handshakes and hand-offs stubbed.
struct DispatchLog {
  std::vector<std::string> calls;
};

// The stubs keep a reference to log, so it must outlive every dispatch and cleanup run on this
// session. emsi_common is copied into them.
void stub_handlers(Session& s, DispatchLog& log, bool emsi_common) {
  s.handlers.emsi_call = [&log, emsi_common](Context&, Session& x) {
    log.calls.push_back("emsi_call");
    // The handshake reports 1 either way; an empty protocol set is what sends the dispatch to
    // FTS-0001.
    x.session_protocols = emsi_common ? PROTO_ZEDZAP : 0;
    return 1;
  };
  // A copy of the same stub, so an answered EMSI session is also logged as emsi_call.
  s.handlers.emsi_answer = s.handlers.emsi_call;
  s.handlers.wazoo_session = [&log](Context&, Session&, int o) { log.calls.push_back("wazoo " + std::to_string(o)); };
  s.handlers.fts0001_send_session = [&log](Context&, Session&) { log.calls.push_back("fts send"); };
  s.handlers.fts0001_recv_session = [&log](Context&, Session&) { log.calls.push_back("fts recv"); };
  s.handlers.hand_off_to_bbs = [&log](Context&, Session&) { log.calls.push_back("bbs"); };
  s.handlers.hand_off_to_external_mailer = [&log](Context&, Session&, std::int16_t level) {
    log.calls.push_back("extmail " + std::to_string(level));
  };
  s.handlers.flag_file = [&log](Context&, int op, bool, const NetAddress&) {
    log.calls.push_back("flag " + std::to_string(op));
    return 1;
  };
}

TEST(SessionDispatchTest, ExtrnMailConnectLineInAnotherCaseGoesStraightOut) {
  test::SessionBench b;
  DispatchLog log;
  stub_handlers(b.session, log, true);
  b.ctx().settings.extrn_mail_texts = {"CONNECT 9600/UUCP"};
  b.ctx().settings.extrn_mail_levels = {77};
  b.ctx().modem.connect_line = "connect 9600/uucp";
  session_dispatch(b.ctx(), b.session, 0);
  EXPECT_EQ(log.calls, (std::vector<std::string>{"flag 3", "flag 4", "extmail 77"}));
  EXPECT_EQ(b.peer->written, "");  // no banner, no machine
}

TEST(SessionDispatchTest, SilentCallerGoesToTheBbsUnlessMailOnly) {
  for (int mail_only = 0; mail_only < 2; ++mail_only) {
    test::SessionBench b;
    DispatchLog log;
    stub_handlers(b.session, log, true);
    b.ctx().settings.mail_mode = static_cast<std::int16_t>(mail_only);
    // The last argument is 0 for an answered call and 1 for one we place. The peer sends nothing,
    // so the caller is taken for a person; flag 4 comes before the hand-off, and is absent when
    // the call is rejected.
    session_dispatch(b.ctx(), b.session, 0);
    if (mail_only) {
      EXPECT_EQ(log.calls, (std::vector<std::string>{"flag 3"}));
      EXPECT_NE(b.console().find("Rejecting human caller."), std::string::npos);
    } else {
      EXPECT_EQ(log.calls, (std::vector<std::string>{"flag 3", "flag 4", "bbs"}));
    }
  }
}

TEST(SessionDispatchTest, NoCommonProtocolFallsBackToFts0001WithoutYooHooByte) {
  test::SessionBench b;
  DispatchLog log;
  stub_handlers(b.session, log, /*emsi_common=*/false);
  std::size_t fallback_at = std::string::npos;
  // The remote answers with the EMSI request at once; after the fallback it NAKs.
  b.peer->at(0, "Hello\r");
  b.peer->at(1200, "**EMSI_REQA77E\r");
  b.peer->on_write = [&](test::ScriptedPeer& p, const std::string&) {
    // Two logged calls mean flag 3 and emsi_call are done, so the next write belongs to the
    // fallback. The peer then sends NAK twice, 600 ms apart, as an FTS-0001 receiver waiting for a
    // packet does.
    if (fallback_at == std::string::npos && log.calls.size() >= 2) {
      fallback_at = p.written.size();
      p.send("\x15");
      p.at(b.now_ms() + 600, "\x15");
    }
  };
  session_dispatch(b.ctx(), b.session, 1);
  EXPECT_EQ(log.calls, (std::vector<std::string>{"flag 3", "emsi_call", "fts send"}));
  EXPECT_NE(b.console().find("No common session protocol, attempting FTS-0001."), std::string::npos);
  ASSERT_NE(fallback_at, std::string::npos);
  // F1h is the YooHoo byte. The search starts at the fallback because the ordinary sync before it
  // may have sent one.
  EXPECT_EQ(b.peer->written.find('\xF1', fallback_at), std::string::npos);
  EXPECT_EQ(b.ctx().run.session_no_wazoo, 1);

  // The fallback switched Wazoo off for this session only. Cleanup puts the flags back and raises
  // flag 4, which the dispatch had not done on this path.
  session_cleanup(b.ctx(), b.session);
  EXPECT_EQ(b.ctx().run.session_no_wazoo, 0);
  EXPECT_EQ(b.ctx().run.session_no_emsi, 0);
  EXPECT_EQ(log.calls.back(), "flag 4");
}

TEST(SessionDispatchTest, AnsweringFallbackRunsTheMachineAgainForFts0001Only) {
  test::SessionBench b;
  DispatchLog log;
  stub_handlers(b.session, log, /*emsi_common=*/false);
  b.peer->at(2500, "**EMSI_INQC816\r");
  std::size_t second_pass_at = std::string::npos;
  b.peer->on_write = [&](test::ScriptedPeer& p, const std::string&) {
    // As in the calling case, two logged calls mark the end of the first pass. AEh, the FTS-0001
    // TSYNC byte, is sent three seconds later so that it falls into the second one.
    if (second_pass_at == std::string::npos && log.calls.size() >= 2) {
      second_pass_at = p.written.size();
      p.at(b.now_ms() + 3000, "\xAE");
    }
  };
  session_dispatch(b.ctx(), b.session, 0);
  EXPECT_EQ(log.calls, (std::vector<std::string>{"flag 3", "emsi_call", "fts recv"}));
  EXPECT_NE(b.console().find("No common session protocol, attempting FTS-0001."), std::string::npos);
  ASSERT_NE(second_pass_at, std::string::npos);
  // The second greeting carries no EMSI request.
  EXPECT_EQ(b.peer->written.find("EMSI_REQ", second_pass_at), std::string::npos);
  // Two passes still count as one incoming mail session.
  EXPECT_EQ(b.ctx().schedule.today.mail_sessions_in, 1);
}

TEST(SessionDispatchTest, AHandshakeNotBuiltEndsWithALineNamingIt) {
  test::SessionBench b;
  b.session.handlers = SessionHandlers{};
  // The peer answers the TSYNC byte with ENQ, which leads the caller into YooHoo. With no handler
  // set there, the dispatch must end in a console line instead of a call.
  b.peer->on_write = [](test::ScriptedPeer& p, const std::string& block) {
    if (block.find('\xAE') != std::string::npos) p.send("\x05");
  };
  b.peer->at(500, "Hello\r");
  session_dispatch(b.ctx(), b.session, 1);
  EXPECT_NE(b.console().find("! "), std::string::npos);
  EXPECT_NE(b.console().find("The YooHoo handshake is not built"), std::string::npos);
}

}  // namespace
}  // namespace sv

namespace sv {
namespace {

TEST(SessionCleanupTest, DeletesTheSessionsRequestAndResponseFilesAndPutsSettingsBack) {
  test::SessionBench b;
  Settings& st = b.ctx().settings;
  st.own_addresses[1] = {2, 999, 3, 7, nullptr};  // a point: named as node 7 of net 0
  // Cleanup carries this setting into session_no_wazoo, hence the 1 expected below; with the
  // setting off it goes to 0.
  st.no_wazoo = 1;
  b.ctx().run.task_number = 1;
  b.ctx().run.session_limits.inbound_dir = b.dir.path() + "/";
  b.ctx().modem.connect_line = "CONNECT 33600";
  const std::string req = make_outbound_name(st.own_addresses[0]) + ".R01";
  const std::string rsp = make_outbound_name(st.own_addresses[0]) + ".RSP";
  const std::string point_req = make_outbound_name({2, 0, 7, 0, nullptr}) + ".R01";
  b.dir.write(req, "x");
  b.dir.write(rsp, "x");
  b.dir.write(point_req, "x");
  // Same extension but not the name of an own address, so it has to survive: the extension alone
  // does not select a file.
  b.dir.write("other.R01", "x");
  session_cleanup(b.ctx(), b.session);
  EXPECT_FALSE(file_exists(b.dir / req));
  EXPECT_FALSE(file_exists(b.dir / rsp));
  EXPECT_FALSE(file_exists(b.dir / point_req));
  EXPECT_TRUE(file_exists(b.dir / "other.R01"));
  EXPECT_EQ(b.ctx().run.session_no_wazoo, 1);
  EXPECT_EQ(b.ctx().modem.connect_line, "");
}

TEST(SessionEscapeTest, EscapeOnTheKeyboardAbortsTheCallersSync) {
  test::SessionBench b;
  // The key is already waiting when the sync starts, so the abort comes before a TSYNC byte, AEh,
  // is written.
  b.ctx().serial.driver.keyboard().feed("\x1b");
  EXPECT_EQ(run_caller_sync(b.ctx(), b.session), kCallerSyncFailed);
  EXPECT_NE(b.console().find("Connection attempt aborted."), std::string::npos);
  EXPECT_EQ(b.peer->written.find('\xAE'), std::string::npos);  // no sync went out
}

}  // namespace
}  // namespace sv
