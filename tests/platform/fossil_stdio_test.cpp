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

TEST(StdioLine, CarriesTheCallUntilEndOfFile) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  std::fflush(nullptr);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(sv[0]);
    ::_exit(child_side(sv[1]));
  }
  ::close(sv[1]);
  ASSERT_EQ(::write(sv[0], "ping", 4), 4);
  std::string got;
  char buf[16];
  while (got.size() < 4) {
    ssize_t n = ::read(sv[0], buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(got, "pong");
  ::shutdown(sv[0], SHUT_WR);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ::close(sv[0]);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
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
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  std::fflush(nullptr);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(sv[0]);
    ::_exit(child_with_unread_output(sv[1]));
  }
  ::close(sv[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ::close(sv[0]);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "20: the unread bytes were counted as a full buffer";
}

}  // namespace
}  // namespace sv
