#pragma once
// The WaZOO mail session: which remote addresses get mail, their busy flags, the transfer
// method, and the batch order of each side with its requests, packets and flow files.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "session/file_request.h"

namespace sv {

struct Context;
struct Session;

// Send-callback results of flow files and request answers.
inline constexpr int kSendFailed = 0;
inline constexpr int kSendDone = 1;
inline constexpr int kSendSkipped = 2;  // the line is marked sent, its '#' or '^' not done

void wazoo_session(Context& ctx, Session& s, int originator);
// 1 done (session_ok set), 0 a send failed.
int wazoo_send(Context& ctx, Session& s);
// Every file the flow lists of the session's current outbound address name, for the
// flavour letters given; 1 all done, 0 a send failed.
int send_flow_files(Context& ctx, Session& s, const std::string& flavours,
                    const std::function<int(const std::string& path)>& send_file);
// The name a flow line gives, mapped to a native path; nullopt when it cannot be (a DOS
// drive letter has no meaning here).
std::optional<std::string> map_flow_name(const std::string& name);
// A file that arrived in the session: mail arrived, and a packet when the name says so.
void note_received_file(Session& s, const std::string& path);
// Seconds a send of this many bytes takes at the connect rate (at least 20).
std::int32_t estimate_send_seconds(Context& ctx, std::int64_t bytes);
// The remote's request file answered: file_count plus the files sent for it.
int answer_inbound_requests(Context& ctx, Session& s, int file_count, const RequestCallbacks& cb);

}  // namespace sv
