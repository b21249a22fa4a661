#pragma once
// Input that no sane file holds: a stream that yields a prefix, then one byte repeated
// many times (a line that does not end), then a suffix, generated as it is read; and the
// heap in use, sampled while a reader consumes such a stream.
#include <cstddef>
#include <cstdio>
#include <functional>
#include <string>

namespace sv::test {

// Bytes the allocator holds for the program now.
std::size_t heap_in_use();

struct EndlessLine {
  std::string prefix;
  char fill = 'x';
  std::size_t count = 0;
  std::string suffix;
  // The most heap in use above the amount when the stream was opened, sampled at every read.
  std::size_t peak_growth = 0;
};
// A read-only stream over the description (which must outlive it).
std::FILE* open_endless_line(EndlessLine& line);

// How far the process's peak resident memory rose while the function ran (bytes): a
// reader that takes in a whole hostile file shows here, whatever it frees afterwards.
std::size_t peak_memory_growth(const std::function<void()>& run);

}  // namespace sv::test
