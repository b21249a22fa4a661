/*
 * Answers one file request line of a remote system. answer_request_line splits the line, checks
 * the session's limits and walks the request list, where an entry leads to a directory search, a
 * file index or an external command. Found files go through serve_file, which applies the update
 * time, the once-per-session rule and the limits before the send callback runs. Run carries the
 * state of this one line, while Session keeps the totals and sent paths across lines. Unless the
 * line was cut short, end_step closes it with a response, the About file or a log line.
 */
#include "session/file_request.h"

#include <cstring>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/context.h"
#include "core/file_helpers.h"
#include "core/lang/message_ids.h"
#include "core/line/rates.h"
#include "core/line/serial.h"
#include "core/remote_input.h"
#include "core/schedule/events.h"
#include "core/text.h"
#include "platform/dos_path.h"
#include "platform/fd_io.h"
#include "session/session.h"

namespace sv {

namespace {

constexpr std::size_t kRequestText = 127;   // the request text held for the response
constexpr std::size_t kListLine = 127;      // a line of the request list
constexpr std::size_t kPasswordMax = 6;

// The cast keeps bytes from 128 up out of the control range where char is signed.
bool is_blank_or_control(char c) { return static_cast<unsigned char>(c) <= 32; }

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A name of the request line that must not be served: it holds a drive or a directory,
// or it names a directory itself.
bool is_path_like(const std::string& name) {
  return name.find_first_of(":\\/") != std::string::npos || name == "." || name == "..";
}

// Reads one line of at most max characters; the rest of a longer line is passed over.
bool read_bounded_line(std::FILE* f, std::string& line, std::size_t max) {
  line.clear();
  int c;
  bool any = false;
  while ((c = std::fgetc(f)) != EOF) {
    any = true;
    if (c == '\n') return true;
    if (line.size() < max) line += static_cast<char>(c);
  }
  // True for a last line without a line feed, so it is still used; false only when nothing was
  // left to read.
  return any;
}

// kMatched holds while the target of a matching '@' line is served; the next line read turns it
// into kAfterMatch, and the first plain entry after that ends the request.
enum class Magic { kClear, kMatched, kAfterMatch };

// The state of one request line.
struct Run {
  Context& ctx;
  Session& s;
  const RequestCallbacks& cb;
  std::string line;          // as received
  std::string request_text;  // for the response
  std::string name;          // upper case
  // Empty when the name cannot be put in 8.3 form; file indexes are then not searched.
  std::optional<std::string> pattern;
  std::optional<std::string> request_password;
  std::string list_password;
  char update_sign = 0;
  std::int64_t update_time = 0;
  int status = kRequestNothing;
  // Starts at the count of the earlier lines, so the result is a running total.
  int count = 0;
  bool sent_any = false;
  // Directory entries left until the next limit check; 1 makes the very next entry check.
  int countdown = 1;
  Magic magic = Magic::kClear;
  bool ended = false;  // the line ended without the end step (carrier, missing files)
  bool limit_refused = false;  // a limit ended the list: its status stands
};

bool check_password(Run& r) {
  // An entry without a password is open to everyone. Both passwords were cut to six characters
  // when read, so later characters do not count.
  if (r.list_password.empty()) return true;
  if (r.request_password && iequal(*r.request_password, r.list_password)) return true;
  log_msg(r.ctx, msg::kFileRequestPasswordError);
  return false;
}

// A name in 8.3 form (a '*' or '?' counting as one character).
bool is_8_3(std::string_view name) {
  // "README" and "A.TXT" fit; ".TXT", "A.B.C" and a name with nine characters before the dot do
  // not.
  const std::size_t dot = name.find('.');
  if (dot == std::string_view::npos) return !name.empty() && name.size() <= 8;
  return dot >= 1 && dot <= 8 && name.size() - dot - 1 <= 3 && name.find('.', dot + 1) == std::string_view::npos;
}

bool name_matches(const Run& r, const std::string& found) {
  // The 8.3 pattern only where both names are 8.3: a long name cut to twelve places
  // would match names it does not name. Long names are compared as they stand.
  if (r.pattern && is_8_3(r.name) && is_8_3(found)) {
    const auto p = make_name_pattern(found);
    return p && name_patterns_match(*r.pattern, *p);
  }
  return dos_wildcard_match(r.name, found);
}

// True once per file and session: a file asked for again is not sent again.
bool first_request_of(Run& r, const std::string& path) {
  std::error_code ec;
  // Resolving the path lets one file reached through two list entries count as one. If that fails,
  // the path as written is the key.
  const std::filesystem::path real = std::filesystem::weakly_canonical(dos_to_native(path), ec);
  return !r.s.request_sent_paths.count(ec ? path : real.string());
}

// Called only after a successful send, so a failed file can be asked for again. The key must be
// built as in first_request_of, or the two would not meet.
void remember_sent(Run& r, const std::string& path) {
  std::error_code ec;
  const std::filesystem::path real = std::filesystem::weakly_canonical(dos_to_native(path), ec);
  r.s.request_sent_paths.insert(ec ? path : real.string());
}

bool update_allows(Run& r, std::time_t mtime) {
  if (!r.update_sign) return true;
  // An equal time is refused for both signs: with +1000 a file of time 1001 goes, one of time 1000
  // does not.
  const bool ok = r.update_sign == '+' ? mtime > r.update_time : mtime < r.update_time;
  if (!ok) r.status = kRequestUpdateRefused;
  return ok;
}

// A file the answer names (Avail, About) goes once per session; a response is written for
// its line and always goes.
void send_one(Run& r, const std::string& path, bool response = false) {
  if (!response && !first_request_of(r, path)) return;
  fossil_purge_input(r.ctx);
  if (r.cb.send_file && r.cb.send_file(path)) {
    ++r.count;
    if (!response) remember_sent(r, path);
  }
}

// A limit result inside the list: true when the line goes on.
bool limits_allow(Run& r, std::int64_t bytes) {
  // Result 1 is a lost carrier, which ends the line without a response. The other results become
  // the status, and limit_refused keeps a file sent earlier from overwriting it.
  const int l = check_request_limits(r.ctx, r.s, bytes, r.cb);
  if (l == 0) return true;
  if (l == 1) r.ended = true;
  else r.status = l, r.limit_refused = true;
  return false;
}

// Sends a found file within the limits; false when a limit ends the line.
bool serve_file(Run& r, const std::string& path, std::uint64_t size, std::time_t mtime) {
  // The update and repeat tests come before the limits, so a file that would not be sent anyway
  // cannot end the line.
  if (!update_allows(r, mtime)) return true;
  if (!first_request_of(r, path)) return true;
  if (!limits_allow(r, static_cast<std::int64_t>(size))) return false;
  fossil_purge_input(r.ctx);
  if (r.cb.send_file && r.cb.send_file(path)) {
    ++r.count;
    r.sent_any = true;
    remember_sent(r, path);
    ++r.s.request_files;
    r.s.request_bytes = static_cast<std::int32_t>(r.s.request_bytes + static_cast<std::int64_t>(size));
  }
  // A transfer takes time, so the limits are checked again at the next directory entry.
  r.countdown = 1;
  return true;
}

// A directory entry; false when a limit ends the line.
bool serve_directory(Run& r, const std::string& entry) {
  FindEntry e;
  // Mode 0 starts the search, 1 steps on, and 2 ends it after the loop, also when a limit broke
  // the loop off.
  if (find_file(e, entry, 0) != 0) {
    log_msg(r.ctx, msg::kOkfileError, entry.c_str());
    return true;
  }
  bool go_on = true;
  do {
    // In this loop continue still runs the condition below, so it moves on to the next entry.
    if ((e.attribute & 0x10) != 0) continue;  // directories are never sent
    // The first entry is checked, then each tenth one, counting entries that do not match.
    if (--r.countdown <= 0) {
      if (!limits_allow(r, 0)) { go_on = false; break; }
      r.countdown = 10;
    }
    // The target of an alias is named by the list itself, and its password was checked on the '@'
    // line, so name, hidden and password tests are left out.
    if (r.magic != Magic::kMatched) {
      // A hidden file is nobody's to request, whatever pattern would match it.
      if (!e.name.empty() && e.name[0] == '.') continue;
      if (!name_matches(r, e.name)) continue;
      // Checked only once a name matches, so a wrong password is not reported for files nobody
      // asked for.
      if (!check_password(r)) {
        r.status = kRequestSecurityRefused;
        continue;
      }
    }
    if (!serve_file(r, e.directory + e.name, e.size, e.mtime)) { go_on = false; break; }
  } while (find_file(e, entry, 1) == 0);
  find_file(e, entry, 2);
  return go_on;
}

// The index and area formats of the two file-area kinds.
struct AreaFormat {
  std::size_t index_record;
  std::size_t area_number_at;
  // Area numbers start at 1 and 0 means no area; otherwise number 0 is the first record.
  bool area_from_one;
  std::size_t dir_at;
  std::size_t security_at;
};
constexpr AreaFormat kMaxAreas{16, 12, false, 398, 798};
constexpr AreaFormat kPbAreas{15, 13, true, 160, 240};

// The first differing place: -1 the record sorts below the request, 1 above, 0 it matches.
int compare_patterns(const std::string& record, const std::string& request) {
  for (std::size_t i = 0; i < 12; ++i) {
    // The request's '?' accepts whatever the record holds there, including a padding blank.
    if (request[i] == '?') continue;
    if (record[i] != request[i]) return record[i] < request[i] ? -1 : 1;
  }
  return 0;
}

// The state of one index scan. The descriptors belong to serve_index, which closes them.
struct IndexRun {
  Run& r;
  int index_fd;
  int area_fd;
  const AreaFormat& f;
  std::uint64_t area_size;
  std::size_t area_length;
  std::uint64_t records;
  int reads = 0;
  bool check_next = false;
};

bool read_index_record(IndexRun& x, std::uint64_t i, std::string& name, std::uint16_t& area) {
  // Holds the larger of the two record sizes; a format with longer records would need a larger
  // buffer.
  std::uint8_t b[16] = {};
  if (!read_exact_at(x.index_fd, b, x.f.index_record, static_cast<off_t>(i * x.f.index_record))) return false;
  name.assign(reinterpret_cast<const char*>(b), 12);
  name.erase(std::find(name.begin(), name.end(), '\0'), name.end());
  while (!name.empty() && name.back() == ' ') name.pop_back();
  // The area number is stored low byte first.
  area = static_cast<std::uint16_t>(b[x.f.area_number_at] | (b[x.f.area_number_at + 1] << 8));
  return true;
}

// Every tenth record (and the first after a file went) the limits are looked at.
bool index_limits(IndexRun& x) {
  // When a file has just gone, the check comes at once and this record is not counted towards the
  // ten.
  if (x.check_next || ++x.reads % 10 == 0) {
    x.check_next = false;
    return limits_allow(x.r, 0);
  }
  return true;
}

// Serves one index record; false when a limit ends the line.
bool serve_index_record(IndexRun& x, const std::string& file, std::uint16_t area) {
  Run& r = x.r;
  if (x.f.area_from_one) {
    if (area == 0) return true;
    --area;
  }
  // With 266-byte records counted from one, area 3 starts at 532. Its level ends at 774, so a
  // shorter area file skips the record.
  const std::uint64_t at = static_cast<std::uint64_t>(area) * x.area_length;
  // The area record must lie inside the area file, directory and level included.
  if (at + x.f.security_at + 2 > x.area_size) return true;
  std::vector<std::uint8_t> rec(x.f.security_at + 2);
  if (!read_exact_at(x.area_fd, rec.data(), rec.size(), static_cast<off_t>(at))) return true;
  // The directory ends at a zero byte, after 254 bytes, or where the level begins: at most 254
  // characters in the first format and 80 in the second.
  const std::size_t dir_end = std::min<std::size_t>(x.f.dir_at + 254, x.f.security_at);
  std::string dir;
  for (std::size_t i = x.f.dir_at; i < dir_end && rec[i] != 0; ++i) dir += static_cast<char>(rec[i]);
  const std::int16_t level = static_cast<std::int16_t>(rec[x.f.security_at] | (rec[x.f.security_at + 1] << 8));
  // A level equal to the session's is enough. A refusal skips only this record, as the same name
  // may lie in another area.
  if (r.ctx.run.session_limits.security < level) {
    r.status = kRequestSecurityRefused;
    if (std::abs(r.ctx.settings.log_level) >= 5)
      log_msg(r.ctx, msg::kSecurityMismatch, static_cast<int>(r.ctx.run.session_limits.security),
              static_cast<int>(level));
    return true;
  }
  // A name with a drive or directory in it would lead out of the area's directory.
  if (file.empty() || is_path_like(file)) return true;
  std::string path = dir;
  if (!path.empty() && path.back() != '\\' && path.back() != '/' && path.back() != ':') path += '\\';
  path += file;
  const auto st = stat_file(path);
  if (!st || st->is_directory) return true;
  const auto native = find_existing(path);
  // serve_file also returns true for a file it skips, so only a changed count shows that one
  // really went.
  const std::size_t before = static_cast<std::size_t>(r.count);
  if (!serve_file(r, native ? *native : path, st->size, st->mtime)) return false;
  if (static_cast<std::size_t>(r.count) != before) x.check_next = true;
  return true;
}

// A '*' entry: false when the whole request line ends.
bool serve_index(Run& r, const std::string& index_path) {
  Context& ctx = r.ctx;
  // The caller must have checked that message_area_file is set.
  const std::string& area_path = *ctx.settings.message_area_file;
  const AreaFormat& f = ctx.settings.message_area_kind == 1 ? kPbAreas : kMaxAreas;
  const int ifd = open_shared(ctx, index_path, 0, kShareDenyNone);
  if (ifd < 0) {
    report_file_error(ctx, ctx.msg(msg::kOpen), index_path);
    r.ended = true;
    return false;
  }
  const int afd = open_shared(ctx, area_path, 0, kShareDenyNone);
  if (afd < 0) {
    report_file_error(ctx, ctx.msg(msg::kOpen), area_path);
    close_fd(ifd);
    r.ended = true;
    return false;
  }
  const auto ist = stat_file(index_path);
  const auto ast = stat_file(area_path);
  // The length of 266 stands for the format without a header; the other one takes its length from
  // the file below. Dividing the index size drops an incomplete record at the end.
  IndexRun x{r, ifd, afd, f, ast ? ast->size : 0, 266, (ist ? ist->size : 0) / f.index_record};
  bool go_on = true;
  if (&f == &kMaxAreas) {
    std::uint8_t head[6] = {};
    x.area_length = read_exact_at(afd, head, sizeof head, 0) ? static_cast<std::size_t>(head[4] | (head[5] << 8)) : 0;
  }
  // Without a record length or an 8.3 pattern this index is passed over, and the list goes on.
  if (x.area_length == 0 || !r.pattern) {
    close_fd(ifd);
    close_fd(afd);
    return true;
  }
  std::uint64_t stride = &f == &kPbAreas ? 1 : (x.records > 5000 ? 60 : 30);
  if (std::abs(ctx.settings.log_level) >= 5)
    log_msg(ctx, msg::kScanningFilesStep, static_cast<long>(x.records), static_cast<int>(stride),
            index_path.c_str());
  std::string name;
  std::uint16_t area = 0;
  if (&f == &kPbAreas) {
    // This index is read from end to end, with no order assumed.
    for (std::uint64_t i = 0; go_on && i < x.records; ++i) {
      if (!(go_on = index_limits(x))) break;
      if (!read_index_record(x, i, name, area)) break;
      const auto p = make_name_pattern(name);
      if (p && name_patterns_match(*r.pattern, *p)) go_on = serve_index_record(x, name, area);
    }
  } else {
    std::uint64_t pos = 0;
    // Jumps ahead while the record one stride on still sorts below the request, which needs a
    // sorted index. With 100 records and the name at 70, it passes 30 and 60, stops at 90, and the
    // scan below starts at 60.
    while (stride != 0 && go_on) {
      const std::uint64_t next = pos + stride;
      if (next >= x.records) break;
      if (!(go_on = index_limits(x))) break;
      if (!read_index_record(x, next, name, area)) break;
      const auto p = make_name_pattern(name);
      if (p && compare_patterns(*p, *r.pattern) < 0) {
        pos = next;
        continue;
      }
      break;
    }
    for (std::uint64_t i = pos; go_on && i < x.records; ++i) {
      if (!(go_on = index_limits(x))) break;
      if (!read_index_record(x, i, name, area)) break;
      const auto p = make_name_pattern(name);
      if (!p) continue;
      const int c = compare_patterns(*p, *r.pattern);
      if (c > 0) break;
      // The scan goes on after a match, so a name listed in several areas can be served from each.
      if (c == 0) go_on = serve_index_record(x, name, area);
    }
  }
  close_fd(ifd);
  close_fd(afd);
  return go_on;
}

// A magic command has run: the files it left in the remote's flow lists go, and the
// request ends there without a response.
int finish_after_magic(Run& r) {
  // Adds what the callback reports for each list to the count, 'Q' first. Without the callback
  // nothing is sent and the count stands.
  fossil_purge_input(r.ctx);
  if (r.cb.send_flow_files) {
    r.count += r.cb.send_flow_files('Q');
    for (char flavour : {'F', 'D', 'C', 'H'}) r.count += r.cb.send_flow_files(flavour);
  }
  return r.count;
}

void run_magic_request(Run& r, const std::string& shown, const std::vector<std::string>& argv, bool shell) {
  Context& ctx = r.ctx;
  log_line(ctx, "%s '%s'", ctx.msg(msg::kExecuting), shown.c_str());
  ctx.print("%s %s\r\n", ctx.msg_unmarked(msg::kExecuting), shown.c_str());
  // The command may change the port's rate, so the present one is kept and set again afterwards.
  const std::uint32_t rate = ctx.run.current_rate;
  // With a shell, shown is the command itself; otherwise argv is run and shown serves only for
  // display.
  if (shell)
    ctx.runner.run_shell(shown, ctx.env.for_child());
  else
    ctx.runner.run(argv, ctx.env.for_child());
  set_port_rate(ctx, rate, 0);
}

// The end step: the response, or the About file, or the error line.
int end_step(Run& r, bool at_about) {
  Context& ctx = r.ctx;
  const RequestLimits& lim = ctx.run.session_limits;
  // The second round is reached when there is neither a response nor an About file. It clears the
  // status and tries the response again, so a request that went straight to About can still get
  // one.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!at_about) {
      std::string path;
      if (lim.template_file && file_exists(*lim.template_file) && r.cb.write_response)
        path = r.cb.write_response(r.request_text, r.status);
      if (!path.empty()) {
        send_one(r, path, true);
        return r.count;
      }
      // With a status above this one and no response written, the About file is not sent in its
      // place.
      if (r.status > kRequestSecurityRefused) return r.count;
    }
    if (lim.about) {
      send_one(r, *lim.about);
      return r.count;
    }
    if (attempt == 0) {
      r.status = kRequestNothing;
      r.request_text = r.line.substr(0, kRequestText);
      at_about = false;
      continue;
    }
  }
  log_line(ctx, "!%s %s %s: %s", ctx.msg(r.update_time ? msg::kUpdate : msg::kFile), ctx.msg(msg::kRequest),
           ctx.msg_unmarked(msg::kError), ctx.msg(msg::kNoAboutFile));
  return r.count;
}

struct ListEntry {
  std::string entry;
  std::string password;
  std::string rest;
};

// The words of a list line: the entry, an optional "!password", then the rest.
std::optional<ListEntry> split_list_line(std::string line) {
  // Tabs count as blanks, and the first other control character, such as a carriage return, ends
  // the line.
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\t') line[i] = ' ';
    else if (static_cast<unsigned char>(line[i]) < 32) {
      line.resize(i);
      break;
    }
  }
  std::size_t p = line.find_first_not_of(' ');
  // A blank line gives no entry. So the entry returned below is never empty, which the callers
  // rely on when they look at its first character.
  if (p == std::string::npos) return std::nullopt;
  ListEntry e;
  std::size_t end = line.find(' ', p);
  e.entry = line.substr(p, end == std::string::npos ? std::string::npos : end - p);
  p = end == std::string::npos ? line.size() : line.find_first_not_of(' ', end);
  if (p == std::string::npos) p = line.size();
  // "*.ZIP !secret99 extra" gives the entry "*.ZIP", the password "secret" and the rest "extra".
  if (p < line.size() && line[p] == '!') {
    std::size_t q = p + 1;
    while (q < line.size() && !is_blank_or_control(line[q])) ++q;
    e.password = line.substr(p + 1, std::min(q - p - 1, kPasswordMax));
    p = line.find_first_not_of(' ', q);
    if (p == std::string::npos) p = line.size();
  }
  e.rest = line.substr(p);
  while (!e.rest.empty() && e.rest.back() == ' ') e.rest.pop_back();
  return e;
}

}  // namespace

std::optional<std::string> make_name_pattern(const std::string& text) {
  std::string name = text;
  const auto cut = name.find_last_of("\\:");
  if (cut != std::string::npos) name = name.substr(cut + 1);
  std::string out;
  std::size_t star_limit = 8;
  bool dot = false;
  for (char ch : name) {
    if (out.size() >= 12) break;
    const char c = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    if (c == '*') {
      while (out.size() < star_limit) out += '?';
    } else if (c == '.') {
      if (dot || out.size() > 8) return std::nullopt;
      while (out.size() < 8) out += ' ';
      out += '.';
      dot = true;
      star_limit = 12;
    } else {
      out += c;
    }
  }
  while (out.size() < 12) out += ' ';
  // A name without a dot gets one in its fixed place, so "README" and "README." give the same
  // pattern.
  if (!dot) out[8] = '.';
  return out;
}

bool name_patterns_match(const std::string& requested, const std::string& candidate) {
  // Only a '?' in the requested pattern is a wildcard; in the candidate it has to be met by the
  // same character or by a wildcard.
  if (requested.size() != 12 || candidate.size() != 12) return false;
  for (std::size_t i = 0; i < 12; ++i)
    if (requested[i] != '?' && requested[i] != candidate[i]) return false;
  return true;
}

std::optional<std::string> format_magic_command(const std::string& fmt, int net, int node, int point) {
  // Only the sysop's own text reaches the shell, with plain numbers put in; a '%s' or '%n'
  // would read arguments that are not there.
  int conversions = 0;
  for (std::size_t i = 0; i < fmt.size(); ++i) {
    if (fmt[i] != '%') continue;
    if (++i >= fmt.size()) return std::nullopt;
    if (fmt[i] == '%') continue;
    while (i < fmt.size() && std::strchr("-+ #0", fmt[i])) ++i;
    while (i < fmt.size() && std::isdigit(static_cast<unsigned char>(fmt[i]))) ++i;
    if (i < fmt.size() && fmt[i] == '.') {
      ++i;
      while (i < fmt.size() && std::isdigit(static_cast<unsigned char>(fmt[i]))) ++i;
    }
    // Length letters and a '*' width are refused too, and no more than three numbers are allowed
    // because only three are passed. "get %d/%d" with net 5 and node 20 becomes "get 5/20".
    if (i >= fmt.size() || !std::strchr("diuxXo", fmt[i]) || ++conversions > 3) return std::nullopt;
  }
  char buf[512];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  // Surplus arguments are ignored, so a text with fewer conversions is fine. The result is cut at
  // 511 characters.
  std::snprintf(buf, sizeof buf, fmt.c_str(), net, node, point);
#pragma GCC diagnostic pop
  return std::string(buf);
}

int check_request_limits(Context& ctx, Session& s, std::int64_t bytes, const RequestCallbacks& cb,
                         int* last_estimate) {
  // The first limit that is passed decides the result, and a limit of 0 is not applied. With bytes
  // at 0 the question is whether the session may go on at all.
  const RequestLimits& lim = ctx.run.session_limits;
  if (!line_has_carrier(ctx)) {
    log_msg(ctx, msg::kCarrierLostRequestSAborted);
    return 1;
  }
  // A limit of n lets n files through.
  if (lim.max_requests > 0 && s.request_files + 1 > lim.max_requests) {
    log_msg(ctx, msg::kFileRequestLimitExceeded);
    return 4;
  }
  // A total that exactly reaches the limit is still allowed.
  if (lim.max_bytes > 0 && static_cast<std::int64_t>(s.request_bytes) + bytes > lim.max_bytes) {
    log_msg(ctx, msg::kExceededFileRequestByteLimit);
    return 6;
  }
  const int estimate = bytes != 0 && cb.estimate_seconds ? cb.estimate_seconds(bytes) : 0;
  if (last_estimate) *last_estimate = estimate;
  const std::int64_t now = ctx.clock.wall_seconds();
  // request_seconds must hold the time of the first request, which answer_request_line sets
  // beforehand; from 0 the whole clock value would count as elapsed.
  if (lim.max_time > 0 && now + estimate - s.request_seconds > lim.max_time) {
    log_msg(ctx, msg::kExceededFileRequestTimeLimit);
    return 7;
  }
  // Whole minutes only: an estimate of 119 seconds looks one minute ahead.
  const int e = find_norequest_event_ahead(ctx, estimate / 60);
  // An event that is already running does not count as an overrun.
  if (e >= 0 && e != ctx.schedule.current_event) {
    log_msg(ctx, msg::kEventOverrunRequestsAborted);
    return 5;
  }
  return 0;
}

int find_norequest_event(Context& ctx, int first, int last, bool next_day, const std::tm& day) {
  const auto& events = ctx.schedule.events;
  const std::int32_t stamp = event_day_stamp(day);
  for (std::size_t i = 0; i < events.size(); ++i) {
    const EventRecord& e = events[i];
    if (e.is_cost_event()) continue;
    // Both ends count as overlap: an event at minute 600 lasting 30 is found by a window that
    // starts at 630.
    if (!(e.start_minute <= last && e.start_minute + e.length >= first)) continue;
    if (!(e.days & (1u << day.tm_wday))) continue;
    // A month day or month of 0 fits each date; tm_mon counts from 0, the event's month from 1.
    if (e.month_day != 0 && e.month_day != day.tm_mday) continue;
    if (e.month != 0 && e.month != day.tm_mon + 1) continue;
    // An event that has run today is out of the way, but for the next day the run is still to
    // come.
    if (!next_day && (e.behavior2 & kEventDone) && e.last_run_day == stamp) continue;
    if (e.behavior & kEventNoRequests) return static_cast<int>(i);
  }
  return -1;
}

int find_norequest_event_ahead(Context& ctx, int minutes) {
  const std::tm now = ctx.clock.local_time();
  const int from = now.tm_hour * 60 + now.tm_min;
  const int end = from + minutes;
  // At 23:50 with 20 minutes ahead the window is 1430 to 1450, so it is split into today's 1430 to
  // 1439 and tomorrow's 0 to 10.
  if (end <= 1440) return find_norequest_event(ctx, from, end, false, now);
  const int today = find_norequest_event(ctx, from, 1439, false, now);
  if (today >= 0) return today;
  const std::time_t tomorrow = ctx.clock.wall_seconds() + 86400;
  std::tm t{};
  localtime_r(&tomorrow, &t);
  return find_norequest_event(ctx, 0, end - 1440, true, t);
}

int answer_request_line(Context& ctx, Session& s, const std::string& line_in, int files_so_far,
                        const RequestCallbacks& cb) {
  // The values follow the order of the fields in Run, so a field inserted there has to be inserted
  // here as well; those after count keep their defaults.
  Run r{ctx, s, cb, line_in, line_in.substr(0, kRequestText), {}, {}, {}, {}, 0, 0,
        kRequestNothing, files_so_far};
  // The time limit runs from the first request line of the session, not from each line.
  if (s.request_seconds == 0) s.request_seconds = static_cast<std::int32_t>(ctx.clock.wall_seconds());
  const std::string& line = r.line;

  std::size_t p = 0;
  while (p < line.size() && !is_blank_or_control(line[p])) ++p;
  std::string name = line.substr(0, p);
  // A name with a path is treated like an empty one: the count comes back unchanged and no
  // response is written.
  if (is_path_like(name)) name.clear();
  std::size_t next = p + 1;  // each field follows the previous after one character
  // In "FILE.ZIP !PASS +1000" the name ends at 8, the password starts behind the '!' at 9, and the
  // sign is found at 15.
  if (next < line.size() && line[next] == '!') {
    std::size_t q = next + 1;
    while (q < line.size() && !is_blank_or_control(line[q])) ++q;
    r.request_password = line.substr(next + 1, std::min(q - next - 1, kPasswordMax));
    next = q + 1;
  }
  if (next < line.size() && (line[next] == '+' || line[next] == '-')) {
    r.update_sign = line[next];
    r.update_time = read_decimal(std::string_view(line).substr(next + 1), {.max = INT64_MAX, .blanks = true, .sign = true}).value;
  }
  if (name.empty()) return files_so_far;
  // A limit already used up, or a lost carrier, gives -2 before the request list is opened.
  if (check_request_limits(ctx, s, 0, cb) != 0) return -2;

  r.name = upper(name);
  const std::string shown = remote_text(r.name);
  log_line(ctx, "*%s %s (%s)", ctx.msg(r.update_time ? msg::kUpdate : msg::kFile), ctx.msg(msg::kRequest),
           shown.c_str());
  const RequestLimits& lim = ctx.run.session_limits;
  if (r.name == "FILES" && lim.avail) {
    send_one(r, *lim.avail);
    return r.count;
  }
  // FILES without an Avail file is answered like ABOUT; neither name is looked up in the list.
  if (r.name == "FILES" || r.name == "ABOUT") return end_step(r, true);

  r.pattern = make_name_pattern(r.name);
  if (!lim.req_list) return r.count;
  std::FILE* f = fopen_shared(ctx, *lim.req_list, "rt", kShareDenyWrite);
  if (!f) {
    report_file_error(ctx, ctx.msg(msg::kOpen), *lim.req_list);
    return r.count;
  }
  std::string text;
  while (!r.ended && read_bounded_line(f, text, kListLine)) {
    // Done before comments and blank lines are skipped, so these also end the matched stage.
    if (r.magic == Magic::kMatched) r.magic = Magic::kAfterMatch;
    if (!text.empty() && text[0] == ';') continue;
    auto le = split_list_line(text);
    if (!le) continue;
    r.list_password = le->password;
    std::string entry = le->entry;
    const char prefix = entry[0];
    // '$' runs a shell command, '+' runs a program with the address as arguments, and '@' stands
    // for another entry.
    if (prefix == '@' || prefix == '+' || prefix == '$') {
      if (!iequal(std::string_view(entry).substr(1), r.name)) continue;
      if (!check_password(r)) {
        // The refusal is only noted: a later list line may still serve the name.
        r.status = kRequestSecurityRefused;
        continue;
      }
      const NetAddress& a = s.remote_address;
      if (prefix == '$') {
        const auto cmd = format_magic_command(le->rest, a.net, a.node, a.point);
        if (!cmd) {
          log_line(ctx, "!Request list line for %s refused: only number conversions may be used", shown.c_str());
          continue;
        }
        run_magic_request(r, *cmd, {}, true);
      } else if (prefix == '+') {
        // The program the list names, never the remote's spelling; the address as words.
        const std::vector<std::string> argv{entry.substr(1), std::to_string(a.zone), std::to_string(a.net),
                                            std::to_string(a.node), std::to_string(a.point)};
        std::string shown = argv[0];
        for (std::size_t i = 1; i < argv.size(); ++i) shown += " " + argv[i];
        run_magic_request(r, shown, argv, false);
      }
      if (prefix != '@') {
        std::fclose(f);
        return finish_after_magic(r);
      }
      // For "@NEWS !pw C:\OUT\NEWS.TXT" the rest is split once more, and its first word takes the
      // place of the entry to be served.
      const auto alias = split_list_line(le->rest);
      if (!alias) continue;
      entry = alias->entry;
      r.magic = Magic::kMatched;
    } else if (r.magic == Magic::kAfterMatch) {
      // An alias that matched is complete at the next plain entry, so the rest of the list is not
      // searched for the name.
      std::fclose(f);
      return finish_after_magic(r);
    }
    r.countdown = 1;
    if (s.request_kind == 2) send_byte(ctx, 0);
    bool go_on;
    // A leading '*' means an index only when an area file is configured; otherwise the entry is an
    // ordinary directory pattern.
    if (entry[0] == '*' && ctx.settings.message_area_file)
      go_on = serve_index(r, entry.substr(1));
    else
      go_on = serve_directory(r, entry);
    if (!go_on) break;
  }
  std::fclose(f);
  // After a lost carrier or an index or area file that would not open, no response is attempted.
  if (r.ended) return r.count;
  // One sent file outweighs a password, security or update refusal met on the way, but not a limit
  // that stopped the list.
  if (r.sent_any && !r.limit_refused) r.status = kRequestSent;
  return end_step(r, false);
}

}  // namespace sv
