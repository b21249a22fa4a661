/*
 * Checks how sets of phone numbers are loaded, saved, edited and dialled. A set is a file of ten
 * fixed-size records, and ctx.terminal.phone_list holds the same ten entries in memory, an empty
 * record matching an entry without a value. PhoneRig supplies a memory line, a keyboard pipe and a
 * temporary configuration directory. The editor tests queue their keys first and then call
 * phone_list_scan, which reads them until Escape or the end of a scan returns control.
 */
#include "core/mailer/phone_list.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "core/context.h"
#include "core/screen/virtual_screen.h"
#include "platform/fossil_memory.h"
#include "tests/core/screen/screen_fixture.h"
#include "tests/support/scripted_modem.h"
#include "tests/support/test_context.h"
#include "core/line/modem.h"

namespace sv {
namespace {

// Fills the text up with zero bytes to the record size. The text must not be longer than a record,
// or the result would grow past it and shift the records behind it.
std::string record(const std::string& text) {
  std::string r(kPhoneRecordSize, '\0');
  r.replace(0, text.size(), text);
  return r;
}

struct PhoneRig {
  test::TestContext t;
  Context& ctx = t.ctx;
  test::TempDir dir;
  int keys[2] = {-1, -1};
  MemoryLinePair line = make_memory_line_pair();

  PhoneRig() {
    ctx.messages.install(test::delivered_language());
    // The set files are looked up here, so the tests place and read them in the temporary
    // directory.
    ctx.settings.config_dir = dir.path() + "/";
    ctx.serial.driver.attach(std::move(line.a));
    EXPECT_EQ(fossil_init(ctx, 0, 6000), 0x1954);
    ctx.serial.driver.key_peek();
    EXPECT_EQ(::pipe(keys), 0);
    ctx.serial.driver.keyboard().open(keys[0], &t.clock, nullptr);
  }
  ~PhoneRig() {
    ::close(keys[0]);
    ::close(keys[1]);
  }
  void type(const std::string& bytes) {
    ASSERT_EQ(::write(keys[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // Takes the number the user sees, 1 to 10, while the array starts at 0.
  const std::optional<std::string>& entry(int n) { return ctx.terminal.phone_list[static_cast<std::size_t>(n - 1)]; }
};

TEST(PhoneList, ASetWithOnlyRecordThreeLoadsAsEntryThree) {
  PhoneRig r;
  std::string set;
  for (int k = 1; k <= 10; ++k) set += record(k == 3 ? "555-1234" : "");
  // Ten records of 36 bytes.
  ASSERT_EQ(set.size(), 360u);
  r.dir.write("SorvScan.LS0", set);
  // Loading an empty record must clear the entry, so this old value has to disappear.
  r.ctx.terminal.phone_list[0] = "old";
  EXPECT_EQ(load_phone_set(r.ctx, 0, false), 0);
  for (int k = 1; k <= 10; ++k) {
    if (k == 3)
      EXPECT_EQ(r.entry(k), std::optional<std::string>("555-1234"));
    else
      EXPECT_FALSE(r.entry(k)) << k;
  }
  // File names count sets from 0 and last_set from 1, so SorvScan.LS0 is set 1.
  EXPECT_EQ(r.ctx.terminal.last_set, 1);
}

TEST(PhoneList, AShortSetKeepsTheEntriesItHolds) {
  PhoneRig r;
  // Three whole records and five stray bytes. The call reports failure but still applies the whole
  // records, including the empty second one, which clears its entry.
  r.dir.write("SorvScan.LS4", record("111") + record("") + record("333") + "trunc");
  r.ctx.terminal.phone_list[2] = "was three";
  r.ctx.terminal.phone_list[5] = "six stays";
  EXPECT_NE(load_phone_set(r.ctx, 4, false), 0);
  EXPECT_EQ(r.entry(1), std::optional<std::string>("111"));
  EXPECT_FALSE(r.entry(2));
  EXPECT_EQ(r.entry(3), std::optional<std::string>("333"));
  // Entry 6 lies past the end of the file and keeps its value.
  EXPECT_EQ(r.entry(6), std::optional<std::string>("six stays"));
}

TEST(PhoneList, ShiftF10WritesSetNineThroughARename) {
  PhoneRig r;
  r.dir.write("SorvScan.LS9", std::string(360, 'x'));
  struct stat before {};
  ASSERT_EQ(::stat((r.dir / "SorvScan.LS9").c_str(), &before), 0);
  r.ctx.terminal.phone_list[1] = "2:280/1";
  // A record keeps 35 characters and a closing zero byte, so five of these forty digits are cut
  // off.
  r.ctx.terminal.phone_list[9] = std::string(40, '9');  // longer than an entry holds
  // Shift-F10 as a terminal sends it, a key for the wait, Escape to leave the editor.
  r.type("\x1b[21;2~");
  r.type(" ");
  r.type("\x1b");
  EXPECT_EQ(phone_list_scan(r.ctx), 0);
  const std::string written = r.dir.read("SorvScan.LS9");
  // One empty record, entry 2, seven empty records for entries 3 to 9, then entry 10 make up the
  // full ten. None of the old x bytes may remain.
  EXPECT_EQ(written, record("") + record("2:280/1") + std::string(7 * kPhoneRecordSize, '\0') +
                         record(std::string(35, '9')));
  struct stat after {};
  ASSERT_EQ(::stat((r.dir / "SorvScan.LS9").c_str(), &after), 0);
  // The old file still exists while the new one is written, so their inode numbers must differ;
  // writing in place would keep the number.
  EXPECT_NE(before.st_ino, after.st_ino);  // a new file renamed over the old one
  EXPECT_EQ(r.ctx.terminal.last_set, 10);
  EXPECT_NE(r.t.out.out.find("Current list of numbers saved to set 10."), std::string::npos);
}

TEST(PhoneList, DigitZeroEditsEntryTen) {
  PhoneRig r;
  // With ten entries and single digits, 0 stands for the tenth.
  r.type("0");
  r.type("555-0000\r");
  r.type("\x1b");
  EXPECT_EQ(phone_list_scan(r.ctx), 0);
  EXPECT_EQ(r.entry(10), std::optional<std::string>("555-0000"));
}

// Entry 1 is busy, entry 2 answers: both are dialled in order, and the one that answered
// leaves the list.
TEST(PhoneList, TheScanDialsUntilOneAnswersAndDropsThatEntry) {
  test::TestContext t;
  Context& ctx = t.ctx;
  ctx.messages.install(test::delivered_language());
  // This test needs a line that answers dial commands, so it builds its own context around a
  // scripted modem instead of using PhoneRig.
  auto modem = test::make_scripted_modem({{"ATDT111", {{"BUSY"}}, 500, 0}, {"ATDT222", {{"CONNECT 2400"}}, 500, 0}});
  ctx.serial.driver.attach(std::make_unique<test::ScriptedModemBackend>(modem));
  ASSERT_EQ(fossil_init(ctx, 0, 6000), 0x1954);
  ctx.serial.driver.key_peek();
  Settings& s = ctx.settings;
  s.modem_responses = default_modem_responses(false);
  s.baud = 38400;
  s.prefix = "ATDT";
  ctx.terminal.phone_list[0] = "111";
  ctx.terminal.phone_list[1] = "222";
  int keys[2];
  ASSERT_EQ(::pipe(keys), 0);
  ctx.serial.driver.keyboard().open(keys[0], &t.clock, nullptr);
  // Enter on its own starts the scan.
  ASSERT_EQ(::write(keys[1], "\r", 1), 1);
  // A result of 1 means that a number answered; leaving the editor with Escape gives 0.
  EXPECT_EQ(phone_list_scan(ctx), 1);
  EXPECT_EQ(modem->count_commands("ATDT111"), 1);
  EXPECT_EQ(modem->count_commands("ATDT222"), 1);
  // The busy number stays on the list, so a later scan can try it again.
  EXPECT_EQ(ctx.terminal.phone_list[0], std::optional<std::string>("111"));
  EXPECT_FALSE(ctx.terminal.phone_list[1]);
  EXPECT_NE(t.out.out.find("Connected to list element 2."), std::string::npos);
  ::close(keys[0]);
  ::close(keys[1]);
}

// A list whose only entry is a node the nodelist does not have: the scan ends at once.
TEST(PhoneList, ANodeMissingFromTheNodelistEndsTheScan) {
  PhoneRig r;
  // Written as a node address, so it has to be looked up before it can be dialled, and the rig
  // sets up no nodelist.
  r.ctx.terminal.phone_list[4] = "2:999/404";
  r.type("\r");
  // No Escape is queued after the Enter: the scan has to return by itself.
  EXPECT_EQ(phone_list_scan(r.ctx), 0);
  EXPECT_EQ(r.ctx.terminal.phone_list[4], std::optional<std::string>("2:999/404"));
  EXPECT_EQ(r.t.out.out.find("Dialing"), std::string::npos);
  EXPECT_NE(r.t.out.out.find("Starting Phone List Scan."), std::string::npos);
}

}  // namespace
}  // namespace sv
