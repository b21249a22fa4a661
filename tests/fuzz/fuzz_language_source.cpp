// Drives svutil's language compiler with arbitrary sources: it must stay within its
// capacities, and every source it accepts must give a block that the mailer's reader
// takes back as the same data.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/lang/language_block.h"
#include "platform/console_out.h"
#include "svutil/language_compiler.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte chooses the key letter form (a letter) or the plain form.
  const char key = static_cast<char>(data[0]);
  const std::string source(reinterpret_cast<const char*>(data + 1), size - 1);
  sv::MemoryConsoleOut out;
  sv::CompiledLanguage lang;
  const int rc = sv::compile_language_source(source, "fuzz.txt", (key >= 'A' && key <= 'Z') ? key : 0, out, lang);
  if (rc != 0) {
    check(rc == sv::kSvutilBadSource || rc == sv::kSvutilNoMemory);
    return 0;
  }
  check(lang.data.messages.size() <= sv::kMaxMessages);
  check(lang.data.product_names.size() == sv::kProductCodes);
  if (const auto image = sv::write_language_block(lang.data)) {
    const auto back = sv::read_language_block(image->bytes.data(), image->bytes.size());
    check(back.has_value());
    check(back->messages == lang.data.messages);
    check(back->terminal_keys == lang.data.terminal_keys && back->mailer_keys == lang.data.mailer_keys);
    check(back->key_sequences == lang.data.key_sequences);
  }
  return 0;
}
