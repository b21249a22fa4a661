#pragma once
// One end of a transfer in our driver tool and an independent peer on the other, over a
// fresh pseudo-terminal pair per run, for the interop tests; files compared with cmp.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "tests/support/test_context.h"

extern char** environ;

namespace sv::test {

inline const std::string kTool = SV_BINARY_DIR "/xfer_tool";
inline const std::string kMessages = SV_SOURCE_DIR "/svutil/lang/english.txt";

inline bool have(const char* program) { return ::access(program, X_OK) == 0; }

inline pid_t spawn_shell(const std::string& command) {
  pid_t pid = -1;
  const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
  if (::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) return -1;
  return pid;
}

inline int wait_rc(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

inline int run(const std::string& command) { return wait_rc(spawn_shell(command)); }

inline std::string quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

inline void write_random(const std::string& path, std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string data(n, '\0');
  for (auto& c : data) c = static_cast<char>(rng());
  std::ofstream(path, std::ios::binary) << data;
}

inline bool same_file(const std::string& a, const std::string& b) {
  return run("cmp -s " + quote(a) + " " + quote(b)) == 0;
}

// One run: a fresh pty pair, a receiver started first, then the sender; both bounded.
class PtyRun {
 public:
  explicit PtyRun(const test::TempDir& dir) : dir_(dir) {
    a_ = dir / "pty-a";
    b_ = dir / "pty-b";
    socat_ = spawn_shell("exec socat pty,raw,echo=0,link=" + quote(a_) + " pty,raw,echo=0,link=" + quote(b_));
    for (int i = 0; i < 200 && (::access(a_.c_str(), F_OK) != 0 || ::access(b_.c_str(), F_OK) != 0); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~PtyRun() { close(); }
  // Ends the pair: a peer still waiting on its end sees the line go.
  void close() {
    if (socat_ > 0) {
      ::kill(socat_, SIGTERM);
      wait_rc(socat_);
    }
    socat_ = -1;
  }
  // lrzsz on one end (in its directory), the tool on the other.
  pid_t peer(const std::string& cwd, const std::string& command, bool on_a) {
    const std::string& p = on_a ? a_ : b_;
    return spawn_shell("cd " + quote(cwd) + " && " + env_ + "exec timeout 120 " + command + " <" + quote(p) + " >" + quote(p) +
                       " 2>>" + quote(dir_ / "peer.err"));
  }
  pid_t tool(const std::string& options, const std::string& end, bool on_a) {
    const std::string& p = on_a ? a_ : b_;
    return spawn_shell(env_ + "exec timeout 120 " + quote(kTool) + " --messages " + quote(kMessages) + " --log " +
                       quote(dir_ / "sv.log") + " " + options + " " + quote(p + ",carrier=always") + " " + end +
                       " 2>>" + quote(dir_ / "tool.err"));
  }
  std::string log() const { return dir_.read("sv.log") + dir_.read("tool.err") + dir_.read("peer.err"); }
  // Assignments put before both programs (a time zone, say).
  std::string env_;

 private:
  const test::TempDir& dir_;
  std::string a_, b_;
  pid_t socat_ = -1;
};

}  // namespace sv::test
