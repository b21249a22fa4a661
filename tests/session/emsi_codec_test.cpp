/*
 * Checks the text layer of EMSI: CRCs and frames, recognising sequences, escaping, and splitting a
 * data packet into its fields. On the way out, texts are escaped and closing brackets doubled
 * before a frame is put round them. On the way in, the packet is split first and each part
 * unescaped afterwards, so an escaped bracket cannot end a field.
 */
#include "session/emsi_codec.h"

#include <gtest/gtest.h>

#include <cstring>

namespace sv {
namespace {

TEST(EmsiCodecTest, SequencesCarryTheCrcOfTheirNames) {
  // 0x31C3 is the standard check value of CRC-16/XMODEM for these nine digits.
  EXPECT_EQ(emsi_crc16("123456789"), 0x31C3);
  for (const char* seq : kEmsiSequences) {
    std::string s(seq);
    // This sequence has no fixed CRC, because a length and data follow it.
    if (s == "**EMSI_DAT") continue;
    char crc[8];
    std::snprintf(crc, sizeof crc, "%04X", emsi_crc16(s.substr(2, 8)));
    // The CRC is taken over the eight characters after the two asterisks. Comparing the whole rest
    // from position 10 also shows that no carriage return is stored with the sequence.
    EXPECT_EQ(s.substr(10), crc) << s;
  }
}

TEST(EmsiCodecTest, FrameGolden) {
  const std::string data = "{EMSI}{2:999/3}";
  const std::string frame = emsi_encode_frame(data);
  char crc[8];
  std::snprintf(crc, sizeof crc, "%04X", emsi_crc16("EMSI_DAT000F" + data));
  // The data is 15 characters long, 6 for {EMSI} and 9 for {2:999/3}, hence 000F. The CRC covers
  // name, length and data, but neither the asterisks nor the final carriage return.
  EXPECT_EQ(frame, "**EMSI_DAT000F" + data + crc + "\r");
}

TEST(EmsiCodecTest, LengthAndCrcAreExactlyFourHexDigits) {
  EXPECT_EQ(emsi_parse_hex4("00d4"), 0xD4);
  EXPECT_EQ(emsi_parse_hex4("FFFF"), 0xFFFF);
  // Blanks, signs and a 0x prefix, which the usual library number parsers let through, have to be
  // refused here.
  for (const char* bad : {"0D4", "00D4 ", " 0D4", "00G4", "+0D4", "0x12", ""})
    EXPECT_FALSE(emsi_parse_hex4(bad)) << bad;
}

TEST(EmsiCodecTest, SequencesAreRecognisedByTheirStartIgnoringCase) {
  EXPECT_EQ(emsi_sequence_prefix("**emsi_ackA490"), kEmsiAck);
  EXPECT_EQ(emsi_sequence_prefix("**EMSI_DAT"), kEmsiDat);
  EXPECT_EQ(emsi_sequence_prefix("**EMSI_HBTEAEEjunk"), kEmsiHbt);
  EXPECT_FALSE(emsi_sequence_prefix("**EMSI_CLIFA8C"));  // never looked for
  EXPECT_FALSE(emsi_sequence_prefix("**EMSI_AC"));
}

TEST(EmsiCodecTest, EscapingBackslashesHighBytesAndBrackets) {
  std::string d;
  emsi_append_escaped(d, "a\\b\xE9}]\x01");
  // Escaping alone leaves closing brackets and control characters as they are; doubling brackets
  // is the job of emsi_append_field.
  EXPECT_EQ(d, "a\\\\b\\E9}]\x01");
  std::string f;
  emsi_append_field(f, "[Sys}tem]x]");
  // The outer pair delimits the field and stays single, while both kinds of closing bracket inside
  // it are doubled.
  EXPECT_EQ(f, "[Sys}}tem]]x]");
  std::string g;
  emsi_append_field(g, "{SV}");
  EXPECT_EQ(g, "{SV}");
}

TEST(EmsiCodecTest, UnescapeNeverReadsPastTheData) {
  struct Case {
    std::string in, out;
  };
  // A backslash without two hex digits or a second backslash after it is kept as plain text,
  // together with what follows.
  const Case cases[] = {
      {"a\\\\b", "a\\b"}, {"\\E9", "\xE9"}, {"\\e9x", "\xE9x"}, {"end\\", "end\\"},
      {"end\\4", "end\\4"}, {"\\zz", "\\zz"}, {"\\4g", "\\4g"}, {"", ""},
  };
  for (const Case& k : cases) EXPECT_EQ(emsi_unescape(k.in), k.out) << k.in;
  // The data stops at the view's end, whatever follows it in memory.
  const char buf[] = "ab\\41";
  // The view ends at the backslash. Reading on would find the digits 41 in memory and wrongly
  // produce an 'A'.
  EXPECT_EQ(emsi_unescape(std::string_view(buf, 3)), "ab\\");
}

TEST(EmsiCodecTest, FieldsAreSplitBeforeUnescaping) {
  const std::string data =
      "{EMSI}{2:999/1 2:999/4}{pw\\7D}{8N1,PUA,RH1}{ZAP,HYD}{1B}{A}}B}{1.0}{}"
      "{IDENT}{[Sys\\5Dtem][Lo]]c][x\\7D]}{TRX#}{[12345678]}{XX}{[y]}";
  auto f = emsi_split_dat(data);
  // \7D stands for } and \5D for ], so unescaping the whole packet first would close the password
  // and the system name too early. Doubled brackets are undone as well, which gives A}B and Lo]c.
  ASSERT_TRUE(f);
  EXPECT_EQ(f->addresses, (std::vector<std::string>{"2:999/1", "2:999/4"}));
  EXPECT_EQ(f->password, "pw}");
  EXPECT_EQ(f->link_codes, (std::vector<std::string>{"8N1", "PUA", "RH1"}));
  EXPECT_EQ(f->protocols, (std::vector<std::string>{"ZAP", "HYD"}));
  EXPECT_EQ(f->product_code, "1B");
  EXPECT_EQ(f->mailer_name, "A}B");
  EXPECT_EQ(f->mailer_version, "1.0");
  EXPECT_EQ(f->build_info, "");
  ASSERT_EQ(f->addons.size(), 3u);
  EXPECT_EQ(f->addons[0].name, "IDENT");
  EXPECT_EQ(f->addons[0].items, (std::vector<std::string>{"Sys]tem", "Lo]c", "x}"}));
  EXPECT_EQ(f->addons[1].items, (std::vector<std::string>{"12345678"}));
  EXPECT_EQ(f->addons[2].name, "XX");

  EXPECT_FALSE(emsi_split_dat("{EMS}{x}"));
  EXPECT_TRUE(emsi_split_dat("{emsi}"));
  // Unclosed fields end with the data.
  auto cut = emsi_split_dat("{EMSI}{2:999/1");
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->addresses, (std::vector<std::string>{"2:999/1"}));
}

}  // namespace
}  // namespace sv
