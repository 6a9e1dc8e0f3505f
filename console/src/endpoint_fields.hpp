// Reading fields of a request body for the authoring and run endpoints.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "zelto/common/errors.hpp"

namespace zelto::console::detail {

// The text field `key` of `data`, "" when absent. Any other kind of value is the client's
// mistake: zelto::ValueError (answered 400) naming the field.
inline std::string text_field(const nlohmann::json& data, const char* key) {
  const auto it = data.find(key);
  if (it == data.end()) return "";
  if (!it->is_string()) throw ValueError(std::string("Field '") + key + "' must be a text");
  return it->get<std::string>();
}

}  // namespace zelto::console::detail
