#pragma once
// The lists that configuration lines build entry by entry: macros, dial and modem-type
// translations, JanusOK/BiDiOK texts, alternate numbers, the callback list and the
// answer banners by caller ID.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/outbound/addresses.h"

namespace sv {

struct Context;

// Widths of the fixed fields (longer input is cut).
constexpr std::size_t kDialTextMax = 19;
constexpr std::size_t kModemTransTextMax = 49;
constexpr std::size_t kBidiOkTextMax = 29;
constexpr std::size_t kCallbackNumberMax = 79;
constexpr std::size_t kBannerCidIdMax = 79;

struct DialTranslation {
  std::string match;
  std::string prefix;
  std::string suffix;
  std::int16_t match_length = 0;
};

struct ModemTranslation {
  std::uint8_t modem_type = 0;
  std::string prefix;
  std::string suffix;
};

struct BidiOkEntry {
  std::string text;
};

struct AltNumberEntry {
  std::string number;
  std::string alternate;
};

struct CallbackEntry {
  std::string number;
  NetAddress address{};
};

struct BannerCid {
  std::string id;
  std::optional<std::string> text;  // none when the line had no text
};

// Each takes the keyword's argument. They print their own messages; nothing is returned.
void add_macro(Context& ctx, std::string_view arg);
void add_dial_translation(Context& ctx, std::string_view arg);
void add_modem_translation(Context& ctx, std::string_view arg);
void add_bidi_ok(Context& ctx, std::string_view arg);
void add_alt_number(Context& ctx, std::string_view arg);
// False when the address after the number cannot be read; nothing is added then.
bool add_callback_entry(Context& ctx, std::string_view arg);
void add_banner_cid(Context& ctx, std::string_view arg);

// The address of the first callback entry whose number is exactly the caller-ID text.
bool find_callback_entry(const Context& ctx, std::string_view caller_id, NetAddress& out);

}  // namespace sv
