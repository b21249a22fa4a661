/*
 * Checks how a wanted line rate becomes a table row, a driver code and a Linux speed. The table
 * tests pin the rows and pass their codes to linux_speed_for_code. The set_port_rate tests put
 * recorders in two rate hooks and compare what they caught with the rate state in the context;
 * calls on one context build on each other, because the row in use carries over. The last test
 * starts from config text, where line order decides which table a rate is looked up in.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/config/config_syntax.h"
#include "core/context.h"
#include "core/line/rates.h"
#include "core/startup.h"
#include "tests/support/test_context.h"

namespace sv {
namespace {

using test::ScopedChdir;
using test::TempDir;
using test::TestContext;

TEST(RateTables, RowsAndCodes) {
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> normal = {
      {300, 0x40}, {1200, 0x80}, {2400, 0xA0}, {4800, 0xC0}, {9600, 0xE0}, {19200, 0x00}, {38400, 0x20}};
  ASSERT_EQ(rate_row_count(kNormalRates), normal.size());
  for (std::size_t i = 0; i < normal.size(); ++i) {
    EXPECT_EQ(kNormalRates[i].rate, normal[i].first);
    EXPECT_EQ(kNormalRates[i].code, normal[i].second);
  }
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> extended = {
      {150, 0x01},  {300, 0x02},  {600, 0x03},   {1200, 0x04},  {2400, 0x05},  {4800, 0x06},
      {9600, 0x07}, {19200, 0x08}, {38400, 0x81}, {57600, 0x82}, {76800, 0x83}, {115200, 0x84}};
  ASSERT_EQ(rate_row_count(kExtendedRates), extended.size());
  for (std::size_t i = 0; i < extended.size(); ++i) {
    EXPECT_EQ(kExtendedRates[i].rate, extended[i].first);
    EXPECT_EQ(kExtendedRates[i].code, extended[i].second);
  }
  // The array is one entry longer than the row count: a rate of 0 ends the table, and
  // rate_row_count leaves that entry out.
  EXPECT_EQ(std::size(kNormalRates), normal.size() + 1);
  EXPECT_EQ(kNormalRates[normal.size()].rate, 0u);
  EXPECT_EQ(kExtendedRates[extended.size()].rate, 0u);
}

// Every row's code leads the serial layer to a Linux speed for that row's rate.
TEST(RateTables, EveryRowMapsToALinuxSpeed) {
  for (std::span<const RateEntry> table : {std::span<const RateEntry>(kNormalRates), std::span<const RateEntry>(kExtendedRates)}) {
    for (std::size_t i = 0; i < rate_row_count(table); ++i) {
      std::string reason;
      // With the word-length, parity and stop bits the serial layer adds to a code.
      const std::uint32_t code = table.data() == kNormalRates ? (table[i].code | 0x03) : table[i].code;
      auto speed = linux_speed_for_code(table, code, &reason);
      ASSERT_TRUE(speed) << table[i].rate << ": " << reason;
      EXPECT_EQ(speed->bits_per_second, table[i].rate);
      // 76800 has no termios constant and goes through termios2; all others are standard.
      EXPECT_EQ(speed->standard, table[i].rate != 76800) << table[i].rate;
    }
  }
  std::string reason;
  // 0x85 is one past the last extended code, 0x84, so the lookup must fail and give a reason.
  EXPECT_FALSE(linux_speed_for_code(kExtendedRates, 0x85, &reason));
  EXPECT_FALSE(reason.empty());
  EXPECT_FALSE(linux_speed_for_code(kNormalRates, 0x60, &reason));  // 600 is not a normal row
}

// A context whose rate hooks record their calls. The hooks capture this, so a Line has to stay
// where it was built and must not be copied or moved.
struct Line {
  TestContext t;
  std::vector<std::uint32_t> codes;     // set_line_params calls
  std::vector<std::uint32_t> shown;     // show_port_speed calls
  Line() {
    t.ctx.messages.set_for_test(61, "#Setting baud to %u.");
    t.ctx.rate_hooks.set_line_params = [this](Context&, std::uint32_t c) { codes.push_back(c); };
    t.ctx.rate_hooks.show_port_speed = [this](Context&, std::uint32_t r) { shown.push_back(r); };
  }
  Settings& s() { return t.ctx.settings; }
  RunState& r() { return t.ctx.run; }
  // Looks the rate up in the current rate_table, so the table must be chosen first. A rate that is
  // no row leaves baud_code as it was.
  void baud(std::uint32_t rate) {
    s().baud = rate;
    int row = find_rate_row(s().rate_table, rate);
    if (row >= 0) s().baud_code = s().rate_table[static_cast<std::size_t>(row)].code;
  }
};

TEST(SetPortRate, ARateBetweenRowsTakesTheNextRowAndKeepsTheWantedRate) {
  Line l;
  l.baud(38400);
  // 14400 lies between 9600 (row 4) and 19200 (row 5). Row 5 supplies code 0x00, while
  // current_rate and the log keep 14400.
  EXPECT_EQ(set_port_rate(l.t.ctx, 14400, 1), 1);
  EXPECT_EQ(l.r().rate_index, 5);
  EXPECT_EQ(l.r().current_rate, 14400u);
  EXPECT_EQ(l.r().current_rate_code, 0x00u);
  EXPECT_EQ(l.codes, std::vector<std::uint32_t>{0x00});
  EXPECT_EQ(l.t.ctx.log.log_text, "#Setting baud to 14400.");
}

TEST(SetPortRate, SlowRatesMustBeRows) {
  Line l;
  l.baud(38400);
  // 600 lies between rows 300 and 1200 but is not rounded up as 14400 is. The refusal leaves the
  // starting state, row 2 at 2400, and sends no code.
  EXPECT_EQ(set_port_rate(l.t.ctx, 600, 1), 0);
  EXPECT_EQ(l.r().rate_index, 2);
  EXPECT_EQ(l.r().current_rate, 2400u);
  EXPECT_TRUE(l.codes.empty());

  l.s().rate_table = kExtendedRates;
  // Run again after the table change, so that baud_code comes from the extended table: 0x81
  // instead of 0x20.
  l.baud(38400);
  EXPECT_EQ(set_port_rate(l.t.ctx, 600, 0), 1);
  EXPECT_EQ(l.r().rate_index, 2);  // row 2 of the extended table is 600 already
  EXPECT_EQ(set_port_rate(l.t.ctx, 150, 0), 1);
  // One code for two calls: 600 found its row already in use, and 150 then moved to row 0.
  EXPECT_EQ(l.codes, std::vector<std::uint32_t>{0x01});
}

TEST(SetPortRate, RatesAboveBaudUseBaudsRow) {
  Line l;
  l.baud(38400);
  EXPECT_EQ(set_port_rate(l.t.ctx, 57600, 0), 1);
  // Row 6 is 38400, the rate in baud. The line runs at that speed while current_rate reports the
  // 57600 asked for.
  EXPECT_EQ(l.r().rate_index, 6);
  EXPECT_EQ(l.r().current_rate, 57600u);
  EXPECT_TRUE(l.t.ctx.log.log_text.empty());  // announce 0
}

TEST(SetPortRate, TheRowInUseOnlyUpdatesRateAndDisplay) {
  Line l;
  l.baud(9600);
  l.s().mailer_mode = 1;
  l.s().full_screen = 1;
  EXPECT_EQ(set_port_rate(l.t.ctx, 9600, 1), 1);
  EXPECT_EQ(l.codes.size(), 1u);
  EXPECT_TRUE(l.t.ctx.log.log_text.empty());  // never logged in mailer mode
  // 7200 rounds up to 9600, the row just set, so no second code goes out, but the new rate is
  // stored and shown.
  EXPECT_EQ(set_port_rate(l.t.ctx, 7200, 1), 1);
  EXPECT_EQ(l.codes.size(), 1u);
  EXPECT_EQ(l.r().current_rate, 7200u);
  EXPECT_EQ(l.shown, (std::vector<std::uint32_t>{9600, 7200}));
}

TEST(SetPortRate, BaudAboveTheTableRefusesFasterRates) {
  Line l;
  // Set directly, since baud() would find no row. With no row for baud to fall back on, 57600 is
  // refused, while 38400 has a row of its own and passes.
  l.s().baud = 57600;  // not a row of the normal table
  EXPECT_EQ(set_port_rate(l.t.ctx, 57600, 0), 0);
  EXPECT_EQ(set_port_rate(l.t.ctx, 38400, 0), 1);
}

TEST(SetPortRate, LockedRowsUseBaudsCode) {
  Line l;
  l.baud(38400);
  l.s().lock_baud = 1;
  set_port_rate(l.t.ctx, 2400, 0);
  set_port_rate(l.t.ctx, 1200, 0);
  EXPECT_EQ(l.codes, (std::vector<std::uint32_t>{0x20}));  // 2400 is the row in use at start

  Line m;
  m.baud(38400);
  // A larger lock_baud acts as a threshold: 1200 is below 9600 and sends its own 0x80, while 14400
  // is above it and sends baud's 0x20.
  m.s().lock_baud = 9600;
  set_port_rate(m.t.ctx, 1200, 0);
  set_port_rate(m.t.ctx, 14400, 0);
  EXPECT_EQ(m.codes, (std::vector<std::uint32_t>{0x80, 0x20}));

  Line c;
  c.baud(38400);
  // This flag alone also locks the line: 1200 sends 0x20 and not its own 0x80.
  c.r().lock_baud_connect = 1;
  set_port_rate(c.t.ctx, 1200, 0);
  EXPECT_EQ(c.codes, (std::vector<std::uint32_t>{0x20}));
}

// ExtBaudRates decides which table Baud lines look their rates up in.
TEST(RateKeywords, ExtBaudRatesBeforeAndAfterBaud) {
  struct Case {
    const char* config;
    std::uint32_t baud;
    std::uint32_t code;
    // A row index, not a rate, with -1 for none. It must follow a change of table: 4800 is row 3
    // of the normal table but row 5 of the extended one.
    std::int16_t fax_baud;
    bool refused;
  };
  const Case cases[] = {
      {"Baud 9600\n", 9600, 0xE0, -1, false},
      {"ExtBaudRates\nBaud 57600\n", 57600, 0x82, -1, false},
      {"Baud 57600\nExtBaudRates\n", 2400, 0x05, -1, true},  // refused by the normal table
      // A rate taken from the normal table keeps its rate with the extended code.
      {"Baud 9600\nFaxBaud 4800\nExtBaudRates\n", 9600, 0x07, 5, false},
      {"ExtBaudRates\nBaud 76800\nFaxBaud 600\n", 76800, 0x83, 2, false},
      {"ExtBaudRates\nBaud 14400\n", 2400, 0x05, -1, true},
  };
  for (const auto& c : cases) {
    TestContext t;
    TempDir dir;
    ScopedChdir cd(dir.path());
    // The check for a refused line searches the output for "illegal", so this message text must
    // contain that word.
    t.ctx.messages.set_for_test(17, "Unknown or illegal config line in %s, line %d:\n'%s'\n");
    startup_defaults(t.ctx);
    dir.write("t.cfg", c.config);
    read_config(t.ctx, "t.cfg");
    EXPECT_EQ(t.ctx.settings.baud, c.baud) << c.config;
    EXPECT_EQ(t.ctx.settings.baud_code, c.code) << c.config;
    EXPECT_EQ(t.ctx.settings.fax_baud, c.fax_baud) << c.config;
    EXPECT_EQ(t.out.out.find("illegal") != std::string::npos, c.refused) << c.config;
  }
}

}  // namespace
}  // namespace sv
