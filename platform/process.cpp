#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>

namespace sv {

namespace {

// The mailer ignores the terminal's interrupt and quit keys while a child has them, as a
// shell does; the previous handlers come back when the wait ends.
class IgnoreInterrupts {
 public:
  IgnoreInterrupts() {
    struct sigaction ign{};
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    ::sigaction(SIGINT, &ign, &old_int_);
    ::sigaction(SIGQUIT, &ign, &old_quit_);
  }
  ~IgnoreInterrupts() {
    ::sigaction(SIGINT, &old_int_, nullptr);
    ::sigaction(SIGQUIT, &old_quit_, nullptr);
  }
  IgnoreInterrupts(const IgnoreInterrupts&) = delete;
  IgnoreInterrupts& operator=(const IgnoreInterrupts&) = delete;

 private:
  struct sigaction old_int_{}, old_quit_{};
};

// Everything the child needs, built before fork: only async-signal-safe calls follow it.
struct ChildPlan {
  std::vector<char*> argv, envp;
  const char* program = nullptr;
  int line_fd = -1;
  int report_fd = -1;  // the exec failure's errno goes here (closed on a good exec)
};

[[noreturn]] void become_child(const ChildPlan& p) {
  // Default handling for every signal and nothing blocked, whatever the mailer set.
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int s = 1; s < NSIG; ++s) ::sigaction(s, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  if (p.line_fd >= 0) {
    // The line is both standard input and output (a line that is standard input already,
    // the stdio line, keeps its own output); dup2 clears close-on-exec on the copies.
    if (p.line_fd != 0) {
      ::dup2(p.line_fd, 0);
      ::dup2(p.line_fd, 1);
    }
    for (int fd : {0, 1}) {
      int fl = ::fcntl(fd, F_GETFL);
      if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    }
  }
  // No descriptor of the mailer beyond the three standard ones (and the report pipe,
  // which closes itself at exec).
  const unsigned keep = static_cast<unsigned>(p.report_fd);
  if (keep > 3) ::close_range(3, keep - 1, 0);
  if (::close_range(keep + 1, ~0U, 0) != 0)
    for (int fd = static_cast<int>(keep) + 1; fd < 4096; ++fd) ::close(fd);
  ::execvpe(p.program, p.argv.data(), p.envp.data());
  int e = errno;
  ssize_t ignored = ::write(p.report_fd, &e, sizeof e);
  (void)ignored;
  ::_exit(127);
}

void fill_result(ProcessResult& r, int status) {
  r.started = true;
  if (WIFEXITED(status)) {
    r.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    r.signal = WTERMSIG(status);
    r.exit_code = 128 + r.signal;
  }
}

bool wait_for(pid_t pid, int& status, std::string& error) {
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      error = std::strerror(errno);
      return false;
    }
  }
  return true;
}

// The errno the child reported before it could exec, or 0 once the pipe closed unused.
int read_exec_error(int fd) {
  int e = 0;
  for (;;) {
    ssize_t n = ::read(fd, &e, sizeof e);
    if (n < 0 && errno == EINTR) continue;
    return n == static_cast<ssize_t>(sizeof e) ? e : 0;
  }
}

}  // namespace

ProcessResult PosixProcessRunner::run_program(const std::string& program,
                                              const std::vector<std::string>& argv,
                                              const std::vector<std::string>& env) {
  return execute(ProcessRequest{program, argv, env});
}

ProcessResult PosixProcessRunner::execute(const ProcessRequest& q) {
  ProcessResult r;
  if (q.argv.empty() || q.program.empty()) {
    r.error = std::strerror(EINVAL);
    return r;
  }
  ChildPlan plan;
  for (const auto& a : q.argv) plan.argv.push_back(const_cast<char*>(a.c_str()));
  plan.argv.push_back(nullptr);
  for (const auto& e : q.env) plan.envp.push_back(const_cast<char*>(e.c_str()));
  plan.envp.push_back(nullptr);
  plan.program = q.program.c_str();
  plan.line_fd = q.line_fd;

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    r.error = std::strerror(errno);
    return r;
  }
  plan.report_fd = report[1];

  // The line's blocking mode is shared with the child; it comes back when the child ends.
  const int out_fd = q.line_fd == 0 ? 1 : -1;
  const int line_flags = q.line_fd >= 0 ? ::fcntl(q.line_fd, F_GETFL) : -1;
  const int out_flags = out_fd >= 0 ? ::fcntl(out_fd, F_GETFL) : -1;

  IgnoreInterrupts quiet;
  pid_t pid = ::fork();
  if (pid < 0) {
    r.error = std::strerror(errno);
    ::close(report[0]);
    ::close(report[1]);
    return r;
  }
  if (pid == 0) {
    if (q.detach) {
      // A session of its own, and a grandchild that init adopts: the mailer reaps the
      // middle process at once and never leaves a zombie behind.
      ::setsid();
      pid_t grandchild = ::fork();
      if (grandchild != 0) ::_exit(grandchild < 0 ? 127 : 0);
    }
    become_child(plan);
  }
  ::close(report[1]);
  int exec_error = 0;
  int status = 0;
  if (q.detach) {
    exec_error = read_exec_error(report[0]);
    ::close(report[0]);
    if (!wait_for(pid, status, r.error)) return r;
    if (exec_error != 0) {
      r.error = std::strerror(exec_error);
      return r;
    }
    r.started = true;
    return r;
  }
  exec_error = read_exec_error(report[0]);
  ::close(report[0]);
  bool waited = wait_for(pid, status, r.error);
  if (line_flags >= 0) ::fcntl(q.line_fd, F_SETFL, line_flags);
  if (out_flags >= 0) ::fcntl(out_fd, F_SETFL, out_flags);
  if (!waited) return r;
  if (exec_error != 0) {
    r.error = std::strerror(exec_error);
    return r;
  }
  fill_result(r, status);
  return r;
}

std::string current_directory() {
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return ".";
  return buf;
}

std::string own_executable() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "/proc/self/exe";
  return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace sv
