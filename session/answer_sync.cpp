// The answer synchronisation: greet the caller, send the banner and the prompt, and
// tell a human from an FTS-0001, YooHoo, EMSI or external mailer.
#include <cctype>
#include <cstdio>
#include <string>

#include "core/context.h"
#include "core/lang/message_ids.h"
#include "core/mailer/statistics.h"
#include "session/emsi_sequences.h"
#include "session/sync.h"
#include "session/sync_io.h"

namespace sv {

namespace {

using C = AnswerSyncContext;
constexpr int kEsc = 0x1B;

// The run flags forbid, so zero means allowed.
bool emsi_allowed(const C& c) { return c.ctx->run.session_no_emsi == 0; }
bool wazoo_allowed(const C& c) { return c.ctx->run.session_no_wazoo == 0; }
// Only peeks: the star must stay in the input as the first byte for rs_emsi_chk to match.
bool star_waiting(Context& ctx) { return peek_byte(ctx) == '*'; }

std::string request_line() { return std::string(kEmsiSequences[kEmsiReq]) + "\r"; }

// 0 is what the handlers return once c.result is settled.
std::int16_t fail(C& c) {
  c.result = kAnswerSyncNone;
  return 0;
}

std::int16_t rs_sync_init(C& c) {
  Context& ctx = *c.ctx;
  // The carriage return and blanks overwrite the request, so a person calling sees an empty line.
  if (emsi_allowed(c) && !send_text_to_remote(ctx, std::string(kEmsiSequences[kEmsiReq]) + "\r              \r"))
    return fail(c);
  c.idle_timer = timer_set(ctx, 200);
  return RSIdleWait;
}

std::int16_t rs_exit(C& c) { return c.result; }

std::int16_t rs_idle_wait(C& c) {
  Context& ctx = *c.ctx;
  for (;;) {
    // Tested before the input, and not restarted by unknown bytes, so line noise cannot hold the
    // banner back.
    if (timer_expired(ctx, c.idle_timer)) return RSSendBannr;
    if (!line_has_carrier(ctx)) return fail(c);
    const int b = peek_byte(ctx);
    if (b < 0) {
      give_time_slice(ctx);
      continue;
    }
    // Neither these bytes nor the mailer bytes below are read here; rs_wait_sync finds them later
    // and acts on them. Mailer bytes also skip the banner.
    if (b == kEsc || b == '\n' || b == '\r' || b == ' ' || b == kEnq) return RSSendBannr;
    if ((b == '*' && emsi_allowed(c)) || b == kTsync || b == kYooHoo) return RSRecvInit;
    read_byte(ctx);
    return RSIdleWait;
  }
}

std::int16_t rs_send_banner(C& c) {
  Context& ctx = *c.ctx;
  const Settings& st = ctx.settings;
  // A waiting star means the other side has begun EMSI itself: it gets the address line, but no
  // request, banner or text. Sampled once so that all the steps agree.
  const bool star = star_waiting(ctx);
  bool ok = true;
  if (emsi_allowed(c) && !star) ok = send_text_to_remote(ctx, request_line());
  // After the first failed send, the ok chain skips the rest.
  ok = ok && send_address_line(ctx);
  if (ok && !star) {
    if (st.banner) {
      ok = send_text_to_remote(ctx, "\r\n");
      if (ok && c.session->selected_banner) ok = send_text_to_remote(ctx, *c.session->selected_banner);
    }
    ok = ok && send_text_to_remote(ctx, "\r\n");
  }
  if (ok && !st.mail_mode && !star) ok = send_text_to_remote(ctx, c.session->banner_file_text);
  if (!ok) return fail(c);
  return RSRecvInit;
}

// Starts every matcher from its first byte. A tsync_timer of 0 means no TSYNC has been seen yet.
std::int16_t rs_recv_init(C& c) {
  Context& ctx = *c.ctx;
  c.extmail_match.fill(0);
  c.inq_match = kEmsiSequences[kEmsiInq];
  c.cli_match = kEmsiSequences[kEmsiCli];
  c.emsi_matching = 0;
  c.timeout_timer = timer_set(ctx, ctx.settings.time_out);
  c.tsync_timer = 0;
  if (emsi_allowed(c) && star_waiting(ctx)) return RSWaitSync;
  return RSSendSync;
}

// Entered again for each carriage return from the caller. The timeout is not restarted here, so
// pressing Enter does not lengthen the wait.
std::int16_t rs_send_sync(C& c) {
  Context& ctx = *c.ctx;
  if (emsi_allowed(c)) {
    if (star_waiting(ctx)) return RSWaitSync;
    if (!send_text_to_remote(ctx, request_line())) return fail(c);
  }
  const std::string& own = ctx.settings.mail_mode ? ctx.run.doing_mail : ctx.run.enter_bbs;
  const char* text = !own.empty() ? own.c_str()
                     : ctx.msg(ctx.settings.mail_mode ? msg::kProcessingMailPleaseHangUp : msg::kPressEscapeEnterBBS);
  if (!send_text_to_remote(ctx, text)) return fail(c);
  return RSWaitSync;
}

// The hub of the wait: it peeks at the next byte and either settles the result or picks the state
// that will consume it.
std::int16_t rs_wait_sync(C& c) {
  Context& ctx = *c.ctx;
  for (;;) {
    if (!line_has_carrier(ctx)) return fail(c);
    // Gives up the call with no session, unlike an ESC byte from the line, which marks a human
    // caller outside mail mode.
    if (escape_pressed(ctx)) {
      fossil_request(ctx, 0x06, 0);
      pause_tenths(ctx, 10);
      return fail(c);
    }
    const int b = peek_byte(ctx);
    if (b == '*' && emsi_allowed(c)) {
      // Drops prompt text still queued, which a mailer has no use for.
      fossil_purge_output(ctx);
      return RSEMSIChk;
    }
    if (b == kTsync) {
      fossil_purge_output(ctx);
      read_byte(ctx);
      // With WaZOO off there is no YooHoo to wait for, so one TSYNC settles it.
      if (!wazoo_allowed(c)) {
        c.result = kAnswerSyncFts0001;
        return 0;
      }
      return RSTsyncTmr;
    }
    if (b == kYooHoo) {
      if (!wazoo_allowed(c)) {
        read_byte(ctx);
      } else {
        // The YooHoo byte is left in the input when accepted; it is read and dropped only when
        // WaZOO is off.
        fossil_purge_output(ctx);
        c.result = kAnswerSyncYooHoo;
        return 0;
      }
    } else if (b == '\r') {
      read_byte(ctx);
      return RSSendSync;
    } else if (b == kEsc) {
      read_byte(ctx);
      if (!ctx.settings.mail_mode) {
        c.result = kAnswerSyncHuman;
        return 0;
      }
    } else if (b >= 0) {
      // A sequence already begun keeps its bytes; otherwise they go to the external mailer texts.
      if (c.emsi_matching) return RSEMSIChk;
      return RSExtMail;
    }
    // A TSYNC came but no YooHoo followed in time, so the caller is taken for a plain FTS-0001
    // mailer.
    if (c.tsync_timer != 0 && timer_expired(ctx, c.tsync_timer)) {
      c.result = kAnswerSyncFts0001;
      return 0;
    }
    // A caller who never identifies as a mailer is taken for a person.
    if (timer_expired(ctx, c.timeout_timer)) {
      c.result = kAnswerSyncHuman;
      return 0;
    }
    give_time_slice(ctx);
  }
}

// The first TSYNC starts the wait for a YooHoo and renews the overall timeout; a second one during
// that wait settles on FTS-0001.
std::int16_t rs_tsync_tmr(C& c) {
  Context& ctx = *c.ctx;
  if (c.tsync_timer == 0) {
    c.tsync_timer = timer_set(ctx, 1000);
    c.timeout_timer = timer_set(ctx, ctx.settings.time_out);
    return RSWaitSync;
  }
  c.result = kAnswerSyncFts0001;
  return 0;
}

// Feeds one byte to every configured text, each with its own count of matched bytes. For "AB", 'A'
// makes the count 1 and 'B' completes it, giving kAnswerSyncExtrnMail plus the text's index. If
// two complete together, the lower index wins. Empty texts are skipped, since they have no byte to
// compare.
std::int16_t rs_ext_mail(C& c) {
  Context& ctx = *c.ctx;
  const int b = read_byte(ctx);
  const auto& texts = ctx.settings.extrn_mail_texts;
  for (std::size_t i = 0; i < texts.size() && i < c.extmail_match.size(); ++i) {
    const std::string& t = texts[i];
    if (t.empty()) continue;
    std::size_t& m = c.extmail_match[i];
    if (b == static_cast<unsigned char>(t[m])) {
      if (++m == t.size()) {
        c.result = static_cast<std::int16_t>(kAnswerSyncExtrnMail + i);
        return 0;
      }
    } else {
      m = 0;
    }
  }
  return RSWaitSync;
}

// Follows the INQ and CLI sequences side by side, one byte per visit; while both expect the same
// byte, both advance. toupper lets lower-case input match. A byte that fits neither restarts both.
std::int16_t rs_emsi_chk(C& c) {
  Context& ctx = *c.ctx;
  c.emsi_matching = 1;
  const int b = std::toupper(read_byte(ctx));
  if (b != *c.inq_match && b != *c.cli_match) {
    c.inq_match = kEmsiSequences[kEmsiInq];
    c.cli_match = kEmsiSequences[kEmsiCli];
    c.emsi_matching = 0;
    return RSWaitSync;
  }
  if (b == *c.inq_match) ++c.inq_match;
  if (b == *c.cli_match) ++c.cli_match;
  if (*c.inq_match == '\0') {
    c.result = kAnswerSyncEmsi;
    return 0;
  }
  if (*c.cli_match == '\0' && !ctx.settings.mail_mode) {
    c.result = kAnswerSyncHuman;
    return 0;
  }
  return RSWaitSync;
}

constexpr std::array<StateEntry<C>, 10> kAnswerSyncTable{{
    {RSSyncInit, "RSSyncInit", rs_sync_init},
    {RSExit, "RSExit", rs_exit},
    {RSIdleWait, "RSIdleWait", rs_idle_wait},
    {RSSendBannr, "RSSendBannr", rs_send_banner},
    {RSRecvInit, "RSRecvInit", rs_recv_init},
    {RSSendSync, "RSSendSync", rs_send_sync},
    {RSWaitSync, "RSWaitSync", rs_wait_sync},
    {RSTsyncTmr, "RSTsyncTmr", rs_tsync_tmr},
    {RSExtMail, "RSExtMail", rs_ext_mail},
    {RSEMSIChk, "RSEMSIChk", rs_emsi_chk},
}};
// A new state needs its row in the right place, or the build stops here.
static_assert(rows_in_order(kAnswerSyncTable));

}  // namespace

std::int16_t run_answer_sync(Context& ctx, Session& s) {
  // Must come before the machine runs, as rs_send_banner reads the session's selected banner.
  select_banner(ctx, s);
  C c;
  c.ctx = &ctx;
  c.session = &s;
  c.result = kAnswerSyncNone;
  run_state_machine(kAnswerSyncTable, c, RSIdleWait);
  return c.result;
}

}  // namespace sv
