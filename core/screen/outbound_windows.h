#pragma once
// The operator's windows over the outbound area: the zoomed list of every node with mail
// and its pop-ups (re-flavour, stop or reset the call count, delete the requests,
// readdress), and the windows that request, send, poll and kill a node's mail by hand.
#include <cstdint>
#include <string>

#include "core/outbound/addresses.h"

namespace sv {

struct Context;
struct OutboundCacheEntry;

// The zoom command of mailer mode; true (the main loop redraws afterwards).
bool outbound_zoom_window(Context& ctx);

// Each window works on the given node, or asks for one when none is given. 1 when
// something was written, -1 when nothing could be (unusable address, busy node, file
// error), 0 when nothing was asked for.
int get_file_window(Context& ctx, const NetAddress* selected);
int send_file_window(Context& ctx, const NetAddress* selected);
int poll_node_window(Context& ctx, const NetAddress* selected);
// 0 when the mail was killed, -1 otherwise.
int kill_mail_window(Context& ctx, const NetAddress* selected);
// The node of the poll mode; 0 when the text gave no usable address.
int ask_poll_address(Context& ctx, NetAddress& out);

// The zoomed list's line of an entry: address, files, bytes, age in days, connects
// without a session, failed sessions, the flavour letters "HNDRC" and the state mark.
std::string format_zoom_line(Context& ctx, const OutboundCacheEntry& e);

}  // namespace sv
