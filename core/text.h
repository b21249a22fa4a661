#pragma once
// Small text helpers shared by the readers of configuration, lists and the wire.
#include <string_view>

namespace sv {

// Equal, case ignored (ASCII letters).
bool iequal(std::string_view a, std::string_view b);

// The value of a hexadecimal digit, or -1. The wire codecs that speak lowercase hex only
// pass upper_ok false, so an uppercase digit there is a fault, as their peers treat it.
int hex_digit_value(int c, bool upper_ok = true);

}  // namespace sv
