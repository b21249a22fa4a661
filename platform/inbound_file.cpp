/*
 * Wraps POSIX file calls around one held directory descriptor. Names pass plain_name() first and
 * are then resolved relative to fd_, so open_dir() has to succeed before files can be reached;
 * until then fd_ is -1 and the calls fail. Descriptors handed out belong to the caller, who can
 * pass them to the free functions at the end and finish with fd_close().
 */
#include "platform/inbound_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sv {

namespace {

InboundStat from_stat(const struct stat& st) {
  InboundStat s;
  s.size = static_cast<std::uint64_t>(st.st_size);
  s.mtime = static_cast<std::int64_t>(st.st_mtime);
  s.regular = S_ISREG(st.st_mode);
  s.mode = static_cast<unsigned>(st.st_mode & 07777);
  return s;
}

// A name that stays inside the directory: one component, not "." or "..".
bool plain_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

}  // namespace

InboundDir::~InboundDir() { close_dir(); }

bool InboundDir::open_dir(const std::string& native_dir) {
  close_dir();
  fd_ = ::open(native_dir.empty() ? "." : native_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  return fd_ >= 0;
}

void InboundDir::close_dir() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

int InboundDir::create_new(const std::string& name) {
  if (!plain_name(name)) {
    errno = EINVAL;
    return -1;
  }
  // O_EXCL makes the check and the creation one step, and fails on a link of that name too; the
  // umask may narrow 0644.
  return ::openat(fd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
}

int InboundDir::open_existing(const std::string& name) {
  if (!plain_name(name)) {
    errno = EINVAL;
    return -1;
  }
  // O_NONBLOCK keeps the open from waiting on a device or pipe before fstat can turn it away; it
  // is cleared again once the file proves regular.
  int fd = ::openat(fd_, name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    // Set after the close, which could overwrite errno.
    errno = EINVAL;
    return -1;
  }
  ::fcntl(fd, F_SETFL, 0);
  return fd;
}

std::optional<InboundStat> InboundDir::entry_status(const std::string& name) const {
  if (!plain_name(name)) return std::nullopt;
  struct stat st {};
  // A link is reported as itself, with regular false.
  if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return from_stat(st);
}

bool InboundDir::remove(const std::string& name) {
  return plain_name(name) && ::unlinkat(fd_, name.c_str(), 0) == 0;
}

bool InboundDir::rename_entry(const std::string& from, const std::string& to, bool replace) {
  if (!plain_name(from) || !plain_name(to)) return false;
  if (replace) return ::renameat(fd_, from.c_str(), fd_, to.c_str()) == 0;
  if (::renameat2(fd_, from.c_str(), fd_, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  // These two mean the flag is not supported; another error, such as EEXIST for a taken name, is
  // final.
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without the flag: a hard link fails on an existing target.
  if (::linkat(fd_, from.c_str(), fd_, to.c_str(), 0) != 0) return false;
  ::unlinkat(fd_, from.c_str(), 0);
  return true;
}

std::optional<InboundStat> fd_stat(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return from_stat(st);
}

bool fd_set_times(int fd, std::int64_t seconds) {
  timespec t[2];
  t[0].tv_sec = t[1].tv_sec = static_cast<time_t>(seconds);
  t[0].tv_nsec = t[1].tv_nsec = 0;
  return ::futimens(fd, t) == 0;
}

bool fd_seek(int fd, std::uint64_t offset) {
  return ::lseek(fd, static_cast<off_t>(offset), SEEK_SET) == static_cast<off_t>(offset);
}

void fd_close(int fd) {
  if (fd >= 0) ::close(fd);
}

// The count may be below n before the end of the file, so a caller wanting exactly n bytes has to
// loop. Only EINTR is retried.
long fd_read(int fd, void* buf, std::size_t n) {
  for (;;) {
    ssize_t r = ::read(fd, buf, n);
    if (r >= 0) return static_cast<long>(r);
    if (errno != EINTR) return -1;
  }
}

}  // namespace sv
