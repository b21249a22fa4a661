/*
 * Checks the message table from the language data through to key translation. The tests build a
 * synthetic set of texts whose printf conversions match the delivered ones, install it, and read
 * texts, product names and key tables back. The conversion check guards against a text whose
 * arguments would not fit the call that prints it. Key lookups go through one active table
 * pointer, which has to follow its own object when a table is copied or moved.
 */
#include "core/lang/message_table.h"

#include <gtest/gtest.h>

#include "core/lang/key_bindings.h"
#include "core/lang/message_conversions.h"
#include "core/lang/message_ids.h"
#include "core/program_exit.h"
#include "tests/support/test_context.h"

namespace sv {
namespace {

LanguageData table_data() {
  LanguageData d;
  d.messages.assign(kMessageCount, "plain");
  for (int n = 0; n < kMessageCount; ++n) {
    // Texts with exactly the delivered conversions.
    std::string t;
    // One conversion is written per kind letter, so the texts pass first_conversion_mismatch(); a
    // kind other than i, l or s would add nothing here.
    for (char k : std::string(kDeliveredConversions[static_cast<std::size_t>(n)])) {
      t += k == 'i' ? "%d " : k == 'l' ? "%ld " : k == 's' ? "%s " : "";
    }
    d.messages[static_cast<std::size_t>(n)] = "text " + std::to_string(n) + " " + t;
  }
  // A record holds the code to return first and the key it is bound to second: 0x3000 gives
  // 0xFD00. Key 0x0043 is bound twice on purpose, to show that the first record wins.
  d.terminal_keys.records = {{0xFD00, 0x3000}};
  d.mailer_keys.records = {{0xFE02, 0x0043}, {0xFE66, 0x0043}, {0xFE70, 0x5000}};
  d.default_product = "Unknown";
  d.product_names = {"Fido/Unknown", "", "SEAdog"};
  return d;
}

TEST(MessageTableTest, PrintfConversions) {
  struct Case {
    const char* format;
    const char* kinds;
  } cases[] = {
      {"plain", ""},
      {"%s and %d", "si"},
      {"%02x %-2d %5.2s %c", "iisi"},
      {"%ld %lu %02ld %lld %zu", "lllqz"},
      {"%*d %.*s", "iiis"},
      {"100%% done", ""},
      {"%lu%%", "l"},
      {"%f %g %p", "ffp"},
      {"%n", "?"},
      {"%1$s", "?"},
      {"%ls %hs %Lf", "???"},
      {"trailing %", "?"},
      {"%y", "?"},
  };
  // A '*' takes an int of its own, so "%*d %.*s" gives i, i, i, s. Unsupported forms yield '?',
  // which cannot match a delivered kind.
  for (const auto& c : cases) EXPECT_EQ(printf_conversions(c.format), c.kinds) << c.format;
}

TEST(MessageTableTest, ConversionsMustMatchTheDeliveredOnes) {
  auto m = table_data().messages;
  EXPECT_EQ(first_conversion_mismatch(m), -1);
  m[225] = "\r\nUnrecognized option: %d\r\n";  // %s in the catalogue
  EXPECT_EQ(first_conversion_mismatch(m), 225);
  m[225] = "\r\nUnrecognized option: %s %s\r\n";
  EXPECT_EQ(first_conversion_mismatch(m), 225);
  m[225] = "Option inconnue : %s%n";
  EXPECT_EQ(first_conversion_mismatch(m), 225);
  m[225] = "Option inconnue : %s";
  EXPECT_EQ(first_conversion_mismatch(m), -1);
  // Entry 225 is valid again by now, so the index reported belongs to 224 alone.
  m[224] = "%s";  // a text shown without arguments must take none
  EXPECT_EQ(first_conversion_mismatch(m), 224);
}

TEST(MessageTableTest, InstallResolvesTextsAndProductNames) {
  test::TestContext t;
  t.ctx.messages.install(table_data());
  EXPECT_STREQ(t.ctx.msg(msg::kLostCarrier), "text 32 ");
  // kMessageCount is one past the last index and gives an empty text.
  EXPECT_STREQ(t.ctx.msg(kMessageCount), "");
  EXPECT_EQ(t.ctx.messages.product_names, (std::vector<std::string>{"Fido/Unknown", "Unknown", "SEAdog"}));
}

TEST(MessageTableTest, CopiesAndMovesKeepTheirOwnTexts) {
  MessageTable a;
  a.install(table_data());
  a.set_for_test(5, "set by test");
  // The pointer aims into the object itself, so a copy that kept it unchanged would point into a's
  // tables.
  a.active_key_table = &a.mailer_key_table;
  MessageTable b(a);
  EXPECT_STREQ(b.get(1), "text 1 %s ");
  // The texts are equal; this compares addresses, to show that b holds its own storage.
  EXPECT_NE(b.get(1), a.get(1));
  EXPECT_STREQ(b.get(5), "set by test");
  EXPECT_EQ(b.active_key_table, &b.mailer_key_table);
  MessageTable c(std::move(b));
  EXPECT_STREQ(c.get(1), "text 1 %s ");
  EXPECT_EQ(c.active_key_table, &c.mailer_key_table);
  MessageTable d;
  d = c;
  c = MessageTable();
  EXPECT_STREQ(d.get(1), "text 1 %s ");
  EXPECT_EQ(d.active_key_table, &d.mailer_key_table);
}

TEST(MessageTableTest, TranslateKeyThroughTheTableInForce) {
  test::TestContext t;
  t.ctx.messages.install(table_data());
  auto& m = t.ctx.messages;
  EXPECT_EQ(set_key_table(t.ctx, &m.mailer_key_table), nullptr);
  // The low byte 0x43 is a character, so 0x2E is dropped before the lookup; 0x5000 below has a
  // zero low byte and is matched by its scan code.
  EXPECT_EQ(translate_key(t.ctx, 0x2E43), 0xFE02);  // first binding, scan code ignored
  EXPECT_EQ(translate_key(t.ctx, 0x5000), 0xFE70);
  EXPECT_EQ(translate_key(t.ctx, 0x1E61), 0x0061);  // unbound character: scan code cleared
  EXPECT_EQ(translate_key(t.ctx, 0x3B00), 0x3B00);  // unbound scan-code key
  const KeyTable* before = set_key_table(t.ctx, &m.terminal_key_table);
  EXPECT_EQ(before, &m.mailer_key_table);
  EXPECT_EQ(translate_key(t.ctx, 0x3000), 0xFD00);
  EXPECT_EQ(translate_key(t.ctx, 0x2E43), 0x0043);
  EXPECT_EQ(set_key_table(t.ctx, before), &m.terminal_key_table);
  EXPECT_EQ(m.active_key_table, &m.mailer_key_table);
  KeyTable empty;
  set_key_table(t.ctx, &empty);
  EXPECT_EQ(translate_key(t.ctx, 0x3000), 0x3000);
}

TEST(MessageTableTest, ExecutableWithoutBlockEndsWith250BeforeAnyOutput) {
  // The test program itself carries no block.
  test::TestContext t;
  try {
    load_language_block(t.ctx, "sv_tests");
    FAIL() << "loaded a block from the test program";
  } catch (const ExitRequest& e) {
    EXPECT_EQ(e.code, 250);
  }
  EXPECT_EQ(t.out.err, "Can not read language file from sv_tests\n");
  EXPECT_EQ(t.out.out, "");
}

}  // namespace
}  // namespace sv
