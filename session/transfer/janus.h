#pragma once
// The Janus session: this side's outbound mail and files go out while the remote's come
// in, one transmit and one receive machine driven from a single loop over the packet layer
// (janus_codec.h). The machine walks the outbound area itself (packets, then flow lists
// with their marks), keeps broken files for a resume, and carries file requests both
// ways, answering the remote's through the request server.
//
// janus_step runs one pass of the loop, so a test holding both ends in one thread can
// interleave two sessions; janus_session runs the passes until the end.
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "core/outbound/addresses.h"
#include "platform/inbound_file.h"
#include "session/session.h"
#include "session/transfer/janus_codec.h"
#include "session/transfer/progress_lines.h"

namespace sv {

struct Context;

// The outbound walk.
struct JanusWalk {
  int phase = 0;        // 0 packets, 1 flow lists, 2 done
  int candidate = 0;    // index into the four flavour letters
  int address = 0;      // index into the session's remote addresses
  std::FILE* flow = nullptr;
  std::string flow_path;   // native
  long line_start = -1;    // the current flow line's first byte
  bool left_unsent = false;
};

struct JanusContext final : ProtocolContext {
  ~JanusContext() override;

  // Packet layer.
  JanusEncoder enc;
  JanusDecoder dec;
  std::uint8_t caps = 0;
  int timeout_s = 30;
  std::vector<std::uint8_t> tx_buf = std::vector<std::uint8_t>(kJanusTxBufferSize);
  std::vector<std::uint8_t> frame = std::vector<std::uint8_t>(janus_max_framed(kJanusTxBufferSize));

  // Transmit.
  int tx_state = 0;
  std::FILE* tx_file = nullptr;
  std::string tx_path;   // native path of the current file; empty: none left
  std::string tx_name;   // the name sent
  std::size_t tx_info_len = 0;  // the file name packet's data in tx_info
  std::vector<std::uint8_t> tx_info = std::vector<std::uint8_t>(300);
  std::int64_t tx_size = 0, tx_pos = 0, last_block_start = 0, tx_start = 0;
  std::uint32_t block = 0, max_block = 0;
  std::uint32_t good_bytes = 0, good_needed = 0;
  std::int64_t tx_deadline = 0;  // monotonic ms, 0 none
  std::uint32_t last_resend_stamp = 0;
  bool resend_stamp_seen = false;
  char file_mark = '@';
  TransferFile tx_line;

  // Receive.
  int rx_state = 0;
  int rx_fd = -1;
  std::string rx_name;       // local name inside the inbound
  std::string rx_path;       // native path, empty: the remote has no more files
  std::string remote_file_name;
  std::string file_size_time;
  bool resumed_partial = false;
  std::int64_t rx_size = 0, rx_time = 0, rx_pos = 0, rx_start = 0;
  std::uint64_t free_space = 0;  // 64-byte units
  int resend_count = 0;
  std::int64_t resend_deadline = 0;
  std::int64_t last_bad_pos = -1;
  std::uint32_t resend_stamp = 0;
  TransferFile rx_line;

  // Session.
  std::string inbound_dir;  // native, ending in '/'
  std::int64_t guard = 0;
  bool one_way = false;
  bool sent_any = false;
  bool request_outstanding = false;
  bool request_answered = false;
  bool answering_requests = false;
  int request_address = 0;
  int queued_answers = 0;
  std::string request_list;      // native path of JANUSREQ.Rnn
  std::string partial_list_path; // native path of the remote's ".Z"
  std::vector<NetAddress> addresses;  // whose outbound files go out
  JanusWalk walk;
  InboundDir dir;
  std::string request_line;  // our request line the H packet offers
  int halt_retries = 0;
  std::int64_t halt_limit = 0, halt_deadline = 0, drain_deadline = 0;

  // The run.
  int phase = 0;  // 0 not begun, 1 loop, 2 halting, 3 draining the line, 4 over
  bool aborted = false;
  // What moved, for the session's caller and the tests.
  std::vector<std::string> received, sent;
};

// The whole transfer of a WaZOO or EMSI session that agreed on Janus.
void janus_session(Context& ctx, Session& s);

// Its stepped form: begin, then step until it returns true.
void janus_begin(Context& ctx, Session& s, JanusContext& j);
bool janus_step(Context& ctx, Session& s, JanusContext& j);

}  // namespace sv
