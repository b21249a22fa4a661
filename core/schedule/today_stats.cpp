#include "core/schedule/today_stats.h"

namespace sv {

namespace {

// Zone, net, node, point, then the slot of the domain, which is never stored.
void put_address(LeWriter& w, const NetAddress& a) {
  w.i16(a.zone);
  w.i16(a.net);
  w.i16(a.node);
  w.i16(a.point);
  w.zeros(4);
}

NetAddress get_address(LeReader& r) {
  NetAddress a;
  a.zone = r.i16();
  a.net = r.i16();
  a.node = r.i16();
  a.point = r.i16();
  r.skip(4);
  return a;
}

}  // namespace

void encode_today_stats(LeWriter& w, const TodayStats& s) {
  w.i16(s.unused0);
  w.i16(s.bbs_calls);
  w.i16(s.mail_sessions_in);
  w.i16(s.calls_out);
  w.i16(s.good_calls_out);
  w.i16(s.files_in);
  w.i16(s.files_out);
  w.i16(s.last_kind);
  put_address(w, s.last_address);
  w.bytes(s.reserved.data(), s.reserved.size());
  w.i32(s.last_session_seconds);
  put_address(w, s.next_call_address);
  w.bytes(s.reserved2.data(), s.reserved2.size());
  w.i32(s.cost_total);
  w.i32(s.bytes_in);
  w.i32(s.seconds_in);
  w.i32(s.extra_in);
  w.i32(s.bytes_out);
  w.i32(s.seconds_out);
  w.i32(s.extra_out);
  w.i32(s.day_stamp);
  w.i16(s.faxes_in);
}

std::vector<std::uint8_t> encode_today_stats(const TodayStats& s) {
  LeWriter w(TodayStats::kSize);
  encode_today_stats(w, s);
  return w.take();
}

std::optional<TodayStats> decode_today_stats(LeReader& r) {
  if (r.remaining() < TodayStats::kSize) return std::nullopt;
  TodayStats s;
  s.unused0 = r.i16();
  s.bbs_calls = r.i16();
  s.mail_sessions_in = r.i16();
  s.calls_out = r.i16();
  s.good_calls_out = r.i16();
  s.files_in = r.i16();
  s.files_out = r.i16();
  s.last_kind = r.i16();
  s.last_address = get_address(r);
  r.bytes(s.reserved.data(), s.reserved.size());
  s.last_session_seconds = r.i32();
  s.next_call_address = get_address(r);
  r.bytes(s.reserved2.data(), s.reserved2.size());
  s.cost_total = r.i32();
  s.bytes_in = r.i32();
  s.seconds_in = r.i32();
  s.extra_in = r.i32();
  s.bytes_out = r.i32();
  s.seconds_out = r.i32();
  s.extra_out = r.i32();
  s.day_stamp = r.i32();
  s.faxes_in = r.i16();
  if (!r.ok()) return std::nullopt;
  return s;
}

std::optional<TodayStats> decode_today_stats(const std::uint8_t* data, std::size_t size) {
  LeReader r(data, size);
  return decode_today_stats(r);
}

}  // namespace sv
