#pragma once
// After a call in which something arrived: the errorlevel exits and shells of the current
// event (compressed mail, the extension patterns, fax, mail), the mail flag and the
// AfterMail program; and the errorlevel exit and errorlevel shell themselves.
#include <cstdint>

namespace sv {

struct Context;

void run_after_session_exits(Context& ctx);
// Ends the program with the level (its low 8 bits are the exit status). Never returns.
[[noreturn]] void errorlevel_exit(Context& ctx, int level);
void run_errorlevel_shell(Context& ctx, int level);

}  // namespace sv
