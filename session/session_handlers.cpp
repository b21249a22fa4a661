/*
 * Fills the table through which the dispatch reaches the handshakes, transfers and mailer
 * routines, directly or through small adapters. Hydra's adapters share one state object:
 * start_hydra creates it in the Session, hydra_file sends through it and end_hydra closes the
 * transfer and notes the received files. The chat functions find the same object through
 * ctx.session.
 */
#include "core/context.h"
#include "core/file_helpers.h"
#include "core/mailer/handoff.h"
#include "core/outbound/flag_files.h"
#include "platform/dos_path.h"
#include "session/emsi.h"
#include "session/fts0001.h"
#include "session/session.h"
#include "session/transfer/hydra.h"
#include "session/transfer/janus.h"
#include "session/transfer/hydra_chat.h"
#include "session/wazoo.h"
#include "session/yoohoo.h"

namespace sv {

namespace {

// Hydra's state for the length of one session.
struct HydraContext final : ProtocolContext {
  HydraSession hydra;
  // Given to hydra_init and read by end_hydra, so it has to live as long as the transfer.
  HydraOutcome outcome;
  HydraChat chat;
};

// The cast is unchecked: s.hydra may hold nothing but a HydraContext. Null stays null.
HydraContext* hydra_of(Session& s) { return static_cast<HydraContext*>(s.hydra.get()); }
HydraContext* hydra_of(Context& ctx) { return ctx.session ? hydra_of(*ctx.session) : nullptr; }

int start_hydra(Context& ctx, Session& s, int options) {
  auto h = std::make_unique<HydraContext>();
  HydraParams p;
  p.mail_session = true;
  p.originator = s.session_originator != 0;
  const std::string inbound = ctx.run.session_limits.inbound_dir.value_or("");
  const auto native = find_existing(inbound);
  p.inbound_dir = native ? *native : dos_to_native(inbound);
  // File names are appended to this directory, hence the closing slash; an empty path stays empty.
  if (!p.inbound_dir.empty() && p.inbound_dir.back() != '/') p.inbound_dir += '/';
  p.partial_list_path = hydra_partial_list_path(ctx, s.remote_address);
  h->chat.remote_sysop = s.remote_sysop;
  hydra_chat_attach(h->chat, h->hydra);
  hydra_init(ctx, h->hydra, p, h->outcome, static_cast<std::uint32_t>(options));
  // Moving the pointer leaves the object in place, so the links made above between chat and
  // transfer still hold.
  s.hydra = std::move(h);
  return 1;
}

int hydra_file(Context& ctx, Session& s, const char* path, const char* alias) {
  HydraContext* h = hydra_of(s);
  return h ? hydra(ctx, h->hydra, path, alias) : -1;
}

void end_hydra(Context& ctx, Session& s) {
  HydraContext* h = hydra_of(s);
  if (!h) return;
  hydra_deinit(ctx, h->hydra);
  // The state is kept after this, so close_hydra_chat can still reach the chat during clean-up.
  for (const HydraFileResult& f : h->outcome.received) note_received_file(s, f.path);
}

}  // namespace

void reset_hydra_chat(Context& ctx) {
  if (HydraContext* c = hydra_of(ctx)) hydra_chat_reset(c->chat);
}

void close_hydra_chat(Context& ctx) {
  if (HydraContext* c = hydra_of(ctx)) hydra_chat_close(ctx, c->chat, &c->hydra);
}

// Every handshake and session of this build; a handler left empty is named by the
// dispatch when a call needs it.
SessionHandlers built_session_handlers() {
  SessionHandlers h;
  h.emsi_call = emsi_call;
  h.emsi_answer = emsi_answer;

  // The mailer around the session.
  h.hand_off_to_bbs = [](Context& ctx, Session&) { hand_off_to_bbs(ctx); };
  h.hand_off_to_external_mailer = [](Context& ctx, Session&, std::int16_t level) {
    hand_off_to_external_mailer(ctx, level, 1);
  };
  h.flag_file = [](Context& ctx, int op, bool verbose, const NetAddress& a) {
    // The flag layer answers a set with 0 when this task holds the flag.
    const int r = flag_file(ctx, op, verbose, a);
    // Turned round for a set only, 0 becoming 1 and anything else 0; other operations pass their
    // result on.
    return op == FLAG_SET ? (r == 0 ? 1 : 0) : r;
  };
  h.yoohoo_call = yoohoo_call;
  h.yoohoo_answer = yoohoo_answer;
  h.wazoo_session = wazoo_session;
  h.fts0001_send_session = fts0001_send_session;
  h.fts0001_recv_session = fts0001_recv_session;
  h.hydra_init = start_hydra;
  h.hydra = hydra_file;
  h.hydra_deinit = end_hydra;
  h.janus_session = janus_session;
  return h;
}

}  // namespace sv
