#include "core/outbound/flag_files.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/file_helpers.h"
#include "core/lang/message_ids.h"
#include "core/line/modem.h"
#include "core/line/rates.h"
#include "core/line/serial.h"
#include "core/log/log.h"
#include "core/program_exit.h"
#include "core/schedule/scheduler.h"
#include "core/screen/display.h"
#include "core/screen/status_screen.h"
#include "core/screen/virtual_screen.h"
#include "core/text.h"
#include "platform/dir_list.h"
#include "platform/dos_path.h"

namespace sv {

namespace {

// Directories made for flags: the tasks of one system share them, nobody else.
constexpr unsigned kFlagDirMode = 0770;
constexpr std::uint32_t kSemaphoreEvery = 200;
constexpr std::uint32_t kRescanAfterHit = 1000;
constexpr std::uint32_t kAliveEvery = 3000;
constexpr std::uint32_t kFrozenLookEvery = 100;

unsigned task_byte(const Context& ctx) { return static_cast<unsigned>(ctx.run.task_number) & 0xffu; }

std::string without_separator(std::string dir) {
  while (!dir.empty() && (dir.back() == '\\' || dir.back() == '/')) dir.pop_back();
  return dir;
}

// True when the directory was made here (and so may be removed again with the flag).
bool make_dir_logged(Context& ctx, const std::string& dir) {
  const std::string d = without_separator(dir);
  log_line(ctx, ">MakeDir: Attempting to create %s", dos_to_native(d).c_str());
  return !directory_exists(d) && make_directory(d, kFlagDirMode);
}

void remove_dir_logged(Context& ctx, const std::string& dir) {
  const std::string d = without_separator(dir);
  log_line(ctx, ">MakeDir: Attempting to remove %s", dos_to_native(d).c_str());
  remove_directory(d);
}

std::string point_dir(const std::string& outbound, const NetAddress& a) {
  return outbound + format("%04hx%04hx.PNT\\", static_cast<unsigned short>(a.net), static_cast<unsigned short>(a.node));
}

const std::string* flags_dir(const Context& ctx) {
  return ctx.settings.flags && !ctx.settings.flags->empty() ? &*ctx.settings.flags : nullptr;
}

std::string task_flag_name(const Context& ctx) { return *ctx.settings.flags + format("Task.%02x", task_byte(ctx)); }

// A flag another program made in another case holds the node too: the primitive is
// given the name as it stands on disk.
std::string flag_as_found(const std::string& dir, const std::string& name) {
  if (auto p = find_existing(dir + name)) return *p;
  return dir + name;
}

int set_busy_flag(Context& ctx, bool verbose, const NetAddress& a) {
  FlagFileState& st = ctx.flag_files;
  for (const auto& h : st.held)
    if (same_address(h.address, a)) return 0;
  if (st.held.size() >= kMaxHeldFlags) return 1;

  std::string dir, name;
  auto outbound = get_outbound_dir(ctx, a);
  if (!outbound) return 1;
  HeldBusyFlag entry;
  entry.address = a;
  if (ctx.settings.make_dir && make_dir_logged(ctx, *outbound)) entry.made_dirs.push_back(*outbound);
  busy_flag_place(ctx, a, dir, name);
  if (ctx.settings.make_dir && a.point != 0 && make_dir_logged(ctx, dir)) entry.made_dirs.push_back(dir);

  const std::string temp_name = format("SORVBSY.%02x", task_byte(ctx));
  FlagRefusal why = FlagRefusal::none;
  HeldFlag f = take_flag(ctx, flag_as_found(dir, name), dir + temp_name, max_busy_age_seconds(ctx), &why);
  if (!f && why == FlagRefusal::no_temp && flags_dir(ctx)) {
    dir = *flags_dir(ctx);
    entry.in_flags_dir = true;
    f = take_flag(ctx, flag_as_found(dir, name), dir + temp_name, max_busy_age_seconds(ctx), &why);
  }
  if (!f && why == FlagRefusal::no_temp) {
    if (verbose) log_msg(ctx, msg::kCouldNotCreateTempFlagfile, dos_to_native(dir + temp_name).c_str());
    return 1;
  }
  if (!f) {
    if (verbose) log_msg(ctx, msg::kOtherNodeSending, format_address(ctx, a).c_str());
    return 1;
  }
  if (verbose) log_msg(ctx, msg::kCreatedFlagfile, dos_to_native(dir + name).c_str());
  entry.dir = dir;
  entry.name = name;
  entry.flag = std::move(f);
  st.held.push_back(std::move(entry));
  return 0;
}

int clear_busy_flag(Context& ctx, bool verbose, const NetAddress& a) {
  FlagFileState& st = ctx.flag_files;
  if (st.held.empty()) return 1;
  auto it = std::find_if(st.held.begin(), st.held.end(), [&](const HeldBusyFlag& h) { return same_address(h.address, a); });
  if (it == st.held.end()) {
    if (verbose) log_msg(ctx, msg::kErroneousAttemptClearFlag, format_address(ctx, a).c_str());
    return 1;
  }
  HeldBusyFlag h = std::move(*it);
  st.held.erase(it);
  const std::string shown = dos_to_native(h.dir + h.name);
  if (!h.flag.release()) {
    if (verbose) log_msg(ctx, msg::kUnableDeleteFlagFile, shown.c_str());
    return 0;
  }
  if (verbose) log_msg(ctx, msg::kDeletedFlagfile, shown.c_str());
  // Only what the flag's setting made goes again (when empty), the deepest first: never
  // a directory that stood before, such as the main outbound.
  if (ctx.settings.make_dir)
    for (auto d = h.made_dirs.rbegin(); d != h.made_dirs.rend(); ++d) remove_dir_logged(ctx, *d);
  return 1;
}

// Exit or shell with an errorlevel asked for by a semaphore.
void act_on_errorlevel(Context& ctx, unsigned level) {
  ctx.screen.blanked = false;
  if (ctx.screen.vs.ready()) screen_flush(ctx);
  if (!ctx.settings.errlevel_shell[level & 0xffu]) {
    log_msg(ctx, msg::kForcedExitErrorlevel, level);
    exit_with_errorlevel(ctx, static_cast<int>(level));
    return;
  }
  log_msg(ctx, msg::kForcedShellErrorlevel, level);
  shell_with_errorlevel(ctx, static_cast<int>(level));
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
}

// "SVEXITee.tt": the errorlevel and the task, two hexadecimal digits each.
bool read_exit_name(const std::string& name, unsigned& level, unsigned& task) {
  if (name.size() != 11 || name[8] != '.') return false;
  const int d[4] = {hex_digit(name[6]), hex_digit(name[7]), hex_digit(name[9]), hex_digit(name[10])};
  for (int v : d)
    if (v < 0) return false;
  level = static_cast<unsigned>(d[0] * 16 + d[1]);
  task = static_cast<unsigned>(d[2] * 16 + d[3]);
  return true;
}

// What one listing of the Flags directory shows for this task: the native paths of its
// forced-exit name and its freeze request, and its exit requests in directory order.
struct SemaphoreNames {
  std::string forced_exit, freeze;
  std::vector<std::pair<std::string, unsigned>> exit_requests;
};

// Every semaphore is looked for in one listing: the names other programs leave come in
// any case, and a search per name would read the directory once for each.
SemaphoreNames list_semaphores(Context& ctx, const std::string& flags) {
  SemaphoreNames found;
  const std::string forced =
      ctx.run.task_number == 0 ? std::string("FORCEXIT") : format("FORCEXIT.%u", static_cast<unsigned>(ctx.run.task_number));
  const std::string freeze = format("SvFreeze.%02X", task_byte(ctx));
  ++ctx.flag_files.semaphore_listings;
  FindEntry e;
  for (int rc = find_file(e, flags + "*.*", 0); rc == 0; rc = find_file(e, "", 1)) {
    const std::string path = e.directory + e.name;
    unsigned level = 0, task = 0;
    if (ctx.settings.forc_exit != 0 && found.forced_exit.empty() && iequal(e.name, forced))
      found.forced_exit = path;
    else if (found.freeze.empty() && iequal(e.name, freeze))
      found.freeze = path;
    else if (dos_wildcard_match("SVEXIT??.??", e.name) && read_exit_name(e.name, level, task) && task == task_byte(ctx))
      found.exit_requests.emplace_back(path, level);
  }
  find_file(e, "", 2);
  return found;
}

// One exit request for this task per check; others stay where they are. A name that
// cannot be removed (a directory, a file in a directory we cannot write) is said once
// and passed over, so it never stands in the way of the requests behind it.
void check_exit_requests(Context& ctx, const SemaphoreNames& found) {
  auto& refused = ctx.flag_files.exit_requests_refused;
  for (const auto& [path, level] : found.exit_requests) {
    if (remove_native_file(path)) {
      act_on_errorlevel(ctx, level);
      return;
    }
    // Taken away by another program since the listing: nothing to say.
    if (errno == ENOENT) continue;
    if (std::find(refused.begin(), refused.end(), path) == refused.end()) {
      if (refused.size() < 16) refused.push_back(path);
      log_line(ctx, "!Exit request %s cannot be removed: %s; passed over", path.c_str(), std::strerror(errno));
    }
  }
}

// The task stays here while SvFrozen exists. The line is given up, so nothing on a
// descriptor can end the freeze: the wait sleeps a second at a time in one poll between
// looks at the marker.
void check_freeze(Context& ctx, const std::string& flags, const SemaphoreNames& found) {
  if (found.freeze.empty() || !remove_native_file(found.freeze)) return;
  const std::string frozen = flags + format("SvFrozen.%02X", task_byte(ctx));
  if (!create_empty_file(frozen)) return;
  freeze_task(ctx);
  log_msg(ctx, msg::kSorvathFrozenUntilGoesAway, frozen.c_str());
  const std::string native = path_for_create(frozen);
  ctx.idle.sleeps_on_descriptors = true;
  while (file_exists(native)) {
    const Timer next_look = timer_set(ctx, kFrozenLookEvery);
    while (!timer_expired(ctx, next_look)) give_time_slice_until(ctx, next_look);
  }
  log_msg(ctx, msg::kSorvathUnfrozenReinitializing);
  unfreeze_task(ctx);
}

}  // namespace

bool busy_flag_place(const Context& ctx, const NetAddress& a, std::string& dir, std::string& name) {
  auto outbound = get_outbound_dir(ctx, a);
  if (!outbound) return false;
  if (a.point != 0) {
    dir = point_dir(*outbound, a);
    name = format("%08hx.BSY", static_cast<unsigned short>(a.point));
  } else {
    dir = *outbound;
    name = format("%04hx%04hx.BSY", static_cast<unsigned short>(a.net), static_cast<unsigned short>(a.node));
  }
  return true;
}

int flag_file(Context& ctx, int op, bool verbose, const NetAddress& a) {
  if (ctx.run.task_number == 0) return 0;
  switch (op) {
    case FLAG_RESET:
      for (auto& h : ctx.flag_files.held) h.flag.leave();
      ctx.flag_files.held.clear();
      return flag_file(ctx, FLAG_TASK_CLEAR, verbose, a);
    case FLAG_SET:
      return set_busy_flag(ctx, verbose, a);
    case FLAG_CLEAR:
      return clear_busy_flag(ctx, verbose, a);
    case FLAG_TASK_SET:
      if (flags_dir(ctx) && !create_empty_file(task_flag_name(ctx)))
        report_file_error(ctx, ctx.msg(msg::kOpen), task_flag_name(ctx));
      return 0;
    case FLAG_TASK_CLEAR:
      if (flags_dir(ctx)) remove_file(task_flag_name(ctx));
      return 0;
    default:
      return 0;
  }
}

void check_semaphores(Context& ctx) {
  const std::string* flags = flags_dir(ctx);
  FlagFileState& st = ctx.flag_files;
  if (!flags || !timer_expired(ctx, st.semaphore_check)) return;
  // Restarted first: an exit or a shell below must not make the next pass look again at once.
  st.semaphore_check = timer_set(ctx, kSemaphoreEvery);
  const SemaphoreNames found = list_semaphores(ctx, *flags);
  if (!found.forced_exit.empty() && remove_native_file(found.forced_exit))
    act_on_errorlevel(ctx, static_cast<unsigned>(ctx.settings.forc_exit) & 0xffu);
  check_exit_requests(ctx, found);
  check_freeze(ctx, *flags, found);
  st.semaphore_check = timer_set(ctx, kSemaphoreEvery);
}

int check_rescan_flag(Context& ctx) {
  const std::string* flags = flags_dir(ctx);
  FlagFileState& st = ctx.flag_files;
  if (!flags || !timer_expired(ctx, st.rescan_check)) return 0;
  int answer = 0;
  auto flg = stat_file(*flags + "SVRESCAN.FLG");
  if (flg && static_cast<std::uint32_t>(flg->mtime) > st.rescan_stamp_seen) {
    st.rescan_stamp_seen = static_cast<std::uint32_t>(flg->mtime);
    answer = 1;
  } else if (file_exists(*flags + format("SVRESCAN.%02x", task_byte(ctx)))) {
    answer = 1;
  }
  st.rescan_check = timer_set(ctx, answer ? kRescanAfterHit : kSemaphoreEvery);
  return answer;
}

void show_alive(Context& ctx) {
  const std::string* flags = flags_dir(ctx);
  FlagFileState& st = ctx.flag_files;
  if (!flags || !ctx.settings.show_alive || !timer_expired(ctx, st.alive_check)) return;
  const std::string alive = *flags + format("I_ALIVE.%02x", task_byte(ctx));
  if (!file_exists(alive)) create_empty_file(alive);
  st.alive_check = timer_set(ctx, kAliveEvery);
}

void freeze_task(Context& ctx) {
  init_modem(ctx, ctx.settings.busy);
  lower_dtr(ctx);
  fossil_deinit(ctx);
  display_close(ctx);
  merge_task_logs(ctx);
  close_logs(ctx);
}

void unfreeze_task(Context& ctx) {
  if (fossil_init(ctx, static_cast<std::uint16_t>(ctx.settings.port), 6000) != kDriverPresent) {
    ctx.print("\n%s\n", ctx.msg(msg::kDarnFossilSeemsGoneAway));
    program_exit(ctx, 1);
  }
  open_logs(ctx, false);
  apply_line_rate(ctx);
  fossil_request(ctx, 0x06, 1);
  if (ctx.settings.full_screen) {
    display_init(ctx);
    show_status_screen(ctx);
  }
}

}  // namespace sv
