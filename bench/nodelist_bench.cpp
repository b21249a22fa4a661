// Nodelist lookups in a generated nodelist of 40,000 entries, as version-6 files and as
// version-7 files; the time shown is the time per lookup. Beside them, the least a lookup
// does (one hash table look-up and the copy of a 128-byte record); the ratios are printed
// at the end.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/nodelist/nodelist_v6.h"
#include "core/nodelist/nodelist_v7.h"
#include "platform/clock.h"
#include "platform/console_out.h"
#include "platform/environment.h"
#include "platform/process.h"
#include "tests/tools/nodelist_v6_writer.h"
#include "tests/tools/nodelist_v7_writer.h"

#include <cstring>
#include <map>
#include <unordered_map>

namespace {

constexpr int kEntries = 40000;

struct Nodelist {
  std::string dir;
  std::vector<sv::NetAddress> nodes;   // listed nodes, in nodelist order
  std::vector<sv::NetAddress> points;  // listed points
  std::vector<std::string> sysops;

  Nodelist() {
    char tmpl[] = "/tmp/nodelist_bench.XXXXXX";
    if (!::mkdtemp(tmpl)) std::abort();
    dir = tmpl;
    // Four zones of 50 nets each; up to 221 entries to a net (host, 200 nodes, every tenth node
    // with a point).
    std::string text;
    int count = 0;
    char line[160];
    for (int zone = 1; zone <= 4 && count < kEntries; ++zone) {
      std::snprintf(line, sizeof line, "Zone,%d,Zone_%d,Somewhere,Zone_Coord,1-555-%d,9600,CM\n", zone, zone, zone);
      text += line;
      ++count;
      for (int n = 0; n < 50 && count < kEntries; ++n) {
        int net = 100 + n;
        std::snprintf(line, sizeof line, "Host,%d,Net_%d,City,Host_Sysop%d,1-555-%d,9600\n", net, net, net, net);
        text += line;
        ++count;
        for (int node = 1; count < kEntries && node <= 200; ++node) {
          std::snprintf(line, sizeof line, ",%d,Node_%d_%d,City,First%d_Last%d%d%d,1-555-%d-%d,9600,CM\n", node,
                        net, node, node, zone, net, node, net, node);
          text += line;
          ++count;
          nodes.push_back({static_cast<std::int16_t>(zone), static_cast<std::int16_t>(net),
                           static_cast<std::int16_t>(node), 0, nullptr});
          char name[64];
          std::snprintf(name, sizeof name, "First%d Last%d%d%d", node, zone, net, node);
          sysops.push_back(name);
          if (node % 10 == 0 && count < kEntries) {
            std::snprintf(line, sizeof line, "Point,1,Point_%d_%d,City,Pt_Sysop,-Unpublished-,9600\n", net, node);
            text += line;
            ++count;
            points.push_back({static_cast<std::int16_t>(zone), static_cast<std::int16_t>(net),
                              static_cast<std::int16_t>(node), 1, nullptr});
          }
        }
      }
    }
    sv::test::TextNodelist n = sv::test::compile_text_nodelist(text);
    if (!n.error.empty() || n.idx.size() != kEntries * 4 || !sv::test::write_text_nodelist(n, dir)) std::abort();
    std::string error;
    sv::test::V7Files v7 = sv::test::build_v7_nodelist(sv::test::parse_v7_text(text, error));
    if (!error.empty() || !v7.error.empty() || !sv::test::write_v7_nodelist(v7, dir)) std::abort();
  }
  ~Nodelist() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

const Nodelist& nodelist() {
  static Nodelist n;
  return n;
}

struct Mailer {
  explicit Mailer(bool version7 = false) {
    ctx.settings.nodelist = nodelist().dir + "\\";
    ctx.settings.nodelist_base = version7 ? "NODEX" : "NODELIST";
    ctx.settings.version7 = version7 ? 1 : 0;
    ctx.settings.own_addresses[0] = {1, 100, 1, 0, nullptr};
    ctx.settings.real_address = ctx.settings.own_addresses[0];
    ctx.settings.boss = {1, 100, 0, 0, nullptr};
  }
  sv::FakeClock clock;
  sv::Environment env = sv::Environment::from_list({});
  sv::FakeProcessRunner runner;
  sv::MemoryConsoleOut out;
  sv::Context ctx{clock, env, runner, out};
};

// The files are read before the timing starts, and every address of the pool looked up
// once: what is timed is a lookup in a nodelist already in memory (the reading is timed
// by the load cases).
void run_lookups(benchmark::State& state, const std::vector<sv::NetAddress>& pool, int want, bool version7 = false) {
  Mailer m(version7);
  for (sv::NetAddress a : pool) sv::nodelist_lookup(m.ctx, a, 0);
  std::mt19937 rng(42);
  std::uniform_int_distribution<std::size_t> pick(0, pool.size() - 1);
  for (auto _ : state) {
    sv::NetAddress a = pool[pick(rng)];
    int r = sv::nodelist_lookup(m.ctx, a, 0);
    if (r != want) state.SkipWithError("unexpected lookup result");
    benchmark::DoNotOptimize(m.ctx.nodelist.current_node.phone.data());
  }
  state.counters["entries"] = kEntries;
}

void BM_LookupListedNode(benchmark::State& state) { run_lookups(state, nodelist().nodes, 1); }
void BM_Version7LookupListedNode(benchmark::State& state) { run_lookups(state, nodelist().nodes, 1, true); }

// The least a lookup does: one look-up in a hash table of the 40,000 keys and the copy of
// the record it leads to.
void BM_BareHashLookup(benchmark::State& state) {
  const auto& nodes = nodelist().nodes;
  std::unordered_map<std::uint64_t, std::uint32_t> table;
  auto key = [](const sv::NetAddress& a) {
    return static_cast<std::uint64_t>(static_cast<std::uint16_t>(a.zone)) << 32 |
           static_cast<std::uint64_t>(static_cast<std::uint16_t>(a.net)) << 16 | static_cast<std::uint16_t>(a.node);
  };
  for (std::size_t i = 0; i < nodes.size(); ++i) table.emplace(key(nodes[i]), static_cast<std::uint32_t>(i));
  std::vector<std::uint8_t> records(nodes.size() * 128, 0x5a);
  std::uint8_t out[128];
  std::mt19937 rng(42);
  std::uniform_int_distribution<std::size_t> pick(0, nodes.size() - 1);
  for (auto _ : state) {
    auto it = table.find(key(nodes[pick(rng)]));
    if (it == table.end()) state.SkipWithError("missing");
    std::memcpy(out, records.data() + static_cast<std::size_t>(it->second) * 128, sizeof out);
    benchmark::DoNotOptimize(out);
  }
}
void BM_LookupPoint(benchmark::State& state) { run_lookups(state, nodelist().points, 1); }
void BM_LookupUnlisted(benchmark::State& state) {
  std::vector<sv::NetAddress> pool = {{1, 999, 1, 0, nullptr}, {4, 149, 999, 0, nullptr}};
  run_lookups(state, pool, 0);
}

// The sysop names as the lookups take them: in one array of fixed records, as the address
// pool is, so that fetching the next name costs the bench one line of memory (as separate
// strings they cost two misses of the bench's own per lookup, more than the index's).
struct NameRecord {
  std::array<char, 32> text{};
  std::uint8_t len = 0;
  operator std::string_view() const { return {text.data(), len}; }
};
const std::vector<NameRecord>& sysop_names() {
  static const std::vector<NameRecord> table = [] {
    std::vector<NameRecord> t;
    for (const std::string& name : nodelist().sysops) {
      if (name.size() > sizeof(NameRecord::text)) std::abort();
      NameRecord r;
      std::memcpy(r.text.data(), name.data(), name.size());
      r.len = static_cast<std::uint8_t>(name.size());
      t.push_back(r);
    }
    return t;
  }();
  return table;
}

void BM_LookupSysopName(benchmark::State& state) {
  Mailer m;
  const auto& names = sysop_names();
  for (const NameRecord& name : names) {
    sv::NetAddress a;
    sv::fidouser_find_sysop(m.ctx, name, a);
  }
  std::mt19937 rng(7);
  std::uniform_int_distribution<std::size_t> pick(0, names.size() - 1);
  for (auto _ : state) {
    sv::NetAddress a;
    sv::fidouser_find_sysop(m.ctx, names[pick(rng)], a);
    if (a.net < 0) state.SkipWithError("name not found");
    benchmark::DoNotOptimize(a);
  }
}

// The same names in the version-7 sysop index.
void BM_Version7LookupSysopName(benchmark::State& state) {
  Mailer m(true);
  const auto& names = sysop_names();
  for (const NameRecord& name : names) {
    sv::NetAddress a;
    sv::version7_find_sysop(m.ctx, name, a);
  }
  std::mt19937 rng(7);
  std::uniform_int_distribution<std::size_t> pick(0, names.size() - 1);
  for (auto _ : state) {
    sv::NetAddress a;
    sv::version7_find_sysop(m.ctx, names[pick(rng)], a);
    if (a.net < 0) state.SkipWithError("name not found");
    benchmark::DoNotOptimize(a);
  }
}

// The first lookup after the nodelist changed reads the whole index again.
void BM_IndexLoad(benchmark::State& state) {
  Mailer m;
  for (auto _ : state) {
    sv::nodelist_drop_index(m.ctx);
    sv::NetAddress a = nodelist().nodes.front();
    benchmark::DoNotOptimize(sv::nodelist_lookup(m.ctx, a, 0));
  }
}

BENCHMARK(BM_BareHashLookup);
BENCHMARK(BM_LookupListedNode);
BENCHMARK(BM_Version7LookupListedNode);
BENCHMARK(BM_LookupPoint);
BENCHMARK(BM_LookupUnlisted);
BENCHMARK(BM_LookupSysopName);
BENCHMARK(BM_Version7LookupSysopName);
BENCHMARK(BM_IndexLoad);

// The same for the version-7 files: read, decoded, and the keys of the leaves looked up.
void BM_Version7IndexLoad(benchmark::State& state) {
  Mailer m(true);
  for (auto _ : state) {
    m.ctx.nodelist.v7.reset();
    sv::NetAddress a = nodelist().nodes.front();
    benchmark::DoNotOptimize(sv::nodelist_lookup(m.ctx, a, 0));
  }
}
BENCHMARK(BM_Version7IndexLoad);

}  // namespace

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> ns;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) ns[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
};

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double v6 = reporter.ns["BM_LookupListedNode"], v7 = reporter.ns["BM_Version7LookupListedNode"];
  const double bare = reporter.ns["BM_BareHashLookup"];
  if (v6 > 0) {
    std::printf("version-6 lookup of a listed node: %.3f us", v6 / 1000);
    if (bare > 0) std::printf(" (%.1f x a bare hash look-up)", v6 / bare);
    std::printf("\n");
  }
  if (v6 > 0 && v7 > 0)
    std::printf("lookups per second: version 7 %.0f, version 6 %.0f (version 7 / version 6: %.3f)\n", 1e9 / v7,
                1e9 / v6, v6 / v7);
  benchmark::Shutdown();
  return 0;
}
