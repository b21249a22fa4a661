/*
 * Drives run_state_machine with a four-row toy table and checks the order of rows, the final state
 * and the debug output. The init handler's result picks the first working row, and a working row's
 * result picks the next one. Zero or a negative value leads to the End row, whose own result is
 * what the machine returns.
 */
#include "session/state_machine.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/support/session_peer.h"

namespace sv {
namespace {

// A machine whose handlers follow a script of results and record the rows they ran.
struct ToyContext {
  MachineContext base;
  Context* ctx = nullptr;
  std::int16_t init_result = 0;
  std::int16_t end_result = 0;
  std::vector<std::int16_t> next;  // what each working-state call returns, in turn
  std::size_t step = 0;
  std::vector<int> ran;
  std::int32_t state_at_end = 0;
};

std::int16_t toy_init(ToyContext& c) {
  c.ran.push_back(0);
  // 99 hands back the state the machine stored before calling init, which shows that the start
  // state is already in place by then.
  return c.init_result == 99 ? static_cast<std::int16_t>(c.base.state) : c.init_result;
}
std::int16_t toy_end(ToyContext& c) {
  c.ran.push_back(1);
  c.state_at_end = c.base.state;
  return c.end_result;
}
template <int Row>
std::int16_t toy_row(ToyContext& c) {
  c.ran.push_back(Row);
  EXPECT_LT(c.step, c.next.size());
  // A script that runs out fails the test and returns 0, which sends the machine to End instead of
  // looping on.
  return c.step < c.next.size() ? c.next[c.step++] : 0;
}

enum ToyState : int { TTInit = 0, TTEnd = 1, TTOne = 2, TTTwo = 3 };

// A state number is also its row's index. rows_in_order checks this at compile time; kMisplaced
// breaks it with state 2 at index 1.
constexpr std::array<StateEntry<ToyContext>, 4> kToyTable{{
    {TTInit, "TTInit", toy_init},
    {TTEnd, "TTEnd", toy_end},
    {TTOne, "TTOne", toy_row<2>},
    {TTTwo, "TTTwo", toy_row<3>},
}};
static_assert(rows_in_order(kToyTable));

// A table with rows out of place is caught where it is written.
constexpr std::array<StateEntry<ToyContext>, 3> kMisplaced{{
    {TTInit, "TTInit", toy_init}, {TTOne, "TTOne", toy_row<2>}, {TTEnd, "TTEnd", toy_end}}};
static_assert(!rows_in_order(kMisplaced));

struct Case {
  const char* what;
  std::int16_t start;
  std::int16_t init_result;  // 99: the start state
  std::vector<std::int16_t> next;
  std::int16_t end_result;
  std::vector<int> ran;
  std::int16_t result;
  std::int32_t state_at_end;
};

TEST(StateMachineTest, RunsRowsInTurnAndReturnsTheEndResult) {
  // In the fourth case init returns the start state 3, row 3 returns 2 and row 2 returns -5. End
  // therefore sees -5, yet the result is End's own 4.
  const Case cases[] = {
      {"init ends at once", 2, 0, {}, 7, {0, 1}, 7, 0},
      {"init fails at once", 2, -3, {}, -3, {0, 1}, -3, -3},
      {"self loop", 2, 2, {2, 2, 0}, 0, {0, 2, 2, 2, 1}, 0, 0},
      {"start row other than 0", 3, 99, {2, -5}, 4, {0, 3, 2, 1}, 4, -5},
      {"end value is the result", 2, 2, {3, 0}, -9, {0, 2, 3, 1}, -9, 0},
  };
  for (const Case& k : cases) {
    test::SessionBench b;
    ToyContext c;
    c.ctx = &b.ctx();
    c.init_result = k.init_result;
    c.next = k.next;
    c.end_result = k.end_result;
    EXPECT_EQ(run_state_machine(kToyTable, c, k.start), k.result) << k.what;
    EXPECT_EQ(c.ran, k.ran) << k.what;
    EXPECT_EQ(c.state_at_end, k.state_at_end) << k.what;
    // The state End saw is still there afterwards: End's result is returned, not stored as a
    // state.
    EXPECT_EQ(c.base.state, k.state_at_end) << k.what;
  }
}

TEST(StateMachineTest, WritesTheFiveDebugLines) {
  test::SessionBench b;
  ToyContext c;
  c.ctx = &b.ctx();
  c.init_result = 99;
  c.next = {2, 0};
  c.end_result = 5;
  run_state_machine(kToyTable, c, 3);
  const std::string& out = b.console();
  const char* lines[] = {">Entering State Machine with state 3", ">State after init = 3", ">State: TTTwo",
                         ">State: TTOne", ">Out of state machine with state = 0",
                         ">Exiting after state end with state = 5"};
  std::size_t at = 0;
  for (const char* l : lines) {
    // The leading '>' is the level mark and is skipped. Searching on from the last match makes the
    // order of the lines count too.
    std::string text = std::string(l + 1);
    std::size_t p = out.find(text, at);
    ASSERT_NE(p, std::string::npos) << text << "\n" << out;
    at = p;
  }
  EXPECT_EQ(out.find("State: TTInit"), std::string::npos);
  EXPECT_EQ(out.find("State: TTEnd"), std::string::npos);
}

TEST(StateMachineTest, AStateOutsideTheTableEndsWithTheReservedResult) {
  test::SessionBench b;
  ToyContext c;
  c.ctx = &b.ctx();
  c.init_result = 2;
  // Row 2 asks for state 17, which has no row. The machine puts kStateOutOfTable in its place, and
  // that value wins over the 0 that End returns.
  c.next = {17};
  c.end_result = 0;
  EXPECT_EQ(run_state_machine(kToyTable, c, 2), kStateOutOfTable);
  EXPECT_EQ(c.ran, (std::vector<int>{0, 2, 1}));  // End still runs
  EXPECT_EQ(c.state_at_end, kStateOutOfTable);
  EXPECT_NE(b.console().find("! "), std::string::npos);
  EXPECT_NE(b.console().find("state 17 is not in its table"), std::string::npos);
}

}  // namespace
}  // namespace sv
