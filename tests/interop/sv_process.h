#pragma once
// The real mailer started as a sysop starts it, in its system directory, on a line the
// test names (a pseudo-terminal a scripted modem holds), with its output in files; and
// the small waits the tests around it need.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/interop/ifcico_peer.h"

namespace sv::test {

inline std::string file_text(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Polls until the condition holds or the seconds are over.
template <class F>
bool within_seconds(int seconds, F f) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return f();
}

// A shell command started beside the test; its pid.
inline pid_t start_shell(const std::string& command) {
  pid_t pid = -1;
  const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
  if (::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) return -1;
  return pid;
}

inline int wait_status(pid_t pid) {
  int status = 0;
  if (pid <= 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

inline int run_shell(const std::string& command) { return wait_status(start_shell(command)); }

class SvProcess {
 public:
  // env: NAME=value assignments beside TASK=1 and TERM=dumb; args: its command-line words.
  SvProcess(const std::string& dir, const std::vector<std::string>& env, std::vector<std::string> args = {})
      : dir_(dir) {
    pid_ = ::fork();
    if (pid_ != 0) return;
    if (::chdir(dir.c_str()) != 0) ::_exit(120);
    if (!std::freopen("/dev/null", "r", stdin) || !std::freopen((dir + "/out.txt").c_str(), "w", stdout) ||
        !std::freopen((dir + "/err.txt").c_str(), "w", stderr))
      ::_exit(122);
    ::setenv("TASK", "1", 1);
    ::setenv("TERM", "dumb", 1);
    for (const std::string& e : env) {
      const auto eq = e.find('=');
      ::setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
    }
    std::vector<char*> argv{const_cast<char*>("sv")};
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(SV_BINARY_DIR "/sv", argv.data());
    ::_exit(121);
  }
  ~SvProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  SvProcess(const SvProcess&) = delete;
  SvProcess& operator=(const SvProcess&) = delete;

  std::string log() const { return file_text(dir_ + "/SORVATH.LOG"); }
  // What it wrote to its terminal.
  std::string screen() const { return file_text(dir_ + "/out.txt") + file_text(dir_ + "/err.txt"); }
  // The exit code, or -1 when it has not ended within the seconds.
  int wait_exit(int seconds) {
    int status = 0;
    if (!within_seconds(seconds, [&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; })) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
  }

 private:
  std::string dir_;
  pid_t pid_ = -1;
};

}  // namespace sv::test
