/*
 * Turns paths as the mailer spells them into native files and builds on that the locked openings,
 * the wildcard search and the partial-file list; beside them stand the console input and small
 * session helpers. open_shared takes its lock before it alters a file, and fopen_shared wraps its
 * descriptor in a stream. The partial-file list holds three fields a line: save_partial_file
 * appends, find_partial_file looks up and remove_list_entries rewrites, and all three pass the
 * remote's name through list_word so that stored and sought names compare alike. A search keeps
 * its state in the caller's FindEntry, so mode 0 must come before mode 1 on the same entry.
 */
#include "core/file_helpers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "core/context.h"
#include "core/ctrl_c.h"
#include "platform/signals.h"
#include "core/screen/display.h"
#include "core/log/log.h"
#include "core/nodelist/nodelist_v6.h"
#include "core/line/serial.h"
#include "core/timers.h"
#include "platform/keyboard.h"
#include "platform/dir_list.h"
#include "platform/dos_path.h"
#include "platform/fd_io.h"
#include "platform/lock_file.h"
#include "core/lang/message_ids.h"
#include "core/text.h"

namespace sv {

namespace {

// When no existing file is found, the plain conversion is returned, so the caller still has a path
// to try and the system call sets errno.
std::string resolve_for_open(const std::string& path, bool create) {
  if (create) return path_for_create(path);
  if (auto p = find_existing(path)) return *p;
  return dos_to_native(path);
}

// Lines of a partial-file list are ours; a longer one is not read past this.
constexpr std::size_t kPartialListLine = 1024;


// A remote's text as one word of the list: no blank and no control character.
std::string list_word(std::string_view text) {
  std::string w(text);
  // The cast keeps bytes from 0x80 up, negative in a signed char, from counting as control
  // characters. "MY FILE.ZIP" becomes "MY_FILE.ZIP", while accented letters stay.
  for (char& c : w)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) c = '_';
  return w;
}

// The key is ours ("%ld %lo"); only a line break or other control could break the list.
std::string list_key(std::string_view text) {
  std::string w(text);
  // Blanks may stay here because the key is the last field: find_partial_file takes everything
  // after the second blank as the key.
  for (char& c : w)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '_';
  return w;
}

}  // namespace

// Opening --------------------------------------------------------------------------------

int open_shared(Context& ctx, const std::string& path, int flags, int share) {
  std::string native = resolve_for_open(path, (flags & O_CREAT) != 0);
  bool truncate = (flags & O_TRUNC) != 0;
  // Truncation waits for the lock: a file another task holds must stay as it is.
  int fd = open_flags(native, flags & ~O_TRUNC);
  if (fd < 0) return -1;
  // The comparison relies on the numeric order of ShareMode: 2 to 4 take a lock, 0 and 1 do not,
  // and no_sharing turns locking off for them all.
  bool locks = !ctx.settings.no_sharing && share >= kShareDenyRead && share <= kShareDenyWrite;
  if (locks) {
    bool reader = (flags & O_ACCMODE) == O_RDONLY;
    const bool shared = share == kShareDenyWrite && reader;
    if (!(shared ? try_lock_shared(fd) : try_lock_exclusive(fd))) {
      close_fd(fd);
      // Set after close_fd, which could change errno itself; the truncation failure below saves
      // and restores its error for the same reason.
      errno = EACCES;
      return -1;
    }
  }
  if (truncate && !truncate_fd(fd, 0)) {
    int e = errno;
    close_fd(fd);
    errno = e;
    return -1;
  }
  return fd;
}

// Translates the mode to open flags and goes through open_shared, so streams obey the same lock
// rules. On success the stream owns the descriptor, and fclose closes it, which also ends the
// lock.
std::FILE* fopen_shared(Context& ctx, const std::string& path, const char* mode, int share) {
  if (!mode || !*mode) {
    errno = EINVAL;
    return nullptr;
  }
  bool plus = std::strchr(mode, '+') != nullptr;
  int flags = 0;
  switch (mode[0]) {
    case 'r': flags = plus ? O_RDWR : O_RDONLY; break;
    case 'w': flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC; break;
    case 'a': flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND; break;
    default: errno = EINVAL; return nullptr;
  }
  int fd = open_shared(ctx, path, flags, share);
  if (fd < 0) return nullptr;
  std::string m;
  for (const char* p = mode; *p; ++p)
    if (*p != 't') m += *p;
  // fdopen does not truncate for "w"; open_shared has already emptied the file. When fdopen fails,
  // the descriptor is still ours and has to be closed.
  std::FILE* f = ::fdopen(fd, m.c_str());
  if (!f) close_fd(fd);
  return f;
}

int report_file_error(Context& ctx, const char* operation, const std::string& path, int err) {
  // err is already a copy, taken from errno by the default argument when the call was made, so
  // clearing here loses nothing and keeps a stale error from being reported by a later check.
  errno = 0;
  if (err == 0 || err == ENOTTY) return 0;
  log_line(ctx, "%s %d, %s %s %s", ctx.msg(msg::kError), err, ctx.msg(msg::kCant),
           operation ? operation : "", path.c_str());
  return 1;
}

void log_refused_file(Context& ctx, const std::string& path) {
  log_line(ctx, "!%s is not a regular file: left alone", path.c_str());
}

// Directory search -------------------------------------------------------------------------

namespace {

// Matches one field by recursion. A '*' tries each possible length, from nothing to the whole
// rest: for "F*1" against "FILE1" it fails with zero, one and two characters, then takes "ILE" and
// the '1' fits.
bool glob_field(std::string_view p, std::string_view n) {
  if (p.empty()) return n.empty();
  if (p[0] == '*') {
    for (std::size_t k = 0; k <= n.size(); ++k)
      if (glob_field(p.substr(1), n.substr(k))) return true;
    return false;
  }
  if (n.empty()) {
    // A '?' at the end of a field also matches nothing ("FILE????" matches "FILE").
    return p.find_first_not_of("?*") == std::string_view::npos;
  }
  if (p[0] == '?' ||
      std::toupper(static_cast<unsigned char>(p[0])) == std::toupper(static_cast<unsigned char>(n[0])))
    return glob_field(p.substr(1), n.substr(1));
  return false;
}

}  // namespace

// Base and extension are split at the last dot and matched separately. A name without a dot has an
// empty extension, so "README.*" matches "README". A pattern without a dot is held against the
// whole name, dot included, so "FILE*" matches "FILE.TXT".
bool dos_wildcard_match(std::string_view pattern, std::string_view name) {
  if (pattern == "*" || pattern == "*.*") return true;
  std::size_t pd = pattern.rfind('.');
  if (pd == std::string_view::npos) return glob_field(pattern, name);
  std::size_t nd = name.rfind('.');
  std::string_view nb = nd == std::string_view::npos ? name : name.substr(0, nd);
  std::string_view ne = nd == std::string_view::npos ? std::string_view() : name.substr(nd + 1);
  return glob_field(pattern.substr(0, pd), nb) && glob_field(pattern.substr(pd + 1), ne);
}

void remove_matching_files(const std::string& dos_pattern) {
  FindEntry e;
  std::vector<std::string> names;
  // All names are gathered before the first removal, so the search is over when the directory
  // starts to change. The directory is empty or ends in '/', so joining the two strings gives the
  // path.
  for (int r = find_file(e, dos_pattern, 0); r == 0; r = find_file(e, dos_pattern, 1)) names.push_back(e.directory + e.name);
  find_file(e, dos_pattern, 2);
  for (const std::string& n : names) remove_file(n);
}

// Mode 0 reads the directory once and stores the matching names in pending; modes 0 and 1 then
// share the loop that takes one name and fills the entry. Mode 1 ignores the pattern, and names
// that appear after mode 0 are not found.
int find_file(FindEntry& entry, const std::string& pattern, int mode) {
  if (mode == 2) {
    entry.pending.clear();
    return 0;
  }
  if (mode == 0) {
    entry.pending.clear();
    std::string native = dos_to_native(pattern);
    std::size_t slash = native.rfind('/');
    std::string dir = slash == std::string::npos ? std::string() : native.substr(0, slash + 1);
    std::string pat = slash == std::string::npos ? native : native.substr(slash + 1);
    if (!dir.empty()) {
      // A missing directory ends the search with pending empty, so a later mode 1 call finds
      // nothing either.
      auto found = find_existing(dir);
      dir = found ? *found : std::string();
      if (!found) {
        entry.name.clear();
        return 1;
      }
      if (dir.back() != '/') dir += '/';
    }
    entry.directory = dir;
    std::vector<DirName> names;
    if (DirHandle d(dir.empty() ? "." : dir); d.ok()) d.read_names(names);
    for (auto& e : names)
      if (dos_wildcard_match(pat, e.name.c_str())) entry.pending.push_back(std::move(e.name));
    // Reverse order, so the next entry is taken from the back in name order.
    std::sort(entry.pending.begin(), entry.pending.end(), std::greater<>());
  }
  while (!entry.pending.empty()) {
    std::string n = std::move(entry.pending.back());
    entry.pending.pop_back();
    const auto st = file_info(entry.directory + n);
    // A file that vanished since the names were read is skipped; it does not end the search.
    if (!st) continue;
    entry.name = n;
    entry.attribute = st->is_directory ? 0x10 : 0x20;
    entry.size = st->size;
    entry.mtime = static_cast<std::time_t>(st->mtime_sec);
    std::tm tm{};
    localtime_r(&entry.mtime, &tm);
    // Hours, minutes and halved seconds share 16 bits: 13:45:30 gives 13 << 11 | 45 << 5 | 15,
    // which is 0x6DAF. An odd second is rounded down.
    entry.dos_time = static_cast<std::uint16_t>(tm.tm_hour << 11 | tm.tm_min << 5 | tm.tm_sec / 2);
    // DOS dates count years from 1980 in seven bits, and earlier years become 0. 5 March 2024
    // gives 44 << 9 | 3 << 5 | 5, which is 0x5865.
    int year = tm.tm_year + 1900 - 1980;
    if (year < 0) year = 0;
    entry.dos_date = static_cast<std::uint16_t>((year & 0x7f) << 9 | (tm.tm_mon + 1) << 5 | tm.tm_mday);
    return 0;
  }
  entry.name.clear();
  return 1;
}

namespace {

// `next` gives the next byte, or a negative value at the end.
template <typename Next>
bool bounded_line(Next next, std::string& line, std::size_t limit) {
  line.clear();
  int c = next();
  // Only a missing first byte means the end. A last line without a line feed is still returned,
  // and an empty line gives true with empty text.
  if (c < 0) return false;
  // Bytes beyond the limit are still consumed, so the next call starts on the next line: with a
  // limit of 4, "abcdef" yields "abcd" and "ef" does not turn up as a line of its own.
  for (; c >= 0 && c != '\n'; c = next())
    if (line.size() < limit) line += static_cast<char>(c);
  return true;
}

}  // namespace

bool read_line_bounded(std::istream& in, std::string& line, std::size_t limit) {
  std::streambuf* sb = in.rdbuf();
  if (!sb) return false;
  const bool got = bounded_line(
      [sb] {
        const int c = sb->sbumpc();
        return c == std::char_traits<char>::eof() ? -1 : c;
      },
      line, limit);
  // Reading straight from the buffer leaves the stream's state untouched, so the end is marked by
  // hand for callers that test the stream.
  if (!got) in.setstate(std::ios::eofbit);
  return got;
}

bool read_line_bounded(std::FILE* in, std::string& line, std::size_t limit) {
  return bounded_line([in] { return std::fgetc(in); }, line, limit);
}

std::uint64_t free_disk_space(const std::string& path) {
  std::string p = path;
  // A drive letter is dropped before the conversion: "C:\MAIL" is looked up as "\MAIL".
  if (p.size() >= 2 && p[1] == ':' && std::isalpha(static_cast<unsigned char>(p[0]))) p.erase(0, 2);
  std::string native = dos_to_native(p);
  std::string dir = native;
  auto st = native.empty() ? std::nullopt : stat_file(native);
  // A path that is not an existing directory is replaced by its directory part, so a file still to
  // be created can be asked about: "/in/new.pkt" asks for "/in/".
  if (!st || !st->is_directory) {
    std::size_t slash = native.rfind('/');
    dir = slash == std::string::npos ? std::string(".") : native.substr(0, slash + 1);
  }
  if (dir.empty()) dir = ".";
  auto found = find_existing(dir);
  if (!found) return 0;
  // A failed query gives 0, which the caller cannot tell from a full disk.
  return free_bytes(*found).value_or(0) / 64;
}

bool make_temp_name(Context& ctx, std::string& name) {
  if (name.size() < 6) return false;
  std::string& counter = ctx.run.temp_name_counter;
  // "Z" marks the first use. Task 1 is formatted as "000001" and its first digit becomes 'a'. The
  // stored value is not advanced here, so repeated calls give the same six characters until other
  // code changes it.
  if (counter == "Z") {
    counter = format("%06d", static_cast<int>(ctx.run.task_number));
    counter[0] = 'a';
  }
  name.replace(name.size() - 6, 6, counter.substr(0, 6));
  return true;
}

// Console ------------------------------------------------------------------------------------

void console_puts(Context& ctx, const char* text) {
  if (text) ctx.out.write(text);
}

void console_print_line(Context& ctx, const char* text) {
  // The line break goes before the text, so the cursor stays at the end of the line, the position
  // recorded below.
  ctx.out.write("\r\n");
  console_puts(ctx, text);
  // Where the line ends is where the progress displays of the transfers write.
  ctx.screen.progress_col = ctx.out.cursor().column();
  ctx.screen.progress_row = ctx.out.cursor().row();
}

void clear_screen(Context& ctx) {
  if (display_open(ctx)) {
    clear_display(ctx);
    return;
  }
  // With no full-screen display open, the escape sequence is written only when no_ansi_trash is
  // off and the output is not plain; otherwise nothing is cleared.
  if (!ctx.settings.no_ansi_trash && !ctx.out.plain()) console_puts(ctx, "\x1b[H\x1b[2J");
}

void clear_to_end_of_line(Context& ctx) {
  if (display_open(ctx)) {
    clear_display_to_end_of_line(ctx, ctx.out.cursor().row(), ctx.out.cursor().column());
    return;
  }
  if (!ctx.settings.no_ansi_trash && !ctx.out.plain()) console_puts(ctx, "\x1b[K");
}

bool console_input_line(Context& ctx, std::string& text, std::size_t length,
                        const std::function<void(Context&)>& each_wait) {
  text.clear();
  for (;;) {
    while (fossil_request(ctx, 0x0D, 0) == kNoKey) {
      // The Ctrl-C count is only read here, not lowered, so the press is still there for the
      // caller's own check.
      if (stop_signal() != 0 || ctrl_c_count.load() != 0) return false;
      if (each_wait) each_wait(ctx);
      give_time_slice(ctx);
    }
    // Request 0x0D above only looks at the keyboard; 0x0E takes the key out, so it is made only
    // once a key is known to wait.
    const std::uint16_t key = fossil_request(ctx, 0x0E, 0);
    const auto ch = static_cast<std::uint8_t>(key & 0xFF);
    if (ch == '\r' || ch == '\n') {
      console_puts(ctx, "\r\n");
      return true;
    }
    // An abandoned line leaves what was typed so far in text, so the caller must go by the result
    // and not by the text.
    if (ch == 0x1B || ch == 0x03) {
      console_puts(ctx, "\r\n");
      return false;
    }
    if (ch == 0x08 || ch == 0x7F) {
      if (!text.empty()) {
        text.pop_back();
        // Steps back, overwrites the character with a blank and steps back again. An empty line
        // skips this, so a prompt in front of the input is not eaten.
        console_puts(ctx, "\b \b");
      }
      continue;
    }
    // Keys beyond the length limit and those outside printable ASCII are dropped without an echo,
    // so the screen shows just what text holds.
    if (ch >= 0x20 && ch < 0x7F && ch != 0xE0 && text.size() < length) {
      text.push_back(static_cast<char>(ch));
      ctx.out.write(std::string(1, static_cast<char>(ch)));
    }
  }
}

int prompt_address(Context& ctx, std::string& buffer, const std::function<void(Context&)>& each_wait) {
  std::string text;
  if (!console_input_line(ctx, text, 99, each_wait)) return 0;
  return address_from_typed(ctx, text, buffer);
}

int address_from_typed(Context& ctx, const std::string& text, std::string& buffer) {
  if (text.empty()) return 0;
  // Stored before the lookup, so after an unknown name the buffer holds the typed text although
  // the result is 0. An empty line leaves the buffer as it was.
  buffer = text;
  if (std::isdigit(static_cast<unsigned char>(text[0])) || text[0] == '"') return 1;
  // The -1 values mark fields not yet found; if zone, net or node is still -1 after the lookup,
  // the name counts as unknown.
  NetAddress found{-1, -1, -1, 0, nullptr};
  find_node_by_name(ctx, text, found);
  if (found.zone == -1 || found.net == -1 || found.node == -1) return 0;
  buffer = format_address(ctx, found);
  return 1;
}

void ring_gong(Context& ctx) {
  if (!ctx.settings.gong) return;
  for (int i = 0; i < 15; ++i) {
    fossil_request(ctx, 0x13, 0x07);
    Timer t = timer_set(ctx, 100);
    while (!timer_expired(ctx, t)) {
      if (fossil_request(ctx, 0x0D, 0) != kNoKey) {
        // The key is taken out as well, so the press that silences the bell is not read later as a
        // command.
        fossil_request(ctx, 0x0E, 0);
        return;
      }
      give_time_slice(ctx);
    }
  }
}

// At second 0 this gives 6001 and at second 59 it gives 101. The fraction of the running second is
// not counted, so the wait may end up to about a second late but not before the minute turns.
int hundredths_to_next_minute(Context& ctx) { return 6001 - 100 * ctx.clock.local_time().tm_sec; }

// Sessions and received files ------------------------------------------------------------------

void send_abort_sequence(Context& ctx) {
  // Purging comes first, so the cancel bytes do not queue up behind data of the abandoned
  // transfer.
  fossil_purge_output(ctx);
  fossil_purge_input(ctx);
  for (int i = 0; i < 10; ++i) send_byte(ctx, 0x18);
  for (int i = 0; i < 10; ++i) send_byte(ctx, 0x08);
}

std::string make_packet_name(Context& ctx) {
  std::tm tm = ctx.clock.local_time();
  // The 5th at 13:45:30 gives "05134530.pkt". Month and year are not part of the name and no
  // existing file is looked for, so two calls within one second give the same name.
  return format("%02i%02i%02i%02i.pkt", tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

void log_remote_program(Context& ctx, int code, int major, int minor,
                        const std::vector<std::string>& product_names) {
  std::string name;
  // Code 5 is settled before the list is consulted, so entry 5 of product_names is not used. A
  // code outside the list is logged by its number.
  if (code == 5) {
    name = "Opus";
    if (minor == 48) minor = 0;
  } else if (code >= 0 && static_cast<std::size_t>(code) < product_names.size()) {
    name = product_names[static_cast<std::size_t>(code)];
  } else {
    name = format("Product#%d", code);
  }
  // The minor number is padded to two digits: major 2 with minor 5 reads "2.05".
  std::string line = format("%s %s %s %d.%02d", ctx.msg(msg::kRemoteUses), name.c_str(),
                            ctx.msg(msg::kVersion), major, minor);
  log_line(ctx, "%s", line.c_str());
  ctx.run.remote_mailer = line.substr(0, 79);
}

// The outcome is left in got_extension; the return value is 0 on each path. Flags are only raised
// here, so they add up over several files until other code clears them.
int match_extension_exits(Context& ctx, const std::string& name) {
  const Schedule& sch = ctx.schedule;
  if (sch.current_event < 0 || static_cast<std::size_t>(sch.current_event) >= sch.events.size()) return 0;
  std::size_t dot = name.find('.');
  if (dot == std::string::npos) return 0;
  std::string_view ext = std::string_view(name).substr(dot + 1);
  const auto& exts = sch.events[static_cast<std::size_t>(sch.current_event)].errorlevel_exts;
  for (std::size_t i = 0; i < exts.size(); ++i) {
    const std::string& pat = exts[i];
    // An empty pattern must be skipped: it would otherwise match a name that ends in its dot.
    if (pat.empty()) continue;
    bool match = true;
    // Three characters are compared, with NUL standing in for missing ones. "MO?" matches both
    // "MO" and "MO1", "PK" does not match "PKT", and anything after the third character is
    // ignored.
    for (std::size_t k = 0; k < 3 && match; ++k) {
      char p = k < pat.size() ? pat[k] : '\0';
      char c = k < ext.size() ? ext[k] : '\0';
      if (p == '?') continue;
      match = std::toupper(static_cast<unsigned char>(p)) == std::toupper(static_cast<unsigned char>(c));
    }
    if (match) ctx.run.got_extension[i] = 1;
  }
  return 0;
}

int is_compressed_mail(Context& ctx, const std::string& name, int last_index) {
  static constexpr const char* kDays[7] = {"SU", "MO", "TU", "WE", "TH", "FR", "SA"};
  bool ask_only = last_index < 0;
  int n = ask_only ? -last_index : last_index;
  bool mail = false;
  // Positions count back from n, so a directory in front of the name does no harm. In
  // "0000FFFE.MO1" n is 11: the digit is at 11, the day at 9 and 10, and the hexadecimal digits at
  // 0 to 7. Requiring n >= 11 keeps n - 11 from going negative.
  if (n >= 11 && static_cast<std::size_t>(n) < name.size() &&
      std::isdigit(static_cast<unsigned char>(name[static_cast<std::size_t>(n)]))) {
    mail = true;
    for (int i = n - 11; i <= n - 4 && mail; ++i)
      mail = std::isxdigit(static_cast<unsigned char>(name[static_cast<std::size_t>(i)])) != 0;
    if (mail) {
      std::string_view day = std::string_view(name).substr(static_cast<std::size_t>(n - 2), 2);
      mail = std::any_of(std::begin(kDays), std::end(kDays), [&](const char* d) { return iequal(day, d); });
    }
  }
  if (mail) {
    if (!ask_only) ctx.run.got_compressed_mail = 1;
    return 1;
  }
  if (!ask_only) match_extension_exits(ctx, name);
  return 0;
}

std::optional<std::string> read_list_file(const std::string& native_path, std::size_t max_bytes) {
  auto text = std::make_unique<ShortFileText>();
  if (!read_short_native_file(native_path, *text, max_bytes, 0)) return std::nullopt;
  return std::string(text->text());
}

bool is_partial_file_name(std::string_view name) {
  // The length test also keeps begin() + 9 in range and leaves exactly three characters for the
  // digit test.
  if (name.size() != 12 || !iequal(name.substr(0, 9), "VerOzUVE.")) return false;
  return std::all_of(name.begin() + 9, name.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; });
}

bool find_partial_file(Context& ctx, const std::string& list_path, const std::string& remote_name,
                       const std::string& key, std::string& local_name) {
  auto path = find_existing(list_path);
  std::optional<std::string> text;
  if (path) text = read_list_file(*path);
  if (!path || !text) {
    // A list that was not found is reported as ENOENT, because errno need not have been set by the
    // search; after a failed read errno holds the reason.
    report_file_error(ctx, ctx.msg(msg::kOpen), list_path, path ? errno : ENOENT);
    return false;
  }
  std::istringstream in(*text);
  const std::string word = list_word(remote_name);
  std::string line;
  while (read_line_bounded(in, line, kPartialListLine)) {
    // Cutting at the first control character drops the carriage return of a DOS line end, which
    // would otherwise belong to the key and spoil the comparison.
    auto cut = std::find_if(line.begin(), line.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; });
    line.erase(cut, line.end());
    // Only the first two blanks separate fields. In "A.ZIP VerOzUVE.001 500 7654" the key is "500
    // 7654", with its own blank. A line with fewer than two blanks is skipped, and the first line
    // that fits wins.
    std::size_t b1 = line.find(' ');
    if (b1 == std::string::npos) continue;
    std::size_t b2 = line.find(' ', b1 + 1);
    if (b2 == std::string::npos) continue;
    if (!iequal(std::string_view(line).substr(0, b1), word)) continue;
    if (!iequal(std::string_view(line).substr(b2 + 1), key)) continue;
    std::string local = line.substr(b1 + 1, b2 - b1 - 1);
    // The list is a file on disk: only a name of our own making becomes a local path.
    if (!is_partial_file_name(local)) continue;
    local_name = local;
    return true;
  }
  return false;
}

void save_partial_file(Context& ctx, const std::string& list_path, const std::string& remote_name,
                       const std::string& partial_path, const std::string& inbound_dir,
                       const std::string& key) {
  std::string from = resolve_for_open(partial_path, false);
  std::string moved, base;
  // The rename itself claims a number, with no check made beforehand. If it fails and the target
  // exists, that number is taken and the next one is tried.
  for (int n = 1; n <= 999 && moved.empty(); ++n) {
    std::string candidate = format("VerOzUVE.%03d", n);
    std::string target = path_for_create(inbound_dir + candidate);
    if (rename_no_replace(from, target)) {
      moved = target;
      base = candidate;
    } else if (!file_exists(target)) {
      break;  // the move itself fails
    }
  }
  // Without a free number or a working move, the partial file stays where it was and nothing is
  // listed.
  if (moved.empty()) return;
  std::FILE* f = fopen_shared(ctx, list_path, "at", kShareDenyNone);
  if (!f) {
    report_file_error(ctx, ctx.msg(msg::kOpen), list_path);
    // Without its line in the list find_partial_file could not lead back to the moved file, so it
    // is not kept.
    remove_native_file(moved);
    return;
  }
  std::fprintf(f, "%s %s %s\n", list_word(remote_name).c_str(), base.c_str(), list_key(key).c_str());
  // The line may still sit in the stream's buffer, so a write error such as a full disk can first
  // show when the file is closed.
  if (std::fclose(f) != 0) report_file_error(ctx, ctx.msg(msg::kWrite), list_path);
}

void remove_list_entries(Context& ctx, const std::string& list_path, const std::string& remote_name) {
  auto path = find_existing(list_path);
  if (!path) return;
  const auto text = read_list_file(*path);
  if (!text) {
    report_file_error(ctx, ctx.msg(msg::kOpen), list_path);
    return;
  }
  std::istringstream in(*text);
  const std::string word = list_word(remote_name);
  std::string kept;
  std::string line;
  while (read_line_bounded(in, line, kPartialListLine)) {
    // Only the first word decides, so every line of this remote name goes, whatever its key or
    // local name.
    auto end = std::find_if(line.begin(), line.end(), [](char c) { return static_cast<unsigned char>(c) <= 0x20; });
    if (iequal(std::string_view(line.data(), static_cast<std::size_t>(end - line.begin())), word)) continue;
    kept += line;
    kept += '\n';
  }
  // The new list replaces the old in one synced step, so a crash leaves one or the other.
  if (kept.empty()) {
    // A list with nothing left is deleted rather than kept empty; save_partial_file creates it
    // again when it next appends.
    remove_native_file(*path);
  } else if (!write_file_atomic(*path, kept)) {
    report_file_error(ctx, ctx.msg(msg::kWrite), list_path);
  }
}

}  // namespace sv
