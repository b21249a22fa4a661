/*
 * Compiles the language source on first use, keeps the result for the life of the process and
 * installs it into each table passed in.
 */
#include "tests/support/english_messages.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/console_out.h"
#include "svutil/language_compiler.h"

namespace sv::test {

void install_english_messages(MessageTable& table) {
  // Compiled once; each table takes its own copy.
  static const LanguageData data = [] {
    std::ifstream in(SV_SOURCE_DIR "/svutil/lang/english.txt", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    MemoryConsoleOut out;
    CompiledLanguage lang;
    // A throw leaves the static uninitialised, so the next call compiles again.
    if (compile_language_source(ss.str(), "english.txt", 0, out, lang) != 0)
      throw std::runtime_error("the language source does not compile");
    return lang.data;
  }();
  table.install(data);
}

}  // namespace sv::test
