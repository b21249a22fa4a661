#pragma once
// Directory listings and file status at the speed of the file system: a directory is
// opened once, its names are read in large batches, and the files in it are looked at
// and opened relative to it, so no path is walked again for every file.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sv {

// What a status call tells about a file.
struct FileInfo {
  std::uint64_t size = 0;
  std::int64_t mtime_sec = 0;
  std::int32_t mtime_nsec = 0;
  std::uint64_t inode = 0;
  std::uint64_t device = 0;
  bool is_directory = false;
  bool is_regular = false;

  // The same file, unchanged as far as its size, time (to the nanosecond) and inode tell.
  bool same_version(const FileInfo& o) const {
    return size == o.size && mtime_sec == o.mtime_sec && mtime_nsec == o.mtime_nsec &&
           inode == o.inode && device == o.device;
  }
};

// Status of a native path (symbolic links followed); nullopt when it does not exist.
std::optional<FileInfo> file_info(const std::string& native_path);
// Status of an open descriptor.
std::optional<FileInfo> file_info_fd(int fd);

// One name of a listing. kind: what the directory entry says (it may not know).
struct DirName {
  enum Kind : std::uint8_t { kUnknown, kFile, kDirectory, kOther };
  std::string name;
  Kind kind = kUnknown;
};

// An open directory. Moves, never copies; closes itself.
class DirHandle {
 public:
  DirHandle() = default;
  explicit DirHandle(const std::string& native_dir);
  ~DirHandle();
  DirHandle(DirHandle&& o) noexcept : fd_(o.fd_), listed_(o.listed_) { o.fd_ = -1; }
  DirHandle& operator=(DirHandle&& o) noexcept;
  DirHandle(const DirHandle&) = delete;
  DirHandle& operator=(const DirHandle&) = delete;

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  // Every name but "." and "..", in directory order; false when the directory cannot be
  // read (names read until then stay in out).
  bool read_names(std::vector<DirName>& out) const;
  // The same names handed one at a time, so a large directory is held by nobody but the
  // caller; each returns false to stop the listing there (which still counts as read).
  bool for_each_name(const std::function<bool(std::string_view name, DirName::Kind kind)>& each) const;
  // Status of a name in the directory (links followed).
  std::optional<FileInfo> entry_status(const std::string& name) const;
  // Opens a regular file in the directory for reading, never waiting; -1 on failure.
  int open_read(const std::string& name) const;

 private:
  int fd_ = -1;
  mutable bool listed_ = false;  // read before: the next listing rewinds first
};

// The text of a short file read with one read into a buffer of its own; a file longer
// than the buffer is read whole into memory instead, with its lines cut at the line limit
// (so an endless line costs no memory). Callers that cut lines cut a short file's alike.
class ShortFileText {
 public:
  static constexpr std::size_t kBuffer = 16384;
  std::string_view text() const { return spilled_ ? std::string_view(spill_) : std::string_view(buf_, size_); }

 private:
  friend bool read_short_fd(int fd, ShortFileText& out, std::size_t max_bytes, std::size_t line_limit,
                            bool known_empty);
  char buf_[kBuffer];
  std::size_t size_ = 0;
  bool spilled_ = false;
  std::string spill_;
};
// Reads a file (at most max_bytes of a long one) into out, opened by name in an open
// directory or by native path; its status comes along when asked (a file it shows to be
// empty is not read). False when it cannot be opened or read, or is not a regular file.
bool read_short_file_at(const DirHandle& dir, const std::string& name, ShortFileText& out,
                        std::size_t max_bytes, std::size_t line_limit, FileInfo* info = nullptr);
bool read_short_native_file(const std::string& native_path, ShortFileText& out, std::size_t max_bytes,
                            std::size_t line_limit, FileInfo* info = nullptr);
// The same for a descriptor already open (read from its start).
bool read_short_fd(int fd, ShortFileText& out, std::size_t max_bytes, std::size_t line_limit,
                   bool known_empty = false);
// Bytes free to an ordinary user on the file system holding the native path.
std::optional<std::uint64_t> free_bytes(const std::string& native_path);
// Deletes a file by native path; false when it could not be deleted.
bool remove_native_file(const std::string& native_path);
}  // namespace sv
