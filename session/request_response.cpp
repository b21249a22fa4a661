#include "session/request_response.h"


#include <array>
#include <cerrno>
#include <cstdio>

#include "core/context.h"
#include "core/file_helpers.h"
#include "core/lang/message_ids.h"
#include "core/log/log.h"
#include "core/text.h"
#include "platform/dir_list.h"
#include "platform/dos_path.h"
#include "platform/fd_io.h"
#include "platform/file_ops.h"
#include "platform/le_record.h"
#include "session/packet_header.h"
#include "session/session.h"

namespace sv {

namespace {

constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// A template line is read up to this many characters.
constexpr std::size_t kTemplateLine = 254;
// How deep the output of status and line keywords is processed again: a defined text
// that names the status keyword itself stops here instead of running on.
constexpr int kMaxDepth = 4;

enum Keyword { kText, kDate, kTime, kSorv, kMyNode, kSystem, kSysop, kYrNode, kRequest, kStatus, kAbort, kExit, kLine };

struct KeywordRow {
  const char* word;
  std::size_t compared;
};
// In the order they are looked for: the first that matches over its compared characters.
constexpr std::array<KeywordRow, 13> kKeywords{{{"text", 4}, {"date", 4}, {"time", 4}, {"sorv", 4},
                                                {"mynode", 6}, {"system", 6}, {"sysop", 5}, {"yrnode", 6},
                                                {"request", 7}, {"status", 6}, {"abort", 5}, {"exit", 4},
                                                {"line", 4}}};

int keyword_at(std::string_view s, std::size_t& length) {
  std::size_t word = 0;
  while (word < s.size() && ((s[word] | 0x20) >= 'a' && (s[word] | 0x20) <= 'z')) ++word;
  for (std::size_t k = 0; k < kKeywords.size(); ++k) {
    const KeywordRow& r = kKeywords[k];
    if (s.size() < r.compared || !iequal(s.substr(0, r.compared), std::string_view(r.word, r.compared))) continue;
    length = word < r.compared ? r.compared : word;
    return static_cast<int>(k);
  }
  return -1;
}

std::string_view blanks_skipped(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

// A number at the front of s (s moves behind it and its blanks); nullopt without one.
std::optional<int> number_at(std::string_view& s) {
  s = blanks_skipped(s);
  std::size_t n = 0;
  int v = 0;
  while (n < s.size() && s[n] >= '0' && s[n] <= '9' && n < 6) v = v * 10 + (s[n++] - '0');
  if (n == 0) return std::nullopt;
  s.remove_prefix(n);
  s = blanks_skipped(s);
  return v;
}

enum class LineEnd { output, dropped, exit, abort };

struct Expander {
  const ResponseFields& f;
  int status;
  std::array<std::string, 10> texts{};

  // Builds the output of one piece of template text into out. Only template text is
  // ever looked at for keywords: what a keyword puts in (the remote's request above all)
  // goes to the output as it stands.
  LineEnd expand(std::string_view s, std::string& out, int depth) {
    while (!s.empty()) {
      const std::size_t pct = s.find('%');
      out.append(s.substr(0, pct));
      if (pct == std::string_view::npos) break;
      s.remove_prefix(pct + 1);
      if (!s.empty() && s.front() == ';') break;  // the rest of the line is a comment
      std::size_t len = 0;
      const int k = keyword_at(s, len);
      if (k < 0) {
        out += '%';
        continue;
      }
      s.remove_prefix(len);
      char buf[64];
      switch (k) {
        case kText: {
          const auto n = number_at(s);
          if (!n || *n < 1 || *n > 9 || s.empty()) return LineEnd::dropped;
          texts[static_cast<std::size_t>(*n)] = std::string(s);
          return LineEnd::dropped;
        }
        case kDate:
          std::snprintf(buf, sizeof buf, "%2d-%3s-%02d", f.now.tm_mday, kMonths[(f.now.tm_mon % 12 + 12) % 12],
                        f.now.tm_year);
          out += buf;
          break;
        case kTime:
          std::snprintf(buf, sizeof buf, "%2d:%02d", f.now.tm_hour, f.now.tm_min);
          out += buf;
          break;
        case kSorv: out += f.version; break;
        case kMyNode: out += f.my_node; break;
        case kSystem: out += f.system; break;
        case kSysop: out += f.sysop; break;
        case kYrNode: out += f.your_node; break;
        case kRequest: out += f.request; break;
        case kStatus: {
          const std::string again = (status >= 1 && status <= 9 ? texts[static_cast<std::size_t>(status)] : "") +
                                    std::string(s);
          if (depth >= kMaxDepth) {
            out += again;
            return LineEnd::output;
          }
          return expand(again, out, depth + 1);
        }
        case kAbort:
        case kExit: {
          const auto n = number_at(s);
          if (n && *n != status) return LineEnd::dropped;
          return k == kAbort ? LineEnd::abort : LineEnd::exit;
        }
        case kLine: {
          const auto n = number_at(s);
          if (!n || *n != status) return LineEnd::dropped;
          if (depth >= kMaxDepth) {
            out += std::string(s);
            return LineEnd::output;
          }
          return expand(s, out, depth + 1);
        }
      }
    }
    return LineEnd::output;
  }
};

}  // namespace

std::optional<std::string> expand_response_template(std::string_view template_text, const ResponseFields& f,
                                                    int status) {
  Expander x{f, status};
  std::string response;
  while (!template_text.empty()) {
    const std::size_t nl = template_text.find('\n');
    std::string_view line = template_text.substr(0, nl);
    template_text = nl == std::string_view::npos ? std::string_view() : template_text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > kTemplateLine) line = line.substr(0, kTemplateLine);
    if (line.size() >= 2 && line[0] == '%' && line[1] == ';') continue;
    std::string out;
    switch (x.expand(line, out, 0)) {
      case LineEnd::abort: return std::nullopt;
      case LineEnd::exit: return response;
      case LineEnd::dropped: break;
      case LineEnd::output:
        response += out;
        response += "\r\n";
        break;
    }
  }
  return response;
}

std::vector<std::uint8_t> response_packet_head(const ResponsePacketFields& f) {
  // The packet header in its point form (type 2.2), domains left empty.
  PacketHeader h;
  h.orig_node = static_cast<std::uint16_t>(f.from.node);
  h.dest_node = static_cast<std::uint16_t>(f.to.node);
  h.orig_net = static_cast<std::uint16_t>(f.from.net);
  h.dest_net = static_cast<std::uint16_t>(f.to.net);
  h.orig_zone = static_cast<std::uint16_t>(f.from.zone);
  h.dest_zone = static_cast<std::uint16_t>(f.to.zone);
  h.set_point_form(static_cast<std::uint16_t>(f.from.point), static_cast<std::uint16_t>(f.to.point), "", "");
  h.set_password(f.password);
  LeWriter w;
  const auto header = h.encode();
  w.bytes(header.data(), header.size());
  // The packed message: type, addresses, attribute private and kill-sent, cost.
  w.u16(2);
  w.i16(f.from.node);
  w.i16(f.to.node);
  w.i16(f.from.net);
  w.i16(f.to.net);
  w.u16(0x81);
  w.u16(0);
  char date[32];
  std::snprintf(date, sizeof date, "%02d %3.3s %02d  %02d:%02d:%02d", f.now.tm_mday,
                kMonths[(f.now.tm_mon % 12 + 12) % 12], f.now.tm_year % 100, f.now.tm_hour, f.now.tm_min,
                f.now.tm_sec);
  const auto cstr = [&w](std::string_view s) {
    w.bytes(s.data(), s.size());
    w.u8(0);
  };
  cstr(date);
  cstr("Sysop");
  cstr(f.sysop);
  cstr("Response to File Request");
  std::string text;
  char kludge[96];
  if (f.from.zone != f.to.zone) {
    std::snprintf(kludge, sizeof kludge, "\x01INTL %d:%d/%d %d:%d/%d\r", f.to.zone, f.to.net, f.to.node, f.from.zone,
                  f.from.net, f.from.node);
    text += kludge;
  }
  if (f.from.point) {
    std::snprintf(kludge, sizeof kludge, "\x01" "FMPT %d\r", f.from.point);
    text += kludge;
  }
  if (f.to.point) {
    std::snprintf(kludge, sizeof kludge, "\x01TOPT %d\r", f.to.point);
    text += kludge;
  }
  text += "\r\n\r\n";
  w.bytes(text.data(), text.size());
  return w.data();
}

std::vector<std::uint8_t> response_packet_tail() {
  return {'\r', '\n', '\r', '\n', 0, 0, 0};
}

namespace {

// A file of ours made anew: an old one of the name goes first, and the new one is created
// exclusively, never through a link that someone left at the name.
int create_fresh(const std::string& native) {
  remove_native_file(native);
  return open_create_exclusive(native, 0644);
}

// Responses of this task are made in a directory of the task's own in the current
// directory, so two tasks answering at once never write each other's response; the file
// keeps the name the remote is sent.
std::optional<std::string> response_dir(Context& ctx) {
  const std::string dir = format("SvRsp.%02x", static_cast<unsigned>(ctx.run.task_number) & 0xffu);
  if (!ensure_private_dir(dir)) return std::nullopt;
  return dir + "/";
}

}  // namespace

std::string write_request_response(Context& ctx, Session& s, const std::string& request_text, int status) {
  const Settings& st = ctx.settings;
  const auto& templ = ctx.run.session_limits.template_file;
  if (!templ) return {};
  std::string request = request_text;
  // A Bark request names its file first; the rest is its time and password.
  if (s.request_kind == 2) request = request.substr(0, request.find(' '));

  const auto path = find_existing(*templ);
  const auto text = path ? read_list_file(*path) : std::nullopt;
  if (!text) {
    report_file_error(ctx, ctx.msg(msg::kOpen), *templ);
    return {};
  }
  const int aka = ctx.run.presented_aka >= 0 && static_cast<std::size_t>(ctx.run.presented_aka) < st.own_addresses.size()
                      ? ctx.run.presented_aka
                      : 0;
  const NetAddress me = st.own_addresses[static_cast<std::size_t>(aka)];
  ResponseFields f;
  f.now = ctx.clock.local_time();
  f.version = ctx.run.version_text;
  f.my_node = format_address(ctx, me);
  f.system = st.system.value_or("");
  f.sysop = st.sysop.value_or("");
  f.your_node = format_address(ctx, s.remote_address);
  f.request = request;
  const auto response = expand_response_template(*text, f, status);
  if (!response) return {};

  std::vector<std::uint8_t> bytes;
  std::string name;
  if (st.pkt_rsp) {
    if (!st.flags) return {};
    std::string pkt = make_packet_name(ctx);
    const std::string task = format("%02x", static_cast<unsigned>(ctx.run.task_number) & 0xffu);
    pkt.replace(0, 2, task);
    name = path_for_create(*st.flags + pkt);
    ResponsePacketFields p;
    p.from = me;
    p.to = s.remote_address;
    // A point of our private net is reached as a point of our boss.
    if (p.to.net == st.private_net && p.to.zone == st.boss.zone && p.to.point == 0 && st.private_net > 0) {
      p.to.point = p.to.node;
      p.to.net = st.boss.net;
      p.to.node = st.boss.node;
    }
    p.password = s.session_password.value_or("");
    p.sysop = st.sysop.value_or("");
    p.now = f.now;
    bytes = response_packet_head(p);
    bytes.insert(bytes.end(), response->begin(), response->end());
    const auto tail = response_packet_tail();
    bytes.insert(bytes.end(), tail.begin(), tail.end());
  } else {
    const auto dir = response_dir(ctx);
    if (!dir) {
      report_file_error(ctx, ctx.msg(msg::kOpen), "SvRsp");
      return {};
    }
    name = *dir + (me.point != 0 ? format("%08hx.RSP", static_cast<unsigned short>(me.point))
                                 : make_outbound_name(me) + ".RSP");
    bytes.assign(response->begin(), response->end());
  }
  const int fd = create_fresh(name);
  if (fd < 0) {
    report_file_error(ctx, ctx.msg(msg::kOpen), name);
    return {};
  }
  const bool ok = write_all(fd, bytes.data(), bytes.size());
  if (!close_checked(fd) || !ok) {
    report_file_error(ctx, ctx.msg(msg::kWrite), name);
    remove_native_file(name);
    return {};
  }
  return name;
}

}  // namespace sv
