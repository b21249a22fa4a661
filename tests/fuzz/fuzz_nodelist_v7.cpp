// Fuzzes the version-7 reader: the descent through an index and the records of a data
// file, by address and by name. The files are buffers that abort on any read outside
// them, so every offset, count and length the reader takes from them must have been
// checked before it is used; the descent must end.
// Input: u16 index length (little-endian), the index, the data file.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/nodelist/nodelist_v7.h"

namespace {

class Buffer final : public sv::Version7Source {
 public:
  Buffer(const std::uint8_t* p, std::size_t n) : p_(p), n_(n) {}
  std::uint64_t size() const override { return n_; }
  bool read_at(std::uint64_t off, void* out, std::size_t n) override {
    if (off > n_ || n_ - off < n) std::abort();  // a read the reader did not check
    if (n) std::memcpy(out, p_ + off, n);
    return true;
  }

 private:
  const std::uint8_t* p_;
  std::size_t n_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  std::size_t idx_len = data[0] | (data[1] << 8);
  const std::uint8_t* p = data + 2;
  std::size_t rest = size - 2;
  if (idx_len > rest) idx_len = rest;
  Buffer index(p, idx_len);
  Buffer dat(p + idx_len, rest - idx_len);

  std::vector<sv::Version7Key> keys;
  auto address = [&](int z, int n, int d, int pt) {
    sv::Version7Key k;
    k.zone = static_cast<std::int16_t>(z);
    k.net = static_cast<std::int16_t>(n);
    k.node = static_cast<std::int16_t>(d);
    k.point = static_cast<std::int16_t>(pt);
    keys.push_back(k);
  };
  address(2, 241, 5, 0);
  address(2, 241, 5, 3);
  address(0, 0, 0, 0);
  // Keys the index itself holds, so that matches happen.
  for (std::size_t at = 512 + 16; at + 8 <= idx_len && keys.size() < 8; at += 97) {
    auto w = [&](std::size_t i) { return static_cast<std::int16_t>(p[at + i] | p[at + i + 1] << 8); };
    address(w(0), w(2), w(4), w(6));
  }
  for (const char* name : {"Smith, Ann", "Bob", "", "Doe, J"}) {
    sv::Version7Key k;
    k.by_name = true;
    k.name = name;
    keys.push_back(k);
  }
  for (const sv::Version7Key& k : keys) {
    sv::Version7Result r = sv::version7_search(index, dat, k);
    if (r.failure != sv::Version7Failure::kNone && !r.matches.empty()) std::abort();  // a partial result kept
    for (const sv::Version7Record& m : r.matches) {
      if (m.sysop.size() > sv::Version7Record::kSysopMax || m.system.size() > sv::Version7Record::kSystemMax ||
          m.phone.size() > sv::Version7Record::kPhoneMax || m.city.size() > sv::Version7Record::kCityMax ||
          m.password.size() > sv::Version7Record::kPasswordMax)
        std::abort();
    }
  }
  // Records anywhere in the data file.
  for (std::uint64_t off = 0; off < rest - idx_len + 2 && off < 4096; off += 13) {
    sv::Version7Failure why = sv::Version7Failure::kNone;
    sv::version7_read_record(dat, off, why);
  }
  return 0;
}
