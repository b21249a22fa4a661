#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "svutil/language_compiler.h"
#include "platform/dir_list.h"
#include "platform/fd_io.h"
#include "platform/file_ops.h"

namespace sv {
namespace {

// The temporary copy sits beside the executable, so the final rename stays on one
// file system and never leaves a half-written executable behind.
std::string temp_beside(const std::string& exe) {
  const std::size_t slash = exe.rfind('/');
  return (slash == std::string::npos ? std::string() : exe.substr(0, slash + 1)) + "$$SORV$$.TMP";
}



class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    close_fd(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool close_file() {
    const int fd = fd_;
    fd_ = -1;
    return close_checked(fd);
  }

 private:
  int fd_;
};

int open_error(ConsoleOut& out, const std::string& name, int err) {
  out.write_error(format("Error opening %s: %s\n", name.c_str(), std::strerror(err)));
  return kSvutilUsage;
}

// The file the path resolves to: a link to the executable has its target patched, and
// stays a link.
std::string real_file(const std::string& path) {
  char* r = ::realpath(path.c_str(), nullptr);
  if (!r) return path;
  std::string s(r);
  std::free(r);
  return s;
}

}  // namespace

int lng_patch(const std::string& exe_named, const std::string& table, ConsoleOut& out) {
  Fd in(open_read(exe_named));
  if (in.get() < 0) return open_error(out, exe_named, errno);
  const std::string exe = real_file(exe_named);
  Fd tab(open_read(table));
  if (tab.get() < 0) return open_error(out, table, errno);

  const auto exe_size_read = fd_size(in.get());
  const auto exe_mode = fd_mode(in.get());
  if (!exe_size_read || !exe_mode) return open_error(out, exe, errno);
  const auto tab_size = fd_size(tab.get());
  if (!tab_size) return open_error(out, table, errno);
  const off_t exe_size = static_cast<off_t>(*exe_size_read);
  // The trailer's length is 16 bits wide.
  if (*tab_size > kMaxLanguageBlock) {
    out.write_error(format("Language file %s has %ld bytes, more than %d\n", table.c_str(),
                           static_cast<long>(*tab_size), static_cast<int>(kMaxLanguageBlock)));
    return kSvutilBadSource;
  }
  std::vector<std::uint8_t> block(static_cast<std::size_t>(*tab_size));
  if (!block.empty() && !read_exact_at(tab.get(), block.data(), block.size(), 0)) {
    out.write_error(format("Error reading %s: %s\n", table.c_str(), std::strerror(errno ? errno : EIO)));
    return kSvutilBadSource;
  }
  // Only a table the mailer can read goes behind it: anything else would stop it starting.
  if (!read_language_block(block.data(), block.size())) {
    out.write_error(format("%s is not a compiled language file\n", table.c_str()));
    return kSvutilBadSource;
  }

  // Keep everything before an older block found by its trailer.
  off_t keep = exe_size;
  std::uint8_t tail[kLanguageTrailerSize];
  if (exe_size >= static_cast<off_t>(kLanguageTrailerSize) &&
      read_exact_at(in.get(), tail, sizeof tail, exe_size - static_cast<off_t>(sizeof tail)) &&
      std::memcmp(tail + 2, kLanguageTrailer.data(), kLanguageTrailer.size()) == 0) {
    const off_t old = tail[0] | (tail[1] << 8);
    if (old + static_cast<off_t>(kLanguageTrailerSize) <= exe_size)
      keep = exe_size - static_cast<off_t>(kLanguageTrailerSize) - old;
  }

  const std::string temp = temp_beside(exe);
  // Made new: a file or a link planted under the temporary's name is never written through.
  Fd tmp(open_create_exclusive(temp, 0600));
  if (tmp.get() < 0) return open_error(out, temp, errno);
  auto fail = [&](int err) {
    out.write_error(format("Error writing %s: %s\n", temp.c_str(), std::strerror(err ? err : EIO)));
    remove_native_file(temp);
    return kSvutilBadOutput;
  };

  std::vector<std::uint8_t> buf(1 << 16);
  for (off_t at = 0; at < keep;) {
    const std::size_t n = static_cast<std::size_t>(std::min<off_t>(keep - at, static_cast<off_t>(buf.size())));
    if (!read_exact_at(in.get(), buf.data(), n, at)) {
      const int err = errno ? errno : EIO;
      out.write_error(format("Error reading %s: %s\n", exe.c_str(), std::strerror(err)));
      remove_native_file(temp);
      return kSvutilBadOutput;
    }
    if (!write_all(tmp.get(), buf.data(), n)) return fail(errno);
    at += static_cast<off_t>(n);
  }
  const std::uint8_t trailer[kLanguageTrailerSize] = {
      static_cast<std::uint8_t>(block.size() & 0xFF), static_cast<std::uint8_t>(block.size() >> 8),
      kLanguageTrailer[0], kLanguageTrailer[1], kLanguageTrailer[2], kLanguageTrailer[3]};
  if (!write_all(tmp.get(), block.data(), block.size()) ||
      !write_all(tmp.get(), trailer, sizeof trailer))
    return fail(errno);
  // The new executable keeps the old one's permissions.
  if (!set_fd_mode(tmp.get(), *exe_mode)) return fail(errno);
  if (!commit_all(tmp.get())) return fail(errno);
  if (!tmp.close_file()) return fail(errno);
  if (!rename_file(temp, exe)) return fail(errno);
  return kSvutilOk;
}

}  // namespace sv
