#pragma once
// Bark file requests in an FTS-0001 session: the answering machine, which asks for the
// remote's requests with ENQ and answers each through the request server, and the
// requesting machine, run once for each line of our request file for the remote.
#include <cstdint>
#include <string>

#include "session/file_request.h"

namespace sv {

struct Context;
struct Session;

// Answers the remote's Bark requests: 0 it has no more (or they were refused), -3 a
// time-out, -9 carrier lost.
int receive_bark_requests(Context& ctx, Session& s);
// Sends the requests of our request file for the remote being served (outbound_address),
// then ETB.
void send_outbound_requests(Context& ctx, Session& s);

// The request server's callbacks for files sent in an FTS-0001 session (one file of a
// batch each, the time at 94 per cent of the line).
RequestCallbacks fts0001_request_callbacks(Context& ctx, Session& s);
// Seconds a send of this many bytes takes at the connect rate (at least 20).
std::int32_t fts0001_estimate_seconds(Context& ctx, std::int64_t bytes);

}  // namespace sv
