// What other programs may leave at the names the mailer opens in the outbound and Flags
// directories: a FIFO, a link to a file of someone else's, a link to nowhere, a directory,
// a huge sparse file. The mailer goes on, the victim keeps its bytes, nothing is created
// through a link, and the log says what was left alone.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "core/context.h"
#include "core/file_helpers.h"
#include "core/mailer/acceptance.h"
#include "core/outbound/flag_files.h"
#include "core/outbound/outbound_cache.h"
#include "core/outbound/rescan.h"
#include "core/program_exit.h"
#include "platform/fd_io.h"
#include "tests/support/test_context.h"

namespace sv {
namespace {

using test::TempDir;
using test::TestContext;

enum class Planted { fifo, link_to_victim, dangling_link, directory, huge_sparse };

const char* planted_name(Planted p) {
  switch (p) {
    case Planted::fifo: return "fifo";
    case Planted::link_to_victim: return "link to a victim";
    case Planted::dangling_link: return "dangling link";
    case Planted::directory: return "directory";
    case Planted::huge_sparse: return "huge sparse file";
  }
  return "?";
}

struct PlantedArea : ::testing::Test {
  TestContext t;
  TempDir dir;
  Context& ctx = t.ctx;
  const std::string victim_bytes = "the victim's own bytes\n";

  void SetUp() override {
    dir.mkdir("out");
    dir.mkdir("flags");
    dir.mkdir("in");
    dir.mkdir("elsewhere");
    ctx.run.task_number = 1;
    test::configure(ctx, dir,
                    "Address 1:100/1\n"
                    "Hold " + dir.path() + "/out/\n"
                    "Flags " + dir.path() + "/flags/\n"
                    "TaskPath " + dir.path() + "/\n"
                    "Debug\n");
    t.clock.set_wall(::time(nullptr));
    ctx.run.session_limits.inbound_dir = dir.path() + "/in/";
    ctx.messages.set_for_test(39, "Open");
    ctx.messages.set_for_test(229, "!Error");
    ctx.messages.set_for_test(230, "Can't");
    dir.write("elsewhere/victim", victim_bytes);
    // A planted FIFO that the mailer waits on holds the test; the alarm ends it instead.
    // The 2 GiB sparse lists are read through to their end (a list's lines after an
    // endless one still count), which takes half a minute under the sanitizers on a
    // loaded machine: the alarm leaves room for that and still comes before ctest's.
    ::alarm(200);
  }
  void TearDown() override { ::alarm(0); }

  void plant(Planted p, const std::string& name) {
    const std::string at = dir / name;
    switch (p) {
      case Planted::fifo: ASSERT_EQ(::mkfifo(at.c_str(), 0666), 0); break;
      case Planted::link_to_victim: ASSERT_EQ(::symlink((dir / "elsewhere/victim").c_str(), at.c_str()), 0); break;
      case Planted::dangling_link: ASSERT_EQ(::symlink((dir / "elsewhere/made").c_str(), at.c_str()), 0); break;
      case Planted::directory: ASSERT_EQ(::mkdir(at.c_str(), 0755), 0); break;
      case Planted::huge_sparse: {
        const int fd = ::open(at.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, off_t{1} << 31), 0);
        ::close(fd);
        break;
      }
    }
  }
  void expect_nothing_outside(Planted p, const std::string& name) {
    EXPECT_EQ(dir.read("elsewhere/victim"), victim_bytes) << planted_name(p) << " at " << name;
    struct stat st{};
    EXPECT_NE(::lstat((dir / "elsewhere/made").c_str(), &st), 0) << planted_name(p) << " at " << name;
  }
  bool logged(const std::string& s) const { return t.out.out.find(s) != std::string::npos; }
};

struct PlantedCase {
  const char* name;  // in the test directory
  std::function<void(Context&, const TempDir&)> use;
};

NetAddress node5() { return NetAddress{1, 100, 5, 0, nullptr}; }

const PlantedCase kCases[] = {
    {"out/00640005.$$0",
     [](Context& ctx, const TempDir&) {
       bad_call_counter(ctx, node5(), kBadCallTest);
       bad_call_counter(ctx, node5(), kBadCallNoConnect);
       bad_call_counter(ctx, node5(), kBadCallTest);
       bad_call_counter(ctx, node5(), kBadCallFailedSession);
       bad_call_counter(ctx, node5(), kBadCallCompleted);
     }},
    {"out/00640005.FLO",
     [](Context& ctx, const TempDir&) {
       rescan_outbound(ctx, false, false);
       count_mail_on_hold(ctx, node5());
     }},
    {"out/00640005.REQ", [](Context& ctx, const TempDir&) { rescan_outbound(ctx, false, false); }},
    {"out/00640005.OUT",
     [](Context& ctx, const TempDir& dir) {
       rescan_outbound(ctx, false, false);
       // What a sender does with a packet before it goes out.
       if (std::FILE* f = fopen_shared(ctx, dir / "out/00640005.OUT", "rb", kShareDenyWrite)) std::fclose(f);
     }},
    {"out/00640005.Z",
     [](Context& ctx, const TempDir& dir) {
       std::string local;
       find_partial_file(ctx, dir / "out/00640005.Z", "A.ZIP", "1 2", local);
       dir.write("in/SV000001", "partial");
       save_partial_file(ctx, dir / "out/00640005.Z", "A.ZIP", dir / "in/SV000001", dir / "in/", "1 2");
       remove_list_entries(ctx, dir / "out/00640005.Z", "A.ZIP");
       bad_call_counter(ctx, node5(), kBadCallCompleted, true);
     }},
    {"flags/Task.01", [](Context& ctx, const TempDir&) { flag_file(ctx, FLAG_TASK_SET, false, node5()); }},
    {"flags/SVRESCAN.DMP",
     [](Context& ctx, const TempDir&) {
       ctx.settings.read_hold_time = 600;
       rescan_outbound(ctx, false, false);
     }},
};

TEST_F(PlantedArea, EveryNameTheMailerOpensLeavesPlantedObjectsAlone) {
  for (const PlantedCase& c : kCases) {
    for (Planted p : {Planted::fifo, Planted::link_to_victim, Planted::dangling_link, Planted::directory,
                      Planted::huge_sparse}) {
      SCOPED_TRACE(std::string(planted_name(p)) + " at " + c.name);
      // A fresh directory per case, so one planted object never meets the next.
      std::filesystem::remove_all(dir / "out");
      std::filesystem::remove_all(dir / "flags");
      dir.mkdir("out");
      dir.mkdir("flags");
      dir.write("elsewhere/victim", victim_bytes);
      plant(p, c.name);
      t.out.out.clear();
      c.use(ctx, dir);
      expect_nothing_outside(p, c.name);
      // The mailer is still listening for its exit request.
      dir.write("flags/FORCEXIT.1", "");
      ctx.settings.forc_exit = 5;
      ctx.flag_files.semaphore_check = kTimerUnset;
      bool ended = false;
      try {
        check_semaphores(ctx);
      } catch (const ExitRequest&) {
        ended = true;
      }
      EXPECT_TRUE(ended);
    }
  }
}

TEST_F(PlantedArea, RefusalsAreLogged) {
  // A FIFO as a flow list and as the task flag: each is said in the log.
  plant(Planted::fifo, "out/00640005.FLO");
  plant(Planted::fifo, "flags/Task.01");
  count_mail_on_hold(ctx, node5());
  EXPECT_TRUE(logged("00640005.FLO is not a regular file: left alone")) << t.out.out;
  flag_file(ctx, FLAG_TASK_SET, false, node5());
  EXPECT_TRUE(logged("Can't Open ")) << t.out.out;
  EXPECT_TRUE(logged("Task.01")) << t.out.out;
}

TEST_F(PlantedArea, CounterThroughALinkReplacesTheLinkNotItsTarget) {
  plant(Planted::link_to_victim, "out/00640005.$$0");
  bad_call_counter(ctx, node5(), kBadCallNoConnect);
  EXPECT_EQ(dir.read("elsewhere/victim"), victim_bytes);
  struct stat st{};
  ASSERT_EQ(::lstat((dir / "out/00640005.$$0").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST_F(PlantedArea, AnExitRequestThatCannotBeRemovedIsPassedOverOnce) {
  dir.mkdir("flags/SVEXIT00.01");
  dir.write("flags/SVEXIT07.01", "");
  int code = -1;
  try {
    check_semaphores(ctx);
  } catch (const ExitRequest& e) {
    code = e.code;
  }
  EXPECT_EQ(code, 7);
  EXPECT_TRUE(logged("SVEXIT00.01 cannot be removed")) << t.out.out;
  t.out.out.clear();
  ctx.flag_files.semaphore_check = kTimerUnset;
  check_semaphores(ctx);
  EXPECT_FALSE(logged("cannot be removed")) << "said once";
}

TEST_F(PlantedArea, ARescanLockThatCannotBeMadeSaysWhyOnce) {
  plant(Planted::link_to_victim, "flags/SVRESCAN.$01");
  EXPECT_EQ(rescan_outbound(ctx, false, false), kRescanLocked);
  EXPECT_TRUE(logged("Rescan lock")) << t.out.out;
  EXPECT_EQ(dir.read("elsewhere/victim"), victim_bytes);
  t.out.out.clear();
  EXPECT_EQ(rescan_outbound(ctx, false, false), kRescanLocked);
  EXPECT_FALSE(logged("Rescan lock")) << "said once per cause";
}

TEST_F(PlantedArea, AnOversizedDumpIsNotRead) {
  plant(Planted::huge_sparse, "flags/SVRESCAN.DMP");
  ctx.settings.read_hold_time = 600;
  t.out.out.clear();
  EXPECT_EQ(rescan_outbound(ctx, false, false), kRescanScanned);
  EXPECT_TRUE(logged("SVRESCAN.DMP holds 2147483648 bytes")) << t.out.out;
}

}  // namespace
}  // namespace sv
