/*
 * Checks that a language table survives the trip into its byte block and back, and that the reader
 * refuses blocks whose counts, pointers or lengths do not fit. small_data is the hand-sized table
 * behind the tests and small_block its written form. The ends array of the written image gives the
 * offset where each section stops, which is also where the next one starts, so tests can aim at a
 * field. Damaged variants are made on copies, leaving the original bytes for the next case.
 */
#include "core/lang/language_block.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "tests/support/test_context.h"

#include <cstdio>

#include "platform/le_record.h"
#include "svutil/language_compiler.h"

namespace sv {
namespace {

// Holds the awkward cases on purpose: the empty name at code 1 falls back to the default product,
// and the second key sequence is a single NUL byte, which survives because sequences are stored
// with a length instead of a terminator.
LanguageData small_data() {
  LanguageData d;
  d.messages = {"Hi", "%s!"};
  d.terminal_keys.records = {{0xFD00, 0x3000}};
  d.mailer_keys.records = {{0xFE02, 0x0043}, {0xFE02, 0x0063}};
  d.default_product = "Unk";
  d.product_names = {"Fido", "", "Opus"};
  d.key_sequences = {{0x3B00, "\x1bOP"}, {0x4800, std::string("\0", 1)}};
  return d;
}

using test::hex;

std::vector<std::uint8_t> small_block() { return write_language_block(small_data())->bytes; }

// Words are stored low byte first, so 0xFD00 appears as 00fd. The text sizes include the NULs:
// "Hi" takes 3 bytes and "%s!" takes 4, giving 7.
TEST(LanguageBlockTest, GoldenBytes) {
  const std::string expected =
      "0200"  "0700"                      // two messages, 7 text bytes
      "00000000" "03000000"               // pointers: offset, segment
      "486900" "25732100"                 // "Hi", "%s!"
      "0100" "00fd0030"                   // terminal keys
      "0200" "02fe4300" "02fe6300"        // mailer keys
      "0300" "0e00"                       // three product codes, 14 text bytes
      "04000000" "00000000" "09000000"    // code 1 points at the default
      "556e6b00" "4669646f00" "4f70757300"
      "0200" "0a00"                       // two sequences, 10 bytes
      "003b03" "1b4f50" "004801" "00";
  EXPECT_EQ(hex(small_block()), expected);
}

TEST(LanguageBlockTest, ReadsBackWhatWasWritten) {
  const auto b = small_block();
  const auto d = read_language_block(b.data(), b.size());
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, small_data());
}

// Rewrites the pointers of a block with another base and a different segment word in
// every entry: the reader must see the same block.
void rebase_pointers(std::vector<std::uint8_t>& b, std::size_t at, std::size_t count, std::uint16_t base) {
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t p = at + 4 * i;
    // The sum wraps at 16 bits. With base 0xFFFE the message offsets 0 and 3 become 0xFFFE and
    // 0x0001, whose 16-bit difference is still 3.
    const std::uint16_t off = static_cast<std::uint16_t>((b[p] | (b[p + 1] << 8)) + base);
    b[p] = off & 0xFF;
    b[p + 1] = static_cast<std::uint8_t>(off >> 8);
    b[p + 2] = static_cast<std::uint8_t>(i * 37);
    b[p + 3] = static_cast<std::uint8_t>(0xA0 + i);
  }
}

TEST(LanguageBlockTest, OnlyOffsetDifferencesCount) {
  for (std::uint16_t base : {std::uint16_t{0x1234}, std::uint16_t{0xFFFE}, std::uint16_t{0xFFF5}}) {
    auto b = small_block();
    const auto img = write_language_block(small_data());
    rebase_pointers(b, img->ends[BlockImage::kHeader], 2, base);
    rebase_pointers(b, img->ends[BlockImage::kProductHeader], 3, base);
    const auto d = read_language_block(b.data(), b.size());
    ASSERT_TRUE(d) << base;
    EXPECT_EQ(*d, small_data()) << base;
  }
}

TEST(LanguageBlockTest, CodeZeroWithoutNameStillAnchorsTheTable) {
  LanguageData d = small_data();
  // An empty name at code 0 does not read back as empty but as the default text "Unk", unlike the
  // empty name at code 1 in small_data.
  d.product_names = {"", "Rover"};
  const auto img = write_language_block(d);
  ASSERT_TRUE(img);
  const auto back = read_language_block(img->bytes.data(), img->bytes.size());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->product_names, (std::vector<std::string>{"Unk", "Rover"}));
}

TEST(LanguageBlockTest, EmptyKeySectionsAreValid) {
  LanguageData d = small_data();
  d.terminal_keys.records.clear();
  d.mailer_keys.records.clear();
  d.key_sequences.clear();
  const auto img = write_language_block(d);
  const auto back = read_language_block(img->bytes.data(), img->bytes.size());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, d);
}

TEST(LanguageBlockTest, EveryCutBlockIsRefused) {
  const auto b = small_block();
  for (std::size_t n = 0; n < b.size(); ++n) {
    const std::vector<std::uint8_t> cut(b.begin(), b.begin() + static_cast<long>(n));
    EXPECT_FALSE(read_language_block(cut.data(), cut.size())) << n;
  }
  // One byte too many is refused as well, so the sections must fill the given size exactly.
  auto longer = b;
  longer.push_back(0);
  EXPECT_FALSE(read_language_block(longer.data(), longer.size()));
}

TEST(LanguageBlockTest, DamagedSectionsAreRefused) {
  const auto img = *write_language_block(small_data());
  auto poke16 = [&](std::size_t at, std::uint16_t v) {
    auto b = img.bytes;
    b[at] = v & 0xFF;
    b[at + 1] = static_cast<std::uint8_t>(v >> 8);
    return b;
  };
  const std::size_t msg_ptrs = img.ends[BlockImage::kHeader];
  const std::size_t prod_ptrs = img.ends[BlockImage::kProductHeader];
  const std::size_t seq = img.ends[BlockImage::kSequenceHeader];
  // Several values sit just past a limit. The texts take 7 bytes, so offset 7 is the first bad
  // one, and 14 is the same for the products. A length of 9 after the 3-byte record head needs 12
  // of the 10 sequence bytes, and a size of 11 asks for one byte more than the block has.
  const std::vector<std::pair<const char*, std::vector<std::uint8_t>>> cases = {
      {"message count past the end", poke16(0, 0x4000)},
      {"text size past the end", poke16(2, 0xFF00)},
      {"text pointer past the texts", poke16(msg_ptrs + 4, 7)},
      {"text pointer before the texts", poke16(msg_ptrs + 4, 0xFFFF)},
      {"terminal count past the end", poke16(img.ends[BlockImage::kTexts], 0x0400)},
      {"product count past the end", poke16(img.ends[BlockImage::kMailerRecords], 0x0100)},
      {"product pointer past its texts", poke16(prod_ptrs + 8, 14)},
      {"sequence length past its bytes", [&] { auto b = img.bytes; b[seq + 2] = 9; return b; }()},
      {"sequence count beyond its records", poke16(img.ends[BlockImage::kProductTexts], 3)},
      {"sequence size beyond the block", poke16(img.ends[BlockImage::kProductTexts] + 2, 11)},
  };
  for (const auto& [what, b] : cases) EXPECT_FALSE(read_language_block(b.data(), b.size())) << what;

  // A text without its NUL.
  auto b = img.bytes;
  b[img.ends[BlockImage::kTexts] - 1] = '!';
  EXPECT_FALSE(read_language_block(b.data(), b.size()));
}

// No damage makes the reader leave the block: whatever a changed block still reads as
// comes from its own bytes (and under the sanitizers no read strays past them).
TEST(LanguageBlockTest, EverySingleByteChangeStaysInBounds) {
  const auto b = small_block();
  auto within = [](const std::vector<std::uint8_t>& block, const std::string& text) {
    return text.empty() ||
           std::search(block.begin(), block.end(), text.begin(), text.end(), [](std::uint8_t a, char b) {
             // The cast is needed where char is signed, or bytes from 0x80 up would never compare
             // equal.
             return a == static_cast<std::uint8_t>(b);
           }) != block.end();
  };
  int accepted = 0, refused = 0;
  for (std::size_t i = 0; i < b.size(); ++i) {
    for (int v : {0x00, 0x01, 0x7F, 0xFF}) {
      auto d = b;
      d[i] = static_cast<std::uint8_t>(v);
      auto r = read_language_block(d.data(), d.size());
      if (!r) {
        ++refused;
        continue;
      }
      ++accepted;
      SCOPED_TRACE(std::to_string(i) + " " + std::to_string(v));
      // A key record takes 4 bytes and a message at least its pointer, so an accepted count cannot
      // outgrow the block. The unchanged block gives 2 + 4 * 3 = 14.
      EXPECT_LE(r->messages.size() + 4 * (r->terminal_keys.records.size() + r->mailer_keys.records.size()), d.size());
      for (const std::string& m : r->messages) EXPECT_TRUE(within(d, m)) << m;
      for (const std::string& p : r->product_names) EXPECT_TRUE(within(d, p)) << p;
      EXPECT_TRUE(within(d, r->default_product));
      for (const KeySequence& k : r->key_sequences) EXPECT_TRUE(within(d, k.bytes));
    }
  }
  // The changes reach both sides of the checks.
  EXPECT_GT(accepted, 0);
  EXPECT_GT(refused, 0);
}

}  // namespace
}  // namespace sv
