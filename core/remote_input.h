#pragma once
// The one rule for each kind of thing a remote sends us. Every receiver and every session
// (Zmodem, Hydra, Janus, the Xmodem family, FTS-0001, EMSI, YooHoo, fax, terminal
// downloads, requests, chat) goes through these; none keeps a sanitizer of its own.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace sv {

// The name a file that nobody named is stored under.
inline constexpr const char* kBadFileName = "BAD_FILE.000";
// The longest name a received file is stored under (the extension is kept when cut).
inline constexpr std::size_t kMaxInboundName = 64;
// The longest remote text shown or logged.
inline constexpr std::size_t kMaxRemoteText = 256;

// A remote's file name made the name stored in the inbound: its last component only
// ('/', '\\' and ':' separate); C0, DEL and C1 bytes (80h-9Fh) replaced by '_'; a name
// that is "", "." or ".." (or becomes empty) is kBadFileName; at most kMaxInboundName
// bytes, cut before the extension so that the extension stays.
std::string inbound_name(std::string_view remote_name);

// A remote's text made safe for the screen, the console and the log: C0, DEL and C1 bytes
// replaced by '.', at most limit bytes (a UTF-8 text stays UTF-8 only where it was valid:
// bytes 80h-9Fh are replaced wherever they stand).
std::string remote_text(std::string_view text, std::size_t limit = kMaxRemoteText);

// The name a duplicate is stored under: the first of the candidates for name that taken()
// says is free, or nothing when every candidate is taken. The extension is completed to
// three characters from ".001" and its last three characters count up (a non-digit counts
// as '0', "999" wraps to "000"). Mail a processor finds by its extension (a packet ".pkt",
// a ticket ".tic", a mail bundle ".mo0" to ".su9", a request list ".Rnn") keeps its
// extension and its base name counts instead, so that it is still found.
std::optional<std::string> unique_name(std::string_view name,
                                       const std::function<bool(const std::string&)>& taken);

}  // namespace sv
