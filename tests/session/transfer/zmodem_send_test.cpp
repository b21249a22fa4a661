/*
 * Runs zmodem_send against line backends that live in memory and checks both its result and what
 * arrived at the far end. Each test attaches a backend to the serial driver, calls fossil_init and
 * then sends a file from a temporary directory. Bytes the sender writes are decoded inside the
 * backend's write(), which queues the answers that later read() calls hand back, so both ends
 * advance in step on one call stack. The fixture's settings shape the receiver and must be in
 * place before its send helper runs. The last tests cover the progress bar, a line that never
 * empties and a file too big to address.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/line/serial.h"
#include "session/transfer/zmodem.h"
#include "core/screen/progress_window.h"
#include "core/screen/status_screen.h"
#include "core/screen/virtual_screen.h"
#include "tests/core/screen/screen_fixture.h"
#include "tests/support/test_context.h"

namespace sv {
namespace {

using namespace zmodem;
using Bytes = std::vector<std::uint8_t>;

// A Zmodem receiver written for the tests: it reads what our sender writes with the
// codec, answers as a receiver does, and keeps every subpacket's length and end.
class ScriptedReceiver final : public FossilBackend {
 public:
  // Goes out in the first two bytes of ZRINIT, low byte first: 4096 is sent as 0x00, 0x10.
  std::uint16_t buffer_length = 0;
  bool skip_at_eof = false;
  std::uint8_t extra_flags = 0;  // more ZRINIT flags (ESCCTL)
  // A hostile receiver: these answers in place of the right ones (-1: the right one), or
  // a flood of pads once the file information came.
  int answer_to_zfile = -1;
  int answer_to_zfin = ZFIN;
  bool pad_flood = false;
  int zfiles = 0, zfins = 0;
  // Control characters that reached us unescaped inside subpackets.
  int raw_controls = 0;
  std::vector<std::pair<std::size_t, int>> subpackets;  // data subpackets: length, end
  Bytes file_info;
  std::string data;

  bool open(Clock&, std::string&) override { return true; }
  void close() override {}
  // Hands over what is queued beyond sent_ and returns 0 once the sender has caught up. A flooding
  // receiver fills every request with pads, so its queued answers are no longer delivered.
  std::size_t read(std::uint8_t* buf, std::size_t n) override {
    if (flooding_) {
      std::fill_n(buf, n, ZPAD);
      return n;
    }
    std::size_t k = std::min(n, out_.size() - sent_);
    std::copy_n(out_.begin() + static_cast<std::ptrdiff_t>(sent_), k, buf);
    sent_ += k;
    return k;
  }
  // Accepts everything, then decodes until what is left is incomplete. Any answer is therefore
  // already queued in out_ when the sender's write returns.
  std::size_t write(const std::uint8_t* buf, std::size_t n) override {
    in_.insert(in_.end(), buf, buf + n);
    while (step()) {
    }
    return n;
  }
  // A receiver that has been led round the same loop a thousand times hangs up.
  bool carrier() override { return zfiles < 1000 && zfins < 1000; }
  std::string name() const override { return "scripted-receiver"; }

 private:
  // Decodes one header or one subpacket starting at pos_, with a fresh decoder each time. A
  // time-out only means the rest has not been written yet: pos_ stays put, false ends the loop in
  // write(), and the next write tries again from the same byte.
  bool step() {
    MemorySource src(in_.data() + pos_, in_.size() - pos_);
    Decoder d(src);
    d.garbage_allowance = 1u << 30;
    // The decoder does not outlive this call, so the kind of the last header is carried over here;
    // it decides which CRC the subpackets are checked with.
    d.rx_frame_kind = frame_kind_;
    if (state_ == kHeader) {
      Header h{};
      int r = d.get_header(h);
      if (r == kTimeout) return false;
      pos_ += src.consumed();
      frame_kind_ = d.rx_frame_kind;
      switch (r) {
        case ZRQINIT:
          enc_.hex_header(out_, ZRINIT, {static_cast<std::uint8_t>(buffer_length), static_cast<std::uint8_t>(buffer_length >> 8), 0,
                                         static_cast<std::uint8_t>(CANFDX | CANOVIO | CANFC32 | extra_flags)});
          break;
        case ZFILE:
          ++zfiles;
          state_ = kInfo;
          break;
        case ZDATA: state_ = kData; break;
        // The answer to ZEOF decides the file's fate: ZSKIP here must come out of zmodem_send as
        // kZmodemRefused.
        case ZEOF: enc_.hex_header(out_, skip_at_eof ? ZSKIP : ZRINIT, {}); break;
        case ZFIN:
          ++zfins;
          enc_.hex_header(out_, answer_to_zfin, {});
          break;
        default: break;
      }
      return true;
    }
    // Large enough for the longest block the tests expect, 8192 bytes.
    Bytes buf(8192);
    int r = d.read_subpacket(buf.data(), buf.size());
    if (r == kTimeout) return false;
    // Must run before pos_ moves on, as it scans the raw bytes just consumed. Masking with 0x60
    // picks out 0x00-0x1F and 0x80-0x9F, the control characters with and without the eighth bit.
    // ZDLE is exempt because it introduces each escape, XON because the encoder puts a bare one
    // after ZCRCW.
    for (std::size_t i = pos_; i < pos_ + src.consumed(); ++i)
      if ((in_[i] & 0x60) == 0 && in_[i] != ZDLE && in_[i] != XON) ++raw_controls;
    pos_ += src.consumed();
    if (state_ == kInfo) {
      file_info.assign(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(d.count()));
      if (pad_flood) flooding_ = true;
      if (answer_to_zfile >= 0)
        enc_.hex_header(out_, answer_to_zfile, {});
      else
        enc_.hex_header(out_, ZRPOS, position_header(0));
      state_ = kHeader;
      return true;
    }
    // The result is GOTOR combined with the frame end, so the low byte is the ZCRCx letter itself.
    subpackets.emplace_back(d.count(), r & 0xFF);
    data.append(reinterpret_cast<const char*>(buf.data()), d.count());
    // Only ZCRCW is acknowledged, with the total received so far: after two windows of 4096 the
    // ZACK carries 8192.
    if (r == GOTCRCW) enc_.hex_header(out_, ZACK, position_header(static_cast<std::uint32_t>(data.size())));
    // ZCRCW and ZCRCE close the frame, so a header comes next; after ZCRCG the state stays at
    // kData for another subpacket.
    if (r == GOTCRCW || r == GOTCRCE) state_ = kHeader;
    return true;
  }

  enum { kHeader, kInfo, kData } state_ = kHeader;
  bool flooding_ = false;
  int frame_kind_ = 0;
  Bytes in_, out_;
  // Neither buffer is ever trimmed, so both offsets only grow: pos_ counts the bytes of in_
  // decoded, sent_ those of out_ delivered.
  std::size_t pos_ = 0, sent_ = 0;
  Encoder enc_;
};

class ZmodemSendScripted : public ::testing::Test {
 protected:
  void SetUp() override { ctx().run.current_rate = 115200; }
  Context& ctx() { return tc_.ctx; }
  // Sends one file over a new receiver and returns that file's result. The second zmodem_send,
  // with no path and -1, closes the session, which is where ZFIN is exchanged; its result is
  // dropped.
  int send(const std::string& contents, int big = 1) {
    dir_.write("Out.Bin", contents);
    ::chmod((dir_ / "Out.Bin").c_str(), 0640);
    auto r = std::make_unique<ScriptedReceiver>();
    r->buffer_length = buffer_length_;
    r->skip_at_eof = skip_at_eof_;
    if (configure_) configure_(*r);
    // The driver takes ownership below, so this plain pointer is taken first and serves the checks
    // made after the transfer.
    rx_ = r.get();
    // A test may call send() more than once; the earlier line is closed before its backend is
    // replaced.
    if (ctx().serial.driver.is_open()) fossil_deinit(ctx());
    ctx().serial.driver.attach(std::move(r));
    EXPECT_EQ(fossil_init(ctx(), 0, 6000), kDriverPresent);
    fossil_get_info(ctx());
    int result = zmodem_send(ctx(), z_, (dir_ / "Out.Bin").c_str(), nullptr, 0, big);
    zmodem_send(ctx(), z_, nullptr, nullptr, -1, big);
    return result;
  }
  std::vector<std::size_t> lengths() const {
    std::vector<std::size_t> v;
    for (auto& [n, end] : rx_->subpackets) v.push_back(n);
    return v;
  }

  test::TestContext tc_;
  test::TempDir dir_;
  ZmodemSession z_;
  ScriptedReceiver* rx_ = nullptr;
  std::uint16_t buffer_length_ = 0;
  bool skip_at_eof_ = false;
  std::function<void(ScriptedReceiver&)> configure_;
};

TEST_F(ZmodemSendScripted, StartBlkLenGrowsAfterNineGoodBlocksEach) {
  ctx().settings.start_blk_len = 512;
  // Nine blocks of each size up to 4096 take 69,120 bytes; three blocks of 8192 and a short one of
  // 100 complete the file.
  std::string file(9 * (512 + 1024 + 2048 + 4096) + 3 * 8192 + 100, 'x');
  EXPECT_EQ(send(file), kZmodemSent);
  std::vector<std::size_t> want;
  for (std::size_t len : {512, 1024, 2048, 4096}) want.insert(want.end(), 9, len);
  want.insert(want.end(), {8192, 8192, 8192, 100});
  EXPECT_EQ(lengths(), want);
  EXPECT_EQ(rx_->data, file);
}

TEST_F(ZmodemSendScripted, ReceiverBufferOf4096EndsEachWindowWithZcrcw) {
  buffer_length_ = 4096;
  std::string file(4 * 4096 + 10, 'y');
  EXPECT_EQ(send(file), kZmodemSent);
  ASSERT_EQ(rx_->subpackets.size(), 5u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(rx_->subpackets[static_cast<std::size_t>(i)], (std::pair<std::size_t, int>{4096, ZCRCW}));
  EXPECT_EQ(rx_->subpackets[4], (std::pair<std::size_t, int>{10, ZCRCE}));
}

TEST_F(ZmodemSendScripted, ReceiverBufferOf4096WithKilobyteBlocksEveryFourth) {
  buffer_length_ = 4096;
  ctx().run.current_rate = 1200;
  std::string file(8 * 1024, 'z');
  EXPECT_EQ(send(file), kZmodemSent);
  ASSERT_EQ(rx_->subpackets.size(), 9u);
  // Four blocks of 1024 fill the 4096-byte buffer, so blocks 3 and 7 must ask for an
  // acknowledgement and the others run on.
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(rx_->subpackets[i].second, i % 4 == 3 ? ZCRCW : ZCRCG) << i;
  // An exact multiple of the block length ends with an empty ZCRCE subpacket.
  EXPECT_EQ(rx_->subpackets[8], (std::pair<std::size_t, int>{0, ZCRCE}));
}

TEST_F(ZmodemSendScripted, FileInformationCarriesLowerCaseNameAndPermissionBitsOnly) {
  EXPECT_EQ(send("abc"), kZmodemSent);
  ZmodemFileInfo f = parse_file_info(rx_->file_info.data(), rx_->file_info.size());
  EXPECT_EQ(f.name, "out.bin");
  // Skips "out.bin" and its NUL, eight bytes, and drops the final byte, leaving the text fields;
  // the mode is the last of them.
  std::string text(rx_->file_info.begin() + 8, rx_->file_info.end() - 1);
  EXPECT_EQ(text.substr(text.rfind(' ') + 1), "640");
}

TEST_F(ZmodemSendScripted, SkipInAnswerToEofIsTheRefusedResult) {
  skip_at_eof_ = true;
  EXPECT_EQ(send(std::string(5000, 'q')), kZmodemRefused);
  EXPECT_EQ(tc_.out.out.find("Z/32"), std::string::npos) << "no sent line for a file thrown away";
}

TEST_F(ZmodemSendScripted, ControlCharactersEscapedWhenTheReceiverAsks) {
  std::string all;
  // All 256 byte values, sixteen times over, so every control character occurs.
  for (int i = 0; i < 4096; ++i) all.push_back(static_cast<char>(i & 0xFF));
  configure_ = [](ScriptedReceiver& r) { r.extra_flags = ESCCTL; };
  EXPECT_EQ(send(all), kZmodemSent);
  EXPECT_EQ(rx_->data, all);
  EXPECT_EQ(rx_->raw_controls, 0);
  // Without the request only the usual set is escaped.
  configure_ = nullptr;
  EXPECT_EQ(send(all), kZmodemSent);
  EXPECT_GT(rx_->raw_controls, 0);
}

// A receiver that never answers properly ends the transfer in bounded time, logged.
TEST_F(ZmodemSendScripted, HostileReceiverLoopsAreBounded) {
  struct Case {
    const char* what;
    std::function<void(ScriptedReceiver&)> hostile;
    const char* logged;
  };
  const Case cases[] = {
      {"ZNAK to every ZFILE", [](ScriptedReceiver& r) { r.answer_to_zfile = ZNAK; }, "did not take ZFILE"},
      {"ZRQINIT to every ZFIN", [](ScriptedReceiver& r) { r.answer_to_zfin = ZRQINIT; }, "no ZFIN"},
      {"pads for ever", [](ScriptedReceiver& r) { r.pad_flood = true; }, "did not take ZFILE"},
  };
  for (const Case& c : cases) {
    // The log keeps growing over the cases, and two of them expect the same text; searching from
    // here stops an earlier case's line from satisfying a later one.
    const std::size_t before = tc_.out.out.size();
    configure_ = c.hostile;
    send("some data");
    // Far below the thousand at which the receiver drops carrier, so it is the sender that has to
    // give up.
    EXPECT_LE(rx_->zfiles, 10) << c.what;
    EXPECT_LE(rx_->zfins, 10) << c.what;
    EXPECT_NE(tc_.out.out.find(c.logged, before), std::string::npos) << c.what << "\n" << tc_.out.out;
  }
}

// In the full-screen mailer the session's progress window follows the file and the mail
// on hold: after one of two equal files half the hold bar is filled.
TEST(ZmodemSendProgress, TheProgressWindowFollowsTheTransfer) {
  test::ScreenRig rig;
  test::TempDir dir;
  Context& ctx = rig.ctx();
  ctx.settings.task_path = dir.path() + "/";
  ctx.run.current_rate = 115200;
  build_status_screen(ctx);
  progress_open(ctx);
  dir.write("f.bin", std::string(20000, 'x'));
  ctx.serial.driver.attach(std::make_unique<ScriptedReceiver>());
  ASSERT_EQ(fossil_init(ctx, 0, 6000), kDriverPresent);
  ZmodemSession z;
  z.local_hold_bytes = z.local_hold_left = 40000;
  EXPECT_EQ(zmodem_send(ctx, z, (dir / "f.bin").c_str(), nullptr, 0, 1), kZmodemSent);
  std::string hold;
  for (int i = 0; i < 25; ++i) hold += static_cast<char>(cell_char(screen_cell(ctx, 2 + kProgressTxHold, 54 + i)));
  // The bars show the position before each block: nearly half.
  EXPECT_EQ(hold.substr(0, 8), "[*******") << hold;
  // The bar is 25 cells with its brackets. Cells 1 to 7 must be filled and 13 to 23 blank; those
  // between are left open, since the last block drawn falls short of the half.
  EXPECT_EQ(hold.substr(13), "           ]") << hold;
}

// A line whose transmitter never empties (flow held for ever): it takes bytes, keeps
// them queued, and has carrier until DTR drops.
class NeverDrains final : public FossilBackend {
 public:
  bool open(Clock&, std::string&) override { return true; }
  void close() override {}
  std::size_t read(std::uint8_t*, std::size_t) override { return 0; }
  std::size_t write(const std::uint8_t*, std::size_t n) override { return n; }
  bool carrier() override { return dtr_; }
  // Never reaches zero, so waiting for the queue to empty can end only by time-out.
  std::size_t queued() override { return 1; }
  // Carrier follows DTR, which lets the test see that the sender hung up.
  void set_dtr(bool high) override { dtr_ = high; }
  std::string name() const override { return "never-drains"; }

 private:
  bool dtr_ = true;
};

TEST(ZmodemSendLimits, TransmitterThatNeverDrainsIsGivenUpNotWaitedForEver) {
  test::TestContext tc;
  test::TempDir dir;
  dir.write("f.bin", std::string(100, 'a'));
  tc.ctx.serial.driver.attach(std::make_unique<NeverDrains>());
  ASSERT_EQ(fossil_init(tc.ctx, 0, 6000), kDriverPresent);
  ZmodemSession z;
  std::int64_t start = tc.clock.monotonic_ms();
  EXPECT_EQ(zmodem_send(tc.ctx, z, (dir / "f.bin").c_str(), nullptr, 1, 1), kZmodemSendFailed);
  std::int64_t waited = tc.clock.monotonic_ms() - start;
  EXPECT_GE(waited, 60'000);   // the transmit time-out
  EXPECT_LT(waited, 120'000);  // and not much more
  EXPECT_FALSE(line_has_carrier(tc.ctx)) << "the stuck call is dropped";
}

TEST(ZmodemSendLimits, FileTooLargeForPositionsIsRefusedNotWrapped) {
  test::TestContext tc;
  test::TempDir dir;
  std::string path = dir / "huge.bin";
  int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  // 5 GiB is past the 4,294,967,295 that a four-byte position can hold; wrapped, it would pass for
  // a file of 1 GiB.
  ASSERT_EQ(::ftruncate(fd, (5LL << 30)), 0);  // sparse: costs no disk
  ::close(fd);
  tc.ctx.messages.set_for_test(39, "Open");
  ZmodemSession z;
  EXPECT_EQ(zmodem_send(tc.ctx, z, path.c_str(), nullptr, 1, 1), kZmodemSendFailed);
  EXPECT_NE(tc.out.out.find("too large for Zmodem"), std::string::npos) << tc.out.out;
}

}  // namespace
}  // namespace sv
