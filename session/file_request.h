#pragma once
// The file-request server: answers one request line from the request list of the
// session's limits, with magic names, passwords, update times, security levels and the
// session's request limits.
#include <array>
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>

namespace sv {

struct Context;
struct Session;

// What the session that asks gives the server.
struct RequestCallbacks {
  // Sends one file (its path); non-zero when it was sent.
  std::function<int(const std::string& path)> send_file;
  // Seconds that sending this many bytes takes.
  std::function<int(std::int64_t bytes)> estimate_seconds;
  // Sends the remote's flow files of one flavour letter ('Q' for the ".QLO" list written
  // by a magic command) through send_file; the files sent.
  std::function<int(char flavour)> send_flow_files;
  // Writes the response of the template for the request text and status; its path, or
  // empty when none was written.
  std::function<std::string(const std::string& request_text, int status)> write_response;
};

// Response statuses.
inline constexpr int kRequestNothing = 1;
inline constexpr int kRequestUpdateRefused = 2;
inline constexpr int kRequestSecurityRefused = 3;
inline constexpr int kRequestCountLimit = 4;
inline constexpr int kRequestEventOverrun = 5;
inline constexpr int kRequestByteLimit = 6;
inline constexpr int kRequestTimeLimit = 7;
inline constexpr int kRequestSent = 9;

// One request line: the count plus the files sent for it, or -2 when the limits refuse
// before the line is looked at.
int answer_request_line(Context& ctx, Session& s, const std::string& line, int files_so_far,
                        const RequestCallbacks& cb);

// 0 go on, 1 carrier lost, 4 count, 5 event overrun, 6 bytes, 7 time.
int check_request_limits(Context& ctx, Session& s, std::int64_t bytes, const RequestCallbacks& cb,
                         int* last_estimate = nullptr);

// The 12-character pattern of a name ("FILE    .ZIP"); nullopt when it has no such form.
std::optional<std::string> make_name_pattern(const std::string& name);
bool name_patterns_match(const std::string& requested, const std::string& candidate);

// The first event from now to minutes ahead that forbids requests; -1 when none.
int find_norequest_event_ahead(Context& ctx, int minutes);
int find_norequest_event(Context& ctx, int first, int last, bool next_day, const std::tm& day);

// The command of a '$' entry with net, node and point filled in; nullopt when the text
// holds a conversion other than a plain number or "%%".
std::optional<std::string> format_magic_command(const std::string& format, int net, int node, int point);

}  // namespace sv
