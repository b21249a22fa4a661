// The loader inside real executables: a probe program and the mailer itself, each
// carrying a block appended by the patcher.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/lang/language_block.h"
#include "svutil/language_compiler.h"
#include "tests/support/test_context.h"

namespace sv {
namespace {

struct Outcome {
  int rc = -1;
  std::string out;
  std::string err;
};

// Runs a program in `dir` with its output streams caught apart.
Outcome run(const test::TempDir& dir, const std::string& command) {
  const std::string cmd = "cd '" + dir.path() + "' && " + command + " >stdout 2>stderr";
  const int status = std::system(cmd.c_str());
  Outcome r;
  // An rc of -1 means the command did not exit normally, which keeps a crash apart from exit codes
  // such as 250.
  r.rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = dir.read("stdout");
  r.err = dir.read("stderr");
  return r;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Compiles the English source afresh, so the tests compare against the text in the source tree and
// not a stored copy.
LanguageData delivered() {
  MemoryConsoleOut out;
  CompiledLanguage lang;
  EXPECT_EQ(compile_language_source(read_file(SV_SOURCE_DIR "/svutil/lang/english.txt"), "english.txt", 0,
                                    out, lang),
            0);
  return lang.data;
}

// A copy of the probe program carrying `block`.
std::string probe_with(const test::TempDir& dir, const std::vector<std::uint8_t>& block) {
  const std::string probe = dir / "probe";
  // Patching works on a copy, which keeps the built probe free of a block for the tests that
  // append their own tail.
  dir.write("probe", read_file(SV_BINARY_DIR "/language_probe"));
  ::chmod(probe.c_str(), 0755);
  dir.write("table.lng", std::string(block.begin(), block.end()));
  MemoryConsoleOut out;
  EXPECT_EQ(lng_patch(probe, dir / "table.lng", out), 0) << out.err;
  return probe;
}

TEST(LanguageLoaderTest, ProbeReadsTheDeliveredBlock) {
  test::TempDir dir;
  const std::string probe = probe_with(dir, write_language_block(delivered())->bytes);
  // The unknown word brings up message 225, then the four hexadecimal words print one code each in
  // order; 2E43 and 0063 both give FE02.
  const Outcome r = run(dir, "'" + probe + "' bogus 2E43 0063 5000 3B00");
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "\r\nUnrecognized option: bogus\r\nFE02\nFE02\nFE70\nFE21\nSorvathmail\n");
}

TEST(LanguageLoaderTest, RefusedBlocksEndWith250AndAFixedText) {
  test::TempDir dir;
  const LanguageData good = delivered();
  const auto good_block = write_language_block(good)->bytes;

  LanguageData short_one = good;
  short_one.messages.pop_back();
  LanguageData long_one = good;
  long_one.messages.push_back("one more");
  LanguageData wrong_kind = good;
  // The count is right here and in the next table, so the refusal must come from comparing
  // placeholders, by kind and by number.
  wrong_kind.messages[225] = "\r\nUnrecognized option: %d\r\n";
  LanguageData extra_arg = good;
  extra_arg.messages[32] = "*Lost Carrier %s.";
  auto damaged = good_block;
  // Pointers follow the 4-byte header at 4 bytes each, so message 7 has its offset at bytes 32 and
  // 33. The two writes make it 0xFFF0.
  damaged[4 + 4 * 7] = 0xF0;  // message 7 points far past the texts
  damaged[4 + 4 * 7 + 1] = 0xFF;

  struct Case {
    const char* what;
    std::vector<std::uint8_t> block;
    std::string err;  // "%s" stands for the program's name
  } cases[] = {
      {"559 messages", write_language_block(short_one)->bytes,
       "Count of 559 from file does not match 560 required\n"},
      {"561 messages", write_language_block(long_one)->bytes,
       "Count of 561 from file does not match 560 required\n"},
      {"a %d for a %s", write_language_block(wrong_kind)->bytes,
       "Message 225 from file does not match the placeholders required\n"},
      {"an argument too many", write_language_block(extra_arg)->bytes,
       "Message 32 from file does not match the placeholders required\n"},
      {"a pointer out of the block", damaged, "Language data in file %s is damaged\n"},
      {"a block cut short", std::vector<std::uint8_t>(good_block.begin(), good_block.end() - 1),
       "Language data in file %s is damaged\n"},
  };
  for (const auto& c : cases) {
    // The patcher refuses a damaged table, so it is put behind the program by hand.
    const std::string probe = dir / "probe";
    std::string image = read_file(SV_BINARY_DIR "/language_probe");
    // The tail the loader looks for is the block, its size as two bytes with the low one first,
    // and a four-byte mark at the very end. Two bytes limit the size to 65535.
    image.append(c.block.begin(), c.block.end());
    image += static_cast<char>(c.block.size() & 0xff);
    image += static_cast<char>(c.block.size() >> 8);
    image += std::string("\x66\x19\x12\x20", 4);
    dir.write("probe", image);
    ::chmod(probe.c_str(), 0755);
    const Outcome r = run(dir, "'" + probe + "' bogus");
    std::string err = c.err;
    // The loader names the program as it was started, here by its full path, while the runs
    // through ./probe below show that shorter form.
    if (const auto at = err.find("%s"); at != std::string::npos) err.replace(at, 2, probe);
    EXPECT_EQ(r.rc, 250) << c.what;
    EXPECT_EQ(r.err, err) << c.what;
    EXPECT_EQ(r.out, "") << c.what;
  }
}

TEST(LanguageLoaderTest, MissingOrBrokenTrailer) {
  test::TempDir dir;
  const std::string probe = dir / "probe";
  const std::string program = read_file(SV_BINARY_DIR "/language_probe");
  // Without the exact four-byte mark there is no block to read; a last byte of 0x21 is enough to
  // miss it. With the mark present but a size of 0, the data counts as damaged instead. The
  // explicit length of 6 keeps the leading NULs, which would otherwise end the string at once.
  struct Case {
    std::string tail;
    const char* err;
  } cases[] = {
      {"", "Can not read language file from ./probe\n"},
      {std::string("\x66\x19\x12\x21", 4), "Can not read language file from ./probe\n"},
      {std::string("\x00\x00\x66\x19\x12\x20", 6), "Language data in file ./probe is damaged\n"},
  };
  for (const auto& c : cases) {
    dir.write("probe", program + c.tail);
    ::chmod(probe.c_str(), 0755);
    const Outcome r = run(dir, "./probe bogus");
    EXPECT_EQ(r.rc, 250);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

TEST(LanguageLoaderTest, MailerCarriesItsBlock) {
  const std::string sv = read_file(SV_BINARY_DIR "/sv");
  // Keeps the subtractions below from wrapping on a file too short to hold the size and the mark.
  ASSERT_GT(sv.size(), 6u);
  EXPECT_EQ(sv.substr(sv.size() - 4), "\x66\x19\x12\x20");
  // The casts stop a byte from 0x80 up being sign-extended into the high bits. Bytes 34 12 in
  // hexadecimal give 0x1234.
  const std::size_t size = static_cast<unsigned char>(sv[sv.size() - 6]) |
                           (static_cast<unsigned char>(sv[sv.size() - 5]) << 8);
  const auto* block = reinterpret_cast<const std::uint8_t*>(sv.data() + sv.size() - 6 - size);
  const auto data = read_language_block(block, size);
  ASSERT_TRUE(data);
  EXPECT_EQ(*data, delivered());
}

TEST(LanguageLoaderTest, MailerShowsMessage225ForAnUnknownWord) {
  test::TempDir dir;
  const Outcome r = run(dir, "TASK=1 '" SV_BINARY_DIR "/sv' bogus");
  EXPECT_EQ(r.rc, 1) << r.err;
  // The text is searched for instead of compared whole, so the mailer may print other things
  // around it.
  EXPECT_NE(r.out.find("\r\nUnrecognized option: bogus\r\n"), std::string::npos) << r.out;
}

TEST(LanguageLoaderTest, MailerWithItsLastByteCutEndsWith250) {
  test::TempDir dir;
  const std::string sv = read_file(SV_BINARY_DIR "/sv");
  // Losing one byte shifts the file's last four, so the mark no longer matches and the mailer must
  // stop before it prints anything to standard output.
  dir.write("sv", sv.substr(0, sv.size() - 1));
  ::chmod((dir / "sv").c_str(), 0755);
  const Outcome r = run(dir, "TASK=1 ./sv bogus");
  EXPECT_EQ(r.rc, 250);
  EXPECT_EQ(r.err, "Can not read language file from ./sv\n");
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace sv
