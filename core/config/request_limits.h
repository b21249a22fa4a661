#pragma once
// File-request limits: normal, Known, Prot, and the copy that applies to a session.
#include <cstdint>
#include <string>
#include <optional>

namespace sv {

struct RequestLimits {
  // -1 marks a number as not given (Known and Prot inherit it).
  std::int16_t max_time = 0;
  std::int32_t max_bytes = 0;
  std::int16_t max_requests = 0;
  std::int32_t max_time2 = 0;
  std::int32_t max_bytes2 = 0;
  std::int16_t max_requests2 = 0;
  std::int16_t security = 0;
  // Unset texts inherit too.
  std::optional<std::string> avail;
  std::optional<std::string> req_list;
  std::optional<std::string> about;
  std::optional<std::string> template_file;
  std::optional<std::string> inbound_dir;

  void mark_numbers_unset() {
    max_time = max_requests = max_requests2 = security = -1;
    max_time2 = max_bytes = max_bytes2 = -1;
  }
};

// Fills every unset field of dest from src.
void inherit_limits(RequestLimits& dest, const RequestLimits& src);

}  // namespace sv
