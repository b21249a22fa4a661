/*
 * Completes one set of request limits from another, field by field; values already given in the
 * destination win.
 */
#include "core/config/request_limits.h"

namespace sv {

void inherit_limits(RequestLimits& dest, const RequestLimits& src) {
  auto num = [](auto& d, const auto& s) {
    // Zero counts as given and stays. If the source is -1 too, the field remains unset.
    if (d == -1) d = s;
  };
  num(dest.max_time, src.max_time);
  num(dest.max_bytes, src.max_bytes);
  num(dest.max_requests, src.max_requests);
  num(dest.max_time2, src.max_time2);
  num(dest.max_bytes2, src.max_bytes2);
  num(dest.max_requests2, src.max_requests2);
  num(dest.security, src.security);
  auto text = [](auto& d, const auto& s) {
    if (!d) d = s;
  };
  text(dest.avail, src.avail);
  text(dest.req_list, src.req_list);
  text(dest.about, src.about);
  text(dest.template_file, src.template_file);
  text(dest.inbound_dir, src.inbound_dir);
}

}  // namespace sv
