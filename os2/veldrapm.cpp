#include "os2/veldrapm.h"

#include <cstdint>
#include <cstdio>

#include "core/text.h"

namespace sv {

namespace {

// A whole argument read as a number (blanks before it and a sign allowed); anything else
// (empty, trailing text, a value out of range) is no number, so a parameter like "10x" is
// treated as missing rather than half-read.
constexpr DecimalRules kWholeNumber{.max = 0x100000000u, .blanks = true, .sign = true, .whole = true};

bool read_signed(const std::string& s, std::int32_t& out) {
  const Decimal d = read_decimal(s, kWholeNumber);
  if (!d.ok || d.value < INT32_MIN || d.value > INT32_MAX) return false;
  out = static_cast<std::int32_t>(d.value);
  return true;
}

bool read_unsigned(const std::string& s, std::uint32_t& out) {
  const Decimal d = read_decimal(s, kWholeNumber);
  if (!d.ok || d.negative || d.value > static_cast<std::int64_t>(UINT32_MAX)) return false;
  out = static_cast<std::uint32_t>(d.value);
  return true;
}

enum class Act { kMinimize, kMaximize, kRestore, kMove, kSize, kHide, kShow, kFlashOn, kFlashOff,
                 kActivate, kDeactivate, kTop, kBottom, kSleep };

struct ActionWord {
  const char* word;
  Act act;
};

// Compared in this order, without regard to case.
constexpr ActionWord kActions[] = {
    {"MINIMIZE", Act::kMinimize}, {"MAXIMIZE", Act::kMaximize},   {"RESTORE", Act::kRestore},
    {"MOVE", Act::kMove},         {"SIZE", Act::kSize},           {"HIDE", Act::kHide},
    {"SHOW", Act::kShow},         {"FLASHON", Act::kFlashOn},     {"FLASHOFF", Act::kFlashOff},
    {"ACTIVATE", Act::kActivate}, {"DEACTIVATE", Act::kDeactivate}, {"TOP", Act::kTop},
    {"BOTTOM", Act::kBottom},     {"SLEEP", Act::kSleep},
};

// The error box holds 256 characters; a longer unknown word is cut to fit.
std::string invalid_action_text(const std::string& word) {
  char buf[256];
  std::snprintf(buf, sizeof buf, "Invalid action [%.227s] specified.", word.c_str());
  return buf;
}

}  // namespace

int veldrapm_run(const std::vector<std::string>& argv, WindowSystem& w) {
  if (argv.size() < 3) {
    w.message_box(kVeldrapmTitle,
                  "This program is meant to be called by VELDRA.EXE.  Run VELDRA with no "
                  "parameters for a list of options.");
    return 0;
  }
  if (argv[1].empty()) return 0;  // no window: nothing to act on

  for (std::size_t i = 2; i < argv.size(); ++i) {
    const std::string& word = argv[i];
    const ActionWord* hit = nullptr;
    for (const auto& a : kActions)
      if (iequal(word, a.word)) { hit = &a; break; }
    if (!hit) {
      w.message_box(kVeldrapmTitle, invalid_action_text(word));
      return 0;
    }
    const std::size_t left = argv.size() - i - 1;
    switch (hit->act) {
      case Act::kMinimize: w.minimize(); break;
      case Act::kMaximize: w.maximize(); break;
      case Act::kRestore: w.restore(); break;
      case Act::kMove: {
        std::int32_t x = 0, y = 0;
        if (left < 2 || !read_signed(argv[i + 1], x) || !read_signed(argv[i + 2], y)) {
          w.message_box(kVeldrapmTitle, "Supply horizontal and vertical positions.");
          return 0;
        }
        i += 2;
        const WindowRect pos = w.query_position();
        // The positions given count from the bottom-left corner of the screen; the window
        // system counts from the top, so y is turned over where the heights are known.
        const std::int32_t screen = w.screen_height();
        std::int32_t top = y;
        if (screen > 0) top = screen - y - pos.cy;
        w.move(x, top, pos.cx, pos.cy);
        break;
      }
      case Act::kSize: {
        std::int32_t cx = 0, cy = 0;
        if (left < 2 || !read_signed(argv[i + 1], cx) || !read_signed(argv[i + 2], cy)) {
          w.message_box(kVeldrapmTitle, "Supply horizontal and vertical sizes.");
          return 0;
        }
        i += 2;
        w.size(cx, cy);
        break;
      }
      case Act::kHide: w.hide(); break;
      case Act::kShow: w.show(); break;
      case Act::kFlashOn: w.flash(true); break;
      case Act::kFlashOff: w.flash(false); break;
      case Act::kActivate: w.activate(); break;
      case Act::kDeactivate: w.deactivate(); break;
      case Act::kTop: w.top(); break;
      case Act::kBottom: w.bottom(); break;
      case Act::kSleep: {
        std::uint32_t ms = 0;
        if (left < 1 || !read_unsigned(argv[i + 1], ms)) {
          w.message_box(kVeldrapmTitle, "Supply delay in milliseconds.");
          return 0;
        }
        i += 1;
        w.sleep_ms(ms);
        break;
      }
    }
  }
  return 0;
}

}  // namespace sv
