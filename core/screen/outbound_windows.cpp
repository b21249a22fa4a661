/*
 * Draws the operator's pop-ups over the outbound area and turns their answers into request lines,
 * flow file entries, moved files and deleted mail. The zoom loop builds a list from the outbound
 * cache, maps bound keys to commands on the selected node, and rescans and rebuilds the list once
 * a command reports a change. Pop-ups run through one helper that yields a fixed answer when there
 * is no window to draw in. Work on a node follows one order in most of them: settle the address,
 * take the node's busy flag, write, release the flag. An early return after the flag is taken must
 * therefore give it back.
 */
#include "core/screen/outbound_windows.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <vector>

#include "core/context.h"
#include "core/file_helpers.h"
#include "core/lang/key_bindings.h"
#include "core/lang/message_ids.h"
#include "core/line/serial.h"
#include "core/nodelist/nodelist_v6.h"
#include "core/nodelist/nodelist_v7.h"
#include "core/outbound/flag_files.h"
#include "core/outbound/outbound_cache.h"
#include "core/outbound/outbound_edit.h"
#include "core/outbound/rescan.h"
#include "core/screen/line_input.h"
#include "core/screen/virtual_screen.h"
#include "core/timers.h"
#include "platform/dos_path.h"
#include "platform/keyboard.h"

namespace sv {

namespace {

// The zoom window's commands (FE00h + n) as the language block binds them.
enum ZoomCommand : int {
  // Each value is the low byte of a translated key whose high byte is FEh, so kDown arrives as
  // FE70h. The get, send and poll commands ending in Ask open their window without a node; the two
  // kill commands both act on the selected one.
  kCrashAlt = 0x02, kPollAsk = 0x05, kGetAsk = 0x40, kSendAsk = 0x41, kKillAsk = 0x42, kKill = 0x64,
  kReaddress = 0x65, kCrash = 0x66, kDirect = 0x67, kGet = 0x68, kHold = 0x69, kResetTries = 0x6A,
  kNormal = 0x6B, kPoll = 0x6C, kDeleteRequests = 0x6D, kSend = 0x6E, kStopMail = 0x6F, kDown = 0x70,
  kUp = 0x71, kPageDown = 0x72, kPageUp = 0x73, kHome = 0x74, kEnd = 0x75,
};

constexpr int kPopupRow = 10, kPopupCol = 5, kPopupWidth = 70;
constexpr std::uint16_t kShortPause = 60;

std::uint8_t color(const Context& ctx, int i) { return ctx.settings.colors[static_cast<std::size_t>(i)]; }

// Fills the pop-up's rectangle and draws its border; the inner area is then one smaller
// on each side.
void frame_window(Context& ctx, TextWindow& w, std::uint8_t fill, std::uint8_t box) {
  // The inner bounds are worked out from the outer ones, which are inclusive, so calling this
  // again gives the same area. An outer width of 70 leaves 68 inner columns.
  window_fill(ctx, w, ' ', fill);
  window_box(ctx, w, ctx.settings.box_type, box);
  w.inner_top = w.top + 1;
  w.inner_left = w.left + 1;
  w.inner_bottom = w.bottom - 1;
  w.inner_right = w.right - 1;
  w.inner_width = w.inner_right - w.inner_left + 1;
  w.inner_height = w.inner_bottom - w.inner_top + 1;
  window_goto(ctx, w, 0, 0);
}

// Answers are compared with this single letter, so a translated "yes" changes the key the operator
// must press. An empty or absent message falls back to 'Y'.
char yes_letter(const Context& ctx) {
  const char* yes = ctx.msg(msg::kYes);
  return static_cast<char>(std::toupper(static_cast<unsigned char>(yes && *yes ? *yes : 'Y')));
}

// A pop-up drawn in the frame of the action windows, addressed in the rows and columns
// of its outer rectangle (row 0 is the title's border).
class Popup {
 public:
  // Drawing happens here, so making a Popup wipes the window. Only references are kept, and both
  // context and window must outlive the object.
  Popup(Context& ctx, TextWindow& w, const std::string& title) : ctx_(ctx), w_(w) {
    frame_window(ctx, w, color(ctx, 7), color(ctx, 7));
    window_center_title(ctx, w, title.c_str());
  }
  // Rows and columns count from the border, while the window functions count from the inner area:
  // put(1, 2) lands in inner row 0, column 1.
  void put(int row, int col, const std::string& text) { window_puts_at(ctx_, w_, row - 1, col - 1, text); }
  void clear(int row) { put(row, 1, std::string(static_cast<std::size_t>(w_.inner_width), ' ')); }
  // Row 2 is the one status line, so each message replaces the one before. The flush makes it
  // visible while slow file work goes on.
  void status(const std::string& text) {
    clear(2);
    put(2, 2, text);
    screen_flush(ctx_);
  }
  void pause() { pause_for_key(ctx_, kShortPause); }
  // 0 with text, 1 empty or ESC.
  int input(int row, int col, std::string& text, int length) {
    return window_input_line(ctx_, w_, row - 1, col - 1, text, length);
  }
  int path_input(int row, int col, std::string& text, int length) {
    return window_input_field(ctx_, w_, row - 1, col - 1, text, length, true);
  }
  // The one-letter answer of a question (upper case; empty when none).
  char ask(int row, int col, const std::string& question) {
    // The question starts at column 2 whatever col says; col only places the answer field, so the
    // caller must leave room for the text. ESC and an empty answer both give 0, which matches no
    // letter.
    put(row, 2, question);
    std::string a;
    if (input(row, col, a, 1) != 0 || a.empty()) return 0;
    return a[0];
  }
  bool confirm(int row) {
    const std::string q = ctx_.msg(msg::kAreYouSureYN);
    // The answer goes one blank after the question: 20 characters fill columns 2 to 21 and the
    // field starts at 23.
    return ask(row, 2 + static_cast<int>(q.size()) + 1, q) == yes_letter(ctx_);
  }
  void busy() {
    // The pause keeps the message readable, since callers leave the window straight afterwards.
    status(ctx_.msg(msg::kNodeBusy));
    pause();
  }

 private:
  Context& ctx_;
  TextWindow& w_;
};

// Without the full-screen display there is nothing to draw in: the answer is `none`.
int in_popup(Context& ctx, int height, const std::function<int(TextWindow&)>& body, int none = 0) {
  // When no region or window comes back the body does not run at all, so nothing is asked or
  // written and the caller sees only the value of none.
  return run_in_popup(ctx, kPopupRow, kPopupCol, height, kPopupWidth, [&](Context&, SavedRegion* r) {
    return r && r->window ? body(*r->window) : none;
  });
}

// True only when the flag was set by this call; each success needs one release_flag on the same
// address.
bool take_flag(Context& ctx, const NetAddress& a) { return flag_file(ctx, FLAG_SET, false, a) == 0; }
void release_flag(Context& ctx, const NetAddress& a) { flag_file(ctx, FLAG_CLEAR, false, a); }

// A key through the key table in force, or -1 when none waits (the alive flag is kept
// meanwhile, as in every wait; the caller gives up the slice).
int read_bound_key(Context& ctx) {
  // FOSSIL function 0Dh looks at the next key without removing it, and 0Eh removes it but waits if
  // there is none. Asking 0Dh first keeps this function from blocking.
  if (fossil_request(ctx, 0x0D, 0) == kNoKey) {
    if (ctx.screen.hooks.show_alive) ctx.screen.hooks.show_alive(ctx);
    return -1;
  }
  return translate_key(ctx, fossil_request(ctx, 0x0E, 0));
}

constexpr int kChooserRow = 5, kChooserCol = 5, kChooserHeight = 15, kChooserWidth = 70;

// With Version7, a sysop name typed for a node goes through the selection window, whose
// chosen address replaces the text. 1 when nothing was chosen.
int choose_by_sysop(Context& ctx, std::string& text) {
  // Without Version7 the text stays as typed, and 0 lets the caller parse it directly.
  if (!ctx.settings.version7) return 0;
  // The screen under the chooser is saved on the first show call, not here, so a search that never
  // shows a list leaves the screen untouched. The hooks share this variable by reference and may
  // run only while this function does.
  std::unique_ptr<SavedRegion> region;
  ChooserHooks h;
  h.show = [&](Context& c, const std::vector<SysopChoice>& lines, std::size_t top, std::size_t selected) {
    if (!region) {
      region = save_screen_region(c, kChooserRow, kChooserCol, kChooserHeight, kChooserWidth);
      frame_window(c, *region->window, color(c, 7), color(c, 7));
      window_center_title(c, *region->window, c.msg(msg::kSelectNodeentry));
      window_puts_at(c, *region->window, 0, 0, c.msg(msg::kSysopNameAddressFlagSpeed));
    }
    TextWindow& w = *region->window;
    for (std::size_t r = 0; r < kChooserRows; ++r) {
      // Inner row 0 holds the column headings, so list line r goes to row r + 1. Each row is
      // blanked before the bounds test, which wipes old text from rows past the end of the list.
      const int row = static_cast<int>(r) + 1;
      window_goto(c, w, row, 0);
      window_cell_run_mode(c, w, ' ', color(c, 7), w.inner_width, false);
      const std::size_t i = top + r;
      if (i >= lines.size()) continue;
      window_puts_at(c, w, row, 0, lines[i].sysop);
      window_puts_at(c, w, row, 24, lines[i].address);
      window_puts_at(c, w, row, 45, lines[i].details);
      if (i == selected) {
        // The highlight recolours cells already written, so it has to follow the text. 68 is the
        // inner width of a 70-column window.
        window_goto(c, w, row, 0);
        window_attr_run(c, w, color(c, 3), 68);
      }
    }
    screen_flush(c);
  };
  h.close_window = [&](Context& c) {
    if (region) restore_screen_region(c, std::move(region));
    screen_flush(c);
  };
  h.read_key = [](Context& c) {
    const int key = read_bound_key(c);
    // Bound cursor commands and plain keys are reduced to the chooser's own codes. A negative key
    // stays -1, "nothing waiting", while an unknown key becomes 0, so the two can be told apart.
    switch (key) {
      case 0xFE00 + kDown: return kKeyDown;
      case 0xFE00 + kUp: return kKeyUp;
      case '\r': return kKeyEnter;
      case 0x1B: return kKeyEscape;
      default: return key < 0 ? -1 : 0;  // a key the window ignores
    }
  };
  return choose_node_by_sysop(ctx, text, h);
}

// Asks for the node (GET, SEND, poll): 1 chosen with its busy flag held, 0 the window
// ends (ESC, an unusable address), -1 busy.
int choose_node(Context& ctx, Popup& p, const std::string& prompt, int row, int col, int length, bool look_up,
                NetAddress& out) {
  // Taking the flag is the last step, so the earlier exits and retries leave nothing to release,
  // and out is written only on success. With look_up the row below the prompt is used as well.
  for (;;) {
    std::string text;
    if (p.input(row, col, text, length) != 0) return 0;
    if (choose_by_sysop(ctx, text) != 0) {
      // GET and SEND say so behind the text; the poll window asks again.
      if (look_up) {
        p.put(row, col + static_cast<int>(text.size()) + 1, ctx.msg(msg::kSystemNotFound));
        screen_flush(ctx);
        p.pause();
      }
      p.clear(row);
      p.put(row, 2, prompt);
      continue;
    }
    NetAddress a{};
    // Text that gives no address, or an address without an outbound directory, ends the window
    // instead of asking again.
    if (!parse_address_or_name(ctx, text, a) || !get_outbound_dir(ctx, a)) return 0;
    if (look_up) {
      // The lookup works on a copy, so the address that gets flagged and returned is the one that
      // was parsed.
      NetAddress probe = a;
      if (nodelist_lookup(ctx, probe, 0) == 1) {
        std::string line = format("%s, %s", format_address(ctx, a).c_str(), ctx.nodelist.current_node.name.c_str());
        p.clear(row + 1);
        p.put(row + 1, 2, line.substr(0, 47));
      } else {
        p.clear(row + 1);
        p.put(row + 1, 2, ctx.msg(msg::kSystemNotFound));
        const std::string q = format(ctx.msg(msg::kShouldIReallyUse), format_address(ctx, a).c_str());
        // Message, question and answer share one row with single blanks between them: a
        // 17-character message at column 2 puts the question at column 20.
        const int at = 2 + static_cast<int>(std::string(ctx.msg(msg::kSystemNotFound)).size()) + 1;
        p.put(row + 1, at, q);
        std::string answer;
        p.input(row + 1, at + static_cast<int>(q.size()) + 1, answer, 1);
        // An unlisted node is used only after an explicit yes; ESC, an empty answer or another
        // letter leads back to the address field.
        if (answer.empty() || answer[0] != yes_letter(ctx)) {
          p.clear(row);
          p.clear(row + 1);
          continue;
        }
      }
    }
    if (!take_flag(ctx, a)) {
      p.busy();
      return -1;
    }
    out = a;
    return 1;
  }
}

// The result of a window: something written, else a failure, else nothing asked.
int outcome(bool wrote, bool failed) { return wrote ? 1 : failed ? -1 : 0; }

// Works in two modes. With a selected node its flag is held until the window ends or the operator
// switches to another node; otherwise each request asks for a node and takes and releases that
// node's flag. The variable held records which case applies, so finish releases exactly what is
// still held.
int get_file_popup(Context& ctx, TextWindow& w, const NetAddress* selected) {
  Popup p(ctx, w, ctx.msg(msg::kGETFile));
  NetAddress node = selected ? *selected : NetAddress{};
  bool held = false;
  if (selected) {
    if (!take_flag(ctx, node)) {
      p.busy();
      return -1;
    }
    held = true;
  }
  bool ask_each = !selected, wrote = false, failed = false;
  const std::string prompt = ctx.msg(msg::kAddressGET);
  auto finish = [&] {
    if (held) release_flag(ctx, node);
    return outcome(wrote, failed);
  };
  for (;;) {
    for (int row = 1; row <= 7; ++row) p.clear(row);
    p.put(1, 2, prompt);
    if (!ask_each) p.put(1, 23, format_address(ctx, node));
    p.put(3, 2, ctx.msg(msg::kFilenameGetPasswordSizeFlavour));
    // A page takes three requests, on rows 4 to 6, and row 7 asks whether to go on.
    for (int n = 0; n < 3; ++n) {
      if (ask_each) {
        p.clear(1);
        p.clear(2);
        p.put(1, 2, prompt);
        const int r = choose_node(ctx, p, prompt, 1, 23, 46, true, node);
        // A busy node counts as a failure, but outcome puts a written request first: one request
        // written and then a busy node still gives 1.
        if (r <= 0) return r < 0 ? outcome(wrote, true) : finish();
        held = true;
      }
      const int row = 4 + n;
      std::string name, options, flavour;
      // ESC or an empty name ends the whole window, not just this line. Requests already entered
      // have been written by then and are kept.
      if (p.input(row, 2, name, 12) != 0) return finish();
      p.input(row, 18, options, 18);
      p.input(row, 37, flavour, 1);
      // Q as flavour drops this request only; the loop moves on to the next row.
      if (flavour != "Q") {
        const std::int16_t r = add_request_line(ctx, node, name, options, flavour);
        // Only 0 counts as written and only -2 as failed. Other results change neither, so they
        // can end as "nothing asked".
        wrote |= r == 0;
        failed |= r == -2;
      }
      if (ask_each) {
        release_flag(ctx, node);
        held = false;
      }
    }
    const std::string q = ctx.msg(msg::kMoreRequestsYNO);
    const char a = p.ask(7, 36, q);
    // 'O' is a fixed letter, unlike the translated yes. It gives up the selected node for good:
    // from the next page on, each request asks for its own address.
    if (a == 'O') {
      if (held) release_flag(ctx, node);
      held = false;
      ask_each = true;
    } else if (a != yes_letter(ctx)) {
      return finish();
    }
  }
}

// Same flag handling and two modes as get_file_popup, but with one file per round, so the question
// about more comes after each file.
int send_file_popup(Context& ctx, TextWindow& w, const NetAddress* selected) {
  Popup p(ctx, w, ctx.msg(msg::kSendFile));
  NetAddress node = selected ? *selected : NetAddress{};
  bool held = false;
  if (selected) {
    if (!take_flag(ctx, node)) {
      p.busy();
      return -1;
    }
    held = true;
  }
  bool ask_each = !selected, wrote = false, failed = false;
  auto finish = [&] {
    if (held) release_flag(ctx, node);
    return outcome(wrote, failed);
  };
  for (;;) {
    for (int row = 1; row <= 4; ++row) p.clear(row);
    p.put(1, 2, ctx.msg(msg::kAddressSend));
    if (ask_each) {
      const int r = choose_node(ctx, p, ctx.msg(msg::kAddressSend), 1, 22, 47, true, node);
      if (r <= 0) return r < 0 ? outcome(wrote, true) : finish();
      held = true;
    } else {
      p.put(1, 22, format_address(ctx, node));
    }
    // The first file matching what was typed (wildcards allowed), in its typed directory.
    std::string path;
    // Repeats until a file matches or the operator leaves the field. Leaving does not end the
    // window: path stays empty and the flavour question still follows.
    for (;;) {
      p.clear(2);
      p.put(2, 2, ctx.msg(msg::kFilenameSend));
      std::string typed;
      if (p.path_input(2, 22, typed, 47) != 0) break;
      FindEntry e;
      const bool found = find_file(e, typed, 0) == 0 && !e.name.empty();
      find_file(e, typed, 2);
      if (!found) continue;
      const std::size_t cut = typed.find_last_of('/');
      path = (cut == std::string::npos ? std::string() : typed.substr(0, cut + 1)) + e.name;
      // Blanks the field first, so a found name shorter than the typed pattern leaves no remains
      // behind it.
      p.put(2, 22, std::string(47, ' '));
      p.put(2, 22, path.substr(0, 47));
      break;
    }
    const std::string q = ctx.msg(msg::kCrashHoldDirectNormalQuit);
    p.clear(3);
    const char a = p.ask(3, 49, q);
    if (a != 'Q') {
      std::error_code ec;
      // A relative name would depend on the current directory of whoever reads the flow file
      // later, so the full path is stored. An empty path stays empty, the same form poll_popup
      // uses.
      const std::string full = path.empty() ? path : std::filesystem::absolute(path, ec).string();
      const std::int16_t r = add_to_flow_file(ctx, node, full, a ? std::string(1, a) : std::string());
      wrote |= r == 0;
      failed |= r == -2;
    }
    if (ask_each) {
      release_flag(ctx, node);
      held = false;
    }
    const char more = p.ask(4, 33, ctx.msg(msg::kMoreSendsYNO));
    if (more == 'O') {
      // Only a node given by the caller can still be held here, because an asked one was released
      // just above.
      if (held) release_flag(ctx, node);
      held = false;
      ask_each = true;
    } else if (more != yes_letter(ctx)) {
      return finish();
    }
  }
}

// A given node needs a confirmation; a typed one does not, and as look_up is off, it is not
// checked against the nodelist either.
int poll_popup(Context& ctx, TextWindow& w, const NetAddress* selected) {
  Popup p(ctx, w, ctx.msg(msg::kPollNode383));
  p.put(1, 2, ctx.msg(msg::kPoll));
  NetAddress node{};
  if (selected) {
    node = *selected;
    p.put(1, 8, format_address(ctx, node));
    if (!p.confirm(2)) return 0;
    if (!take_flag(ctx, node)) {
      p.busy();
      return -1;
    }
  } else {
    const int r = choose_node(ctx, p, ctx.msg(msg::kPoll), 1, 8, 40, false, node);
    if (r <= 0) return r;
  }
  // A poll is an entry with no file name and flavour C. The flag is released whatever the result.
  const std::int16_t r = add_to_flow_file(ctx, node, "", "C");
  release_flag(ctx, node);
  return r == 0 ? 1 : -1;
}

// Returns 0 only when the mail was killed, so cancelling, declining and failing all give -1,
// unlike the other windows, where 0 means nothing was asked.
int kill_popup(Context& ctx, TextWindow& w, const NetAddress* selected) {
  Popup p(ctx, w, ctx.msg(msg::kKillOutboundMail));
  const std::string prompt = ctx.msg(msg::kAddressKill);
  p.put(1, 2, prompt);
  const int col = 2 + static_cast<int>(prompt.size()) + 1;
  std::string text;
  if (selected) {
    text = format_address(ctx, *selected);
    p.put(1, col, text);
  } else if (p.input(1, col, text, 50) != 0) {
    return -1;
  }
  const std::string kill = ctx.msg(msg::kKillALLMail);
  const std::string sure = ctx.msg(msg::kAreYouSureYN);
  // Two messages are joined into one question, and the answer column follows from their combined
  // length.
  if (p.ask(2, 2 + static_cast<int>(kill.size() + sure.size()) + 1, kill + sure) != yes_letter(ctx)) return -1;
  return (selected ? kill_node_mail(ctx, *selected) : kill_node_mail(ctx, text)) == 0 ? 0 : -1;
}

// The common frame of the zoom window's own pop-ups: confirmed, the node's flag held
// while the change runs, and the last status line left readable.
int node_action(Context& ctx, const std::string& title, const NetAddress& node,
                const std::function<bool(Popup&)>& change) {
  // Confirmation comes before the flag, so a declined action never marks the node busy. The
  // closing pause comes after the release, so the node is free while the operator reads the last
  // status.
  return in_popup(ctx, 4, [&](TextWindow& w) {
    Popup p(ctx, w, title);
    if (!p.confirm(1)) return 0;
    if (!take_flag(ctx, node)) {
      p.busy();
      return 0;
    }
    const bool changed = change(p);
    release_flag(ctx, node);
    p.pause();
    return changed ? 1 : 0;
  });
}

int change_flavour_window(Context& ctx, const NetAddress& node, char letter) {
  const char* name = letter == 'C' ? "Crash" : letter == 'D' ? "Direct" : letter == 'H' ? "Hold" : "Normal";
  const std::string title = format(ctx.msg(msg::kChangeMail), format_address(ctx, node).c_str(), name);
  return node_action(ctx, title, node, [&](Popup& p) {
    // Normal mail is passed on as 'F', not 'N'; the letter N serves only the commands and the
    // title here.
    return change_node_flavour(ctx, node, letter == 'N' ? 'F' : letter, [&](const std::string& s) { p.status(s); });
  });
}

int stop_mail_window(Context& ctx, const NetAddress& node, bool stop) {
  const std::string title =
      format(ctx.msg(stop ? msg::kStopMail : msg::kDeleteCallCount), format_address(ctx, node).c_str());
  return node_action(ctx, title, node, [&](Popup& p) {
    bool changed = false;
    // The pattern also matches names that do not end in a digit, and those are left alone: ".$$3"
    // is removed, ".$$a" stays. A stop mark ends in 9, so resetting the count lifts it too.
    for (const std::string& f : node_files_matching(ctx, node, "$$?"))
      if (std::isdigit(static_cast<unsigned char>(f.back())) && remove_file(f)) changed = true;
    if (changed) p.status(ctx.msg(msg::kDeletedOldCallCount));
    // The mark must be created after the loop above, which would otherwise delete it again.
    if (stop) {
      // Its presence alone stops calls to the node.
      auto path = outbound_path_for_create(ctx, node, ".$$9");
      if (path && create_empty_file(*path)) {
        p.status(ctx.msg(msg::kMarkingNoSend));
        changed = true;
      } else {
        // Counters removed earlier still count as a change here, so the list is refreshed even
        // though the mark could not be made.
        p.status(ctx.msg(msg::kCantOpen5File));
      }
    }
    return changed;
  });
}

int delete_requests_window(Context& ctx, const NetAddress& node) {
  const std::string title = format(ctx.msg(msg::kDeleteRequests), format_address(ctx, node).c_str());
  return node_action(ctx, title, node, [&](Popup& p) {
    auto path = find_outbound_file(ctx, node, kRequestExt);
    // With no request file there is no status message, and the result says nothing changed.
    if (!path) return false;
    const bool deleted = remove_file(*path);
    p.status(ctx.msg(deleted ? msg::kRequestsDeleted : msg::kCantDeleteRequests));
    return deleted;
  });
}

// Does not use node_action because it needs two busy flags, the old node's and the new one's, for
// the whole move.
int change_destination_window(Context& ctx, const NetAddress& node) {
  return in_popup(ctx, 4, [&](TextWindow& w) {
    Popup p(ctx, w, ctx.msg(msg::kChangeDestination));
    p.put(1, 2, ctx.msg(msg::kNewAddress));
    std::string text;
    if (p.input(1, 18, text, 36) != 0) return 0;
    NetAddress to{};
    // An unusable address, or the node's own, closes the window before a flag is taken.
    if (!parse_address_or_name(ctx, text, to) || !get_outbound_dir(ctx, to) || same_address(to, node)) return 0;
    NetAddress probe = to;
    // A listed node's name replaces the typed text as a check before the confirmation. An unlisted
    // one is accepted as typed.
    if (nodelist_lookup(ctx, probe, 0) == 1) {
      p.clear(1);
      p.put(1, 2, format("Node: %-18.18s - %-20.20s", format_address(ctx, to).c_str(),
                         ctx.nodelist.current_node.name.c_str()));
    }
    if (!p.confirm(2)) return 0;
    if (!take_flag(ctx, node)) {
      p.busy();
      return 0;
    }
    if (!take_flag(ctx, to)) {
      // Both flags or neither: when the target is busy the source must be given back, or it would
      // stay marked busy.
      release_flag(ctx, node);
      p.busy();
      return 0;
    }
    const EditStatus status = [&](const std::string& s) { p.status(s); };
    move_node_files(ctx, node, to, "?LO", "mail attaches", status);
    move_node_files(ctx, node, to, "REQ", "request files", status);
    move_node_files(ctx, node, to, "?UT", "mail packets ", status);
    release_flag(ctx, to);
    release_flag(ctx, node);
    p.pause();
    // Reports a change whether or not files were found to move, so the zoom window rescans in
    // either case.
    return 1;
  });
}

// The zoom window's list and the positions it keeps between redraws.
class ZoomList {
 public:
  // Holds pointers into the cache's entries, so a list must not be used after a rescan; zoom_body
  // builds a new one on each pass.
  ZoomList(Context& ctx, TextWindow& w) : ctx_(ctx), w_(w) {
    // The 14 rows cover the borders, heading, help lines and space around them. On 25 rows the
    // page is 11 lines, at inner rows 2 to 12, with the help at rows 14 to 20. A tiny screen still
    // gets one line.
    page_ = std::max(1, ctx.screen.vs.rows - 14);
    for (OutboundCacheEntry& e : ctx.outbound.entries) entries_.push_back(&e);
  }
  bool empty() const { return entries_.empty(); }
  // Needs a list that is not empty; zoom_body checks this before the first use.
  const OutboundCacheEntry& selected() const { return *entries_[static_cast<std::size_t>(selected_)]; }
  int selected_row() const { return 2 + selected_ - first_; }

  void draw() {
    // A full repaint happens only when the page has scrolled. Otherwise just the old highlight is
    // set back to the list colour. The starting value -1 of drawn_first_ forces the repaint on the
    // first call.
    if (first_ != drawn_first_) {
      for (int r = 0; r < page_; ++r) {
        const int i = first_ + r;
        const std::string line = i < count() ? format_zoom_line(ctx_, *entries_[static_cast<std::size_t>(i)]) : "";
        window_goto(ctx_, w_, 2 + r, 0);
        window_cell_run_mode(ctx_, w_, ' ', color(ctx_, 3), w_.inner_width, false);
        window_puts_at(ctx_, w_, 2 + r, 0, line);
      }
    } else if (drawn_row_ >= 0) {
      window_goto(ctx_, w_, drawn_row_, 0);
      window_attr_run(ctx_, w_, color(ctx_, 3), w_.inner_width);
    }
    window_goto(ctx_, w_, selected_row(), 0);
    window_attr_run(ctx_, w_, color(ctx_, 6), std::min(78, w_.inner_width));
    drawn_first_ = first_;
    drawn_row_ = selected_row();
    screen_flush(ctx_);
  }

  // Keeps the selection inside the list and on the visible page; draw must follow to show the
  // move. With 30 entries and 11 to a page the last page starts at 19, so page down from first 11,
  // selected 16 gives 19 and 27, and once more gives 19 and 29.
  void move(int command) {
    const int last = count() - 1;
    const int last_page = std::max(0, count() - page_);
    switch (command) {
      case kUp:
        if (selected_ > 0) --selected_;
        if (selected_ < first_) first_ = selected_;
        break;
      case kDown:
        if (selected_ < last) ++selected_;
        // Scrolls just far enough to make the selection the bottom line: entry 11 on an 11-line
        // page starting at 0 moves the start to 1.
        if (selected_ >= first_ + page_) first_ = selected_ - page_ + 1;
        break;
      case kPageUp:
        first_ = std::max(0, first_ - page_);
        selected_ = std::max(0, selected_ - page_);
        break;
      case kPageDown:
        first_ = std::min(last_page, first_ + page_);
        selected_ = std::min(last, selected_ + page_);
        break;
      case kHome:
        first_ = selected_ = 0;
        break;
      case kEnd:
        first_ = last_page;
        selected_ = last;
        break;
      default:
        break;
    }
  }

 private:
  int count() const { return static_cast<int>(entries_.size()); }
  Context& ctx_;
  TextWindow& w_;
  std::vector<OutboundCacheEntry*> entries_;
  int page_ = 11;
  int first_ = 0, selected_ = 0;
  int drawn_first_ = -1, drawn_row_ = -1;
};

int zoom_body(Context& ctx, TextWindow& w) {
  frame_window(ctx, w, color(ctx, 3), color(ctx, 9));
  const std::string title = ctx.msg(msg::kZoomedPendingOutboundMail);
  // Centres the title over the outer width, so 30 characters in 80 columns start at column 25. A
  // title that is too long starts at 1, clear of the corner.
  window_goto_border(ctx, w, 0, std::max(1, (w.right - w.left + 1 - static_cast<int>(title.size())) / 2));
  window_puts_border(ctx, w, title);
  auto frame = [&] {
    window_scroll(ctx, w, 0);
    window_puts_at(ctx, w, 1, 0, ctx.msg(msg::kAddressFilesBytesAgeCalls));
    // The seven help lines are fetched by counting up from one message id, so those messages must
    // stay consecutive in the language file.
    for (int i = 0; i < 7; ++i)
      window_puts_at(ctx, w, w.inner_height - 7 + i, 1, ctx.msg(msg::kReaddressMailAltGGet.value + i));
  };
  auto please_wait = [&] {
    window_puts_at(ctx, w, 1, 2, ctx.msg(msg::kPleaseWait));
    screen_flush(ctx);
  };
  frame();
  // A pending rescan is done before the first list is built, so the window does not open on an
  // outdated cache.
  if (check_rescan_flag(ctx) == 1) {
    please_wait();
    rescan_outbound(ctx, false, false);
    show_alive(ctx);
  }
  for (;;) {
    frame();
    ZoomList list(ctx, w);
    if (list.empty()) {
      window_puts_at(ctx, w, 10, 10, ctx.msg(msg::kNothingOutboundArea));
      pause_for_key(ctx, 120);
      return 1;
    }
    list.draw();
    Timer idle = timer_set(ctx, 6000);
    bool changed = false;
    while (!changed) {
      // Waiting input on the line closes the window at once, as does the idle timer. Both are
      // tested before each key, but not while a pop-up is open.
      if (timer_expired(ctx, idle) || peek_byte(ctx) != -1) return 1;
      const int bound = read_bound_key(ctx);
      if (bound < 0) {
        give_time_slice(ctx);
        continue;
      }
      const std::uint16_t key = static_cast<std::uint16_t>(bound);
      // Restarts the idle time for each key, even one that does nothing, at half the span allowed
      // before the first key.
      idle = timer_set(ctx, 3000);
      if (key == ' ' || key == 0x1B || key == '\r') return 1;
      if ((key >> 8) != 0xFE) continue;
      const int n = key & 0xFF;
      // A copy, so the address handed to the pop-ups does not depend on the cache entry it came
      // from.
      const NetAddress node = list.selected().address;
      int r = 0;
      switch (n) {
        case kUp: case kDown: case kPageUp: case kPageDown: case kHome: case kEnd:
          list.move(n);
          list.draw();
          // Stays in the key loop: moving the selection changes no files, so no rescan is needed.
          continue;
        case kReaddress: r = change_destination_window(ctx, node); break;
        case kCrashAlt: case kCrash: r = change_flavour_window(ctx, node, 'C'); break;
        case kDirect: r = change_flavour_window(ctx, node, 'D'); break;
        case kHold: r = change_flavour_window(ctx, node, 'H'); break;
        case kNormal: r = change_flavour_window(ctx, node, 'N'); break;
        case kResetTries: r = stop_mail_window(ctx, node, false); break;
        case kStopMail: r = stop_mail_window(ctx, node, true); break;
        case kDeleteRequests: r = delete_requests_window(ctx, node); break;
        case kGet: r = get_file_window(ctx, &node); break;
        case kGetAsk: r = get_file_window(ctx, nullptr); break;
        case kSend: r = send_file_window(ctx, &node); break;
        case kSendAsk: r = send_file_window(ctx, nullptr); break;
        case kPoll: r = poll_node_window(ctx, &node); break;
        case kPollAsk: r = poll_node_window(ctx, nullptr); break;
        // The kill window answers 0 for success, so its result is turned round to fit the test
        // below, where only a positive value means a change.
        case kKill: case kKillAsk: r = kill_mail_window(ctx, &node) == 0 ? 1 : 0; break;
        default: continue;
      }
      if (r > 0) changed = true;
    }
    // The rescan makes the old list's pointers unusable, and the next pass starts with a new list,
    // its selection back at the first entry.
    please_wait();
    rescan_outbound(ctx, false, true);
  }
}

}  // namespace

std::string format_zoom_line(Context& ctx, const OutboundCacheEntry& e) {
  const std::int64_t now = ctx.clock.wall_seconds();
  // Whole days, so 200000 seconds show as 2. A time stamp in the future gives 0, and 999 is the
  // limit of the three-character column.
  const std::int64_t age = std::clamp<std::int64_t>((now - e.oldest) / 86400, 0, 999);
  const BadCallState bad = read_bad_call_counter(ctx, e.address);
  // The stored count is 32 bits; a damaged counter must not push the columns apart.
  const long calls = bad.digit < 0 ? 0 : std::clamp<std::int32_t>(bad.count, 0, 99999);
  const int digit = std::max(0, bad.digit);
  // Each flavour has its own position, so letters line up from row to row: hold plus requests
  // gives "H  R ".
  std::string flags = "     ";
  const std::uint8_t f = e.mail_flags;
  if (f & kMailHold) flags[0] = 'H';
  if (f & kMailNormal) flags[1] = 'N';
  if (f & kMailDirect) flags[2] = 'D';
  if (f & kMailRequest) flags[3] = 'R';
  if (f & kMailCrash) flags[4] = 'C';
  // Only one mark fits, and the first test that holds wins: an unlisted node shows '!' even if its
  // mail also failed. '-' remains when none applies.
  char mark = '-';
  if (e.status_flags & kStatusUnlisted) mark = '!';
  else if (f & kMailFailed) mark = 'x';
  else if (f & kMailStillHas) mark = '#';
  else if (f & kMailCallable) mark = '*';
  else if (e.status_flags & kStatusTooLittle) mark = '<';
  else if (e.status_flags & kStatusCost) mark = '$';
  // The address is both padded and cut to 34 characters, so a long one cannot shift the numbers to
  // its right.
  return format(" %-34s%4u %9lu %3lu %5ld %5d %5s%c ", format_address(ctx, e.address).substr(0, 34).c_str(),
                static_cast<unsigned>(e.file_count), static_cast<unsigned long>(e.total_bytes),
                static_cast<unsigned long>(age), calls, digit, flags.c_str(), mark);
}

bool outbound_zoom_window(Context& ctx) {
  const int rows = ctx.screen.vs.rows;
  // Starts at row 1 and is two rows lower than the screen, leaving the first and last rows
  // uncovered. The result of zoom_body is not used.
  run_in_popup(ctx, 1, 0, rows - 2, 80, [&](Context&, SavedRegion* r) {
    return r && r->window ? zoom_body(ctx, *r->window) : 0;
  });
  return true;
}

int get_file_window(Context& ctx, const NetAddress* selected) {
  // The height includes both borders: 9 gives the 7 inner rows the body clears and fills. A body
  // that needs another row needs a larger height here.
  return in_popup(ctx, 9, [&](TextWindow& w) { return get_file_popup(ctx, w, selected); });
}

int send_file_window(Context& ctx, const NetAddress* selected) {
  return in_popup(ctx, 6, [&](TextWindow& w) { return send_file_popup(ctx, w, selected); });
}

int poll_node_window(Context& ctx, const NetAddress* selected) {
  // A given node gets an extra row; both heights keep row 2 inside, where the confirmation and the
  // busy message go.
  return in_popup(ctx, selected ? 5 : 4, [&](TextWindow& w) { return poll_popup(ctx, w, selected); });
}

int kill_mail_window(Context& ctx, const NetAddress* selected) {
  // Passes -1 for the case without a window, because the usual 0 would claim that the mail was
  // killed.
  return in_popup(ctx, 4, [&](TextWindow& w) { return kill_popup(ctx, w, selected); }, -1);
}

// Only finds the address: no busy flag is taken and nothing is written, which is left to the
// caller.
int ask_poll_address(Context& ctx, NetAddress& out) {
  return in_popup(ctx, 4, [&](TextWindow& w) {
    Popup p(ctx, w, ctx.msg(msg::kPollNode355));
    p.put(1, 2, ctx.msg(msg::kPoll));
    std::string text;
    // Asks again when the sysop selection ends without a choice; ESC or an empty field leaves with
    // 0.
    do {
      text.clear();
      p.clear(1);
      p.put(1, 2, ctx.msg(msg::kPoll));
      if (p.input(1, 8, text, 40) != 0) return 0;
    } while (choose_by_sysop(ctx, text) != 0);
    return parse_address_or_name(ctx, text, out) != 0 ? 1 : 0;
  });
}

}  // namespace sv
