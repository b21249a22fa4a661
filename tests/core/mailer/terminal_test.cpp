/*
 * Runs terminal mode against scripted input and checks its return code, the screen cells, the
 * bytes sent to the remote and the console output. A test first queues keystrokes in a pipe and
 * remote text in a memory line, then makes one blocking call to terminal mode on the same thread.
 * The script therefore has to end with a key that leaves the mode, Alt-X or Alt-U. Transfers are
 * replaced by a hook that records the request, and the last test checks only how the hooks are
 * bound.
 */
#include "core/mailer/terminal.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/context.h"
#include "core/line/serial.h"
#include "core/screen/virtual_screen.h"
#include "core/subsystems.h"
#include "platform/fossil_memory.h"
#include "tests/core/screen/screen_fixture.h"
#include "tests/support/test_context.h"

namespace sv {
namespace {

// Terminal mode on a memory line, its keyboard a pipe read by the real key decoder.
struct TermRig {
  test::TestContext t;
  Context& ctx = t.ctx;
  int keys[2] = {-1, -1};
  MemoryLinePair line = make_memory_line_pair();
  MemoryVideo* video = nullptr;
  struct Receive {
    std::uint8_t letter;
    std::string name;
  };
  std::vector<Receive> receives;

  TermRig() {
    ctx.messages.install(test::delivered_language());
    auto v = std::make_unique<MemoryVideo>(25, 80);
    // Borrowed pointer: the screen in ctx owns the object after the move in the constructor.
    video = v.get();
    ctx.screen.video = std::move(v);
    ctx.settings.full_screen = 0;
    std::string err;
    line.b->open(t.clock, err);
    ctx.serial.driver.attach(std::move(line.a));
    EXPECT_EQ(fossil_init(ctx, 0, 6000), 0x1954);
    ctx.serial.driver.key_peek();
    EXPECT_EQ(::pipe(keys), 0);
    ctx.serial.driver.keyboard().open(keys[0], &t.clock, nullptr);
    // The hook captures this, so a rig must stay where it was built; copying or moving it would
    // leave the hook pointing at the old object.
    ctx.terminal.hooks.receive_files = [this](Context&, const std::string& name, std::uint8_t letter, bool) {
      receives.push_back({letter, name});
      return 1;
    };
  }
  ~TermRig() {
    ::close(keys[0]);
    ::close(keys[1]);
  }
  // Nothing reads the pipe until run(), so a script has to fit in the pipe's buffer or this write
  // blocks for good.
  void type(const std::string& bytes) {
    ASSERT_EQ(::write(keys[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  void remote_sends(const std::string& bytes) {
    line.line->inbound[0].insert(line.line->inbound[0].end(), bytes.begin(), bytes.end());
  }
  // Drains the far end until a read yields nothing, so a second call returns just what was sent
  // since the first.
  std::string remote_got() {
    std::string out;
    std::uint8_t buf[256];
    for (std::size_t n; (n = line.b->read(buf, sizeof buf)) > 0;) out.append(reinterpret_cast<char*>(buf), n);
    return out;
  }
  char cell(int row, int col) { return static_cast<char>(cell_char(screen_cell(ctx, row, col))); }
  int run() { return terminal_mode(ctx); }
};

constexpr const char* kAltX = "\x1bx";
constexpr const char* kAltU = "\x1bu";
constexpr const char* kAltEquals = "\x1b=";
constexpr const char* kF1 = "\x1bOP";

TEST(TerminalMode, AltXEndsTheProgramAndAltUGoesToTheMailer) {
  {
    TermRig r;
    r.type(kAltX);
    EXPECT_EQ(r.run(), 1);
    EXPECT_FALSE(r.ctx.terminal.active);
    EXPECT_EQ(r.ctx.messages.active_key_table, nullptr);
  }
  {
    TermRig r;
    r.type(kAltU);
    EXPECT_EQ(r.run(), 0);
  }
}

TEST(TerminalMode, RemoteTextIsDrawnAndTypedKeysGoOut) {
  TermRig r;
  r.remote_sends("\x1b[2;5H\x1b[1;33mHi");
  r.type("ok\r");
  r.type(kAltX);
  EXPECT_EQ(r.run(), 1);
  // The escape sequence counts from 1 and cell() from 0, so row 2, column 5 is cell (1, 4).
  EXPECT_EQ(r.cell(1, 4), 'H');
  EXPECT_EQ(r.cell(1, 5), 'i');
  // ANSI colour 33 is PC colour 6 and bold adds the intensity bit 8: 6 + 8 = 0x0E.
  EXPECT_EQ(cell_attr(screen_cell(r.ctx, 1, 4)), 0x0E);
  EXPECT_EQ(r.remote_got(), "ok\r");
}

TEST(TerminalMode, DoorwaySendsScanCodesAndOutsideItTheShippedSequence) {
  TermRig r;
  r.type(kAltEquals);
  r.type(kF1);
  r.type(kAltX);  // in doorway mode Alt-X is a key for the remote
  r.type(kAltEquals);
  r.type(kF1);
  r.type(kAltX);
  EXPECT_EQ(r.run(), 1);
  // The explicit length 7 keeps the embedded zero bytes. F1 and Alt-X arrive as zero plus scan
  // code, 3b and 2d; after the second Alt-= F1 goes out as ESC O P. Neither Alt-= reaches the
  // remote.
  EXPECT_EQ(r.remote_got(), std::string("\x00\x3b\x00\x2d\x1bOP", 7));
}

TEST(TerminalMode, SevenDataBitsMaskBothWays) {
  TermRig r;
  r.ctx.serial.line_word_length = 2;
  r.remote_sends("\xe9");
  r.type("\x82");
  r.type(kAltX);
  EXPECT_EQ(r.run(), 1);
  // Masking with 0x7f turns the received 0xe9 into 0x69, and the typed 0x82 into 0x02.
  EXPECT_EQ(r.cell(0, 0), 0x69);
  EXPECT_EQ(r.remote_got(), "\x02");
}

TEST(TerminalMode, ZmodemStartsOnlyOnTheWholePattern) {
  {
    TermRig r;
    r.remote_sends("**\x18" "B0x0");  // split by another byte
    r.type(kAltX);
    EXPECT_EQ(r.run(), 1);
    EXPECT_TRUE(r.receives.empty());
  }
  {
    TermRig r;
    // The third asterisk checks that a surplus one ahead of the pattern does not spoil the match.
    // The literal is split after \x18 because the B would otherwise be read as another hex digit.
    r.remote_sends("rz\r***\x18" "B00000000000000\r\n");
    r.type(kAltX);
    EXPECT_EQ(r.run(), 1);
    ASSERT_EQ(r.receives.size(), 1u);
    EXPECT_EQ(r.receives[0].letter, 'Z');
    EXPECT_NE(r.t.out.out.find("**Zmodem Autodownload initiated."), std::string::npos);
    EXPECT_NE(r.t.out.out.find("**Zmodem Autodownload finished."), std::string::npos);
  }
  {
    TermRig r;
    r.remote_sends(std::string("hydra\r") + kHydraAutostart);
    r.type(kAltX);
    EXPECT_EQ(r.run(), 1);
    ASSERT_EQ(r.receives.size(), 1u);
    EXPECT_EQ(r.receives[0].letter, 'H');
  }
}

TEST(TerminalMode, EnquiryAnswersWithTheAnswerbackAndFormFeedClears) {
  TermRig r;
  r.ctx.settings.answerback = "SV test";
  r.remote_sends("junk\x0c\x05");
  r.type(kAltX);
  EXPECT_EQ(r.run(), 1);
  EXPECT_EQ(r.remote_got(), "SV test");
  // The form feed has wiped the "junk" drawn from this cell onwards.
  EXPECT_EQ(r.cell(0, 0), ' ');
}

TEST(TerminalMode, AltLOpensTheCaptureFileForAppending) {
  // Declared before the rig so that the directory is removed only after the rig is destroyed.
  test::TempDir dir;
  dir.write("cap.txt", "before|");
  TermRig r;
  r.ctx.settings.capture_file = dir / "cap.txt";
  r.type("\x1bl");
  r.type(kAltX);
  EXPECT_EQ(r.run(), 1);
  EXPECT_NE(r.t.out.out.find("Logfile " + dir / "cap.txt" + " open."), std::string::npos);
  EXPECT_EQ(dir.read("cap.txt"), "before|");
}

// The program's own wiring: Alt-T in the mailer reaches terminal mode, set 1 of the phone
// list loads at start-up, and terminal mode reaches the transfers.
TEST(TerminalMode, TheProgramBindsTerminalModeThePhoneListAndTheTransfers) {
  test::TestContext t;
  install_subsystems(t.ctx);
  // A set hook converts to true; none of them is called here.
  EXPECT_TRUE(t.ctx.hooks.terminal_mode);
  EXPECT_TRUE(t.ctx.hooks.load_phone_set);
  EXPECT_TRUE(t.ctx.terminal.hooks.receive_files);
  EXPECT_TRUE(t.ctx.terminal.hooks.send_files);
}

}  // namespace
}  // namespace sv
