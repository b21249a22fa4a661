// One end of a mailer session over a line that already stands (standard input and
// output, as socat or inetd hands it over), for interop tests against other mailers.
// Not installed.
//
//   session_end --lang english.txt --log FILE (--answer | --call ADDRESS) [options]
//     --address A        our main address (default 2:999/3)
//     --listed A[=PW]    a node our nodelist lists, with its session password
//     --no-emsi --no-wazoo --no-hydra --mail-only
//     --janus-baud N     JanusBaud (Hydra and Janus are offered up to this rate)
//     --bbs FILE         a human caller handed to the BBS writes "BBS" into FILE
//     --timeout S        TimeOut in seconds (default 20)
//     --hold DIR         our outbound directory (flow files, packets, request files);
//                        without it an empty one beside the log, where the busy flags go
//     --inbound DIR      where received files go
//     --okfile FILE      the request list that answers the remote's requests
//     --serve-requests   take requests, on the calls we place too
//     --template FILE    the response template of every request answered
//     --srif COMMAND     the request processor that takes the remote's requests
//
// Exit code 0 when the session ended (whatever it found), 2 on bad arguments.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "core/config/request_limits.h"
#include "core/context.h"
#include "core/ctrl_c.h"
#include "core/line/serial.h"
#include "core/mailer/statistics.h"
#include "platform/process.h"
#include "session/session.h"
#include "svutil/language_compiler.h"
#include "tests/support/fake_nodelist.h"

namespace {

using namespace sv;

// Console output must not reach the line: it goes to the error output.
class StderrConsole final : public ConsoleOut {
 public:
  void write(std::string_view t) override { std::fwrite(t.data(), 1, t.size(), stderr); }
  void write_error(std::string_view t) override { write(t); }
};

}  // namespace

int main(int argc, char** argv) {
  std::string lang, log, call, bbs, address = "2:999/3", hold, inbound, okfile, templ, srif;
  std::map<std::string, std::string> listed_text;
  bool answer = false, no_emsi = false, no_wazoo = false, no_hydra = false, mail_only = false, serve_requests = false;
  long janus_baud = 0, timeout = 20;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--lang") lang = value();
    else if (a == "--log") log = value();
    else if (a == "--answer") answer = true;
    else if (a == "--call") call = value();
    else if (a == "--address") address = value();
    else if (a == "--listed") {
      std::string v = value();
      std::size_t eq = v.find('=');
      listed_text[v.substr(0, eq)] = eq == std::string::npos ? "" : v.substr(eq + 1);
    } else if (a == "--no-emsi") no_emsi = true;
    else if (a == "--no-wazoo") no_wazoo = true;
    else if (a == "--no-hydra") no_hydra = true;
    else if (a == "--mail-only") mail_only = true;
    else if (a == "--janus-baud") janus_baud = std::stol(value());
    else if (a == "--bbs") bbs = value();
    else if (a == "--timeout") timeout = std::stol(value());
    else if (a == "--hold") hold = value();
    else if (a == "--inbound") inbound = value();
    else if (a == "--okfile") okfile = value();
    else if (a == "--serve-requests") serve_requests = true;
    else if (a == "--template") templ = value();
    else if (a == "--srif") srif = value();
    else {
      std::fprintf(stderr, "session_end: unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  if (lang.empty() || log.empty() || (!answer && call.empty())) {
    std::fprintf(stderr, "usage: session_end --lang FILE --log FILE (--answer | --call ADDRESS) ...\n");
    return 2;
  }

  install_signal_handlers();
  RealClock clock;
  Environment env = Environment::from_process();
  env.set("SORVATH_PORT1", "stdio");
  PosixProcessRunner runner;
  StderrConsole out;
  Context ctx(clock, env, runner, out);

  std::ifstream lf(lang, std::ios::binary);
  std::stringstream ss;
  ss << lf.rdbuf();
  CompiledLanguage compiled;
  MemoryConsoleOut quiet;
  if (compile_language_source(ss.str(), lang, 0, quiet, compiled) != 0) {
    std::fprintf(stderr, "session_end: cannot compile %s\n", lang.c_str());
    return 2;
  }
  ctx.messages.install(compiled.data);

  Settings& st = ctx.settings;
  st.status_log = log;
  st.line_update = 1;
  st.log_level = 6;
  st.debug_mode = 1;
  parse_address_domain(ctx, address, st.own_addresses[0]);
  st.own_address_count = 1;
  st.real_address = st.own_addresses[0];
  st.system = "Sorvath Test";
  st.sysop = "Our Sysop";
  st.my_location = "Loopback";
  st.my_phone = "-Unpublished-";
  st.my_maxbaud = "38400";
  st.my_list_flags = "CM";
  st.no_emsi = no_emsi;
  st.no_wazoo = no_wazoo;
  st.no_hydra = no_hydra;
  st.mail_mode = mail_only;
  st.janus_baud = static_cast<std::int32_t>(janus_baud);
  st.time_out = static_cast<std::uint16_t>(timeout * 100);
  ctx.run.session_no_emsi = no_emsi;
  ctx.run.session_no_wazoo = no_wazoo;
  ctx.run.current_rate = 38400;
  ctx.run.version_text = "SV 2.60QR/Gamma9612240000/test";
  ctx.run.task_number = 1;
  // Directory settings end in a slash, as the configuration reader leaves them.
  auto dir = [](std::string d) { return d.empty() || d.back() == '/' ? d : d + "/"; };
  // A mailer always has an outbound: the busy flags of the nodes it talks to are kept there.
  if (hold.empty()) {
    hold = log + ".hold";
    std::filesystem::create_directories(hold);
  }
  st.hold = dir(hold);
  if (!inbound.empty()) st.normal_limits.inbound_dir = dir(inbound);
  if (!okfile.empty()) st.normal_limits.req_list = okfile;
  if (!templ.empty()) st.normal_limits.template_file = templ;
  if (!srif.empty()) st.srif_template = srif;
  // As start-up leaves them: listed nodes take the normal limits.
  inherit_limits(st.known_limits, st.normal_limits);
  inherit_limits(st.prot_limits, st.known_limits);
  if (serve_requests) {
    ctx.run.local_capabilities = FILE_REQUESTS_OK;
    st.req_on_us = 1;
  }
  open_logs(ctx, false);

  std::map<std::string, std::string> listed;
  for (const auto& [text, pw] : listed_text) {
    NetAddress a;
    parse_address_domain(ctx, text, a);
    listed[test::node_key(a)] = pw;
  }
  test::install_fake_nodelist(ctx, listed);

  if (fossil_init(ctx, 0, 6000) != kDriverPresent) {
    std::fprintf(stderr, "session_end: %s\n", ctx.serial.driver.last_error().c_str());
    return 2;
  }
  fossil_get_info(ctx);  // block mode, as the mailer runs its line
  Session s;
  if (!bbs.empty())
    s.handlers.hand_off_to_bbs = [&bbs](Context& c, Session&) {
      log_line(c, ":Human caller handed to the BBS.");
      std::ofstream(bbs) << "BBS\n";
    };
  if (!answer) {
    parse_address_domain(ctx, call, s.outbound_address);
    s.remote_address = s.outbound_address;
  }
  session_reset(ctx, s);
  if (!answer) s.remote_address = s.outbound_address;
  // As in mailer mode: every file counts, and the call ends with its statistics lines.
  st.mailer_mode = 1;
  st.full_screen = 0;
  ctx.mailer.outgoing_call = !answer;
  const std::time_t started = ctx.clock.wall_seconds();
  session_dispatch(ctx, s, answer ? 0 : 1);
  ctx.mailer.remote_address = s.remote_address;
  log_session_end(ctx, !answer, started, ctx.clock.wall_seconds());
  log_line(ctx, ":Session over: remote %s, protocols %04X, protected %d", format_address(ctx, s.remote_address).c_str(),
           s.session_protocols, s.session_protected);
  session_cleanup(ctx, s);
  close_logs(ctx);
  fossil_deinit(ctx);
  return 0;
}
