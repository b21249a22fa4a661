/*
 * Forks all the children before waiting for any, so their tasks can overlap, then reaps each one
 * that was started.
 */
#include "tests/support/child_processes.h"

#include <sys/wait.h>
#include <unistd.h>

#include <vector>

namespace sv::test {

bool run_in_child_processes(int n, const std::function<int(int)>& body) {
  std::vector<pid_t> children;
  bool ok = true;
  for (int i = 0; i < n; ++i) {
    const pid_t pid = ::fork();
    if (pid < 0) {
      ok = false;
      break;
    }
    // _exit skips the exit handlers and stdio buffers the child inherited from the parent.
    if (pid == 0) ::_exit(body(i));
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) ok = false;
  }
  return ok;
}

}  // namespace sv::test
