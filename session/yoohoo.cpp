/*
 * Runs the opening handshake of a mail call for either side, as step functions that return the
 * number of the next state, or 0 to end with the result held in a HelloContext. The calling table
 * sends a hello, waits for the YooHoo byte and then receives; the answering table receives, sends
 * that byte and then its own hello. Both hand the hello itself to an inner sending or receiving
 * table with a context of its own. What must last goes into the Session: the hello received sets
 * the remote's address and protocols there, and the answerer's hello is built from them.
 */
#include "session/yoohoo.h"

#include "session/sync.h"

#include "core/checksums.h"
#include "core/context.h"
#include "core/lang/message_ids.h"
#include "core/line/modem.h"
#include "core/line/serial.h"
#include "core/mailer/statistics.h"
#include "core/screen/status_screen.h"
#include "core/nodelist/nodelist_v6.h"
#include "core/outbound/addresses.h"
#include "core/remote_input.h"
#include "core/file_helpers.h"
#include "platform/fossil_driver.h"

namespace sv {

namespace {

using C = HelloContext;

// The order is the ranking: yoohoo_protocol_choice and build_hello both take the first entry that
// fits, so moving an entry changes which protocol is picked.
constexpr std::uint16_t kRanked[] = {PROTO_HYDRA, PROTO_JANUS, PROTO_ZEDZAP, PROTO_ZEDZIP, PROTO_DIETIFNA};
// Must hold the same bits as kRanked. rh_hello_ok clears this mask before it adds the chosen
// protocol, so a bit left out here would survive beside the choice.
constexpr std::uint16_t kProtocolBits = PROTO_HYDRA | PROTO_JANUS | PROTO_ZEDZAP | PROTO_ZEDZIP | PROTO_DIETIFNA;

bool full_screen(const Context& ctx) { return ctx.settings.mailer_mode && ctx.settings.full_screen; }

void show_step(Context& ctx, const char* text) {
  if (full_screen(ctx))
    status_window_text(ctx, 1, 1, text);
  else
    ctx.print("%s ", text);
}

// Clears only the transmit bit of the configured flow control. A hello carries raw binary, and an
// XOFF value among the bytes coming in would otherwise stop our sending.
void xon_transmit_off(Context& ctx) {
  fossil_request(ctx, 0x0F, static_cast<std::uint8_t>(ctx.settings.flow_control & ~kFlowTxXon));
}

void log_error_word(Context& ctx, int message) { log_line(ctx, "!%s", ctx.msg(message)); }

bool has_address(const NetAddress& a) { return a.zone || a.net || a.node || a.point; }

// The remote as far as this side knows it: the caller's hello once received, else the
// node we called.
const NetAddress& remote_of(const Session& s) {
  return has_address(s.remote_address) ? s.remote_address : s.outbound_address;
}

// Zone 0 or a missing domain on either side matches anything, while net and node must be equal.
// The point is ignored, and domains are compared by pointer, not by their text.
bool same_boss(const NetAddress& a, const NetAddress& boss) {
  return (a.zone == boss.zone || a.zone == 0 || boss.zone == 0) && a.net == boss.net && a.node == boss.node &&
         (a.domain == boss.domain || a.domain == nullptr || boss.domain == nullptr);
}

// Reads one byte with up to 5 s wait: the byte, -1 nothing within the wait, -2 carrier gone.
int read5(Context& ctx) {
  const int b = timed_read_byte(ctx, 5);
  if (b >= 0) return b;
  return line_has_carrier(ctx) ? -1 : -2;
}

// --- the calling side ---

std::int16_t y_init(C& c) {
  show_step(*c.ctx, "YooHoo");
  fossil_purge_output(*c.ctx);
  fossil_purge_input(*c.ctx);
  xon_transmit_off(*c.ctx);
  return 2;
}

std::int16_t y_exit(C& c) { return c.result; }

// The password is looked up first because build_hello copies session_password into the packet.
std::int16_t ys_snd_hello(C& c) {
  nodelist_find_password(*c.ctx, *c.session, remote_of(*c.session));
  if (!send_hello(*c.ctx, *c.session, 1)) {
    log_msg(*c.ctx, msg::kNoSendRemoteHungUp);
    return 0;
  }
  return YSWaitResp;
}

std::int16_t ys_wait_resp(C& c) {
  Context& ctx = *c.ctx;
  const Timer limit = timer_set(ctx, 3000);
  for (;;) {
    const int b = read5(ctx);
    if (b == kYooHoo) return YSGetHello;
    // Without carrier the read returns at once: waiting out the limit would spin.
    if (b == -2) {
      log_msg(ctx, msg::kLostCarrier);
      return 0;
    }
    if (timer_expired(ctx, limit)) {
      log_msg(ctx, msg::kNoYoohoo2U2);
      log_msg(ctx, msg::kText);
      return 0;
    }
  }
}

std::int16_t ys_get_hello(C& c) {
  c.result = receive_hello(*c.ctx, *c.session, 1);
  return 0;
}

constexpr std::array<StateEntry<C>, 5> kCallTable{{
    {YSInit, "YSInit", y_init},
    {YSExit, "YSExit", y_exit},
    {YSSndHello, "YSSndHello", ys_snd_hello},
    {YSWaitResp, "YSWaitResp", ys_wait_resp},
    {YSGetHello, "YSGetHello", ys_get_hello},
}};
static_assert(rows_in_order(kCallTable));

// --- the answering side ---

std::int16_t yr_get_hello(C& c) {
  // A failed receive has already reset the session in rh_exit, so nothing is left to undo here.
  if (!receive_hello(*c.ctx, *c.session, 0)) return 0;
  c.tries = 0;
  c.timer = timer_set(*c.ctx, 2000);
  send_byte(*c.ctx, kYooHoo);
  return YRWaitResp;
}

std::int16_t yr_wait_resp(C& c) {
  Context& ctx = *c.ctx;
  for (;;) {
    const int b = read5(ctx);
    if (b == kEnq) return YRSndHello;
    if (b == -2) {
      log_msg(ctx, msg::kLostCarrier);
      return 0;
    }
    if (timer_expired(ctx, c.timer)) return YRPollPeer;
  }
}

// The first YooHoo byte went out in yr_get_hello and up to three more go out here, so the caller
// gets four chances; the fourth entry finds tries at 4 and gives up.
std::int16_t yr_poll_peer(C& c) {
  if (++c.tries > 3) {
    log_msg(*c.ctx, msg::kTooManyErrors);
    session_reset(*c.ctx, *c.session);
    return 0;
  }
  fossil_purge_input(*c.ctx);
  send_byte(*c.ctx, kYooHoo);
  c.timer = timer_set(*c.ctx, 2000);
  return YRWaitResp;
}

std::int16_t yr_snd_hello(C& c) {
  nodelist_find_password(*c.ctx, *c.session, c.session->remote_address);
  c.result = send_hello(*c.ctx, *c.session, 0);
  if (!c.result) session_reset(*c.ctx, *c.session);
  return 0;
}

constexpr std::array<StateEntry<C>, 6> kAnswerTable{{
    {YRInit, "YRInit", y_init},
    {YRExit, "YRExit", y_exit},
    {YRGetHello, "YRGetHello", yr_get_hello},
    {YRWaitResp, "YRWaitResp", yr_wait_resp},
    {YRPollPeer, "YRPollPeer", yr_poll_peer},
    {YRSndHello, "YRSndHello", yr_snd_hello},
}};
static_assert(rows_in_order(kAnswerTable));

// --- sending our hello ---

std::int16_t h_init(C&) { return 2; }

std::int16_t sh_init_send(C& c) {
  xon_transmit_off(*c.ctx);
  c.tries = 0;
  return SHSendHedr;
}

std::int16_t sh_send_hedr(C& c) {
  Context& ctx = *c.ctx;
  c.packet = build_hello(ctx, *c.session, c.we_called != 0);
  c.session->pickup_mode = 1;
  c.raw = c.packet.encode();
  send_byte(ctx, kHelloStart);
  fossil_block_write(ctx, c.raw.data(), c.raw.size(), true);
  c.crc = hello_crc(c.raw);
  return SHSendCRC;
}

// Input is purged before the CRC goes out, because a true answer can only follow it: an ENQ still
// waiting from before would be read as a demand to resend. The high byte goes first, so 0x1A2B is
// sent as 0x1A, then 0x2B, the order rh_sto_hchar expects.
std::int16_t sh_send_crc(C& c) {
  fossil_purge_input(*c.ctx);
  send_byte(*c.ctx, static_cast<std::uint8_t>(c.crc >> 8));
  send_byte(*c.ctx, static_cast<std::uint8_t>(c.crc & 0xFF));
  c.timer = timer_set(*c.ctx, 4000);
  return SHGetResp;
}

std::int16_t sh_get_resp(C& c) {
  Context& ctx = *c.ctx;
  for (;;) {
    if (timer_expired(ctx, c.timer)) {
      log_error_word(ctx, msg::kTimeout);
      return 0;
    }
    if (escape_pressed(ctx)) {
      lower_dtr(ctx);
      log_msg(ctx, msg::kKeyboardEscape);
      return 0;
    }
    const int b = read5(ctx);
    if (b == kHelloAck) {
      c.result = 1;
      return 0;
    }
    if (b == -2) {
      log_msg(ctx, msg::kLostCarrier);
      return 0;
    }
    if (b == kEnq) return SHBumpCnt;
    if (b == kHelloRetry) {
      log_msg(ctx, msg::kDrats);
      return SHBumpCnt;
    }
  }
}

std::int16_t sh_bump_cnt(C& c) {
  // The first hello is not counted, so ten hellos go out at most: the ninth bump allows the tenth
  // hello, and the tenth bump ends the run.
  if (++c.tries >= 10) {
    log_msg(*c.ctx, msg::kTooManyErrors);
    return 0;
  }
  fossil_purge_input(*c.ctx);
  return SHSendHedr;
}

constexpr std::array<StateEntry<C>, 7> kSendTable{{
    {SHInit, "SHInit", h_init},
    {SHExit, "SHExit", y_exit},
    {SHInitSend, "SHInitSend", sh_init_send},
    {SHSendHedr, "SHSendHedr", sh_send_hedr},
    {SHSendCRC, "SHSendCRC", sh_send_crc},
    {SHGetResp, "SHGetResp", sh_get_resp},
    {SHBumpCnt, "SHBumpCnt", sh_bump_cnt},
}};
static_assert(rows_in_order(kSendTable));

// --- receiving the remote's hello ---

std::int16_t rh_exit(C& c) {
  if (!c.result) session_reset(*c.ctx, *c.session);
  return c.result;
}

std::int16_t rh_send_enq(C& c) {
  show_step(*c.ctx, "YooHoo/2U2");
  send_byte(*c.ctx, kEnq);
  c.junk_timer = 0;
  c.tries = 0;
  // One limit for the whole wait, retries included. Neither rh_resynch nor rh_count_err restarts
  // it, so a line full of junk cannot keep the machine going.
  c.timer = timer_set(*c.ctx, 12000);
  return RHWaitHedr;
}

std::int16_t rh_wait_hedr(C& c) {
  Context& ctx = *c.ctx;
  for (;;) {
    const int b = read5(ctx);
    if (b == kHelloStart) return RHHdrSetup;
    if (b == -2) {
      log_msg(ctx, msg::kLostCarrier);
      return 0;
    }
    if (escape_pressed(ctx)) {
      log_msg(ctx, msg::kKeyboardEscape);
      return 0;
    }
    if (timer_expired(ctx, c.timer)) {
      log_error_word(ctx, msg::kTimeout);
      return 0;
    }
    if (b == kHelloIgnored) continue;
    // Silence comes here too: read5 gives -1, which is not the ignored byte 255. rh_toss_junk then
    // finds no data and rh_resynch sends another ENQ, so a quiet remote is asked again about every
    // 5 s.
    if (c.junk_timer == 0) c.junk_timer = timer_set(ctx, 1000);
    return RHTossJunk;
  }
}

std::int16_t rh_toss_junk(C& c) {
  Context& ctx = *c.ctx;
  for (;;) {
    if (timer_expired(ctx, c.junk_timer)) return RHReSynch;
    if (escape_pressed(ctx)) {
      log_msg(ctx, msg::kKeyboardEscape);
      return 0;
    }
    if (!(line_status(ctx) & kStatusDataWaiting)) return RHReSynch;
    const int b = read_byte(ctx);
    if (b == kHelloStart) return RHHdrSetup;
    if (!line_has_carrier(ctx)) {
      log_msg(ctx, msg::kLostCarrier);
      return 0;
    }
  }
}

std::int16_t rh_resynch(C& c) {
  fossil_purge_input(*c.ctx);
  send_byte(*c.ctx, kEnq);
  c.junk_timer = 0;
  return RHWaitHedr;
}

std::int16_t rh_hdr_setup(C& c) {
  c.raw.fill(0);
  c.crc = 0;
  c.received_crc = 0;
  c.byte_count = 0;
  c.byte_timer = timer_set(*c.ctx, 3000);
  return RHGetHChar;
}

std::int16_t rh_get_hchar(C& c) {
  Context& ctx = *c.ctx;
  // Restarted on each entry and shorter than byte_timer (1000 against 3000), so a gap within a
  // hello leads to a retry request rather than to the end of the handshake.
  const Timer quiet = timer_set(ctx, 1000);
  for (;;) {
    if (line_status(ctx) & kStatusDataWaiting) return RHStoHChar;
    if (timer_expired(ctx, c.byte_timer)) {
      log_error_word(ctx, msg::kTimeout);
      return 0;
    }
    if (timer_expired(ctx, quiet)) return RHCountERR;
    if (escape_pressed(ctx)) {
      log_msg(ctx, msg::kKeyboardEscape);
      return 0;
    }
    if (!line_has_carrier(ctx)) {
      log_msg(ctx, msg::kLostCarrier);
      return 0;
    }
    give_time_slice(ctx);
  }
}

// byte_count says what the next byte is: below kSize a packet byte, at kSize the high CRC byte,
// after it the low one. Only packet bytes enter the running CRC. When the buffer runs dry the
// count stays, and rh_get_hchar waits for the rest.
std::int16_t rh_sto_hchar(C& c) {
  Context& ctx = *c.ctx;
  while (line_status(ctx) & kStatusDataWaiting) {
    const int b = read_byte(ctx);
    if (b < 0) break;
    const auto byte = static_cast<std::uint8_t>(b);
    if (c.byte_count < static_cast<std::int16_t>(HelloPacket::kSize)) {
      c.raw[static_cast<std::size_t>(c.byte_count)] = byte;
      c.crc = crc16_xmodem_byte(c.crc, byte);
    } else if (c.byte_count == HelloPacket::kSize) {
      c.received_crc = static_cast<std::uint16_t>(byte << 8);
    } else {
      c.received_crc = static_cast<std::uint16_t>(c.received_crc | byte);
      ++c.byte_count;
      return RHCheckCRC;
    }
    ++c.byte_count;
  }
  c.byte_timer = timer_set(ctx, 3000);
  return RHGetHChar;
}

std::int16_t rh_check_crc(C& c) {
  if (c.crc == c.received_crc) return RHHelloOK;
  log_error_word(*c.ctx, msg::kCRC);
  return RHCountERR;
}

std::int16_t rh_count_err(C& c) {
  // The test reads tries before raising it, so ten errors each ask for the hello again and the
  // eleventh ends the run.
  if (c.tries++ >= 10) {
    log_msg(*c.ctx, msg::kTooManyErrors);
    return 0;
  }
  fossil_purge_input(*c.ctx);
  send_byte(*c.ctx, kHelloRetry);
  return RHWaitHedr;
}

void drop_line(Context& ctx) {
  lower_dtr(ctx);
  pause_tenths(ctx, 2);
}

// Accepts a hello whose CRC fits. The order matters: address, zone and private net must be settled
// before the password lookup that uses them, and the acknowledge byte goes out last, so a refused
// remote never gets one. A refusal leaves result at 0, and rh_exit then resets the session.
std::int16_t rh_hello_ok(C& c) {
  Context& ctx = *c.ctx;
  Session& s = *c.session;
  const Settings& st = ctx.settings;
  const HelloPacket p = HelloPacket::decode(c.raw);
  c.packet = p;

  // The texts are read as fixed fields and made safe before anything shows them.
  const std::string system = remote_text(p.system_text(), HelloPacket::kSystemField);
  const std::string sysop = remote_text(p.sysop_text(), HelloPacket::kSysopField);

  s.remote_address = NetAddress{p.zone, p.net, p.node, p.point, nullptr};
  if ((p.capability_bits & HELLO_DOMAIN) && st.real_address.domain != nullptr) {
    const std::string dom = p.domain_text();
    if (!dom.empty()) s.remote_address.domain = find_domain_by_outbound(ctx, dom);
  }
  s.remote_system = system.substr(0, 42);
  s.remote_sysop = sysop.substr(0, 19);

  s.session_protocols = p.capability_bits;
  // Swaps the remote's protocol bits for the one picked and keeps its other capability bits. When
  // answering, build_hello reads the pick back from session_protocols.
  if (const std::uint16_t pick = yoohoo_protocol_choice(p.capability_bits, s.our_protocols))
    s.session_protocols = static_cast<std::uint16_t>((p.capability_bits & ~kProtocolBits) | pick);

  NetAddress found = s.remote_address;
  if (nodelist_lookup(ctx, found, 0) > 0 && p.zone == 0) s.remote_address.zone = found.zone;

  log_line(ctx, "*%s (%s)", s.remote_system.c_str(), format_address(ctx, s.remote_address).c_str());

  NetAddress& r = s.remote_address;
  // A point of our own boss is known by its private net address. With boss 2:100/5 and private net
  // 900, 2:100/5.7 becomes 2:900/7; build_hello does the reverse when we call the boss.
  if (st.private_net >= 0 && (r.zone == st.real_address.zone || r.zone == 0) && r.net == st.boss.net &&
      r.node == st.boss.node && r.point > 0) {
    r.net = st.private_net;
    r.node = r.point;
    r.point = 0;
  }
  log_remote_program(ctx, p.product_code, p.version_major, p.version_minor, ctx.messages.product_names);
  s.remote_mailer = ctx.run.remote_mailer;
  if (!s.remote_sysop.empty()) log_line(ctx, ":Sysop: %s", s.remote_sysop.c_str());
  if (st.private_net >= 0 && r.point > 0) {
    r.node = -1;
    r.point = 0;
  }

  const int listed = nodelist_find_password(ctx, s, s.remote_address);
  if (listed < 0) {
    log_msg(ctx, msg::kDisconnectingNuisanceCaller);
    drop_line(ctx);
    return 0;
  }
  if (listed > 0) {
    // The password field is eight bytes with no NUL when it is full.
    std::string theirs = p.password_text();
    std::string ours = s.session_password.value_or("");
    bool announce = true;
    const int check = check_session_password(ctx, s, &theirs, &ours, announce);
    if (check == 0) {
      s.remote_password = s.session_password.value_or("");
      s.password_checked = true;
    } else if (check == 2 && c.we_called) {
      log_msg(ctx, msg::kPasswordOverrideOutgoingCall);
      // The node we called did not prove itself: what it sends is kept apart from what a
      // protected node sends, and what it may ask for is what a known node may.
      ctx.run.session_limits = ctx.settings.known_limits;
    } else {
      drop_line(ctx);
      return 0;
    }
  }
  // Purged before the acknowledge byte, not after, so that nothing the remote sends in answer to
  // it is lost.
  fossil_purge_input(ctx);
  send_byte(ctx, kHelloAck);
  c.result = 1;
  return 0;
}

constexpr std::array<StateEntry<C>, 12> kRecvTable{{
    {RHInit, "RHInit", h_init},
    {RHExit, "RHExit", rh_exit},
    {RHSendENQ, "RHSendENQ", rh_send_enq},
    {RHWaitHedr, "RHWaitHedr", rh_wait_hedr},
    {RHTossJunk, "RHTossJunk", rh_toss_junk},
    {RHReSynch, "RHReSynch", rh_resynch},
    {RHHdrSetup, "RHHdrSetup", rh_hdr_setup},
    {RHGetHChar, "RHGetHChar", rh_get_hchar},
    {RHStoHChar, "RHStoHChar", rh_sto_hchar},
    {RHCheckCRC, "RHCheckCRC", rh_check_crc},
    {RHCountERR, "RHCountERR", rh_count_err},
    {RHHelloOK, "RHHelloOK", rh_hello_ok},
}};
static_assert(rows_in_order(kRecvTable));

// A result of 0 means failure, so a step need only set it on success. Because send_hello and
// receive_hello start from here too, their tries and timers never disturb those of the outer
// machine.
C fresh(Context& ctx, Session& s, std::int16_t we_called) {
  C c;
  c.ctx = &ctx;
  c.session = &s;
  c.we_called = we_called;
  c.result = 0;
  return c;
}

}  // namespace

// Only the table order decides, not a wish of either side: Janus and ZedZap against ZedZap and
// ZedZip gives ZedZap.
std::uint16_t yoohoo_protocol_choice(std::uint16_t theirs, std::uint16_t ours) {
  for (std::uint16_t p : kRanked)
    if ((theirs & p) && (ours & p)) return p;
  return 0;
}

HelloPacket build_hello(Context& ctx, Session& s, bool we_called) {
  const Settings& st = ctx.settings;
  HelloPacket p;
  p.set_sysop(st.sysop.value_or(""));
  // An index outside own_addresses, including a negative one, which turns huge in the cast, falls
  // back to the first address.
  const std::size_t aka = static_cast<std::size_t>(ctx.run.presented_aka) < st.own_addresses.size()
                              ? static_cast<std::size_t>(ctx.run.presented_aka)
                              : 0;
  const NetAddress& me = st.own_addresses[aka];
  p.zone = me.zone;
  p.net = me.net;
  p.node = me.node;
  p.point = me.point;
  // Calling our boss, we appear as its point: own address 2:900/7 with boss 2:100/5 goes out as
  // 2:100/5.7. The zone stays that of our own address.
  if (st.private_net >= 0 && we_called && same_boss(s.outbound_address, st.boss)) {
    p.net = st.boss.net;
    p.node = st.boss.node;
    p.point = me.node;
  }
  const bool domain_offered = st.real_address.domain != nullptr;
  if (we_called) {
    p.capability_bits = s.our_protocols;
    if (domain_offered) p.capability_bits |= HELLO_DOMAIN;
  } else {
    // The caller offers all it has; the answerer names a single protocol, the first ranked one in
    // session_protocols, which rh_hello_ok has already narrowed to the common choice if there is
    // one.
    for (std::uint16_t proto : kRanked)
      if (s.session_protocols & proto) {
        p.capability_bits = proto;
        break;
      }
    if (domain_offered && (s.session_protocols & HELLO_DOMAIN)) p.capability_bits |= HELLO_DOMAIN;
  }
  const std::string system = st.system.value_or("");
  if ((p.capability_bits & HELLO_DOMAIN) && me.domain != nullptr)
    p.set_system(system, me.domain);
  else
    p.set_system(system);
  if (s.session_password) p.set_password(*s.session_password);
  if ((ctx.run.local_capabilities & FILE_REQUESTS_OK) && (!we_called || st.req_on_us))
    p.capability_bits |= FILE_REQUESTS_OK;
  return p;
}

std::int16_t send_hello(Context& ctx, Session& s, std::int16_t we_called) {
  C c = fresh(ctx, s, we_called);
  return run_state_machine(kSendTable, c, SHInitSend);
}

std::int16_t receive_hello(Context& ctx, Session& s, std::int16_t we_called) {
  C c = fresh(ctx, s, we_called);
  return run_state_machine(kRecvTable, c, RHSendENQ);
}

int yoohoo_call(Context& ctx, Session& s) {
  C c = fresh(ctx, s, 1);
  return run_state_machine(kCallTable, c, YSSndHello);
}

int yoohoo_answer(Context& ctx, Session& s) {
  C c = fresh(ctx, s, 0);
  return run_state_machine(kAnswerTable, c, YRGetHello);
}

}  // namespace sv
