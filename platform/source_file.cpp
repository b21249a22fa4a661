/*
 * Opens first and checks the type on the descriptor, so the file judged is the one handed back,
 * whatever happens to its name meanwhile. A symbolic link is followed to its target.
 */
#include "platform/source_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace sv {

std::FILE* open_regular_file(const std::string& native, FileIdentity* id) {
  int fd;
  // Without O_NONBLOCK the open of a FIFO waits for a writer.
  do {
    fd = ::open(native.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return nullptr;
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return nullptr;
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    return nullptr;
  }
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  // On success the stream owns the descriptor and the caller's fclose ends both; before that, each
  // failure path must close fd itself.
  std::FILE* f = ::fdopen(fd, "r");
  if (!f) {
    ::close(fd);
    return nullptr;
  }
  if (id) {
    id->device = static_cast<std::uint64_t>(st.st_dev);
    id->inode = static_cast<std::uint64_t>(st.st_ino);
    id->mtime_seconds = static_cast<std::int64_t>(st.st_mtim.tv_sec);
    id->mtime_nanos = st.st_mtim.tv_nsec;
    id->regular = true;
  }
  return f;
}

}  // namespace sv
