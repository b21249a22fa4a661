#pragma once
// Compiles a small text nodelist into version-6 files (".IDX", ".DAT", "FIDOUSER.LST")
// for tests and benchmarks. It lays the bytes out on its own, without the mailer's record
// codec, so that it and the reader check each other.
//
// Input: nodelist lines "keyword,number,name,location,sysop,phone,baud,flags...":
//   Zone      a zone marker; the zone's own record is zone/zone/0
//   Region    {-1, region}
//   Host      {0, net}
//   (empty), Hub, Pvt, Hold, Down   {node, net} of the current net
//   Point     {point, -1}, after its node
// Underscores in texts become blanks; a flag "CM" sets the CM bit; baud / 300 is stored.
// Lines starting with ';' are comments. Lines starting with '!' set what a nodelist does
// not carry, for the entry last read:
//   !password TEXT     !cost COST REAL_COST     !modem TYPE     !hub NODE
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace sv::test {

struct TextNodelist {
  std::vector<std::uint8_t> idx;
  std::vector<std::uint8_t> dat;
  std::string fidouser;
  std::string error;  // empty when the text was read whole
};

namespace nl_writer {

inline std::vector<std::string> split_commas(const std::string& line) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : line) {
    if (c == ',') {
      out.push_back(cur);
      cur.clear();
    } else if (c != '\r' && c != '\n') {
      cur += c;
    }
  }
  out.push_back(cur);
  return out;
}

inline std::string blanks_for_underscores(std::string s) {
  std::replace(s.begin(), s.end(), '_', ' ');
  return s;
}

inline std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

struct Entry {
  int first = 0;   // node, -2 for a zone, the point number for a point
  int second = 0;  // net, the zone for a zone, -1 for a point
  int net = 0, node = 0, cost = 0, real_cost = 0, hub = 0, baud = 0, modem = 0, flags = 0;
  std::string name, phone, city, password, sysop, address;
};

inline void put16(std::vector<std::uint8_t>& b, std::size_t at, int v) {
  b[at] = static_cast<std::uint8_t>(v & 0xff);
  b[at + 1] = static_cast<std::uint8_t>((v >> 8) & 0xff);
}

inline void put_text(std::vector<std::uint8_t>& b, std::size_t at, std::size_t width,
                     const std::string& s, bool may_fill) {
  std::size_t n = std::min(s.size(), may_fill ? width : width - 1);
  for (std::size_t i = 0; i < n; ++i) b[at + i] = static_cast<std::uint8_t>(s[i]);
}

// "Smith, John" from "John_Smith".
inline std::string sysop_list_name(const std::string& field) {
  std::string s = blanks_for_underscores(field);
  std::size_t last = s.rfind(' ');
  if (last == std::string::npos) return s;
  return s.substr(last + 1) + ", " + s.substr(0, last);
}

}  // namespace nl_writer

// stride: bytes per data record (128 or more; the rest of each record is filled with 0xEE).
inline TextNodelist compile_text_nodelist(std::string_view text, std::size_t stride = 128) {
  using namespace nl_writer;
  TextNodelist out;
  std::vector<Entry> entries;
  int zone = 0, net = 0, node_of_boss = 0, net_of_boss = 0;
  std::istringstream in{std::string(text)};
  std::string line;
  int lineno = 0;
  while (std::getline(in, line)) {
    ++lineno;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == ';') continue;
    if (line[0] == '!') {
      if (entries.empty()) {
        out.error = "line " + std::to_string(lineno) + ": no entry before it";
        return out;
      }
      std::istringstream w(line.substr(1));
      std::string what;
      w >> what;
      Entry& e = entries.back();
      if (what == "password") w >> e.password;
      else if (what == "cost") w >> e.cost >> e.real_cost;
      else if (what == "modem") w >> e.modem;
      else if (what == "hub") w >> e.hub;
      else {
        out.error = "line " + std::to_string(lineno) + ": unknown setting " + what;
        return out;
      }
      continue;
    }
    std::vector<std::string> f = split_commas(line);
    if (f.size() < 7) {
      out.error = "line " + std::to_string(lineno) + ": fewer than 7 fields";
      return out;
    }
    std::string kw = upper(f[0]);
    int number = std::atoi(f[1].c_str());
    Entry e;
    if (kw == "ZONE") {
      zone = net = number;
      e.first = -2;
      e.second = number;
      e.net = number;
      e.node = 0;
      node_of_boss = 0;
      net_of_boss = number;
    } else if (kw == "REGION") {
      net = number;
      e.first = -1;
      e.second = number;
      e.net = number;
      e.node = 0;
      node_of_boss = 0;
      net_of_boss = number;
    } else if (kw == "HOST") {
      net = number;
      e.first = 0;
      e.second = number;
      e.net = number;
      e.node = 0;
      node_of_boss = 0;
      net_of_boss = number;
    } else if (kw == "POINT") {
      e.first = number;
      e.second = -1;
      e.net = net_of_boss;
      e.node = node_of_boss;
    } else if (kw.empty() || kw == "HUB" || kw == "PVT" || kw == "HOLD" || kw == "DOWN") {
      e.first = number;
      e.second = net;
      e.net = net;
      e.node = number;
      node_of_boss = number;
      net_of_boss = net;
    } else {
      out.error = "line " + std::to_string(lineno) + ": unknown keyword " + f[0];
      return out;
    }
    e.name = blanks_for_underscores(f[2]);
    e.city = blanks_for_underscores(f[3]);
    e.sysop = f[4];
    e.phone = f[5];
    e.baud = std::atoi(f[6].c_str()) / 300;
    for (std::size_t i = 7; i < f.size(); ++i)
      if (upper(f[i]) == "CM") e.flags |= 0x10;
    char addr[48];
    if (kw == "POINT")
      std::snprintf(addr, sizeof addr, "%d:%d/%d.%d", zone, net_of_boss, node_of_boss, number);
    else
      std::snprintf(addr, sizeof addr, "%d:%d/%d", zone, e.net, e.node);
    e.address = addr;
    entries.push_back(e);
  }

  if (stride < 128) stride = 128;
  out.idx.assign(entries.size() * 4, 0);
  out.dat.assign(entries.size() * stride, 0);
  for (std::size_t k = 0; k < entries.size(); ++k) {
    const Entry& e = entries[k];
    put16(out.idx, k * 4, e.first);
    put16(out.idx, k * 4 + 2, e.second);
    std::size_t r = k * stride;
    put16(out.dat, r + 0, e.net);
    put16(out.dat, r + 2, e.node);
    put16(out.dat, r + 4, e.cost);
    put_text(out.dat, r + 6, 34, e.name, false);
    put_text(out.dat, r + 40, 40, e.phone, false);
    put_text(out.dat, r + 80, 30, e.city, false);
    put_text(out.dat, r + 110, 8, e.password, true);
    put16(out.dat, r + 118, e.real_cost);
    put16(out.dat, r + 120, e.hub);
    out.dat[r + 122] = static_cast<std::uint8_t>(e.baud);
    out.dat[r + 123] = static_cast<std::uint8_t>(e.modem);
    put16(out.dat, r + 124, e.flags);
    for (std::size_t i = 128; i < stride; ++i) out.dat[r + i] = 0xEE;
  }

  // The sysop list: fixed-length lines, sorted without regard to case.
  std::vector<std::pair<std::string, std::string>> users;
  std::size_t addr_width = 0;
  for (const Entry& e : entries) {
    if (e.sysop.empty()) continue;
    users.emplace_back(sysop_list_name(e.sysop).substr(0, 39), e.address);
    addr_width = std::max(addr_width, e.address.size());
  }
  std::stable_sort(users.begin(), users.end(), [](const auto& a, const auto& b) {
    return upper(a.first) < upper(b.first);
  });
  for (const auto& [name, addr] : users) {
    std::string l = name;
    l.resize(40, ' ');
    l += addr;
    l.resize(40 + addr_width + 1, ' ');
    l += '\n';
    out.fidouser += l;
  }
  return out;
}

// Writes BASE.IDX, BASE.DAT and FIDOUSER.LST into dir. False when a file cannot be written.
inline bool write_text_nodelist(const TextNodelist& n, const std::string& dir,
                                const std::string& base = "NODELIST") {
  auto put = [&](const std::string& name, const void* p, std::size_t size) {
    std::ofstream f(dir + "/" + name, std::ios::binary | std::ios::trunc);
    f.write(static_cast<const char*>(p), static_cast<std::streamsize>(size));
    return static_cast<bool>(f);
  };
  return put(base + ".IDX", n.idx.data(), n.idx.size()) &&
         put(base + ".DAT", n.dat.data(), n.dat.size()) &&
         put("FIDOUSER.LST", n.fidouser.data(), n.fidouser.size());
}

}  // namespace sv::test
