#pragma once
// Conditional acceptance of incoming calls (the ConditionalPoll rules), the mail that
// waits for a node, and the re-flavouring of a node's mail after a refused call.
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "core/outbound/addresses.h"
#include "core/outbound/outbound_edit.h"

namespace sv {

struct Context;


// 1 refuses the call, 0 answers it.
std::int16_t accept_call(Context& ctx, std::string_view modem_text);
// 1 when rule index accepts the call.
std::int16_t trx_acceptance(Context& ctx, int index, std::time_t now);

std::int64_t count_mail_on_hold(Context& ctx, const NetAddress& address);
std::uint32_t get_outbound_file_size(Context& ctx, const NetAddress& address, std::string_view extension);
std::uint64_t sum_flow_file_sizes(Context& ctx, const NetAddress& address, std::string_view extension);

// All of the node's flow lists and packets of another flavour move to the ChangeMailTo
// flavour; lists and packets that exist already in it get the others appended.
void reflavour_mail(Context& ctx, const NetAddress& address);

}  // namespace sv
