#pragma once
// Starting other programs. Everything the mailer assembles itself is passed as an argument
// vector; only command lines that the sysop wrote go through the shell.
#include <functional>
#include <string>
#include <vector>

namespace sv {

struct ProcessResult {
  bool started = false;   // false: the program could not be started (error holds why)
  int exit_code = 0;      // the exit code, or 128 + signal number for a child ended by a signal
  int signal = 0;         // the signal that ended the child, 0 when it exited
  std::string error;      // the system's error text when it could not be started
};

// One program to start, with what it inherits from the mailer.
struct ProcessRequest {
  std::string program;  // searched on PATH when it holds no '/'
  std::vector<std::string> argv;  // argv[0] included
  std::vector<std::string> env;   // the whole environment of the child
  // The descriptor of a call handed to the program: it becomes the child's standard
  // input and output (in blocking mode while the child runs). -1: the child keeps the
  // mailer's standard input and output.
  int line_fd = -1;
  // The child runs on its own: the call returns once it has started, and it is never
  // left behind as a zombie of the mailer.
  bool detach = false;
};

class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  // Runs the program (searched on PATH when it holds no '/') with the argument vector
  // (argv[0] included) and the given environment, and waits for it.
  virtual ProcessResult run_program(const std::string& program, const std::vector<std::string>& argv,
                                    const std::vector<std::string>& env) = 0;
  // The full form. A runner that cannot hand over a line or detach runs the program plainly.
  virtual ProcessResult execute(const ProcessRequest& request) {
    return run_program(request.program, request.argv, request.env);
  }
  ProcessResult run(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    return run_program(argv.empty() ? std::string() : argv[0], argv, env);
  }
  // A command line the sysop wrote, run through /bin/sh -c.
  ProcessResult run_shell(const std::string& command_line, const std::vector<std::string>& env) {
    return run({"/bin/sh", "-c", command_line}, env);
  }
};

// The child gets default signal handling, an empty signal mask and no descriptor of the
// mailer but its standard input, output and error (or the line, when one is handed over).
// While the mailer waits for a child, SIGINT and SIGQUIT are ignored in the mailer (the
// child, in the foreground of the same terminal, takes them).
class PosixProcessRunner final : public ProcessRunner {
 public:
  ProcessResult run_program(const std::string& program, const std::vector<std::string>& argv,
                            const std::vector<std::string>& env) override;
  ProcessResult execute(const ProcessRequest& request) override;
};

// Records every call and answers from a script of results (tests).
class FakeProcessRunner final : public ProcessRunner {
 public:
  struct Call {
    std::string program;
    std::vector<std::string> argv;
    std::vector<std::string> env;
    int line_fd = -1;
    bool detach = false;
  };
  ProcessResult run_program(const std::string& program, const std::vector<std::string>& argv,
                            const std::vector<std::string>& env) override {
    return execute(ProcessRequest{program, argv, env});
  }
  ProcessResult execute(const ProcessRequest& q) override {
    calls.push_back({q.program, q.argv, q.env, q.line_fd, q.detach});
    if (on_call) on_call(calls.back());
    if (next < results.size()) return results[next++];
    ProcessResult r;
    r.started = true;
    return r;
  }
  // Runs inside each call, before the result is given (a test can leave files as a child would).
  std::function<void(const Call&)> on_call;
  std::vector<Call> calls;
  std::vector<ProcessResult> results;
  std::size_t next = 0;
};

// The working directory of the process ("." when it cannot be told).
std::string current_directory();
// The path of the running program's own file ("/proc/self/exe" when it cannot be told).
std::string own_executable();

}  // namespace sv
