#pragma once
// Small text helpers shared by the readers of configuration, lists and the wire. Case is
// folded for ASCII letters only, whatever the locale: every text the system compares this
// way (keywords, file names, wire words, passwords) is ASCII.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace sv {

// Equal, case ignored.
bool iequal(std::string_view a, std::string_view b);
// Whether text begins with prefix, case ignored (an empty prefix begins every text).
bool istarts_with(std::string_view text, std::string_view prefix);
// Whether text ends with suffix, case ignored.
bool iends_with(std::string_view text, std::string_view suffix);
// The order of a and b with letters folded to lower case: below 0, 0 or above 0.
int icompare(std::string_view a, std::string_view b);

// The value of a hexadecimal digit, or -1. The wire codecs that speak lowercase hex only
// pass upper_ok false, so an uppercase digit there is a fault, as their peers treat it.
int hex_digit_value(int c, bool upper_ok = true);

// What a decimal number may look like where it is read. The readers of the system differ
// only in these; none of them wraps.
struct DecimalRules {
  // The largest magnitude; a number with more digits stops there (saturated). At most
  // INT64_MAX.
  std::uint64_t max = 0xFFFFFFFFu;
  // Blanks before the number (space, tab, CR, LF, VT, FF) are skipped.
  bool blanks = false;
  // One '+' or '-' may come before the digits.
  bool sign = false;
  // Nothing may follow the digits.
  bool whole = false;
};

struct Decimal {
  bool ok = false;         // digits were read and, with whole, nothing followed them
  bool negative = false;   // a '-' came before them
  bool saturated = false;  // there were more digits than max holds: the magnitude is max
  std::int64_t value = 0;  // the number with its sign; 0 when not ok
  std::size_t end = 0;     // where the digits end in the text; 0 when not ok
};

// The decimal number at the start of text.
Decimal read_decimal(std::string_view text, DecimalRules rules = {});

}  // namespace sv
