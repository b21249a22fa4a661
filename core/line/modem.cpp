/*
 * Talks to a modem over the serial line: it sends command strings, reads result lines, and sets
 * up, dials and hangs up. A command string becomes a plan of sends, pauses and DTR changes, which
 * run_plan carries out in order. Dialling translates the number, sends it between prefix and
 * suffix, and sorts the reply through the response table; dial_once and dial_with_retries add the
 * hang-up, the count of calls and the reset of the affixes. ctx.modem.modem_line is shared by
 * these steps: it holds the translated number first and then each line read.
 */
#include "core/line/modem.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "core/config/config_syntax.h"
#include "core/context.h"
#include "core/log/log.h"
#include "core/line/rates.h"
#include "core/line/serial.h"
#include "core/config/settings.h"
#include "core/lang/message_ids.h"
#include "core/text.h"

namespace sv {

namespace {

bool blank_char(char c) { return c == ' ' || c == '\t'; }

// A pattern that is not set matches nothing; one that is set but empty matches every text.
bool contains(std::string_view text, const std::optional<std::string>& pattern) {
  return pattern && text.find(*pattern) != std::string_view::npos;
}

}  // namespace

// --- Command strings -------------------------------------------------------------

std::vector<ModemAction> plan_modem_char(std::uint8_t c, bool slow_modem) {
  using A = ModemAction;
  switch (c) {
    // Hyphens are dropped, so a number may be written "555-1234" and goes out as 5551234.
    case '-':
      return {};
    case '^':
      // Draining first lets the bytes already queued leave before DTR changes.
      return {{A::drain}, {A::dtr_high}};
    case 'v':
      return {{A::drain}, {A::dtr_low}};
    case '`':
      return {{A::pause_tenths, 1}};
    case '~':
      return {{A::drain}, {A::pause_tenths, 10}};
    // Both characters send a carriage return, then wait until it has left and a tenth of a second
    // more.
    case '|':
    case '\r':
      return {{A::send, '\r'}, {A::drain}, {A::pause_tenths, 1}};
    default:
      // A slow modem gets a tenth of a second after each character, so "ATZ" takes three tenths.
      if (slow_modem) return {{A::send, c}, {A::pause_tenths, 1}};
      return {{A::send, c}};
  }
}

// Without keep_blanks, "AT\-5 ~" sends A, T, - and 5, drops the blank, then drains and waits ten
// tenths.
std::vector<ModemAction> plan_modem_string(std::string_view text, bool keep_blanks, bool slow_modem) {
  std::vector<ModemAction> plan;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<std::uint8_t>(text[i]);
    // Handled before the blank and command tests, so an escaped blank is sent even without
    // keep_blanks. An escaped character gets no slow-modem pause.
    if (c == '\\') {
      // The escaped character goes out as it is; a trailing '\' escapes nothing.
      if (++i < text.size()) plan.push_back({ModemAction::send, static_cast<std::uint8_t>(text[i])});
      continue;
    }
    if (!keep_blanks && blank_char(static_cast<char>(c))) continue;
    auto step = plan_modem_char(c, slow_modem);
    plan.insert(plan.end(), step.begin(), step.end());
  }
  return plan;
}

// --- Numbers -----------------------------------------------------------------------

std::string translate_number(const std::vector<DialTranslation>& rules, std::string_view number) {
  // The first matching rule wins. With match "1-", length 2, prefix "9," and no suffix, "1-555"
  // becomes "9,555".
  for (const auto& r : rules) {
    // A length of zero or less compares nothing, so such a rule applies to every number.
    const std::size_t n = r.match_length > 0 ? static_cast<std::size_t>(r.match_length) : 0;
    // Compared as far as match_length reaches, like a bounded C comparison.
    std::string_view head = number.substr(0, std::min(n, number.size()));
    // Both sides are cut separately, so the number "1" does not match "1-" at length 2.
    std::string_view want = std::string_view(r.match).substr(0, std::min(n, r.match.size()));
    if (head != want) continue;
    std::string out = r.prefix;
    out.append(number.substr(head.size()));
    out.append(r.suffix);
    return out;
  }
  return std::string(number);
}

void translate_number(const Context& ctx, std::string_view number, std::string& out) {
  out = translate_number(ctx.settings.dial_translations, number);
}

void select_dial_affixes(Context& ctx) {
  const Settings& s = ctx.settings;
  std::string prefix = s.prefix.value_or("");
  std::string suffix = s.suffix.value_or("");
  const std::uint8_t type = ctx.nodelist.current_node.modem;
  for (const auto& t : s.modem_translations) {
    // The first entry for the node's modem type with at least one text replaces both affixes: if
    // only its prefix is filled, the suffix becomes empty and the general one is not used.
    if (t.modem_type != type || (t.prefix.empty() && t.suffix.empty())) continue;
    prefix = t.prefix;
    suffix = t.suffix;
    break;
  }
  // Stored even when empty, so the current_dial functions use this choice until reset_dial_affixes
  // clears it.
  ctx.modem.dial_prefix = std::move(prefix);
  ctx.modem.dial_suffix = std::move(suffix);
}

std::string current_dial_prefix(const Context& ctx) {
  if (ctx.modem.dial_prefix) return *ctx.modem.dial_prefix;
  return ctx.settings.prefix.value_or("");
}

std::string current_dial_suffix(const Context& ctx) {
  if (ctx.modem.dial_suffix) return *ctx.modem.dial_suffix;
  return ctx.settings.suffix.value_or("");
}

void reset_dial_affixes(Context& ctx) {
  ctx.modem.dial_prefix.reset();
  ctx.modem.dial_suffix.reset();
}

bool is_host_port(std::string_view number) {
  // The last colon splits the text, so "[::1]:23" gives host "[::1]" and port "23". A colon in
  // first place leaves no host and is refused, which also makes front() below valid.
  const std::size_t colon = number.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  const std::string_view port = number.substr(colon + 1);
  if (port.empty() || port.size() > 5) return false;
  for (char c : port)
    if (c < '0' || c > '9') return false;
  // "[v6]:port", or a name or address without blanks.
  const std::string_view host = number.substr(0, colon);
  if (host.front() == '[') return host.back() == ']';
  return host.find_first_of(" \t") == std::string_view::npos;
}

bool plain_script_name(std::string_view name) {
  // Not a hidden file either ("." and ".." included).
  if (name.empty() || name[0] == '.') return false;
  // Two dots are refused anywhere in the name, so "a..b" fails too.
  if (name.find("..") != std::string_view::npos) return false;
  for (char c : name)
    if (c == '/' || c == '\\' || c == '\0') return false;
  return true;
}

// An empty result has several causes; closed tells a missing end quote from a name that was
// refused. '"login" 555' gives login.
std::optional<std::string> dial_script_name(std::string_view number, bool* closed) {
  if (closed) *closed = false;
  if (number.empty() || number[0] != '"') return std::nullopt;
  // Only the first line of the number counts.
  number = number.substr(0, number.find_first_of("\r\n"));
  const std::size_t end = number.find('"', 1);
  if (end == std::string_view::npos) return std::nullopt;
  if (closed) *closed = true;
  // The search began at 1, so end - 1 cannot wrap; an empty name is turned down by the next test.
  std::string_view name = number.substr(1, std::min(end - 1, kScriptNameMax));
  if (!plain_script_name(name)) return std::nullopt;
  return std::string(name);
}

namespace {

// Function numbers for fossil_request. A peek leaves the key waiting, a read takes it.
constexpr std::uint8_t kKeyPeek = 0x0D;
constexpr std::uint8_t kKeyRead = 0x0E;
constexpr std::uint8_t kSetDtr = 0x06;
constexpr std::uint16_t kTxTimeout = 6000;
// Hundredths init_modem listens at most for the modem's reply.
constexpr std::uint32_t kInitListenLimit = 6000;

// The key stays in the keyboard buffer, so one key press ends each nested wait in turn until
// dial_with_retries reads it.
bool key_waiting(Context& ctx) { return fossil_request(ctx, kKeyPeek, 0) != kNoKey; }

void raise_dtr(Context& ctx) { fossil_request(ctx, kSetDtr, 1); }

void pause_hundredths(Context& ctx, std::uint32_t n) {
  const Timer t = timer_set(ctx, n);
  while (!timer_expired(ctx, t)) give_time_slice(ctx);
}

bool full_screen_mailer(const Context& ctx) { return ctx.settings.mailer_mode && ctx.settings.full_screen; }

void show_status(Context& ctx, int message) {
  if (ctx.modem.hooks.show_status) ctx.modem.hooks.show_status(ctx, ctx.msg(message));
}

// The value is the byte itself for a send and a number of tenths for a pause.
void run_plan(Context& ctx, const std::vector<ModemAction>& plan) {
  for (const auto& a : plan) {
    switch (a.kind) {
      case ModemAction::send:
        send_byte(ctx, a.value);
        break;
      case ModemAction::drain:
        wait_output_drained(ctx);
        break;
      case ModemAction::pause_tenths:
        pause_tenths(ctx, a.value);
        break;
      case ModemAction::dtr_high:
        raise_dtr(ctx);
        break;
      case ModemAction::dtr_low:
        fossil_request(ctx, kSetDtr, 0);
        break;
    }
  }
}

// Today's calls out, on the full-screen display of mailer mode or a single poll.
void count_attempt(Context& ctx) {
  if (!(ctx.settings.mailer_mode || ctx.run.single_poll) || !ctx.settings.full_screen) return;
  ++ctx.schedule.today.calls_out;
  if (ctx.schedule.hooks.redraw_today) ctx.schedule.hooks.redraw_today(ctx);
}

// Reads up to count lines, the first within 3 seconds and each further one within 1.
// stop sees each line and ends the reading by returning true.
template <typename Stop>
void read_reply_lines(Context& ctx, int count, bool log, Stop stop) {
  // A timeout gives an empty line, which stop sees and which counts as one of the lines: three
  // lines from a silent modem take up to 3 + 1 + 1 seconds.
  for (int i = 0; i < count; ++i) {
    const Timer t = timer_set(ctx, i == 0 ? 300 : 100);
    if (stop(read_modem_line(ctx, t, log))) return;
  }
}

}  // namespace

void send_modem_char(Context& ctx, std::uint8_t c) {
  run_plan(ctx, plan_modem_char(c, ctx.settings.slow_modem != 0));
}

void send_modem_string(Context& ctx, std::string_view text, bool keep_blanks) {
  run_plan(ctx, plan_modem_string(text, keep_blanks, ctx.settings.slow_modem != 0));
}

void send_modem_string(Context& ctx, const std::optional<std::string>& text, bool keep_blanks) {
  if (text) send_modem_string(ctx, std::string_view(*text), keep_blanks);
}

void wait_output_drained(Context& ctx) {
  // Five seconds. The status is looked at before the timer, so an empty transmitter returns at
  // once.
  const Timer t = timer_set(ctx, 500);
  for (;;) {
    if (line_status(ctx) & kStatusTxEmpty) return;
    if (timer_expired(ctx, t)) break;
    give_time_slice(ctx);
  }
  // The transmitter is stuck: open the port again from scratch.
  fossil_deinit(ctx);
  // The fresh port needs its rate and DTR set again. The purges that follow drop pending bytes in
  // both directions, and the caller is not told.
  fossil_init(ctx, static_cast<std::uint16_t>(ctx.settings.port), kTxTimeout);
  apply_line_rate(ctx);
  raise_dtr(ctx);
  fossil_purge_output(ctx);
  fossil_purge_input(ctx);
  if (full_screen_mailer(ctx) && ctx.modem.hooks.redraw_screen) ctx.modem.hooks.redraw_screen(ctx);
}

void lower_dtr(Context& ctx) {
  // The dtr_high setting keeps the signal up here, whereas a 'v' in a command string lowers it
  // regardless.
  if (!ctx.settings.dtr_high) fossil_request(ctx, kSetDtr, 0);
}

void send_break_for(Context& ctx, std::uint32_t hundredths) {
  fossil_send_break(ctx, 1);
  pause_hundredths(ctx, hundredths);
  fossil_send_break(ctx, 0);
}

void init_modem(Context& ctx, const std::optional<std::string>& init) {
  Settings& s = ctx.settings;
  // Old input is dropped so that an earlier reply cannot be taken for the answer to this init
  // string.
  fossil_purge_output(ctx);
  fossil_purge_input(ctx);
  // A pre_init string replaces the whole built-in wake-up, including its DTR drop of one second
  // and the half second after it. Its blanks are sent; those of the init string are not.
  if (s.pre_init) {
    set_port_rate(ctx, s.baud, 0);
    send_modem_string(ctx, s.pre_init, true);
  } else {
    send_modem_char(ctx, '\r');
    lower_dtr(ctx);
    pause_tenths(ctx, 10);
    raise_dtr(ctx);
    pause_tenths(ctx, 5);
    set_port_rate(ctx, s.baud, 0);
    send_modem_char(ctx, ' ');
    send_modem_char(ctx, '\r');
  }
  send_modem_string(ctx, init, false);

  // The modem has answered once O, K and CR came in a row; listen on until it is quiet.
  // A line that never falls quiet (a call DTR did not break) is given up after a minute.
  bool ok = false;
  // A sliding window over the last three bytes. For O, K, CR, LF it matches at CR, and ok stays
  // set when LF moves it on.
  std::uint8_t last[3] = {0, 0, 0};
  // The first byte has five seconds to come; each byte received then restarts a one-second wait
  // for quiet.
  Timer t = timer_set(ctx, 500);
  const Timer limit = timer_set(ctx, kInitListenLimit);
  while (!timer_expired(ctx, t) && !timer_expired(ctx, limit)) {
    if (!byte_waiting(ctx)) {
      give_time_slice(ctx);
      continue;
    }
    const int b = read_byte(ctx);
    if (b < 0) continue;
    last[0] = last[1];
    last[1] = last[2];
    last[2] = static_cast<std::uint8_t>(b);
    if (last[0] == 'O' && last[1] == 'K' && last[2] == '\r') ok = true;
    t = timer_set(ctx, 100);
  }
  // The init string is compared by address: only a caller that passes settings.init itself can
  // start the spawn; a copy with the same text cannot.
  if (ok || !s.spawn_no_ok || &init != &s.init || !s.mailer_mode) return;

  log_msg(ctx, msg::kModemNotRespondingOKSpawning);
  if (ctx.modem.hooks.spawn_no_ok) ctx.modem.hooks.spawn_no_ok(ctx, *s.spawn_no_ok);
}

void hang_up(Context& ctx) {
  const Settings& s = ctx.settings;
  fossil_purge_output(ctx);
  fossil_purge_input(ctx);
  if (full_screen_mailer(ctx))
    show_status(ctx, msg::kHangUp);
  else
    log_msg(ctx, msg::kModemHangUpSequenceInitiated);
  // Both choices are settings fields, so init_modem receives the field itself and its address
  // comparison works. Terminal mode uses its own string when one is set.
  init_modem(ctx, (!s.mailer_mode && s.term_init) ? s.term_init : s.init);
  pause_tenths(ctx, 5);
  ctx.run.lock_baud_connect = 0;
  if (!full_screen_mailer(ctx)) ctx.out.write("\r\n");
  // Drops what the modem still sent after init_modem stopped listening.
  fossil_purge_input(ctx);
}

// The result refers to the shared modem_line and is overwritten by the next read. A timeout or a
// key press returns what has arrived so far, possibly an incomplete or empty line.
const std::string& read_modem_line(Context& ctx, Timer timer, bool log) {
  std::string& line = ctx.modem.modem_line;
  line.clear();
  bool overlong = false;
  for (;;) {
    if (timer_expired(ctx, timer) || key_waiting(ctx)) break;
    if (!byte_waiting(ctx)) {
      give_time_slice(ctx);
      continue;
    }
    const int b = read_byte(ctx);
    if (b < 0) continue;
    if (b == '\r' || b == '\n') {
      // Skipping empty lines absorbs the LF that the previous read left behind its CR.
      if (line.empty()) continue;
      break;
    }
    // A line longer than the buffer is cut; its tail is not taken for a line of its own.
    if (b == 0 || overlong) continue;
    line.push_back(static_cast<char>(b));
    if (line.size() >= kModemLineMax) overlong = true;
  }
  if (!line.empty() && log) {
    // A line starting with AT is logged with '>' as a command echoed back, any other with '#' as a
    // reply.
    if (istarts_with(line, "AT"))
      log_line(ctx, ">%s", line.c_str());
    else
      log_line(ctx, "#%s", line.c_str());
    ctx.modem.last_modem_response = line;
  }
  return line;
}

std::int16_t wait_modem_result(Context& ctx, std::uint32_t hundredths) {
  ModemState& m = ctx.modem;
  const Settings& s = ctx.settings;
  // One deadline covers all the lines read below. If it passes, or a key is pressed, with nothing
  // decided, the result is kModemIgnore.
  const Timer t = timer_set(ctx, hundredths);
  std::int16_t kind = kModemIgnore;
  int counter = 0;
  while (kind == kModemIgnore && !timer_expired(ctx, t) && !key_waiting(ctx)) {
    // Counts passes, not only rings: with ring_tries 3, three undecided lines are read and the
    // fourth pass gives up.
    if (counter++ >= s.ring_tries) {
      // Looked up in the table like a real reply, so the configured responses decide what no
      // answer means.
      kind = match_modem_response(ctx, "NO ANSWER");
      std::string text = "NO ANSWER";
      capitalise_words(text);
      log_line(ctx, "#%s", text.c_str());
      break;
    }
    read_modem_line(ctx, t, true);
    kind = match_modem_response(ctx, m.modem_line);
    give_time_slice(ctx);
  }

  if (kind == kModemConnect) {
    // Cleared before parsing, so a plain CONNECT does not keep the suffix of an earlier call.
    m.connect_suffix.clear();
    const ConnectInfo info = parse_connect_line(m.modem_line);
    if (info.is_connect) {
      m.connect_line = m.modem_line;
      // A fax call leaves here, before the rate change and before anything is sent to or filtered
      // from the line.
      if (s.fax_in_dir && info.fax) return kModemFaxConnect;
      ctx.run.lock_baud_connect = 0;
      if (!info.suffix.empty()) {
        m.connect_suffix = info.suffix;
        // This sets or clears bidi_connect by the suffix, so the network test has to come after
        // it.
        match_janus_ok(ctx, m.connect_suffix);
        for (const auto& lb : s.lock_baud_texts)
          if (istarts_with(m.connect_suffix, lb)) {
            ctx.run.lock_baud_connect = 1;
            break;
          }
      }
      // A network connection minds no protocol that sends both ways at once.
      if (line_is_network(ctx)) ctx.modem.bidi_connect = 1;
      // A rate of 0 leaves the port as it is.
      if (info.rate != 0) set_port_rate(ctx, info.rate, 1);
    }
    m.connect_rate = ctx.run.current_rate;
    if (s.after_connect)
      run_after_connect(ctx);
    else
      filter_connect_noise(ctx);
  } else if (kind & kModemFax) {
    m.connect_line = m.modem_line;
  }
  return kind;
}

void run_after_connect(Context& ctx) {
  send_modem_string(ctx, ctx.settings.after_connect, false);
  // A line that is exactly NO CARRIER, in any case, ends the reading early and drops the remaining
  // input.
  read_reply_lines(ctx, ctx.settings.after_connect_lines, true, [&](const std::string& line) {
    if (!iequal(line, "NO CARRIER")) return false;
    fossil_purge_input(ctx);
    return true;
  });
}

int send_after_call_out(Context& ctx, int result) {
  const Settings& s = ctx.settings;
  // The modem is asked only after a result of 0; a ringing line or an incoming call is left
  // undisturbed.
  if (!s.after_call_out || result != 0) return 0;
  send_modem_string(ctx, s.after_call_out, false);
  int rejected = 0;
  // These lines are not logged, so last_modem_response keeps its value, but modem_line is
  // overwritten.
  read_reply_lines(ctx, s.after_call_out_lines, false, [&](const std::string& line) {
    if (!contains(line, s.modem_reject)) return false;
    fossil_purge_input(ctx);
    rejected = 1;
    return true;
  });
  return rejected;
}

void filter_connect_noise(Context& ctx) {
  // Carrier gets up to three seconds, then the first byte up to half a second.
  Timer t = timer_set(ctx, 300);
  while (!line_has_carrier(ctx) && !timer_expired(ctx, t)) give_time_slice(ctx);
  t = timer_set(ctx, 50);
  while (!byte_waiting(ctx) && !timer_expired(ctx, t)) give_time_slice(ctx);
  // read_modem_line stops at the CR of the CONNECT line, so its LF may still be waiting here.
  if (peek_byte(ctx) == '\n') read_byte(ctx);

  for (const auto& nf : ctx.settings.no_filter)
    if (istarts_with(ctx.modem.connect_suffix, nf)) return;
  // Without a modem's negotiation every byte is the caller's: a TCP caller's EMSI_INQ,
  // sent while our line still rang, is what the answerer must read first.
  if (const FossilBackend* line = ctx.serial.driver.backend(); line && !line->connect_noise_possible()) return;

  // Filtering lasts ten seconds at most. It ends after two seconds without noise, or five once
  // noise has been seen.
  const Timer overall = timer_set(ctx, 1000);
  Timer quiet = timer_set(ctx, 200);
  bool logged = false;
  for (;;) {
    if (!line_has_carrier(ctx) || timer_expired(ctx, quiet) || timer_expired(ctx, overall)) return;
    const std::uint16_t key = fossil_request(ctx, kKeyPeek, 0);
    // Escape lowers DTR to give up the call. It was only peeked at, so the key is still waiting
    // for the caller.
    if (key != kNoKey && (key & 0xFF) == 0x1B) {
      lower_dtr(ctx);
      return;
    }
    if (!byte_waiting(ctx)) {
      give_time_slice(ctx);
      continue;
    }
    const int b = read_byte(ctx);
    if (b <= 0) continue;
    // Compared with the top bit set and cleared, so parity does not matter: 0x91 is tested as 0x91
    // and 0x11.
    const auto hi = static_cast<std::uint8_t>(b | 0x80);
    const auto lo = static_cast<std::uint8_t>(b & 0x7F);
    const bool noise = std::any_of(std::begin(kNoiseFilterSet), std::end(kNoiseFilterSet),
                                   [&](std::uint8_t n) { return n == hi || n == lo; });
    // Other bytes are consumed as well, but they do not extend the quiet time.
    if (!noise) continue;
    quiet = timer_set(ctx, 500);
    if (!logged) {
      log_msg(ctx, msg::kModemProtocolNegotiationFiltered);
      logged = true;
    }
  }
}

// Returns carrier bits above 0 for a connection, 0 for failure, -1 when the line is ringing, busy
// with input or answered by a fax, and -2 for an incoming call. A dial script's own result is
// passed through.
int dial_number(Context& ctx, const std::string& number) {
  ModemState& m = ctx.modem;
  const Settings& s = ctx.settings;
  m.bidi_connect = 0;
  ctx.run.lock_baud_connect = 0;
  int message = 133; /* :Dialing %s */
  std::size_t next_alt = 0;
  std::string to_dial = number;

  for (;;) {
    // Runs again for each alternate, so alternates are translated as well and may also name a
    // script.
    translate_number(ctx, to_dial, m.modem_line);
    if (!m.modem_line.empty() && m.modem_line[0] == '"') {
      bool closed = false;
      const auto name = dial_script_name(m.modem_line, &closed);
      // Without its closing quote the script fails before it starts, silently.
      if (!closed) return 0;
      // The name comes from the nodelist or a translation: it may name a file inside the
      // script directory only.
      if (!name) {
        // The closing quote is known to exist here, so end is a valid position.
        const std::size_t end = m.modem_line.find('"', 1);
        const std::string raw = m.modem_line.substr(1, std::min(end - 1, kScriptNameMax));
        log_line(ctx, "!Script name '%s' refused: not a plain file name.", raw.c_str());
        return 0;
      }
      if (!m.hooks.run_dial_script) {
        log_msg(ctx, msg::kCouldNotOpenScript, name->c_str());
        return 0;
      }
      // Copied because reading lines while the script runs would overwrite modem_line.
      const std::string script_number = m.modem_line;
      const int result = m.hooks.run_dial_script(ctx, script_number);
      if (s.full_screen && m.hooks.redraw_bottom_line) m.hooks.redraw_bottom_line(ctx);
      return result;
    }
    log_msg(ctx, message, m.modem_line.c_str());
    if (full_screen_mailer(ctx)) show_status(ctx, msg::kDialing130);

    // A byte already waiting may mean a call coming in, so dialling stops. It is tested again
    // below because preparing the modem takes time, two and a half seconds by default.
    if (!s.no_collide && byte_waiting(ctx)) return -1;
    if (s.pre_dial) {
      send_modem_string(ctx, s.pre_dial, true);
    } else {
      lower_dtr(ctx);
      pause_tenths(ctx, 20);
      raise_dtr(ctx);
      pause_tenths(ctx, 5);
    }
    if (!s.no_collide && byte_waiting(ctx)) return -1;

    // Kept apart from modem_line, which the wait for the result refills.
    const std::string dialled = m.modem_line;
    send_modem_string(ctx, std::string_view(current_dial_prefix(ctx)), false);
    if (is_host_port(dialled)) {
      // A host name keeps its '-' and 'v': the modem's command characters are for phone
      // numbers.
      for (char c : dialled) send_byte(ctx, static_cast<std::uint8_t>(c));
    } else {
      send_modem_string(ctx, std::string_view(dialled), false);
    }
    send_modem_string(ctx, std::string_view(current_dial_suffix(ctx)), false);
    // Drops what came in while the number was sent, before the CR starts the call.
    if (s.no_collide) fossil_purge_input(ctx);
    send_modem_char(ctx, '\r');

    // The modem has 75 seconds to report a result.
    const std::int16_t kind = wait_modem_result(ctx, 7500);
    if (kind == kModemFailure || kind == kModemRetry) {
      const std::string why = line_dial_failure(ctx);
      if (!why.empty()) log_line(ctx, "!%s", why.c_str());
    }
    if (kind == kModemFailure) return 0;
    if (kind == kModemRinging || (kind & kModemFax)) return -1;
    if (kind == kModemIncoming) return -2;
    if (kind == kModemRetry) {
      // Entries are compared with the number first asked for, and the search goes on behind the
      // last one used, so the loop ends. With A to X, B to Y and A to Z, dialling A tries A, X and
      // Z on repeated retry results, then returns 0.
      const auto& alts = s.alt_numbers;
      std::size_t i = next_alt;
      while (i < alts.size() && !iequal(alts[i].number, number)) ++i;
      if (i >= alts.size()) return 0;
      next_alt = i + 1;
      fossil_purge_input(ctx);
      to_dial = alts[i].alternate;
      message = 432; /* :Dialing alternate number %s. */
      continue;
    }

    // Waits up to two seconds for carrier together with a first byte.
    const Timer t = timer_set(ctx, 200);
    while (!timer_expired(ctx, t)) {
      const std::uint16_t st = line_status(ctx);
      if ((st & kStatusDataWaiting) && (st & s.carrier_mask)) break;
      give_time_slice(ctx);
    }
    // The carrier bits decide, not the words of the result line; without carrier the call counts
    // as failed.
    return line_status(ctx) & s.carrier_mask;
  }
}

int dial_once(Context& ctx, const std::string& number) {
  const Settings& s = ctx.settings;
  const int result = dial_number(ctx, number);
  // The last line read is searched first; only if it lacks the reject text is the modem asked.
  // This comes before hang_up, while modem_line still belongs to this call.
  if (result <= 0 && s.modem_reject)
    ctx.modem.modem_rejected =
        contains(ctx.modem.modem_line, s.modem_reject) ? 1 : static_cast<std::int16_t>(send_after_call_out(ctx, result));
  // A connection stays up for the session; an incoming call is left to the answer code.
  if (result <= 0 && result != -2) hang_up(ctx);
  count_attempt(ctx);
  // The affixes were chosen for this call and must not carry over to the next number.
  reset_dial_affixes(ctx);
  return result;
}

void dial_with_retries(Context& ctx, const std::string& number) {
  const int tries = ctx.settings.poll_tries;
  for (int i = 0; i < tries && !key_waiting(ctx); ++i) {
    // Bytes left over from the last try would look like an incoming call to dial_number.
    fossil_purge_input(ctx);
    const int result = dial_number(ctx, number);
    count_attempt(ctx);
    if (result > 0 || key_waiting(ctx)) break;
    // Started before hang_up, so the time that takes counts towards the two seconds between tries.
    const Timer t = timer_set(ctx, 200);
    hang_up(ctx);
    while (!timer_expired(ctx, t) && !key_waiting(ctx)) give_time_slice(ctx);
  }
  if (key_waiting(ctx)) {
    // Takes the key that stopped the loop, so it does not also abort the next wait. If carrier is
    // up, the connection is kept.
    fossil_request(ctx, kKeyRead, 0);
    if (!line_has_carrier(ctx)) {
      log_msg(ctx, msg::kConnectionAttemptAborted);
      hang_up(ctx);
    }
  }
  reset_dial_affixes(ctx);
}

// --- Result lines ------------------------------------------------------------------

std::vector<ModemResponse> default_modem_responses(bool same_ring) {
  // The order matters because the first matching start wins: RINGING and RING RESPONSE stand
  // before RING, which would otherwise catch them. With same_ring, a plain RING is ignored and
  // does not end the call.
  return {
      {"RINGING", kModemIgnore},
      {"RING RESPONSE", kModemIgnore},
      {"RING", same_ring ? kModemIgnore : kModemRinging},
      {"CONNECT", kModemConnect},
      {"RRING", kModemIgnore},
      {"BUSY", kModemRetry},
      {"VOICE", kModemFailure},
      {"ERROR", kModemFailure},
      {"OK", kModemIgnore},
      {"NO CARRIER", kModemFailure},
      {"NO DIAL", kModemIncoming},
      {"DIALING", kModemIgnore},
      {"NO ANSWER", kModemFailure},
      {"DIAL TONE", kModemIgnore},
      {"+FCO", kModemFax},
      {"+FCON", kModemFax},
  };
}

// Compares the start of the line, upper and lower case distinct. A line that matches no entry is
// ignored.
std::int16_t match_modem_response(const std::vector<ModemResponse>& table, std::string_view line) {
  for (const auto& r : table)
    if (line.substr(0, r.text.size()) == r.text) return r.kind;
  return kModemIgnore;
}

std::int16_t match_modem_response(const Context& ctx, std::string_view line) {
  return match_modem_response(ctx.settings.modem_responses, line);
}

std::uint32_t connect_rate_from_text(std::string_view t) {
  // A bare CONNECT without a number means 300.
  if (t.empty()) return 300;
  // Digits only; a number too large for the counter saturates rather than wraps.
  const std::int64_t v = read_decimal(t).value;
  // The listed numbers stand for another rate: 212 gives 1200 and 103 gives 300. Others pass
  // unchanged, so 9600 stays 9600.
  switch (v) {
    case 1275:
    case 7512:
    case 75:
    case 212:
    case 12:
      return 1200;
    case 103:
      return 300;
    default:
      return static_cast<std::uint32_t>(v);
  }
}

// "CONNECT 14400/ARQ" gives rate 14400 and suffix "/ARQ"; "CONNECT 2400 MNP" gives 2400 and "MNP".
ConnectInfo parse_connect_line(std::string_view line) {
  ConnectInfo info;
  if (!istarts_with(line, "connect")) return info;
  info.is_connect = true;
  // Seven is the length of "connect".
  std::size_t i = 7;
  while (i < line.size() && blank_char(line[i])) ++i;
  std::string_view rest = line.substr(i);
  info.rate = connect_rate_from_text(rest);
  info.fax = istarts_with(rest, "FAX");
  std::size_t j = 0;
  while (j < rest.size() && rest[j] >= '0' && rest[j] <= '9') ++j;
  while (j < rest.size() && blank_char(rest[j])) ++j;
  info.suffix = std::string(rest.substr(j));
  return info;
}

void match_janus_ok(Context& ctx, std::string_view text) {
  // Cleared first, so a text that matches no entry turns the flag off.
  ctx.modem.bidi_connect = 0;
  for (const auto& e : ctx.settings.bidi_ok_list)
    if (istarts_with(text, e.text)) {
      ctx.modem.bidi_connect = 1;
      return;
    }
}

// With the marker "NMBR =", the line "NMBR = 5551234" gives "5551234". The marker is found in any
// case; the id ends at the first character that is not a digit, or after 78 digits.
std::string caller_id_from_line(std::string_view line, std::string_view modem_cid) {
  if (modem_cid.empty()) return {};
  const std::size_t at = find_text_nocase(line, modem_cid);
  if (at == std::string_view::npos) return {};
  std::size_t i = at + modem_cid.size();
  while (i < line.size() && line[i] == ' ') ++i;
  std::string id;
  while (i < line.size() && line[i] >= '0' && line[i] <= '9' && id.size() < 78) id.push_back(line[i++]);
  return id;
}

}  // namespace sv
