/*
 * Computes the CRC-16/XMODEM, CRC-32 and 8-bit sum values over byte buffers, and builds reflected
 * CRC-16 tables for callers. The slicing tables are made at compile time and shared by the table
 * loops and the carry-less multiplication loops. On x86-64 the update functions pick a method on
 * their first call and keep it. A multiplication loop folds the data into one 16-byte lane, then
 * gives that lane and the tail to the table loop. The register goes in and out unchanged, so a
 * caller may cut a message at any point; crc32_ieee alone adds the inversions.
 */
#include "core/checksums.h"

#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace sv {

namespace {

// Entry i of table s: the CRC of byte i followed by s zero bytes, so sixteen input bytes
// fold into the register with sixteen independent look-ups.
struct Crc32Slices {
  std::array<Crc32Table, 16> t{};
  constexpr Crc32Slices() {
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      // Byte 80h shows the rule: seven shifts bring it to 1, and the eighth drops that bit and
      // leaves EDB88320h, so t[0][80h] is the polynomial itself.
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
      t[0][i] = c;
    }
    // Table s is table s-1 advanced by one zero byte, so t[0] must be complete first and s must
    // rise.
    for (std::size_t s = 1; s < 16; ++s)
      for (std::size_t i = 0; i < 256; ++i) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xff];
  }
};

// The same idea for a CRC that shifts left: the top byte of the register is the index, and the
// polynomial comes in at the low end. Byte 1 starts as 0100h, reaches 8000h after seven shifts and
// becomes 1021h, so t[0][1] is 1021h.
struct Crc16Slices {
  std::array<Crc16Table, 8> t{};
  constexpr Crc16Slices() {
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint16_t c = static_cast<std::uint16_t>(i << 8);
      for (int k = 0; k < 8; ++k)
        c = static_cast<std::uint16_t>((c & 0x8000) ? (c << 1) ^ 0x1021 : c << 1);
      t[0][i] = c;
    }
    for (std::size_t s = 1; s < 8; ++s)
      for (std::size_t i = 0; i < 256; ++i)
        t[s][i] = static_cast<std::uint16_t>((t[s - 1][i] << 8) ^ t[0][t[s - 1][i] >> 8]);
  }
};

// The address of kCrc32.t[0] also serves as a mark: crc32_update_block compares against it to
// recognise the built-in table.
constexpr Crc32Slices kCrc32{};
constexpr Crc16Slices kCrc16{};

// Built from single bytes, so it needs no alignment and gives the same value on a big-endian host.
inline std::uint32_t load_le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

}  // namespace

// The register shifts right, so the polynomial must be given with its bits reversed. With 8408h,
// entry 80h comes out as 8408h.
void crc16_build_table(Crc16Table& table, std::uint16_t polynomial) {
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint16_t c = static_cast<std::uint16_t>(i);
    for (int k = 0; k < 8; ++k) c = static_cast<std::uint16_t>((c & 1) ? (c >> 1) ^ polynomial : c >> 1);
    table[i] = c;
  }
}

std::uint16_t crc16_update_block(const Crc16Table& table, std::uint16_t crc, const std::uint8_t* buf,
                                 std::size_t len) {
  for (std::size_t i = 0; i < len; ++i) crc = static_cast<std::uint16_t>(table[(crc ^ buf[i]) & 0xff] ^ (crc >> 8));
  return crc;
}

std::uint32_t crc32_update_block(const Crc32Table& table, std::uint32_t crc, const std::uint8_t* buf,
                                 std::size_t len) {
  // The test is on the table's address, not its contents: a copy of the table gives the same
  // result through the byte loop below.
  if (&table == &kCrc32.t[0]) return crc32_update(crc, buf, len);
  for (std::size_t i = 0; i < len; ++i) crc = table[(crc ^ buf[i]) & 0xff] ^ (crc >> 8);
  return crc;
}

const Crc16Table& crc16_xmodem_table() { return kCrc16.t[0]; }
const Crc32Table& crc32_table() { return kCrc32.t[0]; }

namespace {

// Eight bytes per step: a byte with n bytes after it in the group is looked up in t[n], and the
// XOR of the eight entries is the new register. The last 0 to 7 bytes go one at a time.
std::uint16_t crc16_slices(std::uint16_t crc, const std::uint8_t* buf, std::size_t len) {
  const auto& t = kCrc16.t;
  while (len >= 8) {
    // The 16-bit register overlaps just the first two bytes, high byte first; the other six index
    // their tables directly.
    unsigned x = crc ^ (static_cast<unsigned>(buf[0]) << 8 | buf[1]);
    crc = static_cast<std::uint16_t>(t[7][x >> 8] ^ t[6][x & 0xff] ^ t[5][buf[2]] ^ t[4][buf[3]] ^
                                     t[3][buf[4]] ^ t[2][buf[5]] ^ t[1][buf[6]] ^ t[0][buf[7]]);
    buf += 8;
    len -= 8;
  }
  while (len--) crc = static_cast<std::uint16_t>(t[0][((crc >> 8) ^ *buf++) & 0xff] ^ (crc << 8));
  return crc;
}

#if defined(__x86_64__)
// x^n mod the CRC-16/XMODEM polynomial (1021h with its x^16 term).
constexpr std::uint64_t x16_power(unsigned n) {
  std::uint32_t r = 1;
  for (unsigned i = 0; i < n; ++i) {
    // r stays below 10000h: x^15 is 8000h, the next shift makes 10000h, and the reduction leaves
    // 1021h, which is x^16 mod P.
    r <<= 1;
    if (r & 0x10000) r ^= 0x11021;
  }
  return r;
}

// The same folding as for CRC-32, on lanes turned most significant byte first (this CRC
// is not reflected); the constants are x^D and x^(D+64) mod P for a fold over D bits.
__attribute__((target("pclmul,ssse3"))) inline __m128i load_msb_first(const std::uint8_t* q) {
  // _mm_set_epi8 takes byte 15 first, so this mask reverses the sixteen bytes.
  const __m128i swap = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q)), swap);
}

// Selector 00h multiplies the low halves and 11h the high halves, so k must hold x^D low and
// x^(D+64) high.
__attribute__((target("pclmul,ssse3"))) inline __m128i fold16_msb(__m128i x, __m128i k, __m128i next) {
  return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11)), next);
}

__attribute__((target("pclmul,ssse3"))) std::uint16_t crc16_clmul(std::uint16_t crc, const std::uint8_t* p,
                                                                     std::size_t len) {
  // Four full lanes are loaded before the loop, so shorter input must not get past this line.
  if (len < 64) return crc16_slices(crc, p, len);
  const __m128i k512 = _mm_set_epi64x(static_cast<long long>(x16_power(512 + 64)), static_cast<long long>(x16_power(512)));
  const __m128i k128 = _mm_set_epi64x(static_cast<long long>(x16_power(128 + 64)), static_cast<long long>(x16_power(128)));
  // After the reversal the first two message bytes are the top 16 bits of the lane, so the
  // register is XORed in there.
  __m128i x1 = _mm_xor_si128(load_msb_first(p), _mm_set_epi64x(static_cast<long long>(std::uint64_t{crc} << 48), 0));
  __m128i x2 = load_msb_first(p + 16), x3 = load_msb_first(p + 32), x4 = load_msb_first(p + 48);
  p += 64;
  len -= 64;
  while (len >= 64) {
    x1 = fold16_msb(x1, k512, load_msb_first(p));
    x2 = fold16_msb(x2, k512, load_msb_first(p + 16));
    x3 = fold16_msb(x3, k512, load_msb_first(p + 32));
    x4 = fold16_msb(x4, k512, load_msb_first(p + 48));
    p += 64;
    len -= 64;
  }
  // The lanes are joined in message order, since x1 stands 128 bits before x2, and so on.
  x1 = fold16_msb(fold16_msb(fold16_msb(x1, k128, x2), k128, x3), k128, x4);
  while (len >= 16) {
    x1 = fold16_msb(x1, k128, load_msb_first(p));
    p += 16;
    len -= 16;
  }
  std::uint8_t lane[16];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(lane),
                   _mm_shuffle_epi8(x1, _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15)));
  // The start value is 0 because the caller's crc is already folded into x1. The lane was turned
  // back to message order for this.
  return crc16_slices(crc16_slices(0, lane, sizeof lane), p, len);
}

using Crc16Fn = std::uint16_t (*)(std::uint16_t, const std::uint8_t*, std::size_t);

Crc16Fn choose_crc16() {
  __builtin_cpu_init();
  // Both features are needed, as crc16_clmul is compiled with instructions of both.
  if (__builtin_cpu_supports("pclmul") && __builtin_cpu_supports("ssse3")) return crc16_clmul;
  return crc16_slices;
}
#endif

}  // namespace

std::uint16_t crc16_xmodem_update(std::uint16_t crc, const std::uint8_t* buf, std::size_t len) {
#if defined(__x86_64__)
  // The language runs this initialisation once, even when several threads make the first call
  // together.
  static const Crc16Fn fn = choose_crc16();
  return fn(crc, buf, len);
#else
  return crc16_slices(crc, buf, len);
#endif
}

std::uint16_t crc16_xmodem_update_tables(std::uint16_t crc, const std::uint8_t* buf, std::size_t len) {
  return crc16_slices(crc, buf, len);
}

// out is written only when the result is true.
bool crc16_xmodem_update_clmul(std::uint16_t crc, const std::uint8_t* buf, std::size_t len, std::uint16_t& out) {
#if defined(__x86_64__)
  if (choose_crc16() != crc16_clmul) return false;
  out = crc16_clmul(crc, buf, len);
  return true;
#else
  (void)crc;
  (void)buf;
  (void)len;
  (void)out;
  return false;
#endif
}

std::uint16_t compute_crc16_xmodem(const std::uint8_t* buf, std::size_t len) {
  return crc16_xmodem_update(0, buf, len);
}

namespace {

std::uint32_t crc32_slices(std::uint32_t crc, const std::uint8_t* buf, std::size_t len) {
  const auto& t = kCrc32.t;
  while (len >= 16) {
    // The register covers the first four bytes, low byte first. The first byte of the group has
    // fifteen after it and so uses t[15].
    std::uint32_t a = load_le32(buf) ^ crc;
    std::uint32_t b = load_le32(buf + 4);
    std::uint32_t c = load_le32(buf + 8);
    std::uint32_t d = load_le32(buf + 12);
    crc = t[15][a & 0xff] ^ t[14][(a >> 8) & 0xff] ^ t[13][(a >> 16) & 0xff] ^ t[12][a >> 24] ^
          t[11][b & 0xff] ^ t[10][(b >> 8) & 0xff] ^ t[9][(b >> 16) & 0xff] ^ t[8][b >> 24] ^
          t[7][c & 0xff] ^ t[6][(c >> 8) & 0xff] ^ t[5][(c >> 16) & 0xff] ^ t[4][c >> 24] ^
          t[3][d & 0xff] ^ t[2][(d >> 8) & 0xff] ^ t[1][(d >> 16) & 0xff] ^ t[0][d >> 24];
    buf += 16;
    len -= 16;
  }
  // Runs at most once, since fewer than 16 bytes are left here.
  while (len >= 8) {
    std::uint32_t lo = load_le32(buf) ^ crc;
    std::uint32_t hi = load_le32(buf + 4);
    crc = t[7][lo & 0xff] ^ t[6][(lo >> 8) & 0xff] ^ t[5][(lo >> 16) & 0xff] ^ t[4][lo >> 24] ^
          t[3][hi & 0xff] ^ t[2][(hi >> 8) & 0xff] ^ t[1][(hi >> 16) & 0xff] ^ t[0][hi >> 24];
    buf += 8;
    len -= 8;
  }
  while (len--) crc = t[0][(crc ^ *buf++) & 0xff] ^ (crc >> 8);
  return crc;
}

#if defined(__x86_64__)
// Carry-less multiplication: four 16-byte lanes are folded forward 64 bytes at a time
// (constants x^(512+-32) mod P, bit-reflected), then into one lane (x^(128+-32)); the
// last lane is a 16-byte message of the same remainder, finished with the tables. The
// result equals the table method's for every input.
__attribute__((target("pclmul,sse4.1"))) inline __m128i fold16(__m128i x, __m128i k, __m128i next) {
  return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11)), next);
}

__attribute__((target("pclmul,sse4.1"))) std::uint32_t crc32_clmul(std::uint32_t crc, const std::uint8_t* p,
                                                                       std::size_t len) {
  if (len < 64) return crc32_slices(crc, p, len);
  const __m128i k512 = _mm_set_epi64x(0x1c6e41596LL, 0x154442bd4LL);
  const __m128i k128 = _mm_set_epi64x(0x0ccaa009eLL, 0x1751997d0LL);
  auto load = [](const std::uint8_t* q) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(q)); };
  // This CRC is reflected, so the register goes into the lowest 32 bits, which are the first four
  // bytes.
  __m128i x1 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(crc)));
  __m128i x2 = load(p + 16), x3 = load(p + 32), x4 = load(p + 48);
  p += 64;
  len -= 64;
  while (len >= 64) {
    x1 = fold16(x1, k512, load(p));
    x2 = fold16(x2, k512, load(p + 16));
    x3 = fold16(x3, k512, load(p + 32));
    x4 = fold16(x4, k512, load(p + 48));
    p += 64;
    len -= 64;
  }
  x1 = fold16(fold16(fold16(x1, k128, x2), k128, x3), k128, x4);
  while (len >= 16) {
    x1 = fold16(x1, k128, load(p));
    p += 16;
    len -= 16;
  }
  // No byte reversal is needed here: the lane is already in message order.
  std::uint8_t lane[16];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(lane), x1);
  return crc32_slices(crc32_slices(0, lane, sizeof lane), p, len);
}

using Crc32Fn = std::uint32_t (*)(std::uint32_t, const std::uint8_t*, std::size_t);

// Chosen once, by what the processor has; every choice gives the same results.
Crc32Fn choose_crc32() {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1")) return crc32_clmul;
  return crc32_slices;
}
#endif

}  // namespace

std::uint32_t crc32_update(std::uint32_t crc, const std::uint8_t* buf, std::size_t len) {
#if defined(__x86_64__)
  static const Crc32Fn fn = choose_crc32();
  return fn(crc, buf, len);
#else
  return crc32_slices(crc, buf, len);
#endif
}

// For the tests: each method by name, so every one is checked on this machine.
std::uint32_t crc32_update_tables(std::uint32_t crc, const std::uint8_t* buf, std::size_t len) {
  return crc32_slices(crc, buf, len);
}

bool crc32_update_clmul(std::uint32_t crc, const std::uint8_t* buf, std::size_t len, std::uint32_t& out) {
#if defined(__x86_64__)
  if (choose_crc32() != crc32_clmul) return false;
  out = crc32_clmul(crc, buf, len);
  return true;
#else
  (void)crc;
  (void)buf;
  (void)len;
  (void)out;
  return false;
#endif
}

std::uint32_t crc32_ieee(const std::uint8_t* buf, std::size_t len) {
  // For the nine characters 123456789 this gives CBF43926h.
  return ~crc32_update(0xFFFFFFFFu, buf, len);
}

std::uint8_t checksum8(const std::uint8_t* buf, std::size_t len) {
  // The sum may be cut to 8 bits at the end: 200 + 100 is 300, which gives 44.
  unsigned sum = 0;
  for (std::size_t i = 0; i < len; ++i) sum += buf[i];
  return static_cast<std::uint8_t>(sum);
}

}  // namespace sv
