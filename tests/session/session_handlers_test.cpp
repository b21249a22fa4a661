// The handlers production gives every session, as the full-screen mailer display sees them.
#include <gtest/gtest.h>

#include <string>

#include "core/context.h"
#include "core/screen/progress_window.h"
#include "core/screen/status_screen.h"
#include "core/screen/virtual_screen.h"
#include "session/session.h"
#include "tests/core/screen/screen_fixture.h"

namespace sv {
namespace {

class SessionHandlersOnScreen : public test::ScreenTest {
 protected:
  SessionHandlersOnScreen() {
    ctx().settings.task_path = dir_.path() + "/";
    build_status_screen(ctx());
    screen_flush(ctx());
  }
  bool on_screen(const std::string& text) {
    for (int row = 0; row < 25; ++row)
      if (video().row_text(row, 0, 80).find(text) != std::string::npos) return true;
    return false;
  }
  test::TempDir dir_;
};

TEST_F(SessionHandlersOnScreen, StepTextsGoIntoTheStatusWindowNotTheConsole) {
  const std::size_t printed = tc_.out.out.size();
  status_window_text(ctx(), 1, 1, "EMSI-Handshake-Step");
  EXPECT_TRUE(on_screen("EMSI-Handshake-Step"));
  EXPECT_EQ(tc_.out.out.size(), printed) << "nothing goes to the console";
}

// The status word of the settings window says a call stands from the session's start.
TEST_F(SessionHandlersOnScreen, ASessionThatStartsShowsConnect) {
  ASSERT_FALSE(on_screen("Connect"));
  Session s;
  bool shown_in_session = false;
  s.handlers.wazoo_session = [&](Context&, Session&, int) { shown_in_session = on_screen("Connect"); };
  // An external session: the dispatch goes straight to it.
  ctx().settings.ext_session_mask = 5;
  ctx().nodelist.current_node.modem = 5;
  session_dispatch(ctx(), s, 1);
  EXPECT_TRUE(shown_in_session);
}

}  // namespace
}  // namespace sv
