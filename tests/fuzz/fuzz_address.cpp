// Drives the address readers with arbitrary texts, as a remote's handshake would: the
// readers must stay in bounds, intern only sound domain names, and every address they
// accept must format to a text that reads back as the same address.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/outbound/addresses.h"
#include "core/context.h"
#include "platform/clock.h"
#include "platform/console_out.h"
#include "platform/environment.h"
#include "platform/process.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void check_domain(const sv::Context& ctx, const sv::NetAddress& a) {
  if (!a.domain) return;
  check(ctx.domains.index_of(a.domain) >= 0);
  check(sv::valid_domain_text(a.domain) || ctx.domains.find_by_pointer(a.domain)->abbrev.size() > 0);
}

void round_trip(sv::Context& ctx, const sv::NetAddress& a) {
  const std::string text = sv::format_address(ctx, a);
  sv::NetAddress b;
  check(sv::parse_address_domain(ctx, text, b) > 0);
  check(b.zone == a.zone && b.net == a.net && b.node == a.node && b.point == a.point);
  check(b.domain == a.domain);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  sv::FakeClock clock;
  sv::Environment env = sv::Environment::from_list({});
  sv::FakeProcessRunner runner;
  sv::MemoryConsoleOut out;
  sv::Context ctx(clock, env, runner, out);
  ctx.settings.hold = "/spool/out\\";
  sv::add_domain(ctx, "fidonet fido");
  sv::add_domain_kludge(ctx, "3 fidonet");

  const std::string_view text(reinterpret_cast<const char*>(data), size);

  sv::NetAddress a;
  std::string domain_text;
  sv::parse_address(ctx, text, a, domain_text);
  check(domain_text.size() <= sv::kMaxDomainText);
  check(a.domain == nullptr);

  if (sv::parse_address_domain(ctx, text, a) > 0) {
    check_domain(ctx, a);
    // A zone of 0 is written without its zone part and reads back with the main zone.
    if (ctx.settings.own_addresses[0].zone == 0 || a.zone != 0) round_trip(ctx, a);
  }

  const sv::NodeNameLookup no_names = [](sv::Context&, std::string_view, sv::NetAddress&) {};
  if (sv::parse_address_or_name(ctx, text, a, no_names) != 0) {
    check_domain(ctx, a);
    const auto dir = sv::get_outbound_dir(ctx, a);
    if (dir) check(dir->find("..") == std::string::npos);
    (void)sv::make_outbound_name(a);
  }
  (void)sv::find_domain_by_outbound(ctx, text);
  check(ctx.domains.size() <= sv::kMaxDomains);
  return 0;
}
