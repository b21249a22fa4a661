/*
 * Sends short texts to the remote: an EMSI sequence goes out as one block followed by a carriage
 * return byte, an address line as formatted text.
 */
#include "session/sync_io.h"

#include <cstdio>
#include <cstring>

#include "core/context.h"
#include "core/lang/message_ids.h"
#include "session/session.h"

namespace sv {

void send_sequence(Context& ctx, EmsiSequence which) {
  const char* text = kEmsiSequences[static_cast<std::size_t>(which)];
  fossil_block_write(ctx, reinterpret_cast<const std::uint8_t*>(text), std::strlen(text), true);
  send_byte(ctx, '\r');
}

int send_address_line(Context& ctx) {
  char line[512];
  // A text longer than 511 characters is cut to fit.
  std::snprintf(line, sizeof line, ctx.msg(msg::kAddressUsing),
                format_address(ctx, ctx.settings.real_address).c_str(), ctx.run.version_text.c_str(), " ");
  return send_text_to_remote(ctx, line);
}

}  // namespace sv
