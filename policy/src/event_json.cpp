/*
 * Converts events and decisions to and from JSON. event_from_json checks a parsed object field by
 * field, and event_from_json_text parses a line and may first unwrap an "event" member.
 * event_to_json and decision_to_json write fixed keys in a fixed order, using ordered_json.
 */
#include "zelto/policy/event_json.hpp"

#include <cmath>
#include <cstdint>
#include <limits>

#include "zelto/common/errors.hpp"
#include "zelto/policy/loader.hpp"

namespace zelto::policy {

// timestamp, category and target are required: a missing one raises KeyError and a wrongly typed
// one raises TypeError. pid and details are optional.
SyscallEvent event_from_json(const nlohmann::json& doc) {
  if (!doc.is_object()) {
    throw TypeError("an event must be a JSON object, not " + std::string(doc.type_name()));
  }
  SyscallEvent event;
  const auto ts = doc.find("timestamp");
  if (ts == doc.end()) throw KeyError("timestamp");
  if (!ts->is_number()) throw TypeError("timestamp must be a number");
  event.timestamp = ts->get<double>();
  if (!std::isfinite(event.timestamp)) throw ValueError("timestamp must be finite");

  const auto category = doc.find("category");
  if (category == doc.end()) throw KeyError("category");
  if (!category->is_string()) throw TypeError("category must be text");
  event.category = category_from_value(category->get<std::string>());

  const auto target = doc.find("target");
  if (target == doc.end()) throw KeyError("target");
  if (!target->is_string()) throw TypeError("target must be text");
  event.target = target->get<std::string>();

  // A null pid counts as absent, so the event keeps its default pid.
  if (const auto pid = doc.find("pid"); pid != doc.end() && !pid->is_null()) {
    if (!pid->is_number_integer()) throw TypeError("pid must be an integer");
    // An unsigned pid above the int64 maximum would turn negative when converted. For example,
    // 2^63 is refused here instead.
    if (pid->is_number_unsigned() &&
        pid->get<std::uint64_t>() >
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      throw ValueError("pid is out of range");
    }
    event.pid = pid->get<std::int64_t>();
  }
  if (const auto details = doc.find("details"); details != doc.end()) {
    if (!details->is_object()) throw TypeError("details must be an object");
    event.details = *details;
  }
  return event;
}

SyscallEvent event_from_json_text(std::string_view line) {
  const nlohmann::json doc = parse_json_strict(line, 32);
  if (doc.is_object()) {
    const auto wrapped = doc.find("event");
    // If the object has none of the event's own keys, its "event" object is read instead. So
    // {"event": {...}, "verdict": ...} unwraps, but {"event": {...}, "target": ...} is read as the
    // event itself. The unwrapping happens only once.
    const bool is_event = doc.contains("timestamp") || doc.contains("category") ||
                          doc.contains("target") || doc.contains("pid") || doc.contains("details");
    if (!is_event && wrapped != doc.end() && wrapped->is_object()) return event_from_json(*wrapped);
  }
  return event_from_json(doc);
}

nlohmann::ordered_json event_to_json(const SyscallEvent& event) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["timestamp"] = event.timestamp;
  out["category"] = to_string(event.category);
  out["target"] = event.target;
  out["pid"] = event.pid;
  out["details"] = event.details;
  return out;
}

nlohmann::ordered_json decision_to_json(const PolicyDecision& d) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["timestamp"] = d.timestamp;
  out["verdict"] = to_string(d.verdict);
  // A decision with no rule text writes a JSON null.
  out["rule"] = d.rule_matched ? nlohmann::ordered_json(d.rule_matched->view()) : nullptr;
  out["category"] = to_string(d.event.category);
  out["target"] = d.event.target.view();
  out["confidence"] = d.confidence;
  return out;
}

}  // namespace zelto::policy
