// Fuzzes the version-6 nodelist reader through its files: the input is cut into an index,
// a data file and a sysop list, which the lookups then read.
// Input: u16 index length, u16 data length (little-endian), index, data, sysop list.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/nodelist/nodelist_v6.h"
#include "platform/clock.h"
#include "platform/console_out.h"
#include "platform/environment.h"
#include "platform/process.h"

namespace {

// The directory is made on the first call and kept for the process, so later inputs reuse the same
// path. It comes back without a trailing separator, which callers add themselves.
const std::string& work_dir() {
  static const std::string dir = [] {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/fuzz_nl6.XXXXXX";
    // mkdtemp writes the chosen name over the X's in place, so it needs a writable, NUL-terminated
    // copy of the template.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data())) std::abort();
    return std::string(buf.data());
  }();
  return dir;
}

// Opening with "wb" truncates, so nothing of the previous input survives in the file; a zero
// length still leaves an empty file.
void put(const std::string& name, const std::uint8_t* p, std::size_t n) {
  std::FILE* f = std::fopen((work_dir() + "/" + name).c_str(), "wb");
  if (!f) std::abort();
  if (n) std::fwrite(p, 1, n, f);
  std::fclose(f);
}

sv::NetAddress addr(int zone, int net, int node, int point) {
  return sv::NetAddress{static_cast<std::int16_t>(zone), static_cast<std::int16_t>(net),
                        static_cast<std::int16_t>(node), static_cast<std::int16_t>(point), nullptr};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  std::size_t idx_len = data[0] | (data[1] << 8);
  std::size_t dat_len = data[2] | (data[3] << 8);
  const std::uint8_t* p = data + 4;
  std::size_t rest = size - 4;
  // Each length is cut to what remains before the next part is placed, so no part runs past the
  // input. With 10 bytes, an index length of 4 and a data length of 300, the index takes 4, the
  // data file 2 and the sysop list 0.
  if (idx_len > rest) idx_len = rest;
  rest -= idx_len;
  if (dat_len > rest) dat_len = rest;
  rest -= dat_len;
  put("NODELIST.IDX", p, idx_len);
  put("NODELIST.DAT", p + idx_len, dat_len);
  put("FIDOUSER.LST", p + idx_len + dat_len, rest);

  sv::FakeClock clock;
  sv::Environment env = sv::Environment::from_list({});
  sv::FakeProcessRunner runner;
  sv::MemoryConsoleOut out;
  sv::Context ctx(clock, env, runner, out);
  ctx.settings.nodelist = work_dir() + "\\";
  ctx.settings.nodelist_base = "NODELIST";
  ctx.settings.own_addresses[0] = addr(2, 241, 1, 0);
  ctx.settings.real_address = ctx.settings.own_addresses[0];
  ctx.settings.boss = addr(2, 241, 0, 0);

  // Addresses the index itself names, so that matches happen, and a few fixed ones.
  std::vector<sv::NetAddress> wanted = {addr(2, 241, 5, 0), addr(2, 241, 5, 3), addr(2, 241, 0, 0),
                                        addr(0, 1, 0, 0), addr(-1, -1, -1, 0)};
  // Decoded from the same bytes that went into NODELIST.IDX, so these keys are ones the lookups
  // can meet in the file.
  auto entries = sv::decode_version6_index(p, idx_len);
  for (std::size_t i = 0; i < entries.size() && i < 8; ++i) {
    wanted.push_back(addr(0, entries[i].net, entries[i].node, 0));
    // The low three bits of the node serve as a point from 0 to 7: node 13 asks for point 5.
    wanted.push_back(addr(2, entries[i].net, entries[i].node, entries[i].node & 7));
  }
  for (sv::NetAddress a : wanted) sv::nodelist_lookup(ctx, a, 1);
  // The tables answer as the walk does.
  const sv::Version6Hash hash = sv::build_version6_hash(entries);
  // At most 64 entries, each under two zones and three points, so up to 384 comparisons per input.
  for (std::size_t i = 0; i < entries.size() && i < 64; ++i) {
    for (int zone : {0, 2}) {
      for (int point : {0, 1, entries[i].node & 7}) {
        sv::NetAddress a = addr(zone, entries[i].net, entries[i].node, point);
        sv::IndexMatch walk = sv::search_version6_index(entries, a);
        sv::IndexMatch table = sv::find_in_version6_hash(hash, entries, a);
        // Ordinal and zone are compared only when both searches found something; after a miss they
        // don't count.
        if (walk.found != table.found || (walk.found && (walk.ordinal != table.ordinal || walk.zone != table.zone)))
          std::abort();
      }
    }
  }

  const std::uint8_t* list = p + idx_len + dat_len;
  // Up to 12 bytes from the head of the sysop list serve as a name, so a search can hit; it may be
  // empty or hold NULs.
  std::string from_list(reinterpret_cast<const char*>(list), rest < 12 ? rest : 12);
  for (const std::string& name : {std::string("John Smith"), std::string("a"), from_list}) {
    sv::NetAddress got;
    sv::fidouser_find_sysop(ctx, name, got);
  }
  return 0;
}
