#pragma once
// The event scheduler: which event is current, starting events with their exits and
// commands, the change of day, the next event, the cost events, and the compiled copy
// of the table with today's counters that lets a restarted mailer resume its day.
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/schedule/events.h"
#include "core/schedule/today_stats.h"

namespace sv {

struct Context;

// What an event start asks of the parts around the scheduler (screen, modem, outbound,
// the errorlevel exits). An empty hook has nothing to do in this build, except the three
// marked, which fall back to the plain forms given.
// The bad-call limits in force while no event is current.
inline constexpr std::int16_t kNoEventMaxFailedSessions = 3;
inline constexpr std::int16_t kNoEventMaxConnects = 10000;

struct SchedulerHooks {
  // The status window shows the new current event.
  std::function<void(Context&)> show_event;
  // Today's figures start again ("Today at a Glance").
  std::function<void(Context&)> redraw_today;
  // An event started: wake a blanked screen unless only a key may wake it.
  std::function<void(Context&)> wake_screen;
  // Option $: the bad-call counters of every node go.
  std::function<void(Context&)> delete_bad_call_counters;
  // The event's bad-call limits are in force: look at the outbound again.
  std::function<void(Context&)> rescan_outbound;
  // Around the clean/pack commands: line busy, DTR low, screen cleared ...
  std::function<void(Context&)> before_clean_pack;
  // ... then screen redrawn, DTR raised, Init sent.
  std::function<void(Context&)> after_clean_pack;
  // Holds back the answering of an aborted dial for a minute.
  std::function<void(Context&)> restart_answer_guard;
  // Fallback: save the schedule and end the program with the level.
  std::function<void(Context&, int level)> errorlevel_exit;
  // Fallback: save the schedule and run the level's ErrLevelShell command.
  std::function<void(Context&, int level)> run_errorlevel_shell;
  // Fallback: the command line through the shell, with the environment of the start.
  std::function<void(Context&, const std::string& command)> run_command;
};

struct Schedule {
  // At most kMaxEvents, in the order of the event file.
  std::vector<EventRecord> events;
  int current_event = -1;
  int next_event = -1;
  // The compiled file was taken at start-up: Event lines are ignored.
  bool compiled_events_taken = false;
  TodayStats today;
  TodayStats today_at_connect;
  // Set when an event starts: the next wait between calls is the short first one.
  bool short_wait = false;
  // The bad-call limits in force (from the current event; 3 and 10000 without one).
  std::int16_t max_failed_sessions = kNoEventMaxFailedSessions;
  std::int16_t max_connects = kNoEventMaxConnects;
  // The current event has X: our own request files are not sent.
  bool no_own_requests = false;
  SchedulerHooks hooks;
};

// The version text at the head of the compiled schedule file.
constexpr char kScheduleVersion[] = "SorvSchedule 11";
constexpr std::size_t kScheduleHeaderSize = 16 + TodayStats::kSize;

// Day stamp: (year - 1980) * 366 + day of the year from 0.
std::int32_t event_day_stamp(const std::tm& local);

// "%s%s.S%02X" and "%s%s.D%02X" of the task directory.
std::string compiled_schedule_name(const Context& ctx);
std::string daily_file_name(const Context& ctx);

// The compiled file's bytes: header, today, the records. Decoding fails (nullopt) on a
// short file, another version, a partial record, more than kMaxEvents records, or a
// record no event line could have given.
std::vector<std::uint8_t> encode_schedule(const TodayStats& today,
                                          const std::vector<EventRecord>& events);
struct DecodedSchedule {
  TodayStats today;
  std::vector<EventRecord> events;
};
enum class ScheduleFault { none, short_file, version, partial_record, too_many, bad_record };
ScheduleFault decode_schedule(const std::vector<std::uint8_t>& bytes, DecodedSchedule& out);

// Once at start-up, after the configuration file and before the event file.
void load_compiled_events(Context& ctx);
void save_compiled_events(Context& ctx);
void save_daily_block(Context& ctx);

// Every pass of the mailer loop: sets current_event and starts events.
void start_current_event(Context& ctx);

// Minutes to the next event, 1..1440; sets next_event.
std::int16_t minutes_to_next_event(Context& ctx, bool skip_bbs);

// The first cost event in force at that time, or null.
const EventRecord* find_cost_event(Context& ctx, std::time_t when);

// An errorlevel exit (the program ends, never returning) and an errorlevel shell, through
// the hooks, else the plain forms: the schedule saved, then the end or the ErrLevelShell
// command of the level.
void exit_with_errorlevel(Context& ctx, int level);
void shell_with_errorlevel(Context& ctx, int level);

// "dynam": the done mark of every event goes.
void clear_done_events(Context& ctx);
// A dynamic event with nothing left to call, or Alt-Q: the current event is done today.
void mark_current_event_done(Context& ctx);
// Alt-R: events without F may start again today.
void restart_nonforced_events(Context& ctx);

}  // namespace sv
