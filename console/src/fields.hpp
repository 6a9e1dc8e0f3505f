// Reading fields of a JSON request body, the same way on every route.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "zelto/common/errors.hpp"

namespace zelto::console {

// The text field `key` of `data`, `fallback` when absent. Any other kind of value is the
// client's mistake: zelto::ValueError (answered 400) naming the field.
inline std::string text_field(const nlohmann::json& data, const char* key,
                              const char* fallback = "") {
  const auto it = data.find(key);
  if (it == data.end()) return fallback;
  if (!it->is_string()) {
    throw ValueError(std::string("Field '") + key + "' must be a text, not " + it->type_name());
  }
  return it->get<std::string>();
}

// The true/false field `key` of `data`, false when absent; any other value is a ValueError.
inline bool bool_field(const nlohmann::json& data, const char* key) {
  const auto it = data.find(key);
  if (it == data.end()) return false;
  if (!it->is_boolean()) {
    throw ValueError(std::string("Field '") + key + "' must be true or false, not " +
                     it->type_name());
  }
  return it->get<bool>();
}

}  // namespace zelto::console
