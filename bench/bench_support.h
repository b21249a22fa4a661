#pragma once
// What the side-by-side transfer benchmarks share: a line end that counts the bytes it
// moves, a scratch directory per run, the process's CPU time and the three figures each
// run reports.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/fossil_driver.h"
#include "session/transfer/hydra.h"
#include "tests/session/transfer/hydra_harness.h"

namespace sv::bench {

constexpr double kMiB = 1024.0 * 1024.0;

// Counts what a line end writes and reads.
class CountingBackend final : public FossilBackend {
 public:
  CountingBackend(std::unique_ptr<FossilBackend> inner, std::uint64_t& written, std::uint64_t& read)
      : inner_(std::move(inner)), written_(written), read_(read) {}
  bool open(Clock& c, std::string& e) override { return inner_->open(c, e); }
  void close() override { inner_->close(); }
  std::size_t read(std::uint8_t* b, std::size_t n) override {
    std::size_t k = inner_->read(b, n);
    read_ += k;
    return k;
  }
  std::size_t write(const std::uint8_t* b, std::size_t n) override {
    std::size_t k = inner_->write(b, n);
    written_ += k;
    return k;
  }
  bool carrier() override { return inner_->carrier(); }
  std::size_t queued() override { return inner_->queued(); }
  std::size_t unsent() override { return inner_->unsent(); }
  void set_dtr(bool h) override { inner_->set_dtr(h); }
  void set_flow(std::uint8_t b) override { inner_->set_flow(b); }
  void purge_input() override { inner_->purge_input(); }
  void purge_output() override { inner_->purge_output(); }
  void watches(std::vector<LineWatch>& out) const override { inner_->watches(out); }
  void ready(int fd, short revents) override { inner_->ready(fd, revents); }
  void service() override { inner_->service(); }
  std::string name() const override { return inner_->name(); }
  int line_fd() const override { return inner_->line_fd(); }

 private:
  std::unique_ptr<FossilBackend> inner_;
  std::uint64_t& written_;
  std::uint64_t& read_;
};

// A scratch directory for one run, removed after it.
struct ScratchDir {
  ScratchDir() {
    char tmpl[] = "/tmp/svbench.XXXXXX";
    if (::mkdtemp(tmpl)) root = tmpl;
  }
  ~ScratchDir() {
    if (std::getenv("HYDRA_KEEP")) return;
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  const std::string& path() const { return root; }
  std::string operator/(const std::string& name) const { return root + "/" + name; }
  std::string root;
};

inline double cpu_seconds(int who) {
  rusage u{};
  getrusage(who, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

inline void report(benchmark::State& state, std::uint64_t wire, std::uint64_t payload, double cpu) {
  state.counters["wire_per_payload"] = static_cast<double>(wire) / static_cast<double>(payload);
  state.counters["overhead_pct"] = (static_cast<double>(wire) / static_cast<double>(payload) - 1.0) * 100.0;
  state.counters["cpu_s_per_MiB"] = cpu / (static_cast<double>(payload) / kMiB);
}

// One session of our two Hydra ends in one thread over the test line pair (no line rate,
// nothing damaged), bytes of random data each way: the bytes on the wire and the CPU.
struct PairRun {
  bool ok = false;
  std::uint64_t wire = 0;
  double cpu = 0;
};
inline PairRun run_hydra_pair(std::size_t bytes) {
  ScratchDir dir;
  FakeClock clock;
  test::HydraEnd a(clock, dir / "a"), b(clock, dir / "b");
  test::write_whole(a.outfile("A2B.BIN"), test::random_bytes(bytes, 1));
  test::write_whole(b.outfile("B2A.BIN"), test::random_bytes(bytes, 2));
  auto line = std::make_shared<test::PacedLine>();  // no rate: bytes arrive at once
  std::uint64_t aw = 0, ar = 0, bw = 0, br = 0;
  a.attach(std::make_unique<CountingBackend>(std::make_unique<test::PacedLineEnd>(line, 0), aw, ar), 115200);
  b.attach(std::make_unique<CountingBackend>(std::make_unique<test::PacedLineEnd>(line, 1), bw, br), 115200);
  PairRun r;
  const double c0 = cpu_seconds(RUSAGE_SELF);
  const bool ok = test::run_session(clock, a, {{a.outfile("A2B.BIN"), "", HydraFlowMark::kKeep}}, b,
                                    {{b.outfile("B2A.BIN"), "", HydraFlowMark::kKeep}});
  r.cpu = cpu_seconds(RUSAGE_SELF) - c0;
  r.ok = ok && a.batch.result == 1 && b.batch.result == 1 && std::filesystem::file_size(b.in("a2b.bin")) == bytes &&
         std::filesystem::file_size(a.in("b2a.bin")) == bytes;
  r.wire = aw + bw;
  return r;
}

}  // namespace sv::bench
