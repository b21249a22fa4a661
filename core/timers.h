#pragma once
// Timers, pauses and waits. Every wait polls and performs the idle step on each pass.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace sv {

struct Context;

// A deadline on the monotonic clock. timer_set takes hundredths of a second (at most
// 655.35 s, as the callers give it); an expired timer stays expired.
using Timer = std::int64_t;
Timer timer_set(Context& ctx, std::uint32_t hundredths);
bool timer_expired(Context& ctx, Timer t);
// A deadline of any length (an interval the sysop configured in seconds or minutes).
Timer timer_after_ms(Context& ctx, std::int64_t ms);

struct IdleState {
  // Descriptors the idle step watches (the line, the keyboard, listening sockets).
  struct Watched {
    int fd;
    short events;
    // Called when a poll finds the descriptor ready; the owner takes what is there, so
    // a descriptor with a taker ends the slice at once.
    std::function<void(Context&, short revents)> on_ready;
  };
  std::vector<Watched> watched;
  // Whether a received byte waits on the line; the serial layer sets it.
  std::function<bool(Context&)> byte_waiting;
  // The environment that receives the rest of each time slice.
  std::string multitasker_name;
  // Whether all that may end a wait shows on the watched descriptors (the serial layer
  // sets it for a line that wakes a poll): then a wait with a deadline sleeps up to it.
  // Otherwise every step is a short slice, since a line in memory wakes nobody.
  bool sleeps_on_descriptors = false;
  // Idle steps performed (tests and the idle probe read it).
  std::uint64_t slices = 0;
};

// The layers that own a descriptor register it for the idle step and take it back
// before they close it. events as the platform's wait takes them (0x001, data to read,
// by default).
void watch_fd(Context& ctx, int fd, short events = 0x001,
              std::function<void(Context&, short revents)> on_ready = {});
void unwatch_fd(Context& ctx, int fd);

// The local clock as hour, minute, second and hundredths.
void read_clock(Context& ctx, int& hour, int& minute, int& second, int& hundredths);

// The idle step of every wait: flush the log when due, then give up the processor for
// about 10 ms while watching the line, the keyboard and any listening socket.
void give_time_slice(Context& ctx);
// The idle step of a wait that knows when it ends: sleeps until a watched descriptor is
// ready or the deadline comes (a second at most), so an idle wait wakes only when
// something happens.
void give_time_slice_until(Context& ctx, Timer deadline);

// Waits n tenths of a second with the idle step.
void pause_tenths(Context& ctx, unsigned n);
// Waits up to n seconds, or until a received byte waits on the line.
void wait_seconds_or_byte(Context& ctx, unsigned n);

// Chooses where the rest of a time slice goes: here always the platform's wait, named
// "None".
void select_multitasker(Context& ctx);

// Forces a file's data to disk. 0, or 1 when it fails.
int handle_commit(int fd);

}  // namespace sv
