#pragma once
// What the calls, the statistics, the programs and the hand-offs keep for the whole run,
// and the places where they reach the session layer above them and the busy flags.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/outbound/addresses.h"
#include "platform/file_ops.h"

namespace sv {

struct Context;

// Operations of the busy-flag layer.
inline constexpr int kFlagReset = 0;
inline constexpr int kFlagSet = 1;
inline constexpr int kFlagClear = 2;
inline constexpr int kFlagTaskSet = 3;
inline constexpr int kFlagTaskClear = 4;

// Colours of the pending window's node row while it is being called.
inline constexpr int kRowCalling = 6;
inline constexpr int kRowNormal = 3;

struct CallHooks {
  // The session layer above the calls. Without a dispatch a connected call is hung up as
  // soon as it stands.
  std::function<void(Context&)> session_reset;
  std::function<void(Context&, int originator)> session_dispatch;
  // Without it the busy flag of the node called is cleared here.
  std::function<void(Context&)> session_cleanup;
  // Receives a fax on the line; true when a fax was received. Without it none is.
  std::function<bool(Context&, int kind)> fax_receive;
  // Sends a text to the remote (the notes before a hand-off); false when it failed.
  std::function<bool(Context&, const std::string& text)> send_text_to_remote;

  // The busy flags (production: the flag layer's flag_file): 0 this task holds the flag,
  // 1 another does. The tests of the calls play the other tasks here.
  std::function<int(Context&, int op, bool verbose, const NetAddress& address)> flag_file;
};

// One usable external protocol program: its menu letter and its Protocol line.
struct ProtocolLetter {
  std::uint8_t letter = 0;
  std::int16_t module = 0;
};

struct MailerState {
  // 1 while the connection is one that we dialled.
  std::int16_t outgoing_call = 0;
  // -2 external session, -1 YooHoo (the remote picks up); set by the session layer.
  std::int16_t pickup_mode = 0;
  // The node called (and, answering, the remote once known).
  NetAddress remote_address{};
  NetAddress outbound_address{};
  // The digits of the caller ID of the incoming call (at most 78), empty when none.
  std::string caller_id;
  // Results of the session, cleared at the start of every call.
  std::int16_t session_ok = 0;
  std::int16_t got_mail = 0;
  std::int16_t got_mail_packet = 0;
  std::int16_t got_fax = 0;
  std::int16_t transfer_started = 0;
  // The session's password was checked (the clock may follow the remote then).
  std::int16_t session_protected = 0;

  // The largest file of each direction in the session.
  std::int32_t sent_max_bytes = 0;
  std::int32_t sent_max_seconds = 0;
  std::int32_t received_max_bytes = 0;
  std::int32_t received_max_seconds = 0;

  // The external protocols of terminal mode.
  std::vector<ProtocolLetter> protocol_letters;
  std::optional<std::string> protocol_menu;

  // The keyboard shell's prompt, built once.
  std::string shell_prompt;
  // The line stays open while a program runs (handed to it, or shared).
  bool line_lent = false;
  // The one line about SwapDir has been written.
  bool swap_noted = false;

  // Where the appends of outbound files write; empty: the plain whole write. Tests put
  // a failing writer here (a full disk).
  AppendWriter append_writer;

  CallHooks hooks;
};

}  // namespace sv
