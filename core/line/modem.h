#pragma once
// The Hayes-style modem: command strings with their escape characters, initialisation,
// dialling with translations, retries and alternate numbers, reading and classifying
// the modem's result lines, the CONNECT line, the steps after a connect, and hang-up.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/config_lists.h"
#include "core/timers.h"

namespace sv {

struct Context;
struct Settings;
struct ModemResponse;

// Response kinds.
constexpr std::int16_t kModemFailure = 0;
constexpr std::int16_t kModemIgnore = 1;
constexpr std::int16_t kModemConnect = 2;
constexpr std::int16_t kModemRinging = 3;
constexpr std::int16_t kModemIncoming = 4;
constexpr std::int16_t kModemRetry = 5;
constexpr std::int16_t kModemFax = 0x10;
// wait_modem_result's answer for a CONNECT FAX line when fax reception is configured.
constexpr std::int16_t kModemFaxConnect = 17;

// The longest result line kept (the buffers hold 128 bytes with the NUL).
constexpr std::size_t kModemLineMax = 127;
// The longest dial-script name taken from a number.
constexpr std::size_t kScriptNameMax = 63;

// Bytes a modem sends while it negotiates its error-correction protocol.
inline constexpr std::uint8_t kNoiseFilterSet[7] = {0x16, 0x11, 0x08, 0xFF, 0xFE, 0xFD, 0xFC};

// What the parts around the modem do for it. Empty hooks have nothing to do in this build.
struct ModemHooks {
  // Runs a dial script for a number that begins with a double quote; its result is the
  // dial result. Without it a script number fails.
  std::function<int(Context&, const std::string& number)> run_dial_script;
  // The status word of the full-screen display ("Dialing", "HangUp").
  std::function<void(Context&, const char* word)> show_status;
  // The bottom line of the full-screen display, after a dial script.
  std::function<void(Context&)> redraw_bottom_line;
  // The whole screen, after the port was opened again.
  std::function<void(Context&)> redraw_screen;
  // Releases the line, runs the SpawnNoOK command and takes the line back. Without it
  // the line is closed around the command here.
  std::function<void(Context&, const std::string& command)> spawn_no_ok;
};

// The modem's state for the whole run.
struct ModemState {
  // Prefix and suffix of the call being placed; unset outside a dial (Prefix and Suffix).
  std::optional<std::string> dial_prefix;
  std::optional<std::string> dial_suffix;
  // The last line read; dial_number builds the translated number in it.
  std::string modem_line;
  // The last non-empty line read with logging on.
  std::string last_modem_response;
  // The whole CONNECT (or fax) result line, and its text behind the rate.
  std::string connect_line;
  std::string connect_suffix;
  // The rate of the last CONNECT.
  std::uint32_t connect_rate = 0;
  // The CONNECT text began with a JanusOK / BiDiOK text.
  std::int16_t bidi_connect = 0;
  // The last failed dial's response held the ModemReject text.
  std::int16_t modem_rejected = 0;
  ModemHooks hooks;
};

// --- Command strings -------------------------------------------------------------

// One step of sending a command string.
struct ModemAction {
  enum Kind : std::uint8_t { send, drain, pause_tenths, dtr_high, dtr_low };
  Kind kind;
  std::uint8_t value = 0;  // the byte for send, tenths for pause_tenths
  bool operator==(const ModemAction&) const = default;
};

// What a command string does, step by step: the escape '\', the dropped blanks and the
// meanings of '-', '^', 'v', '`', '~', '|' and CR.
std::vector<ModemAction> plan_modem_string(std::string_view text, bool keep_blanks, bool slow_modem);
std::vector<ModemAction> plan_modem_char(std::uint8_t c, bool slow_modem);

void send_modem_char(Context& ctx, std::uint8_t c);
// A missing string sends nothing.
void send_modem_string(Context& ctx, const std::optional<std::string>& text, bool keep_blanks);
void send_modem_string(Context& ctx, std::string_view text, bool keep_blanks);

// Waits up to 5 seconds for the transmitter to empty; a stuck port is opened again.
void wait_output_drained(Context& ctx);

// --- The modem ---------------------------------------------------------------------

void init_modem(Context& ctx, const std::optional<std::string>& init);
void hang_up(Context& ctx);
// DTR low unless DTRHigh is set.
void lower_dtr(Context& ctx);
void send_break_for(Context& ctx, std::uint32_t hundredths);

// --- Numbers -----------------------------------------------------------------------

// Chooses dial_prefix and dial_suffix by the modem type of the node about to be called.
void select_dial_affixes(Context& ctx);
// Prefix and suffix of the dial under way (Prefix and Suffix outside a dial).
std::string current_dial_prefix(const Context& ctx);
std::string current_dial_suffix(const Context& ctx);
void reset_dial_affixes(Context& ctx);
// The number rewritten by the first matching Dial rule.
std::string translate_number(const std::vector<DialTranslation>& rules, std::string_view number);
void translate_number(const Context& ctx, std::string_view number, std::string& out);

// The script name of a number that begins with a double quote, when it is a plain file
// name (no directory separators, no "..", no leading '.'); nullopt otherwise. closed reports whether a
// closing quote was found.
std::optional<std::string> dial_script_name(std::string_view number, bool* closed = nullptr);
bool plain_script_name(std::string_view name);
// A number of the form host:port (or [address]:port): sent to the modem as written.
bool is_host_port(std::string_view number);

// --- Dialling ----------------------------------------------------------------------

// Dials once: the carrier bits when connected, 0 not connected, -1 a collision, a
// ringing or a fax result, -2 an incoming call.
int dial_number(Context& ctx, const std::string& number);
int dial_once(Context& ctx, const std::string& number);
void dial_with_retries(Context& ctx, const std::string& number);

// --- Result lines ------------------------------------------------------------------

// Reads one line into modem_line (up to 127 characters) until the timer expires or a
// key waits.
const std::string& read_modem_line(Context& ctx, Timer timer, bool log);
std::int16_t match_modem_response(const std::vector<ModemResponse>& table, std::string_view line);
std::int16_t match_modem_response(const Context& ctx, std::string_view line);
std::int16_t wait_modem_result(Context& ctx, std::uint32_t hundredths);

// The rate a CONNECT line gives (the text after the word, blanks skipped): 300 when
// empty, the old codes 1275, 7512, 75, 212 and 12 mean 1200, 103 means 300.
std::uint32_t connect_rate_from_text(std::string_view after_word);

// What a CONNECT line says, without touching the line.
struct ConnectInfo {
  bool is_connect = false;  // the line begins with "connect"
  bool fax = false;         // the text behind the word begins with FAX
  std::uint32_t rate = 0;
  std::string suffix;       // text behind the rate digits and blanks
};
ConnectInfo parse_connect_line(std::string_view line);

void filter_connect_noise(Context& ctx);
void run_after_connect(Context& ctx);
int send_after_call_out(Context& ctx, int result);
void match_janus_ok(Context& ctx, std::string_view text);

// The 16 rows installed when the configuration gave no Modem* line.
std::vector<ModemResponse> default_modem_responses(bool same_ring);

// The digits of a caller-ID line: the text after the ModemCID text (found without
// regard to case), leading blanks skipped, cut at the first non-digit; empty when the
// line does not hold it.
std::string caller_id_from_line(std::string_view line, std::string_view modem_cid);

}  // namespace sv
