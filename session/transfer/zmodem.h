#pragma once
// Zmodem and ZedZap over the serial layer: the receiver of a batch and the sender of one
// file per call. The frames come from the codec; this layer owns the line, the timers,
// the files and the log.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/outbound/addresses.h"
#include "session/transfer/zmodem_codec.h"

namespace sv {

struct Context;

// Protocol bits of a session that the transfer looks at.
constexpr std::uint16_t kProtoZedZip = 0x0004;
constexpr std::uint16_t kProtoZedZap = 0x0008;

// What a session hands the Zmodem ends, and what they keep from call to call of one batch.
struct ZmodemSession {
  // The session's agreed protocols; 0 outside a mail session (terminal mode): then a
  // broken file is deleted instead of kept, and request files keep their names.
  std::uint16_t session_protocols = 0;
  // Hold figures of the session (progress of the whole session's traffic).
  std::int64_t remote_hold_bytes = 0, remote_hold_left = 0;
  std::int64_t local_hold_bytes = 0, local_hold_left = 0;
  // Whether the Escape key on the local keyboard cancels the transfer.
  bool watch_keyboard = false;
  // The progress lines of the transfer are drawn (off for tools that own the console).
  bool show_progress = true;

  // Kept across the calls of one batch (set by the first ZRINIT).
  std::uint16_t rx_buffer_length = 0;
  std::uint8_t receiver_flags = 0;
  bool tx_crc32_allowed = false;
  // The attention sequence a sender gave in ZSINIT (up to 32 bytes).
  std::vector<std::uint8_t> attention;
  // What the last call left in the log (for callers and tests): the final names of
  // received files, in order.
  std::vector<std::string> received_files;
};

// Receives a batch into the directory. In a mail session, remote names the node whose
// partial-file list keeps broken files for a resume (null: none kept). 1 when the batch
// ended in order, 0 on failure.
int zmodem_receive(Context& ctx, ZmodemSession& z, const std::string& directory, const NetAddress* remote);

// Send results.
constexpr int kZmodemSendFailed = 0;
constexpr int kZmodemSent = 1;
constexpr int kZmodemRefused = 2;
// Sends one file or ends the batch. mode: 0 the first file (wake the receiver), a positive
// count for later files, -1 end after files went out, -2 end when none did. big allows
// blocks above 1,024 bytes. 1 sent (also for a call that only ends the batch), 2 the
// receiver refused or threw away the file (the flow list must keep it), 0 failure.
int zmodem_send(Context& ctx, ZmodemSession& z, const char* path, const char* alias, int mode, int big);

// The largest block for the link rate, the big-block argument, the receiver's buffer and
// the session's protocols.
std::size_t zmodem_max_block(std::uint32_t rate, bool big, std::uint16_t rx_buffer_length,
                             std::uint16_t session_protocols);

}  // namespace sv
