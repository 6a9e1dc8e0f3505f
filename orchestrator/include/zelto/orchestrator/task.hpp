// The task record of the orchestrator: the status a task can be in and the record describing
// one task run and its outcome. Plain values; a record is owned by whoever holds it and is not
// safe to mutate from two threads at once.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelto::orchestrator {

// Consecutive values from 1; only the member name is ever shown outside.
enum class TaskStatus {
  PENDING = 1,
  SCANNING = 2,
  RUNNING = 3,
  COMPLETED = 4,
  KILLED = 5,
  QUARANTINED = 6,  // reserved: nothing sets it, but it triggers a threat broadcast like KILLED
  BLOCKED = 7,
  ERROR = 8,
};

// The member name, e.g. "COMPLETED".
std::string_view to_string(TaskStatus status);

// One task run. Field order is the key order of to_dict.
struct TaskResult {
  std::string task_id;  // "task_" + 8 hex digits
  TaskStatus status = TaskStatus::PENDING;
  std::string task_type;
  std::vector<std::string> command;
  double start_time = 0.0;  // seconds since the epoch
  double end_time = 0.0;
  double duration_seconds = 0.0;
  std::string output;  // at most 10000 characters of standard output
  std::string error;   // at most 5000 characters of standard error, or a start failure text
  std::vector<std::string> threats_detected;  // findings and warnings in the order they arose
  std::string policy_used;
  std::string cell_id;  // "cell_" + 6 hex digits
  // How the program ended, as a shell reports it: its exit code, 128 + the signal that ended
  // it, or 124 when the time limit ended it. None when it did not run.
  std::optional<int> exit_code;
  std::optional<int> signal;  // the signal that ended it (SIGKILL at the time limit)

  // A copy of every field keyed by its name, in field order, the status by its member name.
  nlohmann::ordered_json to_dict() const;
};

}  // namespace zelto::orchestrator
