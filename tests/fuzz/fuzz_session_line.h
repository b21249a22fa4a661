#pragma once
// A line for the session fuzz targets: the remote sends the fuzzer's bytes, takes
// whatever we send, and keeps its carrier until the fake clock reaches a limit.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "core/context.h"
#include "core/line/serial.h"
#include "platform/clock.h"
#include "platform/console_out.h"
#include "platform/environment.h"
#include "platform/fossil_driver.h"
#include "platform/process.h"

namespace sv::fuzz {

class BytesLine final : public FossilBackend {
 public:
  BytesLine(Clock& clock, const std::uint8_t* data, std::size_t size, std::int64_t carrier_ms)
      : clock_(clock), data_(reinterpret_cast<const char*>(data), size), carrier_ms_(carrier_ms) {}
  bool open(Clock&, std::string&) override { return true; }
  void close() override {}
  std::size_t read(std::uint8_t* buf, std::size_t n) override {
    // A few bytes at a time, so the machines see the input arrive in pieces.
    const std::size_t k = std::min({n, data_.size() - at_, std::size_t{7}});
    std::memcpy(buf, data_.data() + at_, k);
    at_ += k;
    return k;
  }
  std::size_t write(const std::uint8_t*, std::size_t n) override { return n; }
  bool carrier() override { return clock_.monotonic_ms() < carrier_ms_; }
  bool uses_stdin() const override { return true; }  // no keyboard
  std::string name() const override { return "fuzz"; }

 private:
  Clock& clock_;
  std::string data_;
  std::size_t at_ = 0;
  std::int64_t carrier_ms_;
};

// A context whose line carries the bytes; our address 2:999/3.
struct Bench {
  Bench(const std::uint8_t* data, std::size_t size, std::int64_t carrier_ms = 130'000)
      : ctx(clock, env, runner, out) {
    ctx.serial.driver.attach(std::make_unique<BytesLine>(clock, data, size, carrier_ms));
    fossil_init(ctx, 0, 6000);
    ctx.settings.own_addresses[0] = {2, 999, 3, 0, nullptr};
    ctx.settings.own_address_count = 1;
    ctx.settings.real_address = ctx.settings.own_addresses[0];
    ctx.settings.extrn_mail_texts = {"UUCP", "AAB"};
    ctx.settings.extrn_mail_levels = {50, 51};
    ctx.run.version_text = "SV 2.60QR";
  }
  FakeClock clock;
  Environment env;
  FakeProcessRunner runner;
  MemoryConsoleOut out;
  Context ctx;
};

}  // namespace sv::fuzz
