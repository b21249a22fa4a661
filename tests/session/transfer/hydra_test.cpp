#include "session/transfer/hydra.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/file_helpers.h"
#include "platform/dos_path.h"
#include "tests/session/transfer/hydra_harness.h"
#include "tests/support/test_context.h"

namespace sv {
namespace {

using test::HydraEnd;
using test::random_bytes;
using test::read_whole;
using test::write_whole;

class HydraPairTest : public ::testing::Test {
 protected:
  HydraPairTest() : a(clock, dir / "a"), b(clock, dir / "b") {}
  std::vector<HydraOutgoing> make_files(HydraEnd& end, const std::vector<std::size_t>& sizes, std::uint32_t seed,
                                        HydraFlowMark mark = HydraFlowMark::kKeep) {
    std::vector<HydraOutgoing> files;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      std::string name = "F" + std::to_string(seed) + "_" + std::to_string(i) + ".DAT";
      write_whole(end.outfile(name), random_bytes(sizes[i], seed * 100 + static_cast<std::uint32_t>(i)));
      files.push_back({end.outfile(name), "", mark});
    }
    return files;
  }
  // Every file sent by one end arrived whole at the other, under its lower-case name.
  void expect_delivered(const std::vector<HydraOutgoing>& files, HydraEnd& to) {
    for (const auto& f : files) {
      std::string name = std::filesystem::path(f.path).filename().string();
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      ASSERT_TRUE(std::filesystem::exists(to.in(name))) << name;
      EXPECT_EQ(read_whole(to.in(name)), read_whole(f.path)) << name;
    }
  }

  test::TempDir dir;
  FakeClock clock;
  HydraEnd a, b;
};

TEST_F(HydraPairTest, FilesBothWaysAtOnce) {
  auto fa = make_files(a, {0, 1, 2047, 2048, 70000, 300000}, 1);
  auto fb = make_files(b, {5, 150000}, 2);
  test::connect(a, b);
  ASSERT_TRUE(test::run_session(clock, a, fa, b, fb));
  EXPECT_EQ(a.batch.result, 1);
  EXPECT_EQ(b.batch.result, 1);
  expect_delivered(fa, b);
  expect_delivered(fb, a);
  EXPECT_EQ(a.outcome.sent.size(), fa.size());
  EXPECT_EQ(b.outcome.received.size(), fa.size());
  EXPECT_EQ(a.outcome.link_options, 0x3c0u);
  EXPECT_TRUE(a.logged("+Sent-H/32 " + fa[5].path));
  EXPECT_TRUE(b.logged(">HYDRA: Using link options 'ASC,UUE,C32,DEV'"));
  // The announced time is kept.
  EXPECT_EQ(stat_file(b.in("f1_5.dat"))->mtime, stat_file(fa[5].path)->mtime);
}

}  // namespace
}  // namespace sv

namespace sv {
namespace {

// Files both ways over a damaged line, many seeds. A session that the line kills is
// followed by another over a fresh line; in the end every file is whole at the other
// side (resumed where it was cut), never corrupted, and no partial file is left over.
class HydraFaultTest : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(HydraFaultTest, EveryFileWholeOrResumedToWhole) {
  const std::uint32_t seed = GetParam();
  test::TempDir dir;
  FakeClock clock;
  HydraEnd a(clock, dir / "a"), b(clock, dir / "b");
  std::mt19937 rng(seed);
  struct Sent {
    std::string name;
    std::string data;
  };
  std::vector<Sent> from_a, from_b;
  std::vector<HydraOutgoing> fa, fb;
  // Upper-case names on disk, as a flow list holds them; they arrive in lower case.
  auto add = [&](HydraEnd& end, std::vector<Sent>& list, std::vector<HydraOutgoing>& files, int n,
                 HydraFlowMark mark) {
    for (int i = 0; i < n; ++i) {
      std::string name = "S" + std::to_string(i) + (mark == HydraFlowMark::kDelete ? ".DEL" : ".KEP");
      std::string data = random_bytes(rng() % 150000, rng());
      write_whole(end.outfile(name), data);
      files.push_back({end.outfile(name), "", mark});
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      list.push_back({name, data});
    }
  };
  add(a, from_a, fa, 3, HydraFlowMark::kDelete);
  add(b, from_b, fb, 2, HydraFlowMark::kKeep);

  FaultOptions faults;
  faults.seed = seed;
  faults.drop_ppm = 150;
  faults.flip_ppm = 150;
  faults.burst_ppm = 30;
  faults.stall_ppm = 10;
  faults.stall_ms = 4000;
  int sessions = 0;
  bool whole = false;
  while (!whole && sessions < 4) {
    FaultOptions fa_opt = faults, fb_opt = faults;
    fa_opt.seed = seed * 7 + static_cast<std::uint32_t>(sessions);
    fb_opt.seed = seed * 13 + static_cast<std::uint32_t>(sessions);
    // The first session loses the carrier part of the way through on most seeds.
    if (sessions == 0 && seed % 4 != 0) fb_opt.carrier_loss_at = 20000 + static_cast<std::int64_t>(rng() % 250000);
    test::connect(a, b, fa_opt, fb_opt);
    std::vector<HydraOutgoing> left_a;
    for (const auto& f : fa)
      if (std::filesystem::exists(f.path)) left_a.push_back(f);
    ASSERT_TRUE(test::run_session(clock, a, left_a, b, fb)) << "session " << sessions << " ran away";
    ++sessions;
    whole = a.batch.result == 1 && b.batch.result == 1;
  }
  ASSERT_TRUE(whole) << "no clean session in " << sessions << "\nA:" << a.out.out.substr(a.out.out.size() > 6000 ? a.out.out.size() - 6000 : 0) << "\nB:" << b.out.out.substr(b.out.out.size() > 6000 ? b.out.out.size() - 6000 : 0);
  for (const auto& s : from_a) EXPECT_EQ(read_whole(b.in(s.name)), s.data) << s.name;
  for (const auto& s : from_b) EXPECT_EQ(read_whole(a.in(s.name)), s.data) << s.name;
  for (const auto& f : fa) EXPECT_FALSE(std::filesystem::exists(f.path)) << "sent with ^ but kept: " << f.path;
  for (const auto& f : fb) EXPECT_TRUE(std::filesystem::exists(f.path));
  for (HydraEnd* end : {&a, &b}) {
    std::size_t count = 0;
    for (const auto& e : std::filesystem::directory_iterator(end->root + "/in")) {
      ++count;
      EXPECT_FALSE(is_partial_file_name(e.path().filename().string())) << e.path();
    }
    EXPECT_EQ(count, end == &a ? from_b.size() : from_a.size());
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, HydraFaultTest, ::testing::Range<std::uint32_t>(1, 17));

}  // namespace
}  // namespace sv
