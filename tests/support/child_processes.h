#pragma once
// Tests of what several tasks do at once run each task in a process of its own.
#include <functional>

namespace sv::test {

// Runs body(i) for i = 0 .. n-1, each in a child process that ends with what body
// returns, and waits for all of them. True when every child ended with 0.
bool run_in_child_processes(int n, const std::function<int(int)>& body);

}  // namespace sv::test
