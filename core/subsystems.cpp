#include "core/subsystems.h"

#include "core/outbound/addresses.h"
#include "core/context.h"
#include "core/log/log.h"
#include "core/mailer/after_session.h"
#include "core/mailer/calls.h"
#include "core/mailer/handoff.h"
#include "core/mailer/programs.h"
#include "core/mailer/scripts.h"
#include "core/mailer/statistics.h"
#include "core/lang/message_table.h"
#include "core/line/modem.h"
#include "core/line/rates.h"
#include "core/schedule/scheduler.h"
#include "core/screen/outbound_windows.h"
#include "core/screen/display.h"
#include "core/screen/screen_hooks.h"
#include "core/screen/status_screen.h"
#include "core/screen/virtual_screen.h"
#include "core/lang/message_ids.h"
#include "core/line/serial.h"
#include "core/mailer/mailer_loop.h"
#include "core/mailer/phone_list.h"
#include "core/mailer/terminal.h"
#include "core/outbound/flag_files.h"
#include "core/outbound/outbound_cache.h"
#include "core/outbound/rescan.h"
#include "core/startup.h"
#include "core/timers.h"
#include "session/fax.h"
#include "session/session.h"
#include "session/transfer/terminal_transfers.h"

namespace sv {

namespace {

constexpr std::uint16_t kTransmitTimeout = 6000;

// The session of the call that stands: made fresh for every call, kept until its clean-up.
std::unique_ptr<Session>& current_session() {
  static std::unique_ptr<Session> s;
  return s;
}

Session& fresh_session(Context& ctx) {
  auto& s = current_session();
  ctx.session = nullptr;
  s = std::make_unique<Session>();
  s->handlers = built_session_handlers();
  s->outbound_address = ctx.mailer.outbound_address;
  s->caller_id = ctx.mailer.caller_id;
  session_reset(ctx, *s);
  return *s;
}

// The session's outcome where the calls and the statistics read it.
void keep_session_results(Context& ctx, const Session& s) {
  MailerState& m = ctx.mailer;
  m.session_ok = s.session_ok;
  m.got_mail = s.got_mail;
  m.got_mail_packet = s.got_mail_packet;
  m.got_fax = m.got_fax || s.got_fax;
  m.transfer_started = s.transfer_started;
  if (s.remote_address.net != 0 || s.remote_address.node != 0) m.remote_address = s.remote_address;
}

// A line that does not open says why, on the console and in the log, beside the driver
// texts of start-up.
bool open_line(Context& ctx) {
  const auto port = static_cast<std::uint16_t>(ctx.settings.port);
  if (fossil_init(ctx, port, kTransmitTimeout) == 0x1954) return true;
  const std::string description = fossil_port_spec(ctx.env, port);
  const std::string why = ctx.serial.driver.last_error().empty() ? "no reason given" : ctx.serial.driver.last_error();
  const std::string text = format("Port %u (SORVATH_PORT%u=%s): %s", static_cast<unsigned>(port + 1),
                                  static_cast<unsigned>(port + 1), description.c_str(), why.c_str());
  ctx.out.write_error(text + "\n");
  log_line(ctx, "!%s", text.c_str());
  return false;
}

void after_line_open(Context& ctx) {
  ctx.out.divert_to_error(line_is_standing_call(ctx));
  fossil_request(ctx, 0x06, 1);  // DTR up
  fossil_request(ctx, 0x0F, static_cast<std::uint8_t>(ctx.settings.flow_control));
  fossil_get_info(ctx);
  select_multitasker(ctx);
}

void discard_typeahead(Context& ctx) {
  while (fossil_request(ctx, 0x0D, 0) != 0xFFFF) fossil_request(ctx, 0x0E, 0);
}

}  // namespace

void install_subsystems(Context& ctx) {
  ModeHooks& h = ctx.hooks;
  h.load_messages = load_language_block;
  h.clear_today = [](Context& c) { c.schedule.today = TodayStats{}; };
  h.load_schedule = load_compiled_events;
  h.open_logs = [](Context& c) { open_logs(c, true); };
  h.merge_task_logs = merge_task_logs;
  h.copy_today_at_connect = [](Context& c) { c.schedule.today_at_connect = c.schedule.today; };

  h.open_line = open_line;
  h.after_line_open = after_line_open;
  h.close_line = fossil_deinit;
  h.show_fossil_ident = [](Context& c) {
    if (c.serial.fossil_info.majver == 0) return false;
    fossil_ident_line(c, 0);
    return true;
  };
  h.read_key = [](Context& c) { return static_cast<int>(fossil_request(c, 0x0E, 0)); };
  h.discard_typeahead = discard_typeahead;
  ctx.rate_hooks.set_line_params = [](Context& c, std::uint32_t code) {
    set_line_params(c, static_cast<std::uint8_t>(code & 0xff));
  };

  h.hang_up_without_carrier = [](Context& c) {
    if (!line_has_carrier(c)) hang_up(c);
  };
  h.modem_busy_and_drop_dtr = [](Context& c) {
    init_modem(c, c.settings.busy);
    lower_dtr(c);
  };
  // Calls, programs and the exits that events and the line ask for.
  h.place_call = [](Context& c, const NetAddress& a) { place_call(c, a, kCallManual); };
  h.build_protocol_menu = build_protocol_menu;
  ctx.schedule.hooks.errorlevel_exit = [](Context& c, int level) { errorlevel_exit(c, level); };
  ctx.schedule.hooks.run_errorlevel_shell = run_errorlevel_shell;
  ctx.schedule.hooks.run_command = [](Context& c, const std::string& command) { run_command(c, command); };
  ctx.modem.hooks.run_dial_script = [](Context& c, const std::string& number) { return run_dial_script(c, number); };
  // An event that starts: the outbound under its limits, its $ and its clean/pack.
  ctx.schedule.hooks.rescan_outbound = [](Context& c) {
    rescan_and_report(c, false);
    c.loop.seek_next_node = true;
  };
  ctx.schedule.hooks.delete_bad_call_counters = delete_bad_call_counters;
  ctx.schedule.hooks.before_clean_pack = [](Context& c) {
    init_modem(c, c.settings.busy);
    lower_dtr(c);
    clear_screen_for_redraw(c);
    set_cursor_visible(c, 1);
  };
  ctx.schedule.hooks.after_clean_pack = [](Context& c) {
    if (c.settings.full_screen) {
      clear_screen_for_redraw(c);
      show_local_banner(c);
      redraw_status(c);
    }
    fossil_request(c, 0x06, 1);  // DTR up
    init_modem(c, c.settings.init);
  };
  ctx.modem.hooks.spawn_no_ok = [](Context& c, const std::string& command) {
    release_for_spawn(c);
    run_command(c, command);
    resume_after_spawn(c);
  };
  ctx.outbound.hooks.call_cost = [](Context& c, const NodeRecord& node, std::int32_t seconds) {
    const NodeRecord kept = c.nodelist.current_node;
    c.nodelist.current_node = node;
    const std::int32_t fee = call_cost(c, true, 0, seconds).fee;
    c.nodelist.current_node = kept;
    return fee;
  };
  h.parse_poll_address = [](Context& c, const std::string& text, NetAddress& out) {
    return parse_address_or_name(c, text, out) != 0;
  };
  install_screen(ctx);

  CallHooks& calls = ctx.mailer.hooks;
  // Mailer mode and the flag files of the tasks sharing this system.
  h.mailer_loop = mailer_loop;
  // Terminal mode, its phone list (set 1 loaded quietly at start-up) and its transfers.
  h.terminal_mode = terminal_mode;
  h.load_phone_set = [](Context& c) { load_phone_set(c, 0, false); };
  ctx.terminal.hooks.receive_files = terminal_receive_files;
  ctx.terminal.hooks.send_files = terminal_send_files;
  h.reset_flag_files = [](Context& c) { flag_file(c, FLAG_RESET, false, NetAddress{}); };
  h.full_screen_possible = display_can_show_screen;
  ctx.screen.hooks.show_alive = show_alive;
  // "Last:" of Today at a Glance is shown again with the window's other lines.
  ctx.screen.hooks.show_last_session = [](Context& c) {
    show_last_session(c, c.schedule.today.last_kind, c.schedule.today.last_address);
  };
  calls.flag_file = flag_file;
  ctx.schedule.hooks.restart_answer_guard = restart_answer_guard;

  // The session layer runs the session of every call that stands.
  calls.session_reset = [](Context& c) { fresh_session(c); };
  calls.session_dispatch = [](Context& c, int originator) {
    auto& s = current_session();
    Session& session = (originator == 0 || !s) ? fresh_session(c) : *s;
    // The call layer names the node (and the caller ID) only once the call stands.
    session.outbound_address = c.mailer.outbound_address;
    // On our own call the remote is the node we called until its handshake says more.
    if (originator == 1) session.remote_address = c.mailer.remote_address;
    session.caller_id = c.mailer.caller_id;
    session.banner_file_text = c.loop.banner_text;
    session_dispatch(c, session, originator);
    keep_session_results(c, session);
  };
  calls.session_cleanup = [](Context& c) {
    // Kept after its clean-up: the mailer loop reads the addresses the remote presented.
    if (auto& s = current_session()) session_cleanup(c, *s);
  };
  calls.fax_receive = [](Context& c, int kind) { return fax_receive(c, kind) != 0; };
  calls.send_text_to_remote = [](Context& c, const std::string& text) { return send_text_to_remote(c, text) == 1; };

  MailerLoopHooks& loop = ctx.loop.hooks;
  loop.place_call = place_call;
  loop.handle_incoming = handle_incoming;
  loop.session_outcome = [](Context& c) {
    const MailerState& m = c.mailer;
    SessionOutcome o;
    o.session_ok = m.session_ok != 0;
    o.got_mail = m.got_mail != 0;
    o.got_mail_packet = m.got_mail_packet != 0;
    o.got_compressed_mail = c.run.got_compressed_mail != 0;
    o.transfer_started = m.transfer_started != 0;
    o.remote = m.remote_address;
    if (const Session* s = c.session) {
      for (int i = 0; i < s->remote_address_count && i < static_cast<int>(s->remote_addresses.size()); ++i)
        o.remote_addresses.push_back(s->remote_addresses[static_cast<std::size_t>(i)]);
    } else if (!c.run.session_no_emsi && m.remote_address.net != 0) {
      o.remote_addresses.push_back(m.remote_address);
    }
    return o;
  };
  loop.run_command = run_command;
  loop.set_shell_prompt = set_shell_prompt;
  loop.release_for_spawn = [](Context& c) { release_for_spawn(c); };
  loop.resume_after_spawn = resume_after_spawn;
  loop.run_after_session_exits = run_after_session_exits;
  // The operator's windows over the outbound area (0: the window asks for the node).
  loop.poll_node_window = [](Context& c, int) { return poll_node_window(c, nullptr); };
  loop.get_file_window = [](Context& c, int) { return get_file_window(c, nullptr); };
  loop.send_file_window = [](Context& c, int) { return send_file_window(c, nullptr); };
  loop.kill_mail_window = [](Context& c, int) { return kill_mail_window(c, nullptr); };
  loop.outbound_zoom_window = outbound_zoom_window;
  loop.ask_poll_address = ask_poll_address;
}

}  // namespace sv
