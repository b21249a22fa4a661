#pragma once
// Two Hydra ends in one thread: two mailer contexts on one fake clock over the in-memory
// line pair (each end's input through the fault-injecting wrapper), stepped in turn, and
// a scripted peer that speaks packets through the codec for the cases a real end never
// produces (duplicates, hostile names, huge offers).
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/lang/language_block.h"
#include "core/line/serial.h"
#include "platform/fossil_memory.h"
#include "session/transfer/hydra.h"

namespace sv::test {

inline std::string read_whole(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline void write_whole(const std::string& path, const std::string& data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream f(path, std::ios::binary);
  f << data;
}

inline std::string random_bytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng() & 0xff);
  return s;
}

// The delivered message texts, compiled by the build beside the tests.
inline void load_messages(MessageTable& table) {
#ifdef SV_BINARY_DIR
  std::string block = read_whole(SV_BINARY_DIR "/sorvath.lng");
  if (auto data = read_language_block(reinterpret_cast<const std::uint8_t*>(block.data()), block.size()))
    table.install(std::move(*data));
#else
  (void)table;
#endif
}

// One mailer end: its context on a shared clock, a line and its directories.
struct HydraEnd {
  HydraEnd(Clock& clock, const std::string& root) : ctx(clock, env, runner, out), root(root) {
    load_messages(ctx.messages);
    ctx.settings.debug_mode = 1;
    // Both ways at once unless a test asks for the answering side to hold back.
    ctx.settings.janus_baud = 1 << 30;
    std::filesystem::create_directories(root + "/in");
    std::filesystem::create_directories(root + "/out");
  }
  void attach(std::unique_ptr<FossilBackend> line, std::uint32_t rate = 115200) {
    if (ctx.serial.driver.is_open()) fossil_deinit(ctx);
    ctx.serial.driver.attach(std::move(line));
    fossil_init(ctx, 0, 6000);
    ctx.run.current_rate = rate;
  }
  HydraParams params(bool originator) const {
    HydraParams p;
    p.mail_session = true;
    p.originator = originator;
    p.inbound_dir = root + "/in/";
    p.partial_list_path = root + "/remote.Z";
    return p;
  }
  std::string in(const std::string& name) const { return root + "/in/" + name; }
  std::string outfile(const std::string& name) const { return root + "/out/" + name; }
  // Whether a log line (level mark first) was shown on the console.
  bool logged(const std::string& line) const {
    if (line.empty()) return false;
    const std::string mark(1, line[0]);
    for (std::size_t at = 0; (at = out.out.find("\r\n" + mark + " ", at)) != std::string::npos; ++at) {
      std::size_t text = out.out.find(" Sorv ", at);
      if (text != std::string::npos && out.out.compare(text + 6, line.size() - 1, line, 1) == 0) return true;
    }
    return false;
  }

  Environment env;
  FakeProcessRunner runner;
  MemoryConsoleOut out;
  Context ctx;
  std::string root;
  HydraSession session;
  HydraOutcome outcome;
  HydraBatch batch;
};

// A cheap line pair for long runs: each direction one growing buffer that the reader
// takes from at the line's rate (clock time); what the reader has not been given yet
// counts as the writer's output, so DATA is paced as by a modem. Writes are never
// refused: both ends run in one thread, and an end that waited for the other to read
// would wait for ever.
struct PacedLine {
  struct Direction {
    std::vector<std::uint8_t> buf;
    std::size_t head = 0;
    double budget = 0;
    std::int64_t last_ms = -1;
  };
  Clock* clock = nullptr;
  std::uint32_t bytes_per_second = 0;
  Direction dir[2];  // dir[i]: written by end i
  bool open[2] = {false, false};
  bool dtr[2] = {true, true};
  bool connected = true;
  bool breaking[2] = {false, false};
  bool carrier() const { return connected && open[0] && open[1] && dtr[0] && dtr[1]; }
  std::size_t take(int reader, std::uint8_t* out, std::size_t n) {
    Direction& d = dir[1 - reader];
    std::size_t avail = d.buf.size() - d.head;
    if (avail && bytes_per_second && clock) {
      std::int64_t now = clock->monotonic_ms();
      if (d.last_ms >= 0) d.budget += static_cast<double>(now - d.last_ms) * bytes_per_second / 1000.0;
      d.last_ms = now;
      if (d.budget > static_cast<double>(avail)) d.budget = static_cast<double>(avail);
      avail = static_cast<std::size_t>(d.budget);
    }
    std::size_t k = std::min(n, avail);
    if (k) std::memcpy(out, d.buf.data() + d.head, k);
    d.head += k;
    if (bytes_per_second) d.budget -= static_cast<double>(k);
    if (d.head == d.buf.size()) {
      d.buf.clear();
      d.head = 0;
      d.budget = 0;
      d.last_ms = -1;
    } else if (d.head > (1u << 20)) {
      d.buf.erase(d.buf.begin(), d.buf.begin() + static_cast<std::ptrdiff_t>(d.head));
      d.head = 0;
    }
    return k;
  }
};

class PacedLineEnd final : public FossilBackend {
 public:
  PacedLineEnd(std::shared_ptr<PacedLine> line, int side) : line_(std::move(line)), side_(side) {}
  bool open(Clock& clock, std::string&) override {
    if (!line_->clock) line_->clock = &clock;
    line_->open[side_] = true;
    return true;
  }
  void close() override {
    line_->open[side_] = false;
    line_->connected = false;
  }
  std::size_t read(std::uint8_t* buf, std::size_t n) override { return line_->take(side_, buf, n); }
  std::size_t write(const std::uint8_t* buf, std::size_t n) override {
    if (!line_->carrier()) return n;  // into the void
    auto& d = line_->dir[side_];
    if (d.last_ms < 0 && line_->clock) d.last_ms = line_->clock->monotonic_ms();
    d.buf.insert(d.buf.end(), buf, buf + n);
    return n;
  }
  bool carrier() override {
    if (!line_->carrier()) {
      for (auto& d : line_->dir) d = PacedLine::Direction{};
      return false;
    }
    return true;
  }
  std::size_t queued() override { return line_->dir[side_].buf.size() - line_->dir[side_].head; }
  void set_dtr(bool high) override {
    line_->dtr[side_] = high;
    if (!high) line_->connected = false;
  }
  void set_break(bool on) override { line_->breaking[side_] = on; }
  void purge_input() override { line_->dir[1 - side_] = PacedLine::Direction{}; }
  void purge_output() override { line_->dir[side_] = PacedLine::Direction{}; }
  std::string name() const override { return "paced"; }

 private:
  std::shared_ptr<PacedLine> line_;
  int side_;
};

// Connects two ends by a fresh line with faults on each end's input.
struct HydraLine {
  std::shared_ptr<PacedLine> line;
  FaultInjectingBackend* fault_a = nullptr;
  FaultInjectingBackend* fault_b = nullptr;
};
// rate 0: bytes arrive at once.
inline HydraLine connect(HydraEnd& a, HydraEnd& b, const FaultOptions& fa = {}, const FaultOptions& fb = {},
                         std::uint32_t rate = 115200, bool paced = true) {
  HydraLine l;
  l.line = std::make_shared<PacedLine>();
  l.line->bytes_per_second = paced ? rate / 10 : 0;
  auto wa = std::make_unique<FaultInjectingBackend>(std::make_unique<PacedLineEnd>(l.line, 0), fa);
  auto wb = std::make_unique<FaultInjectingBackend>(std::make_unique<PacedLineEnd>(l.line, 1), fb);
  l.fault_a = wa.get();
  l.fault_b = wb.get();
  a.attach(std::move(wa), rate);
  b.attach(std::move(wb), rate);
  return l;
}

// Runs one session between the two ends until both batches are over (or the clock has
// run an hour). Returns false when the cap was reached.
inline bool run_session(FakeClock& clock, HydraEnd& a, std::vector<HydraOutgoing> fa, HydraEnd& b,
                        std::vector<HydraOutgoing> fb, bool a_originates = true) {
  a.outcome = {};
  b.outcome = {};
  hydra_init(a.ctx, a.session, a.params(a_originates), a.outcome);
  hydra_init(b.ctx, b.session, b.params(!a_originates), b.outcome);
  a.batch = HydraBatch{};
  a.batch.files = std::move(fa);
  b.batch = HydraBatch{};
  b.batch.files = std::move(fb);
  const std::int64_t cap = clock.monotonic_ms() + 3'600'000;
  bool da = false, db = false;
  while (!(da && db)) {
    if (clock.monotonic_ms() > cap) return false;
    if (!da) da = hydra_batch_step(a.ctx, a.session, a.batch);
    if (!db) db = hydra_batch_step(b.ctx, b.session, b.batch);
    // One end that is over keeps its line end quiet; its clock share still passes.
    if (da != db) clock.advance_ms(1);
  }
  hydra_deinit(a.ctx, a.session);
  hydra_deinit(b.ctx, b.session);
  return true;
}

// A remote end played by the test: packets framed and read with the codec over the raw
// other end of a memory line.
struct HydraScriptedPeer {
  explicit HydraScriptedPeer(FossilBackend* end) : end(end) {
    enc.options = kHydraAsc | kHydraUue | kHydraC32 | kHydraDev;
    dec.reset(kHydraAsc | kHydraUue | kHydraC32 | kHydraDev);
  }
  void send(char type, const std::string& data) {
    std::vector<std::uint8_t> frame(hydra_max_framed(data.size()));
    std::size_t n = hydra_frame_packet(enc, reinterpret_cast<const std::uint8_t*>(data.data()), data.size(), type,
                                       frame.data(), frame.size());
    end->write(frame.data(), n);
  }
  void send_raw(const std::string& bytes) {
    end->write(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  }
  static std::string pos(std::int32_t p) {
    std::uint8_t b[4];
    hydra_put_pos(b, p);
    return std::string(reinterpret_cast<char*>(b), 4);
  }
  // Everything the engine sent since the last call, as packets.
  std::vector<std::pair<char, std::string>> take() {
    std::vector<std::pair<char, std::string>> got;
    std::uint8_t buf[4096];
    for (std::size_t n; (n = end->read(buf, sizeof buf)) > 0;)
      for (std::size_t i = 0; i < n; ++i)
        if (int r = hydra_decode_byte(dec, buf[i], pkt); r > 0)
          got.emplace_back(static_cast<char>(r),
                           std::string(reinterpret_cast<const char*>(pkt.data.data()), pkt.length));
    return got;
  }
  FossilBackend* end;
  HydraEncoder enc;
  HydraDecoder dec;
  HydraPacket pkt;
};

}  // namespace sv::test
