/*
 * Runs the answering side's synchronisation against a scripted caller and checks what it decides,
 * what it writes and when it stops. Each test hands run_answer a setup callable that changes
 * settings and queues the caller's bytes at given times. run_answer then calls run_answer_sync
 * once and returns the outcome as an AnswerRun. Since both the written text and the end time are
 * compared, a change in the order or pace of the prompts shows up here as well as a wrong verdict.
 */
#include <gtest/gtest.h>

#include <string>

#include "session/sync.h"
#include "tests/support/session_peer.h"

namespace sv {
namespace {

struct AnswerRun {
  std::int16_t result = -1;
  std::string written;
  std::int64_t ended_ms = 0;
  int left = -1;
};

// Setup runs before the sync starts, so its settings and timed bytes are in place from the
// beginning. The bench is local and ends with this function, so all that a test needs is copied
// into the AnswerRun. The clock is read before the input is peeked at, which keeps the peek out of
// ended_ms.
template <class Setup>
AnswerRun run_answer(Setup setup) {
  test::SessionBench b;
  setup(b, *b.peer);
  AnswerRun r;
  r.result = run_answer_sync(b.ctx(), b.session);
  r.ended_ms = b.now_ms();
  r.written = b.peer->written;
  r.left = peek_byte(b.ctx());
  return r;
}

const std::string kReq = "**EMSI_REQA77E\r";
const std::string kAddressLine = "\r\r+ Address 2:999/3 using SV 2.60QR Gamma/x86-64  \r\n";
const std::string kPrompt = "\rPress <Escape> to enter BBS.\r";

TEST(AnswerSyncTest, SilentCallerGetsBannerThenPromptAndIsHumanAfterTheTimeOut) {
  AnswerRun r = run_answer([](test::SessionBench& b, test::ScriptedPeer&) {
    b.ctx().settings.banner = "Welcome";
    b.session.banner_file_text = "From the file\r\n";
  });
  EXPECT_EQ(r.result, kAnswerSyncHuman);
  EXPECT_EQ(r.written, kReq + "              \r" + kReq + kAddressLine + "\r\nWelcome\r\nFrom the file\r\n" + kReq +
                           kPrompt);
  // The terms are the 2 s idle wait and the 20 s time-out after it, so the run has to end between
  // 22000 and 22200 ms.
  EXPECT_GE(r.ended_ms, 2000 + 20000);
  EXPECT_LT(r.ended_ms, 2000 + 20000 + 200);
}

TEST(AnswerSyncTest, MailOnlyCallsPromptWithDoingMailAndSkipTheFile) {
  AnswerRun r = run_answer([](test::SessionBench& b, test::ScriptedPeer& p) {
    b.ctx().settings.mail_mode = 1;
    // With EMSI off no request is written, so the expected output starts with the address line.
    b.ctx().run.session_no_emsi = 1;
    b.session.banner_file_text = "never";
    p.drop_carrier_at(3000);
  });
  EXPECT_EQ(r.result, kAnswerSyncNone);
  EXPECT_EQ(r.written, kAddressLine + "\r\n" + "\r\rProcessing Mail. Please hang up.\r\r");
}

TEST(AnswerSyncTest, TsyncAndYooHooTiming) {
  struct Case {
    const char* what;
    std::string bytes;
    std::int64_t second_at;  // -1: none
    std::string second;
    bool no_wazoo;
    std::int16_t result;
    std::int64_t min_ms, max_ms;
  };
  // A first TSYNC is held back for a while: a YOOHOO at 5000 ms still wins over it, a second TSYNC
  // at 1000 ms settles the matter at once, and with nothing more it stands at 10000 ms.
  const Case cases[] = {
      {"TSYNC then YOOHOO", "\xAE", 5000, "\xF1", false, kAnswerSyncYooHoo, 5000, 5100},
      {"TSYNC alone", "\xAE", -1, "", false, kAnswerSyncFts0001, 10000, 10100},
      {"two TSYNCs", "\xAE", 1000, "\xAE", false, kAnswerSyncFts0001, 1000, 1100},
      {"no WaZOO: YOOHOO eaten, TSYNC at once", "\xF1", 1000, "\xAE", true, kAnswerSyncFts0001, 1000, 1100},
  };
  for (const Case& k : cases) {
    AnswerRun r = run_answer([&](test::SessionBench& b, test::ScriptedPeer& p) {
      b.ctx().run.session_no_wazoo = k.no_wazoo;
      p.at(0, k.bytes);
      if (k.second_at >= 0) p.at(k.second_at, k.second);
    });
    EXPECT_EQ(r.result, k.result) << k.what;
    EXPECT_GE(r.ended_ms, k.min_ms) << k.what;
    EXPECT_LT(r.ended_ms, k.max_ms) << k.what;
    // The YOOHOO byte has to be still waiting in the input when the sync returns, so that the
    // handshake that follows can read it.
    if (k.result == kAnswerSyncYooHoo) {
      EXPECT_EQ(r.left, 0xF1) << k.what;
    }
  }
}

TEST(AnswerSyncTest, EmsiInquiryClientSequenceAndEscape) {
  struct Case {
    const char* what;
    std::string bytes;
    bool mail_mode;
    std::int16_t result;
  };
  const Case cases[] = {
      {"inquiry in lower case", "**emsi_inqc816\r", false, kAnswerSyncEmsi},
      {"client sequence", "**EMSI_CLIFA8C\r", false, kAnswerSyncHuman},
      {"client sequence on a mail-only call", "**EMSI_CLIFA8C\r", true, kAnswerSyncNone},
      {"inquiry after noise", "hello **EMSI_INQC816", false, kAnswerSyncEmsi},
      {"ESC from the caller", "x\x1b", false, kAnswerSyncHuman},
  };
  for (const Case& k : cases) {
    AnswerRun r = run_answer([&](test::SessionBench& b, test::ScriptedPeer& p) {
      b.ctx().settings.mail_mode = k.mail_mode;
      // The bytes come after the 2 s idle wait. Dropping the carrier at 8000 ms ends the rows that
      // match nothing, which then give kAnswerSyncNone.
      p.at(2500, k.bytes);
      p.drop_carrier_at(8000);
    });
    EXPECT_EQ(r.result, k.result) << k.what;
  }
}

TEST(AnswerSyncTest, ExtrnMailTextsMatchByteByByteWithoutRetrying) {
  struct Case {
    std::string bytes;
    std::int16_t result;
  };
  const Case cases[] = {
      {"AAB", kAnswerSyncExtrnMail + 1},
      {"AAAB", kAnswerSyncNone},  // the third A breaks the match and is not tried again
      {"xxAAB", kAnswerSyncExtrnMail + 1},
      {"aab", kAnswerSyncNone},  // case counts here
      {"QQ", kAnswerSyncExtrnMail + 0},
  };
  for (const Case& k : cases) {
    AnswerRun r = run_answer([&](test::SessionBench& b, test::ScriptedPeer& p) {
      // The result is kAnswerSyncExtrnMail plus the index of the matching text, so QQ gives +0 and
      // AAB gives +1. The levels 50 and 51 do not enter into it.
      b.ctx().settings.extrn_mail_texts = {"QQ", "AAB"};
      b.ctx().settings.extrn_mail_levels = {50, 51};
      p.at(2500, k.bytes);
      p.drop_carrier_at(5000);
    });
    EXPECT_EQ(r.result, k.result) << k.bytes;
  }
}

TEST(AnswerSyncTest, WaitingAsteriskSuppressesRequestAndBanners) {
  AnswerRun r = run_answer([](test::SessionBench& b, test::ScriptedPeer& p) {
    b.ctx().settings.banner = "Welcome";
    b.session.banner_file_text = "From the file";
    // Arrives as the idle wait ends: the banner state finds the '*' waiting.
    p.at(2000, "**EMSI_INQC816\r");
  });
  EXPECT_EQ(r.result, kAnswerSyncEmsi);
  // Nothing follows the address line: both banners, the repeated request and the prompt are left
  // out once a '*' is waiting.
  EXPECT_EQ(r.written, kReq + "              \r" + kAddressLine);
}

TEST(AnswerSyncTest, CarriageReturnRepeatsRequestAndPrompt) {
  AnswerRun r = run_answer([](test::SessionBench&, test::ScriptedPeer& p) {
    p.at(3000, "\r");
    p.drop_carrier_at(4000);
  });
  const std::string tail = kReq + kPrompt;
  // This has to stop the test on short output, because the unsigned subtraction below would wrap
  // and substr would throw.
  ASSERT_GE(r.written.size(), 2 * tail.size());
  EXPECT_EQ(r.written.substr(r.written.size() - 2 * tail.size()), tail + tail);
}

}  // namespace
}  // namespace sv
