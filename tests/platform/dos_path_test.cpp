/*
 * Checks file name lookup and careful file changes against real files, with a fresh temporary
 * directory for each test. Lookup takes a name with either kind of slash and in any letter case
 * and gives the spelling on disk; a name for a new file keeps its own last part. The other tests
 * cover renaming, whole-file writing and time stamps, where a refused call must leave what is
 * already there as it was. Results are mostly read back through TempDir or the system, not taken
 * from the return value alone.
 */
#include "platform/dos_path.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platform/file_ops.h"

#include "tests/support/test_context.h"

namespace sv {
namespace {

using test::TempDir;

TEST(DosPath, ExistingNamesFoundWithoutRegardToCaseExactFirst) {
  TempDir d;
  // These two spellings are separate files only on a file system that tells case apart; elsewhere
  // the second write would replace the first.
  d.write("Out/0063002a.hut", "a");
  d.write("Out/0063002A.HUT", "b");  // both spellings exist: the exact one wins
  d.write("Mixed/Sub/file.TXT", "c");
  EXPECT_EQ(find_existing(d.path() + "\\Out\\0063002a.hut"), d / "Out/0063002a.hut");
  EXPECT_EQ(find_existing(d.path() + "\\Out\\0063002A.HUT"), d / "Out/0063002A.HUT");
  EXPECT_EQ(find_existing(d.path() + "/MIXED/sub/FILE.txt"), d / "Mixed/Sub/file.TXT");
  // A trailing slash is kept in the result.
  EXPECT_EQ(find_existing(d.path() + "/mixed/sub/"), d / "Mixed/Sub/");
  EXPECT_EQ(find_existing(d.path() + "/missing/file"), std::nullopt);
  EXPECT_EQ(find_existing(""), std::nullopt);
  EXPECT_TRUE(file_exists(d.path() + "\\MIXED\\SUB\\FILE.TXT"));
  // A directory does not count as a file, though the name is found.
  EXPECT_FALSE(file_exists(d.path() + "\\MIXED\\SUB"));
  EXPECT_TRUE(directory_exists(d.path() + "\\MIXED\\SUB\\"));
}

TEST(DosPath, NewNamesKeepTheirSpellingInsideExistingDirectories) {
  TempDir d;
  d.mkdir("Outbound");
  EXPECT_EQ(path_for_create(d.path() + "\\OUTBOUND\\0063002A.CUT"), d / "Outbound/0063002A.CUT");
  EXPECT_EQ(path_for_create(d.path() + "/nowhere/NEW.TXT"), d / "nowhere/NEW.TXT");
  d.write("Outbound/0063002a.cut", "");
  // Once the file exists in another spelling, that one is returned, so writing does not make a
  // second file differing only in case.
  EXPECT_EQ(path_for_create(d.path() + "\\OUTBOUND\\0063002A.CUT"), d / "Outbound/0063002a.cut");
}

TEST(DosPath, RenameNeverReplaces) {
  TempDir d;
  d.write("a", "first");
  d.write("b", "second");
  // A plain POSIX rename would replace b without a word; here the call must fail and leave both
  // files alone.
  EXPECT_FALSE(rename_no_replace(d / "a", d / "b"));
  EXPECT_EQ(d.read("b"), "second");
  EXPECT_EQ(d.read("a"), "first");
  EXPECT_TRUE(rename_no_replace(d / "a", d / "c"));
  EXPECT_EQ(d.read("c"), "first");
  EXPECT_FALSE(file_exists(d / "a"));
  EXPECT_FALSE(rename_no_replace(d / "missing", d / "d"));
}

TEST(DosPath, AtomicWriteReplacesWholeOrNotAtAll) {
  TempDir d;
  d.write("f", "old");
  EXPECT_TRUE(write_file_atomic(d / "f", "new contents"));
  EXPECT_EQ(d.read("f"), "new contents");
  // A directory that cannot take the temporary name: the old file stays.
  EXPECT_FALSE(write_file_atomic(d / "nodir/f", "x"));
  auto st = stat_file(d / "f");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->size, 12u);
}

TEST(DosPath, AtomicWriteReplacesALinkAtTheNameNeverItsTarget) {
  TempDir d;
  d.write("outside", "theirs");
  ASSERT_EQ(::symlink((d / "outside").c_str(), (d / "f").c_str()), 0);
  EXPECT_TRUE(write_file_atomic(d / "f", "ours"));
  EXPECT_EQ(d.read("outside"), "theirs");
  EXPECT_EQ(d.read("f"), "ours");
  struct stat st {};
  // lstat looks at the name itself. stat would follow a link left in place, report its target as a
  // regular file and prove nothing.
  ASSERT_EQ(::lstat((d / "f").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST(FileOps, TouchNeverCreatesOrStampsThroughALinkNorOpensAnythingButAFile) {
  TempDir d;
  d.mkdir("outside");
  d.write("outside/old", "x");
  // A known old time, so that a stamp of 2000 set through the link would show below.
  ASSERT_TRUE(touch_file_at(d / "outside/old", 1000));
  // The target does not exist: an open that creates and follows links would make it in the other
  // directory.
  ASSERT_EQ(::symlink((d / "outside/made").c_str(), (d / "dangling").c_str()), 0);
  ASSERT_EQ(::symlink((d / "outside/old").c_str(), (d / "existing").c_str()), 0);
  ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0);
  EXPECT_FALSE(touch_file_at(d / "dangling", 2000));
  EXPECT_FALSE(touch_file_at(d / "existing", 2000));
  EXPECT_FALSE(touch_file_at(d / "fifo", 2000));  // and returns at once: no reader is waited for
  EXPECT_FALSE(std::filesystem::exists(d / "outside/made"));
  EXPECT_EQ(stat_file(d / "outside/old")->mtime, 1000);
  // With nothing at the name, the file is created and given the time.
  EXPECT_TRUE(touch_file_at(d / "plain", 3000));
  EXPECT_EQ(stat_file(d / "plain")->mtime, 3000);
}

}  // namespace
}  // namespace sv
