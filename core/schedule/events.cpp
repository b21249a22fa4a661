#include "core/schedule/events.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "core/config/config_syntax.h"
#include "core/context.h"
#include "core/text.h"

namespace sv {

namespace {

constexpr std::size_t kNameWidth = 32;
constexpr std::size_t kExtraWidth = 32;
// The blank in front of the quoted text and 30 characters of it.
constexpr std::size_t kExtraChars = 30;
constexpr std::size_t kNameChars = 31;

// Messages of the event reader.
constexpr int kMsgWrap = 134;        // Ending time wraps through midnight - not allowed.
constexpr int kMsgStart = 135;       // '%s' has an invalid START-TIME.
constexpr int kMsgEnd = 136;         // '%s' has an invalid END-TIME.
constexpr int kMsgAvgWait = 137;     // '%s' has bad AvgWait (...)
constexpr int kMsgErrorlevel = 138;  // '%s' has a bad errorlevel code.
constexpr int kMsgTries = 139;       // '%s' has a bad number of Tries.
constexpr int kMsgUnknown = 140;     // '%s' has something indecipherable.
constexpr int kMsgDays = 141;        // '%s' has an invalid DAY field.
constexpr int kMsgQueue = 351;       // '%s' has a bad Queue Size code.
constexpr int kMsgCostEvent = 493;   // :Invalid definition of Cost Event (!=...).
constexpr int kMsgName = 496;        // '%s' has an invalid event name field.

struct DayWord {
  const char* word;
  std::size_t length;
  std::uint8_t bits;
};

constexpr DayWord kDayWords[] = {
    {"all", 3, 0x7f},   {"mon", 3, 0x02}, {"tue", 3, 0x04},  {"wed", 3, 0x08},
    {"thu", 3, 0x10},   {"fri", 3, 0x20}, {"sat", 3, 0x40},  {"sun", 3, 0x01},
    {"week", 4, 0x3e},  {"wkend", 5, 0x41},
};

// Flag letters: the field (1 or 2) and the bit.
struct FlagLetter {
  char letter;
  int field;
  std::uint8_t bit;
};

constexpr FlagLetter kFlags[] = {
    {'c', 1, kEventCrash},     {'d', 1, kEventDynamic},      {'b', 1, kEventBbs},
    {'n', 1, kEventNoRequests}, {'s', 1, kEventSendOnly},    {'r', 1, kEventReceiveOnly},
    {'f', 1, kEventForced},    {'m', 2, kEventMailWindow},   {'x', 2, kEventNoOwnRequests},
    {'k', 2, kEventNoCm},      {'h', 2, kEventCmCrash},      {'$', 2, kEventKillBadCalls},
};

// The scanf family wants a terminated text; the line is copied once and read in place.
const char* skip_blanks_c(const char* p) {
  while (*p && is_blank(*p)) ++p;
  return p;
}

const char* skip_to_blank_c(const char* p) {
  while (*p && !is_blank(*p)) ++p;
  return p;
}

// Label: a quoted text in front of the days. Null on failure.
const char* read_label(EventRecord& e, const char* p) {
  p = skip_blanks_c(p);
  if (*p != '"') return p;
  const char* start = p + 1;
  const char* end = start;
  while (*end && *end != '"') ++end;
  if (*end != '"') return nullptr;
  std::size_t n = static_cast<std::size_t>(end - start);
  e.name.assign(start, n < kNameChars ? n : kNameChars);
  return skip_blanks_c(end + 1);
}

const char* read_days(EventRecord& e, const char* p) {
  p = skip_blanks_c(p);
  const char* end = skip_to_blank_c(p);
  std::uint8_t bits = 0;
  while (p < end) {
    if (*p == '|') {
      ++p;
      continue;
    }
    bool matched = false;
    for (const auto& d : kDayWords) {
      if (istarts_with(std::string_view(p, static_cast<std::size_t>(end - p)), std::string_view(d.word, d.length))) {
        bits = static_cast<std::uint8_t>(bits | d.bits);
        p += d.length;
        matched = true;
        break;
      }
    }
    if (!matched) return nullptr;
  }
  if (bits == 0) return nullptr;
  e.days = bits;
  return end;
}

// A decimal number as "%d" reads one (blanks first, then a sign), kept wide, so that a
// value no field can hold is refused instead of wrapping into another; hours x 60 of
// the widest cannot overflow. The text behind the number, or null when none is there.
const char* scan_number(const char* p, long long& v) {
  const Decimal d = read_decimal(p, {.max = 1'000'000'000'000, .blanks = true, .sign = true});
  if (!d.ok) return nullptr;
  v = d.value;
  return p + d.end;
}

bool fits(long long v, long long lo, long long hi) { return v >= lo && v <= hi; }

// "%d:%d" of hours and minutes as the minute of the day (0..1440); null when unreadable.
const char* scan_time(const char* p, long long& minute) {
  long long hh = 0, mm = 0;
  p = scan_number(p, hh);
  if (!p || *p != ':') return nullptr;
  p = scan_number(p + 1, mm);
  if (!p) return nullptr;
  minute = hh * 60 + mm;
  return fits(minute, 0, 1440) ? p : nullptr;
}

const char* read_start(EventRecord& e, const char* p) {
  p = skip_blanks_c(p);
  long long minute = 0, month = 0, day = 0;
  const char* q = scan_time(p, minute);
  if (!q) return nullptr;
  int n = 2;
  if (*q == ',' && (q = scan_number(q + 1, month)) != nullptr) {
    n = 3;
    if (*q == ',' && scan_number(q + 1, day)) n = 4;
  }
  // A month or day that a byte cannot hold would become another one.
  if ((n >= 3 && !fits(month, 0, 255)) || (n >= 4 && !fits(day, 0, 255))) return nullptr;
  e.start_minute = static_cast<std::int16_t>(minute);
  if (n >= 3) e.month = static_cast<std::uint8_t>(month);
  if (n >= 4) e.month_day = static_cast<std::uint8_t>(day);
  return skip_to_blank_c(p);
}

const char* read_end(EventRecord& e, const char* p, EventParse& result) {
  long long minute = 0;
  if (!scan_time(p, minute)) return nullptr;
  if (minute < e.start_minute) {
    result.wrapped = true;
    return nullptr;
  }
  e.length = static_cast<std::int16_t>(minute - e.start_minute);
  return skip_to_blank_c(p);
}

// An errorlevel option: E1= .. E9= and EF=.
const char* read_errorlevel(EventRecord& e, const char* p) {
  char which = static_cast<char>(std::tolower(static_cast<unsigned char>(p[1])));
  int slot;
  if (which == 'f')
    slot = 0;
  else if (which >= '1' && which <= '9')
    slot = which - '0';
  else
    return nullptr;
  if (p[2] != '=' || !std::isdigit(static_cast<unsigned char>(p[3]))) return nullptr;
  long long v = 0;
  if (!scan_number(p + 3, v) || !fits(v, 0, 255)) return nullptr;
  auto level = static_cast<std::uint8_t>(v);
  if (slot == 0) {
    e.fax_errorlevel = level;
  } else {
    e.errorlevels[static_cast<std::size_t>(slot - 1)] = level;
    if (slot >= 4) {
      const char* q = p + 3;
      while (*q && !is_blank(*q) && *q != ',') ++q;
      std::string ext;
      if (*q == ',') {
        ++q;
        while (ext.size() < 3 && *q && !is_blank(*q)) ext.push_back(*q++);
      }
      e.errorlevel_exts[static_cast<std::size_t>(slot - 4)] = ext;
    }
  }
  return skip_to_blank_c(p);
}

const char* read_cost_table(EventRecord& e, const char* p) {
  if (p[1] != '=') return nullptr;
  const char* q = p + 2;
  int count = 0;
  while (count < 32) {
    long long v = 0;
    const char* end = scan_number(q, v);
    if (!end) break;
    if (!fits(v, INT16_MIN, INT16_MAX)) return nullptr;
    e.cost_table[static_cast<std::size_t>(count++)] = static_cast<std::int16_t>(v);
    q = end;
    if (*q != ',') break;
    ++q;
  }
  if (count == 0) return nullptr;
  e.behavior = 0;
  e.behavior2 = kEventCost;
  return skip_to_blank_c(q);
}

// Options to the end of the line. Null on failure, with the message in result.
const char* read_options(EventRecord& e, const char* p, EventParse& result) {
  for (;;) {
    p = skip_blanks_c(p);
    if (!*p) return p;
    char c = static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
    if (std::isdigit(static_cast<unsigned char>(c))) {
      p = read_end(e, p, result);
      if (!p) {
        result.message = kMsgEnd;
        return nullptr;
      }
      continue;
    }
    bool is_flag = false;
    for (const auto& f : kFlags) {
      if (f.letter == c) {
        if (f.field == 1)
          e.behavior = static_cast<std::uint8_t>(e.behavior | f.bit);
        else
          e.behavior2 = static_cast<std::uint8_t>(e.behavior2 | f.bit);
        is_flag = true;
        break;
      }
    }
    if (is_flag) {
      p = skip_to_blank_c(p);
      continue;
    }
    switch (c) {
      case 'a': {
        long long v = 0;
        if (p[1] != '=' || !scan_number(p + 2, v) || v < 0 || v > 1800) {
          result.message = kMsgAvgWait;
          return nullptr;
        }
        e.avg_wait = static_cast<std::int16_t>(v);
        p = skip_to_blank_c(p);
        break;
      }
      case 'l': {
        long long v = 0;
        bool have = p[1] != '\0' && scan_number(p + 2, v) != nullptr;
        long long limit = 0;
        if (have && p[1] == '=')
          limit = v;
        else if (have && p[1] == '>')
          limit = -v - 1;
        else if (have && p[1] == '<')
          limit = v - 1;
        // A limit the 16-bit field cannot hold would turn a maximum into a minimum.
        if (!fits(limit, INT16_MIN, INT16_MAX)) {
          result.message = kMsgUnknown;
          return nullptr;
        }
        e.cost_limit = static_cast<std::int16_t>(limit);
        e.behavior = static_cast<std::uint8_t>(e.behavior | kEventCostLimit);
        p = skip_to_blank_c(p);
        break;
      }
      case 'q': {
        long long v = 0;
        if (p[1] != '=' || !scan_number(p + 2, v) || !fits(v, INT32_MIN, INT32_MAX)) {
          result.message = kMsgQueue;
          return nullptr;
        }
        e.min_mail_size = static_cast<std::int32_t>(v);
        p = skip_to_blank_c(p);
        break;
      }
      case 't': {
        long long a = 0, b = 0;
        const char* q = p[1] == '=' ? scan_number(p + 2, a) : nullptr;
        if (q && *q == ',') q = scan_number(q + 1, b); else q = nullptr;
        if (!q || a < 1 || a > 8 || !fits(b, INT16_MIN, INT16_MAX)) {
          result.message = kMsgTries;
          return nullptr;
        }
        e.max_failed_sessions = static_cast<std::int16_t>(a);
        e.max_connects = static_cast<std::int16_t>(b);
        p = skip_to_blank_c(p);
        break;
      }
      case 'e':
        p = read_errorlevel(e, p);
        if (!p) {
          result.message = kMsgErrorlevel;
          return nullptr;
        }
        break;
      case '"': {
        const char* start = p + 1;
        const char* end = start;
        while (*end && *end != '"') ++end;
        std::size_t n = static_cast<std::size_t>(end - start);
        e.extra_text = " ";
        e.extra_text.append(start, n < kExtraChars ? n : kExtraChars);
        p = *end ? end + 1 : end;
        break;
      }
      case '!':
        p = read_cost_table(e, p);
        if (!p) {
          result.message = kMsgCostEvent;
          return nullptr;
        }
        break;
      case ';':
      case '%':
        return p + std::char_traits<char>::length(p);
      default:
        result.message = kMsgUnknown;
        return nullptr;
    }
  }
}

}  // namespace

void encode_event(LeWriter& w, const EventRecord& e) {
  w.i16(e.start_minute);
  w.i16(e.length);
  w.u8(e.behavior);
  w.u8(e.behavior2);
  w.i16(e.avg_wait);
  w.i16(e.cost_limit);
  w.i16(e.max_failed_sessions);
  w.i16(e.max_connects);
  w.u8(e.days);
  w.i32(e.last_run_day);
  w.i32(e.min_mail_size);
  w.bytes(e.errorlevels.data(), e.errorlevels.size());
  w.text(e.extra_text, kExtraWidth);
  w.u8(e.month);
  w.u8(e.month_day);
  for (const auto& ext : e.errorlevel_exts) w.text(ext, 4);
  for (auto v : e.cost_table) w.i16(v);
  w.u8(e.fax_errorlevel);
  w.zeros(3);
  w.text(e.name, kNameWidth);
}

std::vector<std::uint8_t> encode_event(const EventRecord& e) {
  LeWriter w(EventRecord::kSize);
  encode_event(w, e);
  return w.take();
}

namespace {

// A text field always ends in a NUL; a field without one keeps what fits before it.
std::string read_text(LeReader& r, std::size_t width) {
  std::string s = r.text(width);
  if (s.size() >= width) s.resize(width - 1);
  return s;
}

}  // namespace

std::optional<EventRecord> decode_event(LeReader& r) {
  if (r.remaining() < EventRecord::kSize) return std::nullopt;
  EventRecord e;
  e.start_minute = r.i16();
  e.length = r.i16();
  e.behavior = r.u8();
  e.behavior2 = r.u8();
  e.avg_wait = r.i16();
  e.cost_limit = r.i16();
  e.max_failed_sessions = r.i16();
  e.max_connects = r.i16();
  e.days = r.u8();
  e.last_run_day = r.i32();
  e.min_mail_size = r.i32();
  r.bytes(e.errorlevels.data(), e.errorlevels.size());
  e.extra_text = read_text(r, kExtraWidth);
  e.month = r.u8();
  e.month_day = r.u8();
  for (auto& ext : e.errorlevel_exts) ext = read_text(r, 4);
  for (auto& v : e.cost_table) v = r.i16();
  e.fax_errorlevel = r.u8();
  r.skip(3);
  e.name = read_text(r, kNameWidth);
  if (!r.ok()) return std::nullopt;
  return e;
}

std::optional<EventRecord> decode_event(const std::uint8_t* data, std::size_t size) {
  LeReader r(data, size);
  return decode_event(r);
}

EventParse parse_event_text(std::string_view text, EventRecord& out) {
  out = EventRecord{};
  EventParse result;
  std::string line(text);
  const char* p = read_label(out, line.c_str());
  if (!p) {
    result.message = kMsgName;
    return result;
  }
  p = read_days(out, p);
  if (!p) {
    result.message = kMsgDays;
    return result;
  }
  p = read_start(out, p);
  if (!p) {
    result.message = kMsgStart;
    return result;
  }
  if (!read_options(out, p, result)) return result;
  result.ok = true;
  return result;
}

std::int16_t parse_event_line(Context& ctx, std::string_view text) {
  Schedule& sch = ctx.schedule;
  if (sch.compiled_events_taken) return 0;
  std::string line(text);
  EventRecord e;
  EventParse r = parse_event_text(line, e);
  if (!r.ok) {
    if (r.wrapped) ctx.print_msg(kMsgWrap);
    if (r.message == kMsgCostEvent)
      ctx.print_msg(kMsgCostEvent);
    else
      ctx.print_msg(r.message, line.c_str());
    return 1;
  }
  if (sch.events.size() >= static_cast<std::size_t>(kMaxEvents)) {
    ctx.print("'%s' is one event more than the table holds (%d).\n", line.c_str(), kMaxEvents);
    return 1;
  }
  sch.events.push_back(std::move(e));
  return 0;
}

KeywordResult event_keyword(Context& ctx, const ConfigLine& line) {
  return parse_event_line(ctx, line.arg) == 0 ? KeywordResult::ok : KeywordResult::reported;
}

}  // namespace sv
