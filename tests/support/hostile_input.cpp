#include "tests/support/hostile_input.h"

#include <malloc.h>

#include <algorithm>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__)
#define SV_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SV_ASAN 1
#endif
#endif
#ifdef SV_ASAN
#include <sanitizer/allocator_interface.h>
#endif

namespace sv::test {

std::size_t heap_in_use() {
#ifdef SV_ASAN
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

namespace {

struct Cursor {
  EndlessLine* line;
  std::size_t pos = 0;
  std::size_t base = 0;
};

ssize_t read_endless(void* cookie, char* buf, std::size_t size) {
  auto* c = static_cast<Cursor*>(cookie);
  EndlessLine& l = *c->line;
  const std::size_t now = heap_in_use();
  if (now > c->base) l.peak_growth = std::max(l.peak_growth, now - c->base);
  const std::size_t total = l.prefix.size() + l.count + l.suffix.size();
  std::size_t n = 0;
  while (n < size && c->pos < total) {
    if (c->pos < l.prefix.size()) {
      buf[n++] = l.prefix[c->pos++];
    } else if (c->pos < l.prefix.size() + l.count) {
      const std::size_t run = std::min(size - n, l.prefix.size() + l.count - c->pos);
      std::memset(buf + n, l.fill, run);
      n += run;
      c->pos += run;
    } else {
      buf[n++] = l.suffix[c->pos - l.prefix.size() - l.count];
      ++c->pos;
    }
  }
  return static_cast<ssize_t>(n);
}

int close_endless(void* cookie) {
  delete static_cast<Cursor*>(cookie);
  return 0;
}

}  // namespace

std::FILE* open_endless_line(EndlessLine& line) {
  auto* c = new Cursor{&line, 0, 0};
  cookie_io_functions_t io{};
  io.read = read_endless;
  io.close = close_endless;
  std::FILE* f = fopencookie(c, "r", io);
  c->base = heap_in_use();
  return f;
}

}  // namespace sv::test
