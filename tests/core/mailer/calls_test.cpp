/*
 * Drives outgoing and incoming calls against a scripted modem, and at the end one call over a real
 * loopback socket. The first fixture compiles a small nodelist and puts recorders in place of the
 * busy-flag and status hooks, so a call is judged by its return value, the commands the modem
 * received, the order of the flag operations and the day's statistics. The answering tests build
 * on it and queue rings and caller lines as modem input before they call handle_incoming. Time is
 * the test clock's, which moves on without real waiting. The last test uses a bench of its own
 * with the real subsystems installed.
 */
#include "core/mailer/calls.h"
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "core/mailer/mailer_loop.h"
#include "core/schedule/scheduler.h"
#include "core/subsystems.h"
#include "tests/core/mailer/mailer_bench.h"
#include "tests/tools/nodelist_v6_writer.h"

namespace sv {
namespace {

using test::addr;
using test::ScriptedModemRule;

class CallsTest : public ::testing::Test, public test::MailerBench {
 protected:
  CallsTest() {
    t.clock.set_local(2026, 12, 7, 10, 0, 0);  // a Monday
    // A line starting with '!' belongs to the node above it: node 5 has tariff 3, node 6 tariff 4
    // and node 7 modem 9. Node 6 is the one without CM, and node 8 has no number to dial. The
    // tests pick a node for these differences, so a changed line here changes what they prove.
    const char* text =
        "Zone,2,Europe,Brussels,Zone_Coord,32-2-1,9600,CM\n"
        "Host,241,Berlin_Net,Berlin,Host_Sysop,49-30-1,2400\n"
        ",5,Five,Berlin,John_Smith,555-0105,9600,CM\n"
        "!cost 10 3\n"
        ",6,Six,Berlin,Eva_Weber,555-0106,9600\n"
        "!cost 10 4\n"
        ",7,Seven,Berlin,Bob_Miller,555-0107,9600,CM\n"
        "!modem 9\n"
        ",8,Eight,Berlin,Ann_Shy,-Unpublished-,9600,CM\n";
    test::TextNodelist n = test::compile_text_nodelist(text);
    EXPECT_EQ(n.error, "");
    dir.mkdir("nl");
    EXPECT_TRUE(test::write_text_nodelist(n, dir / "nl"));
    Settings& s = ctx.settings;
    // The path ends in a backslash although the files were written under "nl" with a slash, so the
    // nodelist reader has to accept either separator.
    s.nodelist = dir.path() + "/nl\\";
    s.nodelist_base = "NODELIST";
    s.mailer_mode = 1;
    s.answer = "ATA|";
    s.reject = "ATH1|";
    // One event all day, and a tariff table for tariff 3: 5 a minute.
    EventRecord e;
    e.start_minute = 0;
    e.length = 1440;
    e.days = 0x7F;
    ctx.schedule.events.push_back(e);
    EventRecord cost;
    cost.behavior2 = kEventCost;
    cost.length = 1440;
    cost.days = 0x7F;
    // Tariffs count from 1 and the table from 0, so tariff 3 is entry 2. A session of 90 seconds
    // is charged as two started minutes, 2 x 5 = 10.
    cost.cost_table[2] = 5;
    ctx.schedule.events.push_back(cost);
    ctx.schedule.current_event = 0;
    // Stands in for the flag files and notes each operation in order. Only a request to set the
    // flag gets flag_answer back: 0 grants it, and 1 says that another task holds the node. Other
    // operations are answered with 0.
    ctx.mailer.hooks.flag_file = [this](Context&, int op, bool, const NetAddress&) {
      flag_ops.push_back(op);
      return op == kFlagSet ? flag_answer : 0;
    };
    ctx.hooks.write_ipc_status = [this](Context&, const char* text) { ipc.emplace_back(text); };
  }
  // The reference points into the events vector, so it must not be kept across a push_back. The
  // tariff event is added second, which leaves the current event at index 0.
  EventRecord& event() { return ctx.schedule.events[0]; }
  bool daily_block_saved() { return std::filesystem::exists(dir / "task/SORVATH.D01"); }

  std::vector<int> flag_ops;
  int flag_answer = 0;
  std::vector<std::string> ipc;
};

// Tests that expect no call load this rule as well, so that a dial made by mistake would connect
// and show up in the result.
const ScriptedModemRule kConnect{"ATD", {{"CONNECT 9600"}}, 2000, 0};

TEST_F(CallsTest, NotConfiguredAndNotFoundPlaceNoCall) {
  start_modem({kConnect});
  ctx.run.system_configured = 0;
  EXPECT_EQ(place_call(ctx, addr(2, 241, 5), kCallScheduled), kCallNotPlaced);
  EXPECT_TRUE(logged("!Insufficient data for session."));
  ctx.run.system_configured = 1;
  EXPECT_EQ(place_call(ctx, addr(2, 241, 99), kCallScheduled), kCallNotPlaced);
  EXPECT_TRUE(logged("!Couldn't find Address: 2:241/99"));
  EXPECT_EQ(modem->count_commands("ATD"), 0);
  // Both refusals come before the busy flag is asked for, so there is nothing to release.
  EXPECT_TRUE(flag_ops.empty());
}

TEST_F(CallsTest, AnUnpublishedNodeIsNotDialled) {
  start_modem({kConnect});
  for (int mode : {kCallScheduled, kCallManual}) {
    EXPECT_EQ(place_call(ctx, addr(2, 241, 8), mode), kCallNotPlaced);
    EXPECT_TRUE(logged("!2:241/8 has no published number: not dialled"));
  }
  EXPECT_EQ(modem->count_commands("ATD"), 0);
  EXPECT_TRUE(flag_ops.empty()) << "no busy flag for a call that is not made";
}

TEST_F(CallsTest, CostLimitAtItsBoundary) {
  // L=n, L>n and L<n as the event line reader keeps them.
  const struct {
    // A limit of 0 or more is the highest cost allowed. A negative one is the complement of a cost
    // that must be exceeded: ~3 is -4 and ~0 is -1. The complement keeps L>0 apart from L=0, which
    // a plain minus sign could not do.
    std::int16_t limit;
    std::int16_t real_cost;
    bool refused;
  } cases[] = {
      {3, 3, false}, {3, 4, true}, {0, 0, false}, {0, 1, true},
      // L>3 is kept as ~3: only nodes that cost more than 3, so 3 is refused and 4 taken.
      {static_cast<std::int16_t>(~3), 3, true}, {static_cast<std::int16_t>(~3), 4, false},
      {static_cast<std::int16_t>(~0), 0, true}, {static_cast<std::int16_t>(~0), 1, false},
  };
  event().behavior = kEventCostLimit;
  for (const auto& c : cases) {
    event().cost_limit = c.limit;
    ctx.nodelist.current_node.real_cost = c.real_cost;
    EXPECT_EQ(call_refused_by_event(ctx), c.refused) << c.limit << " " << c.real_cost;
  }
  event().behavior = 0;
  EXPECT_FALSE(call_refused_by_event(ctx));
  // Through the whole call: tariff 4 under L=3 is not dialled; crash-only calls skip the rule.
  start_modem({{"ATD", {{"NO CARRIER"}}, 1000, 0}});
  event().behavior = kEventCostLimit;
  event().cost_limit = 3;
  EXPECT_EQ(place_call(ctx, addr(2, 241, 6), kCallScheduled), kCallNotPlaced);
  EXPECT_EQ(modem->count_commands("ATD"), 0);
  // Same node, same limit: the single ATD counted afterwards belongs to this call, and NO CARRIER
  // makes it kCallNoConnect instead of kCallNotPlaced.
  EXPECT_EQ(place_call(ctx, addr(2, 241, 6), kCallCrashOnly), kCallNoConnect);
  EXPECT_EQ(modem->count_commands("ATD"), 1);
}

TEST_F(CallsTest, MailWindowAndContinuousMail) {
  const struct {
    // Outside the mail window only CM nodes may be called, and inside it the CM flag is not
    // needed. kEventNoCm refuses a CM node even while the window is open, as the fifth row shows.
    std::uint8_t behavior2;
    bool cm;
    bool refused;
  } cases[] = {
      {0, true, false}, {0, false, true},
      {kEventMailWindow, false, false}, {kEventMailWindow, true, false},
      {kEventMailWindow | kEventNoCm, true, true}, {kEventNoCm, true, true},
  };
  ctx.settings.version6 = 1;
  for (const auto& c : cases) {
    event().behavior2 = c.behavior2;
    ctx.nodelist.current_node.flags = c.cm ? kNodeFlagCM : 0;
    EXPECT_EQ(call_refused_by_event(ctx), c.refused) << int(c.behavior2) << " " << c.cm;
  }
  // Without a nodelist kind configured the mail window does not apply.
  ctx.settings.version6 = 0;
  event().behavior2 = 0;
  ctx.nodelist.current_node.flags = 0;
  EXPECT_FALSE(call_refused_by_event(ctx));
}

TEST_F(CallsTest, BusyFlagOfAnotherTask) {
  start_modem({kConnect});
  flag_answer = 1;
  EXPECT_EQ(place_call(ctx, addr(2, 241, 5), kCallScheduled), kCallNotPlaced);
  EXPECT_EQ(modem->count_commands("ATD"), 0);
  // Set is asked for once and clear never follows. The flag belongs to the other task, and
  // clearing it here would let a second call to the same node through.
  EXPECT_EQ(flag_ops, std::vector<int>{kFlagSet});
}

TEST_F(CallsTest, NoConnectionIsBookedAsAnAttempt) {
  start_modem({{"ATD", {{"BLACKLISTED"}}, 1000, 0}});
  // The text has to be a known failure response for the dial to end on it. That modem_reject holds
  // the same text is what makes the mailer move the node's mail as well.
  ctx.settings.modem_responses.push_back({"BLACKLISTED", kModemFailure});
  ctx.settings.modem_reject = "BLACKLISTED";
  ctx.settings.change_mail_to = 'H';
  // The name is the address in hex: net 241 is 00f1 and node 5 is 0005. ChangeMailTo 'H' turns the
  // first letter of the extension from C into H and leaves the contents as they were.
  dir.write("out/00f10005.CLO", "list\n");
  EXPECT_EQ(place_call(ctx, addr(2, 241, 5), kCallScheduled), kCallNoConnect);
  EXPECT_EQ(modem->count_commands("ATDT5550105"), 1);
  EXPECT_TRUE(logged("+End of connection attempt."));
  EXPECT_EQ(flag_ops, (std::vector<int>{kFlagSet, kFlagClear}));
  EXPECT_TRUE(daily_block_saved());
  EXPECT_EQ(ipc, std::vector<std::string>{"Dialing 2:241/5"});
  // The modem's reject answer moved the node's mail to ChangeMailTo.
  EXPECT_TRUE(logged("*Call rejected."));
  EXPECT_EQ(dir.read("out/00f10005.HLO"), "list\n");
}

TEST_F(CallsTest, RingWhileDiallingGivesUpWithTheFlagCleared) {
  start_modem({{"ATD", {{"RING"}}, 500, 0}});
  // An incoming ring ends the dial with -1, a result apart from a failed attempt: the flag is
  // released, but no end of attempt is logged. AnswerAtOnceAfterAnAbortedDial covers taking such a
  // call.
  EXPECT_EQ(place_call(ctx, addr(2, 241, 5), kCallScheduled), -1);
  EXPECT_EQ(flag_ops, (std::vector<int>{kFlagSet, kFlagClear}));
  EXPECT_FALSE(logged("+End of connection attempt."));
}

TEST_F(CallsTest, ConnectionRunsTheSessionAndBooksIt) {
  start_modem({kConnect});
  int dispatched = -1;
  bool carrier_in_session = false;
  std::int64_t elapsed_from = -1, connected_at = -1;
  ctx.mailer.hooks.session_dispatch = [&](Context& c, int originator) {
    dispatched = originator;
    carrier_in_session = line_has_carrier(c);
    elapsed_from = c.screen.connect_ms;
    connected_at = c.clock.monotonic_ms();
    // The session lasts exactly as long as this step, which is where the 90 seconds and the fee of
    // 10 below come from.
    t.clock.advance_ms(90'000);
  };
  // With an hour on the clock, a connect time left at zero or taken from the start of the program
  // fails the check on elapsed_from.
  t.clock.advance_ms(3'600'000);  // the mailer has run for an hour
  EXPECT_EQ(place_call(ctx, addr(2, 241, 5), kCallScheduled), kCallSession);
  EXPECT_GT(elapsed_from, 3'600'000) << "\"Elapsed:\" counts from the connection";
  EXPECT_LE(connected_at - elapsed_from, 100);
  EXPECT_EQ(dispatched, 1);
  EXPECT_TRUE(carrier_in_session);
  // Hung up and initialised again afterwards.
  EXPECT_FALSE(modem->carrier);
  EXPECT_GE(modem->count_commands("ATZ"), 1);
  const TodayStats& today = ctx.schedule.today;
  EXPECT_EQ(today.good_calls_out, 1);
  EXPECT_EQ(today.last_session_seconds, 90);
  EXPECT_EQ(today.cost_total, 10);  // two minutes at 5 for tariff 3
  EXPECT_TRUE(logged("*Seconds: 90  Tariff: 3  Fee: 10  RFee: 0  System: 2:241/5"));
  // The session clean-up of this build clears the flag.
  EXPECT_EQ(flag_ops, (std::vector<int>{kFlagSet, kFlagClear}));
  EXPECT_TRUE(daily_block_saved());
  EXPECT_EQ(ctx.mailer.outgoing_call, 1);
}

TEST_F(CallsTest, WithoutADispatchTheCallIsHungUp) {
  start_modem({kConnect});
  EXPECT_EQ(place_call(ctx, addr(2, 241, 5), kCallManual), kCallSession);
  EXPECT_FALSE(modem->carrier);
  EXPECT_EQ(ctx.schedule.today.good_calls_out, 1);
  // A manual call over a line that is already connected goes straight to the session.
  modem->carrier = true;
  int dispatched = 0;
  ctx.mailer.hooks.session_dispatch = [&](Context&, int) { ++dispatched; };
  EXPECT_EQ(place_call(ctx, addr(2, 241, 5), kCallManual), kCallSession);
  EXPECT_EQ(dispatched, 1);
  // Still the one dial of the first call; the second went over the carrier that was already up.
  EXPECT_EQ(modem->count_commands("ATD"), 1);
}

TEST_F(CallsTest, ExternalSessionDialsNothing) {
  start_modem({kConnect});
  // Node 7 is listed with modem 9, which this mask selects. The session is then dispatched without
  // a dial command, although the node has a number.
  ctx.settings.ext_session_mask = 9;
  int dispatched = 0;
  ctx.mailer.hooks.session_dispatch = [&](Context&, int) { ++dispatched; };
  EXPECT_EQ(place_call(ctx, addr(2, 241, 7), kCallScheduled), kCallSession);
  EXPECT_EQ(dispatched, 1);
  EXPECT_EQ(modem->count_commands("ATD"), 0);
}

// --- Answering -------------------------------------------------------------------------

class AnswerTest : public CallsTest {
 protected:
  // Queues a ring, and any text that follows it, to arrive after the given delay. Several rings
  // can be queued ahead with growing delays, because the test clock only reaches them while
  // handle_incoming waits.
  void ring(const std::string& after = "", std::int64_t delay_ms = 0) {
    modem->push_input("\r\nRING\r\n" + after, delay_ms);
  }
  std::int16_t answer(int mode = 0) {
    const std::int16_t r = handle_incoming(ctx, mode);
    return r;
  }
};

TEST_F(AnswerTest, RingWaitThreeAnswersAtTheThirdRing) {
  start_modem({{"ATA", {{"CONNECT 2400"}}, 1000, 0}});
  ctx.settings.ring_wait = 3;
  ctx.settings.blank_wake_mode = 0;
  const std::int64_t start = t.clock.monotonic_ms();
  std::vector<std::int64_t> answered;
  // Starts as true so that the check at the end also fails if the hook is never reached.
  bool asleep_at_answer = true;
  ctx.screen.blanked = true;
  // Replaces the recorder of the fixture, so ipc stays empty in this test. The status text is
  // compared whole, with its trailing blank.
  ctx.hooks.write_ipc_status = [&](Context&, const char* text) {
    if (std::string(text) != "Answering ") return;
    answered.push_back(t.clock.monotonic_ms() - start);
    asleep_at_answer = ctx.screen.blanked;
  };
  ring();
  ring("", 6000);
  ring("", 12000);
  EXPECT_EQ(answer(), 1);
  EXPECT_EQ(modem->count_commands("ATA"), 1);
  ASSERT_EQ(answered.size(), 1u);
  EXPECT_GE(answered[0], 12000);
  // The rings woke the screen before the call was answered.
  EXPECT_FALSE(asleep_at_answer);
  EXPECT_EQ(ctx.mailer.outgoing_call, 0);
  EXPECT_FALSE(modem->carrier);
}

TEST_F(AnswerTest, CallerIdForms) {
  // The ModemCID text is matched without regard to case, blanks before the number are skipped and
  // the number ends at the next blank. A matching line without digits still counts as found but
  // gives an empty id. For the overlong line, 79 characters less the 5 of "NMBR=" leave 74 sevens.
  const struct {
    const char* modem_cid;
    std::string lines;
    std::string id;
    const char* logged_line;
    bool got;  // the line held the ModemCID text
  } cases[] = {
      {"NMBR =", "NMBR = 5551234\r\n", "5551234", "#Nmbr = 5551234", true},
      {"nmbr=", "TIME=1200\r\nNMBR=   5551234 CALLER\r\n", "5551234", "#Nmbr=   5551234 Caller", true},
      {"NMBR =", "NMBR = PRIVATE\r\n", "", "#Nmbr = Private", true},
      {"NMBR =", "NAME = JOHN\r\n", "", "#Name = John", false},
      {nullptr, "NMBR = 5551234\r\n", "", "#Nmbr = 5551234", false},
      // A line is kept to 79 characters, the rest of it dropped.
      {"NMBR=", "NMBR=" + std::string(200, '7'), std::string(74, '7'), nullptr, true},
  };
  for (const auto& c : cases) {
    start_modem({{"ATA", {{"NO CARRIER"}}, 1000, 0}});
    clear_log();
    ctx.settings.modem_cid = c.modem_cid ? std::optional<std::string>(c.modem_cid) : std::nullopt;
    // Emptied so that no case can find the caller line of the one before it.
    ctx.modem.last_modem_response.clear();
    ring(c.lines);
    EXPECT_EQ(answer(), 0);
    EXPECT_EQ(ctx.mailer.caller_id, c.id) << c.lines;
    if (c.logged_line) {
      EXPECT_TRUE(logged(c.logged_line)) << c.logged_line;
    }
    EXPECT_EQ(logged("#Got CID: " + c.id), c.got) << c.lines;
    EXPECT_EQ(modem->count_commands("ATA"), 1);
    // The response the acceptance rules read never outgrows its buffer.
    EXPECT_LE(ctx.modem.last_modem_response.size(), kModemResponseMax);
  }
}

TEST_F(AnswerTest, CallbackForcesCrashAndRestoresChangeMailTo) {
  start_modem({{"ATA", {{"CONNECT 2400"}}, 1000, 0}});
  ctx.settings.modem_cid = "NMBR =";
  ctx.settings.callbacks.push_back({"5551234", addr(2, 241, 5)});
  // The callback forces the node's mail to crash whatever this setting says, and has to put the
  // 'H' back afterwards. Otherwise later rejected calls would move other nodes' mail to crash too.
  ctx.settings.change_mail_to = 'H';
  dir.write("out/00f10005.FLO", "normal\n");
  dir.write("out/00f10005.HUT", std::string(58, 'H') + "msg" + std::string(2, '\0'));
  ring("NMBR = 5551234\r\n");
  EXPECT_EQ(answer(), 0);
  EXPECT_TRUE(logged("#Number is on callback list, rejecting call."));
  EXPECT_TRUE(logged("#Changing all mail for 2:241/5.0 to crash."));
  EXPECT_EQ(modem->count_commands("ATH1"), 1);
  EXPECT_EQ(modem->count_commands("ATA"), 0);
  EXPECT_EQ(dir.read("out/00f10005.CLO"), "normal\n");
  EXPECT_TRUE(std::filesystem::exists(dir / "out/00f10005.CUT"));
  EXPECT_EQ(ctx.settings.change_mail_to, 'H');
}

TEST_F(AnswerTest, RejectedCallerGetsTheRejectString) {
  start_modem({{"ATA", {{"CONNECT 2400"}}, 1000, 0}});
  ConditionalPoll& r = ctx.settings.conditional_polls[0];
  r.address = addr(2, 241, 5);
  // No modem_cid is set in this test; the number is looked for through the rule's own text. The
  // rule asks for 100 in min_hold_kb while no mail is written for the node, and the .TRX file is
  // 1000 seconds old against a window of 300, so the caller is turned away.
  r.cid_text = "5551234";
  r.min_hold_kb = 100;
  r.window_seconds = 300;
  ctx.settings.conditional_poll_count = 1;
  dir.write("out/00f10005.TRX", "");
  touch_file_at(dir / "out/00f10005.TRX", t.clock.wall_seconds() - 1000);
  ring("NMBR = 5551234\r\n");
  EXPECT_EQ(answer(), 0);
  EXPECT_TRUE(logged(":Rejecting call. [Total acceptance = FALSE]"));
  EXPECT_EQ(modem->count_commands("ATH1"), 1);
  EXPECT_EQ(modem->count_commands("ATA"), 0);
}

TEST_F(AnswerTest, ServerTakesACarrierWithoutModemText) {
  start_modem();
  ctx.settings.server = 1;
  modem->carrier = true;
  int dispatched = -1;
  ctx.mailer.hooks.session_dispatch = [&](Context&, int originator) { dispatched = originator; };
  EXPECT_EQ(answer(), 1);
  EXPECT_EQ(dispatched, 0);
  EXPECT_EQ(ctx.settings.mail_mode, 1);
  // Option B: human callers may reach the BBS, so the call is not mail-only.
  event().behavior = kEventBbs;
  // The first session ended with a hang-up, so the carrier has to be raised again for the second.
  modem->carrier = true;
  EXPECT_EQ(answer(), 1);
  EXPECT_EQ(ctx.settings.mail_mode, 0);
}

TEST_F(AnswerTest, NothingOnTheLineAndModemFailure) {
  start_modem();
  EXPECT_EQ(answer(), 0);
  EXPECT_TRUE(ipc.empty());
  modem->push_input("\r\nNO CARRIER\r\n");
  EXPECT_EQ(answer(), 0);
  EXPECT_EQ(ipc, (std::vector<std::string>{"Hanging Up", "Waiting for Call"}));
}

TEST_F(AnswerTest, AnswerAtOnceAfterAnAbortedDial) {
  start_modem({{"ATA", {{"CONNECT 2400"}}, 1000, 0}});
  ctx.settings.ring_wait = 3;
  // Mode 1 skips the wait for rings: none is queued here and ring_wait is 3, yet ATA goes out.
  EXPECT_EQ(answer(1), 1);
  EXPECT_EQ(modem->count_commands("ATA"), 1);
}

TEST_F(AnswerTest, FaxCountsOnlyWhenOneArrived) {
  // Without FaxInDir a fax connect is hung up and is no received fax.
  start_modem({{"ATA", {{"+FCON"}}, 1000, 0}});
  ring();
  EXPECT_EQ(answer(), 1);
  EXPECT_EQ(ctx.schedule.today.faxes_in, 0);
  // With FaxInDir the receiver says whether a fax came.
  ctx.settings.fax_in_dir = dir.path() + "/fax/";
  // The order counts, because faxes_in adds up over both rounds: 0 after the round without a fax,
  // then 1. With true first, the count would already be 1 in the round that expects 0.
  for (bool received : {false, true}) {
    start_modem({{"ATA", {{"+FCON"}}, 1000, 0}});
    ctx.mailer.hooks.fax_receive = [&](Context&, int) { return received; };
    ring();
    EXPECT_EQ(answer(), 1);
    EXPECT_EQ(ctx.schedule.today.faxes_in, received ? 1 : 0);
  }
}

TEST_F(AnswerTest, OneExternalMailerTakesTheCall) {
  start_modem({{"ATA", {{"+FCON"}}, 1000, 0}});
  ctx.settings.extern_mode = "spawn";
  // Both texts match the modem's answer, as case is ignored. The first match wins, so only level
  // 50 is passed on, in the sixth place of argv, and the mailer is started once.
  ctx.settings.extrn_mail_texts = {"+fcon", "+FCON"};
  ctx.settings.extrn_mail_levels = {50, 60};
  ring();
  EXPECT_EQ(answer(), 1);
  ASSERT_EQ(t.runner.calls.size(), 1u);
  EXPECT_EQ(t.runner.calls[0].argv[0], "EXTMAIL");
  EXPECT_EQ(t.runner.calls[0].argv[5], "50");
  EXPECT_EQ(ctx.schedule.today.faxes_in, 0);
  EXPECT_EQ(ctx.schedule.today.last_kind, 5);
}

// A peer that takes the call over the real TCP modem and never says a byte: the call
// connected, so it counts as a good call out and a failed session of the node (the
// counter's digit), never as a call without a connection; the wake-up exchange says
// why, and the busy flag is gone.
TEST(SilentPeer, AConnectWithoutASessionIsAFailedSession) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still 0 at the bind, so the system picks a free one. getsockname then writes it
  // back into the address, from where it goes into the nodelist as the node's number.
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
  ASSERT_EQ(::listen(listener, 4), 0);  // the kernel takes the call; nobody ever speaks

  test::MailerBench bench;
  test::TestContext& t = bench.t;
  test::TempDir& dir = bench.dir;
  Context& ctx = t.ctx;
  // Set before the subsystems are installed and the port is opened. The rate given here is the one
  // that appears in the CONNECT line further down.
  t.env.set("SORVATH_PORT1", "tcp:rate=14400");
  install_subsystems(ctx);
  Settings& s = ctx.settings;
  dir.mkdir("nl");
  test::TextNodelist n = test::compile_text_nodelist(
      "Zone,2,Europe,Brussels,Zone_Coord,32-2-1,9600\nHost,241,Berlin_Net,Berlin,Host_Sysop,49-30-1,2400\n"
      ",5,Silent,Loopback,Sysop_Five,127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + ",9600,CM\n");
  ASSERT_EQ(n.error, "");
  ASSERT_TRUE(test::write_text_nodelist(n, dir / "nl"));
  s.nodelist = dir.path() + "/nl\\";
  s.nodelist_base = "NODELIST";
  s.modem_responses = default_modem_responses(false);
  s.baud = 38400;
  s.init = "ATZ|";
  s.prefix = "ATD";
  s.mailer_mode = 1;
  ASSERT_EQ(fossil_init(ctx, 0, 6000), kDriverPresent);
  EventRecord e;
  e.length = 1440;
  e.days = 0x7F;
  e.behavior2 = kEventMailWindow;
  ctx.schedule.events.push_back(e);
  ctx.schedule.current_event = 0;
  init_modem(ctx, s.init);

  // The return value says only that the line connected; whether a session came about is told by
  // session_ok.
  EXPECT_EQ(call_next_node(ctx, addr(2, 241, 5), true), kCallSession);
  EXPECT_EQ(ctx.mailer.session_ok, 0);
  EXPECT_EQ(ctx.schedule.today.good_calls_out, 1);
  EXPECT_TRUE(bench.logged("#CONNECT 14400")) << t.out.out;
  // The line is logged with the information mark '*'.
  const std::size_t said = t.out.out.find(" Sorv Remote didn't respond.");
  ASSERT_NE(said, std::string::npos) << t.out.out;
  // Steps back from the message to the first character of its line. If the message stood on the
  // very first line, rfind would return npos, and npos + 1 wraps to 0, which is still the right
  // place.
  EXPECT_EQ(t.out.out.at(t.out.out.rfind('\n', said) + 1), '*');
  EXPECT_FALSE(bench.logged("+End of connection attempt.")) << t.out.out;
  const BadCallState bad = read_bad_call_counter(ctx, addr(2, 241, 5));
  EXPECT_EQ(bad.digit, 1) << "one failed session";
  EXPECT_EQ(bad.count, 0) << "no call without a connection";
  EXPECT_FALSE(std::filesystem::exists(dir / "out/00f10005.BSY"));
  EXPECT_FALSE(line_has_carrier(ctx));
  fossil_deinit(ctx);
  ::close(listener);
}

}  // namespace
}  // namespace sv

