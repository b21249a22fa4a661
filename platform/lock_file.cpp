/*
 * Wraps open, flock, stat and futimens so that a file can be claimed by name and recognised later.
 * The lock belongs to the open file, not to the process, and lasts until unlock_fd or the close of
 * the last copy of the descriptor. Callers own the descriptors returned here and end them with
 * close_descriptor.
 */
#include "platform/lock_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/dos_path.h"

namespace sv {

namespace {

FileIdentity from_stat(const struct stat& st) {
  FileIdentity id;
  id.device = static_cast<std::uint64_t>(st.st_dev);
  id.inode = static_cast<std::uint64_t>(st.st_ino);
  id.mtime_seconds = static_cast<std::int64_t>(st.st_mtim.tv_sec);
  id.mtime_nanos = st.st_mtim.tv_nsec;
  id.regular = S_ISREG(st.st_mode);
  return id;
}

}  // namespace

int create_locked_file(const std::string& native, std::time_t seconds, long nanos) {
  int fd;
  do {
    fd = ::open(native.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  struct stat st{};
  // A private name that is something else than a plain file (a planted FIFO, a device)
  // must not become a flag.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return -1;
  }
  // Done through the descriptor, so the time lands on the file just locked even if its name has
  // since gone to another.
  set_times(fd, seconds, nanos);
  return fd;
}

int open_no_follow(const std::string& native) {
  int fd;
  do {
    // O_NONBLOCK keeps a FIFO under this name from stalling the open. The type is not checked
    // here; identity_of reports it in regular.
    fd = ::open(native.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

bool try_lock_exclusive(int fd) {
  int r;
  do {
    // A lock held elsewhere fails with EWOULDBLOCK, which ends the loop with false; only EINTR
    // tries again.
    r = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (r != 0 && errno == EINTR);
  return r == 0;
}

bool try_lock_shared(int fd) {
  int r;
  do {
    r = ::flock(fd, LOCK_SH | LOCK_NB);
  } while (r != 0 && errno == EINTR);
  return r == 0;
}

void lock_exclusive_wait(int fd) {
  while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
}

void unlock_fd(int fd) { ::flock(fd, LOCK_UN); }

std::optional<FileIdentity> identity_of(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return from_stat(st);
}

std::optional<FileIdentity> identity_of_path(const std::string& native) {
  struct stat st{};
  // lstat gives a link its own inode and regular false, so same_file against identity_of shows
  // whether the name still leads to the open file.
  if (::lstat(native.c_str(), &st) != 0) return std::nullopt;
  return from_stat(st);
}

bool set_times(int fd, std::time_t seconds, long nanos) {
  timespec t{};
  t.tv_sec = seconds;
  t.tv_nsec = nanos;
  timespec both[2] = {t, t};
  return ::futimens(fd, both) == 0;
}

bool move_no_replace(const std::string& from, const std::string& to) { return rename_no_replace(from, to); }

bool remove_name(const std::string& native) { return ::unlink(native.c_str()) == 0; }

void close_descriptor(int fd) {
  if (fd >= 0) ::close(fd);
}

}  // namespace sv
