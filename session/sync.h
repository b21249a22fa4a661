#pragma once
// The caller and answer synchronisation machines: after a connect they find out what the
// other end is (FTS-0001, YooHoo, EMSI; when answering also a human or an external
// mailer) and leave the remote's answering byte in the input for the session after them.
#include <array>
#include <cstdint>

#include "core/timers.h"
#include "session/session.h"
#include "session/state_machine.h"

namespace sv {

// Wire bytes of the synchronisation.
inline constexpr std::uint8_t kYooHoo = 0xF1;
inline constexpr std::uint8_t kTsync = 0xAE;
inline constexpr std::uint8_t kEnq = 0x05;
inline constexpr std::uint8_t kNak = 0x15;

enum CallerSyncState : int {
  SSSyncInit = 0,
  SSExit = 1,
  SSSendSync = 2,
  SSWaitResp = 3,
  SSNAKTmr = 4,
  SSNAKCount = 5,
  SSTestEMSI = 6,
  SSTestSync = 7,
};

struct CallerSyncContext {
  MachineContext base;
  Timer nak_timer = 0;
  Timer sync_timer = 0;
  Timer overall_timer = 0;
  std::int16_t nak_count = 0;
  const char* emsi_match = nullptr;
  std::int16_t emsi_matching = 0;
  std::int16_t sync_sent = 0;
  std::int16_t cr_count = 0;
  std::int16_t result = 0;
  Context* ctx = nullptr;
  Session* session = nullptr;
};

enum AnswerSyncState : int {
  RSSyncInit = 0,
  RSExit = 1,
  RSIdleWait = 2,
  RSSendBannr = 3,
  RSRecvInit = 4,
  RSSendSync = 5,
  RSWaitSync = 6,
  RSTsyncTmr = 7,
  RSExtMail = 8,
  RSEMSIChk = 9,
};

struct AnswerSyncContext {
  MachineContext base;
  Timer idle_timer = 0;
  Timer timeout_timer = 0;
  std::array<std::size_t, 16> extmail_match{};  // next expected index in each text
  Timer tsync_timer = 0;
  const char* inq_match = nullptr;
  const char* cli_match = nullptr;
  std::int16_t emsi_matching = 0;
  std::int16_t result = 0;
  Context* ctx = nullptr;
  Session* session = nullptr;
};

// 0 failed, 1 FTS-0001, 2 YooHoo, 4 EMSI.
std::int16_t run_caller_sync(Context& ctx, Session& s);
// 0 none, 1 human, 2 FTS-0001, 3 YooHoo, 4 EMSI, 5 + i external mailer i.
std::int16_t run_answer_sync(Context& ctx, Session& s);

}  // namespace sv
