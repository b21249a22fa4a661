#include "session/transfer/terminal_transfers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "core/context.h"
#include "core/line/serial.h"
#include "session/transfer/hydra.h"
#include "tests/core/screen/screen_fixture.h"
#include "tests/session/transfer/hydra_harness.h"
#include "tests/support/threaded_line.h"

namespace sv {
namespace {

// One end of a terminal call on its own thread: a context on the real clock.
struct End {
  RealClock clock;
  Environment env = Environment::from_list({});
  FakeProcessRunner runner;
  MemoryConsoleOut out;
  Context ctx{clock, env, runner, out};
  explicit End(std::unique_ptr<FossilBackend> line) {
    ctx.messages.install(test::delivered_language());
    ctx.settings.full_screen = 0;
    ctx.serial.driver.attach(std::move(line));
    EXPECT_EQ(fossil_init(ctx, 0, 6000), 0x1954);
    ctx.serial.driver.key_peek();
    ctx.serial.driver.keyboard().open(-1, &clock, nullptr);
    ctx.run.current_rate = 115200;
  }
};

// H in terminal mode with the remote sending two files: both land in DownLoads, nothing
// outside it, and the result is 1. A file of the same name already there is not replaced.
TEST(TerminalTransfers, HydraReceivesBothFilesIntoDownLoads) {
  test::TempDir dir;
  dir.mkdir("Down");
  dir.write("Down/one.txt", "kept");
  const std::string one = test::random_bytes(40000, 1), two = test::random_bytes(70000, 2);
  dir.write("send/one.txt", one);
  dir.write("send/two.bin", two);
  auto pair = test::make_threaded_line_pair();
  End local(std::move(pair.a));
  End remote(std::move(pair.b));
  local.ctx.settings.down_loads = dir.path() + "/Down/";
  local.ctx.settings.over_write = 1;  // a terminal download never replaces, whatever OverWrite says

  int received = -1;
  std::thread t([&] { received = terminal_receive_files(local.ctx, "", 'H', false); });
  HydraParams p;
  p.mail_session = false;
  p.originator = true;
  p.inbound_dir = dir.path() + "/send/";
  HydraOutcome outcome;
  const int sent = hydra_session(remote.ctx, p,
                                 {{dir / "send/one.txt", "", HydraFlowMark::kKeep},
                                  {dir / "send/two.bin", "", HydraFlowMark::kKeep}},
                                 outcome);
  t.join();
  EXPECT_EQ(sent, 1);
  EXPECT_EQ(received, 1);
  EXPECT_EQ(dir.read("Down/one.txt"), "kept");
  EXPECT_EQ(dir.read("Down/two.bin"), two);
  int copies = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir / "Down"))
    if (test::read_whole(e.path().string()) == one) ++copies;
  EXPECT_EQ(copies, 1);
  EXPECT_EQ(local.ctx.settings.over_write, 1);
}

// S on both ends: the SEAlink batch carries every matching file into DownLoads, and X
// one file by its given name.
TEST(TerminalTransfers, SealinkBatchAndXmodemBetweenTwoTerminals) {
  test::TempDir dir;
  dir.mkdir("Down");
  const std::string one = test::random_bytes(5000, 3), two = test::random_bytes(300, 4);
  dir.write("send/a1.txt", one);
  dir.write("send/a2.txt", two);
  auto pair = test::make_threaded_line_pair();
  End local(std::move(pair.a));
  End remote(std::move(pair.b));
  local.ctx.settings.down_loads = dir.path() + "/Down/";
  int received = -1;
  std::thread t([&] { received = terminal_receive_files(local.ctx, "", 'S', false); });
  const int sent = terminal_send_files(remote.ctx, dir / "send/a?.txt", 'S', false);
  t.join();
  EXPECT_EQ(sent, 1);
  EXPECT_EQ(received, 1);
  EXPECT_EQ(dir.read("Down/a1.txt"), one);
  EXPECT_EQ(dir.read("Down/a2.txt"), two);

  std::thread x([&] { received = terminal_receive_files(local.ctx, "named.bin", 'X', false); });
  EXPECT_EQ(terminal_send_files(remote.ctx, dir / "send/a1.txt", 'X', false), 1);
  x.join();
  EXPECT_EQ(received, 1);
  // Plain Xmodem: the file's bytes, then the last block's padding.
  const std::string got = dir.read("Down/named.bin");
  EXPECT_TRUE(got.size() >= one.size() && got.compare(0, one.size(), one) == 0 && got.size() % 128 == 0 &&
              got.find_first_not_of('\x1a', one.size()) == std::string::npos)
      << got.size();
}

TEST(TerminalTransfers, WithoutADownLoadsDirectoryNothingIsReceived) {
  auto pair = test::make_threaded_line_pair();
  End local(std::move(pair.a));
  EXPECT_EQ(terminal_receive_files(local.ctx, "", 'Z', false), 0);
  EXPECT_NE(local.out.out.find("No DownLoads directory"), std::string::npos);
}

}  // namespace
}  // namespace sv
