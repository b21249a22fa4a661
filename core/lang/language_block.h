#pragma once
// The language block behind the executable: messages, key tables, product names and the
// bytes terminal mode sends for keys. svutil writes it; the mailer reads it at start-up.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sv {

// The four bytes that end an executable carrying a block, behind its 16-bit length.
constexpr std::array<std::uint8_t, 4> kLanguageTrailer = {0x66, 0x19, 0x12, 0x20};
constexpr std::size_t kLanguageTrailerSize = 6;
// The length in the trailer is 16 bits wide.
constexpr std::size_t kMaxLanguageBlock = 0xFFFF;

// A key and the command it invokes (FDxxh terminal mode, FExxh mailer mode). Keys are
// PC keyboard codes: a character key is its character (high byte 0), any other key
// its scan code in the high byte (low byte 0).
struct KeyBinding {
  static constexpr std::size_t kSize = 4;
  std::uint16_t command = 0;
  std::uint16_t key = 0;
  bool operator==(const KeyBinding&) const = default;
};

struct KeyTable {
  std::vector<KeyBinding> records;
  bool operator==(const KeyTable&) const = default;
};

// What terminal mode sends to the remote for a key (any byte, NUL included).
struct KeySequence {
  static constexpr std::size_t kHeaderSize = 3;
  std::uint16_t key = 0;
  std::string bytes;
  bool operator==(const KeySequence&) const = default;
};

// Everything a block carries, as plain values.
struct LanguageData {
  std::vector<std::string> messages;
  KeyTable terminal_keys;
  KeyTable mailer_keys;
  // The name of every product code that has none of its own.
  std::string default_product = "Unknown";
  // One entry per product code; an empty entry is a code shown by the default name.
  std::vector<std::string> product_names;
  std::vector<KeySequence> key_sequences;
  bool operator==(const LanguageData&) const = default;
};

// Reads a block (the bytes before the trailer). Every count, size, text position and
// terminating NUL is checked against the block's own size, and the sections must fill
// the block exactly; a block that fails any check is refused (nullopt). The message
// count is not judged here.
std::optional<LanguageData> read_language_block(const std::uint8_t* data, std::size_t size);

// The message count stored at the start of a block; nullopt when it is too short.
std::optional<std::uint16_t> language_block_message_count(const std::uint8_t* data,
                                                          std::size_t size);

}  // namespace sv
