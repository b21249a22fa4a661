#include "core/ctrl_c.h"

#include <gtest/gtest.h>
#include <signal.h>

namespace sv {
namespace {

TEST(CtrlC, InterruptCountsAndBreakIsSwallowed) {
  install_signal_handlers();
  while (take_ctrl_c()) {
  }
  ::raise(SIGINT);
  ::raise(SIGINT);
  ::raise(SIGQUIT);  // Ctrl-Break: caught, not counted, and the process lives on
  EXPECT_EQ(ctrl_c_count.load(), 2);
  EXPECT_TRUE(take_ctrl_c());
  EXPECT_TRUE(take_ctrl_c());
  EXPECT_FALSE(take_ctrl_c());
  signal(SIGINT, SIG_DFL);
  signal(SIGQUIT, SIG_DFL);
}

}  // namespace
}  // namespace sv
