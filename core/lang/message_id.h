#pragma once
// A message named by its number, as a type: a use of a message with printf arguments is
// checked when it is compiled against the conversions the delivered text has, so a
// wrong argument cannot reach a format. The id still converts to its number wherever a
// plain number is wanted.
#include <cstddef>
#include <string_view>
#include <type_traits>

#include "core/lang/message_conversions.h"

namespace sv {

template <int N>
struct MessageId {
  static constexpr int value = N;
  constexpr operator int() const { return N; }
};

namespace detail {

// The conversion kind an argument fits, in the letters of printf_conversions.
template <class T>
constexpr char argument_kind() {
  using U = std::remove_cv_t<std::decay_t<T>>;
  if constexpr (std::is_same_v<U, const char*> || std::is_same_v<U, char*>) return 's';
  else if constexpr (std::is_enum_v<U>) return sizeof(U) <= sizeof(int) ? 'i' : '?';
  else if constexpr (std::is_integral_v<U> && sizeof(U) <= sizeof(int)) return 'i';
  else if constexpr (std::is_integral_v<U> && sizeof(U) == sizeof(long)) return 'l';
  else if constexpr (std::is_floating_point_v<U>) return 'f';
  else if constexpr (std::is_pointer_v<U>) return 'p';
  else return '?';
}

// On this machine a long, a long long, a size_t and a pointer difference have one width.
constexpr bool kind_fits(char want, char got) {
  if (want == got) return true;
  if (got == 'l') return want == 'q' || want == 'z' || want == 'j' || want == 't';
  return false;
}

template <int N, class... A>
constexpr bool message_arguments_fit() {
  constexpr std::string_view want = kDeliveredConversions[N];
  constexpr char got[] = {argument_kind<A>()..., '\0'};
  if (want.size() != sizeof...(A)) return false;
  for (std::size_t i = 0; i < want.size(); ++i)
    if (!kind_fits(want[i], got[i])) return false;
  return true;
}

}  // namespace detail

}  // namespace sv
