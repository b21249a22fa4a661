#pragma once
// The chat of a Hydra session: the two operators type to each other through device
// packets to "CON" beside the file data. The keyboard check runs on every poll of the
// packet reader; it also gives the operator Escape to abort the transfer.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/screen/virtual_screen.h"

namespace sv {

struct Context;
struct HydraSession;

// Chat states: the session has not negotiated yet, DEV was not negotiated, possible but
// closed, over; a positive state is the time (seconds) at which an open chat closes.
inline constexpr std::int32_t kChatBeforeInit = -1;
inline constexpr std::int32_t kChatImpossible = -2;
inline constexpr std::int32_t kChatPossible = 0;
inline constexpr std::int32_t kChatOver = -3;
inline constexpr int kChatIdleSeconds = 60;
inline constexpr int kChatWarnSeconds = 10;
inline constexpr std::size_t kChatTypedMax = 256;

struct HydraChat {
  std::int32_t state = kChatBeforeInit;
  std::int32_t last_seen = 0;
  bool open = false;
  std::unique_ptr<TextWindow> local, remote, activity;
  // The recent-activity window the chat's smaller one stands in for.
  std::unique_ptr<TextWindow> saved_activity;
  std::array<std::string, 2> typed;
  int current = 0;
  bool warned = false;
  // The remote's sysop, for the remote window's title.
  std::string remote_sysop;
};

void hydra_chat_reset(HydraChat& chat);
// The timers and every key waiting; true when Escape was pressed.
bool hydra_chat_keys(Context& ctx, HydraChat& chat, HydraSession& s);
// Text of the remote's CON packets: into the remote window, or the log without it.
void hydra_chat_show(Context& ctx, HydraChat& chat, std::string_view text);
bool hydra_chat_open(Context& ctx, HydraChat& chat, HydraSession& s);
void hydra_chat_close(Context& ctx, HydraChat& chat, HydraSession* s);
// The chat's keyboard and the CON device bound into a Hydra session.
void hydra_chat_attach(HydraChat& chat, HydraSession& s);

}  // namespace sv
