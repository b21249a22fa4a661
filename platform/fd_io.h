#pragma once
// Whole reads and writes on a descriptor, riding over interrupted and short calls.
#include <sys/types.h>

#include <cstddef>

namespace sv {

// Writes all n bytes; false on any error.
bool write_all(int fd, const void* data, std::size_t n);
// Closes a descriptor (an interrupted close is not retried: the descriptor is gone).
void close_fd(int fd);
// Reads exactly n bytes at an offset; false on an error or an early end of file.
bool read_exact_at(int fd, void* buf, std::size_t n, off_t at);

}  // namespace sv
