#pragma once
// The EMSI handshake: one EMSI_DAT packet each way (the caller sends first), with the
// resends, NAKs, heartbeats and time-outs of both directions, and the packet itself:
// what we tell the remote and what we take from what it tells us.
#include <cstdint>
#include <string>
#include <string_view>

#include "session/session.h"

namespace sv {

struct Context;

// Both sides of the exchange: 1 both packets went through and the remote's was
// accepted, 0 failure (the session state reset).
int emsi_call(Context& ctx, Session& s);
int emsi_answer(Context& ctx, Session& s);
// One direction each; originator 1 when we called.
int emsi_send_dat(Context& ctx, Session& s, int originator);
int emsi_recv_dat(Context& ctx, Session& s, int originator);
// Reads the rest of a control sequence whose '*' was taken; 1 with the text in `text`.
int emsi_read_sequence(Context& ctx, std::string& text);

// Our packet (the data of the frame).
std::string emsi_build_dat(Context& ctx, Session& s, int originator);
// 1 accepted, 0 refused (no acceptable address; DTR is dropped).
int emsi_parse_dat(Context& ctx, Session& s, std::string_view data, int originator);

// -1 both have a domain and they differ, 0 zone differs, 1 net, 2 node, 3 point, 4 equal.
int compare_addresses(const NetAddress& a, const NetAddress& b);
// presented_aka := the own address that agrees best with the given one.
void choose_presented_aka(Context& ctx, Session& s, const NetAddress& address);

}  // namespace sv
