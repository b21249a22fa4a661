#include "session/transfer/hydra_chat.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "core/context.h"
#include "core/screen/status_screen.h"
#include "platform/fossil_memory.h"
#include "session/transfer/hydra.h"
#include "tests/core/screen/screen_fixture.h"
#include "tests/session/transfer/hydra_harness.h"

namespace sv {
namespace {

// A chat in a Hydra session that negotiated DEV, on the full-screen mailer display, its
// keyboard a pipe read by the real key decoder.
struct ChatRig : test::ScreenRig {
  int keys[2] = {-1, -1};
  MemoryLinePair line = make_memory_line_pair();
  HydraSession s;
  HydraChat chat;

  ChatRig() {
    ctx().settings.sysop = "Local Sysop";
    chat.remote_sysop = "Remote Sysop";
    build_status_screen(ctx());
    ctx().serial.driver.attach(std::move(line.a));
    EXPECT_EQ(fossil_init(ctx(), 0, 6000), 0x1954);
    ctx().serial.driver.key_peek();
    EXPECT_EQ(::pipe(keys), 0);
    ctx().serial.driver.keyboard().open(keys[0], &tc_.clock, nullptr);
    s.enc.options = kHydraDev;
    s.tx_state = 8;
    s.chat_possible = true;
    // Polled before the remote's INIT, then after it.
    s.rx_state = 1;
    hydra_chat_keys(ctx(), chat, s);
    s.rx_state = 2;
  }
  ~ChatRig() {
    ::close(keys[0]);
    ::close(keys[1]);
  }
  void type(const std::string& bytes) {
    ASSERT_EQ(::write(keys[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // The device packet the chat queued, taken as if the remote acknowledged it.
  std::string sent() {
    std::string text(s.dev_data.begin(), s.dev_data.end());
    s.dev_state = 0;
    return text;
  }
  bool keys_pass() { return hydra_chat_keys(ctx(), chat, s); }
  std::string local_text() {
    std::string all;
    for (int r = chat.local->inner_top; r <= chat.local->inner_bottom; ++r) all += video().row_text(r) + "\n";
    return all;
  }
};

TEST(HydraChat, TypedTextGoesInOneConPacketWithBackspaceApplied) {
  ChatRig r;
  EXPECT_FALSE(r.keys_pass());
  EXPECT_EQ(r.sent(), " * Remote has chat facility (bell disabled)\n");
  r.type("\x1b" "c");  // Alt-C opens the chat
  EXPECT_FALSE(r.keys_pass());
  ASSERT_TRUE(r.chat.open);
  EXPECT_TRUE(r.s.chat_open);
  EXPECT_EQ(r.sent(), "\a\a * Chat mode start\r\n");
  r.type("ab\x7f" "c\r");
  r.type("\x1b[A");  // a cursor key has no character: dropped
  r.keys_pass();
  EXPECT_EQ(r.sent(), "ac\n");
  // A backspace at the start of a line goes out as BS, blank, BS.
  r.type("\x7f");
  r.keys_pass();
  EXPECT_EQ(r.sent(), "\b \b");
}

TEST(HydraChat, WarnsAtFiftySecondsAndClosesAtSixty) {
  ChatRig r;
  r.keys_pass();
  r.sent();
  r.type("\x1b" "c");
  r.keys_pass();
  r.sent();
  r.type("x");
  r.keys_pass();
  EXPECT_EQ(r.sent(), "x");
  r.tc_.clock.advance_ms(49'000);
  r.keys_pass();
  EXPECT_FALSE(r.chat.warned);
  r.tc_.clock.advance_ms(1'000);
  r.keys_pass();
  EXPECT_TRUE(r.chat.warned);
  EXPECT_NE(r.local_text().find("Warning: chat mode timeout in 10 seconds"), std::string::npos);
  r.tc_.clock.advance_ms(10'000);
  r.keys_pass();
  EXPECT_FALSE(r.chat.open);
  EXPECT_FALSE(r.s.chat_open);
  EXPECT_EQ(r.chat.state, kChatPossible);
  // The timeout went to the remote; the end text was refused behind it.
  EXPECT_EQ(r.sent(), "\a\a\r\n * Chat mode timeout\r\n");
  EXPECT_TRUE(r.ctx().screen.activity_window != nullptr);
}

TEST(HydraChat, EscapeAbortsEvenWithoutAChat) {
  ChatRig r;
  r.type("\x1b");
  r.ctx().serial.driver.key_peek();
  r.tc_.clock.advance_ms(200);
  EXPECT_TRUE(r.keys_pass());
}

TEST(HydraChat, RemoteTextIsMadeSafeInTheWindowAndTheLog) {
  ChatRig r;
  // Without the windows the text goes to the log, a line per line, control bytes gone.
  r.ctx().settings.full_screen = 0;
  hydra_chat_show(r.ctx(), r.chat, "\a\ahello\x1b]0;title\x07\nsecond\n");
  EXPECT_NE(r.tc_.out.out.find("HCON: hello.]0;title"), std::string::npos);
  EXPECT_NE(r.tc_.out.out.find("HCON: second"), std::string::npos);
  r.ctx().settings.full_screen = 1;
  r.keys_pass();
  r.sent();
  r.type("\x1b" "c");
  r.keys_pass();
  hydra_chat_show(r.ctx(), r.chat, "hi\x1b[2Jthere\n");
  const TextWindow& w = *r.chat.remote;
  EXPECT_EQ(r.video().row_text(w.inner_top, w.inner_left, 12), "hi.[2Jthere ");
}

}  // namespace
}  // namespace sv

namespace sv {
namespace {

// Two of our Hydra ends in a session with chat: the operator on one side opens the chat
// and types, the other side (no chat windows) logs the text; the session still ends.
TEST(HydraChat, TextTypedOnOneEndReachesTheOther) {
  FakeClock clock;
  test::TempDir dir;
  test::HydraEnd a(clock, dir / "a"), b(clock, dir / "b");
  a.ctx.screen.video = std::make_unique<MemoryVideo>(25, 80);
  a.ctx.settings.full_screen = 1;
  a.ctx.settings.mailer_mode = 1;
  a.ctx.settings.colors = {7, 7, 7, 7, 7, 7, 0x70, 7, 7, 7};
  a.ctx.settings.sysop = "Sysop A";
  build_status_screen(a.ctx);
  test::connect(a, b, {}, {}, 115200, false);
  int keys[2];
  ASSERT_EQ(::pipe(keys), 0);
  a.ctx.serial.driver.key_peek();
  a.ctx.serial.driver.keyboard().open(keys[0], &clock, nullptr);
  b.ctx.serial.driver.key_peek();
  b.ctx.serial.driver.keyboard().open(-1, &clock, nullptr);
  HydraChat chat_a, chat_b;
  chat_a.remote_sysop = "Sysop B";
  hydra_chat_attach(chat_a, a.session);
  hydra_chat_attach(chat_b, b.session);

  test::write_whole(b.outfile("big.bin"), test::random_bytes(300000, 7));
  hydra_init(a.ctx, a.session, a.params(true), a.outcome);
  hydra_init(b.ctx, b.session, b.params(false), b.outcome);
  a.batch = HydraBatch{};
  b.batch = HydraBatch{};
  b.batch.files = {{b.outfile("big.bin"), "", HydraFlowMark::kKeep}};
  bool typed = false, da = false, db = false;
  const std::int64_t cap = clock.monotonic_ms() + 600'000;
  while (!(da && db) && clock.monotonic_ms() < cap) {
    if (!typed && chat_a.state == kChatPossible) {
      ASSERT_EQ(::write(keys[1], "\x1b" "c", 2), 2);
      ASSERT_EQ(::write(keys[1], "hello there\r", 12), 12);
      typed = true;
    }
    if (!da) da = hydra_batch_step(a.ctx, a.session, a.batch);
    if (!db) db = hydra_batch_step(b.ctx, b.session, b.batch);
    if (da != db) clock.advance_ms(1);
  }
  hydra_deinit(a.ctx, a.session);
  hydra_deinit(b.ctx, b.session);
  ::close(keys[0]);
  ::close(keys[1]);
  EXPECT_TRUE(da && db);
  EXPECT_TRUE(typed);
  EXPECT_NE(b.out.out.find("HCON:  * Remote has chat facility (bell disabled)"), std::string::npos) << b.out.out;
  EXPECT_NE(b.out.out.find("HCON: hello there"), std::string::npos) << b.out.out;
  EXPECT_EQ(test::read_whole(a.in("big.bin")), test::read_whole(b.outfile("big.bin")));
}

}  // namespace
}  // namespace sv
