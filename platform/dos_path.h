#pragma once
// DOS-style names on a Linux file system. The mailer and its configuration write names
// with '\' or '/' and without regard to case; files that other programs left (often in
// lower case) are found case-insensitively, the exact name first. Names are kept as
// written: nothing on disk is renamed or re-capitalised.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace sv {

// '\' becomes '/'; nothing else changes.
std::string dos_to_native(std::string_view dos_name);

// The path of an existing file or directory whose name matches, component by component,
// without regard to case (exact match first). nullopt when nothing matches.
std::optional<std::string> find_existing(std::string_view dos_name);

// The path to create a file at: the existing directories found as above, the last
// component as written.
std::string path_for_create(std::string_view dos_name);

bool file_exists(std::string_view dos_name);
bool directory_exists(std::string_view dos_name);

// Size and modification time of an existing file (found as above).
struct FileStat {
  std::uint64_t size = 0;
  std::int64_t mtime = 0;
  bool is_directory = false;
};
std::optional<FileStat> stat_file(std::string_view dos_name);

// Device and inode of a regular file (a configuration source); nullopt for anything
// else (a directory, a FIFO, a device) or a file that is not there.
std::optional<std::pair<std::uint64_t, std::uint64_t>> file_identity(const std::string& path);

// Renames without ever replacing an existing target (DOS rename semantics).
// False when the target exists or the rename fails otherwise.
bool rename_no_replace(const std::string& from, const std::string& to);

// The one way a file is replaced whole: a fresh temporary beside it (created exclusively,
// never through a link), synced and renamed over the name; a link at the name is replaced,
// never followed. On failure, *created (when given) tells whether the temporary file could
// be made at all.
bool write_file_atomic(const std::string& path, std::string_view contents, bool* created = nullptr);

// Directories and empty marker files as the mailer spells them. make_directory gives
// the new directory the mode (umask applies); each answers whether it succeeded.
bool make_directory(std::string_view dos_name, unsigned mode);
bool remove_directory(std::string_view dos_name);
// Creates the file empty (an existing one is emptied), never through a link.
bool create_empty_file(std::string_view dos_name);
// Deletes the file found under any case.
bool remove_file(std::string_view dos_name);

}  // namespace sv
