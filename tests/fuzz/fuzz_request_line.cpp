// Request lines as a remote writes them, answered from a small request list with every
// kind of entry: whatever the line holds, only files of the served directory go out, and
// no command but the list's own runs.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/context.h"
#include "platform/fossil_memory.h"
#include "core/line/serial.h"
#include "session/file_request.h"
#include "session/session.h"

namespace {

std::string tree() {
  static const std::string dir = [] {
    char t[] = "/tmp/fuzz_freq_XXXXXX";
    std::string d = ::mkdtemp(t);
    std::system(("mkdir -p " + d + "/pub && echo a > " + d + "/pub/FILE.ZIP && echo b > " + d +
                 "/pub/long-name.tar.gz && echo s > " + d + "/secret.txt")
                    .c_str());
    if (std::FILE* f = std::fopen((d + "/ok.lst").c_str(), "w")) {
      std::fprintf(f, "%s/pub/*.* !pw\n@ALIAS %s/pub/FILE.ZIP\n+MAGIC\n$DOLLAR echo %%d %%d %%d\n%s/pub/*\n",
                   d.c_str(), d.c_str(), d.c_str());
      std::fclose(f);
    }
    return d;
  }();
  return dir;
}

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string dir = tree();
  sv::FakeClock clock;
  sv::Environment env;
  sv::FakeProcessRunner runner;
  sv::MemoryConsoleOut out;
  sv::Context ctx(clock, env, runner, out);
  auto pair = sv::make_memory_line_pair();
  ctx.serial.driver.attach(std::move(pair.a));
  sv::fossil_init(ctx, 0, 6000);
  ctx.run.session_limits.req_list = dir + "/ok.lst";
  ctx.run.session_limits.max_requests = 50;
  sv::Session s;
  sv::RequestCallbacks cb;
  cb.send_file = [&dir](const std::string& path) {
    check(path.rfind(dir + "/pub/", 0) == 0);
    return 1;
  };
  cb.estimate_seconds = [](std::int64_t) { return 1; };
  cb.send_flow_files = [](char) { return 0; };
  const std::string line(reinterpret_cast<const char*>(data), size);
  sv::answer_request_line(ctx, s, line, 0, cb);
  for (const auto& call : runner.calls) {
    // '+' runs the list's own program; '$' the list's own command text with numbers.
    check(call.argv.at(0) == "MAGIC" || (call.argv.size() == 3 && call.argv[2].rfind("echo ", 0) == 0));
  }
  sv::fossil_deinit(ctx);
  return 0;
}
