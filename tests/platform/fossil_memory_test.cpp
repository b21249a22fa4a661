/*
 * Checks an in-memory serial line at three levels: its two ends directly, a FossilDriver that owns
 * one end, and a fault-injecting wrapper around the other. Bytes written at one end are read back
 * at its peer and compared with a computed pattern, so loss, damage or reordering shows. Time
 * comes from a FakeClock handed to open() or init(), which keeps the runs repeatable. Both ends
 * need opening before bytes are exchanged.
 */
#include "platform/fossil_memory.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sv {
namespace {

// Takes what is readable now and stops at the first read of 0, so an empty result means nothing
// was ready, not that the line has ended.
std::string drain(FossilBackend& b) {
  std::string got;
  std::uint8_t buf[1024];
  for (std::size_t n; (n = b.read(buf, sizeof buf)) > 0;) got.append(reinterpret_cast<char*>(buf), n);
  return got;
}

// Since 7 is odd, 256 successive bytes are all different: index 36 gives 255 and index 37 wraps
// from 262 to 6. A dropped byte therefore shifts everything after it visibly.
std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return v;
}

TEST(MemoryLine, CarriesBytesBothWaysAndDropsWithDtr) {
  FakeClock clock;
  auto p = make_memory_line_pair();
  std::string err;
  ASSERT_TRUE(p.a->open(clock, err));
  ASSERT_TRUE(p.b->open(clock, err));
  EXPECT_TRUE(p.a->carrier());
  EXPECT_EQ(p.a->write(reinterpret_cast<const std::uint8_t*>("ping"), 4), 4u);
  EXPECT_EQ(drain(*p.b), "ping");
  EXPECT_EQ(p.b->write(reinterpret_cast<const std::uint8_t*>("pong"), 4), 4u);
  EXPECT_EQ(drain(*p.a), "pong");
  // Lowering DTR at one end takes carrier from both, including the end that lowered it.
  p.b->set_dtr(false);
  EXPECT_FALSE(p.a->carrier());
  EXPECT_FALSE(p.b->carrier());
}

// The driver in front of a line whose peer does not read: the status word and the
// information block tell the truth about the transmit queue, and room comes back as
// soon as the peer reads.
TEST(FossilDriverStatus, ReportsTheTransmitQueueHonestly) {
  FakeClock clock;
  MemoryLineOptions o;
  o.capacity = 100;
  auto p = make_memory_line_pair(o);
  std::string err;
  ASSERT_TRUE(p.b->open(clock, err));
  // The pair keeps ownership of this end, so the pointer stays good while p lives; the other end
  // moves into the driver.
  FossilBackend* peer = p.b.get();
  FossilDriver d;
  d.attach(std::move(p.a));
  Environment env;
  ASSERT_EQ(d.init(0, env, clock, nullptr), kDriverPresent);
  std::uint16_t st = d.status();
  EXPECT_NE(st & kStatusTxEmpty, 0);
  EXPECT_NE(st & kStatusTxRoom, 0);
  EXPECT_NE(st & kStatusCarrier, 0);

  // 500 bytes beyond the driver's queue against a line that holds 100 leaves 400 that must be
  // refused.
  auto data = pattern(FossilDriver::kQueueSize + 500);
  std::uint16_t took = d.write_block(data.data(), static_cast<std::uint16_t>(data.size()));
  EXPECT_EQ(took, FossilDriver::kQueueSize + 100);  // the line holds 100, the driver the rest
  st = d.status();
  EXPECT_EQ(st & kStatusTxRoom, 0);
  EXPECT_EQ(st & kStatusTxEmpty, 0);
  FossilDriverInfo i = d.info();
  EXPECT_EQ(i.ofree, 0);
  EXPECT_EQ(d.send_nowait(1), 0);

  std::string got = drain(*peer);
  EXPECT_EQ(got.size(), 100u);
  // No driver call comes between the peer's read and this one, so info() has to show the new room
  // by itself.
  i = d.info();
  EXPECT_GT(i.ofree, 0);
  EXPECT_NE(d.status() & kStatusTxRoom, 0);
  while (!(d.status() & kStatusTxEmpty)) got += drain(*peer);
  // The status call that ended the loop may have just passed the last bytes to the line, so one
  // more drain collects them.
  got += drain(*peer);
  EXPECT_TRUE(got == std::string(data.begin(), data.begin() + took));
}

TEST(FossilDriverStatus, ReceiveQueueAndPeek) {
  FakeClock clock;
  auto p = make_memory_line_pair();
  std::string err;
  ASSERT_TRUE(p.b->open(clock, err));
  FossilBackend* peer = p.b.get();
  FossilDriver d;
  d.attach(std::move(p.a));
  Environment env;
  ASSERT_EQ(d.init(0, env, clock, nullptr), kDriverPresent);
  // 0xFFFF lies outside the byte range, so an empty queue cannot be mistaken for a received 0xFF.
  EXPECT_EQ(d.peek(), 0xFFFF);
  EXPECT_EQ(d.status() & kStatusDataWaiting, 0);
  peer->write(reinterpret_cast<const std::uint8_t*>("hi"), 2);
  EXPECT_NE(d.status() & kStatusDataWaiting, 0);
  EXPECT_EQ(d.peek(), 'h');
  EXPECT_EQ(d.read_wait(), 'h');
  std::uint8_t b[4];
  // Asking for 4 with one byte left returns 1 instead of waiting for more.
  EXPECT_EQ(d.read_block(b, 4), 1);
  EXPECT_EQ(b[0], 'i');
}

TEST(FossilDriverRates, RateCodesMapToRates) {
  EXPECT_EQ(FossilDriver::classic_rate(0x40), 300u);
  // The top three bits select the rate: 0xA3 has 5 there and gives 2400 whatever the low bits
  // hold.
  EXPECT_EQ(FossilDriver::classic_rate(0xA0 | 3), 2400u);
  EXPECT_EQ(FossilDriver::classic_rate(0x00), 19200u);
  EXPECT_EQ(FossilDriver::classic_rate(0x20), 38400u);
  EXPECT_EQ(FossilDriver::extended_rate(0x01), 150u);
  EXPECT_EQ(FossilDriver::extended_rate(0x81), 38400u);
  EXPECT_EQ(FossilDriver::extended_rate(0x84), 115200u);
  // A code without a rate yields 0, not a neighbouring rate.
  EXPECT_EQ(FossilDriver::extended_rate(0x85), 0u);
}

struct Faulted {
  std::string delivered;
  FaultCounts counts;
};

Faulted run_faults(FaultOptions f, std::size_t n) {
  FakeClock clock;
  auto p = make_memory_line_pair();
  std::string err;
  FaultInjectingBackend faulty(std::move(p.b), f);
  p.a->open(clock, err);
  faulty.open(clock, err);
  auto data = pattern(n);
  std::size_t sent = 0;
  Faulted r;
  // Having sent everything is not enough, because bytes may still sit in the line's queues.
  while (sent < n || !p.line->inbound[1].empty() || !p.line->outbound[0].empty()) {
    if (sent < n) sent += p.a->write(data.data() + sent, std::min<std::size_t>(n - sent, 4096));
    r.delivered += drain(faulty);
    // Timed faults need the clock to move: a 300 ms stall spans about 30 of these rounds.
    clock.advance_ms(10);
    // After carrier loss the queues may never empty, so the loop condition alone could run
    // forever.
    if (!faulty.carrier()) break;
  }
  r.counts = faulty.counts();
  return r;
}

TEST(FaultInjection, SameSeedSameDamageAndEachFaultHappens) {
  FaultOptions f;
  f.seed = 42;
  f.drop_ppm = 2000;
  f.flip_ppm = 2000;
  f.burst_ppm = 200;
  f.stall_ppm = 500;
  f.stall_ms = 300;
  Faulted a = run_faults(f, 100000);
  Faulted b = run_faults(f, 100000);
  EXPECT_TRUE(a.delivered == b.delivered);
  EXPECT_GT(a.counts.dropped, 0u);
  EXPECT_GT(a.counts.flipped, 0u);
  EXPECT_GT(a.counts.burst_bytes, 0u);
  EXPECT_GT(a.counts.stalls, 0u);
  EXPECT_EQ(a.counts.received, 100000u);
  // Flips and bursts change bytes in place and stalls delay them; drops alone shorten the result.
  EXPECT_EQ(a.delivered.size(), 100000u - a.counts.dropped);
  f.seed = 43;
  EXPECT_FALSE(run_faults(f, 100000).delivered == a.delivered);
}

TEST(FaultInjection, CarrierDropsAtTheChosenByte) {
  FaultOptions f;
  // Twelve full 1024-byte reads end at 12288, so the loss falls inside a buffer and the 57 bytes
  // before it must still arrive.
  f.carrier_loss_at = 12345;
  Faulted r = run_faults(f, 50000);
  EXPECT_TRUE(r.counts.carrier_lost);
  EXPECT_EQ(r.delivered.size(), 12345u);
  auto data = pattern(12345);
  EXPECT_TRUE(r.delivered == std::string(data.begin(), data.end()));
}

TEST(FaultInjection, NoFaultsConfiguredDeliversEverythingIntact) {
  // The baseline for the tests above: with default options the wrapper and the send loop must
  // alter nothing.
  Faulted r = run_faults(FaultOptions{}, 30000);
  auto data = pattern(30000);
  EXPECT_TRUE(r.delivered == std::string(data.begin(), data.end()));
}

}  // namespace
}  // namespace sv
