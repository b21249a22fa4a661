/*
 * Runs an interactive terminal on the mailer's line: one loop moves line bytes to a private screen
 * and typed keys to the line or to a command. terminal_mode swaps in its key table, takes the
 * screen, runs the loop and undoes both on the way out, even when an exception passes through.
 * Line bytes go through two autostart matchers before they are drawn and captured. Command codes
 * are offered first to terminal_command, and those it refuses go to the Terminal object, which
 * holds the capture file and doorway state. The screen hooks, the current port and the line format
 * are shared through Context, so code that lends the screen or the line to a call or a shell has
 * to pair every take with a give.
 */
#include "core/mailer/terminal.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "build_info.h"
#include "core/context.h"
#include "core/ctrl_c.h"
#include "core/file_helpers.h"
#include "core/lang/key_bindings.h"
#include "core/lang/message_ids.h"
#include "core/line/modem.h"
#include "core/line/rates.h"
#include "core/line/serial.h"
#include "core/log/log.h"
#include "core/mailer/calls.h"
#include "core/mailer/phone_list.h"
#include "core/mailer/programs.h"
#include "core/nodelist/nodelist_v6.h"
#include "core/outbound/addresses.h"
#include "core/screen/display.h"
#include "core/screen/status_screen.h"
#include "core/screen/virtual_screen.h"
#include "core/startup.h"
#include "platform/dos_path.h"
#include "core/timers.h"

namespace sv {

namespace {

// These letters win over an external protocol with the same letter, because choose_protocol looks
// here first.
constexpr char kInternalLetters[] = "XZTSH";
constexpr char kProtocolMenuLine[] = "H)ydra    Z)modem     S)EAlink     T)elink     X)modem\r\n";
constexpr std::size_t kLineMax = 100;

// Looks without removing the key, so a later read_key still gets it.
bool key_waiting(Context& ctx) { return fossil_request(ctx, 0x0D, 0) != kNoKey; }
std::uint16_t read_key(Context& ctx) { return fossil_request(ctx, 0x0E, 0); }

// A message shown without its level mark.
std::string unmarked(Context& ctx, int n) {
  // The first character of a log message is its level mark. A missing or empty message gives an
  // empty string, so nothing is read past its end.
  const char* m = ctx.msg(n);
  return (m && *m) ? std::string(m + 1) : std::string();
}

// The line settings as they stand, put back after a poll or a transfer.
struct SavedLine {
  // The defaults mean 8 data bits, no parity and 1 stop bit. Word length 3 is 8 bits and 2 is 7
  // bits, as the line format command sets them.
  std::uint16_t word = 3, parity = 0, stop = 0;
};
SavedLine save_line(Context& ctx) {
  return {ctx.serial.line_word_length, ctx.serial.line_parity, ctx.serial.line_stop_bits};
}
// All three fields are set before apply_line_rate runs, the same order the line format command
// uses.
void restore_line(Context& ctx, const SavedLine& f) {
  ctx.serial.line_word_length = f.word;
  ctx.serial.line_parity = f.parity;
  ctx.serial.line_stop_bits = f.stop;
  apply_line_rate(ctx);
}

// With 7 data bits the top bit is cleared from typed bytes before they are sent.
std::uint8_t byte_mask(Context& ctx) { return ctx.serial.line_word_length == 2 ? 0x7F : 0xFF; }

// Opens the port; when the driver does not answer there, the port used before again.
void switch_port(Context& ctx, std::int16_t port) {
  // Kept so that a port without a driver does not leave the program with no line at all. The old
  // port is then opened again and settings.port names it, so callers must read settings.port
  // afterwards and not assume the port they asked for.
  const std::int16_t old = ctx.settings.port;
  fossil_deinit(ctx);
  ctx.settings.port = port;
  // 0x1954 is the signature a FOSSIL driver returns when it has initialised the port.
  if (fossil_init(ctx, static_cast<std::uint16_t>(port), ctx.serial.tx_timeout) != 0x1954) {
    ctx.settings.port = old;
    fossil_init(ctx, static_cast<std::uint16_t>(old), ctx.serial.tx_timeout);
  }
  apply_line_rate(ctx);
  // FOSSIL function 6 with 1 raises DTR. It comes last, on whichever port ended up open.
  fossil_request(ctx, 0x06, 1);
}

// The terminal's screen takes the console: our texts, the log lines on the console and the
// serial layer's screen output are drawn by it; what was on the screen comes back after.
void take_screen(Context& ctx) {
  TerminalState& t = ctx.terminal;
  // Taking a screen that is already taken does nothing. A second pass would save the terminal's
  // own picture over the one to be restored.
  if (t.active) return;
  // Remembers whether the display was closed on entry. give_screen closes it again only in that
  // case.
  t.opened_display = !display_open(ctx);
  // Text written past the display (the banner) leaves the display's cursor unknown: it is
  // taken afresh.
  if (!t.opened_display) display_close(ctx);
  // The size found here decides the next step. A virtual screen that is not ready, or that is not
  // built and has another size, is set up afresh and nothing is saved. Otherwise its whole area is
  // kept in under.
  const VideoMode m = display_init(ctx);
  if (!ctx.screen.vs.ready() || (!ctx.screen.built() && (ctx.screen.vs.rows != m.rows || ctx.screen.vs.cols != m.columns)))
    screen_init(ctx, m.rows, m.columns);
  else
    t.under = save_screen_region(ctx, 0, 0, ctx.screen.vs.rows, ctx.screen.vs.cols);
  t.screen.attach(ctx);
  t.screen.clear(ctx);
  // What the display showed before is not known: the whole screen is drawn.
  screen_mark_dirty(ctx);
  t.active = true;
  // Each piece of text is drawn by the terminal's screen, and the console's cursor is then moved
  // to match, so code that asks the console for its position gets the real one.
  ctx.out.redirect = [&ctx](std::string_view text) {
    ctx.terminal.screen.local_text(ctx, text);
    ctx.out.cursor().place(ctx.terminal.screen.state().cursor.row, ctx.terminal.screen.state().cursor.col);
  };
  SerialState& s = ctx.serial;
  // The serial layer hands over single characters. They take the same drawing path as our own
  // texts, and the flag argument is ignored.
  s.screen_put = [](Context& c, std::uint8_t ch, bool) {
    const char text = static_cast<char>(ch);
    c.terminal.screen.local_text(c, std::string_view(&text, 1));
  };
  s.screen_set_cursor = [](Context& c, int column, int row) { c.terminal.screen.move_to(row, column); };
  s.screen_cursor_row = [](Context& c) { return c.terminal.screen.state().cursor.row; };
  s.screen_cursor_col = [](Context& c) { return c.terminal.screen.state().cursor.col; };
  t.screen.flush(ctx);
}

// Undoes take_screen and does nothing when the screen is not held, so it can be called on every
// way out.
void give_screen(Context& ctx) {
  TerminalState& t = ctx.terminal;
  if (!t.active) return;
  t.active = false;
  // The redirect goes before the old picture is restored, so that output from here on no longer
  // lands on the terminal's screen.
  ctx.out.redirect = nullptr;
  SerialState& s = ctx.serial;
  s.screen_put = nullptr;
  s.screen_set_cursor = nullptr;
  // The two cursor queries are pointed back at the console instead of being cleared, so a caller
  // can still ask for the position outside terminal mode.
  s.screen_cursor_row = [](Context& c) { return c.out.cursor().row(); };
  s.screen_cursor_col = [](Context& c) { return c.out.cursor().column(); };
  if (t.under) {
    restore_screen_region(ctx, std::move(t.under));
    screen_mark_dirty(ctx);
  }
  // A display opened by take_screen is closed again. One that was open before stays open and only
  // needs the restored picture flushed to it.
  if (t.opened_display) {
    display_close(ctx);
    t.opened_display = false;
  } else {
    screen_flush(ctx);
  }
}

// The capture file of this stay in terminal mode.
struct Capture {
  std::FILE* file = nullptr;
  std::string name;
  // May be called with no file open. The name is kept, because toggle_capture still shows it after
  // closing.
  void close() {
    if (file) std::fclose(file);
    file = nullptr;
  }
};

// One object per stay in terminal mode. It is built as an aggregate, so the order of the first
// members matters to terminal_mode, while the matchers come from their own initialisers.
struct Terminal {
  Context& ctx;
  Capture capture;
  bool doorway = false;
  // The length is one less than sizeof to leave out the literal's ending zero. Counted in, the
  // pattern would complete only after an extra zero byte.
  AutostartMatcher zmodem{std::string_view(kZmodemAutostart, sizeof kZmodemAutostart - 1)};
  AutostartMatcher hydra{std::string_view(kHydraAutostart, sizeof kHydraAutostart - 1)};

  int receive(std::uint8_t letter, const std::string& name, bool external) {
    // The transfer code is reached through a hook. Without one the attempt is logged and the
    // terminal goes on.
    if (!ctx.terminal.hooks.receive_files) {
      log_line(ctx, "!Transfers are not available in this build.");
      return 0;
    }
    return ctx.terminal.hooks.receive_files(ctx, name, letter, external);
  }

  void line_byte(std::uint8_t b) {
    if (ctx.serial.line_word_length == 2) b &= 0x7F;
    // Both matchers must see every byte. Joining the two calls with a short-circuit "or" would
    // leave the second one behind whenever the first completes.
    const bool z = zmodem.feed(b);
    const bool h = hydra.feed(b);
    if (z || h) {
      // The start of the transfer is shown before it runs.
      ctx.terminal.screen.remote_byte(ctx, b);
      if (z) {
        terminal_show(ctx, ctx.msg(msg::kZmodemAutodownloadInitiated));
        // What is left of the start sequence in the input is dropped before the receiver takes
        // over the line.
        fossil_purge_input(ctx);
        receive('Z', std::string(), false);
        terminal_show(ctx, ctx.msg(msg::kZmodemAutodownloadFinished));
      } else {
        terminal_show(ctx, ctx.msg(msg::kHydraSessionInitiatedAutoStart));
        receive('H', std::string(), false);
        terminal_show(ctx, ctx.msg(msg::kHydraSessionFinished));
      }
      // The transfer has used the line in between, so a half-matched start from before it no
      // longer means anything.
      zmodem.reset();
      hydra.reset();
      return;
    }
    // A form feed clears the screen and an ENQ is answered with the configured string; neither is
    // drawn. An ENQ without a configured answer is drawn like other bytes.
    if (b == 0x0C) {
      ctx.terminal.screen.clear(ctx);
    } else if (b == 0x05 && ctx.settings.answerback) {
      send_modem_string(ctx, ctx.settings.answerback, true);
    } else {
      ctx.terminal.screen.remote_byte(ctx, b);
    }
    // The capture gets form feeds and answered ENQs too, and with 7 data bits it gets the stripped
    // byte. The byte that completes an autostart returned earlier and is not written.
    if (capture.file) std::fputc(b, capture.file);
  }

  // Asks for a protocol letter; 0 when none was chosen. external tells an external one.
  std::uint8_t choose_protocol(bool sending, bool& external) {
    external = false;
    terminal_show(ctx, ctx.msg(sending ? msg::kSorvathmailReadySendFile : msg::kSorvathmailReadyReceiveFile));
    terminal_show(ctx, ctx.msg(msg::kWhichProtocolDoYouWant));
    terminal_show(ctx, kProtocolMenuLine);
    if (ctx.mailer.protocol_menu) {
      terminal_show(ctx, *ctx.mailer.protocol_menu);
      terminal_show(ctx, "\r\n");
    }
    terminal_show(ctx, ctx.msg(msg::kOKChoose));
    const std::string line = terminal_read_line(ctx, kLineMax);
    if (line.empty()) return 0;
    const auto letter = static_cast<std::uint8_t>(std::toupper(static_cast<unsigned char>(line[0])));
    // The test for zero is needed because strchr also finds the string's ending zero, which would
    // make a zero letter look like a known protocol.
    if (letter && std::strchr(kInternalLetters, letter)) return letter;
    for (const ProtocolLetter& p : ctx.mailer.protocol_letters) {
      if (p.letter == letter) {
        external = true;
        return letter;
      }
    }
    terminal_show(ctx, ctx.msg(msg::kSorryIDontKnowProtocol));
    return 0;
  }

  void receive_dialogue() {
    bool external = false;
    const std::uint8_t letter = choose_protocol(false, external);
    if (letter) receive(letter, std::string(), external);
  }

  void send_dialogue() {
    bool external = false;
    const std::uint8_t letter = choose_protocol(true, external);
    if (!letter) return;
    terminal_show(ctx, ctx.msg(msg::kFilenameSend));
    const std::string name = terminal_read_line(ctx, kLineMax);
    // An empty answer, which Esc also gives, or a name that is not found ends the dialogue without
    // a message.
    if (name.empty() || !find_existing(name)) return;
    if (!ctx.terminal.hooks.send_files) {
      log_line(ctx, "!Transfers are not available in this build.");
      return;
    }
    ctx.terminal.hooks.send_files(ctx, name, letter, external);
  }

  void toggle_capture() {
    if (capture.file) {
      capture.close();
      terminal_show(ctx, format_message(ctx.msg(msg::kLogfileClosed), capture.name.c_str()));
      return;
    }
    std::string name;
    // A configured capture file is used without asking.
    if (ctx.settings.capture_file) {
      name = *ctx.settings.capture_file;
    } else {
      terminal_show(ctx, ctx.msg(msg::kLogFileName));
      name = terminal_read_line(ctx, kLineMax);
    }
    if (name.empty()) return;
    // A typed name is already limited to this length, so the cut matters only for a configured
    // one.
    if (name.size() > kLineMax) name.resize(kLineMax);
    // Opened for appending, so an earlier capture is continued. Other programs may read the file
    // meanwhile but not write to it.
    capture.file = fopen_shared(ctx, name, "ab", kShareDenyWrite);
    capture.name = name;
    if (capture.file)
      terminal_show(ctx, format_message(ctx.msg(msg::kLogfileOpen), name.c_str()));
    else
      terminal_show(ctx, format_message(ctx.msg(msg::kCouldNotOpenLogfile), name.c_str()));
  }

  void poll_typed_node() {
    terminal_show(ctx, ctx.msg(msg::kPleaseEnterNetNodeNumber));
    const std::string typed = terminal_read_line(ctx, kLineMax);
    std::string text;
    NetAddress a{};
    // The order counts: the typed text is turned into text, that is parsed into the address, and
    // only an address with no negative net or node is looked up. A failure at any step leads to
    // the message below.
    if (address_from_typed(ctx, typed, text) && parse_address_or_name(ctx, text, a) && a.net >= 0 && a.node >= 0 &&
        nodelist_lookup(ctx, a, 1) > 0) {
      // A zone of 0 is replaced by the zone in which the lookup found the node. This has to follow
      // the lookup, which sets found_zone.
      if (a.zone == 0) a.zone = ctx.nodelist.found_zone;
      terminal_poll(ctx, a);
      return;
    }
    terminal_show(ctx, "\r\n");
    terminal_show(ctx, format_message(unmarked(ctx, msg::kCouldntFindAddress.value).c_str(), typed.c_str()));
    terminal_show(ctx, "\r\n");
  }

  void leave_for_mailer() {
    Settings& s = ctx.settings;
    // The port may have been changed by the next-port command. switch_port sets the rate and
    // raises DTR itself, so the other branch does the same two steps for a port that stays. Ports
    // count from 0 and are shown from 1.
    if (s.port != s.config_port) {
      log_line(ctx, " %s COM%d:", ctx.msg(msg::kSwitchingBack), s.config_port + 1);
      switch_port(ctx, s.config_port);
    } else {
      apply_line_rate(ctx);
      fossil_request(ctx, 0x06, 1);
    }
  }

  // 0 goes on, 1 leaves for the mailer, 2 ends the program.
  int mode_command(std::uint16_t code) {
    switch (code) {
      case kTermPhoneList:
        if (phone_list_scan(ctx) == 0) ctx.terminal.screen.clear(ctx);
        return 0;
      case kTermPollBoss:
        terminal_poll(ctx, ctx.settings.boss);
        return 0;
      case kTermPollNode:
        poll_typed_node();
        return 0;
      case kTermReceive:
        receive_dialogue();
        return 0;
      case kTermSend:
        send_dialogue();
        return 0;
      case kTermCapture:
        toggle_capture();
        return 0;
      case kTermToMailer:
        leave_for_mailer();
        capture.close();
        return 1;
      case kTermExit:
        capture.close();
        return 2;
      default:
        return 0;
    }
  }

  // A key (or counted Ctrl-C); 1 or 2 when it ends terminal mode.
  int key() {
    // Ctrl-C arrives through a counter, not as a key. The waiting keys are thrown away, the
    // counter is cleared, and a single 0x03 is sent however many were counted.
    if (ctrl_c_count.load() != 0) {
      while (key_waiting(ctx)) read_key(ctx);
      ctrl_c_count.store(0);
      send_byte(ctx, 0x03);
      return 0;
    }
    // Waits when no key is there, so run calls this method only with a key waiting or a Ctrl-C
    // counted.
    const std::uint16_t raw = read_key(ctx);
    const std::uint16_t code = translate_key(ctx, raw);
    // Tested before doorway mode is looked at, since this key must still work there to switch it
    // off.
    if (code == kTermDoorway) {
      doorway = !doorway;
      return 0;
    }
    // Commands are the codes whose high byte is 0xFD: 0xFD10 & 0xFF00 gives 0xFD00. In doorway
    // mode they are not run and the key goes to the line.
    if (!doorway && (code & 0xFF00) == 0xFD00) {
      if (terminal_command(ctx, code) == 0) return 0;
      return mode_command(code);
    }
    const std::uint8_t mask = byte_mask(ctx);
    // Doorway mode sends the untranslated key. One without a character goes as a zero and its scan
    // code: F1 reads as 0x3B00 and sends 0x00, then 0x3B.
    if (doorway) {
      send_byte(ctx, static_cast<std::uint8_t>(raw & mask));
      if ((raw & 0xFF) == 0) send_byte(ctx, static_cast<std::uint8_t>((raw >> 8) & mask));
    } else if (code & 0xFF) {
      send_byte(ctx, static_cast<std::uint8_t>(code & mask));
    } else {
      // A key without a character sends only what the language block has for it.
      send_key_sequence(ctx, code);
    }
    return 0;
  }

  int run() {
    for (;;) {
      if (ctx.screen.hooks.show_alive) ctx.screen.hooks.show_alive(ctx);
      bool any = false;
      // A burst of the line is drawn before the keys are looked at again.
      for (int n = 0; n < 512 && peek_byte(ctx) >= 0; ++n) {
        any = true;
        line_byte(static_cast<std::uint8_t>(read_byte(ctx)));
      }
      if (key_waiting(ctx) || ctrl_c_count.load() != 0) {
        any = true;
        const int r = key();
        // Turns the command results into those of terminal_mode: 2 (end the program) becomes 1,
        // and 1 (to the mailer) becomes 0.
        if (r != 0) return r == 2 ? 1 : 0;
      }
      // The screen is flushed once per round that had work. Only an idle round gives up its time
      // slice.
      if (any)
        ctx.terminal.screen.flush(ctx);
      else
        give_time_slice(ctx);
    }
  }
};

}  // namespace

bool AutostartMatcher::feed(std::uint8_t byte) {
  // The top bit is dropped, so a start sent with parity in that bit still matches. Between calls
  // pos_ stays below the pattern's length, which requires a pattern that is not empty.
  const std::uint8_t b = static_cast<std::uint8_t>(byte & 0x7F);
  if (b == static_cast<std::uint8_t>(pattern_[pos_])) {
    if (++pos_ == pattern_.size()) {
      pos_ = 0;
      return true;
    }
    return false;
  }
  // The longest start of the pattern that the bytes seen so far end with.
  std::string seen(pattern_.substr(0, pos_));
  // After a mismatch the matcher falls back instead of starting at zero, so an overlapping start
  // is not lost. With "**" matched and a third star coming in, seen is "***"; its last two
  // characters equal the first two of the pattern, so pos_ stays 2 and the next byte can go on
  // from there.
  seen.push_back(static_cast<char>(b));
  pos_ = 0;
  // Starts one below the full length, because the full length is the match that just failed. The
  // first hit is the longest. With nothing matched before, the loop does not run and pos_ stays 0.
  for (std::size_t j = seen.size() - 1; j > 0; --j) {
    if (seen.compare(seen.size() - j, j, pattern_, 0, j) == 0) {
      pos_ = j;
      break;
    }
  }
  return false;
}

void terminal_show(Context& ctx, std::string_view text) { ctx.out.write(text); }

std::uint16_t terminal_wait_key(Context& ctx) {
  // The main loop stands still during the wait, so a prompt just written would otherwise stay
  // undrawn.
  if (ctx.terminal.active) ctx.terminal.screen.flush(ctx);
  while (!key_waiting(ctx)) give_time_slice(ctx);
  return read_key(ctx);
}

// Bytes from the line are not read while this waits for keys. The result is empty both for Enter
// alone and for Esc, so callers treat the two alike.
std::string terminal_read_line(Context& ctx, std::size_t max) {
  std::string line;
  for (;;) {
    const std::uint16_t key = terminal_wait_key(ctx);
    const std::uint8_t c = static_cast<std::uint8_t>(key & 0xFF);
    if (c == '\r' || c == '\n') break;
    if (c == 0x1B) {
      line.clear();
      break;
    }
    // 0x4B00 is the left arrow, which deletes like backspace. The echo steps back, writes a blank
    // over the character and steps back again.
    if (c == 0x08 || key == 0x4B00) {
      if (!line.empty()) {
        line.pop_back();
        terminal_show(ctx, "\b \b");
      }
      continue;
    }
    // Keys without a character have a zero low byte and are dropped here with the control
    // characters. At the limit further characters are ignored, but deleting and Enter still work.
    if (c < 0x20 || c == 0x7F || line.size() >= max) continue;
    line.push_back(static_cast<char>(c));
    const char echo = static_cast<char>(c);
    terminal_show(ctx, std::string_view(&echo, 1));
  }
  terminal_show(ctx, "\r\n");
  return line;
}

void send_key_sequence(Context& ctx, std::uint16_t key) {
  for (const KeySequence& k : ctx.messages.key_sequences) {
    // The first entry for the key is used. A key with no entry sends nothing.
    if (k.key != key) continue;
    fossil_block_write(ctx, reinterpret_cast<const std::uint8_t*>(k.bytes.data()), k.bytes.size(), false);
    return;
  }
}

// A result of 0 means the code was handled, even when the command was abandoned or failed. Only 1
// makes the caller try mode_command.
int terminal_command(Context& ctx, std::uint16_t code) {
  Settings& s = ctx.settings;
  RunState& r = ctx.run;
  switch (code) {
    case kTermNextRate: {
      std::size_t row = static_cast<std::size_t>(r.rate_index) + 1;
      // Past the last row the choice starts over: with 8 rows, index 7 becomes 8 and then 0.
      if (row >= rate_row_count(s.rate_table)) row = 0;
      r.rate_index = static_cast<std::int16_t>(row);
      apply_line_rate(ctx);
      r.current_rate = s.rate_table[row].rate;
      r.current_rate_code = s.rate_table[row].code;
      terminal_show(ctx, ctx.msg(msg::kSorvathmailCommunicating));
      terminal_show(ctx, format("%lu baud.\r\n", static_cast<unsigned long>(r.current_rate)));
      return 0;
    }
    case kTermLineFormat: {
      SerialState& line = ctx.serial;
      terminal_show(ctx, "\r\n7 or 8 data bits? ");
      const bool seven = terminal_read_line(ctx, 4) == "7";
      line.line_word_length = seven ? 2 : 3;
      // Parity is cleared first and asked for only with 7 data bits, so a parity chosen earlier
      // cannot stay in force with 8.
      line.line_parity = 0;
      if (seven) {
        terminal_show(ctx, "(E)ven, (O)dd, or (N)o parity? ");
        const std::string p = terminal_read_line(ctx, 4);
        const char c = p.empty() ? 'N' : static_cast<char>(std::toupper(static_cast<unsigned char>(p[0])));
        line.line_parity = c == 'E' ? 0x18 : c == 'O' ? 0x08 : 0;
      }
      terminal_show(ctx, "1 or 2 stop bits? ");
      line.line_stop_bits = terminal_read_line(ctx, 4) == "1" ? 0 : 4;
      apply_line_rate(ctx);
      return 0;
    }
    case kTermBreak:
      // In this driver mode no break is sent and the user is told so.
      if (ctx.serial.fossil_char_mode) {
        terminal_show(ctx, ctx.msg(msg::kRevision3FossilDoesNot));
        terminal_show(ctx, "\r\n");
      } else {
        terminal_show(ctx, ctx.msg(msg::kSendingBreakSignal));
        send_break_for(ctx, 100);
        terminal_show(ctx, "Done.\r\n");
      }
      return 0;
    case kTermNextPort: {
      std::int16_t port = static_cast<std::int16_t>(s.port + 1);
      if (port >= s.max_port) port = 0;
      switch_port(ctx, port);
      // The message takes its number from settings.port after the switch, so it names the old port
      // when the new one did not open.
      terminal_show(ctx, ctx.msg(msg::kSorvathmailUsingCOM));
      terminal_show(ctx, format("%d:\r\n", s.port + 1));
      // The port has just been initialised again, so the flow control setting is given to the
      // driver anew.
      fossil_request(ctx, 0x0F, static_cast<std::uint8_t>(s.flow_control));
      return 0;
    }
    case kTermInitModem:
      init_modem(ctx, s.term_init);
      return 0;
    case kTermHangUp: {
      // DTR goes through the line driver: a modem drops the call, the TCP line closes it.
      const Timer t = timer_set(ctx, 300);
      // Lowering DTR asks for the hang-up. The wait ends when the carrier is gone or the timer
      // runs out, and DTR is raised again in both cases so the line can be used for the next call.
      fossil_request(ctx, 0x06, 0);
      while (line_has_carrier(ctx) && !timer_expired(ctx, t)) give_time_slice(ctx);
      if (line_has_carrier(ctx)) terminal_show(ctx, ctx.msg(msg::kUnableForceCarrierDropDropping));
      log_msg(ctx, msg::kConnectionTerminated);
      fossil_request(ctx, 0x06, 1);
      return 0;
    }
    case kTermDial: {
      terminal_show(ctx, ctx.msg(msg::kPleaseEnterPhoneNetNode));
      std::string number;
      if (!address_from_typed(ctx, terminal_read_line(ctx, kLineMax), number)) return 0;
      // A slash marks a node address, whose phone number comes from the nodelist entry that
      // nodelist_prepare_call leaves in current_node. Without a slash the text is dialled as a
      // number.
      if (number.find('/') != std::string::npos) {
        if (!nodelist_prepare_call(ctx, number)) return 0;
        number = ctx.nodelist.current_node.phone;
        select_dial_affixes(ctx);
      }
      dial_with_retries(ctx, number);
      ring_gong(ctx);
      return 0;
    }
    case kTermClear:
      ctx.terminal.screen.clear(ctx);
      return 0;
    case kTermVersion: {
      terminal_show(ctx, ctx.msg(msg::kYouAreUsing));
      terminal_show(ctx, r.version_text);
      terminal_show(ctx, "\r\n");
      // The build stamp "yyyy-mm-dd hh:mm:ss" shown as "Mmm dd yyyy" and "hh:mm:ss".
      static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
      int y = 0, mo = 0, d = 0, h = 0, mi = 0, se = 0;
      // All six fields must be read and the month must lie in 1 to 12 before it indexes the table,
      // where month 3 gives entry 2, "Mar". Any other stamp leaves the line out.
      if (std::sscanf(SV_BUILD_STAMP, "%d-%d-%d %d:%d:%d", &y, &mo, &d, &h, &mi, &se) == 6 && mo >= 1 && mo <= 12)
        terminal_show(ctx, format("Compiled on %s %2d %04d at %02d:%02d:%02d\r\n\r\n", kMonths[mo - 1], d, y, h, mi, se));
      return 0;
    }
    case kTermShell:
      terminal_show(ctx, "\r\n");
      terminal_show(ctx, unmarked(ctx, msg::kShellingCommandInterpreter.value));
      terminal_show(ctx, ctx.msg(msg::kTypeExitReturnSorvathmail));
      set_shell_prompt(ctx);
      // The terminal gives back its screen before the display is released to the shell, and takes
      // it again only after the display is reclaimed. take_screen starts with a cleared screen, so
      // the earlier terminal text does not return.
      give_screen(ctx);
      release_display(ctx);
      run_command(ctx, std::nullopt);
      reclaim_display(ctx);
      take_screen(ctx);
      terminal_show(ctx, ctx.msg(msg::kWelcomeBack));
      return 0;
    default:
      break;
  }
  if (code >= kTermMacro1 && code <= kTermMacro9) {
    // Codes 0xFD41 to 0xFD49 give indexes 0 to 8. A macro that is not set sends nothing but still
    // counts as handled.
    const auto& m = s.macros[static_cast<std::size_t>(code - kTermMacro1)];
    if (m) fossil_block_write(ctx, reinterpret_cast<const std::uint8_t*>(m->data()), m->size(), false);
    return 0;
  }
  if (code == kTermHelp) {
    show_terminal_help(ctx);
    return 0;
  }
  return 1;
}

void terminal_poll(Context& ctx, const NetAddress& address) {
  Settings& s = ctx.settings;
  // Taken before the call so that line settings changed during it do not carry over into the
  // terminal.
  const SavedLine saved = save_line(ctx);
  s.mailer_mode = 1;
  const bool status_screen = s.full_screen && ctx.screen.built();
  // The answer is kept in a variable because the screen must be taken again below exactly when it
  // was given up here.
  if (status_screen) {
    // The status screen comes back for the call.
    give_screen(ctx);
    screen_mark_dirty(ctx);
    show_local_banner(ctx);
    refresh_status_window(ctx);
    show_polling_window(ctx, format_address(ctx, address));
    screen_flush(ctx);
  } else {
    terminal_show(ctx, ctx.msg(msg::kSorvathmailMailerMode));
  }
  // With a carrier present hang_up is skipped, so a standing connection is not dropped before
  // place_call.
  if (!line_has_carrier(ctx)) hang_up(ctx);
  place_call(ctx, address, kCallManual);
  s.mailer_mode = 0;
  if (status_screen) take_screen(ctx);
  terminal_show(ctx, "\r\n");
  terminal_show(ctx, ctx.msg(msg::kSorvathmailManualMode));
  restore_line(ctx, saved);
  ring_gong(ctx);
  set_cursor_visible(ctx, 1);
}

int terminal_mode(Context& ctx) {
  Settings& s = ctx.settings;
  // The previous table is kept and set again on both ways out; otherwise the terminal's key
  // commands would stay in force in the mailer.
  const KeyTable* before = set_key_table(ctx, &ctx.messages.terminal_key_table);
  take_screen(ctx);
  set_cursor_visible(ctx, 1);
  ctx.run.fts0001_active = 0;
  // With a carrier up the initialisation string would go to the other side as text, so it is sent
  // only on an idle line.
  if (s.term_init && !line_has_carrier(ctx)) {
    set_port_rate(ctx, s.baud, 0);
    send_modem_string(ctx, s.term_init, false);
  }
  Terminal t{ctx, {}, false};
  int result = 1;
  try {
    result = t.run();
  } catch (...) {
    t.capture.close();
    give_screen(ctx);
    set_key_table(ctx, before);
    throw;
  }
  give_screen(ctx);
  set_key_table(ctx, before);
  return result;
}

}  // namespace sv
