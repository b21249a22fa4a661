// Types arbitrary bytes at the Hayes interpreter, as a host (or a script gone wrong)
// would: commands never grow past their limit, what it asks of the line stays within
// the line's state, and its output for the host stays bounded per command line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/fossil_hayes.h"

namespace {

class FakeLine final : public sv::HayesLine {
 public:
  bool dialling() const override { return dialling_; }
  void abandon_dial() override { dialling_ = false; }
  void hang_up() override { stands_ = dialling_ = false; }
  bool answer() override {
    if (!ringing_) return false;
    ringing_ = false;
    stands_ = true;
    return true;
  }
  bool call_stands() const override { return stands_; }
  void dial(const std::string& target) override {
    if (target.size() > sv::HayesInterpreter::kCommandMax) std::abort();
    dialling_ = true;
  }
  std::string address() const override { return "127.0.0.1:60179"; }
  bool dialling_ = false, stands_ = false, ringing_ = true;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FakeLine line;
  sv::HayesInterpreter hayes(line, 0);
  std::int64_t now = 0;
  for (std::size_t i = 0; i < size; ++i) {
    const std::size_t before = hayes.to_host().size();
    if (hayes.online()) {
      hayes.online_data(data + i, 1, now);
      now += data[i] & 0x3F;
      hayes.check_escape(now + 2000);
    } else {
      hayes.command_byte(data[i]);
    }
    // One byte typed says at most what a full command line of information commands says.
    if (hayes.to_host().size() - before > sv::HayesInterpreter::kCommandMax * 64) std::abort();
    if (line.dialling_ && (data[i] & 0x80)) {
      line.dialling_ = false;
      line.stands_ = true;
      hayes.connected(now);
    }
    hayes.to_host().consume(hayes.to_host().size() / 2);
  }
  return 0;
}
