#pragma once
// The Hydra engine: a transmit and a receive state machine run in one loop, so files flow
// both ways at once. hydra_init prepares a session, hydra sends one file per call (none:
// end the batch) while the receive side keeps running, hydra_deinit ends it. The packet
// layer without I/O is hydra_codec.h; this file adds the line, the clock and the files.
//
// hydra_step runs one pass of the loop, so a caller (a test holding both ends in one
// thread) can interleave two engines; hydra runs the passes until its call is settled.
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "session/transfer/hydra_codec.h"

namespace sv {

struct Context;
struct NetAddress;

// What happens to a file of a flow list once it was sent.
enum class HydraFlowMark { kKeep, kDelete, kTruncate };

struct HydraParams {
  // A mail session (received files go to inbound_dir and partials are kept), as against
  // terminal mode (down_loads, partials deleted).
  bool mail_session = true;
  // This side placed the call.
  bool originator = true;
  // Native directory for received files, ending in '/'.
  std::string inbound_dir;
  // The remote's partial-file list (hydra_partial_list_path); empty: none kept.
  std::string partial_list_path;
};

// The partial-file list of a remote: its outbound directory, base name and ".Z".
std::string hydra_partial_list_path(Context& ctx, const NetAddress& remote);

struct HydraFileResult {
  std::string path;  // local path
  std::string name;  // name on the wire
  std::int64_t bytes = 0;  // moved in this session
  bool resumed = false;
};

struct HydraOutcome {
  std::vector<HydraFileResult> sent, received;
  std::uint32_t link_options = 0;
  bool aborted = false;
  bool one_way_fallback = false;
  // Offers refused because their record was no file information (a name never is a reason).
  int names_refused = 0;
};

// The later chat and the progress lines reach the engine here; all may be left unset.
struct HydraHooks {
  // The chat keyboard: true when the sysop asked to abort.
  std::function<bool(Context&)> keyboard_abort;
  // Text of a CON device packet as it came (up to its NUL): the chat makes it safe.
  std::function<void(Context&, std::string_view text)> show_chat;
  // Free space where received files go, in units of 64 bytes (unset: the file system's).
  std::function<std::uint64_t(const std::string& dir)> free_space;
};

struct HydraFileSide {
  std::FILE* file = nullptr;
  std::string path;
  std::string name;
  std::int64_t size = 0;
  std::int64_t time = 0;
  std::int32_t pos = 0;
  std::int32_t start = 0;
  std::int64_t start_ms = 0;
  int retries = 0;
};

struct HydraSession {
  HydraParams params;
  HydraHooks hooks;
  HydraOutcome* outcome = nullptr;

  // Packet layer.
  HydraEncoder enc;
  HydraDecoder dec;
  HydraPacket pkt;
  std::uint32_t asked_options = 0;
  std::string prefix;
  std::vector<std::uint8_t> frame;   // framed output
  std::vector<std::uint8_t> data;    // packet data being built

  // Device packets.
  int dev_state = 0;  // 0 none, 1 to send, 2 sent and awaiting DEVDACK
  std::string dev_name;
  std::vector<std::uint8_t> dev_data;
  std::uint32_t dev_id = 0;
  std::uint32_t dev_last_rx = 0;
  bool dev_rx_seen = false;
  int dev_retries = 0;
  std::int64_t dev_deadline = 0;

  // Machines.
  int tx_state = 0;
  int rx_state = 0;
  int timeout_s = 10;
  std::uint32_t max_block = 2048;
  std::uint32_t tx_block = 512;
  std::uint32_t rx_block = 512;
  std::uint32_t good_bytes = 0;
  std::uint32_t good_needed = 2048;
  std::int32_t tx_window = 0, rx_window = 0;
  std::int32_t tx_last_ack = 0;
  std::uint32_t tx_last_rpos_id = 0;
  bool tx_rpos_seen = false;
  HydraFileSide tx;
  HydraFileSide rx;
  std::int32_t rx_last_seen = 0;
  std::int64_t rx_rpos_deadline = 0;
  std::uint32_t rx_rpos_id = 0;
  bool rx_resumed = false;
  std::string rx_list_key;
  std::int64_t proto_deadline = 0;
  std::int64_t idle_deadline = 0;
  bool one_way = false;
  bool no_fall_back = true;
  bool chat_possible = false;
  bool chat_open = false;

  // The call in progress.
  int phase = 0;  // 0 none, 1 loop, 2 draining, 3 settled
  int result = 0;
  bool has_file = false;
  std::int64_t drain_deadline = 0;
};

// Prepares a session; asked are the option bits this side insists on (the six lowest).
void hydra_init(Context& ctx, HydraSession& s, const HydraParams& params, HydraOutcome& outcome,
                std::uint32_t asked = 0);
// Sends one file (path null: ends the batch) and receives meanwhile. 1: sent, refused for
// good, or the batch ended; 0: not sent now; -1: aborted. The path is never changed.
int hydra(Context& ctx, HydraSession& s, const char* path, const char* alias = nullptr);
void hydra_deinit(Context& ctx, HydraSession& s);

// The stepped form of hydra: begin, then step until it returns true; the result is
// s.result.
void hydra_begin(Context& ctx, HydraSession& s, const char* path, const char* alias);
bool hydra_step(Context& ctx, HydraSession& s);

// Queues one device packet; 1 when queued, 0 when refused.
int hydra_device_send(Context& ctx, HydraSession& s, std::string_view device, const std::uint8_t* data,
                      std::size_t len);

// A batch of files with their flow marks, sent one per call and ended with END.
struct HydraOutgoing {
  std::string path;
  std::string alias;
  HydraFlowMark mark = HydraFlowMark::kKeep;
};
struct HydraBatch {
  std::vector<HydraOutgoing> files;
  std::size_t next = 0;
  bool in_call = false;
  bool ending = false;
  bool done = false;
  int result = 0;
};
// One pass of a batch; true when it is over (result in b.result: 1 ended, -1 aborted).
bool hydra_batch_step(Context& ctx, HydraSession& s, HydraBatch& b);
// A whole session: init, every file, the end, deinit.
int hydra_session(Context& ctx, const HydraParams& params, std::vector<HydraOutgoing> files,
                  HydraOutcome& outcome, const HydraHooks& hooks = {});

// The rate tables.
int hydra_timeout_for_rate(std::uint32_t rate);
std::uint32_t hydra_max_block_for_rate(std::uint32_t rate);
std::uint32_t hydra_start_block_for_rate(std::uint32_t rate);

}  // namespace sv
