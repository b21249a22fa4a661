/*
 * Runs busy flags, task flags and semaphores on real files in a temporary directory, with a clock
 * the tests move by hand. Busy flags for nodes lie in the outbound, while semaphores and task
 * markers lie in the Flags directory. A FLAG_SET result of 0 means the node may be used and 1
 * means it is busy. Semaphore checks are limited to certain intervals, so the clock must be
 * advanced between two looks, and a forced exit arrives as a thrown ExitRequest. The race at the
 * end uses separate processes and the real clock.
 */
#include "core/outbound/flag_files.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "core/context.h"
#include "core/lang/message_ids.h"
#include "core/program_exit.h"
#include "platform/fossil_memory.h"
#include "tests/support/child_processes.h"
#include "tests/support/test_context.h"

namespace sv {
namespace {

using test::TempDir;
using test::TestContext;

// Despite the name, this takes a point in time in epoch seconds, not an age. Access and
// modification time are both set to it.
void set_age(const std::string& path, std::time_t when) {
  timespec t[2] = {{when, 0}, {when, 0}};
  ::utimensat(AT_FDCWD, path.c_str(), t, 0);
}

// Directory order is unspecified, so the names are sorted to make them comparable. A directory
// that cannot be opened gives an empty list.
std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> v;
  std::error_code ec;
  for (auto& e : std::filesystem::directory_iterator(dir, ec)) v.push_back(e.path().filename().string());
  std::sort(v.begin(), v.end());
  return v;
}

// One task of a system: outbound in DIR/out, flags in DIR/flags.
void configure(Context& ctx, const TempDir& dir, int task) {
  ctx.settings.hold = dir.path() + "/out/";
  ctx.settings.flags = dir.path() + "/flags/";
  // With 1:100/1 as the main address, the nodes of zone 1 have their flags directly in the Hold
  // directory, without a zone extension.
  ctx.settings.own_addresses[0] = NetAddress{1, 100, 1, 0, nullptr};
  ctx.settings.real_address = ctx.settings.own_addresses[0];
  ctx.settings.debug_mode = 1;
  ctx.run.task_number = static_cast<std::int16_t>(task);
  // The tests search the log for these wordings, so the texts are set here and do not depend on a
  // language file.
  ctx.messages.set_for_test(msg::kCouldNotCreateTempFlagfile.value, "!Could not create temp flagfile %s.");
  ctx.messages.set_for_test(msg::kCreatedFlagfile.value, ">Created flagfile %s.");
  ctx.messages.set_for_test(msg::kOtherNodeSending.value, " Other node sending to %s.");
  ctx.messages.set_for_test(msg::kErroneousAttemptClearFlag.value, "!Erroneous attempt to clear flag for %s.");
  ctx.messages.set_for_test(msg::kDeletedFlagfile.value, ">Deleted flagfile %s.");
  ctx.messages.set_for_test(msg::kUnableDeleteFlagFile.value, "!Unable to delete flag file %s.");
  ctx.messages.set_for_test(msg::kIgnoringMinutesOld.value, ":Ignoring %s. It is %lu minutes old.");
  ctx.messages.set_for_test(msg::kForcedExitErrorlevel.value, "#Forced exit - errorlevel %u.");
  ctx.messages.set_for_test(msg::kForcedShellErrorlevel.value, "#Forced shell - errorlevel %u.");
  ctx.messages.set_for_test(msg::kSorvathFrozenUntilGoesAway.value, ":Sorvath frozen until %s goes away.");
  ctx.messages.set_for_test(msg::kSorvathUnfrozenReinitializing.value, ":Sorvath unfrozen - reinitializing.");
}

struct FlagFiles : ::testing::Test {
  TempDir dir;
  TestContext t;
  // Must stay below t, because members are initialised in declaration order and this reference
  // points into it.
  Context& ctx = t.ctx;
  const NetAddress node{1, 100, 10, 0, nullptr};
  void SetUp() override {
    dir.mkdir("out");
    dir.mkdir("flags");
    configure(ctx, dir, 1);
    // New files get their stamps from the real system time. The fake wall clock has to start there
    // too, or the computed flag ages would be meaningless.
    t.clock.set_wall(::time(nullptr));
  }
  bool logged(const std::string& s) const { return t.out.out.find(s) != std::string::npos; }
  // Turns a requested exit into its code. -1 means the function returned normally, so it stands
  // for "no exit was asked for".
  int exit_code_of(const std::function<void()>& f) {
    try {
      f();
    } catch (const ExitRequest& e) {
      return e.code;
    }
    return -1;
  }
};

TEST_F(FlagFiles, TaskZeroMakesNothingAndHoldsEverything) {
  ctx.run.task_number = 0;
  // Every operation reports 0, even the clear, which gives 1 for a numbered task. Setting twice is
  // no conflict either, since nothing is recorded on disk.
  for (int op : {FLAG_SET, FLAG_SET, FLAG_TASK_SET, FLAG_CLEAR, FLAG_RESET}) EXPECT_EQ(flag_file(ctx, op, true, node), 0);
  EXPECT_TRUE(names_in(dir / "out").empty());
  EXPECT_TRUE(names_in(dir / "flags").empty());
}

TEST_F(FlagFiles, SetTwiceTouchesNoFileAndOneClearDeletes) {
  ASSERT_EQ(flag_file(ctx, FLAG_SET, true, node), 0);
  // The name is net and node in hex: 100 is 0064 and 10 is 000a.
  EXPECT_EQ(names_in(dir / "out"), std::vector<std::string>{"0064000a.BSY"});
  struct stat before{};
  ::stat((dir / "out/0064000a.BSY").c_str(), &before);
  // An old stamp serves as a marker. If the second set rewrote or touched the file, its time would
  // no longer be 1000.
  set_age(dir / "out/0064000a.BSY", 1000);
  EXPECT_TRUE(logged("Created flagfile"));
  t.out.out.clear();
  EXPECT_EQ(flag_file(ctx, FLAG_SET, true, node), 0);
  struct stat after{};
  ::stat((dir / "out/0064000a.BSY").c_str(), &after);
  EXPECT_EQ(after.st_mtime, 1000);
  EXPECT_EQ(t.out.out, "");
  // Sets are not counted: a single clear removes the flag although it was set twice.
  EXPECT_EQ(flag_file(ctx, FLAG_CLEAR, true, node), 1);
  EXPECT_TRUE(names_in(dir / "out").empty());
  EXPECT_TRUE(logged("Deleted flagfile"));
  // Not held any more: the erroneous clear touches nothing.
  ASSERT_EQ(flag_file(ctx, FLAG_SET, false, NetAddress{1, 100, 11, 0, nullptr}), 0);
  EXPECT_EQ(flag_file(ctx, FLAG_CLEAR, true, node), 1);
  EXPECT_TRUE(logged("Erroneous attempt to clear flag for 1:100/10"));
}

TEST_F(FlagFiles, AnotherDomainIsAnotherHeldAddress) {
  ctx.domains.add("fidonet", "fido", "");
  // Both domains share the abbreviation, so the numbers and the directory name alone cannot tell
  // the two addresses apart.
  ctx.domains.add("othernet", "fido", "");
  NetAddress a = node, b = node;
  a.domain = ctx.domains.name_ptr(0);
  b.domain = ctx.domains.name_ptr(1);
  ASSERT_EQ(flag_file(ctx, FLAG_SET, false, a), 0);
  // Same numbers, another domain: not the held address, so its own flag is made (or,
  // where both domains share a directory, the first one's file keeps it out).
  const int r = flag_file(ctx, FLAG_SET, true, b);
  // Both outcomes are accepted, but they must be consistent: success adds a second held address,
  // and a refusal leaves one and logs the reason.
  EXPECT_EQ(ctx.flag_files.held.size(), r == 0 ? 2u : 1u);
  EXPECT_TRUE(r == 0 || logged("Other node sending to"));
}

TEST_F(FlagFiles, PointFlagsLieInTheBossPointDirectory) {
  // The test makes the point directory itself, since it does not ask for make_dir. Its name comes
  // from the boss node: 241 is 00f1 and 2 is 0002.
  dir.mkdir("out/00f10002.PNT");
  const NetAddress point{1, 241, 2, 3, nullptr};
  ASSERT_EQ(flag_file(ctx, FLAG_SET, false, point), 0);
  EXPECT_EQ(names_in(dir / "out/00f10002.PNT"), std::vector<std::string>{"00000003.BSY"});
  flag_file(ctx, FLAG_CLEAR, false, point);
  EXPECT_TRUE(names_in(dir / "out/00f10002.PNT").empty());
}

TEST_F(FlagFiles, ALowerCaseFlagOfAnotherProgramHoldsTheNode) {
  dir.write("out/0064000a.bsy", "");
  EXPECT_EQ(flag_file(ctx, FLAG_SET, true, node), 1);
  // On a file system that respects case, a second flag in capitals could exist beside this one.
  // The unchanged listing shows that none was made.
  EXPECT_EQ(names_in(dir / "out"), std::vector<std::string>{"0064000a.bsy"});
}

TEST_F(FlagFiles, ExactlyMaxBusyAgeIsKeptOneSecondMoreIsTakenOver) {
  // The limit is in minutes and the stamps are in seconds, so 10 means 600. An age of exactly 600
  // is still respected and 601 is over it. The log shows whole minutes: 601 / 60 gives 10.
  ctx.settings.max_busy_age = 10;
  const std::time_t now = t.clock.wall_seconds();
  dir.write("out/0064000a.BSY", "");
  set_age(dir / "out/0064000a.BSY", now - 600);
  EXPECT_EQ(flag_file(ctx, FLAG_SET, false, node), 1);
  set_age(dir / "out/0064000a.BSY", now - 601);
  EXPECT_EQ(flag_file(ctx, FLAG_SET, false, node), 0);
  EXPECT_TRUE(logged("It is 10 minutes old."));
  // Never taken over with MaxBusyAge 0.
  ctx.settings.max_busy_age = 0;
  const NetAddress other{1, 100, 12, 0, nullptr};
  dir.write("out/0064000c.BSY", "");
  set_age(dir / "out/0064000c.BSY", now - 100000);
  EXPECT_EQ(flag_file(ctx, FLAG_SET, false, other), 1);
}

TEST_F(FlagFiles, UnwritableOutboundFallsBackToFlagsOrCountsBusy) {
  if (::geteuid() == 0) {
    // root writes anywhere: the outbound is made unusable by being a file.
    std::filesystem::remove_all(dir / "out");
    dir.write("out", "");
  } else {
    ::chmod((dir / "out").c_str(), 0555);
  }
  // The outbound's place for the flag cannot take a file: the Flags directory is used.
  ctx.settings.hold = dir.path() + "/out/";
  ASSERT_EQ(flag_file(ctx, FLAG_SET, true, node), 0);
  EXPECT_EQ(names_in(dir / "flags"), std::vector<std::string>{"0064000a.BSY"});
  // The flag was made in the fallback directory, so the clear has to remove it there and not in
  // the outbound.
  EXPECT_EQ(flag_file(ctx, FLAG_CLEAR, true, node), 1);
  EXPECT_TRUE(names_in(dir / "flags").empty());
  // With no Flags directory to fall back on, the flag cannot be made. The node then counts as
  // busy, because using it without a flag would leave other tasks unaware.
  ctx.settings.flags.reset();
  EXPECT_EQ(flag_file(ctx, FLAG_SET, true, node), 1);
  EXPECT_TRUE(logged("Could not create temp flagfile"));
  ::chmod((dir / "out").c_str(), 0755);
}

TEST_F(FlagFiles, MakeDirCreatesGroupOnlyDirectoriesAndRemovesEmptyOnes) {
  ctx.settings.make_dir = 1;
  const NetAddress point{1, 241, 2, 3, nullptr};
  ASSERT_EQ(flag_file(ctx, FLAG_SET, false, point), 0);
  struct stat st{};
  ASSERT_EQ(::stat((dir / "out/00f10002.PNT").c_str(), &st), 0);
  // The lowest three mode bits are the rights of all other users, and none of them may be set.
  EXPECT_EQ(st.st_mode & 0007, 0u);
  EXPECT_TRUE(logged("MakeDir: Attempting to create"));
  flag_file(ctx, FLAG_CLEAR, false, point);
  // Once the last flag is gone, the directory made for it is removed as well.
  EXPECT_FALSE(std::filesystem::exists(dir / "out/00f10002.PNT"));
}

// A '.' anywhere in the outbound's path is no reason to remove it: only what MakeDir made.
TEST_F(FlagFiles, MakeDirNeverRemovesADirectoryItDidNotMake) {
  ctx.settings.make_dir = 1;
  dir.mkdir("M.d");
  dir.mkdir("M.d/sys");
  dir.mkdir("M.d/sys/Outbound");
  ctx.settings.hold = dir.path() + "/M.d/sys/Outbound\\";
  const NetAddress point{1, 241, 2, 3, nullptr};
  // The node's flag lies in the outbound itself and the point's in a directory made below it, so
  // both levels are tried for a wrong removal.
  for (const NetAddress& a : {node, point}) {
    ASSERT_EQ(flag_file(ctx, FLAG_SET, false, a), 0);
    flag_file(ctx, FLAG_CLEAR, false, a);
    EXPECT_TRUE(std::filesystem::is_directory(dir / "M.d/sys/Outbound"));
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "M.d/sys/Outbound/00f10002.PNT")) << "made for the point, gone";
  // The newline ends the searched path at Outbound. Without it, the log line about the point
  // directory below could match as well.
  EXPECT_FALSE(logged("Attempting to remove " + dir.path() + "/M.d/sys/Outbound\n"));
}

TEST_F(FlagFiles, TaskFlagAndResetLeaveBusyFlagsOnDisk) {
  flag_file(ctx, FLAG_TASK_SET, false, node);
  EXPECT_TRUE(std::filesystem::exists(dir / "flags/Task.01"));
  ASSERT_EQ(flag_file(ctx, FLAG_SET, false, node), 0);
  // A reset removes the task's own marker and forgets the held addresses, but it does not delete
  // their busy files.
  flag_file(ctx, FLAG_RESET, false, node);
  EXPECT_FALSE(std::filesystem::exists(dir / "flags/Task.01"));
  EXPECT_TRUE(std::filesystem::exists(dir / "out/0064000a.BSY"));
  EXPECT_TRUE(ctx.flag_files.held.empty());
}

TEST_F(FlagFiles, ForcedExitUsesTheTaskInDecimal) {
  ctx.run.task_number = 12;
  ctx.settings.forc_exit = 77;
  // Task 12 is written as 12 here. In hex the extension would be 0C.
  dir.write("flags/FORCEXIT.12", "");
  EXPECT_EQ(exit_code_of([&] { check_semaphores(ctx); }), 77);
  EXPECT_FALSE(std::filesystem::exists(dir / "flags/FORCEXIT.12"));
  EXPECT_TRUE(logged("Forced exit - errorlevel 77."));
  // With ErrLevelShell for the level it is a shell, and the mailer goes on.
  ctx.settings.errlevel_shell[77] = "true";
  dir.write("flags/forcexit.12", "");
  // Semaphores are looked at again after two seconds. Without this step the second check would
  // return before seeing the new file.
  t.clock.advance_ms(2000);
  EXPECT_EQ(exit_code_of([&] { check_semaphores(ctx); }), -1);
  EXPECT_TRUE(logged("Forced shell - errorlevel 77."));
}

// Every semaphore of a check is found in one listing of the Flags directory, in the
// case other programs wrote it.
TEST_F(FlagFiles, OneListingPerCheckFindsEverySemaphore) {
  ctx.settings.forc_exit = 20;
  ctx.settings.errlevel_shell[20] = "true";
  // The digits in an SVEXIT name are hex, so SVEXIT30 asks for level 48. Both levels are set up as
  // shells because an exit would throw and end the check before the second semaphore was handled.
  ctx.settings.errlevel_shell[0x30] = "true";
  dir.write("flags/forcexit.1", "");
  dir.write("flags/svexit30.01", "");
  // This one is meant for task 2, so task 1 must leave it in place.
  dir.write("flags/SVEXIT31.02", "");
  EXPECT_EQ(exit_code_of([&] { check_semaphores(ctx); }), -1);
  EXPECT_EQ(ctx.flag_files.semaphore_listings, 1u);
  EXPECT_TRUE(logged("Forced shell - errorlevel 20."));
  EXPECT_TRUE(logged("Forced shell - errorlevel 48."));
  EXPECT_EQ(names_in(dir / "flags"), (std::vector<std::string>{"SVEXIT31.02"}));
  // Nothing there for this task: still one listing.
  t.clock.advance_ms(2000);
  check_semaphores(ctx);
  EXPECT_EQ(ctx.flag_files.semaphore_listings, 2u);
}

TEST_F(FlagFiles, OneExitRequestPerCheckAndFfIs255) {
  ctx.run.task_number = 3;
  dir.write("flags/SVEXITff.03", "");
  dir.write("flags/SVEXIT0a.03", "");
  dir.write("flags/SVEXIT05.04", "");
  dir.write("flags/SVEXITzz.03", "");
  const int first = exit_code_of([&] { check_semaphores(ctx); });
  // Which of the two valid files is seen first depends on the directory order, so either code is
  // accepted.
  EXPECT_TRUE(first == 255 || first == 10) << first;
  // Within two seconds nothing is looked at.
  EXPECT_EQ(exit_code_of([&] { check_semaphores(ctx); }), -1);
  t.clock.advance_ms(2000);
  const int second = exit_code_of([&] { check_semaphores(ctx); });
  // ff is 255 and 0a is 10. The sum of 265 shows that each request was carried out once, whatever
  // the order. The file for task 4 and the one without a hex level stay.
  EXPECT_EQ(first + second, 265);
  EXPECT_EQ(names_in(dir / "flags"), (std::vector<std::string>{"SVEXIT05.04", "SVEXITzz.03"}));
}

TEST_F(FlagFiles, FreezeWaitsWhileFrozenExistsAndNotWhenItCannotBeMade) {
  dir.write("flags/SvFreeze.01", "");
  // The check blocks until the marker disappears, so another thread has to remove it. It waits up
  // to 500 times 5 ms for the marker to appear, then leaves it for 50 ms so that the freeze really
  // lasts.
  std::thread release([&] {
    for (int i = 0; i < 500 && !std::filesystem::exists(dir / "flags/SvFrozen.01"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::filesystem::remove(dir / "flags/SvFrozen.01");
  });
  ctx.settings.full_screen = 0;
  // Gives the driver an open line, so the check further down can tell whether it is open again
  // after the freeze.
  auto pair = make_memory_line_pair();
  ctx.serial.driver.attach(std::move(pair.a));
  const std::uint64_t slices = ctx.idle.slices;
  const std::int64_t from = t.clock.monotonic_ms();
  EXPECT_EQ(exit_code_of([&] { check_semaphores(ctx); }), -1);
  release.join();
  // The frozen task sleeps a second at a time between looks at the marker (the fake
  // clock moves by what each wait sleeps): about one idle step a second, where slices of
  // 10 ms make a hundred. The modem's strings around the freeze take their short steps.
  const std::int64_t seconds = (t.clock.monotonic_ms() - from) / 1000;
  EXPECT_GT(seconds, 100);
  EXPECT_LT(ctx.idle.slices - slices, static_cast<std::uint64_t>(seconds) * 10);
  EXPECT_TRUE(ctx.serial.driver.is_open());
  EXPECT_TRUE(logged("frozen until"));
  EXPECT_TRUE(logged("unfrozen - reinitializing."));
  EXPECT_FALSE(std::filesystem::exists(dir / "flags/SvFreeze.01"));

  // SvFrozen cannot be made (a directory stands in its place): no freeze.
  dir.mkdir("flags/SvFrozen.01/x");
  dir.write("flags/SvFreeze.01", "");
  t.out.out.clear();
  t.clock.advance_ms(2000);
  EXPECT_EQ(exit_code_of([&] { check_semaphores(ctx); }), -1);
  // The request is used up even though the freeze failed, so later checks do not try it again.
  EXPECT_FALSE(std::filesystem::exists(dir / "flags/SvFreeze.01"));
  EXPECT_FALSE(logged("frozen until"));
}

TEST_F(FlagFiles, TheSameRescanStampDoesNotRescanTwice) {
  dir.write("flags/SVRESCAN.FLG", "");
  set_age(dir / "flags/SVRESCAN.FLG", 5000);
  // The stamp has not been seen before, so it asks for a rescan. After that the next look is 10 s
  // away.
  EXPECT_EQ(check_rescan_flag(ctx), 1);
  t.clock.advance_ms(9990);
  EXPECT_EQ(check_rescan_flag(ctx), 0);  // the next look comes 10 s later
  t.clock.advance_ms(10);
  EXPECT_EQ(check_rescan_flag(ctx), 0);  // same stamp
  set_age(dir / "flags/SVRESCAN.FLG", 5001);
  // Two seconds are enough here, because the look before asked for no rescan. The longer wait of
  // 10 s follows one that did.
  t.clock.advance_ms(2000);
  EXPECT_EQ(check_rescan_flag(ctx), 1);
  // This task's own request counts until the rescan deletes it.
  dir.write("flags/SVRESCAN.01", "");
  t.clock.advance_ms(10000);
  // SVRESCAN.FLG still has the stamp already acted on, so this result comes from the task's own
  // file.
  EXPECT_EQ(check_rescan_flag(ctx), 1);
  // SVRESCAN.01 is still on disk, but without a Flags directory there is no place to look for it.
  ctx.settings.flags.reset();
  t.clock.advance_ms(10000);
  EXPECT_EQ(check_rescan_flag(ctx), 0);
}

TEST_F(FlagFiles, AliveFlagComesBackWithinThirtySeconds) {
  ctx.settings.show_alive = 1;
  show_alive(ctx);
  ASSERT_TRUE(std::filesystem::exists(dir / "flags/I_ALIVE.01"));
  std::filesystem::remove(dir / "flags/I_ALIVE.01");
  // At 29 s the missing file is not noticed yet. The next second completes the interval of 30 s
  // and it is made again.
  t.clock.advance_ms(29000);
  show_alive(ctx);
  EXPECT_FALSE(std::filesystem::exists(dir / "flags/I_ALIVE.01"));
  t.clock.advance_ms(1000);
  show_alive(ctx);
  EXPECT_TRUE(std::filesystem::exists(dir / "flags/I_ALIVE.01"));
}

// Sixteen tasks, each its own process, take the busy flag of one node again and again.
// A count of holders shared by all of them must never pass one, and no flag or temporary
// may be left behind.
struct RaceCounts {
  std::atomic<int> holders;
  // The highest number of holders seen at one time. It is kept separately because holders has
  // dropped back to zero by the end of the run.
  std::atomic<int> most;
  std::atomic<int> taken;
};

void race_for_node(const TempDir& dir, int task, RaceCounts* counts, bool stale) {
  // Each process builds its own context, so nothing but the files tells the tasks about each
  // other. The clock is real because file ages have to agree between processes.
  RealClock clock;
  Environment env;
  FakeProcessRunner runner;
  MemoryConsoleOut out;
  Context ctx(clock, env, runner, out);
  configure(ctx, dir, task);
  // One minute lets an old flag be taken over in the stale run. Zero rules out any takeover in the
  // fresh one.
  ctx.settings.max_busy_age = stale ? 1 : 0;
  const NetAddress node{1, 100, 10, 0, nullptr};
  // A task stops after 100 successful takes or 400 ms, whichever comes first. Failed attempts are
  // not counted, so the time limit also ends a task that never gets the node.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(400);
  for (int mine = 0; mine < 100 && std::chrono::steady_clock::now() < until;) {
    if (flag_file(ctx, FLAG_SET, false, node) != 0) continue;
    ++mine;
    counts->taken.fetch_add(1);
    const int h = counts->holders.fetch_add(1) + 1;
    int seen = counts->most.load();
    // Raises the maximum without losing a higher value stored by another process. A failed
    // exchange reloads seen, and the loop ends once h is no longer above it.
    while (h > seen && !counts->most.compare_exchange_weak(seen, h)) {
    }
    // A holder whose flag looks old must keep it: it is alive.
    if (stale) set_age(dir / "out/0064000a.BSY", ::time(nullptr) - 1000);
    // Holds the node for a length that depends on the task, 7 yields for task 1 and 12 for task 16
    // (112 % 50), so the tasks do not run in step.
    for (int spin = task * 7 % 50; spin > 0; --spin) ::sched_yield();
    // The count must drop before the flag is cleared. In the other order, the next holder could
    // add itself while this one was still counted, and the test would report two holders that
    // never overlapped.
    counts->holders.fetch_sub(1);
    flag_file(ctx, FLAG_CLEAR, false, node);
  }
}

// The parameter chooses the start: false for an empty outbound, true for one with an old flag in
// it.
class BusyFlagRace : public ::testing::TestWithParam<bool> {};

TEST_P(BusyFlagRace, SixteenTasksNeverHoldOneNodeTogether) {
  const bool stale = GetParam();
  TempDir dir;
  dir.mkdir("out");
  dir.mkdir("flags");
  // The race starts on a flag a crashed run left behind.
  if (stale) {
    dir.write("out/0064000a.BSY", "");
    set_age(dir / "out/0064000a.BSY", ::time(nullptr) - 1000);
  }
  // A shared anonymous mapping made before the children start is the same memory in all of them.
  // Ordinary variables would be copied, and each child would count for itself.
  void* mem = ::mmap(nullptr, sizeof(RaceCounts), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  auto* counts = new (mem) RaceCounts{};
  EXPECT_TRUE(test::run_in_child_processes(16, [&](int i) {
    // Task numbers start at 1, because task 0 makes no flag files and would be told that it holds
    // the node every time.
    race_for_node(dir, i + 1, counts, stale);
    return 0;
  }));
  EXPECT_EQ(counts->most.load(), 1);
  // Guards against an empty success: if no task ever got the node, there would have been no race
  // to judge.
  EXPECT_GT(counts->taken.load(), 0);
  EXPECT_TRUE(names_in(dir / "out").empty());
  EXPECT_TRUE(names_in(dir / "flags").empty());
  ::munmap(mem, sizeof(RaceCounts));
}

// Runs the race twice, once for each value of the parameter.
INSTANTIATE_TEST_SUITE_P(FreshAndStale, BusyFlagRace, ::testing::Bool());

}  // namespace
}  // namespace sv
