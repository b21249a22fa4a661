#pragma once
// A nodelist for session tests and tools: the listed nodes by zone:net/node.point, each
// with its session password ("" for none), answered through the lookup hook.
#include <cstdio>
#include <map>
#include <string>

#include "core/context.h"

namespace sv::test {

inline std::string node_key(const NetAddress& a) {
  char k[64];
  std::snprintf(k, sizeof k, "%d:%d/%d.%d", a.zone, a.net, a.node, a.point);
  return k;
}

// The map must outlive the context's lookups.
inline void install_fake_nodelist(Context& ctx, const std::map<std::string, std::string>& listed) {
  ctx.nodelist.find_node_by_address = [&listed](Context& c, NetAddress& a, int) {
    auto it = listed.find(node_key(a));
    if (it == listed.end()) return 0;
    c.nodelist.current_node = NodeRecord{};
    c.nodelist.current_node.net = a.net;
    c.nodelist.current_node.node = a.node;
    c.nodelist.current_node.password = it->second;
    return 1;
  };
}

}  // namespace sv::test
