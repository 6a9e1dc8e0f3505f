// The six built-in policies, one per kind of agent task. Each call builds a new,
// independent Policy owned by the caller. Stateless and thread-safe.
//
// Network whitelists are anchored: an allowed domain or endpoint must be where the target
// starts, and a domain must end at a host boundary (a path, query, fragment, a port
// followed by one of those, or the end), so neither a URL carried in another host's query
// nor a longer host that starts with the allowed name is allowed.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "zelto/policy/model.hpp"

namespace zelto::policy {

using Whitelist = std::optional<std::vector<std::string>>;

struct PolicyTemplates {
  // Whitelist entries match only themselves (escaped). Domain entries must be host names
  // (compared lower-cased, without a trailing dot); extension and command entries must hold
  // no white space. A bad entry raises zelto::ValueError naming it. Empty entries are skipped.
  //
  // Entries are host names; absent or empty allows every http(s) host.
  static Policy web_scrape(Whitelist allowed_domains = std::nullopt);
  // Entries are extensions (with their dot, as in ".csv"); absent or empty allows any.
  static Policy file_analysis(Whitelist allowed_extensions = std::nullopt);
  // Entries are command names; absent or empty allows python3.
  static Policy code_execution(Whitelist allowed_commands = std::nullopt);
  // Entries are literal URL prefixes; an endpoint ending in "/" admits any path below it.
  static Policy api_interaction(Whitelist allowed_endpoints = std::nullopt);
  // Entries are literal host names.
  static Policy browser_web_browsing(Whitelist allowed_domains = std::nullopt,
                                     int timeout_seconds = 120);
  static Policy browser_screenshot_only(Whitelist allowed_domains = std::nullopt,
                                        int timeout_seconds = 60);

  // The six template names, in the order above.
  static const std::vector<std::string>& names();
  // Builds the template called `name` with `entries` as its whitelist (and default timeout);
  // throws zelto::LookupError for an unknown name.
  static Policy by_name(const std::string& name, Whitelist entries = std::nullopt);
};

// `text` with every pattern-special character, space and ASCII white space preceded by a
// backslash, so it matches only itself.
std::string escape_literal(const std::string& text);

// What may follow an allowed host: a path, query or fragment, a port then one of those, or
// the end of the target.
inline constexpr const char* kHostBoundary = "(?=[/?#]|:[0-9]+(?:[/?#]|$)|$)";

}  // namespace zelto::policy
