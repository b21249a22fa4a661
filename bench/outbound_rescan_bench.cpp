// The outbound rescan of a generated area of 10,000 nodes and of 100,000, each looked up in a version-6
// nodelist of 40,000 entries: the first rescan (the scan that writes the dump), the
// second (another task reading the dump), and the second scan with CacheHold 2 (the
// flow lists unchanged), beside a listing of the same tree with the status of every
// name (readdir plus stat, the least any scan of it does). The ratios to that listing are
// printed at the end.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/outbound/rescan.h"
#include "platform/clock.h"
#include "platform/console_out.h"
#include "platform/environment.h"
#include "platform/process.h"
#include "tests/tools/nodelist_v6_writer.h"

namespace {

// The sizes of the outbound area: each case runs at both, so the growth shows.
constexpr int kSmallTree = 10000;
constexpr int kLargeTree = 100000;

// The nodes of the tree's nets in zones 1, 2, 3 and 5: 20 nets of 500 nodes each.
std::string nodelist_text() {
  std::string text;
  char line[160];
  for (int zone : {1, 2, 3, 5}) {
    std::snprintf(line, sizeof line, "Zone,%d,Zone_%d,Somewhere,Coord,1-555-%d,9600,CM\n", zone, zone, zone);
    text += line;
    for (int net = 100; net < 120; ++net) {
      std::snprintf(line, sizeof line, "Host,%d,Net_%d,City,Host,1-555-%d,9600\n", net, net, net);
      text += line;
      for (int node = 1; node <= 499; ++node) {
        std::snprintf(line, sizeof line, ",%d,Node_%d_%d,City,Sysop_%d,1-555-%d-%d,9600%s\n", node, net, node,
                      node, net, node, node % 3 == 0 ? ",CM" : "");
        text += line;
      }
    }
  }
  return text;
}

struct Tree {
  std::string dir;
  bool owned = true;
  // A tree made before, by another run of this program.
  explicit Tree(std::string existing) : dir(std::move(existing)), owned(false) {}
  explicit Tree(int nodes) {
    char tmpl[] = "/tmp/outbound_bench.XXXXXX";
    if (!::mkdtemp(tmpl)) std::abort();
    dir = tmpl;
    char self[PATH_MAX] = {0};
    if (::readlink("/proc/self/exe", self, sizeof self - 1) < 0) std::abort();
    std::string tool = std::filesystem::path(self).parent_path() / "make_outbound_tree";
    std::string cmd = tool + " " + dir + " " + std::to_string(nodes) + " 1";
    if (std::system(cmd.c_str()) != 0) {
      std::fprintf(stderr, "cannot run %s (build the make_outbound_tree target)\n", tool.c_str());
      std::abort();
    }
    std::filesystem::create_directories(dir + "/flags");
    std::filesystem::create_directories(dir + "/nodelist");
    sv::test::TextNodelist n = sv::test::compile_text_nodelist(nodelist_text());
    if (!n.error.empty() || !sv::test::write_text_nodelist(n, dir + "/nodelist")) std::abort();
  }
  ~Tree() {
    if (!owned) return;
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// One tree of each size, made at its first use and removed at the end.
const Tree& tree(int nodes) {
  static std::map<int, std::unique_ptr<Tree>> trees;
  auto& t = trees[nodes];
  if (!t) t = std::make_unique<Tree>(nodes);
  return *t;
}

// A mailer task over the tree.
struct Task {
  sv::FakeClock clock;
  sv::Environment env;
  sv::FakeProcessRunner runner;
  sv::MemoryConsoleOut out;
  sv::Context ctx{clock, env, runner, out};
  Task(const Tree& tree, int task, int cache_hold = 0) {
    ctx.settings.hold = tree.dir + "/out/";
    ctx.settings.flags = tree.dir + "/flags/";
    ctx.settings.own_addresses[0] = sv::NetAddress{1, 100, 1, 0, nullptr};
    ctx.domains.add("fidonet", "fido", "");
    ctx.domains.add("othernet", "othnet", "");
    ctx.settings.real_address = sv::NetAddress{1, 100, 1, 0, ctx.domains.name_ptr(0)};
    ctx.run.task_number = static_cast<std::int16_t>(task);
    ctx.settings.nodelist = tree.dir + "/nodelist/";
    ctx.settings.nodelist_base = "NODELIST";
    ctx.settings.cache_hold = static_cast<std::int16_t>(cache_hold);
    ctx.schedule.events.push_back(sv::EventRecord{});
    ctx.schedule.events.back().behavior2 = sv::kEventMailWindow;
    ctx.schedule.current_event = 0;
    clock.set_wall(::time(nullptr));
  }
};

// readdir of every directory of the outbound area and of the directory the flow lists
// name files in, with the status of every name: by its path (stat), or relative to the
// open directory (fstatat, the cheapest form).
template <bool kByPath>
std::size_t list_and_stat(const std::string& dir) {
  std::size_t n = 0;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return 0;
  std::vector<std::string> subdirs;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.' && (e->d_name[1] == '\0' || (e->d_name[1] == '.' && e->d_name[2] == '\0'))) continue;
    struct stat st{};
    if (kByPath ? ::stat((dir + "/" + e->d_name).c_str(), &st) != 0 : ::fstatat(::dirfd(d), e->d_name, &st, 0) != 0)
      continue;
    n += static_cast<std::size_t>(st.st_size & 1) + 1;
    if (S_ISDIR(st.st_mode)) subdirs.push_back(dir + "/" + e->d_name);
  }
  ::closedir(d);
  for (const auto& s : subdirs)
    if (s.find("/flags") == std::string::npos && s.find("/nodelist") == std::string::npos) n += list_and_stat<kByPath>(s);
  return n;
}

void BM_ReaddirAndStat(benchmark::State& state) {
  const std::string dir = tree(static_cast<int>(state.range(0))).dir;
  for (auto _ : state) benchmark::DoNotOptimize(list_and_stat<true>(dir));
}
BENCHMARK(BM_ReaddirAndStat)->Unit(benchmark::kMillisecond)->Arg(kSmallTree)->Arg(kLargeTree);

void BM_ReaddirAndFstatat(benchmark::State& state) {
  const std::string dir = tree(static_cast<int>(state.range(0))).dir;
  for (auto _ : state) benchmark::DoNotOptimize(list_and_stat<false>(dir));
}
BENCHMARK(BM_ReaddirAndFstatat)->Unit(benchmark::kMillisecond)->Arg(kSmallTree)->Arg(kLargeTree);

double resident_mb() {
  long pages = 0, resident = 0;
  if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1 << 20);
}

// A task with CacheHold 2 rescanning the tree six times: its resident megabytes.
double rescans_with_cache_hold_2(const Tree& t) {
  Task task(t, 1, 2);
  for (int i = 0; i < 6; ++i) {
    std::filesystem::remove(t.dir + "/flags/SVRESCAN.DMP");
    if (sv::rescan_outbound(task.ctx, false, false) != sv::kRescanScanned) return -1;
  }
  return resident_mb();
}

constexpr const char* kOwnProcessFlag = "--rescan-resident";
// By tree size, for the summary.
std::map<int, double> own_resident_mb;

// The same rescans in a fresh run of this program (a forked child would share this
// process's pages); -1 when it cannot be had.
double resident_mb_of_own_process(const Tree& t) {
  char self[PATH_MAX] = {0};
  if (::readlink("/proc/self/exe", self, sizeof self - 1) < 0) return -1;
  std::string cmd = std::string(self) + " " + kOwnProcessFlag + " " + t.dir;
  std::FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return -1;
  double mb = -1;
  if (std::fscanf(p, "%lf", &mb) != 1) mb = -1;
  ::pclose(p);
  return mb;
}

void BM_FirstRescan(benchmark::State& state) {
  const Tree& t = tree(static_cast<int>(state.range(0)));
  Task task(t, 1);
  for (auto _ : state) {
    std::filesystem::remove(t.dir + "/flags/SVRESCAN.DMP");
    if (sv::rescan_outbound(task.ctx, false, false) != sv::kRescanScanned) state.SkipWithError("no scan");
  }
  state.counters["nodes"] = static_cast<double>(task.ctx.outbound.entries.size());
}
BENCHMARK(BM_FirstRescan)->Unit(benchmark::kMillisecond)->Iterations(5)->Arg(kSmallTree)->Arg(kLargeTree);

void BM_SecondRescan(benchmark::State& state) {
  const Tree& t = tree(static_cast<int>(state.range(0)));
  Task one(t, 1);
  std::filesystem::remove(t.dir + "/flags/SVRESCAN.DMP");
  if (sv::rescan_outbound(one.ctx, false, false) != sv::kRescanScanned) std::abort();
  Task two(t, 2);
  for (auto _ : state) {
    if (sv::rescan_outbound(two.ctx, false, false) != sv::kRescanFromDump) state.SkipWithError("no dump");
  }
  state.counters["nodes"] = static_cast<double>(two.ctx.outbound.entries.size());
}
BENCHMARK(BM_SecondRescan)->Unit(benchmark::kMillisecond)->Iterations(5)->Arg(kSmallTree)->Arg(kLargeTree);

// A task with CacheHold 2 scanning again: its flow lists are unchanged, so what they name
// is taken from the cache rather than read again.
void BM_SecondScanCacheHold2(benchmark::State& state) {
  const Tree& t = tree(static_cast<int>(state.range(0)));
  Task task(t, 1, 2);
  std::filesystem::remove(t.dir + "/flags/SVRESCAN.DMP");
  if (sv::rescan_outbound(task.ctx, false, false) != sv::kRescanScanned) std::abort();
  const std::size_t reads = task.ctx.outbound.dir_cache.flow_list_reads;
  for (auto _ : state) {
    std::filesystem::remove(t.dir + "/flags/SVRESCAN.DMP");
    if (sv::rescan_outbound(task.ctx, false, false) != sv::kRescanScanned) state.SkipWithError("no scan");
  }
  if (task.ctx.outbound.dir_cache.flow_list_reads != reads) state.SkipWithError("flow lists read again");
  state.counters["nodes"] = static_cast<double>(task.ctx.outbound.entries.size());
  state.counters["cache_kb"] = static_cast<double>(task.ctx.outbound.dir_cache.memory_bytes() / 1024);
  // What this process holds resident now, with this task's tables and cache in it and
  // what the allocator kept of the cases before.
  state.counters["rss_mb"] = resident_mb();
  // What a mailer with CacheHold 2 holds after the same rescans, in a process of its own.
  state.counters["own_rss_mb"] = own_resident_mb[static_cast<int>(state.range(0))] = resident_mb_of_own_process(t);
}
BENCHMARK(BM_SecondScanCacheHold2)->Unit(benchmark::kMillisecond)->Iterations(5)->Arg(kSmallTree)->Arg(kLargeTree);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> ms;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      std::string name = r.benchmark_name();
      ms[name.substr(0, name.find('/', name.find('/') + 1))] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == kOwnProcessFlag) {
    std::printf("%.2f\n", rescans_with_cache_hold_2(Tree(argv[2])));
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (int nodes : {kSmallTree, kLargeTree}) {
    auto ms = [&](const char* name) { return reporter.ms[std::string(name) + "/" + std::to_string(nodes)]; };
    std::printf("%d nodes:\n", nodes);
    const double listing = ms("BM_ReaddirAndStat"), listing_at = ms("BM_ReaddirAndFstatat");
    if (listing_at > 0) {
      std::printf("  first rescan / readdir+fstatat: %.2f\n", ms("BM_FirstRescan") / listing_at);
      std::printf("  second scan with CacheHold 2 / readdir+fstatat: %.2f\n", ms("BM_SecondScanCacheHold2") / listing_at);
    }
    if (listing > 0) {
      std::printf("  first rescan / readdir+stat: %.2f\n", ms("BM_FirstRescan") / listing);
      std::printf("  second rescan (dump) / readdir+stat: %.2f\n", ms("BM_SecondRescan") / listing);
      std::printf("  second scan with CacheHold 2 / readdir+stat: %.2f\n", ms("BM_SecondScanCacheHold2") / listing);
    }
    std::printf("  resident with CacheHold 2, in a process of its own: %.1f MB\n", own_resident_mb[nodes]);
  }
  auto growth = [&](const char* name) {
    const double small = reporter.ms[std::string(name) + "/" + std::to_string(kSmallTree)];
    const double large = reporter.ms[std::string(name) + "/" + std::to_string(kLargeTree)];
    return small > 0 ? large / small : 0.0;
  };
  std::printf("growth from %d to %d nodes: first rescan %.2f, readdir+stat %.2f, CacheHold 2 scan %.2f\n", kSmallTree,
              kLargeTree, growth("BM_FirstRescan"), growth("BM_ReaddirAndStat"), growth("BM_SecondScanCacheHold2"));
  benchmark::Shutdown();
  return 0;
}
