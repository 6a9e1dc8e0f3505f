// The one JSON form of events and decisions: how `zelto policy eval` reads event lines, how
// the audit trail and eval print decisions, and how a supervised run records what it judged
// (~/.zelto/runs/RUN_ID/events.jsonl). Pure functions; thread-safe.
//
// Event: {"timestamp": 1700000000.0, "category": "net_connect", "target": "https://a.example/",
//         "pid": 42, "details": {}}  ("pid" and "details" optional when read)
// Decision: {"timestamp", "verdict", "rule", "category", "target", "confidence"}
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "zelto/policy/model.hpp"

namespace zelto::policy {

// Builds an event from a parsed JSON object. "timestamp" (a number), "category" (a category
// value) and "target" (text) are required; "pid" (an integer or null) and "details" (an
// object) are optional. Raises zelto::TypeError for a wrong type, zelto::KeyError (message:
// the key) for a missing key, zelto::LookupError for an unknown category, zelto::ValueError
// for a pid out of range or a timestamp that is not finite.
SyscallEvent event_from_json(const nlohmann::json& data);

// Parses one event line strictly (duplicate keys and nesting beyond 32 levels refused). A line
// of a run's record, an object with none of the event's keys that holds the event as an
// object under "event", gives that event, so a run can be replayed against another policy.
SyscallEvent event_from_json_text(std::string_view line);

// The event with all five keys, in the order above.
nlohmann::ordered_json event_to_json(const SyscallEvent& event);

// The decision: its creation time, the verdict name, the reason (null when none), the
// event's category value and target as written, and the confidence.
nlohmann::ordered_json decision_to_json(const PolicyDecision& decision);

}  // namespace zelto::policy
