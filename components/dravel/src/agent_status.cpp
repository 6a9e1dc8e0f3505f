// The agent's connection state, as the status report and `zelto colony status` read it. The
// agent holds an exclusive lock on agent.lock while it runs, so a state file left by an agent
// that died is never believed.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "zelto/common/files.hpp"
#include "zelto/common/posix.hpp"
#include "zelto/common/time_text.hpp"
#include "zelto/components/colony/exchange.hpp"

namespace zelto::components::colony {

namespace {

// True while another process holds the agent lock. Opens the file without creating it: reading
// the status never writes.
bool agent_lock_held(const std::string& path) {
  common::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) return false;
  while (::flock(fd.get(), LOCK_SH | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    return errno == EWOULDBLOCK;
  }
  return false;
}

}  // namespace

AgentStatus agent_status(const ColonyPaths& paths, const ColonySettings& settings) {
  AgentStatus status;
  if (settings.switched_off) {
    status.detail = "switched off by ZELTO_VEZIVU";
    return status;
  }
  if (!settings.joined) {
    status.detail = "join_community_vezivu is false in config.json";
    return status;
  }
  if (settings.servers.empty()) {
    status.detail = "no colony servers set; join with: zelto colony join URL";
    return status;
  }
  if (!agent_lock_held(paths.agent_lock)) {
    status.detail = "no exchange is running; start it with: zelto colony agent";
    return status;
  }
  status.agent_running = true;
  status.state = LinkState::CONNECTING;
  try {
    const auto text = common::read_file_if_exists(paths.agent_state, 64 * 1024);
    if (text) {
      const nlohmann::json doc = nlohmann::json::parse(*text);
      if (doc.is_object() && doc.value("state", "") == "active") status.state = LinkState::ACTIVE;
      if (doc.is_object() && doc.contains("server") && doc["server"].is_string()) {
        status.server = doc["server"].get<std::string>();
      }
    }
  } catch (const std::exception&) {
    // A state file being replaced or damaged: the agent runs, so it is at least connecting.
  }
  return status;
}

void write_agent_state(const ColonyPaths& paths, LinkState state, const std::string& server) {
  const nlohmann::json doc = {{"state", to_text(state)},
                              {"server", server},
                              {"pid", static_cast<long>(::getpid())},
                              {"since", common::now_seconds()}};
  common::write_file_atomically(paths.agent_state, doc.dump() + "\n");
}

}  // namespace zelto::components::colony
