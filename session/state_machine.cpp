/*
 * Writes the log lines for run_state_machine, which is a template and reaches the log through
 * these plain functions.
 */
#include "session/state_machine.h"

#include "core/context.h"

namespace sv::detail {

void machine_log_state(Context& ctx, const char* fmt, long value) {
  log_line(ctx, fmt, static_cast<int>(value));
}

void machine_log_name(Context& ctx, const char* name) { log_line(ctx, ">State: %s", name); }

// Only the first two letters of the name are shown.
void machine_log_out_of_table(Context& ctx, const char* init_name, long state) {
  log_line(ctx, "!State machine %.2s: state %ld is not in its table", init_name, state);
}

}  // namespace sv::detail
