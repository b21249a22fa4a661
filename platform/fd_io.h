#pragma once
// Whole reads and writes on a descriptor, riding over interrupted and short calls.
#include <sys/types.h>

#include <cerrno>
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
// The errno of an open refused because the name is not a regular file (a FIFO, a
// device, a directory, a socket).
inline constexpr int kNotRegularFile = EINVAL;
// Keeps an open descriptor only when it is a regular file (and takes away the
// O_NONBLOCK it was opened with); otherwise closes it and gives -1 with kNotRegularFile.
// Files in directories that other programs share are opened without waiting and through
// this, so a FIFO planted at a name never holds the mailer.
int regular_file_only(int fd);
// Opens a regular file for appending, created (0644) when missing, never through a link
// and never waiting; -1 on failure.
int open_append_regular(const std::string& native);
// Opens a regular file by native path for reading, never waiting; -1 on failure.
int open_read(const std::string& native);
// Creates or empties a regular file for writing with the given mode, never through a
// link and never waiting; -1 on failure.
int open_write_new(const std::string& native, unsigned mode = 0666);
// Creates a file that must not exist yet, never through a link; -1 on failure.
int open_create_exclusive(const std::string& native, unsigned mode = 0600);
// Opens a regular file with the caller's open flags (close-on-exec added, never waiting,
// never through a link when it writes), creating with mode 0644.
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
