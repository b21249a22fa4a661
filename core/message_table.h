#pragma once
// The numbered message texts, loaded from the language block behind the executable.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace sv {

constexpr int kMessageCount = 560;

struct MessageTable {
  // The whole block; the text pointers point into it.
  std::vector<std::uint8_t> block;
  std::array<const char*, kMessageCount> texts{};

  // Message n, or "" for a number the table does not hold.
  const char* get(int n) const {
    return (n >= 0 && n < kMessageCount && texts[static_cast<std::size_t>(n)])
               ? texts[static_cast<std::size_t>(n)]
               : "";
  }
  // Tests fill single messages without a block.
  void set_for_test(int n, const char* text) { texts.at(static_cast<std::size_t>(n)) = text; }
};

}  // namespace sv
