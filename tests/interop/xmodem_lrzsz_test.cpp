// Our Xmodem-family ends against lrzsz's sx and rx over a fresh pseudo-terminal pair per
// run. Plain Xmodem carries no size: what arrives is the file padded with SUB to whole
// blocks, so the comparison is cmp of the file's length and a check of the padding.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "tests/support/pty_run.h"

namespace sv {
namespace {

using namespace test;

class XmodemLrzsz : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have("/usr/bin/sx") || !have("/usr/bin/rx") || !have("/usr/bin/socat"))
      GTEST_SKIP() << "lrzsz or socat is not installed";
    dir_.mkdir("send");
    dir_.mkdir("recv");
  }
  std::string send_dir() const { return dir_ / "send"; }
  std::string recv_dir() const { return dir_ / "recv"; }

  // sx into our receiver; the tool's exit code.
  int sx_to_us(const std::string& sx_options, const std::string& file, const std::string& name) {
    PtyRun r(dir_);
    pid_t rx = r.tool("--quiet", "xmodem-receive " + quote(recv_dir()) + " " + quote(name), false);
    pid_t tx = r.peer(send_dir(), "sx -q " + sx_options + " " + quote(file), true);
    int rc = wait_rc(rx);
    r.close();
    sx_rc_ = wait_rc(tx);
    log_ = r.log();
    return rc;
  }
  // Our sender into rx; the tool's exit code.
  int us_to_rx(const std::string& end, const std::string& rx_options, const std::string& file) {
    PtyRun r(dir_);
    pid_t rx = r.peer(recv_dir(), "rx -q " + rx_options + " " + quote(file), false);
    pid_t tx = r.tool("--quiet", end + " " + quote(send_dir() + "/" + file), true);
    int rc = wait_rc(tx);
    rx_rc_ = wait_rc(rx);
    log_ = r.log();
    return rc;
  }
  // The received file is the sent one followed by nothing but SUB padding to a whole block.
  ::testing::AssertionResult padded_copy(const std::string& sent, const std::string& got) {
    struct stat a{}, b{};
    if (::stat(sent.c_str(), &a) != 0 || ::stat(got.c_str(), &b) != 0) return ::testing::AssertionFailure() << "missing";
    const off_t want = (a.st_size + 127) / 128 * 128;
    if (b.st_size != want) return ::testing::AssertionFailure() << b.st_size << " bytes, want " << want;
    if (run("cmp -s -n " + std::to_string(a.st_size) + " " + quote(sent) + " " + quote(got)) != 0)
      return ::testing::AssertionFailure() << "the data differ";
    std::string tail = dir_.read(got.substr(dir_.path().size() + 1)).substr(static_cast<std::size_t>(a.st_size));
    if (tail.find_first_not_of('\x1a') != std::string::npos) return ::testing::AssertionFailure() << "padding is not SUB";
    return ::testing::AssertionSuccess();
  }

  TempDir dir_;
  std::string log_;
  int sx_rc_ = -1, rx_rc_ = -1;
};

TEST_F(XmodemLrzsz, SxIntoOurReceiverWithCrc) {
  write_random(send_dir() + "/data.bin", 300000, 7);
  EXPECT_EQ(sx_to_us("", "data.bin", "GOT.BIN"), 0) << log_;
  EXPECT_EQ(sx_rc_, 0) << log_;
  EXPECT_TRUE(padded_copy(send_dir() + "/data.bin", recv_dir() + "/GOT.BIN")) << log_;
}

TEST_F(XmodemLrzsz, SxOfAnEmptyFileIsNoFileAtOurEnd) {
  write_random(send_dir() + "/empty.bin", 0, 1);
  // sx answers with EOT at once: nothing is written.
  EXPECT_EQ(sx_to_us("", "empty.bin", "GOT.BIN"), 1) << log_;
  EXPECT_EQ(sx_rc_, 0) << log_;
  EXPECT_NE(::access((recv_dir() + "/GOT.BIN").c_str(), F_OK), 0);
}

struct RxCase {
  const char* name;
  const char* end;
  const char* options;
  std::size_t size;
};

class OurSenderIntoRx : public XmodemLrzsz, public ::testing::WithParamInterface<RxCase> {};

// rx acknowledges a SEAlink header block and keeps only the data; without -c it asks for
// checksums, which the header block then carries too.
TEST_P(OurSenderIntoRx, FileArrivesPadded) {
  const RxCase& c = GetParam();
  write_random(send_dir() + "/data.bin", c.size, 5);
  // rx resets its line as it exits and so never sends the ACK of our EOT: our sender
  // then ends with its time-out (exit 1) although rx has the whole file.
  const int rc = us_to_rx(c.end, c.options, "data.bin");
  EXPECT_TRUE(rc == 0 || rc == 1) << rc << log_;
  EXPECT_NE(log_.find("Send "), std::string::npos) << log_;
  EXPECT_EQ(rx_rc_, 0) << log_;
  EXPECT_TRUE(padded_copy(send_dir() + "/data.bin", recv_dir() + "/data.bin")) << log_;
}

INSTANTIATE_TEST_SUITE_P(Ends, OurSenderIntoRx,
                         ::testing::Values(RxCase{"crc", "xmodem-send", "-c", 300000},
                                           RxCase{"checksum", "xmodem-send", "", 300000},
                                           RxCase{"crc_empty", "xmodem-send", "-c", 0},
                                           RxCase{"checksum_empty", "xmodem-send", "", 0},
                                           // rx refuses the Telink header: after five
                                           // refusals the file goes as plain Xmodem.
                                           RxCase{"telink_falls_back", "telink-send", "-c", 5000}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sv
