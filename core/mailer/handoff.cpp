/*
 * Gives a live call to a BBS, an external mailer or a protocol program and, where that program
 * runs as a child, takes the line back afterwards. A hand-off lets the line settle, collects the
 * rates, port and minutes to the next event, and then spawns the program or writes a batch line
 * and exits with an errorlevel. release_for_spawn and resume_after_spawn must run as a pair,
 * because ctx.mailer.line_lent tells the second what the first did with the line.
 * build_protocol_menu must have stored a letter before run_external_protocol can find its program.
 */
#include "core/mailer/handoff.h"

#include <cctype>
#include <filesystem>

#include "core/context.h"
#include "core/file_helpers.h"
#include "core/lang/message_ids.h"
#include "core/line/rates.h"
#include "core/line/serial.h"
#include "core/mailer/programs.h"
#include "core/program_exit.h"
#include "core/schedule/scheduler.h"
#include "core/text.h"
#include "platform/dos_path.h"
#include "platform/file_ops.h"
#include "core/screen/display.h"
#include "core/screen/status_screen.h"

namespace sv {

namespace {

constexpr std::uint16_t kTransmitTimeout = 6000;

void send_note(Context& ctx, const std::string& note) {
  const std::string text = "\r\n" + note + "\r\n";
  // The hook, when set, takes the whole job of sending; the direct block write to the line is the
  // fallback, so the note goes out once.
  if (ctx.mailer.hooks.send_text_to_remote) {
    ctx.mailer.hooks.send_text_to_remote(ctx, text);
    return;
  }
  fossil_block_write(ctx, reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), true);
}

void close_video(Context& ctx) {
  release_display(ctx);
}

// A batch line for the batch file that started the mailer, written whole or not at all
// (a temporary beside it, never a planted link).
bool write_batch_file(Context& ctx, const std::string& name, const std::string& line) {
  const std::string path = path_for_create(name);
  std::error_code ec;
  // An error from the removal is ignored on purpose: the write that follows decides the result. On
  // false the callers return without exiting, so the batch file is not resumed without its line.
  std::filesystem::remove(path, ec);
  if (write_file_atomic(path, line)) return true;
  report_file_error(ctx, "Open", name);
  return false;
}

std::string number(std::uint64_t v) { return std::to_string(v); }

// Runs a program that takes the call, and takes the line back afterwards.
void run_with_line(Context& ctx, const std::vector<std::string>& argv) {
  const int fd = release_for_spawn(ctx, true);
  run_program_args(ctx, argv, fd);
  resume_after_spawn(ctx);
}

}  // namespace

// Drops what is not on the list instead of replacing it, so "ARQ/V34 %X" becomes "ARQ/V34X".
// Spaces go too, which keeps the text a single word at the end of the batch line; the result may
// be empty.
std::string batch_safe_text(std::string_view text) {
  std::string out;
  for (char c : text)
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '.' || c == '_' || c == '+' || c == '-')
      out.push_back(c);
  return out;
}

HandOffFigures hand_off_figures(Context& ctx) {
  HandOffFigures f;
  f.connect_rate = ctx.run.current_rate;
  // With a locked line the port keeps the configured speed whatever the modem connected at, so the
  // two rates can differ. The port number counts from 1 here, while the setting counts from 0.
  f.port_rate = line_rate_locked(ctx) ? ctx.settings.baud : f.connect_rate;
  f.port_number = static_cast<std::uint32_t>(ctx.settings.port) + 1;
  f.minutes_to_event = minutes_to_next_event(ctx, true);
  return f;
}

bool settle_line(Context& ctx, bool watch) {
  // Both timers start together, in hundredths of a second. A queue that empties after 0.3 s still
  // waits until one full second has passed; one that empties after 2.5 s goes on at once; after
  // four seconds a full queue is given up and is not an error. Without watch the carrier is not
  // looked at and the result is true.
  const Timer one = timer_set(ctx, 100);
  const Timer four = timer_set(ctx, 400);
  // The transmit queue of the line itself, down to the socket's or the device's.
  while (!(line_status(ctx) & kStatusTxEmpty) && !timer_expired(ctx, four) && !(watch && !line_has_carrier(ctx)))
    give_time_slice(ctx);
  while (!timer_expired(ctx, one) && !(watch && !line_has_carrier(ctx))) give_time_slice(ctx);
  if (watch && !line_has_carrier(ctx)) {
    log_msg(ctx, msg::kLostCarrier);
    return false;
  }
  return true;
}

int release_for_spawn(Context& ctx, bool hand_line) {
  int fd = -1;
  MailerState& m = ctx.mailer;
  m.line_lent = false;
  // The descriptor is returned for hand_line alone. A shared port is lent as well, but the caller
  // gets -1, so the program is not given the line as its own. In both cases the send buffer is
  // flushed first, so that the mailer's text goes ahead of the program's.
  if (hand_line || ctx.settings.share_port) {
    // The line stays open: the program takes the call on it (or shares the port). The
    // terminal is given back to the program either way.
    flush_send_buffer(ctx);
    const int line = ctx.serial.driver.lend_line();
    if (hand_line) fd = line;
    m.line_lent = true;
  } else {
    fossil_deinit(ctx);
  }
  close_video(ctx);
  // The merge comes before the close because it belongs to the logs still open here;
  // resume_after_spawn opens them again.
  merge_task_logs(ctx);
  close_logs(ctx);
  return fd;
}

void resume_after_spawn(Context& ctx) {
  // The line is taken back before the driver is initialised, and line_lent is cleared so that the
  // next release starts from a known state. Initialising is needed on both paths, lent or
  // released.
  if (ctx.mailer.line_lent) ctx.serial.driver.take_back_line();
  ctx.mailer.line_lent = false;
  if (fossil_init(ctx, static_cast<std::uint16_t>(ctx.settings.port), kTransmitTimeout) != kDriverPresent) {
    ctx.print("\n%s\n", ctx.msg(msg::kDarnFossilSeemsGoneAway));
    program_exit(ctx, 1);
  }
  open_logs(ctx, false);
  apply_line_rate(ctx);
  reclaim_display(ctx);
  if (ctx.settings.full_screen && ctx.settings.mailer_mode) redraw_status(ctx);
  replay_read_log(ctx);
}

void hand_off_to_bbs(Context& ctx) {
  const Settings& s = ctx.settings;
  if (s.bbs_note) send_note(ctx, *s.bbs_note);
  if (!settle_line(ctx, true)) return;
  // Counted after the line has settled, so a caller who hangs up during the wait is not booked as
  // a BBS call. A mode that is neither batch, exit nor spawn is still counted, although nothing is
  // run for it.
  ++ctx.schedule.today.bbs_calls;
  show_today_at_a_glance(ctx, true);
  const std::string how = s.bbs.value_or("none");
  const HandOffFigures f = hand_off_figures(ctx);
  const bool batch = istarts_with(how, "batch");
  if (batch || istarts_with(how, "exit")) {
    if (batch) {
      const std::string line = format("SPAWNBBS %lu %lu %lu %d %s\n", static_cast<unsigned long>(f.port_rate),
                                      static_cast<unsigned long>(f.connect_rate),
                                      static_cast<unsigned long>(f.port_number), f.minutes_to_event,
                                      batch_safe_text(ctx.modem.connect_suffix).c_str());
      // The task number gives each task its own file name: task 10 writes BBSBAT0A.BAT. Numbers
      // that agree in their low eight bits share a name.
      if (!write_batch_file(ctx, format("BBSBAT%02X.BAT", static_cast<unsigned>(ctx.run.task_number) & 0xFF), line))
        return;
    }
    // The log gets the full level while the exit status keeps its low eight bits: 2400 gives 24 in
    // both, 38400 logs 384 and exits with 128.
    const unsigned level = (f.port_rate / 100) & 0xFFFF;
    log_msg(ctx, msg::kExitingBBSErrorlevel, level);
    close_video(ctx);
    save_compiled_events(ctx);
    // The call stays up where the line outlives the mailer (a serial line keeps DTR).
    program_exit(ctx, static_cast<int>(level & 0xFF));
  }
  if (!istarts_with(how, "spawn")) return;
  log_msg(ctx, msg::kSpawningBBS);
  ctx.print("\n");
  run_with_line(ctx, {"SPAWNBBS", number(f.port_rate), number(f.connect_rate), number(f.port_number),
                      std::to_string(f.minutes_to_event), ctx.modem.connect_suffix});
  if (ctx.hooks.write_ipc_status) ctx.hooks.write_ipc_status(ctx, ctx.msg(msg::kReturningBBS));
  log_msg(ctx, msg::kReturnedBBS);
}

void hand_off_to_external_mailer(Context& ctx, std::int16_t errorlevel, std::int16_t watch_carrier) {
  const Settings& s = ctx.settings;
  // A carrier value other than 1 means that neither the note is sent nor a lost carrier stops the
  // hand-off.
  const bool watch = watch_carrier == 1;
  if (s.mail_note && watch) send_note(ctx, *s.mail_note);
  if (!settle_line(ctx, watch)) return;
  const HandOffFigures f = hand_off_figures(ctx);
  // Spawn has to be asked for; an unset mode or another word takes the batch route below, which
  // ends the mailer.
  if (s.extern_mode && istarts_with(*s.extern_mode, "spawn")) {
    log_msg(ctx, msg::kSpawningExternalMailer);
    ctx.print("\n");
    run_with_line(ctx, {"EXTMAIL", number(f.port_rate), number(f.connect_rate), number(f.port_number),
                        std::to_string(f.minutes_to_event), std::to_string(errorlevel), ctx.modem.connect_suffix});
    log_msg(ctx, msg::kReturnedExternalMailer);
    return;
  }
  const std::string line = format("EXTMAIL %lu %lu %lu %d %d %s\n", static_cast<unsigned long>(f.port_rate),
                                  static_cast<unsigned long>(f.connect_rate), static_cast<unsigned long>(f.port_number),
                                  f.minutes_to_event, errorlevel, batch_safe_text(ctx.modem.connect_suffix).c_str());
  if (!write_batch_file(ctx, "MAILBAT.BAT", line)) return;
  log_msg(ctx, msg::kExitingExternalMailerErrorlevel, static_cast<unsigned>(static_cast<std::uint16_t>(errorlevel)));
  close_video(ctx);
  save_compiled_events(ctx);
  program_exit(ctx, errorlevel & 0xFF);
}

void build_protocol_menu(Context& ctx) {
  MailerState& m = ctx.mailer;
  m.protocol_letters.clear();
  m.protocol_menu.reset();
  std::string menu;
  const auto& paths = ctx.settings.protocols;
  for (std::size_t i = 0; i < paths.size() && i < kMaxProtocols; ++i) {
    const std::string& path = paths[i];
    if (!file_exists(path)) {
      ctx.print("%s %s\n", ctx.msg(msg::kCantFindProtocolModule), path.c_str());
      continue;
    }
    const std::size_t sep = path.find_last_of("\\:/");
    const std::string name = sep == std::string::npos ? path : path.substr(sep + 1);
    // A name needs a letter for the key and at least one more character for the menu text.
    if (name.size() < 2) continue;
    const auto letter = static_cast<std::uint8_t>(std::toupper(static_cast<unsigned char>(name[0])));
    bool taken = false;
    for (const auto& p : m.protocol_letters) taken = taken || p.letter == letter;
    if (taken) {
      ctx.print("%s %s\n", ctx.msg(msg::kDuplicateProtocolName), path.c_str());
      continue;
    }
    // The stored index is the place in the settings, not in the menu, so skipped modules do not
    // shift the later ones. The first module with a letter keeps it.
    m.protocol_letters.push_back({letter, static_cast<std::int16_t>(i)});
    // ZMODEM.EXE becomes letter Z and "modem", padded or cut to nine characters so that the menu
    // columns line up.
    std::string rest = name.substr(1, name.find('.') == std::string::npos ? std::string::npos : name.find('.') - 1);
    for (char& c : rest) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    rest.resize(9, ' ');
    menu += format("%c)%s ", letter, rest.c_str());
  }
  if (!menu.empty()) m.protocol_menu = menu;
}

void run_external_protocol(Context& ctx, const std::string& direction, std::uint8_t letter, const std::string& file) {
  const Settings& s = ctx.settings;
  const ProtocolLetter* found = nullptr;
  for (const auto& p : ctx.mailer.protocol_letters)
    if (p.letter == letter) found = &p;
  // Letters are stored in upper case and compared as they are, so the caller has to pass upper
  // case. An unknown letter returns without a message.
  if (!found || static_cast<std::size_t>(found->module) >= s.protocols.size()) return;
  const std::string& path = s.protocols[static_cast<std::size_t>(found->module)];
  const std::size_t sep = path.find_last_of("\\:/");
  // The search for the dot starts after the last separator, so a dot in a directory name does not
  // cut the path.
  const std::size_t dot = path.find('.', sep == std::string::npos ? 0 : sep + 1);
  const std::string ctl = (dot == std::string::npos ? path : path.substr(0, dot)) + ".ctl";

  const bool locked = s.lock_baud != 0 && ctx.run.current_rate >= s.lock_baud;
  const std::uint32_t rate = locked ? s.baud : ctx.run.current_rate;
  const std::uint32_t code = locked ? s.baud_code : ctx.run.current_rate_code;
  const unsigned port = static_cast<unsigned>(s.port) + 1;
  // The Modem line is in hexadecimal and the Port and Baud lines are decimal: port 1 at 2400
  // begins "Modem 1 960" and then says "Baud 2400".
  const std::string contents =
      format("Port %d\n", static_cast<int>(port)) +
      format("Modem %lx %lx %x %x %lx\n", static_cast<unsigned long>(port), static_cast<unsigned long>(rate),
             static_cast<unsigned>(s.flow_control), static_cast<unsigned>(s.carrier_mask),
             static_cast<unsigned long>(code)) +
      format("Baud %lu\n", static_cast<unsigned long>(rate)) + format("%s %s\n", direction.c_str(), file.c_str());
  const std::string native = path_for_create(ctl);
  std::error_code ec;
  std::filesystem::remove(native, ec);
  if (!write_file_atomic(native, contents)) {
    log_msg(ctx, msg::kCouldntOpenCTLFile, ctl.c_str());
    return;
  }
  // The screen is not released here, unlike in release_for_spawn; the line and the logs are the
  // parts given up and restored.
  const int fd = ctx.serial.driver.lend_line();
  close_logs(ctx);
  run_program_args(ctx, {path, path, format("-p%u", port), format("-b%lu", static_cast<unsigned long>(rate)), ctl}, fd);
  ctx.serial.driver.take_back_line();
  if (fossil_init(ctx, static_cast<std::uint16_t>(s.port), kTransmitTimeout) != kDriverPresent) {
    ctx.print("\n%s\n", ctx.msg(msg::kDarnFossilSeemsGoneAway));
    program_exit(ctx, 1);
  }
  open_logs(ctx, false);
  replay_read_log(ctx);
  apply_line_rate(ctx);
  // Flow control is set again last, after the driver has been initialised and the rate programmed.
  fossil_request(ctx, 0x0F, static_cast<std::uint8_t>(s.flow_control));
}

}  // namespace sv
