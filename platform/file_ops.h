#pragma once
// File operations whose failure must lose nothing: appending one file to another (the
// target is cut back to what it was when any write fails, the source is never touched),
// stamping a file with a given time, and replacing a file whole without following a
// link planted at its temporary name.
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace sv {

// Writes all n bytes to fd; false on failure. Tests put a failing writer in its place
// (a full disk after so many bytes).
using AppendWriter = std::function<bool(int fd, const void* data, std::size_t n)>;

struct AppendRequest {
  std::string source;          // native path, read from source_offset to its end
  std::uint64_t source_offset = 0;
  std::string target;          // native path, must exist
  // Bytes at the end of the target that the appended bytes overwrite (a packet's
  // terminating zero word); 0 appends behind the last byte.
  std::uint64_t target_overwrite = 0;
  // Bytes written over the target at an offset before the append (a packet header),
  // put back when the append fails.
  std::uint64_t patch_offset = 0;
  std::string patch;
  AppendWriter writer;  // empty: the plain whole write
};

// True when every byte reached the target and the target was synced to disk. On false
// the target has its old length and bytes again.
bool append_file_range(const AppendRequest& request);

// Creates the file when missing (empty) and sets its modification time; false on failure,
// and for a name that is a link or anything but a plain file.
bool touch_file_at(const std::string& native_path, std::time_t when);

// Renames a native path over another (an existing target is replaced); false on failure.
bool rename_file(const std::string& from, const std::string& to);

// A fresh directory no one else may enter (mode 0700), named from the prefix and six
// random characters; nothing when it cannot be made.
std::optional<std::string> make_private_dir(const std::string& prefix);
// The directory made (0700) when missing; true when it is a directory of ours and no link.
bool ensure_private_dir(const std::string& native_dir);
// Removes an empty directory; false when it cannot be removed.
bool remove_empty_dir(const std::string& native_dir);

// Reads up to max bytes at an offset; the bytes read (fewer at the end of the file).
std::string read_file_bytes(const std::string& native_path, std::uint64_t offset, std::size_t max);

}  // namespace sv
