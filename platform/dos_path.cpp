/*
 * Turns names written with backslashes and in any letter case into paths that exist on a
 * case-sensitive file system, and does simple file work on them. Separators are converted first,
 * then the exact spelling is tried with one lstat, and directories are searched component by
 * component when that fails. Operations on a dos_name start from find_existing when the thing must
 * be there and from path_for_create when it is about to be made; functions taking a path, or from
 * and to, use it as given. No state is kept between calls, so an answer describes the disk at the
 * moment of the lookup.
 */
#include "platform/dos_path.h"
#include "platform/fd_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace sv {

std::string dos_to_native(std::string_view dos_name) {
  std::string s(dos_name);
  for (char& c : s)
    if (c == '\\') c = '/';
  return s;
}

namespace {

bool exists_exact(const std::string& p) {
  // lstat looks at the name itself, so a symbolic link counts as present even when its target is
  // gone.
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0;
}

// Finds one component in a directory without regard to case.
std::optional<std::string> match_in_dir(const std::string& dir, const std::string& comp) {
  // An empty dir means the current directory and adds no "./" to the result; a dir already ending
  // in '/', such as the root, gets no second slash.
  std::string exact = (dir.empty() ? comp : (dir.back() == '/' ? dir + comp : dir + "/" + comp));
  if (exists_exact(exact)) return exact;
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (!d) return std::nullopt;
  std::optional<std::string> found;
  // The first match readdir yields wins: with README and ReadMe on disk and readme asked for,
  // directory order decides.
  while (dirent* e = ::readdir(d)) {
    if (::strcasecmp(e->d_name, comp.c_str()) == 0) {
      found = (dir.empty() ? std::string(e->d_name)
                           : (dir.back() == '/' ? dir + e->d_name : dir + "/" + e->d_name));
      break;
    }
  }
  ::closedir(d);
  return found;
}

// Empty pieces are dropped, so "//a/b/" gives a and b with absolute set.
std::vector<std::string> split(const std::string& p, bool& absolute) {
  absolute = !p.empty() && p[0] == '/';
  std::vector<std::string> parts;
  std::string cur;
  for (char c : p) {
    if (c == '/') {
      if (!cur.empty()) parts.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) parts.push_back(cur);
  return parts;
}

// Resolves every component but (optionally) the last.
std::optional<std::string> resolve(const std::string& native, bool keep_last, bool& trailing) {
  trailing = !native.empty() && native.back() == '/';
  bool absolute = false;
  auto parts = split(native, absolute);
  // cur is the part resolved so far, in its on-disk spelling: "/MAIL/IN" grows from "/" to "/mail"
  // to "/mail/in" when the disk has lower-case names.
  std::string cur = absolute ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::string& comp = parts[i];
    bool last = i + 1 == parts.size();
    if (comp == "." || comp == "..") {
      cur = cur.empty() ? comp : (cur.back() == '/' ? cur + comp : cur + "/" + comp);
      continue;
    }
    if (last && keep_last) {
      auto m = match_in_dir(cur, comp);
      if (m) return m;
      return cur.empty() ? comp : (cur.back() == '/' ? cur + comp : cur + "/" + comp);
    }
    auto m = match_in_dir(cur, comp);
    if (!m) return std::nullopt;
    cur = *m;
  }
  if (cur.empty()) cur = ".";
  return cur;
}

}  // namespace

std::optional<std::string> find_existing(std::string_view dos_name) {
  std::string native = dos_to_native(dos_name);
  if (native.empty()) return std::nullopt;
  if (exists_exact(native)) return native;
  bool trailing = false;
  auto r = resolve(native, false, trailing);
  // The walk appends "." and ".." without looking, so the finished path is tested once more as a
  // whole.
  if (!r || !exists_exact(*r)) return std::nullopt;
  // split dropped the slash the caller wrote, so it is put back here.
  if (trailing && r->back() != '/') *r += '/';
  return r;
}

std::string path_for_create(std::string_view dos_name) {
  std::string native = dos_to_native(dos_name);
  bool trailing = false;
  auto dir_end = native.find_last_of('/');
  // A bare name is sought in the current directory, and an entry that differs in case is reused
  // rather than joined by a second one.
  if (dir_end == std::string::npos) {
    auto m = match_in_dir("", native);
    return m ? *m : native;
  }
  // For "IN/NEW.PKT" dir becomes "IN/" and last becomes "NEW.PKT".
  std::string dir = native.substr(0, dir_end + 1);
  std::string last = native.substr(dir_end + 1);
  std::string rdir = dir;
  if (!exists_exact(dir)) {
    auto r = resolve(dir, false, trailing);
    // A directory that cannot be found leaves rdir as written, so the failure shows in the
    // caller's open or mkdir.
    if (r) rdir = *r + "/";
  }
  if (last.empty()) return rdir;
  // The slash is cut off for the search except at the root, where an empty string would mean the
  // current directory.
  auto m = match_in_dir(rdir == "/" ? "/" : rdir.substr(0, rdir.size() - 1), last);
  return m ? *m : rdir + last;
}

std::optional<FileStat> stat_file(std::string_view dos_name) {
  auto p = find_existing(dos_name);
  if (!p) return std::nullopt;
  struct stat st{};
  // stat follows links where the lookup did not, so a dangling link is found above yet fails here.
  if (::stat(p->c_str(), &st) != 0) return std::nullopt;
  FileStat fs;
  fs.size = static_cast<std::uint64_t>(st.st_size);
  fs.mtime = static_cast<std::int64_t>(st.st_mtime);
  fs.is_directory = S_ISDIR(st.st_mode);
  return fs;
}

bool file_exists(std::string_view dos_name) {
  auto s = stat_file(dos_name);
  return s && !s->is_directory;
}

bool directory_exists(std::string_view dos_name) {
  auto s = stat_file(dos_name);
  return s && s->is_directory;
}

bool rename_no_replace(const std::string& from, const std::string& to) {
  // A hard link fails when the target exists, which is the DOS rename rule.
  if (::link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
    return true;
  }
  // An existing target settles the matter; any other link error goes on to the second attempt
  // where RENAME_NOREPLACE is defined.
  if (errno == EEXIST) return false;
  // File systems without hard links: renameat2 with RENAME_NOREPLACE.
#ifdef RENAME_NOREPLACE
  return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0;
#else
  return false;
#endif
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> file_identity(const std::string& path) {
  struct stat st{};
  // Because stat follows links, a link and its target give the same pair, as do two hard links to
  // one file.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return std::pair<std::uint64_t, std::uint64_t>{static_cast<std::uint64_t>(st.st_dev),
                                                 static_cast<std::uint64_t>(st.st_ino)};
}

bool write_file_atomic(const std::string& path, std::string_view contents, bool* created) {
  // The temporary stands beside the target because rename cannot cross file systems.
  std::string tmp = path + ".tmp" + std::to_string(::getpid());
  // Made new, never through a link planted under its name; one left by a crash goes first.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0 && errno == EEXIST && ::unlink(tmp.c_str()) == 0)
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (created) *created = fd >= 0;
  if (fd < 0) return false;
  bool ok = write_all(fd, contents.data(), contents.size());
  // Synced before the rename, so the name is not switched to contents that may not have reached
  // the disk.
  if (ok && ::fsync(fd) != 0) ok = false;
  if (::close(fd) != 0) ok = false;
  // The rename replaces a link at the target's name itself, never what it points to.
  if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) ok = false;
  if (!ok) ::unlink(tmp.c_str());
  return ok;
}

bool make_directory(std::string_view dos_name, unsigned mode) {
  // If the name already matches something in another case, mkdir is given that spelling and fails
  // instead of making a near-duplicate.
  return ::mkdir(path_for_create(dos_name).c_str(), static_cast<mode_t>(mode)) == 0;
}

bool remove_directory(std::string_view dos_name) {
  auto p = find_existing(dos_name);
  return p && ::rmdir(p->c_str()) == 0;
}

bool create_empty_file(std::string_view dos_name) {
  // Never waits on a FIFO planted at the name, never writes through a link.
  const int fd = regular_file_only(::open(path_for_create(dos_name).c_str(),
                                          O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0644));
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

bool remove_file(std::string_view dos_name) {
  auto p = find_existing(dos_name);
  // For a symbolic link, the link goes and its target stays.
  return p && ::unlink(p->c_str()) == 0;
}

}  // namespace sv
