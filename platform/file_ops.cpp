/*
 * Appends part of one file to another with rollback, and adds helpers for renaming, stamping,
 * private directories and bounded reads. append_file_range first saves the bytes it will
 * overwrite, then writes the patch, copies the source and syncs; a failure during those steps
 * leads to the saved bytes being written back. Descriptors sit in Fd, so early returns close them.
 * Paths are used exactly as given, with no search for other letter cases.
 */
#include "platform/file_ops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform/fd_io.h"

namespace sv {

namespace {

// Owns one descriptor and closes it on destruction; copying is barred so that two objects never
// close the same one.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool close_checked() {
    int fd = fd_;
    // Cleared before the close, so the destructor cannot close the number again after it has been
    // reused for another file.
    fd_ = -1;
    return fd < 0 || ::close(fd) == 0;
  }

 private:
  int fd_;
};

bool pwrite_all(int fd, const void* data, std::size_t n, off_t at) {
  const auto* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t w = ::pwrite(fd, p, n, at);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
    at += w;
  }
  return true;
}

}  // namespace

bool append_file_range(const AppendRequest& q) {
  Fd src(::open(q.source.c_str(), O_RDONLY | O_CLOEXEC));
  if (src.get() < 0) return false;
  // Read access is needed to save the old bytes, and without O_CREAT a missing target is a
  // failure.
  Fd dst(::open(q.target.c_str(), O_RDWR | O_CLOEXEC));
  if (dst.get() < 0) return false;
  struct stat st{};
  if (::fstat(dst.get(), &st) != 0) return false;
  const auto old_size = static_cast<std::uint64_t>(st.st_size);
  // Checked first because the unsigned subtraction below would wrap. With an old size of 1000 and
  // an overwrite of 2, start is 998 and the first appended byte lands there.
  if (q.target_overwrite > old_size) return false;
  const std::uint64_t start = old_size - q.target_overwrite;
  // What the append overwrites, to put back on failure.
  std::string old_tail(static_cast<std::size_t>(q.target_overwrite), '\0');
  if (!old_tail.empty() && !read_exact_at(dst.get(), old_tail.data(), old_tail.size(), static_cast<off_t>(start)))
    return false;
  // The patch must lie wholly inside the existing target, or this read hits the end of the file
  // and fails. Nothing has been written yet, so the returns up to here need no rollback.
  std::string old_patch(q.patch.size(), '\0');
  if (!q.patch.empty() &&
      !read_exact_at(dst.get(), old_patch.data(), old_patch.size(), static_cast<off_t>(q.patch_offset)))
    return false;

  // A supplied writer handles the source bytes alone; the patch and the rollback go through
  // pwrite_all.
  const AppendWriter& write = q.writer ? q.writer : AppendWriter(write_all);
  bool ok = q.patch.empty() || pwrite_all(dst.get(), q.patch.data(), q.patch.size(), static_cast<off_t>(q.patch_offset));
  // The copy loop works at the current file positions, which pwrite_all does not move, so both are
  // set here.
  ok = ok && ::lseek(dst.get(), static_cast<off_t>(start), SEEK_SET) >= 0 &&
       ::lseek(src.get(), static_cast<off_t>(q.source_offset), SEEK_SET) >= 0;
  std::vector<char> buf(64 * 1024);
  while (ok) {
    ssize_t n = ::read(src.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    // Zero is the end of the source and leaves ok true; for an error ok has just been cleared.
    if (n <= 0) break;
    ok = write(dst.get(), buf.data(), static_cast<std::size_t>(n));
  }
  if (ok) ok = ::fsync(dst.get()) == 0;
  // Cutting to start drops the appended bytes, and writing old_tail back restores the length: 998
  // plus 2 is 1000 again.
  if (!ok) {
    // Back to the bytes the target had: its length, its tail and its header.
    if (::ftruncate(dst.get(), static_cast<off_t>(start)) == 0 && !old_tail.empty())
      pwrite_all(dst.get(), old_tail.data(), old_tail.size(), static_cast<off_t>(start));
    if (!old_patch.empty()) pwrite_all(dst.get(), old_patch.data(), old_patch.size(), static_cast<off_t>(q.patch_offset));
    ::fsync(dst.get());
    return false;
  }
  return dst.close_checked();
}

bool rename_file(const std::string& from, const std::string& to) {
  return ::rename(from.c_str(), to.c_str()) == 0;
}

bool touch_file_at(const std::string& native_path, std::time_t when) {
  // Never through a link planted at the name, and never anything but a plain file (a FIFO
  // would hold the open, a device would take the stamp).
  Fd fd(::open(native_path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
  if (fd.get() < 0) return false;
  struct stat st {};
  // fstat asks about the descriptor already open, so the file checked is the very one that gets
  // stamped.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = when;
  times[0].tv_nsec = times[1].tv_nsec = 0;
  if (::futimens(fd.get(), times) != 0) return false;
  return fd.close_checked();
}

std::optional<std::string> make_private_dir(const std::string& prefix) {
  // mkdtemp replaces the six X characters in place, so name itself becomes the result.
  std::string name = prefix + "XXXXXX";
  if (!::mkdtemp(name.data())) return std::nullopt;
  return name;
}

bool ensure_private_dir(const std::string& native_dir) {
  // EEXIST is not yet success: the lstat below decides, and it sees a link as a link rather than
  // as the directory behind it.
  if (::mkdir(native_dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st{};
  return ::lstat(native_dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

bool remove_empty_dir(const std::string& native_dir) { return ::rmdir(native_dir.c_str()) == 0; }

std::string read_file_bytes(const std::string& native_path, std::uint64_t offset, std::size_t max) {
  Fd fd(open_read(native_path));
  std::string out;
  if (fd.get() < 0) return out;
  out.resize(max);
  std::size_t got = 0;
  while (got < max) {
    ssize_t n = ::pread(fd.get(), out.data() + got, max - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    // An error midway ends the loop just as the end of the file does, and the bytes read so far
    // are returned.
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

}  // namespace sv
