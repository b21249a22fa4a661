#pragma once
// EMSI on the wire without the line or the clock: the control sequences and their
// CRCs, the EMSI_DAT frame, the escaping inside its fields, and the split of a received
// packet into its fields. The exchange (emsi.h) and the packet's meaning (emsi_dat.h)
// stand on this.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "session/emsi_sequences.h"

namespace sv {

// The receive buffer of the packet data; an announced length above it is a bad packet.
inline constexpr std::size_t kEmsiDataMax = 4096;

// CRC-16/XMODEM over the text.
std::uint16_t emsi_crc16(std::string_view text);

// The whole frame: "**EMSI_DAT" + 4 hex length + data + 4 hex CRC + CR. The CRC covers
// everything between the "**" and the CRC digits.
std::string emsi_encode_frame(std::string_view data);

// Exactly four hexadecimal digits (either case); nullopt otherwise.
std::optional<std::uint16_t> emsi_parse_hex4(std::string_view four);

// The sequence a received text starts with (ignoring case), among the first six of the
// table; nullopt when none.
std::optional<EmsiSequence> emsi_sequence_prefix(std::string_view text);

// Escaping of field values.
// Backslash doubled, bytes of 80h and above as '\' and two upper-case hex digits.
void emsi_append_escaped(std::string& dest, std::string_view text);
// The text (its own closing bracket last) with every other '}' and ']' doubled, then
// escaped as above.
void emsi_append_field(std::string& dest, std::string_view text);
// "\\" gives '\', '\' and two hex digits give that byte; a '\' before anything else
// (or at the end) stays as it is. Never reads past the text.
std::string emsi_unescape(std::string_view text);

// A received packet split into its fields. Fields are split first (a doubled closing
// bracket is one literal character), then each is unescaped, so an escaped bracket is
// data and never ends a field.
struct EmsiDatFields {
  std::vector<std::string> addresses;  // the address list split at blanks
  std::string password;
  std::vector<std::string> link_codes;  // split at ','
  std::vector<std::string> protocols;   // split at ','
  std::string product_code;
  std::string mailer_name;
  std::string mailer_version;
  std::string build_info;
  struct Addon {
    std::string name;   // "IDENT", "TRX#", ...
    std::string value;  // the value field, brackets and all (unescaped)
    std::vector<std::string> items;  // its bracketed items
  };
  std::vector<Addon> addons;
};

// nullopt when the data does not begin with "{EMSI}" (ignoring case). Fields that are
// missing are left empty.
std::optional<EmsiDatFields> emsi_split_dat(std::string_view data);

// The bracketed items of a value ("[a][b]"), "]]" read as one ']'.
std::vector<std::string> emsi_split_items(std::string_view value);

}  // namespace sv
