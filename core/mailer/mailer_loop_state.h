#pragma once
// What mailer mode keeps between its passes and across its runs, and the places where it
// reaches the calls, the programs and the outbound windows built beside it. An empty
// hook has nothing to do in this build; the fallback of each is given beside it.
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/outbound/addresses.h"
#include "core/timers.h"

namespace sv {

struct Context;

// What the last call or answered session left.
struct SessionOutcome {
  bool session_ok = false;
  bool got_mail = false;
  bool got_mail_packet = false;
  bool got_compressed_mail = false;
  bool transfer_started = false;
  // The remote's main address and every address it presented (last presented last).
  NetAddress remote{};
  std::vector<NetAddress> remote_addresses;
};

struct MailerLoopHooks {
  // One call: 1 session, 2 no connection, 0 not placed, negative the dial gave up (-1 a
  // ring). Without it nothing is dialled (0).
  std::function<std::int16_t(Context&, const NetAddress&, int mode)> place_call;
  // Mode 0 looks at the line, 1 answers at once. 1 when a call was handled. Without it no
  // call is answered.
  std::function<std::int16_t(Context&, int mode)> handle_incoming;
  // What the last call left; without it nothing arrived and no session completed.
  std::function<SessionOutcome(Context&)> session_outcome;
  // The sysop's command through the shell, or an interactive shell without one. Without
  // it the process runner's shell.
  std::function<void(Context&, const std::optional<std::string>& command)> run_command;
  std::function<void(Context&)> set_shell_prompt;
  std::function<void(Context&)> release_for_spawn;
  std::function<void(Context&)> resume_after_spawn;
  std::function<void(Context&)> run_after_session_exits;
  // The outbound windows: poll, request, send and kill (argument 0: ask for the node),
  // the zoom window (true when it changed something), and the poll prompt (0: nothing
  // chosen). Without them the keys do nothing more than their log lines.
  std::function<int(Context&, int)> poll_node_window;
  std::function<int(Context&, int)> get_file_window;
  std::function<int(Context&, int)> send_file_window;
  std::function<int(Context&, int)> kill_mail_window;
  std::function<bool(Context&)> outbound_zoom_window;
  std::function<int(Context&, NetAddress& out)> ask_poll_address;
};

struct MailerLoopState {
  // The node being called.
  NetAddress poll_address{};
  // Look for the next callable node before the next call.
  bool seek_next_node = true;
  // A ring that cut a dial short is answered at once only after this.
  Timer answer_guard = 0;
  // "SORVATH.BAN", read at every entry into mailer mode (at most 1024 bytes).
  std::string banner_text;
  std::minstd_rand random;
  MailerLoopHooks hooks;
};

}  // namespace sv
