#pragma once
// Event lines and the event record: one period of the mailer's day with the days and
// dates it runs on and the options that say what the mailer may do meanwhile.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/le_record.h"

namespace sv {

struct Context;
struct ConfigLine;
enum class KeywordResult;

// Option bits of EventRecord::behavior.
constexpr std::uint8_t kEventCrash = 0x01;          // C: only crash mail is sent
constexpr std::uint8_t kEventDynamic = 0x02;        // D: ends once nothing can be called
constexpr std::uint8_t kEventBbs = 0x04;            // B: human callers reach the BBS
constexpr std::uint8_t kEventNoRequests = 0x08;     // N: no file requests
constexpr std::uint8_t kEventSendOnly = 0x10;       // S: calls are not answered
constexpr std::uint8_t kEventReceiveOnly = 0x20;    // R: no calls are placed
constexpr std::uint8_t kEventForced = 0x40;         // F: starts late, once a day
constexpr std::uint8_t kEventCostLimit = 0x80;      // L: cost_limit applies
// Option bits of EventRecord::behavior2.
constexpr std::uint8_t kEventDone = 0x01;           // the scheduler's done-today mark
constexpr std::uint8_t kEventMailWindow = 0x02;     // M
constexpr std::uint8_t kEventNoOwnRequests = 0x04;  // X
constexpr std::uint8_t kEventNoCm = 0x08;           // K
constexpr std::uint8_t kEventCmCrash = 0x10;        // H
constexpr std::uint8_t kEventKillBadCalls = 0x20;   // $
constexpr std::uint8_t kEventCost = 0x40;           // != : a tariff table, never run

constexpr int kMaxEvents = 256;

struct EventRecord {
  static constexpr std::size_t kSize = 190;

  std::int16_t start_minute = 0;  // hh * 60 + mm, 0..1440
  std::int16_t length = 60;       // minutes from start to end
  std::uint8_t behavior = 0;
  std::uint8_t behavior2 = 0;
  std::int16_t avg_wait = 120;    // seconds, 0..1800
  // n for L=n, the complement of n (a minimum) for L>n, n - 1 for L<n.
  std::int16_t cost_limit = 0;
  std::int16_t max_failed_sessions = 3;
  std::int16_t max_connects = 10000;
  std::uint8_t days = 0;          // 1 << weekday, Sunday = bit 0
  std::int32_t last_run_day = 0;  // day stamp of the last start
  std::int32_t min_mail_size = 0;
  std::array<std::uint8_t, 9> errorlevels{};  // E1 .. E9
  std::string extra_text;         // behind one blank; at most 31 characters stored
  std::uint8_t month = 0;         // 1..12, 0 every month
  std::uint8_t month_day = 0;     // 0 every day
  std::array<std::string, 6> errorlevel_exts{};  // E4 .. E9, three characters each
  std::array<std::int16_t, 32> cost_table{};
  std::uint8_t fax_errorlevel = 0;
  std::string name;               // at most 31 characters stored

  bool operator==(const EventRecord&) const = default;
  bool is_cost_event() const { return (behavior2 & kEventCost) != 0; }
};

void encode_event(LeWriter& w, const EventRecord& e);
std::vector<std::uint8_t> encode_event(const EventRecord& e);
// nullopt when fewer than kSize bytes remain.
std::optional<EventRecord> decode_event(LeReader& r);
std::optional<EventRecord> decode_event(const std::uint8_t* data, std::size_t size);

// The outcome of reading one event text.
struct EventParse {
  bool ok = false;
  int message = 0;         // the failure message (a "%s" message takes the event text)
  bool wrapped = false;    // the wrap message comes first
};

// Reads an event text (the line behind the keyword) into out, which starts zeroed with
// the defaults. Prints nothing.
EventParse parse_event_text(std::string_view text, EventRecord& out);

// One Event line: ignored (0) while the compiled schedule was taken; otherwise appended
// to the table (0), or refused with one message on standard output (1).
std::int16_t parse_event_line(Context& ctx, std::string_view text);

// The handler of the Event keyword row.
KeywordResult event_keyword(Context& ctx, const ConfigLine& line);

}  // namespace sv
