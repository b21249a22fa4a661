#pragma once
// Whole reads and writes on a descriptor, riding over interrupted and short calls.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace sv {

// Writes all n bytes; false on any error.
bool write_all(int fd, const void* data, std::size_t n);
// Closes a descriptor (an interrupted close is not retried: the descriptor is gone).
void close_fd(int fd);
// Reads exactly n bytes at an offset; false on an error or an early end of file.
bool read_exact_at(int fd, void* buf, std::size_t n, off_t at);
// Reads what is there, up to n bytes (an interrupted read is retried); 0 at the end of
// the file, -1 on an error.
long read_some(int fd, void* buf, std::size_t n);
// Closes a descriptor; false when the close reported an error (written data may be lost).
bool close_checked(int fd);

// Opens a native path for appending, created (0644) when missing and emptied when asked;
// -1 on failure.
int open_append(const std::string& native, bool truncate = false);
// Opens a native path for reading; -1 on failure.
int open_read(const std::string& native);
// Creates or empties a native path for writing with the given mode; -1 on failure.
int open_write_new(const std::string& native, unsigned mode = 0666);
// Creates a file that must not exist yet, never through a link; -1 on failure.
int open_create_exclusive(const std::string& native, unsigned mode = 0600);
// Opens with the caller's open flags (close-on-exec added), creating with mode 0644.
int open_flags(const std::string& native, int flags);
// Cuts an open file to the length; false on failure (errno kept).
bool truncate_fd(int fd, std::uint64_t length);

// Commits the data of a file to disk. With unsupported_ok, a descriptor the file system
// cannot commit (a pipe, /dev/null, a read-only mount) counts as committed.
bool commit_data(int fd, bool unsupported_ok = false);
// Commits data and status of a file (or of a directory's names) to disk.
bool commit_all(int fd);
// Commits a directory's names (a rename or create in it) to disk; false when it cannot.
bool commit_directory(const std::string& native_dir);
// The size of an open file, nullopt when its status cannot be read.
std::optional<std::uint64_t> fd_size(int fd);
// The permission bits of an open file, nullopt when its status cannot be read.
std::optional<unsigned> fd_mode(int fd);
bool set_fd_mode(int fd, unsigned mode);

}  // namespace sv
