// Our Hydra end against ifcico: EMSI in front, files of a few MiB both ways at once,
// and a request of ours answered by ifcico.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/context.h"
#include "core/line/serial.h"
#include "platform/clock.h"
#include "platform/fossil_driver.h"
#include "session/transfer/hydra.h"
#include "tests/interop/hydra_ifcico_harness.h"
#include "tests/support/loopback_port.h"
#include "tests/support/test_context.h"

namespace sv {
namespace {

// Skips rather than fails where ifcico, ifindex or socat is missing. Otherwise one call carries
// a2b.bin in, B2A.BIN and a request out, and reqfile.txt back as the answer.
TEST(HydraIfcicoTest, FilesBothWaysAtOnceAndARequestAnswered) {
  if (!test::have_ifcico()) GTEST_SKIP() << "ifcico or socat is not installed";
  test::TempDir dir;
  // Both sizes are odd (3145851 and 2097229 bytes), so neither file ends on an even block
  // boundary.
  const std::string a2b = test::random_bytes(3 * 1024 * 1024 + 123, 21);
  const std::string b2a = test::random_bytes(2 * 1024 * 1024 + 77, 22);
  test::write_whole(dir / "files/a2b.bin", a2b);
  test::write_whole(dir / "ours/out/B2A.BIN", b2a);
  // The name is the answerer's net and node in hex: 999 is 03E7 and 2 is 0002.
  test::write_whole(dir / "ours/out/03E70002.REQ", "reqfile.txt\r\n");
  std::filesystem::create_directories(dir / "ours/in");

  test::IfcicoAnswerer ifcico;
  // Must come first: it sets the root used for reqfile.txt below and the port that is dialled
  // later.
  ifcico.setup(dir.path(), test::unused_loopback_port(), {dir / "files/a2b.bin"});
  test::write_whole(ifcico.root + "/pub/reqfile.txt", "freq test file\n");
  ifcico.start();

  RealClock clock;
  Environment env;
  FakeProcessRunner runner;
  MemoryConsoleOut out;
  Context ctx(clock, env, runner, out);
  test::load_messages(ctx.messages);
  ctx.settings.debug_mode = 1;
  std::string err;
  auto line = make_fossil_backend("tcp:dial", err);
  ASSERT_TRUE(line) << err;
  ctx.serial.driver.attach(std::move(line));
  ASSERT_EQ(fossil_init(ctx, 0, 6000), kDriverPresent);
  fossil_get_info(ctx);  // block mode, as the mailer runs its line
  ctx.run.current_rate = 38400;

  std::string handshake;
  // On failure the string holds the reason, on success ifcico's EMSI_DAT, which the next check
  // searches.
  ASSERT_TRUE(test::call_and_handshake(ctx, ifcico.port, handshake)) << handshake;
  EXPECT_NE(handshake.find("{HYD"), std::string::npos) << handshake;
  HydraOutcome outcome;
  // Only the first session's result comes back; a later one that fails shows up as a missing file
  // below.
  int r = test::hydra_with_ifcico(ctx, dir / "ours/in/",
                                  {{dir / "ours/out/B2A.BIN", "", HydraFlowMark::kKeep},
                                   {dir / "ours/out/03E70002.REQ", "", HydraFlowMark::kDelete}},
                                  outcome);
  // The line is closed before the wait, which blocks until the answering side ends; ifcico's
  // inbound and log are read only after that.
  fossil_deinit(ctx);
  ifcico.wait();
  if (std::getenv("HYDRA_DUMP")) std::fprintf(stderr, "%s\n", out.out.c_str());
  EXPECT_EQ(r, 1) << out.out;
  EXPECT_EQ(test::read_whole(dir / "ours/in/a2b.bin"), a2b) << out.out;
  EXPECT_EQ(test::read_whole(ifcico.root + "/inb/b2a.bin"), b2a) << test::read_whole(ifcico.root + "/log/iflog");
  EXPECT_EQ(test::read_whole(dir / "ours/in/reqfile.txt"), "freq test file\n") << out.out;
  EXPECT_FALSE(std::filesystem::exists(dir / "ours/out/03E70002.REQ"));
  // ifcico can use neither DEV nor the 7-bit encodings: binary with CRC-32.
  EXPECT_EQ(outcome.link_options, kHydraC32);
}

}  // namespace
}  // namespace sv
