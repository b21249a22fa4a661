#pragma once
// Two Hydra ends in one thread: two mailer contexts on one fake clock over the in-memory
// line pair (each end's input through the fault-injecting wrapper), stepped in turn, and
// a scripted peer that speaks packets through the codec for the cases a real end never
// produces (duplicates, hostile names, huge offers).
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

// Connects two ends by a fresh line with faults on each end's input.
struct HydraLine {
  std::shared_ptr<MemoryLine> line;
  FaultInjectingBackend* fault_a = nullptr;
  FaultInjectingBackend* fault_b = nullptr;
};
inline HydraLine connect(HydraEnd& a, HydraEnd& b, const FaultOptions& fa = {}, const FaultOptions& fb = {},
                         std::uint32_t rate = 115200) {
  // Both ends run in one thread: an end that waited for the other to read would wait for
  // ever, so the line takes whatever is written and moves it at the line's rate (what
  // it still holds counts as the driver's output, which paces DATA as a modem would).
  MemoryLineOptions options;
  options.capacity = std::size_t{1} << 28;
  options.bytes_per_second = rate / 10;
  MemoryLinePair pair = make_memory_line_pair(options);
  HydraLine l;
  l.line = pair.line;
  auto wa = std::make_unique<FaultInjectingBackend>(std::move(pair.a), fa);
  auto wb = std::make_unique<FaultInjectingBackend>(std::move(pair.b), fb);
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
struct ScriptedPeer {
  explicit ScriptedPeer(FossilBackend* end) : end(end) {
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
