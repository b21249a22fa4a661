#pragma once
// The response to a file request, made from the sysop's template: a text file, or with
// PktRsp a mail packet holding one netmail message to the remote's sysop.
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/outbound/addresses.h"

namespace sv {

struct Context;
struct Session;

// What the template's keywords are replaced by.
struct ResponseFields {
  std::tm now{};
  std::string version;   // %sorv
  std::string my_node;   // %mynode
  std::string system;    // %system
  std::string sysop;     // %sysop
  std::string your_node; // %yrnode
  std::string request;   // %request: the remote's text, shown as it came, never expanded
};

// The lines of the template turned into the response text (every line ended by CR LF);
// nullopt when an abort keyword discards the response.
std::optional<std::string> expand_response_template(std::string_view template_text, const ResponseFields& f,
                                                    int status);

// The packet of a PktRsp response up to the message text: the type 2.2 packet header,
// the packed message header, date, names, subject, kludge lines and the blank lines.
struct ResponsePacketFields {
  NetAddress from{}, to{};
  std::string password;  // the session password, cut to 8 characters
  std::string sysop;
  std::tm now{};
};
std::vector<std::uint8_t> response_packet_head(const ResponsePacketFields& f);
// The end of the packet behind the message text.
std::vector<std::uint8_t> response_packet_tail();

// Writes the response for the request text and status (1 to 9) and gives its path, or
// empty when none was written (no template, an abort keyword, a file that cannot be made).
std::string write_request_response(Context& ctx, Session& s, const std::string& request_text, int status);

}  // namespace sv
