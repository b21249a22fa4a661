// Unread netmail: the Squish base scan with good and damaged frame chains, and the file
// reading around it.
#include "core/screen/netmail_check.h"

#include <gtest/gtest.h>

#include "core/context.h"
#include "platform/le_record.h"
#include "tests/core/screen/screen_fixture.h"

namespace sv {
namespace {

// A Squish base built frame by frame.
struct SquishBase {
  struct Frame {
    std::uint32_t id = kSquishFrameId;
    std::uint16_t type = 0;
    std::uint32_t attr = 0;
    int next = -1;  // index of the next frame, -1 for none
  };
  std::vector<Frame> frames;
  std::uint16_t frame_header_size = 28;

  static std::uint32_t offset_of(std::size_t i) {
    return static_cast<std::uint32_t>(kSquishBaseHeaderSize + i * (kSquishFrameHeaderSize + kSquishMessageHeaderSize));
  }
  std::vector<std::uint8_t> bytes() const {
    LeWriter w;
    w.zeros(104);
    w.u32(frames.empty() ? 0 : offset_of(0));
    w.zeros(130 - w.size());
    w.u16(frame_header_size);
    w.zeros(kSquishBaseHeaderSize - w.size());
    for (const Frame& f : frames) {
      w.u32(f.id);
      w.u32(f.next < 0 ? 0 : offset_of(static_cast<std::size_t>(f.next)));
      w.zeros(16);
      w.u16(f.type);
      w.u16(0);
      w.u32(f.attr);
      w.zeros(kSquishMessageHeaderSize - 4);
    }
    return w.take();
  }
};

SquishScan scan(const std::vector<std::uint8_t>& b) {
  return scan_squish_base(
      [&b](std::uint64_t at, std::uint8_t* out, std::size_t n) {
        if (at > b.size() || n > b.size() - at) return false;
        std::copy(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + n), out);
        return true;
      },
      b.size());
}

TEST(SquishScanTest, CountsMessagesWithoutTheReceivedBitAndPassesOtherFrames) {
  SquishBase base;
  base.frames = {{kSquishFrameId, 0, 0x0000, 1}, {kSquishFrameId, 1, 0x0000, 2}, {kSquishFrameId, 0, 0x0004, 3},
                 {kSquishFrameId, 0, 0x0101, -1}};
  const SquishScan s = scan(base.bytes());
  EXPECT_EQ(s.fault, SquishFault::kNone);
  EXPECT_EQ(s.unread, 2);
  SquishBase empty;
  EXPECT_EQ(scan(empty.bytes()).unread, 0);
}

TEST(SquishScanTest, DamagedBasesEndTheScanWithNothingCounted) {
  struct Case {
    const char* what;
    SquishBase base;
    long resize;
    SquishFault fault;
  };
  SquishBase self_loop;
  self_loop.frames = {{kSquishFrameId, 0, 0, 0}};
  SquishBase long_loop;
  long_loop.frames = {{kSquishFrameId, 0, 0, 1}, {kSquishFrameId, 0, 0, 2}, {kSquishFrameId, 0, 0, 0}};
  SquishBase wide_header;
  wide_header.frames = {{kSquishFrameId, 0, 0, -1}};
  wide_header.frame_header_size = 30;
  SquishBase bad_id;
  bad_id.frames = {{kSquishFrameId, 0, 0, 1}, {0x12345678, 0, 0, -1}};
  SquishBase far;
  far.frames = {{kSquishFrameId, 0, 0, 5}};
  SquishBase two;
  two.frames = {{kSquishFrameId, 0, 0, 1}, {kSquishFrameId, 0, 0, -1}};
  const Case cases[] = {
      {"a frame leading to itself", self_loop, -1, SquishFault::kTrashed},
      {"three frames in a ring", long_loop, -1, SquishFault::kTrashed},
      {"a frame header of 30 bytes", wide_header, -1, SquishFault::kTrashed},
      {"a frame without its id", bad_id, -1, SquishFault::kTrashed},
      {"the second frame cut short", two, 256 + 266 + 100, SquishFault::kRead},
      {"the second frame past the end", far, -1, SquishFault::kSeek},
      {"a base header cut short", two, 200, SquishFault::kRead},
  };
  for (const Case& c : cases) {
    auto b = c.base.bytes();
    if (c.resize >= 0) b.resize(static_cast<std::size_t>(c.resize));
    const SquishScan s = scan(b);
    EXPECT_EQ(s.fault, c.fault) << c.what;
    EXPECT_EQ(s.unread, 0) << c.what;
  }
}

TEST(SquishScanTest, TheFileIsReadAndItsProblemsLogged) {
  test::TempDir dir;
  test::TestContext t;
  t.ctx.messages.install(test::delivered_language());
  SquishBase base;
  base.frames = {{kSquishFrameId, 0, 0, 1}, {kSquishFrameId, 0, 0, -1}};
  const auto good = base.bytes();
  dir.write("NET.SQD", std::string(good.begin(), good.end()));
  EXPECT_EQ(count_squish_unread(t.ctx, dir / "net"), 2) << "the name is found without regard to case";

  base.frames[1].next = 0;
  const auto loop = base.bytes();
  dir.write("NET.SQD", std::string(loop.begin(), loop.end()));
  EXPECT_EQ(count_squish_unread(t.ctx, dir / "NET"), 0);
  EXPECT_NE(t.out.out.find("Trashed header found while scanning"), std::string::npos) << t.out.out;

  EXPECT_EQ(count_squish_unread(t.ctx, dir / "NONE"), 0);
  EXPECT_NE(t.out.out.find("Could not open"), std::string::npos);
}

TEST(NetmailDirectoryTest, OnlyAMessageNumberAboveTheLastReadOneCounts) {
  test::TempDir dir;
  test::TestContext t;
  dir.write("mail/LASTREAD", std::string("\x05\x00", 2));
  dir.write("mail/3.msg", "x");
  dir.write("mail/readme.msg", "x");
  // Read without a sign, "-7" once became a number far above every last-read one.
  dir.write("mail/-7.msg", "x");
  t.ctx.settings.net_mail = dir.path() + "/mail/";
  EXPECT_FALSE(unread_netmail_waiting(t.ctx));
  dir.write("mail/6.msg", "x");
  EXPECT_TRUE(unread_netmail_waiting(t.ctx));
}

}  // namespace
}  // namespace sv
