/*
 * Both variadic printers format their text with vformat and pass the result to the console output.
 */
#include "core/context.h"

#include <cstdarg>

namespace sv {

void Context::print_msg(int n, ...) {
  va_list ap;
  va_start(ap, n);
  out.write(vformat(msg(n), ap));
  va_end(ap);
}

void Context::print(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  out.write(vformat(fmt, ap));
  va_end(ap);
}

}  // namespace sv
