#pragma once
// The flag files through which the tasks of one system (one per line, possibly on several
// machines sharing directories) exclude each other: the rescan lock, the busy flags of the
// nodes, and the request flags. One primitive makes them all.
//
// A flag is made by creating a file under a name private to the task and renaming it
// onto the shared name with a rename that never replaces: of two tasks racing for a flag
// exactly one gets it. While a task holds a flag it keeps the file open under an advisory
// lock, so another task tells a live holder (the lock is taken) from a dead one or from a
// flag another program left (the lock is free). Only a flag whose lock is free is judged
// by its age, and it is taken over only while the taker holds its lock and the name still
// stands for that very file: a fresh flag is never deleted by a task that does not hold it.
#include <cstdint>
#include <optional>
#include <string>

#include "platform/lock_file.h"

namespace sv {

struct Context;

// A flag this task holds. Dropping the handle releases the flag.
class HeldFlag {
 public:
  HeldFlag() = default;
  HeldFlag(int fd, std::string native_path, FileIdentity id)
      : fd_(fd), path_(std::move(native_path)), id_(id) {}
  HeldFlag(HeldFlag&& o) noexcept { *this = std::move(o); }
  HeldFlag& operator=(HeldFlag&& o) noexcept;
  HeldFlag(const HeldFlag&) = delete;
  HeldFlag& operator=(const HeldFlag&) = delete;
  ~HeldFlag() { release(); }

  bool held() const { return fd_ >= 0; }
  explicit operator bool() const { return held(); }
  // The flag's native path.
  const std::string& path() const { return path_; }
  // Sets the flag's time to now, so that a holder stays fresh also where the file system
  // shares no locks between machines.
  void refresh(Context& ctx);
  // Deletes the flag while the name still stands for our file, then drops the lock. True
  // when the flag was deleted.
  bool release();
  // Drops the lock and leaves the file (a request flag that others consume).
  void leave();

 private:
  int fd_ = -1;
  std::string path_;
  FileIdentity id_;
};

// What take_flag found when it did not get the flag.
enum class FlagRefusal {
  none,      // the flag was taken
  held,      // another task holds it, or it is not older than the limit
  no_temp,   // the private temporary could not be made
};

// The primitive. Makes the flag `flag` through the private temporary `temp` (both as the
// mailer spells them; the temporary must carry the task's number). A flag that exists is
// taken over when no live holder locks it and it is older than stale_after seconds
// (0 or less: never), with the log line ":Ignoring %s. It is %lu minutes old.". Flag times
// follow the mailer's clock, so that every task judges them on one scale.
HeldFlag take_flag(Context& ctx, const std::string& flag, const std::string& temp,
                   std::int64_t stale_after, FlagRefusal* why = nullptr);

// MaxBusyAge in seconds (0: flags are never taken over), computed without overflow.
std::int64_t max_busy_age_seconds(const Context& ctx);

// General flags "%s%s.%s" (directory ending in its separator, name, extension; without an
// extension the task number as "%02x"), made through the temporary "%s%s.$%02x".
std::string general_flag_name(const Context& ctx, const std::string& dir, const std::string& name,
                              const std::optional<std::string>& ext);
// A refusal of kind no_temp leaves the system's reason in errno.
HeldFlag take_general_flag(Context& ctx, const std::string& dir, const std::string& name,
                           const std::optional<std::string>& ext, std::int64_t stale_after,
                           FlagRefusal* why = nullptr);
// A request flag: 0 when this call made it (it is left on disk for others to find),
// non-zero when it exists already or could not be made.
int create_flag(Context& ctx, const std::string& dir, const std::string& name,
                const std::optional<std::string>& ext = std::nullopt, std::int64_t stale_after = 0);
// Deletes a flag that no live task holds: 0 when deleted, non-zero otherwise (missing, or
// held by a task; a flag this task holds is released through its handle).
int delete_flag(Context& ctx, const std::string& dir, const std::string& name,
                const std::optional<std::string>& ext = std::nullopt);

}  // namespace sv
