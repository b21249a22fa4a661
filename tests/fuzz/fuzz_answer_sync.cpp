// Arbitrary bytes from a caller into the answering machine: it ends with a verdict
// within its time limits, whatever arrives.
#include <cstdlib>

#include "session/sync.h"
#include "tests/fuzz/fuzz_session_line.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  sv::fuzz::Bench b(data, size);
  if (size > 0 && (data[0] & 1)) b.ctx.run.session_no_emsi = 1;
  if (size > 0 && (data[0] & 2)) b.ctx.run.session_no_wazoo = 1;
  if (size > 0 && (data[0] & 4)) b.ctx.settings.mail_mode = 1;
  sv::Session s;
  const std::int16_t r = sv::run_answer_sync(b.ctx, s);
  if (r < 0 || r > sv::kAnswerSyncExtrnMail + 1) std::abort();
  // TimeOut (20 s) after a TSYNC re-arm and the banner's sends bound the run.
  if (b.clock.monotonic_ms() > 130'000) std::abort();
  return 0;
}
