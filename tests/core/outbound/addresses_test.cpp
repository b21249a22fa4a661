/*
 * Checks how address text becomes a NetAddress, how it turns back into text, and how domains and
 * outbound paths follow from it. The parser takes missing parts from the main address in
 * own_addresses[0], so tests that rely on defaults set it first. A domain lives in the context's
 * table and an address refers to it by pointer, which is why many checks compare pointers instead
 * of texts. Table order matters: the first domain serves as the default when the main address
 * names none.
 */
#include "core/outbound/addresses.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/test_context.h"

namespace sv {
namespace {

using test::TempDir;
using test::TestContext;

// Fills the slot the parser takes its defaults from. The domain stays null, so the first domain of
// the table counts as the main one. A node of -1 stands for having no main address.
void set_main(Context& ctx, std::int16_t zone, std::int16_t net, std::int16_t node) {
  ctx.settings.own_addresses[0] = NetAddress{zone, net, node, 0, nullptr};
}

// One input with the state expected after parsing. The number and domain fields are compared for
// failing texts too, so a failed parse has a defined result as well.
struct ParseCase {
  const char* text;
  bool matched;  // result > 0
  std::int16_t zone, net, node, point;
  const char* domain_text;
  const char* formatted;  // without a domain pointer
};

TEST(ParseAddress, EveryFormWithDefaultsFromTheMainAddress) {
  TestContext t;
  set_main(t.ctx, 1, 99, 5);
  // The missing parts decide what is borrowed from 1:99/5: "2/3" takes the zone, "3" takes zone
  // and net, and ".4" takes the node as well. Numbers are 16 bits wide, so 70000 becomes 70000 -
  // 65536 = 4464, and -1 is stored as such but printed as 65535. A text without a readable number
  // still leaves 1:99/0 behind.
  const ParseCase cases[] = {
      {"1:2/3", true, 1, 2, 3, 0, "", "1:2/3"},
      {"1:2/3.4", true, 1, 2, 3, 4, "", "1:2/3.4"},
      {"1:2/3@dom", true, 1, 2, 3, 0, "dom", "1:2/3"},
      {"1:2/3.4@dom", true, 1, 2, 3, 4, "dom", "1:2/3.4"},
      {"2/3", true, 1, 2, 3, 0, "", "1:2/3"},
      {"2/3@dom", true, 1, 2, 3, 0, "dom", "1:2/3"},
      {"2/3.4@dom", true, 1, 2, 3, 4, "dom", "1:2/3.4"},
      {"3", true, 1, 99, 3, 0, "", "1:99/3"},
      {"3@dom", true, 1, 99, 3, 0, "dom", "1:99/3"},
      {"3.4@dom", true, 1, 99, 3, 4, "dom", "1:99/3.4"},
      {".4", true, 1, 99, 5, 4, "", "1:99/5.4"},
      {".4@dom", true, 1, 99, 5, 4, "dom", "1:99/5.4"},
      {"2:241/2.3@othernet rest", true, 2, 241, 2, 3, "othernet", "2:241/2.3"},
      {"1: 2/ 3", true, 1, 2, 3, 0, "", "1:2/3"},  // blanks before a number
      {"1:2/3@", true, 1, 2, 3, 0, "", "1:2/3"},
      {"-1:-1/-1", true, -1, -1, -1, 0, "", "65535:65535/65535"},
      {"70000:1/1", true, 4464, 1, 1, 0, "", "4464:1/1"},  // low 16 bits kept
      {"1:2", true, 1, 99, 1, 0, "", "1:99/1"},  // only the leading number reads
      {"abc", false, 1, 99, 0, 0, "", "1:99/0"},
      {"", false, 1, 99, 0, 0, "", "1:99/0"},
      {"@dom", false, 1, 99, 0, 0, "", "1:99/0"},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.text);
    // Every field starts with a wrong value, so a part the parser forgets to write shows up as 7
    // or "stale", also in the cases that fail.
    NetAddress a{7, 7, 7, 7, "stale"};
    std::string domain = "stale";
    const int r = parse_address(t.ctx, c.text, a, domain);
    EXPECT_EQ(r > 0, c.matched) << r;
    EXPECT_EQ(a.zone, c.zone);
    EXPECT_EQ(a.net, c.net);
    EXPECT_EQ(a.node, c.node);
    EXPECT_EQ(a.point, c.point);
    // parse_address hands the domain back as text and leaves the pointer null. Turning the text
    // into a table entry is the work of parse_address_domain and parse_address_or_name.
    EXPECT_EQ(a.domain, nullptr);
    EXPECT_EQ(domain, c.domain_text);
    EXPECT_EQ(format_address(t.ctx, a), c.formatted);
  }
}

TEST(ParseAddress, NoMainAddressMeansZoneZero) {
  TestContext t;
  // Node -1 makes the whole main address count as absent, so its zone 3 is not borrowed. The
  // resulting zone 0 is left out when the address is formatted.
  set_main(t.ctx, 3, 7, -1);
  NetAddress a;
  std::string d;
  EXPECT_GT(parse_address(t.ctx, "2/3", a, d), 0);
  EXPECT_EQ(a.zone, 0);
  EXPECT_EQ(format_address(t.ctx, a), "2/3");
}

TEST(ParseAddress, LongDomainTextIsCut) {
  TestContext t;
  NetAddress a;
  std::string d;
  // The surplus of the 300 characters is dropped and the address still counts as parsed.
  // find_or_add_domain is stricter and refuses a text over the limit.
  EXPECT_GT(parse_address(t.ctx, "1:2/3@" + std::string(300, 'x'), a, d), 0);
  EXPECT_EQ(d.size(), kMaxDomainText);
}

TEST(FormatAddress, ZonePointDomainAndNoZones) {
  TestContext t;
  // Addresses carry the pointer returned by the table, and the full name is printed, not the
  // abbreviation.
  const char* dom = t.ctx.domains.add("fidonet", "fido", "fido");
  EXPECT_EQ(format_address(t.ctx, NetAddress{0, 2, 3, 0, nullptr}), "2/3");
  EXPECT_EQ(format_address(t.ctx, NetAddress{2, 241, 2, 3, dom}), "2:241/2.3@fidonet");
  // Net and point are printed as unsigned 16-bit numbers, so a point of -1 is not taken for "no
  // point" and appears as 65535.
  EXPECT_EQ(format_address(t.ctx, NetAddress{1, -1, 3, -1, nullptr}), "1:65535/3.65535");
  // With no_zones set, the zone disappears from the text even though the address still holds 2.
  t.ctx.settings.no_zones = 1;
  EXPECT_EQ(format_address(t.ctx, NetAddress{2, 241, 2, 0, nullptr}), "241/2");
}

TEST(Domains, FindOrAddMatchesNamePrefixAndAbbreviation) {
  TestContext t;
  const char* first = find_or_add_domain(t.ctx, "othernet");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(t.ctx.domains.index_of(first), 0);
  // Getting the same pointer back means the same entry was found. Addresses depend on this,
  // because their domains are compared by pointer.
  EXPECT_EQ(find_or_add_domain(t.ctx, "OTHERNET"), first);
  EXPECT_EQ(find_or_add_domain(t.ctx, "othernet2"), first);  // runs past the name
  add_domain(t.ctx, "fidonet fido");
  const char* fido = t.ctx.domains.name_ptr(1);
  // "FIDO" is shorter than the name "fidonet", so the name does not match here and the entry is
  // found through its abbreviation, ignoring case.
  EXPECT_EQ(find_or_add_domain(t.ctx, "FIDO"), fido);
  EXPECT_STREQ(fido, "fidonet");
  const char* other = find_or_add_domain(t.ctx, "other");  // shorter than othernet: new
  EXPECT_EQ(t.ctx.domains.index_of(other), 2);
}

TEST(Domains, RemoteTextsAreCheckedAndTheTableIsBounded) {
  TestContext t;
  // These texts could arrive from a remote system and a domain can end up in a path, so
  // separators, drive colons, blanks and control characters are refused before anything is added.
  for (const char* bad : {"", "../etc", "a/b", "a\\b", "d:x", "x y", "tab\t", "\x01"})
    EXPECT_EQ(find_or_add_domain(t.ctx, bad), nullptr) << bad;
  EXPECT_EQ(find_or_add_domain(t.ctx, std::string(kMaxDomainText + 1, 'a')), nullptr);
  EXPECT_TRUE(t.ctx.domains.empty());

  // The closing "x" keeps the names distinct. A listed name also matches a longer text that begins
  // with it, so "net1" would swallow "net10" and the table would never fill up.
  for (std::size_t i = 0; i < kMaxDomains; ++i)
    ASSERT_NE(find_or_add_domain(t.ctx, "net" + std::to_string(i) + "x"), nullptr);
  // A full table answers a new name with null and stays at its limit.
  EXPECT_EQ(find_or_add_domain(t.ctx, "another"), nullptr);
  EXPECT_EQ(t.ctx.domains.size(), kMaxDomains);
  // Interned names stay where they were while the table grew.
  EXPECT_STREQ(t.ctx.domains.name_ptr(0), "net0x");
}

TEST(Domains, AddDomainAndKludgeLines) {
  TestContext t;
  add_domain(t.ctx, "fidonet");  // no abbreviation: ignored
  EXPECT_TRUE(t.ctx.domains.empty());
  // The abbreviation is cut to eight characters, and the nodelist text falls back to it when the
  // line gives no third field.
  add_domain(t.ctx, "fidonet fidoabcdefghij");
  ASSERT_EQ(t.ctx.domains.size(), 1u);
  EXPECT_EQ(t.ctx.domains.entry(0).abbrev, "fidoabcd");
  EXPECT_EQ(t.ctx.domains.entry(0).nodelist, "fidoabcd");
  const char* name = t.ctx.domains.name_ptr(0);
  // A semicolon and a tab separate fields just as a blank does. The entry is updated in place, so
  // its name keeps both its spelling and its address, and NetAddress pointers to it stay valid.
  add_domain(t.ctx, "FIDO;fido\tnodelist");  // replaces the listed fidonet's texts
  ASSERT_EQ(t.ctx.domains.size(), 1u);
  EXPECT_EQ(t.ctx.domains.name_ptr(0), name);
  EXPECT_STREQ(name, "fidonet");
  EXPECT_EQ(t.ctx.domains.entry(0).abbrev, "fido");
  EXPECT_EQ(t.ctx.domains.entry(0).nodelist, "nodelist");
  add_domain(t.ctx, "othernet othr");
  // Two entries exist already, so the table is full after kMaxDomains - 2 of these lines and the
  // last three are ignored. The "z" keeps "d2z" from matching "d20z".
  for (std::size_t i = 2; i < kMaxDomains + 3; ++i) add_domain(t.ctx, "d" + std::to_string(i) + "z a");
  EXPECT_EQ(t.ctx.domains.size(), kMaxDomains);

  // "other" resolves to the listed othernet here, although find_or_add_domain takes the same text
  // for a new name. An unlisted domain or a line without one leaves no kludge behind.
  add_domain_kludge(t.ctx, "3 other");
  add_domain_kludge(t.ctx, "x 3 fidonet");  // must begin with a digit
  add_domain_kludge(t.ctx, "4 unknown");
  add_domain_kludge(t.ctx, "5");
  ASSERT_EQ(t.ctx.domains.kludges.size(), 1u);
  EXPECT_EQ(t.ctx.domains.kludges[0].zone, 3);
  EXPECT_EQ(t.ctx.domains.kludges[0].domain_index, 1);
}

TEST(Domains, FindByOutboundPath) {
  TestContext t;
  add_domain(t.ctx, "fidonet fido");
  // A learned domain has no abbreviation. Placed between the two configured ones, it ends the
  // abbreviation search before zzznet is reached.
  find_or_add_domain(t.ctx, "learned");
  add_domain(t.ctx, "zzznet zz");
  const char* fido = t.ctx.domains.name_ptr(0);
  // The last path component is compared without its zone extension and without regard to case.
  // Full names match too, which is how the learned domain is found.
  EXPECT_EQ(find_domain_by_outbound(t.ctx, "D:\\FIDO.003"), fido);
  EXPECT_EQ(find_domain_by_outbound(t.ctx, "D:\\Fido"), fido);
  EXPECT_EQ(find_domain_by_outbound(t.ctx, "/spool/FIDONET"), fido);
  EXPECT_EQ(find_domain_by_outbound(t.ctx, "D:\\LEARNED"), t.ctx.domains.name_ptr(1));
  // The walk over abbreviations ends at the first domain without one.
  EXPECT_EQ(find_domain_by_outbound(t.ctx, "D:\\ZZ"), nullptr);
  EXPECT_EQ(find_domain_by_outbound(t.ctx, "D:\\OUT"), nullptr);
}

TEST(ParseAddressDomain, ResolvesTheDomainTextEvenWithAnEmptyTable) {
  TestContext t;
  set_main(t.ctx, 1, 99, 5);
  NetAddress a;
  EXPECT_GT(parse_address_domain(t.ctx, "2:3/4@fidonet", a), 0);
  ASSERT_NE(a.domain, nullptr);
  EXPECT_EQ(t.ctx.domains.index_of(a.domain), 0);
  NetAddress b;
  // The different spelling must lead to the entry made by the call before, otherwise one domain
  // would count as two.
  EXPECT_GT(parse_address_domain(t.ctx, "2:3/5@FidoNet", b), 0);
  EXPECT_EQ(a.domain, b.domain);
  // b still points to fidonet from the previous parse, so this also shows that an old domain is
  // cleared.
  EXPECT_GT(parse_address_domain(t.ctx, "2:3/5", b), 0);
  EXPECT_EQ(b.domain, nullptr);  // no default domain here
  // The numbers are readable, but a refused domain text makes the whole address fail and adds
  // nothing to the table.
  EXPECT_EQ(parse_address_domain(t.ctx, "2:3/5@../../x", b), 0);
  EXPECT_EQ(t.ctx.domains.size(), 1u);
}

TEST(ParseAddressOrName, DefaultDomainKludgesAndRemoteDomains) {
  TestContext t;
  set_main(t.ctx, 1, 99, 5);
  NetAddress a;
  // An empty table: no domain at all, and a domain text is not learned.
  EXPECT_NE(parse_address_or_name(t.ctx, "1:2/3@dom", a), 0);
  EXPECT_EQ(a.domain, nullptr);
  EXPECT_TRUE(t.ctx.domains.empty());

  add_domain(t.ctx, "fidonet fido");
  add_domain(t.ctx, "othernet othr");
  // Zone 3 is tied to othernet, so an address in that zone gets this domain instead of the default
  // when its text names none.
  add_domain_kludge(t.ctx, "3 othernet");
  const char* fido = t.ctx.domains.name_ptr(0);
  const char* other = t.ctx.domains.name_ptr(1);
  EXPECT_NE(parse_address_or_name(t.ctx, "  1:2/3", a), 0);
  EXPECT_EQ(a.domain, fido);
  EXPECT_NE(parse_address_or_name(t.ctx, "3:4/5", a), 0);
  EXPECT_EQ(a.domain, other);
  // An explicit domain wins over the default and may be given by its abbreviation.
  EXPECT_NE(parse_address_or_name(t.ctx, "1:2/3@othr", a), 0);
  EXPECT_EQ(a.domain, other);
  // A bare point takes everything else from the main address 1:99/5, and the default domain is
  // added afterwards.
  EXPECT_NE(parse_address_or_name(t.ctx, ".7", a), 0);
  EXPECT_EQ(format_address(t.ctx, a), "1:99/5.7@fidonet");
  // Once the table has an entry, an unknown but acceptable domain is learned. It gets no
  // abbreviation, and such a domain has no outbound directory.
  EXPECT_NE(parse_address_or_name(t.ctx, "1:2/3@newnet", a), 0);
  EXPECT_STREQ(a.domain, "newnet");
  EXPECT_TRUE(t.ctx.domains.find_by_pointer(a.domain)->abbrev.empty());

  // Remote garbage after '@' is refused, not learned and not taken as our domain.
  const std::size_t before = t.ctx.domains.size();
  EXPECT_EQ(parse_address_or_name(t.ctx, "1:2/3@..\\..\\x", a), 0);
  EXPECT_EQ(parse_address_or_name(t.ctx, "1:2/3@" + std::string(200, 'q'), a), 0);
  EXPECT_EQ(t.ctx.domains.size(), before);
}

TEST(ParseAddressOrName, SysopNamesGoToTheNodelist) {
  TestContext t;
  add_domain(t.ctx, "fidonet fido");
  NetAddress a;
  // Without a lookup a name cannot be resolved. The result is 0 and the node reads -1, so the
  // address cannot pass for a usable one.
  EXPECT_EQ(parse_address_or_name(t.ctx, "John Doe", a), 0);  // no nodelist
  EXPECT_EQ(a.node, -1);
  std::string asked;
  // The lookup returns nothing and reports a hit by filling in the address. For an unknown name it
  // leaves the address as it was given.
  const NodeNameLookup lookup = [&](Context&, std::string_view name, NetAddress& out) {
    asked = std::string(name);
    if (name == "John Doe") out = NetAddress{2, 241, 2, 0, nullptr};
  };
  EXPECT_EQ(parse_address_or_name(t.ctx, "  John Doe", a, lookup), 1);
  EXPECT_EQ(asked, "John Doe");
  // The lookup supplied no domain, so the default one was added after it returned.
  EXPECT_EQ(format_address(t.ctx, a), "2:241/2@fidonet");
  // a held 2:241/2 from the call before. The result 0 shows that this leftover is not mistaken for
  // an answer of the lookup.
  EXPECT_EQ(parse_address_or_name(t.ctx, "Nobody", a, lookup), 0);
  NetAddress b;
  std::string d;
  EXPECT_LE(parse_address(t.ctx, "John Doe", b, d), 0);
}

TEST(ParseAddressOrName, WithoutAHookNamesGoToTheNodelistsHook) {
  // Callers such as the command line's poll pass no lookup of their own.
  TestContext t;
  t.ctx.nodelist.find_node_by_name = [](Context&, std::string_view name, NetAddress& out) {
    if (name == "John Doe") out = NetAddress{2, 241, 2, 0, nullptr};
  };
  NetAddress a;
  EXPECT_EQ(parse_address_or_name(t.ctx, "John Doe", a), 1);
  // The domain table is empty here, so no default domain is attached to the address found.
  EXPECT_EQ(format_address(t.ctx, a), "2:241/2");
  EXPECT_EQ(parse_address_or_name(t.ctx, "Nobody", a), 0);
}

TEST(OutboundNames, BaseNamesAndFlavours) {
  // Net and node take four hex digits each: 241 is 00f1 and 2 is 0002. A point gets a file of
  // eight hex digits inside its boss node's .PNT directory.
  EXPECT_EQ(make_outbound_name(NetAddress{2, 241, 2, 0, nullptr}), "00f10002");
  EXPECT_EQ(make_outbound_name(NetAddress{2, 241, 2, 3, nullptr}), "00f10002.PNT\\00000003");
  // A net of -1 must be reduced to 16 bits before printing. Sign extension would give ffffffff and
  // break the eight-character name.
  EXPECT_EQ(make_outbound_name(NetAddress{2, -1, 0x7abc, 0, nullptr}), "ffff7abc");
  EXPECT_EQ(flavour_from_letter('f'), Flavour::normal);
  EXPECT_EQ(flavour_from_letter('O'), Flavour::normal);
  EXPECT_EQ(flavour_from_letter('c'), Flavour::crash);
  EXPECT_EQ(flavour_from_letter('x'), std::nullopt);
  EXPECT_STREQ(flavour_info(Flavour::hold).flow_ext, ".HLO");
  EXPECT_EQ(flavour_info(Flavour::direct).cache_bit, 0x04);
}

TEST(OutboundNames, DirectoriesPerZoneDomainAndPoint) {
  TestContext t;
  Settings& s = t.ctx.settings;
  set_main(t.ctx, 1, 99, 5);
  EXPECT_EQ(get_outbound_dir(t.ctx, NetAddress{1, 2, 3, 0, nullptr}), std::nullopt);  // no Hold
  s.hold = "D:\\OUT\\";
  add_domain(t.ctx, "fidonet FIDO");
  add_domain(t.ctx, "othernet OTHR");
  find_or_add_domain(t.ctx, "learned");
  // The main address names no domain: the first of the table is the main outbound's.
  const char* fido = t.ctx.domains.name_ptr(0);
  const char* othr = t.ctx.domains.name_ptr(1);
  const char* learned = t.ctx.domains.name_ptr(2);

  struct DirCase {
    NetAddress a;
    const char* dir;  // nullptr: no directory
    const char* packet;
  };
  // In the main domain the home zone uses the plain directory, and other zones add the zone in
  // hex, padded to three digits. Another domain puts its abbreviation in place of OUT and carries
  // the zone even when it is the home zone, as in OTHR.001. A learned domain has no abbreviation
  // to build a name from, so it has no directory.
  const DirCase cases[] = {
      {{1, 2, 3, 0, nullptr}, "D:\\OUT\\", "D:\\OUT\\00020003.CUT"},
      {{2, 241, 2, 0, nullptr}, "D:\\OUT.002\\", "D:\\OUT.002\\00f10002.CUT"},
      {{0x1234, 1, 1, 0, nullptr}, "D:\\OUT.1234\\", "D:\\OUT.1234\\00010001.CUT"},
      {{2, 241, 2, 3, nullptr}, "D:\\OUT.002\\", "D:\\OUT.002\\00f10002.PNT\\00000003.CUT"},
      {{2, 241, 2, 0, fido}, "D:\\OUT.002\\", "D:\\OUT.002\\00f10002.CUT"},
      {{1, 2, 3, 0, fido}, "D:\\OUT\\", "D:\\OUT\\00020003.CUT"},
      {{2, 241, 2, 0, othr}, "D:\\OTHR.002\\", "D:\\OTHR.002\\00f10002.CUT"},
      {{1, 2, 3, 0, othr}, "D:\\OTHR.001\\", "D:\\OTHR.001\\00020003.CUT"},
      {{1, 2, 3, 0, learned}, nullptr, nullptr},
  };
  for (const DirCase& c : cases) {
    SCOPED_TRACE(format_address(t.ctx, c.a));
    const auto dir = get_outbound_dir(t.ctx, c.a);
    const auto packet = outbound_file_name(t.ctx, c.a, flavour_info(Flavour::crash).packet_ext);
    if (c.dir) {
      EXPECT_EQ(dir, c.dir);
      EXPECT_EQ(packet, c.packet);
    } else {
      EXPECT_EQ(dir, std::nullopt);
      EXPECT_EQ(packet, std::nullopt);
    }
  }

  // The main address's domain uses the main outbound, and the first of the table then
  // has a directory of its own.
  s.real_address = NetAddress{1, 99, 5, 0, othr};
  EXPECT_EQ(get_outbound_dir(t.ctx, NetAddress{2, 241, 2, 0, othr}), "D:\\OUT.002\\");
  EXPECT_EQ(get_outbound_dir(t.ctx, NetAddress{2, 241, 2, 0, fido}), "D:\\FIDO.002\\");
  // Puts the first domain of the table back in the main role for the checks below.
  s.real_address.domain = nullptr;

  // Without zones the extension is dropped for both kinds of directory, but the domains stay
  // apart.
  s.no_zones = 1;
  EXPECT_EQ(get_outbound_dir(t.ctx, NetAddress{2, 241, 2, 0, nullptr}), "D:\\OUT\\");
  EXPECT_EQ(get_outbound_dir(t.ctx, NetAddress{2, 241, 2, 0, othr}), "D:\\OTHR\\");
}

TEST(OutboundNames, LowerCaseFilesOfOtherProgramsAreFound) {
  TempDir dir;
  TestContext t;
  set_main(t.ctx, 2, 241, 1);
  // Hold differs in case from the directory on disk and ends in a backslash, so both have to be
  // handled before a file can be found.
  t.ctx.settings.hold = dir.path() + "/Outbound\\";
  add_domain(t.ctx, "fidonet fido");
  add_domain(t.ctx, "othernet othr");
  dir.write("outbound/00f10002.clo", "x");
  dir.write("outbound/00f10002.pnt/00000003.hut", "x");
  dir.write("outbound.003/00010001.out", "x");
  // Zone 2 is the home zone, but another domain's directory still carries its number.
  dir.write("othr.002/00f10002.flo", "x");

  EXPECT_EQ(find_outbound_file(t.ctx, NetAddress{2, 241, 2, 0, nullptr}, ".CLO"),
            dir / "outbound/00f10002.clo");
  EXPECT_EQ(find_outbound_file(t.ctx, NetAddress{2, 241, 2, 3, nullptr}, ".HUT"),
            dir / "outbound/00f10002.pnt/00000003.hut");
  EXPECT_EQ(find_outbound_file(t.ctx, NetAddress{3, 1, 1, 0, nullptr}, ".OUT"),
            dir / "outbound.003/00010001.out");
  EXPECT_EQ(find_outbound_file(t.ctx, NetAddress{2, 241, 2, 0, t.ctx.domains.name_ptr(1)}, ".FLO"),
            dir / "othr.002/00f10002.flo");
  EXPECT_EQ(find_outbound_file(t.ctx, NetAddress{2, 241, 2, 0, nullptr}, ".HLO"), std::nullopt);
  // A new file goes into the existing directory under the name as we spell it.
  EXPECT_EQ(outbound_path_for_create(t.ctx, NetAddress{2, 241, 2, 0, nullptr}, ".HLO"),
            dir / "outbound/00f10002.HLO");
}

}  // namespace
}  // namespace sv
