/*
 * Runs the calling side's synchronisation against a scripted called system. Each test's setup
 * queues bytes at given times or installs a write hook, and run_caller returns the verdict
 * together with the output, the log and the timing. Much depends on whether the remote's bytes
 * come before or after our first sync at 2 s, and on the gaps between them, so the times in the
 * scripts are part of what is tested.
 */
#include <gtest/gtest.h>

#include <string>

#include "session/sync.h"
#include "tests/support/session_peer.h"

namespace sv {
namespace {

struct CallerRun {
  std::int16_t result = -1;
  std::string written;
  std::string console;
  std::int64_t first_write_ms = -1;
  std::int64_t ended_ms = 0;
  int left = -1;  // the byte left in the input
};

// Runs the caller's synchronisation against a peer prepared by setup.
template <class Setup>
CallerRun run_caller(Setup setup, bool no_emsi = false, bool no_wazoo = false) {
  test::SessionBench b;
  // The flags are set before setup runs, so a setup can still change them.
  b.ctx().run.session_no_emsi = no_emsi;
  b.ctx().run.session_no_wazoo = no_wazoo;
  CallerRun r;
  auto user = std::function<void(test::ScriptedPeer&, const std::string&)>();
  setup(b, *b.peer);
  // The hook left by setup is saved and called from the wrapper below. The wrapper has to go in
  // after setup, or a test's own on_write would replace it and first_write_ms would stay at -1.
  user = b.peer->on_write;
  b.peer->on_write = [&](test::ScriptedPeer& p, const std::string& block) {
    if (r.first_write_ms < 0) r.first_write_ms = b.now_ms();
    if (user) user(p, block);
  };
  r.result = run_caller_sync(b.ctx(), b.session);
  r.ended_ms = b.now_ms();
  r.written = b.peer->written;
  r.console = b.console();
  r.left = peek_byte(b.ctx());
  return r;
}

// YOOHOO followed by TSYNC. Without WaZOO only the second byte is sent.
const std::string kSync = "\xF1\xAE";

TEST(CallerSyncTest, FirstSyncAfterTwoSecondsOfSilenceOrAtOnceWithoutEmsi) {
  // The carrier drops after the first sync at 2 s and before the next one is due at 5 s, so
  // exactly one pair is written.
  auto silent = [](test::SessionBench&, test::ScriptedPeer& p) { p.drop_carrier_at(2500); };
  CallerRun emsi = run_caller(silent);
  EXPECT_EQ(emsi.result, kCallerSyncFailed);
  EXPECT_GE(emsi.first_write_ms, 2000);
  EXPECT_LT(emsi.first_write_ms, 2100);
  EXPECT_EQ(emsi.written, kSync);

  CallerRun plain = run_caller(silent, /*no_emsi=*/true);
  EXPECT_LT(plain.first_write_ms, 50);
  EXPECT_EQ(plain.written.substr(0, 2), kSync);

  CallerRun no_wazoo = run_caller(silent, true, /*no_wazoo=*/true);
  EXPECT_EQ(no_wazoo.written.substr(0, 1), "\xAE");
  EXPECT_EQ(no_wazoo.written.find('\xF1'), std::string::npos);
}

TEST(CallerSyncTest, SilenceEndsAfterSixtySeconds) {
  CallerRun r = run_caller([](test::SessionBench&, test::ScriptedPeer&) {});
  EXPECT_EQ(r.result, kCallerSyncFailed);
  EXPECT_GE(r.ended_ms, 60000);
  EXPECT_LT(r.ended_ms, 61000);
  // Sync pairs every 3 seconds after the first at 2 s.
  EXPECT_GE(r.written.size(), 2u * 19);
}

TEST(CallerSyncTest, EnqAfterOurSyncIsYooHooAndStaysInTheInput) {
  CallerRun r = run_caller([](test::SessionBench&, test::ScriptedPeer& p) {
    // Replying to the TSYNC byte ensures that the ENQ cannot arrive ahead of our sync.
    p.on_write = [](test::ScriptedPeer& q, const std::string& block) {
      if (block.find('\xAE') != std::string::npos) q.send("\x05");
    };
  });
  EXPECT_EQ(r.result, kCallerSyncYooHoo);
  EXPECT_EQ(r.left, 0x05);
}

TEST(CallerSyncTest, NaksCountOnlyAfterTheQuietTimerAndNoiseRestartsIt) {
  // NAK, then NAKs 0.6 s apart: the first arms, the next two count.
  CallerRun fts = run_caller([](test::SessionBench&, test::ScriptedPeer& p) {
    p.at(2100, "\x15");
    p.at(2700, "\x15");
    // A 'C' counts like a NAK here. As the deciding byte it is left in the input, where the
    // protocol that follows can find it.
    p.at(3300, "C");
  });
  EXPECT_EQ(fts.result, kCallerSyncFts0001);
  EXPECT_EQ(fts.left, 'C');
  EXPECT_GE(fts.ended_ms, 3300);

  // Noise between the NAKs keeps re-arming the timer: no verdict until the time-out.
  CallerRun noisy = run_caller([](test::SessionBench&, test::ScriptedPeer& p) {
    // The NAKs are 600 ms apart, as in the run above, but noise falls 300 ms after each one. That
    // leaves too little quiet before the next NAK for it to count.
    for (int t = 2100; t < 59000; t += 600) {
      p.at(t, "\x15");
      p.at(t + 300, "x");
    }
  });
  EXPECT_EQ(noisy.result, kCallerSyncFailed);

  // A NAK inside the timer restarts the count: NAKs 0.3 s apart never count.
  CallerRun fast = run_caller([](test::SessionBench&, test::ScriptedPeer& p) {
    for (int t = 2100; t < 30000; t += 300) p.at(t, "\x15");
    p.drop_carrier_at(30500);
  });
  EXPECT_EQ(fast.result, kCallerSyncFailed);

  // Without WaZOO the first counted NAK decides, and an ENQ is eaten.
  CallerRun no_wazoo = run_caller(
      [](test::SessionBench&, test::ScriptedPeer& p) {
        // The ENQ would mean YooHoo with WaZOO on. Here it is dropped, the NAK at 200 ms arms the
        // timer and the one at 800 ms decides alone.
        p.at(100, "\x05");
        p.at(200, "\x15");
        p.at(800, "\x15");
      },
      true, true);
  EXPECT_EQ(no_wazoo.result, kCallerSyncFts0001);
  EXPECT_GE(no_wazoo.ended_ms, 800);
}

TEST(CallerSyncTest, EmsiRequestIsAnsweredWithTheInquiry) {
  // Lower case counts; no sync was sent, so there is no quiet wait.
  CallerRun r = run_caller([](test::SessionBench&, test::ScriptedPeer& p) { p.at(500, "**emsi_reqa77e\r"); });
  EXPECT_EQ(r.result, kCallerSyncEmsi);
  EXPECT_EQ(r.written, "**EMSI_INQC816\r");
  EXPECT_EQ(r.console.find("Waiting for called system to quiet"), std::string::npos);
}

TEST(CallerSyncTest, ThirdAsteriskSpoilsTheRequestUntilAWholeOneComes) {
  CallerRun r = run_caller([](test::SessionBench&, test::ScriptedPeer& p) {
    // The third asterisk breaks the match and is not tried as a new start, so the rest of the
    // request is lost. Carrier drops at 1500 ms, before any sync would go out.
    p.at(100, "***EMSI_REQA77E\r");
    p.drop_carrier_at(1500);
  });
  EXPECT_EQ(r.result, kCallerSyncFailed);
  EXPECT_EQ(r.written.find("EMSI_INQ"), std::string::npos);

  CallerRun later = run_caller([](test::SessionBench&, test::ScriptedPeer& p) {
    p.at(100, "***EMSI_REQA77E\r");
    p.at(1000, "**EMSI_REQA77E\r");
  });
  EXPECT_EQ(later.result, kCallerSyncEmsi);
}

TEST(CallerSyncTest, RequestAfterOurSyncWaitsForQuietAndANakSendsItBack) {
  CallerRun r = run_caller([](test::SessionBench&, test::ScriptedPeer& p) {
    // Our sync went out at 2 s, so this request starts a wait for 3 s of quiet. The junk at 3500
    // ms restarts the wait, which moves the earliest end from 5500 to 6500 ms.
    p.at(2500, "**EMSI_REQA77E\r");
    p.at(3500, "junk");
  });
  EXPECT_EQ(r.result, kCallerSyncEmsi);
  EXPECT_NE(r.console.find("Waiting for called system to quiet."), std::string::npos);
  EXPECT_NE(r.console.find("All quiet, let's do EMSI."), std::string::npos);
  EXPECT_GE(r.ended_ms, 6500);  // 3 s after the last noise

  CallerRun back = run_caller([](test::SessionBench&, test::ScriptedPeer& p) {
    p.at(2500, "**EMSI_REQA77E\r");
    // The quiet wait could not end before 5500 ms, so all three NAKs fall inside it and lead back
    // to the sync verdicts.
    p.at(3000, "\x15");
    p.at(3600, "\x15");
    p.at(4200, "\x15");
  });
  EXPECT_NE(back.console.find("Found called sync, try again."), std::string::npos);
  EXPECT_EQ(back.result, kCallerSyncFts0001);
}

TEST(CallerSyncTest, ALineThatNeverQuietsEndsWithTheOverallLimit) {
  CallerRun r = run_caller([](test::SessionBench&, test::ScriptedPeer& p) {
    p.at(2500, "**EMSI_REQA77E\r");
    // Noise every 100 ms means that 3 s of quiet never come. The 60 s limit runs from the start of
    // the sync and not from the request, otherwise the run would end near 62500 ms.
    for (int t = 2600; t < 70000; t += 100) p.at(t, "x");
  });
  EXPECT_EQ(r.result, kCallerSyncFailed);
  EXPECT_GE(r.ended_ms, 60000);
  EXPECT_LT(r.ended_ms, 60200);
}

TEST(CallerSyncTest, TwoCarriageReturnsSendTheSyncAtOnce) {
  CallerRun r = run_caller([](test::SessionBench&, test::ScriptedPeer& p) {
    p.at(300, "\r");
    // The second carriage return replaces the rest of the 2 s wait. The next sync would be due 3 s
    // later, well after the carrier drops, so only one pair is written.
    p.at(400, "\r");
    p.drop_carrier_at(1000);
  });
  EXPECT_GE(r.first_write_ms, 400);
  EXPECT_LT(r.first_write_ms, 500);
  EXPECT_EQ(r.written, kSync);
}

TEST(CallerSyncTest, EmsiBannerGoesBeforeTheInquiry) {
  CallerRun r = run_caller([](test::SessionBench& b, test::ScriptedPeer& p) {
    b.ctx().settings.emsi_banner = 1;
    p.at(100, "**EMSI_REQA77E\r");
  });
  EXPECT_EQ(r.result, kCallerSyncEmsi);
  EXPECT_EQ(r.written, "\r\r+ Address 2:999/3 using SV 2.60QR Gamma/x86-64  \r\n**EMSI_INQC816\r");
}

}  // namespace
}  // namespace sv
