// Our Zmodem ends against lrzsz's sz and rz over a fresh pseudo-terminal pair per run,
// files compared byte for byte with cmp.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/pty_run.h"

namespace sv {
namespace {

using namespace test;

// Each transfer leaves its peer's exit code and the log in the members below, while the helper
// returns the exit code of our own tool. The next transfer overwrites them, so a test that runs
// two must check the first before it starts the second.
class ZmodemLrzsz : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp and the test body is then not run, so the directories below
    // are made only when the tools are there.
    if (!have("/usr/bin/sz") || !have("/usr/bin/rz") || !have("/usr/bin/socat"))
      GTEST_SKIP() << "lrzsz or socat is not installed";
    dir_.mkdir("send");
    dir_.mkdir("recv");
    dir_.mkdir("hold");
  }
  std::string send_dir() const { return dir_ / "send"; }
  std::string recv_dir() const { return dir_ / "recv"; }

  // sz into our receiver; the tool's exit code.
  int sz_to_us(const std::string& sz_options, const std::string& file, const std::string& tool_options = "") {
    PtyRun r(dir_);
    // Only this direction hands env_ to the run; setting it before us_to_rz has no effect.
    r.env_ = env_;
    pid_t rx = r.tool(tool_options, "zmodem-receive " + quote(recv_dir()), false);
    pid_t tx = r.peer(send_dir(), "sz -q " + sz_options + " " + quote(file), true);
    // Our receiver's exit decides the run, so it is awaited first. The pause keeps the line open a
    // little longer for its last bytes to reach sz, and the close comes before the wait for sz,
    // which might otherwise sit waiting on a receiver that is gone.
    int rc = wait_rc(rx);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    r.close();
    int sz_rc = wait_rc(tx);
    log_ = r.log();
    sz_rc_ = sz_rc;
    return rc;
  }
  // Our sender into rz; the tool's exit code.
  int us_to_rz(const std::string& end, const std::string& rz_options, const std::string& file) {
    PtyRun r(dir_);
    pid_t rx = r.peer(recv_dir(), "rz -q " + rz_options, false);
    pid_t tx = r.tool("", end + " " + quote(send_dir() + "/" + file), true);
    // The sender is awaited first here and nothing closes the line before the wait for rz: both
    // ends have to finish by themselves.
    int rc = wait_rc(tx);
    rz_rc_ = wait_rc(rx);
    log_ = r.log();
    return rc;
  }

  test::TempDir dir_;
  std::string env_;
  std::string log_;
  int sz_rc_ = -1, rz_rc_ = -1;
};

struct SzCase {
  const char* name;
  const char* options;
  std::size_t size;
};

class SzIntoOurReceiver : public ZmodemLrzsz, public ::testing::WithParamInterface<SzCase> {};

TEST_P(SzIntoOurReceiver, FileArrivesIdentical) {
  const SzCase& c = GetParam();
  write_random(send_dir() + "/data.bin", c.size, 7);
  EXPECT_EQ(sz_to_us(c.options, "data.bin"), 0) << log_;
  EXPECT_EQ(sz_rc_, 0) << log_;
  EXPECT_TRUE(same_file(send_dir() + "/data.bin", recv_dir() + "/data.bin")) << log_;
}

// The sizes are shifts of a megabyte: 3 << 20 is 3 * 1048576 = 3145728 bytes. The empty case
// expects a file of length 0 to be made, not left out. The names become test name suffixes, so
// they must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Options, SzIntoOurReceiver,
                         ::testing::Values(SzCase{"plain", "", 3 << 20}, SzCase{"start8k", "--start-8k", 3 << 20},
                                           SzCase{"ramp8k", "-8", 3 << 20}, SzCase{"escape_all", "-e", 1 << 20},
                                           SzCase{"crc16", "-o", 2 << 20}, SzCase{"empty", "", 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ZmodemLrzsz, SzTransferCutOffIsResumedFromThePartialFile) {
  write_random(send_dir() + "/data.bin", 3 << 20, 11);
  // Both runs need the same address and hold directory: the second finds the partial file through
  // the list the first left there.
  const std::string mail = "--mail 2:999/1 --hold " + quote(dir_ / "hold");
  // The line dies after a megabyte: the partial file is kept and listed.
  EXPECT_NE(sz_to_us("", "data.bin", mail + " --faults loss=1000000"), 0) << log_;
  // A part of a file must not stand under the final name, where it would pass for the whole.
  EXPECT_FALSE(::access((recv_dir() + "/data.bin").c_str(), F_OK) == 0);
  // The list is named after the address in hex, four digits each for net and node: 999 is 03e7 and
  // 1 is 0001.
  std::string list = dir_.read("hold/03e70001.Z");
  ASSERT_NE(list.find("data.bin VerOzUVE.001 "), std::string::npos) << list << log_;
  // The same offer again continues where it stopped.
  EXPECT_EQ(sz_to_us("-r", "data.bin", mail), 0) << log_;
  // Exit code and compare would also pass if the whole file were sent again; only this log line
  // shows that the transfer was resumed.
  EXPECT_NE(log_.find("Synchronizing to Offset"), std::string::npos) << log_;
  EXPECT_TRUE(same_file(send_dir() + "/data.bin", recv_dir() + "/data.bin")) << log_;
  EXPECT_EQ(::access((dir_ / "hold/03e70001.Z").c_str(), F_OK), -1) << "the list entry is gone";
}

TEST_F(ZmodemLrzsz, ResendUnderBerlinTimeIsRecognisedAsAlreadyThere) {
  // Berlin is one or two hours off UTC, so a file time taken as local on one side and as UTC on
  // the other would make the second offer look like a different file.
  env_ = "TZ=Europe/Berlin ";
  write_random(send_dir() + "/mail.pkt", 50000, 13);
  EXPECT_EQ(sz_to_us("", "mail.pkt"), 0) << log_;
  EXPECT_EQ(sz_to_us("", "mail.pkt"), 0) << log_;
  EXPECT_NE(log_.find("Already have"), std::string::npos) << log_;
  // The name looked for has the digit 1 where mail.pkt has the letter l.
  EXPECT_NE(::access((recv_dir() + "/mai1.pkt").c_str(), F_OK), 0) << "received again under a new name";
}

// sz -c sends a command for the receiver to run in place of a file, so the run is built by hand:
// sz_to_us would add a file name. Neither exit code is checked; the test rests on the absent file
// and the logged refusal.
TEST_F(ZmodemLrzsz, RemoteCommandIsNeverRun) {
  PtyRun r(dir_);
  const std::string victim = dir_ / "recv/TOUCHED";
  pid_t rx = r.tool("", "zmodem-receive " + quote(recv_dir()), false);
  pid_t tx = r.peer(send_dir(), "sz -q -c " + quote("touch " + victim), true);
  wait_rc(rx);
  r.close();
  wait_rc(tx);
  EXPECT_NE(::access(victim.c_str(), F_OK), 0) << "the command ran";
  EXPECT_NE(r.log().find("Ignoring `touch"), std::string::npos) << r.log();
}

struct RzCase {
  const char* name;
  const char* end;
  std::size_t size;
};

class OurSenderIntoRz : public ZmodemLrzsz, public ::testing::WithParamInterface<RzCase> {};

TEST_P(OurSenderIntoRz, FileArrivesIdentical) {
  const RzCase& c = GetParam();
  write_random(send_dir() + "/data.bin", c.size, 5);
  EXPECT_EQ(us_to_rz(c.end, "-y", "data.bin"), 0) << log_;
  EXPECT_EQ(rz_rc_, 0) << log_;
  EXPECT_TRUE(same_file(send_dir() + "/data.bin", recv_dir() + "/data.bin")) << log_;
}

INSTANTIATE_TEST_SUITE_P(Ends, OurSenderIntoRz,
                         ::testing::Values(RzCase{"zmodem", "zmodem-send", 3 << 20}, RzCase{"zedzap", "zedzap-send", 3 << 20},
                                           RzCase{"zmodem_empty", "zmodem-send", 0}, RzCase{"zedzap_empty", "zedzap-send", 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// rz -e asks in its ZRINIT for every control character escaped and drops the bare ones.
TEST_F(ZmodemLrzsz, OurSenderEscapesWhatRzAsksFor) {
  // A megabyte of random bytes holds each byte value about 1048576 / 256 = 4096 times, so each
  // control character turns up often.
  write_random(send_dir() + "/data.bin", 1 << 20, 15);
  for (const char* end : {"zmodem-send", "zedzap-send"}) {
    // Without this the second sender could pass the compare on the file the first one delivered.
    std::remove((recv_dir() + "/data.bin").c_str());
    EXPECT_EQ(us_to_rz(end, "-y -e", "data.bin"), 0) << end << log_;
    EXPECT_EQ(rz_rc_, 0) << end << log_;
    EXPECT_TRUE(same_file(send_dir() + "/data.bin", recv_dir() + "/data.bin")) << end << log_;
  }
}

TEST_F(ZmodemLrzsz, OurSenderResumesWhereRzStopped) {
  write_random(send_dir() + "/data.bin", 3 << 20, 9);
  // What a killed transfer leaves at rz: the first part of the file.
  ASSERT_EQ(run("head -c 1234567 " + quote(send_dir() + "/data.bin") + " >" + quote(recv_dir() + "/data.bin")), 0);
  EXPECT_EQ(us_to_rz("zedzap-send", "-r", "data.bin"), 0) << log_;
  // rz -r resumes at a whole 1024-byte block: 1234567 / 1024 is 1205 and a rest, and 1205 * 1024 =
  // 1233920. The last 647 bytes rz already had are sent again.
  EXPECT_NE(log_.find("Synchronizing to Offset 1233920"), std::string::npos) << log_;
  EXPECT_TRUE(same_file(send_dir() + "/data.bin", recv_dir() + "/data.bin")) << log_;
}

TEST_F(ZmodemLrzsz, RzRefusingAnExistingFileGivesTheRefusedResult) {
  write_random(send_dir() + "/data.bin", 100000, 3);
  dir_.write("recv/data.bin", "kept as it is");
  // With -p rz protects a file it already has and skips the offer. Our sender reports that as 2,
  // apart from the 0 of a delivered file.
  EXPECT_EQ(us_to_rz("zmodem-send", "-p", "data.bin"), 2) << log_;
  EXPECT_EQ(dir_.read("recv/data.bin"), "kept as it is");
}

}  // namespace
}  // namespace sv
