// Feeds arbitrary modem output to the result-line reader and the CONNECT parser, as a
// modem (or whatever answers on the line) would send it: lines stay within their
// buffers, the classification never reads past a line, and the rate is what the text says.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/line/modem.h"
#include "core/line/serial.h"
#include "platform/clock.h"
#include "platform/console_out.h"
#include "platform/environment.h"
#include "platform/fossil_memory.h"
#include "platform/process.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  sv::FakeClock clock;
  sv::Environment env;
  sv::FakeProcessRunner runner;
  sv::MemoryConsoleOut out;
  sv::Context ctx(clock, env, runner, out);
  sv::Settings& s = ctx.settings;
  s.modem_responses = sv::default_modem_responses(false);
  s.baud = 38400;
  s.fax_in_dir = "fax";
  s.lock_baud_texts = {"/hst"};
  s.bidi_ok_list = {{"janus"}};
  s.no_filter = {"/v42"};

  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const sv::ConnectInfo info = sv::parse_connect_line(text);
  check(info.suffix.size() <= size);
  // A caller-ID line keeps only digits, and never more than its field holds.
  const std::string cid = sv::caller_id_from_line(text, "NMBR =");
  check(cid.size() <= 78 && cid.find_first_not_of("0123456789") == std::string::npos);
  // A number from the nodelist names a script only as a plain file name.
  if (const auto name = sv::dial_script_name(text))
    check(name->size() <= sv::kScriptNameMax && sv::plain_script_name(*name));

  auto pair = sv::make_memory_line_pair();
  std::string error;
  pair.b->open(clock, error);
  ctx.serial.driver.attach(std::move(pair.a));
  if (sv::fossil_init(ctx, 0, 6000) != sv::kDriverPresent) return 0;
  ctx.serial.driver.keyboard().open(-1, &clock, nullptr);
  pair.line->inbound[0].insert(pair.line->inbound[0].end(), data, data + size);

  for (int i = 0; i < 4; ++i) {
    const std::int16_t kind = sv::wait_modem_result(ctx, 200);
    const sv::ModemState& m = ctx.modem;
    check(m.modem_line.size() <= sv::kModemLineMax);
    check(m.last_modem_response.size() <= sv::kModemLineMax);
    check(m.connect_line.size() <= sv::kModemLineMax);
    check(m.connect_suffix.size() <= sv::kModemLineMax);
    check(m.modem_line.find('\r') == std::string::npos && m.modem_line.find('\n') == std::string::npos);
    if (kind == sv::kModemConnect && m.modem_line.rfind("CONNECT", 0) == 0)
      check(m.connect_line == m.modem_line);
  }
  sv::fossil_deinit(ctx);
  return 0;
}
