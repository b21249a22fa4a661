#pragma once
// Shared file and console helpers: opening with share modes, file error reports, the
// directory search with DOS wildcards, free disk space, temporary receive names, the
// partial-file list of a remote, and the recognition of compressed mail and of the
// current event's extension patterns.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <functional>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sv {

struct Context;

// Share modes by index: 0 compatibility, 1 deny none, 2 deny read, 3 deny read/write,
// 4 deny write. Those that deny something hold an advisory lock while the file is open
// (shared for a reader that denies writing, exclusive otherwise); a file another task
// holds against us does not open, with errno EACCES.
enum ShareMode : int {
  kShareCompat = 0,
  kShareDenyNone = 1,
  kShareDenyRead = 2,
  kShareDenyReadWrite = 3,
  kShareDenyWrite = 4,
};

// The flags of a file opening (O_RDONLY, O_CREAT, ...); the path as the mailer spells it (found without regard to case).
int open_shared(Context& ctx, const std::string& path, int flags, int share);
// fopen modes ("rb", "at", "wt+", ...; 't' is dropped). NULL on failure.
std::FILE* fopen_shared(Context& ctx, const std::string& path, const char* mode, int share);

// After a file operation: logs "!Error n, Can't <operation> <path>" when err is set and
// returns 1; 0 when there was nothing to report. errno is cleared either way. The
// not-a-terminal error that the C library leaves behind is no failure.
int report_file_error(Context& ctx, const char* operation, const std::string& path, int err = errno);
// Says that a name in a shared directory was left alone because it is not a regular file
// (a FIFO, a device, a directory): nothing was read from it or written through it.
void log_refused_file(Context& ctx, const std::string& path);

// One entry of a directory search.
struct FindEntry {
  std::string name;  // empty when nothing (more) was found
  std::uint8_t attribute = 0;  // 10h directory, 20h archive
  std::uint64_t size = 0;
  std::time_t mtime = 0;
  std::uint16_t dos_time = 0;  // local time in the DOS packing
  std::uint16_t dos_date = 0;
  // The search in progress.
  std::string directory;  // native, with a trailing '/' unless empty
  std::vector<std::string> pending;
};
// mode 0 first match, 1 next match, 2 ends the search. 0 when an entry was found.
int find_file(FindEntry& entry, const std::string& pattern, int mode);
// Whether a name matches a DOS wildcard pattern ('*', '?'; "*.*" is everything),
// without regard to case.
bool dos_wildcard_match(std::string_view pattern, std::string_view name);
// Removes every file a DOS wildcard pattern finds (the pattern's directory as the system
// spells it).
void remove_matching_files(const std::string& dos_pattern);

// Reads one line (to its line feed or the end of the stream), keeping at most `limit`
// characters of it and dropping the rest: a line of any length costs no more than the
// limit. False at the end of the stream, when nothing was left to read.
bool read_line_bounded(std::istream& in, std::string& line, std::size_t limit);
// The text of a small list file in a directory other programs share (a partial-file list,
// a request list), at most max_bytes of it: opened without waiting and only when it is a
// regular file, so a FIFO or a device planted at the name is refused (errno says why).
std::optional<std::string> read_list_file(const std::string& native_path, std::size_t max_bytes = 1u << 20);
bool read_line_bounded(std::FILE* in, std::string& line, std::size_t limit);

// Free space where the path lies (a file or directory; the current directory when it
// has no directory part), in units of 64 bytes; 0 when it cannot be told.
std::uint64_t free_disk_space(const std::string& path);

// Replaces the last six characters with the task's six (task 1: "a00001"); false when
// the name is shorter than six.
bool make_temp_name(Context& ctx, std::string& name);

// Console.
void console_puts(Context& ctx, const char* text);
void console_print_line(Context& ctx, const char* text);
void clear_screen(Context& ctx);
void clear_to_end_of_line(Context& ctx);
int hundredths_to_next_minute(Context& ctx);
// Reads an address or a sysop's name typed on a line of input (at most 99 characters).
// A line that begins with a digit or '"' is kept as typed; a name is looked up in the
// nodelist and replaced by its address. 0 for an empty line or an unknown name.
// The line is read from the keyboard (console_input_line), each_wait run while no key waits.
int prompt_address(Context& ctx, std::string& buffer, const std::function<void(Context&)>& each_wait = {});
// What prompt_address makes of a typed line.
int address_from_typed(Context& ctx, const std::string& text, std::string& buffer);
// A line typed on the console through the keyboard layer, echoed as it is typed: BS takes
// the last character back, Enter ends (true), Esc, Ctrl-C or a stop abandon it (false).
// each_wait runs between looks at the keyboard (semaphores, for one).
bool console_input_line(Context& ctx, std::string& text, std::size_t length,
                        const std::function<void(Context&)>& each_wait = {});
// With Gong: up to 15 bells a second apart; a key pressed meanwhile is read and ends it.
void ring_gong(Context& ctx);

// Cancels a transfer: both line buffers purged, then ten CAN and ten BS.
void send_abort_sequence(Context& ctx);

// "%02i%02i%02i%02i.pkt" of day, hour, minute and second.
std::string make_packet_name(Context& ctx);
// Logs and keeps (remote_mailer) the program a remote reports.
void log_remote_program(Context& ctx, int code, int major, int minor,
                        const std::vector<std::string>& product_names);

// Raises got_extension for each pattern of the current event that the extension matches.
int match_extension_exits(Context& ctx, const std::string& name);
// Whether the name (its last character at |last_index|) is compressed mail such as
// 0000FFFE.MO1. A negative index only asks; otherwise got_compressed_mail is set, or the
// name goes on to the extension patterns.
int is_compressed_mail(Context& ctx, const std::string& name, int last_index);

// The partial-file list of a remote ("%s%s.Z"): lines of the remote's name, the local
// name of the kept partial file, and the offer's key ("%ld %lo" of size and time).
// A remote's name is stored as one word of text (blanks and control characters become
// '_'); only local names that this mailer made are handed back.
bool find_partial_file(Context& ctx, const std::string& list_path, const std::string& remote_name,
                       const std::string& key, std::string& local_name);
// Moves a partial file to a new "VerOzUVE.nnn" in the inbound directory and lists it;
// when the list cannot be written the moved file is deleted.
void save_partial_file(Context& ctx, const std::string& list_path, const std::string& remote_name,
                       const std::string& partial_path, const std::string& inbound_dir,
                       const std::string& key);
// Takes every line of that remote name out of the list.
void remove_list_entries(Context& ctx, const std::string& list_path, const std::string& remote_name);
// Whether a name is one the mailer gives kept partial files.
bool is_partial_file_name(std::string_view name);

}  // namespace sv
