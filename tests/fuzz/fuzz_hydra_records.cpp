// Drives the readers of what a Hydra remote sends inside packets: the INIT texts and the
// option names in them, the FINFO text with the name that becomes a local file, the
// position and RPOS records and the device packets. Nothing reads out of bounds, a name
// that is accepted is a single plain component, and option texts read back as they were
// written.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/remote_input.h"
#include "session/transfer/hydra_codec.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t* p = data + 1;
  const std::size_t n = size - 1;
  const std::string_view text(reinterpret_cast<const char*>(p), n);
  switch (data[0] % 5) {
    case 0: {
      sv::HydraInit init;
      if (sv::hydra_parse_init(p, n, init)) {
        check(init.prefix.size() <= sv::kHydraMaxPrefix);
        check((init.can & ~0x7ffu) == 0 && (init.wants & ~0x7ffu) == 0);
        check(sv::hydra_negotiate(0, init.can, init.wants) <= sv::kHydraNegotiable);
        (void)sv::hydra_app_info_text(init.app_info);
        (void)sv::hydra_revision_date(init.revision);
      }
      break;
    }
    case 1: {
      std::uint32_t bits = sv::hydra_options_from_text(text);
      check(sv::hydra_options_from_text(sv::hydra_options_to_text(bits)) == bits);
      break;
    }
    case 2: {
      auto f = sv::hydra_parse_finfo(p, n);
      if (f.ok) {
        check(!f.info.name.empty());
        const std::string safe = sv::inbound_name(f.info.name);
        check(!safe.empty() && safe != "." && safe != ".." && safe.size() <= sv::kMaxInboundName);
        check(safe.find_first_of("/\\:") == std::string::npos);
      }
      break;
    }
    case 3: {
      if (auto d = sv::hydra_get_devdata(p, n)) {
        check(d->device.size() <= 3);
        check(d->payload.data() >= reinterpret_cast<const char*>(p) &&
              d->payload.data() + d->payload.size() <= reinterpret_cast<const char*>(p + n));
        std::string shown = sv::remote_text(d->payload);
        for (char c : shown) {
          const auto u = static_cast<unsigned char>(c);
          check(u >= 0x20 && u != 0x7f && (u < 0x80 || u > 0x9f));
        }
      }
      break;
    }
    default: {
      if (auto r = sv::hydra_get_rpos(p, n)) check(r->block >= 0 && r->block <= 0xffff);
      (void)sv::hydra_get_pos(p, n);
      break;
    }
  }
  return 0;
}
