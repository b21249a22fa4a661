// Drives the readers of the event file and of the compiled schedule file with arbitrary
// input: they must stay in bounds, and whatever they accept must encode to records that
// read back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/schedule/events.h"
#include "core/schedule/scheduler.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The same bytes as an event line ...
  const std::string text(reinterpret_cast<const char*>(data), size);
  sv::EventRecord e;
  sv::EventParse r = sv::parse_event_text(text, e);
  if (r.ok) {
    check(e.start_minute >= 0 && e.start_minute <= 1440);
    check(e.length >= 0 && e.length <= 1440);
    check(e.name.size() <= 31 && e.extra_text.size() <= 31);
    auto bytes = sv::encode_event(e);
    check(bytes.size() == sv::EventRecord::kSize);
    auto back = sv::decode_event(bytes.data(), bytes.size());
    check(back && *back == e);
  } else {
    check(r.message != 0);
  }

  // ... and as a compiled schedule file.
  const std::vector<std::uint8_t> file(data, data + size);
  sv::DecodedSchedule d;
  if (sv::decode_schedule(file, d) == sv::ScheduleFault::none) {
    check(d.events.size() <= static_cast<std::size_t>(sv::kMaxEvents));
    auto again = sv::encode_schedule(d.today, d.events);
    check(again.size() == file.size());
    sv::DecodedSchedule d2;
    check(sv::decode_schedule(again, d2) == sv::ScheduleFault::none);
    check(d2.events == d.events);
  }
  return 0;
}
