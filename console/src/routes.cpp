/*
 * Resolves an HTTP method and path to a row of the console's route table, taking the first row in
 * table order whose method and path both fit. Exact rows compare the whole path. The two
 * policy-name rows, GET and DELETE on the same "/api/policy/" prefix, also hand back the
 * percent-decoded name taken from the path. The name is written only for the row that is returned,
 * so the caller's string is left untouched when nothing matches.
 */
#include "routes.hpp"

#include "zelto/common/text.hpp"

namespace zelto::console {
namespace {

// Its length is cut from the end of the path to find where the name stops.
constexpr std::string_view kDetailsSuffix = "/details";

using M = PathMatch;
using B = BodyKind;

// In the order requests are matched: the first row whose method and path match wins.
constexpr Route kRoutes[] = {
    {"GET", "/", M::EXACT, false, B::NONE, handle_page},
    {"GET", "/index.html", M::EXACT, false, B::NONE, handle_page},
    {"GET", "/api/status", M::EXACT, true, B::NONE, handle_status},
    {"GET", "/api/history", M::EXACT, true, B::NONE, handle_history},
    {"GET", "/api/policies", M::EXACT, true, B::NONE, handle_policies_list},
    {"GET", "/api/run/status", M::EXACT, true, B::NONE, handle_run_status},
    {"GET", "/api/runs", M::EXACT, true, B::NONE, handle_runs},
    {"GET", "/api/colony/policies", M::EXACT, true, B::NONE, handle_colony_policies},
    {"GET", "/api/policy/", M::PREFIX_SUFFIX, true, B::NONE, handle_policy_details},
    {"POST", "/api/scan/url", M::EXACT, true, B::JSON, handle_scan_url},
    {"POST", "/api/scan/cmd", M::EXACT, true, B::JSON, handle_scan_cmd},
    {"POST", "/api/scan/file", M::EXACT, true, B::MULTIPART, handle_file_upload},
    {"POST", "/api/policy/generate", M::EXACT, true, B::JSON, handle_policy_generate},
    {"POST", "/api/policy/save", M::EXACT, true, B::JSON, handle_policy_save},
    {"POST", "/api/colony/policy/publish", M::EXACT, true, B::JSON, handle_colony_publish},
    {"POST", "/api/colony/policy/fetch", M::EXACT, true, B::JSON, handle_colony_fetch},
    {"POST", "/api/history/clear", M::EXACT, true, B::NONE, handle_history_clear},
    {"POST", "/api/run/start", M::EXACT, true, B::JSON, handle_run_start},
    {"POST", "/api/run/action", M::EXACT, true, B::JSON, handle_run_action},
    {"POST", "/api/feedback", M::EXACT, true, B::JSON, handle_feedback},
    {"DELETE", "/api/policy/", M::PREFIX, true, B::NONE, handle_policy_delete},
};

bool matches(const Route& route, const std::string& path, std::string* name) {
  switch (route.match) {
    case M::EXACT:
      return path == route.path;
    case M::PREFIX:
      if (!common::starts_with(path, route.path)) return false;
      // For "/api/policy/alpha" the name is "alpha". A bare "/api/policy/" gives an empty name,
      // and a path with more slashes keeps them in the name.
      if (name != nullptr) *name = percent_decode(path.substr(route.path.size()));
      return true;
    case M::PREFIX_SUFFIX: {
      if (!common::starts_with(path, route.path) || !common::ends_with(path, kDetailsSuffix)) {
        return false;
      }
      // "/api/policy/details" overlaps prefix and suffix: the name is empty.
      const std::size_t end = path.size() - kDetailsSuffix.size();
      if (name != nullptr) {
        *name = end > route.path.size()
                    ? percent_decode(path.substr(route.path.size(), end - route.path.size()))
                    : std::string();
      }
      return true;
    }
  }
  // Reached only for a match value outside the three enumerators.
  return false;
}

}  // namespace

const Route* find_route(std::string_view method, const std::string& path, std::string* name) {
  for (const Route& route : kRoutes) {
    // The method is compared first, so a row's path is not examined, and no name is written,
    // unless its method fits. A known path under another method also returns null.
    if (route.method == method && matches(route, path, name)) {
      return &route;
    }
  }
  return nullptr;
}

}  // namespace zelto::console
