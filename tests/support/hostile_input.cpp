/*
 * Serves a described line as a stdio stream through fopencookie callbacks and measures what
 * reading it costs in memory. Opening creates a cursor that the stream owns, each read samples the
 * heap before it produces bytes, and fclose frees the cursor. A separate measure compares the peak
 * resident size before and after a function runs.
 */
#include "tests/support/hostile_input.h"

#include <malloc.h>

#include <algorithm>
#include <cstring>
#include <fstream>

#if defined(__SANITIZE_ADDRESS__)
#define SV_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SV_ASAN 1
#endif
#endif
#ifdef SV_ASAN
// Part of the sanitizer run time; not every compiler ships the header that declares it.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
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
  // The sizes are unsigned, so a heap that shrank below the base must be skipped or the difference
  // would wrap.
  if (now > c->base) l.peak_growth = std::max(l.peak_growth, now - c->base);
  const std::size_t total = l.prefix.size() + l.count + l.suffix.size();
  std::size_t n = 0;
  while (n < size && c->pos < total) {
    // With a prefix of 2, a count of 5, a suffix of 1 and reads of 4, the first read gives 2 + 2
    // bytes, the second 3 + 1, and the third returns 0, the end of the file.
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
  // Taken last, so that the cursor and the stream object are not counted as the reader's growth.
  c->base = heap_in_use();
  return f;
}

namespace {

std::size_t peak_resident() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
  return 0;
}

}  // namespace

std::size_t peak_memory_growth(const std::function<void()>& run) {
  // Writing 5 sets the peak back to what is resident now.
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  const std::size_t before = peak_resident();
  run();
  const std::size_t after = peak_resident();
  return after > before ? after - before : 0;
}

}  // namespace sv::test
