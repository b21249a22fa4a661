/*
 * Picks the event that governs the present minute, runs its start actions and keeps the event
 * table in a compiled file between runs. load_compiled_events fills the table if that file is no
 * older than its source; start_current_event then rolls the daily figures over and starts or
 * resumes the first event that fits. The day stamp and done bit in the records carry that
 * decision, so start_event saves the table before it runs commands or exits. The remaining
 * functions work on the same table: they measure the wait for the next event, find a tariff or
 * reset marks.
 */
#include "core/schedule/scheduler.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "core/context.h"
#include "core/log/log.h"
#include "core/program_exit.h"
#include "platform/dos_path.h"
#include "platform/file_ops.h"

namespace sv {

namespace {

constexpr int kMsgStartingEvent = 52;  // :Starting Event %d (%s).
constexpr int kMsgExitAtStart = 53;    // #Exit at start of event with errorlevel %d.
constexpr int kMsgCleanPack = 54;      // #Running clean/pack sequence.
constexpr int kMsgReEnabled = 55;      // #System re-enabled after clean/pack sequence.
constexpr int kMsgRollover = 56;       // !Date rollover problem?
constexpr int kMsgShellAtStart = 430;  // #Shell at start of event with ErrLevelShell %d.

// Cleanup and Packer get a command line of this many characters and its end.
constexpr std::size_t kCommandChars = 127;

int minute_of_day(const std::tm& t) { return (t.tm_hour % 24) * 60 + (t.tm_min % 60); }
// Sunday gives 1, Wednesday (tm_wday 3) gives 8, matching the layout of EventRecord::days.
std::uint8_t weekday_bit(const std::tm& t) { return static_cast<std::uint8_t>(1u << (t.tm_wday % 7)); }

// Days and date of an event against a calendar day.
bool fits_day(const EventRecord& e, const std::tm& t) {
  // A record with no day bits set fits no date at all, whatever its month and month_day say.
  if (!(e.days & weekday_bit(t))) return false;
  if (e.month_day != 0 && e.month_day != t.tm_mday) return false;
  if (e.month != 0 && e.month != t.tm_mon + 1) return false;
  return true;
}

// The event file, or the configuration file when there is none: the source whose time
// the compiled file must not be older than.
std::optional<std::pair<std::string, FileStat>> event_source(const Context& ctx) {
  const Settings& s = ctx.settings;
  std::string evt = s.config_dir + "SORVATH.EVT";
  if (auto st = stat_file(evt)) return std::make_pair(evt, *st);
  std::string cfg = s.config_dir + s.config_file;
  if (auto st = stat_file(cfg)) return std::make_pair(cfg, *st);
  return std::nullopt;
}

// Prefers the name under which the file already exists, so that a save replaces that file and does
// not create a second one beside it.
std::string existing_or_new(const std::string& dos_name) {
  if (auto p = find_existing(dos_name)) return *p;
  return path_for_create(dos_name);
}

// At most limit + 1 bytes: a file that grew past what it may hold is seen as too long.
std::optional<std::vector<std::uint8_t>> read_at_most(const std::string& path, std::size_t limit) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  std::vector<std::uint8_t> v(limit + 1);
  f.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(v.size()));
  if (f.bad()) return std::nullopt;
  v.resize(static_cast<std::size_t>(f.gcount()));
  return v;
}

// A hook, when set, replaces the shell run completely.
void run_command(Context& ctx, const std::string& command) {
  if (ctx.schedule.hooks.run_command) {
    ctx.schedule.hooks.run_command(ctx, command);
    return;
  }
  ctx.runner.run_shell(command, ctx.env.for_child());
}

// An empty std::function would throw when called, so hooks that are not set are skipped here.
void call(Context& ctx, const std::function<void(Context&)>& hook) {
  if (hook) hook(ctx);
}

// What the current event decides while it is current, started or resumed.
void apply_current(Context& ctx, const EventRecord& e) {
  Schedule& sch = ctx.schedule;
  // Both branches write the setting and the capability bit, so nothing chosen by the previous
  // event lingers. The two move in opposite directions: no_requests 1 goes with bit 0x8000
  // cleared.
  if (e.behavior & kEventNoRequests) {
    ctx.settings.no_requests = 1;
    ctx.run.local_capabilities = static_cast<std::uint16_t>(ctx.run.local_capabilities & ~0x8000u);
  } else {
    ctx.settings.no_requests = 0;
    ctx.run.local_capabilities = static_cast<std::uint16_t>(ctx.run.local_capabilities | 0x8000u);
  }
  sch.no_own_requests = (e.behavior2 & kEventNoOwnRequests) != 0;
  sch.max_failed_sessions = e.max_failed_sessions;
  sch.max_connects = e.max_connects;
}

// Runs the start sequence of one event; the caller has already checked that it is due. The index
// must be valid, and apply_current is left to the caller.
void start_event(Context& ctx, std::size_t index, std::int32_t stamp) {
  Schedule& sch = ctx.schedule;
  sch.current_event = static_cast<int>(index);
  call(ctx, sch.hooks.show_event);
  log_msg(ctx, kMsgStartingEvent, static_cast<int>(index) + 1, sch.events[index].name.c_str());
  if (ctx.settings.blank_wake_mode == 0) call(ctx, sch.hooks.wake_screen);
  sch.short_wait = true;

  // Marked and saved before any command runs, because the errorlevel path may end the program.
  // After a restart the same day the event is then found as already started and is resumed, not
  // started a second time.
  sch.events[index].last_run_day = stamp;
  sch.events[index].behavior2 = static_cast<std::uint8_t>(sch.events[index].behavior2 & ~kEventDone);
  save_compiled_events(ctx);

  // A copy, because the hooks and commands below receive ctx and may change the table while these
  // values are still needed.
  const EventRecord e = sch.events[index];
  if (e.behavior2 & kEventKillBadCalls) call(ctx, sch.hooks.delete_bad_call_counters);

  // E1 takes precedence over cleanup and packer: they run only when it is 0. A level with a shell
  // command configured runs that command and carries on; otherwise the program exits with the
  // level.
  if (int level = e.errorlevels[0]; level != 0) {
    if (ctx.settings.errlevel_shell[static_cast<std::size_t>(level)]) {
      log_msg(ctx, kMsgShellAtStart, level);
      shell_with_errorlevel(ctx, level);
    } else {
      log_msg(ctx, kMsgExitAtStart, level);
      exit_with_errorlevel(ctx, level);
    }
  } else if (ctx.settings.cleanup || ctx.settings.packer) {
    log_msg(ctx, kMsgCleanPack);
    call(ctx, sch.hooks.before_clean_pack);
    // Cleanup runs before packer, and one that is not configured is skipped. The event's extra
    // text goes to both, and the joined line is cut at 127 characters.
    for (const auto* cmd : {&ctx.settings.cleanup, &ctx.settings.packer}) {
      if (!*cmd) continue;
      std::string line = **cmd + e.extra_text;
      if (line.size() > kCommandChars) line.resize(kCommandChars);
      run_command(ctx, line);
    }
    call(ctx, sch.hooks.after_clean_pack);
    log_msg(ctx, kMsgReEnabled);
    call(ctx, sch.hooks.restart_answer_guard);
  }

  sch.max_failed_sessions = e.max_failed_sessions;
  sch.max_connects = e.max_connects;
  call(ctx, sch.hooks.rescan_outbound);
}

}  // namespace

// A hook takes over the whole exit, including the save. Without one the table is written first, as
// program_exit is the last step.
void exit_with_errorlevel(Context& ctx, int level) {
  if (ctx.schedule.hooks.errorlevel_exit) {
    ctx.schedule.hooks.errorlevel_exit(ctx, level);
    return;
  }
  save_compiled_events(ctx);
  program_exit(ctx, level);
}

// Same scheme as exit_with_errorlevel, but control returns to the caller. A level without a
// command still saves the table.
void shell_with_errorlevel(Context& ctx, int level) {
  if (ctx.schedule.hooks.run_errorlevel_shell) {
    ctx.schedule.hooks.run_errorlevel_shell(ctx, level);
    return;
  }
  save_compiled_events(ctx);
  const auto& cmd = ctx.settings.errlevel_shell[static_cast<std::size_t>(level)];
  if (cmd) run_command(ctx, *cmd);
}


// Serves to tell days apart, not to count them. 1 March 2024 gives 44 * 366 + 60 = 16164. The
// factor 366 keeps years from overlapping, but leaves a gap after a common year: 31 December 2023
// is 16102, 1 January 2024 is 16104.
std::int32_t event_day_stamp(const std::tm& local) {
  return static_cast<std::int32_t>((local.tm_year + 1900 - 1980) * 366 + local.tm_yday);
}

// The task number goes in as two hex digits, so task 10 gives SORVATH.S0A. Just the low byte
// counts: tasks 1 and 257 would share a file.
std::string compiled_schedule_name(const Context& ctx) {
  char ext[8];
  std::snprintf(ext, sizeof ext, ".S%02X", static_cast<unsigned>(ctx.run.task_number) & 0xffu);
  return ctx.settings.task_path + "SORVATH" + ext;
}

std::string daily_file_name(const Context& ctx) {
  char ext[8];
  std::snprintf(ext, sizeof ext, ".D%02X", static_cast<unsigned>(ctx.run.task_number) & 0xffu);
  return ctx.settings.task_path + "SORVATH" + ext;
}

// Version text, daily figures, then the records back to back; decode_schedule reads in the same
// order and derives the record count from the size.
std::vector<std::uint8_t> encode_schedule(const TodayStats& today, const std::vector<EventRecord>& events) {
  LeWriter w(kScheduleHeaderSize + events.size() * EventRecord::kSize);
  w.text(kScheduleVersion, 16);
  encode_today_stats(w, today);
  for (const auto& e : events) encode_event(w, e);
  return w.take();
}

// Fills out only on success; on a fault it stays as it was. The version is tested before the
// sizes, so a file with another layout is reported as another version, not as damaged.
ScheduleFault decode_schedule(const std::vector<std::uint8_t>& bytes, DecodedSchedule& out) {
  if (bytes.size() >= 16) {
    // Compared as a text: what follows the NUL does not matter.
    if (std::strncmp(reinterpret_cast<const char*>(bytes.data()), kScheduleVersion, 16) != 0)
      return ScheduleFault::version;
  }
  if (bytes.size() < kScheduleHeaderSize) return ScheduleFault::short_file;
  std::size_t rest = bytes.size() - kScheduleHeaderSize;
  // With 380 bytes behind the header there are two records; with 400 there are 20 left over and
  // the file is refused as a whole.
  if (rest % EventRecord::kSize != 0) return ScheduleFault::partial_record;
  if (rest / EventRecord::kSize > static_cast<std::size_t>(kMaxEvents)) return ScheduleFault::too_many;
  LeReader r(bytes);
  r.skip(16);
  auto today = decode_today_stats(r);
  if (!today) return ScheduleFault::short_file;
  DecodedSchedule d;
  d.today = *today;
  while (r.remaining() >= EventRecord::kSize) {
    auto e = decode_event(r);
    if (!e) return ScheduleFault::partial_record;
    // Only an event line's figures: a start within the day and a length up to a day.
    if (e->start_minute < 0 || e->start_minute > 1440 || e->length < 0 || e->length > 1440)
      return ScheduleFault::bad_record;
    d.events.push_back(std::move(*e));
  }
  out = std::move(d);
  return ScheduleFault::none;
}

// On each early return the table and compiled_events_taken stay untouched, so the event lines of
// the configuration are used instead.
void load_compiled_events(Context& ctx) {
  Schedule& sch = ctx.schedule;
  std::string name = compiled_schedule_name(ctx);
  auto cst = stat_file(name);
  if (!cst) return;
  auto src = event_source(ctx);
  if (!src) return;
  // Equal times are accepted; save_compiled_events relies on this when it gives the file its
  // source's own time.
  if (cst->mtime < src->second.mtime) {
    ctx.print("Re-compiling events, %s is older than %s!\n", name.c_str(), src->first.c_str());
    return;
  }
  // Not even one record behind the header: the lines are read again, as for an old file.
  if (cst->size < EventRecord::kSize) {
    ctx.print("Re-compiling events, %s is older than %s!\n", name.c_str(), src->first.c_str());
    log_line(ctx, "!Compiled events %s not used (%s), reading %s", name.c_str(),
             cst->size < kScheduleHeaderSize ? "short file" : "no events", src->first.c_str());
    return;
  }
  // The size decides before anything is read: a table cannot hold more records than this.
  const std::size_t most = kScheduleHeaderSize + static_cast<std::size_t>(kMaxEvents) * EventRecord::kSize;
  // One record beyond the limit is let through, so a file with 257 events still reaches
  // decode_schedule, which can name its version or its count as the reason.
  if (cst->size > most + EventRecord::kSize) {
    log_line(ctx, "!Compiled events %s not used (%s), reading %s", name.c_str(), "more events than the table holds",
             src->first.c_str());
    return;
  }
  auto bytes = read_at_most(existing_or_new(name), most + EventRecord::kSize);
  if (!bytes) {
    ctx.print("Can't open compiled events %s!\n", name.c_str());
    return;
  }
  DecodedSchedule d;
  const char* why = nullptr;
  switch (decode_schedule(*bytes, d)) {
    case ScheduleFault::none: break;
    case ScheduleFault::version:
      ctx.print("Invalid scheduler version in %s!\n", name.c_str());
      why = "another version";
      break;
    case ScheduleFault::short_file: why = "short file"; break;
    case ScheduleFault::partial_record:
    case ScheduleFault::bad_record: why = "damaged"; break;
    case ScheduleFault::too_many: why = "more events than the table holds"; break;
  }
  if (why) {
    log_line(ctx, "!Compiled events %s not used (%s), reading %s", name.c_str(), why,
             src->first.c_str());
    return;
  }
  // A table without events would make every Event line be ignored; the lines decide.
  if (d.events.empty()) {
    log_line(ctx, "!Compiled events %s not used (no events), reading %s", name.c_str(),
             src->first.c_str());
    return;
  }
  sch.today = d.today;
  sch.today_at_connect = d.today;
  sch.events = std::move(d.events);
  // Set last, once the table is complete: from here on parse_event_line ignores Event lines.
  sch.compiled_events_taken = true;
}

// Does nothing when neither the event file nor the configuration file is found, as there is then
// no time to compare with.
void save_compiled_events(Context& ctx) {
  Schedule& sch = ctx.schedule;
  std::time_t now = ctx.clock.wall_seconds();
  auto src = event_source(ctx);
  if (!src) return;
  std::int64_t stamp = now;
  // With the clock behind the source's time, a file stamped now would look outdated at the next
  // start and be thrown away. It gets the source's time instead.
  if (now < src->second.mtime) {
    stamp = src->second.mtime;
    log_msg(ctx, kMsgRollover);
  }
  // The done mark survives a save only on dynamic and cost events. This changes the live table
  // too, not just the bytes written.
  for (auto& e : sch.events) {
    if (!e.is_cost_event() && !(e.behavior & kEventDynamic))
      e.behavior2 = static_cast<std::uint8_t>(e.behavior2 & ~kEventDone);
  }
  auto bytes = encode_schedule(sch.today, sch.events);
  std::string path = existing_or_new(compiled_schedule_name(ctx));
  if (!write_file_atomic(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())))
    return;
  // The next start-up compares this time with the event file's.
  touch_file_at(path, static_cast<std::time_t>(stamp));
}

// Holds the daily figures alone, without version text or event records.
void save_daily_block(Context& ctx) {
  auto bytes = encode_today_stats(ctx.schedule.today);
  write_file_atomic(existing_or_new(daily_file_name(ctx)),
                    std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Meant to be called again as time passes: it works out the current event afresh from the clock,
// and an event already started today is resumed without repeating its start sequence.
void start_current_event(Context& ctx) {
  Schedule& sch = ctx.schedule;
  std::tm now = ctx.clock.local_time();
  std::int32_t stamp = event_day_stamp(now);
  int minute = minute_of_day(now);
  sch.current_event = -1;

  if (stamp != sch.today.day_stamp) {
    // The old day's figures must be written before the reset below wipes them.
    save_daily_block(ctx);
    sch.today = TodayStats{};
    sch.today_at_connect = sch.today;
    sch.today.day_stamp = stamp;
    call(ctx, sch.hooks.redraw_today);
  }

  // Table order decides between overlapping events: the first that fits ends the search.
  for (std::size_t i = 0; i < sch.events.size(); ++i) {
    EventRecord& e = sch.events[i];
    if (e.start_minute > minute || e.is_cost_event() || !fits_day(e, now)) continue;
    // Start and clock are compared within one day, so a window does not reach past midnight. An
    // event at 23:00 with length 120 is no longer current at 00:30, where 1380 > 30.
    int since = minute - e.start_minute;
    // The end minute is outside the window. An event of length 0 still gets its start minute.
    bool in_window = since < e.length || (since == 0 && e.length == 0);
    if (!in_window) {
      // Only a forced event that has not run today starts late.
      if (!(e.behavior & kEventForced) || e.last_run_day == stamp) continue;
      // With no_force a missed event is marked as run and passed over. For start 120 and length 60
      // this holds from minute 181; at minute 180 since equals length and the event still starts.
      if (ctx.settings.no_force && since > e.length) {
        e.last_run_day = stamp;
        continue;
      }
    }
    // Already started today: a done mark lets later events in the table have their turn, otherwise
    // this one becomes current again.
    if (e.last_run_day == stamp) {
      if (e.behavior2 & kEventDone) continue;
      sch.current_event = static_cast<int>(i);
    } else {
      start_event(ctx, i, stamp);
    }
    apply_current(ctx, sch.events[i]);
    return;
  }
  // No event is current: the last event's limits are not the ones in force.
  sch.max_failed_sessions = kNoEventMaxFailedSessions;
  sch.max_connects = kNoEventMaxConnects;
}

// Also leaves the event found in sch.next_event, or -1 if none fits today or tomorrow; the result
// is then 1440. skip_bbs leaves out events that let callers reach the BBS.
std::int16_t minutes_to_next_event(Context& ctx, bool skip_bbs) {
  Schedule& sch = ctx.schedule;
  std::tm now = ctx.clock.local_time();
  std::int32_t stamp = event_day_stamp(now);
  int minute = now.tm_hour * 60 + now.tm_min;
  // Above the largest distance possible, 1440 + 1440 = 2880, so the first candidate replaces it.
  int best = 3000;
  sch.next_event = -1;
  for (std::size_t i = 0; i < sch.events.size(); ++i) {
    const EventRecord& e = sch.events[i];
    if (e.is_cost_event() || static_cast<int>(i) == sch.current_event) continue;
    if (skip_bbs && (e.behavior & kEventBbs)) continue;
    // An event started today cannot be next today, but it can be in the search for tomorrow below,
    // which does not look at last_run_day.
    if (e.last_run_day == stamp || !fits_day(e, now)) continue;
    int distance;
    if (e.start_minute > minute)
      distance = e.start_minute - minute;
    else if (e.behavior & kEventForced)
      distance = 2;
    else
      continue;
    if (distance < best) {
      best = distance;
      sch.next_event = static_cast<int>(i);
    }
  }
  // Distances within today reach 1440 at most, so this means nothing was found for today. At 23:00
  // an event at 01:30 tomorrow is 60 + 90 = 150 minutes away.
  if (best > 1440) {
    int to_midnight = 1440 - minute;
    std::tm tomorrow = now;
    tomorrow.tm_mday += 1;
    tomorrow.tm_hour = 12;  // clear of any daylight-saving step
    tomorrow.tm_isdst = -1;
    // Normalizes the date, turning 32 January into 1 February, and recomputes the weekday that
    // fits_day needs.
    std::mktime(&tomorrow);
    for (std::size_t i = 0; i < sch.events.size(); ++i) {
      const EventRecord& e = sch.events[i];
      if (e.is_cost_event()) continue;
      if (skip_bbs && (e.behavior & kEventBbs)) continue;
      if (!fits_day(e, tomorrow)) continue;
      int distance = e.start_minute + to_midnight;
      if (distance < best) {
        best = distance;
        sch.next_event = static_cast<int>(i);
      }
    }
  }
  // The wait is capped at a day, but next_event keeps the event found. At 00:10 one due at 23:00
  // tomorrow is 2810 minutes away and yields 1440.
  if (best > 1440) best = 1440;
  if (skip_bbs && best < 1) best = 1;
  return static_cast<std::int16_t>(best);
}

// Returns the first tariff whose window holds the given time, or null. The pointer leads into the
// event table and is valid only until that table is replaced or resized.
const EventRecord* find_cost_event(Context& ctx, std::time_t when) {
  std::tm t{};
  localtime_r(&when, &t);
  int minute = minute_of_day(t);
  for (const auto& e : ctx.schedule.events) {
    if (!e.is_cost_event() || e.start_minute > minute || !fits_day(e, t)) continue;
    if (minute - e.start_minute < e.length) return &e;
  }
  return nullptr;
}

// last_run_day stays, so an event started today is resumed within its window, not started anew.
void clear_done_events(Context& ctx) {
  for (auto& e : ctx.schedule.events)
    e.behavior2 = static_cast<std::uint8_t>(e.behavior2 & ~kEventDone);
}

// Makes start_current_event pass over this event for the rest of the day unless the mark is
// cleared. current_event itself is left unchanged, and -1 is tolerated.
void mark_current_event_done(Context& ctx) {
  Schedule& sch = ctx.schedule;
  if (sch.current_event < 0 || sch.current_event >= static_cast<int>(sch.events.size())) return;
  auto& e = sch.events[static_cast<std::size_t>(sch.current_event)];
  e.behavior2 = static_cast<std::uint8_t>(e.behavior2 | kEventDone);
}

void restart_nonforced_events(Context& ctx) {
  for (auto& e : ctx.schedule.events) {
    if (e.behavior & kEventForced) continue;
    // No day from 1980 on has the stamp -1, so an event still in its window goes through its full
    // start sequence again. Forced events keep their stamp and do not run twice.
    e.last_run_day = -1;
    e.behavior2 = static_cast<std::uint8_t>(e.behavior2 & ~kEventDone);
  }
}

}  // namespace sv
