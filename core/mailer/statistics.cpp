/*
 * Keeps the day's transfer counters and turns them into the figures, costs and log lines of a
 * session. record_file_transfer adds each file to the counters in today, and log_session_end
 * subtracts the copy in today_at_connect to get the share of the session, then renews that copy.
 * show_last_session stores last_kind, which decides in log_session_end whether an incoming session
 * counts as mail and what the other system is called. The largest file in each direction is
 * collected in the mailer state and cleared at the end of the session. The helpers at the end name
 * received files, pick free file names and check for Escape.
 */
#include "core/mailer/statistics.h"

#include <cctype>
#include <cstring>

#include "core/context.h"
#include "core/file_helpers.h"
#include "core/lang/message_ids.h"
#include "core/line/modem.h"
#include "core/line/serial.h"
#include "core/remote_input.h"
#include "core/schedule/scheduler.h"
#include "core/text.h"
#include "platform/dos_path.h"
#include "core/screen/status_screen.h"

namespace sv {

namespace {

constexpr const char* kMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// An index outside 0 to 11 falls back to "Jan", so the table is not read out of range.
const char* month_name(const std::tm& t) { return kMonthNames[(t.tm_mon >= 0 && t.tm_mon < 12) ? t.tm_mon : 0]; }

std::string stamp(const std::tm& t) {
  return format("%02i %3s %02i:%02i", t.tm_mday, month_name(t), t.tm_hour, t.tm_min);
}

// Whole numbers, with the fraction dropped. A zero divisor gives 0, so a transfer that took less
// than a second, or an unknown line rate, shows 0 and does not divide by zero.
std::int32_t ratio(std::int64_t a, std::int64_t b) { return b == 0 ? 0 : static_cast<std::int32_t>(a / b); }

// An outgoing call counts whatever became of it. An incoming one counts only when its last
// recorded kind is one of the two mail session kinds.
bool counts_as_mail(const Context& ctx, bool outgoing) {
  const int kind = ctx.schedule.today.last_kind;
  return outgoing || kind == kLastWazoo || kind == kLastFts0001;
}

std::string system_text(Context& ctx, bool outgoing) {
  if (counts_as_mail(ctx, outgoing)) return format_address(ctx, ctx.mailer.remote_address);
  const int kind = ctx.schedule.today.last_kind;
  // The range check guards the index into the name table. Kinds outside it are reported as
  // "Unknown".
  if (kind >= kLastBbs && kind <= kLastIncFail) return kLastKindNames[static_cast<std::size_t>(kind)];
  return "Unknown";
}

void read_after_call_lines(Context& ctx) {
  const Settings& s = ctx.settings;
  for (int i = 0; i < s.after_call_lines; ++i) {
    // Three seconds for the first line and one second for each further one. The time is in
    // hundredths.
    const std::string& line = read_modem_line(ctx, timer_set(ctx, i == 0 ? 300 : 100), true);
    // Only a line of exactly these ten characters ends the reading early; what is still in the
    // input is then thrown away.
    if (line.size() == 10 && find_text_nocase(line, "NO CARRIER") == 0) {
      fossil_purge_input(ctx);
      return;
    }
  }
}

}  // namespace

void record_file_transfer(Context& ctx, bool sent, std::string_view name, std::int32_t bytes,
                          std::int32_t seconds, std::int32_t extra) {
  TodayStats& t = ctx.schedule.today;
  // Outside mailer mode the day's counters stay as they are, but the cost log and the largest file
  // below are still kept up to date.
  if (ctx.settings.mailer_mode) {
    if (sent) {
      ++t.files_out;
      t.bytes_out += bytes;
      t.seconds_out += seconds;
      t.extra_out += extra;
    } else {
      ++t.files_in;
      t.bytes_in += bytes;
      t.seconds_in += seconds;
      t.extra_in += extra;
    }
  }
  show_today_at_a_glance(ctx, true);
  // One line per file, for outgoing calls only. With a short cost log the session gets just the
  // line made from the template.
  if (ctx.log.cost_log_file.is_open() && ctx.mailer.outgoing_call && !ctx.settings.short_cost_log) {
    const std::tm now = ctx.clock.local_time();
    cost_log_write(ctx, format("%02i %3s %02i:%02i %s: %s (%ld)\n", now.tm_mday, month_name(now), now.tm_hour,
                               now.tm_min, sent ? "Sent" : "Received", remote_text(name, name.size()).c_str(),
                               static_cast<long>(bytes)));
  }
  MailerState& m = ctx.mailer;
  // Size and time are kept together, so the speed worked out later belongs to this one file. Of
  // two files of equal size the first stays, and an empty file never replaces the starting 0.
  if (sent && bytes > m.sent_max_bytes) {
    m.sent_max_bytes = bytes;
    m.sent_max_seconds = seconds;
  } else if (!sent && bytes > m.received_max_bytes) {
    m.received_max_bytes = bytes;
    m.received_max_seconds = seconds;
  }
}

// Works out what a call costs. With a start of 0 it is an estimate for a call beginning now, and
// end is then taken as a length in seconds, to which cost_estimate_seconds is added. The result
// goes into fee for an outgoing call and into remote_fee for an incoming one.
CallCost call_cost(Context& ctx, bool outgoing, std::time_t start, std::time_t end) {
  const Settings& s = ctx.settings;
  if (end == 0) end = 1;
  if (start == 0) {
    start = ctx.clock.wall_seconds();
    end = start + end + s.cost_estimate_seconds;
  }
  CallCost c;
  // The time before the connect is charged too. With 5 such seconds, a call from 1000 to 1060
  // counts as 65 seconds.
  start -= s.cost_pre_seconds;
  c.seconds = static_cast<std::int32_t>(end - start);
  const int tariff = ctx.nodelist.current_node.real_cost;
  // Tariffs run from 1 to 32 and pick entry 0 to 31 of an event's cost table. For a node without
  // such a tariff only the seconds are filled in.
  if (tariff <= 0 || tariff > 32) return c;
  c.tariff = static_cast<std::int16_t>(tariff);
  const auto entry = static_cast<std::size_t>(tariff - 1);
  std::int64_t total = 0;
  if (!s.euro_cost) {
    // Each minute begun is charged at the rate of the event in force when it begins. The 65
    // seconds from 995 to 1060 begin minutes at 995 and 1055, so two are charged. A minute without
    // an event adds nothing.
    for (std::time_t t = start; t < end; t += 60)
      if (const EventRecord* e = find_cost_event(ctx, t)) total += e->cost_table[entry];
  } else {
    // Here the table holds the length of a unit in tenths of a second, and each unit costs the
    // same. With a cost_unit of 12 and a length of 150, a call of 40 seconds begins units at 0, 15
    // and 30 seconds and costs 36. The length is looked up anew for each unit, so a change of
    // event during the call takes effect.
    std::int64_t tenths = 0;
    while (start + tenths / 10 < end) {
      total += s.cost_unit;
      const EventRecord* e = find_cost_event(ctx, start + static_cast<std::time_t>(tenths / 10));
      if (!e) return c;  // a unit without a tariff: the call is not costed at all
      const std::int16_t length = e->cost_table[entry];
      // A unit without length would never end the call.
      if (length <= 0) break;
      tenths += length;
    }
  }
  (outgoing ? c.fee : c.remote_fee) = static_cast<std::int32_t>(total);
  return c;
}

// Replaces the '$' codes in the template of the short cost log. A code may have a width before it,
// and a leading 0 fills numbers with zeros: with 65 seconds, "$5s" gives three blanks and 65, and
// "$05s" gives 00065.
std::string expand_cost_template(std::string_view templ, const SessionFigures& f) {
  std::string out;
  for (std::size_t i = 0; i < templ.size(); ++i) {
    if (templ[i] != '$') {
      out.push_back(templ[i]);
      continue;
    }
    const std::size_t start = i;
    std::size_t j = i + 1;
    const bool zeros = j < templ.size() && templ[j] == '0';
    // The leading 0 is read again as part of the number, which does not change the value of the
    // width.
    const Decimal digits = read_decimal(templ.substr(j), {.max = kMaxTemplateWidth});
    const int width = static_cast<int>(digits.value);
    j += digits.end;
    // The template ended before a code letter came, so the unfinished piece is copied as it
    // stands.
    if (j >= templ.size()) {
      out.append(templ.substr(start));
      break;
    }
    const char code = templ[j];
    // Moves past the code before the switch, because the cases that use continue skip the rest of
    // the loop body.
    i = j;
    long long number = 0;
    std::string text;
    bool is_text = false;
    switch (code) {
      case 'y': number = f.when.tm_year % 100; break;
      case 'm': number = f.when.tm_mon + 1; break;
      case 'd': number = f.when.tm_mday; break;
      case 'b': text = month_name(f.when); is_text = true; break;
      case 'H': number = f.when.tm_hour; break;
      case 'M': number = f.when.tm_min; break;
      case 'S': number = f.when.tm_sec; break;
      case '#': number = f.task; break;
      case 'A': text = f.system; is_text = true; break;
      case 'B': number = f.connect_rate; break;
      case 's': number = f.seconds; break;
      case 'c': number = f.fee; break;
      case 'r': number = f.remote_fee; break;
      case 'z': number = f.tariff; break;
      case 'I': number = f.files_in; break;
      case 'O': number = f.files_out; break;
      case 'T': number = f.files_total; break;
      case 'i': number = f.bytes_in; break;
      case 'o': number = f.bytes_out; break;
      case 't': number = f.bytes_total; break;
      case 'J': number = f.cps_in; break;
      case 'P': number = f.cps_out; break;
      case 'U': number = f.cps_total; break;
      case 'j': number = f.eff_in; break;
      case 'p': number = f.eff_out; break;
      case 'u': number = f.eff_total; break;
      case 'f': number = f.extra_in; break;
      case 'g': number = f.extra_out; break;
      case 'E': number = f.extra_total; break;
      case 'v': number = f.sent_bytes; break;
      case 'w': number = f.sent_seconds; break;
      case 'x': number = f.sent_cps; break;
      case 'V': number = f.received_bytes; break;
      case 'W': number = f.received_seconds; break;
      case 'X': number = f.received_cps; break;
      case 'C':
      case 'D':
      case 'Y': {
        // These three codes describe the largest file of either direction. When both are equally
        // large, the sent one is used.
        const bool received = f.received_bytes > f.sent_bytes;
        number = code == 'C'   ? (received ? f.received_bytes : f.sent_bytes)
                 : code == 'D' ? (received ? f.received_seconds : f.sent_seconds)
                               : (received ? f.received_cps : f.sent_cps);
        break;
      }
      case '$': out.push_back('$'); continue;
      case '<': out.push_back('\n'); continue;
      default:
        // Not a code: everything from the '$' on stands as written.
        out.append(templ.substr(start, j - start + 1));
        continue;
    }
    if (is_text) {
      // Texts are right-aligned with blanks, even when the width began with 0. A text longer than
      // the width is written in full.
      if (static_cast<int>(text.size()) < width) out.append(static_cast<std::size_t>(width) - text.size(), ' ');
      out += text;
    } else {
      out += zeros ? format("%0*lld", width, number) : format("%*lld", width, number);
    }
  }
  return out;
}

// Closes the books on a session: figures, cost log, main log, the modem command after the call,
// and the reset for the next session. It returns the fee of this side, which call_cost fills for
// outgoing calls only.
std::int32_t log_session_end(Context& ctx, bool outgoing, std::time_t start, std::time_t end) {
  Schedule& sch = ctx.schedule;
  MailerState& m = ctx.mailer;
  const std::tm now = ctx.clock.local_time();
  const std::string when = stamp(now);
  const CallCost cost = call_cost(ctx, outgoing, start, end);
  const bool counts = counts_as_mail(ctx, outgoing);
  const std::string system = system_text(ctx, outgoing);

  const TodayStats& t = sch.today;
  // Both names are references into the schedule and not copies, so each difference has to be taken
  // before today_at_connect is overwritten below.
  const TodayStats& c = sch.today_at_connect;
  SessionFigures f;
  f.when = now;
  f.task = ctx.run.task_number;
  f.system = system;
  f.connect_rate = ctx.modem.connect_rate;
  f.seconds = cost.seconds;
  f.fee = cost.fee;
  f.remote_fee = cost.remote_fee;
  f.tariff = static_cast<std::uint16_t>(cost.tariff);
  f.files_in = t.files_in - c.files_in;
  f.files_out = t.files_out - c.files_out;
  f.files_total = f.files_in + f.files_out;
  f.bytes_in = t.bytes_in - c.bytes_in;
  f.bytes_out = t.bytes_out - c.bytes_out;
  f.bytes_total = f.bytes_in + f.bytes_out;
  const std::int32_t seconds_in = t.seconds_in - c.seconds_in;
  const std::int32_t seconds_out = t.seconds_out - c.seconds_out;
  f.extra_in = t.extra_in - c.extra_in;
  f.extra_out = t.extra_out - c.extra_out;
  f.extra_total = f.extra_in + f.extra_out;
  // From here on the next session counts from zero. Calling this function twice for one session
  // would give a second entry without files.
  sch.today_at_connect = sch.today;

  const std::int64_t rate = ctx.run.current_rate;
  f.cps_in = ratio(f.bytes_in, seconds_in);
  f.cps_out = ratio(f.bytes_out, seconds_out);
  // Uses the length of the whole call and not the transfer times, so pauses and the handshake
  // lower this figure.
  f.cps_total = ratio(f.bytes_total, cost.seconds);
  // Percent of the line rate, with ten bits to a character: 864 characters per second at 9600
  // gives 864000 / 9600 = 90. The product is formed in 64 bits so that a high speed does not
  // overflow.
  f.eff_in = ratio(std::int64_t{f.cps_in} * 1000, rate);
  f.eff_out = ratio(std::int64_t{f.cps_out} * 1000, rate);
  f.eff_total = ratio(std::int64_t{f.cps_total} * 1000, rate);
  f.sent_bytes = m.sent_max_bytes;
  f.sent_seconds = m.sent_max_seconds;
  f.sent_cps = ratio(m.sent_max_bytes, m.sent_max_seconds);
  f.received_bytes = m.received_max_bytes;
  f.received_seconds = m.received_max_seconds;
  f.received_cps = ratio(m.received_max_bytes, m.received_max_seconds);

  // Sessions that do not count as mail leave no entry in the cost log.
  if (counts && ctx.log.cost_log_file.is_open()) {
    std::string lines;
    if (ctx.settings.short_cost_log) {
      lines = expand_cost_template(*ctx.settings.short_cost_log, f) + "\n";
    } else {
      struct Row {
        const char* word;
        std::int32_t files, bytes, cps, eff, extra;
      };
      const Row rows[] = {{"Sent ", f.files_out, f.bytes_out, f.cps_out, f.eff_out, f.extra_out},
                          {"Rcvd ", f.files_in, f.bytes_in, f.cps_in, f.eff_in, f.extra_in},
                          {"Total", f.files_total, f.bytes_total, f.cps_total, f.eff_total, f.extra_total}};
      for (const Row& r : rows)
        lines += format("%s Stat %4s %3hd Files (%s)%5ldcps %3hd%%  Err: %ld\n", when.c_str(), r.word,
                        static_cast<short>(std::min<std::int32_t>(r.files, 999)),
                        format_size(static_cast<std::uint32_t>(r.bytes)).c_str(), static_cast<long>(r.cps),
                        static_cast<short>(r.eff), static_cast<long>(r.extra));
      lines += format("%s Seconds: %ld  Cost: %ld  System: %s\n\n", when.c_str(), static_cast<long>(cost.seconds),
                      static_cast<long>(cost.fee), system.c_str());
    }
    cost_log_write(ctx, lines);
  }
  // Rounds to the nearest K: 1535 bytes become 1 and 1536 become 2. The addition is done in 64
  // bits so that it cannot overflow near the largest size.
  auto kb = [](std::int32_t bytes) { return static_cast<long>((static_cast<std::int64_t>(bytes) + 512) / 1024); };
  if (counts)
    log_msg(ctx, msg::kReceivedKSentKTotal, static_cast<int>(f.files_in), kb(f.bytes_in), static_cast<int>(f.files_out),
            kb(f.bytes_out), static_cast<int>(f.files_total), kb(f.bytes_total), static_cast<long>(f.cps_total));
  // Logged for every session, while the line with the file counts above appears only for mail.
  log_msg(ctx, msg::kSecondsTariffFeeRFeeSystem, static_cast<long>(cost.seconds), static_cast<int>(cost.tariff),
          static_cast<long>(cost.fee), static_cast<long>(cost.remote_fee), system.c_str());

  // Runs after the logs are written, so a slow modem answer does not delay them. It is left out
  // while pickup_mode is -2.
  if (ctx.settings.after_call && m.pickup_mode != -2) {
    send_modem_string(ctx, ctx.settings.after_call, false);
    read_after_call_lines(ctx);
  }
  // Has to come after the figures are taken. Otherwise a large file of this session would be
  // reported again for the next one.
  m.sent_max_bytes = m.sent_max_seconds = m.received_max_bytes = m.received_max_seconds = 0;
  return cost.fee;
}

void show_last_session(Context& ctx, int kind, const NetAddress& address) {
  // Keeps the index into the name table valid; an unknown kind is shown as none.
  if (kind < 0 || kind > kLastIncFail) kind = kLastNone;
  std::string text;
  // Without a usable address even a mail session is shown by the name of its kind, and the last
  // address stored earlier stays.
  const bool real_address = address.zone != -1000 && address.net > 0;
  if ((kind == kLastWazoo || kind == kLastFts0001) && real_address) {
    ctx.schedule.today.last_address = address;
    // The domain is removed from a copy for the display only; last_address keeps it.
    NetAddress plain = address;
    plain.domain = nullptr;
    text = format("%19s", format_address(ctx, plain).c_str());
  } else {
    // Eleven and eight columns make up the same 19 as an address, so the new text covers the old
    // one completely.
    text = format("%11s%8s", "", kLastKindNames[static_cast<std::size_t>(kind)]);
  }
  if (ctx.settings.full_screen) show_last_text(ctx, text);
  // Stored even when there is no full screen, because log_session_end depends on it.
  ctx.schedule.today.last_kind = static_cast<std::int16_t>(kind);
}

// Writes a size in four characters so that log columns line up: 500 gives "500 ", 1536 gives
// "1.5K" and 20480 gives " 20K".
std::string format_size(std::uint32_t bytes) {
  static constexpr char kUnits[] = {' ', 'K', 'M', 'G', 'T'};
  std::uint32_t value = bytes, previous = bytes;
  int steps = 0;
  while (value >= 1024) {
    previous = value;
    value /= 1024;
    ++steps;
  }
  // Values from 1000 to 1023 would need four digits, so they are shown as a fraction of the next
  // unit: 1000 bytes become ".97K". A 32-bit size takes at most three steps, which keeps the index
  // inside the table.
  if (value > 999) return format(".%2d%c", static_cast<int>(value * 100 / 1024), kUnits[steps + 1]);
  // The decimal comes from the value before the last division and is cut off, not rounded: 1536 *
  // 10 / 1024 is 15, and its last digit is 5.
  if (value < 10 && steps > 0)
    return format("%c.%c%c", static_cast<char>('0' + value),
                  static_cast<char>('0' + (static_cast<std::uint64_t>(previous) * 10 / 1024) % 10), kUnits[steps]);
  return format("%3d%c", static_cast<int>(value), kUnits[steps]);
}

// Returns the text that describes the file and sets the mail flags as it goes. The flags are only
// ever set here, so one mail file among several is enough.
std::string classify_received_file(Context& ctx, std::string_view name) {
  MailerState& m = ctx.mailer;
  if (name.size() >= 4 && name.substr(name.size() - 4) == ".pkt") {
    m.got_mail_packet = 1;
    m.got_mail = 1;
    return ctx.msg(msg::kMailPacket80);
  }
  const std::string n(name);
  if (!n.empty() && is_compressed_mail(ctx, n, static_cast<int>(n.size()) - 1)) {
    m.got_mail = 1;
    return ctx.msg(msg::kCompressedMail);
  }
  // A request file kept for this line is no mail.
  const std::size_t dot = n.rfind('.');
  // Matches a three-character extension of R and two hex digits equal to the task number: with
  // task 26 that is ".R1A". The digit checks come before stoi, which would throw on text that is
  // no number.
  const bool own_request = dot != std::string::npos && n.size() - dot == 4 &&
                           (n[dot + 1] == 'R' || n[dot + 1] == 'r') &&
                           std::isxdigit(static_cast<unsigned char>(n[dot + 2])) &&
                           std::isxdigit(static_cast<unsigned char>(n[dot + 3])) &&
                           std::stoi(n.substr(dot + 2), nullptr, 16) == ctx.run.task_number;
  if (!own_request) m.got_mail = 1;
  return ctx.msg(msg::kNetFile);
}

// Changes only the name and leaves the directory as it is, testing each candidate in that
// directory. On false no free name was found and path is unchanged.
bool make_unique_name(std::string& path) {
  const std::size_t sep = path.find_last_of("/\\:");
  const std::string dir = sep == std::string::npos ? std::string() : path.substr(0, sep + 1);
  auto name = unique_name(std::string_view(path).substr(dir.size()),
                          [&](const std::string& n) { return file_exists(dir + n); });
  if (!name) return false;
  path = dir + *name;
  return true;
}

// Takes the waiting keys one by one until Escape turns up; other keys are discarded on the way and
// wake the screen. After Escape the rest of the buffer is emptied too, so that leftover keys do
// not act on what comes next.
std::int16_t escape_pressed(Context& ctx) {
  while (fossil_request(ctx, 0x0D, 0) != 0xFFFF) {
    wake_screen(ctx);
    const std::uint16_t key = fossil_request(ctx, 0x0E, 0);
    // The low byte holds the character, and 0x1B is Escape.
    if ((key & 0xFF) == 0x1B) {
      while (fossil_request(ctx, 0x0D, 0) != 0xFFFF) fossil_request(ctx, 0x0E, 0);
      return 1;
    }
  }
  return 0;
}

}  // namespace sv
