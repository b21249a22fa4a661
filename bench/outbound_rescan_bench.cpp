// The outbound rescan of a generated area of 10,000 nodes: the first rescan (the scan that
// writes the dump) and the second (another task reading the dump), beside a plain listing
// of the same tree (readdir of every directory). The ratios to the listing are printed at
// the end.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/outbound/rescan.h"
#include "platform/clock.h"
#include "platform/console_out.h"
#include "platform/environment.h"
#include "platform/process.h"

namespace {

constexpr int kNodes = 10000;

class AllListed final : public sv::NodelistLookup {
 public:
  int lookup(sv::NetAddress&, bool) override { return 1; }
  const sv::NodeRecord& current_node() const override { return node_; }

 private:
  sv::NodeRecord node_;
};

struct Tree {
  std::string dir;
  Tree() {
    char tmpl[] = "/tmp/outbound_bench.XXXXXX";
    if (!::mkdtemp(tmpl)) std::abort();
    dir = tmpl;
    char self[PATH_MAX] = {0};
    if (::readlink("/proc/self/exe", self, sizeof self - 1) < 0) std::abort();
    std::string tool = std::filesystem::path(self).parent_path() / "make_outbound_tree";
    std::string cmd = tool + " " + dir + " " + std::to_string(kNodes) + " 1";
    if (std::system(cmd.c_str()) != 0) {
      std::fprintf(stderr, "cannot run %s (build the make_outbound_tree target)\n", tool.c_str());
      std::abort();
    }
    std::filesystem::create_directories(dir + "/flags");
  }
  ~Tree() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

const Tree& tree() {
  static Tree t;
  return t;
}

// A mailer task over the tree.
struct Task {
  sv::FakeClock clock;
  sv::Environment env;
  sv::FakeProcessRunner runner;
  sv::MemoryConsoleOut out;
  sv::Context ctx{clock, env, runner, out};
  AllListed nodelist;
  explicit Task(int task) {
    ctx.settings.hold = tree().dir + "/out/";
    ctx.settings.flags = tree().dir + "/flags/";
    ctx.settings.own_addresses[0] = sv::NetAddress{1, 100, 1, 0, nullptr};
    ctx.domains.add("fidonet", "fido", "");
    ctx.domains.add("othernet", "othnet", "");
    ctx.settings.real_address = sv::NetAddress{1, 100, 1, 0, ctx.domains.name_ptr(0)};
    ctx.run.task_number = static_cast<std::int16_t>(task);
    ctx.outbound.lookup = &nodelist;
    ctx.schedule.events.push_back(sv::EventRecord{});
    ctx.schedule.events.back().behavior2 = sv::kEventMailWindow;
    ctx.schedule.current_event = 0;
    clock.set_wall(::time(nullptr));
  }
};

std::size_t list_tree(const std::string& dir) {
  std::size_t n = 0;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return 0;
  std::vector<std::string> subdirs;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    ++n;
    if (e->d_type == DT_DIR) subdirs.push_back(dir + "/" + e->d_name);
  }
  ::closedir(d);
  for (const auto& s : subdirs)
    if (s.find("/files") == std::string::npos && s.find("/flags") == std::string::npos) n += list_tree(s);
  return n;
}

void BM_PlainListing(benchmark::State& state) {
  const std::string dir = tree().dir;
  for (auto _ : state) benchmark::DoNotOptimize(list_tree(dir));
}
BENCHMARK(BM_PlainListing)->Unit(benchmark::kMillisecond);

void BM_FirstRescan(benchmark::State& state) {
  Task task(1);
  for (auto _ : state) {
    std::filesystem::remove(tree().dir + "/flags/SVRESCAN.DMP");
    if (sv::rescan_outbound(task.ctx, false, false) != sv::kRescanScanned) state.SkipWithError("no scan");
  }
  state.counters["nodes"] = static_cast<double>(task.ctx.outbound.entries.size());
}
BENCHMARK(BM_FirstRescan)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_SecondRescan(benchmark::State& state) {
  Task one(1);
  std::filesystem::remove(tree().dir + "/flags/SVRESCAN.DMP");
  if (sv::rescan_outbound(one.ctx, false, false) != sv::kRescanScanned) std::abort();
  Task two(2);
  for (auto _ : state) {
    if (sv::rescan_outbound(two.ctx, false, false) != sv::kRescanFromDump) state.SkipWithError("no dump");
  }
  state.counters["nodes"] = static_cast<double>(two.ctx.outbound.entries.size());
}
BENCHMARK(BM_SecondRescan)->Unit(benchmark::kMillisecond)->Iterations(5);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> ms;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      std::string name = r.benchmark_name();
      ms[name.substr(0, name.find('/'))] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  double listing = reporter.ms["BM_PlainListing"];
  if (listing > 0) {
    std::printf("first rescan / plain listing: %.1f\n", reporter.ms["BM_FirstRescan"] / listing);
    std::printf("second rescan / plain listing: %.1f\n", reporter.ms["BM_SecondRescan"] / listing);
  }
  benchmark::Shutdown();
  return 0;
}
