#include "zelto/policy/event_lines.hpp"

#include <simdjson.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "zelto/common/errors.hpp"
#include "zelto/common/json_text.hpp"
#include "zelto/policy/evaluator.hpp"

namespace zelto::policy {

namespace od = simdjson::ondemand;
static_assert(EventLineReader::kPadding >= simdjson::SIMDJSON_PADDING);

namespace {

// What is wrong with a line, in words a user can act on (the parser's own messages speak of
// its internals).
[[noreturn]] void fail(simdjson::error_code error) {
  const char* what = "broken structure (a missing or extra comma, bracket, colon or key)";
  switch (error) {
    case simdjson::UTF8_ERROR:
      what = "invalid UTF-8";
      break;
    case simdjson::UNESCAPED_CHARS:
      what = "a control character inside a string";
      break;
    case simdjson::UNCLOSED_STRING:
      what = "a string is not closed";
      break;
    case simdjson::STRING_ERROR:
      what = "a bad escape in a string";
      break;
    case simdjson::NUMBER_ERROR:
    case simdjson::NUMBER_OUT_OF_RANGE:
      what = "a malformed or out-of-range number";
      break;
    case simdjson::T_ATOM_ERROR:
    case simdjson::F_ATOM_ERROR:
    case simdjson::N_ATOM_ERROR:
      what = "a misspelt true, false or null";
      break;
    case simdjson::INCOMPLETE_ARRAY_OR_OBJECT:
      what = "an object or array is not closed";
      break;
    case simdjson::TRAILING_CONTENT:
      what = "text after the event";
      break;
    case simdjson::EMPTY:
      what = "no value";
      break;
    case simdjson::CAPACITY:
      what = "line too long";
      break;
    case simdjson::MEMALLOC:
      throw std::bad_alloc();
    default:
      break;
  }
  throw JsonParseError(std::string("not valid JSON: ") + what);
}

inline void check(simdjson::error_code error) {
  if (error != simdjson::SUCCESS) [[unlikely]]
    fail(error);
}

[[noreturn]] void too_deep() {
  throw ValueError("JSON nesting deeper than " + std::to_string(EventLineReader::kMaxDepth) +
                   " levels");
}

const char* type_name(od::json_type type) {
  switch (type) {
    case od::json_type::array:
      return "array";
    case od::json_type::object:
      return "object";
    case od::json_type::number:
      return "number";
    case od::json_type::string:
      return "string";
    case od::json_type::boolean:
      return "boolean";
    case od::json_type::null:
      return "null";
  }
  return "value";
}

// The keys of one object, checked for repeats once the object is read (sorting keeps a
// line with many keys linear-logarithmic). The views point into the parser's string buffer,
// which holds every unescaped text of the current line.
void check_unique(std::vector<std::string_view>& keys) {
  if (keys.size() < 2) return;
  std::sort(keys.begin(), keys.end());
  const auto repeat = std::adjacent_find(keys.begin(), keys.end());
  if (repeat != keys.end()) throw ValueError("duplicate key " + common::quote_string(*repeat));
}

enum Known : unsigned { kTimestamp = 1, kCategory = 2, kTarget = 4, kPid = 8, kDetails = 16 };

// The event's own keys as written in almost every line, told apart by their first letter
// before a whole comparison; a key spelled with escapes is unescaped first. `known` is the
// key's flag, or 0 for any other key.
std::string_view key_of(od::field& field, unsigned& known) {
  const od::raw_json_string raw = field.key();
  const char* const text = raw.raw();
  std::string_view candidate;
  unsigned flag = 0;
  switch (text[0]) {
    case 't':
      if (text[1] == 'i') {
        candidate = "timestamp";
        flag = kTimestamp;
      } else {
        candidate = "target";
        flag = kTarget;
      }
      break;
    case 'c':
      candidate = "category";
      flag = kCategory;
      break;
    case 'p':
      candidate = "pid";
      flag = kPid;
      break;
    case 'd':
      candidate = "details";
      flag = kDetails;
      break;
    default:
      break;
  }
  if (flag != 0 && raw.unsafe_is_equal(candidate)) {
    known = flag;
    return candidate;
  }
  std::string_view key;
  check(field.unescaped_key().get(key));
  // An escaped spelling of a known key is that key.
  static constexpr std::pair<std::string_view, Known> kKeys[] = {
      {"timestamp", kTimestamp}, {"category", kCategory}, {"target", kTarget},
      {"pid", kPid},             {"details", kDetails}};
  known = 0;
  for (const auto& [name, k] : kKeys) {
    if (key == name) known = k;
  }
  return key;
}

}  // namespace

struct EventLineReader::Impl {
  od::parser parser{kMaxLineBytes};
  // Keys of the open objects, one list per nesting level (the event's at 0), reused line to
  // line. Sized once, so a reference to one list survives the walks below it.
  std::vector<std::vector<std::string_view>> keys{kMaxDepth + 1};
  std::string padded;

  std::vector<std::string_view>& keys_at(int level) {
    keys[level].clear();
    return keys[level];
  }

  // Checks one value that sits inside `depth` containers (the event's own values inside one)
  // and, with `out`, builds it as a JSON value.
  void walk(od::value value, int depth, nlohmann::json* out);
  void walk_object(od::object object, int depth, nlohmann::json* out);
  void walk_number(od::value& value, nlohmann::json* out);

  // `record_line`: the line may be a run's record line, holding the event under "event" (one
  // level: the event itself is never unwrapped again).
  void read(std::string_view line, SyscallEvent& event, bool record_line = true);
  void read_field(std::string_view key, unsigned known, od::value& value, SyscallEvent& event,
                  unsigned& seen, std::vector<std::string_view>& others);
  void reject_non_object(od::document& doc, od::json_type type);
};

void EventLineReader::Impl::walk_number(od::value& value, nlohmann::json* out) {
  od::number number;
  if (value.get_number().get(number) != simdjson::SUCCESS) {
    // An integer beyond 64 bits is read as a real, as a JSON tree reads it.
    double real = 0;
    check(value.get_double().get(real));
    if (out != nullptr) *out = real;
    return;
  }
  if (out == nullptr) return;
  switch (number.get_number_type()) {
    case od::number_type::floating_point_number:
      *out = number.get_double();
      break;
    case od::number_type::signed_integer:
      *out = number.get_int64();
      break;
    case od::number_type::unsigned_integer:
      *out = number.get_uint64();
      break;
  }
}

void EventLineReader::Impl::walk_object(od::object object, int depth, nlohmann::json* out) {
  std::vector<std::string_view>& seen = keys_at(depth);
  for (auto item : object) {
    od::field field;
    check(std::move(item).get(field));
    std::string_view key;
    check(field.unescaped_key().get(key));
    seen.push_back(key);
    walk(field.value(), depth + 1, out != nullptr ? &(*out)[std::string(key)] : nullptr);
  }
  // Nested walks use deeper lists only, so this level's list is still this object's.
  check_unique(seen);
}

void EventLineReader::Impl::walk(od::value value, int depth, nlohmann::json* out) {
  if (depth > kMaxDepth) too_deep();
  od::json_type type;
  check(value.type().get(type));
  switch (type) {
    case od::json_type::object: {
      od::object object;
      check(value.get_object().get(object));
      if (out != nullptr) *out = nlohmann::json::object();
      walk_object(object, depth, out);
      return;
    }
    case od::json_type::array: {
      od::array array;
      check(value.get_array().get(array));
      if (out != nullptr) *out = nlohmann::json::array();
      for (auto item : array) {
        od::value element;
        check(std::move(item).get(element));
        nlohmann::json* slot = nullptr;
        if (out != nullptr) slot = &out->emplace_back();
        walk(element, depth + 1, slot);
      }
      return;
    }
    case od::json_type::number:
      walk_number(value, out);
      return;
    case od::json_type::string: {
      std::string_view text;
      check(value.get_string().get(text));
      if (out != nullptr) *out = std::string(text);
      return;
    }
    case od::json_type::boolean: {
      bool flag = false;
      check(value.get_bool().get(flag));
      if (out != nullptr) *out = flag;
      return;
    }
    case od::json_type::null: {
      bool null = false;
      check(value.is_null().get(null));
      if (!null) fail(simdjson::N_ATOM_ERROR);
      if (out != nullptr) *out = nullptr;
      return;
    }
  }
}

void EventLineReader::Impl::read_field(std::string_view key, unsigned known, od::value& value,
                                       SyscallEvent& event, unsigned& seen,
                                       std::vector<std::string_view>& others) {
  auto first = [&](Known k) {
    if ((seen & k) != 0) throw ValueError("duplicate key " + common::quote_string(key));
    seen |= k;
  };
  // The getters are tried first (most lines are well formed); a wrong type is read through
  // before it is refused, so a broken value is reported as broken.
  if (known == kTimestamp) {
    first(kTimestamp);
    const simdjson::error_code error = value.get_double().get(event.timestamp);
    if (error == simdjson::INCORRECT_TYPE) {
      walk(value, 1, nullptr);
      throw TypeError("timestamp must be a number");
    }
    check(error);
    if (!std::isfinite(event.timestamp)) throw ValueError("timestamp must be finite");
  } else if (known == kCategory || known == kTarget) {
    const bool is_category = known == kCategory;
    first(is_category ? kCategory : kTarget);
    std::string_view text;
    const simdjson::error_code error = value.get_string().get(text);
    if (error == simdjson::INCORRECT_TYPE) {
      walk(value, 1, nullptr);
      throw TypeError(is_category ? "category must be text" : "target must be text");
    }
    check(error);
    if (is_category) {
      event.category = category_from_value(text);
    } else {
      event.target.assign(text);
    }
  } else if (known == kPid) {
    first(kPid);
    od::json_type type;
    check(value.type().get(type));
    if (type == od::json_type::null) {
      walk(value, 1, nullptr);
      event.pid = 0;
      return;
    }
    if (type != od::json_type::number) {
      walk(value, 1, nullptr);
      throw TypeError("pid must be an integer");
    }
    od::number number;
    if (value.get_number().get(number) != simdjson::SUCCESS) {
      double real = 0;
      check(value.get_double().get(real));  // an integer beyond 64 bits reads as a real
      throw TypeError("pid must be an integer");
    }
    switch (number.get_number_type()) {
      case od::number_type::floating_point_number:
        throw TypeError("pid must be an integer");
      case od::number_type::unsigned_integer:
        if (number.get_uint64() >
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
          throw ValueError("pid is out of range");
        }
        event.pid = static_cast<std::int64_t>(number.get_uint64());
        return;
      case od::number_type::signed_integer:
        event.pid = number.get_int64();
        return;
    }
  } else if (known == kDetails) {
    first(kDetails);
    od::json_type type;
    check(value.type().get(type));
    if (type != od::json_type::object) {
      walk(value, 1, nullptr);
      throw TypeError("details must be an object");
    }
    walk(value, 1, &event.details);
  } else {
    others.push_back(key);
    walk(value, 1, nullptr);
  }
}

// A line that is not an object is still read through, so a broken line is reported as
// broken rather than as the wrong type.
void EventLineReader::Impl::reject_non_object(od::document& doc, od::json_type type) {
  switch (type) {
    case od::json_type::array: {
      od::value value;
      check(doc.get_value().get(value));
      walk(value, 0, nullptr);
      if (doc.current_location().error() != simdjson::OUT_OF_BOUNDS) {
        fail(simdjson::TRAILING_CONTENT);
      }
      break;
    }
    case od::json_type::number: {
      double real = 0;
      check(doc.get_double().get(real));
      break;
    }
    case od::json_type::string: {
      std::string_view text;
      check(doc.get_string().get(text));
      break;
    }
    case od::json_type::boolean: {
      bool flag = false;
      check(doc.get_bool().get(flag));
      break;
    }
    case od::json_type::null: {
      bool null = false;
      check(doc.is_null().get(null));
      if (!null) fail(simdjson::N_ATOM_ERROR);
      break;
    }
    case od::json_type::object:
      return;
  }
  // A scalar line was read as a whole by its getter, trailing text included.
  throw TypeError(std::string("an event must be a JSON object, not ") + type_name(type));
}

void EventLineReader::Impl::read(std::string_view line, SyscallEvent& event, bool record_line) {
  if (line.size() > kMaxLineBytes) {
    throw ValueError("line longer than " + std::to_string(kMaxLineBytes) + " bytes");
  }
  od::document doc;
  check(
      parser.iterate(simdjson::padded_string_view(line.data(), line.size(), line.size() + kPadding))
          .get(doc));
  od::json_type type;
  check(doc.type().get(type));
  if (type != od::json_type::object) reject_non_object(doc, type);
  od::object object;
  check(doc.get_object().get(object));

  if (!event.details.is_object() || !event.details.empty())
    event.details = nlohmann::json::object();
  event.pid = 0;
  unsigned seen = 0;
  std::vector<std::string_view>& others = keys_at(0);
  // A line of a run's record (~/.zelto/runs/ID/events.jsonl) holds the event under "event",
  // beside the verdict it got then: replaying it asks what this policy says of that event.
  std::string_view wrapped;
  for (auto item : object) {
    // The field and its value are used where the iteration holds them: copies of these small
    // structures cost more than the rest of reading a key.
    check(item.error());
    od::field&& field = std::move(item).value_unsafe();
    unsigned known = 0;
    const std::string_view key = key_of(field, known);
    od::value& value = field.value();
    od::json_type field_type;
    if (record_line && known == 0 && key == "event" &&
        value.type().get(field_type) == simdjson::SUCCESS &&
        field_type == od::json_type::object) {
      others.push_back(key);
      od::object inner;
      check(value.get_object().get(inner));
      check(inner.raw_json().get(wrapped));
      continue;
    }
    read_field(key, known, value, event, seen, others);
  }
  if (doc.current_location().error() != simdjson::OUT_OF_BOUNDS) fail(simdjson::TRAILING_CONTENT);
  // The known keys were counted as they came; the others are checked among themselves (no
  // other key can equal a known one).
  check_unique(others);
  if (!wrapped.empty()) {
    // The wrapped text lies inside this line, so the line's padding follows it too.
    if (seen == 0) {
      read(wrapped, event, false);
      return;
    }
    // A line that is an event itself keeps "event" as one more key, checked as JSON.
    od::document inner;
    check(parser
              .iterate(simdjson::padded_string_view(wrapped.data(), wrapped.size(),
                                                    wrapped.size() + kPadding))
              .get(inner));
    od::value value;
    check(inner.get_value().get(value));
    walk(value, 1, nullptr);
  }
  if ((seen & kTimestamp) == 0) throw KeyError("timestamp");
  if ((seen & kCategory) == 0) throw KeyError("category");
  if ((seen & kTarget) == 0) throw KeyError("target");
}

EventLineReader::EventLineReader() : impl_(std::make_unique<Impl>()) {}
EventLineReader::~EventLineReader() = default;

void EventLineReader::read_padded(std::string_view line, SyscallEvent& event) {
  impl_->read(line, event);
}

void EventLineReader::read(std::string_view line, SyscallEvent& event) {
  if (line.size() > kMaxLineBytes) {
    throw ValueError("line longer than " + std::to_string(kMaxLineBytes) + " bytes");
  }
  std::string& padded = impl_->padded;
  padded.assign(line);
  padded.append(kPadding, ' ');
  impl_->read(std::string_view(padded.data(), line.size()), event);
}

namespace {

void append_confidence(std::string& out, double confidence) {
  if (confidence == 1.0) {
    out += "1.0";
  } else {
    common::append_real(out, confidence);
  }
}

}  // namespace

void append_event_text(std::string& out, const SyscallEvent& event) {
  out += R"({"timestamp": )";
  common::append_real(out, event.timestamp);
  out += R"(, "category": ")";
  out += to_string(event.category);
  out += R"(", "target": )";
  common::append_quoted(out, event.target);
  out += R"(, "pid": )";
  out += std::to_string(event.pid);
  out += R"(, "details": )";
  if (event.details.is_object() && event.details.empty()) {
    out += "{}";
  } else {
    out += common::dump_line(event.details);
  }
  out += '}';
}

void append_decision_text(std::string& out, const PolicyDecision& decision) {
  out += R"({"timestamp": )";
  common::append_real(out, decision.timestamp);
  out += R"(, "verdict": ")";
  out += to_string(decision.verdict);
  out += R"(", "rule": )";
  if (decision.rule_matched) {
    common::append_quoted(out, decision.rule_matched->view());
  } else {
    out += "null";
  }
  out += R"(, "category": ")";
  out += to_string(decision.event.category);
  out += R"(", "target": )";
  common::append_quoted(out, decision.event.target.view());
  out += R"(, "confidence": )";
  append_confidence(out, decision.confidence);
  out += '}';
}

void append_decision_line(std::string& out, const Judgement& judgement, const SyscallEvent& event) {
  out += R"({"verdict": ")";
  out += to_string(judgement.verdict);
  out += R"(", "rule": )";
  common::append_quoted(out, judgement.reason.view());
  out += R"(, "category": ")";
  out += to_string(event.category);
  out += R"(", "target": )";
  common::append_quoted(out, event.target);
  out += R"(, "confidence": )";
  append_confidence(out, judgement.confidence);
  out += "}\n";
}

}  // namespace zelto::policy
