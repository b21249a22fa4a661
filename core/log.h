#pragma once
// The status log. The first character of every text is its level mark, one of "!*+:# >".
#include <cstdarg>

namespace sv {

struct Context;

void log_line(Context& ctx, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Message n of the table as the format.
void log_msg(Context& ctx, int n, ...);
void vlog_line(Context& ctx, const char* fmt, va_list ap);

}  // namespace sv
