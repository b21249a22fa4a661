/*
 * Turns address texts into NetAddress values and those values into the directories and files of
 * the outbound area. Parsing tries a few patterns through one small scanner; the text after '@' is
 * then resolved in the domain table kept in the Context. That table hands out one fixed pointer
 * per name, and later steps compare domains by that pointer alone, so a domain set on an address
 * has to come from the table. Settings supply the main address for defaults and the Hold path for
 * directories. Domains must be entered before the DomainKludge lines that refer to them. Path
 * functions build a name in the mailer's spelling first and only then look for it on disk.
 */
#include "core/outbound/addresses.h"

#include <cctype>
#include <cstdio>
#include <utility>

#include "core/context.h"
#include "core/nodelist/nodelist_v6.h"
#include "platform/dos_path.h"
#include "core/text.h"

namespace sv {

namespace {

bool is_scan_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// --- The address scanner ------------------------------------------------------------
// Reads a pattern of signed decimal numbers, literal characters and one trailing word,
// the way a formatted scan does: a number skips blanks before it, a literal must match
// the next character exactly, and the word skips blanks and runs to the next blank.
// Each number is stored as it is read, so a pattern that fails half-way leaves the
// numbers it read in place. The result counts the values read, or -1 when the text ran
// out before the first value.

struct ScanTargets {
  // Filled in the order of the 'n' marks of the pattern. Each 'n' needs a target here, since scan
  // stores through the pointer unchecked; four is the most that a pattern in parse_address uses.
  std::int16_t* numbers[4] = {nullptr, nullptr, nullptr, nullptr};
  std::string* word = nullptr;
  std::size_t word_max = 0;
};

int scan(std::string_view text, std::string_view pattern, const ScanTargets& t) {
  std::size_t pos = 0;
  int count = 0;
  int next_number = 0;
  // Running out of text after a value is a normal end, not an error: "2:5020/1" against
  // "n:n/n.n@s" stops at the '.' with 3, while an empty text gives -1.
  const auto input_failure = [&] { return count == 0 ? -1 : count; };
  for (char p : pattern) {
    if (p == 'n') {
      while (pos < text.size() && is_scan_space(text[pos])) ++pos;
      if (pos >= text.size()) return input_failure();
      // A lone sign at the very end counts as text that ran out, so it can give -1 where other
      // unreadable input gives 0.
      if ((text[pos] == '+' || text[pos] == '-') && pos + 1 >= text.size()) return input_failure();
      const Decimal d = read_decimal(text.substr(pos), {.sign = true});
      if (!d.ok) return count;
      // The value 65535 is stored as -1, and format_address prints it as 65535 again.
      pos += d.end;
      // Only the low 16 bits are kept, as a 16-bit store of a long would.
      *t.numbers[next_number++] = static_cast<std::int16_t>(static_cast<std::uint16_t>(d.value));
      ++count;
    } else if (p == 's') {
      while (pos < text.size() && is_scan_space(text[pos])) ++pos;
      if (pos >= text.size()) return input_failure();
      std::size_t end = pos;
      while (end < text.size() && !is_scan_space(text[end])) ++end;
      if (end == pos) return count;
      std::string_view word = text.substr(pos, end - pos);
      // Only the stored text is cut; the scan still moves past the whole word.
      if (word.size() > t.word_max) word = word.substr(0, t.word_max);
      t.word->assign(word);
      pos = end;
      ++count;
    } else {
      if (pos >= text.size()) return input_failure();
      if (text[pos] != p) return count;
      ++pos;
    }
  }
  return count;
}

// A node of -1 marks a main address that is not set; zone 0 then stands for no zone, and
// format_address leaves it out.
std::int16_t default_zone(const Context& ctx) {
  const NetAddress& main = ctx.settings.own_addresses[0];
  return main.node != -1 ? main.zone : std::int16_t{0};
}

// The format must take one unsigned value and yield at most 15 characters; the callers use 4 or 8
// hex digits.
std::string hex_u16(std::uint16_t v, const char* fmt) {
  char buf[16];
  std::snprintf(buf, sizeof buf, fmt, static_cast<unsigned>(v));
  return buf;
}

bool is_dir_separator(char c) { return c == '\\' || c == '/'; }

// Words of the Domain and DomainKludge lines.
std::vector<std::string_view> domain_words(std::string_view arg) {
  // The words are views into arg and live no longer than it does. A ';' only separates words here,
  // so the text after it still counts: "a;b" gives two words.
  std::vector<std::string_view> words;
  const auto delim = [](char c) {
    return c == ';' || c == ' ' || c == '\t' || c == '\r' || c == '\n';
  };
  std::size_t i = 0;
  while (i < arg.size()) {
    while (i < arg.size() && delim(arg[i])) ++i;
    const std::size_t start = i;
    while (i < arg.size() && !delim(arg[i])) ++i;
    if (i > start) words.push_back(arg.substr(start, i - start));
  }
  return words;
}

}  // namespace

// --- Domain table -----------------------------------------------------------------------

int DomainTable::index_of(const char* domain) const {
  // Compares pointers, not characters: an equal text stored elsewhere gives -1.
  if (!domain) return -1;
  for (std::size_t i = 0; i < entries_.size(); ++i)
    if (entries_[i]->name.c_str() == domain) return static_cast<int>(i);
  return -1;
}

const DomainEntry* DomainTable::find_by_pointer(const char* domain) const {
  const int i = index_of(domain);
  return i < 0 ? nullptr : entries_[static_cast<std::size_t>(i)].get();
}

const char* DomainTable::add(std::string name, std::string abbrev, std::string nodelist) {
  if (entries_.size() >= kMaxDomains) return nullptr;
  // Each entry is allocated on its own, so growth of the vector moves only the owning pointers.
  // Held directly in the vector, a short name could change its address and leave every NetAddress
  // that uses it dangling. Duplicates are not checked here; the callers search first.
  auto e = std::make_unique<DomainEntry>();
  e->name = std::move(name);
  e->abbrev = std::move(abbrev);
  e->nodelist = std::move(nodelist);
  entries_.push_back(std::move(e));
  return entries_.back()->name.c_str();
}

void DomainTable::swap_entries(std::size_t a, std::size_t b) {
  if (a == b || a >= entries_.size() || b >= entries_.size()) return;
  std::swap(entries_[a], entries_[b]);
  // Kludges refer to entries by index, so both indexes are exchanged along with the entries. The
  // second test must be an else: otherwise an index just changed from a to b would be turned back
  // to a. Pointers held by addresses need no change.
  for (auto& k : kludges) {
    if (k.domain_index == static_cast<std::int16_t>(a))
      k.domain_index = static_cast<std::int16_t>(b);
    else if (k.domain_index == static_cast<std::int16_t>(b))
      k.domain_index = static_cast<std::int16_t>(a);
  }
}

void DomainTable::update(std::size_t i, std::string abbrev, std::string nodelist) {
  DomainEntry& e = *entries_.at(i);
  e.abbrev = std::move(abbrev);
  e.nodelist = std::move(nodelist);
}

bool valid_domain_text(std::string_view text) {
  if (text.empty() || text.size() > kMaxDomainText) return false;
  for (char c : text) {
    // The cast keeps isalnum defined for characters above 127, which are negative where char is
    // signed.
    const bool ok = std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

const char* find_or_add_domain(Context& ctx, std::string_view text) {
  if (!valid_domain_text(text)) return nullptr;
  DomainTable& t = ctx.domains;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const DomainEntry& e = t.entry(i);
    // The entry's name need only begin the text, so "fidonet.org" finds an entry "fidonet". The
    // first match in table order wins, hence a short name placed early takes longer texts that
    // start with it.
    if (istarts_with(text, e.name)) return t.name_ptr(i);
    // An empty abbreviation begins every text, so without the check a learned domain would match
    // anything.
    if (!e.abbrev.empty() && istarts_with(text, e.abbrev)) return t.name_ptr(i);
  }
  return t.add(std::string(text), {}, {});
}

const char* find_domain_by_outbound(const Context& ctx, std::string_view path) {
  const DomainTable& t = ctx.domains;
  for (std::size_t i = 0; i < t.size(); ++i)
    if (iends_with(path, t.entry(i).name)) return t.name_ptr(i);
  const auto by_abbrev = [&](std::string_view p) -> const char* {
    for (std::size_t i = 0; i < t.size(); ++i) {
      const std::string& a = t.entry(i).abbrev;
      if (a.empty()) break;
      if (iends_with(p, a)) return t.name_ptr(i);
    }
    return nullptr;
  };
  if (const char* d = by_abbrev(path)) return d;
  // Zone directories end in a hex extension that hides the abbreviation: "C:\MAIL\FIDO.002" ends
  // in no abbreviation, but cut at the last '.' it ends in "FIDO".
  const std::size_t dot = path.rfind('.');
  if (dot != std::string_view::npos) return by_abbrev(path.substr(0, dot));
  return nullptr;
}

void add_domain(Context& ctx, std::string_view arg) {
  const auto words = domain_words(arg);
  if (words.size() < 2) return;
  const std::string_view name = words[0];
  std::string abbrev(words[1].substr(0, kMaxDomainAbbrev));
  // Without a third word the nodelist name is the abbreviation as already cut to 8 characters. It
  // is copied before the abbreviation is moved away below.
  std::string nodelist = words.size() >= 3 ? std::string(words[2]) : abbrev;
  DomainTable& t = ctx.domains;
  for (std::size_t i = 0; i < t.size(); ++i) {
    // The test runs the other way round from find_or_add_domain: the given word may be a shortened
    // form of a name in the table. The entry is then updated in place, so its name and the
    // pointers to it stay valid.
    if (istarts_with(t.entry(i).name, name)) {
      t.update(i, std::move(abbrev), std::move(nodelist));
      return;
    }
  }
  t.add(std::string(name), std::move(abbrev), std::move(nodelist));
}

void add_domain_kludge(Context& ctx, std::string_view arg) {
  // The line is a zone number followed by a domain, so the number is read from the start of the
  // text and the domain is taken as the second word.
  const Decimal zone = read_decimal(arg);
  if (!zone.ok) return;
  const auto words = domain_words(arg);
  if (words.size() < 2) return;
  const std::string_view given = words[1];
  const DomainTable& t = ctx.domains;
  for (std::size_t i = 0; i < t.size(); ++i) {
    // The domain must already be in the table; otherwise the line has no effect. A zone given
    // twice is stored twice, and parse_address_or_name uses the first.
    if (istarts_with(t.entry(i).name, given)) {
      ctx.domains.kludges.push_back(DomainKludgeEntry{
          static_cast<std::int16_t>(static_cast<std::uint16_t>(zone.value)), static_cast<std::int16_t>(i)});
      return;
    }
  }
}

// --- Address texts ----------------------------------------------------------------------

int parse_address(const Context& ctx, std::string_view text, NetAddress& out,
                  std::string& domain_text, std::size_t domain_max) {
  const NetAddress& main = ctx.settings.own_addresses[0];
  // The text ends at a NUL, as a C string would.
  if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos) text = text.substr(0, nul);
  // The output is overwritten even when no form matches, so callers must go by the result and not
  // by the fields.
  out.zone = default_zone(ctx);
  out.net = 0;
  out.node = 0;
  out.point = 0;
  out.domain = nullptr;
  domain_text.clear();

  ScanTargets t;
  t.word = &domain_text;
  t.word_max = domain_max;

  // zone:net/node.point@domain
  t.numbers[0] = &out.zone;
  t.numbers[1] = &out.net;
  t.numbers[2] = &out.node;
  t.numbers[3] = &out.point;
  // The forms run from the longest to the shortest, and each must read enough numbers to be
  // accepted. "5020/1" reads one number here, stops at the '/', and falls through to the next
  // form.
  const int r1 = scan(text, "n:n/n.n@s", t);
  if (r1 >= 3) {
    // Three numbers mean there was no point, so the scan stopped before any '@'. The second scan
    // stores the same numbers again and picks up the domain: "2:5020/1@fidonet" stops at the '@'
    // where a '.' was wanted. The count returned stays 3.
    if (r1 == 3) {
      domain_text.clear();
      scan(text, "n:n/n@s", t);
    }
    return r1;
  }

  // net/node.point@domain
  out.zone = default_zone(ctx);
  // The failed attempt may have left its first number in the zone, which is why the default is put
  // back before this form is tried.
  domain_text.clear();
  t.numbers[0] = &out.net;
  t.numbers[1] = &out.node;
  t.numbers[2] = &out.point;
  const int r3 = scan(text, "n/n.n@s", t);
  if (r3 >= 2) {
    if (r3 == 2) {
      domain_text.clear();
      scan(text, "n/n@s", t);
    }
    return r3;
  }

  // node.point@domain
  out.net = main.net;
  // The net needs the same repair after the attempt above, and for this form its default is the
  // main address's net.
  domain_text.clear();
  t.numbers[0] = &out.node;
  t.numbers[1] = &out.point;
  const int r5 = scan(text, "n.n@s", t);
  if (r5 >= 1) {
    if (r5 == 1) {
      domain_text.clear();
      scan(text, "n@s", t);
    }
    return r5;
  }

  // .point@domain
  t.numbers[0] = &out.point;
  const int r7 = scan(text, ".n@s", t);
  // A bare point belongs to the main node: ".5" gives the main zone, net and node with point 5.
  // The net was already set for the previous form.
  if (r7 >= 1) out.node = main.node;
  return r7;
}

int parse_address_domain(Context& ctx, std::string_view text, NetAddress& out) {
  std::string domain_text;
  // Domain texts longer than the limit are cut to it before they are checked, unlike in
  // parse_address_or_name.
  const int r = parse_address(ctx, text, out, domain_text, kMaxDomainText);
  if (!domain_text.empty()) {
    // A domain text that cannot be a domain name makes the address unreadable rather
    // than silently an address of our own domain.
    if (!valid_domain_text(domain_text)) return 0;
    out.domain = find_or_add_domain(ctx, domain_text);
  }
  return r;
}

int parse_address_or_name(Context& ctx, std::string_view text, NetAddress& out,
                          const NodeNameLookup& by_name) {
  std::size_t i = 0;
  while (i < text.size() && is_scan_space(text[i])) ++i;
  text.remove_prefix(i);

  std::string domain_text;
  int result = 0;
  // The first character decides: a digit or '.' means an address, anything else a name. There is
  // no second try as a name when the address cannot be read.
  if (!text.empty() && (std::isdigit(static_cast<unsigned char>(text[0])) || text[0] == '.')) {
    // The limit of 255 lies above the longest valid domain text, so a domain of 100 characters
    // arrives whole and is refused instead of being cut to a valid one.
    result = parse_address(ctx, text, out, domain_text, 255);
    if (!domain_text.empty() && !valid_domain_text(domain_text)) {
      domain_text.clear();
      result = 0;
    }
  } else {
    // Presetting -1 lets the test below tell a lookup that found nothing from one that filled in
    // the address.
    out = NetAddress{-1, -1, -1, 0, nullptr};
    if (by_name)
      by_name(ctx, text, out);
    else
      find_node_by_name(ctx, text, out);
    result = (out.zone != -1 && out.net != -1 && out.node != -1) ? 1 : 0;
  }

  const DomainTable& t = ctx.domains;
  // With an empty table the domain text is dropped and the address keeps a null domain; no entry
  // is created for it.
  if (!domain_text.empty() && !t.empty()) {
    out.domain = find_or_add_domain(ctx, domain_text);
  } else {
    // This replaces any domain the name lookup stored. The first entry is the default, and the
    // first kludge for the zone overrides it if its index lies within the table.
    out.domain = t.empty() ? nullptr : t.name_ptr(0);
    for (const DomainKludgeEntry& k : t.kludges) {
      if (k.zone == out.zone) {
        if (k.domain_index >= 0 && static_cast<std::size_t>(k.domain_index) < t.size())
          out.domain = t.name_ptr(static_cast<std::size_t>(k.domain_index));
        break;
      }
    }
  }
  // Folds the scanner's -1 into 0, so callers can test for non-zero.
  return result > 0 ? result : 0;
}

std::string format_address(const Context& ctx, const NetAddress& a) {
  char buf[64];
  std::string s;
  if (a.zone != 0 && !ctx.settings.no_zones) {
    std::snprintf(buf, sizeof buf, "%hu:", static_cast<unsigned short>(a.zone));
    s += buf;
  }
  std::snprintf(buf, sizeof buf, "%hu/%hu", static_cast<unsigned short>(a.net),
                static_cast<unsigned short>(a.node));
  s += buf;
  if (a.point != 0) {
    std::snprintf(buf, sizeof buf, ".%hu", static_cast<unsigned short>(a.point));
    s += buf;
  }
  if (a.domain) {
    s += '@';
    s += a.domain;
  }
  return s;
}

// --- Outbound names ---------------------------------------------------------------------

std::optional<Flavour> flavour_from_letter(char c) {
  // The cast is needed because toupper is undefined for negative characters.
  const char u = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const FlavourInfo& f : kFlavours)
    if (f.packet_letter == u || f.flow_letter == u) return f.flavour;
  return std::nullopt;
}

// Net 5020, node 1 gives "139c0001"; with point 5 it becomes "139c0001.PNT\00000005". The casts
// keep a negative number to four digits, so -1 gives "ffff".
std::string make_outbound_name(const NetAddress& a) {
  std::string s = hex_u16(static_cast<std::uint16_t>(a.net), "%04x") +
                  hex_u16(static_cast<std::uint16_t>(a.node), "%04x");
  if (a.point != 0) s += ".PNT\\" + hex_u16(static_cast<std::uint16_t>(a.point), "%08x");
  return s;
}

std::string outbound_parent_dir(const Context& ctx) {
  if (!ctx.settings.hold || ctx.settings.hold->empty()) return {};
  std::string_view h = *ctx.settings.hold;
  while (!h.empty() && is_dir_separator(h.back())) h.remove_suffix(1);
  // The ':' counts as a cut too, so "C:OUT" gives "C:". Trailing separators were removed first,
  // since "C:\MAIL\OUT\" would otherwise give itself and not "C:\MAIL\". A path of a single
  // component has no parent here and gives an empty text.
  std::size_t cut = h.find_last_of("\\/:");
  if (cut == std::string_view::npos) return {};
  return std::string(h.substr(0, cut + 1));
}

const char* main_domain(const Context& ctx) {
  if (ctx.settings.real_address.domain) return ctx.settings.real_address.domain;
  return ctx.domains.empty() ? nullptr : ctx.domains.name_ptr(0);
}

std::optional<std::string> get_outbound_dir(const Context& ctx, const NetAddress& a) {
  const Settings& s = ctx.settings;
  if (!s.hold || s.hold->empty()) return std::nullopt;
  char ext[16];
  // Zone 2 gives ".002\"; three digits are a minimum, so larger zones use four.
  std::snprintf(ext, sizeof ext, ".%03x\\", static_cast<unsigned>(static_cast<std::uint16_t>(a.zone)));

  // A pointer comparison: a null domain counts as the main one, and any other must be the interned
  // name.
  if (!a.domain || a.domain == main_domain(ctx)) {
    std::string dir = *s.hold;
    // Only foreign zones get the extension. Trailing separators go first, so that Hold "C:\OUT\"
    // with zone 3 gives "C:\OUT.003\" and not "C:\OUT\.003\".
    if (a.zone != s.own_addresses[0].zone && !s.no_zones) {
      while (!dir.empty() && is_dir_separator(dir.back())) dir.pop_back();
      dir += ext;
    } else if (!is_dir_separator(dir.back())) {
      dir += '\\';
    }
    return dir;
  }

  const DomainEntry* e = ctx.domains.find_by_pointer(a.domain);
  // A domain learned from an address has no abbreviation and so no directory: mail for
  // it must not land in the parent of the outbound directory.
  if (!e || e->abbrev.empty()) return std::nullopt;
  std::string dir = outbound_parent_dir(ctx) + e->abbrev;
  // Unlike the main domain, other domains carry the zone extension for every zone, our own number
  // included, unless NoZones is set: "C:\MAIL\" with "fido" and zone 2 gives "C:\MAIL\fido.002\".
  dir += s.no_zones ? std::string("\\") : std::string(ext);
  return dir;
}

std::optional<std::string> outbound_file_name(const Context& ctx, const NetAddress& a,
                                              std::string_view ext) {
  auto dir = get_outbound_dir(ctx, a);
  if (!dir) return std::nullopt;
  // The directory already ends in a backslash, so the parts are joined without one.
  std::string name = *dir + make_outbound_name(a);
  name += ext;
  return name;
}

std::optional<std::string> find_outbound_file(const Context& ctx, const NetAddress& a,
                                              std::string_view ext) {
  auto name = outbound_file_name(ctx, a, ext);
  // The result is nullopt both when the address has no directory and when the file does not exist;
  // a caller that must tell them apart can ask outbound_file_name.
  if (!name) return std::nullopt;
  return find_existing(*name);
}

std::optional<std::string> outbound_path_for_create(const Context& ctx, const NetAddress& a,
                                                    std::string_view ext) {
  auto name = outbound_file_name(ctx, a, ext);
  if (!name) return std::nullopt;
  return path_for_create(*name);
}

}  // namespace sv
