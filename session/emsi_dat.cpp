// The EMSI_DAT packet: what we tell the remote, and the checks and choices made on what
// it tells us (addresses against the nodelist and the passwords, the protocol, its
// clock and mail on hold).
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "build_info.h"
#include "core/mailer/acceptance.h"
#include "core/context.h"
#include "core/lang/message_ids.h"
#include "core/remote_input.h"
#include "core/text.h"
#include "session/emsi.h"
#include "session/emsi_codec.h"

namespace sv {

namespace {

// The product code and the texts we present.
constexpr unsigned kProductCode = 0x1B;
constexpr const char* kProgramName = "SV";
constexpr const char* kProgramVersion = "2.60QR";
constexpr const char* kReleaseWord = "Gamma";
constexpr const char* kBuildStamp = "9612240000";

// Our own addresses in table order (the walk stops at the first unused entry).
std::size_t own_address_count(const Settings& st) {
  std::size_t n = 0;
  while (n < st.own_addresses.size() && st.own_addresses[n].net != 0) ++n;
  return n;
}

// Leaves the domain out, so an address listed with and without one still matches.
bool same_numbers(const NetAddress& a, const NetAddress& b) {
  return a.zone == b.zone && a.net == b.net && a.node == b.node && a.point == b.point;
}

// An address as a remote lists it: numbers that each fit their field (0 to 65535),
// separated as an address separates them, an optional domain behind '@'. Anything else
// would be read as some other node.
bool address_fits(std::string_view text) {
  const std::size_t at = text.find('@');
  // Without an '@', at is npos and substr takes the whole text.
  const std::string_view numbers = text.substr(0, at);
  if (numbers.empty()) return false;
  std::size_t digits = 0;
  unsigned long value = 0;
  for (char c : numbers) {
    if (c >= '0' && c <= '9') {
      value = value * 10 + static_cast<unsigned long>(c - '0');
      // 65535 passes, 65536 fails on its value and 000001 on its sixth digit. Stopping at five
      // digits also keeps value far from overflowing.
      if (++digits > 5 || value > 0xFFFF) return false;
      continue;
    }
    // A separator needs a digit right before it, which refuses a leading or doubled one.
    if ((c != ':' && c != '/' && c != '.') || digits == 0) return false;
    digits = 0;
    value = 0;
  }
  // The text must end in a digit and hold a '/', so "2:5020/" and "5020" are both refused.
  return digits > 0 && numbers.find('/') != std::string_view::npos;
}

std::string item_text(const std::optional<std::string>& v) { return "[" + v.value_or("") + "]"; }

// The node the packet is about when we look its password up.
NetAddress lookup_address(const Session& s, int originator) {
  // A caller may not have heard from the remote yet, in which case the dialled address stands in.
  // When answering, the primary index is used only after addresses have been accepted.
  if (originator) return s.remote_address.net != 0 ? s.remote_address : s.outbound_address;
  if (s.remote_address_count > 0) return s.remote_addresses[static_cast<std::size_t>(s.remote_primary_index)];
  return s.remote_address;
}

void recount_hold(Context& ctx, Session& s) {
  std::int64_t sum = 0;
  for (int i = 0; i < s.remote_address_count; ++i) sum += count_mail_on_hold(ctx, s.remote_addresses[static_cast<std::size_t>(i)]);
  // Both totals start equal, and the sum replaces whatever an earlier count left there.
  s.local_hold_bytes = s.local_hold_left = sum;
}

bool is_hex_text(const std::string& t) {
  if (t.empty()) return false;
  for (char c : t)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// The ":Aka:" lines for the listed addresses other than the main one.
void log_akas(Context& ctx, const std::vector<NetAddress>& list, const NetAddress& main) {
  if (list.size() <= 1) return;
  std::string line = ":Aka: ";
  bool holds = false;
  for (const NetAddress& a : list) {
    if (same_address(a, main)) continue;
    const std::string t = format_address(ctx, a);
    // The prefix takes 6 columns. With addresses of 20 characters the line reaches 48 after two,
    // and 48 + 20 exceeds 63, so the third starts a new line. The holds test keeps a single long
    // address from flushing a bare prefix.
    if (holds && line.size() + t.size() > 63) {
      log_line(ctx, "%s", line.c_str());
      line = ":     ";
      holds = false;
    }
    line += t + " ";
    holds = true;
  }
  if (holds) log_line(ctx, "%s", line.c_str());
}

}  // namespace

int compare_addresses(const NetAddress& a, const NetAddress& b) {
  // A domain missing on either side is no conflict; the numbers then decide. A higher result means
  // a longer match from the zone downwards.
  if (a.domain && b.domain && a.domain != b.domain) return -1;
  if (a.zone != b.zone) return 0;
  if (a.net != b.net) return 1;
  if (a.node != b.node) return 2;
  if (a.point != b.point) return 3;
  return 4;
}

void choose_presented_aka(Context& ctx, Session&, const NetAddress& address) {
  const Settings& st = ctx.settings;
  const std::size_t n = own_address_count(st);
  // Starts below the lowest score, -1, so the first own address is taken even when its domain
  // differs. The strict comparison below keeps the earlier entry on a tie. For 2:5020/100, own
  // 2:5020/5 scores 2 and beats 2:5030/1, which scores 1.
  int best = -2;
  ctx.run.presented_aka = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const int score = compare_addresses(st.own_addresses[i], address);
    if (score > best) {
      best = score;
      ctx.run.presented_aka = static_cast<std::int16_t>(i);
    }
  }
}

std::string emsi_build_dat(Context& ctx, Session& s, int originator) {
  const Settings& st = ctx.settings;
  std::string d;
  emsi_append_escaped(d, "{EMSI}");
  d += '{';

  // Must run before presented_aka is used as an index. The chosen address leads the list and the
  // others follow in table order.
  choose_presented_aka(ctx, s, s.remote_address);
  const std::size_t aka = static_cast<std::size_t>(ctx.run.presented_aka);
  const std::string used = format_address(ctx, st.own_addresses[aka]);
  log_line(ctx, ">Used Aka: %s", used.c_str());
  std::string list = used;
  for (std::size_t i = 0; i < own_address_count(st); ++i)
    if (i != aka) list += " " + format_address(ctx, st.own_addresses[i]);
  emsi_append_escaped(d, list);
  d += "}{";

  // Cleared first so that a password from an earlier lookup is not sent when this one finds none.
  // At most eight characters go out.
  s.session_password.reset();
  if (nodelist_find_password(ctx, s, lookup_address(s, originator)) > 0 && s.session_password)
    emsi_append_escaped(d, s.session_password->substr(0, 8));
  d += "}{";

  std::string link = "8N1";
  if (originator) {
    // A caller states one pickup code, with no_pickup winning over pick_up_all. The answering side
    // reports from its capability bits instead.
    link += st.no_pickup ? ",NPU" : st.pick_up_all ? ",PUA" : ",PUP";
  } else {
    if (ctx.run.local_capabilities & 0x0001) link += ",HAT";
    if (!(ctx.run.local_capabilities & 0x8000)) link += ",HRQ";
  }
  link += ",RH1";
  emsi_append_escaped(d, link);
  d += "}{";

  // emsi_parse_dat takes a protocol only if its bit is in our_protocols, so this lets a later
  // parse accept "ZMO".
  s.our_protocols |= PROTO_ZEDZIP;
  std::string protocols;
  if (originator) {
    protocols = s.emsi_protocol_list + ",";
  } else {
    // The answering side names a single protocol, the one emsi_parse_dat left in
    // session_protocols, so the caller's packet must have been parsed first. If no bit matches, no
    // protocol code is sent.
    static constexpr std::pair<std::uint16_t, const char*> kOrder[] = {
        {PROTO_JANUS, "JAN,"}, {PROTO_HYDRA, "HYD,"}, {PROTO_ZEDZAP, "ZAP,"}, {PROTO_ZEDZIP, "ZMO,"}};
    for (const auto& [bit, name] : kOrder)
      if (s.session_protocols & bit) {
        protocols = name;
        break;
      }
  }
  // The bit that withholds HRQ when set adds NRQ when clear. A caller also sends NRQ when
  // req_on_us is off.
  if (!(ctx.run.local_capabilities & 0x8000) || (originator && !st.req_on_us)) protocols += "NRQ,";
  protocols += "ARC,XMA,FNC";
  emsi_append_escaped(d, protocols);
  d += '}';

  char field[128];
  std::snprintf(field, sizeof field, "{%02X}", kProductCode);
  emsi_append_escaped(d, field);
  std::snprintf(field, sizeof field, "{%s}", kProgramName);
  // The text goes in with its own brackets, since emsi_append_field leaves just the last character
  // undoubled.
  emsi_append_field(d, field);
  std::snprintf(field, sizeof field, "{%s}", kProgramVersion);
  emsi_append_escaped(d, field);
  std::snprintf(field, sizeof field, "{%s%s/%s}", kReleaseWord, kBuildStamp, SV_BUILD_TAG);
  emsi_append_field(d, field);

  d += "{IDENT}{";
  // The items are appended one at a time so that their closing brackets stay single; an inner one
  // is doubled, as in "[a]]b]". The order matters because emsi_parse_dat reads items by position,
  // and an unset value still sends "[]" to hold its place.
  for (const auto* v : {&st.system, &st.my_location, &st.sysop, &st.my_phone, &st.my_maxbaud, &st.my_list_flags})
    emsi_append_field(d, item_text(*v));
  d += "}{TRX#}";
  // Masking to 32 bits keeps the stamp at eight digits, the exact width emsi_parse_dat requires.
  std::snprintf(field, sizeof field, "{[%08lX]}", static_cast<unsigned long>(s.connect_time) & 0xFFFFFFFFUL);
  emsi_append_escaped(d, field);

  // A caller counts mail for one address here, and emsi_parse_dat recounts once the remote's
  // addresses are accepted. The answering side already has that list and sums over it.
  if (originator) {
    s.local_hold_bytes = s.local_hold_left = count_mail_on_hold(ctx, lookup_address(s, 1));
  } else {
    recount_hold(ctx, s);
  }
  d += "{MOH#}";
  // The byte count travels in hex: 4096 is sent as "[1000]".
  std::snprintf(field, sizeof field, "{[%lX]}", static_cast<unsigned long>(s.local_hold_bytes));
  emsi_append_escaped(d, field);
  log_msg(ctx, msg::kLocalMailHoldB, static_cast<long>(s.local_hold_bytes));
  return d;
}

int emsi_parse_dat(Context& ctx, Session& s, std::string_view data, int originator) {
  const Settings& st = ctx.settings;
  ctx.run.clock_offset = 0;
  // Stays at -1 when the packet brings no MOH# field, which keeps "not told" apart from zero
  // bytes.
  s.remote_hold_bytes = s.remote_hold_left = -1;
  s.remote_address = NetAddress{};
  s.password_checked = false;

  std::optional<EmsiDatFields> f = emsi_split_dat(data);
  if (!f) return 0;

  // Addresses: at most 99 are counted; further ones are read and not kept.
  std::vector<NetAddress> list;
  for (const std::string& text : f->addresses) {
    const std::string shown = remote_text(text, kRemoteTextMax);
    log_line(ctx, ">EMSI: parsing addr: '%s'", shown.c_str());
    if (!address_fits(text)) {
      log_line(ctx, "!EMSI: address '%s' refused", shown.c_str());
      continue;
    }
    NetAddress a{};
    parse_address_or_name(ctx, text.substr(0, kRemoteTextMax), a);
    log_line(ctx, ">EMSI: got addr: '%s'", format_address(ctx, a).c_str());
    // The limit leaves room for the main address, which is put ahead of this list for the checks
    // below.
    if (list.size() < kRemoteAddressSlots - 2) list.push_back(a);
    // The dialled node is recognised by its numbers alone, and the first match is kept. Without a
    // match the first listed address takes its place below.
    if (originator && same_numbers(a, s.outbound_address) && s.remote_address.net == 0) s.remote_address = a;
  }
  if ((s.remote_address.zone == 0 || s.remote_address.net == 0) && !list.empty()) s.remote_address = list.front();
  // A caller may go on with an empty list, because the dialled address is itself a candidate for
  // the checks.
  if (list.empty() && !originator) return 0;  // no address we could take

  s.remote_password = f->password.substr(0, kRemotePasswordMax);

  // The words are compared as C texts: an escaped NUL in a remote's word ends it.
  // A known code counts in any position: the line format ("8N1") that usually comes
  // first matches none, and a remote that leaves it out starts with a code.
  for (std::size_t i = 0; i < f->link_codes.size(); ++i) {
    const char* t = f->link_codes[i].c_str();
    // A later pickup code overrides an earlier one, and without any code pickup_mode keeps its
    // previous value.
    if (iequal(t, "NPU")) s.pickup_mode = 0;
    else if (iequal(t, "PUP")) s.pickup_mode = 1;
    else if (iequal(t, "PUA")) s.pickup_mode = 2;
    else if (iequal(t, "RH1")) s.hydra_rh1 = 1;
  }

  // File requests start out allowed and NRQ withdraws them. The first protocol in the remote's
  // order that we also have wins: "ZAP,HYD,NRQ" with both in our_protocols gives PROTO_ZEDZAP
  // without file requests.
  s.session_protocols = FILE_REQUESTS_OK;
  bool taken = false;
  static constexpr std::pair<const char*, std::uint16_t> kChoices[] = {
      {"JAN", PROTO_JANUS}, {"HYD", PROTO_HYDRA}, {"ZAP", PROTO_ZEDZAP}, {"ZMO", PROTO_ZEDZIP}};
  for (const std::string& t : f->protocols) {
    if (iequal(t.c_str(), "NRQ")) {
      s.session_protocols &= static_cast<std::uint16_t>(~FILE_REQUESTS_OK);
      continue;
    }
    // Comes after the NRQ test, so an NRQ listed behind the chosen protocol still counts.
    if (taken) continue;
    for (const auto& [name, bit] : kChoices)
      if ((s.our_protocols & bit) && iequal(t.c_str(), name)) {
        s.session_protocols |= bit;
        taken = true;
        break;
      }
  }

  std::string mailer = f->mailer_name + " " + f->mailer_version;
  if (!f->build_info.empty()) mailer += "/" + f->build_info;
  // Cleaned after joining, so the length limit covers name, version and build together.
  mailer = remote_text(mailer, kRemoteTextMax);

  // Held back here until the addresses and the password have been checked; the clock offset is set
  // near the end.
  std::int32_t candidate_offset = 0;
  for (const EmsiDatFields::Addon& a : f->addons) {
    if (iequal(a.name.c_str(), "IDENT")) {
      auto item = [&](std::size_t i) {
        // An IDENT with too few items gives empty texts instead of reading past the vector.
        return i < a.items.size() ? remote_text(a.items[i], kRemoteTextMax) : std::string();
      };
      s.remote_system = item(0);
      log_line(ctx, "*%s (%s)", s.remote_system.c_str(), format_address(ctx, s.remote_address).c_str());
      log_akas(ctx, list, s.remote_address);
      log_line(ctx, "%s %s", ctx.msg(msg::kRemoteUses), mailer.c_str());
      s.remote_mailer = mailer;
      ctx.run.remote_mailer = mailer;
      std::string from;
      if (!item(1).empty()) {
        s.remote_location = item(1);
        from = " from " + s.remote_location;
      }
      if (!item(2).empty()) {
        log_line(ctx, ":SysOp: %s%s", item(2).c_str(), from.c_str());
        s.remote_sysop = item(2);
      }
      if (!item(5).empty()) log_line(ctx, " Flags: %s", item(5).c_str());
      const std::string phone = item(3);
      // The "-Unpublished-" text stands for a withheld number and is not stored as one.
      if (!phone.empty() && phone != "-Unpublished-") {
        log_line(ctx, " Phone: %s", phone.c_str());
        s.remote_phone = phone;
      }
    } else if (iequal(a.name.c_str(), "TRX#")) {
      // A value sent without square brackets is used whole.
      const std::string v = remote_text(a.items.empty() ? a.value : a.items[0], 16);
      const unsigned long ours = static_cast<unsigned long>(s.connect_time) & 0xFFFFFFFFUL;
      if (v.size() == 8 && is_hex_text(v)) {
        const unsigned long theirs = std::strtoul(v.c_str(), nullptr, 16);
        // Widened to 64 bits so a remote clock behind ours gives a negative offset: theirs
        // 00000FF0 and ours 00001000 give -16.
        candidate_offset = static_cast<std::int32_t>(static_cast<std::int64_t>(theirs) - static_cast<std::int64_t>(ours));
        log_line(ctx, ":Tranx: %08lX / %08lX (%+ld)", ours, theirs, static_cast<long>(candidate_offset));
      } else {
        candidate_offset = 0;
        log_line(ctx, ":Tranx: %08lX / %s", ours, v.c_str());
      }
    } else if (iequal(a.name.c_str(), "MOH#")) {
      const std::string v = a.items.empty() ? a.value : a.items[0];
      // Sixteen hex digits fill 64 bits, and the mask clears the top one so the count cannot turn
      // negative and pass for the -1 above.
      s.remote_hold_bytes = static_cast<std::int64_t>(std::strtoull(v.substr(0, 16).c_str(), nullptr, 16) &
                                                      0x7FFFFFFFFFFFFFFFULL);
      s.remote_hold_left = s.remote_hold_bytes;
      log_line(ctx, ":Remote Mail on Hold: %" PRId64 "b", s.remote_hold_bytes);
    } else {
      log_line(ctx, ">Unknown EMSI Addon: %s: {%s}", remote_text(a.name, 20).c_str(),
               remote_text(a.value, kRemoteTextMax).c_str());
    }
  }

  if (s.pickup_mode == 0) log_msg(ctx, msg::kRemoteRefusedMailPickup);
  // Saved because the checking loop overwrites remote_address with one candidate after another.
  const NetAddress kept = s.remote_address;
  // On an outgoing call the first candidate is the node we dialled, whatever the remote listed.
  // The tests for ci == 0 below rely on that.
  if (originator) s.remote_address = s.outbound_address;
  ctx.run.session_limits = st.normal_limits;

  // Address checks: the main address first, then every listed one.
  bool nuisance = false, time_sync_match = false, announce = true;
  std::vector<NetAddress> candidates;
  // The main address often appears in the list as well; the duplicate test below drops its second
  // appearance.
  candidates.push_back(s.remote_address);
  candidates.insert(candidates.end(), list.begin(), list.end());
  s.remote_address_count = 0;
  for (std::size_t ci = 0; ci < candidates.size(); ++ci) {
    const NetAddress a = candidates[ci];
    s.remote_address = a;
    const std::string text = format_address(ctx, a);
    log_line(ctx, ">EMSI: checking addr: '%s'", text.c_str());
    // A negative result drops the address, 1 means there is a password to compare, and other
    // results accept the address without a comparison.
    const int found = nodelist_find_password(ctx, s, a);
    if (found < 0) {
      log_line(ctx, ">EMSI: addr '%s' will be curmudgeoned", text.c_str());
      nuisance = true;
      continue;
    }
    if (found == 1) {
      std::string theirs = s.remote_password;
      std::string ours = s.session_password.value_or("");
      const int r = check_session_password(ctx, s, &theirs, &ours, announce);
      log_line(ctx, ">EMSI: result of pw check: '%d'", r);
      if (r == 0) {
        s.password_checked = true;
        if (s.remote_primary_level < 2) {
          s.remote_primary_level = 2;
          // The count is the slot this address will take when it is stored below. Level 2, a
          // matching password, outranks level 1, and the first address to reach a level keeps it.
          s.remote_primary_index = s.remote_address_count;
        }
      } else if (originator && ci == 0 && r == 2) {
        // The node we called sent no password: the session goes on unprotected.
        log_msg(ctx, msg::kPasswordOverrideOutgoingCall);
        if (s.remote_primary_level < 1) {
          s.remote_primary_level = 1;
          s.remote_primary_index = s.remote_address_count;
        }
      } else if (originator && ci == 0) {
        // The node we called gave a wrong password: no session with it.
        s.remote_address_count = 0;
        nuisance = false;
        // Leaving with the count at zero leads to the failure exit, so the other listed addresses
        // cannot save the call.
        break;
      } else {
        // For an incoming call or a further address, a failed check costs just this address and
        // the rest are still tried.
        continue;
      }
    }
    log_line(ctx, ">EMSI: checking addr '%s' for dupe", text.c_str());
    bool dupe = false;
    for (int i = 0; i < s.remote_address_count; ++i)
      if (compare_addresses(s.remote_addresses[static_cast<std::size_t>(i)], a) == 4) dupe = true;
    if (dupe) {
      log_line(ctx, ">EMSI: dupe AKA removed: '%s'", text.c_str());
      continue;
    }
    log_line(ctx, ">EMSI: using addr: '%s'", text.c_str());
    if (s.remote_address_count < static_cast<std::int16_t>(kRemoteAddressSlots))
      s.remote_addresses[static_cast<std::size_t>(s.remote_address_count++)] = a;
    if (same_numbers(a, st.time_sync_address)) time_sync_match = true;
  }

  if (s.remote_address_count == 0) {
    if (nuisance) log_msg(ctx, msg::kDisconnectingNuisanceCaller);
    // Puts back the address from before the loop, which otherwise would stay at the last candidate
    // tried.
    s.remote_address = kept;
    // FOSSIL function 06h with 0 lowers DTR; the pause then holds it low for two tenths of a
    // second before returning.
    fossil_request(ctx, 0x06, 0);
    pause_tenths(ctx, 2);
    return 0;
  }
  // The clock follows only a remote that proved itself with the session password.
  if (time_sync_match && s.password_checked) ctx.run.clock_offset = candidate_offset;
  // The session's address is one that passed the checks: a refused one is never the
  // address mail is picked up for.
  s.remote_address = kept;
  bool accepted = false;
  // Matches by numbers, since the stored entry may differ from kept in its domain. If kept was
  // refused, the first accepted address replaces it.
  for (int i = 0; i < s.remote_address_count; ++i)
    if (same_numbers(s.remote_addresses[static_cast<std::size_t>(i)], kept)) accepted = true;
  if (!accepted) s.remote_address = s.remote_addresses[0];
  // Replaces the single-address count from emsi_build_dat with the sum over the accepted
  // addresses. The answering side gets the same sum when it builds its own packet.
  if (originator) recount_hold(ctx, s);
  return 1;
}

}  // namespace sv
