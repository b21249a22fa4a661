// Writes core/lang/message_ids.h and core/lang/message_conversions.h from the delivered language
// source: make_message_ids svutil/lang/english.txt core/lang
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "svutil/language_compiler.h"

// Builds both headers in memory from a single read of the source and writes them only when both
// exist, so a source that fails to compile leaves the old headers as they were.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: make_message_ids language_source output_directory\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  const auto ids = sv::message_ids_header(s.str());
  const auto conv = sv::message_conversions_header(s.str());
  // A source that could not be opened is caught only here, through !in; until then it passes as
  // empty text.
  if (!in || !ids || !conv) {
    std::fprintf(stderr, "%s: does not compile, or a message lacks its \"@number Name\" comment\n", argv[1]);
    return 1;
  }
  const std::string dir = argv[2];
  for (const auto& [name, text] : {std::pair{"/message_ids.h", *ids}, std::pair{"/message_conversions.h", *conv}}) {
    std::ofstream out(dir + name, std::ios::binary | std::ios::trunc);
    out << text;
    // Flushing brings out write errors while they can still change the exit code. If the second
    // header fails, the first has already been replaced.
    if (!out.flush()) {
      std::fprintf(stderr, "cannot write %s%s\n", dir.c_str(), name);
      return 1;
    }
  }
  return 0;
}
