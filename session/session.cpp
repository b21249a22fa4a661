/*
 * Takes one call from its first bytes to its clean-up. session_dispatch resets the per-call state
 * and works out our protocols. The calling side then wakes the remote, and on both sides a
 * synchronisation result picks the handshake and the session to run. A handshake must leave a bit
 * in session_protocols that our_protocols also has; otherwise a second pass runs with EMSI and
 * WaZOO switched off. Settings, line and run state are shared through Context, what is learned
 * about the remote through Session. session_cleanup has to follow, because it restores those
 * switches and removes the call's flags and response files.
 */
#include "session/session.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "core/context.h"
#include "core/file_helpers.h"
#include "core/lang/message_ids.h"
#include "core/line/modem.h"
#include "core/mailer/statistics.h"
#include "core/nodelist/nodelist_v6.h"
#include "core/outbound/flag_files.h"
#include "core/outbound/rescan.h"
#include "core/screen/status_screen.h"
#include "core/remote_input.h"
#include "core/text.h"
#include "platform/dos_path.h"
#include "session/sync.h"

namespace sv {

Session::Session() : handlers(built_session_handlers()) {}
Session::~Session() = default;

namespace {

constexpr std::uint8_t kXon = 0x11;

// A part of the session this build does not have: the session ends here.
void not_built(Context& ctx, const char* what) {
  log_line(ctx, "!%s is not built in this version; the session ends.", what);
}

bool full_screen_mailer(const Context& ctx) {
  return ctx.settings.mailer_mode && ctx.settings.full_screen;
}

// The handler's result is dropped: a flag that cannot be set does not stop the call.
void flag(Context& ctx, Session& s, int operation, bool verbose) {
  if (s.handlers.flag_file) s.handlers.flag_file(ctx, operation, verbose, s.outbound_address);
}

// A null address is shown as an empty one, for calls handed on before the remote has given its
// address.
void show_last(Context& ctx, int kind, const NetAddress* a) { show_last_session(ctx, kind, a ? *a : NetAddress{}); }

void count_inbound_session(Context& ctx) {
  ++ctx.schedule.today.mail_sessions_in;
  show_today_at_a_glance(ctx, true);
}

// Janus and Hydra are offered up to the configured rate, or at any rate when the modem reported a
// bidirectional connect. With janus_baud 9600, a 2400 line passes and a 14400 line needs
// bidi_connect.
bool rate_allows_bidi(const Context& ctx) {
  return static_cast<std::uint32_t>(ctx.settings.janus_baud) >= ctx.run.current_rate ||
         ctx.modem.bidi_connect != 0;
}

void set_default_texts(Session& s) {
  s.remote_password.clear();
  s.remote_mailer = "Unknown mailer";
  s.remote_sysop = "Unknown sysop name";
  s.remote_phone = "Unknown phone";
  s.remote_location = "Unknown location";
  s.remote_system = "Unknown site name";
}

void common_start(Context& ctx, Session& s, int originator) {
  s.session_originator = static_cast<std::int16_t>(originator);
  // Copied before count_inbound_session can run, so the difference from today is what this call
  // added.
  ctx.schedule.today_at_connect = ctx.schedule.today;
  s.transfer_started = 0;
  ctx.run.session_limits = ctx.settings.normal_limits;

  reset_hydra_chat(ctx);
  s.connect_time = ctx.clock.wall_seconds();
  ctx.run.clock_offset = 0;
  s.session_protected = 0;
  s.remote_listed = 0;
  set_default_texts(s);
  s.session_password.reset();
  s.password_checked = false;
  s.hydra_rh1 = 0;
  s.request_files = s.request_bytes = s.request_seconds = 0;
  s.request_sent_paths.clear();

  if (full_screen_mailer(ctx)) set_status(ctx, ctx.msg(msg::kConnect));
  // Has to come before the synchronisation, since the handshake results are tested against
  // our_protocols.
  build_our_protocols(ctx, s);
  flag(ctx, s, FLAG_TASK_SET, false);
}

// Runs a handshake; a missing one is named and counts as a failure.
int run_handshake(Context& ctx, Session& s, const std::function<int(Context&, Session&)>& h, const char* name) {
  // An empty handler gives the same 0 as a failed handshake, so the callers return without trying
  // the second pass.
  if (!h) {
    not_built(ctx, name);
    return 0;
  }
  return h(ctx, s);
}

void run_wazoo(Context& ctx, Session& s, int originator) {
  if (!s.handlers.wazoo_session) return not_built(ctx, "The WaZOO session");
  s.handlers.wazoo_session(ctx, s, originator);
}

void fall_back_to_fts0001(Context& ctx) {
  // Both switches stay changed for the rest of the call; session_cleanup puts the configured
  // values back.
  ctx.run.session_no_wazoo = 1;
  ctx.run.session_no_emsi = 1;
  log_msg(ctx, msg::kNoCommonSessionProtocolAttempting);
}

void dispatch_call(Context& ctx, Session& s) {
  show_last(ctx, 1, &s.remote_address);
  const Settings& st = ctx.settings;
  // The low byte is compared as a whole, not bit by bit: 0x10 matches a modem byte of 0x10 but not
  // 0x30. Zero turns the test off.
  if (st.ext_session_mask != 0 &&
      static_cast<std::uint8_t>(st.ext_session_mask) == ctx.nodelist.current_node.modem) {
    ctx.run.session_no_emsi = 1;
    s.pickup_mode = kPickupExternal;
    // With both sets empty the session starts with no protocol agreed; this path skips the
    // wake-up, the synchronisation and the handshake.
    s.our_protocols = 0;
    s.session_protocols = 0;
    run_wazoo(ctx, s, 1);
    return;
  }
  if (exchange_intro(ctx) != 0) return;
  // The second pass is reached only through a break below, which leaves the switch and not the
  // loop. If that pass finds nothing in common either, the call ends without a session.
  for (int pass = 0; pass < 2; ++pass) {
    switch (run_caller_sync(ctx, s)) {
      case kCallerSyncFts0001:
        ctx.run.session_no_emsi = 1;
        if (!s.handlers.fts0001_send_session) return not_built(ctx, "The FTS-0001 session");
        s.handlers.fts0001_send_session(ctx, s);
        return;
      case kCallerSyncYooHoo:
        if (!run_handshake(ctx, s, s.handlers.yoohoo_call, "The YooHoo handshake")) return;
        // A remote offering only Hydra (0x0020) against our ZedZap and ZedZip (0x000C) gives 0 and
        // falls back; with ZedZap added (0x0028) the result is 0x0008 and the session goes on.
        if ((s.session_protocols & s.our_protocols) == 0) break;
        ctx.run.session_no_emsi = 1;
        s.pickup_mode = kPickupYooHoo;
        run_wazoo(ctx, s, 1);
        return;
      case kCallerSyncEmsi:
        if (!run_handshake(ctx, s, s.handlers.emsi_call, "The EMSI handshake")) return;
        if ((s.session_protocols & s.our_protocols) == 0) break;
        run_wazoo(ctx, s, 1);
        return;
      default:
        return;
    }
    // A handshake went through with no protocol in common.
    fall_back_to_fts0001(ctx);
  }
}

void hand_to_external_mailer(Context& ctx, Session& s, std::size_t i) {
  show_last(ctx, 4, nullptr);
  flag(ctx, s, FLAG_TASK_CLEAR, false);
  // Texts and levels are separate lists, so an entry without a level of its own gets 0 rather than
  // a read past the end.
  std::int16_t level = i < ctx.settings.extrn_mail_levels.size() ? ctx.settings.extrn_mail_levels[i] : 0;
  if (!s.handlers.hand_off_to_external_mailer) return not_built(ctx, "The external mailer hand-off");
  s.handlers.hand_off_to_external_mailer(ctx, s, level);
}

void dispatch_answer(Context& ctx, Session& s) {
  const Settings& st = ctx.settings;
  for (int pass = 0; pass < 2; ++pass) {
    // Done in each pass, so that the address and protocols of a handshake without a common
    // protocol do not reach the fallback. our_protocols is not touched and still holds.
    session_reset(ctx, s);
    // The modem's connect line alone can name an external mailer; such a call is handed over
    // before any synchronisation.
    for (std::size_t i = 0; i < st.extrn_mail_texts.size() && i < kMaxExtrnMail; ++i)
      if (iequal(ctx.modem.connect_line.c_str(), st.extrn_mail_texts[i].c_str()))
        return hand_to_external_mailer(ctx, s, i);

    const std::int16_t r = run_answer_sync(ctx, s);
    switch (r) {
      case kAnswerSyncHuman:
        // Only a caller still on the line, with mail_mode 0, reaches the BBS. The task flag is
        // cleared before the hand-off because the mail session is over for this task.
        if (line_has_carrier(ctx) && st.mail_mode == 0) {
          show_last(ctx, 3, nullptr);
          flag(ctx, s, FLAG_TASK_CLEAR, false);
          if (!s.handlers.hand_off_to_bbs) return not_built(ctx, "The BBS hand-off");
          s.handlers.hand_off_to_bbs(ctx, s);
        } else {
          log_msg(ctx, msg::kRejectingHumanCaller);
        }
        return;
      case kAnswerSyncFts0001:
        // Checked before the counting, so a call lost during the synchronisation does not show up
        // as an inbound session.
        if (!line_has_carrier(ctx)) return;
        show_last(ctx, 2, nullptr);
        count_inbound_session(ctx);
        ctx.run.session_no_emsi = 1;
        if (!s.handlers.fts0001_recv_session) return not_built(ctx, "The FTS-0001 session");
        s.handlers.fts0001_recv_session(ctx, s);
        return;
      case kAnswerSyncYooHoo:
        if (!run_handshake(ctx, s, s.handlers.yoohoo_answer, "The YooHoo handshake")) return;
        if ((s.session_protocols & s.our_protocols) == 0) break;
        show_last(ctx, 1, &s.remote_address);
        // Counted only once a common protocol is certain; a call that falls back to the second
        // pass is therefore not counted twice.
        count_inbound_session(ctx);
        s.pickup_mode = kPickupYooHoo;
        ctx.run.session_no_emsi = 1;
        run_wazoo(ctx, s, 0);
        return;
      case kAnswerSyncEmsi:
        if (!run_handshake(ctx, s, s.handlers.emsi_answer, "The EMSI handshake")) return;
        if ((s.session_protocols & s.our_protocols) == 0) break;
        show_last(ctx, 1, &s.remote_address);
        count_inbound_session(ctx);
        run_wazoo(ctx, s, 0);
        return;
      default:
        // Codes from kAnswerSyncExtrnMail (5) upwards carry the entry's index: 7 means entry 2. An
        // index beyond the list is ignored.
        if (r >= kAnswerSyncExtrnMail && line_has_carrier(ctx) &&
            static_cast<std::size_t>(r - kAnswerSyncExtrnMail) < st.extrn_mail_texts.size())
          hand_to_external_mailer(ctx, s, static_cast<std::size_t>(r - kAnswerSyncExtrnMail));
        return;
    }
    fall_back_to_fts0001(ctx);
  }
}

}  // namespace

namespace {

// The protocols this build can run, each with the handlers it needs. A protocol whose
// handler is missing is neither offered nor accepted: a session that agreed on it would
// end without moving any mail.
struct ProtocolHandlerRow {
  std::uint16_t bit;
  bool (*has_handler)(const SessionHandlers&);
};
// Hydra needs all three of its handlers, and DietIFNA both directions, because the same bit is
// offered whether we call or answer.
constexpr ProtocolHandlerRow kProtocolHandlers[] = {
    {PROTO_ZEDZIP, [](const SessionHandlers&) { return true; }},
    {PROTO_ZEDZAP, [](const SessionHandlers&) { return true; }},
    {PROTO_HYDRA, [](const SessionHandlers& h) { return h.hydra_init && h.hydra && h.hydra_deinit; }},
    {PROTO_JANUS, [](const SessionHandlers& h) { return static_cast<bool>(h.janus_session); }},
    {PROTO_DIETIFNA, [](const SessionHandlers& h) { return h.fts0001_send_session && h.fts0001_recv_session; }},
};

// The sysop's ProtocolPreference without the names of protocols this build cannot run.
std::string runnable_preference(const std::string& list, std::uint16_t runnable) {
  // Names outside this table stay in the list, since nothing here says whether they can run.
  static constexpr std::pair<const char*, std::uint16_t> kNamed[] = {
      {"JAN", PROTO_JANUS}, {"HYD", PROTO_HYDRA}, {"ZAP", PROTO_ZEDZAP}, {"ZMO", PROTO_ZEDZIP}};
  std::string out;
  std::size_t at = 0;
  // The bound includes list.size() so that an empty last item also ends the loop. Without a Hydra
  // handler, "HYD,,ZAP" becomes "ZAP": the first item is dropped as not runnable, the second as
  // empty.
  while (at <= list.size()) {
    std::size_t end = list.find(',', at);
    if (end == std::string::npos) end = list.size();
    const std::string item = list.substr(at, end - at);
    bool keep = true;
    for (const auto& [name, bit] : kNamed)
      if (iequal(item.c_str(), name)) keep = (runnable & bit) != 0;
    if (keep && !item.empty()) out += (out.empty() ? "" : ",") + item;
    at = end + 1;
  }
  return out;
}

}  // namespace

std::uint16_t protocols_with_handlers(const SessionHandlers& h) {
  // With every handler but Janus the result is 0x002D: 0x0001, 0x0004, 0x0008 and 0x0020.
  std::uint16_t bits = 0;
  for (const ProtocolHandlerRow& row : kProtocolHandlers)
    if (row.has_handler(h)) bits |= row.bit;
  return bits;
}

void build_our_protocols(Context& ctx, Session& s) {
  const Settings& st = ctx.settings;
  const bool bidi = rate_allows_bidi(ctx);
  const std::uint16_t runnable = protocols_with_handlers(s.handlers);
  s.our_protocols = 0;
  if (!st.no_zedzap) s.our_protocols |= PROTO_ZEDZIP | PROTO_ZEDZAP;
  if (!st.no_diet_ifna) s.our_protocols |= PROTO_DIETIFNA;
  if (bidi) {
    if (!st.no_janus) s.our_protocols |= PROTO_JANUS;
    if (!st.no_hydra) s.our_protocols |= PROTO_HYDRA;
  }
  // Applied after the settings, so a protocol that is switched on but has no handler is still not
  // offered.
  s.our_protocols &= runnable;
  s.session_protocols = 0;

  // The sysop's own order replaces the built one. It is filtered by handlers only and cut to
  // kEmsiProtocolListMax characters.
  if (st.protocol_preference) {
    s.emsi_protocol_list = runnable_preference(*st.protocol_preference, runnable).substr(0, kEmsiProtocolListMax);
    return;
  }
  s.emsi_protocol_list.clear();
  if (bidi) {
    // The order is the preference: Hydra, then Janus, then ZedZap. A bidirectional line with Hydra
    // but no Janus gives "HYD,ZAP,ZMO".
    if (s.our_protocols & PROTO_HYDRA) s.emsi_protocol_list += "HYD,";
    if (s.our_protocols & PROTO_JANUS) s.emsi_protocol_list += "JAN,";
  }
  if (!st.no_zedzap) s.emsi_protocol_list += "ZAP,ZMO";
}

// Leaves our_protocols, the remote's texts and the request counters alone; those are set once per
// call by common_start.
void session_reset(Context& ctx, Session& s) {
  s.got_fax = 0;
  s.session_ok = 0;
  s.got_mail = 0;
  s.got_mail_packet = 0;
  ctx.run.got_compressed_mail = 0;
  s.remote_address = NetAddress{};
  ctx.run.presented_aka = 0;
  s.request_kind = 0;
  s.session_protocols = 0;
  s.transfer_started = 0;
  ctx.run.session_limits = ctx.settings.normal_limits;
}

void session_dispatch(Context& ctx, Session& s, int originator) {
  // The session stays reachable from the context until its clean-up.
  ctx.session = &s;
  // Needs ctx.session set already, because the chat reset finds its Hydra state through it.
  common_start(ctx, s, originator);
  if (originator)
    dispatch_call(ctx, s);
  else
    dispatch_answer(ctx, s);
}

void session_cleanup(Context& ctx, Session& s) {
  const Settings& st = ctx.settings;
  touch_rescan_flag(ctx);
  const std::string inbound = ctx.run.session_limits.inbound_dir.value_or("");
  for (std::size_t i = 0; i < st.own_addresses.size(); ++i) {
    NetAddress a = st.own_addresses[i];
    // An address with net 0 ends the list.
    if (a.net == 0) break;
    // A point is named as a node of the private net: with private_net 1234, point 7 becomes net
    // 1234, node 7. Without a private net the net is 0.
    if (a.point != 0) {
      a.net = st.private_net > 0 ? st.private_net : 0;
      a.node = a.point;
      a.point = 0;
    }
    const std::string base = make_outbound_name(a);
    char name[512];
    // The task number as two hex digits keeps the tasks' files apart: task 10 gives ".R0a". The
    // mask holds it to two digits.
    std::snprintf(name, sizeof name, "%s%s.R%02x", inbound.c_str(), base.c_str(),
                  static_cast<unsigned>(ctx.run.task_number) & 0xFF);
    remove_file(name);
    if (!st.pkt_rsp) remove_file(inbound + base + ".RSP");
  }
  // Packet responses are found by their task prefix, "0a*.PKT" for task 10, so those of other
  // tasks stay.
  if (st.pkt_rsp && st.flags) {
    char pattern[512];
    std::snprintf(pattern, sizeof pattern, "%s%02x*.PKT", st.flags->c_str(),
                  static_cast<unsigned>(ctx.run.task_number) & 0xFF);
    remove_matching_files(pattern);
  }
  ctx.run.session_no_wazoo = st.no_wazoo;
  ctx.run.session_no_emsi = st.no_emsi;
  // dispatch_answer compares this text with the ExtrnMail entries, so a leftover one could send
  // the next call to the wrong place.
  ctx.modem.connect_line.clear();
  flag(ctx, s, FLAG_CLEAR, true);
  flag(ctx, s, FLAG_TASK_CLEAR, false);
  // Must precede the reset of ctx.session, through which the chat is found.
  close_hydra_chat(ctx);
  if (ctx.session == &s) ctx.session = nullptr;
}

int send_text_to_remote(Context& ctx, const char* text) {
  Timer t = timer_set(ctx, 600);
  const char* p = text;
  for (;;) {
    // Tested before every byte, so a stalled line, a lost carrier or Escape ends the sending in
    // the middle of the text. The input is purged after the pause to discard what arrives while
    // the line drops.
    if (timer_expired(ctx, t) || !line_has_carrier(ctx) || escape_pressed(ctx)) {
      fossil_request(ctx, 0x06, 0);
      fossil_purge_output(ctx);
      pause_tenths(ctx, 10);
      fossil_purge_input(ctx);
      return 0;
    }
    // A byte goes out only when there is room. Otherwise p stays where it is and the same byte is
    // tried again, which keeps the timeout and Escape working.
    if (line_status(ctx) & kStatusTxRoom) {
      const char c = *p;
      if (c == '\0' || c == 0x1A) return 1;
      send_byte(ctx, static_cast<std::uint8_t>(c));
      ++p;
    } else {
      give_time_slice(ctx);
    }
  }
}

int send_text_to_remote(Context& ctx, const std::string& text) { return send_text_to_remote(ctx, text.c_str()); }

int exchange_intro(Context& ctx) {
  std::string display = ctx.msg(msg::kIntro);
  const std::size_t prefix = display.size();
  const std::size_t width = ctx.log.screen_columns > 6 ? static_cast<std::size_t>(ctx.log.screen_columns - 6) : 1;
  // The wake byte alternates between CR and space: 0x2D - 0x0D is 0x20, and 0x2D - 0x20 is 0x0D
  // again.
  std::uint8_t wake = '\r';
  // One XON in each of the first two passes, to release a remote that was stopped by XOFF.
  int xons = 2;
  Timer overall = timer_set(ctx, 3000);
  bool line_seen = false, in_line = false, started = false;

  auto succeed = [&] {
    if (full_screen_mailer(ctx)) clear_status_window(ctx);
    return 0;
  };
  for (;;) {
    if (timer_expired(ctx, overall) || !line_has_carrier(ctx)) {
      log_msg(ctx, line_has_carrier(ctx) ? msg::kRemoteDidntRespond : msg::kLostCarrier);
      return -1;
    }
    give_time_slice(ctx);
    if (xons > 0) {
      --xons;
      send_byte(ctx, kXon);
    }
    send_byte(ctx, wake);
    wake = static_cast<std::uint8_t>(0x2D - wake);
    Timer pass = timer_set(ctx, 100);
    while (!timer_expired(ctx, pass)) {
      const int c = peek_byte(ctx);
      if (c < 0) {
        // Once a line has ended, the first moment without waiting input counts as the remote being
        // ready.
        if (line_seen) return succeed();
        if (!line_has_carrier(ctx)) break;
        give_time_slice(ctx);
        continue;
      }
      // Only peeked at, so a '*' opening a line stays in the buffer for the synchronisation to
      // read. With EMSI off it is taken as ordinary text.
      if (c == '*' && !in_line && ctx.run.session_no_emsi == 0) return succeed();
      read_byte(ctx);
      // A CR before any printable character does not count as a line; it falls through and is
      // dropped with the other control characters.
      if (c == '\r' && started) {
        if (in_line && !line_seen) {
          const std::string shown = remote_text(display, display.size());
          if (full_screen_mailer(ctx)) {
            clear_status_window(ctx);
            status_window_text(ctx, 1, 0, shown);
            log_line(ctx, "*%s", shown.c_str());
          } else {
            ctx.print("\n%s", shown.c_str());
          }
          send_byte(ctx, 0x0B);
        }
        in_line = false;
        line_seen = true;
        continue;
      }
      if (c >= 0x20 && !started) {
        started = true;
        // Restarts the one-second pass, so that a line beginning late in it still has time to
        // arrive.
        pass = timer_set(ctx, 100);
      }
      if (c < 0x20) continue;
      if (c == ' ' && !in_line) continue;
      in_line = true;
      if (!line_seen) {
        // The limit leaves room for at least one character behind the prefix, so the overwriting
        // branch never touches the prefix. On 80 columns the limit is 74; further characters
        // replace the last one.
        if (display.size() < std::max(width, prefix + 1))
          display += static_cast<char>(c);
        else
          display.back() = static_cast<char>(c);
      }
    }
    if (line_seen) return succeed();
    // Escape is looked at once per pass, after the input loop, so it can take a second or more to
    // act.
    if (escape_pressed(ctx)) {
      log_msg(ctx, msg::kConnectionAttemptAborted);
      hang_up(ctx);
      return -1;
    }
  }
}

int check_session_password(Context& ctx, Session& s, std::string* theirs, std::string* ours, bool& announce) {
  // Without a password of ours, whatever the remote sent is accepted and nothing is logged.
  if (ours == nullptr || ours->empty()) return 0;
  int result = 2;
  if (theirs != nullptr && !theirs->empty()) {
    // Trims the caller's strings in place. A longer text is judged by its first 8 characters:
    // "ABC", five blanks and "XYZ" become "ABC", while "ABCDEFGHIJ" stays and is cut only for the
    // comparison.
    auto trim = [](std::string& p) {
      if (p.size() > 8) {
        std::size_t end = 8;
        while (end > 0 && (p[end - 1] == ' ' || p[end - 1] == '\0')) --end;
        if (end < 8) p.erase(end);
      } else {
        while (!p.empty() && (p.back() == ' ' || p.back() == '\0')) p.pop_back();
      }
    };
    trim(*theirs);
    trim(*ours);
    // At most 8 characters count, and a NUL ends a password as it ends a C text.
    const auto significant = [](const std::string& p) { return std::string_view(p.c_str()).substr(0, 8); };
    if (iequal(significant(*theirs), significant(*ours))) {
      // announce belongs to the caller: passing the same variable for several addresses logs the
      // protected session once.
      if (announce) {
        log_msg(ctx, msg::kPasswordProtectedSession);
        announce = false;
        s.session_protected = 1;
      }
      return 0;
    }
    result = 1;
  }
  log_msg(ctx, msg::kPasswordError, format_address(ctx, s.remote_address).c_str());
  return result;
}

int nodelist_find_password(Context& ctx, Session& s, const NetAddress& address) {
  NetAddress a = address;
  // Cleared before the lookup, so an unlisted or refused address cannot keep the password of an
  // earlier one.
  s.session_password.reset();
  const int r = nodelist_lookup(ctx, a, 0);
  if (r > 0) {
    // Set only on a hit, so one listed address is enough even if later ones are not found.
    s.remote_listed = static_cast<std::int16_t>(r);
    const std::string& pw = ctx.nodelist.current_node.password;
    if (!pw.empty()) {
      s.session_password = pw;
      return 1;
    }
    return 0;
  }
  return r;
}

bool banner_cid_matches(const std::string& id, const std::string& caller_id) {
  for (std::size_t i = 0;; ++i) {
    // Tested before the ends, so "555*" matches "5551234" and also "555" itself. Without the star,
    // "555" does not match "5551".
    if (i < id.size() && id[i] == '*') return true;
    const bool id_end = i >= id.size(), cid_end = i >= caller_id.size();
    if (id_end && cid_end) return true;
    if (id_end || cid_end || id[i] != caller_id[i]) return false;
  }
}

void select_banner(Context& ctx, Session& s) {
  const Settings& st = ctx.settings;
  s.selected_banner = st.banner;
  if (s.caller_id.empty()) return;
  // The first match wins, so an entry of "*" hides those behind it. No match leaves the general
  // banner.
  for (const BannerCid& b : st.banner_cids)
    if (banner_cid_matches(b.id, s.caller_id)) {
      s.selected_banner = b.text;
      return;
    }
}

}  // namespace sv
