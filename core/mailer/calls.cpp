/*
 * Carries a call from dialling or ringing to its end, in both directions. place_call checks the
 * node, takes its flag, dials and passes a connection to outgoing_connection; handle_incoming
 * loops over modem results, answers once enough rings have come and passes a connection to
 * incoming_connection. Both run the session through a hook, hang up and book time and cost, then
 * let run_after_session_exits act on the results left in ctx.mailer and ctx.run. That last step
 * may end the program, so the bookkeeping comes first.
 */
#include "core/mailer/calls.h"

#include <cctype>

#include "core/config/config_syntax.h"
#include "core/context.h"
#include "core/lang/message_ids.h"
#include "core/line/modem.h"
#include "core/line/serial.h"
#include "core/mailer/acceptance.h"
#include "core/mailer/after_session.h"
#include "core/mailer/handoff.h"
#include "core/mailer/statistics.h"
#include "core/nodelist/nodelist_v6.h"
#include "core/outbound/outbound_cache.h"
#include "core/schedule/scheduler.h"
#include "core/screen/status_screen.h"
#include "core/small_routines.h"
#include "core/text.h"

namespace sv {

namespace {

constexpr std::uint8_t kKeyPeek = 0x0D;

const EventRecord* current_event(const Context& ctx) {
  const Schedule& s = ctx.schedule;
  if (s.current_event < 0 || s.current_event >= static_cast<int>(s.events.size())) return nullptr;
  return &s.events[static_cast<std::size_t>(s.current_event)];
}

// FOSSIL function 0Dh answers FFFFh when no key waits. It only peeks, so the key stays queued for
// whoever called handle_incoming.
bool key_waiting(Context& ctx) { return fossil_request(ctx, kKeyPeek, 0) != 0xFFFF; }

bool full_screen_mailer(const Context& ctx) { return ctx.settings.mailer_mode && ctx.settings.full_screen; }

void ipc_status(Context& ctx, const std::string& text) {
  if (ctx.hooks.write_ipc_status) ctx.hooks.write_ipc_status(ctx, text.c_str());
}

// Without the hook the answer is 0, which place_call_body takes as the flag being set.
int flag_file(Context& ctx, int op, bool verbose, const NetAddress& a) {
  return ctx.mailer.hooks.flag_file ? ctx.mailer.hooks.flag_file(ctx, op, verbose, a) : 0;
}

void mark_row(Context& ctx, int colour) {
  if (full_screen_mailer(ctx)) mark_pending_row(ctx, colour);
}

// The screen saver ends with what the call brings, unless the keyboard alone may wake it.
void wake_for_call(Context& ctx) {
  if (ctx.settings.blank_wake_mode == 0) wake_screen(ctx);
}

void redraw_today(Context& ctx) { show_today_at_a_glance(ctx, true); }

// Stale results would make run_after_session_exits act on an earlier call's mail, so they are
// cleared as each call begins and again when an incoming one connects.
void clear_results(Context& ctx) {
  MailerState& m = ctx.mailer;
  m.session_ok = m.got_mail = m.got_mail_packet = m.got_fax = m.transfer_started = 0;
  m.session_protected = 0;
  ctx.run.got_compressed_mail = 0;
}

// The part of a new call both directions share.
void begin_call(Context& ctx, bool outgoing) {
  if (outgoing && ctx.mailer.hooks.session_reset) ctx.mailer.hooks.session_reset(ctx);
  ctx.mailer.outgoing_call = outgoing ? 1 : 0;
  clear_results(ctx);
  // Working copies for one call: a change to them lasts no longer than the next begin_call.
  ctx.run.session_no_wazoo = ctx.settings.no_wazoo;
  ctx.run.session_no_emsi = ctx.settings.no_emsi;
}

bool mail_arrived(const Context& ctx) {
  const MailerState& m = ctx.mailer;
  return m.got_mail || m.got_mail_packet || ctx.run.got_compressed_mail;
}

// The session layer's end of a session; without it the busy flag goes here.
void session_cleanup(Context& ctx) {
  if (ctx.mailer.hooks.session_cleanup) {
    ctx.mailer.hooks.session_cleanup(ctx);
    return;
  }
  flag_file(ctx, kFlagClear, true, ctx.mailer.outbound_address);
}

// originator is 1 for an outgoing call and 0 for an incoming one. Without the hook the connection
// ends with no session held.
void dispatch(Context& ctx, int originator) {
  if (ctx.mailer.hooks.session_dispatch) ctx.mailer.hooks.session_dispatch(ctx, originator);
}

// The figures of a connection that has ended, from its two times.
void book_connection(Context& ctx, bool outgoing, std::time_t start, std::time_t end) {
  TodayStats& t = ctx.schedule.today;
  t.last_session_seconds = static_cast<std::int32_t>(end - start);
  t.cost_total += log_session_end(ctx, outgoing, start, end);
}

// An exact match, not a bit test: mask 6 does not match modem 2. Mask 0 switches this off, even
// for nodes whose modem is 0. current_node must already be the node being called.
bool ext_session_matches(const Context& ctx) {
  const Settings& s = ctx.settings;
  return s.ext_session_mask != 0 &&
         static_cast<std::uint8_t>(s.ext_session_mask) == ctx.nodelist.current_node.modem;
}

void show_dialing(Context& ctx, const NetAddress& a) {
  if (a.point)
    ipc_status(ctx, format(ctx.msg(msg::kDialing519), a.zone, a.net, a.node, a.point));
  else
    ipc_status(ctx, format(ctx.msg(msg::kDialing518), a.zone, a.net, a.node));
}

std::int16_t outgoing_connection(Context& ctx, const NetAddress& address) {
  MailerState& m = ctx.mailer;
  const std::time_t start = ctx.clock.wall_seconds();
  start_elapsed_time(ctx);  // "Elapsed:" counts from the connection
  dispatch(ctx, 1);
  // Taken before hanging up, so that the time hang_up needs is not charged.
  const std::time_t end = ctx.clock.wall_seconds();
  if (m.pickup_mode != -2) hang_up(ctx);
  session_cleanup(ctx);
  book_connection(ctx, true, start, end);
  apply_clock_offset(ctx, m.session_protected != 0);
  ++ctx.schedule.today.good_calls_out;
  redraw_today(ctx);
  // Saved here because the exits below may end the program.
  save_daily_block(ctx);
  if (ctx.settings.mailer_mode && mail_arrived(ctx)) {
    bad_call_counter(ctx, address, kBadCallCompleted, m.transfer_started != 0);
    run_after_session_exits(ctx);
  }
  mark_row(ctx, kRowNormal);
  // Tells only that a connection was made, whatever the session achieved; its results are in
  // ctx.mailer.
  return kCallSession;
}

// Checks that fail before the flag is set can simply return. After that, each way out has to clear
// it, as the dialling failures do here and session_cleanup, without its hook, does after a
// connection.
std::int16_t place_call_body(Context& ctx, const NetAddress& address, int mode) {
  if (!ctx.run.system_configured) {
    log_msg(ctx, msg::kInsufficientDataSession);
    ctx.print("\n");
    return kCallNotPlaced;
  }
  // Comes before the event check, the external-session test and the number, which all read
  // current_node.
  if (!nodelist_prepare_call(ctx, format_address(ctx, address))) return kCallNotPlaced;
  if (mode == kCallScheduled && call_refused_by_event(ctx)) return kCallNotPlaced;
  // A node without a published number is reached only by its own calls; dialling the
  // placeholder would send it to the modem as digits.
  const bool standing = mode == kCallManual && line_has_carrier(ctx);
  // Neither exception dials: the carrier is already up, or an external session takes the node.
  if (!standing && !ext_session_matches(ctx) && iequal(ctx.nodelist.current_node.phone, "-Unpublished-")) {
    log_line(ctx, "!%s has no published number: not dialled", format_address(ctx, address).c_str());
    return kCallNotPlaced;
  }
  // Nonzero means the flag was not obtained. A carrier already up then has no session to serve and
  // is dropped.
  if (flag_file(ctx, kFlagSet, true, address) != 0) {
    if (line_has_carrier(ctx)) hang_up(ctx);
    return kCallNotPlaced;
  }
  const bool ext = ext_session_matches(ctx);
  const std::string phone = ctx.nodelist.current_node.phone;
  if (mode == kCallManual) {
    if (line_has_carrier(ctx)) return outgoing_connection(ctx, address);
    if (!ext) {
      select_dial_affixes(ctx);
      show_dialing(ctx, address);
      dial_with_retries(ctx, phone);
    }
  } else {
    select_dial_affixes(ctx);
    mark_row(ctx, kRowCalling);
    wake_for_call(ctx);
    if (ext) {
      reset_dial_affixes(ctx);
    } else {
      show_dialing(ctx, address);
      const int r = dial_once(ctx, phone);
      // A negative result leaves at once with the dialler's own code, past the no-connect path
      // below, so row and flag are put back here.
      if (r < 0) {
        mark_row(ctx, kRowNormal);
        flag_file(ctx, kFlagClear, true, address);
        return static_cast<std::int16_t>(r);
      }
    }
  }
  // An external session goes on without a carrier; for the others this test, not the dialler's
  // result, decides whether a session follows.
  if (!line_has_carrier(ctx) && !ext) {
    if (ctx.modem.modem_rejected) reflavour_mail(ctx, address);
    log_msg(ctx, msg::kEndConnectionAttempt);
    flag_file(ctx, kFlagClear, true, address);
    mark_row(ctx, kRowNormal);
    save_daily_block(ctx);
    return kCallNoConnect;
  }
  return outgoing_connection(ctx, address);
}

// The caller-ID lines the modem sent with the ring, read while bytes keep coming. Each
// line is logged; the last one is handed back.
std::string read_caller_id_lines(Context& ctx) {
  std::string held, line;
  auto finish = [&] {
    // Empty lines are skipped, so the LF after a CR does not wipe the held line.
    if (line.empty()) return;
    // The changed form is also the one handed back. accept_call searches it with case counting, so
    // rule texts have to match this spelling.
    capitalise_words(line);
    log_line(ctx, "#%s", line.c_str());
    held = line;
    line.clear();
  };
  Timer t = timer_set(ctx, 100);
  while (!timer_expired(ctx, t) && byte_waiting(ctx)) {
    const int b = read_byte(ctx);
    if (b < 0) break;
    // Each byte renews the time, but the loop still ends as soon as no byte is waiting.
    t = timer_set(ctx, 100);
    if (b == '\r' || b == '\n') {
      finish();
      continue;
    }
    // The rest of a longer line is dropped.
    if (b != 0 && line.size() < kCallerIdLineMax) line.push_back(static_cast<char>(b));
  }
  finish();
  return held;
}

// The call is ringing and due: caller ID, callback, acceptance, then Answer. False when
// the call was turned away.
bool answer_ringing_call(Context& ctx) {
  const Settings& s = ctx.settings;
  MailerState& m = ctx.mailer;
  const std::string held = read_caller_id_lines(ctx);
  // Cleared first, so that a call without caller ID cannot match the callback list by the previous
  // caller's number.
  m.caller_id.clear();
  if (s.modem_cid && find_text_nocase(held, *s.modem_cid) != std::string::npos) {
    m.caller_id = caller_id_from_line(held, *s.modem_cid);
    log_line(ctx, "#Got CID: %s", m.caller_id.c_str());
  }

  NetAddress back{};
  if (!m.caller_id.empty() && find_callback_entry(ctx, m.caller_id, back)) {
    log_line(ctx, "#Number is on callback list, rejecting call.");
    send_modem_string(ctx, s.reject, false);
    log_line(ctx, "#Changing all mail for %u:%u/%u.%u to crash.", static_cast<unsigned>(static_cast<std::uint16_t>(back.zone)),
             static_cast<unsigned>(static_cast<std::uint16_t>(back.net)),
             static_cast<unsigned>(static_cast<std::uint16_t>(back.node)),
             static_cast<unsigned>(static_cast<std::uint16_t>(back.point)));
    // reflavour_mail reads its target from the settings, so 'C' is lent for this one call and has
    // to be put back afterwards.
    const char flavour = ctx.settings.change_mail_to;
    ctx.settings.change_mail_to = 'C';
    reflavour_mail(ctx, back);
    ctx.settings.change_mail_to = flavour;
    log_line(ctx, "#Set: %s", outbound_file_name(ctx, back, ".CLO").value_or("").c_str());
    give_time_slice(ctx);
    return false;
  }

  std::string& response = ctx.modem.last_modem_response;
  // accept_call searches the response and the caller-ID line together. What exceeds
  // kModemResponseMax is cut from the end, and a rule text lost there does not match.
  response += held;
  if (response.size() > kModemResponseMax) response.resize(kModemResponseMax);
  // With no text at all the rules are not asked and the call is answered.
  if (!response.empty() && accept_call(ctx, response) != 0) {
    send_modem_string(ctx, s.reject, false);
    give_time_slice(ctx);
    return false;
  }
  // Leftover ring text has to go before Answer is sent, or it could be read as the result of
  // answering.
  fossil_purge_input(ctx);
  send_modem_string(ctx, s.answer, false);
  ipc_status(ctx, ctx.msg(msg::kAnswering));
  return true;
}

// Has three ways: a fax or external mailer from kModemFax up, a session when there is a carrier,
// and a connect without carrier, which is only timed and booked.
void incoming_connection(Context& ctx, std::int16_t kind) {
  const Settings& s = ctx.settings;
  MailerState& m = ctx.mailer;
  clear_results(ctx);
  // current_node may still hold the node of an earlier call, whose cost should not carry over.
  ctx.nodelist.current_node.real_cost = 0;
  const std::time_t start = ctx.clock.wall_seconds();
  start_elapsed_time(ctx);  // "Elapsed:" counts from the connection
  wake_for_call(ctx);
  show_last_session(ctx, kLastIncFail, m.remote_address);
  if (kind >= kModemFax) {
    bool fax = false;
    if (s.fax_in_dir) {
      ctx.schedule.today_at_connect = ctx.schedule.today;
      show_last_session(ctx, kLastFax, m.remote_address);
      fax = m.hooks.fax_receive && m.hooks.fax_receive(ctx, kModemFax);
    } else {
      // One external mailer takes the call at most, even when it hands it back.
      for (std::size_t i = 0; i < s.extrn_mail_texts.size(); ++i) {
        if (!iequal(ctx.modem.connect_line, s.extrn_mail_texts[i])) continue;
        show_last_session(ctx, kLastFax, m.remote_address);
        // Levels pair with the texts by index; a text without one gets 99.
        const std::int16_t level = i < s.extrn_mail_levels.size() ? s.extrn_mail_levels[i] : 99;
        hand_off_to_external_mailer(ctx, level, 0);
        break;
      }
    }
    const std::time_t end = ctx.clock.wall_seconds();
    hang_up(ctx);
    book_connection(ctx, false, start, end);
    // Only a fax that did arrive counts as one.
    if (fax) {
      m.got_fax = 1;
      ++ctx.schedule.today.faxes_in;
      run_after_session_exits(ctx);
    }
  } else if (line_has_carrier(ctx)) {
    dispatch(ctx, 0);
    const std::time_t end = ctx.clock.wall_seconds();
    hang_up(ctx);
    session_cleanup(ctx);
    book_connection(ctx, false, start, end);
    apply_clock_offset(ctx, m.session_protected != 0);
    if (mail_arrived(ctx)) run_after_session_exits(ctx);
  } else {
    const std::time_t end = ctx.clock.wall_seconds();
    hang_up(ctx);
    book_connection(ctx, false, start, end);
  }
  redraw_status(ctx);
}

}  // namespace

bool call_refused_by_event(const Context& ctx) {
  const EventRecord* e = current_event(ctx);
  if (!e) return false;
  const NodeRecord& node = ctx.nodelist.current_node;
  if (e->behavior & kEventCostLimit) {
    // A limit of 10 refuses cost 11 and lets 10 through. L>10 is kept as -11: cost 10 is below 11
    // and refused, while 11 passes.
    const int limit = e->cost_limit;
    // L>n is kept as the complement of n: only nodes that cost more than n (at least n + 1).
    if (limit < 0 ? node.real_cost < -limit : node.real_cost > limit) return true;
  }
  const Settings& s = ctx.settings;
  if (s.version6 || s.version7) {
    const bool cm = (node.flags & kNodeFlagCM) != 0;
    // Without kEventMailWindow only CM nodes may be called; with kEventNoCm set as well, the two
    // tests together refuse every node.
    if (!(e->behavior2 & kEventMailWindow) && !cm) return true;
    if ((e->behavior2 & kEventNoCm) && cm) return true;
  }
  return false;
}

// The result of place_call_body passes through, a negative dialler code included, and the task
// logs are merged whichever it is.
std::int16_t place_call(Context& ctx, const NetAddress& address, int mode) {
  begin_call(ctx, true);
  ctx.mailer.remote_address = ctx.mailer.outbound_address = address;
  const std::int16_t result = place_call_body(ctx, address, mode);
  merge_task_logs(ctx);
  return result;
}

// Returns 1 after a connection or when a key waits, otherwise 0, as when nothing came or the call
// was turned away.
std::int16_t handle_incoming(Context& ctx, int mode) {
  const Settings& s = ctx.settings;
  begin_call(ctx, false);
  ctx.mailer.remote_address = NetAddress{};
  int rings = 0;
  std::uint32_t next_wait = 6000;
  const Timer overall = timer_set(ctx, 12000);
  for (;;) {
    if (timer_expired(ctx, overall)) {
      give_time_slice(ctx);
      return 0;
    }
    const bool server_call = (s.server || line_is_standing_call(ctx)) && line_has_carrier(ctx);
    // When the wait at the foot of the loop runs out without a byte, the next pass usually leaves
    // here.
    if (mode <= 0 && !server_call && !byte_waiting(ctx)) {
      give_time_slice(ctx);
      return 0;
    }
    const EventRecord* e = current_event(ctx);
    ctx.settings.mail_mode = (e && (e->behavior & kEventBbs)) ? 0 : 1;
    if (key_waiting(ctx)) return 1;

    std::int16_t kind;
    bool at_once = false;
    if (server_call) {
      kind = kModemConnect;
    } else if (mode > 0) {
      kind = kModemRinging;
      // A positive mode answers without waiting for rings: the count starts at ring_wait, and
      // setting mode to -1 keeps this to one pass.
      rings = s.ring_wait;
      mode = -1;
      at_once = true;
    } else {
      kind = wait_modem_result(ctx, 500);
    }

    if (kind == kModemConnect || kind >= kModemFax) {
      incoming_connection(ctx, kind);
      return 1;
    }
    if (kind == kModemFailure) {
      ipc_status(ctx, ctx.msg(msg::kHangingUp));
      give_time_slice(ctx);
      ipc_status(ctx, ctx.msg(msg::kWaitingCall));
      return 0;
    }
    // Rings count only when an Answer string is set. With ring_wait 3, the first two set the
    // shorter wait and the third answers.
    if (kind == kModemRinging && s.answer) {
      ++rings;
      if (rings == 1 || at_once) wake_for_call(ctx);
      if (rings < s.ring_wait) {
        next_wait = 1500;
      } else {
        if (!answer_ringing_call(ctx)) return 0;
        next_wait = 6000;
      }
    }
    // Until the modem says more, a key is pressed or the wait runs out.
    const Timer t = timer_set(ctx, next_wait);
    while (!timer_expired(ctx, t) && !byte_waiting(ctx) && !key_waiting(ctx)) give_time_slice(ctx);
  }
}

}  // namespace sv
