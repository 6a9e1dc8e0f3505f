// The run endpoints: start one supervised command, act on it, poll its state; and the check
// that keeps a supervised agent from calling its own supervisor.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "fields.hpp"
#include "routes.hpp"
#include "zelto/common/errors.hpp"
#include "zelto/common/text.hpp"

namespace zelto::console {
namespace {

// Whether an executable file named `name` is on the search path of this process.
bool on_search_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::string_view rest(path);
  for (;;) {
    const std::size_t colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    const std::filesystem::path candidate =
        (dir.empty() ? std::filesystem::path(".") : std::filesystem::path(dir)) / name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return true;
    }
    if (colon == std::string_view::npos) return false;
    rest.remove_prefix(colon + 1);
  }
}

// The run for this start, or the 400 reply that refuses it: a run whose policy is missing or
// cannot be read never runs unchecked, and the current run is left as it is.
std::shared_ptr<supervision::RunSession> make_run(Call& call, const std::string& command,
                                                  const std::string& policy,
                                                  supervision::RunOptions options) {
  try {
    return supervision::RunSession::create(
        command, policy.empty() ? std::nullopt : std::optional<std::string>(policy),
        std::move(options));
  } catch (const supervision::EnforcementUnavailable& e) {
    call.send_error(400, std::string(e.what()) + "." +
                             (e.remedy().empty() ? "" : " To allow it: " + e.remedy() + "."));
  } catch (const supervision::SandboxUnavailable& e) {
    call.send_error(400, std::string(e.what()) + "." +
                             (e.remedy().empty() ? "" : " To allow it: " + e.remedy() + ".") +
                             " Or start the run with the sandbox off (only the addresses the "
                             "bot prints are checked, nothing is enforced).");
  } catch (const LookupError&) {
    call.send_error(400, "Policy not found: " + policy);
  } catch (const Error& e) {
    call.send_error(400, "Policy " + policy + " cannot be used: " + e.what());
  }
  return nullptr;
}

}  // namespace

void handle_run_start(Call& call) {
  const nlohmann::json data = call.read_json();
  const std::string command = common::trim(text_field(data, "command"));
  const std::string policy = common::trim(text_field(data, "policy"));
  const std::string on_violation = common::trim(text_field(data, "on_violation"));
  const bool replace = bool_field(data, "replace");
  // On unless the caller turns it off ("sandbox": false).
  const bool sandbox = !data.contains("sandbox") || bool_field(data, "sandbox");
  const bool require_enforcement = bool_field(data, "require_enforcement");
  if (command.empty()) return call.send_error(400, "Missing command");
  // The shell would run only the part before it, while the scan and the page saw it all.
  if (command.find('\0') != std::string::npos) {
    return call.send_error(400, "Command contains a NUL character");
  }

  supervision::RunOptions options;
  options.sandbox = sandbox;
  options.require_enforcement = require_enforcement;
  if (!on_violation.empty()) options.on_violation = policy::on_violation_from_text(on_violation);

  // A new run kills the one still going, so the caller must say it means that. The policy is
  // checked first: the question is never asked for a run that could not start anyway.
  auto& active = call.context.active_run;
  const bool live = active && (active->status() == "running" || active->status() == "frozen");
  if (live && !replace) {
    if (!policy.empty()) {
      options.keep_record = false;  // a trial that leaves no run behind
      if (!make_run(call, command, policy, options)) return;
    }
    return call.send_error(409, "A run is still going (" + active->command() +
                                    "): starting another kills it. Send \"replace\": true to "
                                    "kill it and start this one.");
  }
  auto next = make_run(call, command, policy, std::move(options));
  if (!next) return;
  if (live) active->kill("by operator: a new run replaced it");
  active = std::move(next);
  active->start(call.context.scanner.get());

  nlohmann::ordered_json reply = nlohmann::ordered_json::object();
  reply["started"] = true;
  reply["status"] = active->status();
  reply["docker_available"] = on_search_path("docker");
  call.send_json(reply);
}

void handle_run_action(Call& call) {
  const auto& active = call.context.active_run;
  if (!active) return call.send_error(400, "No active run");
  const nlohmann::json data = call.read_json();
  const std::string action = text_field(data, "action");
  bool success = false;
  if (action == "freeze") {
    success = active->freeze();
  } else if (action == "kill") {
    success = active->kill();
  } else if (action == "allow") {
    success = active->allow_once();
  } else if (action == "allow_once") {
    success = active->allow_connection();
  } else if (action == "allow_save") {
    success = active->allow_and_save();
  } else if (action == "deny") {
    success = active->deny_connection();
  } else if (action == "resume") {
    success = active->resume();
  } else {
    return call.send_error(400, "Unknown action: " + action);
  }
  nlohmann::ordered_json reply = nlohmann::ordered_json::object();
  reply["action"] = action;
  reply["success"] = success;
  call.send_json(reply);
}

void handle_run_status(Call& call) {
  const auto& active = call.context.active_run;
  if (!active) return call.send_json({{"active", false}});
  // "active" follows the nine snapshot keys; the session's own extra keys stay after it.
  nlohmann::ordered_json snapshot = active->to_dict();
  nlohmann::ordered_json reply = nlohmann::ordered_json::object();
  std::size_t index = 0;
  for (auto& [key, value] : snapshot.items()) {
    reply[key] = std::move(value);
    if (++index == 9) reply["active"] = true;
  }
  call.send_json(reply);
}

// The runs kept under ~/.zelto/runs, newest first: what the History tab lists beside the
// scans. They come from every supervised run of this user, the terminal's included.
void handle_runs(Call& call) {
  nlohmann::ordered_json runs = supervision::RunRecord::list_runs();
  // A summary is written when a run starts and when it ends: the run still going here gets its
  // live state and counts.
  const auto& active = call.context.active_run;
  const std::string live_id = active ? active->record_id() : std::string();
  for (auto& run : runs) {
    if (live_id.empty() || run.value("id", "") != live_id) continue;
    const nlohmann::ordered_json snapshot = active->to_dict();
    run["violations"] = snapshot["total_violations"];
    run["unresolved_violations"] = snapshot["unresolved_violations"];
    run["status"] = snapshot["status"];
  }
  nlohmann::ordered_json reply = nlohmann::ordered_json::object();
  reply["runs"] = std::move(runs);
  call.send_json(reply);
}

bool socket_belongs_to_active_run(const ConsoleContext& context, unsigned long socket_inode) {
  const auto run = context.active_run;
  return run && run->owns_socket(socket_inode);
}

}  // namespace zelto::console
