#include "platform/dos_path.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/support/test_context.h"

namespace sv {
namespace {

using test::TempDir;

TEST(DosPath, ExistingNamesFoundWithoutRegardToCaseExactFirst) {
  TempDir d;
  d.write("Out/0063002a.hut", "a");
  d.write("Out/0063002A.HUT", "b");  // both spellings exist: the exact one wins
  d.write("Mixed/Sub/file.TXT", "c");
  EXPECT_EQ(find_existing(d.path() + "\\Out\\0063002a.hut"), d / "Out/0063002a.hut");
  EXPECT_EQ(find_existing(d.path() + "\\Out\\0063002A.HUT"), d / "Out/0063002A.HUT");
  EXPECT_EQ(find_existing(d.path() + "/MIXED/sub/FILE.txt"), d / "Mixed/Sub/file.TXT");
  EXPECT_EQ(find_existing(d.path() + "/mixed/sub/"), d / "Mixed/Sub/");
  EXPECT_EQ(find_existing(d.path() + "/missing/file"), std::nullopt);
  EXPECT_EQ(find_existing(""), std::nullopt);
  EXPECT_TRUE(file_exists(d.path() + "\\MIXED\\SUB\\FILE.TXT"));
  EXPECT_FALSE(file_exists(d.path() + "\\MIXED\\SUB"));
  EXPECT_TRUE(directory_exists(d.path() + "\\MIXED\\SUB\\"));
}

TEST(DosPath, NewNamesKeepTheirSpellingInsideExistingDirectories) {
  TempDir d;
  d.mkdir("Outbound");
  EXPECT_EQ(path_for_create(d.path() + "\\OUTBOUND\\0063002A.CUT"), d / "Outbound/0063002A.CUT");
  EXPECT_EQ(path_for_create(d.path() + "/nowhere/NEW.TXT"), d / "nowhere/NEW.TXT");
  d.write("Outbound/0063002a.cut", "");
  EXPECT_EQ(path_for_create(d.path() + "\\OUTBOUND\\0063002A.CUT"), d / "Outbound/0063002a.cut");
}

TEST(DosPath, RenameNeverReplaces) {
  TempDir d;
  d.write("a", "first");
  d.write("b", "second");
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

}  // namespace
}  // namespace sv
