#pragma once
// The one object that owns the mailer's settings and run-time state. Start-up builds it
// and hands it down by reference; tests build a fresh one per case.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/message_table.h"
#include "core/mode_hooks.h"
#include "core/settings.h"
#include "platform/clock.h"
#include "platform/console_out.h"
#include "platform/environment.h"
#include "platform/process.h"

namespace sv {

struct RunState {
  std::string version_text;
  std::string short_version_text;
  std::int16_t task_number = 0;
  std::int16_t single_poll = 0;
  std::int16_t system_configured = 0;
  std::int16_t fts0001_active = 0;
  std::int16_t session_no_wazoo = 0;
  std::int16_t session_no_emsi = 0;
  std::int16_t rate_index = 2;
  std::uint32_t current_rate = 2400;
  std::string doing_mail;
  std::string enter_bbs;
  std::optional<std::string> user_tz;
  // Absolute path of the watchdog's marker, from _SORVATH_EXIT_.
  std::string exit_marker;
  // The watchdog's marker stays open until the process ends.
  int exit_marker_fd = -1;
  // The session work buffer shared in turn by the protocols.
  std::vector<std::uint8_t> work_buffer;
  // Seconds the trusted remote's clock is ahead of ours (TimeSync); 0 means none.
  std::int32_t clock_offset = 0;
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
  // Network domains and DomainKludge entries (addresses point at their names).
  DomainTable domains;

  // Message n of the table.
  const char* msg(int n) const { return messages.get(n); }
  // Writes message n, used as a printf format.
  void print_msg(int n, ...);
  void print(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
};

}  // namespace sv
