/*
 * Carries a mail session from the agreed protocol to the last batch. wazoo_session sets the flags
 * for the addresses, picks the transfer method and tidies up afterwards. wazoo_send does the
 * sending side in a fixed order: own requests, then packets and flow-listed files of the served
 * addresses, then answers to the remote's requests. Zmodem sessions wrap it in
 * run_wazoo_transfers, which alternates sending and receiving according to who called. The batch
 * count, the sent-requests mark and the released line live in one WazooState hung on the session,
 * and outbound_address is changed during the walk and put back at the end.
 */
#include "session/wazoo.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <system_error>
#include <vector>

#include "core/context.h"
#include "core/file_helpers.h"
#include "core/lang/message_ids.h"
#include "core/line/modem.h"
#include "core/line/serial.h"
#include "core/mailer/handoff.h"
#include "core/screen/progress_window.h"
#include "core/outbound/addresses.h"
#include "core/outbound/flow_list.h"
#include "core/remote_input.h"
#include "core/small_routines.h"
#include "core/text.h"
#include "platform/dir_list.h"
#include "platform/dos_path.h"
#include "platform/fd_io.h"
#include "session/request_response.h"
#include "session/session.h"
#include "session/srif.h"
#include "session/transfer/zmodem.h"

namespace sv {

namespace {

// What one session keeps between its batches.
struct WazooState final : ProtocolContext {
  ZmodemSession z;
  // Not just a statistic: whether it is zero picks the code that closes a Zmodem batch, and above
  // zero it brings on a second pass in wazoo_send.
  int file_count = 0;  // files in the current batch
  // Makes the answering side listen for one more batch, and makes wazoo_session delete the renamed
  // request files at the end.
  bool requests_sent = false;
  // While an external session holds the line: the call's descriptor its program gets.
  bool line_released = false;
  // Meaningful only while line_released is set; -1 otherwise.
  int line_fd = -1;
};

// Created on first use. The cast holds as long as s.zmodem is filled with nothing but a
// WazooState, so another ProtocolContext must not be stored there.
WazooState& state(Session& s) {
  if (!s.zmodem) s.zmodem = std::make_unique<WazooState>();
  return static_cast<WazooState&>(*s.zmodem);
}

bool hydra_agreed(const Session& s) { return (s.session_protocols & PROTO_HYDRA) != 0; }

std::string addr(const Context& ctx, const NetAddress& a) { return format_address(ctx, a); }

bool exists(const std::string& dos) { return file_exists(dos); }

// The native path of an existing outbound or flow-listed file, found without regard to case.
std::optional<std::string> native_of(const std::string& dos) { return find_existing(dos); }

// The error-code overload does not throw on a failed removal, and the code is dropped: a missing
// file is no error, and callers do not learn that a file stayed behind.
void remove_file(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

bool has_carrier(Context& ctx) { return line_has_carrier(ctx); }

void ipc_status(Context& ctx, const NetAddress& a) {
  if (!ctx.hooks.write_ipc_status) return;
  const std::string text = a.point ? format(ctx.msg(msg::kMailXfer525), a.zone, a.net, a.node, a.point)
                                   : format(ctx.msg(msg::kMailXfer524), a.zone, a.net, a.node);
  ctx.hooks.write_ipc_status(ctx, text.c_str());
}

// Without a flag_file handler the result counts as success, so the addresses stay in the session.
// Callers that pass no ok pointer ignore a failure.
void flag(Context& ctx, Session& s, int op, const NetAddress& a, bool* ok = nullptr) {
  const int r = s.handlers.flag_file ? s.handlers.flag_file(ctx, op, true, a) : 1;
  if (ok) *ok = r != 0;
}

// Sends one file in the current batch with the agreed method: the Zmodem result (1 sent,
// 2 refused by the receiver, 0 failed), or Hydra's mapped the same way.
int send_in_batch(Context& ctx, Session& s, const std::string& path, const char* alias) {
  WazooState& w = state(s);
  if (hydra_agreed(s)) {
    if (!s.handlers.hydra) return kSendFailed;
    // Hydra files are counted before the call, so a skipped or failed one counts as well; Zmodem
    // below counts after the call and leaves failures out.
    ++w.file_count;
    const int r = s.handlers.hydra(ctx, s, path.c_str(), alias);
    // Hydra's -1 is a failure, 0 a skip, and other values mean the file went out.
    if (r == -1) return kSendFailed;
    return r == 0 ? kSendSkipped : kSendDone;
  }
  const int r = zmodem_send(ctx, w.z, path.c_str(), alias, w.file_count, 1);
  // A refused file still counts, so the batch is later closed with -1 rather than -2. The count
  // passed to zmodem_send is the one before this file, 0 for the first.
  if (r != kZmodemSendFailed) ++w.file_count;
  if (r == kZmodemRefused) return kSendSkipped;
  return r == kZmodemSent ? kSendDone : kSendFailed;
}

// Ends the current batch: -1 after files went out, -2 when none did.
void end_batch(Context& ctx, Session& s) {
  WazooState& w = state(s);
  zmodem_send(ctx, w.z, nullptr, nullptr, w.file_count ? -1 : -2, 1);
  // Reset after the call, since the count chooses the closing code above.
  w.file_count = 0;
}

// The external session program takes the line from the mailer once, for all its files.
void release_line_for_external_session(Context& ctx, Session& s) {
  WazooState& w = state(s);
  // A repeated call keeps the descriptor already obtained.
  if (w.line_released) return;
  w.line_fd = release_for_spawn(ctx, true);
  w.line_released = true;
}

// And gives it back: DTR up again (PreInit leaves it as it finds it), the modem set up.
void take_line_back_from_external_session(Context& ctx, Session& s) {
  WazooState& w = state(s);
  // Only the resume depends on the line having been released; the DTR request, modem setup and log
  // entry below happen on each call.
  if (w.line_released) resume_after_spawn(ctx);
  w.line_released = false;
  w.line_fd = -1;
  fossil_request(ctx, 0x06, 1);
  init_modem(ctx, ctx.settings.init);
  log_msg(ctx, msg::kEndExternalMailSession, addr(ctx, s.remote_address).c_str());
}

// Success is judged by a flag file the program must leave behind, not by its exit status. The flag
// is the command text plus the task number in at least three hex digits: task 26 gives the ending
// ".01a".
int external_send_file(Context& ctx, Session& s, const std::string& path) {
  const Settings& st = ctx.settings;
  if (!st.ext_session_command) return kSendFailed;
  const std::time_t started = ctx.clock.wall_seconds();
  const std::string task = format("%03x", static_cast<unsigned>(ctx.run.task_number));
  const std::string done_flag = *st.ext_session_command + "." + task;
  // A flag left from an earlier run would make this one look successful, so it goes before the
  // program starts.
  remove_file(dos_to_native(done_flag));
  // The sysop's command runs through the shell; the address and the path from the flow
  // list reach it only as arguments.
  ProcessRequest run;
  run.program = "/bin/sh";
  // The word after the -c command becomes $0, so "sh" fills that place and the program gets the
  // address, the task and the path as its last three arguments, through "$@".
  run.argv = {"/bin/sh", "-c", *st.ext_session_command + " \"$@\"", "sh", addr(ctx, s.remote_address), task, path};
  run.env = ctx.env.for_child();
  run.line_fd = state(s).line_fd;
  ctx.runner.execute(run);
  if (exists(done_flag)) {
    // Sized after the run, so a file that can no longer be found adds zero bytes to the totals.
    const auto fs = stat_file(path);
    ++ctx.schedule.today.files_out;
    ctx.schedule.today.bytes_out += static_cast<std::int32_t>(fs ? fs->size : 0);
    ctx.schedule.today.seconds_out += static_cast<std::int32_t>(ctx.clock.wall_seconds() - started);
    return kSendDone;
  }
  s.transfer_failed = 1;
  // Handed back here because wazoo_send returns at once on a failed send and does not reach its
  // own hand-back.
  take_line_back_from_external_session(ctx, s);
  return kSendFailed;
}

int wazoo_send_file(Context& ctx, Session& s, const std::string& path) {
  if (s.pickup_mode == kPickupExternal) return external_send_file(ctx, s, path);
  return send_in_batch(ctx, s, path, nullptr);
}

// The callbacks capture ctx and s by reference, so they must not outlive either. A skipped and a
// failed file look the same to send_file's caller: both give 0.
RequestCallbacks request_callbacks(Context& ctx, Session& s) {
  RequestCallbacks cb;
  cb.send_file = [&ctx, &s](const std::string& path) { return wazoo_send_file(ctx, s, path) == kSendDone ? 1 : 0; };
  cb.estimate_seconds = [&ctx](std::int64_t bytes) { return static_cast<int>(estimate_send_seconds(ctx, bytes)); };
  cb.send_flow_files = [&ctx, &s](char flavour) {
    // send_flow_files returns success or failure, not a number, so the files are counted as the
    // growth of the batch count.
    const int before = state(s).file_count;
    send_flow_files(ctx, s, std::string(1, flavour),
                    [&ctx, &s](const std::string& p) { return wazoo_send_file(ctx, s, p); });
    return state(s).file_count - before;
  };
  cb.write_response = [&ctx, &s](const std::string& request_text, int status) {
    return write_request_response(ctx, s, request_text, status);
  };
  return cb;
}

// The remote's requests, with the running count of the batch; the new count.
int answer_remote_requests(Context& ctx, Session& s, int count) {
  // A configured request processor answers in place of our own server.
  if (ctx.settings.srif_template)
    return count + write_srif(ctx, s, [&ctx, &s](const std::string& path) {
             return wazoo_send_file(ctx, s, path) == kSendDone ? 1 : 0;
           });
  return answer_inbound_requests(ctx, s, count, request_callbacks(ctx, s));
}

// The addresses wazoo_send serves.
std::vector<NetAddress> served_addresses(const Session& s) {
  // The EMSI modes read remote_addresses, which wazoo_session has by then cut down to the
  // addresses whose flag was set. Mode 0 falls to the default: no mail is sent, yet wazoo_send
  // still answers requests and closes the batch.
  switch (s.pickup_mode) {
    case kPickupExternal:
    case kPickupYooHoo:
      return {s.outbound_address};
    case 1:
      if (s.remote_address_count > 0) return {s.remote_addresses[0]};
      return {};
    case 2:
      return {s.remote_addresses.begin(), s.remote_addresses.begin() + s.remote_address_count};
    default:
      return {};
  }
}

void send_own_requests(Context& ctx, Session& s, const NetAddress& a, const std::string& dir) {
  if (ctx.schedule.no_own_requests || ctx.settings.no_pickup) return;
  const std::string base = dir + make_outbound_name(a);
  if (!exists(base + ".REQ")) return;
  // Tested before the file is touched, so the request keeps its .REQ name for a later session.
  if (!(s.session_protocols & FILE_REQUESTS_OK)) {
    log_msg(ctx, msg::kRemoteDoesntAllowFileRequests);
    return;
  }
  log_msg(ctx, msg::kOutboundFileRequests);
  strip_request_sizes(ctx, base + ".REQ");
  // Set before the send and whatever its result, so the answering side also listens for another
  // batch when the request was refused.
  state(s).requests_sent = true;
  const auto path = native_of(base + ".REQ");
  if (!path) return;
  // Renamed only once it went out: Zmodem's refusal still reached the remote, Hydra's skip
  // did not, and a request that did not go out waits for the next session.
  const int r = send_in_batch(ctx, s, *path, nullptr);
  const bool went_out = hydra_agreed(s) ? r == kSendDone : r != kSendFailed;
  // Under the .RQF name a later pass no longer finds it as a request; wazoo_session deletes it
  // when the session ends.
  if (went_out) rename_no_replace(*path, path_for_create(base + ".RQF"));
}

// Packets of one address: false when a send failed.
bool send_packets(Context& ctx, Session& s, const NetAddress& a, const std::string& dir, bool& any) {
  // Goes through .OUT, .DUT, .CUT and .HUT in that order. Returning false makes wazoo_send give up
  // the remaining addresses too.
  for (char flavour : {'O', 'D', 'C', 'H'}) {
    // Held mail waits for the other side to call, so it is passed over when we placed the call.
    if (flavour == 'H' && s.session_originator) continue;
    const auto path = native_of(dir + make_outbound_name(a) + "." + flavour + "UT");
    if (!path) continue;
    // The generated name is the alias handed to the batch sender; an external program gets the
    // real path instead.
    const std::string packet = make_packet_name(ctx);
    log_msg(ctx, msg::kSendingMailPacket);
    int r;
    if (s.pickup_mode == kPickupExternal)
      r = external_send_file(ctx, s, *path);
    else
      r = send_in_batch(ctx, s, *path, packet.c_str());
    if (r == kSendFailed) {
      s.transfer_failed = 1;
      return false;
    }
    // Set for a skipped packet as well as a sent one.
    any = true;
    // A packet the receiver threw away stays for the next session.
    if (r == kSendDone) remove_file(*path);
  }
  return true;
}

}  // namespace

// A name with a drive letter has no counterpart here: "C:\OUT\A.ZIP" gives nothing, while
// "OUT\A.ZIP" is converted. send_flow_files keeps the list when it gets nothing.
std::optional<std::string> map_flow_name(const std::string& name) {
  if (name.size() >= 2 && std::isalpha(static_cast<unsigned char>(name[0])) && name[1] == ':') return std::nullopt;
  return dos_to_native(name);
}

void note_received_file(Session& s, const std::string& path) {
  s.got_mail = 1;
  // The length test asks for something in front of the suffix, so a bare ".pkt" does not count as
  // a packet.
  if (path.size() > 4 && iends_with(path, ".pkt")) s.got_mail_packet = 1;
}

// Allows ten bits per byte and 95 percent efficiency, in whole seconds, with a floor of 20. At
// 9600, 96000 bytes give 100, then 105 seconds; 1000 bytes give 1, raised to 20. A zero rate is
// taken as 300, which also avoids dividing by zero.
std::int32_t estimate_send_seconds(Context& ctx, std::int64_t bytes) {
  const std::int64_t rate = ctx.run.current_rate ? ctx.run.current_rate : 300;
  const std::int64_t t = (bytes * 10 / rate) * 100 / 95;
  return static_cast<std::int32_t>(t < 20 ? 20 : t);
}

// The largest file the agreed protocol can send: its positions on the wire are 32 bits
// (Hydra's signed), so a larger file would arrive wrapped.
std::uint64_t largest_sendable(const Session& s) {
  // An external program does its own transfer, so no limit applies. Otherwise a file of
  // 3,000,000,000 bytes passes for Zmodem but is held back under Hydra, whose limit is
  // 2,147,483,647.
  if (s.pickup_mode == kPickupExternal) return UINT64_MAX;
  return hydra_agreed(s) ? 0x7fffffffu : 0xffffffffu;
}

// Returns 0 only when a send failed; a missing outbound directory, a missing list or an unreadable
// one still gives 1. It works on s.outbound_address, so the caller must set that first.
int send_flow_files(Context& ctx, Session& s, const std::string& flavours,
                    const std::function<int(const std::string& path)>& send_file) {
  const auto dir = get_outbound_dir(ctx, s.outbound_address);
  if (!dir) return 1;
  const std::string base = *dir + make_outbound_name(s.outbound_address);
  for (char flavour : flavours) {
    if (flavour == 'H' && s.session_originator) continue;
    const std::string list = base + "." + flavour + "LO";
    if (!exists(list)) continue;
    // Held for the whole walk; never through a link, never anything but a regular file.
    const int fd = open_shared(ctx, list, O_RDWR, kShareDenyWrite);
    auto text = std::make_unique<ShortFileText>();
    // A list that cannot be opened or read is reported and left in place, and the other flavours
    // still get their turn.
    if (fd < 0 || !read_short_fd(fd, *text, kMaxFlowListBytes, 0)) {
      report_file_error(ctx, ctx.msg(msg::kOpen), list);
      if (fd >= 0) close_fd(fd);
      continue;
    }
    // A view into text, which must live as long as the walk. The marks written below go to the
    // file alone and do not disturb it.
    const std::string_view lines = text->text();
    // Set for lines this session cannot carry. Missing and empty files do not set it, so their
    // lines vanish with the list.
    bool keep_list = false;
    std::size_t at = 0;
    while (const auto entry = next_flow_entry(lines, at, kSessionFlowLine)) {
      char action = 0;
      std::string name(entry->name);
      // '#' asks for truncation and '^' for deletion after sending. Another prefix character
      // belongs to the name and is put back in front of it.
      if (entry->prefix == '#' || entry->prefix == '^')
        action = entry->prefix;
      else if (entry->prefix)
        name.insert(name.begin(), entry->prefix);
      const auto mapped = map_flow_name(name);
      if (!mapped) {
        log_line(ctx, "!Flow list %s names %s, which has no path here; kept", list.c_str(), remote_text(name).c_str());
        keep_list = true;
        continue;
      }
      const auto path = find_existing(*mapped);
      const auto fs = path ? stat_file(*path) : std::nullopt;
      if (!fs || fs->is_directory) {
        report_file_error(ctx, ctx.msg(msg::kFind), remote_text(name), ENOENT);
        continue;
      }
      // Passed over without a report: a file emptied by an earlier '#' entry looks like this when
      // it is listed again.
      if (fs->size == 0) continue;
      if (fs->size > largest_sendable(s)) {
        // Not sent, and not lost: the line stays for a session that can carry it, and
        // the rest of the list goes now.
        log_line(ctx, "!%s is %llu bytes, too large for this session's protocol: kept, not sent",
                 path->c_str(), static_cast<unsigned long long>(fs->size));
        keep_list = true;
        continue;
      }
      const int r = send_file(*path);
      // The list stays on disk with this line and the later ones unmarked, so the next session can
      // take up from here.
      if (r == kSendFailed) {
        close_fd(fd);
        s.transfer_failed = 1;
        return 0;
      }
      // Marked in place, so a session cut off later sends only what is left.
      const char mark = '~';
      // One byte is overwritten, not inserted, so the offsets of the later lines stay right.
      if (::pwrite(fd, &mark, 1, static_cast<off_t>(entry->offset)) != 1)
        report_file_error(ctx, ctx.msg(msg::kWrite), list);
      // A skipped file has its line marked, but the file itself is neither truncated nor deleted.
      if (r == kSendSkipped) continue;
      if (action == '#') {
        std::error_code ec;
        std::filesystem::resize_file(*path, 0, ec);
        log_msg(ctx, msg::kFileTruncated, path->c_str());
      } else if (action == '^') {
        remove_file(*path);
        log_msg(ctx, msg::kFileDeleted, path->c_str());
      }
    }
    close_fd(fd);
    // Reached only after the whole list was walked without a failed send; the name is looked up
    // again to find its real case.
    if (!keep_list)
      if (const auto p = native_of(list)) remove_file(*p);
  }
  return 1;
}

// Takes the running batch count and returns it with the answers added. The first own address that
// has a request file ends the search, so at most one such file is handled per call.
int answer_inbound_requests(Context& ctx, Session& s, int file_count, const RequestCallbacks& cb) {
  if (!(ctx.run.local_capabilities & FILE_REQUESTS_OK)) return file_count;
  const Settings& st = ctx.settings;
  const std::string inbound = ctx.run.session_limits.inbound_dir.value_or("");
  for (std::size_t i = 0; i < st.own_addresses.size() && i < 100; ++i) {
    NetAddress a = st.own_addresses[i];
    if (a.net == 0) break;
    // A point is looked up as a node of the private net: with private net 30000, 2:280/100.5
    // becomes 2:30000/5. Without a private net the net part is 0.
    if (a.point != 0) {
      a.net = st.private_net > 0 ? st.private_net : 0;
      a.node = a.point;
      a.point = 0;
    }
    // The ending holds the low byte of the task number in hex, ".R0a" for task 10, so tasks 10 and
    // 266 share a name.
    const std::string name =
        format("%s%s.R%02x", inbound.c_str(), make_outbound_name(a).c_str(), static_cast<unsigned>(ctx.run.task_number) & 0xFF);
    const auto path = find_existing(name);
    if (!path) continue;
    std::FILE* f = fopen_shared(ctx, *path, "r", kShareDenyNone);
    if (!f) {
      report_file_error(ctx, ctx.msg(msg::kOpen), name);
      return file_count;
    }
    int count = file_count;
    std::string line;
    // An int, so that EOF stays distinct from a byte of 0xFF.
    int c = 0;
    while (c != EOF) {
      // Characters beyond 255 are read and dropped, so the tail of a long line is not taken for
      // another request. The trimming also removes the CR of a CRLF ending.
      line.clear();
      // A whole line is one request, however long.
      while ((c = std::fgetc(f)) != EOF && c != '\n')
        if (line.size() < 255) line += static_cast<char>(c);
      while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
      // The loop tests for EOF after the line is handled, so a last line without a newline is
      // still answered.
      if (line.empty() || line[0] == ';') continue;
      const int r = answer_request_line(ctx, s, line, count, cb);
      // A negative result stops the reading but keeps the count reached so far.
      if (r < 0) break;
      count = r;
    }
    std::fclose(f);
    // Removed after an early stop too, so the same requests are not answered again in a later
    // session.
    remove_file(*path);
    return count;
  }
  return file_count;
}

// Returns 0 as soon as a packet or flow file fails, leaving the batch unclosed and session_ok
// unset; otherwise 1.
int wazoo_send(Context& ctx, Session& s) {
  WazooState& w = state(s);
  w.file_count = 0;
  const std::vector<NetAddress> served = served_addresses(s);
  if (s.pickup_mode == kPickupExternal) {
    log_msg(ctx, msg::kStartExternalMailSession, addr(ctx, s.remote_address).c_str());
    init_modem(ctx, ctx.settings.busy);
    lower_dtr(ctx);
    // Done before the walk, so the external runs below share one descriptor.
    release_line_for_external_session(ctx, s);
  }
  for (const NetAddress& a : served) {
    const auto dir = get_outbound_dir(ctx, a);
    if (!dir) continue;
    log_line(ctx, ">Processing: %s (%s)", addr(ctx, a).c_str(), dir->c_str());
    send_own_requests(ctx, s, a, *dir);
  }
  // With hydra_rh1 the own requests form batch 1 by themselves and the mail travels in batch 2
  // with the answers. Without it, batch 1 is closed after the mail instead. A null path is what
  // ends a Hydra batch.
  if (hydra_agreed(s) && s.hydra_rh1 && s.handlers.hydra) {
    s.handlers.hydra(ctx, s, nullptr, nullptr);
    log_line(ctx, ">HYDRA: End of Batch 1");
  }
  // send_flow_files reads the address from the session, so the loop overwrites it; each way out
  // after this must restore it.
  const NetAddress saved = s.outbound_address;
  for (const NetAddress& a : served) {
    s.outbound_address = a;
    const auto dir = get_outbound_dir(ctx, a);
    if (!dir) continue;
    // External sends do not raise file_count, so for them this flag is what earns the second pass.
    bool any = false;
    // Once more when anything went in this batch: a list may have grown meanwhile.
    for (int pass = 0; pass < 2 && (pass == 0 || any || w.file_count > 0); ++pass) {
      log_line(ctx, ">Processing: %s (%s)", addr(ctx, a).c_str(), dir->c_str());
      if (!send_packets(ctx, s, a, *dir, any)) {
        s.outbound_address = saved;
        return 0;
      }
      if (!send_flow_files(ctx, s, "FDCH", [&ctx, &s](const std::string& p) { return wazoo_send_file(ctx, s, p); })) {
        s.outbound_address = saved;
        return 0;
      }
    }
  }
  s.outbound_address = saved;
  // The external session ends here: no request answering and no batch to close.
  if (s.pickup_mode == kPickupExternal) {
    if (state(s).line_released) take_line_back_from_external_session(ctx, s);
    s.session_ok = 1;
    return 1;
  }
  if (hydra_agreed(s) && !s.hydra_rh1 && s.handlers.hydra) {
    s.handlers.hydra(ctx, s, nullptr, nullptr);
    log_line(ctx, ">HYDRA: End of Batch 1");
  }
  // Answers go after the mail, inside the same final batch. Hydra's end of batch 1 does not reset
  // the count, so a zero here means nothing was counted in the whole call.
  w.file_count = answer_remote_requests(ctx, s, w.file_count);
  if (w.file_count == 0) log_msg(ctx, msg::kNothingSend, addr(ctx, s.outbound_address).c_str());
  if (hydra_agreed(s)) {
    if (s.handlers.hydra) s.handlers.hydra(ctx, s, nullptr, nullptr);
    log_line(ctx, ">HYDRA: End of Batch 2");
  } else {
    // Closes the batch even when it is empty; the count then selects -2.
    end_batch(ctx, s);
  }
  s.session_ok = 1;
  return 1;
}

namespace {

// What one Zmodem batch brought.
int receive_batch(Context& ctx, Session& s, const std::string& inbound) {
  WazooState& w = state(s);
  const int r = zmodem_receive(ctx, w.z, inbound, &s.remote_address);
  // Files that did arrive are noted even when the batch as a whole failed.
  for (const std::string& f : w.z.received_files) note_received_file(s, f);
  return r;
}

// The two sides mirror each other. The caller sends, receives, then answers the requests it
// received. The answerer receives, sends, and receives again if its own requests went out. Carrier
// is tested between steps, so a dropped line ends the exchange early.
void run_wazoo_transfers(Context& ctx, Session& s, int originator) {
  WazooState& w = state(s);
  const std::string inbound = ctx.run.session_limits.inbound_dir.value_or("");
  if (originator) {
    wazoo_send(ctx, s);
    if (!has_carrier(ctx) || ctx.settings.no_pickup) return;
    if (!receive_batch(ctx, s, inbound) || !has_carrier(ctx)) return;
    w.file_count = 0;
    // This batch is closed only if answering raised the count from zero.
    if (answer_remote_requests(ctx, s, 0) != 0) end_batch(ctx, s);
    s.transfer_started = 1;
    return;
  }
  if (!receive_batch(ctx, s, inbound)) return;
  // Pickup mode 0 means the remote takes nothing, so the whole sending side is left out, requests
  // included.
  if (has_carrier(ctx) && s.pickup_mode != 0) wazoo_send(ctx, s);
  if (has_carrier(ctx) && w.requests_sent) receive_batch(ctx, s, inbound);
}

}  // namespace

// Expects the handshake to have filled in the protocols, pickup mode and addresses. Flags are set
// before the transfer and dealt with again after it, so a return between those two steps would
// leave them as they were set.
void wazoo_session(Context& ctx, Session& s, int originator) {
  s.got_mail_packet = 0;
  ctx.run.got_compressed_mail = 0;
  WazooState& w = state(s);
  w.requests_sent = false;
  w.file_count = 0;
  w.z.session_protocols = s.session_protocols;
  // The sysop's Escape ends a transfer of the session as it ends one of terminal mode.
  w.z.watch_keyboard = true;
  s.request_kind = 1;
  s.session_originator = static_cast<std::int16_t>(originator);
  if (originator) {
    const NetAddress& c = s.outbound_address;
    const NetAddress& r = s.remote_address;
    if (c.zone != r.zone || c.net != r.net || c.node != r.node || c.point != r.point)
      log_msg(ctx, msg::kCalledGot, addr(ctx, c).c_str(), addr(ctx, r).c_str());
  } else {
    // An answered call serves whoever called, so from here on both directions can work from
    // outbound_address.
    s.outbound_address = s.remote_address;
  }
  ipc_status(ctx, s.remote_address);

  std::vector<NetAddress> list;
  const NetAddress saved = s.outbound_address;
  if (s.pickup_mode == kPickupExternal) {
    log_line(ctx, ">External Mail Session");
    list = {s.outbound_address};
    s.remote_addresses[0] = s.outbound_address;
    s.remote_address_count = 1;
    wazoo_send(ctx, s);
  } else {
    // Leaves before the progress window is opened and before flags are set, so there is nothing to
    // undo.
    if (!has_carrier(ctx)) return;
    progress_open(ctx);
    switch (s.pickup_mode) {
      case kPickupYooHoo:
        log_line(ctx, ">WaZOO Session");
        list = {s.outbound_address};
        break;
      case 0:
        log_line(ctx, ">EMSI, no pickup");
        break;
      case 1:
        log_line(ctx, ">EMSI, no pickup-all");
        if (s.remote_address_count > 0) list = {s.outbound_address};
        break;
      case 2:
        log_line(ctx, ">EMSI, pickup-all");
        list.assign(s.remote_addresses.begin(), s.remote_addresses.begin() + s.remote_address_count);
        break;
      default:
        break;
    }
    // An address whose flag cannot be set is dropped, and its mail stays for another session.
    std::vector<NetAddress> flagged;
    for (const NetAddress& a : list) {
      log_line(ctx, ">Setting flag_file for %s", addr(ctx, a).c_str());
      bool ok = true;
      flag(ctx, s, 1, a, &ok);
      if (ok)
        flagged.push_back(a);
      else
        log_line(ctx, ">Failed to set flag_file for %s", addr(ctx, a).c_str());
    }
    list = flagged;
    // Written back because served_addresses reads the session, not this list. If the second of
    // three addresses fails, slots 0 and 1 hold the first and third, and the count becomes 2.
    for (std::size_t i = 0; i < list.size() && i < s.remote_addresses.size(); ++i) s.remote_addresses[i] = list[i];
    s.remote_address_count = static_cast<std::int16_t>(list.size());
    // With no address left there is nothing to transfer, except in mode 0, where the list is empty
    // by design and the session may still receive.
    if (!list.empty() || s.pickup_mode == 0) {
      const char* method = ctx.msg(msg::kSessionMethod);
      // The order of tests is the order of preference when several protocol bits are set: Hydra,
      // Janus, then ZedZap or ZedZip. FTS-0001 is the fallback for a YooHoo session with none of
      // them.
      if (s.session_protocols & PROTO_HYDRA) {
        log_line(ctx, "%s %sHydra", method, s.hydra_rh1 ? "x" : "");
        // All three handlers are needed: wazoo_send relies on the setup before it and the teardown
        // after it.
        if (s.handlers.hydra_init && s.handlers.hydra && s.handlers.hydra_deinit) {
          s.handlers.hydra_init(ctx, s, 0);
          wazoo_send(ctx, s);
          s.handlers.hydra_deinit(ctx, s);
        } else {
          log_line(ctx, "!Hydra is not built in this version; the session ends.");
        }
      } else if (s.session_protocols & PROTO_JANUS) {
        log_line(ctx, "%s Janus", method);
        if (s.handlers.janus_session)
          s.handlers.janus_session(ctx, s);
        else
          log_line(ctx, "!Janus is not built in this version; the session ends.");
      } else if (s.session_protocols & (PROTO_ZEDZAP | PROTO_ZEDZIP)) {
        log_line(ctx, "%s %s", method, (s.session_protocols & PROTO_ZEDZAP) ? "ZedZap" : "ZedZip");
        run_wazoo_transfers(ctx, s, originator);
      } else if (s.pickup_mode == kPickupYooHoo) {
        log_line(ctx, "%s DietIFNA", method);
        auto& run = originator ? s.handlers.fts0001_send_session : s.handlers.fts0001_recv_session;
        if (run)
          run(ctx, s);
        else
          log_line(ctx, "!The FTS-0001 session is not built in this version; the session ends.");
      }
    }
  }
  s.outbound_address = saved;
  for (const NetAddress& a : list) {
    // The request files renamed by send_own_requests are deleted here, before the address's flag
    // is handled below.
    if (w.requests_sent)
      if (const auto dir = get_outbound_dir(ctx, a))
        if (const auto rqf = native_of(*dir + make_outbound_name(a) + ".RQF")) remove_file(*rqf);
    // The list now holds the flagged addresses, so in a session with carrier one that failed
    // operation 1 does not get operation 2.
    flag(ctx, s, 2, a);
  }
  log_msg(ctx, msg::kEndWaZOOEmsiSession);
  progress_close(ctx);
}

}  // namespace sv
