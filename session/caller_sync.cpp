// The caller's synchronisation: offer the YooHoo and FTS-0001 sync bytes, watch for an
// ENQ, NAKs or 'C', or the EMSI request, and answer an EMSI request with the inquiry.
#include <cctype>
#include <cstdio>

#include "core/context.h"
#include "core/lang/message_ids.h"
#include "core/mailer/statistics.h"
#include "core/line/modem.h"
#include "session/emsi_sequences.h"
#include "session/sync.h"
#include "session/sync_io.h"

namespace sv {

namespace {

using C = CallerSyncContext;

bool emsi_allowed(const C& c) { return c.ctx->run.session_no_emsi == 0; }
bool wazoo_allowed(const C& c) { return c.ctx->run.session_no_wazoo == 0; }
const char* emsi_request() { return kEmsiSequences[kEmsiReq]; }

// With EMSI allowed the first sync bytes are held back for 200, so that the called system can send
// its EMSI request first. Without it sync_timer stays 0, which ss_send_sync reads as due now.
// overall_timer is set once and limits the whole run.
std::int16_t ss_sync_init(C& c) {
  c.nak_timer = 0;
  c.sync_timer = 0;
  c.nak_count = 0;
  c.emsi_match = emsi_request();
  c.emsi_matching = 0;
  c.sync_sent = 0;
  c.cr_count = 0;
  if (emsi_allowed(c)) c.sync_timer = timer_set(*c.ctx, 200);
  c.overall_timer = timer_set(*c.ctx, 6000);
  return SSSendSync;
}

std::int16_t ss_exit(C& c) { return c.result; }

std::int16_t ss_send_sync(C& c) {
  Context& ctx = *c.ctx;
  if (!line_has_carrier(ctx) || timer_expired(ctx, c.overall_timer)) {
    c.result = kCallerSyncFailed;
    return 0;
  }
  if (escape_pressed(ctx)) {
    log_msg(ctx, msg::kConnectionAttemptAborted);
    hang_up(ctx);
    c.result = kCallerSyncFailed;
    return 0;
  }
  // Waiting input is looked at before a sync goes out, since the purge below would wipe a request
  // that has begun to arrive.
  if (emsi_allowed(c) && (line_status(ctx) & kStatusDataWaiting)) return SSWaitResp;
  if (c.sync_timer == 0 || timer_expired(ctx, c.sync_timer)) {
    fossil_purge_input(ctx);
    if (wazoo_allowed(c)) send_byte(ctx, kYooHoo);
    send_byte(ctx, kTsync);
    c.sync_sent = 1;
    c.sync_timer = timer_set(ctx, 300);
  }
  return SSWaitResp;
}

std::int16_t other_input(C& c) {
  read_byte(*c.ctx);
  // Noise restarts a running nak_timer, so a NAK right behind it does not count as a spaced one.
  if (c.nak_timer != 0) c.nak_timer = timer_set(*c.ctx, 50);
  return SSSendSync;
}

std::int16_t ss_wait_resp(C& c) {
  Context& ctx = *c.ctx;
  if (!(line_status(ctx) & kStatusDataWaiting)) {
    give_time_slice(ctx);
    return SSSendSync;
  }
  if (c.emsi_matching) return SSTestEMSI;
  const int b = peek_byte(ctx);
  if (b < 0) return SSSendSync;
  switch (b) {
    case kNak:
    case 'C':
      return SSNAKTmr;
    case '*':
      if (emsi_allowed(c)) return SSTestEMSI;
      break;
    case kEnq:
      // Before a sync has gone out an ENQ is no answer to it; clearing the timer only makes the
      // sync due. Afterwards it means YooHoo and is left unread.
      if (!c.sync_sent) {
        c.sync_timer = 0;
      } else if (wazoo_allowed(c)) {
        c.result = kCallerSyncYooHoo;
        return 0;
      }
      break;
    case '\r':
      if (++c.cr_count == 2 && !c.sync_sent) {
        c.sync_timer = 0;
        read_byte(ctx);
        return SSSendSync;
      }
      break;
    default:
      break;
  }
  return other_input(c);
}

std::int16_t ss_nak_tmr(C& c) {
  Context& ctx = *c.ctx;
  // A NAK or 'C' that comes while the timer runs is part of a burst and starts the count over.
  // With bytes at 0, 100 and 200 the first starts the timer, the second counts 1 and the third 2,
  // which ss_nak_count takes as FTS-0001. Without Wazoo the second is enough.
  if (c.nak_timer == 0 || !timer_expired(ctx, c.nak_timer)) {
    c.nak_count = 0;
    c.nak_timer = timer_set(ctx, 50);
    read_byte(ctx);
    return SSSendSync;
  }
  ++c.nak_count;
  return SSNAKCount;
}

std::int16_t ss_nak_count(C& c) {
  if (!wazoo_allowed(c) || c.nak_count >= 2) {
    c.result = kCallerSyncFts0001;
    return 0;
  }
  read_byte(*c.ctx);
  return SSSendSync;
}

void restart_emsi_match(C& c) {
  c.emsi_match = emsi_request();
  c.emsi_matching = 0;
  c.sync_timer = timer_set(*c.ctx, 300);
}

std::int16_t ss_test_emsi(C& c) {
  Context& ctx = *c.ctx;
  const int b = peek_byte(ctx);
  if (b < 0) return SSWaitResp;
  const char expected = *c.emsi_match++;
  // On a mismatch the byte stays unread, so ss_wait_resp can judge it afresh as a NAK, an ENQ or
  // the start of a new request.
  if (std::toupper(b) != expected) {
    restart_emsi_match(c);
    return SSWaitResp;
  }
  read_byte(ctx);
  if (*c.emsi_match == '\0') return SSTestSync;
  c.emsi_matching = 1;
  // Each matched character puts off the next sync by 300, so our bytes do not break into a
  // request.
  c.sync_timer = timer_set(ctx, 300);
  return SSWaitResp;
}

std::int16_t ss_test_sync(C& c) {
  Context& ctx = *c.ctx;
  // Our earlier sync bytes may still draw answers, so the inquiry waits until nothing has come for
  // 300. A sync character from the remote starts the matching again; another byte restarts the
  // quiet time.
  if (c.sync_sent) {
    log_line(ctx, ">Waiting for called system to quiet.");
    Timer quiet = timer_set(ctx, 300);
    for (;;) {
      // The whole synchronisation keeps its limit: a line that never quiets ends it.
      if (!line_has_carrier(ctx) || timer_expired(ctx, c.overall_timer)) {
        c.result = kCallerSyncFailed;
        return 0;
      }
      if (timer_expired(ctx, quiet)) {
        log_line(ctx, ">All quiet, let's do EMSI.");
        break;
      }
      const int b = peek_byte(ctx);
      if (b < 0) {
        give_time_slice(ctx);
        continue;
      }
      if (b == 'C' || b == kNak || b == kEnq || b == '*') {
        log_line(ctx, ">Found called sync, try again.");
        restart_emsi_match(c);
        return SSWaitResp;
      }
      read_byte(ctx);
      quiet = timer_set(ctx, 300);
    }
  }
  if (ctx.settings.emsi_banner && !send_address_line(ctx)) {
    c.result = kCallerSyncFailed;
    return 0;
  }
  send_sequence(ctx, kEmsiInq);
  c.result = kCallerSyncEmsi;
  return 0;
}

constexpr std::array<StateEntry<C>, 8> kCallerSyncTable{{
    {SSSyncInit, "SSSyncInit", ss_sync_init},
    {SSExit, "SSExit", ss_exit},
    {SSSendSync, "SSSendSync", ss_send_sync},
    {SSWaitResp, "SSWaitResp", ss_wait_resp},
    {SSNAKTmr, "SSNAKTmr", ss_nak_tmr},
    {SSNAKCount, "SSNAKCount", ss_nak_count},
    {SSTestEMSI, "SSTestEMSI", ss_test_emsi},
    {SSTestSync, "SSTestSync", ss_test_sync},
}};
static_assert(rows_in_order(kCallerSyncTable));

}  // namespace

std::int16_t run_caller_sync(Context& ctx, Session& s) {
  C c;
  c.ctx = &ctx;
  c.session = &s;
  // Stands if the machine ends without a verdict, which is read from c.result and not from the
  // machine's return value.
  c.result = kCallerSyncFailed;
  run_state_machine(kCallerSyncTable, c, SSSendSync);
  return c.result;
}

}  // namespace sv
