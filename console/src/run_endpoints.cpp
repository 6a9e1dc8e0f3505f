// The run endpoints: start one supervised command, act on it, poll its state; and the check
// that keeps a supervised agent from calling its own supervisor.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "endpoint_fields.hpp"
#include "zelto/common/text.hpp"
#include "zelto/console/endpoints.hpp"
#include "zelto/console/run_session.hpp"
#include "zelto/console/state.hpp"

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

}  // namespace

JsonReply handle_run_start(const JsonBodyReader& read_json) {
  const nlohmann::json data = read_json();
  const std::string command = common::trim(detail::text_field(data, "command"));
  const std::string policy = common::trim(detail::text_field(data, "policy"));
  if (command.empty()) return error_reply(400, "Missing command");

  auto& active = state().active_run;
  if (active) {
    const std::string status = active->status();
    if (status == "running" || status == "frozen") active->kill();
  }
  active = RunSession::create(command,
                              policy.empty() ? std::nullopt : std::optional<std::string>(policy));
  active->start(state().scanner.get());

  JsonReply reply;
  reply.body = nlohmann::ordered_json::object();
  reply.body["started"] = true;
  reply.body["status"] = active->status();
  reply.body["docker_available"] = on_search_path("docker");
  return reply;
}

JsonReply handle_run_action(const JsonBodyReader& read_json) {
  const auto& active = state().active_run;
  if (!active) return error_reply(400, "No active run");
  const nlohmann::json data = read_json();
  const std::string action = detail::text_field(data, "action");
  bool success = false;
  if (action == "freeze") {
    success = active->freeze();
  } else if (action == "kill") {
    success = active->kill();
  } else if (action == "allow") {
    success = active->allow_once();
  } else if (action == "resume") {
    success = active->resume();
  } else {
    return error_reply(400, "Unknown action: " + action);
  }
  JsonReply reply;
  reply.body = nlohmann::ordered_json::object();
  reply.body["action"] = action;
  reply.body["success"] = success;
  return reply;
}

JsonReply handle_run_status() {
  JsonReply reply;
  const auto& active = state().active_run;
  if (!active) {
    reply.body = nlohmann::ordered_json::object();
    reply.body["active"] = false;
    return reply;
  }
  // "active" follows the nine snapshot keys; the running line count stays the last key.
  nlohmann::ordered_json snapshot = active->to_dict();
  nlohmann::ordered_json total = snapshot["output_total"];
  snapshot.erase("output_total");
  snapshot["active"] = true;
  snapshot["output_total"] = std::move(total);
  reply.body = std::move(snapshot);
  return reply;
}

bool socket_belongs_to_active_run(unsigned long socket_inode) {
  const auto run = state().active_run;
  return run && run->owns_socket(socket_inode);
}

}  // namespace zelto::console
