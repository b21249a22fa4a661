#pragma once
// One call's session: what the handshakes learn about the remote, what both sides
// agreed, the results the after-session exits read, the protocol contexts, and the
// handlers the dispatch hands the call to. A Session lives beside the mailer's Context
// for one call; two of them can run in one process (both ends of a test call).
#include <array>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "core/outbound/addresses.h"

namespace sv {

struct Context;
struct Session;

// Protocol bits of our_protocols and session_protocols.
inline constexpr std::uint16_t PROTO_DIETIFNA = 0x0001;
inline constexpr std::uint16_t PROTO_ZEDZIP = 0x0004;
inline constexpr std::uint16_t PROTO_ZEDZAP = 0x0008;
inline constexpr std::uint16_t PROTO_JANUS = 0x0010;
inline constexpr std::uint16_t PROTO_HYDRA = 0x0020;
// Only in session_protocols.
inline constexpr std::uint16_t HELLO_DOMAIN = 0x4000;
inline constexpr std::uint16_t FILE_REQUESTS_OK = 0x8000;

// Widths of the remote's texts (longer texts are cut; the last byte held the NUL).
inline constexpr std::size_t kRemotePasswordMax = 15;
inline constexpr std::size_t kRemoteTextMax = 79;
inline constexpr std::size_t kEmsiProtocolListMax = 99;
inline constexpr std::size_t kRemoteAddressSlots = 101;

// pickup_mode values beside the EMSI link codes (0 NPU, 1 PUP, 2 PUA).
inline constexpr std::int16_t kPickupExternal = -2;
inline constexpr std::int16_t kPickupYooHoo = -1;

// A transfer protocol's state kept for the length of a call (Zmodem, Hydra, Janus, the
// Xmodem family each derive their own).
struct ProtocolContext {
  virtual ~ProtocolContext() = default;
};

// What the dispatch calls to run the session it chose and to reach the mailer around
// it. An empty handler is a part this build does not have: the dispatch logs a '!' line
// naming it and ends the session. Results follow the handshakes: 1 the handshake went
// through, 0 it failed.
struct SessionHandlers {
  // Handshakes (the remote's packet parsed into the Session).
  std::function<int(Context&, Session&)> emsi_call;
  std::function<int(Context&, Session&)> emsi_answer;
  std::function<int(Context&, Session&)> yoohoo_call;
  std::function<int(Context&, Session&)> yoohoo_answer;
  // The bidirectional transfers inside a WaZOO session. hydra sends one file (a null path
  // ends a batch): negative values other than -1 and positive ones mean sent, 0 skipped,
  // -1 failed.
  std::function<int(Context&, Session&, int options)> hydra_init;
  std::function<int(Context&, Session&, const char* path, const char* alias)> hydra;
  std::function<void(Context&, Session&)> hydra_deinit;
  std::function<void(Context&, Session&)> janus_session;
  // Sessions after a handshake; originator 1 when we called.
  std::function<void(Context&, Session&, int originator)> wazoo_session;
  std::function<void(Context&, Session&)> fts0001_send_session;
  std::function<void(Context&, Session&)> fts0001_recv_session;

  // The mailer around the session. Each is the mailer's own routine (built_session_handlers);
  // the dispatch tests stand in for them to see the order of hand-offs and flags.
  // A human caller goes to the BBS (the line is handed over; the call ends there).
  std::function<void(Context&, Session&)> hand_off_to_bbs;
  // External mailer i (its ExtrnMail errorlevel), with the carrier watch on.
  std::function<void(Context&, Session&, std::int16_t errorlevel)> hand_off_to_external_mailer;
  // Busy and session flags: operation 1 sets and 2 clears the remote's busy flag, 3 sets
  // and 4 clears the task's session flag. 0 when the flag could not be set.
  std::function<int(Context&, int operation, bool verbose, const NetAddress&)> flag_file;
};

// The handlers this build has: the handshakes and sessions built so far and the
// mailer's routines around them.
SessionHandlers built_session_handlers();

// The Hydra chat of the session that stands (nothing when Hydra is not running).
void reset_hydra_chat(Context& ctx);
void close_hydra_chat(Context& ctx);

struct Session {
  Session();
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  SessionHandlers handlers;

  // Set by the mailer before the dispatch.
  // The node being called (the busy flag's address), or the answered remote once known.
  NetAddress outbound_address{};
  // The caller-ID text of an answered call (empty: none).
  std::string caller_id;
  // The first 1024 bytes of "SORVATH.BAN" (empty when the file is missing).
  std::string banner_file_text;

  // Per call.
  std::int16_t session_originator = 0;
  std::uint16_t our_protocols = 0;
  std::uint16_t session_protocols = 0;
  std::string emsi_protocol_list;
  std::int16_t pickup_mode = 0;
  std::time_t connect_time = 0;
  std::int16_t session_protected = 0;
  std::int16_t remote_listed = 0;
  std::int16_t hydra_rh1 = 0;
  // The remote's texts (bounded, control characters blanked before they are kept).
  std::string remote_password;
  std::string remote_mailer = "Unknown mailer";
  std::string remote_sysop = "Unknown sysop name";
  std::string remote_phone = "Unknown phone";
  std::string remote_location = "Unknown location";
  std::string remote_system = "Unknown site name";
  // Our session password with the remote (the nodelist's), or none.
  std::optional<std::string> session_password;
  // The file-request counters of the session.
  std::int32_t request_files = 0;
  std::int32_t request_bytes = 0;
  std::int32_t request_seconds = 0;
  // The files requests sent in this session: each goes once, however often it is asked for.
  std::set<std::string> request_sent_paths;
  // The answer banner chosen for the caller (none: nothing is sent).
  std::optional<std::string> selected_banner;

  // Results, cleared by session_reset.
  std::int16_t got_fax = 0;
  std::int16_t session_ok = 0;
  std::int16_t got_mail = 0;
  std::int16_t got_mail_packet = 0;
  std::int16_t transfer_started = 0;
  std::int16_t request_kind = 0;
  // A send of the session was aborted.
  std::int16_t transfer_failed = 0;
  NetAddress remote_address{};

  // What the EMSI packet exchange fills.
  std::array<NetAddress, kRemoteAddressSlots> remote_addresses{};
  std::int16_t remote_address_count = 0;
  std::int16_t remote_primary_index = 0;
  // 0 none, 1 password override (remote sent none), 2 password verified.
  std::int16_t remote_primary_level = 0;
  std::int64_t local_hold_bytes = 0;
  std::int64_t local_hold_left = 0;
  std::int64_t remote_hold_bytes = -1;
  std::int64_t remote_hold_left = -1;
  // The session's password was checked and matched (clock setting, protected inbound).
  bool password_checked = false;

  // Transfer protocol contexts, made by each protocol on first use in the call.
  std::unique_ptr<ProtocolContext> zmodem;
  std::unique_ptr<ProtocolContext> hydra;
  std::unique_ptr<ProtocolContext> janus;
  std::unique_ptr<ProtocolContext> xmodem;
};

// Results of the synchronisation machines.
inline constexpr std::int16_t kCallerSyncFailed = 0;
inline constexpr std::int16_t kCallerSyncFts0001 = 1;
inline constexpr std::int16_t kCallerSyncYooHoo = 2;
inline constexpr std::int16_t kCallerSyncEmsi = 4;
inline constexpr std::int16_t kAnswerSyncNone = 0;
inline constexpr std::int16_t kAnswerSyncHuman = 1;
inline constexpr std::int16_t kAnswerSyncFts0001 = 2;
inline constexpr std::int16_t kAnswerSyncYooHoo = 3;
inline constexpr std::int16_t kAnswerSyncEmsi = 4;
inline constexpr std::int16_t kAnswerSyncExtrnMail = 5;  // + the entry's index

// Runs the session of a call that stands: originator 1 we called, 0 we answered. The
// caller hangs up afterwards and calls session_cleanup. Sets ctx.session for the call.
void session_dispatch(Context& ctx, Session& s, int originator);
// Clears the per-session results and puts the normal request limits in force.
void session_reset(Context& ctx, Session& s);
// The end of every session, after the hang-up.
void session_cleanup(Context& ctx, Session& s);

// Sends a text (up to NUL or ^Z) within 6 seconds; 1 sent whole, 0 failed (DTR dropped).
int send_text_to_remote(Context& ctx, const char* text);
int send_text_to_remote(Context& ctx, const std::string& text);
// The caller's wake-up before the synchronisation: 0 go on, -1 give up.
int exchange_intro(Context& ctx);
// 0 accepted (or none needed), 1 wrong password, 2 the remote gave none. Only the
// first eight characters count, without regard to case or trailing blanks.
int check_session_password(Context& ctx, Session& s, std::string* theirs, std::string* ours,
                           bool& announce);
// Looks the address up quietly; session_password := the node's password or none.
// 1 listed with a password, 0 listed without one or not listed, -1 refused.
int nodelist_find_password(Context& ctx, Session& s, const NetAddress& address);
// selected_banner for the caller ID in s.caller_id.
void select_banner(Context& ctx, Session& s);
// A BannerCID id against a caller ID ('*' matches the rest).
bool banner_cid_matches(const std::string& id, const std::string& caller_id);

// The dispatch's common start: our_protocols and emsi_protocol_list for this call.
// The protocol bits whose handlers this session has (ZedZap and ZedZip always).
std::uint16_t protocols_with_handlers(const SessionHandlers& h);
void build_our_protocols(Context& ctx, Session& s);

}  // namespace sv
