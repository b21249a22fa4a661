#pragma once
// Network addresses: zone:net/node.point@domain.
#include <cstdint>

namespace sv {

struct NetAddress {
  std::int16_t zone = 0;
  std::int16_t net = 0;
  std::int16_t node = 0;
  std::int16_t point = 0;
  // Always a name held in the domain table, or null: two addresses are in one domain
  // exactly when these pointers are equal.
  const char* domain = nullptr;
};

inline bool same_address(const NetAddress& a, const NetAddress& b) {
  return a.zone == b.zone && a.net == b.net && a.node == b.node && a.point == b.point &&
         a.domain == b.domain;
}

}  // namespace sv
