/*
 * Compares text with ASCII letters folded and reads decimal numbers that saturate instead of
 * wrapping. The prefix and suffix tests cut a view and leave the comparison to iequal, which folds
 * bytes as icompare does. Nothing here allocates or keeps state between calls.
 */
#include "core/text.h"

#include <algorithm>
#include <cstddef>

namespace sv {

namespace {

constexpr char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

constexpr bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

}  // namespace

bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (fold(a[i]) != fold(b[i])) return false;
  return true;
}

bool istarts_with(std::string_view text, std::string_view prefix) {
  // The size test must come first: substr would shorten the view silently.
  return text.size() >= prefix.size() && iequal(text.substr(0, prefix.size()), prefix);
}

bool iends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && iequal(text.substr(text.size() - suffix.size()), suffix);
}

int icompare(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    // Unsigned, so bytes from 0x80 up sort after ASCII whether or not char is signed.
    const auto x = static_cast<unsigned char>(fold(a[i]));
    const auto y = static_cast<unsigned char>(fold(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

int hex_digit_value(int c, bool upper_ok) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (upper_ok && c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Decimal read_decimal(std::string_view text, DecimalRules rules) {
  constexpr std::uint64_t kLargest = static_cast<std::uint64_t>(INT64_MAX);
  // The cap at INT64_MAX lets the magnitude be negated below without overflow.
  const std::uint64_t max = std::min(rules.max, kLargest);
  std::size_t i = 0;
  if (rules.blanks)
    while (i < text.size() && is_blank(text[i])) ++i;
  bool negative = false;
  if (rules.sign && i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  const std::size_t first = i;
  std::uint64_t magnitude = 0;
  bool saturated = false;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const auto digit = static_cast<std::uint64_t>(text[i] - '0');
    // Tested before multiplying; digit > max keeps max - digit from wrapping. With max 255, "256"
    // has magnitude 25 at the 6, and 25 > 249 / 10 = 24 saturates. Later digits are still
    // consumed, so end lies past them.
    if (saturated || digit > max || magnitude > (max - digit) / 10) {
      saturated = true;
      magnitude = max;
    } else {
      magnitude = magnitude * 10 + digit;
    }
  }
  Decimal d;
  // A lone sign or blanks alone fail here, leaving end 0.
  if (i == first || (rules.whole && i != text.size())) return d;
  d.ok = true;
  d.negative = negative;
  d.saturated = saturated;
  d.value = negative ? -static_cast<std::int64_t>(magnitude) : static_cast<std::int64_t>(magnitude);
  d.end = i;
  return d;
}

}  // namespace sv
