/*
 * Edits a node's waiting mail directly on disk: it adds lines to flow and request lists, deletes
 * all of a node's files, and changes their flavour or moves them to another node. Flavour changes
 * and moves first collect the matching paths, then try a plain rename, and only when the target
 * name is taken join the file onto the one there. Lists are joined byte for byte, packets through
 * a header-aware path. In both joins the source is removed last, after the append has succeeded,
 * so a failure leaves the mail where it was.
 */
#include "core/outbound/outbound_edit.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>

#include "core/context.h"
#include "core/file_helpers.h"
#include "core/lang/message_ids.h"
#include "core/log/log.h"
#include "core/outbound/flag_files.h"
#include "platform/dos_path.h"
#include "platform/fd_io.h"
#include "platform/file_ops.h"
#include "platform/le_record.h"

namespace sv {

namespace {

char upper(char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); }

// A dot before the last slash belongs to a directory, so "out.001/file" gives an empty string,
// while "out/a.flo" gives "FLO".
std::string extension_of(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  const std::size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
  std::string e = path.substr(dot + 1);
  for (char& c : e) c = upper(c);
  return e;
}

// A missing file and a directory both count as 0, which callers treat as too small to join.
std::uint64_t size_of(const std::string& native) {
  const auto st = stat_file(native);
  return st && !st->is_directory ? st->size : 0;
}

// With a callback every message goes there and nothing is logged; without one only failures reach
// the log.
void show(Context& ctx, const EditStatus& status, const std::string& line, bool failure = false) {
  if (status)
    status(line);
  else if (failure)
    log_line(ctx, "!%s", line.c_str());
}

// The flow letter of a typed flavour: empty is normal; 0 for anything but C, H, N, D.
char flow_letter_of(std::string_view flavour) {
  if (flavour.empty()) return 'F';
  switch (upper(flavour[0])) {
    case 'C': return 'C';
    case 'H': return 'H';
    case 'D': return 'D';
    case 'N': return 'F';
    default: return 0;
  }
}

// Appends bytes to the node's file of the extension (found under any case, else made).
std::int16_t append_text(Context& ctx, const NetAddress& a, const std::string& ext, std::string_view text) {
  auto path = find_outbound_file(ctx, a, ext);
  if (!path) path = outbound_path_for_create(ctx, a, ext);
  if (!path) return -2;
  const int fd = open_append_regular(*path);
  if (fd < 0) return -2;
  // Empty text is a success: the open alone has then made the file, which add_request_line relies
  // on.
  const bool ok = text.empty() || write_all(fd, text.data(), text.size());
  const bool synced = commit_all(fd);
  // The close comes first in the condition so that the descriptor is released even when the write
  // or the sync failed.
  return close_checked(fd) && ok && synced ? 0 : -2;
}

// The busy flag beside an outbound file, when another task holds it.
bool sent_by_another_task(const Context& ctx, const std::string& target) {
  const std::size_t dot = target.rfind('.');
  const std::size_t slash = target.find_last_of('/');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return false;
  const auto flag = find_existing(target.substr(0, dot) + kBusyExt);
  if (!flag) return false;
  // A flag this task holds itself is no obstacle; paths are compared exactly as stored.
  for (const HeldBusyFlag& h : ctx.flag_files.held)
    if (h.flag.path() == *flag) return false;
  return true;
}

}  // namespace

std::vector<std::string> node_files_matching(Context& ctx, const NetAddress& a, std::string_view ext_pattern) {
  std::vector<std::string> found;
  auto pattern = outbound_file_name(ctx, a, "." + std::string(ext_pattern));
  if (!pattern) return found;
  FindEntry e;
  // The whole list is gathered before anything is returned, so callers can rename or delete files
  // without disturbing a running search. Mode 0 starts it, 1 continues, and the call with 2
  // follows however the loop ended.
  for (int rc = find_file(e, *pattern, 0); rc == 0 && !e.name.empty(); rc = find_file(e, *pattern, 1))
    if (!(e.attribute & 0x10)) found.push_back(e.directory + e.name);
  find_file(e, *pattern, 2);
  return found;
}

std::int16_t add_to_flow_file(Context& ctx, const NetAddress& a, std::string_view line, std::string_view flavour) {
  const char letter = flow_letter_of(flavour);
  // An unknown flavour is refused before any file is touched. "crash" leads to .CLO, an empty
  // flavour to .FLO.
  if (!letter) return -3;
  std::string text(line);
  if (!text.empty()) text += "\r\n";
  return append_text(ctx, a, format(".%cLO", letter), text);
}

std::int16_t add_request_line(Context& ctx, const NetAddress& a, std::string_view file, std::string_view options,
                              std::string_view flavour) {
  // Checked ahead of the first write, since otherwise a bad flavour would be noticed only after
  // the request line was on disk.
  if (!flow_letter_of(flavour)) return -3;
  std::string text(file);
  if (!options.empty()) text += " " + std::string(options);
  text += "\r\n";
  if (const std::int16_t r = append_text(ctx, a, kRequestExt, text); r != 0) return r;
  // The empty line adds no bytes but makes sure a flow list of the wanted flavour exists beside
  // the request.
  return add_to_flow_file(ctx, a, "", flavour);
}

std::int16_t kill_node_mail(Context& ctx, std::string_view text) {
  NetAddress a{};
  if (text.empty() || !parse_address_or_name(ctx, text, a)) return -1;
  return kill_node_mail(ctx, a);
}

std::int16_t kill_node_mail(Context& ctx, const NetAddress& a) {
  if (!get_outbound_dir(ctx, a)) return -1;
  // The node's busy flag must be obtained before anything is deleted; if it can't be set, no file
  // is removed.
  if (flag_file(ctx, FLAG_SET, false, a) != 0) return -1;
  // "*" also matches the flag just set, so BSY files are skipped and the flag stays in force until
  // it is cleared below.
  for (const std::string& path : node_files_matching(ctx, a, "*"))
    if (extension_of(path) != "BSY") remove_file(path);
  flag_file(ctx, FLAG_CLEAR, false, a);
  return 0;
}

bool change_node_flavour(Context& ctx, const NetAddress& a, char flow_letter, const EditStatus& status) {
  bool changed = false;
  for (const bool lists : {true, false}) {
    // Normal flavour has two letters: 'F' gives .FLO for lists but .OUT for packets, while 'C'
    // gives .CLO and .CUT.
    const char letter = lists || flow_letter != 'F' ? flow_letter : 'O';
    const char* tail = lists ? "LO" : "UT";
    const std::string kind = ctx.msg(lists ? msg::kMailAttach : msg::kMailPacket400);
    const std::string ext = format(".%c%s", letter, tail);
    for (const std::string& from : node_files_matching(ctx, a, lists ? "?LO" : "?UT")) {
      if (extension_of(from)[0] == letter) continue;
      auto existing = find_outbound_file(ctx, a, ext);
      if (!existing) {
        auto create = outbound_path_for_create(ctx, a, ext);
        // Never over a list or packet that is there already: that one gets this one appended.
        if (create && rename_no_replace(from, *create)) {
          show(ctx, status, format(ctx.msg(msg::kRenaming), kind.c_str()));
          changed = true;
          continue;
        }
        // The rename may have failed because the target appeared in the meantime, so it is looked
        // up again; if there is still none, the file stays under its old name.
        existing = find_outbound_file(ctx, a, ext);
        if (!existing) continue;
      }
      const std::uint64_t size = size_of(from);
      if (lists)
        changed |= append_file(ctx, from, *existing, kind, status);
      else if (size > kEmptyPacketSize)
        changed |= append_packet(ctx, size, from, *existing, status);
    }
  }
  return changed;
}

bool move_node_files(Context& ctx, const NetAddress& from, const NetAddress& to, std::string_view ext_pattern,
                     const std::string& kind, const EditStatus& status) {
  bool moved = false;
  // The pattern's second letter picks the join: "?UT" means packets, "?LO" lists. Packets need
  // their own path because a plain append would leave a second header in the middle of the file.
  const bool packets = upper(ext_pattern.size() > 1 ? ext_pattern[1] : 0) == 'U';
  for (const std::string& path : node_files_matching(ctx, from, ext_pattern)) {
    // The extension is carried over, so a moved file keeps its flavour.
    const std::string ext = "." + extension_of(path);
    auto existing = find_outbound_file(ctx, to, ext);
    if (!existing) {
      auto create = outbound_path_for_create(ctx, to, ext);
      if (create && rename_no_replace(path, *create)) {
        show(ctx, status, format(ctx.msg(msg::kRenaming), kind.c_str()));
        moved = true;
        continue;
      }
      existing = find_outbound_file(ctx, to, ext);
      if (!existing) continue;
    }
    const std::uint64_t size = size_of(path);
    if (!packets)
      moved |= append_file(ctx, path, *existing, kind, status);
    else if (size > kEmptyPacketSize)
      moved |= append_packet(ctx, size, path, *existing, status);
  }
  return moved;
}

bool append_file(Context& ctx, const std::string& file, const std::string& target, const std::string& kind,
                 const EditStatus& status) {
  show(ctx, status, format(ctx.msg(msg::kAppending), kind.c_str()));
  AppendRequest q;
  q.source = file;
  q.target = target;
  q.writer = ctx.mailer.append_writer;
  // The source goes only once every byte of it is in the target on disk.
  if (!append_file_range(q)) {
    show(ctx, status, format(ctx.msg(msg::kErrorAppending), kind.c_str()), true);
    return false;
  }
  remove_file(file);
  return true;
}

bool append_packet(Context& ctx, std::uint64_t size, const std::string& packet, const std::string& target,
                   const EditStatus& status) {
  const std::string kind = ctx.msg(msg::kMailPacket400);
  show(ctx, status, format(ctx.msg(msg::kAppending), kind.c_str()));
  const std::uint64_t target_size = size_of(target);
  const std::string header = read_file_bytes(target, 0, kPacketHeaderSize);
  // A target under two bytes gets an empty tail, which fails the check below and also keeps the
  // offset from wrapping below zero.
  const std::string tail = target_size >= 2 ? read_file_bytes(target, target_size - 2, 2) : std::string();
  // Only onto a whole packet (its terminating zero word is overwritten) that no call is
  // sending at this moment.
  bool ok = header.size() == kPacketHeaderSize && size > kPacketHeaderSize && target_size >= kEmptyPacketSize &&
            tail == std::string(2, '\0') && !sent_by_another_task(ctx, target);
  if (ok) {
    // The joined packet carries the time it was joined and our product code.
    const std::tm now = ctx.clock.local_time();
    LeWriter w;
    // Six 16-bit values make 12 bytes, which land at header offsets 4 to 15. The month stays
    // zero-based, so January is 0.
    for (int v : {now.tm_year + 1900, now.tm_mon, now.tm_mday, now.tm_hour, now.tm_min, now.tm_sec})
      w.u16(static_cast<std::uint16_t>(v));
    // Starting from the target's own header keeps every byte that is not patched here.
    std::string patched = header;
    const auto& stamp = w.data();
    for (std::size_t i = 0; i < stamp.size(); ++i) patched[4 + i] = static_cast<char>(stamp[i]);
    patched[24] = 0x1B;
    AppendRequest q;
    q.source = packet;
    // The source's header is skipped and the target's last two bytes are overwritten, so the
    // source's ending closes the joined packet. With a header of H bytes, a 1000-byte target and a
    // 500-byte source give 998 + 500 - H.
    q.source_offset = kPacketHeaderSize;
    q.target = target;
    q.target_overwrite = 2;
    q.patch = patched;
    q.writer = ctx.mailer.append_writer;
    ok = append_file_range(q);
  }
  // Reached by a refused precheck as well as a failed append; either way the source packet is
  // kept.
  if (!ok) {
    show(ctx, status, format(ctx.msg(msg::kErrorAppending), kind.c_str()), true);
    return false;
  }
  remove_file(packet);
  return true;
}

}  // namespace sv
