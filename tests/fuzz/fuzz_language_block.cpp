// Drives the language block reader with arbitrary bytes, as a damaged or foreign
// executable would hand them over: the reader must stay in bounds, and every block it
// accepts must write back to the same bytes' meaning and install cleanly.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/lang/language_block.h"
#include "core/lang/message_table.h"
#include "svutil/language_compiler.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto block = sv::read_language_block(data, size);
  if (!block) return 0;
  // Texts that entries share are written once per entry, so a rewrite may outgrow a
  // block; when it fits, it reads back the same (code 0 always gets a text of its own).
  if (const auto again = sv::write_language_block(*block)) {
    const auto back = sv::read_language_block(again->bytes.data(), again->bytes.size());
    auto expected = *block;
    if (!expected.product_names.empty() && expected.product_names[0].empty())
      expected.product_names[0] = expected.default_product;
    check(back.has_value() && *back == expected);
  }

  sv::MessageTable table;
  table.install(*block);
  for (int n = 0; n < sv::kMessageCount; ++n) (void)sv::printf_conversions(table.get(n));
  (void)sv::first_conversion_mismatch(block->messages);
  return 0;
}
