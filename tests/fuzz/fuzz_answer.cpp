// Feeds arbitrary modem output after a ring to the answering code, as a modem (or whatever
// answers on the line) would send it with its caller-ID lines: the caller ID holds digits
// only and stays within its field, the text the acceptance rules read within its buffer.
// The same bytes also go through the cost-log template expansion, as a sysop's template.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/line/modem.h"
#include "core/line/serial.h"
#include "core/mailer/calls.h"
#include "core/mailer/statistics.h"
#include "platform/fossil_memory.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  sv::SessionFigures f;
  f.system = "2:241/5";
  const std::string expanded = sv::expand_cost_template(text, f);
  // No code writes more than the widest field and the longest number or text.
  check(expanded.size() <= size * (sv::kMaxTemplateWidth + 24));

  sv::FakeClock clock;
  sv::Environment env;
  sv::FakeProcessRunner runner;
  sv::MemoryConsoleOut out;
  sv::Context ctx(clock, env, runner, out);
  sv::Settings& s = ctx.settings;
  s.modem_responses = sv::default_modem_responses(false);
  s.baud = 38400;
  s.answer = "ATA|";
  s.reject = "ATH1|";
  s.modem_cid = "NMBR =";
  s.conditional_polls[0].cid_text = "555";
  s.conditional_poll_count = 1;
  s.callbacks.push_back({"5551234", sv::NetAddress{2, 241, 5, 0, nullptr}});

  auto pair = sv::make_memory_line_pair();
  std::string error;
  pair.b->open(clock, error);
  ctx.serial.driver.attach(std::move(pair.a));
  if (sv::fossil_init(ctx, 0, 6000) != sv::kDriverPresent) return 0;
  ctx.serial.driver.keyboard().open(-1, &clock, nullptr);
  const std::string ring = "\r\nRING\r\n";
  pair.line->inbound[0].insert(pair.line->inbound[0].end(), ring.begin(), ring.end());
  pair.line->inbound[0].insert(pair.line->inbound[0].end(), data, data + size);

  sv::handle_incoming(ctx, 0);
  const std::string& id = ctx.mailer.caller_id;
  check(id.size() <= 78 && id.find_first_not_of("0123456789") == std::string::npos);
  check(ctx.modem.last_modem_response.size() <= sv::kModemResponseMax);
  sv::fossil_deinit(ctx);
  return 0;
}
