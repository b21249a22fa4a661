// The configuration keywords: one table row per keyword, each with its handler.
#include <cctype>
#include <cstdint>
#include <limits>

#include "core/config/config_lists.h"
#include "core/config/config_syntax.h"
#include "core/context.h"
#include "core/schedule/events.h"
#include "core/log/log.h"
#include "core/line/rates.h"
#include "core/lang/message_ids.h"
#include "core/text.h"

namespace sv {

namespace {

using R = KeywordResult;

// --- Reading numbers --------------------------------------------------------------------

struct Number {
  // Handlers that allow a missing number look at this; read_numbers stops on it.
  bool present = false;   // the text began with a number
  std::int64_t value = 0; // saturated far outside every field's range
  std::string_view rest;  // the text after the number
};

// Far outside every field, yet a field's scale (x 60, x 100) cannot overflow it.
constexpr std::uint64_t kNumberMax = 1'000'000'000'000;

// A decimal number at the start (leading blanks and a sign allowed).
Number read_number(std::string_view s) {
  // The blanks go first because d.end counts from the text given to read_decimal, and rest is cut
  // from that same text.
  s = skip_blanks(s);
  const Decimal d = read_decimal(s, {.max = kNumberMax, .sign = true});
  return Number{d.ok, d.value, s.substr(d.end)};
}

// The numbers of a "%d %d"-like argument, in order, up to the first that is missing.
std::vector<std::int64_t> read_numbers(std::string_view s, std::size_t max) {
  // For "10 20 x" with max 2 or more the result is 10 and 20. An empty result means that the
  // argument does not begin with a number, and the size tells a handler whether the optional
  // second value was given.
  std::vector<std::int64_t> out;
  while (out.size() < max) {
    Number n = read_number(s);
    if (!n.present) break;
    out.push_back(n.value);
    s = n.rest;
  }
  return out;
}

// Tells whether a value can be stored in a field of type T without change. The comparison is made
// in 64 signed bits, so it holds for the 16-bit and 32-bit types used here, signed or not, but
// would not for an unsigned 64-bit one.
template <typename T>
constexpr bool fits(std::int64_t v) {
  return v >= std::numeric_limits<T>::min() && v <= std::numeric_limits<T>::max();
}

std::string upper_case(std::string s) {
  // toupper is undefined for negative values, which a plain char from 80h on may have; hence the
  // cast.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A refusal for a line past the capacity of its list.
R list_full(Context& ctx, const ConfigLine& line, const char* what, std::size_t capacity) {
  // Handlers call this before they add to a list, so the entries already there stay as they are.
  // R::reported says that the message has been printed.
  ctx.print("%s line %d: no room for more than %zu %s; line ignored.\n", line.path.c_str(), line.line_number,
            capacity, what);
  return R::reported;
}

// The report of a refused line that holds a secret: the value is not shown.
R report_secret_line(Context& ctx, const ConfigLine& line) {
  ConfigLine shown = line;
  // What stands before the argument is kept. If line is "BossPwd abc" and arg is "abc", 11 - 3 = 8
  // characters stay and the stars follow. An argument longer than the line would make the
  // subtraction wrap, so keep is then 0 and nothing of the line is shown.
  const std::size_t keep = line.line.size() >= line.arg.size() ? line.line.size() - line.arg.size() : 0;
  // The copy is changed and not the line itself, which the caller still holds as const.
  shown.line = line.line.substr(0, keep) + "********";
  report_config_line(ctx, shown);
  return R::reported;
}

// --- Generic handlers -------------------------------------------------------------------

template <auto F>
R flag(Context& ctx, const ConfigLine&) {
  // The argument is not looked at: the keyword alone sets the field to 1, and repeating it changes
  // nothing.
  ctx.settings.*F = 1;
  return R::ok;
}

// Stores a plain number in the field F of the settings. The range comes from the type of the field
// itself, so a value of 70000 is refused for a 16-bit field and accepted for a 32-bit one.
// Changing a field's type in Settings changes what its keyword accepts.
template <auto F>
R number(Context& ctx, const ConfigLine& line) {
  using T = std::remove_reference_t<decltype(ctx.settings.*F)>;
  const Number n = read_number(line.arg);
  if (!fits<T>(n.value)) return R::illegal;
  ctx.settings.*F = static_cast<T>(n.value);
  return R::ok;
}

// Stores the argument as text, in place of what an earlier line gave: for these keywords the last
// line counts, unlike first_only.
template <auto F>
R text(Context& ctx, const ConfigLine& line) {
  ctx.settings.*F = dup_arg(line.arg);
  return R::ok;
}

// A directory that does not exist is refused and the setting keeps what an earlier line
// gave it; an empty argument clears it.
template <auto F>
R directory(Context& ctx, const ConfigLine& line) {
  // An empty result has two causes, told apart by the argument: a blank one clears the setting,
  // while any other means that the directory was refused, and the field is left alone.
  auto d = check_directory(ctx, line.arg);
  if (!d && !skip_blanks(line.arg).empty()) return R::reported;
  ctx.settings.*F = std::move(d);
  return R::ok;
}

// The same as text, but for a field inside one of the request limit sets: L picks the set (normal,
// known or prot) and F the field in it. This lets three keywords share one handler.
template <auto L, auto F>
R limit_text(Context& ctx, const ConfigLine& line) {
  (ctx.settings.*L).*F = dup_arg(line.arg);
  return R::ok;
}

// The rule of directory applied to the inbound directory of a limit set: a blank argument clears
// it, and a refused directory leaves the earlier value in place.
template <auto L>
R limit_inbound(Context& ctx, const ConfigLine& line) {
  auto d = check_directory(ctx, line.arg);
  if (!d && !skip_blanks(line.arg).empty()) return R::reported;
  (ctx.settings.*L).inbound_dir = std::move(d);
  return R::ok;
}

// Gives R::ok without reading the argument, so a configuration that still holds such a keyword
// loads without a complaint about it.
R ignored(Context&, const ConfigLine&) { return R::ok; }

// --- Flags with more than one effect ----------------------------------------------------

R unattended(Context& ctx, const ConfigLine&) {
  // Unattended work implies mailer mode, so both fields are set together.
  ctx.settings.mailer_mode = 1;
  ctx.settings.unattended_mode = 1;
  return R::ok;
}

R no_full_screen(Context& ctx, const ConfigLine&) {
  // Clears its field, where the flag handler could only set one; that is why this keyword has a
  // handler of its own.
  ctx.settings.full_screen = 0;
  return R::ok;
}

R fts_0001(Context& ctx, const ConfigLine&) {
  Settings& s = ctx.settings;
  // One keyword for five switches: it has the effect of NoSEAlink, NoResync, NoSLO, NoWaZOO and
  // NoEMSI together.
  s.no_sealink = s.no_resync = s.no_slo = s.no_wazoo = s.no_emsi = 1;
  return R::ok;
}

R no_zones(Context& ctx, const ConfigLine&) {
  // Switches EMSI off as well, as the NoEMSI keyword does.
  ctx.settings.no_emsi = 1;
  ctx.settings.no_zones = 1;
  return R::ok;
}

// The lookups follow the flag: the nodelist layer installs the version-7 routines for it.
R version7(Context& ctx, const ConfigLine&) {
  ctx.settings.version7 = 1;
  // The older flag is cleared, so this line overrides a NewNodeList or Version6 line above it.
  ctx.settings.version6 = 0;
  return R::ok;
}

R ext_baud_rates(Context& ctx, const ConfigLine&) {
  Settings& s = ctx.settings;
  // The old table must be kept before the change: fax_baud is a row number, and its rate can be
  // read only through the table it was taken from.
  const std::span<const RateEntry> old = s.rate_table;
  s.rate_table = kExtendedRates;
  s.ext_baud_rates = 1;
  // Rates taken from the normal table carry its codes and rows; every normal rate is in
  // the extended table too, so Baud and FaxBaud keep their rates with the new codes.
  if (int row = find_rate_row(s.rate_table, s.baud); row >= 0) s.baud_code = s.rate_table[static_cast<std::size_t>(row)].code;
  // A fax_baud that is negative or past the old table names no row and is left alone. Otherwise
  // the row is turned into its rate by the old table, and that rate into its row in the new one.
  if (s.fax_baud >= 0 && static_cast<std::size_t>(s.fax_baud) < rate_row_count(old))
    s.fax_baud = static_cast<std::int16_t>(find_rate_row(s.rate_table, old[static_cast<std::size_t>(s.fax_baud)].rate));
  return R::ok;
}

R tolla_verr(Context& ctx, const ConfigLine&) {
  constexpr std::uint8_t kColours[] = {0x70, 0x09, 0x0A, 0x0B, 0x0E, 0x0C, 0x38, 0x0F};
  // Sets the first eight colours only. A Colors line further down may replace them, since both
  // write the same array and the last write counts.
  for (std::size_t i = 0; i < 8; ++i) ctx.settings.colors[i] = kColours[i];
  return R::ok;
}

// --- Numbers ----------------------------------------------------------------------------

// Seconds kept in hundredths in 16 bits: anything that does not fit is refused.
template <auto F>
R seconds_hundredths(Context& ctx, const ConfigLine& line) {
  // The test is made on the 64-bit product, before the cast: 655 gives 65500 and is stored, 656
  // gives 65600 and is refused.
  const Number n = read_number(line.arg);
  if (n.value < 0 || n.value * 100 > 0xFFFF) return R::illegal;
  std::uint16_t v = static_cast<std::uint16_t>(n.value * 100);
  // This handler also serves BlankWait, so the lower limit is tied to the field time_out. TimeOut
  // 5 gives 500 and is raised to 2000, which is 20 seconds.
  if (F == &Settings::time_out && v < 2000) v = 2000;
  ctx.settings.*F = v;
  return R::ok;
}

R box_type(Context& ctx, const ConfigLine& line) {
  const Number n = read_number(line.arg);
  // A type outside 0 to 4 is not refused: it is replaced by 1.
  ctx.settings.box_type = (n.value >= 0 && n.value <= 4) ? static_cast<std::int16_t>(n.value) : 1;
  return R::ok;
}

// Reads a hexadecimal mask of 16 bits, with no prefix: "80" gives 128. Reading ends at the first
// character that is not a hexadecimal digit.
R carrier(Context& ctx, const ConfigLine& line) {
  std::string_view s = skip_blanks(line.arg);
  std::uint32_t v = 0;
  std::size_t i = 0;
  for (; i < s.size() && std::isxdigit(static_cast<unsigned char>(s[i])); ++i) {
    const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(s[i])));
    v = v * 16 + static_cast<std::uint32_t>(c <= '9' ? c - '0' : c - 'a' + 10);
    // Stops as soon as the value is too large, so a long row of digits cannot wrap the 32-bit
    // variable round to a small value that would pass the test below.
    if (v > 0xFFFF) break;
  }
  // Zero also covers an argument with no hexadecimal digit at its start.
  if (v == 0 || v > 0xFFFF) {
    ctx.print_msg(msg::kIllegalCarrierMask, line.arg.c_str());
    return R::reported;
  }
  ctx.settings.carrier_mask = static_cast<std::uint16_t>(v);
  return R::ok;
}

R cost_time_correction(Context& ctx, const ConfigLine& line) {
  const auto v = read_numbers(line.arg, 2);
  // Both numbers are checked before either is stored, so a refused line changes nothing.
  for (auto x : v)
    if (!fits<std::int16_t>(x)) return R::illegal;
  if (v.empty()) return R::illegal;
  ctx.settings.cost_pre_seconds = static_cast<std::int16_t>(v[0]);
  // Without a second number the estimate keeps its earlier value.
  if (v.size() > 1) ctx.settings.cost_estimate_seconds = static_cast<std::int16_t>(v[1]);
  return R::ok;
}

R cost_unit(Context& ctx, const ConfigLine& line) {
  // An argument that is empty or does not start with a digit, a signed one included, is accepted
  // and leaves the setting as it was.
  if (line.arg.empty() || !std::isdigit(static_cast<unsigned char>(line.arg[0]))) return R::ok;
  return number<&Settings::cost_unit>(ctx, line);
}

// For positions counted from 1 in the configuration and from 0 in the settings: CursorRow 1 is
// stored as 0. The range test is on the reduced value, the one that is stored.
template <auto F>
R one_based(Context& ctx, const ConfigLine& line) {
  const Number n = read_number(line.arg);
  if (!fits<std::int16_t>(n.value - 1)) return R::illegal;
  ctx.settings.*F = static_cast<std::int16_t>(n.value - 1);
  return R::ok;
}

R log_level(Context& ctx, const ConfigLine& line) {
  const Number n = read_number(line.arg);
  // Accepts 1 to 6 and -1 to -6. Zero is refused, and a refused level leaves the earlier one in
  // force.
  if (n.value == 0 || n.value > 6 || n.value < -6) {
    ctx.print_msg(msg::kLogLevelMust151, line.arg.c_str());
    return R::reported;
  }
  ctx.settings.log_level = static_cast<std::int16_t>(n.value);
  return R::ok;
}

// Sets the highest port number, 1 to 32. The port handler can raise this value but does not lower
// it, while a MaxPort line sets it outright.
R max_port(Context& ctx, const ConfigLine& line) {
  const Number n = read_number(line.arg);
  if (n.value < 1 || n.value > 32) {
    ctx.print_msg(msg::kRidiculousMAXportValue, line.arg.c_str());
    return R::reported;
  }
  ctx.settings.max_port = static_cast<std::int16_t>(n.value);
  return R::ok;
}

R port(Context& ctx, const ConfigLine& line) {
  const Number n = read_number(line.arg);
  if (n.value < 1 || n.value > 32) {
    ctx.print_msg(msg::kIllegalPort, line.arg.c_str());
    return R::reported;
  }
  Settings& s = ctx.settings;
  // Ports are written from 1 and kept from 0, so Port 3 stores 2 in both fields.
  s.port = s.config_port = static_cast<std::int16_t>(n.value - 1);
  // max_port counts from 1, so it is compared with the number as written: Port 3 raises a max_port
  // of 1 to 3 and leaves one of 8 alone.
  if (s.max_port < n.value) s.max_port = static_cast<std::int16_t>(n.value);
  return R::ok;
}

R read_hold_time(Context& ctx, const ConfigLine& line) {
  const Number n = read_number(line.arg);
  // The product is tested, not the number: 35791394 gives 2147483640 and still fits 32 signed
  // bits, one more does not. The limit on read numbers keeps the multiplication itself from
  // overflowing.
  if (!fits<std::int32_t>(n.value * 60)) return R::illegal;
  ctx.settings.read_hold_time = static_cast<std::int32_t>(n.value * 60);
  return R::ok;
}

R recent_activity_lines(Context& ctx, const ConfigLine& line) {
  const Number n = read_number(line.arg);
  // Zero or less is accepted but leaves the setting as it was; it does not switch anything off.
  if (n.value <= 0) return R::ok;
  if (!fits<std::int16_t>(n.value)) return R::illegal;
  ctx.settings.recent_activity_lines = static_cast<std::int16_t>(n.value);
  return R::ok;
}

R re_init_time(Context& ctx, const ConfigLine& line) {
  const Number n = read_number(line.arg);
  // Clamped as an unsigned value: 0 gives 1, anything above 10 (negative too) gives 10.
  std::int64_t m = n.value;
  // Zero is handled before the clamp, so it becomes the smallest value.
  if (m == 0) m = 1;
  if (m < 0 || m > 10) m = 10;
  // The clamp to 10 is what makes the cast exact: 10 gives 60000, while 11 would give 66000, more
  // than 16 bits hold.
  ctx.settings.re_init_time = static_cast<std::uint16_t>(m * 6000);
  return R::ok;
}

R start_blk_len(Context& ctx, const ConfigLine& line) {
  const Number n = read_number(line.arg);
  // A length outside 64 to 2048 is replaced by 1024, not moved to the nearer limit. Inside the
  // range it is kept as written, so 100 stays 100.
  ctx.settings.start_blk_len = (n.value >= 64 && n.value <= 2048) ? static_cast<std::int16_t>(n.value) : 1024;
  return R::ok;
}

// The value is the zone for a first own address that is written without one, so a Zone line must
// stand above the first Address, Aka or Point line to have that effect. An accepted own address
// then sets this field again from the main address.
R zone(Context& ctx, const ConfigLine& line) {
  const Number n = read_number(line.arg);
  if (!fits<std::int16_t>(n.value)) return R::illegal;
  ctx.settings.zone = static_cast<std::int16_t>(n.value);
  if (n.value == 0) {
    ctx.print_msg(msg::kIllegalZone, line.arg.c_str());
    return R::reported;
  }
  return R::ok;
}

// --- Texts with a form of their own ---------------------------------------------------

R boss_pwd(Context& ctx, const ConfigLine& line) {
  auto v = dup_arg(line.arg);
  // A session password is one word of printable characters.
  if (v) {
    // The cast matters: as a signed char, a byte from 80h on would be negative and so count as
    // less than 20h. Such bytes are accepted here. A refused password leaves the earlier one in
    // place.
    for (char c : *v)
      if (is_blank(c) || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return report_secret_line(ctx, line);
  }
  ctx.settings.boss_pwd = std::move(v);
  return R::ok;
}

R protocol_preference(Context& ctx, const ConfigLine& line) {
  auto v = dup_arg(line.arg);
  // Kept in upper case, so the case in which the line was written does not matter later.
  if (v) *v = upper_case(*v);
  ctx.settings.protocol_preference = std::move(v);
  return R::ok;
}

// Only the first line counts.
template <auto F>
R first_only(Context& ctx, const ConfigLine& line) {
  // A value that is already set wins, and the later line is accepted without a report.
  if (ctx.settings.*F) return R::ok;
  return text<F>(ctx, line);
}

// MaxAreas and PBAreas share one file setting, and Kind records which of them gave it (0 or 1). A
// later line of either keyword replaces both the name and the kind, so the two fields must be set
// together.
template <std::int16_t Kind>
R message_areas(Context& ctx, const ConfigLine& line) {
  ctx.settings.message_area_file = dup_arg(line.arg);
  ctx.settings.message_area_kind = Kind;
  return R::ok;
}

R net_mail(Context& ctx, const ConfigLine& line) {
  // A value that starts with a dollar sign is stored as it stands, without the directory check
  // that other values must pass.
  if (!line.arg.empty() && line.arg[0] == '$') return text<&Settings::net_mail>(ctx, line);
  return directory<&Settings::net_mail>(ctx, line);
}

R doing_mail(Context& ctx, const ConfigLine& line) {
  // The text goes to the run state and not to the settings. It is wrapped in two carriage returns
  // at each end; enter_bbs uses one.
  ctx.run.doing_mail = "\r\r" + line.arg + "\r\r";
  return R::ok;
}

R enter_bbs(Context& ctx, const ConfigLine& line) {
  ctx.run.enter_bbs = "\r" + line.arg + "\r";
  return R::ok;
}

R short_cost_log(Context& ctx, const ConfigLine& line) {
  auto v = dup_arg(line.arg);
  // The field is a plain string that holds a usable format after this line: without an argument it
  // gets the built-in one.
  ctx.settings.short_cost_log =
      v ? *v : std::string("$02y$02m$02d $02H$02M$02S $# $14A $6B $4s $4c $4r $8i $8o $8C $4Y");
  return R::ok;
}

R mail_flag(Context& ctx, const ConfigLine& line) {
  auto v = dup_arg(line.arg);
  // A missing argument is stored as an empty string, since this field has no unset state of its
  // own.
  ctx.settings.mail_flag = v ? *v : std::string();
  return R::ok;
}

// The template becomes a command format that receives one file name: it may hold "%%"
// and at most one "%s", nothing else that would read an argument.
R srif(Context& ctx, const ConfigLine& line) {
  auto v = dup_arg(line.arg);
  if (!v) {
    // A line without a template removes the one given earlier.
    ctx.settings.srif_template.reset();
    return R::ok;
  }
  // The dollar sign is the written form of the percent sign and must be changed before the checks,
  // so that "$s" and "%s" are judged alike. "run $s" becomes "run %s".
  for (char& c : *v)
    if (c == '$') c = '%';
  if (v->size() > kSrifTemplateMax) return R::illegal;
  int strings = 0;
  for (std::size_t i = 0; i < v->size(); ++i) {
    if ((*v)[i] != '%') continue;
    if (i + 1 < v->size() && (*v)[i + 1] == '%') {
      // Steps over the second sign of the pair; otherwise it would be read as the start of a new
      // conversion, and "%%d" would be refused.
      ++i;
      continue;
    }
    if (i + 1 < v->size() && (*v)[i + 1] == 's' && strings == 0) {
      ++strings;
      ++i;
      continue;
    }
    // Reached by a second "%s", a percent sign at the very end, and one followed by another
    // character, as in "%d". The setting is not changed, since it is stored only after the whole
    // text has passed.
    return R::illegal;
  }
  ctx.settings.srif_template = std::move(v);
  return R::ok;
}

R after_mail(Context& ctx, const ConfigLine& line) {
  std::string_view a = line.arg;
  // The word must end there: "quick run.sh" sets the flag and leaves the command, while "quickly"
  // is a command of its own. The size is tested first, so a[5] is not read when the text is just
  // five characters long.
  if (istarts_with(a, "quick") && (a.size() == 5 || is_blank(a[5]))) {
    ctx.settings.after_mail_quick = 1;
    a.remove_prefix(5);
  }
  ctx.settings.after_mail = dup_arg(a);
  return R::ok;
}

// An argument that starts with a digit gives a line count and then the modem string: "3 ATH0"
// stores 3 and "ATH0". Without the digit, the whole argument is the string and the count keeps its
// earlier value. A modem string that begins with a digit therefore needs a count in front of it.
template <auto F, auto Lines>
R modem_string_with_lines(Context& ctx, const ConfigLine& line) {
  std::string_view a = line.arg;
  if (!a.empty() && std::isdigit(static_cast<unsigned char>(a[0]))) {
    const Number n = read_number(a);
    if (!fits<std::int16_t>(n.value)) return R::illegal;
    ctx.settings.*Lines = static_cast<std::int16_t>(n.value);
    a = next_word(a);
  }
  ctx.settings.*F = dup_arg(a);
  return R::ok;
}

R ext_session(Context& ctx, const ConfigLine& line) {
  std::string_view a = line.arg;
  // The mask is required, so an argument that begins directly with a command is refused unless its
  // first letter is a hexadecimal digit.
  if (a.empty() || !std::isxdigit(static_cast<unsigned char>(a[0]))) return R::illegal;
  std::uint32_t v = 0;
  std::size_t i = 0;
  for (; i < a.size() && std::isxdigit(static_cast<unsigned char>(a[i])); ++i) {
    const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(a[i])));
    v = v * 16 + static_cast<std::uint32_t>(c <= '9' ? c - '0' : c - 'a' + 10);
    // Tested at every digit, so the 32-bit value cannot wrap on a long row of digits.
    if (v > 0xFFFF) return R::illegal;
  }
  if (v == 0) return R::illegal;
  ctx.settings.ext_session_mask = static_cast<std::uint16_t>(v);
  // The command is what follows the first word: "10 prog x" gives the mask 16 and the command
  // "prog x". It is stored after the mask has been accepted, so a refused line changes neither
  // field.
  ctx.settings.ext_session_command = dup_arg(next_word(a));
  return R::ok;
}

R change_mail_to(Context& ctx, const ConfigLine& line) {
  static constexpr struct {
    const char* word;
    char flavour;
  } kWords[] = {{"CRASH", 'C'}, {"DIRECT", 'D'}, {"HOLD", 'H'}, {"NORMAL", 'F'}};
  for (const auto& w : kWords) {
    // The whole argument must equal one of the words, in either case; "CRASH now" is refused.
    // NORMAL is stored as F, not as its first letter.
    if (iequal(line.arg, w.word)) {
      ctx.settings.change_mail_to = w.flavour;
      return R::ok;
    }
  }
  return R::illegal;
}

// Command lines keep their case: on this system it is part of every program and file name.
R shell(Context& ctx, const ConfigLine& line) {
  const Number n = read_number(line.arg);
  if (n.value < 1 || n.value > 9) {
    // The number may be far larger than an int. One that does not fit is shown as 0, so the cast
    // for the message stays exact.
    ctx.print("%s %d %s\n", ctx.msg(msg::kShellNumber) /* Shell number */, static_cast<int>(fits<int>(n.value) ? n.value : 0),
              ctx.msg(msg::kOutRange19) /* is out of range 1-9. */);
    return R::reported;
  }
  // Shells are written from 1 and kept from 0: Shell 1 fills entry 0. Unlike ErrLevelShell, a line
  // with no command replaces the entry too.
  ctx.settings.shells[static_cast<std::size_t>(n.value - 1)] = dup_arg(n.rest);
  return R::ok;
}

R errlevel_shell(Context& ctx, const ConfigLine& line) {
  const Number n = read_number(line.arg);
  if (n.value < 1 || n.value > 255) {
    ctx.print_msg(msg::kErrLevelShellNumberOutRange1,
                  static_cast<int>(fits<int>(n.value) ? n.value : 0));
    return R::reported;
  }
  auto cmd = dup_arg(n.rest);
  // The error level is itself the index, so entry 0 is not set here. A line with a number and no
  // command keeps the command given before.
  if (cmd) ctx.settings.errlevel_shell[static_cast<std::size_t>(n.value)] = std::move(cmd);
  return R::ok;
}

R put_env(Context& ctx, const ConfigLine& line) {
  auto v = dup_arg(line.arg);
  if (!v) return R::illegal;
  const std::size_t eq = v->find('=');
  // There must be an equals sign with at least one character before it; the value after it may be
  // empty.
  if (eq == std::string::npos || eq == 0) return R::illegal;
  // Only the name is put in upper case: "path=/Bin" becomes "PATH=/Bin". The second part starts at
  // the equals sign, so the sign is carried over with the value.
  std::string assignment = upper_case(v->substr(0, eq)) + v->substr(eq);
  return ctx.env.put(assignment) ? R::ok : R::illegal;
}

R spawn_init(Context& ctx, const ConfigLine& line) {
  auto cmd = dup_arg(line.arg);
  if (!cmd) return R::ok;
  // The command runs at once, while the configuration is still being read. Settings from lines
  // further down are not yet made, and its result does not affect the line, which is accepted
  // either way.
  ctx.runner.run_shell(*cmd, ctx.env.for_child());
  return R::ok;
}

R screen_blank(Context& ctx, const ConfigLine& line) {
  // Blanking is switched on whatever the argument says; the argument only selects the wake mode,
  // and an unknown word leaves that mode as it was.
  ctx.settings.screen_blank = 1;
  const std::string_view key = ctx.msg(msg::kKey) /* key */;
  const std::string_view call = ctx.msg(msg::kCall) /* call */;
  // A message left empty in the language block names no word.
  if (!key.empty() && istarts_with(line.arg, key.substr(0, 3)))
    ctx.settings.blank_wake_mode = 1;
  else if (!call.empty() && istarts_with(line.arg, call.substr(0, 4)))
    ctx.settings.blank_wake_mode = 0;
  return R::ok;
}

R cache_hold(Context& ctx, const ConfigLine& line) {
  if (line.arg.empty()) {
    // The keyword alone means 2.
    ctx.settings.cache_hold = 2;
    return R::ok;
  }
  const Number n = read_number(line.arg);
  if (!fits<std::int16_t>(n.value)) return R::illegal;
  ctx.settings.cache_hold = static_cast<std::int16_t>(n.value);
  // A second word that starts with "stat" also turns the statistics on: "5 stats" stores 5 and
  // sets the flag. Without that word the flag is not cleared.
  if (istarts_with(next_word(line.arg), "stat")) ctx.settings.cache_stats = 1;
  return R::ok;
}

R time_sync(Context& ctx, const ConfigLine& line) {
  NetAddress a{};
  // The address goes to a local variable first, so a line with a bad address or a bad number
  // changes neither setting.
  if (parse_address_domain(ctx, first_word(line.arg), a) <= 0) return R::illegal;
  const Number n = read_number(next_word(line.arg));
  if (!fits<std::int32_t>(n.value)) return R::illegal;
  ctx.settings.time_sync_address = a;
  ctx.settings.time_sync_max = static_cast<std::int32_t>(n.value);
  return R::ok;
}

R colors(Context& ctx, const ConfigLine& line) {
  // Takes at most ten numbers; what follows them is not read. With fewer, the remaining colours
  // keep their values.
  const auto v = read_numbers(line.arg, 10);
  for (auto x : v)
    if (!fits<std::int16_t>(x)) return R::illegal;
  // Only the low 8 bits are kept: 263 is stored as 7, and -1 as 255.
  for (std::size_t i = 0; i < v.size(); ++i) ctx.settings.colors[i] = static_cast<std::uint8_t>(v[i] & 0xff);
  return R::ok;
}

// The keyword has three forms: alone it sets lock_baud to 1, with a leading digit it stores the
// number, and with other text it adds a suffix to a list. The text form does not touch lock_baud,
// and the lines may be mixed.
R lock_baud(Context& ctx, const ConfigLine& line) {
  Settings& s = ctx.settings;
  if (line.arg.empty()) {
    s.lock_baud = 1;
    return R::ok;
  }
  if (std::isdigit(static_cast<unsigned char>(line.arg[0]))) {
    const Number n = read_number(line.arg);
    if (!fits<std::uint32_t>(n.value)) return R::illegal;
    s.lock_baud = static_cast<std::uint32_t>(n.value);
    return R::ok;
  }
  // Checked before the text is added, so the list cannot grow past its capacity.
  if (s.lock_baud_texts.size() >= kMaxLockBaudTexts)
    return list_full(ctx, line, "LockBaud suffixes", kMaxLockBaudTexts);
  s.lock_baud_texts.push_back(line.arg);
  return R::ok;
}

R no_filter(Context& ctx, const ConfigLine& line) {
  // An empty suffix is refused before the capacity is looked at, so it is reported as illegal even
  // when the list is full.
  if (line.arg.empty()) return R::illegal;
  if (ctx.settings.no_filter.size() >= kMaxNoFilter) return list_full(ctx, line, "NoFilter suffixes", kMaxNoFilter);
  ctx.settings.no_filter.push_back(line.arg);
  return R::ok;
}

// --- Directories ------------------------------------------------------------------------

R task_path(Context& ctx, const ConfigLine& line) {
  auto d = check_directory(ctx, line.arg);
  // Differs from directory: a blank argument is accepted but does not clear the path.
  if (!d) return skip_blanks(line.arg).empty() ? R::ok : R::reported;
  ctx.settings.task_path = *d;
  return R::ok;
}

// --- Request limits ---------------------------------------------------------------------

template <auto L, bool Normal>
R max_req(Context& ctx, const ConfigLine& line) {
  const auto v = read_numbers(line.arg, 2);
  if (v.empty()) return R::illegal;
  // All the numbers are checked before the first is stored, so a line with a bad second value
  // leaves both limits as they were.
  for (auto x : v)
    if (!fits<std::int16_t>(x)) return R::illegal;
  RequestLimits& l = ctx.settings.*L;
  l.max_requests = static_cast<std::int16_t>(v[0]);
  // The second limit is optional and keeps its earlier value when it is not given.
  if (v.size() > 1) l.max_requests2 = static_cast<std::int16_t>(v[1]);
  // Zero is a valid limit, so it is stored and the line accepted; the message just points it out,
  // and only for the normal limits.
  if (Normal && v[0] == 0) ctx.print("0 %s\n", ctx.msg(msg::kRequestsAllowed) /* Requests Allowed. */);
  return R::ok;
}

// Minutes kept in seconds, the first in 16 bits and the second in 32: anything that does
// not fit is refused.
template <auto L>
R max_time(Context& ctx, const ConfigLine& line) {
  const auto v = read_numbers(line.arg, 2);
  if (v.empty()) return R::illegal;
  // The limit of the first value is 546 minutes: 546 x 60 = 32760 fits 16 signed bits, while 547
  // gives 32820 and is refused.
  if (!fits<std::int16_t>(v[0] * 60)) return R::illegal;
  if (v.size() > 1 && !fits<std::int32_t>(v[1] * 60)) return R::illegal;
  RequestLimits& l = ctx.settings.*L;
  l.max_time = static_cast<std::int16_t>(v[0] * 60);
  if (v.size() > 1) l.max_time2 = static_cast<std::int32_t>(v[1] * 60);
  return R::ok;
}

// Two numbers of 32 bits, the second optional. As in max_req, both are checked before one is
// stored, and a missing second keeps its earlier value.
template <auto L>
R max_bytes(Context& ctx, const ConfigLine& line) {
  const auto v = read_numbers(line.arg, 2);
  if (v.empty()) return R::illegal;
  for (auto x : v)
    if (!fits<std::int32_t>(x)) return R::illegal;
  RequestLimits& l = ctx.settings.*L;
  l.max_bytes = static_cast<std::int32_t>(v[0]);
  if (v.size() > 1) l.max_bytes2 = static_cast<std::int32_t>(v[1]);
  return R::ok;
}

// Sets the security number of the limit set that L names; a number outside 16 signed bits is
// refused and the earlier one stays.
template <auto L>
R file_sec(Context& ctx, const ConfigLine& line) {
  const Number n = read_number(line.arg);
  if (!fits<std::int16_t>(n.value)) return R::illegal;
  (ctx.settings.*L).security = static_cast<std::int16_t>(n.value);
  return R::ok;
}

// --- Addresses --------------------------------------------------------------------------

R own_address(Context& ctx, const ConfigLine& line) {
  // Address, Aka and Point all come here and fill one list in the order of the lines. The first
  // accepted entry is the main address, so the order in the configuration matters.
  Settings& s = ctx.settings;
  if (s.own_address_count >= kOwnAddressCount) return list_full(ctx, line, "own addresses", kOwnAddressCount);
  const bool first = s.own_address_count == 0;
  // Must come before the parsing, so that the main entry already holds the configured zone when
  // the address is read.
  if (first) s.own_addresses[0].zone = s.zone;
  NetAddress a{};
  const int read = parse_address_domain(ctx, line.arg, a);
  if (read <= 0) return R::illegal;
  // The address reader takes no zone from a main address that is not configured yet, so
  // a first address written without its zone (any form but zone:net/node, a point
  // address included) takes the Zone value here.
  if (first) {
    std::string_view written = first_word(line.arg);
    // The domain is cut off first, so that just the part before the at sign is searched for a
    // colon. Without an at sign, find returns npos and the whole word stays.
    written = written.substr(0, written.find('@'));
    if (written.find(':') == std::string_view::npos) a.zone = s.zone;
  }
  s.own_addresses[static_cast<std::size_t>(s.own_address_count)] = a;
  // Counted only after the entry is filled; a refused address leaves the count as it was, and the
  // next line uses the same entry.
  ++s.own_address_count;
  // The zone setting follows the main address, whichever entry was just added. With Zone 2 and
  // then 5020/100 as the first address, entry 0 has zone 2 and the setting stays 2; with
  // 3:5020/100 it becomes 3.
  s.zone = s.own_addresses[0].zone;
  return R::ok;
}

R boss(Context& ctx, const ConfigLine& line) {
  NetAddress a{};
  // Read into a local variable, so a bad address does not damage a boss given by an earlier line.
  if (parse_address_domain(ctx, line.arg, a) <= 0) return R::illegal;
  ctx.settings.boss = a;
  return R::ok;
}

// --- Lists ------------------------------------------------------------------------------

template <void (*Add)(Context&, std::string_view)>
R list(Context& ctx, const ConfigLine& line) {
  // Add returns nothing, so this handler cannot refuse a line and gives R::ok whatever the
  // function did with the text. A list that has to refuse a line needs its own handler, as
  // callback has.
  Add(ctx, line.arg);
  return R::ok;
}

R callback(Context& ctx, const ConfigLine& line) {
  return add_callback_entry(ctx, line.arg) ? R::ok : R::illegal;
}

R string_rep(Context& ctx, const ConfigLine& line) {
  add_string_rep(ctx.settings, line.arg);
  return R::ok;
}

R include(Context& ctx, const ConfigLine& line) {
  auto name = dup_arg(line.arg);
  if (!name) return R::illegal;
  // The line is passed along with the name so that the reader knows where the request stands. On
  // failure R::reported is returned, not R::illegal.
  return read_included_config(ctx, *name, line) ? R::ok : R::reported;
}

R protocol(Context& ctx, const ConfigLine& line) {
  auto v = dup_arg(line.arg);
  if (!v) return R::illegal;
  if (ctx.settings.protocols.size() >= kMaxProtocols) return list_full(ctx, line, "Protocol programs", kMaxProtocols);
  ctx.settings.protocols.push_back(std::move(*v));
  return R::ok;
}

R extrn_mail(Context& ctx, const ConfigLine& line) {
  Settings& s = ctx.settings;
  // The level for a line that gives none.
  std::int64_t level = 99;
  std::string_view t = line.arg;
  if (!t.empty() && std::isdigit(static_cast<unsigned char>(t[0]))) {
    level = read_number(t).value;
    if (!fits<std::int16_t>(level)) return R::illegal;
    t = next_word(t);
  }
  // Levels and texts are two lists joined by position. The range and the room are checked before
  // either is extended, so they keep the same length; an added return between the two pushes would
  // break that.
  if (s.extrn_mail_texts.size() >= kMaxExtrnMail) return list_full(ctx, line, "ExtrnMail texts", kMaxExtrnMail);
  s.extrn_mail_levels.push_back(static_cast<std::int16_t>(level));
  s.extrn_mail_texts.emplace_back(t);
  return R::ok;
}

template <std::int16_t Kind>
R modem_response(Context& ctx, const ConfigLine& line) {
  Settings& s = ctx.settings;
  // An empty text is a prefix of every modem line: it would give its kind to all of them.
  if (line.arg.empty()) return R::illegal;
  // The first accepted line empties the list, so the configured responses replace what it held
  // before. The flag then keeps later lines, of the same or another kind, from emptying it again.
  if (!s.modem_responses_given) {
    s.modem_responses.clear();
    s.modem_responses_given = 1;
  }
  // Kind is the number given in the table row: ModemFailure 0, ModemIgnore 1, ModemConnect 2,
  // ModemRinging 3, ModemIncoming 4, ModemRetry 5 and ModemFax 16.
  s.modem_responses.push_back(ModemResponse{line.arg, Kind});
  return R::ok;
}

R conditional_poll(Context& ctx, const ConfigLine& line) {
  Settings& s = ctx.settings;
  if (s.conditional_poll_count >= kConditionalPollCount)
    return list_full(ctx, line, "ConditionalPoll rules", kConditionalPollCount);
  // Works on a copy of the next free entry, with its initial values, and writes it back at the
  // end. A line refused half way leaves the entry and the count untouched.
  ConditionalPoll p = s.conditional_polls[static_cast<std::size_t>(s.conditional_poll_count)];
  std::string_view a = line.arg;
  if (istarts_with(a, "AND"))
    p.and_flag = 1;
  else if (istarts_with(a, "OR"))
    p.and_flag = 0;
  // The first word is dropped in any case, so the address must be the second word. After it come
  // the size in KB, the seconds, and the rest of the line as the text.
  a = next_word(a);
  if (parse_address_domain(ctx, first_word(a), p.address) <= 0) return R::illegal;
  a = next_word(a);
  const Number kb = read_number(first_word(a));
  a = next_word(a);
  const Number secs = read_number(first_word(a));
  a = next_word(a);
  // Both numbers are checked at full width before the casts below; the seconds are unsigned, so a
  // negative value is refused.
  if (!fits<std::int32_t>(kb.value) || !fits<std::uint32_t>(secs.value)) return R::illegal;
  p.min_hold_kb = static_cast<std::int32_t>(kb.value);
  p.window_seconds = static_cast<std::uint32_t>(secs.value);
  p.cid_text = dup_arg(a);
  s.conditional_polls[static_cast<std::size_t>(s.conditional_poll_count++)] = std::move(p);
  return R::ok;
}

// --- Rates ------------------------------------------------------------------------------

// A refused rate keeps the one in force: a port set to 0 bit/s would hang up the line.
R baud(Context& ctx, const ConfigLine& line) {
  Settings& s = ctx.settings;
  const Number n = read_number(line.arg);
  // The range is tested before the cast: 4294968496 would otherwise wrap to 1200 and be found in
  // the table. The row is looked up in the table in force at this line, normal or extended.
  const int row = fits<std::uint32_t>(n.value) ? find_rate_row(s.rate_table, static_cast<std::uint32_t>(n.value)) : -1;
  if (row < 0) return R::illegal;
  // The rate and its code come from the same row and must change together; ext_baud_rates later
  // finds the row again by the rate.
  s.baud = s.rate_table[static_cast<std::size_t>(row)].rate;
  s.baud_code = s.rate_table[static_cast<std::size_t>(row)].code;
  return R::ok;
}

R fax_baud(Context& ctx, const ConfigLine& line) {
  Settings& s = ctx.settings;
  const Number n = read_number(line.arg);
  const int row = fits<std::uint32_t>(n.value) ? find_rate_row(s.rate_table, static_cast<std::uint32_t>(n.value)) : -1;
  // Keeps the row number and not the rate, which is why ext_baud_rates has to convert it when the
  // table changes. Unlike Baud, a refused rate is stored too, as -1, and so removes the earlier
  // one.
  s.fax_baud = static_cast<std::int16_t>(row);
  return row < 0 ? R::illegal : R::ok;
}

// --- The table --------------------------------------------------------------------------

template <std::size_t N>
constexpr ConfigKeyword kw(const char (&name)[N], KeywordHandler h) {
  // N counts the closing zero of the literal, so "Baud" has N = 5 and a length of 4. A name that
  // is empty or too long stops the build.
  static_assert(N >= 2 && N - 1 <= 20, "a keyword has 1 to 20 characters");
  ConfigKeyword k{};
  k.entry.length = static_cast<std::uint16_t>(N - 1);
  // Runs to N and not to N - 1, so the closing zero is copied along with the name.
  for (std::size_t i = 0; i < N; ++i) k.entry.name[i] = name[i];
  k.handler = h;
  return k;
}

using S = Settings;

// Some rows are second names for one setting: BiDiBaud and JanusBaud, TaskView and TopView,
// NewNodeList and Version6. For handlers made from templates, the row also fixes the field and the
// kind, so a new keyword of a usual form needs a row and a field but no function.
constexpr ConfigKeyword kTable[] = {
    // Flags.
    kw("AutoBaud", flag<&S::auto_baud>),
    kw("CurMudgeon", flag<&S::cur_mudgeon>),
    kw("Debug", flag<&S::debug_mode>),
    kw("DTRHigh", flag<&S::dtr_high>),
    kw("EMSIbanner", flag<&S::emsi_banner>),
    kw("EuroCost", flag<&S::euro_cost>),
    kw("Gong", flag<&S::gong>),
    kw("LineUpdate", flag<&S::line_update>),
    kw("LocalLog", flag<&S::local_log>),
    kw("MakeDir", flag<&S::make_dir>),
    kw("MultiLink", flag<&S::probe_multilink>),
    kw("NoCollide", flag<&S::no_collide>),
    kw("NoDietIfna", flag<&S::no_diet_ifna>),
    kw("NoEMSI", flag<&S::no_emsi>),
    kw("NoHydra", flag<&S::no_hydra>),
    kw("NoHydraChat", flag<&S::no_hydra_chat>),
    kw("NoJanus", flag<&S::no_janus>),
    kw("NoANSITrash", flag<&S::no_ansi_trash>),
    kw("Nohundredths", flag<&S::no_hundredths>),
    kw("NoPickup", flag<&S::no_pickup>),
    kw("NoRequests", flag<&S::no_requests>),
    kw("NoResync", flag<&S::no_resync>),
    kw("NoSEAlink", flag<&S::no_sealink>),
    kw("NoSharing", flag<&S::no_sharing>),
    kw("NoSize", flag<&S::no_size>),
    kw("NoSLO", flag<&S::no_slo>),
    kw("NoWaZOO", flag<&S::no_wazoo>),
    kw("NoZedZap", flag<&S::no_zedzap>),
    kw("OverWrite", flag<&S::over_write>),
    kw("PickUpAll", flag<&S::pick_up_all>),
    kw("PktRsp", flag<&S::pkt_rsp>),
    kw("ReqOnUs", flag<&S::req_on_us>),
    kw("Rev3", flag<&S::rev3>),
    kw("Server", flag<&S::server>),
    kw("ShowAlive", flag<&S::show_alive>),
    kw("SlowModem", flag<&S::slow_modem>),
    kw("SmallWindow", flag<&S::small_window>),
    kw("TaskView", flag<&S::probe_topview>),
    kw("TopView", flag<&S::probe_topview>),
    kw("WinSlice", flag<&S::win_slice>),
    // Flags with more than one effect.
    kw("UnAttended", unattended),
    kw("NoFullScreen", no_full_screen),
    kw("FTS-0001", fts_0001),
    kw("NoZones", no_zones),
    kw("NewNodeList", flag<&S::version6>),
    kw("Version6", flag<&S::version6>),
    kw("Version7", version7),
    kw("ExtBaudRates", ext_baud_rates),
    kw("SameRing", flag<&S::same_ring>),
    kw("Tolla_Verr", tolla_verr),
    // Numbers.
    kw("BlankWait", seconds_hundredths<&S::blank_wait>),
    kw("BoxType", box_type),
    kw("Carrier", carrier),
    kw("CostCPS", number<&S::cost_cps>),
    kw("CostTimeCorrection", cost_time_correction),
    kw("CostUnit", cost_unit),
    kw("CursorCol", one_based<&S::cursor_col>),
    kw("CursorRow", one_based<&S::cursor_row>),
    kw("ForcExit", number<&S::forc_exit>),
    kw("JanusBaud", number<&S::janus_baud>),
    kw("BiDiBaud", number<&S::janus_baud>),
    kw("LogLevel", log_level),
    kw("MaxBusyAge", number<&S::max_busy_age>),
    kw("MaxPort", max_port),
    kw("Port", port),
    kw("PollTries", number<&S::poll_tries>),
    kw("PrivateNet", number<&S::private_net>),
    kw("ReadHoldTime", read_hold_time),
    kw("RecentActivityLines", recent_activity_lines),
    kw("ReInitTime", re_init_time),
    kw("RingTries", number<&S::ring_tries>),
    kw("RingWait", number<&S::ring_wait>),
    kw("StartBlkLen", start_blk_len),
    kw("TimeOut", seconds_hundredths<&S::time_out>),
    kw("Zone", zone),
    // Texts.
    kw("Answer", text<&S::answer>),
    kw("Answerback", text<&S::answerback>),
    kw("Banner", text<&S::banner>),
    kw("BBS", text<&S::bbs>),
    kw("BBSNote", text<&S::bbs_note>),
    kw("BossPhone", text<&S::boss_phone>),
    kw("BossPwd", boss_pwd),
    kw("Busy", text<&S::busy>),
    kw("CaptureFile", text<&S::capture_file>),
    kw("Cleanup", text<&S::cleanup>),
    kw("Extern", text<&S::extern_mode>),
    kw("Init", text<&S::init>),
    kw("MailNote", text<&S::mail_note>),
    kw("ModemCID", text<&S::modem_cid>),
    kw("ModemReject", text<&S::modem_reject>),
    kw("MyListFlags", text<&S::my_list_flags>),
    kw("MyLocation", text<&S::my_location>),
    kw("MyMaxbaud", text<&S::my_maxbaud>),
    kw("MyPhone", text<&S::my_phone>),
    kw("Packer", text<&S::packer>),
    kw("PreDial", text<&S::pre_dial>),
    kw("PreInit", text<&S::pre_init>),
    kw("TermInit", text<&S::term_init>),
    kw("Prefix", text<&S::prefix>),
    kw("Suffix", text<&S::suffix>),
    kw("ProtocolPreference", protocol_preference),
    kw("Reader", text<&S::reader>),
    kw("Reject", text<&S::reject>),
    kw("SpawnNoOK", text<&S::spawn_no_ok>),
    kw("System", text<&S::system>),
    kw("Sysop", text<&S::sysop>),
    // Texts with a form of their own.
    kw("StatusLog", first_only<&S::status_log>),
    kw("Costlog", first_only<&S::cost_log>),
    kw("ReadLog", first_only<&S::read_log>),
    kw("MaxAreas", message_areas<0>),
    kw("PBAreas", message_areas<1>),
    kw("NetMail", net_mail),
    kw("DoingMail", doing_mail),
    kw("EnterBBS", enter_bbs),
    kw("ShortCostLog", short_cost_log),
    kw("MailFlag", mail_flag),
    kw("SRIF", srif),
    kw("AfterMail", after_mail),
    kw("AfterCall", modem_string_with_lines<&S::after_call, &S::after_call_lines>),
    kw("AfterCallOut", modem_string_with_lines<&S::after_call_out, &S::after_call_out_lines>),
    kw("AfterConnect", modem_string_with_lines<&S::after_connect, &S::after_connect_lines>),
    kw("ExtSession", ext_session),
    kw("ChangeMailTo", change_mail_to),
    kw("Shell", shell),
    kw("ErrLevelShell", errlevel_shell),
    kw("PutEnv", put_env),
    kw("SpawnInit", spawn_init),
    kw("ScreenBlank", screen_blank),
    kw("CacheHold", cache_hold),
    kw("TimeSync", time_sync),
    kw("Colors", colors),
    kw("LockBaud", lock_baud),
    kw("NoFilter", no_filter),
    // Directories.
    kw("DownLoads", directory<&S::down_loads>),
    kw("FaxInDir", directory<&S::fax_in_dir>),
    kw("Flags", directory<&S::flags>),
    kw("Hold", directory<&S::hold>),
    kw("IPC", directory<&S::ipc>),
    kw("KnownInbound", limit_inbound<&S::known_limits>),
    kw("ProtInbound", limit_inbound<&S::prot_limits>),
    kw("NetFile", limit_inbound<&S::normal_limits>),
    kw("NodeList", directory<&S::nodelist>),
    kw("ScriptPath", directory<&S::script_path>),
    kw("SwapDir", directory<&S::swap_dir>),
    kw("TaskPath", task_path),
    // Request limits: normal, Known, Prot.
    kw("OKFile", limit_text<&S::normal_limits, &RequestLimits::req_list>),
    kw("KnownReqList", limit_text<&S::known_limits, &RequestLimits::req_list>),
    kw("ProtReqList", limit_text<&S::prot_limits, &RequestLimits::req_list>),
    kw("Avail", limit_text<&S::normal_limits, &RequestLimits::avail>),
    kw("KnownAvail", limit_text<&S::known_limits, &RequestLimits::avail>),
    kw("ProtAvail", limit_text<&S::prot_limits, &RequestLimits::avail>),
    kw("About", limit_text<&S::normal_limits, &RequestLimits::about>),
    kw("KnownAbout", limit_text<&S::known_limits, &RequestLimits::about>),
    kw("ProtAbout", limit_text<&S::prot_limits, &RequestLimits::about>),
    kw("ReqTemplate", limit_text<&S::normal_limits, &RequestLimits::template_file>),
    kw("KnownReqTpl", limit_text<&S::known_limits, &RequestLimits::template_file>),
    kw("ProtReqTpl", limit_text<&S::prot_limits, &RequestLimits::template_file>),
    kw("MaxReq", max_req<&S::normal_limits, true>),
    kw("KnownReqLim", max_req<&S::known_limits, false>),
    kw("ProtReqLim", max_req<&S::prot_limits, false>),
    kw("MaxTime", max_time<&S::normal_limits>),
    kw("KnownMaxTime", max_time<&S::known_limits>),
    kw("ProtMaxTime", max_time<&S::prot_limits>),
    kw("MaxBytes", max_bytes<&S::normal_limits>),
    kw("KnownMaxBytes", max_bytes<&S::known_limits>),
    kw("ProtMaxBytes", max_bytes<&S::prot_limits>),
    kw("FileSec", file_sec<&S::normal_limits>),
    kw("KnownSec", file_sec<&S::known_limits>),
    kw("ProtSec", file_sec<&S::prot_limits>),
    // Addresses.
    kw("Address", own_address),
    kw("Aka", own_address),
    kw("Point", own_address),
    kw("Boss", boss),
    // Lists.
    kw("AltNumber", list<add_alt_number>),
    kw("Callback", callback),
    kw("Dial", list<add_dial_translation>),
    kw("Domain", list<add_domain>),
    kw("DomainKludge", list<add_domain_kludge>),
    kw("JanusOK", list<add_bidi_ok>),
    kw("BiDiOK", list<add_bidi_ok>),
    kw("Macro", list<add_macro>),
    kw("ModemTrans", list<add_modem_translation>),
    kw("BannerCID", list<add_banner_cid>),
    kw("StringRep", string_rep),
    kw("Event", event_keyword),
    kw("Include", include),
    kw("Protocol", protocol),
    kw("ExtrnMail", extrn_mail),
    kw("ModemFailure", modem_response<0>),
    kw("ModemIgnore", modem_response<1>),
    kw("ModemConnect", modem_response<2>),
    kw("ModemRinging", modem_response<3>),
    kw("ModemIncoming", modem_response<4>),
    kw("ModemRetry", modem_response<5>),
    kw("ModemFax", modem_response<16>),
    kw("ConditionalPoll", conditional_poll),
    // Rates.
    kw("Baud", baud),
    kw("FaxBaud", fax_baud),
    // Accepted and ignored.
    kw("QuickNodeList", ignored),
    kw("TBBSList", ignored),
    kw("Application", ignored),
    kw("Snoop", ignored),
    kw("MailSound", ignored),
    kw("FileSound", ignored),
    kw("BBSSound", ignored),
    kw("EXTSound", ignored),
    kw("StartSound", ignored),
    kw("FaxSound", ignored),
    kw("WinFOSSIL", ignored),
    kw("MCPpipe", ignored),
    kw("WindowTitleFmt", ignored),
    kw("QRrsrvd208", ignored),
    kw("QRrsrvd209", ignored),
    kw("KQrsrvd210", ignored),
    kw("KQrsrvd211", ignored),
    kw("KQrsrvd212", ignored),
    kw("KQrsrvd213", ignored),
    kw("KQrsrvd214", ignored),
    kw("ZWrsrvd215", ignored),
    kw("ZWrsrvd216", ignored),
    kw("ZWrsrvd217", ignored),
    kw("ZWrsrvd218", ignored),
    kw("ZWrsrvd219", ignored),
    kw("JYrsrvd220", ignored),
    kw("JYrsrvd221", ignored),
    kw("JYrsrvd222", ignored),
    kw("JYrsrvd223", ignored),
    kw("JYrsrvd224", ignored),
    kw("VPXrsrvd225", ignored),
    kw("VPXrsrvd226", ignored),
    kw("VPXrsrvd227", ignored),
    kw("VPXrsrvd228", ignored),
    kw("VPXrsrvd229", ignored),
    kw("FUrsrvd230", ignored),
    kw("FUrsrvd231", ignored),
    kw("FUrsrvd232", ignored),
    kw("FUrsrvd233", ignored),
    kw("FUrsrvd234", ignored),
    kw("SIOMode", ignored),
    // The condition line.
    kw("[", nullptr),
    // The end of the table.
    {{0, ""}, nullptr},
};

// Stops the build when a row is added or lost by mistake; a new keyword must raise the number here
// as well.
static_assert(std::size(kTable) == 241, "239 keywords, the condition row and the end row");

}  // namespace

// The span covers the condition row and the end row too. Both have a null handler, so a caller
// must test the handler before calling it. The table is constant data with static storage, so the
// span stays valid for the whole run.
std::span<const ConfigKeyword> config_keywords() { return kTable; }

}  // namespace sv
