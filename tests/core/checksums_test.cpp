/*
 * Checks the CRC-16, CRC-32 and 8-bit checksum routines against known values and against each
 * other. The byte-by-byte rule is the reference for the sliced code, and the table code is the
 * reference for carry-less multiplication, so the fast paths are tied back to the simple one.
 * Random inputs come from fixed seeds, so a failing length and offset can be reproduced.
 */
#include "core/checksums.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace sv {
namespace {

// Gives a view into the string, not a copy, so the string must outlive the call that uses the
// pointer.
const std::uint8_t* bytes(const std::string& s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

TEST(Checksums, StandardCheckValues) {
  const std::string check = "123456789";
  EXPECT_EQ(compute_crc16_xmodem(bytes(check), check.size()), 0x31C3);
  EXPECT_EQ(compute_crc16_xmodem(bytes("abc"), 3), 0x9DD6);
  EXPECT_EQ(compute_crc16_xmodem(nullptr, 0), 0);
  EXPECT_EQ(crc32_ieee(bytes(check), check.size()), 0xCBF43926u);
  EXPECT_EQ(crc32_ieee(nullptr, 0), 0u);
  EXPECT_EQ(checksum8(bytes(check), check.size()), 0xDD);

  // The reflected CRC-16 that Hydra builds (8408h): X.25 form and the plain form.
  Crc16Table hydra{};
  crc16_build_table(hydra, 0x8408);
  // The cast is needed because ~ works on an int: without it the upper bits would be set and the
  // negative result could not equal 906Eh.
  EXPECT_EQ(static_cast<std::uint16_t>(~crc16_update_block(hydra, 0xFFFF, bytes(check), check.size())), 0x906E);
  EXPECT_EQ(crc16_update_block(hydra, 0, bytes(check), check.size()), 0x2189);
  // Entry 1 shows the bit order of a table: 1021h is the unreflected polynomial itself, while
  // 77073096h belongs to the reflected CRC-32.
  EXPECT_EQ(crc16_xmodem_table()[1], 0x1021);
  EXPECT_EQ(crc32_table()[1], 0x77073096u);
}

// Inputs long enough for the sliced paths, against values of independent implementations.
TEST(Checksums, LongerKnownVectors) {
  const std::string fox = "The quick brown fox jumps over the lazy dog";
  EXPECT_EQ(crc32_ieee(bytes(fox), fox.size()), 0x414FA339u);
  EXPECT_EQ(compute_crc16_xmodem(bytes(fox), fox.size()), 0xF0C8);
  std::vector<std::uint8_t> ramp(1000);
  // The cast wraps the ramp at 256: index 36 gives 255 and index 37 gives 262, stored as 6.
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<std::uint8_t>(i * 7 + 3);
  EXPECT_EQ(crc32_ieee(ramp.data(), ramp.size()), 0x17BC2A46u);
  EXPECT_EQ(compute_crc16_xmodem(ramp.data(), ramp.size()), 0xA791);
}

TEST(Checksums, EmptyBlocksReturnTheCrcTheyWereGiven) {
  Crc16Table t16{};
  crc16_build_table(t16, 0x8408);
  // The block functions add no start value or final inversion of their own, which is what lets a
  // caller carry a CRC from one block to the next.
  EXPECT_EQ(crc16_update_block(t16, 0x1234, nullptr, 0), 0x1234);
  EXPECT_EQ(crc32_update_block(crc32_table(), 0xDEADBEEFu, nullptr, 0), 0xDEADBEEFu);
  EXPECT_EQ(crc16_xmodem_update(0xBEEF, nullptr, 0), 0xBEEF);
}

// The eight-at-a-time paths against the byte rule, at every length and alignment near the
// block size, and in pieces.
TEST(Checksums, SlicedPathsEqualTheByteRule) {
  std::mt19937 rng(7);
  std::vector<std::uint8_t> data(300);
  for (auto& b : data) b = static_cast<std::uint8_t>(rng());
  Crc32Table copy = crc32_table();  // another table address takes the byte path
  for (std::size_t off = 0; off < 8; ++off)
    for (std::size_t len = 0; len <= 40; ++len) {
      // The furthest read ends at 7 + 40 = 47, well inside the 300 bytes.
      const std::uint8_t* p = data.data() + off;
      std::uint32_t c32 = 0xFFFFFFFFu;
      std::uint16_t c16 = 0;
      for (std::size_t i = 0; i < len; ++i) {
        c32 = crc32_byte(c32, p[i]);
        c16 = crc16_xmodem_byte(c16, p[i]);
      }
      EXPECT_EQ(crc32_update(0xFFFFFFFFu, p, len), c32) << off << "/" << len;
      EXPECT_EQ(crc32_update_block(copy, 0xFFFFFFFFu, p, len), c32);
      EXPECT_EQ(crc32_update_block(crc32_table(), 0xFFFFFFFFu, p, len), c32);
      EXPECT_EQ(compute_crc16_xmodem(p, len), c16) << off << "/" << len;
    }
  std::uint32_t whole = crc32_ieee(data.data(), data.size());
  std::uint32_t pieces = crc32_update(0xFFFFFFFFu, data.data(), 13);
  // Only the last piece is inverted. Inverting after the first 13 bytes would hand the second call
  // a wrong running value.
  pieces = ~crc32_update(pieces, data.data() + 13, data.size() - 13);
  EXPECT_EQ(pieces, whole);
  std::uint16_t w16 = compute_crc16_xmodem(data.data(), data.size());
  // The XMODEM form starts at 0 and has no final inversion, so the finished CRC of the first 101
  // bytes serves directly as the running value for the rest.
  EXPECT_EQ(crc16_xmodem_update(compute_crc16_xmodem(data.data(), 101), data.data() + 101, data.size() - 101), w16);
}

// Carry-less multiplication and the tables give one result at every length (through
// the 64-byte lanes, the 16-byte folds and the tail), alignment and starting value, so
// every build on every processor agrees.
TEST(Checksums, Crc32MethodsAgree) {
  std::mt19937 rng(11);
  // The size fits the longest case exactly: offset 7 plus length 69993 ends at byte 70000. A
  // longer length or offset needs a larger buffer.
  std::vector<std::uint8_t> data(70000);
  for (auto& b : data) b = static_cast<std::uint8_t>(rng());
  std::uint32_t probe = 0;
  // A call with length 0 only asks whether the method is available. Where it returns false the
  // test is skipped, since there is nothing to compare.
  if (!crc32_update_clmul(0, data.data(), 0, probe)) GTEST_SKIP() << "no carry-less multiplication here";
  for (std::size_t len : {0u, 1u, 15u, 16u, 63u, 64u, 65u, 79u, 80u, 127u, 128u, 129u, 191u, 1024u, 1031u, 8192u,
                          65536u, 69993u})
    for (std::size_t off : {0u, 1u, 7u}) {
      for (std::uint32_t start : {0xFFFFFFFFu, 0u, 0x12345678u}) {
        std::uint32_t fast = 0;
        ASSERT_TRUE(crc32_update_clmul(start, data.data() + off, len, fast));
        EXPECT_EQ(fast, crc32_update_tables(start, data.data() + off, len)) << len << "/" << off;
      }
    }
  // Ties the public function to the table method, whichever path it takes itself; the inversion
  // here is the final step that crc32_ieee includes.
  EXPECT_EQ(crc32_ieee(data.data(), data.size()), ~crc32_update_tables(0xFFFFFFFFu, data.data(), data.size()));
}

TEST(Checksums, Crc16MethodsAgree) {
  std::mt19937 rng(13);
  std::vector<std::uint8_t> data(70000);
  for (auto& b : data) b = static_cast<std::uint8_t>(rng());
  std::uint16_t probe = 0;
  if (!crc16_xmodem_update_clmul(0, data.data(), 0, probe)) GTEST_SKIP() << "no carry-less multiplication here";
  for (std::size_t len : {0u, 1u, 63u, 64u, 65u, 79u, 80u, 127u, 128u, 133u, 1024u, 1029u, 8192u, 69993u})
    for (std::size_t off : {0u, 1u, 7u})
      for (std::uint16_t start : {std::uint16_t{0}, std::uint16_t{0x1D0F}, std::uint16_t{0xFFFF}}) {
        std::uint16_t fast = 0;
        // The probe above succeeded, so a refusal here for some length, offset or start value is a
        // failure and not a reason to skip.
        ASSERT_TRUE(crc16_xmodem_update_clmul(start, data.data() + off, len, fast));
        EXPECT_EQ(fast, crc16_xmodem_update_tables(start, data.data() + off, len)) << len << "/" << off;
      }
}

}  // namespace
}  // namespace sv
