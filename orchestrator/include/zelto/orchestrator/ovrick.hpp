// Ovrick, the task orchestrator: runs one agent task (an argument vector) through the
// protection layers (type detection and policy lookup, the input scanner, the threat pattern
// memory, a time-limited child process, a threat broadcast when the task had to be killed),
// records the outcome and keeps statistics. A missing or failing layer is logged and skipped;
// the task still runs with what is left.
//
// The task's child runs in the sensor's enclosure unless set_enclosed(false) says otherwise:
// its time limit and its end then reach every process it started, and it has no network. Where
// no enclosure can be made (no sensor component, or the system refuses the namespaces), the
// task is not run: it ends ERROR with an error text starting with kNotEnclosedError.
//
// An Ovrick owns its component instances, its task map and its bounded task history. It has no
// lock: one thread at a time may use an object; run_task blocks while the child runs.
//
//   zelto::orchestrator::Ovrick ovrick("node_1");
//   TaskResult r = ovrick.run_task({"python3", "-c", "print(1)"}, "", 10.0);
//   std::cout << zelto::common::dump_indented(r.to_dict());
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "zelto/components/loader.hpp"
#include "zelto/orchestrator/child_process.hpp"
#include "zelto/orchestrator/logger.hpp"
#include "zelto/orchestrator/registry.hpp"
#include "zelto/orchestrator/task.hpp"

namespace zelto::orchestrator {

inline constexpr std::size_t MAX_HISTORY = 1000;
inline constexpr std::size_t MAX_OUTPUT_CHARS = 10000;
inline constexpr std::size_t MAX_ERROR_CHARS = 5000;
// Relative path arguments are resolved here, where the child runs.
inline constexpr const char* TASK_WORKING_DIRECTORY = "/tmp";
// How the error of a task that was not run for want of an enclosure begins.
inline constexpr const char* kNotEnclosedError = "The task cannot be enclosed: ";

class Ovrick {
 public:
  // Loads every outside component from the default component directory and uses
  // POLICY_REGISTRY. An empty `node_id` becomes "zelto_" + 8 random hex digits; a null or
  // empty `config` becomes an empty object (a config that is not an object: zelto::TypeError).
  explicit Ovrick(const std::string& node_id = "", nlohmann::json config = nullptr);

  // Uses exactly the components of `components` (an empty factory is an absent component) and
  // `registry`, which must outlive the object. A factory that throws or returns nothing leaves
  // its component absent, with an error line in the log.
  Ovrick(const std::string& node_id, nlohmann::json config, components::ComponentSet components,
         const PolicyRegistry& registry = POLICY_REGISTRY);

  Ovrick(const Ovrick&) = delete;
  Ovrick& operator=(const Ovrick&) = delete;

  // Runs one task through every layer and returns its record (also archived). Never throws for
  // a failing layer or child; throws zelto::ValueError, before anything is recorded, when
  // `timeout` is not a finite number. `allowed_domains` is accepted and not used yet.
  TaskResult run_task(
      const std::vector<std::string>& command, const std::string& task_type = "",
      double timeout = 30.0,
      const std::optional<std::vector<std::string>>& allowed_domains = std::nullopt);

  // Tells the peer colony about a killed task; does nothing without gossip. Failures of the
  // gossip component are passed on to the caller.
  void _broadcast_threat(const TaskResult& result);

  // Appends the record's map to the bounded history and keeps the record in the task map.
  void _archive_task(const TaskResult& result);

  // Logs one line per component, present or absent.
  void _log_components();

  // {"node_id", "total_tasks", "total_safe", "total_blocked", "total_killed",
  //  "active_policies", "threat_signatures", "quarantine_active", "components": {...}}.
  // A failing component get_stats, or one without its expected key, is passed on.
  nlohmann::ordered_json get_stats() const;

  // One {"name", "hash", "rules"} map per registry entry, in registry order.
  nlohmann::ordered_json get_policies() const;

  const std::string& node_id() const { return node_id_; }
  const nlohmann::json& config() const { return config_; }
  Logger& logger() const { return logger_; }
  const std::unordered_map<std::string, TaskResult>& tasks() const { return tasks_; }
  const std::deque<nlohmann::ordered_json>& task_history() const { return task_history_; }
  long long total_tasks() const { return total_tasks_; }
  long long total_safe() const { return total_safe_; }
  long long total_blocked() const { return total_blocked_; }
  long long total_killed() const { return total_killed_; }

  bool has_vindle() const { return vindle_ != nullptr; }
  bool has_threat_db() const { return threat_db_ != nullptr; }
  bool has_quarantine() const { return quarantine_ != nullptr; }
  bool has_gossip() const { return gossip_ != nullptr; }
  bool has_sensor() const { return sensor_; }
  bool has_templates() const { return registry_.templates_loaded(); }

  // Whether tasks run enclosed (the default) or as a plain process group, which a process
  // leaves with setsid: its time limit then no longer reaches everything the task started.
  void set_enclosed(bool enclosed) { enclosed_ = enclosed; }
  bool enclosed() const { return enclosed_; }
  // Has the sensor make the next task's enclosure now, in the background (nothing when tasks
  // are not enclosed or no sensor can be had; the task then says why).
  void prepare_enclosure();

  // Source of the random hex digits of task and cell ids (32 lower-case hex digits per call).
  // Replaceable so a test can force an id collision.
  void set_id_source(std::function<std::string()> source) { id_source_ = std::move(source); }

 private:
  struct TaskRun;

  std::string new_task_id();
  bool scan_inputs(TaskRun& run);
  bool check_threat_memory(TaskRun& run);
  void resolve_policy(TaskRun& run);
  void execute(TaskRun& run, double timeout);
  ChildRun run_enclosed(const std::vector<std::string>& command, double timeout);
  void broadcast_if_killed(TaskRun& run);
  TaskResult finish(TaskRun& run);

  std::string node_id_;
  nlohmann::json config_;
  Logger& logger_;
  const PolicyRegistry& registry_;
  std::shared_ptr<components::InputScanner> vindle_;
  std::shared_ptr<components::ThreatPatternDatabase> threat_db_;
  std::shared_ptr<components::QuarantineManager> quarantine_;
  std::shared_ptr<components::ReputationEngine> reputation_;
  std::shared_ptr<components::GossipProtocol> gossip_;
  bool sensor_ = false;
  std::function<std::shared_ptr<components::ZeltoSensorV2>()> make_sensor_;
  std::shared_ptr<components::ZeltoSensorV2> sensor_object_;  // made for the first enclosed task
  // The sensor object, made on first use; the reason when none can be had.
  std::optional<std::string> make_sensor_object();
  bool enclosed_ = true;
  std::function<std::string()> id_source_;

  std::unordered_map<std::string, TaskResult> tasks_;
  std::deque<nlohmann::ordered_json> task_history_;
  long long total_tasks_ = 0;
  long long total_safe_ = 0;
  long long total_blocked_ = 0;
  long long total_killed_ = 0;
};

}  // namespace zelto::orchestrator
