#pragma once
// Today's figures for every transferred file, the statistics and cost lines after each
// connection (the long form or the sysop's ShortCostLog template), the cost of a call from
// the tariff tables of the cost events, the "Last:" field, and three small routines of the
// receivers: the word for a received file, a free file name, and the ESC test.
#include <array>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "core/outbound/addresses.h"

namespace sv {

struct Context;

// Kinds of the last connection.
inline constexpr int kLastNone = 0;
inline constexpr int kLastWazoo = 1;
inline constexpr int kLastFts0001 = 2;
inline constexpr int kLastBbs = 3;
inline constexpr int kLastExtMail = 4;
inline constexpr int kLastFax = 5;
inline constexpr int kLastIncFail = 6;
inline constexpr std::array<const char*, 7> kLastKindNames = {
    "None", "WaZOO", "FTS-0001", "BBS", "Ext Mail", "FAX", "Inc-Fail"};

// The widest field a template may ask for.
inline constexpr int kMaxTemplateWidth = 255;

void record_file_transfer(Context& ctx, bool sent, std::string_view name, std::int32_t bytes,
                          std::int32_t seconds, std::int32_t extra);

struct CallCost {
  std::int32_t seconds = 0;
  std::int32_t fee = 0;         // an outgoing call's cost
  std::int32_t remote_fee = 0;  // an answered call's cost
  std::int16_t tariff = 0;
};
// With start 0, end is an estimated length in seconds from now.
CallCost call_cost(Context& ctx, bool outgoing, std::time_t start, std::time_t end);

// The statistics after a connection; returns the fee (0 for an answered call).
std::int32_t log_session_end(Context& ctx, bool outgoing, std::time_t start, std::time_t end);

// Everything a template code can show.
struct SessionFigures {
  std::tm when{};
  int task = 0;
  std::string system;
  std::uint32_t connect_rate = 0;
  std::int32_t seconds = 0, fee = 0, remote_fee = 0;
  std::uint16_t tariff = 0;
  std::int32_t files_in = 0, files_out = 0, files_total = 0;
  std::int32_t bytes_in = 0, bytes_out = 0, bytes_total = 0;
  std::int32_t cps_in = 0, cps_out = 0, cps_total = 0;
  std::int32_t eff_in = 0, eff_out = 0, eff_total = 0;
  std::int32_t extra_in = 0, extra_out = 0, extra_total = 0;
  std::int32_t sent_bytes = 0, sent_seconds = 0, sent_cps = 0;
  std::int32_t received_bytes = 0, received_seconds = 0, received_cps = 0;
};
std::string expand_cost_template(std::string_view templ, const SessionFigures& f);

void show_last_session(Context& ctx, int kind, const NetAddress& address);

// A byte count in four characters with its unit: "512 ", "1.5K", ".97M".
std::string format_size(std::uint32_t bytes);

// Raises the received-mail flags for a received file and gives the word to log for it.
std::string classify_received_file(Context& ctx, std::string_view name);

// Changes the path (its extension) until no file of that name exists; false when all
// thousand numbered names are taken (the path is then left as it came).
bool make_unique_name(std::string& path);

// 1 when ESC was among the waiting keys (all of them are read), else 0.
std::int16_t escape_pressed(Context& ctx);

}  // namespace sv
