#pragma once
// The environment as the mailer sees it: a snapshot taken at start, changed only through
// this object, and handed whole to every program the mailer starts.
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace sv {

class Environment {
 public:
  Environment() = default;
  // Snapshot of the process environment.
  static Environment from_process();
  // From NAME=value words (tests).
  static Environment from_list(const std::vector<std::string>& entries);

  std::optional<std::string> get(const std::string& name) const;
  void set(const std::string& name, const std::string& value);
  // Takes a NAME=value word; false when it holds no '='.
  bool put(const std::string& assignment);
  void unset(const std::string& name);
  // NAME=value words in a stable order, for a child's environment.
  std::vector<std::string> for_child() const;

 private:
  std::map<std::string, std::string> vars_;
};

}  // namespace sv
