// How the launcher shows one policy rule on a terminal: action, category and pattern in
// columns, then the rule's own words. Used by `policy details` and `policy generate`.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace zelto::cli {

template <typename Json>
std::string rule_line(const Json& rule) {
  auto padded = [](std::string text, std::size_t width) {
    if (text.size() < width) text.append(width - text.size(), ' ');
    return text;
  };
  std::string line = "  " + padded(rule.value("action", ""), 6) + " " +
                     padded(rule.value("category", ""), 12) + " " + rule.value("pattern", "");
  const std::string text = rule.value("text", "");
  if (!text.empty()) line += "  (" + text + ")";
  if (!rule.value("enabled", true)) line += "  [off]";
  return line;
}

}  // namespace zelto::cli
