// make_nodelist_v7 TEXT OUTDIR [BASE] [FANOUT]: compiles a small text nodelist (format in
// nodelist_v6_writer.h) into BASE.NDX, BASE.DAT and SYSOP.NDX in OUTDIR; FANOUT limits
// the entries of a block, so that the trees grow deep.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/tools/nodelist_v7_writer.h"

int main(int argc, char** argv) {
  if (argc < 3 || argc > 5) {
    std::fprintf(stderr, "usage: make_nodelist_v7 TEXT OUTDIR [BASE] [FANOUT]\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "make_nodelist_v7: cannot read %s\n", argv[1]);
    return 1;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  std::string error;
  auto entries = sv::test::parse_v7_text(ss.str(), error);
  if (!error.empty()) {
    std::fprintf(stderr, "make_nodelist_v7: %s: %s\n", argv[1], error.c_str());
    return 1;
  }
  const int fan_out = argc > 4 ? std::atoi(argv[4]) : 0;
  sv::test::V7Files f = sv::test::build_v7_nodelist(entries, fan_out);
  if (!f.error.empty() || !sv::test::write_v7_nodelist(f, argv[2], argc > 3 ? argv[3] : "NODEX")) {
    std::fprintf(stderr, "make_nodelist_v7: cannot write into %s %s\n", argv[2], f.error.c_str());
    return 1;
  }
  return 0;
}
