// Nodelist lookups in a generated version-6 nodelist of 40,000 entries; the time shown is
// the time per lookup.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/nodelist/nodelist_v6.h"
#include "platform/clock.h"
#include "platform/console_out.h"
#include "platform/environment.h"
#include "platform/process.h"
#include "tests/tools/nodelist_v6_writer.h"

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
  sv::FakeClock clock;
  sv::Environment env = sv::Environment::from_list({});
  sv::FakeProcessRunner runner;
  sv::MemoryConsoleOut out;
  sv::Context ctx{clock, env, runner, out};
  Mailer() {
    ctx.settings.nodelist = nodelist().dir + "\\";
    ctx.settings.nodelist_base = "NODELIST";
    ctx.settings.own_addresses[0] = {1, 100, 1, 0, nullptr};
    ctx.settings.real_address = ctx.settings.own_addresses[0];
    ctx.settings.boss = {1, 100, 0, 0, nullptr};
  }
};

void run_lookups(benchmark::State& state, const std::vector<sv::NetAddress>& pool, int want) {
  Mailer m;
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
void BM_LookupPoint(benchmark::State& state) { run_lookups(state, nodelist().points, 1); }
void BM_LookupUnlisted(benchmark::State& state) {
  std::vector<sv::NetAddress> pool = {{1, 999, 1, 0, nullptr}, {4, 149, 999, 0, nullptr}};
  run_lookups(state, pool, 0);
}

void BM_LookupSysopName(benchmark::State& state) {
  Mailer m;
  const auto& names = nodelist().sysops;
  std::mt19937 rng(7);
  std::uniform_int_distribution<std::size_t> pick(0, names.size() - 1);
  for (auto _ : state) {
    sv::NetAddress a;
    sv::fidouser_find_sysop(m.ctx, names[pick(rng)], a);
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

BENCHMARK(BM_LookupListedNode);
BENCHMARK(BM_LookupPoint);
BENCHMARK(BM_LookupUnlisted);
BENCHMARK(BM_LookupSysopName);
BENCHMARK(BM_IndexLoad);

}  // namespace

BENCHMARK_MAIN();
