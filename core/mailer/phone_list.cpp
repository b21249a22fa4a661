/*
 * Keeps a list of phone entries that the user can edit, exchange with numbered set files and dial
 * in rounds until something connects. phone_list_scan redraws the list before each key and passes
 * the key to the editor, to a save or load, or to the scan, whose result becomes its own. The list
 * and the number of the last set live in ctx.terminal, so they outlast the screen. An entry is
 * plain text; only at dial time does the scan decide whether it is a number, a node address or a
 * name.
 */
#include "core/mailer/phone_list.h"

#include <cctype>
#include <cstdio>

#include "core/context.h"
#include "core/file_helpers.h"
#include "core/lang/message_ids.h"
#include "core/line/modem.h"
#include "core/line/rates.h"
#include "core/log/log.h"
#include "core/mailer/terminal.h"
#include "core/nodelist/nodelist_v6.h"
#include "core/outbound/addresses.h"
#include "core/timers.h"
#include "platform/dos_path.h"
#include "platform/file_ops.h"

namespace sv {

namespace {

// A function key arrives with zero in the low byte and its scan code in the high byte. Each group
// runs over ten consecutive codes, so F1 to F10 are 3Bh to 44h.
constexpr std::uint8_t kScanF1 = 0x3B, kScanShiftF1 = 0x54, kScanAltF1 = 0x68;

void clear_terminal(Context& ctx) {
  if (ctx.terminal.active)
    ctx.terminal.screen.clear(ctx);
  else
    clear_screen(ctx);
}

// The message shown with a line end, then the wait for a key.
void report(Context& ctx, bool verbose, const std::string& text) {
  if (!verbose) return;
  terminal_show(ctx, text);
  wait_for_enter(ctx);
}

void draw(Context& ctx) {
  const TerminalState& t = ctx.terminal;
  clear_terminal(ctx);
  terminal_show(ctx, ctx.msg(msg::kF1F10InputPhoneNumber));
  terminal_show(ctx, ctx.msg(msg::kALTFnLoadSavedSet));
  if (t.last_set) terminal_show(ctx, format_message(ctx.msg(msg::kUserSetLastLoadedSaved), t.last_set));
  terminal_show(ctx, ctx.msg(msg::kPhoneNumbersCurrentlySelected));
  auto text = [&](std::size_t i) { return t.phone_list[i] ? t.phone_list[i]->c_str() : "(none)"; };
  // Two entries share a row and i + 1 is read unchecked, so kPhoneListEntries must stay even.
  for (std::size_t i = 0; i < kPhoneListEntries; i += 2)
    terminal_show(ctx, format("%2d: %35s %2d: %35s\r\n", static_cast<int>(i + 1), text(i), static_cast<int>(i + 2), text(i + 1)));
  terminal_show(ctx, ctx.msg(msg::kInputCommand));
}

// k counts from 0, the screen from 1. An empty line leaves the entry alone, a single space deletes
// it, and other text replaces it, cut to the length that saving and loading also use.
void edit_entry(Context& ctx, std::size_t k) {
  auto& entry = ctx.terminal.phone_list[k];
  terminal_show(ctx, "\r\n");
  terminal_show(ctx, format_message(ctx.msg(msg::kElementChosen), static_cast<int>(k + 1)));
  if (entry) {
    terminal_show(ctx, format_message(ctx.msg(msg::kCurrentlyContains), entry->c_str()));
    terminal_show(ctx, ctx.msg(msg::kEnterSaveSpaceEnterDelete));
  } else {
    terminal_show(ctx, ctx.msg(msg::kEnterSpaceEnterCancelEnter));
  }
  std::string line = terminal_read_line(ctx, 100);
  if (line.empty()) return;
  if (line == " ") {
    entry.reset();
    return;
  }
  if (line.size() > kPhoneEntryMax) line.resize(kPhoneEntryMax);
  entry = line;
}

// Two seconds between dials; false when Escape ended the scan.
bool pause_between_dials(Context& ctx) {
  const Timer t = timer_set(ctx, 200);
  while (!timer_expired(ctx, t)) {
    // The peek (0Dh) comes first because the read (0Eh) would wait for a key. Keys other than
    // Escape are taken out of the buffer and dropped.
    if (fossil_request(ctx, 0x0D, 0) != kNoKey && (fossil_request(ctx, 0x0E, 0) & 0xFF) == 0x1B) {
      log_msg(ctx, msg::kConnectionAttemptAborted);
      return false;
    }
    give_time_slice(ctx);
  }
  return true;
}

// Passes over the list repeat until a dial connects (1), Escape ends a pause (0), or a whole pass
// dials nothing (0).
int scan(Context& ctx) {
  TerminalState& t = ctx.terminal;
  RunState& r = ctx.run;
  log_msg(ctx, msg::kStartingPhoneListScan);
  for (;;) {
    bool dialled = false;
    for (std::size_t k = 0; k < kPhoneListEntries; ++k) {
      if (!t.phone_list[k]) continue;
      std::string text = *t.phone_list[k];
      if (text.empty()) continue;
      const auto first = static_cast<unsigned char>(text[0]);
      // A leading digit or quote means the text is used as it stands; anything else is looked up
      // as a name and turned into an address.
      if (!std::isdigit(first) && first != '"') {
        // The -1 fields show whether the lookup filled the address in; if one remains, the entry
        // is skipped and the pass goes on.
        NetAddress found{-1, -1, -1, 0, nullptr};
        find_node_by_name(ctx, text, found);
        if (found.zone == -1 || found.net == -1 || found.node == -1) continue;
        text = format_address(ctx, found);
      }
      std::string number = text;
      if (text.find('/') != std::string::npos) {
        // A node missing from the nodelist ends the pass.
        if (!nodelist_prepare_call(ctx, text)) break;
        number = ctx.nodelist.current_node.phone;
        select_dial_affixes(ctx);
      }
      // Taken before the dial, so that a failed attempt cannot leave its rate behind for the next
      // entry.
      const std::int16_t rate_before = r.rate_index;
      dialled = true;
      // A quoted entry is a dial script: dial_once hands it to the script runner.
      if (dial_once(ctx, number) > 0) {
        log_msg(ctx, msg::kConnectedListElement, static_cast<int>(k + 1));
        // Only the list in memory loses the entry, so the next scan does not dial it again; a
        // saved set still holds it.
        t.phone_list[k].reset();
        ring_gong(ctx);
        return 1;
      }
      r.rate_index = rate_before;
      apply_line_rate(ctx);
      // A negative index turns into a huge unsigned value here, so the one comparison below
      // rejects it as well as an index past the table.
      const auto row = static_cast<std::size_t>(rate_before);
      if (row < rate_row_count(ctx.settings.rate_table)) {
        r.current_rate = ctx.settings.rate_table[row].rate;
        r.current_rate_code = ctx.settings.rate_table[row].code;
      }
      if (!pause_between_dials(ctx)) return 0;
    }
    // Without this a list of empty or unresolved entries would loop forever with no pause in which
    // Escape is read.
    if (!dialled) return 0;
  }
}

}  // namespace

std::string phone_set_name(const Context& ctx, int n) {
  return format("%sSorvScan.LS%c", ctx.settings.config_dir.c_str(), static_cast<char>('0' + n));
}

void wait_for_enter(Context& ctx) {
  terminal_show(ctx, format("%s\r\n", ctx.msg(msg::kPressEnterContinue)));
  terminal_wait_key(ctx);
}

// last_set changes only after a complete read and close, so after a failure it still names the
// earlier set even though some entries may have been replaced.
int load_phone_set(Context& ctx, int n, bool verbose) {
  TerminalState& t = ctx.terminal;
  const std::string name = phone_set_name(ctx, n);
  std::FILE* f = fopen_shared(ctx, name, "rb", kShareDenyWrite);
  if (!f) {
    report(ctx, verbose, format_message(ctx.msg(msg::kUnableOpen), name.c_str()) + "\r\n");
    return 1;
  }
  for (std::size_t k = 0; k < kPhoneListEntries; ++k) {
    char record[kPhoneRecordSize];
    if (std::fread(record, 1, sizeof record, f) != sizeof record) {
      // A short file: the records it held are loaded, the rest of the list stays.
      std::fclose(f);
      report(ctx, verbose, format_message(ctx.msg(msg::kErrorReadingDataSet), n + 1));
      return 1;
    }
    // The text ends at the first NUL or at kPhoneEntryMax, so a record without a NUL is still
    // bounded. A record that starts with NUL empties its entry.
    std::size_t len = 0;
    while (len < kPhoneEntryMax && record[len] != '\0') ++len;
    if (len == 0)
      t.phone_list[k].reset();
    else
      t.phone_list[k] = std::string(record, len);
  }
  if (std::fclose(f) != 0) {
    report(ctx, verbose, format_message(ctx.msg(msg::kErrorClosingFileSet), n + 1));
    return 1;
  }
  // Stored one higher than n, since draw takes 0 to mean that no set was loaded or saved.
  t.last_set = static_cast<std::int16_t>(n + 1);
  report(ctx, verbose, format_message(ctx.msg(msg::kSetSuccessfullyLoaded), n + 1));
  return 0;
}

int save_phone_set(Context& ctx, int n) {
  TerminalState& t = ctx.terminal;
  std::string contents(kPhoneListEntries * kPhoneRecordSize, '\0');
  // As many bytes are replaced as are put in, so the records after it do not shift: a 7-character
  // third entry fills bytes 72 to 78 and the fourth still starts at 108.
  for (std::size_t k = 0; k < kPhoneListEntries; ++k)
    if (t.phone_list[k]) contents.replace(k * kPhoneRecordSize, std::min(t.phone_list[k]->size(), kPhoneEntryMax), *t.phone_list[k], 0, kPhoneEntryMax);
  const std::string name = phone_set_name(ctx, n);
  const std::string native = find_existing(name).value_or(path_for_create(name));
  // Written whole beside the old set and renamed over it: a crash never loses the set.
  bool created = false;
  // created tells the two failures apart: false reports that the file could not be opened, true
  // that writing it failed.
  if (!write_file_atomic(native, contents, &created)) {
    if (!created)
      report(ctx, true, format_message(ctx.msg(msg::kUnableOpen), name.c_str()) + "\r\n");
    else
      report(ctx, true, format_message(ctx.msg(msg::kErrorWritingDataSet), n + 1));
    return 1;
  }
  t.last_set = static_cast<std::int16_t>(n + 1);
  report(ctx, true, format_message(ctx.msg(msg::kCurrentListNumbersSavedSet), n + 1));
  return 0;
}

int phone_list_scan(Context& ctx) {
  for (;;) {
    draw(ctx);
    const std::uint16_t key = terminal_wait_key(ctx);
    const std::uint8_t c = static_cast<std::uint8_t>(key & 0xFF);
    const std::uint8_t scan_code = static_cast<std::uint8_t>(key >> 8);
    if (c == '\r' || c == '\n') return scan(ctx);
    if (c == 0x1B) return 0;
    if (c >= '0' && c <= '9') {
      // Key 1 is index 0 and key 9 is index 8, while 0 stands for the tenth entry, index 9.
      edit_entry(ctx, c == '0' ? 9 : static_cast<std::size_t>(c - '1'));
    } else if (c == 0 && scan_code >= kScanF1 && scan_code < kScanF1 + 10) {
      edit_entry(ctx, scan_code - kScanF1);
    } else if (c == 0 && scan_code >= kScanShiftF1 && scan_code < kScanShiftF1 + 10) {
      terminal_show(ctx, "\r\n");
      // Shift-F3 (56h) gives n = 2: the file ends in LS2 and the messages call it set 3.
      save_phone_set(ctx, scan_code - kScanShiftF1);
    } else if (c == 0 && scan_code >= kScanAltF1 && scan_code < kScanAltF1 + 10) {
      terminal_show(ctx, "\r\n");
      load_phone_set(ctx, scan_code - kScanAltF1, true);
    }
  }
}

}  // namespace sv
