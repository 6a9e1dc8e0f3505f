#include "hidden_paths.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "zelto/common/zelto_paths.hpp"

namespace zelto::components::enclosure {

namespace {

// Sockets every enclosure hides when they exist. The name services are here because each of
// them would resolve a name the enclosure's resolver refused, or reach the network for the
// agent: nscd, systemd-resolved (varlink and, through the system bus, D-Bus), and avahi
// (multicast names).
constexpr std::string_view kSystemSockets[] = {
    "/run/docker.sock",
    "/var/run/docker.sock",
    "/run/podman/podman.sock",
    "/run/containerd/containerd.sock",
    "/run/nscd/socket",
    "/var/run/nscd/socket",
    "/run/systemd/resolve/io.systemd.Resolve",
    "/run/systemd/resolve/io.systemd.Resolve.Monitor",
    "/run/dbus/system_bus_socket",
    "/var/run/dbus/system_bus_socket",
    "/run/avahi-daemon/socket",
    "/var/run/avahi-daemon/socket",
};

std::string value_of(const std::vector<std::string>& environment, std::string_view name) {
  std::string found;
  for (const auto& entry : environment) {
    if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
        entry[name.size()] == '=') {
      found = entry.substr(name.size() + 1);  // the last one wins, as for getenv
    }
  }
  return found;
}

std::string own_value(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

void add_user_path(std::vector<std::string>& out, const std::string& path) {
  if (path.size() > 1 && path.front() == '/') out.push_back(path);
}

}  // namespace

std::vector<std::string> standard_hidden_paths(const std::vector<std::string>& environment) {
  std::vector<std::string> out;
  for (const char* name : {"XDG_RUNTIME_DIR", "SSH_AUTH_SOCK"}) {
    add_user_path(out, value_of(environment, name));
    add_user_path(out, own_value(name));
  }
  out.push_back("/run/user/" + std::to_string(::getuid()));
  for (std::string_view p : kSystemSockets) out.emplace_back(p);
  // The shield's own state is none of the agent's business: the colony's signing key and the
  // quarantined files are in it, and a policy that lets the agent write in the home folder
  // must not let it rewrite the policy it runs under, or the record of its run.
  add_user_path(out, common::zelto_home().string());
  return out;
}

void make_own_folder() {
  const std::string folder = common::zelto_home().string();
  if (folder.size() > 1 && folder.front() == '/') ::mkdir(folder.c_str(), 0700);
}

std::vector<std::string> existing(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) continue;
    if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
  }
  return out;
}

}  // namespace zelto::components::enclosure
