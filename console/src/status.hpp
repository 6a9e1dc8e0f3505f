// The status report of GET /api/status: version, build runtime, protection mode, known
// threat signatures, community exchange, container and browser availability, and the eight
// protection layers. Rebuilt on every call; reads only.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace zelto::console {

nlohmann::ordered_json get_status_data();

// Python-style truth of a JSON value: false, 0, "", [], {} and null are false.
bool json_truthy(const nlohmann::json& value);

}  // namespace zelto::console
