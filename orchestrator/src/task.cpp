/*
 * Turns a task's status and result into text and JSON for logs, history and callers. to_dict
 * writes the fields in a fixed order and writes an absent exit code or signal as null.
 */
#include "zelto/orchestrator/task.hpp"

namespace zelto::orchestrator {

std::string_view to_string(TaskStatus status) {
  switch (status) {
    case TaskStatus::PENDING:
      return "PENDING";
    case TaskStatus::SCANNING:
      return "SCANNING";
    case TaskStatus::RUNNING:
      return "RUNNING";
    case TaskStatus::COMPLETED:
      return "COMPLETED";
    case TaskStatus::KILLED:
      return "KILLED";
    case TaskStatus::QUARANTINED:
      return "QUARANTINED";
    case TaskStatus::BLOCKED:
      return "BLOCKED";
    case TaskStatus::ERROR:
      return "ERROR";
  }
  // Reached only by a value outside the listed enumerators, which is then shown as "ERROR".
  return "ERROR";
}

nlohmann::ordered_json TaskResult::to_dict() const {
  nlohmann::ordered_json d = nlohmann::ordered_json::object();
  d["task_id"] = task_id;
  d["status"] = std::string(to_string(status));
  d["task_type"] = task_type;
  d["command"] = command;
  d["start_time"] = start_time;
  d["end_time"] = end_time;
  d["duration_seconds"] = duration_seconds;
  d["output"] = output;
  d["error"] = error;
  d["threats_detected"] = threats_detected;
  d["policy_used"] = policy_used;
  d["cell_id"] = cell_id;
  // For example, a task that never exited gives "exit_code": null rather than dropping the key.
  d["exit_code"] = exit_code ? nlohmann::ordered_json(*exit_code) : nlohmann::ordered_json(nullptr);
  d["signal"] = signal ? nlohmann::ordered_json(*signal) : nlohmann::ordered_json(nullptr);
  return d;
}

}  // namespace zelto::orchestrator
