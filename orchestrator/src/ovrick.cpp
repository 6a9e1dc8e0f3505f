/*
 * Runs one command as a guarded task and keeps its records and counters. run_task moves a TaskRun
 * through input scanning, threat-memory lookup, policy lookup, execution (plain or inside the
 * sensor's enclosure) and, for a killed task, a threat broadcast to peers, with each step writing
 * into the same TaskResult. A layer that throws is recorded once in the run's degraded list
 * instead of stopping the task. A component that failed to start is left null and skipped.
 * Finished results go both to a bounded history of dictionaries and to the task map keyed by id,
 * which new_task_id consults so a new id never matches a recorded one.
 */
#include "zelto/orchestrator/ovrick.hpp"

#include <limits.h>
#include <sys/stat.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "zelto/common/crypto.hpp"
#include "zelto/common/errors.hpp"
#include "zelto/common/json_text.hpp"
#include "zelto/common/text.hpp"
#include "zelto/common/time_text.hpp"
#include "zelto/orchestrator/child_process.hpp"
#include "zelto/orchestrator/detect.hpp"

namespace zelto::orchestrator {
namespace {

constexpr const char* kL1Label = "L1 Vindle";
constexpr const char* kL2Label = "L2 Tamsik";
constexpr const char* kL3Label = "L3 Stavel";
constexpr const char* kL8Label = "L8 Vezivu Network";
constexpr const char* kL1Warning =
    "[WARNING] Vindle encountered an error. Continuing with reduced protection.";
constexpr const char* kL2Warning =
    "[WARNING] Tamsik encountered an error. Continuing with Vindle results only.";
constexpr const char* kL3Warning = "[WARNING] Stavel encountered an error. Using default-deny.";

// Rethrows the captured exception only to read its message; anything not derived from
// std::exception becomes "unknown error".
std::string failure_text(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

// The path the child would open for `arg` when that names an existing file system entry:
// relative paths count from the child's working directory, not from ours.
std::optional<std::string> existing_path(const std::string& arg) {
  // An argument with an embedded NUL is refused because c_str() would cut it at the NUL and stat a
  // different path.
  if (arg.empty() || arg.find('\0') != std::string::npos) return std::nullopt;
  // For example "data.csv" becomes TASK_WORKING_DIRECTORY + "/data.csv". The path is returned as
  // built, without resolving symlinks or "..".
  std::string path = arg.front() == '/' ? arg : std::string(TASK_WORKING_DIRECTORY) + "/" + arg;
  struct stat info;
  // stat follows symlinks, so a dangling link counts as absent, while directories and devices
  // count as present.
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return path;
}

// The file a killed task consisted of, for the colony to recognise: the first argument after
// the program that names a regular file outside the system's own folders. The program itself
// and system files (an interpreter passed as an argument) are never reported: every shield
// would then block them.
std::string threat_content_path(const std::vector<std::string>& command) {
  static const char* const kSystemFolders[] = {"/usr/", "/bin/", "/sbin/", "/lib",
                                               "/etc/", "/opt/", "/boot/", "/proc/",
                                               "/sys/", "/dev/", "/snap/", "/var/lib/"};
  // Starting at index 1 skips the program. realpath then resolves symlinks, so a link kept
  // elsewhere that points into /usr/ is still treated as a system file. For {"python3", "job.py"}
  // with job.py in the working directory, the result is the real path of job.py; an empty string
  // means no argument qualified.
  for (std::size_t i = 1; i < command.size(); ++i) {
    const std::optional<std::string> path = existing_path(command[i]);
    if (!path) continue;
    char resolved[PATH_MAX];
    if (::realpath(path->c_str(), resolved) == nullptr) continue;
    struct stat info;
    if (::stat(resolved, &info) != 0 || !S_ISREG(info.st_mode)) continue;
    const std::string real = resolved;
    bool system = false;
    // This is a plain prefix test on the resolved path, so for example "/usr/bin/python3" matches
    // "/usr/".
    for (const char* folder : kSystemFolders) system = system || common::starts_with(real, folder);
    if (!system) return real;
  }
  return "";
}

// Formats with three decimals, so for example 0.8567 gives "0.857".
std::string fixed3(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.3f", value);
  return buffer;
}

// Returns null both when no factory was supplied (silently) and when the factory throws (logged
// with the component name), so callers only need to test the pointer.
template <class T, class Factory>
std::shared_ptr<T> start_component(const Factory& factory, const char* name, Logger& logger) {
  if (!factory) return nullptr;
  try {
    return factory();
  } catch (...) {
    logger.error(std::string(name) +
                 " could not be started: " + failure_text(std::current_exception()));
    return nullptr;
  }
}

}  // namespace

// Per-task working state: the result being filled in, and the labels of layers that failed during
// this task, in first-failure order.
struct Ovrick::TaskRun {
  TaskResult result;
  std::vector<std::string> degraded;

  std::string prefix() const { return "[" + result.task_id + "] "; }

  // Records a failing layer once per task, whatever the number of its failures.
  void degrade(const char* label, const char* warning) {
    for (const auto& d : degraded) {
      if (d == label) return;
    }
    degraded.emplace_back(label);
    // A null warning, as the network layer passes, records the label for the end-of-task log
    // without adding an entry to threats_detected.
    if (warning != nullptr) result.threats_detected.emplace_back(warning);
  }
};

Ovrick::Ovrick(const std::string& node_id, nlohmann::json config)
    : Ovrick(node_id, std::move(config), components::load_components(), POLICY_REGISTRY) {}

Ovrick::Ovrick(const std::string& node_id, nlohmann::json config,
               components::ComponentSet components, const PolicyRegistry& registry)
    : logger_(manager_logger()), registry_(registry), id_source_(common::uuid4_hex) {
  // A null or empty config, including an empty array, becomes an empty object. Any other
  // non-object is rejected with TypeError before any component is started.
  if (config.is_null() || config.empty()) config = nlohmann::json::object();
  if (!config.is_object()) throw TypeError("config must be a JSON object");
  config_ = std::move(config);
  // An empty node id is replaced by "zelto_" plus the first eight characters of a fresh UUID hex
  // string.
  node_id_ = node_id.empty() ? "zelto_" + common::uuid4_hex().substr(0, 8) : node_id;

  vindle_ = start_component<components::InputScanner>(components.make_vindle, "Vindle", logger_);
  threat_db_ = start_component<components::ThreatPatternDatabase>(components.make_tamsik,
                                                                  "Threat DB", logger_);
  quarantine_ = start_component<components::QuarantineManager>(components.make_quarantine,
                                                               "Quarantine", logger_);
  reputation_ = start_component<components::ReputationEngine>(components.make_reputation,
                                                              "Reputation", logger_);
  // Gossip is built from the reputation engine, so it is only attempted when that engine started.
  // The lambda captures by reference, but start_component calls it at once, while node_id_ and
  // reputation_ already hold their final values.
  if (reputation_ && components.make_gossip) {
    std::function<std::shared_ptr<components::GossipProtocol>()> make = [&] {
      return components.make_gossip(node_id_, reputation_);
    };
    gossip_ = start_component<components::GossipProtocol>(make, "Dravel", logger_);
  }
  // The sensor factory is kept rather than called; the enclosure object is made on first need by
  // make_sensor_object.
  sensor_ = components.sensor;
  make_sensor_ = std::move(components.make_sensor);

  logger_.info("Ovrick initialized: " + node_id_);
  _log_components();
  // The loader's messages are logged after the component table, one warning each.
  for (const auto& message : components.messages) {
    logger_.warning("Component unavailable: " + message);
  }
}

void Ovrick::_log_components() {
  const std::pair<const char*, bool> rows[] = {
      {"Stavel", has_templates()},      {"Vindle", has_vindle()}, {"Threat DB", has_threat_db()},
      {"Quarantine", has_quarantine()}, {"Dravel", has_gossip()}, {"Sensor", has_sensor()},
  };
  for (const auto& [name, present] : rows) {
    logger_.info(std::string("  ") + (present ? "✅" : "❌") + " " + name);
  }
}

std::string Ovrick::new_task_id() {
  // An id already in the task map is drawn again: a collision must never replace a record.
  std::string id;
  do {
    id = "task_" + id_source_().substr(0, 8);
  } while (tasks_.count(id) != 0);
  return id;
}

TaskResult Ovrick::run_task(const std::vector<std::string>& command, const std::string& task_type,
                            double timeout, const std::optional<std::vector<std::string>>&) {
  // Checked before an id is drawn or a counter moves, so a bad timeout leaves no record and does
  // not raise total_tasks_.
  if (!std::isfinite(timeout)) {
    throw ValueError("timeout must be a finite number of seconds, got " +
                     common::format_real(timeout));
  }
  TaskRun run;
  run.result.task_id = new_task_id();
  run.result.command = command;
  run.result.start_time = common::now_seconds();
  ++total_tasks_;

  // An empty task_type falls back to detection from the command itself.
  run.result.task_type = task_type.empty() ? detect_task_type(command) : task_type;
  logger_.info(run.prefix() + "Task type: " + run.result.task_type);

  run.result.status = TaskStatus::SCANNING;
  // Threat memory is consulted only when scanning did not block. A block goes through finish,
  // which archives without the degraded-layers warning and without a broadcast.
  if (scan_inputs(run) || check_threat_memory(run)) return finish(run);
  // Policy lookup never blocks: a missing policy leaves policy_used untouched, and a failure only
  // degrades L3.
  resolve_policy(run);

  run.result.status = TaskStatus::RUNNING;
  // The cell id is a fresh draw from id_source_, independent of the task id.
  run.result.cell_id = "cell_" + id_source_().substr(0, 6);
  execute(run, timeout);

  run.result.end_time = common::now_seconds();
  run.result.duration_seconds = run.result.end_time - run.result.start_time;
  // Runs after end_time is set, so the broadcast sees the final status and findings, and any L8
  // failure still reaches the degraded-layers warning below.
  broadcast_if_killed(run);
  if (!run.degraded.empty()) {
    logger_.warning(run.prefix() + "Degraded layers: " + common::join(run.degraded, ", "));
  }
  _archive_task(run.result);
  return run.result;
}

// Returns true when the task is blocked.
bool Ovrick::scan_inputs(TaskRun& run) {
  // With no scanner, the layer is skipped without being marked degraded. An argument naming an
  // existing path is scanned as a file, and an unsafe file blocks at once; otherwise an argument
  // starting with "http" is scanned as a URL, and an unsafe URL is only recorded, never blocking.
  if (!vindle_) return false;
  for (const auto& arg : run.result.command) {
    // A failure on one argument degrades the layer but never skips the arguments after it, so
    // a file cannot hide behind an argument that makes the scanner fail.
    try {
      if (auto path = existing_path(arg)) {
        components::ScanResult scan = vindle_->scan_file(*path);
        if (!scan.is_safe()) {
          run.result.status = TaskStatus::BLOCKED;
          run.result.threats_detected.push_back("Pre-scan blocked: " +
                                                common::bracketed_list(scan.threats));
          ++total_blocked_;
          return true;
        }
      } else if (common::starts_with(arg, "http")) {
        components::ScanResult scan = vindle_->scan_url(arg);
        if (!scan.is_safe()) {
          run.result.threats_detected.push_back("URL flagged: " +
                                                common::bracketed_list(scan.threats));
        }
      }
    } catch (...) {
      logger_.error(run.prefix() + "L1 Vindle error: " + failure_text(std::current_exception()));
      run.degrade(kL1Label, kL1Warning);
    }
  }
  return false;
}

bool Ovrick::check_threat_memory(TaskRun& run) {
  if (!threat_db_) return false;
  for (const auto& arg : run.result.command) {
    try {
      // Only arguments naming existing entries are looked up, and the first valid match blocks the
      // task.
      auto path = existing_path(arg);
      if (!path) continue;
      std::optional<components::ThreatMatch> match = threat_db_->check_file(*path);
      if (!match) continue;
      const double similarity = match->similarity;
      const std::string& label = match->signature.threat_label;
      // A match is accepted only with a similarity in [0, 1] and a non-empty label. A malformed
      // one throws into the catch below, so it degrades L2 and the loop goes on with the next
      // argument instead of blocking.
      if (!std::isfinite(similarity) || similarity < 0.0 || similarity > 1.0 || label.empty()) {
        throw ValueError("malformed threat match for " + *path + ": similarity " +
                         common::format_real(similarity) + ", label '" + label + "'");
      }
      run.result.status = TaskStatus::BLOCKED;
      // For example, a similarity of 0.91234 yields "Known threat: <label> (similarity=0.912)".
      run.result.threats_detected.push_back("Known threat: " + label +
                                            " (similarity=" + fixed3(similarity) + ")");
      ++total_blocked_;
      return true;
    } catch (...) {
      logger_.error(run.prefix() + "L2 Tamsik error: " + failure_text(std::current_exception()));
      run.degrade(kL2Label, kL2Warning);
    }
  }
  return false;
}

void Ovrick::resolve_policy(TaskRun& run) {
  try {
    if (const policy::Policy* found = registry_.find(run.result.task_type)) {
      run.result.policy_used = found->name;
      logger_.info(run.prefix() + "Policy: " + found->name);
    }
  } catch (...) {
    logger_.error(run.prefix() + "L3 Stavel error: " + failure_text(std::current_exception()));
    run.degrade(kL3Label, kL3Warning);
  }
}

// The child of an enclosed task; REFUSED when no enclosure can be had.
std::optional<std::string> Ovrick::make_sensor_object() {
  // nullopt means the sensor object is ready, made either earlier or just now; a string gives the
  // reason it is not. A failed attempt leaves sensor_object_ null, so the next call tries again.
  if (sensor_object_) return std::nullopt;
  if (!make_sensor_) return "the sensor component is not loaded";
  try {
    sensor_object_ = make_sensor_();
  } catch (...) {
    return "the sensor could not be made: " + failure_text(std::current_exception());
  }
  if (!sensor_object_) return "the sensor could not be made";
  return std::nullopt;
}

void Ovrick::prepare_enclosure() {
  // Acts only in enclosed mode and only when the sensor object exists or can be made. A failure to
  // make it is dropped here and shows up again as REFUSED when a task runs.
  if (enclosed_ && !make_sensor_object()) sensor_object_->prepare_enclosures(1, false);
}

ChildRun Ovrick::run_enclosed(const std::vector<std::string>& command, double timeout) {
  if (auto why = make_sensor_object()) {
    ChildRun refused;
    refused.outcome = ChildOutcome::REFUSED;
    refused.failure = *why;
    // The reinstall remedy is offered only when no factory was loaded, not when the factory threw
    // or returned null.
    if (!make_sensor_) refused.remedy = "reinstall Zelto Duvero";
    return refused;
  }
  return run_child_enclosed(*sensor_object_, command, timeout, TASK_WORKING_DIRECTORY,
                            {MAX_OUTPUT_CHARS, MAX_ERROR_CHARS});
}

void Ovrick::execute(TaskRun& run, double timeout) {
  TaskResult& result = run.result;
  try {
    // Any exception from either runner turns into ERROR with its message, so execute itself never
    // throws.
    ChildRun child = enclosed_ ? run_enclosed(result.command, timeout)
                               : run_child(result.command, timeout, TASK_WORKING_DIRECTORY,
                                           {MAX_OUTPUT_CHARS, MAX_ERROR_CHARS});
    switch (child.outcome) {
      // EXITED counts toward total_safe_ whatever the exit status. A signal number, when the
      // runner reports one, is kept beside the status.
      case ChildOutcome::EXITED:
        result.output = std::move(child.output);
        result.error = std::move(child.error);
        result.status = TaskStatus::COMPLETED;
        result.exit_code = child.exit_status;
        if (child.signal != 0) result.signal = child.signal;
        ++total_safe_;
        break;
      // Output of a timed-out child is not copied into the result.
      case ChildOutcome::TIMED_OUT:
        result.status = TaskStatus::KILLED;
        // As timeout(1) reports it.
        result.exit_code = 124;
        result.signal = SIGKILL;
        result.threats_detected.push_back("Timeout exceeded: " + common::format_real(timeout) +
                                          "s");
        ++total_killed_;
        break;
      // FAILED and REFUSED move no counter, so total_tasks_ can exceed the sum of safe, blocked
      // and killed.
      case ChildOutcome::FAILED:
        result.status = TaskStatus::ERROR;
        result.error = std::move(child.failure);
        break;
      case ChildOutcome::REFUSED:
        result.status = TaskStatus::ERROR;
        // For example, the failure "the sensor component is not loaded" gives kNotEnclosedError,
        // then that text, then ". To allow it: reinstall Zelto Duvero".
        result.error = kNotEnclosedError + child.failure +
                       (child.remedy.empty() ? "" : ". To allow it: " + child.remedy);
        break;
    }
  } catch (...) {
    result.status = TaskStatus::ERROR;
    result.error = failure_text(std::current_exception());
  }
}

void Ovrick::broadcast_if_killed(TaskRun& run) {
  const TaskStatus status = run.result.status;
  // Only killed or quarantined tasks are broadcast, and only when gossip started. A broadcast
  // failure degrades L8 but leaves the task's status alone.
  if ((status != TaskStatus::KILLED && status != TaskStatus::QUARANTINED) || !gossip_) return;
  try {
    _broadcast_threat(run.result);
  } catch (...) {
    logger_.error(run.prefix() +
                  "L8 Vezivu Network error: " + failure_text(std::current_exception()));
    run.degrade(kL8Label, nullptr);
  }
}

// Used for blocked tasks: it sets the timing and archives, skipping execution, the broadcast and
// the degraded-layers warning, so cell_id stays unset.
TaskResult Ovrick::finish(TaskRun& run) {
  run.result.end_time = common::now_seconds();
  run.result.duration_seconds = run.result.end_time - run.result.start_time;
  _archive_task(run.result);
  return run.result;
}

void Ovrick::_broadcast_threat(const TaskResult& result) {
  if (!gossip_) return;
  components::ThreatBroadcastArgs args;
  // The hash covers the command's arguments joined by single spaces.
  args.threat_hash = common::sha256_hex(common::join(result.command, " "));
  args.threat_label = "Killed task: " + result.task_type;
  args.threat_type = "runtime_kill";
  args.severity = 0.8;
  // The feature vector is fifteen zeros.
  args.feature_vector.assign(15, 0.0);
  const auto& findings = result.threats_detected;
  // At most the first three findings are listed; with five findings, only the first three go out.
  // The min keeps the end iterator inside the vector when there are fewer.
  args.kill_reason = common::bracketed_list(
      {findings.begin(), findings.begin() + std::min<std::ptrdiff_t>(3, findings.size())});
  args.content_path = threat_content_path(result.command);
  components::ThreatBroadcast sent = gossip_->create_threat_broadcast(args);
  logger_.info("Threat broadcast: " + sent.threat_label);
}

void Ovrick::_archive_task(const TaskResult& result) {
  // History holds at most MAX_HISTORY dictionaries and drops the oldest first. The task map keeps
  // every result, and an existing id is overwritten.
  if (task_history_.size() >= MAX_HISTORY) task_history_.pop_front();
  task_history_.push_back(result.to_dict());
  tasks_.insert_or_assign(result.task_id, result);
}

namespace {

// Copies one entry of a component's stats into ordered_json by dumping and reparsing it. A missing
// key or non-object stats throws KeyError, which get_stats does not catch.
nlohmann::ordered_json stat_value(const nlohmann::json& stats, const char* key) {
  if (!stats.is_object() || !stats.contains(key)) throw KeyError(key);
  return nlohmann::ordered_json::parse(stats.at(key).dump());
}

}  // namespace

// Keys come out in insertion order because of ordered_json, and the component counts stay 0 when
// that component is absent.
nlohmann::ordered_json Ovrick::get_stats() const {
  nlohmann::ordered_json stats = nlohmann::ordered_json::object();
  stats["node_id"] = node_id_;
  stats["total_tasks"] = total_tasks_;
  stats["total_safe"] = total_safe_;
  stats["total_blocked"] = total_blocked_;
  stats["total_killed"] = total_killed_;
  stats["active_policies"] = registry_.size();
  stats["threat_signatures"] = 0;
  if (threat_db_)
    stats["threat_signatures"] = stat_value(threat_db_->get_stats(), "total_signatures");
  stats["quarantine_active"] = 0;
  if (quarantine_) {
    stats["quarantine_active"] = stat_value(quarantine_->get_stats(), "active_quarantines");
  }
  nlohmann::ordered_json present = nlohmann::ordered_json::object();
  present["stavel"] = has_templates();
  present["vindle"] = has_vindle();
  present["threat_db"] = has_threat_db();
  present["quarantine"] = has_quarantine();
  present["dravel"] = has_gossip();
  present["sensor"] = has_sensor();
  stats["components"] = std::move(present);
  return stats;
}

// Builds one entry per registered policy, in registry order, with its name, hash and rule count.
nlohmann::ordered_json Ovrick::get_policies() const {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& [name, policy] : registry_) {
    nlohmann::ordered_json entry = nlohmann::ordered_json::object();
    entry["name"] = name;
    entry["hash"] = policy.get_policy_hash();
    entry["rules"] = policy.rules.size();
    list.push_back(std::move(entry));
  }
  return list;
}

}  // namespace zelto::orchestrator
