#pragma once
// What terminal mode and the phone list keep for the whole run, and where terminal mode
// reaches the transfer protocols of the session layer.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/mailer/terminal_screen.h"
#include "core/screen/virtual_screen.h"

namespace sv {

struct Context;

inline constexpr std::size_t kPhoneListEntries = 10;
inline constexpr std::size_t kPhoneEntryMax = 35;

struct TerminalHooks {
  // The transfers of terminal mode by protocol letter (X, Y, Z, T, S, H, or an external
  // protocol's menu letter with external set). 1 when everything went well.
  std::function<int(Context&, const std::string& name, std::uint8_t letter, bool external)> receive_files;
  std::function<int(Context&, const std::string& path, std::uint8_t letter, bool external)> send_files;
};

struct TerminalState {
  // The phone list: up to ten texts of at most 35 characters.
  std::array<std::optional<std::string>, kPhoneListEntries> phone_list{};
  // The set (1 to 10) last loaded or saved, 0 none.
  std::int16_t last_set = 0;

  // The screen while terminal mode runs; active while it owns the console.
  TerminalScreen screen;
  bool active = false;
  // Terminal mode opened the display itself (and closes it when it leaves), and what the
  // screen held before it.
  bool opened_display = false;
  std::unique_ptr<SavedRegion> under;

  TerminalHooks hooks;
};

}  // namespace sv
