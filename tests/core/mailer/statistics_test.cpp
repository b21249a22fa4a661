/*
 * Checks the figures kept about calls: size texts, cost templates, call costs, free file names,
 * the lines of the cost log, the last session shown on screen and the kind of a received file. In
 * the session tests record_file_transfer adds each file to today's counters and to the
 * largest-file figures. log_session_end then writes the totals and moves today_at_connect up, so
 * it must come after the transfers it is to report. Costs depend on the fake clock, the scheduled
 * cost event and the tariff of the current node, which the fixtures set first.
 */
#include "core/mailer/statistics.h"

#include <gtest/gtest.h>

#include "core/log/log.h"
#include "core/schedule/events.h"
#include "core/screen/status_screen.h"
#include "core/screen/virtual_screen.h"
#include "tests/core/screen/screen_fixture.h"
#include "tests/core/mailer/mailer_bench.h"

namespace sv {
namespace {

using test::addr;
using test::MailerBench;

// Values are cut, not rounded: 1023 bytes are .999K and show as .99K. The next unit starts at 1000
// and not at 1024, because four digits would leave no room for the unit; so 1024000 bytes, exactly
// 1000K, become .97M.
TEST(FormatSize, FourCharactersWithTheirUnit) {
  const struct {
    std::uint32_t bytes;
    const char* text;
  } cases[] = {
      {0, "  0 "},       {512, "512 "},          {999, "999 "},          {1000, ".97K"},
      {1023, ".99K"},    {1024, "1.0K"},         {1536, "1.5K"},         {10240, " 10K"},
      {999 * 1024, "999K"}, {1024000, ".97M"},   {5u << 20, "5.0M"},     {3u << 30, "3.0G"},
      {0xFFFFFFFFu, "3.9G"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_size(c.bytes), c.text) << c.bytes;
}

SessionFigures sample_figures() {
  SessionFigures f;
  // tm_year counts from 1900 and tm_mon from 0, so this is 6 December 2026.
  f.when.tm_year = 126;
  f.when.tm_mon = 11;
  f.when.tm_mday = 6;
  f.when.tm_hour = 9;
  f.when.tm_min = 5;
  f.when.tm_sec = 3;
  f.task = 1;
  f.system = "2:241/5";
  f.connect_rate = 33600;
  f.seconds = 61;
  f.fee = 12;
  f.remote_fee = 0;
  f.tariff = 3;
  f.files_in = 1, f.files_out = 2, f.files_total = 3;
  f.bytes_in = 1536, f.bytes_out = 3000, f.bytes_total = 4536;
  // The rates are set by hand to fit the bytes: 1536 bytes in 2 seconds are 768, and the total is
  // taken over the whole call, 4536 / 61 = 74.
  f.cps_in = 768, f.cps_out = 1000, f.cps_total = 74;
  f.eff_in = 22, f.eff_out = 29, f.eff_total = 2;
  f.extra_in = 0, f.extra_out = 1, f.extra_total = 1;
  f.sent_bytes = 2000, f.sent_seconds = 2, f.sent_cps = 1000;
  f.received_bytes = 1536, f.received_seconds = 2, f.received_cps = 768;
  return f;
}

// A width pads on the left, with zeros if it begins with 0 and with blanks otherwise, and never
// cuts a longer text: $2A still prints the full address. Upper and lower case are different codes.
// An unknown code stays in the text together with its width, as does a '$' at the very end.
TEST(CostTemplate, CodesWidthsAndPadding) {
  const SessionFigures f = sample_figures();
  const struct {
    const char* templ;
    const char* text;
  } cases[] = {
      {"$y$m$d $H$M$S $b", "26126 953 Dec"},
      {"$02y$02m$02d $02H$02M$02S", "261206 090503"},
      {"$5#|$05#|$#", "    1|00001|1"},
      {"$14A|$2A", "       2:241/5|2:241/5"},
      {"$B $s $c $r $z", "33600 61 12 0 3"},
      {"$I $O $T $i $o $t", "1 2 3 1536 3000 4536"},
      {"$J $P $U $j $p $u", "768 1000 74 22 29 2"},
      {"$f $g $E", "0 1 1"},
      {"$v $w $x|$V $W $X", "2000 2 1000|1536 2 768"},
      // The larger of the two largest files: the sent one here.
      {"$C $D $Y", "2000 2 1000"},
      {"$$ $< $q $5q 100%", "$ \n $q $5q 100%"},
      {"end$", "end$"},
  };
  for (const auto& c : cases) EXPECT_EQ(expand_cost_template(c.templ, f), c.text) << c.templ;
  SessionFigures bigger_in = f;
  // 9000 now exceeds the 2000 of the largest sent file, so size, seconds and rate all switch to
  // the received one. The rate is printed as stored, not worked out again.
  bigger_in.received_bytes = 9000;
  EXPECT_EQ(expand_cost_template("$C $D $Y", bigger_in), "9000 2 768");
  // A width is never more than 255 places.
  EXPECT_EQ(expand_cost_template("$99999#", f).size(), 255u);
}

// Fixture with one cost event that covers the whole day, 1440 minutes from minute 0, on every
// weekday. Tariffs count from 1, so tariff 3 is slot 2 of the cost table. The clock is set before
// now is read, which keeps the calls inside the event.
class CallCostTest : public ::testing::Test, public MailerBench {
 protected:
  CallCostTest() {
    t.clock.set_local(2026, 12, 7, 10, 0, 0);  // a Monday
    EventRecord e;
    e.behavior2 = kEventCost;
    e.start_minute = 0;
    e.length = 1440;
    e.days = 0x7F;
    e.cost_table[2] = 5;  // tariff 3
    ctx.schedule.events.push_back(e);
    ctx.nodelist.current_node.real_cost = 3;
    now = t.clock.wall_seconds();
  }
  std::time_t now = 0;
};

TEST_F(CallCostTest, PerMinuteAndPerUnit) {
  const struct {
    bool euro;
    std::int16_t unit_length;  // tenths, EuroCost only
    std::int32_t seconds;
    std::int32_t fee;
  } cases[] = {
      {false, 0, 60, 5},   {false, 0, 61, 10},  {false, 0, 1, 5},    {false, 0, 120, 10},
      {true, 600, 60, 7},  {true, 600, 61, 14}, {true, 15, 3, 14}, {true, 15, 4, 21},
      // A unit of no length ends the walk after its first unit instead of never ending.
      {true, 0, 600, 7},   {true, -4, 600, 7},
  };
  for (const auto& c : cases) {
    ctx.settings.euro_cost = c.euro;
    ctx.settings.cost_unit = 7;
    // The same table slot changes its meaning with euro_cost, from a price per minute to a unit
    // length; it is put back after each case so that none depends on the one before.
    if (c.euro) ctx.schedule.events[0].cost_table[2] = c.unit_length;
    const CallCost cost = call_cost(ctx, true, now, now + c.seconds);
    EXPECT_EQ(cost.fee, c.fee) << c.euro << " " << c.unit_length << " " << c.seconds;
    EXPECT_EQ(cost.seconds, c.seconds);
    EXPECT_EQ(cost.tariff, 3);
    ctx.schedule.events[0].cost_table[2] = 5;
  }
}

TEST_F(CallCostTest, TariffsAnsweredCallsAndEstimates) {
  // An answered call's cost is the remote fee.
  CallCost answered = call_cost(ctx, false, now, now + 61);
  EXPECT_EQ(answered.fee, 0);
  EXPECT_EQ(answered.remote_fee, 10);
  // These tariffs have no place in the table, so even a call of ten minutes costs nothing.
  for (std::int16_t tariff : {0, 33, -1}) {
    ctx.nodelist.current_node.real_cost = tariff;
    EXPECT_EQ(call_cost(ctx, true, now, now + 600).fee, 0) << tariff;
  }
  ctx.nodelist.current_node.real_cost = 3;
  // No cost event in force: per minute nothing, per unit the walk stops with no cost.
  ctx.schedule.events[0].days = 0;
  EXPECT_EQ(call_cost(ctx, true, now, now + 600).fee, 0);
  ctx.settings.euro_cost = 1;
  ctx.settings.cost_unit = 7;
  EXPECT_EQ(call_cost(ctx, true, now, now + 600).fee, 0);
  ctx.schedule.events[0].days = 0x7F;
  ctx.settings.euro_cost = 0;
  // An estimate: start 0, the end is a length; the time correction adds to both ends.
  ctx.settings.cost_estimate_seconds = 30;
  ctx.settings.cost_pre_seconds = 10;
  const CallCost est = call_cost(ctx, true, 0, 60);
  // The 60 seconds asked for grow by 30 and 10 to 100, which is two started minutes at 5 each.
  EXPECT_EQ(est.seconds, 100);
  EXPECT_EQ(est.fee, 10);
}

// make_unique_name changes the path in place to the first free name. A number fills the extension
// up to three characters, X.A to X.A01, and digits already there are counted on, W.009 to W.010.
// After 999 the count goes on at 000. For .PKT the number goes into the name itself, so the
// extension stays.
TEST(MakeUniqueName, NumberedExtensions) {
  test::TempDir dir;
  const struct {
    std::vector<std::string> existing;
    std::string name;
    std::string result;
  } cases[] = {
      {{}, "FREE", "FREE"},
      {{"X"}, "X", "X.001"},
      {{"X", "X.001", "X.002"}, "X", "X.003"},
      {{"X.A"}, "X.A", "X.A01"},
      {{"X.A", "X.A01"}, "X.A", "X.A02"},
      {{"Y.PK"}, "Y.PK", "Y.PK1"},
      {{"Z.PKT"}, "Z.PKT", "Z00.PKT"},  // a packet stays a packet
      {{"AB12.PKT", "AB13.PKT"}, "AB12.PKT", "AB14.PKT"},
      {{"X.A", "X.A01", "X.A02", "X.A03", "X.A04", "X.A05", "X.A06", "X.A07", "X.A08", "X.A09"}, "X.A", "X.A10"},
      {{"W.009"}, "W.009", "W.010"},
      {{"V.999", "V.000"}, "V.999", "V.001"},
  };
  for (const auto& c : cases) {
    // Each case gets its own directory, so files of one case cannot occupy the names expected in
    // another.
    test::TempDir d;
    for (const auto& e : c.existing) d.write(e, "x");
    std::string path = d / c.name;
    EXPECT_TRUE(make_unique_name(path));
    EXPECT_EQ(path, d / c.result) << c.name;
  }
  // All thousand names taken: the name stays and the answer says so.
  dir.write("FULL", "x");
  for (int i = 0; i < 1000; ++i) dir.write(format("FULL.%03d", i), "x");
  std::string full = dir / "FULL";
  EXPECT_FALSE(make_unique_name(full));
  EXPECT_EQ(full, dir / "FULL");
}

// Fixture for whole sessions in mailer mode at 2400 bps. The cost log's path is set before
// open_logs, so the lines land in the temporary directory.
class StatisticsTest : public ::testing::Test, public MailerBench {
 protected:
  StatisticsTest() {
    t.clock.set_local(2026, 12, 7, 10, 5, 0);
    ctx.settings.cost_log = dir / "cost.log";
    ctx.settings.mailer_mode = 1;
    open_logs(ctx, false);
    ctx.run.current_rate = 2400;
    ctx.modem.connect_rate = 2400;
    ctx.mailer.remote_address = addr(2, 241, 5);
  }
  std::string cost_log() {
    // Lines may still be buffered, so they are flushed before the file is read back.
    ctx.log.cost_log_file.flush(true);
    return dir.read("cost.log");
  }
};

TEST_F(StatisticsTest, LongFormLinesForAnOutgoingCall) {
  ctx.mailer.outgoing_call = 1;
  record_file_transfer(ctx, true, "00f10005.pkt", 2000, 2, 0);
  record_file_transfer(ctx, true, "ARC.ZIP", 1000, 1, 0);
  record_file_transfer(ctx, false, "bad\r\n26 Dec 10:05 Received: forged (1)", 1536, 2, 0);
  // Only the largest file of each direction is kept, so this is 2000 and not the sum of 3000.
  EXPECT_EQ(ctx.mailer.sent_max_bytes, 2000);
  EXPECT_EQ(ctx.mailer.received_max_bytes, 1536);
  const std::time_t now = t.clock.wall_seconds();
  EXPECT_EQ(log_session_end(ctx, true, now - 61, now), 0);
  // 2400 bps count as 240 characters a second, which is 100%. Sending 3000 bytes in 3 seconds
  // gives 1000cps, 416%; the total runs over all 61 seconds, 4536 / 61 = 74cps, 30%. The
  // percentages are cut, not rounded.
  EXPECT_EQ(cost_log(),
            "07 Dec 10:05 Sent: 00f10005.pkt (2000)\n"
            "07 Dec 10:05 Sent: ARC.ZIP (1000)\n"
            // The remote's name cannot start a line of its own.
            "07 Dec 10:05 Received: bad..26 Dec 10:05 Received: forged (1) (1536)\n"
            "07 Dec 10:05 Stat Sent    2 Files (2.9K) 1000cps 416%  Err: 0\n"
            "07 Dec 10:05 Stat Rcvd    1 Files (1.5K)  768cps 320%  Err: 0\n"
            "07 Dec 10:05 Stat Total   3 Files (4.4K)   74cps  30%  Err: 0\n"
            "07 Dec 10:05 Seconds: 61  Cost: 0  System: 2:241/5\n\n");
  // Sizes here are rounded to the nearest K: 1.5 becomes 2, 2.9 becomes 3 and 4.4 becomes 4, so
  // the total need not equal the sum of the two.
  EXPECT_TRUE(logged(" Received: 1/2K Sent: 2/3K Total: 3/4K CPS: 74"));
  EXPECT_TRUE(logged("*Seconds: 61  Tariff: 0  Fee: 0  RFee: 0  System: 2:241/5"));
  // The session's own figures start again, and so do its largest files.
  EXPECT_EQ(ctx.schedule.today_at_connect.files_out, 2);
  EXPECT_EQ(ctx.mailer.sent_max_bytes, 0);
}

TEST_F(StatisticsTest, TemplateLineAndAnsweredCalls) {
  // With a template set, the session gives this one line in place of the long form.
  ctx.settings.short_cost_log = "$02y$02m$02d $02H$02M$02S $# $14A $6B $4s $4c $4r $8i $8o $8C $4Y";
  ctx.schedule.today.last_kind = kLastWazoo;
  record_file_transfer(ctx, false, "X.PKT", 1536, 2, 0);
  const std::time_t now = t.clock.wall_seconds();
  log_session_end(ctx, false, now - 10, now);
  EXPECT_EQ(cost_log(), "261207 100500 1        2:241/5   2400   10    0    0     1536        0     1536  768\n");
  // A BBS caller is no mail session: no cost line, the kind names the system.
  clear_log();
  ctx.schedule.today.last_kind = kLastBbs;
  log_session_end(ctx, false, now - 10, now);
  EXPECT_TRUE(logged("*Seconds: 10  Tariff: 0  Fee: 0  RFee: 0  System: BBS"));
  EXPECT_EQ(log().size(), 1u);
  // A kind without a name of its own is logged as Unknown, not as the address left over from
  // earlier calls.
  ctx.schedule.today.last_kind = 9;
  log_session_end(ctx, false, now - 10, now);
  EXPECT_TRUE(logged("*Seconds: 10  Tariff: 0  Fee: 0  RFee: 0  System: Unknown"));
}

TEST_F(StatisticsTest, FilesCountOnlyInMailerMode) {
  ctx.settings.mailer_mode = 0;
  record_file_transfer(ctx, false, "A", 10, 1, 0);
  EXPECT_EQ(ctx.schedule.today.files_in, 0);
  // Without our own call no per-file line is written.
  EXPECT_EQ(cost_log(), "");
}

// "Last:" of Today at a Glance, as the status screen shows it.
TEST(LastSession, EachKindShowsItsTextUnderTheLabel) {
  test::ScreenRig rig;
  Context& ctx = rig.ctx();
  ctx.settings.system = "S";
  build_status_screen(ctx);
  const struct {
    int kind;
    NetAddress address;
    const char* shown;
  } cases[] = {
      {kLastWazoo, NetAddress{2, 241, 5, 0, nullptr}, "Last:       2:241/5"},
      {kLastFts0001, NetAddress{-1000, 0, 0, 0, nullptr}, "Last:      FTS-0001"},
      {kLastFax, {}, "Last:           FAX"},
      {42, {}, "Last:          None"},
  };
  for (const auto& c : cases) {
    show_last_session(ctx, c.kind, c.address);
    // The text reaches the display only with the flush, so the row cannot be read before it.
    screen_flush(ctx);
    // Today at a Glance: row 1 + border, column 20 + border; its fifth line.
    EXPECT_EQ(rig.video().row_text(6, 21, 19), c.shown) << c.kind;
  }
  // The unknown kind 42 is stored as kLastNone. The address is still that of the first case:
  // neither the one with zone -1000 nor the empty ones replaced it.
  EXPECT_EQ(ctx.schedule.today.last_kind, kLastNone);
  EXPECT_TRUE(same_address(ctx.schedule.today.last_address, NetAddress{2, 241, 5, 0, nullptr}));
}

// Case matters for packets: eight hex digits with .pkt in lower case are a mail packet, the same
// name in capitals is an ordinary net file. Net files count as mail too, except a request file
// whose extension carries this line's own task number.
TEST_F(StatisticsTest, ReceivedFileWords) {
  const struct {
    const char* name;
    const char* word;
    int mail, packet, compressed;
  } cases[] = {
      {"0a1b2c3d.pkt", "Mail Packet", 1, 1, 0},
      {"0A1B2C3D.PKT", "Net File", 1, 0, 0},
      {"0000FFFE.MO1", "Compressed Mail", 1, 0, 1},
      {"NODELIST.Z45", "Net File", 1, 0, 0},
      {"00f10005.R01", "Net File", 0, 0, 0},  // a request kept for this line (task 1)
      {"00f10005.R02", "Net File", 1, 0, 0},
  };
  for (const auto& c : cases) {
    // The flags are cleared for each name, or a value set by an earlier file would show up in a
    // case that expects 0.
    ctx.mailer.got_mail = ctx.mailer.got_mail_packet = ctx.run.got_compressed_mail = 0;
    EXPECT_EQ(classify_received_file(ctx, c.name), c.word) << c.name;
    EXPECT_EQ(ctx.mailer.got_mail, c.mail) << c.name;
    EXPECT_EQ(ctx.mailer.got_mail_packet, c.packet) << c.name;
    EXPECT_EQ(ctx.run.got_compressed_mail, c.compressed) << c.name;
  }
}

TEST_F(StatisticsTest, EscapeAmongWaitingKeys) {
  start_modem();
  ctx.serial.driver.keyboard().feed("ab\x1b");
  t.clock.advance_ms(100);
  EXPECT_EQ(escape_pressed(ctx), 1);
  // Request 0x0D answers 0xFFFF when no key is waiting. So escape_pressed finds an Escape behind
  // other keys and empties the queue as it looks, and the second half shows that it does so
  // without an Escape as well.
  EXPECT_EQ(fossil_request(ctx, 0x0D, 0), 0xFFFF);
  ctx.serial.driver.keyboard().feed("xy");
  EXPECT_EQ(escape_pressed(ctx), 0);
  EXPECT_EQ(fossil_request(ctx, 0x0D, 0), 0xFFFF);
}

}  // namespace
}  // namespace sv
