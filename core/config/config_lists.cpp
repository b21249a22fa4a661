/*
 * Turns the argument text of list keywords into entries appended to vectors in ctx.settings, or
 * for macros into one of nine slots. The builders peel words off a string_view with the blank
 * helpers of config_syntax and append an entry as their last step, so a refused line leaves the
 * lists unchanged. Entries keep the order they were read in, and find_callback_entry depends on
 * that: the earliest match wins.
 */
#include "core/config/config_lists.h"

#include <cctype>
#include <cstdlib>

#include "core/config/config_syntax.h"
#include "core/context.h"
#include "core/lang/message_ids.h"
#include "core/text.h"

namespace sv {

namespace {

std::string cut(std::string_view s, std::size_t width) { return std::string(s.substr(0, std::min(s.size(), width))); }

// The characters up to a blank or one of the stop characters.
std::string_view take_until(std::string_view s, std::string_view stops) {
  std::size_t i = 0;
  while (i < s.size() && !is_blank(s[i]) && stops.find(s[i]) == std::string_view::npos) ++i;
  return s.substr(0, i);
}

// The leading decimal number (blanks and a sign allowed), saturated to int32.
long leading_number(std::string_view s) {
  return static_cast<long>(read_decimal(s, {.max = INT32_MAX, .blanks = true, .sign = true}).value);
}

// prefix[/suffix] up to a blank.
void split_affixes(std::string_view s, std::size_t width, std::string& prefix, std::string& suffix) {
  // "00/,5 x" gives prefix "00" and suffix ",5". A blank ends the prefix, so "00 /5" has no
  // suffix; later slashes belong to the suffix.
  std::string_view p = take_until(s, "/");
  prefix = cut(p, width);
  s.remove_prefix(p.size());
  if (!s.empty() && s[0] == '/') suffix = cut(take_until(s.substr(1), ""), width);
}

}  // namespace

void add_macro(Context& ctx, std::string_view arg) {
  const long n = leading_number(arg);
  if (n < 1 || n > 9) {
    ctx.print("%s %d %s\n", ctx.msg(msg::kMacroNumber) /* Macro number */, static_cast<int>(n), ctx.msg(msg::kOutRange19) /* is out of range 1-9. */);
    return;
  }
  std::string text;
  // next_word yields all text after the number, inner blanks included: "3 ATZ|" puts "ATZ" and a
  // CR in slot 2. A number alone stores an empty string, not nullopt.
  for (char c : next_word(skip_blanks(arg))) {
    if (c == '\n' || c == '\0') break;
    text += c == '|' ? '\r' : c;
  }
  ctx.settings.macros[static_cast<std::size_t>(n - 1)] = std::move(text);
}

void add_dial_translation(Context& ctx, std::string_view arg) {
  arg = skip_blanks(arg);
  // Such an argument can arrive: read_config_line turns ";;" after a blank into a single ';'.
  if (arg.empty() || arg[0] == ';') return;
  DialTranslation d;
  std::string_view match = first_word(arg);
  d.match = cut(match, kDialTextMax);
  // Taken after the cut, so it is the stored length and at most 19.
  d.match_length = static_cast<std::int16_t>(d.match.size());
  split_affixes(next_word(arg), kDialTextMax, d.prefix, d.suffix);
  ctx.settings.dial_translations.push_back(std::move(d));
}

void add_modem_translation(Context& ctx, std::string_view arg) {
  arg = skip_blanks(arg);
  if (arg.empty() || arg[0] == ';') return;
  ModemTranslation m;
  // Keeps the low byte, so 300 is stored as 44.
  m.modem_type = static_cast<std::uint8_t>(leading_number(arg) & 0xff);
  split_affixes(next_word(arg), kModemTransTextMax, m.prefix, m.suffix);
  ctx.settings.modem_translations.push_back(std::move(m));
}

void add_bidi_ok(Context& ctx, std::string_view arg) {
  arg = skip_blanks(arg);
  if (arg.empty() || arg[0] == ';') return;
  ctx.settings.bidi_ok_list.push_back(BidiOkEntry{cut(first_word(arg), kBidiOkTextMax)});
}

void add_alt_number(Context& ctx, std::string_view arg) {
  arg = skip_blanks(arg);
  std::string_view number = first_word(arg);
  if (number.empty()) {
    ctx.print_msg(msg::kPrimaryNumberMissingAltNumber);
    return;
  }
  std::string_view alternate = next_word(arg);
  while (!alternate.empty() && is_blank(alternate.back())) alternate.remove_suffix(1);
  if (alternate.empty()) {
    ctx.print_msg(msg::kAlternateNumberMissingAltNumber);
    return;
  }
  ctx.settings.alt_numbers.push_back(AltNumberEntry{std::string(number), std::string(alternate)});
}

bool add_callback_entry(Context& ctx, std::string_view arg) {
  while (!arg.empty() && arg[0] == ' ') arg.remove_prefix(1);
  if (arg.empty()) return true;
  // Splits at spaces alone, unlike the blank helpers: a tab after the number stays part of it.
  // Without a space the number takes the whole argument and the address text is empty.
  const std::size_t space = arg.find(' ');
  std::string_view number = arg.substr(0, space);
  std::string_view rest = space == std::string_view::npos ? std::string_view() : arg.substr(space);
  while (!rest.empty() && rest[0] == ' ') rest.remove_prefix(1);
  CallbackEntry e;
  e.number = cut(number, kCallbackNumberMax);
  // An entry without a readable address would call back a node nobody named.
  if (parse_address_domain(ctx, rest, e.address) <= 0) return false;
  ctx.settings.callbacks.push_back(std::move(e));
  return true;
}

void add_banner_cid(Context& ctx, std::string_view arg) {
  BannerCid b;
  std::string_view id = arg.substr(0, arg.size() - skip_to_blank(arg).size());
  b.id = cut(id, kBannerCidIdMax);
  // Skips the uncut id, so the tail of an overlong id does not leak into the text.
  b.text = dup_arg(arg.substr(id.size()));
  ctx.settings.banner_cids.push_back(std::move(b));
}

bool find_callback_entry(const Context& ctx, std::string_view caller_id, NetAddress& out) {
  for (const auto& e : ctx.settings.callbacks) {
    if (e.number == caller_id) {
      // out is written on a match alone; the caller's value survives a false return.
      out = e.address;
      return true;
    }
  }
  return false;
}

}  // namespace sv
