#include <filesystem>
#include <system_error>

#include "core/context.h"
#include "core/file_helpers.h"
#include "core/mailer/acceptance.h"
#include "core/mailer/handoff.h"
#include "core/mailer/statistics.h"
#include "core/screen/status_screen.h"
#include "core/screen/virtual_screen.h"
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

void delete_named(Context&, const std::string& dos_name) {
  if (auto p = find_existing(dos_name)) {
    std::error_code ec;
    std::filesystem::remove(*p, ec);
  }
}

void delete_matching_names(Context& ctx, const std::string& dos_pattern) {
  FindEntry e;
  std::vector<std::string> names;
  for (int r = find_file(e, dos_pattern, 0); r == 0; r = find_file(e, dos_pattern, 1)) names.push_back(e.directory + e.name);
  find_file(e, dos_pattern, 2);
  for (const std::string& n : names) delete_named(ctx, n);
}

// Hydra's state for the length of one session.
struct HydraContext final : ProtocolContext {
  HydraSession hydra;
  HydraOutcome outcome;
  HydraChat chat;
};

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
  if (!p.inbound_dir.empty() && p.inbound_dir.back() != '/') p.inbound_dir += '/';
  p.partial_list_path = hydra_partial_list_path(ctx, s.remote_address);
  h->chat.remote_sysop = s.remote_sysop;
  hydra_chat_attach(h->chat, h->hydra);
  hydra_init(ctx, h->hydra, p, h->outcome, static_cast<std::uint32_t>(options));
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
  for (const HydraFileResult& f : h->outcome.received) note_received_file(s, f.path);
}

}  // namespace

// Each handshake and session registers here once it is built; the rest stay empty and
// the dispatch names them when a call needs one.
SessionHandlers built_session_handlers() {
  SessionHandlers h;
  h.emsi_call = emsi_call;
  h.emsi_answer = emsi_answer;
  h.delete_file = delete_named;
  h.delete_matching = delete_matching_names;

  // The mailer around the session.
  h.hand_off_to_bbs = [](Context& ctx, Session&) { hand_off_to_bbs(ctx); };
  h.hand_off_to_external_mailer = [](Context& ctx, Session&, std::int16_t level) {
    hand_off_to_external_mailer(ctx, level, 1);
  };
  h.flag_file = [](Context& ctx, int op, bool verbose, const NetAddress& a) {
    // Unbound (no flag layer in this build) a flag counts as set, as with task 0. The
    // mailer's layer answers a set with 0 when this task holds the flag.
    if (!ctx.mailer.hooks.flag_file) return 1;
    const int r = ctx.mailer.hooks.flag_file(ctx, op, verbose, a);
    return op == 1 ? (r == 0 ? 1 : 0) : r;
  };
  h.show_last_session = [](Context& ctx, int kind, const NetAddress* a) {
    show_last_session(ctx, kind, a ? *a : NetAddress{});
  };
  h.show_today_at_a_glance = [](Context& ctx) { show_today_at_a_glance(ctx, true); };
  h.status_window_clear = [](Context& ctx) { clear_status_window(ctx); };
  // The session's step texts in the full-screen display's "Transfer Status" window.
  h.status_window_text = [](Context& ctx, int row, int col, const char* text) {
    if (!ctx.screen.status_window) return;
    window_puts_at(ctx, *ctx.screen.status_window, row, col, text);
    screen_flush(ctx);
  };
  h.count_mail_on_hold = [](Context& ctx, const NetAddress& a) { return count_mail_on_hold(ctx, a); };
  h.yoohoo_call = yoohoo_call;
  h.yoohoo_answer = yoohoo_answer;
  h.wazoo_session = wazoo_session;
  h.fts0001_send_session = fts0001_send_session;
  h.fts0001_recv_session = fts0001_recv_session;
  h.hydra_init = start_hydra;
  h.hydra = hydra_file;
  h.hydra_deinit = end_hydra;
  h.janus_session = janus_session;
  h.hydra_chat_reset = [](Context& ctx) {
    if (HydraContext* c = hydra_of(ctx)) hydra_chat_reset(c->chat);
  };
  h.hydra_chat_close = [](Context& ctx) {
    if (HydraContext* c = hydra_of(ctx)) hydra_chat_close(ctx, c->chat, &c->hydra);
  };
  return h;
}

}  // namespace sv
