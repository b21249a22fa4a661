#pragma once
// The FTS-0001 session: the caller sends one mail packet and its file attaches over the
// Xmodem family and then does what the answerer asks for (take mail, take or make Bark
// requests); the answerer takes that mail, checks the packet's password, gives its own
// mail when asked, and exchanges Bark requests. The same sending and receiving serve the
// DietIFNA method inside a WaZOO session, without the greeting, end lines and requests.
#include <cstdint>
#include <optional>
#include <string>

#include "core/outbound/addresses.h"
#include "session/packet_header.h"

namespace sv {

struct Context;
struct Session;
struct XmodemSession;

// The calling and the answering side; within a WaZOO session when session_protocols is
// not 0.
void fts0001_send_session(Context& ctx, Session& s);
void fts0001_recv_session(Context& ctx, Session& s);

// Our mail packet, file attaches, WaZOO request file and request answers: 1 done, 0 a
// file-attach send failed, other values the packet could not be made or sent.
int fts0001_send_mail(Context& ctx, Session& s);
// The remote's mail packet and file attaches: 0 received (go on), non-zero stop.
int fts0001_recv_mail(Context& ctx, Session& s, int originator);

// The Xmodem family's state for this call (the remote's partial files, identification).
XmodemSession& session_xmodem(Context& ctx, Session& s);

// The address under which request files name a remote: a point in our private net
// (net PrivateNet, 0 when not above 0; node the point).
NetAddress request_file_address(const Context& ctx, NetAddress a);

// The header of a new packet from our presented address to the called one: type 2, or
// the point form when the domains differ (domains in use) or our address has a point.
PacketHeader new_packet_header(Context& ctx, Session& s);
// An existing packet's header re-addressed: password, origin, destination zone and, when
// the domains differ, the point form; its date and destination node and net kept.
void readdress_packet_header(Context& ctx, Session& s, PacketHeader& h);

// The remote's address as the first data block of its mail packet gives it (type 2, 2+
// or 2.2); nothing when the block is shorter than a header.
std::optional<NetAddress> packet_origin(Context& ctx, const std::uint8_t* data, std::size_t size);

}  // namespace sv
