/*
 * Runs both sides of an FTS-0001 mail session: a mail packet goes first, then a batch of files,
 * and then single control bytes turn the line round for the other side's mail and for file
 * requests. The caller enters through fts0001_send_session, sends first and then reacts to the
 * bytes the other end offers; the answering side enters through fts0001_recv_session, receives
 * first and then offers its own mail. The same code also runs inside a session with non-zero
 * session_protocols, where the packet is not used to identify the remote or check its password.
 * Both sides share one Fts0001State kept in s.xmodem. fts0001_send_mail works on
 * s.outbound_address, so that must name the other end before it is called.
 */
#include "session/fts0001.h"

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <system_error>

#include "core/mailer/statistics.h"
#include "core/context.h"
#include "core/file_helpers.h"
#include "core/lang/message_ids.h"
#include "core/line/modem.h"
#include "core/line/serial.h"
#include "core/nodelist/nodelist_v6.h"
#include "core/remote_input.h"
#include "core/small_routines.h"
#include "core/text.h"
#include "platform/dos_path.h"
#include "platform/fossil_driver.h"
#include "session/bark.h"
#include "session/session.h"
#include "session/transfer/xmodem.h"
#include "session/wazoo.h"

namespace sv {

namespace {

// The bytes that pass the turn between the two ends: on TSYNC the other side receives mail, on SYN
// it takes file requests or refuses them, and ENQ answers a SYN so that the requests are sent. CAN
// refuses an offer, and SUB makes the end that sent SYN send it again.
constexpr std::uint8_t kTsync = 0xAE;
constexpr std::uint8_t kSyn = 0x16;
constexpr std::uint8_t kEnq = 0x05;
constexpr std::uint8_t kNak = 0x15;
constexpr std::uint8_t kCan = 0x18;
constexpr std::uint8_t kEot = 0x04;
constexpr std::uint8_t kSub = 0x1A;

// What one call keeps for the Xmodem family and the identification of the caller.
struct Fts0001State final : ProtocolContext {
  XmodemSession x;
  // The answering side still learns the caller's address from its first mail packet.
  bool identify = false;
};

// Declared ahead because identify_remote needs the state, while state() installs identify_remote
// as a callback.
Fts0001State& state(Context& ctx, Session& s);

bool within_wazoo(const Session& s) { return s.session_protocols != 0; }

// Clears just the XON transmit bit and keeps the other flow control bits. Packets are binary, and
// a data byte equal to XOFF would otherwise stop our sending.
void xon_transmit_off(Context& ctx) {
  fossil_request(ctx, 0x0F, static_cast<std::uint8_t>(ctx.settings.flow_control & ~kFlowTxXon));
}

std::string addr(const Context& ctx, const NetAddress& a) { return format_address(ctx, a); }

// The session's inbound directory as a native path ending in '/'.
std::string inbound_native(Context& ctx) {
  // An unset directory gives an empty string, which move_to_inbound's caller tests for before it
  // moves a packet.
  const std::string dos = ctx.run.session_limits.inbound_dir.value_or("");
  if (dos.empty()) return "";
  const auto found = find_existing(dos);
  std::string p = found ? *found : dos_to_native(dos);
  if (p.back() != '/') p += '/';
  return p;
}

bool exists_native(const std::string& path) {
  std::error_code ec;
  // Looks at the link itself, not its target, so a dangling link also counts as a taken name.
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

void remove_native(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

// Keeps the slash, so dir_of(p) + base_of(p) is p again: "/in/a.pkt" splits into "/in/" and
// "a.pkt". A path without a slash gives an empty directory.
std::string dir_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string base_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A free name in a directory for a file named `name`, by the one rule for duplicates.
std::optional<std::string> free_name_in(const std::string& dir, const std::string& name) {
  // The name is free only at the moment of the test. The code that renames or copies to it
  // therefore uses calls that refuse to replace a file, in case another task takes the name in
  // between.
  return unique_name(name, [&dir](const std::string& n) { return exists_native(dir + n); });
}

const NetAddress& presented(const Context& ctx) {
  const Settings& st = ctx.settings;
  // A negative index turns into a huge unsigned value, so it falls back to the first address just
  // as one past the end does. The list of own addresses must hold at least one entry.
  const auto aka = static_cast<std::size_t>(ctx.run.presented_aka);
  return aka < st.own_addresses.size() ? st.own_addresses[aka] : st.own_addresses[0];
}

bool domains_differ(const Context& ctx, const NetAddress& to, const NetAddress& me) {
  // The domains are compared as pointers, not as text, so equal strings at different addresses
  // count as different. A destination without a domain never differs, but one with a domain
  // differs from an own address that has none.
  return ctx.settings.real_address.domain != nullptr && to.domain != nullptr && to.domain != me.domain;
}

std::string domain_abbrev(const Context& ctx, const char* domain) {
  const int i = ctx.domains.index_of(domain);
  if (i < 0 || static_cast<std::size_t>(i) >= kMaxDomains) return "";
  return ctx.domains.entry(static_cast<std::size_t>(i)).abbrev.substr(0, kMaxDomainAbbrev);
}

// The header password: the first eight characters of our session password with the
// called node, upper-cased on a copy (the stored password stays as the sysop wrote it).
std::string header_password(const Session& s) {
  if (!s.session_password) return "";
  std::string pw = s.session_password->substr(0, 8);
  // The cast to unsigned char matters for accented letters: toupper is undefined for negative
  // values. A stored "secretword" goes out as "SECRETWO".
  for (char& c : pw) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return pw;
}

void write_ipc(Context& ctx, const NetAddress& a) {
  if (!ctx.hooks.write_ipc_status) return;
  const std::string text = a.point ? format(ctx.msg(msg::kMailXfer525), a.zone, a.net, a.node, a.point)
                                   : format(ctx.msg(msg::kMailXfer524), a.zone, a.net, a.node);
  ctx.hooks.write_ipc_status(ctx, text.c_str());
}

// The first data block of the remote's mail packet: who the remote is.
int identify_remote(Context& ctx, Session& s, const std::uint8_t* data, const std::string& program) {
  Fts0001State& f = state(ctx, s);
  const Settings& st = ctx.settings;
  // Inside a negotiated session the address is already known and the packet must not overwrite it.
  // In a plain session the first 128 bytes are the only source, and an undecodable header leaves
  // the old address in place.
  if (s.session_protocols == 0)
    if (const auto a = packet_origin(ctx, data, 128)) s.remote_address = *a;
  NetAddress& r = s.remote_address;
  // Turns a point into a private-net node. With boss 100/5 and private net 900, point 100/5.7
  // becomes 900/7; zone 0 is accepted too, as a packet may carry no zone. A point of another boss
  // gets node -1, so it cannot pass for that boss itself once its point number is cleared.
  if (st.private_net >= 0 && r.point > 0) {
    if ((r.zone == presented(ctx).zone || r.zone == 0) && r.net == st.boss.net && r.node == st.boss.node) {
      r.net = st.private_net;
      r.node = r.point;
    } else {
      r.node = -1;
    }
    r.point = 0;
  }
  if (!s.session_originator && f.identify) {
    // An all-zero address names nobody, so the call is dropped. The flags are reset first because
    // the normal end of this function is not reached.
    if (r.zone == 0 && r.net == 0 && r.node == 0) {
      lower_dtr(ctx);
      pause_tenths(ctx, 2);
      f.identify = false;
      ctx.run.fts0001_active = 0;
      return -9;
    }
    // The lookup gets a copy, so of what it fills in only the zone is taken over, and only when
    // the packet gave none.
    NetAddress look = r;
    const int found = nodelist_lookup(ctx, look, 1);
    if (found > 0 && r.zone == 0) r.zone = look.zone;
    const std::string name =
        found > 0 ? remote_text(ctx.nodelist.current_node.name, kRemoteTextMax) : ctx.msg(msg::kUnknownFTS0001Mailer);
    show_last_session(ctx, 2, r);
    log_line(ctx, "%s: %s (%s)", ctx.msg(msg::kRemoteSystem), name.c_str(), addr(ctx, r).c_str());
  }
  // The transfer may hand over the remote's program name; without one, bytes 24 and 25 of the
  // packet header are used to name the mailer.
  if (!program.empty()) {
    s.remote_mailer = remote_text(program, kRemoteTextMax);
    log_line(ctx, "%s %s", ctx.msg(msg::kRemoteUses), s.remote_mailer.c_str());
  } else {
    log_remote_program(ctx, data[24], data[25], 0, ctx.messages.product_names);
  }
  // Cleared so that the lookup and the announcement of the caller happen once in a session.
  f.identify = false;
  ctx.run.fts0001_active = 0;
  return 0;
}

Fts0001State& state(Context& ctx, Session& s) {
  (void)ctx;
  // Built at first use. The Xmodem session keeps a pointer to s.remote_address and a callback that
  // holds a reference to s, so s must stay at the same address for as long as this state lives.
  // The cast below is unchecked: nothing but an Fts0001State may be stored in s.xmodem.
  if (!s.xmodem) {
    auto f = std::make_unique<Fts0001State>();
    f->x.remote = &s.remote_address;
    f->x.watch_keyboard = true;
    f->x.identify_remote = [&s](Context& c, const std::uint8_t* data, const std::string& program) {
      return identify_remote(c, s, data, program);
    };
    s.xmodem = std::move(f);
  }
  return static_cast<Fts0001State&>(*s.xmodem);
}

// Anything waiting for the remote: its packets and flow lists of every flavour, or a
// request file it sent us that still waits for its answer.
bool anything_for(Context& ctx, const NetAddress& a) {
  if (const auto dir = get_outbound_dir(ctx, a)) {
    const std::string base = *dir + make_outbound_name(a);
    // The wildcard stands for the flavour letter, so ".?UT" finds OUT, DUT, CUT and HUT alike.
    for (const char* ext : {".?UT", ".?LO"}) {
      FindEntry e;
      const bool found = find_file(e, base + ext, 0) == 0;
      // The call with mode 2 comes before the return, so it is made after a match as well as after
      // a miss.
      find_file(e, base + ext, 2);
      if (found) return true;
    }
  }
  const Settings& st = ctx.settings;
  const std::string inbound = ctx.run.session_limits.inbound_dir.value_or("");
  for (std::size_t i = 0; i < st.own_addresses.size() && i < 100; ++i) {
    // An address with net 0 ends the list, even when further entries follow.
    if (st.own_addresses[i].net == 0) break;
    // A request file is named after the system asked, so it is our own addresses that are tried
    // here. The task's extension is two hexadecimal digits of its number: task 10 looks for
    // ".R0a".
    const std::string base = inbound + make_outbound_name(request_file_address(ctx, st.own_addresses[i]));
    // A request file is kept under the task's own extension as it arrives.
    if (file_exists(base + ".REQ") ||
        file_exists(format("%s.R%02x", base.c_str(), static_cast<unsigned>(ctx.run.task_number) & 0xFF)))
      return true;
  }
  return false;
}

// The packet's name with "Bad" for its last three characters, never replacing a file.
void rename_refused_packet(Context& ctx, const std::string& path) {
  std::string bad = base_of(path);
  // "1A2B3C4D.PKT" becomes "1A2B3C4D.Bad", and a name shorter than three characters becomes just
  // "Bad". When that is taken, free_name_in supplies another.
  bad = (bad.size() >= 3 ? bad.substr(0, bad.size() - 3) : std::string()) + "Bad";
  const std::string dir = dir_of(path);
  const auto name = free_name_in(dir, bad);
  if (name && rename_no_replace(path, dir + *name))
    log_msg(ctx, msg::kMailPacketRenamed, (dir + *name).c_str());
  else
    log_msg(ctx, msg::kMailPacketCannotRenamed, (dir + bad).c_str());
}

// Copies a file in 8192-byte pieces; false (the copy removed) when anything fails.
bool copy_file(Context& ctx, const std::string& from, const std::string& to) {
  std::FILE* in = std::fopen(from.c_str(), "rb");
  if (!in) return false;
  // Mode "x" fails when the target exists. That failure returns before the clean-up below, so a
  // file that was already there is never removed.
  std::FILE* out = std::fopen(to.c_str(), "wbx");
  if (!out) {
    std::fclose(in);
    return false;
  }
  std::vector<char> buf(8192);
  bool ok = true;
  for (std::size_t n; (n = std::fread(buf.data(), 1, buf.size(), in)) > 0;)
    if (std::fwrite(buf.data(), 1, n, out) != n) {
      ok = false;
      break;
    }
  if (std::ferror(in)) ok = false;
  std::fclose(in);
  // Buffered data may reach the disk only at the close, so a full disk can show up here first.
  if (std::fclose(out) != 0) ok = false;
  if (!ok) {
    report_file_error(ctx, ctx.msg(msg::kWrite), to);
    remove_native(to);
  }
  return ok;
}

// The packet moved to the inbound of the limits the remote's listing put in force.
void move_to_inbound(Context& ctx, std::string& path, const std::string& dir) {
  const auto name = free_name_in(dir, base_of(path));
  // A rename can fail between file systems, and then the packet is copied instead. The original
  // goes only after a complete copy, and path changes only on success, so it keeps naming the file
  // that really exists.
  if (name && (rename_no_replace(path, dir + *name) || (copy_file(ctx, path, dir + *name) && (remove_native(path), true)))) {
    path = dir + *name;
    log_msg(ctx, msg::kMailPacketRenamed, path.c_str());
  } else {
    log_msg(ctx, msg::kMailPacketCannotRenamed, path.c_str());
  }
}

// The header of a received packet; nothing when it cannot be opened or is short.
std::optional<PacketHeader> read_header(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return std::nullopt;
  std::uint8_t b[PacketHeader::kSize];
  const std::size_t n = std::fread(b, 1, sizeof b, f);
  std::fclose(f);
  return PacketHeader::decode(b, n);
}

// One file of the batch: 1 sent, 0 failed (the session's transfer failed).
int batch_send_file(Context& ctx, Session& s, const std::string& path) {
  if (batch_send(ctx, session_xmodem(ctx, s), path.c_str()) == kXmodemOk) return kSendDone;
  // Set here but not cleared on success, so one failed file marks the session even when later ones
  // go through.
  s.transfer_failed = 1;
  return kSendFailed;
}

// Reads what is still arriving until the line has been quiet for a second (at most 10 s).
void drain_line(Context& ctx) {
  // Timers count in hundredths of a second, while timed_read_byte takes whole seconds. The outer
  // limit stops a line with constant noise from holding the session here.
  const Timer limit = timer_set(ctx, 1000);
  while (!timer_expired(ctx, limit) && timed_read_byte(ctx, 1) >= 0) {
  }
}

void log_end_of(Context& ctx, int direction, int what) {
  log_line(ctx, " %s %s %s", ctx.msg(msg::kEnd76), ctx.msg(direction), ctx.msg(what));
}

}  // namespace

XmodemSession& session_xmodem(Context& ctx, Session& s) { return state(ctx, s).x; }

NetAddress request_file_address(const Context& ctx, NetAddress a) {
  // A point's request file goes by its private-net address: with private net 900, 100/5.7 is
  // looked for as 900/7. Without a private net the net is 0. Other addresses come back unchanged.
  if (a.point != 0) {
    a.net = ctx.settings.private_net > 0 ? ctx.settings.private_net : 0;
    a.node = a.point;
    a.point = 0;
  }
  return a;
}

PacketHeader new_packet_header(Context& ctx, Session& s) {
  const NetAddress& me = presented(ctx);
  const NetAddress& to = s.outbound_address;
  PacketHeader h;
  // The header fields are unsigned 16-bit numbers, so a node of -1 is stored as 65535;
  // packet_origin casts back through a signed type and gets -1 again.
  h.orig_node = static_cast<std::uint16_t>(me.node);
  h.dest_node = static_cast<std::uint16_t>(to.node);
  h.orig_net = static_cast<std::uint16_t>(me.net);
  h.dest_net = static_cast<std::uint16_t>(to.net);
  h.orig_zone = static_cast<std::uint16_t>(me.zone);
  h.dest_zone = static_cast<std::uint16_t>(to.zone);
  h.set_password(header_password(s));
  // The header carries either the point form or a date, not both: packet_origin reads the point
  // from the first stamp field. Points and domains therefore take precedence over the time.
  if (domains_differ(ctx, to, me) || me.point != 0) {
    h.set_point_form(static_cast<std::uint16_t>(me.point), static_cast<std::uint16_t>(to.point),
                     domain_abbrev(ctx, me.domain), domain_abbrev(ctx, to.domain));
  } else {
    const std::tm t = ctx.clock.local_time();
    // The month goes in as tm_mon gives it, counted from 0, so January is 0; only the year is
    // adjusted, to its full four digits.
    h.set_date(t.tm_year + 1900, t.tm_mon, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  }
  return h;
}

// Brings a waiting packet in line with the address and password of this session, since it may have
// been packed under another of our addresses. Destination net and node stay as packed, and the
// date or point form is replaced only when the domains differ.
void readdress_packet_header(Context& ctx, Session& s, PacketHeader& h) {
  const NetAddress& me = presented(ctx);
  const NetAddress& to = s.outbound_address;
  h.set_password(header_password(s));
  h.orig_node = static_cast<std::uint16_t>(me.node);
  h.orig_net = static_cast<std::uint16_t>(me.net);
  h.orig_zone = static_cast<std::uint16_t>(me.zone);
  h.dest_zone = static_cast<std::uint16_t>(to.zone);
  if (domains_differ(ctx, to, me))
    h.set_point_form(static_cast<std::uint16_t>(me.point), static_cast<std::uint16_t>(to.point),
                     domain_abbrev(ctx, me.domain), domain_abbrev(ctx, to.domain));
}

std::optional<NetAddress> packet_origin(Context& ctx, const std::uint8_t* data, std::size_t size) {
  const auto h = PacketHeader::decode(data, size);
  if (!h) return std::nullopt;
  // Reads a low-byte-first word from the tail, which starts at byte 38 of the header: word(2) is
  // at 40, word(6) at 44, word(8) at 46 and word(12) at 50.
  auto word = [&h](std::size_t tail_at) {
    return static_cast<std::uint16_t>(h->tail[tail_at] | (h->tail[tail_at + 1] << 8));
  };
  NetAddress a;
  a.net = static_cast<std::int16_t>(h->orig_net);
  a.node = static_cast<std::int16_t>(h->orig_node);
  if (h->point_form()) {
    a.zone = static_cast<std::int16_t>(h->orig_zone);
    a.point = static_cast<std::int16_t>(h->stamp[0]);
    std::string domain;
    // The domain field has no terminator when all eight characters are used, so the count ends the
    // loop as well as a zero.
    for (std::size_t i = 0; i < 8 && h->tail[i] != 0; ++i) domain += static_cast<char>(h->tail[i]);
    a.domain = domain.empty() ? nullptr : find_domain_by_outbound(ctx, domain);
    return a;
  }
  // Type 2+: the capability word at 44 and its byte-swapped copy at 40 agree. Zeros
  // there are a plain type 2 (its zone is at 34), not a type 2+ from zone 0.
  const std::uint16_t cw = word(6), swapped = word(2);
  // For capability word 0x0001 the copy reads as 0x0100, and swapping its bytes gives 0x0001
  // again, which matches. The mask leaves the top bit of each byte out of the comparison.
  const std::uint16_t unswapped = static_cast<std::uint16_t>((swapped >> 8) | (swapped << 8));
  if ((cw & 0x7F7F) != 0 && (cw & 0x7F7F) == (unswapped & 0x7F7F)) {
    a.zone = static_cast<std::int16_t>(word(8));
    a.point = static_cast<std::int16_t>(word(12));
  } else {
    a.zone = static_cast<std::int16_t>(h->orig_zone);
    a.point = 0;
  }
  return a;
}

// Returns 1 when the whole turn was completed, 0 when the packet went but the flow files stopped
// early, and another value when the packet could not be made or sent. fts0001_send_session goes on
// to the other end's turn only after 1 or 0.
int fts0001_send_mail(Context& ctx, Session& s) {
  xon_transmit_off(ctx);
  // Has to come before the header is built or readdressed, because header_password takes the
  // password from the session.
  nodelist_find_password(ctx, s, s.outbound_address);
  const auto dir = get_outbound_dir(ctx, s.outbound_address);
  const std::string base = (dir ? *dir : std::string()) + make_outbound_name(s.outbound_address);
  std::optional<std::string> packet;
  // One packet goes per call, the first found in this order. A held packet ('H') waits for the
  // remote to call us, so it is passed over when we are the caller.
  for (char flavour : {'O', 'D', 'C', 'H'}) {
    if (flavour == 'H' && s.session_originator) continue;
    packet = find_existing(base + "." + flavour + "UT");
    if (packet) break;
  }
  // The remote gets this generated name, not that of the outbound file, which is made from an
  // address.
  const std::string wire_name = make_packet_name(ctx);
  log_msg(ctx, msg::kSendingMailPacket);

  bool created = false;
  if (!packet) {
    // Nothing waits: an empty packet still carries our address and password.
    const std::string path = path_for_create(base + ".OUT");
    // Fails rather than overwrite a packet that another task has put there since the search above.
    std::FILE* f = std::fopen(path.c_str(), "wbx");
    if (!f) {
      report_file_error(ctx, ctx.msg(msg::kOpen), base + ".OUT");
      s.transfer_failed = 1;
      return -1;
    }
    const auto bytes = empty_packet(new_packet_header(ctx, s));
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    if (std::fclose(f) != 0 || !ok) {
      report_file_error(ctx, ctx.msg(msg::kWrite), path);
      remove_native(path);
      s.transfer_failed = 1;
      return -1;
    }
    packet = path;
    created = true;
  } else {
    std::FILE* f = std::fopen(packet->c_str(), "r+b");
    if (!f) {
      report_file_error(ctx, ctx.msg(msg::kOpen), *packet);
      s.transfer_failed = 1;
      return -1;
    }
    std::uint8_t b[PacketHeader::kSize];
    const std::size_t n = std::fread(b, 1, sizeof b, f);
    auto h = PacketHeader::decode(b, n);
    if (!h) {
      // A packet too short for its header is kept for the sysop and not sent.
      report_file_error(ctx, ctx.msg(msg::kRead), *packet, std::ferror(f) ? errno : EIO);
      std::fclose(f);
      s.transfer_failed = 1;
      return -1;
    }
    readdress_packet_header(ctx, s, *h);
    const auto out = h->encode();
    // Only the header at the front is overwritten; the messages behind it stay. The seek is also
    // required by C between reading and writing the same stream.
    const bool ok = std::fseek(f, 0, SEEK_SET) == 0 && std::fwrite(out.data(), 1, out.size(), f) == out.size();
    if (std::fclose(f) != 0 || !ok) {
      report_file_error(ctx, ctx.msg(msg::kWrite), *packet);
      s.transfer_failed = 1;
      return -1;
    }
  }

  XmodemSession& x = session_xmodem(ctx, s);
  const int r = ctx.settings.no_sealink ? telink_send(ctx, x, *packet, wire_name.c_str())
                                        : xmodem_send(ctx, x, *packet, wire_name.c_str());
  s.transfer_failed = r != kXmodemOk ? 1 : 0;
  if (r != kXmodemOk) {
    // An empty packet made for this call is worth nothing afterwards, but a real one stays in the
    // outbound for the next try.
    if (created) remove_native(*packet);
    // A transfer result of 1 is turned into -1, because 1 means success to the caller of this
    // function.
    return r == 1 ? -1 : r;
  }
  // Deleted only now that the transfer has reported success, so a broken call loses no mail.
  remove_native(*packet);

  log_line(ctx, " %s %s", ctx.msg(msg::kOutbound), ctx.msg(msg::kFileAttaches));
  // Stopping here skips the requests and leaves session_ok unset. The return of 0 still lets the
  // other end have its turn.
  if (!send_flow_files(ctx, s, "FDCH", [&ctx, &s](const std::string& p) { return batch_send_file(ctx, s, p); }))
    return 0;

  // In a negotiated session the request file travels in the batch and is deleted once sent. A
  // plain session sends its requests later, through the SYN and ENQ exchange.
  if (within_wazoo(s) && !ctx.schedule.no_own_requests) {
    if (const auto req = find_existing(base + ".REQ")) {
      if (s.session_protocols & FILE_REQUESTS_OK) {
        log_msg(ctx, msg::kMakingFileRequest);
        if (batch_send(ctx, x, req->c_str()) == kXmodemOk)
          remove_native(*req);
        else
          s.transfer_failed = 1;
      } else {
        log_msg(ctx, msg::kRemoteDoesntAllowFileRequests);
      }
    }
  }
  answer_inbound_requests(ctx, s, 0, fts0001_request_callbacks(ctx, s));

  s.session_ok = 1;
  log_end_of(ctx, msg::kOutbound, msg::kFileAttaches);
  batch_send(ctx, x, nullptr);
  return 1;
}

// Returns 0 when the session may go on and non-zero when it should end. With originator set we
// placed the call, so the packet's password is not checked and the known address is kept.
int fts0001_recv_mail(Context& ctx, Session& s, int originator) {
  log_msg(ctx, msg::kReceivingInboundMail);
  if (!line_has_carrier(ctx)) {
    log_msg(ctx, msg::kLostCarrier);
    fossil_purge_input(ctx);
    return 1;
  }
  xon_transmit_off(ctx);
  if (ctx.settings.no_pickup) {
    log_msg(ctx, msg::kPickupTurnedOffRefusingMail);
    // The answering side takes this CAN as a refusal to pick up mail and stops offering it. The
    // result is still 0, since the refusal does not end the session.
    send_byte(ctx, kCan);
    log_end_of(ctx, msg::kInbound, msg::kFileAttaches);
    return 0;
  }

  log_line(ctx, " %s %s", ctx.msg(msg::kInbound), ctx.msg(msg::kMailPacket80));
  // Taken before the password lookup, which can put other limits and thus another directory in
  // force; the two are compared further down.
  const std::string inbound = inbound_native(ctx);
  // Never the name of a packet that is there: two in one second, or two tasks, keep both.
  const std::string name = free_name_in(inbound, make_packet_name(ctx)).value_or(make_packet_name(ctx));
  fossil_purge_input(ctx);
  XmodemSession& x = session_xmodem(ctx, s);
  const int received = xmodem_receive(ctx, x, inbound, name.c_str());
  // The receiver may have stored the packet under a name other than the one proposed, so its own
  // record counts. After a failure the proposed name is used to find what is left of the file.
  std::string packet = received == kXmodemOk && !x.received_files.empty() ? x.received_files.back() : inbound + name;
  if (received == kXmodemOk) s.got_mail_packet = 1;

  if (!within_wazoo(s) && !originator) {
    // The packet's header names the remote, so its password is what admits the mail.
    const int listed = nodelist_find_password(ctx, s, s.remote_address);
    // The lookup has three outcomes: below zero the caller is cut off, 1 means that a password
    // must match, and anything else lets the mail in without a comparison.
    if (listed < 0) {
      log_msg(ctx, msg::kDisconnectingNuisanceCaller);
      lower_dtr(ctx);
      if (exists_native(packet)) rename_refused_packet(ctx, packet);
      s.got_mail_packet = 0;
      return 1;
    }
    if (listed == 1) {
      // Withdrawn until the password has matched, so the failure exits below leave the session
      // without a mail packet.
      s.got_mail_packet = 0;
      const auto h = received == kXmodemOk ? read_header(packet) : std::nullopt;
      if (!h) {
        report_file_error(ctx, ctx.msg(msg::kOpen), packet, errno ? errno : EIO);
        log_msg(ctx, msg::kPasswordErrorAssumed);
        if (exists_native(packet)) rename_refused_packet(ctx, packet);
        return 1;
      }
      // Compared on copies: the stored password stays as it is.
      std::string theirs = h->password_text();
      std::string ours = s.session_password.value_or("");
      bool announce = true;
      if (check_session_password(ctx, s, &theirs, &ours, announce) != 0) {
        rename_refused_packet(ctx, packet);
        return 1;
      }
      s.got_mail_packet = 1;
    }
    // Runs after the password check, so only an admitted packet moves to the new directory.
    const std::string now_inbound = inbound_native(ctx);
    if (received == kXmodemOk && now_inbound != inbound && !now_inbound.empty()) move_to_inbound(ctx, packet, now_inbound);
  }

  s.got_mail = s.got_mail_packet;
  if (!originator) {
    // A handler that returns 0 stops the session before the batch; without a handler it goes on.
    if (s.handlers.flag_file && s.handlers.flag_file(ctx, 1, true, s.remote_address) == 0) return 1;
    // The answering side knows its caller only now, and fts0001_send_mail will look for mail under
    // this address.
    s.outbound_address = s.remote_address;
  }
  log_line(ctx, " %s %s", ctx.msg(msg::kInbound), ctx.msg(msg::kFileAttaches));
  // The directory is asked for again rather than reused, so the batch follows the limits now in
  // force.
  int r = batch_receive(ctx, x, inbound_native(ctx));
  for (const std::string& f : x.received_files) note_received_file(s, f);
  // A batch of plain Xmodem names ends with the sender's "no more files".
  if (r == kXmodemNoFile) r = 0;
  log_end_of(ctx, msg::kInbound, msg::kFileAttaches);
  fossil_purge_input(ctx);
  return r;
}

void fts0001_send_session(Context& ctx, Session& s) {
  const bool within = within_wazoo(s);
  xon_transmit_off(ctx);
  ctx.run.fts0001_active = 0;
  Fts0001State& f = state(ctx, s);
  if (!within) {
    ctx.run.fts0001_active = 1;
    log_msg(ctx, msg::kSendingMailUsingFTS0001);
    f.identify = false;
    // The node called: the remote's own address is not known before its packet.
    log_line(ctx, "*%s (%s)", remote_text(ctx.nodelist.current_node.name, kRemoteTextMax).c_str(),
             addr(ctx, s.outbound_address).c_str());
  }
  s.request_kind = 1;
  const int sent = fts0001_send_mail(ctx, s);

  // A packet that could not be made or sent ends the session as failed.
  if (sent == 1 || sent == 0) {
    // The other end has 45 seconds to take its turn, and each turn handled starts the time afresh.
    Timer limit = timer_set(ctx, 4500);
    for (;;) {
      if (timer_expired(ctx, limit)) {
        // One last try to receive, in case the other end has mail but its offer was never seen.
        fts0001_recv_mail(ctx, s, 1);
        log_msg(ctx, msg::kTiredWaitingOtherEnd);
        break;
      }
      const int c = peek_byte(ctx);
      if (c < 0) {
        if (!line_has_carrier(ctx)) {
          log_msg(ctx, msg::kLostCarrier);
          fossil_purge_input(ctx);
          ctx.run.fts0001_active = 0;
          return;
        }
        give_time_slice(ctx);
        continue;
      }
      // Drops the byte just peeked at together with any repeats queued behind it, so one offer is
      // not handled twice.
      fossil_purge_input(ctx);
      if (c == kTsync) {
        // After mail was received the loop goes on, since the other end may still offer a SYN for
        // its requests; a non-zero result ends the turn.
        if (fts0001_recv_mail(ctx, s, 1) != 0) break;
      } else if (c == kSyn) {
        if (ctx.settings.req_on_us) {
          receive_bark_requests(ctx, s);
        } else {
          send_byte(ctx, kCan);
          log_msg(ctx, msg::kRefusingInboundFileRequests);
        }
      } else if (c == kEnq) {
        send_outbound_requests(ctx, s);
        break;
      } else if (c == kNak || c == 'C') {
        // The other end is still waiting for a block from us, and EOT tells it that none will
        // come.
        send_byte(ctx, kEot);
      } else {
        send_byte(ctx, kSub);
        // Skips the timer reset below, so a stream of unknown bytes cannot keep the session open
        // past its limit.
        continue;
      }
      limit = timer_set(ctx, 4500);
    }
  }
  ctx.run.fts0001_active = 0;
  pause_tenths(ctx, 10);
  if (!within) log_msg(ctx, msg::kEndFTS0001CompatibleSession);
}

void fts0001_recv_session(Context& ctx, Session& s) {
  const bool within = within_wazoo(s);
  xon_transmit_off(ctx);
  ctx.run.fts0001_active = 0;
  Fts0001State& f = state(ctx, s);
  if (!within) {
    ctx.run.fts0001_active = 1;
    log_msg(ctx, msg::kReceivingMailUsingFTS0001);
    // Makes the first data block of the packet look up and announce the caller.
    f.identify = true;
  }
  s.request_kind = 1;
  fossil_purge_input(ctx);
  const std::int16_t no_pickup = ctx.settings.no_pickup;
  // The setting would make fts0001_recv_mail refuse the caller's mail, so it is off for this one
  // call. It is put back before the result is tested, which covers both ways out.
  ctx.settings.no_pickup = 0;
  const int r = fts0001_recv_mail(ctx, s, 0);
  ctx.settings.no_pickup = no_pickup;
  if (r != 0) {
    if (!within) log_msg(ctx, msg::kEndFTS0001CompatibleSession);
    ctx.run.fts0001_active = 0;
    return;
  }
  s.remote_address = s.outbound_address;
  write_ipc(ctx, s.remote_address);

  const std::string who = addr(ctx, s.remote_address);
  if (!anything_for(ctx, s.remote_address)) {
    log_msg(ctx, msg::kNothingSend, who.c_str());
  } else {
    log_msg(ctx, msg::kGivingMail, who.c_str());
    const Timer limit = timer_set(ctx, 3000);
    while (!timer_expired(ctx, limit) && line_has_carrier(ctx)) {
      // Repeated about every three seconds for up to 30 seconds, as the other end may miss one.
      send_byte(ctx, kTsync);
      wait_seconds_or_byte(ctx, 3);
      const int c = peek_byte(ctx);
      if (c < 0) continue;
      // The receiver's NAK or 'C' stays on the line for the sender, which starts on it.
      if (c == kNak || c == 'C') {
        fts0001_send_mail(ctx, s);
        break;
      }
      // Other bytes must be taken off the line, or the next peek would see the same one again.
      read_byte(ctx);
      if (c == kCan) {
        log_msg(ctx, msg::kNodeRefusedPickupMail, who.c_str());
        break;
      }
    }
  }
  // Requests went as a file within the batch here, so the SYN exchange below is for plain sessions
  // only.
  if (within) {
    ctx.run.fts0001_active = 0;
    return;
  }

  // The acknowledgements of the batch just sent may still be arriving: a block number
  // among them must not read as the remote's answer.
  drain_line(ctx);
  // The caller may be a point, whose request file is kept under its private-net address.
  const NetAddress named = request_file_address(ctx, s.remote_address);
  const auto dir = get_outbound_dir(ctx, named);
  if (dir && file_exists(*dir + make_outbound_name(named) + ".REQ")) {
    const Timer limit = timer_set(ctx, 3000);
    send_byte(ctx, kSyn);
    while (!timer_expired(ctx, limit) && line_has_carrier(ctx)) {
      const int c = timed_read_byte(ctx, 5);
      log_line(ctx, ">FTS-0001: %d after our SYN", c);
      // Silence and SUB both mean that the SYN was not understood, so it is sent again until the
      // 30 seconds are over.
      if (c < 0 || c == kSub) {
        send_byte(ctx, kSyn);
      } else if (c == kEnq) {
        // Our requests went; the caller waits for its own turn.
        send_outbound_requests(ctx, s);
        break;
      } else if (c == kCan) {
        // A caller that does not accept requests answers the SYN with CAN, as fts0001_send_session
        // does when req_on_us is off.
        break;
      } else if (c == kNak || c == 'C') {
        send_byte(ctx, kEot);
      }
    }
  }
  // The roles now change: after our own requests the caller may make his, unless the settings
  // forbid it.
  if (!ctx.settings.no_requests) receive_bark_requests(ctx, s);
  log_msg(ctx, msg::kEndFTS0001CompatibleSession);
}

}  // namespace sv
