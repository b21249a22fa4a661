// Temporary: log lines to the error output; the log writer replaces this file.
#include "core/log.h"

#include "core/context.h"

namespace sv {

void vlog_line(Context& ctx, const char* fmt, va_list ap) {
  ctx.out.write_error(vformat(fmt, ap) + "\n");
}

void log_line(Context& ctx, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vlog_line(ctx, fmt, ap);
  va_end(ap);
}

void log_msg(Context& ctx, int n, ...) {
  va_list ap;
  va_start(ap, n);
  vlog_line(ctx, ctx.msg(n), ap);
  va_end(ap);
}

}  // namespace sv
