/*
 * Receives a fax page by page from a modem and stores each page in its own file. run() opens the
 * directory, sets the line rate and calls get_file until a page fails or the fax ends. get_file
 * picks a free name, lets start_page bring the modem to CONNECT, creates the file and lets
 * read_stream fill it. All steps share the response state st: whichever step reads a line,
 * parse_fax_response records it there. The flags and numbers that belong to one page are reset
 * before use, while a hangup code or an error stays set.
 */
#include "session/fax.h"

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/file_helpers.h"
#include "core/lang/message_ids.h"
#include "core/line/rates.h"
#include "core/line/serial.h"
#include "core/log/log.h"
#include "core/remote_input.h"
#include "core/screen/status_screen.h"
#include "core/screen/virtual_screen.h"
#include "core/text.h"
#include "core/timers.h"
#include "platform/dos_path.h"
#include "platform/fd_io.h"
#include "platform/inbound_file.h"
#include "session/fax_codec.h"

namespace sv {

namespace {

// What a page step ends with.
constexpr int kPageDone = 0;
// The modem reported a hangup instead of a further page; run() logs this as a normal end.
constexpr int kFaxEnded = 4;
constexpr int kPageFailed = 5;

// Hundredths of the waits.
constexpr std::uint32_t kResponseWait = 1000;  // OK, CONNECT
constexpr std::uint32_t kLineWait = 100;       // one response line
constexpr std::uint32_t kResultWait = 400;     // one result line after the page data
constexpr std::uint32_t kDleWait = 400;        // the byte behind a DLE
constexpr std::uint32_t kSilenceWait = 1500;   // no page data at all
// A +FET has to come within this many result reads, because the read after them fails the page
// whatever it brings.
constexpr int kPostPageTries = 5;

constexpr std::size_t kStartLineSize = 100;
constexpr std::size_t kResultLineSize = 255;

bool full_screen_mailer(const Context& ctx) { return ctx.settings.full_screen && ctx.settings.mailer_mode; }

// Lives for one call of fax_receive, so the response state and the page count start fresh with
// each fax.
class FaxReceiver {
 public:
  explicit FaxReceiver(Context& c) : ctx(c) {}

  int run();

 private:
  Context& ctx;
  FaxResponses st;
  InboundDir dir;
  std::string dos_dir;  // FaxInDir as configured, for the log
  // Decoded bytes of the current page. get_file decides by it whether the file stays, so setting
  // it to 0 discards the page.
  std::uint32_t bytes = 0;
  // Pages over the short-page size whose reading did not fail; this becomes the result of
  // fax_receive.
  int kept = 0;

  std::string read_line(std::size_t size, std::uint32_t hundredths);
  void get_result_code();
  void show_progress(std::string_view text);
  int get_file(int page);
  int start_page();
  int read_stream(int fd);
  int stream_failed();
  bool write_block(int fd, std::vector<std::uint8_t>& block);
};

// One response line, bounded by its size and by one timer for the whole line. Line feeds
// and leading carriage returns are skipped.
std::string FaxReceiver::read_line(std::size_t size, std::uint32_t hundredths) {
  std::string line;
  const Timer t = timer_set(ctx, hundredths);
  // One place is held back from size, so a size of 100 yields at most 99 characters. A longer line
  // is returned in pieces, and a timeout returns what has come so far.
  while (line.size() + 1 < size && !timer_expired(ctx, t)) {
    if (ctx.serial.line_in_count == 0 && !byte_waiting(ctx)) {
      give_time_slice(ctx);
      continue;
    }
    const int b = read_byte(ctx);
    if (b < 0 || b == '\n') continue;
    if (b == '\r') {
      if (!line.empty()) break;
      continue;
    }
    line.push_back(static_cast<char>(b));
  }
  // Lines that start with AT are the modem's echo of commands and stay out of the debug log.
  if (ctx.settings.debug_mode && !line.empty() && line.rfind("AT", 0) != 0)
    log_line(ctx, ">FAX %s", remote_text(line).c_str());
  return line;
}

// Each text is written at the same spot and so replaces the one before it.
void FaxReceiver::show_progress(std::string_view text) {
  if (full_screen_mailer(ctx)) {
    if (ctx.screen.status_window) window_puts_at(ctx, *ctx.screen.status_window, 1, 1, text);
    show_elapsed_time(ctx, true);
    return;
  }
  fossil_set_cursor(ctx, ctx.screen.progress_col, ctx.screen.progress_row);
  console_puts(ctx, std::string(text).c_str());
}

// Up to 4 seconds for one non-empty response line, which is parsed.
void FaxReceiver::get_result_code() {
  log_line(ctx, ">FAX [get_modem_result_code]");
  const Timer t = timer_set(ctx, kResultWait);
  while (!timer_expired(ctx, t)) {
    const std::string line = read_line(kResultLineSize + 1, kLineWait);
    // An empty line only means that one second passed without text; the four-second timer decides
    // when to give up.
    if (line.empty()) continue;
    const std::string_view shown = parse_fax_response(st, line);
    if (!shown.empty()) show_progress(shown);
    return;
  }
}

// Waits for OK, sends AT+FDR, then waits for CONNECT. Both flags are cleared first, since those of
// the page before would end the waits at once.
int FaxReceiver::start_page() {
  bytes = 0;
  st.ok_seen = false;
  st.connect_seen = false;

  // Every line read here is parsed, so the identification and the session parameters
  // are taken wherever the modem sends them.
  auto wait_for = [&](bool FaxResponses::*seen, const char* what) {
    log_line(ctx, ">FAX Waiting for %s  [faxmodem_receive_page]", what);
    const Timer t = timer_set(ctx, kResponseWait);
    while (!timer_expired(ctx, t)) {
      const std::string line = read_line(kStartLineSize, kLineWait);
      log_line(ctx, "> Response from peer: %s", remote_text(line).c_str());
      const std::string_view shown = parse_fax_response(st, line);
      if (!shown.empty()) show_progress(shown);
      if (st.*seen) return kPageDone;
      // NO CARRIER and ERROR also set the hangup code to 0, so here they count as the end of the
      // fax, whereas read_stream tests the error first and fails the page.
      if (st.hangup_code != -1) return kFaxEnded;
      if (st.error) return kPageFailed;
    }
    return kPageFailed;
  };

  int r = wait_for(&FaxResponses::ok_seen, "OK");
  if (r != kPageDone) return r;
  static constexpr std::uint8_t kFdr[] = {'A', 'T', '+', 'F', 'D', 'R', '\r'};
  fossil_block_write(ctx, kFdr, sizeof kFdr, true);
  log_line(ctx, ">FAX AT+FDR  [faxmodem_receive_page]");
  return wait_for(&FaxResponses::connect_seen, "CONNECT");
}

// The block is emptied even when the write fails, so a caller cannot try again and has to give up
// the page.
bool FaxReceiver::write_block(int fd, std::vector<std::uint8_t>& block) {
  if (block.empty()) return true;
  const bool ok = write_all(fd, block.data(), block.size());
  block.clear();
  return ok;
}

// Reads one more response so that the modem's last word is still parsed and shown, but the page
// counts as failed whatever it says.
int FaxReceiver::stream_failed() {
  log_msg(ctx, msg::kFAXErrorReceivingPage);
  get_result_code();
  return kPageFailed;
}

// The page data up to DLE ETX, then the post-page responses.
int FaxReceiver::read_stream(int fd) {
  log_line(ctx, ">FAX [read_g3_stream]");
  // A +FET number left from the page before would end the wait after the data at once, as if this
  // page were confirmed.
  st.page_status = -1;
  st.post_page = -1;
  // The purge has to come before the DC2: the modem starts the page data on DC2, and a later purge
  // could drop its first bytes.
  fossil_purge_input(ctx);

  std::vector<std::uint8_t> block;
  block.reserve(kFaxBlock);
  show_progress(format("%lu", static_cast<unsigned long>(bytes)));

  // Sampled once. With a modem that shows no carrier even now, testing it in the loop would end
  // each page before its first byte.
  const bool carrier_mode = line_has_carrier(ctx);
  if (!carrier_mode) log_line(ctx, ">FAX modem doesn't assert DCD [read_g3_stream]");
  log_line(ctx, ">FAX DC2  [read_g3_stream]");
  send_byte(ctx, kFaxDc2);

  // A modem that stops sending, with its carrier up or without one, ends the page as a
  // failure; so does a DLE that nothing follows.
  FaxPageDecoder decoder;
  Timer silence = timer_set(ctx, kSilenceWait);
  bool silence_for_dle = false;
  for (;;) {
    // A lost carrier is no failure yet: the data so far is written, and the responses below
    // decide.
    if (carrier_mode && !line_has_carrier(ctx)) break;
    if (ctx.serial.line_in_count == 0 && !byte_waiting(ctx)) {
      // The wait shrinks to four seconds once per pending DLE. Without the flag the timer would
      // restart on each idle pass and never run out.
      if (decoder.dle_pending() && !silence_for_dle) {
        silence = timer_set(ctx, kDleWait);
        silence_for_dle = true;
      }
      if (timer_expired(ctx, silence)) {
        // A page cut off inside an escape is dropped whole: with bytes at 0 get_file removes the
        // file, even if blocks were already written.
        if (decoder.dle_pending()) bytes = 0;
        return stream_failed();
      }
      give_time_slice(ctx);
      continue;
    }
    const int b = read_byte(ctx);
    if (b < 0) continue;
    silence = timer_set(ctx, kSilenceWait);
    silence_for_dle = false;
    const std::size_t before = block.size();
    if (decoder.feed_byte(static_cast<std::uint8_t>(b), block)) break;
    // Counts what the decoder stored, not what arrived: a DLE pair adds one byte.
    bytes += static_cast<std::uint32_t>(block.size() - before);
    if (block.size() >= kFaxBlock) {
      show_progress(format("%lu", static_cast<unsigned long>(bytes)));
      if (!write_block(fd, block)) return stream_failed();
      give_time_slice(ctx);
    }
  }
  // Writes the rest below a full block. A page of 2500 bytes goes out as two blocks of 1024 and
  // this rest of 452.
  if (!block.empty()) {
    if (!write_block(fd, block)) return stream_failed();
    show_progress(format("%lu", static_cast<unsigned long>(bytes)));
  }

  log_line(ctx, ">FAX Waiting for +FET/+FHNG  [read_g3_stream]");
  for (int count = 0;;) {
    if (st.post_page != -1) return kPageDone;
    get_result_code();
    ++count;
    if (st.page_status == 0) return kPageFailed;
    if (count > kPostPageTries) return kPageFailed;
    if (st.error) return kPageFailed;
    if (st.hangup_code != -1) return kFaxEnded;
  }
}

// Returns one of the page step results. The number in the file name starts at the page's own and
// can run ahead of it when names are taken.
int FaxReceiver::get_file(int page) {
  log_line(ctx, ">FAX [get_fax_file]");
  const auto task = static_cast<unsigned>(static_cast<std::uint16_t>(ctx.run.task_number));
  // The first number from the page's own that no file has; the last name (255) is never
  // used.
  int n = page;
  auto taken = [&](int number) {
    const std::string name = fax_page_name(task, number);
    return dir.entry_status(name).has_value() || file_exists(dos_dir + name);
  };
  while (n < kFaxPageNames && taken(n)) ++n;
  if (n >= kFaxPageNames) {
    log_msg(ctx, msg::kFAXCouldntCreateOutputFile, "");
    return kPageFailed;
  }

  // The file is created only after CONNECT, so a fax that ends here leaves no empty file behind.
  const int r = start_page();
  if (r != kPageDone) return r;

  // Made only where nothing is: a page file that appeared meanwhile is never replaced.
  std::string name = fax_page_name(task, n);
  int fd = dir.create_new(name);
  // Only an existing file moves on to the next number; another error leaves the loop at once with
  // fd still negative.
  while (fd < 0 && errno == EEXIST && ++n < kFaxPageNames) {
    name = fax_page_name(task, n);
    fd = dir.create_new(name);
  }
  const std::string shown_name = dos_dir + name;
  if (fd < 0) {
    log_msg(ctx, msg::kFAXCouldntCreateOutputFile, shown_name.c_str());
    return kPageFailed;
  }
  if (page == 0) log_msg(ctx, msg::kFAXConnect, remote_text(st.remote_id).c_str());

  const std::string text = format("FAX Rcv %s; page %02x", shown_name.c_str(), static_cast<unsigned>(page));
  if (full_screen_mailer(ctx)) {
    clear_status_window(ctx);
    const std::string params = format_fax_params(st.params);
    if (ctx.screen.status_window) {
      window_puts_at(ctx, *ctx.screen.status_window, 0, 1, text);
      window_puts_at(ctx, *ctx.screen.status_window, 1, 39, params);
    }
    log_line(ctx, "%s", params.c_str());
    show_elapsed_time(ctx, true);
  } else {
    console_print_line(ctx, text.c_str());
    console_print_line(ctx, nullptr);
    ctx.screen.progress_col += 2;
  }

  const int result = read_stream(fd);
  fd_close(fd);
  // 256 bytes are removed, 257 stay. A failed page above that size stays on disk but is not
  // counted as kept.
  if (bytes <= kFaxShortPage) {
    dir.remove(name);
  } else {
    log_msg(ctx, msg::kFAXFileReceivedB, shown_name.c_str(), static_cast<unsigned long>(bytes));
    if (result != kPageFailed) ++kept;
  }
  return result;
}

int FaxReceiver::run() {
  Settings& s = ctx.settings;
  dos_dir = *s.fax_in_dir;
  const std::string native = dos_to_native(dos_dir);
  const std::string found = find_existing(native.empty() ? "." : native).value_or(native);
  if (!dir.open_dir(found.empty() ? "." : found)) {
    log_msg(ctx, msg::kFAXCouldntCreateOutputFile, dos_dir.c_str());
    return 0;
  }

  start_elapsed_time(ctx);
  // A fax rate index outside the table leaves the line at its present rate.
  if (s.fax_baud >= 0 && static_cast<std::size_t>(s.fax_baud) < rate_row_count(s.rate_table)) {
    const RateEntry& row = s.rate_table[static_cast<std::size_t>(s.fax_baud)];
    ctx.run.rate_index = s.fax_baud;
    ctx.run.current_rate = row.rate;
    ctx.run.current_rate_code = row.code;
    set_line_params(ctx, static_cast<std::uint8_t>(row.code & 0xFF));
    show_port_speed(ctx, row.rate);
  }
  set_status(ctx, ctx.msg(msg::kFAXRcv));

  // page goes up only after a finished page, so when the fax ends at call 2, pages 0 and 1 are
  // done and the log says 2.
  for (int page = 0;; ++page) {
    const int r = get_file(page);
    log_line(ctx, ">FAX get_fax_file returns = %d", r);
    if (r == kPageDone) continue;
    if (r == kFaxEnded)
      log_msg(ctx, msg::kFAXReceivedPages, page);
    else
      log_msg(ctx, msg::kFAXErrorDuringTransmission);
    break;
  }

  // Both ways out of the loop come through here, so the port returns to its configured rate after
  // a failure too.
  set_port_rate(ctx, s.baud, 0);
  show_port_speed(ctx, s.baud);
  return kept;
}

}  // namespace

int fax_receive(Context& ctx, int) {
  if (!ctx.settings.fax_in_dir) return 0;
  FaxReceiver r(ctx);
  return r.run();
}

}  // namespace sv
