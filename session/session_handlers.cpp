#include <filesystem>
#include <system_error>

#include "core/file_helpers.h"
#include "platform/dos_path.h"
#include "session/emsi.h"
#include "session/session.h"

namespace sv {

namespace {

void delete_named(Context&, const std::string& dos_name) {
  if (auto p = find_existing(dos_name)) {
    std::error_code ec;
    std::filesystem::remove(*p, ec);
  }
}

void delete_matching_names(Context& ctx, const std::string& dos_pattern) {
  FindEntry e;
  std::vector<std::string> names;
  for (int r = find_file(e, dos_pattern, 0); r == 0; r = find_file(e, dos_pattern, 1)) names.push_back(e.directory + e.name);
  find_file(e, dos_pattern, 2);
  for (const std::string& n : names) delete_named(ctx, n);
}

}  // namespace

// Each handshake and session registers here once it is built; the rest stay empty and
// the dispatch names them when a call needs one.
SessionHandlers built_session_handlers() {
  SessionHandlers h;
  h.emsi_call = emsi_call;
  h.emsi_answer = emsi_answer;
  h.delete_file = delete_named;
  h.delete_matching = delete_matching_names;
  return h;
}

}  // namespace sv
