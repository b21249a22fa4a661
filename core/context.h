#pragma once
// The one object that owns the mailer's settings and run-time state. Start-up builds it
// and hands it down by reference; tests build a fresh one per case.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/lang/message_id.h"
#include "core/log/log.h"
#include "core/lang/message_table.h"
#include "core/mailer/mailer_state.h"
#include "core/schedule/scheduler.h"
#include "core/mode_hooks.h"
#include "core/line/modem.h"
#include "core/nodelist/nodelist.h"
#include "core/outbound/outbound_cache.h"
#include "core/outbound/flag_files_state.h"
#include "core/mailer/mailer_loop_state.h"
#include "core/mailer/terminal_state.h"
#include "core/line/serial.h"
#include "core/config/settings.h"
#include "core/screen/screen_state.h"
#include "core/timers.h"
#include "platform/clock.h"
#include "platform/console_out.h"
#include "platform/environment.h"
#include "platform/process.h"

namespace sv {

struct Session;

struct RunState {
  std::string version_text;
  std::string short_version_text;
  std::int16_t task_number = 0;
  std::int16_t single_poll = 0;
  // The node being called, or about to be: the call round's choice, a poll from the keys,
  // or the node the call round had reached when a timed rescan put the round back there.
  NetAddress poll_address{};
  std::int16_t system_configured = 0;
  std::int16_t fts0001_active = 0;
  std::int16_t session_no_wazoo = 0;
  std::int16_t session_no_emsi = 0;
  std::int16_t rate_index = 2;
  std::uint32_t current_rate = 2400;
  // The line code of the row chosen for current_rate (current_rate is the rate asked for).
  std::uint32_t current_rate_code = 0xA0;
  // The CONNECT suffix began with a LockBaud text: the port stays at Baud.
  std::int16_t lock_baud_connect = 0;
  std::string doing_mail;
  std::string enter_bbs;
  std::optional<std::string> user_tz;
  // Absolute path of the watchdog's marker, from _SORVATH_EXIT_.
  std::string exit_marker;
  // The watchdog's marker stays open until the process ends.
  int exit_marker_fd = -1;
  // The session work buffer shared in turn by the protocols.
  std::vector<std::uint8_t> work_buffer;
  // The request limits of the current session and the own address presented to the
  // remote (an index of own_addresses); the nodelist lookup chooses both.
  RequestLimits session_limits;
  std::int16_t presented_aka = 0;
  // Seconds the trusted remote's clock is ahead of ours (TimeSync); 0 means none.
  std::int32_t clock_offset = 0;
  // What we offer a remote in the session hello; 0x8000: file requests accepted.
  std::uint16_t local_capabilities = 0;
  // Received-file results: compressed mail arrived, an extension pattern of the current
  // event (E4..E9) matched, and the remote's program as logged.
  std::int16_t got_compressed_mail = 0;
  std::array<std::uint8_t, 6> got_extension{};
  std::string remote_mailer;
  // The six characters of temporary receive names; "Z" until first used.
  std::string temp_name_counter = "Z";
};

struct Context {
  Context(Clock& c, Environment& e, ProcessRunner& r, ConsoleOut& o)
      : clock(c), env(e), runner(r), out(o) {}

  Clock& clock;
  Environment& env;
  ProcessRunner& runner;
  ConsoleOut& out;

  Settings settings;
  RunState run;
  MessageTable messages;
  ModeHooks hooks;
  // The status and cost logs, the writer's pending flush and the transfer clock.
  LogState log;
  // The idle step: descriptors it watches and the serial layer's byte-waiting test.
  IdleState idle;
  // Network domains and DomainKludge entries (addresses point at their names).
  DomainTable domains;
  // The current node record, the loaded nodelist index and the lookup hooks.
  NodelistState nodelist;
  // The event table, the current event and today's counters.
  Schedule schedule;
  // The outbound cache, the call round's cursor and the send decision's hooks.
  OutboundCache outbound;
  // The open port, its local buffers and the driver under them.
  SerialState serial;
  // Where a chosen line rate reaches the serial layer and the status window.
  RateHooks rate_hooks;
  // The modem: the call being dialled, the last result lines and the connect.
  ModemState modem;
  // The full-screen display: back end, virtual screen, windows, progress.
  ScreenState screen;
  // Calls, statistics, programs and hand-offs.
  MailerState mailer;
  // The session of the call that stands (session_dispatch sets it), or null.
  Session* session = nullptr;
  // The busy flags this task holds and the semaphore timers.
  FlagFileState flag_files;
  // Mailer mode: the node being called, the answer guard, the banner, the loop's hooks.
  MailerLoopState loop;
  // Terminal mode: its screen, the phone list and the transfers it reaches.
  TerminalState terminal;

  // Message n of the table.
  const char* msg(int n) const { return messages.get(n); }
  // Message n without its first character (the log's mark), or "" when the table has none.
  const char* msg_unmarked(int n) const {
    const char* m = msg(n);
    return m[0] ? m + 1 : m;
  }
  // Writes message n, used as a printf format.
  void print_msg(int n, ...);
  // The same for a message named by its id, its arguments checked when compiled.
  template <int N, class... A>
  void print_msg(MessageId<N>, A... args) {
    static_assert(detail::message_arguments_fit<N, A...>(), "the arguments do not fit the message's conversions");
    print_msg(N, args...);
  }
  void print(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
};

// The serial layer's byte reads (core/line/serial.h): a byte in the local buffer is data
// waiting whatever the driver says, and is taken at once.
inline int timed_read_byte(Context& ctx, unsigned seconds) {
  if (ctx.serial.line_in_count > 0) return take_buffered_byte(ctx.serial);
  return timed_read_byte_wait(ctx, seconds);
}
inline int read_byte(Context& ctx) {
  if (ctx.serial.line_in_count > 0) return take_buffered_byte(ctx.serial);
  return read_byte_wait(ctx);
}
inline int peek_byte(Context& ctx) {
  if (ctx.serial.line_in_count > 0) return *ctx.serial.line_in_next;
  return peek_byte_fill(ctx);
}

}  // namespace sv
