#pragma once
// What the Xmodem-family ends share on the line: the carrier and keyboard tests, the
// transmit flow control they switch off, and one file's progress line with the status
// texts and log lines placed beside it.
#include <cstdint>
#include <string>

#include "core/context.h"
#include "session/transfer/progress_lines.h"
#include "session/transfer/xmodem.h"

namespace sv::xmodem {

inline bool carrier(Context& ctx) { return line_has_carrier(ctx); }
bool keyboard_escape(Context& ctx, const XmodemSession& x);
// Transmit XON/XOFF off for the transfer (the receiver's bytes include XOFF).
void transmit_flow_off(Context& ctx);
// Drops what arrives until the line is quiet (no byte waiting); false when the carrier
// went or the seconds passed first.
bool drain_until_quiet(Context& ctx, unsigned seconds);

// One file received, adding to x.received_files (the batch calls it per file).
int receive_one(Context& ctx, XmodemSession& x, const std::string& directory, const char* name, bool started);
// One file sent, adding to x.sent_files.
int send_one(Context& ctx, XmodemSession& x, const std::string& path, const char* announce, std::uint8_t kind);

// Waits up to the seconds for what we sent to leave (a caller may hang up next).
void wait_output_sent(Context& ctx, unsigned seconds);

struct Progress {
  Progress(Context& c, const XmodemSession& s) : ctx(c), x(s) {}
  Context& ctx;
  const XmodemSession& x;
  TransferFile file;
  bool shown = false;

  void begin(TransferDirection d, const std::string& name, std::int64_t size, std::int64_t start);
  void update(std::int64_t position);
  void status(const std::string& text);
  void log(const std::string& text);
  // The file is complete at position: the throughput line; the seconds it took.
  std::int64_t end(std::int64_t position, std::int64_t start);
};

}  // namespace sv::xmodem
