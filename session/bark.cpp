/*
 * Runs both ends of Bark file requests as two state machines. To answer, RB0 sends ENQ, RB1 reads
 * a request, RB2 acknowledges it, RB3 waits for the batch receiver and RB4 sends the files and
 * goes back to RB0. To ask, SB0 builds a packet, SB1 sends it, SB2 waits for the ACK and takes the
 * batch, and SB3 waits for the ENQ that lets the next request go. A handler returns the next
 * state, or 0 or a negative number to end the run.
 */
#include "session/bark.h"

#include <array>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "core/context.h"
#include "core/file_helpers.h"
#include "core/lang/message_ids.h"
#include "core/line/serial.h"
#include "core/outbound/addresses.h"
#include "core/text.h"
#include "core/timers.h"
#include "platform/dos_path.h"
#include "platform/fossil_driver.h"
#include "session/bark_codec.h"
#include "session/fts0001.h"
#include "session/session.h"
#include "session/state_machine.h"
#include "session/transfer/xmodem.h"
#include "session/wazoo.h"

namespace sv {

namespace {

void xon_transmit_off(Context& ctx) {
  fossil_request(ctx, 0x0F, static_cast<std::uint8_t>(ctx.settings.flow_control & ~kFlowTxXon));
}

// --- answering the remote's requests ---

struct BarkReceiveContext {
  MachineContext base;
  Context* ctx = nullptr;
  Session* session = nullptr;
  bool request_read = false;
  Timer step_timer = 0;
  int files_sent = 0;
  std::string request;
};
using RB = BarkReceiveContext;

enum RbState : std::int16_t { RBInit, RBEnd, RB0, RB1, RB2, RB3, RB4 };

// The requester's packet after its ACK: 1 good, 0 bad, -1 the requester has no more.
int read_bark_request(Context& ctx, std::string& text) {
  // A fresh reader for each packet, so nothing of a failed one is carried over. Each byte has two
  // seconds to come; silence, a lost carrier, a bad check and SUB give 0, which makes rb_wait ask
  // again.
  BarkRequestReader reader;
  for (;;) {
    if (!line_has_carrier(ctx)) return 0;
    const int b = timed_read_byte(ctx, 2);
    if (b < 0) return 0;
    switch (reader.feed(static_cast<std::uint8_t>(b))) {
      case BarkRequestReader::Step::more:
        continue;
      case BarkRequestReader::Step::good:
        text = reader.text();
        return 1;
      case BarkRequestReader::Step::bad_crc:
        log_msg(ctx, msg::kBadCRCTryingAgain);
        return 0;
      case BarkRequestReader::Step::garbage:
        log_msg(ctx, msg::kBadBarkRequestDataStreaming);
        fossil_purge_input(ctx);
        return 0;
      case BarkRequestReader::Step::aborted:
        return 0;
      case BarkRequestReader::Step::ended:
        return -1;
    }
  }
}

std::int16_t rb_init(RB& c) {
  xon_transmit_off(*c.ctx);
  c.request_read = false;
  return static_cast<std::int16_t>(c.base.state);
}

std::int16_t rb_end(RB& c) {
  Context& ctx = *c.ctx;
  if (!ctx.settings.no_requests)
    log_line(ctx, ":%s %s %s", ctx.msg(msg::kEnd76), ctx.msg(msg::kInbound), ctx.msg(msg::kFileRequests));
  return static_cast<std::int16_t>(c.base.state);
}

std::int16_t rb_ask(RB& c) {
  Context& ctx = *c.ctx;
  c.files_sent = 0;
  if (ctx.settings.no_requests) {
    send_byte(ctx, kBarkCan);
    log_msg(ctx, msg::kRefusingInboundFileRequests);
    return 0;
  }
  log_line(ctx, ":%s %s", ctx.msg(msg::kInbound), ctx.msg(msg::kFileRequests));
  send_byte(ctx, kBarkEnq);
  c.step_timer = timer_set(ctx, 200);
  return RB1;
}

std::int16_t rb_wait(RB& c) {
  Context& ctx = *c.ctx;
  // With a step of 200 and a limit of 2000, ENQ is repeated about nine times before the wait ends
  // with -3.
  const Timer limit = timer_set(ctx, 2000);
  for (;;) {
    if (peek_byte(ctx) < 0) {
      // Carrier is checked only once the input is empty, so bytes that came before the line
      // dropped are still taken.
      if (!line_has_carrier(ctx)) return -9;
      give_time_slice(ctx);
      if (timer_expired(ctx, c.step_timer)) {
        if (timer_expired(ctx, limit)) return -3;
        fossil_purge_input(ctx);
        send_byte(ctx, kBarkEnq);
        c.step_timer = timer_set(ctx, 200);
      }
      continue;
    }
    const int b = read_byte(ctx);
    if (b == kBarkAck) {
      std::string text;
      const int read = read_bark_request(ctx, text);
      if (read < 0) return 0;
      // RB0 sends a new ENQ. A requester in sb_wait_ack sees a byte that is not an ACK and sends
      // its packet again, so a damaged request gets another chance.
      if (read == 0) return RB0;
      const auto line = convert_bark_request(text);
      if (!line) return RB0;
      c.request = *line;
      c.request_read = true;
      return RB2;
    }
    if (b == kBarkEtb) return 0;
    // The remote asks for our requests: none go this way.
    if (b == kBarkEnq) send_byte(ctx, kBarkEtb);
  }
}

std::int16_t rb_acknowledge(RB& c) {
  if (c.request_read) {
    send_byte(*c.ctx, kBarkAck);
    return RB3;
  }
  send_byte(*c.ctx, kBarkNak);
  return RB1;
}

std::int16_t rb_wait_for_receiver(RB& c) {
  Context& ctx = *c.ctx;
  // Incoming bytes do not extend this limit. With a step of 300 the ACK is repeated about four
  // times, in case the first was lost, before 1500 is reached. A lost carrier gives -3 here too,
  // not -9.
  const Timer limit = timer_set(ctx, 1500);
  Timer step = timer_set(ctx, 300);
  for (;;) {
    if (!line_has_carrier(ctx) || timer_expired(ctx, limit)) return -3;
    const int b = peek_byte(ctx);
    if (b < 0) {
      if (timer_expired(ctx, step)) {
        send_byte(ctx, kBarkAck);
        step = timer_set(ctx, 300);
      }
      give_time_slice(ctx);
      continue;
    }
    // The batch receiver is ready: its byte is left for the batch sender.
    if (b == 'C' || b == kBarkNak) return RB4;
    read_byte(ctx);
  }
}

std::int16_t rb_answer(RB& c) {
  Context& ctx = *c.ctx;
  Session& s = *c.session;
  const int before = c.files_sent;
  const int r = answer_request_line(ctx, s, c.request, c.files_sent, fts0001_request_callbacks(ctx, s));
  c.files_sent = r;
  c.request_read = false;
  // The call with no file closes the batch, even when nothing matched: the remote's batch receiver
  // has already asked and waits for an end.
  batch_send(ctx, session_xmodem(ctx, s), nullptr);
  if (r >= 0 && r != before) log_msg(ctx, msg::kMatchingFilesSent, r - before);
  return RB0;
}

constexpr std::array<StateEntry<RB>, 7> kRbTable{{
    {RBInit, "RBInit", rb_init},
    {RBEnd, "RBEnd", rb_end},
    {RB0, "RB0", rb_ask},
    {RB1, "RB1", rb_wait},
    {RB2, "RB2", rb_acknowledge},
    {RB3, "RB3", rb_wait_for_receiver},
    {RB4, "RB4", rb_answer},
}};
static_assert(rows_in_order(kRbTable));

// --- making our requests ---

struct BarkSendContext {
  MachineContext base;
  Context* ctx = nullptr;
  Session* session = nullptr;
  int tries = 0;
  std::string directory;
  BarkRequestFields request;
  std::vector<std::uint8_t> packet;
};
using SB = BarkSendContext;

enum SbState : std::int16_t { SBInit, SBEnd, SB0, SB1, SB2, SB3 };

std::int16_t sb_init(SB& c) {
  xon_transmit_off(*c.ctx);
  return static_cast<std::int16_t>(c.base.state);
}

std::int16_t sb_end(SB& c) { return static_cast<std::int16_t>(c.base.state); }

std::int16_t sb_start(SB& c) {
  Context& ctx = *c.ctx;
  // An empty name stands for the end of all requests: ETB tells the remote, whose rb_wait returns
  // 0 for it.
  if (c.request.name.empty()) {
    send_byte(ctx, kBarkEtb);
    wait_seconds_or_byte(ctx, 1);
    return 0;
  }
  // The password itself is never written.
  log_line(ctx, "%s '%s' %s%s", ctx.msg(msg::kMakingFileRequest), c.request.name.c_str(),
           c.request.password.empty() ? "" : "with password", "");
  c.tries = 0;
  c.packet = build_bark_request(c.request.name, c.request.time, c.request.password);
  return SB1;
}

std::int16_t sb_send(SB& c) {
  fossil_block_write(*c.ctx, c.packet.data(), c.packet.size(), true);
  return SB2;
}

std::int16_t sb_wait_ack(SB& c) {
  Context& ctx = *c.ctx;
  if (!line_has_carrier(ctx)) return -9;
  const int b = timed_read_byte(ctx, 10);
  if (b == kBarkAck) {
    batch_receive(ctx, session_xmodem(ctx, *c.session), c.directory);
    for (const std::string& f : session_xmodem(ctx, *c.session).received_files) note_received_file(*c.session, f);
    return SB3;
  }
  // tries goes from 0 to 6 before this holds, so the packet goes out up to seven times. Ten
  // seconds of silence or one wrong byte makes a try fail.
  if (c.tries > 5) {
    send_byte(ctx, kBarkEtb);
    return -3;
  }
  // Old bytes would otherwise be taken as the answer to the repeated packet.
  fossil_purge_input(ctx);
  ++c.tries;
  return SB1;
}

std::int16_t sb_wait_next(SB& c) {
  Context& ctx = *c.ctx;
  const Timer limit = timer_set(ctx, 4500);
  while (!timer_expired(ctx, limit)) {
    if (!line_has_carrier(ctx)) return -9;
    // The ENQ is consumed here, and the next run sends its packet or ETB without waiting for
    // another, so this wait keeps the two sides in step. Five seconds of silence send a SUB; other
    // bytes are passed over.
    const int b = timed_read_byte(ctx, 5);
    if (b < 0)
      send_byte(ctx, kBarkSub);
    else if (b == kBarkEnq)
      return 0;
  }
  return -16;
}

constexpr std::array<StateEntry<SB>, 6> kSbTable{{
    {SBInit, "SBInit", sb_init},
    {SBEnd, "SBEnd", sb_end},
    {SB0, "SB0", sb_start},
    {SB1, "SB1", sb_send},
    {SB2, "SB2", sb_wait_ack},
    {SB3, "SB3", sb_wait_next},
}};
static_assert(rows_in_order(kSbTable));

void run_send_machine(Context& ctx, Session& s, const BarkRequestFields& request) {
  SB c;
  c.ctx = &ctx;
  c.session = &s;
  c.directory = ctx.run.session_limits.inbound_dir.value_or("");
  c.request = request;
  run_state_machine(kSbTable, c, SB0);
}

}  // namespace

std::int32_t fts0001_estimate_seconds(Context& ctx, std::int64_t bytes) {
  const std::int64_t rate = ctx.run.current_rate ? ctx.run.current_rate : 300;
  // Counts ten bits on the line for a byte, at 94 per cent use. 96000 bytes at 9600 give 100, then
  // 10000 / 94 = 106 seconds; 1000 bytes give 1, raised to 20.
  const std::int64_t t = (bytes * 10 / rate) * 100 / 94;
  return static_cast<std::int32_t>(t < 20 ? 20 : t);
}

RequestCallbacks fts0001_request_callbacks(Context& ctx, Session& s) {
  RequestCallbacks cb;
  // The callbacks hold references to ctx and s, which must outlive them. A failed send sets
  // transfer_failed, and a later good one does not clear it here.
  cb.send_file = [&ctx, &s](const std::string& path) {
    if (batch_send(ctx, session_xmodem(ctx, s), path.c_str()) == kXmodemOk) return 1;
    s.transfer_failed = 1;
    return 0;
  };
  cb.estimate_seconds = [&ctx](std::int64_t bytes) { return static_cast<int>(fts0001_estimate_seconds(ctx, bytes)); };
  return cb;
}

int receive_bark_requests(Context& ctx, Session& s) {
  s.request_kind = 2;
  // A stale ACK or ETB left in the input would be taken for an answer to the first ENQ.
  fossil_purge_input(ctx);
  RB c;
  c.ctx = &ctx;
  c.session = &s;
  return run_state_machine(kRbTable, c, RB0);
}

void send_outbound_requests(Context& ctx, Session& s) {
  const NetAddress a = request_file_address(ctx, s.outbound_address);
  const auto dir = get_outbound_dir(ctx, a);
  const std::string name = (dir ? *dir : std::string()) + make_outbound_name(a) + ".REQ";
  const auto path = dir ? find_existing(name) : std::nullopt;
  if (!path) {
    log_msg(ctx, msg::kNoOutgoingFileRequests);
  } else {
    log_msg(ctx, msg::kOutboundFileRequests);
    if (std::FILE* f = std::fopen(path->c_str(), "r")) {
      std::string line;
      while (line_has_carrier(ctx) && read_line_bounded(f, line, kBarkFileLineMax))
        if (const auto request = parse_request_file_line(line)) run_send_machine(ctx, s, *request);
      // Closed first, as some systems do not delete an open file; with the error_code a failed
      // removal does not throw.
      std::fclose(f);
      std::error_code ec;
      std::filesystem::remove(*path, ec);
      log_msg(ctx, msg::kEndOutboundFileRequests);
    }
  }
  // Runs even with no request file, since the remote may be waiting after its ENQ for a packet or
  // an ETB.
  run_send_machine(ctx, s, BarkRequestFields{"", "", ""});
}

}  // namespace sv
