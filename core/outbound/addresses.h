#pragma once
// Network addresses: zone:net/node.point@domain, the table of network domains, and the
// names of the outbound area's directories and files.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sv {

struct Context;

struct NetAddress {
  std::int16_t zone = 0;
  std::int16_t net = 0;
  std::int16_t node = 0;
  std::int16_t point = 0;
  // Always a name held in the domain table, or null: two addresses are in one domain
  // exactly when these pointers are equal.
  const char* domain = nullptr;
};

inline bool same_address(const NetAddress& a, const NetAddress& b) {
  return a.zone == b.zone && a.net == b.net && a.node == b.node && a.point == b.point &&
         a.domain == b.domain;
}

// ---------------------------------------------------------------------------------------
// Domain table.

constexpr std::size_t kDomainSlots = 50;          // a null name ends the list
constexpr std::size_t kMaxDomains = kDomainSlots - 1;  // so at most 49 are held
constexpr std::size_t kMaxDomainAbbrev = 8;
// Longest domain text kept from an address text (longer texts are cut).
constexpr std::size_t kMaxDomainText = 99;

struct DomainEntry {
  std::string name;      // never changed once the entry exists: addresses point at it
  std::string abbrev;    // empty for a domain learned from an address
  std::string nodelist;  // nodelist base name, empty when none
};

struct DomainKludgeEntry {
  std::int16_t zone = 0;
  std::int16_t domain_index = 0;
};

// The domains of this run. Names are interned: each entry's name lives as long as the
// table and never moves, so an address keeps a plain pointer to it.
class DomainTable {
 public:
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const DomainEntry& entry(std::size_t i) const { return *entries_.at(i); }
  // The entry's interned name (the pointer addresses hold).
  const char* name_ptr(std::size_t i) const { return entries_.at(i)->name.c_str(); }
  // Index of the entry whose interned name this is, or -1.
  int index_of(const char* domain) const;
  const DomainEntry* find_by_pointer(const char* domain) const;

  // Appends a domain; null when the table is full.
  const char* add(std::string name, std::string abbrev, std::string nodelist);
  // Replaces the abbreviation and nodelist name of entry i (the name stays).
  void update(std::size_t i, std::string abbrev, std::string nodelist);
  // Exchanges two entries; DomainKludge lines keep naming the domain they named.
  void swap_entries(std::size_t a, std::size_t b);

  std::vector<DomainKludgeEntry> kludges;

 private:
  std::vector<std::unique_ptr<DomainEntry>> entries_;
};

// True when a domain text may be kept as a domain name: 1 to kMaxDomainText characters,
// letters, digits, '.', '-' and '_' only (remote texts never name paths or carry
// control characters).
bool valid_domain_text(std::string_view text);

// The matching domain's interned name, or a new entry made of the whole text; null when
// the table is full or the text is not a valid domain text.
const char* find_or_add_domain(Context& ctx, std::string_view text);

// The domain whose name or abbreviation ends the path (or, failing that, ends the part
// of the path before its last '.'), or null.
const char* find_domain_by_outbound(const Context& ctx, std::string_view path);

// List builders of the Domain and DomainKludge keywords.
void add_domain(Context& ctx, std::string_view arg);
void add_domain_kludge(Context& ctx, std::string_view arg);

// ---------------------------------------------------------------------------------------
// Address texts.

// Reads one of the seven address forms. Zone, net and node default from the main own
// address; the domain text after '@' (cut to domain_max characters) goes to domain_text
// and out.domain stays null. Positive when a form matched.
int parse_address(const Context& ctx, std::string_view text, NetAddress& out,
                  std::string& domain_text, std::size_t domain_max = kMaxDomainText);

// parse_address, then the domain text (when any) resolved through find_or_add_domain.
int parse_address_domain(Context& ctx, std::string_view text, NetAddress& out);

// The nodelist's by-name lookup: fills the record (-1 fields when not found).
using NodeNameLookup = std::function<void(Context& ctx, std::string_view name, NetAddress& out)>;

// An address or a sysop name; always fills in a domain (the text's, else the default
// domain or the DomainKludge of the zone). Non-zero when valid. A sysop name goes to
// find_node_by_name when given, else to the nodelist's by-name hook.
int parse_address_or_name(Context& ctx, std::string_view text, NetAddress& out,
                          const NodeNameLookup& find_node_by_name = {});

// zone:net/node.point@domain, the numbers unsigned (-1 shows as 65535); the zone part
// only for a non-zero zone with NoZones off.
std::string format_address(const Context& ctx, const NetAddress& a);

// ---------------------------------------------------------------------------------------
// Outbound names.

enum class Flavour : std::uint8_t { crash, hold, direct, normal };

struct FlavourInfo {
  Flavour flavour;
  char packet_letter;      // leads the packet extension
  char flow_letter;        // leads the flow-file extension
  const char* packet_ext;  // ".CUT"
  const char* flow_ext;    // ".CLO"
  std::uint8_t cache_bit;
};

inline constexpr std::array<FlavourInfo, 4> kFlavours{{
    {Flavour::crash, 'C', 'C', ".CUT", ".CLO", 0x01},
    {Flavour::hold, 'H', 'H', ".HUT", ".HLO", 0x02},
    {Flavour::direct, 'D', 'D', ".DUT", ".DLO", 0x04},
    {Flavour::normal, 'O', 'F', ".OUT", ".FLO", 0x08},
}};

inline constexpr const FlavourInfo& flavour_info(Flavour f) {
  return kFlavours[static_cast<std::size_t>(f)];
}
// The flavour whose packet or flow letter this is (C, H, D, O or F; case ignored).
std::optional<Flavour> flavour_from_letter(char c);

inline constexpr const char* kRequestExt = ".REQ";
inline constexpr std::uint8_t kRequestCacheBit = 0x10;
inline constexpr const char* kAnyPacketExt = ".?UT";
inline constexpr const char* kAnyFlowExt = ".?LO";
inline constexpr const char* kBusyExt = ".BSY";
inline constexpr const char* kPointDirPattern = "*.PNT";

// Base name of the node's outbound files relative to its outbound directory:
// "00f10002", or "00f10002.PNT\00000003" for a point.
std::string make_outbound_name(const NetAddress& a);

// The parent of the outbound directory (the Hold path without its last component),
// ending in a separator; empty when Hold is not set.
std::string outbound_parent_dir(const Context& ctx);

// The domain whose mail lies in the main outbound directory: the main address's, or, when
// that names none, the first of the table (the domain the rescan gives the main outbound's
// entries); null without domains.
const char* main_domain(const Context& ctx);

// The node's outbound directory, ending in a backslash. nullopt when Hold is not set, or
// when the address's domain has no abbreviation or is not in the table (such mail has no
// directory of its own).
std::optional<std::string> get_outbound_dir(const Context& ctx, const NetAddress& a);

// Directory + base name + extension (ext with its '.'), as the mailer spells it.
std::optional<std::string> outbound_file_name(const Context& ctx, const NetAddress& a,
                                              std::string_view ext);
// The native path of that file when it exists under any case (files that other
// programs wrote in lower case are found), else nullopt.
std::optional<std::string> find_outbound_file(const Context& ctx, const NetAddress& a,
                                              std::string_view ext);
// The native path to create that file at (existing directories found under any case).
std::optional<std::string> outbound_path_for_create(const Context& ctx, const NetAddress& a,
                                                    std::string_view ext);

}  // namespace sv
