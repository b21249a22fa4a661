// Reads a configuration file as the mailer does and prints every setting as name=value,
// one per line, for golden comparisons. Usage: config_dump FILE [TASK]
// Paths are taken relative to the current directory; commands the configuration would
// run (SpawnInit) are recorded and printed, not run.
#include <cstdio>
#include <string>
#include <utility>

#include "core/config/config_syntax.h"
#include "core/context.h"
#include "core/lang/message_table.h"
#include "core/startup.h"
#include "platform/clock.h"
#include "platform/environment.h"
#include "platform/process.h"
#include "tests/support/reader_messages.h"

namespace {

using namespace sv;

// Keeps a value on one line and readable: a backslash is doubled, and control characters and 7Fh
// become \x with two hex digits, so a tab prints as \x09. Bytes from 80h up pass unchanged. The
// loop variable is unsigned because such bytes could be negative as plain char and would then
// count as control characters.
std::string shown(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c < 0x20 || c == 0x7f) {
      // An escape takes four characters and the closing NUL, so eight bytes are enough.
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}


// Prints one setting, with the overload chosen by the type of the value. Flags and integers of
// other widths convert to long long and print in decimal, so a true flag shows as 1.
struct Dump {
  void operator()(const std::string& name, const std::string& value) const {
    std::printf("%s=%s\n", name.c_str(), shown(value).c_str());
  }
  // An unset value prints as (none), which keeps it apart from a text that is set but empty,
  // printed as nothing after the equals sign.
  void operator()(const std::string& name, const std::optional<std::string>& value) const {
    if (value)
      (*this)(name, *value);
    else
      std::printf("%s=(none)\n", name.c_str());
  }
  // Needed for literals: a const char* converts equally well to std::string and to the optional,
  // and the call would be ambiguous without an exact match. The pointer must not be null.
  void operator()(const std::string& name, const char* value) const { (*this)(name, std::string(value)); }
  void operator()(const std::string& name, long long value) const { std::printf("%s=%lld\n", name.c_str(), value); }
  // Zone 1, net 2, node 3, point 0 and no domain print as 1:2/3.0@. The @ stays in place when the
  // domain pointer is null, so the form of the line doesn't change.
  void operator()(const std::string& name, const NetAddress& a) const {
    std::printf("%s=%d:%d/%d.%d@%s\n", name.c_str(), a.zone, a.net, a.node, a.point, a.domain ? a.domain : "");
  }
  // Has a name of its own because an integer passed to the call operator would print in decimal.
  // 31 prints as 0x1F.
  void hex(const std::string& name, unsigned long long value) const {
    std::printf("%s=0x%llX\n", name.c_str(), value);
  }
};

// Builds the name of one list element: "shells" and 3 give shells[3].
std::string at(const char* name, std::size_t i) { return std::string(name) + "[" + std::to_string(i) + "]"; }

// Prints one set of request limits under a prefix, so the three sets that dump() passes in share
// member names without clashing.
void dump_limits(const Dump& d, const char* prefix, const RequestLimits& l) {
  const std::string p = prefix;
  d(p + ".req_list", l.req_list);
  d(p + ".avail", l.avail);
  d(p + ".about", l.about);
  // The printed name is template, which can't be a member name in C++, so it differs from the
  // field.
  d(p + ".template", l.template_file);
  d(p + ".inbound_dir", l.inbound_dir);
  d(p + ".max_requests", l.max_requests);
  d(p + ".max_requests2", l.max_requests2);
  d(p + ".max_time", l.max_time);
  d(p + ".max_time2", l.max_time2);
  d(p + ".max_bytes", l.max_bytes);
  d(p + ".max_bytes2", l.max_bytes2);
  d(p + ".security", l.security);
}

// Walks the settings in a fixed order and changes nothing. Golden files hold this output, so
// renaming, moving or adding a line here changes them. A new setting is not picked up by itself;
// it needs its own line.
void dump(const Context& ctx, const FakeProcessRunner& runner) {
  const Settings& s = ctx.settings;
  const Dump d;
  // Flags.
  d("auto_baud", s.auto_baud);
  d("cur_mudgeon", s.cur_mudgeon);
  d("debug_mode", s.debug_mode);
  d("dtr_high", s.dtr_high);
  d("emsi_banner", s.emsi_banner);
  d("euro_cost", s.euro_cost);
  d("gong", s.gong);
  d("line_update", s.line_update);
  d("local_log", s.local_log);
  d("make_dir", s.make_dir);
  d("probe_multilink", s.probe_multilink);
  d("no_collide", s.no_collide);
  d("no_diet_ifna", s.no_diet_ifna);
  d("no_emsi", s.no_emsi);
  d("no_hydra", s.no_hydra);
  d("no_hydra_chat", s.no_hydra_chat);
  d("no_janus", s.no_janus);
  d("no_ansi_trash", s.no_ansi_trash);
  d("no_hundredths", s.no_hundredths);
  d("no_pickup", s.no_pickup);
  d("no_requests", s.no_requests);
  d("no_resync", s.no_resync);
  d("no_sealink", s.no_sealink);
  d("no_sharing", s.no_sharing);
  d("no_size", s.no_size);
  d("no_slo", s.no_slo);
  d("no_wazoo", s.no_wazoo);
  d("no_zedzap", s.no_zedzap);
  d("over_write", s.over_write);
  d("pick_up_all", s.pick_up_all);
  d("pkt_rsp", s.pkt_rsp);
  d("req_on_us", s.req_on_us);
  d("rev3", s.rev3);
  d("server", s.server);
  d("show_alive", s.show_alive);
  d("slow_modem", s.slow_modem);
  d("small_window", s.small_window);
  d("probe_topview", s.probe_topview);
  d("win_slice", s.win_slice);
  d("mailer_mode", s.mailer_mode);
  d("unattended_mode", s.unattended_mode);
  d("full_screen", s.full_screen);
  d("no_zones", s.no_zones);
  d("version6", s.version6);
  d("version7", s.version7);
  d("same_ring", s.same_ring);
  // Rates and the line.
  d("ext_baud_rates", s.ext_baud_rates);
  // Compares the address of the table with that of kExtendedRates, not the contents, and calls
  // whatever else is in use normal.
  d("rate_table", s.rate_table.data() == kExtendedRates ? "extended" : "normal");
  // The printed name differs from the member, as it does for configured_port below; search for
  // both when tracing a golden line.
  d("configured_baud", s.baud);
  d.hex("baud_code", s.baud_code);
  d("fax_baud", s.fax_baud);
  d("lock_baud", s.lock_baud);
  // Lists print a line for each element, numbered from 0, so an empty list leaves no trace in the
  // output.
  for (std::size_t i = 0; i < s.lock_baud_texts.size(); ++i) d(at("lock_baud_texts", i), s.lock_baud_texts[i]);
  for (std::size_t i = 0; i < s.no_filter.size(); ++i) d(at("no_filter", i), s.no_filter[i]);
  d("configured_port", s.port);
  d("config_port", s.config_port);
  d("max_port", s.max_port);
  d.hex("carrier_mask", s.carrier_mask);
  // Numbers.
  d("blank_wait", s.blank_wait);
  d("box_type", s.box_type);
  d("cost_cps", s.cost_cps);
  d("cost_pre_seconds", s.cost_pre_seconds);
  d("cost_estimate_seconds", s.cost_estimate_seconds);
  d("cost_unit", s.cost_unit);
  d("cursor_col", s.cursor_col);
  d("cursor_row", s.cursor_row);
  d("forc_exit", s.forc_exit);
  d("janus_baud", s.janus_baud);
  d("log_level", s.log_level);
  d("max_busy_age", s.max_busy_age);
  d("poll_tries", s.poll_tries);
  d("private_net", s.private_net);
  d("read_hold_time", s.read_hold_time);
  d("recent_activity_lines", s.recent_activity_lines);
  d("re_init_time", s.re_init_time);
  d("ring_tries", s.ring_tries);
  d("ring_wait", s.ring_wait);
  d("start_blk_len", s.start_blk_len);
  d("time_out", s.time_out);
  d("zone", s.zone);
  d("cache_hold", s.cache_hold);
  d("cache_stats", s.cache_stats);
  // Texts.
  d("answer", s.answer);
  d("answerback", s.answerback);
  d("banner", s.banner);
  d("bbs", s.bbs);
  d("bbs_note", s.bbs_note);
  d("boss_phone", s.boss_phone);
  d("boss_pwd", s.boss_pwd);
  d("busy", s.busy);
  d("capture_file", s.capture_file);
  d("cleanup", s.cleanup);
  d("extern_mode", s.extern_mode);
  d("init", s.init);
  d("mail_note", s.mail_note);
  d("modem_cid", s.modem_cid);
  d("modem_reject", s.modem_reject);
  d("my_list_flags", s.my_list_flags);
  d("my_location", s.my_location);
  d("my_maxbaud", s.my_maxbaud);
  d("my_phone", s.my_phone);
  d("packer", s.packer);
  d("pre_dial", s.pre_dial);
  d("pre_init", s.pre_init);
  d("term_init", s.term_init);
  d("prefix", s.prefix);
  d("suffix", s.suffix);
  d("protocol_preference", s.protocol_preference);
  d("reader", s.reader);
  d("reject", s.reject);
  d("spawn_no_ok", s.spawn_no_ok);
  d("system", s.system);
  d("sysop", s.sysop);
  d("status_log", s.status_log);
  d("cost_log", s.cost_log);
  d("read_log", s.read_log);
  d("message_area_file", s.message_area_file);
  d("message_area_kind", s.message_area_kind);
  d("net_mail", s.net_mail);
  // This value and the next come from the run state, not from the settings, though they are
  // printed among them.
  d("doing_mail", ctx.run.doing_mail);
  d("enter_bbs", ctx.run.enter_bbs);
  d("short_cost_log", s.short_cost_log);
  d("mail_flag", s.mail_flag);
  d("srif_template", s.srif_template);
  d("after_mail", s.after_mail);
  d("after_mail_quick", s.after_mail_quick);
  d("after_call", s.after_call);
  d("after_call_lines", s.after_call_lines);
  d("after_call_out", s.after_call_out);
  d("after_call_out_lines", s.after_call_out_lines);
  d("after_connect", s.after_connect);
  d("after_connect_lines", s.after_connect_lines);
  d.hex("ext_session_mask", s.ext_session_mask);
  d("ext_session_command", s.ext_session_command);
  // Wrapped in a string so that it prints as a character; a bare char would convert to long long
  // and print as its code. A NUL shows as \x00.
  d("change_mail_to", std::string(1, s.change_mail_to));
  // Slots that are not set are left out but the others keep their numbers, so with only slot 3
  // filled the output has shells[3] alone. The lists of errlevel shells and macros work the same
  // way.
  for (std::size_t i = 0; i < s.shells.size(); ++i)
    if (s.shells[i]) d(at("shells", i), s.shells[i]);
  for (std::size_t i = 0; i < s.errlevel_shell.size(); ++i)
    if (s.errlevel_shell[i]) d(at("errlevel_shell", i), s.errlevel_shell[i]);
  // The lines share one name without an index. main() starts the environment from an empty list,
  // so the variables of the calling shell stay out of the golden output.
  for (const auto& v : ctx.env.for_child()) d("environment", v);
  // Prints just the last argument of each recorded call. A call without arguments prints an empty
  // value, because back() must not be used on an empty vector.
  for (std::size_t i = 0; i < runner.calls.size(); ++i)
    d(at("spawn_init_run", i), runner.calls[i].argv.empty() ? std::string() : runner.calls[i].argv.back());
  d("screen_blank", s.screen_blank);
  d("blank_wake_mode", s.blank_wake_mode);
  d("time_sync_address", s.time_sync_address);
  d("time_sync_max", s.time_sync_max);
  // Every slot is printed, zero or not, so the number of lines follows the size of the array.
  for (std::size_t i = 0; i < s.colors.size(); ++i) d.hex(at("colors", i), s.colors[i]);
  // Directories.
  d("down_loads", s.down_loads);
  d("fax_in_dir", s.fax_in_dir);
  d("flags", s.flags);
  d("hold", s.hold);
  d("ipc", s.ipc);
  d("nodelist", s.nodelist);
  d("script_path", s.script_path);
  d("swap_dir", s.swap_dir);
  d("task_path", s.task_path);
  dump_limits(d, "normal_limits", s.normal_limits);
  dump_limits(d, "known_limits", s.known_limits);
  dump_limits(d, "prot_limits", s.prot_limits);
  // Addresses.
  d("own_address_count", s.own_address_count);
  // The count bounds the loop, not the size of own_addresses, so it must never exceed that size.
  // The casts only turn the int index into the unsigned type that indexing takes.
  for (int i = 0; i < s.own_address_count; ++i) d(at("own_addresses", static_cast<std::size_t>(i)), s.own_addresses[static_cast<std::size_t>(i)]);
  d("boss", s.boss);
  // Lists.
  for (std::size_t i = 0; i < s.macros.size(); ++i)
    if (s.macros[i]) d(at("macros", i), s.macros[i]);
  // Number and alternate are joined with an arrow before printing, so the pair is escaped as one
  // value.
  for (std::size_t i = 0; i < s.alt_numbers.size(); ++i)
    d(at("alt_numbers", i), s.alt_numbers[i].number + " -> " + s.alt_numbers[i].alternate);
  // Takes two lines per entry, so that number and address are each printed by the overload for
  // their type.
  for (std::size_t i = 0; i < s.callbacks.size(); ++i) {
    d(at("callbacks", i) + ".number", s.callbacks[i].number);
    d(at("callbacks", i) + ".address", s.callbacks[i].address);
  }
  // The fields are joined into one value with labels between them. An empty prefix or suffix
  // therefore shows as a label with nothing after it.
  for (std::size_t i = 0; i < s.dial_translations.size(); ++i) {
    const auto& t = s.dial_translations[i];
    d(at("dial_translations", i), t.match + " prefix=" + t.prefix + " suffix=" + t.suffix +
                                      " length=" + std::to_string(t.match_length));
  }
  for (std::size_t i = 0; i < s.modem_translations.size(); ++i) {
    const auto& t = s.modem_translations[i];
    d(at("modem_translations", i), std::to_string(t.modem_type) + " prefix=" + t.prefix + " suffix=" + t.suffix);
  }
  // Domains belong to the context, not to the settings, and are read through entry(); the kludges
  // next to them are an open list.
  for (std::size_t i = 0; i < ctx.domains.size(); ++i) {
    const auto& e = ctx.domains.entry(i);
    d(at("domains", i), e.name + " abbrev=" + e.abbrev + " nodelist=" + e.nodelist);
  }
  for (std::size_t i = 0; i < ctx.domains.kludges.size(); ++i)
    d(at("domain_kludges", i), std::to_string(ctx.domains.kludges[i].zone) + " -> " +
                                   std::to_string(ctx.domains.kludges[i].domain_index));
  for (std::size_t i = 0; i < s.bidi_ok_list.size(); ++i) d(at("bidi_ok_list", i), s.bidi_ok_list[i].text);
  for (std::size_t i = 0; i < s.banner_cids.size(); ++i) {
    d(at("banner_cids", i) + ".id", s.banner_cids[i].id);
    d(at("banner_cids", i) + ".text", s.banner_cids[i].text);
  }
  for (std::size_t i = 0; i < s.string_reps.size(); ++i)
    d(at("string_reps", i), s.string_reps[i].first + " -> " + s.string_reps[i].second);
  // Only the number of events and their start minutes are printed, so a difference in another
  // field of an event won't show in a golden comparison.
  d("events", static_cast<long long>(ctx.schedule.events.size()));
  for (std::size_t i = 0; i < ctx.schedule.events.size(); ++i)
    d(at("events", i) + ".start_minute", ctx.schedule.events[i].start_minute);
  for (std::size_t i = 0; i < s.protocols.size(); ++i) d(at("protocols", i), s.protocols[i]);
  // Levels and texts are separate lists joined by index, so there must be a level for each text.
  for (std::size_t i = 0; i < s.extrn_mail_texts.size(); ++i)
    d(at("extrn_mail", i), std::to_string(s.extrn_mail_levels[i]) + " " + s.extrn_mail_texts[i]);
  d("modem_responses_given", s.modem_responses_given);
  for (std::size_t i = 0; i < s.modem_responses.size(); ++i)
    d(at("modem_responses", i), std::to_string(s.modem_responses[i].kind) + " " + s.modem_responses[i].text);
  d("conditional_poll_count", s.conditional_poll_count);
  // Bounded by the count, as with the own addresses, so slots beyond it are not printed and the
  // count must stay within the list.
  for (int i = 0; i < s.conditional_poll_count; ++i) {
    const auto& p = s.conditional_polls[static_cast<std::size_t>(i)];
    const std::string n = at("conditional_polls", static_cast<std::size_t>(i));
    d(n + ".and_flag", p.and_flag);
    d(n + ".address", p.address);
    d(n + ".min_hold_kb", p.min_hold_kb);
    // The cast sends the value to the decimal overload whatever integer type the field has.
    d(n + ".window_seconds", static_cast<long long>(p.window_seconds));
    d(n + ".cid_text", p.cid_text);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: config_dump FILE [TASK]\n");
    return 2;
  }
  // A fake clock and a fake runner keep real time and real programs out of the run. They and the
  // other objects given to the context are declared before it and so outlive it.
  sv::FakeClock clock;
  sv::Environment env = sv::Environment::from_list({});
  sv::FakeProcessRunner runner;
  sv::MemoryConsoleOut out;
  sv::Context ctx(clock, env, runner, out);
  // Goes in before the defaults and the reading, so that the message table is already filled when
  // the reader has something to report.
  sv::test::set_reader_messages(ctx.messages);
  sv::startup_defaults(ctx);
  // Set after the defaults, so they can't overwrite it, and before the reading, so the
  // configuration is read with this task number. atoi gives 0 for text that isn't a number.
  if (argc > 2) ctx.run.task_number = static_cast<std::int16_t>(std::atoi(argv[2]));
  sv::read_config(ctx, argv[1]);
  dump(ctx, runner);
  // What the reader reported goes to the error output, apart from the settings.
  std::fputs(out.out.c_str(), stderr);
  // The code is 0 even when the reader reported problems; a caller has to look at the error output
  // to learn of them.
  return 0;
}
