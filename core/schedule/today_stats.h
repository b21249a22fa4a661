#pragma once
// Today's counters: calls, sessions, files and bytes each way, cost and the last call.
// The record travels whole in the daily file and behind the schedule file's header.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/outbound/addresses.h"
#include "platform/le_record.h"

namespace sv {

struct TodayStats {
  static constexpr std::size_t kSize = 142;

  std::int16_t unused0 = 0;
  std::int16_t bbs_calls = 0;
  std::int16_t mail_sessions_in = 0;
  std::int16_t calls_out = 0;
  std::int16_t good_calls_out = 0;
  std::int16_t files_in = 0;
  std::int16_t files_out = 0;
  // 0 None, 1 WaZOO, 2 FTS-0001, 3 BBS, 4 Ext Mail, 5 FAX, 6 Inc-Fail.
  std::int16_t last_kind = 0;
  // Stored as zone, net, node, point and four bytes where the domain belonged; a domain
  // cannot travel in a file, so it reads back as none.
  NetAddress last_address{};
  std::array<std::uint8_t, 32> reserved{};
  std::int32_t last_session_seconds = 0;
  NetAddress next_call_address{};
  std::array<std::uint8_t, 32> reserved2{};
  std::int32_t cost_total = 0;
  std::int32_t bytes_in = 0;
  std::int32_t seconds_in = 0;
  std::int32_t extra_in = 0;
  std::int32_t bytes_out = 0;
  std::int32_t seconds_out = 0;
  std::int32_t extra_out = 0;
  std::int32_t day_stamp = 0;
  std::int16_t faxes_in = 0;
};

void encode_today_stats(LeWriter& w, const TodayStats& s);
std::vector<std::uint8_t> encode_today_stats(const TodayStats& s);
// nullopt when fewer than kSize bytes remain.
std::optional<TodayStats> decode_today_stats(LeReader& r);
std::optional<TodayStats> decode_today_stats(const std::uint8_t* data, std::size_t size);

}  // namespace sv
