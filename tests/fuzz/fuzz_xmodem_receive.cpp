// Arbitrary line bytes into the Xmodem-family receiver, as a sender (or noise) delivers
// them: it ends within its time limits, and whatever it stores is one file directly inside
// the inbound directory, never under a temporary name, and nothing else there changes.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "session/transfer/xmodem.h"
#include "tests/fuzz/fuzz_session_line.h"

namespace {

const std::string& inbound() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/fuzz_xmodem.XXXXXX";
    std::string d = ::mkdtemp(tmpl);
    ::mkdir((d + "/in").c_str(), 0700);
    return d;
  }();
  return dir;
}

// Empties the inbound; the count of what was there.
int clear_inbound() {
  int n = 0;
  std::string in = inbound() + "/in";
  DIR* d = ::opendir(in.c_str());
  if (!d) std::abort();
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    if (name.rfind("SV", 0) == 0) std::abort();  // left under the temporary name
    struct stat st{};
    if (::lstat((in + "/" + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) std::abort();
    ::unlink((in + "/" + name).c_str());
    ++n;
  }
  ::closedir(d);
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  sv::fuzz::Bench b(data + 1, size - 1, 200'000);
  b.ctx.settings.no_sealink = data[0] & 1;
  b.ctx.settings.no_resync = (data[0] >> 1) & 1;
  b.ctx.settings.no_slo = (data[0] >> 2) & 1;
  sv::XmodemSession x;
  x.show_progress = false;
  const char* name = (data[0] & 8) ? "NAMED.BIN" : nullptr;
  int r = (data[0] & 16) ? sv::xmodem_receive_started(b.ctx, x, inbound() + "/in/", name)
                         : sv::xmodem_receive(b.ctx, x, inbound() + "/in/", name);
  if (r != 0 && r != -1 && r != -9 && r != -16) std::abort();
  if (b.clock.monotonic_ms() > 200'000 + 60'000) std::abort();
  int stored = clear_inbound();
  if (stored > 1 || static_cast<std::size_t>(stored) != x.received_files.size()) std::abort();
  for (const std::string& f : x.received_files)
    if (f.rfind(inbound() + "/in/", 0) != 0 || f.find('/', inbound().size() + 4) != std::string::npos) std::abort();
  return 0;
}
