#pragma once
// The system calls under the flag files of the mailer: a private file created in place
// and locked, an existing flag opened without following links, the advisory lock that
// tells a live holder from a dead one, and the identity that tells one file from the
// next that took its name.
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

namespace sv {

// Which file a name stood for, and its time.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t mtime_seconds = 0;
  long mtime_nanos = 0;
  bool regular = false;

  bool same_file(const FileIdentity& o) const { return device == o.device && inode == o.inode; }
};

// Creates (or empties) a file of ours at the native path, never through a link, locks it
// exclusively and gives it the time. The descriptor, or -1.
int create_locked_file(const std::string& native, std::time_t seconds, long nanos);
// Opens an existing file for reading without following a link; -1 when it cannot.
int open_no_follow(const std::string& native);
// The advisory lock of a descriptor, not waiting: false when another open file holds it.
bool try_lock_exclusive(int fd);
// The same, shared (readers beside readers).
bool try_lock_shared(int fd);
// Waits for the exclusive advisory lock, and gives it back.
void lock_exclusive_wait(int fd);
void unlock_fd(int fd);
std::optional<FileIdentity> identity_of(int fd);
// The file the name stands for now (a link itself, not its target); nullopt when none.
std::optional<FileIdentity> identity_of_path(const std::string& native);
bool set_times(int fd, std::time_t seconds, long nanos);
// Links the file to a second name that must not exist yet (no-replace), then removes
// the first name. False when the target exists or the link fails otherwise.
bool move_no_replace(const std::string& from, const std::string& to);
bool remove_name(const std::string& native);
void close_descriptor(int fd);

}  // namespace sv
