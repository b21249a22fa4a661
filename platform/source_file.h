#pragma once
// Text sources that the sysop names (the configuration and event files, Include, the
// language source): only a regular file is read. A FIFO, a directory or a device is
// refused without waiting on it, so no named file can stall start-up or never end.
#include <cstdio>
#include <string>

#include "platform/lock_file.h"

namespace sv {

// The existing regular file at the native path, opened for reading; null otherwise (errno
// tells why: EISDIR for a directory, EINVAL for a FIFO or a device). Its identity is left
// in *id when asked.
std::FILE* open_regular_file(const std::string& native, FileIdentity* id = nullptr);

}  // namespace sv
