/*
 * Drives the utility through its argument list and checks exit codes, exact console text and the
 * files left behind. svutil() calls the program's main routine in this process with an in-memory
 * console, except in the full-disk test, which runs the built binary under a shell limit. The
 * compile tests write a source into a temporary directory and read the table back. The patch tests
 * first call write_tables() for two compiled tables, then append one to a stand-alone program file
 * and look at its bytes, its mode and the temporary file next to it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "core/lang/language_block.h"
#include "svutil/language_compiler.h"
#include "tests/support/test_context.h"

namespace sv {
namespace {

// The tests that compare the whole error text put this in front, since the banner goes to the
// error output even when the command succeeds.
constexpr const char* kBanner = "Sorvathmail Utility Version 2.60QR\n\n";

struct Outcome {
  int rc;
  std::string out;
  std::string err;
};

// Takes the arguments by value so that it can put the program name in front, where argv[0] would
// be.
Outcome svutil(std::vector<std::string> args) {
  args.insert(args.begin(), "svutil");
  MemoryConsoleOut out;
  const int rc = svutil_main(args, out);
  return {rc, out.out, out.err};
}

// Has message, key, product and sequence lines, so that each table reported by the compile gets at
// least one entry from the source.
const char* kSource =
    "L2 0\n"
    "Lfirst %s\n"
    "Lsecond\n"
    "T3000 FD00\n"
    "U0043 FE02\n"
    "P-1 Unknown\n"
    "P0 Fido\n"
    "A3b00 \\x1bOP\n";

TEST(SvutilTest, UsageOnTheErrorOutput) {
  // The lists are too short, too long or name an unknown command; {"LNG", "key", "E", "a"} lacks
  // just the output file.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {}, {"bogus"}, {"LNG"}, {"LNG", "a"}, {"LNG", "a", "b", "c"}, {"LNG", "key", "E", "a"},
           {"LNG", "patch", "a", "b", "c"}, {"CTL"}}) {
    const Outcome r = svutil(args);
    EXPECT_EQ(r.rc, 255);
    EXPECT_EQ(r.out, "");
    // rfind with position 0 can match only at the start, so this asks whether the text begins with
    // the banner.
    ASSERT_EQ(r.err.rfind(kBanner, 0), 0u);
    EXPECT_NE(r.err.find("To compile a language file:\n\n    SVUTIL LNG language_file_name output_file_name\n"),
              std::string::npos);
    EXPECT_TRUE(r.err.ends_with("To compile a MAIL.SYS control file:\n\n    SVUTIL CTL\n"));
  }
}

TEST(SvutilTest, CompilesAndReportsItsTables) {
  test::TempDir dir;
  dir.write("lang.txt", kSource);
  // The command is in lower case here and in upper case elsewhere; both have to work.
  const Outcome r = svutil({"lng", dir / "lang.txt", dir / "out.lng"});
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(r.out, "");
  const std::string block = dir.read("out.lng");
  // The last figure is taken from the file as written, so the reported size must equal the real
  // one. The product table counts 256 entries although the source names only two.
  EXPECT_EQ(r.err, std::string(kBanner) +
                       "Pointer Table Elements: 2\n"
                       "Terminal Mode Remap Table Size: 1\n"
                       "Unattended Mode Remap Table Size: 1\n"
                       "Product Code Table Size: 256\n"
                       "ANSI Translate Table Size: 1\n"
                       "Size of complete table: " + std::to_string(block.size()) + "\n");
  // Reads the file back with the block reader, so writer and reader have to agree on the format.
  const auto d = read_language_block(reinterpret_cast<const std::uint8_t*>(block.data()), block.size());
  ASSERT_TRUE(d);
  EXPECT_EQ(d->messages, (std::vector<std::string>{"first %s", "second"}));
  EXPECT_EQ(d->product_names.size(), 256u);
}

TEST(SvutilTest, KeyLetterForm) {
  test::TempDir dir;
  // With key E the S line is skipped and the * line supplies the single message that the E count
  // line declares.
  dir.write("lang.txt", "EL1 0\nSL1 0\n*Lhello\n");
  const Outcome r = svutil({"LNG", "KEY", "E", dir / "lang.txt", dir / "e.lng"});
  EXPECT_EQ(r.rc, 0) << r.err;
}

// A source that can't be opened or understood gives 240, and an output that can't be opened or
// written gives 230.
TEST(SvutilTest, CompileFailures) {
  test::TempDir dir;
  dir.write("bad.txt", "L1 0\nLone\nTnot hex\n");
  dir.write("good.txt", kSource);
  Outcome r = svutil({"LNG", dir / "missing.txt", dir / "out.lng"});
  EXPECT_EQ(r.rc, 240);
  EXPECT_EQ(r.err, std::string(kBanner) + "Can not open input file " + dir / "missing.txt" + "\n");
  r = svutil({"LNG", dir / "bad.txt", dir / "out.lng"});
  EXPECT_EQ(r.rc, 240);
  EXPECT_EQ(r.err, std::string(kBanner) + "Can not understand line 3 of " + dir / "bad.txt" + ": Tnot hex\n");
  // A source with an error must not leave an output file behind.
  EXPECT_FALSE(::access((dir / "out.lng").c_str(), F_OK) == 0);
  r = svutil({"LNG", dir / "good.txt", dir / "no/such/dir/out.lng"});
  EXPECT_EQ(r.rc, 230);
  EXPECT_EQ(r.err, std::string(kBanner) + "Can not open output file " + dir / "no/such/dir/out.lng" + "\n");
  // Only a regular file is a source.
  dir.mkdir("src.d");
  r = svutil({"LNG", dir / "src.d", dir / "out.lng"});
  EXPECT_EQ(r.rc, 240);
  EXPECT_EQ(r.err, std::string(kBanner) + "Can not open input file " + dir / "src.d" + "\n");
  // This device opens and reads without ever ending, so it has to be refused by its file type.
  r = svutil({"LNG", "/dev/zero", dir / "out.lng"});
  EXPECT_EQ(r.rc, 240);
  EXPECT_EQ(r.err, std::string(kBanner) + "Can not open input file /dev/zero\n");
  // A full device fails at the first piece.
  r = svutil({"LNG", dir / "good.txt", "/dev/full"});
  EXPECT_EQ(r.rc, 230);
  EXPECT_EQ(r.err, std::string(kBanner) + "Unable to language file header\n");
}

// Checks the six bytes that close a patched file: the block size in two bytes, low byte first,
// then four fixed bytes. A block of 1234h bytes begins the trailer with 34 12. The file must have
// at least six bytes, or substr throws.
std::string trailer_of(const std::string& file, std::size_t block) {
  std::string t = file.substr(file.size() - 6);
  const std::string expected{static_cast<char>(block & 0xFF), static_cast<char>(block >> 8),
                             '\x66', '\x19', '\x12', '\x20'};
  return t == expected ? "ok" : "bad";
}

// Two compiled tables of different sizes.
void write_tables(const test::TempDir& dir) {
  dir.write("one.txt", kSource);
  dir.write("two.txt", "L1 0\nLonly\nP-1 x\n");
  ASSERT_EQ(svutil({"LNG", dir / "one.txt", dir / "one.lng"}).rc, 0);
  ASSERT_EQ(svutil({"LNG", dir / "two.txt", dir / "two.lng"}).rc, 0);
}

TEST(SvutilTest, PatchAppendsAndReplacesTheBlock) {
  test::TempDir dir;
  write_tables(dir);
  const std::string one = dir.read("one.lng"), two = dir.read("two.lng");
  // Equal sizes would hide a replacement that kept the old length or left old bytes at the end.
  ASSERT_NE(one.size(), two.size());
  // The literal is split because E is a hex digit and would otherwise be read as part of the
  // escape.
  const std::string program = "\x7f" "ELF pretend program";
  dir.write("prog", program);
  ::chmod((dir / "prog").c_str(), 0751);

  Outcome r = svutil({"LNG", "patch", dir / "prog", dir / "one.lng"});
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(r.err, kBanner);
  std::string once = dir.read("prog");
  // The layout is program, block, trailer. The second run must find the old block through that
  // layout and drop it before it appends.
  EXPECT_EQ(once.substr(0, program.size() + one.size()), program + one);
  EXPECT_EQ(once.size(), program.size() + one.size() + 6);
  EXPECT_EQ(trailer_of(once, one.size()), "ok");
  // Twice the same table: still one block.
  r = svutil({"LNG", "PATCH", dir / "prog", dir / "one.lng"});
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(dir.read("prog"), once);
  // Another table replaces the old one.
  r = svutil({"LNG", "patch", dir / "prog", dir / "two.lng"});
  EXPECT_EQ(r.rc, 0);
  const std::string replaced = dir.read("prog");
  EXPECT_EQ(replaced.substr(0, program.size() + two.size()), program + two);
  EXPECT_EQ(replaced.size(), program.size() + two.size() + 6);
  EXPECT_EQ(trailer_of(replaced, two.size()), "ok");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "prog").c_str(), &st), 0);
  // Patching goes through a temporary file, so the mode has to be carried over for the program to
  // stay executable.
  EXPECT_EQ(st.st_mode & 0777, 0751u);
  EXPECT_NE(::access((dir / "$$SORV$$.TMP").c_str(), F_OK), 0);
}

// A link to the executable has its target patched and stays a link; a link planted under
// the temporary's name is neither followed nor replaced.
TEST(SvutilTest, PatchWritesTheRealFileAndFollowsNoPlantedLink) {
  test::TempDir dir;
  write_tables(dir);
  dir.mkdir("bin");
  dir.write("bin/prog", "program");
  // The link's target is relative, so it is resolved from the directory that holds the link.
  ASSERT_EQ(::symlink("bin/prog", (dir / "sv").c_str()), 0);
  Outcome r = svutil({"LNG", "patch", dir / "sv", dir / "two.lng"});
  EXPECT_EQ(r.rc, 0) << r.err;
  struct stat st {};
  // lstat describes the link itself, where stat would follow it and report the regular file.
  ASSERT_EQ(::lstat((dir / "sv").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  // 7 is the length of "program". The check below looks in bin, next to the link's target.
  EXPECT_EQ(dir.read("bin/prog").substr(0, 7 + dir.read("two.lng").size()), "program" + dir.read("two.lng"));
  EXPECT_NE(::access((dir / "bin/$$SORV$$.TMP").c_str(), F_OK), 0);

  dir.write("victim", "keep");
  dir.write("prog", "program");
  ASSERT_EQ(::symlink((dir / "victim").c_str(), (dir / "$$SORV$$.TMP").c_str()), 0);
  r = svutil({"LNG", "patch", dir / "prog", dir / "one.lng"});
  EXPECT_EQ(r.rc, 255);
  EXPECT_EQ(r.err, std::string(kBanner) + "Error opening " + dir / "$$SORV$$.TMP" + ": File exists\n");
  EXPECT_EQ(dir.read("victim"), "keep");
  EXPECT_EQ(dir.read("prog"), "program");
}

TEST(SvutilTest, PatchRefusals) {
  test::TempDir dir;
  write_tables(dir);
  dir.write("prog", "program");
  // One byte more than the two size bytes of the trailer can express.
  dir.write("huge.lng", std::string(65536, 'h'));
  dir.write("hostname", "myhost\n");
  Outcome r = svutil({"LNG", "patch", dir / "none", dir / "one.lng"});
  EXPECT_EQ(r.rc, 255);
  EXPECT_EQ(r.err, std::string(kBanner) + "Error opening " + dir / "none" + ": No such file or directory\n");
  r = svutil({"LNG", "patch", dir / "prog", dir / "none.lng"});
  EXPECT_EQ(r.rc, 255);
  r = svutil({"LNG", "patch", dir / "prog", dir / "huge.lng"});
  EXPECT_EQ(r.rc, 240);
  EXPECT_EQ(r.err, std::string(kBanner) + "Language file " + dir / "huge.lng" +
                       " has 65536 bytes, more than 65535\n");
  // A file that is no table the mailer reads is not appended.
  r = svutil({"LNG", "patch", dir / "prog", dir / "hostname"});
  EXPECT_EQ(r.rc, 240);
  EXPECT_EQ(r.err, std::string(kBanner) + dir / "hostname" + " is not a compiled language file\n");
  std::string cut = dir.read("one.lng");
  // Three bytes short, the table no longer reads as complete and is refused like any other file
  // that is no table.
  dir.write("cut.lng", cut.substr(0, cut.size() - 3));
  EXPECT_EQ(svutil({"LNG", "patch", dir / "prog", dir / "cut.lng"}).rc, 240);
  // One check covers the whole test, because each refusal before it that got as far as a program
  // file was given this one.
  EXPECT_EQ(dir.read("prog"), "program");
}

TEST(SvutilTest, UnwritableTargetLeavesTheExecutable) {
  test::TempDir dir;
  write_tables(dir);
  dir.write("prog", "program");
  // The copy beside the executable cannot be made: something else holds its name.
  dir.mkdir("$$SORV$$.TMP");
  Outcome r = svutil({"LNG", "patch", dir / "prog", dir / "one.lng"});
  EXPECT_EQ(r.rc, 255);
  EXPECT_EQ(r.err, std::string(kBanner) + "Error opening " + dir / "$$SORV$$.TMP" + ": File exists\n");
  EXPECT_EQ(dir.read("prog"), "program");

  if (::geteuid() == 0) return;  // root writes into any directory
  // Mode 0555 lets the program be read but no temporary file be created beside it. The mode is put
  // back afterwards so that the directory can be emptied.
  dir.mkdir("ro");
  dir.write("ro/prog", "program");
  ::chmod((dir / "ro").c_str(), 0555);
  r = svutil({"LNG", "patch", dir / "ro/prog", dir / "one.lng"});
  ::chmod((dir / "ro").c_str(), 0755);
  EXPECT_EQ(r.rc, 255);
  EXPECT_EQ(dir.read("ro/prog"), "program");
}

TEST(SvutilTest, FullDiskLeavesTheExecutable) {
  // A file-size limit makes the copy's writes fail as a full disk would.
  test::TempDir dir;
  const std::string program(20000, 'p');
  dir.write("prog", program);
  std::string many = "L200 0\n";
  for (int i = 0; i < 200; ++i) many += "L" + std::string(30, 'm') + "\n";
  dir.write("one.txt", many);
  ASSERT_EQ(svutil({"LNG", dir / "one.txt", dir / "one.lng"}).rc, 0);
  // Program and table must exceed the limit whichever block size the shell uses for ulimit: 20
  // blocks are 10,240 bytes at 512 each and 20,480 at 1,024, while the copy needs more than
  // 25,000.
  ASSERT_GT(dir.read("one.lng").size(), 5000u);
  // XFSZ is ignored, and stays so across exec, so a write past the limit returns an error and
  // doesn't kill the process. exec makes the utility's exit code the shell's.
  const std::string cmd = "cd '" + dir.path() + "' && trap '' XFSZ && ulimit -f 20 && exec '" +
                          SV_BINARY_DIR "/svutil' LNG patch prog one.lng 2>err";
  const int status = std::system(("sh -c \"" + cmd + "\"").c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 230);
  // The command names prog relatively, yet the message carries the full path of the temporary
  // file.
  EXPECT_NE(dir.read("err").find("Error writing " + dir / "$$SORV$$.TMP: File too large\n"),
            std::string::npos)
      << dir.read("err");
  EXPECT_EQ(dir.read("prog"), program);
  EXPECT_NE(::access((dir / "$$SORV$$.TMP").c_str(), F_OK), 0);
}

}  // namespace
}  // namespace sv
