// The stdio backend: a call that already stands on standard input and output. Run in a
// child whose standard input and output are one end of a socket pair.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "core/context.h"
#include "core/line/serial.h"
#include "platform/process.h"

namespace sv {
namespace {

using Steady = std::chrono::steady_clock;

// The child's mailer: its standard input and output are the socket, its line is stdio.
struct StdioChild {
  explicit StdioChild(int fd) {
    ::dup2(fd, STDIN_FILENO);
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
  }
  bool open() {
    if (fossil_init(ctx, 0, 6000) != kDriverPresent) return false;
    fossil_get_info(ctx);
    return true;
  }
  RealClock clock;
  Environment env = Environment::from_list({"SORVATH_PORT1=stdio"});
  FakeProcessRunner runner;
  MemoryConsoleOut out;
  Context ctx{clock, env, runner, out};
};

int child_side(int fd) {
  StdioChild child(fd);
  Context& ctx = child.ctx;
  if (!child.open()) return 10;
  if (!line_has_carrier(ctx)) return 11;
  std::string got;
  auto end = Steady::now() + std::chrono::seconds(30);
  while (got != "ping" && Steady::now() < end) {
    int c = timed_read_byte(ctx, 1);
    if (c >= 0) got.push_back(static_cast<char>(c));
  }
  if (got != "ping") return 12;
  for (char c : std::string("pong")) send_byte(ctx, static_cast<std::uint8_t>(c));
  // End of file on standard input is the end of the call.
  while (line_has_carrier(ctx) && Steady::now() < end) {
    if (timed_read_byte(ctx, 1) >= 0) return 13;
  }
  if (line_has_carrier(ctx)) return 14;
  fossil_deinit(ctx);
  return 0;
}

// A child process whose line is one end of a socket pair; ours is the other end.
struct LineChild {
  pid_t pid = -1;
  int ours = -1;
  explicit LineChild(int (*body)(int)) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return;
    std::fflush(nullptr);
    pid = ::fork();
    if (pid == 0) {
      ::close(sv[0]);
      ::_exit(body(sv[1]));
    }
    ::close(sv[1]);
    ours = sv[0];
  }
  // The child's exit code once it ended, -1 when it did not end normally.
  int wait() {
    int status = 0;
    const bool ended = ::waitpid(pid, &status, 0) == pid;
    ::close(ours);
    return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

TEST(StdioLine, CarriesTheCallUntilEndOfFile) {
  LineChild child(child_side);
  ASSERT_GE(child.pid, 0);
  ASSERT_EQ(::write(child.ours, "ping", 4), 4);
  std::string got;
  char buf[16];
  while (got.size() < 4) {
    ssize_t n = ::read(child.ours, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(got, "pong");
  ::shutdown(child.ours, SHUT_WR);
  EXPECT_EQ(child.wait(), 0);
}

// What the far side has not read yet is on its way, not a full transmit buffer: a sender
// that waited for it to be read would sleep while the pipe or socket still takes bytes.
int child_with_unread_output(int fd) {
  StdioChild child(fd);
  Context& ctx = child.ctx;
  if (!child.open()) return 10;
  const std::string block(16384, 'x');
  fossil_block_write(ctx, reinterpret_cast<const std::uint8_t*>(block.data()), block.size(), true);
  // The socket took all of it; nobody has read it.
  const int room = static_cast<int>(output_room(ctx));
  fossil_deinit(ctx);
  return room >= 4000 ? 0 : 20;
}

TEST(StdioLine, BytesTheFarSideHasNotReadLeaveTheTransmitBufferFree) {
  LineChild child(child_with_unread_output);
  ASSERT_GE(child.pid, 0);
  EXPECT_EQ(child.wait(), 0) << "20: the unread bytes were counted as a full buffer";
}

}  // namespace
}  // namespace sv
