// svutil CTL's reader over arbitrary configuration text: no crash, no read past a line.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "svutil/control_files.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string dir = [] {
    char t[] = "/tmp/fuzz_ctl_XXXXXX";
    return std::string(::mkdtemp(t));
  }();
  const std::string path = dir + "/Sorvath.Cfg";
  if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fwrite(data, 1, size, f);
    std::fclose(f);
  }
  sv::CtlSetup s;
  sv::MemoryConsoleOut out;
  sv::ctl_read_file(s, path, out);
  (void)s.prm.encode();
  return 0;
}
