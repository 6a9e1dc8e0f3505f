/*
 * Turns JSON policy text into a Policy and writes a Policy back to a file. parse_json_strict
 * checks the raw text, refusing NUL bytes, keys repeated within one object and nesting past a
 * depth limit, and turns the JSON library's exceptions into JsonParseError. from_dict then reads
 * each section with small readers that throw TypeError, ValueError, KeyError or LookupError naming
 * the dotted path of the bad value. from_json caps how many bytes it reads before parsing. to_json
 * writes to a temporary file beside the target, syncs it and renames it over the target, so the
 * target holds either the old text or the whole new text.
 */
#include "zelto/policy/loader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <set>
#include <vector>

#include "zelto/common/errors.hpp"
#include "zelto/common/json_text.hpp"

namespace zelto::policy {
namespace {

using nlohmann::json;

// Builds the dotted name used in messages: context "rules[2]" and key "pattern" give
// "rules[2].pattern", and an empty context gives the key alone.
std::string where(const std::string& context, const char* key) {
  return context.empty() ? std::string(key) : context + "." + key;
}

// Returns a pointer into `object`, or nullptr when the key is absent; the pointer is good only
// while `object` lives unchanged.
const json* find(const json& object, const char* key) {
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// The KeyError carries the bare key only, not the dotted path of the object that lacks it.
const json& require(const json& object, const char* key) {
  const json* v = find(object, key);
  if (v == nullptr) throw KeyError(key);
  return *v;
}

std::string read_text(const json& value, const std::string& name) {
  if (!value.is_string()) {
    throw TypeError(name + " must be text, not " + std::string(value.type_name()));
  }
  return value.get<std::string>();
}

// Unsigned values above the int64 maximum are refused, so 9223372036854775808 gives ValueError
// rather than wrapping negative. A float is never taken as an integer, even one like 3.0: a
// non-finite one gives ValueError, and any other gives TypeError quoting the number.
std::int64_t read_integer(const json& value, const std::string& name) {
  if (value.is_number_unsigned()) {
    if (value.get<std::uint64_t>() >
        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      throw ValueError(name + " is out of range");
    }
    return static_cast<std::int64_t>(value.get<std::uint64_t>());
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float() && !std::isfinite(value.get<double>())) {
    throw ValueError(name + " must be a finite integer");
  }
  throw TypeError(name + " must be an integer, not " +
                  (value.is_number_float() ? common::format_real(value.get<double>())
                                           : std::string(value.type_name())));
}

Real read_real(const json& value, const std::string& name) {
  // Integers go through read_integer so the unsigned range check applies; the integer form is kept
  // in the Real, which is why a 50 read here is written back as 50 and not 50.0.
  if (value.is_number_integer()) return Real::from_integer(read_integer(value, name));
  if (value.is_number_float()) {
    const double v = value.get<double>();
    if (!std::isfinite(v)) throw ValueError(name + " must be a finite number");
    return v;
  }
  throw TypeError(name + " must be a number, not " + std::string(value.type_name()));
}

// Reads a settings object: every key must name a field; every field not named keeps its
// default.
template <typename Record, typename Setter>
Record read_settings(const json& data, const char* key, Setter set_field) {
  Record record;
  const json* object = find(data, key);
  // An absent section yields a record with every field at its default.
  if (object == nullptr) return record;
  if (!object->is_object()) {
    throw TypeError(std::string(key) + " must be an object, not " + object->type_name());
  }
  for (auto it = object->begin(); it != object->end(); ++it) {
    // A false return means the key names no field, giving TypeError; a bad value throws from
    // inside set_field under the name built here, such as "resource_limits.max_memory_mb".
    if (!set_field(record, it.key(), it.value(), std::string(key) + "." + it.key())) {
      throw TypeError(std::string(key) + " has no field " + common::quote_string(it.key()));
    }
  }
  return record;
}

// Only max_cpu_percent is a real number; the other fields are integers. No range is checked here,
// so any int64 value, zero or negative included, is kept.
bool set_limit(ResourceLimits& r, const std::string& field, const json& v, const std::string& n) {
  if (field == "max_cpu_percent") {
    r.max_cpu_percent = read_real(v, n);
  } else if (field == "max_memory_mb") {
    r.max_memory_mb = read_integer(v, n);
  } else if (field == "max_disk_write_mb") {
    r.max_disk_write_mb = read_integer(v, n);
  } else if (field == "max_net_egress_mb") {
    r.max_net_egress_mb = read_integer(v, n);
  } else if (field == "max_open_files") {
    r.max_open_files = read_integer(v, n);
  } else if (field == "max_child_processes") {
    r.max_child_processes = read_integer(v, n);
  } else if (field == "max_execution_seconds") {
    r.max_execution_seconds = read_integer(v, n);
  } else {
    return false;
  }
  return true;
}

// Three thresholds are real numbers and three are integers; like set_limit, it checks types only,
// not ranges.
bool set_threshold(AnomalyDetector& a, const std::string& field, const json& v,
                   const std::string& n) {
  if (field == "max_egress_ingress_ratio") {
    a.max_egress_ingress_ratio = read_real(v, n);
  } else if (field == "idle_burst_threshold_seconds") {
    a.idle_burst_threshold_seconds = read_real(v, n);
  } else if (field == "burst_syscall_count") {
    a.burst_syscall_count = read_integer(v, n);
  } else if (field == "max_dns_queries_per_minute") {
    a.max_dns_queries_per_minute = read_integer(v, n);
  } else if (field == "max_write_entropy") {
    a.max_write_entropy = read_real(v, n);
  } else if (field == "max_process_tree_depth") {
    a.max_process_tree_depth = read_integer(v, n);
  } else {
    return false;
  }
  return true;
}

// The four required keys are read in a fixed order, so when several are wrong the first in that
// order is reported. The index in messages counts from 0.
BehavioralRule read_rule(const json& item, std::size_t index) {
  const std::string context = "rules[" + std::to_string(index) + "]";
  if (!item.is_object()) {
    throw TypeError(context + " must be an object, not " + std::string(item.type_name()));
  }
  const SyscallCategory category =
      category_from_value(read_text(require(item, "category"), where(context, "category")));
  std::string pattern = read_text(require(item, "pattern"), where(context, "pattern"));
  const Verdict verdict =
      verdict_from_name(read_text(require(item, "verdict"), where(context, "verdict")));
  std::string description = read_text(require(item, "description"), where(context, "description"));
  std::optional<std::int64_t> max_count;
  // Absent and null both mean no count limit; 0 is accepted.
  if (const json* v = find(item, "max_count"); v != nullptr && !v->is_null()) {
    max_count = read_integer(*v, where(context, "max_count"));
    // A negative limit would kill on every event: a mistake, not a policy.
    if (*max_count < 0) throw ValueError(where(context, "max_count") + " must not be negative");
  }
  // Used when the rule gives no window. Written as !(w > 0) so that every value not greater than
  // zero fails the check.
  Real window = 10.0;
  if (const json* v = find(item, "rate_window_seconds")) {
    window = read_real(*v, where(context, "rate_window_seconds"));
    // No event lies in an empty window, so none could ever be counted against the limit.
    if (!(static_cast<double>(window) > 0)) {
      throw ValueError(where(context, "rate_window_seconds") + " must be more than 0");
    }
  }
  return BehavioralRule(category, std::move(pattern), verdict, std::move(description), max_count,
                        window);
}

// Must be called before any other call can change errno, which is why to_json takes it straight
// after writing.
std::string errno_text() {
  return std::strerror(errno);
}

// Writes all of `text` to `fd`, retrying short writes.
bool write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

// `max_depth` is checked against the depth the parser reports with every event, so the error comes
// before any deeper value is built.
nlohmann::json parse_json_strict(std::string_view text, int max_depth) {
  // The parser takes a NUL byte for the end of the text, so whatever follows one would be
  // dropped unread. No JSON text holds a raw NUL (inside a string it must be escaped).
  if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
    throw JsonParseError("not valid JSON: a NUL byte at offset " + std::to_string(nul));
  }
  // One set of seen keys per open object; the parser reports each key before its value.
  std::vector<std::set<std::string>> open_objects;
  const json::parser_callback_t check = [&](int depth, json::parse_event_t event, json& parsed) {
    if (depth > max_depth) {
      throw ValueError("JSON nesting deeper than " + std::to_string(max_depth) + " levels");
    }
    switch (event) {
      case json::parse_event_t::object_start:
        open_objects.emplace_back();
        break;
      case json::parse_event_t::object_end:
        open_objects.pop_back();
        break;
      case json::parse_event_t::key: {
        const auto& key = parsed.get_ref<const std::string&>();
        // Only keys of the same object clash: {"a":{"x":1},"b":{"x":2}} is accepted, {"x":1,"x":2}
        // is refused.
        if (!open_objects.back().insert(key).second) {
          throw ValueError("duplicate key " + common::quote_string(key));
        }
        break;
      }
      default:
        break;
    }
    return true;
  };
  // Both catch clauses give the same JsonParseError with the library's message.
  try {
    return json::parse(text.begin(), text.end(), check);
  } catch (const json::parse_error& e) {
    throw JsonParseError(e.what());
  } catch (const json::exception& e) {
    throw JsonParseError(e.what());
  }
}

// Only resource_limits and anomaly_detector refuse unknown keys; unknown top-level keys are
// ignored. Sections are read before the name, so an error in resource_limits is reported ahead of
// a missing name. Absent description, version and default_verdict keep the Policy defaults.
Policy PolicyLoader::from_dict(const nlohmann::json& data) {
  if (!data.is_object()) {
    throw TypeError("a policy must be a JSON object, not " + std::string(data.type_name()));
  }
  ResourceLimits limits = read_settings<ResourceLimits>(data, "resource_limits", set_limit);
  AnomalyDetector anomaly = read_settings<AnomalyDetector>(data, "anomaly_detector", set_threshold);

  std::vector<BehavioralRule> rules;
  if (const json* list = find(data, "rules")) {
    if (!list->is_array()) {
      throw TypeError("rules must be an array of objects, not " + std::string(list->type_name()));
    }
    rules.reserve(list->size());
    for (std::size_t i = 0; i < list->size(); ++i) rules.push_back(read_rule((*list)[i], i));
  }

  Policy policy;
  policy.name = read_text(require(data, "name"), "name");
  if (const json* v = find(data, "description")) policy.description = read_text(*v, "description");
  if (const json* v = find(data, "version")) policy.version = read_text(*v, "version");
  policy.resource_limits = limits;
  policy.rules = std::move(rules);
  policy.anomaly_detector = anomaly;
  if (const json* v = find(data, "default_verdict")) {
    policy.default_verdict = verdict_from_name(read_text(*v, "default_verdict"));
  }
  return policy;
}

Policy PolicyLoader::from_json(const std::string& filepath) {
  std::error_code ec;
  // A directory is refused by name before opening. The error code is ignored: if the path cannot
  // be examined, the open below reports the failure.
  if (std::filesystem::is_directory(filepath, ec)) {
    throw FileError("cannot read policy file " + filepath + ": it is a directory");
  }
  std::ifstream in(filepath, std::ios::binary);
  if (!in) throw FileError("cannot open policy file " + filepath + ": " + errno_text());
  std::string text;
  char buf[65536];
  // Reads in 64 KiB blocks; the last, shorter block fails read() but still has a nonzero gcount,
  // so it is appended too. The size is checked after each block, so at most kMaxFileBytes plus one
  // block is held before refusing.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    text.append(buf, static_cast<std::size_t>(in.gcount()));
    if (text.size() > kMaxFileBytes) {
      throw ValueError("policy file " + filepath + " is larger than " +
                       std::to_string(kMaxFileBytes) + " bytes");
    }
  }
  // bad() is a real read failure; reaching the end of the file sets only eof and fail.
  if (in.bad()) throw FileError("cannot read policy file " + filepath + ": " + errno_text());
  return from_dict(parse_json_strict(text));
}

std::string PolicyLoader::to_text(const Policy& policy) {
  // Uses the bare names ("DENY", "file_read") that from_dict accepts, so the text can be loaded
  // again.
  return common::dump_indented(policy_to_json(policy, false), 2);
}

void PolicyLoader::to_json(const Policy& policy, const std::string& filepath) {
  // Serialised before any file is created, so a failure here leaves nothing on disk.
  const std::string text = to_text(policy);
  if (filepath.empty()) throw FileError("cannot write policy file: empty path");
  std::string temp = filepath + ".tmp.XXXXXX";
  // mkstemp fills in the six X's in place and creates the file with mode 0600.
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) throw FileError("cannot write policy file " + filepath + ": " + errno_text());
  // A replaced file keeps its permissions; a new one stays private to the user (0600).
  struct stat existing {};
  if (::stat(filepath.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)) {
    ::fchmod(fd, existing.st_mode & 07777);
  }
  // The && means fsync runs only once every byte is written.
  const bool written = write_all(fd, text) && ::fsync(fd) == 0;
  const std::string write_error = errno_text();
  if (::close(fd) != 0 || !written) {
    ::unlink(temp.c_str());
    throw FileError("cannot write policy file " + filepath + ": " + write_error);
  }
  // rename replaces the target in one step; if it fails, the temporary file is removed and the
  // target is untouched.
  if (::rename(temp.c_str(), filepath.c_str()) != 0) {
    const std::string error = errno_text();
    ::unlink(temp.c_str());
    throw FileError("cannot write policy file " + filepath + ": " + error);
  }
}

}  // namespace zelto::policy
