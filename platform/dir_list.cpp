#include "platform/dir_list.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/fd_io.h"

namespace sv {

namespace {

FileInfo from_stat(const struct stat& st) {
  FileInfo f;
  f.size = static_cast<std::uint64_t>(st.st_size);
  f.mtime_sec = static_cast<std::int64_t>(st.st_mtim.tv_sec);
  f.mtime_nsec = static_cast<std::int32_t>(st.st_mtim.tv_nsec);
  f.inode = static_cast<std::uint64_t>(st.st_ino);
  f.device = static_cast<std::uint64_t>(st.st_dev);
  f.is_directory = S_ISDIR(st.st_mode);
  f.is_regular = S_ISREG(st.st_mode);
  return f;
}

DirName::Kind kind_of(unsigned char d_type) {
  switch (d_type) {
    case DT_REG: return DirName::kFile;
    case DT_DIR: return DirName::kDirectory;
    case DT_UNKNOWN:
    case DT_LNK: return DirName::kUnknown;  // a link is judged by what it points at
    default: return DirName::kOther;
  }
}

}  // namespace

std::optional<FileInfo> file_info(const std::string& native_path) {
  struct stat st{};
  if (::stat(native_path.empty() ? "." : native_path.c_str(), &st) != 0) return std::nullopt;
  return from_stat(st);
}

std::optional<FileInfo> file_info_fd(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return from_stat(st);
}

DirHandle::DirHandle(const std::string& native_dir)
    : fd_(::open(native_dir.empty() ? "." : native_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}

DirHandle::~DirHandle() {
  if (fd_ >= 0) ::close(fd_);
}

DirHandle& DirHandle::operator=(DirHandle&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    listed_ = o.listed_;
    o.fd_ = -1;
  }
  return *this;
}

bool DirHandle::read_names(std::vector<DirName>& out) const {
  return for_each_name([&](std::string_view name, DirName::Kind kind) {
    out.push_back(DirName{std::string(name), kind});
    return true;
  });
}

bool DirHandle::for_each_name(const std::function<bool(std::string_view name, DirName::Kind kind)>& each) const {
  if (fd_ < 0) return false;
  // The listing starts from the beginning every time.
  if (listed_ && ::lseek(fd_, 0, SEEK_SET) != 0) return false;
  listed_ = true;
  alignas(8) char buf[32768];
  for (;;) {
    ssize_t n = ::getdents64(fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    for (ssize_t at = 0; at < n;) {
      const auto* d = reinterpret_cast<const struct dirent64*>(buf + at);
      if (d->d_reclen == 0 || at + d->d_reclen > n) return false;
      at += d->d_reclen;
      const char* name = d->d_name;
      if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
      if (!each(std::string_view(name), kind_of(d->d_type))) return true;
    }
  }
}

std::optional<FileInfo> DirHandle::entry_status(const std::string& name) const {
  struct stat st{};
  if (fd_ < 0 || ::fstatat(fd_, name.c_str(), &st, 0) != 0) return std::nullopt;
  return from_stat(st);
}

int DirHandle::open_read(const std::string& name) const {
  if (fd_ < 0) return -1;
  return regular_file_only(::openat(fd_, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
}

namespace {

// Reads a whole file from its start (at most max_bytes; a longer file is cut); with a line
// limit, each line keeps at most that many characters (the rest is dropped while reading).
bool read_whole_fd(int fd, std::string& out, std::size_t max_bytes, std::size_t line_limit) {
  out.clear();
  char buf[16384];
  std::size_t at = 0;
  std::size_t in_line = 0;  // characters of the current line kept so far
  while (out.size() < max_bytes) {
    std::size_t want = sizeof buf;
    if (line_limit == 0) want = std::min(want, max_bytes - out.size());
    ssize_t n = ::pread(fd, buf, want, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    if (line_limit == 0) {
      out.append(buf, static_cast<std::size_t>(n));
    } else {
      // Each line keeps its first line_limit characters; the rest of a long line is
      // dropped as it is read, so an endless line costs no memory.
      for (ssize_t i = 0; i < n && out.size() < max_bytes; ++i) {
        if (buf[i] == '\n') {
          out += '\n';
          in_line = 0;
        } else if (in_line < line_limit) {
          out += buf[i];
          ++in_line;
        }
      }
    }
    at += static_cast<std::size_t>(n);
    // A regular file reads short only at its end.
    if (static_cast<std::size_t>(n) < want) break;
  }
  return true;
}

}  // namespace

bool read_short_fd(int fd, ShortFileText& out, std::size_t max_bytes, std::size_t line_limit, bool known_empty) {
  out.size_ = 0;
  out.spilled_ = false;
  out.spill_.clear();
  if (known_empty) return true;
  const std::size_t want = std::min(sizeof out.buf_, max_bytes);
  ssize_t n;
  do n = ::pread(fd, out.buf_, want, 0);
  while (n < 0 && errno == EINTR);
  if (n < 0) return false;
  // A regular file reads short only at its end.
  if (static_cast<std::size_t>(n) < sizeof out.buf_) {
    out.size_ = static_cast<std::size_t>(n);
    return true;
  }
  out.spilled_ = true;
  return read_whole_fd(fd, out.spill_, max_bytes, line_limit);
}

namespace {

// A list is read once and closed, so the descriptor stays as it was opened (never
// waiting): one status call tells that it is a regular file and gives its status.
bool read_short_open_fd(int fd, ShortFileText& out, std::size_t max_bytes, std::size_t line_limit, FileInfo* info) {
  if (fd < 0) return false;
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    errno = kNotRegularFile;
    return false;
  }
  if (info) *info = from_stat(st);
  const bool ok = read_short_fd(fd, out, max_bytes, line_limit, st.st_size == 0);
  ::close(fd);
  return ok;
}

}  // namespace

bool read_short_file_at(const DirHandle& dir, const std::string& name, ShortFileText& out,
                        std::size_t max_bytes, std::size_t line_limit, FileInfo* info) {
  if (!dir.ok()) return false;
  return read_short_open_fd(::openat(dir.fd(), name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK), out,
                            max_bytes, line_limit, info);
}

bool read_short_native_file(const std::string& native_path, ShortFileText& out, std::size_t max_bytes,
                            std::size_t line_limit, FileInfo* info) {
  return read_short_open_fd(::open(native_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK), out,
                            max_bytes, line_limit, info);
}

std::optional<std::uint64_t> free_bytes(const std::string& native_path) {
  struct statvfs vfs{};
  if (::statvfs(native_path.c_str(), &vfs) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(vfs.f_bavail) * static_cast<std::uint64_t>(vfs.f_frsize);
}

bool remove_native_file(const std::string& native_path) { return ::unlink(native_path.c_str()) == 0; }

}  // namespace sv
