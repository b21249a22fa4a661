#include "platform/keyboard.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace sv {
namespace {

struct KeyCase {
  const char* what;
  std::string bytes;
  std::uint16_t key;
};

// A case shows (and the test runner names it) by its name, never by the bytes of the
// struct, which hold pointers and padding.
void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.what; }

class KeyDecodeTest : public ::testing::TestWithParam<KeyCase> {};

TEST_P(KeyDecodeTest, DecodesToBiosCode) {
  const KeyCase& c = GetParam();
  KeyDecodeResult r = decode_key(c.bytes, true);
  ASSERT_EQ(r.kind, KeyDecodeResult::kKey) << c.what;
  EXPECT_EQ(r.key, c.key) << c.what << std::hex << " got " << r.key;
  EXPECT_EQ(r.consumed, c.bytes.size()) << c.what;
}

const std::string E = "\x1b";

INSTANTIATE_TEST_SUITE_P(
    Sequences, KeyDecodeTest,
    ::testing::Values(
        KeyCase{"a", "a", 0x1E61}, KeyCase{"A", "A", 0x1E41}, KeyCase{"1", "1", 0x0231},
        KeyCase{"space", " ", 0x3920}, KeyCase{"Enter", "\r", 0x1C0D}, KeyCase{"Tab", "\t", 0x0F09},
        KeyCase{"Backspace DEL", "\x7f", 0x0E08}, KeyCase{"Backspace BS", "\x08", 0x0E08},
        KeyCase{"Ctrl-A", "\x01", 0x1E01}, KeyCase{"Esc alone", E, 0x011B},
        // Alt with a letter or digit arrives as ESC and the character.
        KeyCase{"Alt-X", E + "x", 0x2D00}, KeyCase{"Alt-X upper", E + "X", 0x2D00},
        KeyCase{"Alt-C", E + "c", 0x2E00}, KeyCase{"Alt-1", E + "1", 0x7800}, KeyCase{"Alt-0", E + "0", 0x8100},
        // Cursor keys, normal and application mode.
        KeyCase{"Up", E + "[A", 0x48E0}, KeyCase{"Down", E + "[B", 0x50E0}, KeyCase{"Right", E + "[C", 0x4DE0},
        KeyCase{"Left", E + "[D", 0x4BE0}, KeyCase{"Up app", E + "OA", 0x48E0}, KeyCase{"Left app", E + "OD", 0x4BE0},
        // Home/End/PgUp/PgDn/Ins/Del in xterm, screen, linux and rxvt forms.
        KeyCase{"Home xterm", E + "[H", 0x47E0}, KeyCase{"End xterm", E + "[F", 0x4FE0},
        KeyCase{"Home app", E + "OH", 0x47E0}, KeyCase{"End app", E + "OF", 0x4FE0},
        KeyCase{"Home screen", E + "[1~", 0x47E0}, KeyCase{"End screen", E + "[4~", 0x4FE0},
        KeyCase{"Home rxvt", E + "[7~", 0x47E0}, KeyCase{"End rxvt", E + "[8~", 0x4FE0},
        KeyCase{"Insert", E + "[2~", 0x52E0}, KeyCase{"Delete", E + "[3~", 0x53E0},
        KeyCase{"PgUp", E + "[5~", 0x49E0}, KeyCase{"PgDn", E + "[6~", 0x51E0},
        // Function keys.
        KeyCase{"F1 xterm", E + "OP", 0x3B00}, KeyCase{"F4 xterm", E + "OS", 0x3E00},
        KeyCase{"F1 vt", E + "[11~", 0x3B00}, KeyCase{"F5", E + "[15~", 0x3F00},
        KeyCase{"F6", E + "[17~", 0x4000}, KeyCase{"F10", E + "[21~", 0x4400},
        KeyCase{"F11", E + "[23~", 0x8500}, KeyCase{"F12", E + "[24~", 0x8600},
        KeyCase{"F1 linux", E + "[[A", 0x3B00}, KeyCase{"F5 linux", E + "[[E", 0x3F00},
        // Modified keys: xterm's ;3 (Alt), ;5 (Ctrl), ;2 (Shift), and ESC in front (meta).
        KeyCase{"Alt-F1 xterm", E + "[1;3P", 0x6800}, KeyCase{"Alt-F5 xterm", E + "[15;3~", 0x6C00},
        KeyCase{"Alt-F10 xterm", E + "[21;3~", 0x7100}, KeyCase{"Alt-F12", E + "[24;3~", 0x8C00},
        KeyCase{"Ctrl-F1", E + "[1;5P", 0x5E00}, KeyCase{"Shift-F2", E + "[1;2Q", 0x5500},
        KeyCase{"Alt-F2 meta", E + E + "OQ", 0x6900}, KeyCase{"Alt-F6 meta", E + E + "[17~", 0x6D00},
        KeyCase{"Alt-Up", E + "[1;3A", 0x9800}, KeyCase{"Ctrl-Left", E + "[1;5D", 0x7300},
        KeyCase{"Ctrl-PgUp", E + "[5;5~", 0x8400}, KeyCase{"Shift-Tab", E + "[Z", 0x0F00},
        KeyCase{"Shift-F3 rxvt", E + "[25~", 0x5600}));

TEST(KeyDecode, PartialSequencesWaitUnlessFinal) {
  EXPECT_EQ(decode_key("\x1b", false).kind, KeyDecodeResult::kNeedMore);
  EXPECT_EQ(decode_key("\x1b[", false).kind, KeyDecodeResult::kNeedMore);
  EXPECT_EQ(decode_key("\x1b[1", false).kind, KeyDecodeResult::kNeedMore);
  EXPECT_EQ(decode_key("\x1bO", false).kind, KeyDecodeResult::kNeedMore);
  // Taken as they stand: ESC alone, then the rest as keys of their own.
  KeyDecodeResult r = decode_key("\x1b[", true);
  EXPECT_EQ(r.key, 0x011B);
  EXPECT_EQ(r.consumed, 1u);
}

TEST(KeyDecode, UnknownSequencesAreSwallowedWhole) {
  KeyDecodeResult r = decode_key("\x1b[99~x", true);
  EXPECT_EQ(r.kind, KeyDecodeResult::kNothing);
  EXPECT_EQ(r.consumed, 5u);
  // A parameter of many digits (pasted text) is swallowed too, without overflowing.
  const std::string long_param = "\x1b[" + std::string(40, '9') + "~";
  r = decode_key(long_param, true);
  EXPECT_EQ(r.kind, KeyDecodeResult::kNothing);
  EXPECT_EQ(r.consumed, long_param.size());
}

TEST(Keyboard, FedBytesBecomeKeysInOrderAndCtrlCCounts) {
  std::atomic<std::uint8_t> ctrl_c{0};
  Keyboard kb;
  kb.open(-1, nullptr, &ctrl_c);
  EXPECT_EQ(kb.peek(), kNoKey);
  kb.feed("a\x1b[A\x03\x1bx");
  EXPECT_EQ(ctrl_c.load(), 1);
  EXPECT_EQ(kb.peek(), 0x1E61);
  EXPECT_EQ(kb.read(), 0x1E61);
  EXPECT_EQ(kb.read(), 0x48E0);
  EXPECT_EQ(kb.read(), 0x2D00);
  EXPECT_EQ(kb.read(), kNoKey);  // nothing more and no terminal: no wait
}

TEST(Keyboard, LoneEscapeBecomesEscAfterAPause) {
  FakeClock clock;
  Keyboard kb;
  kb.open(-1, &clock, nullptr);
  kb.feed("\x1b");
  EXPECT_EQ(kb.peek(), kNoKey);  // the rest of a sequence may still come
  clock.advance_ms(100);
  EXPECT_EQ(kb.peek(), 0x011B);
}

}  // namespace
}  // namespace sv
