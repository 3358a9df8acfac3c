#pragma once
// The reference backend's project global parameters: one store per project,
// each key with its own id and value. What the agent writes (PUT .../update)
// is what a later read (GET .../project/{id}/key/{key}) answers, and what the
// record file shows under "globalParams". Not locked: its owner guards it.

#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <string>

namespace korvane::devbackend {

struct GlobalParam {
  int id = 0;
  nlohmann::ordered_json value;
};

class GlobalParamStore {
 public:
  /// Sets the value of (project, key); a new key takes `next_id` (and
  /// advances it). Returns the parameter's id.
  int put(const std::string& project_id, const std::string& key, nlohmann::ordered_json value, int& next_id);
  std::optional<GlobalParam> find(const std::string& project_id, const std::string& key) const;
  /// {"<project>": {"<key>": {"id", "value"}}}, projects and keys in order.
  nlohmann::ordered_json to_json() const;

 private:
  std::map<std::string, std::map<std::string, GlobalParam>> projects_;
};

}  // namespace korvane::devbackend
