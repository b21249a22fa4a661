/*
 * Runs a Janus session, which sends and receives files at the same time over one line. janus_begin
 * prepares a JanusContext, and janus_step is then called until it returns true; each call lets
 * transmit send at most one packet and then hands waiting packets to the handlers through
 * on_packet. tx_state and rx_state hold the progress of each direction, and phase moves from the
 * transfer (1) through the halt exchange (2) and the draining of the output (3) to the end (4).
 * Files to send come from the outbound walk or from the list of answers to the remote's requests.
 * Once both directions reach 0, or on an abort, begin_halt starts the closing exchange.
 */
#include "session/transfer/janus.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>

#include "core/config/config_syntax.h"
#include "core/context.h"
#include "core/file_helpers.h"
#include "core/lang/message_ids.h"
#include "core/line/serial.h"
#include "core/log/log.h"
#include "core/mailer/statistics.h"
#include "core/remote_input.h"
#include "core/screen/progress_window.h"
#include "core/small_routines.h"
#include "core/text.h"
#include "platform/dos_path.h"
#include "platform/inbound_file.h"
#include "session/file_request.h"
#include "session/transfer/hydra.h"
#include "session/wazoo.h"

namespace sv {

using namespace msg;

namespace {

// How long a session may go without a good packet or an outgoing data block that is not a file's
// last. The halt exchange gets the same span as its total limit.
constexpr std::int64_t kGuardMs = 120'000;
// A received line from a file or a packet: at most this much, cut at a control byte.
constexpr std::size_t kLineMax = 127;
// Packets handled in one pass before the sender gets its turn again.
constexpr int kPacketsPerPass = 16;
// Applies both ways: open_tx will not offer a larger file and open_receive_file refuses one.
constexpr std::int64_t kMaxWireFile = 0x7fffffff;

std::int64_t now_ms(Context& ctx) { return ctx.clock.monotonic_ms(); }
// A deadline of 0 means none is set, so clearing the field is how the handlers stop a timer.
bool passed(Context& ctx, std::int64_t deadline) { return deadline != 0 && now_ms(ctx) > deadline; }

bool emsi_session(Context& ctx) { return ctx.run.session_no_emsi == 0; }

// Cuts at slash, backslash or colon, so DOS and native paths both work: "C:\OUT\A.ZIP" gives
// "A.ZIP". A path without any of them comes back whole.
std::string after_separator(const std::string& path) {
  const std::size_t cut = path.find_last_of("/\\:");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

// A line as the Part reads text files and packets: cut at the first control byte.
std::string cut_line(std::string line) {
  auto end = std::find_if(line.begin(), line.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; });
  line.erase(end, line.end());
  if (line.size() > kLineMax) line.resize(kLineMax);
  return line;
}

const char* crc_mark(const JanusContext& j) { return (j.caps & kJanusCapCrc32) ? "/32" : " "; }

int row_of(const Context& ctx, TransferDirection d) { return transfer_row(ctx, d); }

void send_packet(Context& ctx, JanusContext& j, const std::uint8_t* data, std::size_t len, std::uint8_t type) {
  // The CRC width follows the capabilities seen last. They start at 0 and are replaced by each
  // name, name answer or request from the remote, so the width can change during the session.
  const std::size_t n =
      janus_frame_packet(j.enc, data, len, type, (j.caps & kJanusCapCrc32) != 0, j.frame.data());
  paced_block_send(ctx, j.frame.data(), n, ctx.clock.wall_seconds() + j.timeout_s);
}

void send_empty(Context& ctx, JanusContext& j, std::uint8_t type) { send_packet(ctx, j, nullptr, 0, type); }

void send_position(Context& ctx, JanusContext& j, std::uint8_t type, std::int64_t pos, std::uint32_t second,
                   bool with_second, bool caps_byte) {
  // Nine bytes are the most: the position, the optional second word and the optional capability
  // byte. A position of -1 goes out as FFFFFFFFh, which on_name_answer reads back as a refusal.
  std::uint8_t b[9];
  janus_put32(b, static_cast<std::uint32_t>(pos));
  std::size_t n = 4;
  if (with_second) {
    janus_put32(b + 4, second);
    n = 8;
  }
  if (caps_byte) b[n++] = j.caps;
  send_packet(ctx, j, b, n, type);
}

// The packet reader over the line: bytes already waiting are taken; inside an escape
// or the CRC the next byte is waited for up to the time-out.
int get_packet(Context& ctx, JanusContext& j, bool may_idle) {
  // Escape is reported as if the remote had sent a halt, so it takes the same way through
  // on_packet to abort_session. Lost carrier below does the same.
  if (escape_pressed(ctx)) {
    log_transfer_line(ctx, "!%s", ctx.msg(kKeyboardEscape));
    return kJanusHalt;
  }
  for (;;) {
    int c = peek_byte(ctx) >= 0 ? read_byte(ctx) : -1;
    if (c < 0) {
      // Carrier is looked at only when no byte is waiting, so what arrived before the line dropped
      // is still decoded.
      if (!line_has_carrier(ctx)) {
        log_transfer_line(ctx, "!%s", ctx.msg_unmarked(kLostCarrier));
        return kJanusHalt;
      }
      if (!j.dec.waiting()) {
        if (may_idle) give_time_slice(ctx);
        return 0;
      }
      c = timed_read_byte(ctx, static_cast<unsigned>(j.timeout_s));
      if (c < 0) {
        // Goes back to the top of the loop, where the missing carrier is logged and turned into a
        // halt.
        if (!line_has_carrier(ctx)) continue;
        if (int r = janus_decode_timeout(j.dec)) return r;
        continue;
      }
    }
    if (int r = janus_decode_byte(j.dec, static_cast<std::uint8_t>(c))) return r;
  }
}

// Files of the walk ---------------------------------------------------------------------

void close_tx(JanusContext& j) {
  if (j.tx_file) std::fclose(j.tx_file);
  // Cleared so that a second call, or the destructor, does not close the handle again.
  j.tx_file = nullptr;
}

// Opens the file found for sending and fills in its offer; false when it cannot be sent.
bool open_tx(Context& ctx, JanusContext& j, const std::string& path, const std::string& name) {
  log_msg(ctx, kSending, path.c_str());
  std::error_code ec;
  if (std::filesystem::is_character_file(path, ec)) {
    errno = 1;
    report_transfer_file_error(ctx, ctx.msg(kOpenCharacterDevice), path);
    return false;
  }
  std::FILE* f = fopen_shared(ctx, path, "rb", kShareDenyWrite);
  struct stat st {};
  // Only a regular file within the wire limit passes; the size is taken from the open handle, not
  // from the path.
  if (!f || ::fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxWireFile) {
    if (f) {
      std::fclose(f);
      errno = EFBIG;
    }
    report_transfer_file_error(ctx, ctx.msg(kOpen), path);
    return false;
  }
  // Nothing in j changes before all checks have passed, so a refused file leaves no handle and no
  // half-filled offer behind.
  j.tx_file = f;
  j.tx_path = path;
  j.tx_name = name;
  j.tx_size = st.st_size;
  j.tx_pos = j.tx_start = j.last_block_start = 0;
  // The offer is built once and kept; transmit sends the same bytes again after a time-out.
  j.tx_info_len = janus_build_file_name(j.tx_info.data(), j.tx_info.size(), name, static_cast<std::uint64_t>(st.st_size),
                                        static_cast<std::uint64_t>(st.st_mtime), st.st_mode & 0xffff, kJanusOurCaps);
  j.tx_line = transfer_file_begin(ctx, TransferDirection::kSend, name, st.st_size);
  return true;
}

// Carries out what the mark asks once the file is settled: '-' and '^' delete it, '#' empties it,
// '@' leaves it alone. The file must be closed first, as next_file does.
void apply_mark(Context& ctx, JanusContext& j) {
  if (j.tx_path.empty()) return;
  if (j.file_mark == '-' || j.file_mark == '^') {
    log_msg(ctx, kFileDeleted, j.tx_path.c_str());
    std::error_code ec;
    // remove also returns false when the file is already gone, but then without an error code, and
    // that is not reported.
    if (!std::filesystem::remove(j.tx_path, ec) && ec) {
      errno = ec.value();
      report_transfer_file_error(ctx, "Delete", j.tx_path);
    }
  } else if (j.file_mark == '#') {
    log_msg(ctx, kFileTruncated, j.tx_path.c_str());
    std::error_code ec;
    std::filesystem::resize_file(j.tx_path, 0, ec);
    if (ec) {
      errno = ec.value();
      report_transfer_file_error(ctx, "Truncate", j.tx_path);
    }
  }
}

// The current flow line gets '~' over its first byte, in place.
void mark_flow_line(Context& ctx, JanusWalk& w) {
  if (!w.flow || w.line_start < 0) return;
  // The read position is saved and restored so that next_flow_entry goes on with the following
  // line. The seeks are also required: C demands one between reading and writing on the same
  // stream.
  const long here = std::ftell(w.flow);
  if (std::fseek(w.flow, w.line_start, SEEK_SET) != 0) {
    report_transfer_file_error(ctx, ctx.msg(kSeek), w.flow_path);
    return;
  }
  if (std::fputc('~', w.flow) == EOF || std::fflush(w.flow) != 0) report_transfer_file_error(ctx, ctx.msg(kWrite), w.flow_path);
  std::fseek(w.flow, here, SEEK_SET);
  // Prevents a second mark on the same line; next_flow_entry sets it again for the next file.
  w.line_start = -1;
}

void close_flow(JanusWalk& w) {
  if (!w.flow) return;
  std::fclose(w.flow);
  w.flow = nullptr;
  // The list is deleted once it has been worked through, unless a line was left for a later
  // session. Entries whose file does not exist do not count as left.
  if (!w.left_unsent) {
    std::error_code ec;
    std::filesystem::remove(w.flow_path, ec);
  }
  w.left_unsent = false;
}

// Valid only while the walk has an address: next_file ends the walk at once when the list is
// empty, and in phase 2 the index may already be past the end.
const NetAddress& walk_address(const JanusContext& j) { return j.addresses[static_cast<std::size_t>(j.walk.address)]; }

void log_processing(Context& ctx, const JanusContext& j) {
  const NetAddress& a = walk_address(j);
  const auto dir = get_outbound_dir(ctx, a);
  log_msg(ctx, kProcessing, dir ? dir->c_str() : "", format_address(ctx, a).c_str());
}

// The next line of the open flow list that names a file we can send; false at its end.
bool next_flow_entry(Context& ctx, JanusContext& j) {
  JanusWalk& w = j.walk;
  for (;;) {
    // Noted before reading because mark_flow_line later writes over this line's first byte.
    const long start = std::ftell(w.flow);
    std::string line;
    if (!read_line_bounded(w.flow, line, 255)) return false;
    // The entry ends at the first blank or control byte, or after kLineMax characters; the rest of
    // the line is ignored.
    std::size_t cut = 0;
    while (cut < line.size() && cut < kLineMax && static_cast<unsigned char>(line[cut]) > 0x20) ++cut;
    line.resize(cut);
    // '~' marks an entry settled earlier and ';' a comment.
    if (line.empty() || line[0] == '~' || line[0] == ';') continue;
    // Without a prefix the file is kept after sending.
    char mark = '@';
    if (line[0] == '#' || line[0] == '^' || line[0] == '-') {
      mark = line[0];
      line.erase(0, 1);
    }
    if (line.empty()) continue;
    const auto mapped = map_flow_name(line);
    if (!mapped) {
      log_line(ctx, "!Flow list %s names %s, which has no path here; kept", w.flow_path.c_str(), line.c_str());
      w.left_unsent = true;
      continue;
    }
    // A file that no longer exists is reported and passed over without keeping the list for it.
    const auto path = find_existing(*mapped);
    if (!path) {
      errno = ENOENT;
      report_transfer_file_error(ctx, ctx.msg(kOpen), line);
      continue;
    }
    if (!open_tx(ctx, j, *path, after_separator(line))) {
      // Locked or unreadable now: the list keeps the line for the next session.
      w.left_unsent = true;
      continue;
    }
    // Set only for a file that opened, so skipped lines never get the mark.
    w.line_start = start;
    j.file_mark = mark;
    return true;
  }
}

// The walk from where it stands to the next file; tx_path empty when none is left.
void walk_on(Context& ctx, Session& s, JanusContext& j) {
  // For each address the walk tries four packet files in phase 0 (.OUT, .DUT, .CUT, .HUT) and then
  // four flow lists in phase 1 (.FLO, .DLO, .CLO, .HLO); phase 2 means nothing is left. candidate
  // counts through the four letters and survives between calls, so each call resumes behind the
  // last file.
  static constexpr char kPacketLetters[] = "ODCH";
  static constexpr char kFlowLetters[] = "FDCH";
  JanusWalk& w = j.walk;
  j.tx_path.clear();
  j.tx_name.clear();
  while (w.phase < 2) {
    // An open flow list is read to its end before the next candidate is looked at.
    if (w.flow) {
      if (next_flow_entry(ctx, j)) return;
      close_flow(w);
    }
    if (w.candidate >= 4) {
      w.candidate = 0;
      if (w.phase == 0) {
        w.phase = 1;
        continue;
      }
      // Both phases are done for this address; the next one starts again with its packet files.
      if (++w.address < static_cast<int>(j.addresses.size())) {
        w.phase = 0;
        if (emsi_session(ctx)) log_processing(ctx, j);
        continue;
      }
      w.phase = 2;
      break;
    }
    const int c = w.candidate++;
    const char letter = (w.phase == 0 ? kPacketLetters : kFlowLetters)[c];
    // The H files are left out when we started the session, so they go only to a remote that
    // called us.
    if (letter == 'H' && s.session_originator) continue;
    const std::string ext = std::string(".") + letter + (w.phase == 0 ? "UT" : "LO");
    const auto found = find_outbound_file(ctx, walk_address(j), ext);
    if (!found) continue;
    if (w.phase == 0) {
      // A packet is offered under a freshly made name instead of its outbound name, and the '-'
      // mark deletes it once it has been received.
      if (open_tx(ctx, j, *found, make_packet_name(ctx))) {
        j.file_mark = '-';
        return;
      }
      continue;
    }
    // Opened for update because mark_flow_line writes into it.
    w.flow = fopen_shared(ctx, *found, "r+b", kShareDenyWrite);
    if (!w.flow) {
      report_transfer_file_error(ctx, ctx.msg(kOpen), *found);
      continue;
    }
    w.flow_path = *found;
    w.left_unsent = false;
    w.line_start = -1;
  }
  // An offer without a name tells the remote that we have no more files; the empty tx_path is how
  // the handlers recognise this state.
  j.tx_info_len = janus_build_no_more_files(j.tx_info.data(), kJanusOurCaps);
}

// Mode 2 starts the walk, 0 finishes the current file and finds the next, 3 stops it
// without touching what is left.
void next_file(Context& ctx, Session& s, JanusContext& j, int mode) {
  if (mode == 2) {
    j.walk = JanusWalk{};
    // With no address the walk is over before it starts, which keeps walk_address from indexing an
    // empty list.
    if (j.addresses.empty()) j.walk.phase = 2;
    if (emsi_session(ctx) && !j.addresses.empty()) log_processing(ctx, j);
  } else {
    // Closed before apply_mark, which may delete or truncate the file.
    close_tx(j);
    if (mode == 0) {
      apply_mark(ctx, j);
      // Phase 1 means the file came from a flow list. A file the remote refused gets here too, so
      // its line is marked although the file itself is kept.
      if (j.walk.phase == 1) mark_flow_line(ctx, j.walk);
    } else {
      // Aborted: the list keeps every line not marked yet.
      if (j.walk.flow) {
        // This flag makes close_flow keep the list, so unmarked lines are there for the next
        // session.
        j.walk.left_unsent = true;
        close_flow(j.walk);
      }
      j.walk.phase = 2;
      j.tx_path.clear();
      return;
    }
  }
  walk_on(ctx, s, j);
}

// Requests of ours --------------------------------------------------------------------

const NetAddress& request_address(Context& ctx, Session& s, JanusContext& j) {
  // With EMSI, request_address steps through the remote's addresses, each of which may have its
  // own request file; otherwise there is one address.
  if (emsi_session(ctx) && j.request_address < s.remote_address_count)
    return s.remote_addresses[static_cast<std::size_t>(j.request_address)];
  return s.outbound_address;
}

// The first line not beginning with ';' gets ';' in place.
void mark_request_done(Context& ctx, const std::string& path) {
  const auto native = find_existing(path);
  if (!native) return;
  std::FILE* f = std::fopen(native->c_str(), "r+b");
  if (!f) {
    report_transfer_file_error(ctx, ctx.msg(kOpen), path);
    return;
  }
  // Marks a single line per call, the first one pending. Callers therefore call it once for each
  // settled line, both for our .REQ files and for the list of queued answers.
  for (;;) {
    const long start = std::ftell(f);
    std::string line;
    if (!read_line_bounded(f, line, kLineMax)) break;
    line = cut_line(line);
    if (line.empty() || line[0] == ';') continue;
    // Back to the start of the line just read; the seek also allows the switch from reading to
    // writing.
    std::fseek(f, start, SEEK_SET);
    if (std::fputc(';', f) == EOF) report_transfer_file_error(ctx, ctx.msg(kWrite), path);
    break;
  }
  if (std::fclose(f) != 0) report_transfer_file_error(ctx, ctx.msg(kWrite), path);
}

// The next line of our own requests, ready for an H packet; false when none is left.
bool prepare_request(Context& ctx, Session& s, JanusContext& j, bool mark_done) {
  JanusContext& x = j;
  for (;;) {
    const auto req = outbound_file_name(ctx, request_address(ctx, s, j), ".REQ");
    if (req) {
      // The line sent before is marked before the file is read again, otherwise the same line
      // would be found and sent once more.
      if (mark_done) mark_request_done(ctx, *req);
      if (const auto native = find_existing(*req)) {
        if (!(s.session_protocols & FILE_REQUESTS_OK)) {
          log_msg(ctx, kRemoteDoesntAllowFileRequests);
        } else if (!(j.caps & kJanusCapRequests)) {
          log_msg(ctx, kRemoteCantHandleFileRequests);
        } else {
          strip_request_sizes(ctx, *req);
          std::FILE* f = std::fopen(native->c_str(), "rb");
          if (!f) {
            report_transfer_file_error(ctx, ctx.msg(kOpen), *req);
          } else {
            std::string line;
            bool found = false;
            while (!found && read_line_bounded(f, line, 255)) {
              line = cut_line(line);
              found = !line.empty() && line[0] != ';';
            }
            std::fclose(f);
            // The line stays unmarked in the file until it has been answered, so a lost packet or
            // a broken session does not lose the request.
            if (found) {
              x.request_line = line;
              return true;
            }
            // No pending line remains, so the request file is finished and removed.
            std::error_code ec;
            std::filesystem::remove(*native, ec);
          }
        }
      }
    }
    // The answered line belonged to the first address tried, so the files of later addresses must
    // not get a mark.
    mark_done = false;
    if (!emsi_session(ctx) || ++j.request_address >= s.remote_address_count) return false;
  }
}

// Answering the remote's requests -------------------------------------------------------

int queue_answer_file(Context& ctx, JanusContext& j, const std::string& path) {
  // Appends one path to the list that next_answer_file works through, and returns how many files
  // were queued, 1 or 0. The caller clears an old list first, since this only adds.
  std::FILE* f = std::fopen(j.request_list.c_str(), "ab");
  if (!f) {
    report_transfer_file_error(ctx, ctx.msg(kOpen), j.request_list);
    return 0;
  }
  if (std::fprintf(f, "%s\n", path.c_str()) < 0) report_transfer_file_error(ctx, ctx.msg(kWrite), j.request_list);
  if (std::fclose(f) != 0) report_transfer_file_error(ctx, ctx.msg(kWrite), j.request_list);
  ++j.queued_answers;
  return 1;
}

// The request server's time callback: what the queued files cost comes off the allowance.
int check_answer_time(Context& ctx, Session& s, std::int64_t bytes) {
  const std::uint64_t rate = ctx.run.current_rate ? ctx.run.current_rate : 300;
  // Ten bits a byte, at 95 per cent of the line rate: 96000 bytes at 9600 give 100 seconds and
  // then 105. An unknown rate counts as 300.
  const std::int64_t estimate = static_cast<std::int64_t>((static_cast<std::uint64_t>(bytes) * 10 / rate) * 100 / 95);
  const std::int64_t max_time = ctx.run.session_limits.max_time;
  if (max_time <= 0) return static_cast<int>(std::min<std::int64_t>(estimate, INT32_MAX));
  // request_seconds works as a start time, and accepting a file moves it back by the estimate.
  // With start 1000, now 1100, a limit of 300 and 105 seconds a file, the first gives 205 and
  // passes; start becomes 895, the second gives 310 and is turned down. 0 means accepted and
  // charged; otherwise the estimate is returned and nothing is charged.
  if (ctx.clock.wall_seconds() + estimate - s.request_seconds <= max_time) {
    s.request_seconds = static_cast<std::int32_t>(s.request_seconds - estimate);
    return 0;
  }
  return static_cast<int>(std::min<std::int64_t>(estimate, INT32_MAX));
}

// Opens the next file queued for the remote's requests; false when none is left (the
// list is gone then).
bool next_answer_file(Context& ctx, JanusContext& j, bool first) {
  // After a file is settled its line is still the first one pending, so marking that line moves
  // the list on.
  if (!first) {
    close_tx(j);
    mark_request_done(ctx, j.request_list);
  }
  for (;;) {
    std::FILE* f = std::fopen(j.request_list.c_str(), "rb");
    if (!f) break;
    std::string line;
    bool found = false;
    while (!found && read_line_bounded(f, line, 255)) {
      line = cut_line(line);
      found = !line.empty() && line[0] != ';';
    }
    std::fclose(f);
    if (!found) break;
    if (open_tx(ctx, j, line, after_separator(line))) {
      // A requested file belongs to our file area and must stay after sending.
      j.file_mark = '@';
      return true;
    }
    // Marked at once, so the first pending line is always the file being sent.
    mark_request_done(ctx, j.request_list);
  }
  // Reached when the list is missing or has no pending line; the empty tx_path then tells
  // after_file's callers that no file is current.
  std::error_code ec;
  std::filesystem::remove(j.request_list, ec);
  j.tx_path.clear();
  return false;
}

// Receiving ---------------------------------------------------------------------------

void close_receive_file(Context& ctx, JanusContext& j, bool keep_partial) {
  JanusContext& x = j;
  // Does nothing without an open file, so a second call is harmless.
  if (j.rx_fd < 0) return;
  // Set through the descriptor, so it has to come before the close.
  if (j.rx_time > 0) fd_set_times(j.rx_fd, j.rx_time);
  fd_close(j.rx_fd);
  j.rx_fd = -1;
  // A resumed file that is now complete leaves the partial list and gets its real name. A new file
  // that is cut off is entered in the list. The other two cases need nothing: a complete new file
  // already has its name, and a resumed one cut off again is still listed.
  if (!keep_partial && j.resumed_partial) {
    remove_list_entries(ctx, j.partial_list_path, j.remote_file_name);
    log_msg(ctx, kFinishedPartialFile, j.remote_file_name.c_str());
    // Another file may have taken the name since the partial was started, so a free one is looked
    // for.
    const auto target = unique_name(j.remote_file_name, [&x](const std::string& n) { return x.dir.entry_status(n).has_value(); });
    if (target && x.dir.rename_entry(j.rx_name, *target, false)) {
      j.rx_name = *target;
      j.rx_path = j.inbound_dir + *target;
    } else {
      if (errno == 0) errno = EEXIST;
      report_transfer_file_error(ctx, "Rename", j.rx_path);
    }
  } else if (keep_partial && !j.resumed_partial) {
    log_msg(ctx, kSavingPartialFile, j.rx_path.c_str());
    save_partial_file(ctx, j.partial_list_path, j.remote_file_name, j.rx_path, j.inbound_dir, j.file_size_time);
  }
}

// The offer in the received A packet: the start position, -1 refused, 0 with rx_path
// empty when the remote has no more files.
std::int64_t open_receive_file(Context& ctx, JanusContext& j) {
  JanusContext& x = j;
  j.resumed_partial = false;
  j.rx_path.clear();
  const JanusFileOffer offer = janus_parse_file_name(j.dec.buf.data(), j.dec.length);
  // Only capabilities that both sides have are kept; an offer without the byte means none, and
  // with that CRC-16.
  j.caps = offer.caps ? static_cast<std::uint8_t>(*offer.caps & kJanusOurCaps) : 0;
  if (offer.name.empty()) return 0;
  std::string name = offer.name;
  capitalise_words(name);
  // The one rule for a remote's name: a plain name inside the inbound, never a path.
  const std::string stored = inbound_name(name);
  std::string lower_name = stored;
  for (char& c : lower_name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::string kind = classify_received_file(ctx, lower_name);
  log_line(ctx, "#%s %s %s", ctx.msg(kReceiving), kind.empty() ? " " : kind.c_str(), remote_text(offer.name).c_str());
  if (offer.size < 0) {
    log_msg(ctx, kCantDecodeFileLength);
    return -1;
  }
  j.remote_file_name = stored;
  // Set ahead of the refusal that follows: on_file_name logs this path, and an empty one would
  // mean that the remote has no more files.
  j.rx_path = j.inbound_dir + stored;
  // Positions on the wire are 32 bits with -1 for a refusal: a larger file cannot come.
  if (offer.size > kMaxWireFile) return -1;
  j.rx_size = offer.size;
  j.rx_time = static_cast<std::int64_t>(std::min<std::uint64_t>(offer.time, INT64_MAX));
  // Size and octal time together identify a file: 1000 bytes at time 8 give "1000 10". The partial
  // list is searched by it, and on_file_name uses it to recognise a repeated offer.
  j.file_size_time = format("%ld %lo", static_cast<long>(offer.size), static_cast<unsigned long>(offer.time));
  std::string local;
  if (!j.partial_list_path.empty() && file_exists(j.partial_list_path) &&
      find_partial_file(ctx, j.partial_list_path, stored, j.file_size_time, local))
    j.resumed_partial = true;
  j.rx_name = j.resumed_partial ? local : stored;
  j.rx_path = j.inbound_dir + j.rx_name;
  int fd = -1;
  if (j.resumed_partial) {
    fd = x.dir.open_existing(local);
    // The list names a partial that is no longer there, so it is created anew and the transfer
    // starts at 0.
    if (fd < 0 && !x.dir.entry_status(local)) fd = x.dir.create_new(local);
  } else {
    if (const auto st = x.dir.entry_status(stored)) {
      // Same name, size and time count as the same file, which is refused and not received twice.
      if (st->regular && static_cast<std::int64_t>(st->size) == offer.size && st->mtime == j.rx_time) {
        log_msg(ctx, kAlready, j.rx_path.c_str());
        return -1;
      }
      // An existing file is replaced only when the setting allows it, it is a regular file and it
      // is not compressed mail; otherwise the new one gets a free name.
      if (!ctx.settings.over_write || is_compressed_mail(ctx, stored, -static_cast<int>(stored.size() - 1)) || !st->regular) {
        const auto unique = unique_name(stored, [&x](const std::string& n) { return x.dir.entry_status(n).has_value(); });
        if (!unique) {
          log_msg(ctx, kRefusing, j.rx_path.c_str());
          return -1;
        }
        j.rx_name = *unique;
        j.rx_path = j.inbound_dir + j.rx_name;
        log_msg(ctx, kDupeFileRenamed, j.rx_path.c_str());
      } else {
        x.dir.remove(stored);
      }
    }
    fd = x.dir.create_new(j.rx_name);
  }
  if (fd < 0) {
    report_transfer_file_error(ctx, ctx.msg(kOpen), j.rx_path);
    return -1;
  }
  j.rx_start = 0;
  if (j.resumed_partial) {
    const auto st = fd_stat(fd);
    // What is already on disk decides the start position that the remote is told.
    j.rx_start = st ? static_cast<std::int64_t>(st->size) : 0;
    if (j.rx_start > 0) log_msg(ctx, kSynchronizingOffset218, static_cast<long>(j.rx_start));
    if (!fd_seek(fd, static_cast<std::uint64_t>(j.rx_start))) {
      report_transfer_file_error(ctx, ctx.msg(kSeek), j.rx_path);
      fd_close(fd);
      return -1;
    }
  }
  // free_space counts units of 64 bytes, and 10240 bytes are kept in reserve. 100000 bytes still
  // to come need 110240 / 64 = 1722 units. For a resumed file only the missing part counts.
  if (static_cast<std::uint64_t>(std::max<std::int64_t>(offer.size - j.rx_start, 0) + 10240) / 64 > j.free_space) {
    log_msg(ctx, kOutDiskSpace);
    fd_close(fd);
    // The new, still empty file is taken away again; a partial is kept for another try.
    if (!j.resumed_partial) x.dir.remove(j.rx_name);
    return -1;
  }
  j.rx_fd = fd;
  j.rx_pos = j.rx_start;
  j.resend_count = 0;
  j.resend_deadline = 0;
  // -1 lies below any real position, so the first wrong block cannot look like a step back in
  // on_data.
  j.last_bad_pos = -1;
  j.rx_line = transfer_file_begin(ctx, TransferDirection::kReceive, j.rx_name, offer.size, j.rx_start);
  return j.rx_start;
}

// The session's end -------------------------------------------------------------------

void abort_session(Context& ctx, Session& s, JanusContext& j);

// Starts the closing exchange. From here janus_step calls only halt_step, so files must be closed
// and states settled before this point.
void begin_halt(Context& ctx, JanusContext& j) {
  JanusContext& x = j;
  x.halt_limit = now_ms(ctx) + kGuardMs;
  send_empty(ctx, j, kJanusHalt);
  x.halt_deadline = now_ms(ctx) + j.timeout_s * 1000LL;
  x.halt_retries = 0;
  j.phase = 2;
}

void end_halt(Context& ctx, JanusContext& j) {
  // No reply to these is awaited, so ten copies are sent to make it likely that one arrives.
  for (int i = 0; i < 10; ++i) send_empty(ctx, j, kJanusHaltAnswer);
  j.drain_deadline = now_ms(ctx) + 10'000;
  j.phase = 3;
}

bool halt_step(Context& ctx, JanusContext& j) {
  JanusContext& x = j;
  if (j.phase == 3) {
    flush_send_buffer(ctx);
    // Waits until the answers have left the output buffer, but no longer than ten seconds and not
    // without carrier.
    if (output_pending(ctx) != 0 && line_has_carrier(ctx) && !passed(ctx, x.drain_deadline)) {
      give_time_slice(ctx);
      return false;
    }
    j.phase = 4;
    return true;
  }
  if (!line_has_carrier(ctx) || passed(ctx, x.halt_limit)) {
    end_halt(ctx, j);
    return false;
  }
  int r = 0;
  while (peek_byte(ctx) >= 0 && r == 0) r = janus_decode_byte(j.dec, static_cast<std::uint8_t>(read_byte(ctx)));
  if (r == kJanusHalt || r == kJanusHaltAnswer) {
    end_halt(ctx, j);
  } else if (r != 0 && r != kJanusBadPacket) {
    // The remote is still transferring and has not seen our halt. It is sent again and the retries
    // start over, while halt_limit still bounds the whole exchange.
    send_empty(ctx, j, kJanusHalt);
    x.halt_deadline = now_ms(ctx) + j.timeout_s * 1000LL;
    x.halt_retries = 0;
  } else if (passed(ctx, x.halt_deadline)) {
    // Two repeats are sent; the third time-out in a row ends the exchange without the remote's
    // answer.
    if (++x.halt_retries <= 2) {
      send_empty(ctx, j, kJanusHalt);
      x.halt_deadline = now_ms(ctx) + j.timeout_s * 1000LL;
    } else {
      end_halt(ctx, j);
    }
  } else if (r == 0) {
    give_time_slice(ctx);
  }
  return false;
}

// Ends the transfer from any handler. It moves phase to 2 and closes both files, so a caller must
// return at once and leave them alone.
void abort_session(Context& ctx, Session& s, JanusContext& j) {
  log_msg(ctx, kSessionAborted);
  j.aborted = true;
  // Mode 3 stops the walk without carrying out the file's mark, so a file cut off here is neither
  // deleted nor truncated.
  if (j.tx_file || !j.tx_path.empty()) next_file(ctx, s, j, 3);
  close_tx(j);
  // What has arrived is saved as a partial so that a later session can resume it.
  if (j.rx_fd >= 0) close_receive_file(ctx, j, true);
  s.transfer_failed = 1;
  begin_halt(ctx, j);
}

// The ordinary end uses the same halt exchange as an abort, but leaves transfer_failed alone.
void normal_end(Context& ctx, Session& s, JanusContext& j) {
  if (!j.sent_any) log_msg(ctx, kNothingSend, format_address(ctx, s.outbound_address).c_str());
  begin_halt(ctx, j);
}

// The transmit side's next file after one is settled.
void after_file(Context& ctx, Session& s, JanusContext& j) {
  // Queued answers come first. When the last is gone, next_file finds the walk already over and
  // builds the empty offer again, which gives the remote the chance to send its next request line.
  if (j.answering_requests) {
    j.answering_requests = next_answer_file(ctx, j, false);
    if (!j.answering_requests) next_file(ctx, s, j, 0);
  } else {
    next_file(ctx, s, j, 0);
  }
  // transmit sends the new offer on the next step.
  j.tx_state = 1;
}

// Packet handlers -----------------------------------------------------------------------

void finish_received(Context& ctx, Session& s, JanusContext& j) {
  // Closed first, because a resumed file gets its final name there and the log, the statistics and
  // the received list below must use it.
  close_receive_file(ctx, j, false);
  // Only the bytes of this session are recorded, while the hold counter goes down by the full
  // size.
  const std::int64_t bytes = j.rx_size - j.rx_start;
  if (s.remote_hold_left > 0) s.remote_hold_left = std::max<std::int64_t>(s.remote_hold_left - j.rx_size, 0);
  const std::uint16_t seconds = transfer_file_end(ctx, j.rx_line, j.rx_pos);
  log_line(ctx, "%s-J%s %s", ctx.msg(kReceived), crc_mark(j), j.rx_path.c_str());
  record_file_transfer(ctx, false, j.rx_path, static_cast<std::int32_t>(bytes), seconds, 0);
  note_received_file(s, j.rx_path);
  j.received.push_back(j.rx_path);
  j.rx_state = 1;
}

void on_data(Context& ctx, Session& s, JanusContext& j, int type) {
  const std::uint8_t* d = j.dec.buf.data();
  const std::size_t len = j.dec.length;
  const bool block = type == kJanusData && len >= 4;
  // A damaged packet has no usable position and is treated like a block at the wrong place.
  const std::int64_t pos = block ? janus_get32(d) : -1;
  if (j.rx_state == 2) {
    // Blocks must follow without a gap, since the data is written at the file's current position.
    if (block && pos == j.rx_pos) {
      j.last_bad_pos = pos;
      j.resend_deadline = 0;
      j.resend_count = 0;
      // Never more than the offer announced: the disk check was made for that much.
      const std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(len - 4), std::max<std::int64_t>(j.rx_size - j.rx_pos, 0)));
      if (n > 0) {
        const ssize_t w = ::write(j.rx_fd, d + 4, n);
        if (w != static_cast<ssize_t>(n)) {
          // A short write sets no errno, so a full disk is assumed for the report.
          if (w >= 0) errno = ENOSPC;
          report_transfer_file_error(ctx, ctx.msg(kWrite), j.rx_path);
          abort_session(ctx, s, j);
          return;
        }
      }
      // Keeps the estimate for later offers current; the min stops the unsigned value from
      // wrapping below 0.
      j.free_space -= std::min<std::uint64_t>(j.free_space, len / 64);
      j.rx_pos += static_cast<std::int64_t>(n);
      transfer_file_update(ctx, j.rx_line, j.rx_pos);
      progress_update(ctx, j.rx_size, j.rx_pos, 3);
      if (s.remote_hold_bytes > 0)
        progress_update(ctx, s.remote_hold_bytes, j.rx_pos + s.remote_hold_bytes - s.remote_hold_left, 4);
      // An empty file gets here as well, with a block that holds only its position.
      if (j.rx_pos >= j.rx_size) finish_received(ctx, s, j);
    } else {
      // A position below the last wrong one shows that the remote has gone back, so the next
      // request may be sent at once and opens a new series.
      if (block && pos < j.last_bad_pos) {
        j.resend_count = 0;
        j.resend_deadline = 0;
      }
      if (block) j.last_bad_pos = pos;
      // At most one request in half the time-out, because blocks already on their way would
      // otherwise each cause another.
      if (j.resend_deadline == 0 || passed(ctx, j.resend_deadline)) {
        // After five requests without success the answering side stops its own sending, as the two
        // directions may be disturbing each other.
        if (j.resend_count > 4) {
          if (j.tx_state != 0 && !s.session_originator && !j.one_way) {
            log_msg(ctx, kDroppingOneWayXfer);
            j.one_way = true;
          }
          j.resend_count = 0;
        }
        // All repeats of one series carry the same stamp, and on_resend obeys each stamp once; a
        // new series needs a new one.
        if (++j.resend_count == 1) j.resend_stamp = static_cast<std::uint32_t>(ctx.clock.wall_seconds());
        show_transfer_status(ctx, row_of(ctx, TransferDirection::kReceive), ctx.msg(kBadPacket), static_cast<long>(j.rx_pos));
        send_position(ctx, j, kJanusResend, j.rx_pos, j.resend_stamp, true, false);
        j.resend_deadline = now_ms(ctx) + j.timeout_s * 500LL;
      }
    }
  }
  // finish_received has just set state 1 when the last block came in. A late copy of a block gets
  // the same answer, which covers the case that the first answer was lost.
  if (j.rx_state == 1 && type == kJanusData) send_empty(ctx, j, kJanusEofAnswer);
}

void on_file_name(Context& ctx, Session& s, JanusContext& j) {
  if (j.rx_state == 2) {
    // Our answer was lost and the remote offers the file again: it gets the position we
    // have. Another file in its place means the remote gave this one up.
    const JanusFileOffer offer = janus_parse_file_name(j.dec.buf.data(), j.dec.length);
    std::string name = offer.name;
    capitalise_words(name);
    const std::string key = format("%ld %lo", static_cast<long>(offer.size), static_cast<unsigned long>(offer.time));
    if (!offer.name.empty() && inbound_name(name) == j.remote_file_name && key == j.file_size_time) {
      send_position(ctx, j, kJanusNameAnswer, j.rx_pos, 0, false, true);
      return;
    }
    // The unfinished file goes to the partial list before the new offer is opened, since both use
    // the same fields.
    close_receive_file(ctx, j, true);
    j.rx_state = 1;
  }
  if (j.rx_state == 0) {
    // The remote did not hear our answer to its empty name.
    if (j.dec.length > 0 && j.dec.buf[0] == 0) send_position(ctx, j, kJanusNameAnswer, 0, 0, false, true);
    return;
  }
  const std::int64_t pos = open_receive_file(ctx, j);
  // The remote's empty name is the moment for our own requests: a request line is sent in place of
  // the answer. If the empty name comes again before any reply, request_answered is still false
  // and the same line is sent again.
  if (j.rx_path.empty() && prepare_request(ctx, s, j, j.request_answered)) {
    j.request_outstanding = true;
    JanusContext& x = j;
    // The packet holds the line, a NUL and our capability byte, the layout that on_request reads.
    std::vector<std::uint8_t> h(x.request_line.begin(), x.request_line.end());
    h.push_back(0);
    h.push_back(j.caps);
    send_packet(ctx, j, h.data(), h.size(), kJanusRequest);
    j.request_answered = false;
    return;
  }
  // Any other offer after a request shows that the remote took it. The line is marked later, when
  // the next empty name leads to prepare_request.
  if (j.request_outstanding) {
    j.request_outstanding = false;
    j.request_answered = true;
  }
  send_position(ctx, j, kJanusNameAnswer, pos, 0, false, true);
  j.rx_line.shown_position = j.rx_line.shown_estimate = -1;
  if (pos == -1) {
    log_msg(ctx, kRefusing, j.rx_path.c_str());
  } else if (j.rx_path.empty()) {
    // The remote has nothing more to send, so our own sending, if it was held back, may go on.
    j.rx_state = 0;
    j.one_way = false;
  } else {
    j.rx_state = 2;
  }
}

void on_name_answer(Context& ctx, Session& s, JanusContext& j) {
  // In any other state this is a late or repeated answer and is ignored.
  if (j.tx_state != 2) return;
  j.tx_deadline = 0;
  // The remote has acknowledged our empty name: everything of ours is through, and this direction
  // is done.
  if (j.tx_path.empty()) {
    s.session_ok = 1;
    j.tx_state = 0;
    return;
  }
  const std::uint8_t* d = j.dec.buf.data();
  if (j.dec.length < 4) return;
  j.caps = j.dec.length > 4 ? static_cast<std::uint8_t>(d[4] & kJanusOurCaps) : 0;
  // The cast brings back the sign, so FFFFFFFFh becomes -1, the refusal.
  const std::int64_t pos = static_cast<std::int32_t>(janus_get32(d));
  if (pos < 0) {
    log_msg(ctx, kRemoteRefused, j.tx_name.c_str());
    // A refused file must not be deleted or truncated, so the mark taken from the walk is
    // replaced.
    if (!j.answering_requests) j.file_mark = '@';
    after_file(ctx, s, j);
    return;
  }
  if (pos > 0) log_msg(ctx, kSynchronizingOffset214, static_cast<long>(pos));
  // A position past the end is cut to the size; transmit then sends an empty block and waits for
  // the answer.
  j.tx_start = j.tx_pos = j.last_block_start = std::min<std::int64_t>(pos, j.tx_size);
  j.tx_line.start_position = j.tx_start;
  if (fseeko(j.tx_file, j.tx_pos, SEEK_SET) != 0) {
    report_transfer_file_error(ctx, ctx.msg(kSeek), j.tx_path);
    abort_session(ctx, s, j);
    return;
  }
  j.tx_state = 3;
}

void on_resend(Context& ctx, Session& s, JanusContext& j) {
  if ((j.tx_state != 3 && j.tx_state != 4) || j.dec.length < 8) return;
  const std::uint8_t* d = j.dec.buf.data();
  const std::uint32_t stamp = janus_get32(d + 4);
  // A repeat of a request already obeyed; going back again would throw away blocks that are on
  // their way.
  if (j.resend_stamp_seen && stamp == j.last_resend_stamp) return;
  j.tx_deadline = 0;
  j.last_resend_stamp = stamp;
  j.resend_stamp_seen = true;
  // Whatever is still queued lies behind the gap and would be rejected.
  fossil_purge_output(ctx);
  j.tx_pos = j.last_block_start = std::min<std::int64_t>(janus_get32(d), j.tx_size);
  if (fseeko(j.tx_file, j.tx_pos, SEEK_SET) != 0) {
    report_transfer_file_error(ctx, ctx.msg(kSeek), j.tx_path);
    abort_session(ctx, s, j);
    return;
  }
  log_msg(ctx, kSynchronizingOffset214, static_cast<long>(j.tx_pos));
  // The block shrinks to a quarter, not below 64, and more good bytes are needed before transmit
  // doubles it again: 2048 becomes 512, and the first time 1024 bytes must pass.
  j.block = std::max<std::uint32_t>(j.block / 4, 64);
  j.good_needed = std::min<std::uint32_t>(j.good_needed + 1024, 8192);
  j.good_bytes = 0;
  j.tx_state = 3;
}

void on_eof_answer(Context& ctx, Session& s, JanusContext& j) {
  // The answer belongs to the file before, so the remote may have missed our offer. It is sent
  // again without waiting for the time-out.
  if (j.tx_state == 2) {
    j.tx_deadline = 0;
    j.tx_state = 1;
    return;
  }
  if (j.tx_state != 4) return;
  j.tx_deadline = 0;
  // Counts from the agreed start, so a resumed file records only what was sent now.
  const std::int64_t bytes = j.tx_size - j.tx_start;
  const std::uint16_t seconds = transfer_file_end(ctx, j.tx_line, j.tx_size);
  log_line(ctx, "%s-J%s %s", ctx.msg(kSent), crc_mark(j), j.tx_path.c_str());
  record_file_transfer(ctx, true, j.tx_name, static_cast<std::int32_t>(bytes), seconds, 0);
  s.local_hold_left = static_cast<std::int32_t>(std::max<std::int64_t>(s.local_hold_left - bytes, 0));
  j.sent.push_back(j.tx_path);
  after_file(ctx, s, j);
}

void on_request(Context& ctx, Session& s, JanusContext& j) {
  // Only an answer to our empty name: a file of ours on offer stays the current one.
  if (j.tx_state != 2 || !j.tx_path.empty()) return;
  j.tx_deadline = 0;
  const std::uint8_t* d = j.dec.buf.data();
  std::size_t nul = 0;
  while (nul < j.dec.length && d[nul] != 0) ++nul;
  j.caps = nul + 1 < j.dec.length ? static_cast<std::uint8_t>(d[nul + 1] & kJanusOurCaps) : 0;
  const std::string line = cut_line(std::string(reinterpret_cast<const char*>(d), nul));
  // Stored where a received WaZOO request file goes, under our main address's name.
  const Settings& st = ctx.settings;
  NetAddress me = st.own_addresses[0];
  // A point is stored under the private net with its point number as the node: 2:5030/12.7 with
  // private net 1000 becomes 1000/7.
  if (me.point != 0) {
    me.net = st.private_net > 0 ? st.private_net : 0;
    me.node = me.point;
    me.point = 0;
  }
  // The task number in the extension keeps tasks that share an inbound apart; task 26 gives
  // ".R1a".
  const std::string req_name = format("%s.R%02x", make_outbound_name(me).c_str(), static_cast<unsigned>(ctx.run.task_number) & 0xff);
  const std::string req_path = j.inbound_dir + req_name;
  if (std::FILE* f = std::fopen(req_path.c_str(), "wb")) {
    std::fprintf(f, "%s\n", line.c_str());
    if (std::fclose(f) != 0) report_transfer_file_error(ctx, ctx.msg(kWrite), req_path);
  } else {
    report_transfer_file_error(ctx, ctx.msg(kOpen), req_path);
  }
  std::error_code ec;
  // queue_answer_file only appends, so files left from an earlier request must go first.
  std::filesystem::remove(j.request_list, ec);
  j.queued_answers = 0;
  RequestCallbacks cb;
  cb.send_file = [&ctx, &j](const std::string& path) { return queue_answer_file(ctx, j, path); };
  cb.estimate_seconds = [&ctx, &s](std::int64_t bytes) { return check_answer_time(ctx, s, bytes); };
  cb.send_flow_files = [&ctx, &s, &j](char flavour) {
    // A magic command's list of files: each one queued like any other answer.
    const int before = j.queued_answers;
    send_flow_files(ctx, s, std::string(1, flavour), [&ctx, &j](const std::string& p) {
      return queue_answer_file(ctx, j, p) ? kSendDone : kSendFailed;
    });
    return j.queued_answers - before;
  };
  // The server counts the session's request files itself, across every line the remote
  // sends; the limit stays as it is (lowered here as well, it would count each file
  // twice, and at 0 it would lift the limit altogether).
  answer_inbound_requests(ctx, s, 0, cb);
  // The walk is over; what the remote asked for goes out now.
  j.answering_requests = next_answer_file(ctx, j, true);
  // State 5 makes transmit tell the remote that its request brought nothing.
  j.tx_state = j.answering_requests ? 1 : 5;
}

void on_packet(Context& ctx, Session& s, JanusContext& j, int type) {
  switch (type) {
    case kJanusBadPacket:
    case kJanusData:
      on_data(ctx, s, j, type);
      break;
    case kJanusFileName:
      on_file_name(ctx, s, j);
      break;
    case kJanusNameAnswer:
      on_name_answer(ctx, s, j);
      break;
    case kJanusResend:
      on_resend(ctx, s, j);
      break;
    case kJanusEofAnswer:
      on_eof_answer(ctx, s, j);
      break;
    // During the transfer a halt means the remote gave up, or get_packet met Escape or a lost
    // carrier.
    case kJanusHalt:
      abort_session(ctx, s, j);
      break;
    case kJanusHaltAnswer:
      break;
    case kJanusRequest:
      on_request(ctx, s, j);
      break;
    case kJanusRequestDone:
      // Nothing was found for our line, but it is dealt with and will be marked at the next empty
      // name.
      j.request_outstanding = false;
      j.request_answered = true;
      send_empty(ctx, j, kJanusRequestDoneAnswer);
      break;
    case kJanusRequestDoneAnswer:
      if (j.tx_state == 6) {
        j.tx_deadline = 0;
        j.tx_state = 1;
        // The walk is over at this point, so this builds the empty offer again and the remote can
        // send another request.
        next_file(ctx, s, j, 0);
      }
      break;
    default:
      log_msg(ctx, kUnknownPacketType, type);
      abort_session(ctx, s, j);
      break;
  }
}

// One transmit step; true when a data block went out.
bool transmit(Context& ctx, Session& s, JanusContext& j) {
  switch (j.tx_state) {
    case 1:
      send_packet(ctx, j, j.tx_info.data(), j.tx_info_len, kJanusFileName);
      j.tx_state = 2;
      j.tx_line.shown_position = j.tx_line.shown_estimate = -1;
      j.tx_deadline = now_ms(ctx) + j.timeout_s * 1000LL;
      return false;
    case 3: {
      // Sending is on hold, but the file stays open and the state stays 3, so it goes on when
      // on_file_name clears the flag.
      if (j.one_way) return false;
      // The line's queue is kept short, so a resend request finds little to throw away.
      if (output_pending(ctx) > j.block) return false;
      // Remembered so that a time-out in state 4 can send this last block again.
      j.last_block_start = j.tx_pos;
      std::uint8_t* out = j.tx_buf.data();
      janus_put32(out, static_cast<std::uint32_t>(j.tx_pos));
      const std::size_t n = std::fread(out + 4, 1, j.block, j.tx_file);
      if (n < j.block && std::ferror(j.tx_file)) {
        report_transfer_file_error(ctx, ctx.msg(kRead), j.tx_path);
        abort_session(ctx, s, j);
        return false;
      }
      j.tx_pos += static_cast<std::int64_t>(n);
      send_packet(ctx, j, out, 4 + n, kJanusData);
      transfer_file_update(ctx, j.tx_line, j.tx_pos);
      progress_update(ctx, j.tx_size, j.tx_pos, 1);
      if (s.local_hold_bytes > 0) progress_update(ctx, s.local_hold_bytes, j.tx_pos + s.local_hold_bytes - s.local_hold_left, 2);
      j.sent_any = true;
      // A short read without an error means the file has become smaller; it ends here too, instead
      // of waiting for bytes that will not come.
      if (j.tx_pos >= j.tx_size || n < j.block) {
        j.tx_state = 4;
        j.tx_deadline = now_ms(ctx) + j.timeout_s * 1000LL;
      } else {
        // The last block does not renew the guard. It can be repeated after each time-out, and
        // with a silent remote the session must still come to an end.
        j.guard = now_ms(ctx) + kGuardMs;
      }
      // With a block of 512 and 1024 good bytes needed, two blocks bring it to 1024 and one more
      // to 2048, up to max_block.
      if (j.block < j.max_block) {
        j.good_bytes += j.block;
        if (j.good_bytes >= j.good_needed) {
          j.block = std::min(j.block * 2, j.max_block);
          j.good_bytes = 0;
        }
      }
      return true;
    }
    case 5:
      j.tx_state = 6;
      send_empty(ctx, j, kJanusRequestDone);
      j.tx_deadline = now_ms(ctx) + j.timeout_s * 1000LL;
      return false;
    default:
      return false;
  }
}

}  // namespace

// Closes what is still open and nothing else: no flow list is removed, no mark carried out and no
// partial recorded. That work belongs to abort_session.
JanusContext::~JanusContext() {
  if (tx_file) std::fclose(tx_file);
  if (walk.flow) std::fclose(walk.flow);
  if (rx_fd >= 0) fd_close(rx_fd);
}

void janus_begin(Context& ctx, Session& s, JanusContext& j) {
  const Settings& st = ctx.settings;
  // The task number in the name gives each task its own list of answers.
  j.request_list = dos_to_native(format("%s%s.R%02x", st.flags.value_or("").c_str(), "JANUSREQ",
                                        static_cast<unsigned>(ctx.run.task_number) & 0xff));
  fossil_request(ctx, 0x0f, static_cast<std::uint8_t>(st.flow_control & 0xfe));
  transfer_lines_open(ctx);
  // Until the remote's first capability byte arrives, packets go out with CRC-16.
  j.caps = 0;
  j.addresses.clear();
  // With EMSI the walk covers all of the remote's addresses, and the first becomes the session's
  // main one.
  if (emsi_session(ctx)) {
    for (int i = 0; i < s.remote_address_count; ++i) j.addresses.push_back(s.remote_addresses[static_cast<std::size_t>(i)]);
    if (!j.addresses.empty()) s.outbound_address = j.addresses[0];
  } else {
    j.addresses.push_back(s.outbound_address);
  }
  const std::string inbound = ctx.run.session_limits.inbound_dir.value_or("");
  const auto native = find_existing(inbound);
  j.inbound_dir = native ? *native : dos_to_native(inbound);
  if (!j.inbound_dir.empty() && j.inbound_dir.back() != '/') j.inbound_dir += '/';
  j.dir.open_dir(j.inbound_dir.empty() ? std::string(".") : j.inbound_dir);
  j.guard = now_ms(ctx) + kGuardMs;
  const std::uint32_t rate = ctx.run.current_rate;
  j.timeout_s = janus_timeout_for_rate(rate);
  j.max_block = j.block = janus_max_block_for_rate(rate);
  // 0 is enough at the start because the block is already at its maximum; on_resend raises it.
  j.good_bytes = j.good_needed = 0;
  j.tx_deadline = 0;
  // Needs the address list from above, and leaves the first offer ready for state 1.
  next_file(ctx, s, j, 2);
  j.partial_list_path = hydra_partial_list_path(ctx, s.outbound_address);
  j.tx_state = 1;
  j.rx_state = 1;
  j.free_space = free_disk_space(j.inbound_dir.empty() ? std::string(".") : j.inbound_dir);
  j.dec.reset();
  // Set last: janus_step treats phase 0 as nothing to do and returns true.
  j.phase = 1;
}

// One pass of the session, true once it is over. It does not wait for a whole file, so a caller
// can do other work between calls.
bool janus_step(Context& ctx, Session& s, JanusContext& j) {
  if (j.phase >= 4 || j.phase == 0) return true;
  if (j.phase >= 2) return halt_step(ctx, j);
  if (now_ms(ctx) > j.guard) {
    log_msg(ctx, kOtherEndDied);
    abort_session(ctx, s, j);
    return false;
  }
  // Each waiting state goes back to the sending state before it: 2 to 1 repeats the offer, 4 to 3
  // the last block, 6 to 5 the end of a request.
  if (passed(ctx, j.tx_deadline)) {
    show_transfer_status(ctx, row_of(ctx, TransferDirection::kSend), "%s", ctx.msg(kTimeout));
    j.tx_deadline = 0;
    switch (j.tx_state) {
      case 2:
        j.tx_state = 1;
        break;
      case 4:
        if (fseeko(j.tx_file, j.last_block_start, SEEK_SET) != 0) {
          report_transfer_file_error(ctx, ctx.msg(kSeek), j.tx_path);
          abort_session(ctx, s, j);
          return false;
        }
        j.tx_pos = j.last_block_start;
        j.tx_state = 3;
        break;
      case 6:
        j.tx_state = 5;
        break;
      default:
        break;
    }
  }
  const bool sent = transmit(ctx, s, j);
  // transmit may have aborted on a read error; the packet handlers must not run during the halt.
  if (j.phase != 1) return false;
  for (int handled = 0; handled < kPacketsPerPass; ++handled) {
    // Time is given away only when this pass has sent nothing and no packet has been handled yet.
    const int r = get_packet(ctx, j, !sent && handled == 0);
    if (r == 0) {
      if (j.tx_state == 0 && j.rx_state == 0) normal_end(ctx, s, j);
      break;
    }
    // Damaged packets do not renew the guard, so noise alone cannot keep a dead session going.
    if (r != kJanusBadPacket) j.guard = now_ms(ctx) + kGuardMs;
    if (r < kJanusBadPacket || r > kJanusRequestDoneAnswer) {
      log_msg(ctx, kUnknownPacketType, r);
      abort_session(ctx, s, j);
      break;
    }
    on_packet(ctx, s, j, r);
    // A handler has started the halt; further packets belong to halt_step.
    if (j.phase != 1) break;
    // Both sides done: a halt behind the last answer is the remote's end, not an abort.
    if (j.tx_state == 0 && j.rx_state == 0) {
      normal_end(ctx, s, j);
      break;
    }
  }
  return false;
}

// Runs the whole session before returning. The context then passes to the Session, so its lists of
// sent and received files can still be read.
void janus_session(Context& ctx, Session& s) {
  auto j = std::make_unique<JanusContext>();
  janus_begin(ctx, s, *j);
  while (!janus_step(ctx, s, *j)) {
  }
  s.janus = std::move(j);
}

}  // namespace sv
