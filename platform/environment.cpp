/*
 * Holds NAME=value pairs in a sorted map: both factories fill it through put, and for_child joins
 * the pairs back into words in name order. Changes stay in the object and do not reach the process
 * environment.
 */
#include "platform/environment.h"

extern char** environ;

namespace sv {

Environment Environment::from_process() {
  Environment e;
  for (char** p = environ; p && *p; ++p) e.put(*p);
  return e;
}

Environment Environment::from_list(const std::vector<std::string>& entries) {
  Environment e;
  for (const auto& s : entries) e.put(s);
  return e;
}

std::optional<std::string> Environment::get(const std::string& name) const {
  auto it = vars_.find(name);
  if (it == vars_.end()) return std::nullopt;
  return it->second;
}

void Environment::set(const std::string& name, const std::string& value) { vars_[name] = value; }

bool Environment::put(const std::string& assignment) {
  auto eq = assignment.find('=');
  if (eq == std::string::npos) return false;
  // Split at the first '=', so "A=b=c" stores "b=c" under A; a repeated name keeps its last value.
  vars_[assignment.substr(0, eq)] = assignment.substr(eq + 1);
  return true;
}

void Environment::unset(const std::string& name) { vars_.erase(name); }

std::vector<std::string> Environment::for_child() const {
  std::vector<std::string> out;
  out.reserve(vars_.size());
  for (const auto& [k, v] : vars_) out.push_back(k + "=" + v);
  return out;
}

}  // namespace sv
