// Opens a line by its port description and runs a short script on it, for interop tests
// and for trying a line by hand. Not installed.
//
//   port_tool PORT STEP...
//
// PORT is a port description as SORVATH_PORT1 takes it (/dev/ttyUSB0, tcp:listen=...,
// tcp:dial, stdio). Steps run in order:
//   send:TEXT      send TEXT (\r \n \t \\ \xHH understood)
//   at:CMD         send CMD and CR, then wait for OK, CONNECT, ERROR, NO CARRIER or BUSY
//   expect:TEXT    wait until TEXT has been received
//   carrier        wait for the carrier
//   nocarrier      wait until the carrier is gone
//   dtr:0 / dtr:1  lower or raise DTR
//   file:PATH      send the bytes of a file
//   save:N:PATH    receive N bytes into a file
//   cat            copy received bytes to standard output until the carrier is gone
//   wait:S         set the time-out of the following waits in seconds (default 30)
// The listening address (for tcp:listen=HOST:0) is printed first as "address HOST:PORT".
// Exit code 0 when every step worked, else the 1-based number of the failing step.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "core/context.h"
#include "core/ctrl_c.h"
#include "core/line/serial.h"
#include "platform/process.h"

namespace {

using namespace sv;

std::string unescape(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 >= s.size()) {
      out.push_back(s[i]);
      continue;
    }
    char c = s[++i];
    if (c == 'r') out.push_back('\r');
    else if (c == 'n') out.push_back('\n');
    else if (c == 't') out.push_back('\t');
    else if (c == 'x' && i + 2 < s.size()) {
      out.push_back(static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else out.push_back(c);
  }
  return out;
}

struct Tool {
  Context& ctx;
  int wait_s = 30;
  std::string seen;

  bool timed_out(std::int64_t start) { return ctx.clock.monotonic_ms() - start > wait_s * 1000LL; }
  void take() {
    while (peek_byte(ctx) >= 0) {
      int c = read_byte(ctx);
      seen.push_back(static_cast<char>(c));
      std::fputc(c, stderr);
    }
  }
  void send(const std::string& s) {
    fossil_block_write(ctx, reinterpret_cast<const std::uint8_t*>(s.data()), s.size(), false);
  }
  bool expect_any(std::initializer_list<const char*> texts, std::string* which) {
    std::int64_t start = ctx.clock.monotonic_ms();
    for (;;) {
      take();
      for (const char* t : texts) {
        std::size_t at = seen.find(t);
        if (at != std::string::npos) {
          if (which) *which = t;
          seen.erase(0, at + std::strlen(t));
          return true;
        }
      }
      if (timed_out(start)) return false;
      give_time_slice(ctx);
    }
  }
  bool wait_carrier(bool want) {
    std::int64_t start = ctx.clock.monotonic_ms();
    while (line_has_carrier(ctx) != want) {
      take();
      if (timed_out(start)) return false;
      give_time_slice(ctx);
    }
    return true;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: port_tool PORT STEP...\n");
    return 255;
  }
  install_signal_handlers();
  RealClock clock;
  Environment env = Environment::from_process();
  env.set("SORVATH_PORT1", argv[1]);
  PosixProcessRunner runner;
  StdConsoleOut out;
  Context ctx(clock, env, runner, out);
  if (fossil_init(ctx, 0, 6000) != kDriverPresent) {
    std::fprintf(stderr, "port_tool: %s\n", ctx.serial.driver.last_error().c_str());
    return 255;
  }
  fossil_get_info(ctx);
  if (auto* b = ctx.serial.driver.backend(); b && !b->local_address().empty())
    std::printf("address %s\n", b->local_address().c_str());
  std::fflush(stdout);
  Tool t{ctx, 30, {}};
  for (int i = 2; i < argc; ++i) {
    std::string step = argv[i];
    std::size_t colon = step.find(':');
    std::string verb = step.substr(0, colon);
    std::string arg = colon == std::string::npos ? std::string() : step.substr(colon + 1);
    bool ok = true;
    if (verb == "send") {
      t.send(unescape(arg));
    } else if (verb == "at") {
      t.send(unescape(arg) + "\r");
      std::string which;
      ok = t.expect_any({"OK\r\n", "CONNECT", "ERROR", "NO CARRIER", "BUSY", "NO ANSWER"}, &which);
      if (ok) std::printf("result %s\n", which.substr(0, which.find('\r')).c_str());
    } else if (verb == "expect") {
      std::string text = unescape(arg);
      ok = t.expect_any({text.c_str()}, nullptr);
    } else if (verb == "carrier") {
      ok = t.wait_carrier(true);
    } else if (verb == "nocarrier") {
      ok = t.wait_carrier(false);
    } else if (verb == "dtr") {
      fossil_request(ctx, 0x06, arg == "0" ? 0 : 1);
    } else if (verb == "file") {
      std::ifstream f(arg, std::ios::binary);
      std::string data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      ok = static_cast<bool>(f) || f.eof();
      if (ok) t.send(data);
    } else if (verb == "save") {
      std::size_t c2 = arg.find(':');
      std::size_t n = std::stoul(arg.substr(0, c2));
      std::string data;
      std::int64_t start = clock.monotonic_ms();
      while (data.size() < n && !t.timed_out(start)) {
        int c = timed_read_byte(ctx, 1);
        if (c >= 0) data.push_back(static_cast<char>(c));
        else if (!line_has_carrier(ctx)) break;
      }
      std::ofstream f(arg.substr(c2 + 1), std::ios::binary);
      f.write(data.data(), static_cast<std::streamsize>(data.size()));
      ok = data.size() == n && static_cast<bool>(f);
    } else if (verb == "cat") {
      while (line_has_carrier(ctx) || peek_byte(ctx) >= 0) {
        int c = peek_byte(ctx) >= 0 ? read_byte(ctx) : -1;
        if (c >= 0) std::fputc(c, stdout);
        else give_time_slice(ctx);
      }
      std::fflush(stdout);
    } else if (verb == "wait") {
      t.wait_s = std::stoi(arg);
    } else {
      std::fprintf(stderr, "port_tool: unknown step \"%s\"\n", step.c_str());
      ok = false;
    }
    std::fflush(stdout);
    if (!ok) {
      std::fprintf(stderr, "port_tool: step %d (%s) failed\n", i - 1, step.c_str());
      fossil_deinit(ctx);
      return i - 1;
    }
  }
  flush_send_buffer(ctx);
  // Let queued output leave before the line closes.
  std::int64_t start = clock.monotonic_ms();
  while (!(line_status(ctx) & kStatusTxEmpty) && clock.monotonic_ms() - start < 10000) give_time_slice(ctx);
  fossil_deinit(ctx);
  return 0;
}
