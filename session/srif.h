#pragma once
// The hand-off of the remote's file requests to an external request processor: a request
// information file per own address whose request list arrived, the processor run on it,
// and the files of the answer list it writes sent and deleted as the list's marks say.
#include <functional>
#include <string>
#include <vector>

namespace sv {

struct Context;
struct Session;

// The lines of the request information file for one request list.
std::string srif_text(Context& ctx, const Session& s, const std::string& request_list, const std::string& answer_list);

// The processor's argument vector: the configured command split at blanks, each "%s" in a
// word replaced by the file's path. Nothing of it is a format or goes through a shell.
std::vector<std::string> srif_command(const std::string& configured, const std::string& srif_path);

// Runs the processor for each own address whose request list arrived; send_file sends a
// path and answers non-zero when it was sent. The number of files sent.
int write_srif(Context& ctx, Session& s, const std::function<int(const std::string& path)>& send_file);

}  // namespace sv
