/*
 * Keeps each project's parameters in nested maps: writing creates whatever level is missing, while
 * reading looks up both levels without inserting and hands back a copy.
 */
#include "devbackend/global_params.hpp"

namespace korvane::devbackend {

int GlobalParamStore::put(const std::string& project_id, const std::string& key, nlohmann::ordered_json value,
                          int& next_id) {
  GlobalParam& p = projects_[project_id][key];
  // Id 0 marks an entry just created by the line above, so next_id must start above 0. With
  // next_id 5 a new key gets 5, and later puts keep it.
  if (p.id == 0) p.id = next_id++;
  p.value = std::move(value);
  return p.id;
}

std::optional<GlobalParam> GlobalParamStore::find(const std::string& project_id, const std::string& key) const {
  const auto project = projects_.find(project_id);
  if (project == projects_.end()) return std::nullopt;
  const auto param = project->second.find(key);
  if (param == project->second.end()) return std::nullopt;
  return param->second;
}

nlohmann::ordered_json GlobalParamStore::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [project, params] : projects_) {
    nlohmann::ordered_json keys = nlohmann::ordered_json::object();
    for (const auto& [key, param] : params) keys[key] = {{"id", param.id}, {"value", param.value}};
    out[project] = std::move(keys);
  }
  return out;
}

}  // namespace korvane::devbackend
