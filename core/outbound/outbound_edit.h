#pragma once
// Changes the operator makes to a node's outbound files by hand: request and flow lines,
// the re-flavouring, readdressing and killing of a node's mail, its call counters, and
// the joining of one list or packet onto another when a rename finds the target there.
// Every change is meant to be made while the node's busy flag is held.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/outbound/addresses.h"

namespace sv {

struct Context;

// A packet of this size or less is a header without a message.
inline constexpr std::uint64_t kEmptyPacketSize = 60;
inline constexpr std::uint64_t kPacketHeaderSize = 58;

// Where a routine shows how it goes ("Renaming mail packet... "); empty: nowhere (a
// failure is logged instead).
using EditStatus = std::function<void(const std::string& line)>;

// The node's files whose extension matches the pattern ("?LO", "$$?", "*"), case
// ignored; native paths.
std::vector<std::string> node_files_matching(Context& ctx, const NetAddress& a, std::string_view ext_pattern);

// One line (CR LF added) appended to the node's flow list of the flavour (C, H, D, N or
// empty for normal); an empty line only makes sure the list exists. 0 done, -2 the list
// could not be opened or written, -3 another flavour letter.
std::int16_t add_to_flow_file(Context& ctx, const NetAddress& a, std::string_view line, std::string_view flavour);
// A request line ("name options" CR LF) appended to the node's request list, and the flow
// list of the flavour made so that the request goes out. Results as above.
std::int16_t add_request_line(Context& ctx, const NetAddress& a, std::string_view file, std::string_view options,
                              std::string_view flavour);
// Deletes every file of the node but its busy flag (the files its flow lists name stay).
// 0 done, -1 an unusable address or a busy node.
std::int16_t kill_node_mail(Context& ctx, std::string_view text);
std::int16_t kill_node_mail(Context& ctx, const NetAddress& a);

// Every flow list and packet of the node moves to the flavour (a flow letter: C, H, D or
// F); a list or packet found there already gets the moved one appended. True when
// anything was renamed or appended.
bool change_node_flavour(Context& ctx, const NetAddress& a, char flow_letter, const EditStatus& status = {});
// The node's files of the extension pattern moved to another node; on a name taken there
// lists are appended and packets joined (a packet without messages stays). True when
// anything moved.
bool move_node_files(Context& ctx, const NetAddress& from, const NetAddress& to, std::string_view ext_pattern,
                     const std::string& kind, const EditStatus& status = {});

// The mail packet joined to the end of the target packet (its header stamped now). The
// target must be a packet (at least 60 bytes, ending in its zero word) that no other task
// is sending (no busy flag beside it but one this task holds). The packet is deleted only
// once every byte is in the target on disk; on failure both stay as they were.
bool append_packet(Context& ctx, std::uint64_t size, const std::string& packet, const std::string& target,
                   const EditStatus& status = {});
// The same for a whole file appended to another (flow and request lists).
bool append_file(Context& ctx, const std::string& file, const std::string& target, const std::string& kind,
                 const EditStatus& status = {});

}  // namespace sv
