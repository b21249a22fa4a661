#pragma once
// Two transfer programs side by side for the benchmarks: each end a child process on one
// of two socket pairs, joined by a relay that counts the bytes of each direction, with
// the CPU time each child used.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

extern char** environ;

namespace sv::bench {

inline std::string random_payload(std::size_t n) {
  std::mt19937_64 rng(20);
  std::string s(n, '\0');
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    std::uint64_t v = rng();
    std::memcpy(&s[i], &v, 8);
  }
  return s;
}

// While it lives, this process and every process and thread it starts run on one core
// (as taskset pins them): the usual case of a busy machine, and of both ends of a
// session on one host.
class PinnedIf {
 public:
  explicit PinnedIf(bool pin) {
    if (!pin || ::sched_getaffinity(0, sizeof saved_, &saved_) != 0) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(::sched_getcpu(), &one);
    pinned_ = ::sched_setaffinity(0, sizeof one, &one) == 0;
  }
  ~PinnedIf() {
    if (pinned_) ::sched_setaffinity(0, sizeof saved_, &saved_);
  }
  PinnedIf(const PinnedIf&) = delete;
  PinnedIf& operator=(const PinnedIf&) = delete;

 private:
  cpu_set_t saved_{};
  bool pinned_ = false;
};

struct Child {
  pid_t pid = -1;
  double cpu = 0;
  int rc = -1;
};

// Runs a command in a directory with a socket as its standard input and output.
inline Child spawn_on(int fd, const std::string& dir, const std::vector<std::string>& argv) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fd, 0);
  posix_spawn_file_actions_adddup2(&fa, fd, 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  Child c;
  if (posix_spawnp(&c.pid, args[0], &fa, nullptr, args.data(), environ) != 0) c.pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return c;
}

inline void reap(Child& c) {
  int status = 0;
  rusage ru{};
  if (c.pid > 0 && ::wait4(c.pid, &status, 0, &ru) == c.pid) {
    c.cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
            static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    c.rc = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
}

struct Outcome {
  std::uint64_t to_receiver = 0, to_sender = 0;
  Child sender, receiver;
  bool identical = false;
  double wall_s = 0;  // from the spawn of both sides to the end of both
};

// sender_argv runs in send/, receiver_argv in recv/; the relay counts what passes.
inline Outcome run_pair(const std::string& root, const std::vector<std::string>& sender_argv,
                 const std::vector<std::string>& receiver_argv) {
  std::filesystem::remove_all(root + "/recv");
  std::filesystem::create_directories(root + "/recv");
  int s[2], r[2];
  ::socketpair(AF_UNIX, SOCK_STREAM, 0, s);
  ::socketpair(AF_UNIX, SOCK_STREAM, 0, r);
  Outcome o;
  const auto t0 = std::chrono::steady_clock::now();
  o.receiver = spawn_on(r[1], root + "/recv", receiver_argv);
  o.sender = spawn_on(s[1], root + "/send", sender_argv);
  ::close(s[1]);
  ::close(r[1]);
  // Relay until either side closes; a side that ends leaves the other a closed line.
  std::vector<char> buf(65536);
  pollfd p[2] = {{s[0], POLLIN, 0}, {r[0], POLLIN, 0}};
  bool open = true;
  while (open) {
    if (::poll(p, 2, 120000) <= 0) break;
    for (int i = 0; i < 2 && open; ++i) {
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(p[i].fd, buf.data(), buf.size());
      if (n <= 0) {
        open = false;
        break;
      }
      (i == 0 ? o.to_receiver : o.to_sender) += static_cast<std::uint64_t>(n);
      int to = p[1 - i].fd;
      for (ssize_t off = 0; off < n;) {
        ssize_t w = ::write(to, buf.data() + off, static_cast<std::size_t>(n - off));
        if (w <= 0) {
          open = false;
          break;
        }
        off += w;
      }
    }
  }
  ::close(s[0]);
  ::close(r[0]);
  reap(o.sender);
  reap(o.receiver);
  o.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  o.identical = ::system(("cmp -s " + root + "/send/data.bin " + root + "/recv/data.bin").c_str()) == 0;
  return o;
}

}  // namespace sv::bench
