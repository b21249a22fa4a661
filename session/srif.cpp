/*
 * Answers the remote's file requests through an outside program. write_srif walks our own
 * addresses; where a request list is found, the text from srif_text goes into a short-lived file,
 * the words from srif_command are run, and the files named in the answer list go to send_file.
 * Control passes between the two programs through files alone, so the order matters: the
 * information file is complete before the run, and the answer list is read and removed after it. A
 * failure to make the information file ends the walk with the count reached so far.
 */
#include "session/srif.h"


#include <cstdio>
#include <sstream>

#include "core/context.h"
#include "core/file_helpers.h"
#include "core/lang/message_ids.h"
#include "core/log/log.h"
#include "core/outbound/addresses.h"
#include "core/remote_input.h"
#include "core/schedule/scheduler.h"
#include "core/screen/virtual_screen.h"
#include "platform/dir_list.h"
#include "platform/dos_path.h"
#include "platform/fd_io.h"
#include "platform/file_ops.h"
#include "session/session.h"

namespace sv {

namespace {

// An answer-list line is read up to this many characters.
constexpr std::size_t kAnswerLine = 79;

// One value of one line: what came from the remote never carries a line break or a
// control byte into the file, so it can never add a key of its own.
std::string value(std::string_view remote) { return remote_text(remote); }

}  // namespace

std::string srif_text(Context& ctx, const Session& s, const std::string& request_list, const std::string& answer_list) {
  const NetAddress& a = s.remote_address;
  std::string t;
  char line[128];
  t += "Sysop " + value(s.remote_sysop) + "\n";
  // The casts to unsigned short match %u and keep each part within 0 to 65535, so a negative part
  // would be printed as a large number, -1 as 65535.
  std::snprintf(line, sizeof line, "AKA %u:%u/%u.%u\n", static_cast<unsigned short>(a.zone),
                static_cast<unsigned short>(a.net), static_cast<unsigned short>(a.node),
                static_cast<unsigned short>(a.point));
  t += line;
  std::snprintf(line, sizeof line, "Baud %lu\n", static_cast<unsigned long>(ctx.run.current_rate));
  t += line;
  std::snprintf(line, sizeof line, "Time %d\n", static_cast<int>(minutes_to_next_event(ctx, false)));
  t += line;
  t += "RequestList " + request_list + "\n";
  t += "ResponseList " + answer_list + "\n";
  t += std::string("RemoteStatus ") + (s.session_protected ? "P" : "Unp") + "rotected\n";
  t += std::string("SystemStatus ") + (s.remote_listed ? "L" : "Unl") + "isted\n";
  t += "Site " + value(s.remote_system) + "\n";
  t += "Location " + value(s.remote_location) + "\n";
  t += "Phone " + value(s.remote_phone) + "\n";
  t += "Mailer " + value(s.remote_mailer) + "\n";
  std::snprintf(line, sizeof line, "Port %d\n", static_cast<int>(ctx.settings.config_port));
  t += line;
  // The password line appears only for a protected session that has one, so the processor finds no
  // empty key.
  if (s.session_protected && !s.remote_password.empty()) t += "Password " + value(s.remote_password) + "\n";
  return t;
}

std::vector<std::string> srif_command(const std::string& configured, const std::string& srif_path) {
  std::vector<std::string> argv;
  std::istringstream words(configured);
  for (std::string w; words >> w;) {
    // The search goes on behind the inserted path, so a path that itself holds "%s" is not
    // expanded again. The words are split before the path goes in, so a path with blanks stays one
    // argument: "erp -f %s" gives three words whatever the path is.
    for (std::size_t at = 0; (at = w.find("%s", at)) != std::string::npos; at += srif_path.size())
      w.replace(at, 2, srif_path);
    argv.push_back(w);
  }
  return argv;
}

int write_srif(Context& ctx, Session& s, const std::function<int(const std::string& path)>& send_file) {
  const Settings& st = ctx.settings;
  // Without a configured processor nothing is touched and the request lists stay where they are.
  if (!st.srif_template) return 0;
  const std::string inbound = ctx.run.session_limits.inbound_dir.value_or("");
  int sent = 0;
  for (std::size_t i = 0; i < st.own_addresses.size() && i < 100; ++i) {
    NetAddress a = st.own_addresses[i];
    // The first address with net 0 ends the list, and addresses behind it are not looked at.
    if (a.net == 0) break;
    if (a.point != 0) {
      // A point's list is looked for under the private net with the point number as node:
      // 2:280/100.5 with private net 3000 becomes 2:3000/5.0.
      a.net = st.private_net > 0 ? st.private_net : 0;
      a.node = a.point;
      a.point = 0;
    }
    // The extension carries the low byte of the task number in hex, so task 5 looks for .R05 and
    // leaves other tasks' lists alone.
    const std::string request_name = format("%s%s.R%02x", inbound.c_str(), make_outbound_name(a).c_str(),
                                            static_cast<unsigned>(ctx.run.task_number) & 0xffu);
    const auto request_list = find_existing(request_name);
    if (!request_list) continue;
    const auto outbound = get_outbound_dir(ctx, s.remote_address);
    const std::string answer_list = outbound.value_or("") + make_outbound_name(s.remote_address) + ".QLO";
    const std::string answer_native = path_for_create(answer_list);

    // The file holds the session password: it is made in a directory of our own that no
    // one else can enter, readable by us alone, never through a link.
    const auto made = make_private_dir("SvSrif.");
    if (!made) {
      report_file_error(ctx, ctx.msg(msg::kOpen), "SvSrif.XXXXXX");
      return sent;
    }
    const std::string dir = *made;
    const std::string srif = dir + format("/srif.%02x", static_cast<unsigned>(ctx.run.task_number) & 0xffu);
    // Exclusive creation fails if the name exists, and mode 0600 lets only our own user read it.
    const int fd = open_create_exclusive(srif, 0600);
    const std::string text = srif_text(ctx, s, *request_list, answer_native);
    const bool written = fd >= 0 && write_all(fd, text.data(), text.size());
    if (fd >= 0 && (!close_checked(fd) || !written)) remove_native_file(srif);
    if (fd < 0 || !written) {
      report_file_error(ctx, ctx.msg(msg::kOpen), srif);
      remove_empty_dir(dir);
      return sent;
    }
    const auto argv = srif_command(*st.srif_template, srif);
    std::string shown;
    for (const std::string& w : argv) shown += (shown.empty() ? "" : " ") + w;
    log_line(ctx, ":Invoking SRIF ERP: %s", shown.c_str());
    if (!argv.empty()) ctx.runner.run(argv, ctx.env.for_child());
    screen_mark_dirty(ctx);
    screen_flush(ctx);
    remove_native_file(srif);
    remove_empty_dir(dir);
    // The list is removed whatever the processor did, so the same request is not served again by a
    // later session.
    remove_native_file(*request_list);

    if (const auto list = read_list_file(answer_native)) {
      std::istringstream in(*list);
      std::string line;
      // Each pass handles one line; trailing blanks and control bytes go first, so a carriage
      // return does not become part of the path.
      while (read_line_bounded(in, line, kAnswerLine)) {
        while (!line.empty() && static_cast<unsigned char>(line.back()) <= ' ') line.pop_back();
        if (line.empty() || line[0] == ';') continue;
        char mark = line[0];
        std::string path = line;
        if (mark == '+' || mark == '-' || mark == '^' || mark == '=')
          path.erase(0, 1);
        else
          mark = '+';
        if (path.empty()) continue;
        // Only a regular file that is there goes out, and a mark deletes the file the
        // line names, nothing else.
        const auto native = find_existing(path);
        const auto fi = native ? file_info(*native) : std::nullopt;
        if (!fi || !fi->is_regular) {
          report_file_error(ctx, ctx.msg(msg::kFind), remote_text(path), ENOENT);
          continue;
        }
        const int r = send_file(*native);
        if (r) ++sent;
        // A plain or '+' line keeps the file, '-' and '^' delete it whatever send_file answered,
        // and '=' deletes it only when it was sent.
        if (mark == '-' || mark == '^' || (mark == '=' && r)) remove_native_file(*native);
      }
    }
    remove_native_file(answer_native);
  }
  return sent;
}

}  // namespace sv
