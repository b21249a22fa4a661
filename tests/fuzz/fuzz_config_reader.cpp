// Drives the configuration reader with arbitrary files, as a sysop's editor, a broken
// disk or a hostile include could leave them: the logical lines stay within their limit,
// and every keyword handler takes whatever reaches it without leaving its bounds.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/config/config_syntax.h"
#include "core/context.h"
#include "core/startup.h"
#include "platform/clock.h"
#include "platform/console_out.h"
#include "platform/environment.h"
#include "platform/process.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// One directory for the run, removed at its end: the input is written there as the
// configuration file.
std::string dir_made;
void remove_work_dir() {
  ::unlink((dir_made + "fuzz.cfg").c_str());
  ::rmdir(dir_made.c_str());
}
const std::string& work_dir() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/svfuzzcfg.XXXXXX";
    const char* d = ::mkdtemp(tmpl);
    if (!d) return std::string("/tmp/");
    dir_made = std::string(d) + "/";
    std::atexit(remove_work_dir);
    return dir_made;
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  sv::FakeClock clock;
  sv::Environment env = sv::Environment::from_list({"TASK=1", "SORV=C:\\Mail"});
  sv::FakeProcessRunner runner;  // SpawnInit runs nothing
  sv::MemoryConsoleOut out;
  sv::Context ctx(clock, env, runner, out);
  ctx.run.task_number = 1;

  // The logical lines, read from memory.
  if (size > 0) {
    std::FILE* f = fmemopen(const_cast<std::uint8_t*>(data), size, "r");
    if (f) {
      while (auto l = sv::read_config_line(ctx, f)) {
        check(l->size() <= sv::kMaxConfigLine);
        check(l->find('\0') == std::string::npos);
      }
      std::fclose(f);
    }
  }

  // The whole reader with the mailer's keywords, from a file.
  const std::string path = work_dir() + "fuzz.cfg";
  if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
    if (size > 0) std::fwrite(data, 1, size, f);
    std::fclose(f);
  }
  sv::startup_defaults(ctx);
  ctx.settings.config_dir = work_dir();
  sv::read_config(ctx, "fuzz.cfg");
  check(ctx.settings.log_level >= -6 && ctx.settings.log_level <= 6);
  return 0;
}
