/*
 * Exercises the serial layer over an in-memory line: one end is attached to the driver, and the
 * test plays the peer on the other. Outgoing bytes pass from a local send buffer to the driver's
 * queue, then to the line and the peer; incoming bytes take the reverse path through a local
 * receive buffer. A backend must be attached before fossil_init, and fossil_get_info follows to
 * settle block or character mode. Time limits are measured on the context's clock. Two small
 * backends stand in where a line must refuse data or count writes.
 */
#include "core/line/serial.h"

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "core/context.h"
#include "platform/fossil_memory.h"
#include "tests/support/test_context.h"

namespace sv {
namespace {

// A line that never takes a byte; its carrier stays until a given clock time.
class StuckBackend final : public FossilBackend {
 public:
  // The second argument is an absolute clock reading in milliseconds, not a duration, so callers
  // add the present time to it.
  StuckBackend(Clock& clock, std::int64_t carrier_until_ms) : clock_(clock), until_(carrier_until_ms) {}
  bool open(Clock&, std::string&) override { return true; }
  void close() override {}
  std::size_t read(std::uint8_t*, std::size_t) override { return 0; }
  // Taking nothing means the driver can fill its own queue once and must then refuse more, which
  // is how the tests force a stall.
  std::size_t write(const std::uint8_t*, std::size_t) override { return 0; }
  // Worked out from the clock at each call, so the carrier can fall in the middle of a wait
  // without the test stepping in.
  bool carrier() override { return clock_.monotonic_ms() < until_; }
  std::string name() const override { return "stuck"; }

 private:
  Clock& clock_;
  std::int64_t until_;
};

// Counts the writes that reach the line under it.
class CountingBackend final : public FossilBackend {
 public:
  explicit CountingBackend(std::unique_ptr<FossilBackend> inner) : inner_(std::move(inner)) {}
  bool open(Clock& c, std::string& e) override { return inner_->open(c, e); }
  void close() override { inner_->close(); }
  std::size_t read(std::uint8_t* b, std::size_t n) override { return inner_->read(b, n); }
  std::size_t write(const std::uint8_t* b, std::size_t n) override {
    // Counts calls, not bytes, and counts them even if the inner line takes less than it was
    // offered.
    ++writes;
    return inner_->write(b, n);
  }
  bool carrier() override { return inner_->carrier(); }
  std::string name() const override { return inner_->name(); }
  int writes = 0;

 private:
  std::unique_ptr<FossilBackend> inner_;
};

class SerialTest : public ::testing::Test {
 protected:
  // Builds the pair, opens both ends and brings the driver up on port 0. It returns void because
  // the ASSERT macros need that; a failed one leaves this helper, not the calling test.
  void open_line(MemoryLineOptions options = {}, bool rev3 = false) {
    pair_ = make_memory_line_pair(options);
    // Shared with the two ends, so a test can still reach carrier, DTR, flow and format after the
    // driver has taken over its end.
    line_ = pair_.line;
    std::string err;
    ASSERT_TRUE(pair_.b->open(tc_.clock, err));
    peer_ = pair_.b.get();
    // Has to be in place before the two fossil calls below, whose outcome includes the character
    // or block mode.
    ctx().settings.rev3 = rev3;
    ctx().serial.driver.attach(std::move(pair_.a));
    // The time-out counts in units of 10 ms, so 6000 is one minute.
    ASSERT_EQ(fossil_init(ctx(), 0, 6000), kDriverPresent);
    fossil_get_info(ctx());
  }
  Context& ctx() { return tc_.ctx; }
  void peer_send(const std::string& s) {
    ASSERT_EQ(peer_->write(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()), s.size());
  }
  // Drains what has reached the peer so far. An empty result means that nothing has left the
  // driver's side since the last call.
  std::string peer_take() {
    std::string got;
    std::uint8_t buf[4096];
    for (std::size_t n; (n = peer_->read(buf, sizeof buf)) > 0;) got.append(reinterpret_cast<char*>(buf), n);
    return got;
  }

  test::TestContext tc_;
  MemoryLinePair pair_;
  std::shared_ptr<MemoryLine> line_;
  // Not owned: it points into pair_.b, which stays in the fixture while pair_.a moves to the
  // driver.
  FossilBackend* peer_ = nullptr;
};

TEST_F(SerialTest, InitAnswersDriverPresentAndBlockModeFollowsInfo) {
  open_line();
  EXPECT_EQ(ctx().serial.fossil_char_mode, 0);
  EXPECT_EQ(ctx().serial.tx_timeout, 6000);
  EXPECT_EQ(line_->flow[0], kFlowTxXon);  // transmit XON/XOFF only, until start-up sets more
  EXPECT_EQ(ctx().serial.fossil_info.obufr, FossilDriver::kQueueSize);
  fossil_deinit(ctx());
  EXPECT_FALSE(ctx().serial.driver.is_open());
}

TEST_F(SerialTest, Rev3KeepsCharacterMode) {
  open_line({}, /*rev3=*/true);
  EXPECT_EQ(ctx().serial.fossil_char_mode, 1);
  // Room is reported as 1 although the queue is empty, as this mode deals in single bytes.
  EXPECT_EQ(output_room(ctx()), 1);
  EXPECT_EQ(output_pending(ctx()), 0);
}

TEST(SerialInitTest, UnknownPortDescriptionIsNoDriver) {
  test::TestContext tc({"SORVATH_PORT1=nonsense"});
  EXPECT_NE(fossil_init(tc.ctx, 0, 6000), kDriverPresent);
  EXPECT_EQ(tc.ctx.serial.tx_timeout, 0);  // no time-out stored without a driver
  EXPECT_FALSE(tc.ctx.serial.driver.last_error().empty());
}

TEST(SerialInitTest, PortOneDefaultsToTheTcpModem) {
  Environment env;
  EXPECT_EQ(fossil_port_spec(env, 0), "tcp:listen=127.0.0.1:60179");
  EXPECT_EQ(fossil_port_spec(env, 1), "");
  // Variable names count from 1 and ports from 0, so SORVATH_PORT2 describes port 1.
  env.set("SORVATH_PORT2", "/dev/ttyS1");
  EXPECT_EQ(fossil_port_spec(env, 1), "/dev/ttyS1");
}

// Opening another port while one is open moves the layer to the new one (the terminal
// and the dial script change ports that way).
TEST_F(SerialTest, InitOnAnotherPortTalksToThatPort) {
  open_line();
  auto second = make_memory_line_pair();
  std::string err;
  ASSERT_TRUE(second.b->open(tc_.clock, err));
  FossilBackend* second_peer = second.b.get();
  // Attached while port 0 is still open. The fossil_init call for port 1 then has to switch over
  // to this line.
  ctx().serial.driver.attach(std::move(second.a));
  ASSERT_EQ(fossil_init(ctx(), 1, 6000), kDriverPresent);
  EXPECT_EQ(ctx().serial.open_port, 1);
  send_byte(ctx(), '2');
  std::uint8_t b = 0;
  EXPECT_EQ(second_peer->read(&b, 1), 1u);
  EXPECT_EQ(b, '2');
  // The first line must stay silent, or the byte went to the old port as well.
  EXPECT_EQ(peer_take(), "");
  // The same port again keeps the line it has.
  ASSERT_EQ(fossil_init(ctx(), 1, 6000), kDriverPresent);
  send_byte(ctx(), '3');
  EXPECT_EQ(second_peer->read(&b, 1), 1u);
  EXPECT_EQ(b, '3');
}

TEST_F(SerialTest, ZeroSecondReadPollsOnceWithoutIdleStep) {
  open_line();
  auto slices = ctx().idle.slices;
  EXPECT_EQ(timed_read_byte(ctx(), 0), -1);
  peer_send("Z");
  EXPECT_EQ(timed_read_byte(ctx(), 0), 'Z');
  // Neither the empty poll nor the successful one may count an idle slice.
  EXPECT_EQ(ctx().idle.slices, slices);
}

TEST_F(SerialTest, TimedReadWaitsItsTimeThenGivesUp) {
  open_line();
  auto start = tc_.clock.monotonic_ms();
  EXPECT_EQ(timed_read_byte(ctx(), 3), -1);
  EXPECT_GE(tc_.clock.monotonic_ms() - start, 3000);
  // The 100 ms above the three seconds leave room for the last waiting step to overshoot.
  EXPECT_LT(tc_.clock.monotonic_ms() - start, 3100);
}

TEST_F(SerialTest, BufferedBytesSurviveCarrierLossThenReadsStop) {
  open_line();
  peer_send("AB");
  EXPECT_EQ(peek_byte(ctx()), 'A');  // both bytes now in the local buffer
  // Dropped after the peek, so the reads below test the local buffer and not what the driver still
  // held.
  line_->drop_carrier();
  EXPECT_EQ(timed_read_byte(ctx(), 5), 'A');
  EXPECT_EQ(timed_read_byte(ctx(), 5), 'B');
  auto start = tc_.clock.monotonic_ms();
  EXPECT_EQ(timed_read_byte(ctx(), 5), -1);
  EXPECT_LT(tc_.clock.monotonic_ms() - start, 100);  // lost carrier, not the time-out
  // An untimed read gives up too rather than hanging on a call that has ended.
  EXPECT_EQ(read_byte(ctx()), -1);
}

TEST_F(SerialTest, LineStatusCountsTheLocalBuffer) {
  open_line();
  peer_send("xy");
  EXPECT_EQ(timed_read_byte(ctx(), 1), 'x');
  // The refill for 'x' also took 'y' out of the driver, so the driver alone reports nothing
  // waiting. line_status must add the local buffer, or a caller would miss 'y'.
  EXPECT_EQ(ctx().serial.driver.status() & kStatusDataWaiting, 0);
  EXPECT_NE(line_status(ctx()) & kStatusDataWaiting, 0);
  EXPECT_EQ(read_byte(ctx()), 'y');
  EXPECT_EQ(line_status(ctx()) & kStatusDataWaiting, 0);
}

TEST_F(SerialTest, RefillTakesAtMost127BytesAndOnlyWhenEmpty) {
  open_line();
  peer_send(std::string(300, 'q'));
  EXPECT_EQ(peek_byte(ctx()), 'q');
  EXPECT_EQ(ctx().serial.line_in_count, 127);
  EXPECT_EQ(read_byte(ctx()), 'q');
  // A peek does not use up the byte. 126 are left locally and 173 of the 300 are still to be
  // fetched, but a refill waits until the local buffer is empty.
  peek_byte(ctx());
  EXPECT_EQ(ctx().serial.line_in_count, 126);  // not refilled while it holds bytes
}

TEST_F(SerialTest, RateChangeDiscardsUnreadBytesAndProgramsTheLine) {
  open_line();
  peer_send("stale");
  EXPECT_EQ(peek_byte(ctx()), 's');
  EXPECT_EQ(set_line_params(ctx(), 0xE0) & kStatusCarrier, kStatusCarrier);
  // Bytes that came in at the old rate are dropped from the local buffer and the driver alike, so
  // none of "stale" is left.
  EXPECT_EQ(peek_byte(ctx()), -1);
  EXPECT_EQ(line_->format[0].bits_per_second, 9600u);
  EXPECT_EQ(line_->format[0].data_bits, 8);
  EXPECT_EQ(line_->format[0].parity, 'N');

  // With extended rates the code holds the rate alone and the format comes from three separate
  // fields: 2 gives 7 data bits, 0x18 even parity and 0x04 two stop bits.
  ctx().settings.ext_baud_rates = 1;
  ctx().serial.line_word_length = 2;
  ctx().serial.line_parity = 0x18;
  ctx().serial.line_stop_bits = 0x04;
  set_line_params(ctx(), 0x84);
  EXPECT_EQ(line_->format[0].bits_per_second, 115200u);
  EXPECT_EQ(line_->format[0].data_bits, 7);
  EXPECT_EQ(line_->format[0].parity, 'E');
  EXPECT_EQ(line_->format[0].stop_bits, 2);
}

TEST_F(SerialTest, BufferedSendWritesFirst128AsOneBlockBeforeThe129th) {
  open_line();
  for (int i = 0; i < 128; ++i) buffered_send_byte(ctx(), static_cast<std::uint8_t>(i));
  EXPECT_EQ(peer_take(), "");
  // The full buffer is written out first and the new byte then starts the next one, which leaves a
  // count of 1. That last byte stays local until flush_send_buffer.
  buffered_send_byte(ctx(), 128);
  std::string got = peer_take();
  ASSERT_EQ(got.size(), 128u);
  EXPECT_EQ(static_cast<std::uint8_t>(got[127]), 127);
  EXPECT_EQ(ctx().serial.line_out_count, 1);
  flush_send_buffer(ctx());
  EXPECT_EQ(peer_take(), std::string(1, static_cast<char>(128)));
}

TEST_F(SerialTest, SendByteKeepsTheOrderAfterBufferedBytes) {
  open_line();
  buffered_send_byte(ctx(), 'a');
  buffered_send_byte(ctx(), 'b');
  // send_byte has to flush the local buffer before its own byte, or 'c' would overtake 'a' and
  // 'b'.
  send_byte(ctx(), 'c');
  EXPECT_EQ(peer_take(), "abc");
}

TEST_F(SerialTest, BlockWriteTakenWholeReturnsWithoutIdleStep) {
  open_line();
  auto slices = ctx().idle.slices;
  // A null pointer is accepted with a length of zero, and returns without waiting.
  fossil_block_write(ctx(), nullptr, 0, true);
  std::vector<std::uint8_t> block(1000, 7);
  fossil_block_write(ctx(), block.data(), block.size(), true);
  EXPECT_EQ(ctx().idle.slices, slices);
  EXPECT_EQ(peer_take().size(), 1000u);
}

// A driver of revision 3 takes a byte per call, yet a block goes to the line in one write;
// a single byte still goes at once.
TEST_F(SerialTest, CharacterModeBlockReachesTheLineInOneWrite) {
  // Set up by hand instead of through open_line, because the counter has to sit between the driver
  // and the line.
  pair_ = make_memory_line_pair({});
  std::string err;
  ASSERT_TRUE(pair_.b->open(tc_.clock, err));
  peer_ = pair_.b.get();
  auto counting = std::make_unique<CountingBackend>(std::move(pair_.a));
  // Taken before ownership moves to the driver, as the count is read through it later.
  CountingBackend* line = counting.get();
  ctx().settings.rev3 = 1;
  ctx().serial.driver.attach(std::move(counting));
  ASSERT_EQ(fossil_init(ctx(), 0, 6000), kDriverPresent);
  fossil_get_info(ctx());
  // Without this check the test could pass in block mode, where a single write proves nothing
  // about character mode.
  ASSERT_NE(ctx().serial.fossil_char_mode, 0);
  std::string block(1000, '\0');
  // Multiples of 7 run through all 256 byte values before repeating, so lost or swapped bytes show
  // up in the comparison.
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 7);
  line->writes = 0;
  fossil_block_write(ctx(), reinterpret_cast<const std::uint8_t*>(block.data()), block.size(), true);
  EXPECT_EQ(line->writes, 1);
  EXPECT_EQ(peer_take(), block);
  send_byte(ctx(), 'x');
  EXPECT_EQ(peer_take(), "x");
}

// The line drains at 100 bytes a second into a peer that takes everything: the driver
// keeps taking data, yet the block cannot finish within a minute of its first stall.
TEST_F(SerialTest, TransmitTimeOutCountsFromTheFirstStallNotTheLastProgress) {
  MemoryLineOptions o;
  o.capacity = 64;
  o.bytes_per_second = 100;
  open_line(o);
  // Index 0 is the driver's end and 1 the peer's. Swallowing keeps the peer's end from filling up,
  // so the rate alone limits the flow.
  line_->swallow[1] = true;
  // In one minute about 6000 bytes drain, and queue and line hold 4096 + 64 more. That is some
  // 10160, so 20000 cannot finish before the time-out.
  std::vector<std::uint8_t> block(20000, 0x55);
  auto start = tc_.clock.monotonic_ms();
  fossil_block_write(ctx(), block.data(), block.size(), true);
  auto took = tc_.clock.monotonic_ms() - start;
  EXPECT_GE(took, 6000 * 10);
  EXPECT_LT(took, 6000 * 10 + 200);
  EXPECT_GT(line_->swallowed[1], FossilDriver::kQueueSize + 1000);  // progress in between
  EXPECT_FALSE(line_->dtr[0]);                                      // the call is dropped
  EXPECT_EQ(output_pending(ctx()), 0);                              // output purged
  EXPECT_EQ(ctx().serial.line_out_count, 0);
}

TEST_F(SerialTest, TransmitTimeOutInCharacterMode) {
  MemoryLineOptions o;
  o.capacity = 0;
  open_line(o, /*rev3=*/true);
  // The line takes nothing, so the queue fills with 4096 bytes and the last ten wait. The carrier
  // watch is off here, which leaves the time-out to end the call.
  std::vector<std::uint8_t> block(FossilDriver::kQueueSize + 10, 1);
  auto start = tc_.clock.monotonic_ms();
  fossil_block_write(ctx(), block.data(), block.size(), false);
  EXPECT_GE(tc_.clock.monotonic_ms() - start, 60000);
  EXPECT_FALSE(line_->dtr[0]);
}

TEST_F(SerialTest, BlockWriteWithCarrierWatchStopsWhenTheCallEnds) {
  ctx().serial.driver.attach(std::make_unique<StuckBackend>(tc_.clock, tc_.clock.monotonic_ms() + 500));
  ASSERT_EQ(fossil_init(ctx(), 0, 0), kDriverPresent);  // no time-out: only the carrier ends it
  fossil_get_info(ctx());
  // Twice the queue: the first half fits, and the second can never be taken by this line.
  std::vector<std::uint8_t> block(FossilDriver::kQueueSize * 2, 1);
  auto start = tc_.clock.monotonic_ms();
  fossil_block_write(ctx(), block.data(), block.size(), true);
  EXPECT_GE(tc_.clock.monotonic_ms() - start, 500);
  EXPECT_LT(tc_.clock.monotonic_ms() - start, 600);
}

TEST_F(SerialTest, SendByteGivesUpWhenRefusedAndTheCallHasEnded) {
  ctx().serial.driver.attach(std::make_unique<StuckBackend>(tc_.clock, tc_.clock.monotonic_ms() + 500));
  ASSERT_EQ(fossil_init(ctx(), 0, 6000), kDriverPresent);
  std::vector<std::uint8_t> fill(FossilDriver::kQueueSize, 1);
  // Goes straight to the driver and fills its queue exactly, so the next byte is sure to be
  // refused.
  EXPECT_EQ(ctx().serial.driver.write_block(fill.data(), static_cast<std::uint16_t>(fill.size())), fill.size());
  auto start = tc_.clock.monotonic_ms();
  send_byte(ctx(), 'x');  // returns instead of offering the byte for ever
  EXPECT_GE(tc_.clock.monotonic_ms() - start, 500);
  // Half a second is far below the one-minute time-out, so it was the lost carrier that ended the
  // wait.
  EXPECT_LT(tc_.clock.monotonic_ms() - start, 600);
}

TEST_F(SerialTest, PacedSendKeepsOneByteFreeAndStopsAtItsDeadline) {
  MemoryLineOptions o;
  o.capacity = 16;
  o.bytes_per_second = 1000;
  open_line(o);
  line_->swallow[1] = true;
  std::vector<std::uint8_t> data(50000, 0xAA);
  std::time_t deadline = tc_.clock.wall_seconds() + 5;
  std::size_t sent = paced_block_send(ctx(), data.data(), data.size(), deadline);
  // Strictly past: sending goes on through the deadline's own second and stops once the clock
  // shows a later one.
  EXPECT_GT(tc_.clock.wall_seconds(), deadline);
  EXPECT_LT(sent, data.size());
  EXPECT_GE(sent, FossilDriver::kQueueSize - 1);
  // Never more than the free room minus one: the driver was never filled.
  EXPECT_GE(output_room(ctx()), 1);
  // The most that can go: a first fill of 4095, 16 in the line and six seconds at 1000 bytes,
  // 10111 in all. It is six and not five because the deadline's own second counts too.
  EXPECT_LE(sent, FossilDriver::kQueueSize - 1 + 16 + 6 * 1000);
  EXPECT_NE(line_status(ctx()) & kStatusTxRoom, 0);
}

TEST_F(SerialTest, PacedSendStopsOnLostCarrierWithTheCountSoFar) {
  open_line();
  line_->drop_carrier();
  std::vector<std::uint8_t> data(100, 1);
  EXPECT_EQ(paced_block_send(ctx(), data.data(), data.size(), 0), 0u);
}

TEST_F(SerialTest, PacedSendInCharacterModeMakesProgress) {
  open_line({}, /*rev3=*/true);
  std::vector<std::uint8_t> data(300);
  std::iota(data.begin(), data.end(), 0);
  // Room is always reported as 1 in this mode, so keeping one byte free would allow 0 bytes a turn
  // and the send would never advance.
  EXPECT_EQ(paced_block_send(ctx(), data.data(), data.size(), 0), data.size());
  EXPECT_EQ(peer_take().size(), data.size());
}

TEST_F(SerialTest, PurgesEmptyBothSides) {
  MemoryLineOptions o;
  // With no capacity in the line, whatever the driver accepts stays in its queue, where it can be
  // counted.
  o.capacity = 0;
  open_line(o);
  peer_send("");
  buffered_send_byte(ctx(), 1);
  std::vector<std::uint8_t> block(100, 2);
  fossil_block_write(ctx(), block.data(), block.size(), true);  // stays in the driver
  // 100 and not 101: the byte given to buffered_send_byte has not gone to the driver, so it is not
  // counted. The purge must clear both places.
  EXPECT_EQ(output_pending(ctx()), 100);
  fossil_purge_output(ctx());
  EXPECT_EQ(output_pending(ctx()), 0);
  EXPECT_EQ(ctx().serial.line_out_count, 0);
  EXPECT_NE(line_status(ctx()) & kStatusTxEmpty, 0);
}

TEST_F(SerialTest, RestartFlowClearsThenRestoresTransmitXon) {
  open_line();
  ctx().settings.flow_control = 0x0B;
  fossil_restart_flow(ctx());
  // The configured value replaces the transmit XON/XOFF setting that fossil_init made. The test
  // sees the final state, not the cleared one in between.
  EXPECT_EQ(line_->flow[0], 0x0B);
}

TEST_F(SerialTest, BreakReachesTheLine) {
  open_line();
  // The break stays on until a second call with 0 ends it; it does not time out by itself here.
  fossil_send_break(ctx(), 1);
  EXPECT_TRUE(line_->breaking[0]);
  fossil_send_break(ctx(), 0);
  EXPECT_FALSE(line_->breaking[0]);
}

TEST_F(SerialTest, DtrLowThroughTheRequestDropsTheCall) {
  open_line();
  EXPECT_TRUE(line_has_carrier(ctx()));
  // Request 0x06 with 0 lowers DTR, and the line answers by ending the call, so the carrier goes
  // too.
  fossil_request(ctx(), 0x06, 0);
  EXPECT_FALSE(line_has_carrier(ctx()));
  // The raw status of request 0x03 must agree with line_has_carrier once carrier_mask has picked
  // out the carrier bit.
  EXPECT_EQ(fossil_request(ctx(), 0x03, 0) & ctx().settings.carrier_mask, 0);
}

struct IdentCase {
  const char* ident;
  const char* line;
};

// Each case pairs a driver's ident string with the text expected for it, with both buffer sizes
// fixed at 2048.
class FossilIdentTest : public ::testing::TestWithParam<IdentCase> {};

TEST_P(FossilIdentTest, DescribesTheDriver) {
  test::TestContext tc;
  tc.ctx.messages.set_for_test(50, " FOSSIL:");
  // Pairs of search key and display name. Case is ignored in the match, so "opus!comm" finds OPUS
  // and is shown as Opus!Comm.
  tc.ctx.messages.set_for_test(
      509, "VX00:VX00,X00:X00,BNU:BNU,CFOS:cFos,OPUS:Opus!Comm,FCI:FCI,DRCOMM:DrComm,ANDAN:ADF,WINFOS:WinFossil");
  tc.ctx.serial.fossil_info.ident = GetParam().ident;
  tc.ctx.serial.fossil_info.ibufr = 2048;
  tc.ctx.serial.fossil_info.obufr = 2048;
  EXPECT_EQ(fossil_ident_text(tc.ctx), GetParam().line);
  fossil_ident_line(tc.ctx, 0);
  // The printed line drops the leading space of the text and ends in CR LF.
  EXPECT_EQ(tc.out.out, std::string(GetParam().line).substr(1) + "\r\n");
}

// The version is taken around the dot with one digit before it, so "V10.5" gives V0.5, and a V is
// added where the ident has none. Without a version, or without a known name, V? is shown.
INSTANTIATE_TEST_SUITE_P(
    Idents, FossilIdentTest,
    ::testing::Values(IdentCase{"X00.SYS FOSSIL V1.50", " FOSSIL: X00 V1.50 (2048/2048)"},
                      IdentCase{"BNU 1.70 serial driver", " FOSSIL: BNU V1.70 (2048/2048)"},
                      IdentCase{"cFos V10.5 beta", " FOSSIL: cFos V0.5 (2048/2048)"},
                      IdentCase{"opus!comm 2.0", " FOSSIL: Opus!Comm V2.0 (2048/2048)"},
                      IdentCase{"BNU without a version", " FOSSIL: BNU V? (2048/2048)"},
                      IdentCase{"Sorvath line driver tcp modem V1.00", " FOSSIL: ? V? (2048/2048)"}));

TEST_F(SerialTest, OurOwnDriverMatchesNoKey) {
  open_line();
  ctx().messages.set_for_test(50, " FOSSIL:");
  ctx().messages.set_for_test(
      509, "VX00:VX00,X00:X00,BNU:BNU,CFOS:cFos,OPUS:Opus!Comm,FCI:FCI,DRCOMM:DrComm,ANDAN:ADF,WINFOS:WinFossil");
  // The ident matches no key, so name and version are both unknown, while the sizes are the real
  // ones that fossil_get_info read.
  EXPECT_EQ(fossil_ident_text(ctx()), " FOSSIL: ? V? (4096/4096)");
}

TEST_F(SerialTest, IdleStepLearnsAboutWaitingBytes) {
  open_line();
  // The hook must be set once the line is open, and it is checked before the calls below rely on
  // it.
  ASSERT_TRUE(ctx().idle.byte_waiting);
  EXPECT_FALSE(ctx().idle.byte_waiting(ctx()));
  peer_send("!");
  EXPECT_TRUE(ctx().idle.byte_waiting(ctx()));
  ASSERT_TRUE(ctx().log.carrier_present);
  EXPECT_TRUE(ctx().log.carrier_present(ctx()));
}

}  // namespace
}  // namespace sv
