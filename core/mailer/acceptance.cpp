/*
 * Decides by rules whether a ringing call is answered, and measures or re-flavours the mail
 * waiting for a node. accept_call matches the modem's text against the rules and joins the
 * verdicts of trx_acceptance, which weighs the age of the node's .TRX marker and then what
 * count_mail_on_hold finds. Judging a rule also re-stamps its marker, so asking twice about one
 * call can change the answer. reflavour_mail stands apart, for use after a rejected call.
 */
#include "core/mailer/acceptance.h"
#include "core/outbound/flow_list.h"
#include "platform/fd_io.h"

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "core/context.h"
#include "core/file_helpers.h"
#include "core/lang/message_ids.h"
#include "core/outbound/rescan.h"
#include "platform/dos_path.h"
#include "platform/le_record.h"

namespace sv {

std::int16_t accept_call(Context& ctx, std::string_view text) {
  const Settings& s = ctx.settings;
  const std::time_t now = ctx.clock.wall_seconds();
  bool applied = false;
  bool total = false;
  for (int i = 0; i < s.conditional_poll_count && i < kConditionalPollCount; ++i) {
    const ConditionalPoll& rule = s.conditional_polls[static_cast<std::size_t>(i)];
    if (!rule.cid_text) break;
    if (text.find(*rule.cid_text) == std::string_view::npos) continue;
    // Every rule that applies is judged, so each marker is brought up to date.
    const bool result = trx_acceptance(ctx, i, now) != 0;
    // The operator belongs to the later rule and the joining runs left to right: verdicts false,
    // true (OR), true (AND) give (false || true) && true. The first match's and_flag joins
    // nothing.
    if (!applied)
      total = result;
    else
      total = rule.and_flag == 1 ? (result && total) : (result || total);
    applied = true;
  }
  if (!applied) return 0;
  log_msg(ctx, total ? msg::kAcceptingCallTotalAcceptanceTrue : msg::kRejectingCallTotalAcceptanceFalse);
  // The sense turns round here: a rule's 1 accepts, while the caller takes 1 as a refusal.
  return total ? 0 : 1;
}

std::int16_t trx_acceptance(Context& ctx, int index, std::time_t now) {
  const ConditionalPoll& rule = ctx.settings.conditional_polls[static_cast<std::size_t>(index)];
  const NetAddress& a = rule.address;
  const std::string addr = format_address(ctx, a);
  const char* join = rule.and_flag == 1 ? "AND" : "OR";
  const std::string name = outbound_file_name(ctx, a, ".TRX").value_or("");
  auto existing = find_outbound_file(ctx, a, ".TRX");
  const std::string create = outbound_path_for_create(ctx, a, ".TRX").value_or("");

  // Without a marker the call counts as the node's first and is accepted, even when the marker
  // cannot be created.
  if (!existing) {
    log_msg(ctx, msg::kAcceptanceFirstCallTrue, addr.c_str(), join);
    if (create.empty() || !touch_file_at(create, now)) log_msg(ctx, msg::kWriteProtected, name.c_str());
    return 1;
  }
  // The old time has to be read before the touch below overwrites it.
  const auto st = stat_file(*existing);
  const std::int64_t previous = st ? st->mtime : 0;
  // Stamped before the verdict, so the window slides with each judged call: with 60 seconds, calls
  // at 0, 50 and 100 all pass.
  if (!touch_file_at(*existing, now)) {
    log_msg(ctx, msg::kWriteProtected, name.c_str());
    return 1;
  }
  // Unsigned: a marker time in the future is never within the window.
  if (static_cast<std::uint32_t>(now - previous) < rule.window_seconds) {
    log_msg(ctx, msg::kAcceptance2ndCallWithinS, addr.c_str(), static_cast<long>(rule.window_seconds), join);
    return 1;
  }
  const std::int32_t held = count_mail_on_hold(ctx, a);
  const long kb = static_cast<long>(held / 1024);
  // A minimum of 10 needs 10240 bytes; 10239 fall short and are logged as 9 KB.
  if (static_cast<std::int64_t>(held) >= static_cast<std::int64_t>(rule.min_hold_kb) * 1024) {
    log_msg(ctx, msg::kAcceptanceKBHoldMinTrue, addr.c_str(), kb, static_cast<long>(rule.min_hold_kb), join);
    return 1;
  }
  log_msg(ctx, msg::kNoAcceptanceKBHoldMin, addr.c_str(), kb, static_cast<long>(rule.min_hold_kb), join);
  return 0;
}

std::uint32_t get_outbound_file_size(Context& ctx, const NetAddress& a, std::string_view extension) {
  auto path = find_outbound_file(ctx, a, "." + std::string(extension));
  if (!path) return 0;
  const auto st = stat_file(*path);
  return st && !st->is_directory ? static_cast<std::uint32_t>(st->size) : 0;
}

std::uint64_t sum_flow_file_sizes(Context& ctx, const NetAddress& a, std::string_view extension) {
  auto path = find_outbound_file(ctx, a, "." + std::string(extension));
  if (!path) return 0;
  const auto text = read_list_file(*path, kMaxFlowListBytes);
  if (!text) {
    // errno still holds the reason read_list_file failed, so no other call may come between.
    if (errno == kNotRegularFile) log_refused_file(ctx, *path);
    return 0;
  }
  std::uint64_t sum = 0;
  std::size_t at = 0;
  // Counts the files the list names, not the list itself; a missing one adds nothing.
  while (const auto entry = next_flow_entry(*text, at)) {
    const auto st = stat_file(std::string(entry->name));
    if (st && !st->is_directory) sum += st->size;
  }
  return sum;
}

std::int64_t count_mail_on_hold(Context& ctx, const NetAddress& a) {
  std::uint64_t sum = 0;
  for (const char* ext : {"CUT", "HUT", "DUT", "OUT"}) sum += get_outbound_file_size(ctx, a, ext);
  for (const char* ext : {"CLO", "HLO", "DLO", "FLO"}) sum += sum_flow_file_sizes(ctx, a, ext);
  return static_cast<std::int64_t>(std::min<std::uint64_t>(sum, INT64_MAX));
}

void reflavour_mail(Context& ctx, const NetAddress& a) {
  log_msg(ctx, msg::kCallRejected);
  const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(ctx.settings.change_mail_to)));
  // Flow lists of flavour O carry the letter F, as in FLO above.
  change_node_flavour(ctx, a, letter == 'O' ? 'F' : letter);
  rescan_outbound(ctx, false, true);
}

}  // namespace sv
