/*
 * Compiles small language sources held in strings and checks the resulting tables, return codes
 * and exact error texts, then does the same with the delivered English source. Most tests go
 * through compile(), which gives the compiler an in-memory console and hands back return code,
 * language data and error text together. Tests that need another source name or a stream call the
 * compiler's entry points directly. The delivered source is also run through key translation and
 * compared with the checked-in message headers, so an edit to it can need matching changes to the
 * counts here and to those headers.
 */
#include "svutil/language_compiler.h"
#include "tests/support/hostile_input.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/lang/key_bindings.h"
#include "core/lang/message_table.h"
#include "tests/support/test_context.h"

namespace sv {
namespace {

// rc starts at -1, which no test accepts, so a result that was never filled in can't pass for a
// success.
struct Compiled {
  int rc = -1;
  CompiledLanguage lang;
  std::string err;
};

// Runs one source under the fixed name test.txt, which is the name the expected error texts carry.
// A key of 0 means no key letter. Standard output has to stay empty, because diagnostics belong to
// the error text.
Compiled compile(const std::string& source, char key = 0) {
  Compiled c;
  MemoryConsoleOut out;
  c.rc = compile_language_source(source, "test.txt", key, out, c.lang);
  c.err = out.err;
  EXPECT_TRUE(out.out.empty());
  return c;
}

// Reads in binary so that carriage returns arrive unchanged. A file that can't be opened gives an
// empty string, and the caller's own comparison then fails.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// SV_SOURCE_DIR has to be a string literal, because it is joined to the path by literal
// concatenation.
std::string delivered_source() { return read_file(SV_SOURCE_DIR "/svutil/lang/english.txt"); }

TEST(LanguageCompilerTest, KeyLetterPicksOneLanguage) {
  // The declared count is 1, so the S line and the E line whose text is only a comment must both
  // add nothing, while the * line counts for key E too.
  const auto c = compile("EL1 0\n*Lhello\\nworld\nSLbonjour\nEL;only a comment\n", 'E');
  ASSERT_EQ(c.rc, 0) << c.err;
  EXPECT_EQ(c.lang.data.messages, std::vector<std::string>{"hello\nworld"});
}

TEST(LanguageCompilerTest, WithoutKeyLetterLinesAreTakenAsTheyStand) {
  // A line beginning with a letter other than a type is ignored without a key letter.
  const auto c = compile("; comment\nL2 0\nLone\nELnot a message\r\nLtwo  \r\nCignored\n?OS2Lnot ours\n");
  ASSERT_EQ(c.rc, 0) << c.err;
  EXPECT_EQ(c.lang.data.messages, (std::vector<std::string>{"one", "two  "}));
}

TEST(LanguageCompilerTest, QuestionDosLineIsALineOfItsOwn) {
  const auto c = compile("L1 0\n?DOSLfor dos\n");
  ASSERT_EQ(c.rc, 0) << c.err;
  EXPECT_EQ(c.lang.data.messages, std::vector<std::string>{"for dos"});
}

// Octal 101 and hex 41 are both 'A'. Hex 141 is cut to its low byte, 41, and so gives 'A' as well.
// Both \b and \s stand for a blank, an unknown escape gives the character itself, and a lone
// backslash at the end is dropped.
TEST(LanguageCompilerTest, Escapes) {
  struct Case {
    const char* raw;
    std::string text;
  } cases[] = {
      {"a\\\\b", "a\\b"},   {"\\r\\n", "\r\n"},   {"x\\by\\sz", "x y z"},
      {"semi\\;colon", "semi;colon"}, {"\\0101", "A"}, {"\\x41\\X4a", "AJ"},
      {"\\x141", "A"},        {"\\q\\\"", "q\""},  {"stop;here", "stop"},
      {"end\\", "end"},       {"\\0", std::string("\0", 1)},
  };
  for (const auto& c : cases) EXPECT_EQ(unescape_text(c.raw, 0, false), c.text) << c.raw;
  // A sequence keeps NUL bytes and ends at a blank.
  EXPECT_EQ(unescape_text("\\x1b\\0\\sA B", 0, true), std::string("\x1b\0 A", 4));
}

// unescape_text itself returns NUL bytes, as the last of the Escapes cases shows, so the cut is a
// separate step of the compile.
TEST(LanguageCompilerTest, MessageEndsAtItsFirstNul) {
  const auto c = compile("L1 0\nLab\\0cd\n");
  ASSERT_EQ(c.rc, 0);
  EXPECT_EQ(c.lang.data.messages, std::vector<std::string>{"ab"});
}

TEST(LanguageCompilerTest, SequenceLines) {
  // Four A lines give two records. After the one blank that separates key and bytes, 3c00 has a
  // second blank, which ends its sequence before it starts, and 3d00 has no bytes. The word after
  // the blank in the last line is dropped.
  const auto c = compile("L0 0\nA3b00 \\x1bOP\nA3c00  \\x1bOQ\nA3d00\nA4800 \\x1b[A tail\n");
  ASSERT_EQ(c.rc, 0) << c.err;
  ASSERT_EQ(c.lang.data.key_sequences.size(), 2u);
  EXPECT_EQ(c.lang.data.key_sequences[0], (KeySequence{0x3B00, "\x1bOP"}));
  EXPECT_EQ(c.lang.data.key_sequences[1], (KeySequence{0x4800, "\x1b[A"}));
  const auto img = write_language_block(c.lang.data);
  ASSERT_TRUE(img);
  // The record of the first line: key 3B00h, length 3, the bytes.
  const std::size_t at = img->ends[BlockImage::kSequenceHeader];
  // Six bytes are two for the key, one for the length and three for the sequence. The key is
  // stored low byte first, so 3B00h becomes 00 3B.
  const std::vector<std::uint8_t> rec(img->bytes.begin() + static_cast<long>(at),
                                      img->bytes.begin() + static_cast<long>(at) + 6);
  EXPECT_EQ(rec, (std::vector<std::uint8_t>{0x00, 0x3B, 0x03, 0x1B, 0x4F, 0x50}));
}

TEST(LanguageCompilerTest, KeyAndProductLines) {
  // A T or U line names the pressed key first, but the KeyBinding holds the result first: T3000
  // FD00 becomes {FD00, 3000}. P-1 sets the default name, trailing blanks are trimmed, the bare P5
  // clears the earlier Opus, and 300 lies outside the 256 entries and is passed over without an
  // error.
  const auto c = compile(
      "L0 0\nT3000 FD00\nU0043 fe02\nU63 FE02 ;c\n"
      "P-1 Nobody  \nP0 Fido\nP27 Sorvathmail   \nP5 Opus\nP5\nP300 ignored\n");
  ASSERT_EQ(c.rc, 0) << c.err;
  EXPECT_EQ(c.lang.data.terminal_keys.records, (std::vector<KeyBinding>{{0xFD00, 0x3000}}));
  EXPECT_EQ(c.lang.data.mailer_keys.records,
            (std::vector<KeyBinding>{{0xFE02, 0x0043}, {0xFE02, 0x0063}}));
  EXPECT_EQ(c.lang.data.default_product, "Nobody");
  ASSERT_EQ(c.lang.data.product_names.size(), 256u);
  EXPECT_EQ(c.lang.data.product_names[0], "Fido");
  EXPECT_EQ(c.lang.data.product_names[27], "Sorvathmail");
  EXPECT_EQ(c.lang.data.product_names[5], "");  // an empty name points at the default
}

TEST(LanguageCompilerTest, TextAreaHoldsExactly32000Bytes) {
  // 160 messages of 199 characters and their NULs fill 32,000 bytes.
  const std::string text(199, 'x');
  // The extra characters go on the first message only. Its line stays well under the line limit,
  // so the total is the one limit that make(1) can break.
  auto make = [&](std::size_t extra) {
    std::string s = "L160 0\n";
    for (int i = 0; i < 160; ++i) s += "L" + text + (i == 0 ? std::string(extra, 'y') : "") + "\n";
    return s;
  };
  const auto fits = compile(make(0));
  EXPECT_EQ(fits.rc, 0) << fits.err;
  const auto over = compile(make(1));
  EXPECT_EQ(over.rc, kSvutilBadSource);
  EXPECT_EQ(over.err, "Required memory of 32001 bytes exceeds 32000 bytes available\n");
}

// Each error text is compared whole, which also fixes the order of the messages and shows that a
// bad count doesn't stop the reading. In the last case the L and 253 characters make a line of
// 254, one too many; the line is not taken, so the count fails too.
TEST(LanguageCompilerTest, SourceChecksEndWith240) {
  struct Case {
    std::string source;
    std::string err;
  } cases[] = {
      {"L2 0\nLone\n", "Count of 2 lines does not match 1 lines actually read\n"},
      {"L1001 0\n", "Messages in file = 1001, Pointer array size = 1000\n"
                    "Count of 1001 lines does not match 0 lines actually read\n"},
      // A count past an int is shown as the largest one, not wrapped into a small one.
      {"L4294967296 0\n", "Messages in file = 2147483647, Pointer array size = 1000\n"
                          "Count of 2147483647 lines does not match 0 lines actually read\n"},
      {"L0 0\nTzz 12\n", "Can not understand line 2 of test.txt: Tzz 12\n"},
      {"L0 0\nU1234\n", "Can not understand line 2 of test.txt: U1234\n"},
      {"L0 0\nPname\n", "Can not understand line 2 of test.txt: Pname\n"},
      {"L0 0\nAzz00 \\x1b\n", "Can not understand line 2 of test.txt: Azz00 \\x1b\n"},
      {"L1 0\nL" + std::string(253, 'a') + "\n",
       "Line 2 of test.txt is longer than 253 characters\n"
       "Count of 1 lines does not match 0 lines actually read\n"},
  };
  for (const auto& c : cases) {
    const auto r = compile(c.source);
    EXPECT_EQ(r.rc, kSvutilBadSource) << c.source;
    EXPECT_EQ(r.err, c.err) << c.source;
  }
  // Here the declared count agrees with the lines, so the overflow is found while reading. The
  // text is searched, not compared whole, because the count of 1001 draws its own message as well.
  std::string many = "L1001 0\n";
  for (int i = 0; i < 1001; ++i) many += "Lm\n";
  const auto r = compile(many);
  EXPECT_EQ(r.rc, kSvutilBadSource);
  EXPECT_NE(r.err.find("1001 messages read exceeds pointer array size of 1000\n"), std::string::npos);
}

// The line limit holds for the lines that count: a long comment, or a long line of
// another language, is passed over like any other.
TEST(LanguageCompilerTest, TheLineLimitComesAfterTheCommentAndKeyFilters) {
  const std::string long_text(400, 'c');
  auto plain = compile("L1 0\n;" + long_text + "\nLone\n");
  EXPECT_EQ(plain.rc, 0) << plain.err;
  MemoryConsoleOut out;
  CompiledLanguage lang;
  EXPECT_EQ(compile_language_source("EL1 0\nSL" + long_text + "\n;" + long_text + "\nELone\n", "k.txt", 'E', out, lang), 0)
      << out.err;
  ASSERT_EQ(lang.data.messages.size(), 1u);
  EXPECT_EQ(lang.data.messages[0], "one");
  // Cleared so that the search below sees only what the second compile reports.
  out.err.clear();
  EXPECT_EQ(compile_language_source("EL1 0\nEL" + long_text + "\n", "k.txt", 'E', out, lang), kSvutilBadSource);
  EXPECT_NE(out.err.find("Line 2 of k.txt is longer than 253 characters\n"), std::string::npos) << out.err;
}

// A source line of any length costs no more than the line limit.
TEST(LanguageCompilerTest, AnEndlessLineIsNotHeldWhole) {
  // The filler is 64 MiB of comment. A complete source follows it, so the compile can succeed only
  // by getting past the long line. l must outlive the stream, which records the memory growth in
  // it.
  test::EndlessLine l{";", 'x', std::size_t{64} << 20, "\nL1 0\nLone\n"};
  std::FILE* f = test::open_endless_line(l);
  MemoryConsoleOut out;
  CompiledLanguage lang;
  EXPECT_EQ(compile_language_file(f, "e.txt", 0, out, lang), 0) << out.err;
  std::fclose(f);
  // The allowed growth is 1 MiB, a 64th of the line, so holding the line whole would fail here.
  EXPECT_LT(l.peak_growth, std::size_t{1} << 20);
  ASSERT_EQ(lang.data.messages.size(), 1u);
}

TEST(LanguageCompilerTest, CapacitiesAreChecked) {
  std::string keys = "L0 0\n";
  // The lines are identical, which shows that repeated bindings take up an entry each and are not
  // merged.
  for (int i = 0; i < 1025; ++i) keys += "T3000 FD00\n";
  auto r = compile(keys);
  EXPECT_EQ(r.rc, kSvutilBadSource);
  EXPECT_EQ(r.err, "Terminal Mode Remap Table exceeds 1024 entries\n");

  std::string seqs = "L0 0\n";
  // 200 records of 13 bytes need 2,600 bytes; 196 of them would still fit with 2,548.
  for (int i = 0; i < 200; ++i) seqs += "A3b00 " + std::string(10, 'x') + "\n";  // 13 bytes each
  r = compile(seqs);
  EXPECT_EQ(r.rc, kSvutilBadSource);
  EXPECT_EQ(r.err, "Required ANSI table memory exceeds 2560 bytes available\n");

  std::string products = "L0 0\n";
  // The names alone have 256 * 40 = 10,240 characters, already past the limit. The reported total
  // is larger because it covers more than those characters.
  for (int i = 0; i < 256; ++i) products += "P" + std::to_string(i) + " " + std::string(40, 'n') + "\n";
  r = compile(products);
  EXPECT_EQ(r.rc, kSvutilBadSource);
  EXPECT_EQ(r.err, "Required product memory of 10504 bytes exceeds 8192 bytes available\n");
}

TEST(LanguageCompilerTest, DeliveredSourceHasTheDeliveredTables) {
  const auto c = compile(delivered_source());
  ASSERT_EQ(c.rc, 0) << c.err;
  const LanguageData& d = c.lang.data;
  EXPECT_EQ(d.messages.size(), 560u);
  EXPECT_EQ(d.terminal_keys.records.size(), 29u);
  EXPECT_EQ(d.mailer_keys.records.size(), 80u);
  EXPECT_EQ(d.product_names.size(), 256u);
  EXPECT_EQ(d.default_product, "Unknown");
  // Counts the names that are not empty; the other 154 of the 256 entries fall back to the default
  // product.
  int named = 0;
  for (const auto& n : d.product_names) named += !n.empty();
  EXPECT_EQ(named, 102);
  EXPECT_EQ(d.product_names[27], "Sorvathmail");
  EXPECT_EQ(d.product_names[0], "Fido/Unknown");
  EXPECT_EQ(d.key_sequences.size(), 24u);
  std::size_t a = 0;
  // Each record costs three bytes beyond its sequence, so 24 records take 72 bytes of overhead and
  // 72 of sequences.
  for (const auto& s : d.key_sequences) a += 3 + s.bytes.size();
  EXPECT_EQ(a, 144u);
  EXPECT_EQ(d.messages[32], "*Lost Carrier.");
  EXPECT_EQ(d.messages[225], "\r\nUnrecognized option: %s\r\n");
  EXPECT_EQ(d.messages[227], "Another fine User-DEVELOPED software package!\r\n");
  EXPECT_EQ(d.messages[376], "Please wait...      ");
  EXPECT_EQ(d.messages[559], "QR_Reserved559");
  EXPECT_EQ(first_conversion_mismatch(d.messages), -1);

  // The mailer table binds C twice; the first binding wins, for either case.
  test::TestContext t;
  // install() is given an rvalue and d is a const view of the compile result, so a copy is handed
  // over.
  LanguageData copy = d;
  t.ctx.messages.install(std::move(copy));
  set_key_table(t.ctx, &t.ctx.messages.mailer_key_table);
  // The high byte, 2Eh, is the scan code and the low byte, 43h, the character. The result must
  // equal that of the bare lower-case 63h below.
  EXPECT_EQ(translate_key(t.ctx, 0x2E43), 0xFE02);  // C with its scan code
  EXPECT_EQ(translate_key(t.ctx, 0x0063), 0xFE02);
  EXPECT_EQ(translate_key(t.ctx, 0x4400), 0xFE2A);  // F10
  EXPECT_EQ(translate_key(t.ctx, 0x7400), 0xFE76);  // Ctrl-Right, the second key of FE76h
  set_key_table(t.ctx, &t.ctx.messages.terminal_key_table);
  EXPECT_EQ(translate_key(t.ctx, 0x8300), 0xFD33);  // Alt-=
  EXPECT_EQ(translate_key(t.ctx, 0x2E43), 0x0043);  // unbound here: the character alone
}

TEST(LanguageCompilerTest, CheckedInMessageHeadersMatchTheSource) {
  // Both headers are built afresh from the source and must match the checked-in files byte for
  // byte. Each result can be empty, so it is tested before it is dereferenced.
  const auto ids = message_ids_header(delivered_source());
  const auto conv = message_conversions_header(delivered_source());
  ASSERT_TRUE(ids && conv) << "a message lacks its \"@number Name\" comment";
  EXPECT_EQ(*ids, read_file(SV_SOURCE_DIR "/core/lang/message_ids.h"))
      << "run make_message_ids svutil/lang/english.txt core/lang";
  EXPECT_EQ(*conv, read_file(SV_SOURCE_DIR "/core/lang/message_conversions.h"))
      << "run make_message_ids svutil/lang/english.txt core/lang";
}

TEST(LanguageCompilerTest, MessageNamesMustBeInOrderAndUnique) {
  std::string src = delivered_source();
  const std::string second = ";@1 CouldNotOpenScript";
  const std::size_t at = src.find(second);
  // Stops here if the comment has been renamed or renumbered, since replace() with npos would
  // throw.
  ASSERT_NE(at, std::string::npos);
  // Each variant starts from an untouched copy, so the offset stays valid and only one rule is
  // broken at a time: here the number 1 is missing, below a name appears twice.
  std::string renumbered = src;
  renumbered.replace(at, second.size(), ";@2 CouldNotOpenScript");
  EXPECT_FALSE(message_ids_header(renumbered));
  std::string duplicate = src;
  duplicate.replace(at, second.size(), ";@1 DialingScript");
  EXPECT_FALSE(message_ids_header(duplicate));
}

}  // namespace
}  // namespace sv
