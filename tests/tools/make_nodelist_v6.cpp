// make_nodelist_v6 TEXT OUTDIR [BASE] [STRIDE]: compiles a small text nodelist (format in
// nodelist_v6_writer.h) into BASE.IDX, BASE.DAT and FIDOUSER.LST in OUTDIR.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/tools/nodelist_v6_writer.h"

// Reads the whole text, compiles it in memory and writes the three files only if no line was
// rejected, so a bad line leaves existing output untouched. Usage errors return 2, failures 1.
int main(int argc, char** argv) {
  if (argc < 3 || argc > 5) {
    std::fprintf(stderr, "usage: make_nodelist_v6 TEXT OUTDIR [BASE] [STRIDE]\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "make_nodelist_v6: cannot read %s\n", argv[1]);
    return 1;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  std::string base = argc > 3 ? argv[3] : "NODELIST";
  // Text that is not a number gives 0, and the compiler raises strides under 128 to 128. With 200,
  // each record ends in 72 filler bytes.
  std::size_t stride = argc > 4 ? static_cast<std::size_t>(std::strtoul(argv[4], nullptr, 10)) : 128;
  sv::test::TextNodelist n = sv::test::compile_text_nodelist(ss.str(), stride);
  // An empty input is no error: it yields three empty files.
  if (!n.error.empty()) {
    std::fprintf(stderr, "make_nodelist_v6: %s: %s\n", argv[1], n.error.c_str());
    return 1;
  }
  if (!sv::test::write_text_nodelist(n, argv[2], base)) {
    std::fprintf(stderr, "make_nodelist_v6: cannot write into %s\n", argv[2]);
    return 1;
  }
  return 0;
}
