#pragma once
// The engine that runs a handshake or transfer machine written as a table of states:
// row 0 Init, row 1 End, working states from 2; a handler returns the next state, and 0
// or a negative value ends the run. Each machine names its states with a plain enum and
// its table is checked at compile time so every row stands at its own number.
#include <array>
#include <cstddef>
#include <cstdint>

#include "core/log/log.h"

namespace sv {

struct Context;

// The first field of every machine's context record.
struct MachineContext {
  std::int32_t state = 0;
};

// A handler returned a state its table does not have: the run ends with this result.
inline constexpr std::int16_t kStateOutOfTable = -32768;

template <class C>
struct StateEntry {
  int number;  // the row this entry must stand at
  const char* name;
  std::int16_t (*handler)(C&);
};

// True when every row stands at its own number (use in a static_assert).
template <class C, std::size_t N>
constexpr bool rows_in_order(const std::array<StateEntry<C>, N>& table) {
  if (N < 2) return false;
  for (std::size_t i = 0; i < N; ++i)
    if (table[i].number != static_cast<int>(i))
      return false;
  return true;
}

namespace detail {
void machine_log_state(Context& ctx, const char* fmt, long value);
void machine_log_name(Context& ctx, const char* name);
void machine_log_out_of_table(Context& ctx, const char* init_name, long state);
}  // namespace detail

// C must begin with a MachineContext named `base` (so the engine can reach its state)
// and hold the Context the machine works on as `ctx`.
template <class C, std::size_t N>
std::int16_t run_state_machine(const std::array<StateEntry<C>, N>& table, C& context, std::int16_t start) {
  Context& ctx = *context.ctx;
  context.base.state = start;
  detail::machine_log_state(ctx, ">Entering State Machine with state %d", start);
  std::int16_t s = table[0].handler(context);
  detail::machine_log_state(ctx, ">State after init = %d", s);
  bool out_of_table = false;
  while (s > 0) {
    if (static_cast<std::size_t>(s) >= N) {
      detail::machine_log_out_of_table(ctx, table[0].name, s);
      s = kStateOutOfTable;
      out_of_table = true;
      break;
    }
    detail::machine_log_name(ctx, table[static_cast<std::size_t>(s)].name);
    s = table[static_cast<std::size_t>(s)].handler(context);
  }
  detail::machine_log_state(ctx, ">Out of state machine with state = %d", s);
  context.base.state = s;
  std::int16_t r = table[1].handler(context);
  detail::machine_log_state(ctx, ">Exiting after state end with state = %d", r);
  return out_of_table ? kStateOutOfTable : r;
}

}  // namespace sv
