#include "core/outbound/flags.h"

#include <cerrno>
#include <climits>

#include "core/context.h"
#include "core/lang/message_ids.h"
#include "core/log/log.h"
#include "platform/dos_path.h"

namespace sv {

HeldFlag& HeldFlag::operator=(HeldFlag&& o) noexcept {
  if (this != &o) {
    release();
    fd_ = o.fd_;
    path_ = std::move(o.path_);
    id_ = o.id_;
    o.fd_ = -1;
  }
  return *this;
}

void HeldFlag::refresh(Context& ctx) {
  if (fd_ >= 0) set_times(fd_, ctx.clock.wall_seconds(), static_cast<long>(ctx.clock.wall_centis()) * 10'000'000L);
}

bool HeldFlag::release() {
  if (fd_ < 0) return false;
  // Nobody takes over a flag whose lock we hold, so a name that still stands for our
  // file is ours to delete; one that stands for another file is left alone.
  bool deleted = false;
  if (auto now = identity_of_path(path_); now && now->same_file(id_)) deleted = remove_name(path_);
  close_descriptor(fd_);
  fd_ = -1;
  return deleted;
}

void HeldFlag::leave() {
  close_descriptor(fd_);
  fd_ = -1;
}

std::int64_t max_busy_age_seconds(const Context& ctx) {
  const std::int64_t m = ctx.settings.max_busy_age;
  return m > 0 ? m * 60 : 0;
}

HeldFlag take_flag(Context& ctx, const std::string& flag, const std::string& temp,
                   std::int64_t stale_after, FlagRefusal* why) {
  auto refuse = [&](FlagRefusal r) {
    if (why) *why = r;
    return HeldFlag();
  };
  const std::string native_flag = path_for_create(flag);
  const std::string native_temp = path_for_create(temp);
  const std::time_t now = ctx.clock.wall_seconds();
  const long nanos = static_cast<long>(ctx.clock.wall_centis()) * 10'000'000L;

  const int fd = create_locked_file(native_temp, now, nanos);
  if (fd < 0) {
    const int e = errno;
    HeldFlag none = refuse(FlagRefusal::no_temp);
    errno = e;
    return none;
  }
  auto mine = identity_of(fd);
  auto give_up = [&](FlagRefusal r) {
    remove_name(native_temp);
    close_descriptor(fd);
    return refuse(r);
  };
  if (!mine) return give_up(FlagRefusal::no_temp);

  // A few rounds: a holder may release between our rename and our look at its flag.
  for (int round = 0; round < 4; ++round) {
    if (move_no_replace(native_temp, native_flag)) {
      if (why) *why = FlagRefusal::none;
      return HeldFlag(fd, native_flag, *mine);
    }
    const int other = open_no_follow(native_flag);
    if (other < 0) {
      if (errno == ENOENT) continue;
      break;
    }
    // The lock taken: a live task holds the flag.
    if (!try_lock_exclusive(other)) {
      close_descriptor(other);
      break;
    }
    auto theirs = identity_of(other);
    auto named = identity_of_path(native_flag);
    if (!theirs || !named || !named->same_file(*theirs)) {
      // The name moved on to another file meanwhile: look again.
      close_descriptor(other);
      continue;
    }
    const std::int64_t age = static_cast<std::int64_t>(now) - theirs->mtime_seconds;
    if (stale_after <= 0 || age <= stale_after) {
      close_descriptor(other);
      break;
    }
    log_msg(ctx, msg::kIgnoringMinutesOld, native_flag.c_str(), static_cast<unsigned long>(age / 60));
    // We hold the lock of the file the name stands for, so no task of ours is deleting or
    // replacing it: the name is removed exactly with the stale file. Another task may make
    // the flag in the gap; then it holds the flag and our rename fails.
    remove_name(native_flag);
    const bool got = move_no_replace(native_temp, native_flag);
    close_descriptor(other);
    if (got) {
      if (why) *why = FlagRefusal::none;
      return HeldFlag(fd, native_flag, *mine);
    }
    break;
  }
  return give_up(FlagRefusal::held);
}

std::string general_flag_name(const Context& ctx, const std::string& dir, const std::string& name,
                              const std::optional<std::string>& ext) {
  const std::string e = ext ? *ext : format("%02x", static_cast<unsigned>(ctx.run.task_number) & 0xffu);
  return dir + name + "." + e;
}

HeldFlag take_general_flag(Context& ctx, const std::string& dir, const std::string& name,
                           const std::optional<std::string>& ext, std::int64_t stale_after, FlagRefusal* why) {
  const std::string temp = dir + name + format(".$%02x", static_cast<unsigned>(ctx.run.task_number) & 0xffu);
  return take_flag(ctx, general_flag_name(ctx, dir, name, ext), temp, stale_after, why);
}

int create_flag(Context& ctx, const std::string& dir, const std::string& name,
                const std::optional<std::string>& ext, std::int64_t stale_after) {
  HeldFlag f = take_general_flag(ctx, dir, name, ext, stale_after);
  if (!f) return 1;
  f.leave();
  return 0;
}

int delete_flag(Context& ctx, const std::string& dir, const std::string& name,
                const std::optional<std::string>& ext) {
  auto path = find_existing(general_flag_name(ctx, dir, name, ext));
  if (!path) return -1;
  const int fd = open_no_follow(*path);
  if (fd < 0) return remove_name(*path) ? 0 : -1;
  int result = -1;
  if (try_lock_exclusive(fd)) {
    auto id = identity_of(fd);
    auto named = identity_of_path(*path);
    if (id && named && named->same_file(*id) && remove_name(*path)) result = 0;
  }
  close_descriptor(fd);
  return result;
}

}  // namespace sv
