// Generates an outbound area for tests and benchmarks:
//   make_outbound_tree DIR NODES [SEED]
// DIR/out is the main outbound directory (own zone 1), DIR/out.002 and DIR/out.003 its
// zone siblings, DIR/othnet.005 the outbound of a second domain (abbreviation "othnet"),
// point directories inside DIR/out, and DIR/files the files that flow lists name. Nodes
// get mixed flavours of packets, flow lists and request lists; some names are lower case
// (as tossers write them), some nodes carry busy flags, bad-call counters or stray files.
// DIR/expected.txt lists what the cache must hold, one line per node, sorted:
//   zone net node point domain files mail_flags total_bytes callable_bytes
// (domain "-" for the main outbound, else the abbreviation).
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <tuple>
#include <vector>

namespace {

std::uint64_t rng_state = 1;
std::uint32_t rnd(std::uint32_t n) {
  rng_state = rng_state * 6364136223846793005ULL + 1442695040888963407ULL;
  return static_cast<std::uint32_t>((rng_state >> 33) % n);
}

bool mkdirs(const std::string& p) {
  std::string cur;
  for (std::size_t i = 0; i < p.size(); ++i) {
    cur += p[i];
    if (p[i] == '/' && cur.size() > 1) ::mkdir(cur.c_str(), 0755);
  }
  return ::mkdir(p.c_str(), 0755) == 0 || errno == EEXIST;
}

void write_file(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary);
  f << data;
}

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

struct Expect {
  std::uint32_t files = 0;
  unsigned flags = 0;
  std::uint64_t total = 0;
  std::uint64_t callable = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: make_outbound_tree DIR NODES [SEED]\n");
    return 2;
  }
  const std::string root = argv[1];
  const long nodes = std::atol(argv[2]);
  rng_state = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1;

  const std::string files_dir = root + "/files";
  struct Loc {
    std::string dir;
    int zone;
    std::string domain;
  };
  const std::vector<Loc> locs = {{root + "/out", 1, "-"},
                                 {root + "/out.002", 2, "-"},
                                 {root + "/OUT.003", 3, "-"},
                                 {root + "/othnet.005", 5, "othnet"}};
  for (const auto& l : locs) mkdirs(l.dir);
  mkdirs(files_dir);

  // Files that flow lists name.
  std::vector<std::pair<std::string, std::uint32_t>> listed;
  for (int i = 0; i < 32; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, i % 4 == 0 ? "0000%04X.MO%d" : "file%02d.zip", i, i % 10);
    std::uint32_t size = 100 + static_cast<std::uint32_t>(i) * 37;
    write_file(files_dir + "/" + name, std::string(size, 'f'));
    listed.emplace_back(files_dir + "/" + name, size);
  }

  std::map<std::tuple<int, std::string, int, int, int>, Expect> expect;
  const char flavours[4] = {'C', 'H', 'D', 'O'};
  const char flow_letters[4] = {'C', 'H', 'D', 'F'};
  for (long i = 0; i < nodes; ++i) {
    const std::uint32_t pick = rnd(100);
    const Loc& loc = pick < 70 ? locs[0] : pick < 80 ? locs[1] : pick < 85 ? locs[2] : locs[3];
    const bool point = pick >= 95;  // points live in the main outbound
    const Loc& where = point ? locs[0] : loc;
    const int net = 100 + static_cast<int>(i / 500);
    const int node = static_cast<int>(i % 500) + 1;
    const int pnt = point ? static_cast<int>(i % 7) + 1 : 0;
    std::string dir = where.dir;
    char base[32];
    if (point) {
      char pdir[32];
      std::snprintf(pdir, sizeof pdir, "%04x%04x.PNT", net, node);
      dir += "/" + std::string(rnd(4) == 0 ? lower(pdir) : pdir);
      mkdirs(dir);
      std::snprintf(base, sizeof base, "%08x", pnt);
    } else {
      std::snprintf(base, sizeof base, "%04x%04x", net, node);
    }
    const bool low = rnd(5) == 0;
    Expect& ex = expect[{where.zone, where.domain, net, node, pnt}];
    const unsigned kinds = 1 + rnd(15);  // bit 0 packet, 1 flow list, 2 request list, 3 second packet
    int first_packet = -1;
    for (int k = 0; k < 4; ++k) {
      if (!(kinds & (1u << k))) continue;
      int f = static_cast<int>(rnd(4));
      // A second packet of the same flavour would overwrite the first.
      if (k == 3 && first_packet >= 0) f = (first_packet + 1 + static_cast<int>(rnd(3))) % 4;
      if (k == 0) first_packet = f;
      const bool hold = f == 1;
      std::string name;
      std::uint64_t bytes = 0;
      std::uint32_t count = 0;
      if (k == 0 || k == 3) {
        name = std::string(base) + "." + flavours[f] + "UT";
        const std::uint32_t size = 60 + rnd(4000);
        write_file(dir + "/" + (low ? lower(name) : name), std::string(size, 'p'));
        bytes = size;
        count = 1;
        ex.flags |= f == 0 ? 0x01u : f == 1 ? 0x02u : f == 2 ? 0x04u : 0x08u;
      } else if (k == 1) {
        name = std::string(base) + "." + flow_letters[f] + "LO";
        std::string text;
        const int lines = 1 + static_cast<int>(rnd(3));
        for (int j = 0; j < lines; ++j) {
          const auto& lf = listed[rnd(static_cast<std::uint32_t>(listed.size()))];
          static const char* prefixes[] = {"", "^", "#", "-"};
          text += std::string(prefixes[rnd(4)]) + lf.first + "\r\n";
          bytes += lf.second;
          ++count;
        }
        text += ";A comment line\r\n" + files_dir + "/missing.zip\r\n~" + files_dir + "/file01.zip\r\n";
        write_file(dir + "/" + (low ? lower(name) : name), text);
        ex.flags |= f == 0 ? 0x01u : f == 1 ? 0x02u : f == 2 ? 0x04u : 0x08u;
      } else {
        name = std::string(base) + ".REQ";
        const std::string text = "FILES\r\n+NEWFILES PASSWORD $2048\r\n";
        write_file(dir + "/" + (low ? lower(name) : name), text);
        bytes = text.size() + 1 + 2048;
        count = 1;
        ex.flags |= 0x10u;
        (void)hold;
      }
      ex.files += count;
      ex.total += bytes;
      if (!hold || k == 2) ex.callable += bytes;
    }
    // Files beside the mail that make no entry of their own.
    if (rnd(10) == 0) write_file(dir + "/" + base + ".BSY", "");
    if (rnd(10) == 0) write_file(dir + "/" + base + ".$$" + std::to_string(rnd(3)), std::string(4, '\0'));
    if (rnd(20) == 0) write_file(dir + "/" + base + ".XYZ", "x");
  }
  write_file(locs[0].dir + "/0001000F.XYZ", "junk");
  write_file(locs[0].dir + "/readme.txt", "junk");

  std::ofstream out(root + "/expected.txt");
  for (const auto& [k, e] : expect) {
    out << std::get<0>(k) << ' ' << std::get<2>(k) << ' ' << std::get<3>(k) << ' ' << std::get<4>(k)
        << ' ' << std::get<1>(k) << ' ' << e.files << ' ' << e.flags << ' ' << e.total << ' '
        << e.callable << '\n';
  }
  return 0;
}
