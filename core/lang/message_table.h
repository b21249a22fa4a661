#pragma once
// The numbered message texts, loaded from the language block behind the executable,
// with the key tables, product names and key sequences that travel with them.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "core/lang/language_block.h"

namespace sv {

constexpr int kMessageCount = 560;

struct Context;

struct MessageTable {
  MessageTable() = default;
  // Texts set for a test stay where they are; loaded texts and the table in force
  // follow the copy.
  MessageTable(const MessageTable& other);
  MessageTable& operator=(const MessageTable& other);
  MessageTable(MessageTable&& other) noexcept;
  MessageTable& operator=(MessageTable&& other) noexcept;

  // The loaded texts; the text pointers point into them.
  std::vector<std::string> loaded;
  std::array<const char*, kMessageCount> texts{};

  KeyTable terminal_key_table;
  KeyTable mailer_key_table;
  // The table translate_key searches; none until a mode installs one.
  const KeyTable* active_key_table = nullptr;
  // The name of every product code (those without a name of their own read the default).
  std::vector<std::string> product_names;
  std::vector<KeySequence> key_sequences;

  // Message n, or "" for a number the table does not hold.
  const char* get(int n) const {
    return (n >= 0 && n < kMessageCount && texts[static_cast<std::size_t>(n)])
               ? texts[static_cast<std::size_t>(n)]
               : "";
  }
  // Tests fill single messages without a block.
  void set_for_test(int n, const char* text) { texts.at(static_cast<std::size_t>(n)) = text; }

  // Takes over the contents of a block that passed its checks.
  void install(LanguageData data);

 private:
  void repoint(const MessageTable& from);
};

// The argument kinds a printf format consumes, one letter per argument: 'i' int (and
// anything promoted to it), 'l' long, 'q' long long, 'z' size, 'f' double, 's' string,
// 'p' pointer; '?' for a directive that must never be used (%n, positional arguments,
// an unknown or unfinished conversion).
std::string printf_conversions(const char* format);

// The first message whose conversions differ from those of the delivered catalogue,
// or -1 when all agree.
int first_conversion_mismatch(const std::vector<std::string>& messages);

// Reads the language block from the end of the running executable and installs it.
// Any failure writes a fixed text to the error output and ends with exit code 250.
void load_language_block(Context& ctx, const std::string& argv0);

}  // namespace sv
