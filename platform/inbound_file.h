#pragma once
// Files a remote sends us, made inside one directory: the directory is held open and
// every name is taken relative to it, links are never followed, and a new file never
// replaces one that is there.
#include <cstdint>
#include <optional>
#include <string>

namespace sv {

struct InboundStat {
  std::uint64_t size = 0;
  std::int64_t mtime = 0;
  bool regular = false;
  unsigned mode = 0;  // permission bits
};

class InboundDir {
 public:
  InboundDir() = default;
  ~InboundDir();
  InboundDir(const InboundDir&) = delete;
  InboundDir& operator=(const InboundDir&) = delete;

  // Opens a directory by its native path; false when it is not one.
  bool open_dir(const std::string& native_dir);
  void close_dir();
  bool is_open() const { return fd_ >= 0; }

  // A new file for writing; -1 when the name is taken (errno EEXIST) or cannot be made.
  int create_new(const std::string& name);
  // An existing regular file for reading and writing, positioned at its start.
  int open_existing(const std::string& name);
  // What is at the name, without following a link there.
  std::optional<InboundStat> entry_status(const std::string& name) const;
  bool remove(const std::string& name);
  // Renames within the directory; without replace an existing target is never touched.
  bool rename_entry(const std::string& from, const std::string& to, bool replace);

 private:
  int fd_ = -1;
};

// On an open descriptor: its size, time and kind; its modification (and access) time
// set to seconds since the epoch; a position set.
std::optional<InboundStat> fd_stat(int fd);
bool fd_set_times(int fd, std::int64_t seconds);
bool fd_seek(int fd, std::uint64_t offset);
void fd_close(int fd);
// Bytes of a file from the current position: what was read, 0 at the end, -1 on error.
long fd_read(int fd, void* buf, std::size_t n);

}  // namespace sv
