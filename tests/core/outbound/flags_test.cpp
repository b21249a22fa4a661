#include "core/outbound/flags.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <random>
#include <string>

#include "core/context.h"
#include "platform/dos_path.h"
#include "tests/support/child_processes.h"
#include "tests/support/test_context.h"

namespace sv {
namespace {

using test::TempDir;
using test::TestContext;

void set_age(const std::string& path, std::time_t mtime) {
  timespec both[2] = {{mtime, 0}, {mtime, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), both, AT_SYMLINK_NOFOLLOW), 0) << path;
}

struct Flags : ::testing::Test {
  TempDir dir;
  TestContext t;
  Context& ctx = t.ctx;
  std::time_t now = 1'700'000'000;
  std::string flags = dir.path() + "/";
  std::string lock = dir / "SVRESCAN.BSY";
  void SetUp() override {
    t.clock.set_wall(now);
    ctx.run.task_number = 1;
    ctx.messages.set_for_test(540, ":Ignoring %s. It is %lu minutes old.");
  }
  bool logged(const std::string& s) const { return t.out.out.find(s) != std::string::npos; }
};

// A flag another program left holds no lock of ours: its age alone decides.
TEST_F(Flags, AFlagNobodyLocksIsJudgedByItsAge) {
  struct Case {
    std::int64_t age, stale_after;
    bool taken;
  };
  const Case cases[] = {{0, 600, false}, {600, 600, false}, {601, 600, true},
                        {100000, 0, false}, {100000, -1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.age) + " " + std::to_string(c.stale_after));
    t.out.out.clear();
    dir.write("SVRESCAN.BSY", "theirs");
    set_age(lock, now - c.age);
    HeldFlag f = take_general_flag(ctx, flags, "SVRESCAN", "BSY", c.stale_after);
    EXPECT_EQ(f.held(), c.taken);
    EXPECT_EQ(logged("Ignoring " + lock + ". It is " + std::to_string(c.age / 60) + " minutes old."), c.taken);
    EXPECT_EQ(dir.read("SVRESCAN.BSY"), c.taken ? "" : "theirs");
    EXPECT_FALSE(file_exists(dir / "SVRESCAN.$01"));
    if (f) {
      EXPECT_TRUE(f.release());
    }
    ::unlink(lock.c_str());
  }
}

// A live holder is never taken over, however old its flag looks; once it is gone its
// flag is an old file like any other.
TEST_F(Flags, ALiveHolderKeepsItsFlagWhateverItsAge) {
  TestContext other;
  other.clock.set_wall(now);
  other.ctx.run.task_number = 2;
  HeldFlag mine = take_general_flag(ctx, flags, "SVRESCAN", "BSY", 60);
  ASSERT_TRUE(mine);
  set_age(lock, now - 100000);
  EXPECT_FALSE(take_general_flag(other.ctx, flags, "SVRESCAN", "BSY", 60));
  EXPECT_NE(delete_flag(other.ctx, flags, "SVRESCAN", "BSY"), 0);
  EXPECT_TRUE(file_exists(lock));
  mine.leave();
  HeldFlag theirs = take_general_flag(other.ctx, flags, "SVRESCAN", "BSY", 60);
  EXPECT_TRUE(theirs);
  // The first holder's stale handle must not delete the flag the second one holds now.
  EXPECT_FALSE(mine.release());
  EXPECT_TRUE(file_exists(lock));
  EXPECT_TRUE(theirs.release());
  EXPECT_FALSE(file_exists(lock));
}

TEST_F(Flags, RequestFlagsAreMadeOnceAndNeverReplaced) {
  dir.write("SVRESCAN.01", "theirs");
  EXPECT_NE(create_flag(ctx, flags, "SVRESCAN"), 0);
  EXPECT_EQ(dir.read("SVRESCAN.01"), "theirs");
  EXPECT_FALSE(file_exists(dir / "SVRESCAN.$01"));
  EXPECT_EQ(create_flag(ctx, flags, "SVRESCAN", "FLG"), 0);
  EXPECT_NE(create_flag(ctx, flags, "SVRESCAN", "FLG"), 0);
  // A request flag is left unlocked: any task deletes it.
  TestContext other;
  other.ctx.run.task_number = 2;
  EXPECT_EQ(delete_flag(other.ctx, flags, "SVRESCAN", "FLG"), 0);
  EXPECT_NE(delete_flag(other.ctx, flags, "SVRESCAN", "FLG"), 0);
}

TEST_F(Flags, APlantedLinkIsNeitherFollowedNorTakenAsTheTemporary) {
  dir.write("target", "keep");
  ASSERT_EQ(::symlink((dir / "target").c_str(), (dir / "SVRESCAN.$01").c_str()), 0);
  FlagRefusal why = FlagRefusal::none;
  EXPECT_FALSE(take_flag(ctx, lock, dir / "SVRESCAN.$01", 0, &why));
  EXPECT_EQ(why, FlagRefusal::no_temp);
  EXPECT_EQ(dir.read("target"), "keep");
  ASSERT_EQ(::symlink((dir / "target").c_str(), lock.c_str()), 0);
  EXPECT_FALSE(take_general_flag(ctx, flags, "SVRESCAN", "BSY", 1));
  EXPECT_EQ(dir.read("target"), "keep");
}

// The race: several processes contend for one flag, holding it a moment each time. Some
// holders make their flag look old while they hold it; some abandon it as a task that
// dies would (the file left, the lock gone, its time long past), so that the others take
// it over while the rest keep trying to make it anew. A count shared by all of them
// inside the locked section must never pass one.
struct Shared {
  std::atomic<int> holders;
  std::atomic<int> most;
  std::atomic<int> taken;
  std::atomic<int> abandoned;
};

void contend(const std::string& flags, int task, Shared* shared, int seed) {
  RealClock clock;
  Environment env;
  FakeProcessRunner runner;
  MemoryConsoleOut out;
  Context ctx(clock, env, runner, out);
  ctx.run.task_number = static_cast<std::int16_t>(task);
  std::mt19937 rng(static_cast<unsigned>(seed));
  // Each takes the flag a number of times; the deadline only bounds a starved machine.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int mine = 0;
  while (mine < 40 && std::chrono::steady_clock::now() < until) {
    HeldFlag f = take_general_flag(ctx, flags, "SVRESCAN", "BSY", 1);
    if (!f) {
      // A task tries again a moment later, as the mailer's loop does; a tight loop would
      // only starve the holder on a busy machine.
      ::usleep(20 + rng() % 100);
      continue;
    }
    ++mine;
    shared->taken.fetch_add(1);
    const int h = shared->holders.fetch_add(1) + 1;
    int seen = shared->most.load();
    while (h > seen && !shared->most.compare_exchange_weak(seen, h)) {
    }
    const unsigned what = rng() % 4;
    if (what == 0) {
      timespec old[2] = {{clock.wall_seconds() - 100, 0}, {clock.wall_seconds() - 100, 0}};
      ::utimensat(AT_FDCWD, f.path().c_str(), old, 0);
    }
    for (unsigned spin = rng() % 8; spin > 0; --spin) ::sched_yield();
    shared->holders.fetch_sub(1);
    if (what == 1) {
      timespec old[2] = {{clock.wall_seconds() - 100, 0}, {clock.wall_seconds() - 100, 0}};
      ::utimensat(AT_FDCWD, f.path().c_str(), old, 0);
      shared->abandoned.fetch_add(1);
      f.leave();
    } else {
      f.release();
    }
  }
}

class FlagRace : public ::testing::TestWithParam<int> {};

TEST_P(FlagRace, NeverMoreThanOneHolder) {
  TempDir dir;
  const std::string flags = dir.path() + "/";
  // The race starts on a stale flag another program left.
  dir.write("SVRESCAN.BSY", "");
  set_age(dir / "SVRESCAN.BSY", ::time(nullptr) - 1000);
  void* mem = ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  auto* shared = new (mem) Shared{};
  const int n = GetParam();
  EXPECT_TRUE(test::run_in_child_processes(n, [&](int i) {
    contend(flags, i + 1, shared, i * 7919 + n);
    return 0;
  }));
  EXPECT_EQ(shared->most.load(), 1);
  EXPECT_GE(shared->taken.load(), 10 * n);
  EXPECT_GT(shared->abandoned.load(), 0);
  ::munmap(mem, sizeof(Shared));
}

INSTANTIATE_TEST_SUITE_P(Processes, FlagRace, ::testing::Values(2, 3, 4, 8, 16));

// A fresh flag that another program holds keeps every contender out.
TEST(FlagRaceFresh, AFreshFlagOfAnotherProgramKeepsEveryoneOut) {
  TempDir dir;
  const std::string flags = dir.path() + "/";
  dir.write("SVRESCAN.BSY", "theirs");
  std::vector<pid_t> pids;
  for (int i = 0; i < 8; ++i) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      RealClock clock;
      Environment env;
      FakeProcessRunner runner;
      MemoryConsoleOut out;
      Context ctx(clock, env, runner, out);
      ctx.run.task_number = static_cast<std::int16_t>(i + 1);
      int got = 0;
      for (int k = 0; k < 300; ++k) got += take_general_flag(ctx, flags, "SVRESCAN", "BSY", 600) ? 1 : 0;
      ::_exit(got);
    }
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  EXPECT_EQ(dir.read("SVRESCAN.BSY"), "theirs");
}

}  // namespace
}  // namespace sv
