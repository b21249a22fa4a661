/*
 * Wraps descriptor calls so that callers get plain answers: transfers carry on after
 * interruptions, openers set close-on-exec, and the commit functions push data to disk. Openers
 * meant for plain files open without blocking and pass the result to regular_file_only, which
 * returns it in blocking mode or closes it. A descriptor that is returned belongs to the caller,
 * who must close it.
 */
#include "platform/fd_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace sv {

bool write_all(int fd, const void* data, std::size_t n) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  while (n > 0) {
    const ssize_t put = ::write(fd, p, n);
    if (put < 0 && errno == EINTR) continue;
    // A write that takes nothing counts as failure, since repeating it might never end.
    if (put <= 0) return false;
    p += put;
    n -= static_cast<std::size_t>(put);
  }
  return true;
}

void close_fd(int fd) {
  if (fd >= 0) ::close(fd);
}

bool read_exact_at(int fd, void* buf, std::size_t n, off_t at) {
  auto* p = static_cast<std::uint8_t*>(buf);
  while (n > 0) {
    // pread leaves the file position alone, so sequential reads on the same descriptor are not
    // disturbed.
    const ssize_t got = ::pread(fd, p, n, at);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    at += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

long read_some(int fd, void* buf, std::size_t n) {
  for (;;) {
    const ssize_t got = ::read(fd, buf, n);
    if (got < 0 && errno == EINTR) continue;
    return static_cast<long>(got);
  }
}

bool close_checked(int fd) { return fd >= 0 && ::close(fd) == 0; }

int open_append(const std::string& native, bool truncate) {
  const int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | (truncate ? O_TRUNC : 0);
  return ::open(native.c_str(), flags, 0644);
}

int regular_file_only(int fd) {
  // A failed open passes through with its own errno, which lets the openers nest ::open as the
  // argument.
  if (fd < 0) return fd;
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    // Set after the close, which could change errno itself.
    errno = kNotRegularFile;
    return -1;
  }
  const int fl = ::fcntl(fd, F_GETFL);
  // Clearing this one bit keeps the other status flags, such as O_APPEND.
  if (fl >= 0 && (fl & O_NONBLOCK)) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

int open_append_regular(const std::string& native) {
  return regular_file_only(
      ::open(native.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK, 0644));
}

int open_read(const std::string& native) {
  // There is no O_NOFOLLOW here, so a symbolic link to a regular file can be read.
  return regular_file_only(::open(native.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
}

int open_write_new(const std::string& native, unsigned mode) {
  return regular_file_only(::open(native.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK,
                                  static_cast<mode_t>(mode)));
}

int open_create_exclusive(const std::string& native, unsigned mode) {
  // O_EXCL means success always yields a newly made regular file, so regular_file_only is not
  // needed.
  return ::open(native.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
}

int open_flags(const std::string& native, int flags) {
  // Whatever writes never goes through a link planted at the name.
  if ((flags & O_ACCMODE) != O_RDONLY) flags |= O_NOFOLLOW;
  return regular_file_only(::open(native.c_str(), flags | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0644));
}

bool truncate_fd(int fd, std::uint64_t length) { return ::ftruncate(fd, static_cast<off_t>(length)) == 0; }

bool commit_data(int fd, bool unsupported_ok) {
  if (fd < 0) return false;
  // fdatasync may leave out metadata such as timestamps, which commit_all writes too.
  if (::fdatasync(fd) == 0) return true;
  return unsupported_ok && (errno == EINVAL || errno == EROFS);
}

bool commit_all(int fd) { return fd >= 0 && ::fsync(fd) == 0; }

bool commit_directory(const std::string& native_dir) {
  // Directories cannot be opened for writing; a read-only descriptor is enough for fsync.
  const int fd = ::open(native_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

std::optional<std::uint64_t> fd_size(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

std::optional<unsigned> fd_mode(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  // The mask drops the file type bits: 0100644 becomes 0644.
  return static_cast<unsigned>(st.st_mode & 07777);
}

bool set_fd_mode(int fd, unsigned mode) { return ::fchmod(fd, static_cast<mode_t>(mode)) == 0; }

}  // namespace sv
