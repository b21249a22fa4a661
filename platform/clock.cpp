/*
 * Reads the system's monotonic and real-time clocks, waits on descriptors, sleeps, and converts
 * between epoch seconds and local calendar time.
 */
#include "platform/clock.h"

#include <time.h>

namespace sv {

std::tm Clock::local_time_of(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

std::tm Clock::local_time() { return local_time_of(wall_seconds()); }

std::int64_t RealClock::monotonic_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

// Seconds and hundredths come from the same clock, so a stamp never shows the previous
// second beside the new second's hundredths.
std::time_t RealClock::wall_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec;
}

int RealClock::wall_centis() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  // Division drops the remainder, so the result stays within 0 to 99: 987,654,321 ns gives 98.
  return static_cast<int>(ts.tv_nsec / 10'000'000);
}

WallTime RealClock::wall_now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return {ts.tv_sec, static_cast<int>(ts.tv_nsec / 10'000'000)};
}

int Clock::wait_ready(pollfd* fds, std::size_t n, int timeout_ms) {
  const int r = ::poll(fds, n, timeout_ms);
  // A failed poll, such as one interrupted by a signal, counts as nothing ready.
  return r > 0 ? r : 0;
}

void RealClock::sleep_ms(int ms) {
  if (ms <= 0) return;
  timespec ts{ms / 1000, static_cast<long>(ms % 1000) * 1'000'000};
  // An interrupted nanosleep leaves the unslept time in ts, so the loop resumes with the rest.
  while (nanosleep(&ts, &ts) != 0) {
  }
}

void FakeClock::set_local(int year, int month, int day, int hour, int minute, int second) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // -1 leaves it to mktime to decide whether daylight saving applies.
  tm.tm_isdst = -1;
  set_wall(mktime(&tm));
}

}  // namespace sv
